// shape_bench: how the cost of a job grows with the size of a file of one
// shape (tests/shapes.h), family by family.
//
//   shape_bench [--document] [--scale X] [--sizes K] [--runs R] [--timeout S] [--only A,B]
//               [--list]
//       For each family at n, 2n, 4n (K = 4 adds 8n; n is the family's
//       default size times X, default 1) writes the file to a temporary
//       folder and runs three jobs on it, each in a forked child:
//         bg_merge  merge with the family as background, a one-page foreground
//         bg_stamp  stamp, the family as background
//         fg_merge  merge with a one-page background, the family as foreground
//       through the library's C functions (a new document), or with
//       --document through the core in document mode, as the command line
//       runs it by default (the background written as itself, the
//       foreground added to its pages).
//       It prints one `run` line per job: the best wall-clock and the best
//       processor time (user and system) of the call over R runs (default
//       3), the child's peak resident size and its size before the job,
//       input and output bytes.  Then one `growth` line per family and job
//       compares the largest size with the smallest: processor time ratio,
//       size ratio (input plus output), their exponent log(time ratio) /
//       log(size ratio), the same exponent for the memory the job added, and
//       a verdict: linear, suspect (time exponent above 1.15) or NONLINEAR
//       (above 1.3, also when the time limit stopped a job soon enough to
//       show it).  A job that takes more
//       than S seconds (default 30) of wall-clock time is stopped and the
//       larger sizes of that job are skipped.  At the end, a table of all
//       figures.
//
//   shape_bench write NAME N PATH
//       Writes the file of family NAME at size N to PATH (for qpdf, pdfinfo,
//       a profiler).
//
//   shape_bench job [--document] ROLE NAME N
//       Runs one job in this process, without a child or a time limit (for
//       perf record, callgrind; bench/shape_ir.sh); prints its time and the
//       input and output bytes.
//
// The exit status is 0 when every job succeeded or was stopped by the time
// limit, 1 when a job failed.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fd_io.h"
#include "../tests/job_util.h"
#include "../tests/shapes.h"
#include "../tests/testutil.h"
#include "support/work.h"
#include "vellix.h"

namespace {

double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double cpu_of(const rusage& ru)
{
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

int64_t file_size(const std::string& path)
{
    struct stat st {
    };
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

double mib(int64_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// ---- the jobs ----

enum role : int32_t { bg_merge, bg_stamp, fg_merge };
const char* const role_names[] = {"bg_merge", "bg_stamp", "fg_merge"};
constexpr int role_count = 3;

// The message of the last job that failed in this process.
std::string last_error;

// Runs one job: the family file `shape` against the one-page file `one`,
// through the C functions, or in document mode through the core.  1 on
// success.
int run_role(int32_t r, const std::string& shape, const std::string& one, const std::string& out,
             bool document)
{
    int ok = 0;
    if (document) {
        vellix::job_desc d = vellix::job_defaults();
        d.bg.path = r == fg_merge ? one.c_str() : shape.c_str();
        d.fg.path = r == fg_merge ? shape.c_str() : one.c_str();
        d.out_path = out.c_str();
        d.stamp = r == bg_stamp;
        d.compress = 1;
        vt::keep_all(&d, true);
        d.document = true;
        vellix::job_result res{};
        ok = vellix::run_job(&d, &res);
        last_error = ok ? "" : res.message;
        vellix::job_result_free(&res);
        return ok;
    }
    switch (r) {
    case bg_merge:
        ok = vellix_merge(shape.c_str(), one.c_str(), out.c_str(), 0);
        break;
    case bg_stamp:
        ok = vellix_stamp(shape.c_str(), one.c_str(), out.c_str(), 0);
        break;
    default:
        ok = vellix_merge(one.c_str(), shape.c_str(), out.c_str(), 0);
    }
    last_error = ok ? "" : vellix_last_error();
    return ok;
}

// What the child sends back through its pipe.
struct job_report {
    int32_t ok;
    uint64_t work;    // bytes the job's scans and decoders examined
    double time_s;    // the call alone, wall clock
    double cpu_s;     // the call alone, processor time (user and system)
    int64_t base_kb;  // peak resident size when the call began
    char err[512];
};

struct job_result {
    int32_t ok;         // 1 when the job succeeded
    int32_t timed_out;  // 1 when it was stopped by the time limit
    uint64_t work;      // bytes examined
    double time_s;
    double cpu_s;
    int64_t peak_kb, base_kb;
    char err[512];
};

using vb::read_all;
using vb::write_all;

// One job in a forked child stopped by SIGALRM after timeout_s; the parent
// reads the child's own peak resident size from wait4.
job_result run_child(int32_t r, const std::string& shape, const std::string& one,
                     const std::string& out, int timeout_s, bool document)
{
    job_result res{};
    int fds[2];
    if (pipe(fds) != 0) {
        std::snprintf(res.err, sizeof res.err, "pipe: %s", std::strerror(errno));
        return res;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        std::snprintf(res.err, sizeof res.err, "fork: %s", std::strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return res;
    }
    if (pid == 0) {
        close(fds[0]);
        alarm(static_cast<unsigned>(timeout_s));
        job_report rep{};
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        rep.base_kb = ru.ru_maxrss;
        double c0 = cpu_of(ru);
        double t0 = now_s();
        vellix::work_reset();
        rep.ok = run_role(r, shape, one, out, document);
        rep.work = vellix::work_counted();
        rep.time_s = now_s() - t0;
        getrusage(RUSAGE_SELF, &ru);
        rep.cpu_s = cpu_of(ru) - c0;
        std::snprintf(rep.err, sizeof rep.err, "%s", last_error.c_str());
        write_all(fds[1], &rep, sizeof rep);
        close(fds[1]);
        _exit(rep.ok ? 0 : 1);
    }
    close(fds[1]);
    job_report rep{};
    size_t got = read_all(fds[0], &rep, sizeof rep);
    close(fds[0]);
    int status = 0;
    rusage ru{};
    pid_t w;
    do {
        w = wait4(pid, &status, 0, &ru);
    } while (w < 0 && errno == EINTR);
    res.peak_kb = ru.ru_maxrss;
    if (w < 0) {
        std::snprintf(res.err, sizeof res.err, "wait4: %s", std::strerror(errno));
        return res;
    }
    if (WIFSIGNALED(status)) {
        res.timed_out = WTERMSIG(status) == SIGALRM;
        if (res.timed_out)
            std::snprintf(res.err, sizeof res.err, "stopped after %d s", timeout_s);
        else
            std::snprintf(res.err, sizeof res.err, "killed by signal %d", WTERMSIG(status));
        return res;
    }
    if (got != sizeof rep) {
        std::snprintf(res.err, sizeof res.err, "no report from the job's process");
        return res;
    }
    res.ok = rep.ok;
    res.work = rep.work;
    res.time_s = rep.time_s;
    res.cpu_s = rep.cpu_s;
    res.base_kb = rep.base_kb;
    std::snprintf(res.err, sizeof res.err, "%s", rep.err);
    return res;
}

// ---- the sweep ----

struct options {
    double scale = 1;
    int sizes = 3;
    int runs = 3;
    int timeout_s = 30;
    bool document = false;  // the core in document mode instead of the C functions
    std::vector<std::string> only;  // family names; empty for all
};

// One measured job at one size.
struct point {
    int64_t n;
    int32_t done;       // 1 when measured
    int32_t timed_out;  // 1 when stopped by the time limit
    double time_s;      // the best wall-clock time of the runs
    double cpu_s;       // the best processor time of the runs
    double peak_mb, base_mb;
    int64_t in_bytes, out_bytes;
    uint64_t work;      // bytes examined by the job (the same every run)
};

struct family_result {
    const vt::shape_info* info;
    std::vector<point> pts[role_count];
};

bool wanted(const options& o, const char* name)
{
    if (o.only.empty())
        return true;
    for (const std::string& s : o.only)
        if (s == name)
            return true;
    return false;
}

// Bytes examined per byte of input and output.
double per_byte(const point& p)
{
    return static_cast<double>(p.work) / static_cast<double>(p.in_bytes + p.out_bytes);
}

// Times under this are too short to tell growth from noise.
constexpr double min_growth_time_s = 0.02;
// Verdicts on the exponent of processor time against size.  Processor time
// moves less than wall-clock time when the machine is shared, but the best
// of three runs still moves by some 10 %, which between n and 4n moves the
// exponent by about 0.1: above 1.3 a term that grows faster than the size
// already costs half as much again as the linear work; between 1.15 and 1.3
// a rerun with --sizes 4 tells.
constexpr double suspect_from = 1.15;
constexpr double nonlinear_from = 1.3;

// The growth of one job from the smallest size to the largest measured.
struct growth {
    const point* a;     // the smallest size
    const point* b;     // the largest size measured
    const point* stop;  // the size stopped by the time limit; null when none
    double time_ratio;  // b's processor time over a's (a lower bound with stop: the
                       // limit over a's wall-clock time)
    double size_ratio;  // b's input plus output over a's (with stop: the inputs')
    double time_exp;    // log(time_ratio) / log(size_ratio); NaN when unknown
    double mem_exp;     // the same for the memory the job added; NaN when unknown
    const char* verdict;
};

growth growth_of(const std::vector<point>& v, int timeout_s)
{
    growth g{&v.front(), &v.front(), nullptr, NAN, NAN, NAN, NAN, "-"};
    for (const point& p : v) {
        if (p.done)
            g.b = &p;
        if (!p.done) {
            g.stop = p.timed_out ? &p : nullptr;
            break;
        }
    }
    const point& a = *g.a;
    if (!a.done) {
        g.verdict = a.timed_out ? "over-time-limit" : "-";  // too slow to measure at all
        return g;
    }
    if (g.stop) {
        g.time_ratio = timeout_s / a.time_s;
        g.size_ratio = static_cast<double>(g.stop->in_bytes) / static_cast<double>(a.in_bytes);
        g.time_exp = std::log(g.time_ratio) / std::log(g.size_ratio);
        // the exponent is a lower bound: it settles a verdict only when high
        g.verdict = g.time_exp > nonlinear_from ? "NONLINEAR(time limit)" : "stopped";
        return g;
    }
    const point& b = *g.b;
    if (&b == &a)
        return g;
    double sa = static_cast<double>(a.in_bytes + a.out_bytes);
    double sb = static_cast<double>(b.in_bytes + b.out_bytes);
    g.time_ratio = b.cpu_s / a.cpu_s;
    g.size_ratio = sb / sa;
    if (g.size_ratio > 1.01) {
        g.time_exp = std::log(g.time_ratio) / std::log(g.size_ratio);
        double ma = a.peak_mb - a.base_mb, mb = b.peak_mb - b.base_mb;
        if (ma > 0 && mb > 0)
            g.mem_exp = std::log(mb / ma) / std::log(g.size_ratio);
    }
    if (b.cpu_s < min_growth_time_s)
        g.verdict = "too-fast-to-tell";
    else if (!std::isnan(g.time_exp))
        g.verdict = g.time_exp > nonlinear_from ? "NONLINEAR"
                    : g.time_exp > suspect_from ? "suspect"
                                                : "linear";
    return g;
}

// Measures one family; false when a job failed.
bool sweep_family(const options& o, const vt::shape_info& s, const std::string& dir,
                  const std::string& one, family_result* fr)
{
    bool ok = true;
    bool stopped[role_count] = {false, false, false};
    int64_t n0 = std::max<int64_t>(1, std::llround(static_cast<double>(s.bench_n) * o.scale));
    std::string path = dir + "/" + s.name + ".pdf", out = dir + "/out.pdf";
    for (int k = 0; k < o.sizes; ++k) {
        int64_t n = n0 << k;
        double g0 = now_s();
        {
            std::string pdf = vt::make_shape(s.kind, n);
            vt::write_file(path, pdf);
        }
        malloc_trim(0);  // the children start from a small heap
        double gen_s = now_s() - g0;
        std::fprintf(stderr, "shape_bench: %s n=%lld written in %.2f s (%.1f MB)\n", s.name,
                     static_cast<long long>(n), gen_s, mib(file_size(path)));
        for (int32_t r = 0; r < role_count; ++r) {
            point pt{};
            pt.n = n;
            pt.in_bytes = file_size(path) + file_size(one);
            if (stopped[r]) {
                fr->pts[r].push_back(pt);
                continue;
            }
            job_result best{};
            double best_t = -1, best_cpu = -1;
            int64_t peak = 0, base = 0;
            for (int run = 0; run < o.runs; ++run) {
                std::remove(out.c_str());
                job_result jr = run_child(r, path, one, out, o.timeout_s, o.document);
                if (!jr.ok) {
                    best = jr;
                    best_t = -1;
                    break;
                }
                if (best_t < 0 || jr.time_s < best_t) {
                    best = jr;
                    best_t = jr.time_s;
                }
                if (best_cpu < 0 || jr.cpu_s < best_cpu)
                    best_cpu = jr.cpu_s;
                peak = std::max(peak, jr.peak_kb);
                base = std::max(base, jr.base_kb);
            }
            if (best_t < 0) {
                pt.timed_out = best.timed_out;
                std::printf("run family=%s n=%lld role=%s %s: %s\n", s.name,
                            static_cast<long long>(n), role_names[r],
                            best.timed_out ? "STOPPED" : "FAILED", best.err);
                if (!best.timed_out)
                    ok = false;
                stopped[r] = true;
                fr->pts[r].push_back(pt);
                continue;
            }
            pt.done = 1;
            pt.time_s = best_t;
            pt.cpu_s = best_cpu;
            pt.peak_mb = static_cast<double>(peak) / 1024.0;
            pt.base_mb = static_cast<double>(base) / 1024.0;
            pt.out_bytes = file_size(out);
            pt.work = best.work;
            fr->pts[r].push_back(pt);
            std::printf("run family=%s n=%lld role=%s time_s=%.4f cpu_s=%.4f peak_mb=%.1f "
                        "base_mb=%.1f in_mb=%.2f out_mb=%.2f examined_per_byte=%.2f\n",
                        s.name, static_cast<long long>(n), role_names[r], pt.time_s, pt.cpu_s,
                        pt.peak_mb, pt.base_mb, mib(pt.in_bytes), mib(pt.out_bytes),
                        per_byte(pt));
            std::fflush(stdout);
        }
    }
    std::remove(path.c_str());
    std::remove(out.c_str());
    for (int32_t r = 0; r < role_count; ++r) {
        growth g = growth_of(fr->pts[r], o.timeout_s);
        const point& last = g.stop ? *g.stop : *g.b;
        std::printf("growth family=%s role=%s n=%lld..%lld cpu_ratio=%s%.2f size_ratio=%.2f "
                    "time_exp=%s%.2f mem_exp=%.2f verdict=%s\n",
                    s.name, role_names[r], static_cast<long long>(g.a->n),
                    static_cast<long long>(last.n), g.stop ? ">" : "", g.time_ratio, g.size_ratio,
                    g.stop ? ">" : "", g.time_exp, g.mem_exp, g.verdict);
    }
    std::fflush(stdout);
    return ok;
}

void print_table(const std::vector<family_result>& all, int sizes, int timeout_s)
{
    std::printf("\n%-20s %-9s", "family", "role");
    for (int k = 0; k < sizes; ++k)
        std::printf(" %20s", k == 0 ? "n: cpu s / peak MB" : "");
    std::printf(" %8s %8s %6s %9s %9s  %s\n", "t-ratio", "s-ratio", "t-exp", "exam/B n",
                "exam ratio", "verdict");
    for (const family_result& fr : all) {
        for (int32_t r = 0; r < role_count; ++r) {
            const std::vector<point>& v = fr.pts[r];
            std::printf("%-20s %-9s", fr.info->name, role_names[r]);
            for (const point& p : v) {
                char cell[64];
                if (p.done)
                    std::snprintf(cell, sizeof cell, "%lld: %.3f/%.0f", static_cast<long long>(p.n),
                                  p.cpu_s, p.peak_mb);
                else if (p.timed_out)
                    std::snprintf(cell, sizeof cell, "%lld: stopped", static_cast<long long>(p.n));
                else
                    std::snprintf(cell, sizeof cell, "%lld: -", static_cast<long long>(p.n));
                std::printf(" %20s", cell);
            }
            growth g = growth_of(v, timeout_s);
            // bytes examined per byte at the largest size over the smallest's:
            // at most 1.15 for a linear job, whatever the machine is doing
            double wa = v.front().done ? per_byte(v.front()) : NAN;
            double wb = g.b && g.b->done ? per_byte(*g.b) : NAN;
            std::printf(" %8.2f %8.2f %6.2f %9.2f %9.2f  %s\n", g.time_ratio, g.size_ratio,
                        g.time_exp, wa, wb / wa, g.verdict);
        }
    }
}

const vt::shape_info* find_shape(const char* name)
{
    for (const vt::shape_info& s : vt::shape_list())
        if (std::strcmp(s.name, name) == 0)
            return &s;
    return nullptr;
}

int usage()
{
    std::fprintf(stderr, "usage: shape_bench [--document] [--scale X] [--sizes 3|4] [--runs R] "
                         "[--timeout S] [--only A,B] [--list]\n"
                         "       shape_bench write NAME N PATH\n"
                         "       shape_bench job [--document] bg_merge|bg_stamp|fg_merge NAME N\n");
    return 2;
}

int64_t parse_size(const char* s)
{
    char* end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    return *s && !*end && v >= 1 ? static_cast<int64_t>(v) : -1;
}

int cmd_write(int argc, char** argv)
{
    if (argc != 3)
        return usage();
    const vt::shape_info* s = find_shape(argv[0]);
    int64_t n = parse_size(argv[1]);
    if (!s || n < 1)
        return usage();
    vt::write_file(argv[2], vt::make_shape(s->kind, n));
    std::printf("%s n=%lld pages=%lld bytes=%lld\n", s->name, static_cast<long long>(n),
                static_cast<long long>(vt::shape_pages(s->kind, n)),
                static_cast<long long>(file_size(argv[2])));
    return 0;
}

int cmd_job(int argc, char** argv)
{
    bool document = argc > 0 && std::strcmp(argv[0], "--document") == 0;
    if (document) {
        --argc;
        ++argv;
    }
    if (argc != 3)
        return usage();
    int32_t r = -1;
    for (int32_t k = 0; k < role_count; ++k)
        if (std::strcmp(argv[0], role_names[k]) == 0)
            r = k;
    const vt::shape_info* s = find_shape(argv[1]);
    int64_t n = parse_size(argv[2]);
    if (r < 0 || !s || n < 1)
        return usage();
    vt::temp_dir dir;
    std::string shape = dir.file("shape.pdf"), one = dir.file("one.pdf");
    vt::write_file(shape, vt::make_shape(s->kind, n));
    vt::write_file(one, vt::one_page_pdf());
    std::string out = dir.file("out.pdf");
    double t0 = now_s();
    int ok = run_role(r, shape, one, out, document);
    double t = now_s() - t0;
    std::printf("job family=%s n=%lld role=%s ok=%d time_s=%.4f in_bytes=%lld out_bytes=%lld%s%s\n",
                s->name, static_cast<long long>(n), role_names[r], ok, t,
                static_cast<long long>(file_size(shape) + file_size(one)),
                static_cast<long long>(ok ? file_size(out) : 0),
                ok ? "" : " error=", last_error.c_str());
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // a fixed threshold keeps the generator's large strings out of the heap
    // that the children inherit
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    if (argc >= 2 && std::strcmp(argv[1], "write") == 0)
        return cmd_write(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "job") == 0)
        return cmd_job(argc - 2, argv + 2);
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--list") {
            for (const vt::shape_info& s : vt::shape_list())
                std::printf("%-20s n=%-8lld (%s)\n", s.name, static_cast<long long>(s.bench_n),
                            s.unit);
            return 0;
        } else if (a == "--document") {
            o.document = true;
        } else if (a == "--scale" && more) {
            o.scale = std::strtod(argv[++i], nullptr);
        } else if (a == "--sizes" && more) {
            o.sizes = std::atoi(argv[++i]);
        } else if (a == "--runs" && more) {
            o.runs = std::atoi(argv[++i]);
        } else if (a == "--timeout" && more) {
            o.timeout_s = std::atoi(argv[++i]);
        } else if (a == "--only" && more) {
            std::string list = argv[++i];
            for (size_t p = 0; p <= list.size();) {
                size_t q = list.find(',', p);
                if (q == std::string::npos)
                    q = list.size();
                if (q > p)
                    o.only.push_back(list.substr(p, q - p));
                p = q + 1;
            }
        } else {
            return usage();
        }
    }
    if (!(o.scale > 0) || o.sizes < 2 || o.sizes > 6 || o.runs < 1 || o.timeout_s < 1)
        return usage();
    for (const std::string& name : o.only)
        if (!find_shape(name.c_str())) {
            std::fprintf(stderr, "shape_bench: no family %s (--list names them)\n", name.c_str());
            return 2;
        }
    std::printf("jobs: %s\n", o.document ? "the core in document mode"
                                         : "the C functions (a new document)");
    vt::temp_dir dir;
    std::string one = dir.file("one.pdf");
    vt::write_file(one, vt::one_page_pdf());
    std::vector<family_result> all;
    bool ok = true;
    double t0 = now_s();
    for (const vt::shape_info& s : vt::shape_list()) {
        if (!wanted(o, s.name))
            continue;
        family_result fr{&s, {}};
        ok = sweep_family(o, s, dir.path, one, &fr) && ok;
        all.push_back(fr);
    }
    print_table(all, o.sizes, o.timeout_s);
    std::printf("\ntotal %.1f s\n", now_s() - t0);
    return ok ? 0 : 1;
}
