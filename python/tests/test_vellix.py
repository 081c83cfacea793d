"""Tests of the vellix Python package and its extension module; run with
python3 -m unittest, with the package tree of a build on PYTHONPATH (CTest's
python_binding test sets it to the one just built).

The PDF files are made by the tests.  What the outputs hold is read through
qpdf's JSON (decoded, so that the checks do not depend on compression); the
tests that need it are skipped when qpdf is missing.
"""

import base64
import contextlib
import errno
import inspect
import json
import math
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
import zlib

import vellix
from vellix import _vellix

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]
QPDF = shutil.which("qpdf")


def object_text(data):
    """The text of a PDF file we wrote with the objects of its object
    streams (compressed output) added, for the checks that look at the
    objects themselves."""
    parts = [data]
    for m in re.finditer(rb"/Type /ObjStm /N \d+ /First \d+ /Filter /FlateDecode /Length (\d+) >>\nstream\n",
                         data):
        parts.append(zlib.decompress(data[m.end():m.end() + int(m.group(1))]))
    return b"\n".join(parts)


def pdf_header_ok(data):
    """A file we wrote starts with the version its objects need: 1.5 with
    object streams (compressed output), 1.4 without."""
    packed = b"/Type /ObjStm" in data
    return data.startswith(b"%PDF-1.5\n" if packed else b"%PDF-1.4\n")

# Features of the job core that these tests check before the core has them.
# While a feature is listed, a failed check of it makes its test skipped
# (with the failure as the reason) instead of failed; take the name out once
# the core has it, so that the tests guard it from then on.
CORE_PENDING = set()


@contextlib.contextmanager
def core_feature(name):
    """Runs the checks of a core feature; see CORE_PENDING."""
    try:
        yield
    except AssertionError as e:
        if name not in CORE_PENDING:
            raise
        raise unittest.SkipTest("waits for the core's %s: %s" % (name, e)) from None


def pdf_file(objs):
    """A PDF of the given object bodies (object 1 first), with a correct
    cross-reference table; object 1 is the catalog."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for n, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (n, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return bytes(out)


def stream(data, extra=b""):
    return b"<< /Length %d%s >>\nstream\n%s\nendstream" % (len(data), extra, data)


def make_pdf(pages, width=612, height=792, mark=1000, filler=0):
    """A document of `pages` pages of width x height.  Page i (from 1)
    draws a square whose x coordinate is mark + i, so that the page can be
    recognised wherever its content ends up; filler adds that many bytes of
    further drawing to each page, compressed."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b""]
    kids = []
    for i in range(1, pages + 1):
        num = 1 + 2 * i
        kids.append(b"%d 0 R" % num)
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents %d 0 R"
                    b" /Resources << >> >>" % (width, height, num + 1))
        data = b"0 0 1 rg %d 10 5 5 re f\n" % (mark + i)
        if filler:
            line = b"%d %d m %d %d l S\n" % (i, i, mark, i)
            data += line * (filler // len(line))
            objs.append(stream(zlib.compress(data), b" /Filter /FlateDecode"))
        else:
            objs.append(stream(data))
    objs[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(kids), pages)
    return pdf_file(objs)


def make_damaged_pdf(mark=2000):
    """Two pages (marks mark + 1 and mark + 2) with damage that a job can
    step over: the page tree counts 4 pages, page 1 names a missing image
    and a font object that cannot be read, page 2's content is marked as
    Flate data but is none."""
    return pdf_file([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 4 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources << /XObject << /Im1 40 0 R >> /Font << /F1 7 0 R >> >> >>",
        stream(b"0 0 1 rg %d 10 5 5 re f /Im1 Do\n" % (mark + 1)),
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R"
        b" /Resources << >> >>",
        stream(b"this is no deflate data at all", b" /Filter /FlateDecode"),
        b"<< /Type /Font /Subtype [ 1 2 ",
    ])


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vellix-py-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    # --- the output, as qpdf reads it

    def need_qpdf(self):
        if not QPDF:
            self.skipTest("qpdf is not installed")

    def as_file(self, pdf):
        """A path holding pdf (bytes), or pdf itself when it is a path."""
        if isinstance(pdf, (bytes, bytearray)):
            return self.write("inspect-%d.pdf" % id(pdf), pdf)
        return pdf

    def check_pdf(self, pdf, pages, damaged_input=False):
        """qpdf --check passes and counts `pages` pages (pdf: bytes or a
        path).  With damaged_input qpdf's warnings are allowed (its exit
        status 3), not its errors: the job copies what it cannot read as it
        is."""
        data = pdf if isinstance(pdf, bytes) else self.read(pdf)
        self.assertTrue(pdf_header_ok(data), data[:20])
        if not QPDF:
            self.assertIn(b"/Count %d " % pages, object_text(data))
            return
        path = self.as_file(pdf)
        text = dict(capture_output=True, encoding="utf-8", errors="replace")
        r = subprocess.run([QPDF, "--check", path], **text)
        self.assertIn(r.returncode, (0, 3) if damaged_input else (0,), r.stdout + r.stderr)
        r = subprocess.run([QPDF, "--show-npages", path], **text)
        self.assertEqual(r.stdout, "%d\n" % pages)

    def qpdf_json(self, pdf, decode):
        self.need_qpdf()
        args = [QPDF, "--json=2", "--json-key=pages", "--json-key=qpdf"]
        if decode:
            args += ["--decode-level=generalized", "--json-stream-data=inline"]
        else:
            args += ["--decode-level=none", "--json-stream-data=none"]
        r = subprocess.run(args + [self.as_file(pdf)], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def pages_of(self, pdf):
        """Each output page as a dict: bg and fg, the marks of the pages its
        /Bg and /Fg forms draw (None when it has none); content, its decoded
        content; ca, the foreground's /ca (None when opaque); size."""
        j = self.qpdf_json(pdf, decode=True)
        objs = j["qpdf"][1]

        def resolve(v):
            if isinstance(v, str) and re.fullmatch(r"\d+ \d+ R", v):
                return objs["obj:" + v].get("value", objs["obj:" + v])
            return v

        def data(ref):
            return base64.b64decode(objs["obj:" + ref]["stream"]["data"])

        def mark(ref):
            if ref is None:
                return None
            m = re.search(rb"(\d+) 10 5 5 re", data(ref))
            return int(m.group(1)) if m else "unmarked"

        out = []
        for p in j["pages"]:
            page = resolve(p["object"])
            res = resolve(page.get("/Resources", {}))
            xobj = resolve(res.get("/XObject", {}))
            gs = resolve(resolve(res.get("/ExtGState", {})).get("/GSovl"))
            out.append({
                "bg": mark(xobj.get("/Bg")),
                "fg": mark(xobj.get("/Fg")),
                "content": b"".join(data(c) for c in p["contents"]).decode("latin-1"),
                "ca": None if gs is None else (float(gs["/ca"]), float(gs["/CA"])),
                "size": [float(v) for v in resolve(page["/MediaBox"])[2:]],
            })
        return out

    def filters_of(self, pdf):
        """(the /Filter of each page's content streams, that of each form
        the pages draw), as stored."""
        j = self.qpdf_json(pdf, decode=False)
        objs = j["qpdf"][1]
        contents, forms = [], []
        for p in j["pages"]:
            for c in p["contents"]:
                contents.append(objs["obj:" + c]["stream"]["dict"].get("/Filter"))
            page = objs["obj:" + p["object"]]["value"]
            for ref in page["/Resources"]["/XObject"].values():
                forms.append(objs["obj:" + ref]["stream"]["dict"].get("/Filter"))
        return contents, forms


def drawn_first(page):
    """'fg' or 'bg': which form the page's content draws first."""
    c = page["content"]
    if "/Fg Do" not in c or "/Bg Do" not in c:
        return None
    return "fg" if c.index("/Fg Do") < c.index("/Bg Do") else "bg"


def fg_matrix(page):
    """The numbers of the cm before /Fg Do: [a, b, c, d, e, f]."""
    m = re.search(r"(\S+) (\S+) (\S+) (\S+) (\S+) (\S+) cm (?:/GSovl gs )?/Fg Do", page["content"])
    return [float(v) for v in m.groups()]


def new_document(func):
    """func (vellix.merge or vellix.stamp) writing a new document."""
    return lambda *args, **kwargs: func(*args, document=False, **kwargs)


class ApiTest(unittest.TestCase):
    def test_signatures(self):
        kw = inspect.Parameter.KEYWORD_ONLY
        pos = inspect.Parameter.POSITIONAL_OR_KEYWORD
        common = [("document", True), ("incremental", False), ("underlay", False),
                  ("opacity", 1.0), ("pages", None), ("fg_pages", None)]
        tail = [("fit", "shrink"), ("compress", True), ("recover_pages", True),
                ("encrypted", True), ("password", None), ("fg_password", None),
                ("decrypt", False), ("strict", False),
                ("annotations", True),
                ("links", True), ("outline", True), ("info", True), ("optional_content", True),
                ("text", None), ("font", None), ("font_size", 12.0), ("color", None),
                ("text_outline", False), ("align", "centre"), ("first_number", None),
                ("image", None), ("position", None), ("offset", None), ("rotate", None),
                ("diagonal", False), ("scale", None), ("width", None), ("height", None),
                ("tile", None), ("blend", None)]
        want = {
            vellix.merge: common + [("repeat", False)] + tail,
            vellix.stamp: common + tail,
        }
        for func, keywords in want.items():
            with self.subTest(func=func.__name__):
                params = list(inspect.signature(func).parameters.values())
                self.assertEqual([(p.name, p.kind) for p in params[:3]],
                                 [("bg", pos), ("fg", pos), ("out", pos)])
                self.assertIsNone(params[2].default)
                self.assertEqual([(p.name, p.kind, p.default) for p in params[3:]],
                                 [(name, kw, default) for name, default in keywords])
                self.assertIs(inspect.signature(func).return_annotation, vellix.Result)

    def test_docstrings(self):
        for obj in (vellix, vellix.merge, vellix.stamp, vellix.Result, vellix.JobWarning,
                    vellix.VellixError, _vellix, _vellix.run, _vellix.check_ranges):
            with self.subTest(obj=getattr(obj, "__name__", obj)):
                self.assertGreater(len((obj.__doc__ or "").strip()), 20)

    def test_help_shows_the_signatures_as_written(self):
        import pydoc
        for func in (vellix.merge, vellix.stamp, vellix.run_many):
            with self.subTest(func=func.__name__):
                text = pydoc.render_doc(func, renderer=pydoc.plaintext)
                self.assertNotIn("ForwardRef", text)
                self.assertIn("%s(" % func.__name__, text)
        text = pydoc.render_doc(vellix.merge, renderer=pydoc.plaintext)
        self.assertIn("bg: Union[str, os.PathLike, bytes, bytearray, memoryview]", text)
        self.assertIn("opacity: float = 1.0", text)

    def test_version_is_the_project_version(self):
        text = (SOURCE_ROOT / "CMakeLists.txt").read_text()
        version = re.search(r"project\(vellix VERSION ([0-9.]+)", text).group(1)
        self.assertEqual(vellix.__version__, version)
        self.assertEqual(_vellix.__version__, version)

    def test_type_information_ships_with_the_package(self):
        here = pathlib.Path(vellix.__file__).parent
        self.assertTrue((here / "py.typed").is_file())
        stub = (here / "_vellix.pyi").read_text()
        for name in ("def run(", "def check_ranges(", "__version__: str"):
            self.assertIn(name, stub)

    def test_the_module_needs_no_shared_library(self):
        readelf = shutil.which("readelf")
        if not readelf:
            self.skipTest("readelf is not installed")
        r = subprocess.run([readelf, "-d", _vellix.__file__], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*?)\]", r.stdout)
        self.assertTrue(needed, r.stdout)  # the C++ runtime at least
        self.assertFalse([n for n in needed if "vellix" in n], needed)

    def test_result_and_warning_objects(self):
        w = vellix.JobWarning("fg", "object 7 cannot be read")
        self.assertEqual(str(w), "fg: object 7 cannot be read")
        self.assertEqual(tuple(w), ("fg", "object 7 cannot be read"))
        r = vellix.Result(b"%PDF-1.4", [w])
        self.assertEqual((r.data, r.warnings), (b"%PDF-1.4", [w]))
        self.assertEqual(repr(r), "Result(data=<8 bytes>, warnings=[JobWarning(input='fg', "
                                  "text='object 7 cannot be read')])")
        self.assertEqual(repr(vellix.Result(None, [])), "Result(data=None, warnings=[])")
        e = vellix.VellixError("cannot open a.pdf", errno.ENOENT, [w])
        self.assertEqual((str(e), e.message, e.errno, e.reason, e.warnings),
                         ("cannot open a.pdf: " + os.strerror(errno.ENOENT), "cannot open a.pdf",
                          errno.ENOENT, os.strerror(errno.ENOENT), [w]))
        e = vellix.VellixError("out of memory")
        self.assertEqual((e.errno, e.reason, e.warnings), (None, None, []))


class ResultTest(unittest.TestCase):
    """How the package turns what the module returns into a Result or a
    VellixError, with the module's run() replaced by one that returns
    given values (the core's own warnings are tested in JobTest)."""

    def run_with(self, returned, **kwargs):
        calls = []

        def fake_run(**desc):
            calls.append(desc)
            return returned

        with unittest.mock.patch.object(_vellix, "run", fake_run):
            try:
                return vellix.merge(b"bg", bytearray(b"fg"), **kwargs)
            finally:
                self.assertEqual(len(calls), 1)
                self.last_call = calls[0]

    def test_warnings_and_data(self):
        raw = [(0, b"object 7 cannot be read"), (1, b"caf\xe9 is missing"), (1, b"")]
        r = self.run_with((True, b"", 0, 0, raw, b"%PDF-1.4 out"), strict=False)
        self.assertEqual(r.data, b"%PDF-1.4 out")
        self.assertEqual(r.warnings, [("bg", "object 7 cannot be read"),
                                      ("fg", "caf\udce9 is missing"), ("fg", "")])
        self.assertTrue(all(isinstance(w, vellix.JobWarning) for w in r.warnings))
        self.assertEqual((self.last_call["bg_data"], self.last_call["fg_data"]), (b"bg", b"fg"))
        self.assertEqual((self.last_call["bg_path"], self.last_call["out_path"]), (None, None))

    def test_a_failure_carries_message_reason_and_warnings(self):
        raw = [(1, b"the page tree counts 4 pages, holds 2")]
        with self.assertRaises(vellix.VellixError) as cm:
            self.run_with((False, b"write error on \xff.pdf", errno.ENOSPC, 3, raw, None),
                          strict=True)
        e = cm.exception
        self.assertEqual(e.message, "write error on \udcff.pdf")
        self.assertEqual((e.errno, e.reason), (errno.ENOSPC, os.strerror(errno.ENOSPC)))
        self.assertEqual(e.warnings, [("fg", "the page tree counts 4 pages, holds 2")])
        self.assertIs(self.last_call["options"]["strict"], True)
        # the system's error: an OSError too, of the class its errno has
        self.assertIsInstance(e, OSError)
        self.assertEqual((e.filename, e.strerror), (None, os.strerror(errno.ENOSPC)))
        self.assertEqual(str(e), "write error on \udcff.pdf: " + os.strerror(errno.ENOSPC))

    def test_what_the_package_passes_on(self):
        options = dict(document=False, incremental=False, underlay=True, opacity=0.25,
                       pages=" 2-z", fg_pages="1", repeat=True,
                       fit="both", compress=False, recover_pages=False, encrypted=False,
                       password="pw", fg_password="fg pw", decrypt=True, strict=True,
                       annotations=False, links=True,
                       outline=False, info=True)
        options.update(optional_content=False)
        self.run_with((True, b"", 0, 0, [], None), **options)
        # the text and image stamps' keywords, at their defaults
        layer_defaults = dict(text=None, font=None, font_size=12.0, color=None,
                              text_outline=False, align="centre", first_number=None,
                              image=None, position=None, offset=None, rotate=None,
                              diagonal=False, scale=None, width=None, height=None, tile=None,
                              blend=None)
        self.assertEqual(self.last_call, dict(
            bg_path=None, bg_data=b"bg", fg_path=None, fg_data=b"fg", out_path=None,
            stamp=False, options=dict(options, **layer_defaults)))
        self.run_with((True, b"", 0, 0, [], None), links=False, info=False, document=False)
        self.assertEqual([self.last_call["options"][k]
                          for k in ("annotations", "links", "outline", "info")],
                         [True, False, True, False])
        self.run_with((True, b"", 0, 0, [], None), incremental=True)
        self.assertEqual([self.last_call["options"][k] for k in ("document", "incremental")],
                         [True, True])


class LayerTest(TempDirTest):
    """Text stamps from Python: no foreground PDF, the variables filled on
    every page as pdftotext reads them, and the stamp's size beforehand."""

    @unittest.skipUnless(shutil.which("pdftotext"), "needs pdftotext")
    def test_text_stamp_without_foreground(self):
        # in document mode and in a new document alike
        for document in (True, False):
            with self.subTest(document=document):
                out = self.path("out.pdf")
                vellix.stamp(make_pdf(3), None, out, text="Page {page} of {pages}",
                             font=["Helvetica"], position="bottom", document=document)
                for page in (1, 2, 3):
                    text = subprocess.run(["pdftotext", "-f", str(page), "-l", str(page), out,
                                           "-"], capture_output=True, text=True,
                                          check=True).stdout
                    self.assertIn("Page %d of 3" % page, text)

    def test_measure_text(self):
        # Helvetica's A, B and C are 667, 667 and 722 thousandths of an em
        w, h = vellix.measure_text("ABC", font="Helvetica", font_size=10)
        self.assertAlmostEqual(w, 20.56, places=6)
        self.assertGreater(h, 9)
        w2, _ = vellix.measure_text("ABC\nABCABC", font_size=10)
        self.assertAlmostEqual(w2, 2 * w, places=6)
        with self.assertRaisesRegex(ValueError, "cannot open font file"):
            vellix.measure_text("x", font="/nonexistent/font.ttf")
        with self.assertRaisesRegex(ValueError, "position: 'upwards'"):
            vellix.stamp(make_pdf(1), None, self.path("o.pdf"), text="x", position="upwards")


class ArgumentTest(TempDirTest):
    """Every bad argument raises before a file is touched: bg names a file
    that does not exist, so a check that came too late would show as
    VellixError, and out must not appear."""

    def test_bad_arguments(self):
        missing = self.path("missing.pdf")
        fg = make_pdf(1)
        out = self.path("out.pdf")

        class BytesPath:
            def __init__(self, raw):
                self.raw = raw

            def __fspath__(self):
                return self.raw

        merge = vellix.merge
        stamp = vellix.stamp
        # (exception, text the message must hold, call)
        cases = [
            (TypeError, "bg must be a path", lambda: merge(None, fg, out)),
            (TypeError, "bg must be a path", lambda: merge(3, fg, out)),
            (TypeError, "fg must be a path", lambda: merge(missing, object(), out)),
            (TypeError, "out must be None or a path", lambda: merge(missing, fg, 3)),
            (TypeError, "out must be None or a path", lambda: merge(missing, fg, b"o.pdf")),
            (ValueError, "out contains a NUL", lambda: merge(missing, fg, out + "\0x")),
            (ValueError, "bg contains a NUL", lambda: merge(missing + "\0", fg, out)),
            (ValueError, "fg contains a NUL", lambda: stamp(missing, BytesPath(b"f\0.pdf"), out)),
            (ValueError, "bg contains a NUL", lambda: stamp(pathlib.Path("a\0b"), fg, out)),
            (TypeError, "underlay must be True or False",
             lambda: merge(missing, fg, out, underlay=1)),
            (TypeError, "underlay must be True or False",
             lambda: stamp(missing, fg, out, underlay="yes")),
            (TypeError, "underlay must be True or False",
             lambda: merge(missing, fg, out, underlay=None)),
            (TypeError, "repeat must be True or False", lambda: merge(missing, fg, out, repeat=1)),
            (TypeError, "compress must be True or False",
             lambda: merge(missing, fg, out, compress=0)),
            (TypeError, "strict must be True or False",
             lambda: stamp(missing, fg, out, strict="no")),
            (TypeError, "annotations must be True or False",
             lambda: merge(missing, fg, out, annotations=1)),
            (TypeError, "links must be True or False", lambda: stamp(missing, fg, out, links=None)),
            (TypeError, "outline must be True or False",
             lambda: merge(missing, fg, out, outline="yes")),
            (TypeError, "info must be True or False", lambda: stamp(missing, fg, out, info=0)),
            (TypeError, "opacity must be a real number",
             lambda: merge(missing, fg, out, opacity="0.5")),
            (TypeError, "opacity must be a real number",
             lambda: merge(missing, fg, out, opacity=None)),
            (TypeError, "opacity must be a real number",
             lambda: merge(missing, fg, out, opacity=True)),
            (TypeError, "opacity must be a real number",
             lambda: stamp(missing, fg, out, opacity=0.5j)),
            (ValueError, "opacity: '-0.1' is not a number from 0 to 1",
             lambda: merge(missing, fg, out, opacity=-0.1)),
            (ValueError, "opacity: '1.5' is not a number from 0 to 1",
             lambda: stamp(missing, fg, out, opacity=1.5)),
            (ValueError, "opacity: '7' is not a number from 0 to 1",
             lambda: merge(missing, fg, out, opacity=7)),
            (ValueError, "opacity: 'nan' is not a number from 0 to 1",
             lambda: merge(missing, fg, out, opacity=float("nan"))),
            (ValueError, "opacity: 'inf' is not a number from 0 to 1",
             lambda: merge(missing, fg, out, opacity=math.inf)),
            (ValueError, "opacity: '-inf' is not a number from 0 to 1",
             lambda: stamp(missing, fg, out, opacity=-math.inf)),
            (ValueError, "' is not a number from 0 to 1",
             lambda: merge(missing, fg, out, opacity=10 ** 400)),
            (TypeError, "fit must be a str", lambda: merge(missing, fg, out, fit=1)),
            (TypeError, "fit must be a str", lambda: merge(missing, fg, out, fit=None)),
            (ValueError, "fit: 'fit' is not none, shrink or both",
             lambda: merge(missing, fg, out, fit="fit")),
            (ValueError, "fit: 'NONE' is not", lambda: stamp(missing, fg, out, fit="NONE")),
            (ValueError, "fit: '' is not", lambda: merge(missing, fg, out, fit="")),
            (TypeError, "pages must be None or a str", lambda: merge(missing, fg, out, pages=3)),
            (TypeError, "fg_pages must be None or a str",
             lambda: stamp(missing, fg, out, fg_pages=[1])),
            (ValueError, "pages: '1,3-x': '3-x': the range's end is not a page number",
             lambda: merge(missing, fg, out, pages="1,3-x")),
            (ValueError, "pages: '0': pages are counted from 1",
             lambda: stamp(missing, fg, out, pages="0")),
            (ValueError, "fg_pages: '2-': the range has no end",
             lambda: merge(missing, fg, out, fg_pages="2-")),
            (ValueError, "fg_pages: '1,,2': an empty item",
             lambda: stamp(missing, fg, out, fg_pages="1,,2")),
            (ValueError, "pages: an empty item",
             lambda: merge(missing, fg, out, pages="")),
            (ValueError, "pages: 'é': not a page number",
             lambda: merge(missing, fg, out, pages="é")),
            (ValueError, "pages: '\\ud800': not a page number",
             lambda: merge(missing, fg, out, pages="\ud800")),
            (ValueError, "pages: contains a NUL byte",
             lambda: merge(missing, fg, out, pages="1\0" "2")),
            (TypeError, "unexpected keyword argument 'repeat'",
             lambda: stamp(missing, fg, out, repeat=True)),
            (TypeError, "positional argument", lambda: merge(missing, fg, out, True)),
        ]
        for exc, text, call in cases:
            with self.subTest(text=text):
                with self.assertRaises(exc) as cm:
                    call()
                self.assertNotIsInstance(cm.exception, vellix.VellixError)
                self.assertIn(text, str(cm.exception))
                self.assertFalse(os.path.exists(out))

    def test_the_module_checks_what_it_is_given(self):
        # the package sorts out the files; the module checks the options
        # through the core's table, and never runs a job on arguments it
        # cannot pass on whole
        pdf = make_pdf(1)
        good = dict(bg_path=None, bg_data=pdf, fg_path=None, fg_data=pdf, out_path=None,
                    stamp=False, options={})
        ok, message, os_error, os_file, warnings, data = _vellix.run(**good)
        self.assertEqual((ok, message, os_error, os_file, warnings), (True, b"", 0, 0, []))
        self.assertTrue(data.startswith(b"%PDF-1.5\n"))  # compressed: object streams
        ok, _, _, _, _, data = _vellix.run(**dict(good, options=dict(compress=False)))
        self.assertTrue(data.startswith(b"%PDF-1.4\n"))
        cases = [
            (ValueError, "bg: give either a path or the content", dict(bg_path=b"a.pdf")),
            (ValueError, "fg: give either a path or the content", dict(fg_data=None)),
            (TypeError, "bg content must be bytes", dict(bg_data=bytearray(pdf))),
            (TypeError, "out must be bytes or None", dict(out_path="o.pdf")),
            (ValueError, "out contains a NUL byte", dict(out_path=b"o\0.pdf")),
            (ValueError, "pages: contains a NUL byte", dict(options=dict(pages="1\0"))),
            (TypeError, "fg_pages must be None or a str", dict(options=dict(fg_pages=b"1"))),
            (ValueError, "fit: 'big' is not none, shrink or both", dict(options=dict(fit="big"))),
            (TypeError, "fit must be a str", dict(options=dict(fit=2))),
            (TypeError, "unknown job options: colour, size",
             dict(options=dict(size=1, colour="red"))),
            (TypeError, "options must be a dict", dict(options=[("fit", "none")])),
            (ValueError, "repeat: works with merge only",
             dict(stamp=True, options=dict(repeat=True))),
        ]
        for exc, text, change in cases:
            with self.subTest(text=text):
                with self.assertRaises(exc) as cm:
                    _vellix.run(**dict(good, **change))
                self.assertIn(text, str(cm.exception))
        self.assertIsNone(_vellix.check_ranges(b" 1 - 3 , 7,10-z, Z"))
        self.assertEqual(_vellix.check_ranges(b"1-2-3"),
                         b"'1-2-3': the range's end is not a page number")
        with self.assertRaises(ValueError):
            _vellix.check_ranges(b"1\0")

    def test_the_options_come_from_the_core(self):
        # the keywords of merge and stamp are the table's, with its defaults
        table = _vellix.options()
        names = [o["name"] for o in table]
        self.assertEqual(names[:3], ["document", "incremental", "underlay"])
        for func in (vellix.merge, vellix.stamp):
            params = inspect.signature(func).parameters
            want = [n for n in names if not (func is vellix.stamp and n == "repeat")]
            self.assertEqual(list(params)[3:], want)
            for o in table:
                if o["name"] in params:
                    self.assertEqual(params[o["name"]].default, o["default"], o["name"])
                    self.assertIn(o["help"].split()[1], func.__doc__, o["name"])


class ErrorTest(TempDirTest):
    def test_failed_jobs_raise_the_library_message_and_reason(self):
        fg = self.write("fg.pdf", make_pdf(1))
        bg = self.write("bg.pdf", make_pdf(2))
        notes = self.write("notes.txt", b"no PDF in here\n")
        out = self.path("out.pdf")
        missing = self.path("missing.pdf")
        merge, stamp = vellix.merge, vellix.stamp
        # (call, message, reason); out must not appear
        cases = [
            (lambda: merge(missing, fg, out), "cannot open " + missing,
             "No such file or directory"),
            (lambda: merge(missing, fg, out, underlay=True, opacity=0.5),
             "cannot open " + missing, "No such file or directory"),
            (lambda: stamp(missing, fg, out), "cannot open " + missing,
             "No such file or directory"),
            (lambda: stamp(bg, missing, out, underlay=True), "cannot open " + missing,
             "No such file or directory"),
            (lambda: merge(pathlib.Path(missing), fg), "cannot open " + missing,
             "No such file or directory"),
            (lambda: stamp(bg, notes, out), "no PDF objects found \u2014 not a PDF: " + notes,
             None),
            (lambda: merge(self.dir, fg, out), "read error on " + self.dir, "Is a directory"),
            (lambda: merge(b"", fg, out), "empty input file: <bg>", None),
            (lambda: merge(bg, b"%PDF-1.4 nothing", out),
             "no PDF objects found \u2014 not a PDF: <fg>", None),
            (lambda: stamp(bg, bytearray(b"no PDF")), "no PDF objects found \u2014 not a PDF: <fg>",
             None),
            # a new document: document mode does not yet name the output in its
            # failures (see test_document_mode_names_the_output_it_cannot_write)
            (lambda: merge(bg, fg, self.path("no/such/dir.pdf"), document=False),
             "cannot open %s for writing" % self.path("no/such/dir.pdf"),
             "No such file or directory"),
            (lambda: merge(bg, fg, self.dir, document=False),
             "cannot open %s for writing" % self.dir, "Is a directory"),
            (lambda: merge(bg, fg, out, pages="3"),
             "pages: '3': the background has 2 pages; page 3 does not exist", None),
            (lambda: stamp(bg, fg, out, fg_pages="1,2"),
             "fg_pages: '1,2': the foreground has 1 page; page 2 does not exist", None),
        ]
        for call, message, reason in cases:
            with self.subTest(message=message):
                with self.assertRaises(vellix.VellixError) as cm:
                    call()
                e = cm.exception
                # str(e) holds the reason, as the command line prints it
                self.assertEqual((str(e), e.message, e.reason),
                                 (message + (": " + reason if reason else ""), message, reason))
                self.assertEqual(e.errno, None if reason is None else
                                 {"No such file or directory": errno.ENOENT,
                                  "Is a directory": errno.EISDIR}[reason])
                # a system error is the OSError of its errno, the file named
                kind = {None: None, "No such file or directory": FileNotFoundError,
                        "Is a directory": IsADirectoryError}[reason]
                self.assertEqual(isinstance(e, OSError), kind is not None)
                if kind:
                    self.assertIsInstance(e, kind)
                    self.assertIsInstance(e, vellix.VellixOSError)
                    self.assertEqual(e.strerror, reason)
                    self.assertIn(os.fspath(e.filename), message)
                self.assertEqual(e.warnings, [])
                self.assertFalse(os.path.exists(out))

    def test_failures_say_what_failed(self):
        fg = self.write("fg.pdf", make_pdf(1))
        out = self.path("out.pdf")
        million = pdf_file([b"<< /Type /Catalog /Pages 2 0 R >>",
                            b"<< /Type /Pages /Kids [" + b"3 0 R " * 1000001 +
                            b"] /Count 1000001 >>",
                            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 99 99] >>"])
        bad = pdf_file([b"<< /Type /Catalog /Pages 2 0 R >>",
                        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 99 99] /Contents 4 0 R >>",
                        stream(b"not deflate data", b" /Filter /FlateDecode")])
        # (call, message, warnings)
        cases = [
            (lambda: vellix.stamp(million, fg, out),
             "the output would have 1000001 pages: vellix writes at most 1000000", 0),
            (lambda: vellix.merge(fg, million, out, document=False),
             "the output would have 1000001 pages: vellix writes at most 1000000", 0),
            (lambda: vellix.stamp(bad, fg, out, strict=True),
             "strict: <bg>: content stream 4 of page 1 cannot be decoded: its compressed data "
             "is damaged", 1),
        ]
        for call, message, warnings in cases:
            with self.subTest(message=message):
                with self.assertRaises(vellix.VellixError) as cm:
                    call()
                e = cm.exception
                self.assertEqual((str(e), e.message, e.errno), (message, message, None))
                self.assertEqual(len(e.warnings), warnings)
                self.assertFalse(os.path.exists(out))

    def test_document_mode_names_the_output_it_cannot_write(self):
        bg = self.write("bg.pdf", make_pdf(2))
        fg = self.write("fg.pdf", make_pdf(1))
        target = self.path("no/such/dir.pdf")
        with self.assertRaises(FileNotFoundError) as cm:
            vellix.merge(bg, fg, target)
        e = cm.exception
        self.assertEqual((e.message, e.reason),
                         ("cannot open %s for writing" % target, "No such file or directory"))
        self.assertEqual(e.filename, target)

    def test_a_name_that_is_no_utf8_comes_back_as_given(self):
        fg = self.write("fg.pdf", make_pdf(1))
        odd = os.fsdecode(os.fsencode(self.dir) + b"/caf\xe9.pdf")  # 'caf\udce9.pdf'
        with self.assertRaises(vellix.VellixError) as cm:
            vellix.merge(odd, fg, self.path("out.pdf"))
        self.assertEqual(cm.exception.message, "cannot open " + odd)
        # and such a file can be read and written
        good = self.write("bg.pdf", make_pdf(2))
        os.rename(good, os.fsencode(odd))
        out = os.fsdecode(os.fsencode(self.dir) + b"/\xff.pdf")
        self.assertIsNone(vellix.merge(odd, fg, out).data)
        self.check_pdf(out, 2)

    def test_a_failed_job_leaves_an_existing_output_as_it_was(self):
        out = self.write("out.pdf", b"old")
        with self.assertRaises(vellix.VellixError):
            vellix.merge(make_pdf(1), b"not a PDF", out)
        self.assertEqual(self.read(out), b"old")


class JobTest(TempDirTest):
    """Successful jobs and what their outputs hold."""

    def setUp(self):
        super().setUp()
        self.bg_pdf = make_pdf(5, 612, 792, mark=1000)
        self.fg_pdf = make_pdf(3, 595, 842, mark=2000)
        self.bg = self.write("bg.pdf", self.bg_pdf)
        self.fg = self.write("fg.pdf", self.fg_pdf)
        self.out = self.path("out.pdf")

    def test_inputs_as_paths_and_as_bytes_give_the_same_output(self):
        want = vellix.merge(self.bg, self.fg).data
        self.check_pdf(want, 5)

        class BytesPath:
            def __fspath__(self_):
                return os.fsencode(self.fg)

        inputs = [
            (pathlib.Path(self.bg), BytesPath()),
            (self.bg_pdf, self.fg),
            (self.bg, self.fg_pdf),
            (bytearray(self.bg_pdf), memoryview(self.fg_pdf)),
            (memoryview(b"xx" + self.bg_pdf)[2:], bytearray(self.fg_pdf)),
        ]
        for i, (bg, fg) in enumerate(inputs):
            with self.subTest(case=i):
                r = vellix.merge(bg, fg)
                self.assertIsInstance(r, vellix.Result)
                self.assertIsInstance(r.data, bytes)
                self.assertEqual(r.data, want)
                self.assertEqual(r.warnings, [])

    def test_content_in_memory_is_copied_and_released(self):
        bg, fg = bytearray(self.bg_pdf), bytearray(self.fg_pdf)
        view = memoryview(fg)
        want = vellix.merge(self.bg, self.fg).data
        self.assertEqual(vellix.merge(bg, view).data, want)
        view.release()
        for ba in (bg, fg):
            ba.extend(b"\n")  # a buffer still exported would forbid this
            ba[:4] = b"junk"
        self.assertEqual(vellix.merge(self.bg_pdf, self.fg_pdf).data, want)

    def test_output_to_a_file(self):
        want = vellix.stamp(self.bg, self.fg).data
        for out in (self.out, pathlib.Path(self.path("out2.pdf"))):
            with self.subTest(out=out):
                r = vellix.stamp(self.bg, self.fg, out)
                self.assertIsNone(r.data)
                self.assertEqual(r.warnings, [])
                self.check_pdf(out, 5)
                self.assertEqual(self.read(out), want)

    def test_success_replaces_an_existing_output(self):
        self.write("out.pdf", b"old")
        vellix.merge(pathlib.Path(self.bg), self.fg, pathlib.Path(self.out))
        self.check_pdf(self.out, 5)

    # The tests below read the new document's /Bg and /Fg forms:
    # document=False (document mode: DocumentModeTest).

    def test_modes_and_opacity(self):
        merge, stamp = new_document(vellix.merge), new_document(vellix.stamp)
        bg, fg = self.bg, self.fg
        # (call, output pages, form drawn first where both are, (ca, CA) or None)
        cases = [
            (lambda: merge(bg, fg), 5, "bg", None),
            (lambda: merge(bg, fg, underlay=True), 5, "fg", None),
            (lambda: merge(bg, fg, opacity=0.5), 5, "bg", (0.5, 0.5)),
            (lambda: merge(bg, fg, underlay=True, opacity=0), 5, "fg", (0.0, 0.0)),
            (lambda: merge(bg, fg, opacity=1), 5, "bg", None),
            (lambda: merge(bg, fg, opacity=0.9995), 5, "bg", None),  # drawn opaque
            (lambda: merge(bg, fg, opacity=0.25), 5, "bg", (0.25, 0.25)),
            (lambda: stamp(bg, fg), 5, "bg", None),
            (lambda: stamp(bg, fg, underlay=True), 5, "fg", None),
            (lambda: stamp(bg, fg, opacity=0.75), 5, "bg", (0.75, 0.75)),
            (lambda: stamp(bg, fg, underlay=True, opacity=0.5), 5, "fg", (0.5, 0.5)),
        ]
        for i, (call, count, first, ca) in enumerate(cases):
            with self.subTest(case=i):
                pdf = call().data
                self.check_pdf(pdf, count)
                for page in self.pages_of(pdf):
                    if page["fg"] is None:
                        self.assertIsNone(page["ca"])
                        continue
                    self.assertEqual(drawn_first(page), first, page["content"])
                    self.assertEqual(page["ca"], ca)
                    self.assertEqual("/GSovl gs" in page["content"], ca is not None)

    def test_page_selections(self):
        merge, stamp = new_document(vellix.merge), new_document(vellix.stamp)
        bg, fg = self.bg, self.fg  # marks 1001-1005 and 2001-2003
        # (call, [(bg mark, fg mark) for each output page])
        cases = [
            (lambda: merge(bg, fg),
             [(1001, 2001), (1002, 2002), (1003, 2003), (1004, None), (1005, None)]),
            (lambda: merge(bg, fg, repeat=True),
             [(1001, 2001), (1002, 2002), (1003, 2003), (1004, 2001), (1005, 2002)]),
            (lambda: merge(bg, fg, pages="2-3"), [(1002, 2001), (1003, 2002), (None, 2003)]),
            (lambda: merge(bg, fg, pages="z-4", fg_pages="3,1"), [(1005, 2003), (1004, 2001)]),
            (lambda: merge(bg, fg, fg_pages="2", repeat=True), [(1000 + i, 2002) for i in range(1, 6)]),
            (lambda: merge(bg, fg, pages=" 1 , 1 ", fg_pages="3-1"),
             [(1001, 2003), (1001, 2002), (None, 2001)]),
            (lambda: merge(bg, fg, pages="1-2", repeat=True),
             [(1001, 2001), (1002, 2002), (None, 2003)]),
            (lambda: stamp(bg, fg), [(1000 + i, 2001) for i in range(1, 6)]),
            (lambda: stamp(bg, fg, fg_pages="z"), [(1000 + i, 2003) for i in range(1, 6)]),
            (lambda: stamp(bg, fg, pages="4-z,1", fg_pages="2-3"),
             [(1004, 2002), (1005, 2002), (1001, 2002)]),
        ]
        for i, (call, want) in enumerate(cases):
            with self.subTest(case=i):
                pdf = call().data
                self.check_pdf(pdf, len(want))
                self.assertEqual([(p["bg"], p["fg"]) for p in self.pages_of(pdf)], want)

    def test_fit(self):
        big = make_pdf(1, 1224, 1584, mark=3000)  # twice the background's size
        small = make_pdf(1, 306, 396, mark=4000)  # half of it
        # (fg, fit, stamp, scale of the foreground); the background is never scaled
        cases = [
            (big, "none", False, 1), (big, "shrink", False, 0.5), (big, "both", False, 0.5),
            (small, "none", False, 1), (small, "shrink", False, 1), (small, "both", False, 2),
            (big, "shrink", True, 0.5), (small, "both", True, 2), (small, "none", True, 1),
        ]
        for fg, fit, is_stamp, scale in cases:
            with self.subTest(fg=len(fg), fit=fit, stamp=is_stamp):
                func = vellix.stamp if is_stamp else vellix.merge
                pdf = func(self.bg, fg, fit=fit, pages="1", document=False).data
                self.check_pdf(pdf, 1)
                page, = self.pages_of(pdf)
                self.assertEqual(page["size"], [612, 792])
                a, b, c, d, e, f = fg_matrix(page)
                self.assertEqual((a, b, c, d), (scale, 0, 0, scale), page["content"])
                # centred on the page
                w, h = {big: (1224, 1584), small: (306, 396)}[fg]
                self.assertAlmostEqual(e, (612 - scale * w) / 2, places=3)
                self.assertAlmostEqual(f, (792 - scale * h) / 2, places=3)
                self.assertIn("q 1 0 0 1 0 0 cm /Bg Do Q", page["content"])

    def test_compress(self):
        plain = vellix.merge(self.bg, self.fg, compress=False, document=False).data
        # compress=True is the default
        packed = vellix.merge(self.bg, self.fg, document=False).data
        self.check_pdf(plain, 5)
        self.check_pdf(packed, 5)
        # the same pages either way
        self.assertEqual(self.pages_of(plain), self.pages_of(packed))
        contents, forms = self.filters_of(plain)
        self.assertEqual(len(contents), 5)
        self.assertEqual(len(forms), 8)
        self.assertEqual(set(contents) | set(forms), {None})
        with core_feature("compress"):
            contents, forms = self.filters_of(packed)
            self.assertEqual(set(contents), {"/FlateDecode"})
            self.assertEqual(set(forms), {"/FlateDecode"})
        # large content takes far less room compressed
        big = make_pdf(3, filler=20000)
        self.assertLess(len(vellix.merge(big, self.fg, document=False).data) * 3,
                        len(vellix.merge(big, self.fg, compress=False, document=False).data))

    def test_what_is_kept_besides_the_pages(self):
        # what a new document keeps: a page with a text field drawn by its
        # appearance, a link to a web address, an outline item for the page
        # and a title
        field = b"BT /Helv 12 Tf 2 6 Td (Jane Doe) Tj ET"
        doc = pdf_file([
            b"<< /Type /Catalog /Pages 2 0 R /Outlines 7 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
            b" /Annots [5 0 R 9 0 R] >>",
            stream(b"0 0 1 rg 1001 10 5 5 re f\n"),
            b"<< /Type /Annot /Subtype /Widget /FT /Tx /Rect [100 700 300 724] /AP << /N 6 0 R >> >>",
            stream(field, b" /Type /XObject /Subtype /Form /BBox [0 0 200 24]"
                   b" /Resources << /Font << /Helv 10 0 R >> >>"),
            b"<< /Type /Outlines /First 8 0 R /Last 8 0 R /Count 1 >>",
            b"<< /Title (The form) /Parent 7 0 R /Dest [3 0 R /Fit] >>",
            b"<< /Type /Annot /Subtype /Link /Rect [72 600 300 620]"
            b" /A << /S /URI /URI (https://example.com/) >> >>",
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
            b"<< /Title (Filled in) /Author (J. Doe) >>",
        ]).replace(b"/Root 1 0 R", b"/Root 1 0 R /Info 11 0 R")
        kept = {
            "annotations": b"(Jane Doe) Tj",
            "links": b"/URI (https://example.com/)",
            "outline": b"/Title (The form)",
            "info": b"/Author (J. Doe)",
        }
        everything = vellix.stamp(doc, self.fg, document=False, compress=False).data
        self.check_pdf(everything, 1)
        for text in kept.values():
            self.assertIn(text, everything)
        self.assertIn(b"/Producer (vellix %s)" % vellix.__version__.encode(), everything)
        for name, text in kept.items():
            with self.subTest(off=name):
                out = vellix.stamp(doc, self.fg, document=False, compress=False,
                                   **{name: False}).data
                self.check_pdf(out, 1)
                self.assertNotIn(text, out)
                for other, t in kept.items():
                    if other != name:
                        self.assertIn(t, out)
        # none of them: the output of a document without any
        bare = vellix.stamp(doc, self.fg, document=False, compress=False, annotations=False,
                            links=False, outline=False, info=False).data
        self.assertNotIn(b"/Annots", bare)
        self.assertNotIn(b"/Outlines", bare)
        self.assertNotIn(b"/Info", bare)

    def test_sound_inputs_give_no_warnings(self):
        for strict in (False, True):
            with self.subTest(strict=strict):
                r = vellix.merge(self.bg, self.fg_pdf, strict=strict)
                self.assertEqual(r.warnings, [])
                self.check_pdf(r.data, 5)

    def test_warnings_of_a_damaged_input(self):
        damaged = self.write("damaged.pdf", make_damaged_pdf())
        # (bg, fg, the input the warnings must name)
        cases = [
            (self.bg, damaged, "fg"),
            (damaged, self.fg, "bg"),
            (make_damaged_pdf(), self.fg_pdf, "bg"),
        ]
        for bg, fg, which in cases:
            with self.subTest(which=which, in_memory=isinstance(bg, bytes)):
                r = vellix.merge(bg, fg, self.out, document=False)
                self.assertIsNone(r.data)
                self.check_pdf(self.out, 5 if which == "fg" else 3, damaged_input=True)
                os.remove(self.out)
                with core_feature("warnings"):
                    self.assertTrue(r.warnings, "no warnings")
                    for w in r.warnings:
                        self.assertIsInstance(w, vellix.JobWarning)
                        self.assertEqual(w.input, which)
                        self.assertTrue(w.text)
                        self.assertNotIn("damaged.pdf", w.text)

    def test_strict_fails_on_a_damaged_input(self):
        damaged = make_damaged_pdf()
        for call in (lambda: vellix.merge(self.bg, damaged, self.out, strict=True),
                     lambda: vellix.stamp(damaged, self.fg, strict=True)):
            with self.subTest():
                with core_feature("warnings"):
                    with self.assertRaises(vellix.VellixError) as cm:
                        call()
                    e = cm.exception
                    self.assertTrue(e.message)
                    self.assertIsNone(e.reason)
                    self.assertTrue(e.warnings)
                    self.assertFalse(os.path.exists(self.out))


def form_pdf(pages=3):
    """A document of `pages` pages (marks 1001, 1002, ...) whose first page
    holds a filled-in text field of the catalog's /AcroForm."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [%d 0 R] >> >>"
            % (3 + 2 * pages), b""]
    kids = []
    for i in range(1, pages + 1):
        num = 1 + 2 * i
        kids.append(b"%d 0 R" % num)
        annots = b" /Annots [%d 0 R]" % (3 + 2 * pages) if i == 1 else b""
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R"
                    b" /Resources << >>%s >>" % (num + 1, annots))
        objs.append(stream(b"0 0 1 rg %d 10 5 5 re f\n" % (1000 + i)))
    objs[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(kids), pages)
    objs.append(b"<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Jane Doe)"
                b" /Rect [100 700 300 724] /P 3 0 R >>")
    return pdf_file(objs)


class DocumentModeTest(TempDirTest):
    """The default: the background document comes back with the foreground
    added to its pages; document=False gives a new document."""

    def setUp(self):
        super().setUp()
        self.bg_pdf = form_pdf(3)
        self.fg_pdf = make_pdf(1, 300, 300, mark=2000)

    def catalog(self, j):
        objs = j["qpdf"][1]
        trailer = objs["trailer"]["value"]
        return objs["obj:" + trailer["/Root"]]["value"], objs

    def test_the_background_is_kept_by_default(self):
        pdf = vellix.stamp(self.bg_pdf, self.fg_pdf, pages="2").data
        self.check_pdf(pdf, 3)
        j = self.qpdf_json(pdf, decode=True)
        catalog, objs = self.catalog(j)
        # the field is still a field of the form, with its value
        fields = catalog["/AcroForm"]["/Fields"]
        self.assertEqual(len(fields), 1)
        self.assertEqual(objs["obj:" + fields[0]]["value"]["/V"], "u:Jane Doe")
        # every page in its place; only page 2 has the foreground, after its own content
        contents = []
        for p in j["pages"]:
            data = [base64.b64decode(objs["obj:" + c]["stream"]["data"]) for c in p["contents"]]
            contents.append(b"".join(data))
        for i, c in enumerate(contents, 1):
            self.assertIn(b"%d 10 5 5 re" % (1000 + i), c)
            self.assertEqual(b"Do" in c, i == 2, c)
        self.assertEqual(len(j["pages"][1]["contents"]), 3)
        self.assertEqual([len(p["contents"]) for p in (j["pages"][0], j["pages"][2])], [1, 1])
        self.assertLess(contents[1].index(b"1002 10 5 5 re"), contents[1].index(b"Do"))
        # the same with the keyword given
        self.assertEqual(vellix.stamp(self.bg_pdf, self.fg_pdf, pages="2", document=True).data,
                         pdf)

    def test_document_false_gives_a_new_document(self):
        pdf = vellix.stamp(self.bg_pdf, self.fg_pdf, pages="2", document=False).data
        self.check_pdf(pdf, 1)  # the selected page alone
        j = self.qpdf_json(pdf, decode=True)
        catalog, _ = self.catalog(j)
        self.assertNotIn("/AcroForm", catalog)
        page, = self.pages_of(pdf)
        self.assertEqual((page["bg"], page["fg"]), (1002, 2001))

    def test_incremental_keeps_the_backgrounds_bytes(self):
        pdf = vellix.stamp(self.bg_pdf, self.fg_pdf, incremental=True).data
        self.assertEqual(pdf[:len(self.bg_pdf)], self.bg_pdf)
        self.assertGreater(len(pdf), len(self.bg_pdf))
        self.assertIn(b"/Prev ", pdf[len(self.bg_pdf):])
        self.check_pdf(pdf, 3)
        out = self.path("out.pdf")
        vellix.merge(self.write("bg.pdf", self.bg_pdf), self.fg_pdf, out, incremental=True)
        self.assertEqual(self.read(out)[:len(self.bg_pdf)], self.bg_pdf)

    def test_what_document_mode_refuses(self):
        cases = [
            (dict(incremental=True, document=False),
             "incremental: works in document mode only, not with a new document"),
            (dict(outline=False), "outline: can be turned off with a new document only; "
             "document mode keeps all that the background holds"),
            (dict(info=False, document=True), "info: can be turned off with a new document "
             "only; document mode keeps all that the background holds"),
        ]
        for kwargs, message in cases:
            with self.subTest(**kwargs):
                with self.assertRaises(ValueError) as cm:
                    vellix.stamp(self.bg_pdf, self.fg_pdf, **kwargs)
                self.assertEqual(str(cm.exception), message)
        # the same options are fine with a new document
        vellix.stamp(self.bg_pdf, self.fg_pdf, document=False, outline=False, info=False)


class ThreadTest(TempDirTest):
    def test_threads_each_get_their_own_results(self):
        bg = make_pdf(2)
        fgs = [make_pdf(k + 1, mark=100 * k) for k in range(8)]
        wrong = []

        def worker(k):
            missing = self.path("missing-%d.pdf" % k)
            out = self.path("out-%d.pdf" % k)
            want_pages = max(2, k + 1)
            for _ in range(25):
                try:
                    vellix.merge(missing, fgs[k], out)
                    wrong.append("job %d succeeded" % k)
                except vellix.VellixError as e:
                    if (e.message, e.reason) != ("cannot open " + missing,
                                                 "No such file or directory"):
                        wrong.append((k, e.message, e.reason))
                try:
                    # uncompressed, so that the marks of the pages can be seen; a
                    # new document, whose page tree the job writes
                    data = vellix.merge(bg, fgs[k], compress=False, document=False).data
                    vellix.stamp(bg, fgs[k], out, pages="z", compress=False, document=False)
                    with open(out, "rb") as f:
                        stamped = f.read()
                except vellix.VellixError as e:
                    wrong.append((k, e.message))
                    continue
                if b"/Count %d " % want_pages not in data or b"/Count 1 " not in stamped:
                    wrong.append("job %d: wrong output" % k)
                if b"%d 10 5 5 re" % (100 * k + 1) not in stamped:
                    wrong.append("job %d: another thread's stamp" % k)

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(wrong, [])

    def run_fifo_script(self, script):
        if not hasattr(os, "mkfifo"):
            self.skipTest("no named pipes here")
        try:
            r = subprocess.run([sys.executable, "-c", script, self.dir], capture_output=True,
                               text=True, timeout=120)
        except subprocess.TimeoutExpired:
            self.fail("the jobs did not finish: the interpreter lock is held during a job")
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_the_interpreter_runs_while_jobs_wait(self):
        # Each job writes into a named pipe, whose opening waits for a
        # reader: this thread, running Python code, reads each pipe in turn.
        # Were the interpreter lock held during a job, nothing would run and
        # the child would be stopped by the timeout.
        script = r"""
import json, os, sys, threading, vellix
sys.path.insert(0, %r)
from test_vellix import make_pdf
d = sys.argv[1]
pipes = [os.path.join(d, "out-%%d.pdf" %% k) for k in range(8)]
for p in pipes:
    os.mkfifo(p)
results = [None] * 8
def job(k):
    try:
        vellix.merge(make_pdf(2), make_pdf(k + 1, mark=100 * k), pipes[k], compress=False)
        results[k] = "ok"
    except vellix.VellixError as e:
        results[k] = e.message
threads = [threading.Thread(target=job, args=(k,)) for k in range(8)]
for t in threads:
    t.start()
for k in reversed(range(8)):
    with open(pipes[k], "rb") as f:
        data = f.read()
    with open(pipes[k] + ".got", "wb") as f:
        f.write(data)
for t in threads:
    t.join()
print(json.dumps(results))
""" % os.path.dirname(os.path.abspath(__file__))
        self.assertEqual(self.run_fifo_script(script), ["ok"] * 8)
        for k in range(8):
            got = self.path("out-%d.pdf.got" % k)
            self.check_pdf(self.read(got), max(2, k + 1))
            self.assertIn(b"%d 10 5 5 re" % (100 * k + 1), self.read(got))

    def test_two_jobs_run_at_once(self):
        # Job A writes into a named pipe that job B reads as its background:
        # each one's opening of the pipe waits for the other's, so neither
        # returns unless both are in the core together.  B reads no size from
        # a pipe, so it fails naming the pipe; A's write meets a reader or a
        # closed pipe, depending on timing.
        script = r"""
import json, os, sys, threading, vellix
sys.path.insert(0, %r)
from test_vellix import make_pdf
d = sys.argv[1]
results = {}
def job(name, bg, out):
    try:
        vellix.merge(bg, make_pdf(1), out)
        results[name] = "ok"
    except vellix.VellixError as e:
        results[name] = e.message
pairs = []
for k in range(4):
    pipe = os.path.join(d, "pipe-%%d" %% k)
    os.mkfifo(pipe)
    pairs += [threading.Thread(target=job, args=("a%%d" %% k, make_pdf(2), pipe)),
              threading.Thread(target=job, args=("b%%d" %% k, pipe, os.path.join(d, "b.pdf")))]
for t in pairs:
    t.start()
for t in pairs:
    t.join()
print(json.dumps(results))
""" % os.path.dirname(os.path.abspath(__file__))
        results = self.run_fifo_script(script)
        for k in range(4):
            pipe = self.path("pipe-%d" % k)
            self.assertEqual(results["b%d" % k], "empty input file: " + pipe)
            self.assertIn(results["a%d" % k], ("ok", "write error on " + pipe))

    def test_parallel_jobs_give_the_serial_outputs(self):
        # Prints the time of 16 jobs run one after another and in 8 threads;
        # the speed-up depends on the machine, so only the outputs are checked.
        bg = make_pdf(4000)
        fgs = [make_pdf(4000, mark=100 * (k % 4), filler=k % 2 * 100) for k in range(16)]
        start = time.perf_counter()
        serial = [vellix.merge(bg, fg).data for fg in fgs]
        serial_time = time.perf_counter() - start
        parallel = [None] * 16

        def worker(k):
            for i in range(k, 16, 8):
                parallel[i] = vellix.merge(bg, fgs[i]).data

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        parallel_time = time.perf_counter() - start
        self.assertEqual(parallel, serial)
        print("\n16 jobs: %.3f s one after another, %.3f s in 8 threads (%.1fx)"
              % (serial_time, parallel_time, serial_time / parallel_time), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
