"""Tests of the vellix Python binding; run with python3 -m unittest.

VELLIX_LIBRARY names the library to test (CTest sets it to the one just
built).  The PDF files are made by the tests themselves.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import vellix

PACKAGE_SOURCE = os.path.dirname(os.path.abspath(vellix.__file__))


def make_pdf(pages, width=612, height=792):
    """A document of `pages` pages, each with its own small content stream,
    written with a correct cross-reference table."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b""]
    kids = []
    for i in range(pages):
        num = 3 + 2 * i
        kids.append(b"%d 0 R" % num)
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents %d 0 R"
                    b" /Resources << >> >>" % (width, height, num + 1))
        data = b"0 0 1 rg %d 10 50 50 re f\n" % (10 * (i + 1))
        objs.append(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(data), data))
    objs[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(kids), pages)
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


class ErrorTest(TempDirTest):
    def test_failed_job_raises_the_library_message(self):
        fg = self.write("fg.pdf", make_pdf(1))
        out = self.path("out.pdf")
        missing = self.path("missing.pdf")
        calls = [
            lambda: vellix.merge(missing, fg, out),
            lambda: vellix.merge(missing, fg, out, underlay=True, opacity=0.5),
            lambda: vellix.stamp(missing, fg, out),
            lambda: vellix.stamp(missing, fg, out, underlay=True),
        ]
        for call in calls:
            with self.assertRaises(vellix.VellixError) as cm:
                call()
            self.assertEqual(str(cm.exception), "cannot open " + missing)
            self.assertEqual(cm.exception.message, "cannot open " + missing)
            self.assertFalse(os.path.exists(out))

    def test_message_of_a_load_failure(self):
        bg = self.write("bg.pdf", make_pdf(1))
        notes = self.write("notes.txt", b"no PDF in here\n")
        with self.assertRaises(vellix.VellixError) as cm:
            vellix.stamp(bg, notes, self.path("out.pdf"))
        self.assertEqual(cm.exception.message, "no PDF objects found \u2014 not a PDF: " + notes)

    def test_path_types(self):
        missing = self.path("missing.pdf")
        fg = self.write("fg.pdf", make_pdf(1))
        out = self.path("out.pdf")
        for bg in (missing, os.fsencode(missing), pathlib.Path(missing)):
            with self.assertRaises(vellix.VellixError) as cm:
                vellix.merge(bg, fg, out)
            self.assertEqual(cm.exception.message, "cannot open " + missing)
        # a name that is not UTF-8 comes back as os.fsdecode gives it
        odd = os.fsencode(self.dir) + b"/caf\xe9.pdf"
        with self.assertRaises(vellix.VellixError) as cm:
            vellix.merge(odd, fg, out)
        self.assertEqual(cm.exception.message, "cannot open " + os.fsdecode(odd))

    def test_bad_arguments_never_reach_the_library(self):
        fg = self.write("fg.pdf", make_pdf(1))
        out = self.path("out.pdf")
        cases = [
            (TypeError, lambda: vellix.merge(fg, fg, 3)),
            (TypeError, lambda: vellix.merge(None, fg, out)),
            (ValueError, lambda: vellix.merge(fg, fg, out + "\0x")),
            (ValueError, lambda: vellix.stamp(fg, b"fg\0.pdf", out)),
            (TypeError, lambda: vellix.merge(fg, fg, out, opacity="0.5")),
            (TypeError, lambda: vellix.merge(fg, fg, out, opacity=None)),
            (TypeError, lambda: vellix.merge(fg, fg, out, opacity=True)),
            (TypeError, lambda: vellix.stamp(fg, fg, out, opacity=0.5)),
        ]
        for exc, call in cases:
            with self.assertRaises(exc):
                call()
            self.assertFalse(os.path.exists(out))

    def test_threads_each_get_their_own_message(self):
        fg = self.write("fg.pdf", make_pdf(1))
        wrong = []

        def worker(k):
            missing = self.path("missing-%d.pdf" % k)
            for _ in range(50):
                try:
                    vellix.merge(missing, fg, self.path("out-%d.pdf" % k))
                    wrong.append("job %d succeeded" % k)
                except vellix.VellixError as e:
                    if e.message != "cannot open " + missing:
                        wrong.append(e.message)

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(wrong, [])


class LoadingTest(TempDirTest):
    """Where the module finds the library; each case imports it anew in a
    child interpreter."""

    def run_python(self, code, pythonpath, **env_changes):
        env = dict(os.environ)
        env["PYTHONPATH"] = pythonpath
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        for k, v in env_changes.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, timeout=60)

    def built_library(self):
        lib = os.environ.get("VELLIX_LIBRARY")
        if not lib:
            self.skipTest("VELLIX_LIBRARY does not name the library under test")
        return os.path.abspath(lib)

    def test_library_next_to_the_package_comes_first(self):
        lib = self.built_library()
        pkg = self.path("site")
        shutil.copytree(PACKAGE_SOURCE, os.path.join(pkg, "vellix"),
                        ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
        beside = os.path.join(pkg, "vellix", "libvellix.so.0")
        os.symlink(lib, beside)
        code = ("import vellix\n"
                "print(vellix.library_path)\n"
                "try:\n"
                "    vellix.merge('nope.pdf', 'nope.pdf', 'out.pdf')\n"
                "except vellix.VellixError as e:\n"
                "    print(e.message)\n")
        r = self.run_python(code, pkg, VELLIX_LIBRARY="/nonexistent/libvellix.so.0")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, beside + "\ncannot open nope.pdf\n")

    def test_named_library_that_cannot_load_is_an_import_error(self):
        r = self.run_python("import vellix", os.path.dirname(PACKAGE_SOURCE),
                            VELLIX_LIBRARY="/nonexistent/libvellix.so.0")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("ImportError: vellix: cannot load the library named by VELLIX_LIBRARY "
                      "(/nonexistent/libvellix.so.0)", r.stderr)

    def test_library_on_the_loader_path(self):
        lib = self.built_library()
        if os.path.exists(os.path.join(PACKAGE_SOURCE, "libvellix.so.0")):
            self.skipTest("a library lies next to the package")
        libdir = self.path("lib")
        os.mkdir(libdir)
        os.symlink(lib, os.path.join(libdir, "libvellix.so.0"))
        code = ("import os, vellix\n"
                "print(os.path.basename(vellix.library_path))\n")
        r = self.run_python(code, os.path.dirname(PACKAGE_SOURCE), VELLIX_LIBRARY=None,
                            LD_LIBRARY_PATH=libdir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("libvellix.so"), r.stdout)


class JobTest(TempDirTest):
    """Successful jobs; these need the library's complete job."""

    def setUp(self):
        super().setUp()
        self.bg = self.write("bg.pdf", make_pdf(2, 612, 792))
        self.fg = self.write("fg.pdf", make_pdf(3, 595, 842))
        self.out = self.path("out.pdf")

    def check_pdf(self, pages):
        with open(self.out, "rb") as f:
            pdf = f.read()
        self.assertTrue(pdf.startswith(b"%PDF-1.4\n"))
        self.assertIn(b"/Count %d " % pages, pdf)
        if shutil.which("qpdf"):
            r = subprocess.run(["qpdf", "--check", self.out], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            r = subprocess.run(["qpdf", "--show-npages", self.out], capture_output=True,
                               text=True)
            self.assertEqual(r.stdout, "%d\n" % pages)
        return pdf

    def test_jobs_and_their_options(self):
        # (call, pages, foreground drawn first, the /ca text or None when opaque)
        cases = [
            (lambda: vellix.merge(self.bg, self.fg, self.out), 3, False, None),
            (lambda: vellix.merge(self.bg, self.fg, self.out, underlay=True), 3, True, None),
            (lambda: vellix.merge(self.bg, self.fg, self.out, opacity=0.5), 3, False,
             b"/ca 0.5000 /CA 0.5000"),
            (lambda: vellix.merge(self.bg, self.fg, self.out, True, 0), 3, True,
             b"/ca 0 /CA 0"),
            (lambda: vellix.merge(self.bg, self.fg, self.out, opacity=1), 3, False, None),
            (lambda: vellix.merge(self.bg, self.fg, self.out, opacity=7.5), 3, False, None),
            (lambda: vellix.merge(self.bg, self.fg, self.out, opacity=float("nan")), 3, False,
             None),
            (lambda: vellix.stamp(self.bg, self.fg, self.out), 2, False, None),
            (lambda: vellix.stamp(self.bg, self.fg, self.out, underlay=True), 2, True, None),
        ]
        for i, (call, pages, fg_first, ca) in enumerate(cases):
            with self.subTest(case=i):
                if os.path.exists(self.out):
                    os.remove(self.out)
                self.assertIsNone(call())
                pdf = self.check_pdf(pages)
                self.assertEqual(pdf.index(b"/Fg Do") < pdf.index(b"/Bg Do"), fg_first)
                if ca is None:
                    self.assertNotIn(b"/GSovl", pdf)
                else:
                    self.assertIn(b"/GSovl gs", pdf)
                    self.assertIn(ca, pdf)

    def test_success_replaces_an_existing_output(self):
        with open(self.out, "wb") as f:
            f.write(b"old")
        vellix.merge(pathlib.Path(self.bg), os.fsencode(self.fg), pathlib.Path(self.out))
        self.check_pdf(3)


if __name__ == "__main__":
    unittest.main()
