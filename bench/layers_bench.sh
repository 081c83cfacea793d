#!/usr/bin/env bash
# Text and image stamps on the 10,000-page benchmark document, against their
# peers, and the output sizes against the PDF-stamp job's.
#
# Usage: bench/layers_bench.sh [--build DIR] [--data DIR] [--pages N]
#   --build DIR  build folder holding tools/vellix (default: build)
#   --data DIR   where the documents and outputs go (default: build/layers-bench)
#   --pages N    pages of the background (default: 10000)
#
# Prints, for each job, the best wall time of 3 runs and the output's size:
#   text:  vellix stamp BG --text "Page {page} of {pages}" with DejaVu Sans embedded as a
#          subset, against bench/text_pymupdf.py (PyMuPDF's insert_text loop, then save);
#          target: at least 10 times faster
#   image: vellix stamp BG --image logo.png, against qpdf --overlay of the same image as
#          a one-page PDF; target: at least 25 times faster
#   size:  the image stamp's output against the PDF-stamp job's (vellix stamp BG
#          logo.pdf OUT); target: within 1.1 times
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
data=
pages=10000
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --data) data=$2; shift 2 ;;
    --pages) pages=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "layers_bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
data=${data:-$build/layers-bench}
vellix=$build/tools/vellix
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
mkdir -p "$data"
[ -x "$vellix" ] || { echo "layers_bench.sh: build $vellix first" >&2; exit 2; }

bg=$data/bg-$pages.pdf
[ -s "$bg" ] || python3 "$root/bench/make_docs.py" --pages "$pages" --kind bg -o "$bg"
# a 300 x 100 RGB logo with an alpha channel, and the same as a one-page PDF
python3 - "$data/logo.png" <<'EOF'
import struct, sys, zlib
w, h = 300, 100
rows = b"".join(b"\0" + b"".join(bytes((x % 256, y * 2, 128, 255 if (x // 20 + y // 20) % 2 else 96))
                                   for x in range(w)) for y in range(h))
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
                              + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
EOF
python3 - "$data/blank.pdf" <<'EOF'
import sys
objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << >> >>"]
out = b"%PDF-1.4\n"
offs = []
for i, o in enumerate(objs):
    offs.append(len(out))
    out += b"%d 0 obj\n%s\nendobj\n" % (i + 1, o)
x = len(out)
out += b"xref\n0 4\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offs)
out += b"trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % x
open(sys.argv[1], "wb").write(out)
EOF
"$vellix" -q stamp "$data/blank.pdf" --image "$data/logo.png" "$data/logo.pdf"

# best of 3 wall times of a command, in seconds
best() {
  local b=
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null || { echo "layers_bench.sh: failed: $*" >&2; exit 1; }
    t1=$(date +%s.%N)
    b=$(python3 -c "t = $t1 - $t0; b = '$b'; print(min(t, float(b)) if b else t)")
  done
  echo "$b"
}
size() { stat -c %s "$1"; }

text_v=$(best "$vellix" -q stamp "$bg" --text "Page {page} of {pages}" --font "$font" \
  --font-size 11 --position bottom-right --offset -36,36 "$data/text-vellix.pdf")
text_p=$(best /usr/bin/python3 "$root/bench/text_pymupdf.py" --doc "$bg" "$data/text-pymupdf.pdf")
img_v=$(best "$vellix" -q stamp "$bg" --image "$data/logo.png" "$data/image-vellix.pdf")
img_q=$(best qpdf "$bg" --overlay "$data/logo.pdf" --repeat=1 -- "$data/image-qpdf.pdf")
pdf_v=$(best "$vellix" -q stamp "$bg" "$data/logo.pdf" "$data/pdfstamp-vellix.pdf")

python3 - <<EOF
pages = $pages
rows = [
    ("text stamp, vellix", $text_v, "$data/text-vellix.pdf"),
    ("text stamp, PyMuPDF insert_text", $text_p, "$data/text-pymupdf.pdf"),
    ("image stamp, vellix", $img_v, "$data/image-vellix.pdf"),
    ("image as a PDF, qpdf --overlay", $img_q, "$data/image-qpdf.pdf"),
    ("image as a PDF, vellix stamp", $pdf_v, "$data/pdfstamp-vellix.pdf"),
]
import os
print("%d pages (best of 3 runs)" % pages)
for name, t, f in rows:
    print("  %-34s %8.3f s  %10d bytes" % (name, t, os.path.getsize(f)))
print("text:  vellix %.1fx faster than PyMuPDF (target >= 10x)" % ($text_p / $text_v))
print("image: vellix %.1fx faster than qpdf (target >= 25x)" % ($img_q / $img_v))
print("size:  image stamp %.3fx the PDF stamp's output (target <= 1.1x)"
      % (os.path.getsize("$data/image-vellix.pdf") / os.path.getsize("$data/pdfstamp-vellix.pdf")))
EOF
