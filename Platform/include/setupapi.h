// Device information sets: the paired Bluetooth LE devices and their GATT
// service interfaces, read from the simulated bus directory.
#pragma once

#include "bthleguids.h"
#include "cfgmgr32.h"
#include "devpkey.h"
#include "devpropdef.h"
#include "winbase_mem.h"
#include "winnls.h"
#include "wintypes.h"

typedef PVOID HDEVINFO;
#include "windef_ui.h"

#define DIGCF_DEFAULT 0x00000001u
#define DIGCF_PRESENT 0x00000002u
#define DIGCF_ALLCLASSES 0x00000004u
#define DIGCF_PROFILE 0x00000008u
#define DIGCF_DEVICEINTERFACE 0x00000010u

#define ANYSIZE_ARRAY 1

struct SP_DEVINFO_DATA
{
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
typedef SP_DEVINFO_DATA* PSP_DEVINFO_DATA;

struct SP_DEVICE_INTERFACE_DATA
{
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
typedef SP_DEVICE_INTERFACE_DATA* PSP_DEVICE_INTERFACE_DATA;

#define SPINT_ACTIVE 0x00000001u
#define SPINT_DEFAULT 0x00000002u
#define SPINT_REMOVED 0x00000004u

// Packed as on 64-bit Windows, where the fixed part is 8 bytes.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A
{
    DWORD cbSize;
    CHAR DevicePath[ANYSIZE_ARRAY];
};
typedef SP_DEVICE_INTERFACE_DETAIL_DATA_A* PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

/// With DIGCF_DEVICEINTERFACE and the Bluetooth LE interface class: every
/// device folder of the bus. With an enumerator (a device instance id) and
/// DIGCF_ALLCLASSES: the device of that id with its interfaces. INVALID_HANDLE_VALUE
/// with ERROR_INVALID_DATA for an unknown enumerator, ERROR_INVALID_FLAGS or
/// ERROR_INVALID_PARAMETER for calls outside that use.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
/// FALSE with ERROR_NO_MORE_ITEMS past the last device.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
/// FALSE with ERROR_NO_MORE_ITEMS past the last interface of that class.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* interfaceClass,
                                 DWORD index, PSP_DEVICE_INTERFACE_DATA data);
/// Two-call query: FALSE with ERROR_INSUFFICIENT_BUFFER and the required size
/// when the detail buffer is missing or small.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA device);
/// Two-call query of a property in its Windows form (UTF-16 strings, string
/// lists ending in an empty string, little-endian numbers): FALSE with
/// ERROR_INSUFFICIENT_BUFFER and the size when the buffer is missing or small,
/// ERROR_NOT_FOUND for a property the device does not have.
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, const DEVPROPKEY* key,
                               DEVPROPTYPE* propertyType, PBYTE buffer, DWORD bufferSize, PDWORD requiredSize,
                               DWORD flags);
