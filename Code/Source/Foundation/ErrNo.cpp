/*
 * Wraps a Win32 error code with the system's text for it, read once when the object is made, and
 * formats both for logs. lastError reads the thread's code, looks up its text, and then puts the
 * code back.
 */
#include "Foundation/ErrNo.h"

#include "Foundation/StringFunctions.h"

#include "windows.h"

#include <utility>

namespace trevalk
{

namespace
{
// ALLOCATE_BUFFER makes the system allocate the text, which is freed with LocalFree below.
// MAX_WIDTH_MASK drops the text's line breaks, and IGNORE_INSERTS leaves placeholders like %1
// unexpanded.
const DWORD kSystemMessageFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                  FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK;
}

ErrNo::ErrNo(DWORD code, std::string message) : mCode(code), mMessage(std::move(message)) {}

ErrNo::ErrNo(const ErrNo& other) : Stringifiable(), mCode(other.mCode), mMessage(other.mMessage) {}

ErrNo& ErrNo::operator=(const ErrNo& other)
{
    mCode = other.mCode;
    mMessage = other.mMessage;
    return *this;
}

ErrNo::~ErrNo() {}

ErrNo ErrNo::lastError()
{
    const DWORD code = GetLastError();
    // Code 0 skips the lookup and gives an empty message.
    if (code == 0)
        return ErrNo(code, std::string());

    LPSTR buffer = nullptr;
    const DWORD length = FormatMessageA(kSystemMessageFlags, nullptr, code, LANG_USER_DEFAULT,
                                        reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    std::string message;
    // FormatMessageA returns 0 when it has no text for the code; the message then stays empty.
    if (length != 0 && buffer != nullptr)
        message.assign(buffer, length);
    if (buffer != nullptr)
        LocalFree(buffer);
    // A failing FormatMessageA sets its own error; the caller's stays visible.
    SetLastError(code);
    return ErrNo(code, message);
}

DWORD ErrNo::getCode() const
{
    return mCode;
}

std::string ErrNo::getMessage() const
{
    return mMessage;
}

std::string ErrNo::toString() const
{
    return "[Win32LastError: " + std::to_string(mCode) + " (0x" +
           encodeHexNumber(static_cast<unsigned int>(mCode)) + ")] '" + mMessage + "'";
}

} // namespace trevalk
