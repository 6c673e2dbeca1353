// Bluetooth LE GATT calls on a device handle from CreateFileA.
//
// The list queries are two-call queries: a first call without buffer (count or
// size 0) returns HRESULT_FROM_WIN32(ERROR_MORE_DATA) with the count or size
// needed; a second call with a buffer that large returns S_OK. Nothing to list
// is HRESULT_FROM_WIN32(ERROR_NOT_FOUND); a buffer that is too small,
// HRESULT_FROM_WIN32(ERROR_INVALID_USER_BUFFER), and nothing is copied.
//
// Every call that needs the peripheral fails at once with
// HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED) while it is out of range; the
// handle stays valid and reconnects when the peripheral is back. A peripheral
// that does not answer within the ATT time-out gives
// HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT); an ATT Error Response gives the
// matching E_BLUETOOTH_ATT_* code; an invalid handle gives E_HANDLE.
#pragma once

#include "bthledef.h"
#include "wintypes.h"

HRESULT BluetoothGATTGetServices(HANDLE hDevice, USHORT ServicesBufferCount,
                                 PBTH_LE_GATT_SERVICE ServicesBuffer, USHORT* ServicesBufferActual,
                                 ULONG Flags);

/// Service may be NULL: the service that the device path names.
HRESULT BluetoothGATTGetCharacteristics(HANDLE hDevice, PBTH_LE_GATT_SERVICE Service,
                                        USHORT CharacteristicsBufferCount,
                                        PBTH_LE_GATT_CHARACTERISTIC CharacteristicsBuffer,
                                        USHORT* CharacteristicsBufferActual, ULONG Flags);

HRESULT BluetoothGATTGetDescriptors(HANDLE hDevice, PBTH_LE_GATT_CHARACTERISTIC Characteristic,
                                    USHORT DescriptorsBufferCount, PBTH_LE_GATT_DESCRIPTOR DescriptorsBuffer,
                                    USHORT* DescriptorsBufferActual, ULONG Flags);

/// Reads the value from the peripheral (there is no value cache). The size is
/// that of the whole BTH_LE_GATT_CHARACTERISTIC_VALUE structure in bytes.
HRESULT BluetoothGATTGetCharacteristicValue(HANDLE hDevice, PBTH_LE_GATT_CHARACTERISTIC Characteristic,
                                            ULONG CharacteristicValueDataSize,
                                            PBTH_LE_GATT_CHARACTERISTIC_VALUE CharacteristicValue,
                                            USHORT* CharacteristicValueSizeRequired, ULONG Flags);

/// Reads the descriptor from the peripheral; the size is that of the whole
/// BTH_LE_GATT_DESCRIPTOR_VALUE structure in bytes.
HRESULT BluetoothGATTGetDescriptorValue(HANDLE hDevice, PBTH_LE_GATT_DESCRIPTOR Descriptor,
                                        ULONG DescriptorValueDataSize,
                                        PBTH_LE_GATT_DESCRIPTOR_VALUE DescriptorValue,
                                        USHORT* DescriptorValueSizeRequired, ULONG Flags);

/// Writes a descriptor with a Write Request; returns when the peripheral
/// acknowledged it. A client characteristic configuration is written from its
/// two flags and written again after every reconnection of this handle.
HRESULT BluetoothGATTSetDescriptorValue(HANDLE hDevice, PBTH_LE_GATT_DESCRIPTOR Descriptor,
                                        PBTH_LE_GATT_DESCRIPTOR_VALUE DescriptorValue, ULONG Flags);

/// Writes the value with a Write Request and returns when the peripheral
/// acknowledged it. Only ReliableWriteContext 0 and no write flags are supported.
HRESULT BluetoothGATTSetCharacteristicValue(HANDLE hDevice, PBTH_LE_GATT_CHARACTERISTIC Characteristic,
                                            PBTH_LE_GATT_CHARACTERISTIC_VALUE CharacteristicValue,
                                            BTH_LE_GATT_RELIABLE_WRITE_CONTEXT ReliableWriteContext,
                                            ULONG Flags);

/// Opens a reliable-write bracket and returns its non-zero context.
HRESULT BluetoothGATTBeginReliableWrite(HANDLE hDevice,
                                        PBTH_LE_GATT_RELIABLE_WRITE_CONTEXT ReliableWriteContext,
                                        ULONG Flags);
/// Closes a bracket that BeginReliableWrite opened on this handle.
HRESULT BluetoothGATTEndReliableWrite(HANDLE hDevice, BTH_LE_GATT_RELIABLE_WRITE_CONTEXT ReliableWriteContext,
                                      ULONG Flags);

/// Registers Callback for value changes of the characteristics in
/// EventParameterIn (a BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION). The
/// callback runs on the handle's receive thread, one call at a time, in the
/// order the notifications arrived. While a registration is active the receive
/// thread reconnects by itself (about every 500 ms) when the link is lost.
HRESULT BluetoothGATTRegisterEvent(HANDLE hService, BTH_LE_GATT_EVENT_TYPE EventType, PVOID EventParameterIn,
                                   PFNBLUETOOTH_GATT_EVENT_CALLBACK Callback, PVOID CallbackContext,
                                   BLUETOOTH_GATT_EVENT_HANDLE* pEventHandle, ULONG Flags);

/// Ends a registration. Waits for a callback of it that is running, unless
/// called from that callback; no callback of it starts after this returns.
HRESULT BluetoothGATTUnregisterEvent(BLUETOOTH_GATT_EVENT_HANDLE EventHandle, ULONG Flags);
