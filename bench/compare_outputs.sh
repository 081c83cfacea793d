#!/usr/bin/env bash
# Runs the same jobs with the library of two revisions and compares every
# output byte for byte, and every failure message word for word.
#
# Usage: bench/compare_outputs.sh [-j N] [--keep DIR] OLD [NEW]
#   OLD, NEW   git revisions; NEW defaults to the working tree as it is
#   -j N       jobs run at once (default: the number of processors)
#   --keep DIR keep the builds and the result lists in DIR
#
# The jobs: every PDF of ../shared/corpus (or of $VELLIX_CORPUS) as the
# background and as the foreground, paired with samples/letter.pdf, in five
# modes (merge, underlay, stamp, stamp underlay, merge at opacity 0.5), plus
# the samples with each other.  Each job runs through the six exported C
# functions only, so any two revisions can be compared.  Exit status 0 when
# every result is the same, 1 otherwise (the differing jobs are listed).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
jobs=$(nproc)
keep=""
while [ $# -gt 0 ]; do
    case "$1" in
        -j) jobs=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "usage: $0 [-j N] [--keep DIR] OLD [NEW]" >&2; exit 2; }
old=$1
new=${2:-}
corpus=${VELLIX_CORPUS:-$root/../shared/corpus}

work=${keep:-$(mktemp -d)}
mkdir -p "$work"
[ -n "$keep" ] || trap 'rm -rf "$work"' EXIT

# A job runner over the public header: MODE is merge0, merge1, stamp0,
# stamp1 or opacity.  Prints the output's SHA-256 or the failure message.
cat > "$work/runner.c" <<'EOF'
#include <stdio.h>
#include <string.h>
#include "vellix.h"
int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    const char* m = argv[1];
    int ok;
    if (strcmp(m, "merge0") == 0)
        ok = vellix_merge(argv[2], argv[3], argv[4], 0);
    else if (strcmp(m, "merge1") == 0)
        ok = vellix_merge(argv[2], argv[3], argv[4], 1);
    else if (strcmp(m, "stamp0") == 0)
        ok = vellix_stamp(argv[2], argv[3], argv[4], 0);
    else if (strcmp(m, "stamp1") == 0)
        ok = vellix_stamp(argv[2], argv[3], argv[4], 1);
    else
        ok = vellix_merge_opacity(argv[2], argv[3], argv[4], 0, 0.5f);
    if (!ok)
        printf("FAIL %s\n", vellix_last_error());
    return 0;
}
EOF

# Builds the library of revision $1 (empty: the working tree) into $2.
build_rev() {
    local rev=$1 dir=$2 src
    if [ -n "$rev" ]; then
        src="$dir/src"
        rm -rf "$src"
        mkdir -p "$src"
        git -C "$root" archive "$rev" | tar -x -C "$src"
    else
        src=$root
    fi
    cmake -S "$src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DVELLIX_BUILD_TESTS=OFF \
        -DVELLIX_BUILD_BENCH=OFF -DVELLIX_BUILD_EXAMPLES=OFF -DVELLIX_BUILD_TOOLS=OFF \
        -DVELLIX_INSTALL=OFF >/dev/null
    cmake --build "$dir/build" -j"$jobs" --target vellix >/dev/null
    cc -O2 -I"$src/include" "$work/runner.c" -o "$dir/runner" -L"$dir/build" -lvellix \
        -Wl,-rpath,"$dir/build"
}

# The job list: one "MODE BG FG" line each.
partner="$root/samples/letter.pdf"
list="$work/jobs.txt"
: > "$list"
for mode in merge0 merge1 stamp0 stamp1 opacity; do
    echo "$mode $root/samples/letterhead.pdf $partner" >> "$list"
    echo "$mode $partner $root/samples/letterhead.pdf" >> "$list"
    if [ -d "$corpus" ]; then
        for f in "$corpus"/*.pdf; do
            echo "$mode $f $partner" >> "$list"
            echo "$mode $partner $f" >> "$list"
        done
    fi
done

# Runs every job of the list with the runner in $1; results to $2, in order.
run_all() {
    local dir=$1 out=$2
    mkdir -p "$dir/out"
    nl -ba -w1 -s' ' "$list" | xargs -P "$jobs" -L 1 sh -c '
        dir=$1; n=$2; mode=$3; bg=$4; fg=$5
        o="$dir/out/$n.pdf"
        r=$("$dir/runner" "$mode" "$bg" "$fg" "$o")
        if [ -z "$r" ]; then r=$(sha256sum "$o" | cut -d" " -f1); fi
        rm -f "$o"
        printf "%s\t%s %s %s\t%s\n" "$n" "$mode" "$(basename "$bg")" "$(basename "$fg")" "$r"
    ' sh "$dir" | sort -n > "$out"
}

echo "building $old" >&2
build_rev "$old" "$work/old"
echo "building ${new:-the working tree}" >&2
build_rev "$new" "$work/new"
echo "running $(wc -l < "$list") jobs with each" >&2
run_all "$work/old" "$work/old.txt"
run_all "$work/new" "$work/new.txt"

fails=$(grep -c 'FAIL' "$work/new.txt" || true)
if diff <(cut -f2,3 "$work/old.txt") <(cut -f2,3 "$work/new.txt") > "$work/diff.txt"; then
    echo "same: $(wc -l < "$work/new.txt") jobs ($fails of them fail the same way in both)"
    exit 0
fi
echo "DIFFERENT: $(grep -c '^>' "$work/diff.txt") of $(wc -l < "$work/new.txt") jobs"
cat "$work/diff.txt"
exit 1
