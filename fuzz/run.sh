#!/bin/sh
# Builds the fuzz targets and runs each for a bounded time.
#
# usage: fuzz/run.sh [SECONDS] [TARGET...]
#   SECONDS  time per target (default 60)
#   TARGET   fuzz_reader fuzz_job_bg fuzz_job_fg fuzz_decode fuzz_image fuzz_crypt (default: all)
#
# Environment: VELLIX_FUZZ_BUILD (build folder, default build-fuzz at the top
# of the project), VELLIX_FUZZ_JOBS (targets run at once, default 1).
#
# Seeds: the corpora that make_seeds.py writes, the regression inputs in
# tests/fixtures/fuzz, the images of tests/fixtures/images, and the PDF files
# of ../shared/corpus when that folder exists (read in place, never copied).
# New inputs the fuzzer finds go to the build folder, which keeps them for the
# next run.  Exits non-zero when any target reports a crash, leak, timeout or
# memory blow-up.
set -u

secs=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-fuzz_reader fuzz_job_bg fuzz_job_fg fuzz_decode fuzz_image fuzz_crypt}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELLIX_FUZZ_BUILD:-$root/build-fuzz}
jobs=${VELLIX_FUZZ_JOBS:-1}
corpus=$root/../shared/corpus

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVELLIX_FUZZ=ON -DVELLIX_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 2
# shellcheck disable=SC2086
cmake --build "$build" -j4 --target $targets >/dev/null || exit 2
python3 "$root/fuzz/make_seeds.py" "$build/fuzz/seeds" || exit 2

# run_one TARGET: fuzzes TARGET for $secs seconds; its log and any finding
# go to $build/fuzz/out/TARGET.
run_one() {
    t=$1
    case $t in
    fuzz_reader) kind=reader max_len=65536 ;;
    fuzz_job_bg | fuzz_job_fg) kind=job max_len=65536 ;;
    fuzz_decode) kind=decode max_len=16384 ;;
    fuzz_image) kind=image max_len=16384 ;;
    fuzz_crypt) kind=crypt max_len=65536 ;;
    *) echo "unknown target $t" >&2; return 2 ;;
    esac
    out=$build/fuzz/out/$t
    work=$build/fuzz/work/$t
    rm -rf "$out"
    mkdir -p "$out" "$work"
    dirs="$work $build/fuzz/seeds/$kind"
    [ -d "$root/tests/fixtures/fuzz/$kind" ] && dirs="$dirs $root/tests/fixtures/fuzz/$kind"
    [ "$kind" != decode ] && [ "$kind" != image ] && [ -d "$corpus" ] && dirs="$dirs $corpus"
    [ "$kind" = image ] && dirs="$dirs $root/tests/fixtures/images"
    # shellcheck disable=SC2086
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
        "$build/fuzz/$t" -max_total_time="$secs" -max_len="$max_len" -timeout=20 \
        -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$out/" \
        $dirs >"$out/log" 2>&1
    rc=$?
    stats=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$out/log" | tail -1)
    findings=$(find "$out" -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
        -o -name 'oom-*')
    if [ $rc -ne 0 ] || [ -n "$findings" ]; then
        echo "FAIL $t (exit $rc): $stats"
        [ -n "$findings" ] && echo "$findings" | sed 's/^/  /'
        grep -m1 -E 'ERROR: |check failed' "$out/log" | sed 's/^/  /'
        return 1
    fi
    echo "ok   $t: $stats"
    return 0
}

fail=0
running=0
pids=""
for t in $targets; do
    run_one "$t" &
    pids="$pids $!"
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        for p in $pids; do wait "$p" || fail=1; done
        pids=""
        running=0
    fi
done
for p in $pids; do wait "$p" || fail=1; done
exit $fail
