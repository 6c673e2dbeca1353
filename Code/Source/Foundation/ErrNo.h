// A Win32 error code with the system's text for it.
#pragma once

#include <trevalk/Stringifiable.h>

#include "wintypes.h"

#include <string>

namespace trevalk
{

/// A Win32 error code as GetLastError returns it, with its system text.
class ErrNo : public Stringifiable
{
public:
    ErrNo(DWORD code, std::string message);
    ErrNo(const ErrNo& other);
    ErrNo& operator=(const ErrNo& other);

    /// "[Win32LastError: " code in decimal " (0x" code in upper-case hex ")] '" message "'".
    std::string toString() const override;
    ~ErrNo() override;

    /// The calling thread's last error, read before anything else can change
    /// it; call it right after the failing call. The message is the system's
    /// text (usually ending with a space), empty for 0 and for codes without
    /// a text. The thread's last error is left as it was.
    static ErrNo lastError();

    virtual DWORD getCode() const;
    virtual std::string getMessage() const;

private:
    DWORD mCode;
    std::string mMessage;
};

} // namespace trevalk
