#!/usr/bin/env python3
"""Generate realistic-looking PDF documents for the vellix benchmarks.

The documents are written from scratch (Python standard library only) and are
streamed to the output file, so 100,000-page documents need little memory.

Two kinds of document are produced:

  bg  "letterhead / form" pages: a shared letterhead content stream (one per
      paper size), a per-page form (boxes, labels, filled-in values) and a
      footer.  Mostly Letter, some A4, some pages with /Rotate 90.
  fg  "text" pages: a heading, several paragraphs of body text in Times, a
      small seal image and a page number.  Mostly A4, with Letter, A5 and
      landscape A4 pages mixed in, some /Rotate 90 and /Rotate 270.

Every page has several Flate-compressed content streams (/Contents [a b c]),
uses the standard fonts Helvetica, Helvetica-Bold and Times-Roman (font
dictionaries shared by all pages), lists an embedded TrueType-style font
(/FontDescriptor + compressed /FontFile2 stream, shared) and draws a shared
64x64 DeviceRGB image XObject.  The page tree is nested (/Pages nodes of 10 to
50 kids); resources are inherited from the leaf /Pages node for some groups
of pages, direct on the page (inline dictionary) or an indirect shared
dictionary for others; the default /MediaBox is inherited from the root.

With --objstm, all non-stream objects (pages, page tree nodes, fonts,
resource dictionaries, catalog, info) go into compressed object streams and
the file ends with a cross-reference stream (PNG-predicted, Flate-compressed).
Without it, a classic xref table and trailer are written.

--simple writes minimal documents for the loading benchmark: one small
uncompressed content stream per page, one shared font, a nested page tree.

--annots N gives every page N annotations, taken in turn from: a text field
filled in (a widget with its appearance, listed in the /AcroForm unless
--no-acroform), a link to a web address, a link to the next page, a
highlight and a free-text note (both with appearances).

Examples:
  make_docs.py --pages 1000 --kind bg -o bg.pdf
  make_docs.py --pages 100000 --kind fg --objstm -o fg-objstm.pdf
  make_docs.py --simple --pages 10000 -o load-10k.pdf
  make_docs.py --pages 10000 --kind bg --annots 5 -o annots-10k.pdf
"""

import argparse
import hashlib
import random
import sys
import time
import zlib

# ---------------------------------------------------------------------------
# Low-level writer


class PdfWriter:
    """Streams PDF objects to a binary file, records their locations and
    writes the cross-reference section at the end.

    Object numbers are chosen by the caller (allocate them with alloc()
    before writing); object streams and the cross-reference stream take
    numbers allocated when they are created."""

    FLUSH_AT = 1 << 20

    def __init__(self, f, objstm=False, objstm_size=100, level=6):
        self.f = f
        self.use_objstm = objstm
        self.objstm_size = objstm_size
        self.level = level
        self.pos = 0
        self.chunks = []
        self.pending = 0
        self.next_num = 1
        # loc[num] = (1, offset) for objects in the file body,
        #            (2, stream_num, index) for objects in an object stream.
        self.loc = {}
        self.stm_objs = []          # (num, body) waiting for an object stream
        self.n_objstm = 0
        self.out(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")

    def alloc(self, n=1):
        first = self.next_num
        self.next_num += n
        return first

    def out(self, data):
        self.chunks.append(data)
        self.pos += len(data)
        self.pending += len(data)
        if self.pending >= self.FLUSH_AT:
            self.f.write(b"".join(self.chunks))
            self.chunks = []
            self.pending = 0

    def obj(self, num, body):
        """A non-stream object; body is its value as bytes."""
        if self.use_objstm:
            self.stm_objs.append((num, body))
            if len(self.stm_objs) >= self.objstm_size:
                self.flush_objstm()
        else:
            self.loc[num] = (1, self.pos)
            self.out(b"%d 0 obj\n%s\nendobj\n" % (num, body))

    def stream(self, num, dict_entries, data, compress=True, extra=b""):
        """A stream object. dict_entries is the dictionary's content without
        /Length and /Filter; data is the unencoded stream data."""
        if compress:
            data = zlib.compress(data, self.level)
            filt = b" /Filter /FlateDecode"
        else:
            filt = b""
        self.loc[num] = (1, self.pos)
        sep = b" " if dict_entries else b""
        self.out(b"%d 0 obj\n<< %s%s/Length %d%s%s >>\nstream\n"
                 % (num, dict_entries, sep, len(data), filt, extra))
        self.out(data)
        self.out(b"\nendstream\nendobj\n")

    def flush_objstm(self):
        if not self.stm_objs:
            return
        snum = self.alloc()
        header = []
        bodies = []
        off = 0
        for idx, (num, body) in enumerate(self.stm_objs):
            self.loc[num] = (2, snum, idx)
            header.append(b"%d %d" % (num, off))
            bodies.append(body)
            off += len(body) + 1
        head = b" ".join(header) + b"\n"
        data = head + b"\n".join(bodies) + b"\n"
        self.stm_objs = []
        self.n_objstm += 1
        self.stream(snum, b"/Type /ObjStm /N %d /First %d"
                    % (len(header), len(head)), data)

    def finish(self, root, info, file_id):
        trailer_keys = (b"/Root %d 0 R /Info %d 0 R /ID [<%s> <%s>]"
                        % (root, info, file_id, file_id))
        if self.use_objstm:
            self.flush_objstm()
            self._xref_stream(trailer_keys)
        else:
            self._xref_table(trailer_keys)
        self.f.write(b"".join(self.chunks))
        self.chunks = []

    def _check_complete(self, size):
        missing = [n for n in range(1, size) if n not in self.loc]
        if missing:
            raise RuntimeError("objects allocated but never written: %r..."
                               % missing[:10])

    def _xref_table(self, trailer_keys):
        size = self.next_num
        self._check_complete(size)
        start = self.pos
        lines = [b"xref\n0 %d\n0000000000 65535 f \n" % size]
        loc = self.loc
        lines.extend(b"%010d 00000 n \n" % loc[n][1] for n in range(1, size))
        self.out(b"".join(lines))
        self.out(b"trailer\n<< /Size %d %s >>\nstartxref\n%d\n%%%%EOF\n"
                 % (size, trailer_keys, start))

    def _xref_stream(self, trailer_keys):
        xnum = self.alloc()
        size = self.next_num
        start = self.pos
        self.loc[xnum] = (1, start)
        self._check_complete(size)
        biggest = max(start, size)
        w2 = max(1, (biggest.bit_length() + 7) // 8)
        loc = self.loc
        rows = [b"\x00" + b"\x00" * w2 + b"\xff\xff"]
        for n in range(1, size):
            e = loc[n]
            if e[0] == 1:
                rows.append(b"\x01" + e[1].to_bytes(w2, "big") + b"\x00\x00")
            else:
                rows.append(b"\x02" + e[1].to_bytes(w2, "big")
                            + e[2].to_bytes(2, "big"))
        cols = 1 + w2 + 2
        raw = b"".join(rows)
        data = png_up_predict(raw, cols)
        self.stream(xnum,
                    b"/Type /XRef /Size %d /W [1 %d 2] /Index [0 %d] %s"
                    % (size, w2, size, trailer_keys),
                    data,
                    extra=b" /DecodeParms << /Columns %d /Predictor 12 >>"
                    % cols)
        self.out(b"startxref\n%d\n%%%%EOF\n" % start)


def png_up_predict(raw, cols):
    """Apply the PNG 'Up' predictor to rows of cols bytes: every output row
    is a filter-type byte 2 followed by the byte-wise difference (mod 256)
    between the row and the row above.  The difference is computed for the
    whole buffer at once with SIMD-within-a-register arithmetic on Python
    integers."""
    n = len(raw)
    if n == 0:
        return b""
    prev = b"\x00" * cols + raw[:-cols]
    a = int.from_bytes(raw, "big")
    b = int.from_bytes(prev, "big")
    high = int.from_bytes(b"\x80" * n, "big")
    mask = (1 << (8 * n)) - 1
    diff = ((a | high) - (b & (mask ^ high))) ^ ((a ^ (mask ^ b)) & high)
    d = (diff & mask).to_bytes(n, "big")
    return b"".join([b"\x02" + d[i:i + cols] for i in range(0, n, cols)])


# ---------------------------------------------------------------------------
# Text material

WORDS = (
    "the of and to in is that for it as with was on be by this are or at from "
    "which an have not they all has were one their but more been its can if "
    "there other would these also when some into may such only what will any "
    "than then them over most new first two those through where after under "
    "shipment invoice delivery customer account balance payment order terms "
    "agreement schedule quantity freight warehouse pallet carrier customs "
    "insurance liability contract clause section annex reference notice "
    "period quarter budget forecast revenue margin contractor supplier audit "
    "report summary committee approval signature review revision draft final "
    "analysis method result sample figure table appendix chapter volume issue "
    "system process service network storage transfer record archive document "
    "harbour river valley northern southern eastern western central regional "
    "national municipal"
).split()

SURNAMES = ("Abernathy Baptiste Castellanos Dubois Eriksen Fontaine Gallagher "
            "Haraldsen Ibarra Jankowski Kowalczyk Lindqvist Moreau Nakamura "
            "Okonkwo Petrov Quiroga Rasmussen Schneider Takahashi Underwood "
            "Vasquez Whitfield Xenakis Yamamoto Zielinski").split()


def pdf_string(s):
    """A literal string, with the characters that need it escaped."""
    return "(" + s.replace("\\", "\\\\").replace("(", "\\(").replace(
        ")", "\\)") + ")"


def make_line_pool(rng, count, min_len, max_len):
    pool = []
    for _ in range(count):
        words = []
        length = 0
        target = rng.randint(min_len, max_len)
        while length < target:
            w = rng.choice(WORDS)
            if not words:
                w = w.capitalize()
            r = rng.random()
            if r < 0.04:
                w = "(%s)" % w
            elif r < 0.08:
                w += ","
            elif r < 0.10:
                w = "%d.%02d" % (rng.randint(1, 9999), rng.randint(0, 99))
            words.append(w)
            length += len(w) + 1
        pool.append(" ".join(words))
    return pool


def tj_array(rng, line):
    """A TJ array with a few kerning adjustments, the way layout programs
    write justified text."""
    words = line.split(" ")
    parts = []
    cur = []
    for w in words:
        cur.append(w)
        if len(cur) >= 3 and rng.random() < 0.35:
            parts.append(pdf_string(" ".join(cur) + " "))
            parts.append(str(-rng.randint(5, 120)))
            cur = []
    if cur:
        parts.append(pdf_string(" ".join(cur)))
    return "[" + " ".join(parts) + "] TJ"


# ---------------------------------------------------------------------------
# Shared resources


def make_image(kind, size=64):
    """A small RGB 'logo' (bg) or 'seal' (fg) picture."""
    rows = []
    c = size / 2.0
    for y in range(size):
        row = bytearray()
        for x in range(size):
            dx, dy = x - c + 0.5, y - c + 0.5
            d2 = dx * dx + dy * dy
            if kind == "bg":
                # a blue square with a white diagonal band and an orange dot
                if d2 < (size * 0.16) ** 2:
                    px = (240, 140, 30)
                elif abs(x - y) < size // 10:
                    px = (250, 250, 250)
                else:
                    px = (20 + x, 60 + y // 2, 150 + (x + y) // 4)
            else:
                # a red ring ("seal") on a transparent-looking light ground
                r = d2 ** 0.5
                if size * 0.30 < r < size * 0.46:
                    px = (180 + (x % 8) * 6, 20, 30)
                elif r < size * 0.22:
                    px = (200, 40 + y, 50)
                else:
                    px = (245, 240, 230)
            row.extend(bytes(min(255, max(0, v)) for v in px))
        rows.append(bytes(row))
    return b"".join(rows)


def make_font_program(rng, size=7000):
    """Bytes that look like a TrueType font program: an sfnt header and a
    table directory followed by semi-random table data (glyph outlines are
    not random, so the data is a mix of noise and repeated patterns)."""
    tags = [b"cmap", b"cvt ", b"fpgm", b"glyf", b"head", b"hhea",
            b"hmtx", b"loca", b"maxp", b"name", b"post", b"prep"]
    out = bytearray(b"\x00\x01\x00\x00")
    out += len(tags).to_bytes(2, "big") + b"\x00\x80\x00\x03\x00\x40"
    off = 12 + 16 * len(tags)
    body = bytearray()
    for tag in tags:
        n = rng.randint(200, 900)
        chunk = bytearray()
        while len(chunk) < n:
            if rng.random() < 0.5:
                chunk += bytes(rng.randrange(256) for _ in range(8))
            else:
                chunk += bytes([rng.randrange(256)]) * rng.randint(2, 6)
                chunk += b"\x00\x01\x00\x02"
        chunk = chunk[:n]
        while len(chunk) % 4:
            chunk.append(0)
        out += tag + rng.getrandbits(32).to_bytes(4, "big")
        out += (off + len(body)).to_bytes(4, "big") + n.to_bytes(4, "big")
        body += chunk
    out += body
    while len(out) < size:
        out += bytes(rng.randrange(256) for _ in range(16)) + b"\x00" * 16
    return bytes(out)


PAPER = {
    "letter": (612, 792),
    "a4": (595, 842),
    "a5": (420, 595),
    "a4l": (842, 595),
}


class Shared:
    """Numbers of the objects shared by all pages."""


def write_shared(w, rng, kind, n_pages, tree_root, acroform=0):
    s = Shared()
    s.catalog = w.alloc()
    s.info = w.alloc()
    s.f1 = w.alloc()
    s.f2 = w.alloc()
    s.f3 = w.alloc()
    s.f3desc = w.alloc()
    s.f3file = w.alloc()
    s.f4 = w.alloc()
    s.im1 = w.alloc()
    s.res = w.alloc()
    s.root = tree_root

    form = b" /AcroForm %d 0 R" % acroform if acroform else b""
    w.obj(s.catalog, b"<< /Type /Catalog /Pages %d 0 R /PageLayout /OneColumn%s"
          b" /ViewerPreferences << /DisplayDocTitle true >> >>" % (s.root, form))
    title = ("Consignment forms" if kind == "bg" else "Annual report text")
    w.obj(s.info, ("<< /Title %s /Author (vellix bench) /Producer "
                   "(vellix make_docs.py) /CreationDate (D:20240315093000Z) "
                   "/ModDate (D:20240315093000Z) >>"
                   % pdf_string("%s, %d pages" % (title, n_pages))).encode())
    w.obj(s.f1, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica"
          b" /Encoding /WinAnsiEncoding >>")
    w.obj(s.f2, b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman"
          b" /Encoding /WinAnsiEncoding >>")
    w.obj(s.f4, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold"
          b" /Encoding /WinAnsiEncoding >>")
    widths = " ".join(str(rng.choice((250, 278, 333, 444, 500, 556, 611,
                                      667, 722, 778, 833, 889)))
                      for _ in range(95))
    fname = b"/VLXBNK+Corbelina" if kind == "bg" else b"/VLXFGT+Garamondia"
    w.obj(s.f3, b"<< /Type /Font /Subtype /TrueType /BaseFont %s"
          b" /FirstChar 32 /LastChar 126 /Widths [%s] /FontDescriptor %d 0 R"
          b" /Encoding /WinAnsiEncoding >>" % (fname, widths.encode(),
                                                s.f3desc))
    w.obj(s.f3desc, b"<< /Type /FontDescriptor /FontName %s /Flags 32"
          b" /FontBBox [-166 -225 1000 931] /ItalicAngle 0 /Ascent 905"
          b" /Descent -212 /CapHeight 716 /XHeight 519 /StemV 88"
          b" /FontFile2 %d 0 R >>" % (fname, s.f3file))
    prog = make_font_program(rng)
    w.stream(s.f3file, b"/Length1 %d" % len(prog), prog)
    w.stream(s.im1, b"/Type /XObject /Subtype /Image /Width 64 /Height 64"
             b" /ColorSpace /DeviceRGB /BitsPerComponent 8",
             make_image(kind))
    s.res_body = (b"<< /ProcSet [/PDF /Text /ImageC] /Font << /F1 %d 0 R"
                  b" /F2 %d 0 R /F3 %d 0 R /F4 %d 0 R >> /XObject << /Im1 %d"
                  b" 0 R >> >>" % (s.f1, s.f2, s.f3, s.f4, s.im1))
    w.obj(s.res, s.res_body)
    return s


# ---------------------------------------------------------------------------
# Page tree


def build_tree(rng, n_pages, lo, hi):
    """Group page indexes into leaf nodes and the nodes into parents.
    Returns the list of levels, leaf level first; each level is a list of
    (first_child, child_count) ranges over the level below."""
    levels = []
    count = n_pages
    while True:
        groups = []
        i = 0
        while i < count:
            k = min(rng.randint(lo, hi), count - i)
            groups.append((i, k))
            i += k
        levels.append(groups)
        if len(groups) == 1:
            break
        count = len(groups)
    return levels


# ---------------------------------------------------------------------------
# Page content


def header_stream(kind, width, height):
    """The letterhead drawn on every background page (one object per size)."""
    top = height
    lines = [
        "% letterhead",
        "q",
        "0.11 0.24 0.52 rg",
        "0 %d %d 64 re f" % (top - 64, width),
        "0.93 0.55 0.12 rg",
        "0 %d %d 4 re f" % (top - 68, width),
        "q 48 0 0 48 36 %d cm /Im1 Do Q" % (top - 58),
        "BT",
        "/F4 18 Tf 1 1 1 rg",
        "96 %d Td" % (top - 34),
        "(NORTHWIND HARBOUR LOGISTICS) Tj",
        "/F1 8 Tf 0 -14 Td",
        "(Quay Street 12 \\267 4107 Port Ellis \\267 Tel. +41 61 555 01 20"
        " \\267 www.northwind.example) Tj",
        "ET",
        "0.75 G 0.5 w",
        "36 54 m %d 54 l S" % (width - 36),
        "BT /F1 6.5 Tf 0.4 g 36 44 Td",
        "(Registered office Port Ellis \\267 Commercial register CH-270.3.014"
        ".552-8 \\267 VAT CHE-114.882.913) Tj",
        "ET",
        "Q",
        "",
    ]
    return "\n".join(lines).encode("latin-1")


FORM_LABELS = ("Consignee", "Consignor", "Place of loading", "Place of delivery",
               "Carrier", "Vehicle registration", "Reference", "Date",
               "Gross weight kg", "Volume m3", "Packages", "Declared value",
               "Customs procedure", "Remarks", "Received by", "Signature")


class TextBank:
    """Text pre-rendered once per document, so that a page is assembled from
    ready-made pieces picked with a few rng.choices() calls: form cells
    (label and value strings), goods-table rows and body-text lines for each
    line width.  Picking pieces instead of building each line from words
    keeps 100,000-page documents fast to generate."""

    def __init__(self, rng, pool):
        self.rng = rng
        self.pool = pool
        self.cells = [(pdf_string(rng.choice(FORM_LABELS).upper()),
                       pdf_string(rng.choice(pool)[:rng.randint(18, 40)]))
                      for _ in range(1500)]
        self.rows = [(pdf_string(rng.choice(pool)[:44]),
                      "(%04d.%02d)" % (rng.randint(1000, 9999),
                                       rng.randint(10, 99)),
                      "(%d)" % rng.randint(1, 400),
                      "(%d.%d)" % (rng.randint(1, 9000), rng.randint(0, 9)))
                     for _ in range(1500)]
        self.body = {}

    def body_lines(self, per_line):
        """Complete body-text lines cut to per_line characters: about 30%
        as TJ arrays with kerning, the rest as Tj strings, and about one in
        seven a bare T* (a blank line between paragraphs)."""
        lines = self.body.get(per_line)
        if lines is None:
            rng = self.rng
            lines = []
            for text in self.pool:
                t = text[:per_line]
                lines.append(pdf_string(t) + " Tj T*")
                if rng.random() < 0.43:
                    lines.append(tj_array(rng, t) + " T*")
            lines.extend(["T*"] * (len(lines) // 6))
            self.body[per_line] = lines
        return lines


def bg_form_stream(rng, bank, page_no, width, height):
    out = ["% form", "q", "0.2 G 0.6 w"]
    y = height - 110
    x0, x1 = 36, width - 36
    mid = (x0 + x1) // 2
    out.append("BT /F4 13 Tf 0.1 0.1 0.1 rg %d %d Td (CONSIGNMENT NOTE  No. "
               "%07d) Tj ET" % (x0, y, 4000000 + page_no * 7))
    y -= 18
    out.append("%d %d m %d %d l S" % (x0, y, x1, y))
    y -= 8
    box_h = 30
    cells = iter(rng.choices(bank.cells, k=14))
    for r in range(rng.randint(5, 7)):
        y -= box_h
        if y < 150:
            break
        out.append("%d %d %d %d re S" % (x0, y, mid - x0 - 4, box_h))
        out.append("%d %d %d %d re S" % (mid + 4, y, x1 - mid - 4, box_h))
        for bx in (x0, mid + 4):
            label, value = next(cells)
            out.append("BT /F1 6 Tf 0.35 g %d %d Td %s Tj ET"
                       % (bx + 3, y + box_h - 8, label))
            out.append("BT /F2 10 Tf 0 g %d %d Td %s Tj ET"
                       % (bx + 6, y + 7, value))
        y -= 6
    # a small goods table
    y -= 14
    cols = (x0, x0 + 60, x0 + 300, x1 - 120, x1 - 60, x1)
    out.append("0.92 g %d %d %d 14 re f 0 g" % (x0, y, x1 - x0))
    heads = ("Pos.", "Description of goods", "HS code", "Qty", "kg")
    for i, h in enumerate(heads):
        out.append("BT /F4 7 Tf %d %d Td (%s) Tj ET" % (cols[i] + 3, y + 4, h))
    rows = 0
    picked = rng.choices(bank.rows, k=9)
    for r in range(rng.randint(3, 9)):
        if y - 14 < 90:
            break
        y -= 14
        rows += 1
        out.append("%d %d m %d %d l S" % (x0, y, x1, y))
        desc, hs, qty, kg = picked[r]
        out.append("BT /F2 8.5 Tf %d %d Td (%d) Tj %d 0 Td %s Tj %d 0 Td "
                   "%s Tj %d 0 Td %s Tj %d 0 Td %s Tj ET"
                   % (cols[0] + 3, y + 4, r + 1, cols[1] - cols[0], desc,
                      cols[2] - cols[1], hs, cols[3] - cols[2], qty,
                      cols[4] - cols[3], kg))
    for c in cols:
        out.append("%d %d m %d %d l S" % (c, y, c, y + 14 * (rows + 1)))
    out.append("Q")
    out.append("")
    return "\n".join(out).encode("latin-1")


def bg_footer_stream(rng, page_no, n_pages, width):
    s = ("%% footer\nq BT /F2 8 Tf 0.3 g %d 30 Td (Form NW-7 \\(rev. 2024-03\\)"
         "   Sheet %d of %d) Tj ET\n"
         "BT /F1 6 Tf 0.5 g %d 30 Td (ID %08X-%04X) Tj ET\n"
         "0.93 0.55 0.12 RG 2 w %d 24 m %d 24 l S Q\n"
         % (36, page_no, n_pages, width - 130, rng.getrandbits(32),
            rng.getrandbits(16), width - 130, width - 36))
    return s.encode("latin-1")


def fg_open_stream(rng, page_no, width, height):
    title = "%d.%d  %s" % (page_no // 12 + 1, page_no % 12 + 1,
                           rng.choice(SURNAMES) + " " +
                           rng.choice(WORDS) + " " + rng.choice(WORDS))
    s = ("q\n1 0 0 1 0 0 cm\n%% heading\n"
         "BT /F4 15 Tf 0.15 0.15 0.35 rg 72 %d Td %s Tj ET\n"
         "0.15 0.15 0.35 RG 1.2 w 72 %d m %d %d l S\n"
         % (height - 96, pdf_string(title), height - 104, width - 72,
            height - 104))
    return s.encode("latin-1")


def fg_body_streams(rng, bank, width, height, parts):
    """Body text split over `parts` content streams."""
    leading = 13
    top = height - 130
    bottom = 90
    n_lines = max(4, (top - bottom) // leading)
    per_line = max(20, (width - 144) // 5)
    lines = ["BT\n/F2 10.5 Tf %d TL 0 g\n72 %d Td" % (leading, top)]
    lines.extend(rng.choices(bank.body_lines(per_line), k=n_lines))
    lines.append("ET")
    # split between text lines into several streams; a BT ... ET block may
    # continue from one stream into the next.
    chunks = []
    step = max(1, len(lines) // parts)
    for p in range(parts):
        seg = lines[p * step:(p + 1) * step if p < parts - 1 else len(lines)]
        chunks.append(("\n".join(seg) + "\n").encode("latin-1"))
    return chunks


def fg_close_stream(rng, page_no, width, height):
    s = ("%% seal and page number\nq 40 0 0 40 %d 40 cm /Im1 Do Q\n"
         "0.6 G 0.5 w 72 64 m %d 64 l S\n"
         "BT /F2 9 Tf 0 g %d 48 Td (%d) Tj ET\n"
         "BT /F1 7 Tf 0.4 g 72 48 Td (Internal \\267 draft %d) Tj ET\nQ\n"
         % (width - 112, width - 72, width // 2 - 6, page_no,
            rng.randint(1, 9)))
    return s.encode("latin-1")


# ---------------------------------------------------------------------------
# Documents


# The kinds of annotation --annots puts on a page, in turn, and how many
# objects each takes (the annotation, and its appearance when it has one).
ANNOT_KINDS = ("field", "uri", "next", "highlight", "note")
ANNOT_OBJECTS = {"field": 2, "uri": 1, "next": 1, "highlight": 2, "note": 2}


def write_annots(w, rng, first, count, page_no, page_nums, shared, fields):
    """Writes the count annotations of page page_no (from 1), numbered from
    first; returns their numbers.  Field widgets are added to fields."""
    nums = []
    num = first
    n_pages = len(page_nums)
    for k in range(count):
        kind = ANNOT_KINDS[k % len(ANNOT_KINDS)]
        x, y = 72 + 90 * (k % 5), 560 - 40 * (k // 5)
        rect = b"/Rect [%d %d %d %d]" % (x, y, x + 80, y + 20)
        nums.append(num)
        if kind == "field":
            value = pdf_string("%s %d" % (rng.choice(SURNAMES), page_no)).encode("latin-1")
            w.obj(num, b"<< /Type /Annot /Subtype /Widget /FT /Tx /T (f%d.%d) /V %s /F 4 %s"
                  b" /DA (/F1 10 Tf 0 g) /P %d 0 R /AP << /N %d 0 R >> >>"
                  % (page_no, k, value, rect, page_nums[page_no - 1], num + 1))
            w.stream(num + 1, b"/Type /XObject /Subtype /Form /BBox [0 0 80 20] /Resources"
                     b" << /Font << /F1 %d 0 R >> >>" % shared.f1,
                     b"/Tx BMC q BT /F1 10 Tf 0 g 2 6 Td %s Tj ET Q EMC" % value)
            fields.append(num)
        elif kind == "uri":
            w.obj(num, b"<< /Type /Annot /Subtype /Link %s /Border [0 0 0] /A << /S /URI"
                  b" /URI (https://example.com/consignment/%d) >> >>" % (rect, page_no))
        elif kind == "next":
            w.obj(num, b"<< /Type /Annot /Subtype /Link %s /Border [0 0 0] /Dest [%d 0 R"
                  b" /XYZ 0 792 null] >>" % (rect, page_nums[page_no % n_pages]))
        elif kind == "highlight":
            w.obj(num, b"<< /Type /Annot /Subtype /Highlight /F 4 %s /QuadPoints [%d %d %d %d"
                  b" %d %d %d %d] /C [1 1 0] /AP << /N %d 0 R >> >>"
                  % (rect, x, y + 20, x + 80, y + 20, x, y, x + 80, y, num + 1))
            w.stream(num + 1, b"/Type /XObject /Subtype /Form /BBox [0 0 80 20] /Resources"
                     b" << /ExtGState << /G0 << /BM /Multiply /ca 1 >> >> >>",
                     b"/G0 gs 1 1 0 rg 0 0 80 20 re f")
        else:
            w.obj(num, b"<< /Type /Annot /Subtype /FreeText /F 4 %s /Contents (checked)"
                  b" /DA (/F1 9 Tf 1 0 0 rg) /AP << /N %d 0 R >> >>" % (rect, num + 1))
            w.stream(num + 1, b"/Type /XObject /Subtype /Form /BBox [0 0 80 20] /Resources"
                     b" << /Font << /F1 %d 0 R >> >>" % shared.f1,
                     b"q 1 0 0 RG 0 0 80 20 re S BT /F1 9 Tf 1 0 0 rg 4 6 Td (checked %d) Tj"
                     b" ET Q" % page_no)
        num += ANNOT_OBJECTS[kind]
    return nums


def page_size(kind, i):
    if kind == "bg":
        return "a4" if i % 4 == 3 else "letter"
    if i % 29 == 28:
        return "a4l"
    if i % 19 == 18:
        return "a5"
    if i % 5 == 4:
        return "letter"
    return "a4"


def page_rotate(kind, i):
    if kind == "bg":
        return 90 if i % 11 == 10 else 0
    if i % 31 == 30:
        return 270
    return 90 if i % 7 == 6 else 0


def write_tree_nodes(w, levels, node_nums, page_nums, shared, inherit_leaf,
                     default_box):
    """Writes the /Pages nodes. node_nums[l][g] is the number of node g of
    level l; level 0 nodes have pages as kids."""
    counts_below = [1] * len(page_nums)
    kids_nums = page_nums
    for l, groups in enumerate(levels):
        counts = []
        parent_of = {}
        if l + 1 < len(levels):
            for pg, (first, k) in enumerate(levels[l + 1]):
                for g in range(first, first + k):
                    parent_of[g] = node_nums[l + 1][pg]
        for g, (first, k) in enumerate(groups):
            num = node_nums[l][g]
            cnt = sum(counts_below[first:first + k])
            counts.append(cnt)
            kids = b" ".join(b"%d 0 R" % kids_nums[c]
                             for c in range(first, first + k))
            extra = b""
            if l == 0 and inherit_leaf[g]:
                extra = b" /Resources " + shared.res_body
            if g in parent_of:
                parent = b" /Parent %d 0 R" % parent_of[g]
            else:
                parent = b" /MediaBox [0 0 %d %d]" % default_box
            w.obj(num, b"<< /Type /Pages%s /Count %d /Kids [%s]%s >>"
                  % (parent, cnt, kids, extra))
        counts_below = counts
        kids_nums = node_nums[l]


def generate(out, n_pages, kind, objstm, seed, simple=False, annots=0, acroform=True):
    rng = random.Random("%s-%d-%d-%s" % (kind, seed, n_pages, simple))
    w = PdfWriter(out, objstm=objstm)
    levels = build_tree(rng, n_pages, 10, 50) if not simple else \
        build_tree(rng, n_pages, 32, 32)
    # number allocation: tree nodes first (the root is needed by the catalog)
    node_nums = [[0] * len(g) for g in levels]
    if simple:
        catalog = w.alloc()
        info = w.alloc()
        font = w.alloc()
    for l in range(len(levels) - 1, -1, -1):
        for g in range(len(levels[l])):
            node_nums[l][g] = w.alloc()
    root = node_nums[-1][0]
    leaf_parent = [0] * n_pages
    for g, (first, k) in enumerate(levels[0]):
        for i in range(first, first + k):
            leaf_parent[i] = node_nums[0][g]

    if simple:
        return generate_simple(w, rng, n_pages, levels, node_nums,
                               leaf_parent, catalog, info, font, root,
                               kind, seed)

    acroform = w.alloc() if annots and acroform else 0
    shared = write_shared(w, rng, kind, n_pages, root, acroform)
    default = "letter" if kind == "bg" else "a4"
    default_box = PAPER[default]

    # one in three leaf groups gets the resources on the /Pages node
    inherit_leaf = [(g % 3 == 1) for g in range(len(levels[0]))]
    inherit_page = [False] * n_pages
    for g, (first, k) in enumerate(levels[0]):
        if inherit_leaf[g]:
            for i in range(first, first + k):
                inherit_page[i] = True

    letterheads = {}
    if kind == "bg":
        for name in ("letter", "a4"):
            num = w.alloc()
            letterheads[name] = num
            w.stream(num, b"", header_stream(kind, *PAPER[name]))

    bank = TextBank(rng, make_line_pool(rng, 600, 50, 110))

    # page numbers and their content streams are allocated page by page;
    # all of a page's numbers must be known before the tree is written, so
    # allocate everything first.
    page_nums = [0] * n_pages
    plan = []
    for i in range(n_pages):
        page_nums[i] = w.alloc()
        if kind == "bg":
            nstreams = 2 if i % 6 else 3    # + the shared letterhead
        else:
            nstreams = 3 + (1 if i % 4 == 1 else 0) + (1 if i % 9 == 2 else 0)
        first = w.alloc(nstreams)
        plan.append(first)
    annot_first = [0] * n_pages
    per_page = sum(ANNOT_OBJECTS[ANNOT_KINDS[k % len(ANNOT_KINDS)]] for k in range(annots))
    for i in range(n_pages):
        if annots:
            annot_first[i] = w.alloc(per_page)
    fields = []

    write_tree_nodes(w, levels, node_nums, page_nums, shared, inherit_leaf,
                     default_box)

    for i in range(n_pages):
        size = page_size(kind, i)
        width, height = PAPER[size]
        rot = page_rotate(kind, i)
        num = page_nums[i]
        first = plan[i]
        page_no = i + 1
        streams = []
        if kind == "bg":
            streams.append(bg_form_stream(rng, bank, page_no, width, height))
            streams.append(bg_footer_stream(rng, page_no, n_pages, width))
            if i % 6 == 0:
                note = ("q BT /F2 9 Tf 0.6 0 0 rg 1 0 0 1 %d %d Tm %s Tj ET Q\n"
                        % (width - 250, height - 100,
                           pdf_string("Copy " + rng.choice(SURNAMES))))
                streams.append(note.encode("latin-1"))
            refs = [letterheads[size]] + list(range(first,
                                                    first + len(streams)))
        else:
            nstreams = 3 + (1 if i % 4 == 1 else 0) + (1 if i % 9 == 2 else 0)
            streams.append(fg_open_stream(rng, page_no, width, height))
            streams.extend(fg_body_streams(rng, bank, width, height,
                                           nstreams - 2))
            streams.append(fg_close_stream(rng, page_no, width, height))
            refs = list(range(first, first + len(streams)))
        for k, data in enumerate(streams):
            w.stream(first + k, b"", data)

        parts = [b"<< /Type /Page /Parent %d 0 R" % leaf_parent[i]]
        if size != default or i % 2 == 0:
            parts.append(b" /MediaBox [0 0 %d %d]" % (width, height))
        if i % 50 == 7:
            parts.append(b" /CropBox [10 10 %d %d]" % (width - 10, height - 10))
        if rot:
            parts.append(b" /Rotate %d" % rot)
        if not inherit_page[i]:
            if i % 2:
                parts.append(b" /Resources %d 0 R" % shared.res)
            else:
                parts.append(b" /Resources " + shared.res_body)
        if annots:
            nums = write_annots(w, rng, annot_first[i], annots, page_no, page_nums, shared,
                                fields)
            parts.append(b" /Annots [%s]" % b" ".join(b"%d 0 R" % a for a in nums))
        parts.append(b" /Contents [%s] >>"
                     % b" ".join(b"%d 0 R" % r for r in refs))
        w.obj(num, b"".join(parts))

    if acroform:
        w.obj(acroform, b"<< /Fields [%s] /DA (/F1 10 Tf 0 g) /DR << /Font << /F1 %d 0 R >> >> >>"
              % (b" ".join(b"%d 0 R" % f for f in fields), shared.f1))

    w.finish(shared.catalog, shared.info, file_id(kind, seed, n_pages, objstm))
    return w


def generate_simple(w, rng, n_pages, levels, node_nums, leaf_parent,
                    catalog, info, font, root, kind, seed):
    w.obj(catalog, b"<< /Type /Catalog /Pages %d 0 R >>" % root)
    w.obj(info, b"<< /Producer (vellix make_docs.py) /Title (Load test, %d"
          b" pages) >>" % n_pages)
    w.obj(font, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    page_nums = [0] * n_pages
    content_nums = [0] * n_pages
    for i in range(n_pages):
        page_nums[i] = w.alloc()
        content_nums[i] = w.alloc()
    shared = Shared()
    shared.res_body = b""
    write_tree_nodes(w, levels, node_nums, page_nums, shared,
                     [False] * len(levels[0]), PAPER["letter"])
    for i in range(n_pages):
        w.stream(content_nums[i], b"",
                 b"BT /F1 24 Tf 72 700 Td (Page %d) Tj ET\n" % (i + 1),
                 compress=False)
        w.obj(page_nums[i], b"<< /Type /Page /Parent %d 0 R /Resources"
              b" << /Font << /F1 %d 0 R >> >> /Contents %d 0 R >>"
              % (leaf_parent[i], font, content_nums[i]))
    w.finish(catalog, info, file_id("simple-" + kind, seed, n_pages,
                                    w.use_objstm))
    return w


def file_id(kind, seed, n_pages, objstm):
    h = hashlib.md5(("%s/%d/%d/%s" % (kind, seed, n_pages, objstm)).encode())
    return h.hexdigest().upper().encode()


def main(argv=None):
    ap = argparse.ArgumentParser(
        description="Generate PDF documents for the vellix benchmarks.")
    ap.add_argument("--pages", type=int, default=1000,
                    help="number of pages (default 1000)")
    ap.add_argument("--objstm", action="store_true",
                    help="object streams and a cross-reference stream")
    ap.add_argument("--kind", choices=("bg", "fg"), default="bg",
                    help="background (letterhead/form) or foreground (text)")
    ap.add_argument("--simple", action="store_true",
                    help="minimal pages for the loading benchmark")
    ap.add_argument("--annots", type=int, default=0,
                    help="annotations on every page (default 0)")
    ap.add_argument("--no-acroform", action="store_true",
                    help="with --annots: the widgets in no /AcroForm")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-o", "--output", required=True, help="output file")
    ap.add_argument("-q", "--quiet", action="store_true")
    args = ap.parse_args(argv)
    if args.pages < 1:
        ap.error("--pages must be at least 1")
    t0 = time.perf_counter()
    with open(args.output, "wb") as f:
        w = generate(f, args.pages, args.kind, args.objstm, args.seed,
                     args.simple, args.annots, not args.no_acroform)
        size = w.pos
    dt = time.perf_counter() - t0
    if not args.quiet:
        print("%s: %d pages, %d objects, %d bytes, %.2f s"
              % (args.output, args.pages, w.next_num - 1, size, dt),
              file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
