#!/usr/bin/python3
"""The peer of text_bench: PyMuPDF's insert_text loop writing the same stamp
("Page N of M", DejaVu Sans embedded, 11 pt, bottom right) on N blank Letter
pages, then saving; prints the time.  With --doc FILE the stamp goes on the
pages of FILE instead (e.g. one made by make_docs.py --simple).

  text_pymupdf.py [--pages N] [--font FONT] [--doc FILE] OUT
"""
import argparse
import time

import fitz

ap = argparse.ArgumentParser()
ap.add_argument("--pages", type=int, default=10000)
ap.add_argument("--font", default="/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
ap.add_argument("--doc")
ap.add_argument("out")
a = ap.parse_args()

t0 = time.perf_counter()
if a.doc:
    doc = fitz.open(a.doc)
else:
    doc = fitz.open()
    for _ in range(a.pages):
        doc.new_page(width=612, height=792)
t1 = time.perf_counter()
n = doc.page_count
font = fitz.Font(fontfile=a.font)
for k, page in enumerate(doc):
    text = "Page %d of %d" % (k + 1, n)
    w = font.text_length(text, fontsize=11)
    page.insert_text((page.rect.width - 36 - w, page.rect.height - 36), text,
                     fontsize=11, fontname="dejavu", fontfile=a.font)
t2 = time.perf_counter()
doc.save(a.out, garbage=1, deflate=True)
t3 = time.perf_counter()
print("PyMuPDF %s: insert_text on %d pages" % (fitz.VersionBind, n))
print("  open / new pages %8.2f ms" % ((t1 - t0) * 1000))
print("  insert_text loop %8.2f ms  (%.2f us/page)" % ((t2 - t1) * 1000, (t2 - t1) * 1e6 / n))
print("  save             %8.2f ms" % ((t3 - t2) * 1000))
print("  loop + save      %8.2f ms" % ((t3 - t1) * 1000))
