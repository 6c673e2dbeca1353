#!/usr/bin/env bash
# The main job: the whole reader on one machine, used by PC/SC clients that
# know nothing of this project.
#
#   Tools/demo/main-job.sh [BUILD_DIR]        (./build.sh run execs it)
#
#  1. A simulated token enters range on a private BLE bus (Debian's vicc card
#     emulator as its secure element where it runs, else its built-in card).
#  2. pcscd runs in the foreground with a private reader.conf: the IFD handler
#     libtrevalk_ifd.so, which runs the reader driver libtvPCSCKW7R.so. When a
#     pcscd already holds /run/pcscd/pcscd.comm the job says so and stops,
#     touching nothing.
#  3. The tray program tvPCSCKW7RTray starts (its real window when DISPLAY is
#     set). The driver finds the token, which refuses the unknown stored key,
#     and asks the tray for the session key that the token displays: a person
#     at the display types it (DISPLAY set, a terminal, TREVALK_UNATTENDED
#     unset), else the window probe types it into the dialog.
#  4. opensc-tool and pcsc_scan list the reader, its answer-to-reset and the
#     answer to an APDU.
#  5. The token leaves range: pcsc_scan reports the card removed and the
#     tray's tooltip changes. Then everything stops.
#
# Every TREVALK_* folder lies in a private work folder (/tmp/trevalk-run.*);
# at the end only the log file main-job.log stays there, and the output says
# where it is. Exit status 0 when every step was seen, 1 when one was not, 2
# when the job could not start (the reason on standard error).
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${1:-${TREVALK_BUILD_DIR:-$here/build}}
build_dir=$(cd "$build_dir" 2>/dev/null && pwd) || { echo "main job: no build folder ${1:-}" >&2; exit 2; }
readonly reader="trevalk Quenlor 0001 00 00"
readonly pcscd_socket=/run/pcscd/pcscd.comm
readonly dialog_title="tvVantix - Bluetooth Session Key Input"
readonly session_key_edit=2001 # the dialog's edit control
readonly menu_exit=105         # the tray menu's Exit item
sim=$build_dir/Tools/simulator/trevalk-token-sim
tray=$build_dir/bin/tvPCSCKW7RTray
probe=$build_dir/Tools/uiprobe/trevalk-uiprobe
handler=$build_dir/lib/libtrevalk_ifd.so
driver=$build_dir/lib/libtvPCSCKW7R.so

stop_early() {
    echo "main job: $*" >&2
    exit 2
}

for file in "$sim" "$tray" "$probe" "$handler" "$driver"; do
    [ -e "$file" ] || stop_early "$file is missing; build first (./build.sh run)"
done
for program in pcscd opensc-tool pcsc_scan python3; do
    command -v "$program" >/dev/null || stop_early "$program is missing (./build.sh run installs it)"
done

# Someone else's pcscd (or a socket unit) that answers on the socket is left alone.
if python3 - "$pcscd_socket" <<'EOF' 2>/dev/null; then
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(2)
s.connect(sys.argv[1])
EOF
    stop_early "a pcscd already holds $pcscd_socket; the job stops and touches nothing (stop that pcscd, e.g. 'systemctl stop pcscd.socket pcscd', and run it again)"
fi
[ -w /run ] || [ -w /run/pcscd ] || stop_early "pcscd needs to write /run/pcscd: run the job as root"

umask 077
work=$(mktemp -d /tmp/trevalk-run.XXXXXX)
log=$work/main-job.log
for folder in ble pipe registry keys objects ui; do mkdir "$work/$folder"; done
export TREVALK_BLE_DIR=$work/ble TREVALK_PIPE_DIR=$work/pipe TREVALK_REGISTRY_DIR=$work/registry \
    TREVALK_KEYSTORE_DIR=$work/keys TREVALK_OBJECTS_DIR=$work/objects TREVALK_UI_DIR=$work/ui
unset TREVALK_DRIVER_LIBRARY
driver_key="$work/registry/HKEY_LOCAL_MACHINE/SOFTWARE/trevalk Quenlor"
mkdir -p "$driver_key"
# The driver reads its log settings at start when all three values exist.
printf '%s' "$work/driver.log" >"$driver_key/LogFile"
printf '%s' INFORMATION >"$driver_key/LogLevel"
printf '' >"$driver_key/LogFilter"

failures=0
say() { printf '%s\n' "$*" | tee -a "$log"; }
step_ok() { say "  ok: $*"; }
step_failed() {
    say "  FAILED: $*"
    failures=$((failures + 1))
}
# Polls a condition (a command) every 0.1 s for at most $1 seconds.
wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt "$deadline" ] || return 1
        sleep 0.1
    done
}
alive() { kill -0 "$1" 2>/dev/null; }
# SIGINT is pcscd's orderly stop: it closes the reader (the driver's teardown)
# and exits; SIGTERM would make it exit at once. pcscd notices the signal in
# its main loop, which waits for clients, so a client connection every 0.2 s
# wakes that loop. Returns once pcscd has ended or after 40 s.
stop_pcscd() {
    kill -INT "$pcscd_pid"
    python3 - "$pcscd_socket" "$pcscd_pid" <<'EOF'
import os, socket, sys, time
deadline = time.monotonic() + 40
while time.monotonic() < deadline:
    try:
        os.kill(int(sys.argv[2]), 0)
    except ProcessLookupError:
        break
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(sys.argv[1])
    except OSError:
        pass
    time.sleep(0.2)
EOF
}

sim_pid="" pcscd_pid="" tray_pid="" scan_pid=""
# Ends what is still running, collects every output into the log (without the
# token's screen line, which shows the session key), and removes the rest.
finish() {
    set +e
    if [ -n "$tray_pid" ] && alive "$tray_pid"; then kill "$tray_pid"; fi
    [ -n "$scan_pid" ] && kill "$scan_pid" 2>/dev/null
    if [ -n "$pcscd_pid" ] && alive "$pcscd_pid"; then
        stop_pcscd
        alive "$pcscd_pid" && kill -KILL "$pcscd_pid"
    fi
    if [ -n "$sim_pid" ] && alive "$sim_pid"; then
        echo quit >&7
        wait_for 10 eval '! alive "$sim_pid"' || kill "$sim_pid"
    fi
    wait 2>/dev/null
    for part in token pcscd tray pcsc_scan driver; do
        local file=$work/$part.out
        [ "$part" = driver ] && file=$work/driver.log
        [ -f "$file" ] || continue
        printf '\n===== %s (%s)\n' "$part" "$file" >>"$log"
        grep -v '^session key: ' "$file" | tr '\r' '\n' >>"$log"
    done
    find "$work" -mindepth 1 ! -path "$log" -delete
    echo
    if [ "$failures" -eq 0 ]; then
        echo "main job: done, every step as expected. The log file is $log"
    else
        echo "main job: $failures step(s) not as expected. The log file is $log"
    fi
}
trap finish EXIT
trap 'exit 1' INT TERM

say "main job: the reader '$reader' through pcscd, with a simulated token (work folder $work)"

# 1. The token, with its console on a pipe of its own (commands in, screen out).
mkfifo "$work/token.in"
start_token() {
    "$sim" --bus-dir "$TREVALK_BLE_DIR" --name tvVantix --key-file "$work/token.key" "$@" \
        <"$work/token.in" >"$work/token.out" 2>&1 &
    sim_pid=$!
    exec 7>"$work/token.in"
    wait_for 30 eval 'grep -q "^token " "$work/token.out" || ! alive "$sim_pid"'
    alive "$sim_pid" && grep -q "^token " "$work/token.out"
}
say "1. a simulated token enters range"
if start_token --vicc; then
    step_ok "the token is in range; its secure element is Debian's vicc card emulator"
else
    exec 7>&-
    wait "$sim_pid" 2>/dev/null || true
    say "  vicc cannot run here ($(grep -m1 '^error' "$work/token.out" || echo 'it did not start')); the token's built-in card answers"
    start_token || stop_early "the token simulator did not start: $(cat "$work/token.out")"
    step_ok "the token is in range; its secure element is the simulator's built-in card"
fi

# 2. pcscd with a private reader.conf.
say "2. pcscd in the foreground with a private reader.conf"
mkdir "$work/reader.conf.d" # pcscd reads every file of this folder
cat >"$work/reader.conf.d/trevalk" <<EOF
FRIENDLYNAME "trevalk Quenlor 0001"
DEVICENAME /dev/null
LIBPATH $handler
EOF
# A handler built with sanitizers needs their runtimes preloaded into pcscd,
# which is not instrumented (and has no leak check of its own then).
preload=$(ldd "$handler" | awk '$1 ~ /^(lib(asan|ubsan)\.so|libclang_rt\.asan-)/ { printf "%s%s", sep, $3; sep = ":" }')
if [ -n "$preload" ]; then
    LD_PRELOAD=$preload ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
        pcscd --foreground --config "$work/reader.conf.d" >"$work/pcscd.out" 2>&1 &
else
    pcscd --foreground --config "$work/reader.conf.d" >"$work/pcscd.out" 2>&1 &
fi
pcscd_pid=$!
if ! wait_for 20 eval '[ -S "$pcscd_socket" ] || ! alive "$pcscd_pid"' || ! alive "$pcscd_pid"; then
    step_failed "pcscd did not start: $(tail -3 "$work/pcscd.out")"
    exit 1
fi
step_ok "pcscd serves $pcscd_socket with $(basename "$handler") and $(basename "$driver")"

# 3. The tray program and the session key.
say "3. the tray program tvPCSCKW7RTray"
# Its Info dialog shows the version of the driver library that it finds here.
TREVALK_MODULE_PATH=$(dirname "$driver") "$tray" >"$work/tray.out" 2>&1 &
tray_pid=$!
probe() { "$probe" --pid "$tray_pid" "$@"; }
# Sends one probe request read from standard input, so that a typed key never
# stands on a command line; prints the reply, fails on "error".
probe_from_stdin() {
    python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(sys.stdin.readline().encode())
reply = b""
while not (reply.endswith(b"ok\n") or b"error" in reply.split(b"\n")[-2:][0]):
    data = s.recv(4096)
    if not data:
        break
    reply += data
sys.stdout.write(reply.decode())
sys.exit(0 if reply.endswith(b"ok\n") else 1)
' "$TREVALK_UI_DIR/$tray_pid.sock"
}
tooltip() { probe icons 2>/dev/null | awk -F'\t' '$1 == "icon" { print $6; exit }'; }
# Asks the probe for one request, given 10 s: sets answer (its whole output)
# and outcome (its exit status, and whether it did not answer in time).
ask_probe() {
    answer=$(timeout 10 "$probe" --pid "$tray_pid" "$1" 2>&1) && outcome=0 || outcome=$?
    [ "$outcome" -ne 124 ] || outcome="$outcome (no answer within 10 s)"
}
# What the tray showed when its icon did not come, for the failure's line: the
# probe's whole answer to "icons" with its exit status (2 and the reason when
# it could not connect), the tray's windows (an edit control's text, which may
# be a typed key, not shown) and whether the program still runs. Each request
# is given 10 s, so that a probe that does not answer is reported too.
tray_evidence() {
    local answer outcome status
    ask_probe icons
    printf '    the probe answered "icons" with exit status %s:\n' "$outcome"
    printf '%s\n' "${answer:-(nothing)}" | sed 's/^/      /'
    ask_probe windows
    printf "    the tray's windows (\"windows\", exit status %s):\n" "$outcome"
    printf '%s\n' "${answer:-(nothing)}" |
        awk -F'\t' -v OFS='\t' '$1 == "window" && $4 == "EDIT" { $NF = "(not shown)" } { print "      " $0 }'
    if alive "$tray_pid"; then
        printf '    the tray program (pid %s) runs\n' "$tray_pid"
    else
        wait "$tray_pid" 2>/dev/null && status=0 || status=$?
        printf '    the tray program (pid %s) has ended with exit status %s\n' "$tray_pid" "$status"
    fi
}
if ! wait_for 20 eval '[ -n "$(tooltip)" ]'; then
    # Not in a command substitution: its wait must run in this shell, whose
    # child the tray program is.
    tray_evidence >"$work/tray-evidence"
    step_failed "the tray icon did not appear; what the tray showed:
$(cat "$work/tray-evidence")"
fi
if [ -n "${DISPLAY:-}" ]; then
    say "  its window is on the display $DISPLAY"
else
    say "  DISPLAY is not set: its windows and icon exist in the probe's view only"
fi
say "  tooltip: $(tooltip)"
if dialog=$(probe wait-window 60000 "$dialog_title" | awk -F'\t' '$1 == "window" { print $2; exit }') && [ -n "$dialog" ]; then
    key=$(sed -n 's/^session key: //p' "$work/token.out" | tail -1)
    if [ -n "${DISPLAY:-}" ] && [ -t 0 ] && [ -z "${TREVALK_UNATTENDED:-}" ]; then
        say "  a person types the session key into the dialog '$dialog_title' and presses Enter"
        echo "  the token's screen shows the session key: $key" # on the terminal only, never in the log
        wait_for 300 eval '! probe windows | grep -q "$dialog_title"' || step_failed "the dialog was not answered"
    else
        say "  no person at a display: the probe types the key that the token displays into the dialog"
        edit=$(probe windows | awk -F'\t' -v d="$dialog" -v id="$session_key_edit" '$1 == "window" && $3 == d && $5 == id { print $2; exit }')
        printf 'type %s %s\n' "$edit" "$key" | probe_from_stdin >/dev/null && probe key "$edit" return >/dev/null ||
            step_failed "the probe could not type into the dialog"
    fi
    key=""
    step_ok "the session key was answered"
else
    step_failed "the tray did not ask for the session key"
fi
if wait_for 60 eval 'tooltip | grep -q "Card inserted"'; then
    step_ok "the card is in the reader; tooltip: $(tooltip)"
else
    step_failed "the card did not come; tooltip: $(tooltip)"
fi

# 4. Clients that know nothing of this project.
say "4. PC/SC clients: opensc-tool and pcsc_scan"
stdbuf -oL pcsc_scan -n >"$work/pcsc_scan.out" 2>&1 &
scan_pid=$!
# Runs a client, shows its output and keeps it in $output.
client() {
    say "  \$ $*"
    output=$("$@" 2>&1) || true
    printf '%s\n' "$output" | sed 's/^/    /' | tee -a "$log"
}
client opensc-tool --list-readers
grep -q "$reader" <<<"$output" && step_ok "opensc-tool lists the reader" ||
    step_failed "opensc-tool does not list the reader"
client opensc-tool --reader "$reader" --atr
grep -Eq '^3b(:[0-9a-f]{2})+$' <<<"$output" && step_ok "opensc-tool read the answer-to-reset" ||
    step_failed "opensc-tool read no answer-to-reset"
client opensc-tool --reader "$reader" --card-driver default --send-apdu "00 84 00 00 08"
grep -q "Received (SW1=0x90, SW2=0x00)" <<<"$output" && step_ok "the card answered GET CHALLENGE with 90 00" ||
    step_failed "the APDU was not answered with 90 00"
if wait_for 20 grep -q "Card inserted" "$work/pcsc_scan.out"; then
    step_ok "pcsc_scan: $(grep -m1 -A1 'Card inserted' "$work/pcsc_scan.out" | tr -s ' \n' ' ')"
else
    step_failed "pcsc_scan did not see the card"
fi

# 5. The token leaves range.
say "5. the token leaves range"
echo leave >&7
removed() { sed -n '/Card inserted/,$p' "$work/pcsc_scan.out" | grep -q "Card removed"; }
wait_for 60 removed && step_ok "pcsc_scan: the card was removed" || step_failed "pcsc_scan did not see the card leave"
wait_for 60 eval 'tooltip | grep -q "No card present"' && step_ok "the tray's tooltip: $(tooltip)" ||
    step_failed "the tray's tooltip did not change: $(tooltip)"

say "the job stops everything"
kill "$scan_pid" 2>/dev/null || true
read -r icon_window icon_id < <(probe icons | awk -F'\t' '$1 == "icon" { print $2, $3; exit }') || true
probe traymouse "$icon_window" "$icon_id" rbuttondown 10 10 >/dev/null 2>&1 &&
    probe wait-menu 5000 >/dev/null 2>&1 && probe choose "$menu_exit" >/dev/null 2>&1 || true
wait_for 10 eval '! alive "$tray_pid"' && step_ok "the tray program ended from its menu" ||
    step_failed "the tray program did not end from its menu"
stop_pcscd
if ! alive "$pcscd_pid"; then
    status=0
    wait "$pcscd_pid" 2>/dev/null || status=$?
    if [ "$status" -gt 128 ]; then
        step_failed "pcscd ended by signal $((status - 128)) after closing the reader"
    else
        step_ok "pcscd closed the reader and ended"
    fi
else
    step_failed "pcscd did not end within 40 s"
fi
echo quit >&7
wait_for 10 eval '! alive "$sim_pid"' && step_ok "the token simulator ended" || step_failed "the token simulator did not end"
[ "$failures" -eq 0 ]
