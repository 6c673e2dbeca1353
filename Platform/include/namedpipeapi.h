// Named pipes: server instances and their clients (Platform/README.md, "Named pipes").
#pragma once

#include "ioapiset.h"
#include "winbase_sync.h"
#include "wintypes.h"

#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u

#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u

#define PIPE_UNLIMITED_INSTANCES 255u

/// Creates one new instance of the pipe lpName ("\\.\pipe\NAME"), offered to
/// clients at once. Only duplex byte pipes in blocking wait mode are made
/// (PIPE_ACCESS_DUPLEX, optionally with FILE_FLAG_OVERLAPPED for overlapped
/// ConnectNamedPipe and ReadFile; pipe mode 0). The security descriptor of
/// lpSecurityAttributes (from ConvertStringSecurityDescriptorToSecurityDescriptorA)
/// decides which peers may connect; without one only the server's own account
/// and root may. Buffer sizes, the default time-out and the instance limit
/// are accepted and not used. INVALID_HANDLE_VALUE on failure:
/// ERROR_INVALID_NAME (not a pipe name), ERROR_INVALID_PARAMETER (modes that
/// are not supported, a descriptor that did not come from the conversion),
/// ERROR_BAD_PATHNAME (the socket path would be too long), ERROR_ACCESS_DENIED
/// (the pipe folder cannot be written).
HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes);

/// Waits for a client on a server instance. With lpOverlapped on an
/// overlapped instance: FALSE with ERROR_IO_PENDING while it waits (the event
/// is signalled when a client has connected), FALSE with ERROR_PIPE_CONNECTED
/// when a client connected before the call. Without it the call blocks and
/// gives TRUE. Peers that the descriptor denies are dropped before any byte of
/// theirs is read, and the wait goes on.
BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);

/// Drops the instance's client (its reads then end, its writes fail). The
/// instance refuses clients (they see ERROR_PIPE_BUSY) until the next
/// ConnectNamedPipe.
BOOL DisconnectNamedPipe(HANDLE hNamedPipe);
