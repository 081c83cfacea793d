"""vellix.run_many's pool (threads of the job core inside the extension)
against a concurrent.futures.ThreadPoolExecutor over vellix.stamp (one
GIL-releasing call per job), on the same one-page stamp jobs.  A benchmark,
not a test.

    PYTHONPATH=build/python python3 bench/python_many_bench.py [--jobs N]
        [--workers LIST] [--runs N] [--dir DIR] [--memory]

--memory gives the jobs no output file: the outputs come back as bytes.
"""

import argparse
import concurrent.futures
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import batch_inputs  # noqa: E402

import vellix  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def futures_run(jobs, workers):
    def one(job):
        kind, bg, fg, out = job
        try:
            (vellix.stamp if kind == "stamp" else vellix.merge)(bg, fg, out)
            return True
        except vellix.VellixError:
            return False

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(one, jobs))


def best_of(runs, out_dir, fn):
    best = None
    for _ in range(runs):
        shutil.rmtree(out_dir, ignore_errors=True)
        # 16 folders: jobs that create files in one folder wait for each
        # other (its lock), which is not what is measured here
        for k in range(16):
            os.makedirs(os.path.join(out_dir, "%02d" % k))
        t = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - t
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--jobs", type=int, default=5000)
    ap.add_argument("--workers", default="1,2,4,8,all")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", "python-many-bench"))
    ap.add_argument("--memory", action="store_true", help="outputs as bytes, no files")
    a = ap.parse_args()
    ncpu = len(os.sched_getaffinity(0))
    counts = [ncpu if w == "all" else int(w) for w in a.workers.split(",")]
    data = os.path.join(a.dir, "in")
    names = batch_inputs.write_inputs(data, invoices=100, long_pages=1)
    out_dir = os.path.join(a.dir, "out")
    jobs = [("stamp", os.path.join(data, names[i % len(names)]), os.path.join(data, "paid.pdf"),
             None if a.memory else os.path.join(out_dir, "%02d" % (i % 16), "%05d.pdf" % i))
            for i in range(a.jobs)]
    print("vellix.run_many against ThreadPoolExecutor: %d one-page stamps%s, Python %s, "
          "%d processors, load %.2f" % (a.jobs, " to memory" if a.memory else "",
                                        sys.version.split()[0], ncpu, os.getloadavg()[0]))
    print("%8s %14s %9s %16s %9s" % ("workers", "run_many j/s", "speed-up", "futures j/s",
                                     "speed-up"))
    base_many = base_fut = None
    for w in counts:
        many = a.jobs / best_of(a.runs, out_dir, lambda: vellix.run_many(jobs, workers=w))
        fut = a.jobs / best_of(a.runs, out_dir, lambda: futures_run(jobs, w))
        base_many = base_many or many
        base_fut = base_fut or fut
        print("%8d %14.1f %8.2fx %16.1f %8.2fx" % (w, many, many / base_many, fut,
                                                   fut / base_fut), flush=True)
    shutil.rmtree(a.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
