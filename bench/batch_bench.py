"""Throughput of `vellix batch`: many small jobs on 1, 2, 4, 8 and all
threads, against a shell loop over the single-job command.  A benchmark,
not a test.

    python3 bench/batch_bench.py [--vellix PATH] [--stamps N] [--merges N]
                                 [--threads LIST] [--loop N] [--runs N] [--dir DIR]

It writes its inputs (bench/batch_inputs.py: 100 one-page invoices, a
"PAID" stamp, two 100-page documents) and its manifests into DIR, runs each
batch after the outputs of the last run are removed, and prints jobs per
second and the speed-up over one thread for each thread count, beside the
speed-up that the machine gives independent CPU-bound processes (a Python
loop) at that count, with the machine's load average before and after.  Targets: at least 6 times the
one-thread rate at 8 threads; the batch far above the shell loop.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import batch_inputs  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write_manifest(path, rows):
    with open(path, "w") as f:
        f.write("job\tbg\tfg\tout\n")
        for r in rows:
            f.write("\t".join(r) + "\n")


def clear_outputs(folder, shards):
    shutil.rmtree(folder, ignore_errors=True)
    for s in range(shards):
        os.makedirs(os.path.join(folder, "%02d" % s))


def time_batch(vellix, manifest, out_folder, shards, threads, runs):
    """The best wall time of `vellix batch -q -j threads manifest` over runs."""
    best = None
    for _ in range(runs):
        clear_outputs(out_folder, shards)
        subprocess.run(["sync"])
        t = time.perf_counter()
        p = subprocess.run([vellix, "batch", "-q", "-j", str(threads), manifest],
                           stderr=subprocess.PIPE, text=True)
        elapsed = time.perf_counter() - t
        if p.returncode != 0:
            raise SystemExit("batch failed (%d): %s" % (p.returncode, p.stderr))
        best = elapsed if best is None else min(best, elapsed)
    return best


def time_loop(vellix, rows, out_folder, shards, runs):
    """The best wall time of a bash loop running the single-job command for each row."""
    script = "set -e\n" + "".join(
        "%s -q %s %s %s %s\n" % (vellix, job, bg, fg, out) for job, bg, fg, out in rows)
    script_path = os.path.join(out_folder + "-loop.sh")
    with open(script_path, "w") as f:
        f.write(script)
    best = None
    for _ in range(runs):
        clear_outputs(out_folder, shards)
        t = time.perf_counter()
        subprocess.run(["bash", script_path], check=True)
        elapsed = time.perf_counter() - t
        best = elapsed if best is None else min(best, elapsed)
    return best


def machine_ceiling(counts, runs):
    """The speed-up of n independent CPU-bound processes (a Python loop, no
    files, nothing shared) over one, for each n: what this machine gives
    any parallel work, against which the batch's figures are read."""
    code = "sum(range(15_000_000))"
    rates = {}
    for n in counts:
        best = None
        for _ in range(runs):
            t = time.perf_counter()
            procs = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(n)]
            for p in procs:
                p.wait()
            elapsed = time.perf_counter() - t
            best = elapsed if best is None else min(best, elapsed)
        rates[n] = n / best
    return {n: rates[n] / rates[counts[0]] for n in counts}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vellix", default=os.path.join(ROOT, "build", "tools", "vellix"))
    ap.add_argument("--stamps", type=int, default=10000, help="one-page stamp jobs")
    ap.add_argument("--merges", type=int, default=1000, help="100-page merge jobs")
    ap.add_argument("--threads", default="1,2,4,8,all")
    ap.add_argument("--loop", type=int, default=1000,
                    help="jobs of each kind timed in the shell loop")
    ap.add_argument("--runs", type=int, default=3, help="runs per figure, best kept")
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", "batch-bench"))
    ap.add_argument("--no-ceiling", action="store_true",
                    help="skip timing independent CPU-bound processes for comparison")
    a = ap.parse_args()
    ncpu = len(os.sched_getaffinity(0))
    threads = [ncpu if t == "all" else int(t) for t in a.threads.split(",")]

    data = os.path.join(a.dir, "in")
    names = batch_inputs.write_inputs(data, invoices=100, long_pages=100)
    shards = 16  # outputs spread over 16 folders, as a real batch might be
    kinds = []
    if a.stamps:
        out = os.path.join(a.dir, "out-stamp")
        rows = [("stamp", os.path.join(data, names[i % len(names)]),
                 os.path.join(data, "paid.pdf"),
                 os.path.join(out, "%02d" % (i % shards), "%05d.pdf" % i))
                for i in range(a.stamps)]
        kinds.append(("one-page stamp", rows, out))
    if a.merges:
        out = os.path.join(a.dir, "out-merge")
        rows = [("merge", os.path.join(data, "long-bg.pdf"), os.path.join(data, "long-fg.pdf"),
                 os.path.join(out, "%02d" % (i % shards), "%05d.pdf" % i))
                for i in range(a.merges)]
        kinds.append(("100-page merge", rows, out))

    print("vellix batch benchmark: %s, %d processors, Python %s" % (
        a.vellix, ncpu, sys.version.split()[0]))
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    ceiling = {} if a.no_ceiling else machine_ceiling(threads, a.runs)
    if ceiling:
        print("independent CPU-bound processes: %s" % ", ".join(
            "%.2fx at %d" % (ceiling[t], t) for t in threads))
    for label, rows, out in kinds:
        manifest = os.path.join(a.dir, label.replace(" ", "-") + ".tsv")
        write_manifest(manifest, rows)
        print("\n%s: %d jobs, best of %d" % (label, len(rows), a.runs))
        print("%8s %10s %10s %9s %9s" % ("threads", "seconds", "jobs/s", "speed-up", "machine"))
        base = None
        for t in threads:
            s = time_batch(a.vellix, manifest, out, shards, t, a.runs)
            rate = len(rows) / s
            base = base or rate
            mark = ""
            if t == 8:
                mark = "  ok (target 6x)" if rate / base >= 6 else "  MISS (target 6x)"
            machine = "%8.2fx" % ceiling[t] if t in ceiling else "%9s" % "-"
            print("%8d %10.2f %10.1f %8.2fx %s%s" % (t, s, rate, rate / base, machine, mark),
                  flush=True)
        n = min(a.loop, len(rows))
        if n:
            s = time_loop(a.vellix, rows[:n], out, shards, a.runs)
            print("%8s %10.2f %10.1f %8.2fx  (a bash loop over `vellix %s`, %d jobs)" % (
                "loop", s, n / s, n / s / base, rows[0][0], n), flush=True)
        shutil.rmtree(out, ignore_errors=True)
    print("\nload average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
