#!/usr/bin/env python3
"""Writes the sample PDFs used by the quick start.

letterhead.pdf  one Letter page: a coloured band, a company name and a rule,
                with a Flate-compressed content stream and a shared font.
letter.pdf      two text pages: an A4 page and an A5 page turned by 90
                degrees, with two content streams on the first page.

Run from anywhere: python3 samples/make_samples.py
"""
import os
import zlib


def write_pdf(path, objects):
    """objects: list of bytes bodies, object i + 1 is objects[i]; 1 is the catalog."""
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
    with open(path, "wb") as f:
        f.write(out)


def stream(data, dict_extra=b"", compress=False):
    if compress:
        data = zlib.compress(data, 9)
        dict_extra += b" /Filter /FlateDecode"
    return b"<< /Length %d%s >>\nstream\n" % (len(data), dict_extra) + data + b"\nendstream"


def letterhead(path):
    content = b"""0.12 0.32 0.55 rg
0 742 612 50 re f
1 1 1 rg
BT /F1 24 Tf 54 758 Td (Northwind Paper Works) Tj ET
0.12 0.32 0.55 RG 1.5 w
54 60 m 558 60 l S
0.3 0.3 0.3 rg
BT /F2 9 Tf 54 46 Td (12 Harbour Road - Port Alder - northwind.example) Tj ET
"""
    write_pdf(path, [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>",
        b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R\n"
        b"   /Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> >>",
        stream(content, compress=True),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ])


def letter(path):
    body = [b"Dear reader,", b"",
            b"This page is an A4 page drawn on a Letter letterhead.",
            b"It is centred on the output page, so its edges",
            b"stick out a little at the top and bottom.", b"",
            b"The second page is A5 and turned by 90 degrees."]
    lines = b"".join(b"(%s) Tj 0 -16 Td\n" % t for t in body)
    part1 = b"BT /F1 12 Tf 72 680 Td\n" + lines + b"ET\n"
    part2 = b"0.8 0.1 0.1 RG 2 w 72 560 m 300 560 l S\n"
    page2 = (b"BT /F1 14 Tf 60 300 Td (A5 page, turned by 90 degrees) Tj ET\n"
             b"0.1 0.5 0.1 RG 4 w 20 20 380 555 re S\n")
    write_pdf(path, [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2\n"
        b"   /Resources << /Font << /F1 7 0 R >> >> >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents [5 0 R 6 0 R] >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Rotate 90 /Contents 8 0 R >>",
        stream(part1, compress=True),
        stream(part2),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>",
        stream(page2, compress=True),
    ])


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    letterhead(os.path.join(here, "letterhead.pdf"))
    letter(os.path.join(here, "letter.pdf"))
