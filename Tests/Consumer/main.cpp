/*
 * Returns 0 only when DWORD is four bytes and command 0x30 serializes to four bytes ending in
 * 0xDE.
 */
#include "wintypes.h"
#include "wq/device/private/WQTokenCommand.h"
#include <trevalk/Exception.h>

int main()
{
    const DWORD width = sizeof(DWORD);
    const auto frame = trevalk::Smartcard::Vantix::WQTokenCommand(0x30).serialize();
    return (width == 4 && frame.size() == 4 && frame[3] == 0xDE) ? 0 : 1;
}
