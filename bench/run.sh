#!/usr/bin/env bash
# vellix benchmarks: document loading, and merge/underlay/stamp jobs against qpdf.
#
# Usage: bench/run.sh [options]
#   --data DIR         cache for the generated documents (default: build/bench-data);
#                      regenerated when bench/make_docs.py changes; never commit it
#   --build DIR        build directory holding bench/vellix_bench (default: build-bench,
#                      configured as Release when it does not exist yet)
#   --sizes LIST       page counts, comma separated (default: 1000,10000,100000)
#   --qpdf-sizes LIST  sizes at which qpdf is timed too (default: all of --sizes;
#                      "none" skips qpdf).  qpdf needs minutes and gigabytes at 100,000 pages.
#   --modes LIST       job modes (default: merge,underlay,stamp; also stamp-under, opacity)
#   --objstm LIST      input variants: plain, objstm or both (default: plain,objstm)
#   --runs N           runs per job, best time kept (default: 1)
#   --compress         jobs write compressed output (the command line's default) through the
#                      job core, instead of the C functions' uncompressed output
#   --annot-sizes LIST page counts of the annotations benchmark (default: 10000; "none" skips
#                      it): a background whose pages each hold --annots annotations
#                      (filled-in fields, links, highlights, notes) stamped with one page,
#                      everything kept, against qpdf --overlay of the same stamp
#   --annots N         annotations on every page of that background (default: 5)
#   --qpdf-timeout S   seconds qpdf may take there (default: 900); its fields in an
#                      /AcroForm make qpdf's overlay slower than linear, so that document is
#                      timed once, and also a copy whose widgets are in no /AcroForm
#   --doc-sizes LIST   page counts of the document-mode benchmark (default: 10000; "none"
#                      skips it): stamp and merge with the background kept as itself,
#                      against qpdf --overlay of the same files, and --incremental against
#                      the full write of the same stamp
#   --load-runs N      loads per file in the loading benchmark (default: 5)
#   --no-load          skip the loading benchmark
#   --no-jobs          skip the job benchmark (and qpdf)
#   --check            validate every generated document with qpdf --check and pdfinfo
#   -j N               parallel document generation (default: 4)
#   -h, --help         this text
#
# Quick run:  bench/run.sh --sizes 1000,10000
# Full run:   bench/run.sh   (0.8 GB of documents, one output of up to 0.4 GB at a time;
#                              qpdf needs about 80 s and 4 GB per job at 100,000 pages)
#
# Targets: loading and jobs grow linearly (the 100,000-page time at most 12 times the
# 10,000-page time), a job's peak memory at most 1.15 times bg + fg plus 64 MB, and
# jobs at least 10 times faster than the same qpdf command (25 times for the
# uncompressed 10,000-page merge).  Each figure is
# printed with "ok" or "MISS" beside it.  All raw result lines are kept in
# DATA/results.txt (the key=value lines of vellix_bench).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

data="$root/build/bench-data"
build="$root/build-bench"
sizes="1000,10000,100000"
qpdf_sizes=""
modes="merge,underlay,stamp"
variants="plain,objstm"
runs=1
compress=0
load_runs=5
annot_sizes=10000
doc_sizes=10000
annots=5
qpdf_timeout=900
do_load=1
do_jobs=1
do_check=0
par=4

usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed -e '$d' -e 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
    case "$1" in
        --data) data=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        --sizes) sizes=$2; shift 2 ;;
        --qpdf-sizes) qpdf_sizes=$2; shift 2 ;;
        --modes) modes=$2; shift 2 ;;
        --objstm) variants=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --compress) compress=1; shift ;;
        --load-runs) load_runs=$2; shift 2 ;;
        --annot-sizes) annot_sizes=$2; shift 2 ;;
        --doc-sizes) doc_sizes=$2; shift 2 ;;
        --annots) annots=$2; shift 2 ;;
        --qpdf-timeout) qpdf_timeout=$2; shift 2 ;;
        --no-load) do_load=0; shift ;;
        --no-jobs) do_jobs=0; shift ;;
        --check) do_check=1; shift ;;
        -j) par=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
done
[ -n "$qpdf_sizes" ] || qpdf_sizes=$sizes
[ "$annot_sizes" = none ] && annot_sizes=""
IFS=, read -r -a annot_list <<<"$annot_sizes"
[ "$doc_sizes" = none ] && doc_sizes=""
IFS=, read -r -a doc_list <<<"$doc_sizes"
[ "$qpdf_sizes" = none ] && qpdf_sizes=""
IFS=, read -r -a size_list <<<"$sizes"
IFS=, read -r -a mode_list <<<"$modes"
IFS=, read -r -a variant_list <<<"$variants"
for v in "${variant_list[@]}"; do
    case "$v" in plain|objstm) ;; *) echo "run.sh: --objstm takes plain and/or objstm" >&2; exit 2 ;; esac
done

has_size() {  # has_size N LIST
    local s
    IFS=, read -r -a _l <<<"$2"
    for s in "${_l[@]}"; do [ "$s" = "$1" ] && return 0; done
    return 1
}

# ---- the benchmark program ----
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELLIX_BUILD_TESTS=OFF >/dev/null
fi
if ! log=$(cmake --build "$build" --target vellix_bench -j4 2>&1); then
    echo "$log" >&2
    echo "run.sh: building vellix_bench in $build failed" >&2
    exit 1
fi
bench="$build/bench/vellix_bench"
grep -q 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" ||
    echo "note: $build is not a Release build; figures will be slower" >&2

# ---- documents ----
mkdir -p "$data"
stamp=$(sha256sum "$here/make_docs.py" | cut -c1-16)
if [ "$(cat "$data/.generator" 2>/dev/null)" != "$stamp" ]; then
    rm -f "$data"/*.pdf
    echo "$stamp" >"$data/.generator"
fi

# name = kind-pages[-objstm].pdf; "load" is the minimal --simple kind
want=()
for n in "${size_list[@]}"; do
    for v in "${variant_list[@]}"; do
        sfx=""; [ "$v" = objstm ] && sfx="-objstm"
        [ "$do_load" = 1 ] && want+=("load-$n$sfx.pdf")
        [ "$do_jobs" = 1 ] && want+=("bg-$n$sfx.pdf" "fg-$n$sfx.pdf")
    done
done
# name = annots-pages-count[-noform].pdf for the annotations benchmark, stamped with
# stamp-1.pdf
for n in "${annot_list[@]}"; do want+=("annots-$n-$annots.pdf" "annots-$n-$annots-noform.pdf"); done
for n in "${doc_list[@]}"; do want+=("bg-$n.pdf" "fg-$n.pdf"); done
[ ${#annot_list[@]} -gt 0 ] && want+=("stamp-1.pdf")
missing=()
for f in "${want[@]}"; do [ -s "$data/$f" ] || missing+=("$f"); done
if [ ${#missing[@]} -gt 0 ]; then
    echo "generating ${#missing[@]} documents in $data ..."
    gen_one() {  # gen_one NAME: decode the name into make_docs.py options
        local f=$1 kind pages opts=()
        kind=${f%%-*}
        if [ "$kind" = annots ]; then
            local rest=${f#annots-} count
            rest=${rest%.pdf}
            case "$rest" in *-noform) opts+=(--no-acroform); rest=${rest%-noform} ;; esac
            pages=${rest%%-*}
            count=${rest#*-}
            python3 "$HERE/make_docs.py" -q --pages "$pages" --kind bg --annots "$count" \
                "${opts[@]}" -o "$DATA/$f.part" && mv "$DATA/$f.part" "$DATA/$f"
            return
        fi
        [ "$kind" = stamp ] && kind=fg
        pages=${f#*-}; pages=${pages%.pdf}; pages=${pages%-objstm}
        case "$f" in *-objstm.pdf) opts+=(--objstm) ;; esac
        if [ "$kind" = load ]; then opts+=(--simple); else opts+=(--kind "$kind"); fi
        python3 "$HERE/make_docs.py" -q --pages "$pages" "${opts[@]}" -o "$DATA/$f.part" &&
            mv "$DATA/$f.part" "$DATA/$f"
    }
    export -f gen_one
    export HERE=$here DATA=$data
    printf '%s\n' "${missing[@]}" | xargs -P "$par" -I{} bash -c 'gen_one "$@"' _ {}
fi

if [ "$do_check" = 1 ]; then
    echo "== checking the documents with qpdf --check and pdfinfo"
    for f in "${want[@]}"; do
        out=$(qpdf --check "$data/$f" 2>&1) && rc=0 || rc=$?
        pages=$(pdfinfo "$data/$f" 2>/dev/null | awk '/^Pages:/ {print $2}')
        want_pages=${f#*-}; want_pages=${want_pages%.pdf}; want_pages=${want_pages%-objstm}
        if [ "$rc" = 0 ] && grep -q 'No syntax or stream encoding errors' <<<"$out" &&
            ! grep -qi -e warning -e reconstruct <<<"$out" && [ "$pages" = "$want_pages" ]; then
            echo "  ok    $f ($pages pages)"
        else
            echo "  FAIL  $f (qpdf status $rc, pdfinfo pages '$pages')"
            grep -i -e warning -e error <<<"$out" | head -3 | sed 's/^/        /'
        fi
    done
fi

results="$data/results.txt"
: >"$results"
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
verdict() { awk -v v="$1" -v lim="$2" -v dir="$3" 'BEGIN {
    if (v == "" || v == "-") { print ""; exit }
    ok = (dir == "le") ? (v <= lim) : (v >= lim); print ok ? "ok" : "MISS" }'; }

# ---- loading ----
# Each load runs in a fresh process, as a job's loads do ("fresh"); the "warm"
# column repeats the loads in one process, where the C heap hands back the
# previous load's blocks (glibc keeps blocks below 32 MiB, so only the small
# files profit).
if [ "$do_load" = 1 ]; then
    echo
    echo "== loading (doc_load, best of $load_runs)"
    printf '%-20s %8s %7s %8s %9s %7s %8s %9s\n' file MB pages objects fresh_ms MB/s \
        us/page warm_ms
    declare -A load_ms=() warm_ms=()
    for v in "${variant_list[@]}"; do
        sfx=""; [ "$v" = objstm ] && sfx="-objstm"
        for kind in load bg fg; do
            for n in "${size_list[@]}"; do
                f="$data/$kind-$n$sfx.pdf"
                [ -s "$f" ] || continue
                line=$("$bench" load -n "$load_runs" "$f") || true
                wline=$("$bench" load -n "$load_runs" --warm "$f") || true
                printf '%s\n%s\n' "$line" "$wline" >>"$results"
                if [ -z "$(field best_ms "$line")" ]; then echo "  $line"; continue; fi
                load_ms[$kind$sfx-$n]=$(field best_ms "$line")
                warm_ms[$kind$sfx-$n]=$(field best_ms "$wline")
                printf '%-20s %8s %7s %8s %9s %7s %8s %9s\n' "$kind-$n$sfx" \
                    "$(field size_mb "$line")" "$(field pages "$line")" \
                    "$(field objects "$line")" "$(field best_ms "$line")" \
                    "$(field mb_s "$line")" "$(field us_page "$line")" "$(field best_ms "$wline")"
            done
        done
    done
    if has_size 10000 "$sizes" && has_size 100000 "$sizes"; then
        echo "time(100k) / time(10k), target <= 12:   fresh        warm"
        for key in "${!load_ms[@]}"; do
            case "$key" in *-100000) ;; *) continue ;; esac
            base=${key%-100000}
            [ -n "${load_ms[$base-10000]:-}" ] || continue
            r=$(ratio "${load_ms[$key]}" "${load_ms[$base-10000]}")
            w=$(ratio "${warm_ms[$key]:-0}" "${warm_ms[$base-10000]:-0}")
            printf '  %-36s %6s %-4s  %6s %s\n' "$base" "$r" "$(verdict "$r" 12 le)" \
                "$w" "$(verdict "$w" 12 le)"
        done | sort
    fi
fi

# ---- jobs ----
if [ "$do_jobs" = 1 ]; then
    have_qpdf=0
    command -v qpdf >/dev/null && have_qpdf=1
    [ "$have_qpdf" = 1 ] || echo "qpdf is not installed: no comparison" >&2
    mkdir -p "$data/out"
    cflag=()
    [ "$compress" = 1 ] && cflag=(--compress)
    echo
    echo "== jobs (best of $runs; peak = the job process's maximum resident size;" \
        "$([ "$compress" = 1 ] && echo compressed || echo uncompressed) output)"
    echo "   mem: peak <= 1.15 x (bg + fg) + 64 MB; speed: at least 10x qpdf (25x for the" \
        "uncompressed 10,000-page merge); size (compressed output): out <= 1.1 x qpdf's"
    printf '%-8s %-7s %11s %8s %9s %8s %4s %8s   %8s %8s %8s %4s %6s %4s\n' pages input mode \
        time_s pages/s peak_MB mem out_MB qpdf_s qpdf_MB speedup "" size ""
    declare -A job_s=()
    for n in "${size_list[@]}"; do
        for v in "${variant_list[@]}"; do
            sfx=""; [ "$v" = objstm ] && sfx="-objstm"
            bg="$data/bg-$n$sfx.pdf"
            fg="$data/fg-$n$sfx.pdf"
            for mode in "${mode_list[@]}"; do
                out="$data/out/$mode-$n$sfx.pdf"
                line=$("$bench" job -n "$runs" "${cflag[@]}" "$mode" "$bg" "$fg" "$out") || true
                echo "$line" >>"$results"
                t=$(field time_s "$line")
                if [ -z "$t" ] || grep -q FAILED <<<"$line"; then
                    printf '%-8s %-7s %11s   %s\n' "$n" "$v" "$mode" "${line#job }"
                    rm -f "$out"
                    continue
                fi
                if [ "$(field pages "$line")" != "$n" ]; then
                    # every mode here gives n output pages (both inputs have n)
                    printf '%-8s %-7s %11s   output has %s pages, not %s\n' "$n" "$v" "$mode" \
                        "$(field pages "$line")" "$n"
                    rm -f "$out"
                    continue
                fi
                job_s[$mode$sfx-$n]=$t
                out_mb=$(field out_mb "$line")
                mem_ok=$(awk -v p="$(field peak_mb "$line")" -v b="$(field bg_mb "$line")" \
                    -v f="$(field fg_mb "$line")" 'BEGIN { print (p <= 1.15 * (b + f) + 64) ? "ok" : "MISS" }')
                q_t="" q_mb="" speed="" sv="" size="" zv=""
                if [ "$have_qpdf" = 1 ] && has_size "$n" "$qpdf_sizes"; then
                    qout="$data/out/qpdf-$mode-$n$sfx.pdf"
                    case "$mode" in
                        merge|opacity) qargs=(--overlay "$fg" --) ;;
                        underlay) qargs=(--underlay "$fg" --) ;;
                        stamp) qargs=(--overlay "$fg" --from= --repeat=1 --) ;;
                        stamp-under) qargs=(--underlay "$fg" --from= --repeat=1 --) ;;
                    esac
                    qline=$("$bench" exec -n "$runs" --io "$bg" "$fg" "$qout" -- \
                        qpdf "$bg" "${qargs[@]}" "$qout") || true
                    echo "$qline" >>"$results"
                    q_t=$(field time_s "$qline")
                    q_mb=$(field peak_mb "$qline")
                    if [ -n "$q_t" ]; then
                        speed=$(ratio "$q_t" "$t")
                        want=10
                        [ "$compress" = 0 ] && [ "$n" = 10000 ] && [ "$mode" = merge ] && want=25
                        sv=$(verdict "$speed" "$want" ge)
                        size=$(ratio "$out_mb" "$(field out_mb "$qline")")
                        # qpdf keeps the content compressed: only compressed output compares
                        zv=-
                        [ "$compress" = 1 ] && zv=$(verdict "$size" 1.1 le)
                    else
                        q_t=failed
                    fi
                    rm -f "$qout"
                fi
                printf '%-8s %-7s %11s %8s %9s %8s %4s %8s   %8s %8s %8s %4s %6s %4s\n' "$n" "$v" \
                    "$mode" "$t" "$(field pages_s "$line")" "$(field peak_mb "$line")" \
                    "$mem_ok" "$out_mb" "$q_t" "$q_mb" "$speed" "$sv" "$size" "$zv"
                rm -f "$out"
            done
        done
    done
    if has_size 10000 "$sizes" && has_size 100000 "$sizes"; then
        echo "job time(100k) / time(10k), target <= 12:"
        for key in "${!job_s[@]}"; do
            case "$key" in *-100000) ;; *) continue ;; esac
            base=${key%-100000}
            [ -n "${job_s[$base-10000]:-}" ] || continue
            r=$(ratio "${job_s[$key]}" "${job_s[$base-10000]}")
            printf '  %-18s %6s  %s\n' "$base" "$r" "$(verdict "$r" 12 le)"
        done | sort
    fi
    rmdir "$data/out" 2>/dev/null || true
fi
# ---- document mode ----
# The background kept as itself (every object with its number, the page
# dictionaries as they were, the foreground added to each page's content in
# place), uncompressed as qpdf writes it, against qpdf --overlay of the same
# files; and the stamp appended as an incremental update against the same
# stamp written whole.
if [ ${#doc_list[@]} -gt 0 ]; then
    have_qpdf=0
    command -v qpdf >/dev/null && have_qpdf=1
    mkdir -p "$data/out"
    echo
    echo "== document mode (best of $runs; targets: at least 25x qpdf --overlay," \
        "peak <= 1.15 x (bg + fg) + 64 MB, --incremental at least 3x the full write)"
    printf '%-8s %-12s %8s %9s %8s %4s %8s   %8s %8s %8s %4s\n' pages mode time_s pages/s \
        peak_MB mem out_MB qpdf_s qpdf_MB speedup ""
    for n in "${doc_list[@]}"; do
        bg="$data/bg-$n.pdf"
        fg="$data/fg-$n.pdf"
        full_t=""
        for mode in stamp merge incremental; do
            out="$data/out/doc-$mode-$n.pdf"
            jm=$mode flag=--document
            [ "$mode" = incremental ] && jm=stamp flag=--incremental
            line=$("$bench" job -n "$runs" "$flag" "$jm" "$bg" "$fg" "$out") || true
            echo "$line" >>"$results"
            t=$(field time_s "$line")
            if [ -z "$t" ] || grep -q FAILED <<<"$line"; then
                printf '%-8s %-12s   %s\n' "$n" "$mode" "${line#job }"
                rm -f "$out"
                continue
            fi
            mem_ok=$(awk -v p="$(field peak_mb "$line")" -v b="$(field bg_mb "$line")" \
                -v f="$(field fg_mb "$line")" 'BEGIN { print (p <= 1.15 * (b + f) + 64) ? "ok" : "MISS" }')
            q_t="" q_mb="" speed="" sv=""
            if [ "$mode" = incremental ]; then
                # against the full write of the same stamp
                if [ -n "$full_t" ]; then
                    speed=$(ratio "$full_t" "$t")
                    sv=$(verdict "$speed" 3 ge)
                    q_t="full:$full_t"
                fi
            elif [ "$have_qpdf" = 1 ] && has_size "$n" "$qpdf_sizes"; then
                [ "$mode" = stamp ] && full_t=$t
                qout="$data/out/qpdf-doc-$mode-$n.pdf"
                qargs=(--overlay "$fg" --)
                [ "$mode" = stamp ] && qargs=(--overlay "$fg" --from= --repeat=1 --)
                qline=$("$bench" exec -n "$runs" --io "$bg" "$fg" "$qout" -- \
                    qpdf "$bg" "${qargs[@]}" "$qout") || true
                echo "$qline" >>"$results"
                q_t=$(field time_s "$qline")
                q_mb=$(field peak_mb "$qline")
                if [ -n "$q_t" ]; then
                    speed=$(ratio "$q_t" "$t")
                    sv=$(verdict "$speed" 25 ge)
                else
                    q_t=failed
                fi
                rm -f "$qout"
            else
                [ "$mode" = stamp ] && full_t=$t
            fi
            printf '%-8s %-12s %8s %9s %8s %4s %8s   %8s %8s %8s %4s\n' "$n" "$mode" "$t" \
                "$(field pages_s "$line")" "$(field peak_mb "$line")" "$mem_ok" \
                "$(field out_mb "$line")" "$q_t" "$q_mb" "$speed" "$sv"
            rm -f "$out"
        done
    done
    rmdir "$data/out" 2>/dev/null || true
fi

# ---- an encrypted background ----
# The document-mode stamp of the background encrypted with AES-256 (qpdf
# --encrypt, user password "bench"), which the output keeps: against the same
# stamp of the background as qpdf writes it without encryption (the same
# objects and layout; target: at most 1.5 times its time)
# and against qpdf --overlay of the same stamp on the encrypted file (target:
# at least 25 times faster).
if [ ${#doc_list[@]} -gt 0 ] && command -v qpdf >/dev/null; then
    mkdir -p "$data/out"
    echo
    echo "== encrypted background, document-mode stamp (best of $runs; targets: at most 1.5x" \
        "the unencrypted stamp, at least 25x qpdf --overlay)"
    printf '%-8s %9s %9s %6s %4s   %8s %8s %4s\n' pages aes256_s plain_s ratio "" qpdf_s \
        speedup ""
    for n in "${doc_list[@]}"; do
        bg="$data/bg-$n.pdf"
        fg="$data/fg-$n.pdf"
        enc="$data/bg-$n-aes256.pdf"
        plainq="$data/bg-$n-qpdf.pdf"
        if [ ! -s "$enc" ] || [ "$enc" -ot "$bg" ]; then
            qpdf --encrypt bench owner 256 -- "$bg" "$enc"
            qpdf "$bg" "$plainq"
        fi
        out="$data/out/enc-stamp-$n.pdf"
        line=$("$bench" job -n "$runs" --document --password bench stamp "$enc" "$fg" "$out") ||
            true
        echo "$line" >>"$results"
        te=$(field time_s "$line")
        if [ -z "$te" ] || grep -q FAILED <<<"$line"; then
            printf '%-8s   %s\n' "$n" "${line#job }"
            continue
        fi
        qpdf --check --password=bench "$out" >/dev/null 2>&1 || echo "  qpdf --check fails on $out"
        line=$("$bench" job -n "$runs" --document stamp "$plainq" "$fg" "$out") || true
        echo "$line" >>"$results"
        tp=$(field time_s "$line")
        r=$(ratio "$te" "$tp")
        qout="$data/out/qpdf-enc-stamp-$n.pdf"
        qline=$("$bench" exec -n "$runs" --password bench --io "$enc" "$fg" "$qout" -- \
            qpdf --password=bench "$enc" --overlay "$fg" --from= --repeat=1 -- "$qout") || true
        echo "$qline" >>"$results"
        q_t=$(field time_s "$qline")
        speed="" sv=""
        if [ -n "$q_t" ]; then
            speed=$(ratio "$q_t" "$te")
            sv=$(verdict "$speed" 25 ge)
        else
            q_t=failed
        fi
        printf '%-8s %9s %9s %6s %4s   %8s %8s %4s\n' "$n" "$te" "$tp" "$r" \
            "$(verdict "$r" 1.5 le)" "$q_t" "$speed" "$sv"
        rm -f "$out" "$qout"
    done
    rmdir "$data/out" 2>/dev/null || true
fi

# ---- annotations ----
# A background whose every page holds $annots annotations, stamped with one
# page through the core keeping everything (annotations drawn, links made
# again, outline and information kept), against qpdf overlaying the same
# stamp on every page (qpdf keeps the background's annotations as they are).
# The document's text fields are listed in its /AcroForm, which makes qpdf
# slower than linear: it is timed once, with a limit; the same document with
# the widgets in no form is timed as the other jobs are.
if [ ${#annot_list[@]} -gt 0 ]; then
    have_qpdf=0
    command -v qpdf >/dev/null && have_qpdf=1
    mkdir -p "$data/out"
    echo
    echo "== annotations: stamp on a background with $annots annotations a page, everything kept" \
        "(best of $runs; target: at least 10x qpdf)"
    printf '%-8s %-7s %8s %9s %8s %8s   %9s %8s %9s %4s\n' pages form time_s pages/s peak_MB \
        out_MB qpdf_s qpdf_MB speedup ""
    for n in "${annot_list[@]}"; do
        for variant in form noform; do
            sfx=""; [ "$variant" = noform ] && sfx="-noform"
            bg="$data/annots-$n-$annots$sfx.pdf"
            fg="$data/stamp-1.pdf"
            out="$data/out/annots-$n$sfx.pdf"
            line=$("$bench" job -n "$runs" --keep stamp "$bg" "$fg" "$out") || true
            echo "$line" >>"$results"
            t=$(field time_s "$line")
            if [ -z "$t" ] || grep -q FAILED <<<"$line"; then
                printf '%-8s %-7s   %s\n' "$n" "$variant" "${line#job }"
                rm -f "$out"
                continue
            fi
            q_t="" q_mb="" speed="" sv=""
            if [ "$have_qpdf" = 1 ]; then
                qout="$data/out/qpdf-annots-$n$sfx.pdf"
                qruns=$runs
                [ "$variant" = form ] && qruns=1
                qline=$("$bench" exec -n "$qruns" --io "$bg" "$fg" "$qout" -- \
                    timeout "$qpdf_timeout" qpdf "$bg" --overlay "$fg" --from= --repeat=1 -- \
                    "$qout") || true
                echo "$qline" >>"$results"
                q_t=$(field time_s "$qline")
                q_mb=$(field peak_mb "$qline")
                if [ -n "$q_t" ] && ! grep -q FAILED <<<"$qline"; then
                    speed=$(ratio "$q_t" "$t")
                    sv=$(verdict "$speed" 10 ge)
                elif grep -q "exit status 124" <<<"$qline"; then
                    # timeout's status: qpdf did not finish within the limit
                    q_t=">$qpdf_timeout" q_mb=""
                    speed=">$(ratio "$qpdf_timeout" "$t")"
                    sv=ok
                else
                    q_t=failed q_mb=""
                fi
                rm -f "$qout"
            fi
            printf '%-8s %-7s %8s %9s %8s %8s   %9s %8s %9s %4s\n' "$n" "$variant" "$t" \
                "$(field pages_s "$line")" "$(field peak_mb "$line")" "$(field out_mb "$line")" \
                "$q_t" "$q_mb" "$speed" "$sv"
            rm -f "$out"
        done
    done
    rmdir "$data/out" 2>/dev/null || true
fi

echo
echo "raw results: $results"
