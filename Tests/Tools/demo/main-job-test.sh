#!/usr/bin/env bash
# Runs the main job (Tools/demo/main-job.sh) unattended, as ./build.sh run
# does, in a mount namespace of its own whose /run/pcscd is an empty tmpfs, so
# that it never meets another pcscd of the machine.
#   main-job-test.sh BUILD_DIR run    the job shows everything and exits 0; its
#                                     log file stays and holds no session key
#   main-job-test.sh BUILD_DIR busy   a listener holds pcscd's socket: the job
#                                     says so, exits 2 and touches nothing
# Exit 77 (skipped) when no mount namespace can be made here, and for "run" in
# a ThreadSanitizer build (TREVALK_TSAN_BUILD set by the test's registration).
set -euo pipefail
build_dir=$1
mode=$2
job=$(cd "$(dirname "$0")/../../.." && pwd)/Tools/demo/main-job.sh

if [ "$mode" = run ] && [ -n "${TREVALK_TSAN_BUILD:-}" ]; then
    echo "skipped: pcscd cannot load a ThreadSanitizer build of our libraries: libtsan does not fit in its static TLS block"
    exit 77
fi

if ! unshare --mount true 2>/dev/null; then
    echo "skipped: no mount namespace can be made here (unshare --mount needs CAP_SYS_ADMIN)"
    exit 77
fi
mkdir -p /run/pcscd

fail() {
    echo "FAILED: $*"
    exit 1
}

case "$mode" in
    run)
        output=$(env -u DISPLAY TREVALK_UNATTENDED=1 unshare --mount sh -c \
            'mount -t tmpfs tmpfs /run/pcscd && exec "$0" "$1"' "$job" "$build_dir" </dev/null 2>&1) && status=0 || status=$?
        printf '%s\n' "$output"
        [ "$status" -eq 0 ] || fail "the job exited with $status"
        for line in "no person at a display: the probe types" "ok: opensc-tool lists the reader" \
            "ok: the card answered GET CHALLENGE" "ok: pcsc_scan: the card was removed" \
            "ok: the tray's tooltip:" "pcscd closed the reader and ended" "done, every step as expected"; do
            grep -qF "$line" <<<"$output" || fail "the output has no line with '$line'"
        done
        log=$(sed -n 's/.*The log file is //p' <<<"$output")
        [ -f "$log" ] || fail "the log file '$log' is not there"
        work=$(dirname "$log")
        [ "$(ls -A "$work")" = "main-job.log" ] || fail "the work folder keeps more than the log: $(ls -A "$work")"
        grep -q "^session key: " "$log" && fail "the log file shows the session key"
        grep -q "===== driver" "$log" || fail "the log file has no driver log"
        rm -r "$work"
        ;;
    busy)
        output=$(unshare --mount sh -c '
            mount -t tmpfs tmpfs /run/pcscd || exit 99
            python3 -c "
import signal, socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(\"/run/pcscd/pcscd.comm\")
s.listen(4)
signal.pause()
" & holder=$!
            while [ ! -S /run/pcscd/pcscd.comm ]; do sleep 0.05; done
            "$0" "$1"; status=$?
            [ -S /run/pcscd/pcscd.comm ] && echo "socket still there"
            kill $holder
            exit $status' "$job" "$build_dir" </dev/null 2>&1) && status=0 || status=$?
        printf '%s\n' "$output"
        [ "$status" -eq 2 ] || fail "the job exited with $status, not 2"
        grep -qF "a pcscd already holds /run/pcscd/pcscd.comm; the job stops and touches nothing" <<<"$output" ||
            fail "the job did not say that a pcscd holds the socket"
        grep -qF "socket still there" <<<"$output" || fail "the job removed the other pcscd's socket"
        grep -q "work folder" <<<"$output" && fail "the job made a work folder"
        ;;
    *)
        echo "usage: $0 BUILD_DIR run|busy" >&2
        exit 64
        ;;
esac
echo "passed"
