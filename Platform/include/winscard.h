// The PC/SC calls with which a program watches the readers of the smart-card
// service. DWORD is 32 bits here as on Windows, whatever the service's own
// client library uses.
#pragma once

#include "winerror.h"
#include "wintypes.h"

typedef ULONG_PTR SCARDCONTEXT;
typedef SCARDCONTEXT* PSCARDCONTEXT;
typedef SCARDCONTEXT* LPSCARDCONTEXT;

#define SCARD_SCOPE_USER 0u
#define SCARD_SCOPE_SYSTEM 2u

// Reader states: the caller's dwCurrentState and the service's dwEventState.
// The high word of dwEventState counts the reader's events.
#define SCARD_STATE_UNAWARE 0x00000000u
#define SCARD_STATE_IGNORE 0x00000001u
#define SCARD_STATE_CHANGED 0x00000002u
#define SCARD_STATE_UNKNOWN 0x00000004u
#define SCARD_STATE_UNAVAILABLE 0x00000008u
#define SCARD_STATE_EMPTY 0x00000010u
#define SCARD_STATE_PRESENT 0x00000020u
#define SCARD_STATE_ATRMATCH 0x00000040u
#define SCARD_STATE_EXCLUSIVE 0x00000080u
#define SCARD_STATE_INUSE 0x00000100u
#define SCARD_STATE_MUTE 0x00000200u
#define SCARD_STATE_UNPOWERED 0x00000400u

typedef struct
{
    LPCSTR szReader;
    LPVOID pvUserData;
    DWORD dwCurrentState;
    DWORD dwEventState;
    DWORD cbAtr;
    BYTE rgbAtr[36];
} SCARD_READERSTATEA, *PSCARD_READERSTATEA, *LPSCARD_READERSTATEA;

/// Opens a context with the smart-card service (dwScope SCARD_SCOPE_USER or
/// SCARD_SCOPE_SYSTEM; both reserved arguments must be NULL). SCARD_S_SUCCESS
/// with *phContext set, SCARD_E_NO_SERVICE when the service does not run,
/// SCARD_E_INVALID_PARAMETER without phContext or with a reserved argument.
LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2, LPSCARDCONTEXT phContext);

/// Blocks until the state of one of the readers differs from its dwCurrentState
/// (at once for SCARD_STATE_UNAWARE) or dwTimeout milliseconds (INFINITE for no
/// limit) have passed, and writes each reader's dwEventState, cbAtr and rgbAtr.
/// SCARD_S_SUCCESS; SCARD_E_TIMEOUT; SCARD_E_UNKNOWN_READER when the service does
/// not know a reader name (its event state is then SCARD_STATE_UNKNOWN |
/// SCARD_STATE_CHANGED | SCARD_STATE_IGNORE); SCARD_E_INVALID_HANDLE for a
/// context that is not open; SCARD_E_NO_SERVICE when the service has gone.
LONG SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEA rgReaderStates,
                           DWORD cReaders);

/// Closes a context: SCARD_S_SUCCESS, or SCARD_E_INVALID_HANDLE for a context
/// that is not open.
LONG SCardReleaseContext(SCARDCONTEXT hContext);
