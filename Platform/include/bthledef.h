// Bluetooth LE GATT types, flags and event definitions.
#pragma once

#include "wintypes.h"

// A UUID in either of two forms; IsShortUuid tells which union member holds it, so compare or copy
// only that member.
typedef struct _BTH_LE_UUID
{
    BOOLEAN IsShortUuid;
    union
    {
        USHORT ShortUuid;
        GUID LongUuid;
    } Value;
} BTH_LE_UUID, *PBTH_LE_UUID;

// One entry of the array that BluetoothGATTGetServices fills; pass it back as the Service of
// BluetoothGATTGetCharacteristics.
typedef struct _BTH_LE_GATT_SERVICE
{
    BTH_LE_UUID ServiceUuid;
    /// Handle of the service declaration.
    USHORT AttributeHandle;
} BTH_LE_GATT_SERVICE, *PBTH_LE_GATT_SERVICE;

typedef struct _BTH_LE_GATT_CHARACTERISTIC
{
    /// Declaration handle of the service the characteristic belongs to.
    USHORT ServiceHandle;
    BTH_LE_UUID CharacteristicUuid;
    /// Handle of the characteristic declaration.
    USHORT AttributeHandle;
    /// Handle of the characteristic value (what reads, writes and notifications address).
    USHORT CharacteristicValueHandle;
    // Each flag is one property of the characteristic; BluetoothGATTSetCharacteristicValue writes
    // with a Write Request whatever IsWritableWithoutResponse or IsSignedWritable say.
    BOOLEAN IsBroadcastable;
    BOOLEAN IsReadable;
    BOOLEAN IsWritable;
    BOOLEAN IsWritableWithoutResponse;
    BOOLEAN IsSignedWritable;
    BOOLEAN IsNotifiable;
    BOOLEAN IsIndicatable;
    BOOLEAN HasExtendedProperties;
} BTH_LE_GATT_CHARACTERISTIC, *PBTH_LE_GATT_CHARACTERISTIC;

/// A value with DataSize bytes in Data; allocated with room for them.
typedef struct _BTH_LE_GATT_CHARACTERISTIC_VALUE
{
    ULONG DataSize;
    // Declared with one byte but used as a trailing array: allocate
    // offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + DataSize bytes, e.g. that offset plus 20
    // for a 20-byte value, and pass the whole size to BluetoothGATTGetCharacteristicValue.
    UCHAR Data[1];
} BTH_LE_GATT_CHARACTERISTIC_VALUE, *PBTH_LE_GATT_CHARACTERISTIC_VALUE;

// The first six enumerators follow the order of the UUIDs 0x2900 to 0x2905 defined below;
// CustomDescriptor has no UUID among them.
typedef enum _BTH_LE_GATT_DESCRIPTOR_TYPE
{
    CharacteristicExtendedProperties,
    CharacteristicUserDescription,
    ClientCharacteristicConfiguration,
    ServerCharacteristicConfiguration,
    CharacteristicFormat,
    CharacteristicAggregateFormat,
    CustomDescriptor
} BTH_LE_GATT_DESCRIPTOR_TYPE,
    *PBTH_LE_GATT_DESCRIPTOR_TYPE;

typedef struct _BTH_LE_GATT_DESCRIPTOR
{
    USHORT ServiceHandle;
    /// Declaration handle of the characteristic the descriptor belongs to.
    USHORT CharacteristicHandle;
    BTH_LE_GATT_DESCRIPTOR_TYPE DescriptorType;
    BTH_LE_UUID DescriptorUuid;
    USHORT AttributeHandle;
} BTH_LE_GATT_DESCRIPTOR, *PBTH_LE_GATT_DESCRIPTOR;

typedef struct _BTH_LE_GATT_DESCRIPTOR_VALUE
{
    BTH_LE_GATT_DESCRIPTOR_TYPE DescriptorType;
    BTH_LE_UUID DescriptorUuid;
    // The members share storage, so read only the one that DescriptorType names; the others hold
    // whatever bytes it left.
    union
    {
        struct
        {
            BOOLEAN IsReliableWriteEnabled;
            BOOLEAN IsAuxiliariesWritable;
        } CharacteristicExtendedProperties;
        struct
        {
            // BluetoothGATTSetDescriptorValue writes a client characteristic configuration from
            // these two flags together, so set both even when only one should change.
            BOOLEAN IsSubscribeToNotification;
            BOOLEAN IsSubscribeToIndication;
        } ClientCharacteristicConfiguration;
        struct
        {
            BOOLEAN IsBroadcast;
        } ServerCharacteristicConfiguration;
        struct
        {
            UCHAR Format;
            UCHAR Exponent;
            BTH_LE_UUID Unit;
            UCHAR NameSpace;
            BTH_LE_UUID Description;
        } CharacteristicFormat;
    };
    ULONG DataSize;
    // Same trailing-array rule as the characteristic value: room for DataSize bytes from Data on,
    // and the whole structure's size goes to BluetoothGATTGetDescriptorValue.
    UCHAR Data[1];
} BTH_LE_GATT_DESCRIPTOR_VALUE, *PBTH_LE_GATT_DESCRIPTOR_VALUE;

typedef enum _BTH_LE_GATT_EVENT_TYPE
{
    // The only event type, the one BluetoothGATTRegisterEvent takes together with a
    // BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION.
    CharacteristicValueChangedEvent
} BTH_LE_GATT_EVENT_TYPE;

// For CharacteristicValueChangedEvent, EventOutParameter points to a
// BLUETOOTH_GATT_VALUE_CHANGED_EVENT and Context is the CallbackContext given at registration.
typedef VOID(CALLBACK* PFNBLUETOOTH_GATT_EVENT_CALLBACK)(BTH_LE_GATT_EVENT_TYPE EventType,
                                                         PVOID EventOutParameter, PVOID Context);

/// The characteristics whose value changes one registration listens to.
typedef struct _BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION
{
    USHORT NumCharacteristics;
    // Also a trailing array of NumCharacteristics entries: 3 characteristics need
    // offsetof(BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION, Characteristics) + 3 *
    // sizeof(BTH_LE_GATT_CHARACTERISTIC) bytes.
    BTH_LE_GATT_CHARACTERISTIC Characteristics[1];
} BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION, *PBLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION;

/// What a value-changed callback receives as its event parameter.
typedef struct _BLUETOOTH_GATT_VALUE_CHANGED_EVENT
{
    /// The AttributeHandle (declaration handle) of the characteristic that changed.
    USHORT ChangedAttributeHandle;
    /// The number of value bytes (the DataSize of CharacteristicValue).
    size_t CharacteristicValueDataSize;
    // Its Data holds the new value; CharacteristicValueDataSize repeats its DataSize as a size_t.
    PBTH_LE_GATT_CHARACTERISTIC_VALUE CharacteristicValue;
} BLUETOOTH_GATT_VALUE_CHANGED_EVENT, *PBLUETOOTH_GATT_VALUE_CHANGED_EVENT;

// Returned by BluetoothGATTRegisterEvent and ended with BluetoothGATTUnregisterEvent.
typedef HANDLE BLUETOOTH_GATT_EVENT_HANDLE;
// 0 is the only context BluetoothGATTSetCharacteristicValue accepts;
// BluetoothGATTBeginReliableWrite hands out a non-zero one that BluetoothGATTEndReliableWrite on
// the same handle closes.
typedef ULONGLONG BTH_LE_GATT_RELIABLE_WRITE_CONTEXT, *PBTH_LE_GATT_RELIABLE_WRITE_CONTEXT;

// Bit flags for the Flags parameters, combined with |; NONE is 0.
#define BLUETOOTH_GATT_FLAG_NONE 0x00000000u
#define BLUETOOTH_GATT_FLAG_CONNECTION_ENCRYPTED 0x00000001u
#define BLUETOOTH_GATT_FLAG_CONNECTION_AUTHENTICATED 0x00000002u
#define BLUETOOTH_GATT_FLAG_FORCE_READ_FROM_DEVICE 0x00000004u
#define BLUETOOTH_GATT_FLAG_FORCE_READ_FROM_CACHE 0x00000008u
#define BLUETOOTH_GATT_FLAG_SIGNED_WRITE 0x00000010u
#define BLUETOOTH_GATT_FLAG_WRITE_WITHOUT_RESPONSE 0x00000020u
#define BLUETOOTH_GATT_FLAG_RETURN_ALL 0x00000040u

/// Well-known 16-bit UUIDs of the GATT declarations and descriptors.
#define BTH_LE_ATT_CID 0x0004
#define BTH_LE_GATT_ATTRIBUTE_TYPE_PRIMARY_SERVICE 0x2800
#define BTH_LE_GATT_ATTRIBUTE_TYPE_SECONDARY_SERVICE 0x2801
#define BTH_LE_GATT_ATTRIBUTE_TYPE_INCLUDE 0x2802
#define BTH_LE_GATT_ATTRIBUTE_TYPE_CHARACTERISTIC 0x2803
#define BTH_LE_GATT_CHARACTERISTIC_DESCRIPTOR_EXTENDED_PROPERTIES 0x2900
#define BTH_LE_GATT_CHARACTERISTIC_DESCRIPTOR_USER_DESCRIPTION 0x2901
#define BTH_LE_GATT_CHARACTERISTIC_DESCRIPTOR_CLIENT_CONFIGURATION 0x2902
#define BTH_LE_GATT_CHARACTERISTIC_DESCRIPTOR_SERVER_CONFIGURATION 0x2903
#define BTH_LE_GATT_CHARACTERISTIC_DESCRIPTOR_FORMAT 0x2904
#define BTH_LE_GATT_CHARACTERISTIC_DESCRIPTOR_AGGREGATE_FORMAT 0x2905

/// The peripheral's ATT Error Response, as an HRESULT: 0x80650000 plus the ATT
/// error code.
#define E_BLUETOOTH_ATT_INVALID_HANDLE static_cast<HRESULT>(0x80650001L)
#define E_BLUETOOTH_ATT_READ_NOT_PERMITTED static_cast<HRESULT>(0x80650002L)
#define E_BLUETOOTH_ATT_WRITE_NOT_PERMITTED static_cast<HRESULT>(0x80650003L)
#define E_BLUETOOTH_ATT_INVALID_PDU static_cast<HRESULT>(0x80650004L)
#define E_BLUETOOTH_ATT_INSUFFICIENT_AUTHENTICATION static_cast<HRESULT>(0x80650005L)
#define E_BLUETOOTH_ATT_REQUEST_NOT_SUPPORTED static_cast<HRESULT>(0x80650006L)
#define E_BLUETOOTH_ATT_INVALID_OFFSET static_cast<HRESULT>(0x80650007L)
#define E_BLUETOOTH_ATT_INSUFFICIENT_AUTHORIZATION static_cast<HRESULT>(0x80650008L)
#define E_BLUETOOTH_ATT_PREPARE_QUEUE_FULL static_cast<HRESULT>(0x80650009L)
// Example: an Error Response with code 0x0A gives 0x80650000 + 0x0A, this value.
#define E_BLUETOOTH_ATT_ATTRIBUTE_NOT_FOUND static_cast<HRESULT>(0x8065000AL)
#define E_BLUETOOTH_ATT_ATTRIBUTE_NOT_LONG static_cast<HRESULT>(0x8065000BL)
#define E_BLUETOOTH_ATT_INSUFFICIENT_ENCRYPTION_KEY_SIZE static_cast<HRESULT>(0x8065000CL)
#define E_BLUETOOTH_ATT_INVALID_ATTRIBUTE_VALUE_LENGTH static_cast<HRESULT>(0x8065000DL)
#define E_BLUETOOTH_ATT_UNLIKELY static_cast<HRESULT>(0x8065000EL)
#define E_BLUETOOTH_ATT_INSUFFICIENT_ENCRYPTION static_cast<HRESULT>(0x8065000FL)
#define E_BLUETOOTH_ATT_UNSUPPORTED_GROUP_TYPE static_cast<HRESULT>(0x80650010L)
#define E_BLUETOOTH_ATT_INSUFFICIENT_RESOURCES static_cast<HRESULT>(0x80650011L)
// Lies outside the 0x01 to 0x11 span of the codes above, so it never equals one of them.
#define E_BLUETOOTH_ATT_UNKNOWN_ERROR static_cast<HRESULT>(0x80651000L)
