"""Tests of vellix.run_many: results in order, failures as results, the
worker threads, progress, results that pickle.  Run like test_vellix.py,
whose fixtures they use."""

import contextlib
import errno
import io
import json
import os
import pickle
import subprocess
import sys
import unittest

import vellix
from test_vellix import TempDirTest, make_damaged_pdf, make_pdf


class RunManyTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.bg = self.write("bg.pdf", make_pdf(3))
        self.fg = self.write("fg.pdf", make_pdf(2, mark=500))
        self.damaged = self.write("damaged.pdf", make_damaged_pdf())

    def test_results_in_order_as_single_jobs_give_them(self):
        out = [self.path("out-%d.pdf" % k) for k in range(4)]
        jobs = [
            {"job": "merge", "bg": self.bg, "fg": self.fg, "out": out[0]},
            ("stamp", self.bg, self.fg, out[1]),
            {"kind": "stamp", "bg": self.bg, "fg": self.fg, "underlay": True, "pages": "z-1"},
            ("merge", self.bg, self.fg, None, {"repeat": True, "fit": "shrink",
                                               "opacity": 0.5}),
            ["merge", self.read(self.bg), bytearray(self.read(self.fg)), out[2]],
            {"job": "stamp", "bg": self.bg, "fg": self.fg, "out": out[3], "compress": False},
            {"job": "merge", "bg": self.damaged, "fg": self.fg},
        ]
        singles = [
            lambda: vellix.merge(self.bg, self.fg, self.path("single.pdf")),
            lambda: vellix.stamp(self.bg, self.fg, self.path("single.pdf")),
            lambda: vellix.stamp(self.bg, self.fg, underlay=True, pages="z-1"),
            lambda: vellix.merge(self.bg, self.fg, repeat=True, fit="shrink", opacity=0.5),
            lambda: vellix.merge(self.bg, self.fg, self.path("single.pdf")),
            lambda: vellix.stamp(self.bg, self.fg, self.path("single.pdf"), compress=False),
            lambda: vellix.merge(self.damaged, self.fg),
        ]
        files = [out[0], out[1], None, None, out[2], out[3], None]
        for workers in (1, 3, 16, None):
            with self.subTest(workers=workers):
                for p in out:
                    if os.path.exists(p):
                        os.remove(p)
                results = vellix.run_many(iter(jobs), workers=workers)
                self.assertEqual(len(results), len(jobs))
                for k, (r, single, path) in enumerate(zip(results, singles, files)):
                    want = single()
                    self.assertIsInstance(r, vellix.JobResult)
                    self.assertTrue(r.ok, (k, r))
                    self.assertEqual((r.message, r.reason, r.errno), ("", None, None))
                    self.assertEqual(r.warnings, want.warnings, k)
                    if path is None:
                        self.assertEqual(r.data, want.data, k)
                    else:
                        self.assertIsNone(r.data)
                        self.assertEqual(self.read(path), self.read(self.path("single.pdf")), k)
                self.assertTrue(results[6].warnings)
                self.check_pdf(results[2].data, 3)

    def test_failures_are_results_and_the_others_still_run(self):
        missing = self.path("missing.pdf")
        good = self.path("good.pdf")
        nofolder = self.path("no/such/out.pdf")
        jobs = [
            ("merge", missing, self.fg, self.path("a.pdf")),
            ("stamp", self.bg, self.fg, good),
            ("merge", self.bg, self.fg, nofolder),
            {"job": "stamp", "bg": self.bg, "fg": self.fg, "fit": "big"},
            {"job": "stamp", "bg": self.bg, "fg": self.fg, "repeat": True},
            {"job": "merge", "bg": self.bg, "fg": self.fg, "colour": "red"},
            {"job": "paint", "bg": self.bg, "fg": self.fg},
            {"bg": self.bg, "fg": self.fg},
            {"job": "merge", "kind": "merge", "bg": self.bg, "fg": self.fg},
            {"job": "merge", "bg": self.bg},
            ("merge", self.bg, self.fg),
            ("merge", self.bg, self.fg, None, "fit=none"),
            "merge bg.pdf fg.pdf",
            {"job": "merge", "bg": self.bg, "fg": self.fg, "opacity": 2},
            {"job": "merge", "bg": self.bg, "fg": self.fg, "pages": "1-x"},
            {"job": "merge", "bg": self.bg, "fg": self.fg, "pages": "9"},
            {"job": "merge", "bg": self.damaged, "fg": self.fg, "strict": True},
            {"job": "merge", "bg": 42, "fg": self.fg},
            ("stamp", self.bg, self.fg, None),
        ]
        results = vellix.run_many(jobs, workers=4)
        got = [(r.ok, r.message, r.errno) for r in results]
        enoent = errno.ENOENT
        want = [
            (False, "cannot open " + missing, enoent),
            (True, "", None),
            (False, "cannot open %s for writing" % nofolder, enoent),
            (False, "fit: 'big' is not none, shrink or both", None),
            (False, "repeat: works with merge only; a stamp draws one foreground page on every "
                    "page", None),
            (False, "unknown job option: colour", None),
            (False, "a job is 'merge' or 'stamp', not 'paint'", None),
            (False, "a job names its kind under 'job' or 'kind' (one of them)", None),
            (False, "a job names its kind under 'job' or 'kind' (one of them)", None),
            (False, "a job needs 'fg'", None),
            (False, "a job tuple is (job, bg, fg, out) or (job, bg, fg, out, options), not 3 "
                    "items", None),
            (False, "a job tuple's options must be a dict, not str", None),
            (False, "a job must be a dict or a tuple, not str", None),
            (False, "opacity: '2' is not a number from 0 to 1", None),
            (False, "pages: '1-x': the range's end is not a page number", None),
            (False, "pages: '9': the background has 3 pages; page 9 does not exist", None),
            (False, results[16].message, None),
            (False, "bg must be a path (str or os.PathLike) or the PDF as a bytes-like object, "
                    "not int", None),
            (True, "", None),
        ]
        self.assertEqual(got, want)
        self.assertEqual(results[0].reason, "No such file or directory")
        self.assertIsNone(results[3].reason)
        self.assertTrue(results[16].message.startswith("strict: " + self.damaged + ": "),
                        results[16].message)
        self.assertTrue(results[16].warnings)
        self.check_pdf(good, 3)
        self.check_pdf(results[18].data, 3)
        for r in results[:-1]:
            self.assertIsNone(r.data)
        self.assertFalse(os.path.exists(self.path("a.pdf")))

    def test_call_errors_raise(self):
        with self.assertRaises(TypeError):
            vellix.run_many(42)
        for workers, error in ((0, ValueError), (-1, ValueError), ("2", TypeError),
                               (2.0, TypeError), (True, TypeError)):
            with self.subTest(workers=workers), self.assertRaises(error):
                vellix.run_many([("stamp", self.bg, self.fg, None)], workers=workers)
        with self.assertRaises(TypeError):
            vellix.run_many([], progress="yes")
        self.assertEqual(vellix.run_many([]), [])

    def test_progress(self):
        calls = []
        jobs = [("stamp", self.bg, self.fg, None)] * 30 + [("merge", "missing.pdf", self.fg,
                                                              None), ("paint", 1, 2, None)]
        results = vellix.run_many(jobs, workers=2, progress=lambda *a: calls.append(a))
        self.assertEqual(sum(not r.ok for r in results), 2)
        self.assertTrue(calls)
        self.assertEqual(calls[-1], (32, 32, 2))
        for (d0, t0, f0), (d1, t1, f1) in zip(calls, calls[1:]):
            self.assertTrue(d0 <= d1 and f0 <= f1 and t0 == t1 == 32, calls)
        # the job refused before it ran counts from the first call on
        self.assertTrue(all(d >= 1 and f >= 1 for d, _, f in calls), calls)

        # on a terminal a line redrawn in place
        class Terminal(io.StringIO):
            def isatty(self):
                return True

        err = Terminal()
        with contextlib.redirect_stderr(err):
            vellix.run_many(jobs[:4], workers=2, progress=True)
        text = err.getvalue()
        self.assertTrue(text.startswith("\r\033[Kvellix: "), repr(text))
        self.assertRegex(text, r"\r\033\[Kvellix: 4 of 4 jobs done, 0 failed, [0-9.]+ jobs/s"
                               r"(, [0-9.]+ s left)?\n$")
        # elsewhere no escape codes: a line for each tenth done, at most, and the last
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            vellix.run_many(jobs, workers=2, progress=True)
        lines = err.getvalue().splitlines()
        self.assertNotIn("\033", err.getvalue())
        self.assertNotIn("\r", err.getvalue())
        self.assertTrue(1 <= len(lines) <= 11, lines)
        self.assertRegex(lines[-1], r"^vellix: 32 of 32 jobs done, 2 failed, [0-9.]+ jobs/s")
        for line in lines:
            self.assertRegex(line, r"^vellix: [0-9]+ of 32 jobs done, [0-9]+ failed, ")
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            vellix.run_many(jobs[:4], workers=2)
        self.assertEqual(err.getvalue(), "")

    def test_an_exception_in_progress_stops_the_jobs(self):
        big = self.write("big.pdf", make_pdf(2000))
        jobs = [("merge", big, big, self.path("out-%03d.pdf" % k)) for k in range(300)]

        def stop(done, total, failed):
            raise RuntimeError("stop at %d" % done)

        with self.assertRaisesRegex(RuntimeError, "^stop at "):
            vellix.run_many(jobs, workers=1, progress=stop)
        written = [n for n in os.listdir(self.dir) if n.startswith("out-")]
        self.assertLess(len(written), 300)
        for name in written:  # each complete: no temporary file, no half output
            self.assertTrue(name.endswith(".pdf"), name)

    def test_results_pickle(self):
        results = vellix.run_many([("stamp", self.bg, self.fg, None),
                                   ("merge", self.damaged, self.fg, None),
                                   ("merge", self.path("missing.pdf"), self.fg, None),
                                   ("paint", self.bg, self.fg, None)])
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            back = pickle.loads(pickle.dumps(results, protocol))
            self.assertEqual(back, results)
            self.assertEqual([type(w) for r in back for w in r.warnings],
                             [vellix.JobWarning] * sum(len(r.warnings) for r in back))
        self.assertEqual(results[2].reason, "No such file or directory")
        self.assertNotEqual(results[0], results[1])
        self.assertRegex(repr(results[0]), r"^JobResult\(ok=True, warnings=\[\], "
                                           r"data=<\d+ bytes>\)$")
        self.assertEqual(repr(results[3]), "JobResult(ok=False, message=\"a job is 'merge' or "
                                           "'stamp', not 'paint'\", reason=None, warnings=[])")

    def test_the_interpreter_runs_while_the_jobs_wait(self):
        # The jobs write into named pipes, whose opening waits for a reader;
        # the main thread reads them in Python while run_many, called from
        # another thread, waits for its workers.  Were the interpreter lock
        # held, nothing would read and the timeout would stop the child.
        if not hasattr(os, "mkfifo"):
            self.skipTest("no named pipes here")
        script = r"""
import json, os, sys, threading, vellix
sys.path.insert(0, %r)
from test_vellix import make_pdf
d = sys.argv[1]
pipes = [os.path.join(d, "out-%%d.pdf" %% k) for k in range(6)]
for p in pipes:
    os.mkfifo(p)
jobs = [("merge", make_pdf(2), make_pdf(k + 1, mark=100 * k), pipes[k], {"compress": False})
        for k in range(6)]
got = {}
t = threading.Thread(target=lambda: got.update(r=vellix.run_many(jobs, workers=6)))
t.start()
sizes = []
for p in reversed(pipes):
    with open(p, "rb") as f:
        sizes.append(len(f.read()))
t.join()
print(json.dumps([[r.ok for r in got["r"]], sizes]))
""" % os.path.dirname(os.path.abspath(__file__))
        try:
            r = subprocess.run([sys.executable, "-c", script, self.dir], capture_output=True,
                               text=True, timeout=120)
        except subprocess.TimeoutExpired:
            self.fail("the jobs did not finish: the interpreter lock is held while they run")
        self.assertEqual(r.returncode, 0, r.stderr)
        oks, sizes = json.loads(r.stdout)
        self.assertEqual(oks, [True] * 6)
        self.assertTrue(all(s > 0 for s in sizes), sizes)


if __name__ == "__main__":
    unittest.main()
