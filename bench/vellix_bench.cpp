// vellix_bench: loading and job benchmarks for the library.
//
//   vellix_bench load [-n RUNS] [--warm] FILE...
//       Loads each file RUNS times (default 5) with doc_load and prints its
//       size, pages, objects, the best and median load time, MB/s and
//       microseconds per page (both from the best time).  Each load runs in
//       a fresh forked child, as a job's loads do: its memory is new to the
//       process and costs its page faults.  With --warm all loads run in this
//       process one after the other, so that blocks the C heap kept from the
//       previous load are reused (glibc keeps blocks below 32 MiB, so this
//       flatters small files).
//
//   vellix_bench job [-n RUNS] [--opacity X] [--compress] [--keep] [--document]
//                    [--incremental] [--password PW] MODE BG FG OUT
//       MODE is merge (foreground on top), underlay, stamp, stamp-under or
//       opacity (merge with the foreground at X, default 0.5).  The job runs
//       through the C functions, or with --compress through the job core
//       with compressed output (what the command line writes); --keep (which
//       implies --compress) also keeps the annotations, links, outline and
//       document information, as the command line does by default; --document
//       runs the core in document mode (the background kept as itself, the
//       foreground added to its pages in place), --incremental (which implies
//       it) appends the change to the background's bytes; --password gives an
//       encrypted background's password (the core opens encrypted inputs, as
//       the command line does).  Each run is
//       one job in a forked child, so that one job's peak memory does not
//       carry over into the next; prints the best call time, output pages
//       per second, the child's peak resident size, the input and output
//       sizes and peak / (bg + fg + out).
//
//   vellix_bench exec [-n RUNS] [--password PW] [--io BG FG OUT] -- COMMAND [ARG...]
//       Runs a command the same way (time from fork to exit, peak resident
//       size of the child) and, with --io, prints the same sizes and ratio
//       as `job`, so another tool can be compared with the library.
//
// Every result is one line of `key=value` fields after a leading word
// (`load`, `job`, `exec`), easy to read and easy to pick apart with awk.
// The exit status is 0 when every file loaded and every run succeeded.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fd_io.h"
#include "reader/attrs.h"
#include "reader/doc.h"
#include "reader/phases.h"
#include "reader/view.h"
#include "job/run.h"
#include "load_util.h"
#include "vellix.h"

namespace {

double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Size of a file in bytes; -1 when it cannot be read.
int64_t file_size(const char* path)
{
    struct stat st{};
    if (stat(path, &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

double mib(int64_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

const char* base_name(const char* path)
{
    const char* s = std::strrchr(path, '/');
    return s ? s + 1 : path;
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Parses a positive run count; exits with a message when it is not one.
int parse_runs(const char* s)
{
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < 1 || v > 1000000) {
        std::fprintf(stderr, "vellix_bench: bad run count '%s'\n", s);
        std::exit(2);
    }
    return static_cast<int>(v);
}

// The password of encrypted outputs (--password): an encrypted background's
// protection is kept, by the core as by qpdf.
static const char* g_password = nullptr;

// Page count of a PDF file as the library's reader sees it (an encrypted one
// opened with g_password); -1 when it does not load (the reason then goes to
// stderr).
int64_t pdf_pages(const char* path)
{
    vellix::doc d{};
    if (vt::load_doc(path, &d) != 0 &&
        vellix::doc_load(path, &d, nullptr, vellix::load_decrypt, g_password) != 0) {
        std::fprintf(stderr, "vellix_bench: %s does not load: %s\n", path, vellix_last_error());
        return -1;
    }
    const int64_t n = d.pages.count;
    vellix::doc_free(&d);
    return n;
}

// ---- load ----

// ---- one measured child ----

struct child_result {
    int ok;          // 1 when the child reported success
    double time_s;   // time of the measured work
    int64_t peak_kb; // the child's peak resident size (ru_maxrss)
    int64_t base_kb; // for a job: that size before the job began; else 0
    int64_t pages, objects, size;  // for a load: what was loaded
    char err[1024];  // the failure text, "" on success
};

// What the child of a job run sends back through its pipe.
struct job_report {
    int32_t ok;
    double time_s;
    int64_t base_kb;  // peak resident size when the job started
    int64_t pages;    // a load: the document's pages, objects and bytes
    int64_t objects;
    int64_t size;
    char err[1024];
};

// What a child does: a job (mode_name set), a load (load_path set), or
// neither, when it executes a command.
struct job_args {
    const char* load_path;
    const char* mode_name;
    const char* bg;
    const char* fg;
    const char* out;
    float opacity;
    int compress;
    int keep;  // the core keeping annotations, links, outline and information
    int document;  // the core in document mode (the background kept as itself): 1; 2 with
                   // an incremental update appended to the background's bytes
    const char* password;  // the background's password (an encrypted one); null: none
};

// Loads one document in this process; fills rep.
void load_in_child(const char* path, job_report* rep)
{
    vellix::doc d{};
    const double t0 = now_s();
    const int rc = vt::load_doc(path, &d);
    rep->time_s = now_s() - t0;
    rep->ok = rc == 0;
    rep->pages = d.pages.count;
    rep->objects = d.objs.count;
    rep->size = d.len;
    std::snprintf(rep->err, sizeof rep->err, "%s", rc == 0 ? "" : vellix_last_error());
    vellix::doc_free(&d);
}

// Runs one library job in this process; fills rep.
void job_in_child(const job_args* a, job_report* rep)
{
    const char* m = a->mode_name;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    rep->base_kb = ru.ru_maxrss;
    vellix_init();
    const double t0 = now_s();
    int ok = 0;
    if (a->compress || a->document) {
        vellix::job_desc d = vellix::job_defaults();
        d.bg.path = a->bg;
        d.fg.path = a->fg;
        d.out_path = a->out;
        d.mode = std::strcmp(m, "underlay") == 0 || std::strcmp(m, "stamp-under") == 0;
        d.stamp = std::strncmp(m, "stamp", 5) == 0;
        d.opacity = std::strcmp(m, "opacity") == 0 ? a->opacity : 1.0f;
        d.compress = a->compress;
        d.document = a->document != 0;
        d.incremental = a->document == 2;
        d.open_encrypted = 1;
        d.password = a->password;
        d.annotations = d.links = d.outline = d.info = a->keep;
        vellix::job_result r{};
        ok = vellix::run_job(&d, &r);
        rep->time_s = now_s() - t0;
        rep->ok = ok;
        std::snprintf(rep->err, sizeof rep->err, "%s", r.message);
        vellix::job_result_free(&r);
        return;
    }
    if (std::strcmp(m, "merge") == 0)
        ok = vellix_merge(a->bg, a->fg, a->out, 0);
    else if (std::strcmp(m, "underlay") == 0)
        ok = vellix_merge(a->bg, a->fg, a->out, 1);
    else if (std::strcmp(m, "stamp") == 0)
        ok = vellix_stamp(a->bg, a->fg, a->out, 0);
    else if (std::strcmp(m, "stamp-under") == 0)
        ok = vellix_stamp(a->bg, a->fg, a->out, 1);
    else
        ok = vellix_merge_opacity(a->bg, a->fg, a->out, 0, a->opacity);
    rep->time_s = now_s() - t0;
    rep->ok = ok;
    std::snprintf(rep->err, sizeof rep->err, "%s", ok ? "" : vellix_last_error());
    vellix_cleanup();
}

// Writes all n bytes or gives up.
using vb::read_all;
using vb::write_all;

// Forks; the child runs the job (ja non-null) or executes cmd.  The parent
// waits with wait4 for the child's own resource usage.
child_result run_child(const job_args* ja, char** cmd)
{
    child_result res{};
    int fds[2] = {-1, -1};
    if (ja && pipe(fds) != 0) {
        std::snprintf(res.err, sizeof res.err, "pipe: %s", std::strerror(errno));
        return res;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const double t0 = now_s();
    const pid_t pid = fork();
    if (pid < 0) {
        std::snprintf(res.err, sizeof res.err, "fork: %s", std::strerror(errno));
        if (ja) {
            close(fds[0]);
            close(fds[1]);
        }
        return res;
    }
    if (pid == 0) {
        if (ja) {
            close(fds[0]);
            job_report rep{};
            if (ja->load_path)
                load_in_child(ja->load_path, &rep);
            else
                job_in_child(ja, &rep);
            write_all(fds[1], &rep, sizeof rep);
            close(fds[1]);
            // exit, not _exit: a sanitizer build then checks the child for leaks
            std::exit(rep.ok ? 0 : 1);
        }
        execvp(cmd[0], cmd);
        std::fprintf(stderr, "vellix_bench: cannot run %s: %s\n", cmd[0], std::strerror(errno));
        _exit(127);
    }
    job_report rep{};
    size_t got = 0;
    if (ja) {
        close(fds[1]);
        got = read_all(fds[0], &rep, sizeof rep);
        close(fds[0]);
    }
    int wstatus = 0;
    rusage ru{};
    pid_t w;
    do {
        w = wait4(pid, &wstatus, 0, &ru);
    } while (w < 0 && errno == EINTR);
    const double t1 = now_s();
    res.peak_kb = ru.ru_maxrss;
    if (w < 0) {
        std::snprintf(res.err, sizeof res.err, "wait4: %s", std::strerror(errno));
        return res;
    }
    if (WIFSIGNALED(wstatus)) {
        std::snprintf(res.err, sizeof res.err, "killed by signal %d", WTERMSIG(wstatus));
        return res;
    }
    if (ja) {
        if (got != sizeof rep) {
            std::snprintf(res.err, sizeof res.err, "no report from the job's process");
            return res;
        }
        const int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        res.ok = rep.ok && code == 0;
        res.time_s = rep.time_s;
        res.base_kb = rep.base_kb;
        res.pages = rep.pages;
        res.objects = rep.objects;
        res.size = rep.size;
        if (rep.ok && code != 0)
            std::snprintf(res.err, sizeof res.err,
                          "exit status %d after the work succeeded (a sanitizer report?)", code);
        else
            std::snprintf(res.err, sizeof res.err, "%s", rep.err);
        return res;
    }
    res.time_s = t1 - t0;
    res.ok = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
    if (!res.ok)
        std::snprintf(res.err, sizeof res.err, "exit status %d",
                      WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);
    return res;
}

// Runs `runs` children and prints one result line: best time, largest peak.
// bg/fg/out may be null (exec without --io): no sizes are printed then.
int measure(const char* word, const char* label, int runs, const job_args* ja, char** cmd,
            const char* bg, const char* fg, const char* out)
{
    double best = -1;
    int64_t peak_kb = 0, base_kb = 0;
    for (int r = 0; r < runs; ++r) {
        const child_result res = run_child(ja, cmd);
        if (!res.ok) {
            std::printf("%s %s FAILED: %s\n", word, label, res.err);
            return 1;
        }
        if (best < 0 || res.time_s < best)
            best = res.time_s;
        peak_kb = std::max(peak_kb, res.peak_kb);
        base_kb = std::max(base_kb, res.base_kb);
    }
    const double peak_mb = static_cast<double>(peak_kb) / 1024.0;
    std::printf("%s %s runs=%d time_s=%.3f peak_mb=%.1f", word, label, runs, best, peak_mb);
    if (ja)
        std::printf(" base_mb=%.1f", static_cast<double>(base_kb) / 1024.0);
    if (bg && fg && out) {
        const int64_t sb = file_size(bg), sf = file_size(fg), so = file_size(out);
        const int64_t pages = pdf_pages(out);
        if (pages >= 0)
            std::printf(" pages=%ld pages_s=%.0f", static_cast<long>(pages),
                        best > 0 ? static_cast<double>(pages) / best : 0.0);
        std::printf(" bg_mb=%.2f fg_mb=%.2f out_mb=%.2f", mib(sb), mib(sf), mib(so));
        const int64_t sum = sb + sf + so;
        if (sb >= 0 && sf >= 0 && so >= 0 && sum > 0)
            std::printf(" mem_ratio=%.2f", peak_mb / mib(sum));
    }
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

// ---- load ----

// One load in this process (warm heap).
bool load_here(const char* path, child_result* res)
{
    vellix::doc d{};
    const double t0 = now_s();
    const int rc = vt::load_doc(path, &d);
    res->time_s = now_s() - t0;
    res->ok = rc == 0;
    res->pages = d.pages.count;
    res->objects = d.objs.count;
    res->size = d.len;
    std::snprintf(res->err, sizeof res->err, "%s", rc == 0 ? "" : vellix_last_error());
    vellix::doc_free(&d);
    return res->ok;
}

int cmd_load(int argc, char** argv)
{
    int runs = 5;
    bool warm = false;
    int i = 0;
    while (i < argc && argv[i][0] == '-') {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            runs = parse_runs(argv[i + 1]);
            i += 2;
        } else if (std::strcmp(argv[i], "--warm") == 0) {
            warm = true;
            ++i;
        } else {
            break;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: vellix_bench load [-n RUNS] [--warm] FILE...\n");
        return 2;
    }
    int status = 0;
    for (; i < argc; ++i) {
        const char* path = argv[i];
        const job_args ja{path, nullptr, nullptr, nullptr, nullptr, 0.0f, 0, 0, 0, nullptr};
        std::vector<double> times;
        child_result res{};
        for (int r = 0; r < runs; ++r) {
            if (warm)
                load_here(path, &res);
            else
                res = run_child(&ja, nullptr);
            if (!res.ok)
                break;
            times.push_back(res.time_s);
        }
        if (!res.ok) {
            std::printf("load file=%s FAILED: %s\n", base_name(path), res.err);
            status = 1;
            continue;
        }
        const double best = *std::min_element(times.begin(), times.end());
        const double size_mb = mib(res.size);
        std::printf("load file=%s size_mb=%.2f pages=%ld objects=%ld runs=%d heap=%s "
                    "best_ms=%.3f median_ms=%.3f mb_s=%.1f us_page=%.3f\n",
                    base_name(path), size_mb, static_cast<long>(res.pages),
                    static_cast<long>(res.objects), runs, warm ? "warm" : "fresh", best * 1e3,
                    median_of(times) * 1e3, best > 0 ? size_mb / best : 0.0,
                    res.pages > 0 ? best * 1e6 / static_cast<double>(res.pages) : 0.0);
        std::fflush(stdout);
    }
    return status;
}

// ---- job ----

int cmd_job(int argc, char** argv)
{
    int runs = 1;
    float opacity = 0.5f;
    int compress = 0, keep = 0, document = 0;
    const char* password = nullptr;
    int i = 0;
    while (i + 1 < argc && argv[i][0] == '-') {
        if (std::strcmp(argv[i], "--document") == 0 || std::strcmp(argv[i], "--incremental") == 0) {
            document = document == 2 || argv[i][2] == 'i' ? 2 : 1;
            ++i;
            continue;
        }
        if (std::strcmp(argv[i], "--compress") == 0 || std::strcmp(argv[i], "--keep") == 0) {
            keep = keep || argv[i][2] == 'k';
            compress = 1;
            ++i;
            continue;
        }
        if (std::strcmp(argv[i], "-n") == 0)
            runs = parse_runs(argv[i + 1]);
        else if (std::strcmp(argv[i], "--opacity") == 0)
            opacity = std::strtof(argv[i + 1], nullptr);
        else if (std::strcmp(argv[i], "--password") == 0)
            password = g_password = argv[i + 1];
        else
            break;
        i += 2;
    }
    static const char* const modes[] = {"merge", "underlay", "stamp", "stamp-under", "opacity"};
    bool known = false;
    if (argc - i == 4)
        for (const char* m : modes)
            known = known || std::strcmp(argv[i], m) == 0;
    if (!known) {
        std::fprintf(stderr, "usage: vellix_bench job [-n RUNS] [--opacity X] [--compress] "
                             "[--keep] [--document] [--incremental] [--password PW] "
                             "merge|underlay|stamp|stamp-under|"
                             "opacity BG FG OUT\n");
        return 2;
    }
    const job_args ja{nullptr, argv[i],  argv[i + 1], argv[i + 2], argv[i + 3],
                      opacity, compress, keep, document, password};
    std::string label = std::string("mode=") + ja.mode_name + " bg=" + base_name(ja.bg) +
                        " fg=" + base_name(ja.fg) + (compress ? " compress=1" : " compress=0") +
                        (keep ? " keep=1" : "") +
                        (document == 2 ? " document=1 incremental=1"
                                       : (document ? " document=1" : ""));
    return measure("job", label.c_str(), runs, &ja, nullptr, ja.bg, ja.fg, ja.out);
}

// ---- exec ----

int cmd_exec(int argc, char** argv)
{
    int runs = 1;
    const char* io[3] = {nullptr, nullptr, nullptr};
    int i = 0;
    while (i < argc && std::strcmp(argv[i], "--") != 0) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            runs = parse_runs(argv[i + 1]);
            i += 2;
        } else if (std::strcmp(argv[i], "--password") == 0 && i + 1 < argc) {
            g_password = argv[i + 1];
            i += 2;
        } else if (std::strcmp(argv[i], "--io") == 0 && i + 3 < argc) {
            io[0] = argv[i + 1];
            io[1] = argv[i + 2];
            io[2] = argv[i + 3];
            i += 4;
        } else {
            break;
        }
    }
    if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
        std::fprintf(stderr, "usage: vellix_bench exec [-n RUNS] [--password PW] [--io BG FG OUT] -- "
                             "COMMAND [ARG...]\n");
        return 2;
    }
    char** cmd = argv + i + 1;
    std::string label = std::string("cmd=") + base_name(cmd[0]);
    if (io[0])
        label += std::string(" bg=") + base_name(io[0]) + " fg=" + base_name(io[1]);
    return measure("exec", label.c_str(), runs, nullptr, cmd, io[0], io[1], io[2]);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "load") == 0)
        return cmd_load(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "job") == 0)
        return cmd_job(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "exec") == 0)
        return cmd_exec(argc - 2, argv + 2);
    std::fprintf(stderr,
                 "usage: vellix_bench load [-n RUNS] [--warm] FILE...\n"
                 "       vellix_bench job [-n RUNS] [--opacity X] "
                 "merge|underlay|stamp|stamp-under|opacity BG FG OUT\n"
                 "       vellix_bench exec [-n RUNS] [--io BG FG OUT] -- COMMAND [ARG...]\n");
    return 2;
}
