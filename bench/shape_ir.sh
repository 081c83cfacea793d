#!/bin/sh
# The instructions each job of shape_bench executes, counted by callgrind, at
# n and 4 n for every family: a count that, unlike a time, does not move
# when the machine is shared.  The exponent log(Ir ratio) / log(size ratio)
# is 1 for work linear in input plus output; NONLINEAR above 1.15.
#
#   bench/shape_ir.sh [--bench PATH] [--div D] [FAMILY...]
#
# n is the family's shape_bench default divided by D (default 10: each run
# stays around a second under callgrind).  Needs valgrind.
set -eu

bench=build/bench/shape_bench
div=10
while [ $# -gt 0 ]; do
    case "$1" in
    --bench) bench=$2; shift 2 ;;
    --div) div=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) break ;;
    esac
done
command -v valgrind >/dev/null || { echo "shape_ir.sh: valgrind is not installed" >&2; exit 2; }
[ -x "$bench" ] || { echo "shape_ir.sh: no $bench (build first)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Prints "IR IN_BYTES OUT_BYTES" of one job.
count() {
    role=$1 fam=$2 n=$3
    fn=vellix_merge
    [ "$role" = bg_stamp ] && fn=vellix_stamp
    line=$(valgrind --tool=callgrind --toggle-collect=$fn \
        --callgrind-out-file="$tmp/cg.out" "$bench" job "$role" "$fam" "$n" 2>/dev/null)
    ir=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$tmp/cg.out")
    in=$(echo "$line" | sed -n 's/.*in_bytes=\([0-9]*\).*/\1/p')
    out=$(echo "$line" | sed -n 's/.*out_bytes=\([0-9]*\).*/\1/p')
    echo "$ir $in $out"
}

families=$*
[ -n "$families" ] || families=$("$bench" --list | awk '{print $1}')
printf '%-20s %-9s %9s %14s %14s %8s %8s %6s  %s\n' family role n ir_n ir_4n ir_ratio sz_ratio exp verdict
for fam in $families; do
    base=$("$bench" --list | awk -v f="$fam" '$1 == f { sub("n=", "", $2); print $2 }')
    [ -n "$base" ] || { echo "shape_ir.sh: no family $fam" >&2; exit 2; }
    n=$((base / div))
    [ "$n" -ge 1 ] || n=1
    for role in bg_merge bg_stamp fg_merge; do
        set -- $(count $role "$fam" $n) $(count $role "$fam" $((4 * n)))
        echo "$fam $role $n $1 $4 $2 $3 $5 $6" | awk '{
            ir = $5 / $4; sz = ($8 + $9) / ($6 + $7); e = log(ir) / log(sz)
            printf "%-20s %-9s %9d %14.0f %14.0f %8.2f %8.2f %6.2f  %s\n", $1, $2, $3, $4, $5, ir, sz, e,
                   (e > 1.15 ? "NONLINEAR" : "linear") }'
    done
done
