"""The Dask recipe of README.md ("Many jobs") on a local cluster of two
worker processes: vellix.dask.run_many over 60 generated jobs, some of
which fail, checked output by output against a local vellix.run_many.
Skipped where distributed cannot be imported (Debian: python3-distributed,
for /usr/bin/python3)."""

import errno
import logging
import os
import shutil
import subprocess
import sys
import unittest

import vellix
import vellix.dask
from test_vellix import TempDirTest, make_damaged_pdf, make_pdf, object_text

try:
    import distributed
    WHY = ""
except ImportError as e:
    distributed = None
    WHY = "python_dask: skipped: distributed cannot be imported by %s (%s)" % (sys.executable, e)

QPDF = shutil.which("qpdf")
HERE = os.path.dirname(os.path.abspath(__file__))


def failing_batch(jobs, threads):
    """A task that fails as a whole, as one whose worker lacks vellix does."""
    raise ImportError("No module named 'vellix' (on purpose)")


@unittest.skipIf(distributed is None, WHY)
class DaskTest(TempDirTest):
    @classmethod
    def setUpClass(cls):
        # the workers are new processes: they find vellix and this module
        # through PYTHONPATH, as an installed package would be found
        path = os.environ.get("PYTHONPATH", "")
        os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (path, HERE) if p)
        cls.cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=2,
                                               host="127.0.0.1", dashboard_address=None,
                                               silence_logs=logging.CRITICAL)
        cls.client = distributed.Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def make_jobs(self, out_dir):
        """60 jobs over small generated files: stamps and merges with
        options, outputs to files and back as bytes; every seventh has a
        missing input, every eleventh a bad argument, two a page past the
        end, one a damaged input in strict mode, one an output folder that
        does not exist."""
        os.makedirs(out_dir, exist_ok=True)
        bgs = [self.write("bg-%d.pdf" % k, make_pdf(k % 4 + 1, mark=100 * k)) for k in range(6)]
        fg = self.write("fg.pdf", make_pdf(2, mark=900))
        damaged = self.write("damaged.pdf", make_damaged_pdf())
        jobs = []
        for n in range(60):
            bg = bgs[n % len(bgs)]
            out = None if n % 5 == 4 else os.path.join(out_dir, "%02d.pdf" % n)
            options = {"underlay": n % 3 == 0, "fit": ("none", "shrink", "both")[n % 3]}
            kind = "stamp" if n % 2 else "merge"
            if n % 7 == 3:
                bg = self.path("missing-%d.pdf" % n)
            elif n % 11 == 5:
                options["opacity"] = 1.5
            elif n in (20, 40):
                options["pages"] = "7"
            elif n == 30:
                bg, options["strict"] = damaged, True
            elif n == 50:
                out = os.path.join(out_dir, "no-folder", "50.pdf")
            elif n % 4 == 0 and kind == "merge":
                options["repeat"] = True
            jobs.append({"job": kind, "bg": bg, "fg": fg, "out": out, **options})
        return jobs

    def page_count(self, pdf):
        if QPDF:
            path = pdf if isinstance(pdf, str) else self.write("count.pdf", pdf)
            r = subprocess.run([QPDF, "--show-npages", path], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            return int(r.stdout)
        data = object_text(pdf if isinstance(pdf, bytes) else self.read(pdf))
        return data.count(b"/Type /Page ") + data.count(b"/Type /Page>")

    def test_jobs_over_the_cluster_match_a_local_run(self):
        self.assertEqual(len(self.client.scheduler_info()["workers"]), 2)
        remote_dir, local_dir = self.path("remote"), self.path("local")
        jobs = self.make_jobs(remote_dir)
        local_jobs = [dict(j, out=j["out"] and j["out"].replace(remote_dir, local_dir))
                      for j in jobs]
        os.makedirs(local_dir)
        calls = []
        remote = vellix.dask.run_many(self.client, jobs, batch_size=7,
                                      progress=lambda *a: calls.append(a))
        local = vellix.run_many(local_jobs, workers=4)
        self.assertEqual(len(remote), 60)
        self.assertEqual(calls[-1][:2], (60, 60))
        self.assertEqual(len(calls), 9)  # one per batch of 7
        for n, (job, r, want) in enumerate(zip(jobs, remote, local)):
            with self.subTest(job=n):
                self.assertIsInstance(r, vellix.JobResult)
                local_message = want.message.replace(local_dir, remote_dir)
                self.assertEqual((r.ok, r.message, r.reason, r.errno, r.warnings),
                                 (want.ok, local_message, want.reason, want.errno, want.warnings))
                if not r.ok:
                    self.assertIsNone(r.data)
                    continue
                if job["out"] is None:
                    self.assertEqual(r.data, want.data)
                    got = r.data
                else:
                    self.assertIsNone(r.data)
                    got = self.read(job["out"])
                    self.assertEqual(got, self.read(local_jobs[n]["out"]))
                bg_pages = (n % 6) % 4 + 1
                # a merge is as long as the longer input, repeat or not (fg: 2 pages)
                pages = bg_pages if job["job"] == "stamp" else max(bg_pages, 2)
                self.assertEqual(self.page_count(got), pages)

        failures = {n: r.message for n, r in enumerate(remote) if not r.ok}
        want = {}
        for n in range(3, 60, 7):
            want[n] = "cannot open " + self.path("missing-%d.pdf" % n)
        for n in (5, 16, 27, 49):
            want[n] = "opacity: '1.5' is not a number from 0 to 1"
        for n in (20, 40):
            count = (n % 6) % 4 + 1
            want[n] = ("pages: '7': the background has %d page%s; page 7 does not exist"
                       % (count, "" if count == 1 else "s"))
        want[50] = "cannot open %s for writing" % os.path.join(remote_dir, "no-folder", "50.pdf")
        self.assertEqual({k: v for k, v in failures.items() if k != 30}, want)
        self.assertTrue(failures[30].startswith("strict: " + self.path("damaged.pdf") + ": "),
                        failures[30])
        self.assertTrue(remote[30].warnings)
        for n in list(range(3, 60, 7)) + [50]:
            self.assertEqual((remote[n].errno, remote[n].reason),
                             (errno.ENOENT, "No such file or directory"))
        # exactly the outputs of the jobs that succeeded, nothing half-written
        written = sorted(os.listdir(remote_dir))
        self.assertEqual(written, sorted("%02d.pdf" % n for n, j in enumerate(jobs)
                                         if j["out"] and remote[n].ok))

    def test_a_batch_that_fails_on_the_cluster_fails_its_jobs(self):
        fg = self.write("fg.pdf", make_pdf(1))
        jobs = [("stamp", fg, fg, None)] * 5
        original = vellix.dask._run_batch
        vellix.dask._run_batch = failing_batch
        try:
            results = vellix.dask.run_many(self.client, jobs, batch_size=2)
        finally:
            vellix.dask._run_batch = original
        self.assertEqual([(r.ok, r.message) for r in results],
                         [(False, "the batch failed on the cluster: ImportError: No module named "
                                  "'vellix' (on purpose)")] * 5)
        # and the real thing on the same jobs
        results = vellix.dask.run_many(self.client, jobs, batch_size=2, threads=2)
        self.assertEqual([r.ok for r in results], [True] * 5)
        self.assertEqual(len({r.data for r in results}), 1)

    def test_arguments(self):
        self.assertEqual(vellix.dask.run_many(self.client, []), [])
        for kw in ({"batch_size": 0}, {"batch_size": 2.5}, {"threads": 0}, {"threads": True}):
            with self.subTest(**kw), self.assertRaises(ValueError):
                vellix.dask.run_many(self.client, [("stamp", "a", "b", None)], **kw)
        with self.assertRaises(TypeError):
            vellix.dask.run_many(self.client, [("stamp", "a", "b", None)], progress="yes")


if __name__ == "__main__":
    unittest.main()
