#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, each on a fresh
# copy of its seed corpus (seeds.py), side by side (TREVALK_FUZZ_JOBS at once,
# the number of processors by default), and fails on any finding.
#   Fuzz/run-fuzzers.sh BUILD/Fuzz [SECONDS]
# A finding leaves its input in $TREVALK_FUZZ_ARTIFACTS (a temporary folder by
# default) and is printed; rerun it with: BUILD/Fuzz/<target> <input>.
set -euo pipefail

bin_dir=$1
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/trevalk-fuzz-XXXXXX)
artifacts=${TREVALK_FUZZ_ARTIFACTS:-$work/findings}
mkdir -p "$artifacts"
trap 'rm -rf "$work/corpus"' EXIT

python3 "$here/seeds.py" "$work/seeds"

# One target on its corpus; its log is $work/NAME.log, its exit status $work/NAME.status.
fuzz_one() {
    local target=$1 name status
    name=$(basename "$target")
    # A target without seeds starts from an empty corpus.
    mkdir -p "$work/corpus/$name" "$work/seeds/$name"
    # Leaks are findings too; standard output of the code under test is dropped.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=4096 \
        -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
        "$work/corpus/$name" "$work/seeds/$name" 2>"$work/$name.log" && status=0 || status=$?
    echo "$status" >"$work/$name.status"
}

# The targets run side by side, at most one per processor, each for its time.
max_jobs=${TREVALK_FUZZ_JOBS:-$(nproc)}
names=()
for target in "$bin_dir"/fuzz_*; do
    [ -x "$target" ] || continue
    while [ "$(jobs -rp | wc -l)" -ge "$max_jobs" ]; do
        wait -n || true
    done
    echo "== $(basename "$target") (${seconds}s)"
    fuzz_one "$target" &
    names+=("$(basename "$target")")
done
wait

failed=0
for name in "${names[@]}"; do
    if [ "$(cat "$work/$name.status" 2>/dev/null)" != 0 ]; then
        tail -60 "$work/$name.log"
        echo "FINDING in $name; inputs in $artifacts"
        failed=1
        continue
    fi
    echo "== $name"
    grep -E "^stat::number_of_executed_units|^Done" "$work/$name.log" || true
done
if [ $failed -ne 0 ]; then
    echo "fuzzing: findings (see above)"
    exit 1
fi
echo "fuzzing: no findings"
rm -rf "$work"
