"""Small PDF files for the batch benchmarks, written with the standard
library alone: one-page invoices (a background with a table of text and
lines), a "PAID" stamp, and long documents of numbered pages for merges.
Every content stream is Flate-compressed, as a real producer's are.

    python3 bench/batch_inputs.py DIR [--invoices N] [--long-pages N]
"""

import argparse
import os
import zlib


def pdf_file(pages, width=595, height=842):
    """The bytes of a PDF file whose pages have the given content streams
    (bytes), with Helvetica as /F1, a classic xref table and a trailer."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None,
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
               b"/Encoding /WinAnsiEncoding >>"]
    kids = []
    for content in pages:
        page_num = len(objects) + 1
        kids.append(b"%d 0 R" % page_num)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents %d 0 R "
                       b"/Resources << /Font << /F1 3 0 R >> >> >>"
                       % (width, height, page_num + 1))
        data = zlib.compress(content, 6)
        objects.append(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data
                       + b"\nendstream")
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(kids), len(kids))
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)
    return bytes(out)


def invoice_content(number):
    """An invoice page: a heading, twenty lines of items with amounts, rules."""
    lines = [b"BT /F1 20 Tf 56 780 Td (Invoice %06d) Tj ET" % number,
             b"0.5 w 56 760 m 540 760 l S"]
    for i in range(20):
        y = 730 - 24 * i
        lines.append(b"BT /F1 10 Tf 56 %d Td (Item %d of order %d: consulting, %d hours) Tj ET"
                     % (y, i + 1, number, (number + i) % 9 + 1))
        lines.append(b"BT /F1 10 Tf 480 %d Td (%d.%02d EUR) Tj ET"
                     % (y, (number * 7 + i * 13) % 900 + 10, (number + i) % 100))
        lines.append(b"0.9 g 56 %d 484 0.5 re f 0 g" % (y - 6))
    lines.append(b"BT /F1 12 Tf 380 220 Td (Total due: %d.00 EUR) Tj ET" % (number % 5000))
    return b"\n".join(lines) + b"\n"


def stamp_content():
    """A red "PAID" across the page, in a box."""
    return (b"q 1 0 0 rg 1 0 0 RG 4 w 150 380 300 110 re S "
            b"BT /F1 72 Tf 190 405 Td (PAID) Tj ET Q\n")


def long_content(label, page):
    return (b"BT /F1 14 Tf 56 %d Td (%s page %d) Tj ET\n0 0 1 RG 56 %d m 300 %d l S\n"
            % (800 - page % 40 * 18, label, page, 790 - page % 40 * 18, 790 - page % 40 * 18))


def write_inputs(folder, invoices=100, long_pages=100):
    """Writes invoice-0000.pdf ... (one page each), paid.pdf (the stamp),
    long-bg.pdf and long-fg.pdf (long_pages pages each) into folder; returns
    the invoices' names."""
    os.makedirs(folder, exist_ok=True)
    names = []
    for n in range(invoices):
        name = "invoice-%04d.pdf" % n
        with open(os.path.join(folder, name), "wb") as f:
            f.write(pdf_file([invoice_content(n)]))
        names.append(name)
    with open(os.path.join(folder, "paid.pdf"), "wb") as f:
        f.write(pdf_file([stamp_content()]))
    for label in (b"bg", b"fg"):
        with open(os.path.join(folder, "long-%s.pdf" % label.decode()), "wb") as f:
            f.write(pdf_file([long_content(label, p + 1) for p in range(long_pages)]))
    return names


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dir")
    ap.add_argument("--invoices", type=int, default=100)
    ap.add_argument("--long-pages", type=int, default=100)
    a = ap.parse_args()
    write_inputs(a.dir, a.invoices, a.long_pages)
