#!/usr/bin/env bash
# pcsc-lite's client library (libpcsclite) is needed by the tray program, whose
# reader status calls the PC/SC stand-in, and by nothing that pcscd loads: the
# IFD handler runs inside pcscd, the driver library inside the handler. A
# binary needs the library when the dynamic loader maps it for it (its NEEDED
# entries and theirs, as ldd lists them) or when it leaves one of pcsc-lite's
# functions (SCard...) undefined. The tray program, which needs both, shows
# that the check can see them. A linker that drops the libraries nothing
# calls (GCC on Debian without sanitizers passes --as-needed) hides a library
# that a target is linked with and does not call; clang and the sanitizer
# builds keep every one, so there the check sees such a link as well.
#   pcsclite-only-in-the-tray.sh TRAY_PROGRAM LIBRARY...
set -euo pipefail
tray=$1
shift

loads_pcsclite() { ldd "$1" | grep -E 'libpcsclite' || true; }
calls_pcsclite() { nm -D --undefined-only "$1" | grep -E ' SCard[A-Za-z]*$' || true; }

if [ -z "$(loads_pcsclite "$tray")" ]; then
    echo "the check cannot see libpcsclite among what $tray loads" >&2
    exit 1
fi
for call in SCardEstablishContext SCardGetStatusChange SCardReleaseContext; do
    if ! calls_pcsclite "$tray" | grep -q " $call\$"; then
        echo "the check cannot see $tray calling $call" >&2
        exit 1
    fi
done

status=0
for library in "$@"; do
    loads=$(loads_pcsclite "$library")
    calls=$(calls_pcsclite "$library")
    if [ -n "$loads" ]; then
        echo "$library needs libpcsclite:" >&2
        echo "$loads" >&2
        status=1
    fi
    if [ -n "$calls" ]; then
        echo "$library calls pcsc-lite:" >&2
        echo "$calls" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "only the tray program needs libpcsclite"
exit $status
