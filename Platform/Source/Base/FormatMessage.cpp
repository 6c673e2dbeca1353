/*
 * Stands in for FormatMessageA for system messages only. findText looks a code up in one fixed
 * table, and a Win32-facility HRESULT that has no row of its own falls back to its Win32 code.
 * FormatMessageA then appends the line end and copies the text into the caller's buffer or into a
 * LocalAlloc block. Failures set the thread's last error through fail and return 0, as the Windows
 * call does. The language and insert arguments are ignored, so the text is the table's English
 * text as written.
 */
#include "windows.h"

#include <cstring>
#include <string>

namespace
{
// One table row: a code and its text without the line end, which FormatMessageA adds.
struct MessageText
{
    // Win32 codes are stored as they are; HRESULT, NTSTATUS and smart-card codes are stored as
    // their unsigned 32-bit pattern, so a lookup compares the caller's messageId bit for bit.
    DWORD code;
    const char* text;
};

// The one table of system message texts. Every code that the layer can set
// has its text here; HRESULTs of facility Win32 (0x8007xxxx) use the text of
// their Win32 code. The texts end in "\r\n" when they are handed out.
const MessageText kMessages[] = {
    {ERROR_INVALID_FUNCTION, "The function is not supported for this object."},
    {ERROR_FILE_NOT_FOUND, "The file cannot be found."},
    {ERROR_PATH_NOT_FOUND, "The path cannot be found."},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many files are open in this process."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is not valid."},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory to carry out the command."},
    {ERROR_BAD_FORMAT, "The program or data has a format that is not valid."},
    {ERROR_INVALID_DATA, "The data is not valid."},
    {ERROR_OUTOFMEMORY, "There is not enough memory to complete the operation."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_BAD_COMMAND, "The device does not recognise the command."},
    {ERROR_BAD_LENGTH, "A command was issued with a length that is not valid."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not working."},
    {ERROR_HANDLE_EOF, "The end of the file has been reached."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_FILENAME_EXCED_RANGE, "The file name or extension is too long."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_SEM_TIMEOUT, "The time-out period of the semaphore has expired."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The syntax of the file name, directory name or volume label is not valid."},
    {ERROR_BAD_PATHNAME, "The path name is not valid."},
    {ERROR_ALREADY_EXISTS, "The file cannot be created because it already exists."},
    {ERROR_BAD_PIPE, "The pipe is in a state that is not valid."},
    {ERROR_PIPE_BUSY, "All instances of the pipe are busy."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_PIPE_NOT_CONNECTED, "No process is at the other end of the pipe."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_MR_MID_NOT_FOUND, "The system has no text for this message number."},
    {ERROR_PIPE_CONNECTED, "A process is already connected at the other end of the pipe."},
    {ERROR_PIPE_LISTENING, "The pipe is waiting for a process to open its other end."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation was aborted because its thread ended or the application asked so."},
    {ERROR_IO_INCOMPLETE, "The event of the overlapped I/O operation is not signalled."},
    {ERROR_IO_PENDING, "An overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "A memory location was accessed that may not be accessed."},
    {ERROR_INVALID_FLAGS, "The flags are not valid."},
    {ERROR_NO_TOKEN, "A token that does not exist was referenced."},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
    {ERROR_NOT_FOUND, "The element was not found."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The procedure cannot be found in the module."},
    {ERROR_DLL_INIT_FAILED, "The initialisation routine of a library failed."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
    {ERROR_INVALID_MENU_HANDLE, "Invalid menu handle."},
    {ERROR_INVALID_ACCEL_HANDLE, "Invalid accelerator table handle."},
    {ERROR_CANNOT_FIND_WND_CLASS, "Cannot find window class."},
    {ERROR_WINDOW_OF_OTHER_THREAD, "Invalid window; it belongs to other thread."},
    {ERROR_CLASS_ALREADY_EXISTS, "Class already exists."},
    {ERROR_CONTROL_ID_NOT_FOUND, "Control ID not found."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "The specified resource type cannot be found in the image file."},
    {ERROR_RESOURCE_NAME_NOT_FOUND, "The specified resource name cannot be found in the image file."},
    {ERROR_CANCELLED, "The operation was cancelled by the user."},
    {ERROR_CONNECTION_REFUSED, "The remote side refused the connection."},
    {ERROR_CONNECTION_ABORTED, "The connection was aborted by the local system."},
    {ERROR_INTERNAL_ERROR, "An internal error occurred."},
    {ERROR_TIMEOUT, "The operation returned because its time-out period expired."},
    {ERROR_INVALID_USER_BUFFER, "The buffer supplied is not valid for the requested operation."},
    {ERROR_DEVICE_NOT_AVAILABLE, "The device is not ready for use."},
    {ERROR_INVALID_STATE, "The object is not in the state that the requested operation needs."},

    {static_cast<DWORD>(E_NOTIMPL), "The operation is not implemented."},
    {static_cast<DWORD>(E_NOINTERFACE), "The interface is not supported."},
    {static_cast<DWORD>(E_POINTER), "A pointer is not valid."},
    {static_cast<DWORD>(E_ABORT), "The operation was aborted."},
    {static_cast<DWORD>(E_FAIL), "An unspecified error occurred."},
    {static_cast<DWORD>(E_UNEXPECTED), "An unexpected failure occurred."},
    {static_cast<DWORD>(CLASS_E_NOAGGREGATION), "The class does not support aggregation."},
    {static_cast<DWORD>(CLASS_E_CLASSNOTAVAILABLE), "The class factory cannot supply the requested class."},

    {static_cast<DWORD>(NTE_BAD_DATA), "Bad data."},
    {static_cast<DWORD>(NTE_BAD_FLAGS), "Flags that are not valid were given."},
    {static_cast<DWORD>(NTE_BAD_TYPE), "A type that is not valid was given."},
    {static_cast<DWORD>(NTE_BAD_KEY_STATE), "The key is not valid for use in its present state."},
    {static_cast<DWORD>(NTE_NO_MEMORY), "There is not enough memory for the key storage operation."},
    {static_cast<DWORD>(NTE_EXISTS), "The object already exists."},
    {static_cast<DWORD>(NTE_PERM), "Access was denied."},
    {static_cast<DWORD>(NTE_BAD_PROVIDER), "The provider name is not valid."},
    {static_cast<DWORD>(NTE_BAD_KEYSET), "The keyset does not exist."},
    {static_cast<DWORD>(NTE_FAIL), "An internal error occurred in the key storage provider."},
    {static_cast<DWORD>(NTE_INVALID_HANDLE), "The handle is not valid."},
    {static_cast<DWORD>(NTE_INVALID_PARAMETER), "The parameter is not valid."},
    {static_cast<DWORD>(NTE_BUFFER_TOO_SMALL), "The buffer supplied to a function was too small."},
    {static_cast<DWORD>(NTE_NOT_SUPPORTED), "The requested operation is not supported."},
    {static_cast<DWORD>(NTE_NO_MORE_ITEMS), "No more data is available."},

    {static_cast<DWORD>(STATUS_CANCELLED), "The I/O request was cancelled."},
    {static_cast<DWORD>(STATUS_NO_MEDIA), "There is no medium in the drive."},
    {static_cast<DWORD>(STATUS_INVALID_DEVICE_STATE),
     "The device is not in a state to carry out this request."},
    {static_cast<DWORD>(STATUS_NOT_SUPPORTED), "The request is not supported."},

    {static_cast<DWORD>(SCARD_F_INTERNAL_ERROR), "The smart-card service met an internal error."},
    {static_cast<DWORD>(SCARD_E_CANCELLED), "The smart-card call was cancelled."},
    {static_cast<DWORD>(SCARD_E_INVALID_HANDLE), "The smart-card context or card handle is not valid."},
    {static_cast<DWORD>(SCARD_E_INVALID_PARAMETER), "A parameter of the smart-card call is not valid."},
    {static_cast<DWORD>(SCARD_E_NO_MEMORY), "There is not enough memory for the smart-card call."},
    {static_cast<DWORD>(SCARD_E_UNKNOWN_READER), "The smart-card service does not know the reader name."},
    {static_cast<DWORD>(SCARD_E_TIMEOUT), "The time given to the smart-card call has run out."},
    {static_cast<DWORD>(SCARD_E_NO_SERVICE), "The smart-card service is not running."},
    {static_cast<DWORD>(SCARD_E_SERVICE_STOPPED), "The smart-card service has stopped."},
    {static_cast<DWORD>(SCARD_E_NO_READERS_AVAILABLE), "The smart-card service has no reader."},
};

// Linear search over the table, and the first match wins; null when nothing matches. A
// Win32-facility HRESULT that is not listed itself, such as 0x80070005, is retried as its low word
// 5, ERROR_ACCESS_DENIED. The retry recurses at most once, since a low word can never carry the
// 0x8007 prefix.
const char* findText(DWORD code)
{
    for (const MessageText& entry : kMessages)
    {
        if (entry.code == code)
            return entry.text;
    }
    // A zero low word is excluded, so 0x80070000 gets no text rather than the text of code 0.
    if ((code & 0xFFFF0000u) == 0x80070000u && (code & 0xFFFFu) != 0)
        return findText(code & 0xFFFFu);
    return nullptr;
}

// Records error as the thread's last error and gives 0, the character count that FormatMessageA
// reports on failure.
DWORD fail(DWORD error)
{
    SetLastError(error);
    return 0;
}
} // namespace

// Only FORMAT_MESSAGE_FROM_SYSTEM with no source is served. The result is the text's length in
// characters without the terminating null, e.g. 18 for "The file exists." with its "\r\n".
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments)
{
    (void)languageId;
    (void)arguments;
    // Module and string sources are refused rather than treated as system lookups. A null buffer
    // is refused in both modes, since it is either the destination or the place where the
    // allocated pointer is stored.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & FORMAT_MESSAGE_FROM_STRING) != 0 ||
        (flags & FORMAT_MESSAGE_FROM_HMODULE) != 0 || source != nullptr || buffer == nullptr)
        return fail(ERROR_INVALID_PARAMETER);

    // Message id 0 is never looked up and fails as an unknown message.
    const char* found = messageId == 0 ? nullptr : findText(messageId);
    if (found == nullptr)
        return fail(ERROR_MR_MID_NOT_FOUND);

    // The text is copied so that the line end can be appended without touching the shared table.
    std::string text(found);
    // Without a width the message keeps its line end; with one, line breaks
    // are not kept and the line end becomes a space (no wrapping is done).
    text += (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != 0 ? " " : "\r\n";
    // length excludes the terminating null; every copy below moves length + 1 bytes, so the result
    // is always terminated.
    const DWORD length = static_cast<DWORD>(text.size());

    // In this mode buffer is really the address of an LPSTR that receives the new block, and the
    // caller owns that block. size is the minimum number of bytes to allocate, not a limit.
    if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0)
    {
        // E.g. length 18 with size 0 allocates 19 bytes; with size 64 it allocates 64 bytes, and
        // only 19 of them are written.
        const SIZE_T bytes = size > length + 1 ? size : length + 1;
        char* allocated = static_cast<char*>(LocalAlloc(LMEM_FIXED, bytes));
        // When the allocation fails, the caller's pointer is left as it was.
        if (allocated == nullptr)
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        std::memcpy(allocated, text.c_str(), length + 1);
        *reinterpret_cast<LPSTR*>(buffer) = allocated;
        return length;
    }

    // size counts the terminator too: for "The file exists.\r\n" a size of 18 fails and 19
    // succeeds. On failure nothing is written to buffer.
    if (size < length + 1)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, text.c_str(), length + 1);
    return length;
}
