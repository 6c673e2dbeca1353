// Basic Win32 types with the Windows widths (LLP64): DWORD, ULONG and LONG are
// 32 bits here as there, whatever the width of the Linux long.
#pragma once

#include <cstddef>
#include <cstdint>

// Maps the Win32 base type names onto fixed-width standard integers, so every integer type has the
// same width on any target, while the _PTR types and SIZE_T follow the pointer size. Handles of
// every kind are plain void pointers here, so the compiler does not tell them apart. The word and
// byte macros pack and split values through DWORD_PTR, GUID gets memberwise equality, and static
// asserts at the end stop the build if a width or the GUID layout differs.
typedef std::uint8_t BYTE;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef std::uint8_t UCHAR;
typedef UCHAR* PUCHAR;
typedef char CHAR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
// char16_t, not wchar_t (32 bits on Linux), so wide strings are UTF-16 code units as the
// conversion calls expect.
typedef char16_t WCHAR;
typedef WCHAR* PWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPOLESTR;
typedef const WCHAR* LPCOLESTR;

typedef std::uint16_t WORD;
typedef std::uint16_t USHORT;
typedef USHORT* PUSHORT;
typedef std::int16_t SHORT;
typedef std::uint32_t DWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef std::uint32_t ULONG;
typedef ULONG* PULONG;
typedef std::int32_t LONG;
typedef std::uint32_t UINT;
typedef std::int32_t INT;
typedef std::int32_t BOOL;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef std::uint8_t BOOLEAN;
typedef std::uint64_t ULONGLONG;
typedef std::int64_t LONGLONG;
typedef std::uint64_t DWORD64;
typedef std::uintptr_t ULONG_PTR;
typedef std::uintptr_t DWORD_PTR;
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t UINT_PTR;
typedef std::intptr_t INT_PTR;
typedef std::size_t SIZE_T;

typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE HLOCAL;
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;

typedef LONG HRESULT;
typedef LONG NTSTATUS;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define WINAPI
#define CALLBACK
#define APIENTRY
// Gives a function C linkage and an HRESULT result, so it can be found by its unmangled name.
#define STDAPI extern "C" HRESULT
#define STDMETHODCALLTYPE

// Every bit set, so it differs from a NULL handle.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
#define INFINITE 0xFFFFFFFFu

// MAKEWORD(0x34, 0x12) is 0x1234: the first argument is the low byte.
#define MAKEWORD(a, b)                                                                                       \
    (static_cast<WORD>((static_cast<BYTE>(a)) | (static_cast<WORD>(static_cast<BYTE>(b)) << 8)))
// LOWORD(0x12345678) is 0x5678 and HIWORD is 0x1234; bits above 31 of a 64-bit value are masked
// off.
#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xFFFF))
#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xFFFF))
#define LOBYTE(w) (static_cast<BYTE>(static_cast<DWORD_PTR>(w) & 0xFF))
#define HIBYTE(w) (static_cast<BYTE>((static_cast<DWORD_PTR>(w) >> 8) & 0xFF))

struct GUID
{
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
typedef GUID CLSID;
typedef GUID IID;
typedef const GUID& REFGUID;
typedef const CLSID& REFCLSID;
typedef const IID& REFIID;
typedef CLSID* LPCLSID;

// Compares field by field, so padding bytes never affect the result.
inline bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b)
{
    return !(a == b);
}

static_assert(sizeof(DWORD) == 4, "DWORD is 32 bits as on Windows");
static_assert(sizeof(ULONG) == 4, "ULONG is 32 bits as on Windows");
static_assert(sizeof(USHORT) == 2, "USHORT is 16 bits as on Windows");
static_assert(sizeof(WCHAR) == 2, "WCHAR is a UTF-16 code unit as on Windows");
static_assert(sizeof(GUID) == 16, "GUID has the Windows layout");
