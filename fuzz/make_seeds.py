#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into a folder.

usage: make_seeds.py OUT_DIR

OUT_DIR/reader gets small PDF files of every shape the reader knows (classic
cross-reference table, cross-reference stream, object streams, nested page
trees, inline and indirect resources, several content streams, each filter,
incremental updates, damage); OUT_DIR/job gets the same files, each with a
few control bytes appended (the job targets read the last byte as the
choice of job, mode and opacity); OUT_DIR/decode gets inputs for the decoder
target: its 7-byte head followed by encoded data; OUT_DIR/image gets small
PNG files of every colour type and depth (the JPEG seeds are the files of
tests/fixtures/images).  When qpdf is installed,
OUT_DIR/crypt gets files it encrypts in every revision (with the user
password "user" and the owner password "owner", or an empty user password),
each also with a last byte that chooses the password the crypt target gives;
the reader and job corpora get them too.
"""

import base64
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib


# ---- PDF assembly ----

def pdf(objects, root=1, trailer_extra=b"", header=b"%PDF-1.4\n"):
    """objects[i] is the body of object i + 1; a classic xref table follows."""
    out = bytearray(header)
    offs = []
    for i, body in enumerate(objects):
        offs.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for o in offs:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d" % (len(objects) + 1)
    if root:
        out += b" /Root %d 0 R" % root
    out += trailer_extra + b" >>\nstartxref\n%d\n%%%%EOF\n" % xref
    return bytes(out)


def stream(dict_text, data):
    return b"<< " + dict_text + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def flate(data):
    return zlib.compress(data, 9)


CONTENT = b"q 1 0 0 rg 10 10 100 100 re f Q\nBT /F1 24 Tf 20 200 Td (Hello) Tj ET\n"
FONT = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"


def classic():
    return pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R\n"
        b"   /Resources << /Font << /F1 5 0 R >> >> >>",
        stream(b"", CONTENT),
        FONT,
    ])


def flate_content_rotated():
    return pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 /MediaBox [0 0 300 400] /Rotate 90 >>",
        b"<< /Type /Page /Parent 2 0 R /CropBox [10 20 110 220] /Contents 4 0 R\n"
        b"   /Resources << /Font << /F1 5 0 R >> >> >>",
        stream(b"/Filter /FlateDecode", flate(CONTENT)),
        FONT,
        b"<< /Type /Page /Parent 2 0 R /Rotate -90 /Contents 4 0 R >>",
    ])


def nested_tree():
    """Three levels, inherited box, rotation and resources; a page listed twice."""
    return pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 4 /MediaBox [0 0 200 200]\n"
        b"   /Resources << /Font << /F1 8 0 R >> >> >>",
        b"<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2 /Rotate 180 >>",
        b"<< /Type /Pages /Parent 2 0 R /Kids [7 0 R 7 0 R] /Count 2\n"
        b"   /CropBox [5 5 150 150] >>",
        b"<< /Type /Page /Parent 3 0 R /Contents 9 0 R >>",
        b"<< /Type /Page /Parent 3 0 R /Rotate 450 /Contents 9 0 R >>",
        b"<< /Type /Page /Parent 4 0 R /Contents 9 0 R /Resources 10 0 R >>",
        FONT,
        stream(b"", CONTENT),
        b"<< /Font << /F1 8 0 R >> /XObject << /Im1 11 0 R >> >>",
        stream(b"/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray\n"
               b"   /BitsPerComponent 8", b"\x00\x80\x80\xff"),
    ])


def several_contents():
    """An inline array, an indirect array, an inline content stream."""
    return pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R 4 0 R 9 0 R] /Count 3 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100]\n"
        b"   /Contents [5 0 R 6 0 R 7 0 R] >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 8 0 R >>",
        stream(b"", b"q 1 0 0 rg"),
        stream(b"/Filter /FlateDecode", flate(b" 0 0 50 50 re f")),
        stream(b"", b" Q\n"),
        b"[5 0 R 6 0 R 7 0 R]",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100]\n"
        b"   /Contents << /Length 5 >> stream\r\nhello\nendstream >>",
    ])


def lzw_encode(data, early=1):
    """PDF LZW with a clear code at the start and the end-of-data code.  The
    decoder adds each table entry one code later than the encoder, so the
    encoder widens its codes one entry later than the decoder's rule says."""
    bits = []
    width = 9
    table = {bytes([i]): i for i in range(256)}
    nxt = 258

    def emit(code):
        bits.append((code, width))

    def added():
        nonlocal nxt, width
        nxt += 1
        if nxt - 1 + early >= (1 << width) and width < 12:
            width += 1

    emit(256)
    w = b""
    for c in data:
        wc = w + bytes([c])
        if wc in table:
            w = wc
            continue
        emit(table[w])
        table[wc] = nxt
        added()
        if nxt >= 4094:
            emit(256)
            table = {bytes([i]): i for i in range(256)}
            nxt = 258
            width = 9
        w = bytes([c])
    if w:
        emit(table[w])
        added()
    emit(257)
    acc = 0
    n = 0
    out = bytearray()
    for code, wd in bits:
        acc = acc << wd | code
        n += wd
        while n >= 8:
            n -= 8
            out.append(acc >> n & 0xff)
    if n:
        out.append(acc << (8 - n) & 0xff)
    return bytes(out)


def runlength_encode(data):
    out = bytearray()
    i = 0
    while i < len(data):
        r = 1
        while i + r < len(data) and r < 128 and data[i + r] == data[i]:
            r += 1
        if r >= 2:
            out += bytes([257 - r, data[i]])
            i += r
            continue
        j = i + 1
        while j < len(data) and j - i < 128 and not (j + 1 < len(data) and data[j] == data[j + 1]):
            j += 1
        out += bytes([j - i - 1]) + data[i:j]
        i = j
    return bytes(out + b"\x80")


def png_up(data, columns):
    rows = [data[i:i + columns] for i in range(0, len(data), columns)]
    out = bytearray()
    prev = bytes(columns)
    for r in rows:
        out.append(2)
        out += bytes((r[j] - (prev[j] if j < len(prev) else 0)) & 0xff for j in range(len(r)))
        prev = r
    return bytes(out)


def filters():
    """One page per filter chain on its content."""
    a85 = base64.a85encode(CONTENT) + b"~>"
    chains = [
        (b"/Filter /ASCIIHexDecode", CONTENT.hex().encode() + b">"),
        (b"/Filter /ASCII85Decode", a85),
        (b"/Filter [/ASCII85Decode /FlateDecode]", base64.a85encode(flate(CONTENT)) + b"~>"),
        (b"/Filter /LZWDecode", lzw_encode(CONTENT)),
        (b"/Filter /LZWDecode /DecodeParms << /EarlyChange 0 >>", lzw_encode(CONTENT, 0)),
        (b"/Filter /RunLengthDecode", runlength_encode(CONTENT)),
        (b"/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 8 >>",
         flate(png_up(CONTENT, 8))),
        (b"/Filter /DCTDecode", b"\xff\xd8\xff\xd9"),
    ]
    n = len(chains)
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % (3 + 2 * i) for i in range(n)) +
            b"] /Count %d /MediaBox [0 0 200 200] >>" % n]
    for i, (d, data) in enumerate(chains):
        objs.append(b"<< /Type /Page /Parent 2 0 R /Contents %d 0 R >>" % (4 + 2 * i))
        objs.append(stream(d, data))
    return pdf(objs)


def xref_stream_file(with_objstm):
    """PDF 1.5: a cross-reference stream, optionally with the page objects in
    a compressed object stream."""
    out = bytearray(b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n")
    offs = {}
    kept = {
        2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 400 300] >>",
        3: b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        5: FONT,
    }
    direct = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
              4: stream(b"/Filter /FlateDecode", flate(CONTENT))}
    if not with_objstm:
        direct.update(kept)
    for num in sorted(direct):
        offs[num] = len(out)
        out += b"%d 0 obj\n" % num + direct[num] + b"\nendobj\n"
    entries = {}
    if with_objstm:
        head = bytearray()
        body = bytearray()
        for num in sorted(kept):
            head += b"%d %d " % (num, len(body))
            body += kept[num] + b"\n"
        data = bytes(head) + bytes(body)
        offs[6] = len(out)
        out += b"6 0 obj\n" + stream(b"/Type /ObjStm /N %d /First %d /Filter /FlateDecode"
                                      % (len(kept), len(head)), flate(data)) + b"\nendobj\n"
        for i, num in enumerate(sorted(kept)):
            entries[num] = (2, 6, i)
    for num, o in offs.items():
        entries[num] = (1, o, 0)
    xnum = 7
    offs[xnum] = len(out)
    entries[xnum] = (1, offs[xnum], 0)
    size = xnum + 1
    rows = bytearray(b"\x00\x00\x00\xff")
    for num in range(1, size):
        t, a, b = entries.get(num, (0, 0, 0))
        rows += struct.pack(">BHB", t, a, b)
    out += b"%d 0 obj\n" % xnum + stream(
        b"/Type /XRef /Size %d /W [1 2 1] /Root 1 0 R /Filter /FlateDecode" % size,
        flate(bytes(rows))) + b"\nendobj\n"
    out += b"startxref\n%d\n%%%%EOF\n" % offs[xnum]
    return bytes(out)


def incremental():
    """An update appended after %%EOF redefines the page."""
    base = classic()
    old_xref = int(base.rsplit(b"startxref\n", 1)[1].split(b"\n")[0])
    upd = b"3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >>\nendobj\n"
    xref = len(base) + len(upd)
    return (base + upd + b"xref\n3 1\n%010d 00000 n \n" % len(base) +
            b"trailer\n<< /Size 6 /Root 1 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n"
            % (old_xref, xref))


def indirect_length_crlf():
    """CR LF line ends, an indirect /Length and a wrong direct one."""
    body = CONTENT
    objs = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /Contents [4 0 R 6 0 R] >>",
        b"<< /Length 5 0 R >>\r\nstream\r\n" + body + b"\r\nendstream",
        b"%d" % len(body),
        b"<< /Length 9999 >>\nstream\nq Q\nendstream",
    ]
    return pdf(objs).replace(b"\n", b"\r\n")


def root_is_page():
    return pdf([b"<< /Type /Page /MediaBox [0 0 50 50] >>"])


def no_root_catalog_search():
    return pdf([b"<< /Type /Pages /Kids [2 0 R] /Count 1 >>",
                b"<< /Type /Page /Parent 1 0 R >>",
                b"<< /Type /Catalog /Pages 1 0 R >>"], root=0)


def encrypted():
    return pdf([b"<< /Type /Catalog /Pages 2 0 R >>",
                b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                b"<< /Type /Page /Parent 2 0 R >>",
                b"<< /Filter /Standard /V 1 /R 2 /O (x) /U (y) /P -4 >>"],
               trailer_extra=b" /Encrypt 4 0 R")


def broken_trees():
    cycle = pdf([b"<< /Type /Catalog /Pages 2 0 R >>",
                 b"<< /Type /Pages /Kids [3 0 R] >>",
                 b"<< /Type /Pages /Kids [2 0 R] >>"])
    inline = pdf([b"<< /Type /Catalog /Pages 2 0 R >>",
                  b"<< /Type /Pages /Kids [<< /Type /Page >>] >>"])
    empty = pdf([b"<< /Type /Catalog /Pages 2 0 R >>",
                 b"<< /Type /Pages /Kids [] >>"])
    return [cycle, inline, empty]


def form_resources():
    """A page whose resources reach a form, which reaches a font and an image."""
    return pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R\n"
        b"   /Resources << /XObject << /Fm1 5 0 R >> /ExtGState << /G1 << /ca 0.5 >> >> >> >>",
        stream(b"", b"/G1 gs /Fm1 Do\n"),
        stream(b"/Type /XObject /Subtype /Form /BBox [0 0 10 10]\n"
               b"   /Resources << /Font << /F1 6 0 R >> /XObject << /Im 7 0 R >> >>",
               b"BT /F1 5 Tf (x) Tj ET /Im Do\n"),
        FONT,
        stream(b"/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceRGB\n"
               b"   /BitsPerComponent 8 /Filter /FlateDecode", flate(b"\xff\x00\x00")),
    ])


def pdf_seeds():
    seeds = {
        "classic": classic(),
        "flate-rotated": flate_content_rotated(),
        "nested-tree": nested_tree(),
        "several-contents": several_contents(),
        "filters": filters(),
        "xref-stream": xref_stream_file(False),
        "objstm": xref_stream_file(True),
        "incremental": incremental(),
        "crlf-indirect-length": indirect_length_crlf(),
        "root-is-page": root_is_page(),
        "catalog-search": no_root_catalog_search(),
        "encrypted": encrypted(),
        "form-resources": form_resources(),
    }
    for i, b in enumerate(broken_trees()):
        seeds["broken-tree-%d" % i] = b
    # damage: the tail cut off, and junk before the header
    seeds["truncated"] = classic()[: len(classic()) * 2 // 3]
    seeds["junk-header"] = b"garbage\x00\xff" * 8 + classic()
    return seeds


# ---- encrypted files, made by qpdf ----

ENCRYPTIONS = {
    "rc4-40-r2": ["user", "owner", "40"],
    "rc4-128-r3": ["user", "owner", "128", "--use-aes=n"],
    "rc4-128-r4": ["user", "owner", "128", "--use-aes=n", "--force-V4"],
    "aes128-r4": ["user", "owner", "128", "--use-aes=y", "--print=none"],
    "aes128-r4-clear-metadata": ["", "owner", "128", "--use-aes=y", "--cleartext-metadata"],
    "aes256-r5": ["user", "owner", "256", "--force-R5"],
    "aes256-r6": ["user", "owner", "256"],
    "aes256-r6-empty-user": ["", "owner", "256", "--modify=none"],
}


def encrypted_seeds():
    """qpdf's encryptions of a small file with a title string; {} without qpdf."""
    qpdf = shutil.which("qpdf")
    if not qpdf:
        return {}
    plain = pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R\n"
        b"   /Resources << /Font << /F1 5 0 R >> >> >>",
        stream(b"", CONTENT),
        FONT,
        b"<< /Title (Encrypted seed) >>",
    ], trailer_extra=b" /Info 6 0 R")
    seeds = {}
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "plain.pdf")
        with open(src, "wb") as f:
            f.write(plain)
        for name, args in ENCRYPTIONS.items():
            dst = os.path.join(tmp, name + ".pdf")
            cmd = [qpdf, "--allow-weak-crypto", "--static-id", "--static-aes-iv",
                   "--encrypt"] + args + ["--", src, dst]
            if subprocess.run(cmd).returncode == 0:
                with open(dst, "rb") as f:
                    seeds["encrypted-" + name] = f.read()
    return seeds


# ---- decoder inputs: head [decoder, limit, flags, p0, p1, p2, p3] + data ----

def decode_seeds():
    big = 0x00        # limit 1 MiB
    small = 0x80 | 40  # limit 40 bytes
    text = CONTENT * 3
    seeds = {}

    def add(name, head, data):
        seeds[name] = bytes(head) + data

    for lim, tag in ((big, "big"), (small, "small")):
        add("inflate-" + tag, [0, lim, 0, 0, 0, 0, 0], flate(text))
        add("inflate-stored-" + tag, [0, lim, 0, 0, 0, 0, 0], zlib.compress(text, 0))
        add("hex-" + tag, [1, lim, 1, 0, 0, 0, 0], text.hex().encode() + b">")
        add("a85-" + tag, [2, lim, 0, 0, 0, 0, 0], base64.a85encode(text) + b"~>")
        add("lzw-" + tag, [4, lim, 0, 0, 0, 0, 0], lzw_encode(text))
        add("lzw-early0-" + tag, [3, lim, 1, 0, 0, 0, 0], lzw_encode(text, 0))
        add("rl-" + tag, [5, lim, 0, 0, 0, 0, 0], runlength_encode(text))
        # predictor: head[3] % 12 picks 1, 2, 10..15; [4] colors; [5] bpc; [6] columns
        add("png-up-" + tag, [6, lim, 0, 4, 0, 0, 7], png_up(text, 8))
        add("tiff-" + tag, [6, lim, 1, 1, 2, 0, 5], text)
        add("png-1bit-" + tag, [6, lim, 0, 2, 0, 1, 15], png_up(text, 2))
        add("png-16bit-" + tag, [6, lim, 0, 7, 1, 4, 3], png_up(text, 12))
    add("inflate-huge-cap", [0, 0, 0xff, 0, 0, 0, 0], flate(text))
    add("inflate-cut", [0, 0, 0, 0, 0, 0, 0], flate(text)[:-9])
    add("a85-z", [2, 0, 0, 0, 0, 0, 0], b"zz!!!!!~>")
    # long enough for the LZW codes to reach 12 bits and the table to clear
    rnd = random.Random(1)
    long_text = bytes(rnd.choice(b"abcdefgh \n()0123") for _ in range(20000))
    add("lzw-long", [4, 0, 0, 0, 0, 0, 0], lzw_encode(long_text))
    add("lzw-early0-long", [3, 0, 0, 0, 0, 0, 0], lzw_encode(long_text, 0))
    # a growing buffer (0xf0) and the filter chain (0xf1, head[3] the
    # dictionary's length)
    add("inflate-growing", [0xf0, 0, 1, 0, 0, 0, 0], flate(text))
    add("inflate-growing-small", [0xf0, 0x80 | 40, 0, 0, 0, 0, 0], flate(text))
    chains = [
        (b"<< /Filter /FlateDecode >>", flate(text)),
        (b"<< /Filter [/AHx /Fl] >>", flate(text).hex().encode() + b">"),
        (b"<< /Filter [/A85 /RL] >>", base64.a85encode(runlength_encode(text)) + b"~>"),
        (b"<< /Filter /LZWDecode /DecodeParms << /EarlyChange 0 >> >>", lzw_encode(text, 0)),
        (b"<< /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 8 >> >>",
         flate(png_up(text, 8))),
        (b"<< /Filter [/FlateDecode /DCTDecode] >>", flate(text)),
        (b"<< /Length 5 >>", text),
        (b"<< /Filter /Fl#61teDecode /DecodeParms [null] >>", flate(text)),
    ]
    for i, (d, data) in enumerate(chains):
        add("chain-%d" % i, [0xf1, 0, i & 1, len(d), 0, 0, 0], d + data)
    # round trips: head[3] % 5 picks hex, ASCII85, RunLength, LZW, LZW early 0
    for enc in range(5):
        add("round-trip-%d" % enc, [7, 0, 0, enc, 0, 0, 0], text + bytes(range(256)))
    return seeds


# ---- images ----

def png_file(width, height, color_type, depth, rows, plte=None, trns=None):
    """A PNG file of the given rows (bytes each, without filter bytes)."""
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff))
    raw = b"".join(b"\x00" + r for r in rows)
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 0))
    if plte is not None:
        out += chunk(b"PLTE", plte)
    if trns is not None:
        out += chunk(b"tRNS", trns)
    out += chunk(b"IDAT", zlib.compress(raw))
    return out + chunk(b"IEND", b"")


def image_seeds():
    seeds = {}
    w, h = 5, 3
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
    for ct, depths in ((0, (1, 2, 4, 8, 16)), (2, (8, 16)), (3, (1, 2, 4, 8)), (4, (8, 16)),
                       (6, (8, 16))):
        for depth in depths:
            row_bytes = (w * channels[ct] * depth + 7) // 8
            rows = [bytes((x * 37 + y * 11) & 0xff for x in range(row_bytes)) for y in range(h)]
            plte = bytes(range(48)) if ct == 3 else None
            trns = None
            if ct == 3:
                trns = b"\x00\x80\xff"
            elif ct == 0:
                trns = struct.pack(">H", 1)
            elif ct == 2:
                trns = struct.pack(">HHH", 1, 2, 3)
            seeds["png-%d-%d" % (ct, depth)] = png_file(w, h, ct, depth, rows, plte, trns)
    return seeds


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    for sub in ("reader", "job", "decode", "image", "crypt"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    crypt = encrypted_seeds()
    for name, data in crypt.items():
        # the crypt target's last byte: no password, "user", "owner"
        for ctl in (0, 1, 2):
            with open(os.path.join(out, "crypt", "%s-%d.pdf" % (name, ctl)), "wb") as f:
                f.write(data + bytes([ctl]))
    for name, data in list(pdf_seeds().items()) + list(crypt.items()):
        with open(os.path.join(out, "reader", name + ".pdf"), "wb") as f:
            f.write(data)
        # control bytes: merge, stamp in underlay mode, opacity 0.5; the core
        # (opening encrypted files) in document mode
        for ctl in (0x00, 0x05, 0x7a, 0x13):
            with open(os.path.join(out, "job", "%s-%02x.bin" % (name, ctl)), "wb") as f:
                f.write(data + bytes([ctl]))
    for name, data in decode_seeds().items():
        with open(os.path.join(out, "decode", name + ".bin"), "wb") as f:
            f.write(data)
    for name, data in image_seeds().items():
        with open(os.path.join(out, "image", name + ".png"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
