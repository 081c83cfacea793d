#!/usr/bin/env python3
"""Text and image stamps through the command line, judged by real readers:
pdftotext, pdffonts, qpdf --check and pdftoppm renderings.

Usage: layers_test.py VELLIX SOURCE_DIR
Prints one line per case and "N passed, N failed" at the end; exits 1 when
a case failed.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

VELLIX, SRC = sys.argv[1], sys.argv[2]
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
TMP = tempfile.mkdtemp(prefix="vellix-layers-")
results = []


def path(name):
    return os.path.join(TMP, name)


def run(*args):
    p = subprocess.run([VELLIX] + list(args), capture_output=True, text=True)
    return p.returncode, p.stderr


def check(name, ok, detail=""):
    results.append(ok)
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))


def write_pdf(name, pages, catalog="", extra=()):
    """A PDF of pages, each (w, h, rotate, content[, more page entries]) drawn in DeviceRGB;
    catalog: more catalog entries, which may name the extra objects (numbered
    after the pages' from the count of pages' objects + 3)."""
    objs = ["<< /Type /Catalog /Pages 2 0 R %s >>" % catalog, None]
    kids = []
    for w, h, rot, content, *more in pages:
        n = len(objs) + 1
        kids.append("%d 0 R" % n)
        objs.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Rotate %d "
                    "/Contents %d 0 R /Resources << >> %s >>" % (w, h, rot, n + 1, "".join(more)))
        data = content.encode()
        objs.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(data), content))
    objs[1] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(kids), len(kids))
    objs.extend(extra)
    out = b"%PDF-1.4\n"
    offs = []
    for i, o in enumerate(objs):
        offs.append(len(out))
        out += ("%d 0 obj\n%s\nendobj\n" % (i + 1, o)).encode()
    xref = len(out)
    out += ("xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)).encode()
    for o in offs:
        out += ("%010d 00000 n \n" % o).encode()
    out += ("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n"
            % (len(objs) + 1, xref)).encode()
    with open(path(name), "wb") as f:
        f.write(out)
    return path(name)


def write_png(name, w, h, rgba, icc=None):
    """A w x h RGBA PNG of one colour; icc: an ICC profile's bytes for an iCCP chunk."""
    raw = b"".join(b"\0" + bytes(rgba) * w for _ in range(h))

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    iccp = chunk(b"iCCP", b"icc\0\0" + zlib.compress(icc)) if icc else b""
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + iccp + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    with open(path(name), "wb") as f:
        f.write(data)
    return path(name)


def render(pdf, page):
    """The page rendered at 72 dpi: (width, height, rows of (r, g, b))."""
    base = path("r")
    subprocess.run(["pdftoppm", "-r", "72", "-f", str(page), "-l", str(page), "-singlefile",
                    pdf, base], check=True)
    with open(base + ".ppm", "rb") as f:
        data = f.read()
    parts = data.split(b"\n", 3)
    w, h = map(int, parts[1].split())
    px = parts[3]
    rows = [[tuple(px[3 * (y * w + x):3 * (y * w + x) + 3]) for x in range(w)] for y in range(h)]
    return w, h, rows


def dark_box(img):
    """x0, y0, x1, y1 (top-left origin, as displayed) of the dark pixels, or None."""
    w, h, rows = img
    pts = [(x, y) for y in range(h) for x in range(w) if sum(rows[y][x]) < 200]
    if not pts:
        return None
    xs, ys = [p[0] for p in pts], [p[1] for p in pts]
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


def near(box, want, tol=2):
    return box is not None and all(abs(a - b) <= tol for a, b in zip(box, want))


def text_of(pdf, page):
    return subprocess.run(["pdftotext", "-f", str(page), "-l", str(page), pdf, "-"],
                          capture_output=True, text=True).stdout


# backgrounds: an upright 200 x 100 page and the same turned by 90 degrees
# (displayed 100 wide, 200 high); a red page for the blend
plain = write_pdf("plain.pdf", [(200, 100, 0, "1 1 1 rg 0 0 200 100 re f"),
                                (200, 100, 90, "1 1 1 rg 0 0 200 100 re f")])
red = write_pdf("red.pdf", [(100, 100, 0, "1 0 0 rg 0 0 100 100 re f")])
black = write_png("black.png", 20, 10, (0, 0, 0, 255))
grey = write_png("grey.png", 100, 100, (128, 128, 128, 255))
halfred = write_png("halfred.png", 100, 100, (255, 0, 0, 128))

# --- text with its variables on every page, Bates numbers, the subset font
out = path("bates.pdf")
rc, err = run("stamp", os.path.join(SRC, "samples", "letter.pdf"), "--text",
              "DOC-{page:06} of {pages} {file}", "--first-number", "1001", "--font", DEJAVU,
              "--font-size", "14", "--position", "bottom-right", out)
check("text stamp runs", rc == 0, err)
for p, want in ((1, "DOC-001001 of 2 letter.pdf"), (2, "DOC-001002 of 2 letter.pdf")):
    check("pdftotext finds %r on page %d" % (want, p), want in text_of(out, p), text_of(out, p))
fonts = subprocess.run(["pdffonts", out], capture_output=True, text=True).stdout
sub = [l for l in fonts.splitlines() if "+DejaVuSans" in l]
check("pdffonts shows the embedded subset", len(sub) == 1 and " yes yes " in sub[0], fonts)
qc = subprocess.run(["qpdf", "--check", out], capture_output=True, text=True)
check("qpdf --check passes", qc.returncode == 0, qc.stdout + qc.stderr)

# --- two scripts shaped: Arabic in DejaVu Sans, Devanagari from the fallback
LOHIT = "/usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf"
out = path("scripts.pdf")
rc, err = run("stamp", os.path.join(SRC, "samples", "letter.pdf"), "--text",
              "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645\\n"
              "\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e",
              "--font", DEJAVU, "--font", LOHIT, out)
got = "".join(c for c in text_of(out, 1) if c not in "\u202a\u202b\u202c")
check("pdftotext reads the Arabic and the Devanagari back",
      rc == 0 and "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645" in got
      and "\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e" in got,
      repr(got[:80]) + err)
fonts = subprocess.run(["pdffonts", out], capture_output=True, text=True).stdout
check("both fonts embedded as subsets",
      sum(1 for l in fonts.splitlines() if "+" in l and " yes yes yes " in l) == 2, fonts)

# --- placement, measured on the page as displayed (page 2 is turned)
cases = [
    # (options, page, the dark box wanted: x0 y0 x1 y1 from the top left)
    (["--position", "top-left"], 1, (0, 0, 20, 10)),
    (["--position", "bottom-right"], 1, (180, 90, 200, 100)),
    (["--position", "top-left"], 2, (0, 0, 20, 10)),
    (["--position", "bottom-right", "--offset", "-10,10"], 2, (70, 180, 90, 190)),
    (["--rotate", "90"], 1, (95, 40, 105, 60)),
    (["--width", "40", "--position", "top"], 1, (80, 0, 120, 20)),
    (["--scale", "2x", "--position", "left"], 2, (0, 90, 40, 110)),
]
for opts, page, want in cases:
    o = path("placed.pdf")
    rc, err = run("stamp", plain, "--image", black, *opts, o)
    box = dark_box(render(o, page)) if rc == 0 else None
    check("image %s on page %d lands at %s" % (" ".join(opts), page, want), near(box, want),
          "%s %s" % (box, err))

# a PDF page as the stamp follows the same options
fgbox = write_pdf("fgbox.pdf", [(20, 10, 0, "0 0 0 rg 0 0 20 10 re f")])
for opts, page, want in cases[:4]:
    o = path("placed-pdf.pdf")
    rc, err = run("stamp", plain, fgbox, *opts, o)
    box = dark_box(render(o, page)) if rc == 0 else None
    check("PDF page %s on page %d lands at %s" % (" ".join(opts), page, want), near(box, want),
          "%s %s" % (box, err))

# --- the same placements in a new document (--new-document): the image and
# the PDF page land where document mode puts them, on the upright and the
# turned page alike
for opts, page, want in cases:
    o = path("placed-new.pdf")
    rc, err = run("stamp", plain, "--new-document", "--image", black, *opts, o)
    box = dark_box(render(o, page)) if rc == 0 else None
    check("new document: image %s on page %d lands at %s" % (" ".join(opts), page, want),
          near(box, want), "%s %s" % (box, err))
for opts, page, want in cases[:4]:
    o = path("placed-pdf-new.pdf")
    rc, err = run("stamp", plain, fgbox, "--new-document", *opts, o)
    box = dark_box(render(o, page)) if rc == 0 else None
    check("new document: PDF page %s on page %d lands at %s" % (" ".join(opts), page, want),
          near(box, want), "%s %s" % (box, err))
# a foreground page of /UserUnit 2 keeps its physical size: its 20 x 10 box
# covers 40 x 20 points of the background, in both modes, placed or not
fgunit = write_pdf("fgunit.pdf", [(20, 10, 0, "0 0 0 rg 0 0 20 10 re f", "/UserUnit 2")])
for mode in ("--document", "--new-document"):
    for opts, page, want in (([], 1, (80, 40, 120, 60)),
                             (["--position", "top-left"], 1, (0, 0, 40, 20)),
                             (["--position", "bottom-right"], 2, (60, 180, 100, 200)),
                             (["--position", "top", "--rotate", "90"], 2, (40, 0, 60, 40))):
        if not opts and mode == "--new-document":
            continue  # unplaced, a new document draws what the C functions draw
        o = path("unit.pdf")
        rc, err = run("stamp", plain, fgunit, mode, *opts, o)
        box = dark_box(render(o, page)) if rc == 0 else None
        check("%s: a /UserUnit 2 foreground %s on page %d covers %s"
              % (mode, " ".join(opts), page, want), near(box, want), "%s %s" % (box, err))
# a text stamp renders as in document mode, and pdftotext finds its variables
for opts in (["--position", "top-right"], ["--diagonal"], ["--rotate", "30", "--offset", "5,-5"]):
    for page in (1, 2):
        boxes = []
        for mode in ("--document", "--new-document"):
            o = path("text-%s.pdf" % mode)
            rc, err = run("stamp", plain, mode, "--text", "Page {page}", "--font-size", "20",
                          *opts, o)
            boxes.append(dark_box(render(o, page)) if rc == 0 else None)
        check("new document: text %s on page %d renders as in document mode (%s)"
              % (" ".join(opts), page, boxes[0]),
              boxes[0] is not None and near(boxes[1], boxes[0], 1), "%s %s" % (boxes, err))
        if opts[0] == "--position":  # turned text reads back in pieces
            check("new document: pdftotext finds 'Page %d'" % page,
                  "Page %d" % page in text_of(o, page), text_of(o, page))


# without a foreground PDF nothing stands in for it: every XObject written is
# drawn, by a name that some content's "Do" draws (qpdf --json, the streams
# decoded)
import base64
import json
import re


def unused_xobjects(pdf):
    js = json.loads(subprocess.run(["qpdf", "--json", "--json-key=qpdf",
                                    "--json-stream-data=inline", "--decode-level=generalized",
                                    pdf], capture_output=True, text=True).stdout)
    objs = js["qpdf"][1]
    drawn = set()
    for o in objs.values():
        data = o.get("stream", {}).get("data")
        if data:
            drawn.update(re.findall(rb"/([^\s/\[\]<>()]+)\s+Do\b", base64.b64decode(data)))
    used, xobjects = set(), set()

    def walk(v):
        if isinstance(v, dict):
            for k, x in v.items():
                if k == "/XObject" and isinstance(x, dict):
                    used.update(r for n, r in x.items() if n[1:].encode() in drawn)
                if k == "/SMask" and isinstance(x, str):
                    used.add(x)
                walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)
    for key, o in objs.items():
        d = o.get("stream", {}).get("dict") or o.get("value") or {}
        walk(d)
        if "stream" in o and d.get("/Subtype") in ("/Form", "/Image"):
            xobjects.add(key[4:])
    return sorted(xobjects - used), len(xobjects)


for mode in ("--document", "--new-document"):
    for stamp in (["--text", "Draft {page}"], ["--text", "Draft"], ["--image", halfred]):
        o = path("nofg.pdf")
        rc, err = run("stamp", plain, mode, *stamp, o)
        unused, count = unused_xobjects(o) if rc == 0 else (None, 0)
        check("%s %s: no unused XObject among %d" % (mode, " ".join(stamp[:1]), count),
              unused == [] and count > 0, "%s %s" % (unused, err))

# a PNG's ICC profile is written with the image in both modes: /ICCBased
SRGB = "/usr/share/color/icc/ghostscript/srgb.icc"
if os.path.exists(SRGB):
    with open(SRGB, "rb") as f:
        iccpng = write_png("icc.png", 10, 10, (200, 30, 30, 255), f.read())
    for mode in ("--document", "--new-document"):
        o = path("icc-out.pdf")
        rc, err = run("stamp", plain, mode, "--image", iccpng, o)
        js = subprocess.run(["qpdf", "--json", "--json-key=qpdf", o], capture_output=True,
                            text=True).stdout if rc == 0 else ""
        qc = subprocess.run(["qpdf", "--check", o], capture_output=True, text=True)
        check("%s: a PNG's ICC profile is an /ICCBased colour space" % mode,
              '"/ICCBased"' in js and '"/N": 3' in js and qc.returncode == 0,
              err + qc.stdout[-300:])
else:
    print("skip the ICC profile cases: %s is missing" % SRGB)

# a JPEG whose EXIF orientation 6 says "turn a quarter clockwise" is shown
# so: stored 20 x 40 with its dark corner at the bottom left, it shows 40 x 20
# with the dark corner at the top left (pdftoppm writes the JPEG)
store = write_pdf("store.pdf", [(20, 40, 0, "1 1 1 rg 0 0 20 40 re f 0 0 0 rg 0 0 10 20 re f")])
subprocess.run(["pdftoppm", "-jpeg", "-r", "72", "-singlefile", store, path("stored")],
               check=True)
with open(path("stored.jpg"), "rb") as f:
    jpeg = f.read()
tiff = b"MM\0*\0\0\0\x08" + b"\0\x01" + b"\x01\x12\0\x03\0\0\0\x01\0\x06\0\0" + b"\0\0\0\0"
app1 = b"Exif\0\0" + tiff
turned = path("turned.jpg")
with open(turned, "wb") as f:
    f.write(jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1 + jpeg[2:])
for mode in ("--document", "--new-document"):
    for page in (1, 2):
        o = path("exif.pdf")
        rc, err = run("stamp", plain, mode, "--image", turned, "--position", "top-left", o)
        box = dark_box(render(o, page)) if rc == 0 else None
        check("%s: an EXIF-turned JPEG shows upright on page %d" % (mode, page),
              near(box, (0, 0, 20, 10)), "%s %s" % (box, err))

greypage = write_pdf("greypage.pdf", [(100, 100, 0, "0.5 0.5 0.5 rg 0 0 100 100 re f")])
o = path("blend-pdf.pdf")
rc, err = run("stamp", red, greypage, "--blend", "multiply", o)
px = render(o, 1)[2][50][50] if rc == 0 else None
check("a PDF page stamped with multiply gives dark red",
      px is not None and px[0] > 100 and px[1] < 10 and px[2] < 10, "%s %s" % (px, err))

# diagonal: a long bar along the diagonal of the upright page fills the
# bottom-left and top-right corners' directions, not the others
o = path("diag.pdf")
bar = write_png("bar.png", 150, 6, (0, 0, 0, 255))
rc, err = run("stamp", plain, "--image", bar, "--diagonal", o)
w, h, rows = render(o, 1) if rc == 0 else (0, 0, [])


def dark_in(rows, x0, y0, x1, y1):
    return any(sum(rows[y][x]) < 200 for y in range(y0, y1) for x in range(x0, x1))


check("diagonal runs bottom left to top right",
      rc == 0 and dark_in(rows, 150, 10, 175, 35) and dark_in(rows, 25, 65, 50, 90)
      and not dark_in(rows, 20, 5, 50, 30) and not dark_in(rows, 150, 70, 180, 95), err)

# tiling: copies across the whole page, its corners included
o = path("tile.pdf")
rc, err = run("stamp", plain, "--image", black, "--tile", "5", o)
w, h, rows = render(o, 2) if rc == 0 else (0, 0, [])
corners = rc == 0 and all(dark_in(rows, x, y, x + 25, y + 15)
                          for x, y in ((0, 0), (75, 0), (0, 185), (75, 185), (40, 95)))
check("tiles cover the turned page", corners, err)

# multiply: grey over red gives dark red; normal gives grey
for blend, want in (("multiply", (128, 0, 0)), ("normal", (128, 128, 128))):
    o = path("blend.pdf")
    rc, err = run("stamp", red, "--image", grey, "--blend", blend, o)
    px = render(o, 1)[2][50][50] if rc == 0 else None
    check("blend %s gives %s" % (blend, want),
          px is not None and all(abs(a - b) <= 3 for a, b in zip(px, want)), "%s %s" % (px, err))

# PNG alpha: half-transparent red over a white page
o = path("alpha.pdf")
rc, err = run("stamp", plain, "--image", halfred, "--position", "left", o)
px = render(o, 1)[2][50][50] if rc == 0 else None
check("PNG alpha blends over the page",
      px is not None and abs(px[0] - 255) <= 3 and abs(px[1] - 127) <= 4, "%s %s" % (px, err))

# the text measured as the stamp lays it out: Helvetica's A B C are 667 667 722
p = subprocess.run([VELLIX, "measure", "--text", "ABC", "--font", "Helvetica", "--font-size",
                    "10"], capture_output=True, text=True)
check("measure prints the width", p.returncode == 0 and "width 20.56\n" in p.stdout,
      p.stdout + p.stderr)

# bad input: exit status 1 or 2 and a message that says what is wrong
notimg = path("notimage.png")
with open(notimg, "w") as f:
    f.write("hello")
bad = [
    (["--text", "x", "--font", "/nonexistent/font.ttf"], 1, "cannot open font file"),
    (["--text", "\u0916"], 1, "has no glyph for U+0916 and no fallback"),
    (["--image", notimg], 1, "is not a PNG or JPEG image"),
    (["--text", "x", "--color", "purpleish"], 2, "bad colour 'purpleish'"),
    (["--text", "x", "--position", "upwards"], 2, "upwards"),
    (["--text", "x", "--image", black], 1, "not both"),
]
for opts, want_rc, want in bad:
    rc, err = run("stamp", plain, *opts, path("bad.pdf"))
    check("%s fails: %s" % (" ".join(opts), want), rc == want_rc and want in err,
          "rc %d: %s" % (rc, err))

# PDF/A: the standard font embedded, the output intents kept; PDF/A-1 takes
# no transparency
def xmp(part):
    x = ('<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/'
         '22-rdf-syntax-ns#"><rdf:Description rdf:about="" xmlns:pdfaid="http://www.aiim.org/'
         'pdfa/ns/id/" pdfaid:part="%d" pdfaid:conformance="B"/></rdf:RDF></x:xmpmeta>' % part)
    return "<< /Type /Metadata /Subtype /XML /Length %d >>\nstream\n%s\nendstream" % (len(x), x)


for part in (1, 2):
    pdfa = write_pdf("pdfa%d.pdf" % part, [(200, 100, 0, "")],
                     "/Metadata 5 0 R /OutputIntents [6 0 R]",
                     [xmp(part), "<< /Type /OutputIntent /S /GTS_PDFA1 >>"])
    o = path("pdfa-out.pdf")
    rc, err = run("stamp", pdfa, "--text", "Archived", "--font", "Times-Roman", o)
    fonts = subprocess.run(["pdffonts", o], capture_output=True, text=True).stdout
    line = [l for l in fonts.splitlines() if "Nimbus" in l or "Times" in l]
    check("PDF/A-%d: the standard font is embedded" % part,
          rc == 0 and len(line) == 1 and " yes " in line[0], fonts + err)
    js = subprocess.run(["qpdf", "--json", "--json-key=qpdf", o], capture_output=True,
                        text=True).stdout
    check("PDF/A-%d: the output intents are kept" % part, "/GTS_PDFA1" in js, js[:300])
    rc, err = run("stamp", pdfa, "--text", "Archived", "--opacity", "0.5", o)
    if part == 1:
        check("PDF/A-1 refuses an opacity", rc == 1 and "PDF/A-1" in err and "transparency" in err,
              err)
    else:
        check("PDF/A-2 takes an opacity", rc == 0, err)
rc, err = run("stamp", path("pdfa1.pdf"), "--image", black, "--blend", "multiply", path("x.pdf"))
check("PDF/A-1 refuses a blend mode", rc == 1 and "a blend mode" in err, err)

# a tagged background: the stamp is an artifact
tagged = write_pdf("tagged.pdf", [(200, 100, 0, "")], "/MarkInfo << /Marked true >>")
o = path("tagged-out.pdf")
rc, err = run("stamp", tagged, "--text", "Draft", "--no-compress", o)
with open(o, "rb") as f:
    raw = f.read()
check("a tagged background gets the stamp as an artifact",
      rc == 0 and b"/Artifact << /Type /Pagination /Subtype /Watermark >> BDC" in raw, err)

# a batch manifest: a text stamp without a foreground, its column checked as
# the command line's option is
with open(path("jobs.csv"), "w") as f:
    f.write("job,bg,fg,out,text,position\nstamp,plain.pdf,,batch-out.pdf,Batch {page},top\n")
rc, err = run("batch", "-q", path("jobs.csv"))
check("a manifest's text stamp needs no fg",
      rc == 0 and "Batch 2" in text_of(path("batch-out.pdf"), 2), err)
with open(path("bad.csv"), "w") as f:
    f.write("job,bg,fg,out,text,position\nstamp,plain.pdf,,b.pdf,x,upwards\n")
rc, err = run("batch", path("bad.csv"))
check("a manifest's bad position is refused", rc == 2 and "position: 'upwards'" in err, err)
with open(path("nofg.csv"), "w") as f:
    f.write("job,bg,fg,out\nstamp,plain.pdf,,b.pdf\n")
rc, err = run("batch", path("nofg.csv"))
check("a manifest's stamp without fg nor text is refused", rc == 2 and "column fg" in err, err)

import shutil
shutil.rmtree(TMP, ignore_errors=True)
passed = sum(results)
print("%d passed, %d failed" % (passed, len(results) - passed))
sys.exit(0 if passed == len(results) else 1)
