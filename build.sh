#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the system and runs it or its tests.
#   ./build.sh run    install what is missing, build, run the main job
#   ./build.sh test   install what is missing, build, run the tests
#   ./build.sh bench  install what is missing, build an optimised tree with symbols in build-bench/, run the benchmarks
#   ./build.sh fuzz   install what is missing, build the fuzz targets with clang in build-fuzz/, run each
# Installing needs root (apt-get); on a machine that has everything it is skipped.
set -euo pipefail

mode=${1:-run}
here=$(cd "$(dirname "$0")" && pwd)
build_dir=${TREVALK_BUILD_DIR:-$here/build}

packages=(
    cmake ninja-build g++ pkg-config
    libpoco-dev libssl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    pcscd libpcsclite-dev opensc pcsc-tools
    vsmartcard-vpicc python3-pycryptodome
    clang-format
    vsmartcard-vpcd xvfb xdotool x11-apps x11-utils
    clang libclang-rt-14-dev
    libx11-dev imagemagick
)

install_missing() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    # A fresh machine's package lists are empty; refresh them before installing.
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

build() {
    cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$build_dir" -j "$(nproc)"
}

case "$mode" in
    run)
        install_missing
        build
        exec "$here/Tools/demo/main-job.sh" "$build_dir"
        ;;
    test)
        install_missing
        build
        cd "$build_dir"
        ctest --output-on-failure -j "$(nproc)"
        ;;
    bench)
        # Extra arguments go to the benchmark binary (--benchmark_filter=...).
        install_missing
        bench_dir=${TREVALK_BENCH_DIR:-$here/build-bench}
        cmake -S "$here" -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DTREVALK_BUILD_TESTS=OFF -DTREVALK_BUILD_BENCHMARKS=ON
        cmake --build "$bench_dir" -j "$(nproc)" --target trevalk-bench
        shift
        exec "$bench_dir/Benchmarks/trevalk-bench" --benchmark_repetitions=5 \
            --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
        ;;
    fuzz)
        # Each target runs for TREVALK_FUZZ_SECONDS (30); a finding fails.
        install_missing
        fuzz_dir=${TREVALK_FUZZ_DIR:-$here/build-fuzz}
        CC=clang CXX=clang++ cmake -S "$here" -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DTREVALK_BUILD_TESTS=OFF -DTREVALK_BUILD_FUZZERS=ON
        cmake --build "$fuzz_dir" -j "$(nproc)" --target trevalk_fuzzers
        exec "$here/Fuzz/run-fuzzers.sh" "$fuzz_dir/Fuzz" "${TREVALK_FUZZ_SECONDS:-30}"
        ;;
    *)
        echo "usage: $0 run|test|bench|fuzz" >&2
        exit 2
        ;;
esac
