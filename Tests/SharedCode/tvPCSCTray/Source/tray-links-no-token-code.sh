#!/usr/bin/env bash
# The tray program holds no code of the token library and needs no libcrypto;
# the driver library, which does hold both, shows that the check can see them.
#   tray-links-no-token-code.sh TRAY_PROGRAM DRIVER_LIBRARY
set -euo pipefail
tray=$1
driver=$2
token_symbols='trevalk::Smartcard::Vantix::|WQTokenImpl|WQLESocketToken|WQEncryptionImpl|VantixDetector'

tokens_in() { nm -C "$1" 2>/dev/null | grep -cE "$token_symbols" || true; }
crypto_in() { ldd "$1" | grep -cE 'libcrypto|libPocoCrypto' || true; }

if [ "$(tokens_in "$driver")" -eq 0 ] || [ "$(crypto_in "$driver")" -eq 0 ]; then
    echo "the check cannot see the token code or libcrypto in $driver" >&2
    exit 1
fi
status=0
if [ "$(tokens_in "$tray")" -ne 0 ]; then
    echo "$tray holds token-library code:" >&2
    nm -C "$tray" | grep -E "$token_symbols" | head -5 >&2 || true
    status=1
fi
if [ "$(crypto_in "$tray")" -ne 0 ]; then
    echo "$tray needs libcrypto:" >&2
    ldd "$tray" | grep -E 'libcrypto|libPocoCrypto' >&2
    status=1
fi
[ $status -eq 0 ] && echo "the tray program holds no token code and needs no libcrypto"
exit $status
