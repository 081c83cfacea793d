// `vellix batch MANIFEST`: the jobs of a manifest (manifest.h) on N threads
// of the job core, each job on its own: one that fails is reported and the
// others go on.  On a terminal a progress line on stderr is redrawn in
// place; the summary line ends the run either way.  With --report, one TSV
// line per job in manifest order.
//
// Nothing runs until the whole manifest has been read and checked: a bad
// value, two jobs writing one file, or a job writing a file that a job
// reads stops the batch with exit status 2 before any file is written.
#include "batch.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "manifest.h"
#include "usage.h"

namespace vellix {

namespace {

const char batch_usage_text[] =
    "usage: vellix batch MANIFEST [--jobs N] [--resume] [--report FILE] [-q]\n"
    "\n"
    "Runs the jobs that MANIFEST lists, one a line, on N threads at once; a job\n"
    "that fails is reported and the others go on.  MANIFEST is a comma- or\n"
    "tab-separated file whose header names its columns: job (merge or stamp),\n"
    "bg, fg and out, and any of underlay, opacity, pages, fg_pages, repeat, fit,\n"
    "compress, strict, annotations, links, outline, info (an empty field gives\n"
    "the default); '-' reads it from standard input.  Relative paths in it are\n"
    "relative to its folder (to the current folder for standard input).  No\n"
    "two jobs may write one file, and no job may write a file that a job reads.\n"
    "\n"
    "options:\n"
    "  -j, --jobs N     run N jobs at once (default: one per processor)\n"
    "  --resume         skip the jobs whose output is newer than both inputs\n"
    "  --report FILE    write one line per job to FILE (tab-separated: line,\n"
    "                   status ok/failed/skipped, message, warnings)\n"
    "  -q, --quiet      print no warnings\n"
    "  -h, --help       print this help and exit\n"
    "\n"
    "exit status: 0 every job written or skipped, 1 a job failed, 2 usage error\n"
    "or a manifest that is refused (no job runs)\n";


// What a job came to.
enum outcome_status : int32_t {
    outcome_none = 0,  // not run (yet)
    outcome_ok,
    outcome_failed,
    outcome_skipped,
};

const char* const status_names[] = {"failed", "ok", "failed", "skipped"};

// One job's outcome, kept for the report.  Valid when zeroed.
struct job_outcome {
    int32_t status;  // an outcome_status
    char* message;   // owned (C heap): why it failed (with the system's reason) or was
                     // skipped; null when it succeeded
    char* warnings;  // owned: the warnings, "FILE: TEXT; FILE: TEXT"; null when none
};

struct batch_args {
    const char* manifest;  // the manifest's path, "-" for standard input
    int32_t jobs;          // threads; 0: one per processor
    int32_t resume;        // --resume
    const char* report;    // --report FILE, or null
    int32_t quiet;         // -q
};

// Set by the signal handler: the signal that asks the batch to stop, 0 while none did.
volatile std::sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int sig) { g_stop_signal = sig; }

// What the threads of a batch share.
struct batch_run {
    const manifest* m;
    const batch_args* args;
    job_outcome* outcomes;             // one per row, owned by the caller
    std::atomic<int64_t> next{0};      // the next row to take
    std::atomic<int64_t> done{0};      // rows finished, skipped ones too
    std::atomic<int64_t> failed{0};
    std::atomic<int64_t> skipped{0};
    std::mutex lock;                   // stderr's lines, and the fields below
    std::condition_variable changed;   // a thread ended
    int32_t threads_left = 0;          // threads still running
    bool progress_shown = false;       // the progress line is on the terminal now
    bool tty = false;                  // stderr is a terminal: progress is drawn
};

__attribute__((format(printf, 1, 2))) int batch_usage_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int rc = report_usage_error(batch_usage_text, fmt, ap);
    va_end(ap);
    return rc;
}

// A copy of the printf-formatted text on the C heap; null when out of memory.
__attribute__((format(printf, 1, 2))) char* heap_printf(const char* fmt, ...)
{
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char* s = n >= 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1)) : nullptr;
    if (s)
        std::vsnprintf(s, static_cast<size_t>(n) + 1, fmt, again);
    va_end(again);
    return s;
}

// Reads a thread count: a whole number from 1 to 1024.
bool parse_jobs(const char* text, int32_t* out)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < 1 || v > 1024)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Parses the arguments after "batch"; -1 when the batch is to run, else
// the exit status (help printed or a usage error reported).
int parse_batch_args(int argc, char** argv, batch_args* a)
{
    *a = batch_args{};
    bool options_done = false;
    int32_t n_operands = 0;
    for (int i = 1; i < argc; ++i) {
        const char* s = argv[i];
        if (options_done || s[0] != '-' || s[1] == '\0') {
            if (n_operands++ == 0)
                a->manifest = s;
            continue;
        }
        if (std::strcmp(s, "--") == 0) {
            options_done = true;
            continue;
        }
        if (std::strcmp(s, "-h") == 0 || std::strcmp(s, "--help") == 0) {
            std::fputs(batch_usage_text, stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? exit_ok : exit_job_failed;
        }
        if (std::strcmp(s, "--resume") == 0) {
            a->resume = 1;
            continue;
        }
        if (std::strcmp(s, "-q") == 0 || std::strcmp(s, "--quiet") == 0) {
            a->quiet = 1;
            continue;
        }
        // the options with a value: "--jobs 8", "--jobs=8", "-j 8"
        const char* name = nullptr;
        const char* value = nullptr;
        for (const char* o : {"--jobs", "-j", "--report"}) {
            size_t n = std::strlen(o);
            if (std::strcmp(s, o) == 0) {
                name = o;
            } else if (o[1] == '-' && std::strncmp(s, o, n) == 0 && s[n] == '=') {
                name = o;
                value = s + n + 1;
            }
            if (name)
                break;
        }
        if (!name)
            return batch_usage_error("unknown option '%s'", s);
        if (!value) {
            if (i + 1 >= argc)
                return batch_usage_error("%s needs a value", s);
            value = argv[++i];
        }
        if (name[1] == 'j' || name[2] == 'j') {
            if (!parse_jobs(value, &a->jobs))
                return batch_usage_error("invalid job count '%s': must be a number from 1 to "
                                         "1024", value);
        } else {
            if (!*value)
                return batch_usage_error("--report needs a file name");
            a->report = value;
        }
    }
    if (n_operands == 0)
        return batch_usage_error("batch needs a MANIFEST");
    if (n_operands > 1)
        return batch_usage_error("batch takes one MANIFEST, got %d", n_operands);
    return -1;
}

// Reads all of fd into a block from the C heap with one byte of room past
// its end (*data, the caller frees it) of *len bytes; 0, or -1 with errno set.
int read_all(int fd, char** data, int64_t* len)
{
    size_t cap = 1 << 16, n = 0;
    auto* b = static_cast<char*>(std::malloc(cap));
    if (!b)
        return -1;
    for (;;) {
        if (n + 1 >= cap) {
            auto* bigger = static_cast<char*>(std::realloc(b, cap * 2));
            if (!bigger) {
                std::free(b);
                errno = ENOMEM;
                return -1;
            }
            b = bigger;
            cap *= 2;
        }
        ssize_t got = read(fd, b + n, cap - n - 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int err = errno;
            std::free(b);
            errno = err;
            return -1;
        }
        if (got == 0)
            break;
        n += static_cast<size_t>(got);
    }
    *data = b;
    *len = static_cast<int64_t>(n);
    return 0;
}

// True when the file at path exists and its modification time is after
// both of the others'.
bool newer_than_inputs(const batch_row* r)
{
    struct stat o, b, f;
    if (stat(r->out_path, &o) != 0 || stat(r->bg_path, &b) != 0 || stat(r->fg_path, &f) != 0)
        return false;
    auto after = [](const timespec& x, const timespec& y) {
        return x.tv_sec > y.tv_sec || (x.tv_sec == y.tv_sec && x.tv_nsec > y.tv_nsec);
    };
    return after(o.st_mtim, b.st_mtim) && after(o.st_mtim, f.st_mtim);
}

// Copies text into out[size] with line feeds, carriage returns and tabs as
// blanks, so that it fits on one line and in one TSV field.
void one_line(const char* text, char* out, size_t size)
{
    size_t i = 0;
    for (; i + 1 < size && text[i]; ++i)
        out[i] = text[i] == '\n' || text[i] == '\r' || text[i] == '\t' ? ' ' : text[i];
    out[i] = 0;
}

// The warnings of a job joined as "FILE: TEXT; FILE: TEXT" on the C heap;
// null when there are none or no memory.
char* join_warnings(const batch_row* row, const job_result* r)
{
    size_t total = 1;
    for (int64_t i = 0; i < r->warning_count; ++i) {
        const char* file = r->warnings[i].input == 0 ? row->bg_path : row->fg_path;
        total += std::strlen(file) + 2 + sizeof r->warnings[i].text + 2;
    }
    if (r->warning_count == 0)
        return nullptr;
    auto* s = static_cast<char*>(std::malloc(total));
    if (!s)
        return nullptr;
    size_t at = 0;
    for (int64_t i = 0; i < r->warning_count; ++i) {
        const job_warning& w = r->warnings[i];
        char text[sizeof w.text];
        one_line(w.text, text, sizeof text);
        at += static_cast<size_t>(std::snprintf(s + at, total - at, "%s%s: %s", i ? "; " : "",
                                                w.input == 0 ? row->bg_path : row->fg_path,
                                                text));
    }
    return s;
}

// Takes the progress line off the terminal, so that a message can be printed.
// Called with run->lock held.
void clear_progress(batch_run* run)
{
    if (run->progress_shown) {
        std::fputs("\r\033[K", stderr);
        run->progress_shown = false;
    }
}

// "12.3 s", "4 min 05 s", "2 h 03 min".
void format_duration(double s, char* out, size_t size)
{
    if (!(s >= 0))
        s = 0;
    if (s < 60) {
        std::snprintf(out, size, "%.1f s", s);
        return;
    }
    const int64_t whole = static_cast<int64_t>(s + 0.5);
    if (whole < 3600)
        std::snprintf(out, size, "%lld min %02lld s", static_cast<long long>(whole / 60),
                      static_cast<long long>(whole % 60));
    else
        std::snprintf(out, size, "%lld h %02lld min", static_cast<long long>(whole / 3600),
                      static_cast<long long>(whole / 60 % 60));
}

// Draws the progress line: "vellix: 523 of 1000 jobs done, 2 failed,
// 812.4 jobs/s, 0.6 s left".  Called with run->lock held.
void draw_progress(batch_run* run, double elapsed)
{
    const int64_t done = run->done.load(), total = run->m->n_rows;
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    char left[48] = "";
    if (done > 0 && rate > 0) {
        char d[32];
        format_duration(static_cast<double>(total - done) / rate, d, sizeof d);
        std::snprintf(left, sizeof left, ", %s left", d);
    }
    std::fprintf(stderr, "\r\033[Kvellix: %lld of %lld jobs done, %lld failed, %.1f jobs/s%s",
                 static_cast<long long>(done), static_cast<long long>(total),
                 static_cast<long long>(run->failed.load()), rate, left);
    std::fflush(stderr);
    run->progress_shown = true;
}

// Runs row i and reports its warnings and failure on stderr.
void run_row(batch_run* run, int64_t i)
{
    const batch_row* row = &run->m->rows[i];
    job_outcome* o = &run->outcomes[i];
    if (run->args->resume && newer_than_inputs(row)) {
        o->status = outcome_skipped;
        o->message = heap_printf("%s is newer than its inputs", row->out_path);
        ++run->skipped;
        return;
    }
    job_result r{};
    // the batch's threads are the parallelism: each job keeps to its own
    job_desc d = row->desc;
    d.threads = 1;
    run_job(&d, &r);
    o->status = r.ok ? outcome_ok : outcome_failed;
    o->warnings = join_warnings(row, &r);
    if (!r.ok) {
        char msg[sizeof r.message];
        one_line(r.message[0] ? r.message : "the job failed", msg, sizeof msg);
        o->message = r.os_error ? heap_printf("%s: %s", msg, std::strerror(r.os_error))
                                : heap_printf("%s", msg);
    }
    const bool quiet = run->args->quiet;
    if (!r.ok || (!quiet && r.warning_count > 0)) {
        std::lock_guard<std::mutex> hold(run->lock);
        clear_progress(run);
        for (int64_t k = 0; !quiet && k < r.warning_count; ++k) {
            const job_warning& w = r.warnings[k];
            char text[sizeof w.text];
            one_line(w.text, text, sizeof text);
            std::fprintf(stderr, "vellix: warning: line %lld: %s: %s\n",
                         static_cast<long long>(row->line),
                         w.input == 0 ? row->bg_path : row->fg_path, text);
        }
        if (!r.ok)
            std::fprintf(stderr, "vellix: line %lld: %s\n", static_cast<long long>(row->line),
                         o->message ? o->message : "the job failed");
    }
    if (!r.ok)
        ++run->failed;
    job_result_free(&r);
}

void worker(batch_run* run)
{
    for (;;) {
        if (g_stop_signal)
            break;
        const int64_t i = run->next++;
        if (i >= run->m->n_rows)
            break;
        run_row(run, i);
        ++run->done;
    }
    std::lock_guard<std::mutex> hold(run->lock);
    --run->threads_left;
    run->changed.notify_all();
}

// Writes the report: a header, then one line per job in manifest order.
// 0, or -1 with errno set when the file did not take it all.
int write_report(FILE* f, const manifest* m, const job_outcome* outcomes)
{
    std::fputs("line\tstatus\tmessage\twarnings\n", f);
    for (int64_t i = 0; i < m->n_rows; ++i) {
        const job_outcome& o = outcomes[i];
        std::fprintf(f, "%lld\t%s\t%s\t%s\n", static_cast<long long>(m->rows[i].line),
                     status_names[o.status], o.message ? o.message : "",
                     o.warnings ? o.warnings : "");
    }
    if (std::fflush(f) != 0 || std::ferror(f))
        return -1;
    return 0;
}

// Owns what batch_main holds, released on every path.
struct batch_state {
    manifest m{};
    job_outcome* outcomes = nullptr;
    int64_t n_outcomes = 0;
    FILE* report = nullptr;
    batch_state() = default;
    batch_state(const batch_state&) = delete;
    batch_state& operator=(const batch_state&) = delete;
    ~batch_state()
    {
        for (int64_t i = 0; i < n_outcomes; ++i) {
            std::free(outcomes[i].message);
            std::free(outcomes[i].warnings);
        }
        std::free(outcomes);
        if (report)
            std::fclose(report);
        manifest_free(&m);
    }
};

}  // namespace

int batch_main(int argc, char** argv)
{
    batch_args args;
    int rc = parse_batch_args(argc, argv, &args);
    if (rc >= 0)
        return rc;

    batch_state st;
    const bool from_stdin = std::strcmp(args.manifest, "-") == 0;
    char* text = nullptr;
    int64_t len = 0;
    {
        int fd = from_stdin ? STDIN_FILENO : open(args.manifest, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || read_all(fd, &text, &len) != 0) {
            const int err = errno;
            if (fd >= 0 && !from_stdin)
                close(fd);
            std::fprintf(stderr, "vellix: cannot read manifest %s: %s\n",
                         from_stdin ? "from standard input" : args.manifest,
                         std::strerror(err));
            return exit_usage;
        }
        if (!from_stdin)
            close(fd);
    }
    // relative paths are the manifest's folder's; standard input's are the
    // current folder's, as they are
    const std::string base =
        from_stdin ? std::string() : std::filesystem::path(args.manifest).parent_path().string();
    manifest_error err;
    if (manifest_parse(text, len, base.c_str(), &st.m, &err) != 0 ||
        manifest_check_paths(&st.m, args.report, &err) != 0) {
        std::fprintf(stderr, "vellix: %s\n", err.text);
        return exit_usage;
    }
    const int64_t total = st.m.n_rows;
    st.outcomes = static_cast<job_outcome*>(std::calloc(static_cast<size_t>(total) + 1,
                                                        sizeof(job_outcome)));
    if (!st.outcomes) {
        std::fputs("vellix: out of memory\n", stderr);
        return exit_job_failed;
    }
    st.n_outcomes = total;
    if (args.report) {
        st.report = std::fopen(args.report, "w");
        if (!st.report) {
            std::fprintf(stderr, "vellix: cannot open report %s for writing: %s\n", args.report,
                         std::strerror(errno));
            return exit_usage;
        }
    }

    int32_t threads = args.jobs;
    if (threads == 0) {
        threads = static_cast<int32_t>(std::thread::hardware_concurrency());
        if (threads < 1)
            threads = 1;
    }
    if (threads > total)
        threads = static_cast<int32_t>(total);

    // SIGINT, SIGTERM, SIGHUP: no new job starts, the running ones finish,
    // and the report names the jobs that did not run
    struct sigaction sa{}, old_int{}, old_term{}, old_hup{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    sigaction(SIGHUP, &sa, &old_hup);

    batch_run run;
    run.m = &st.m;
    run.args = &args;
    run.outcomes = st.outcomes;
    run.tty = isatty(STDERR_FILENO) == 1;
    run.threads_left = threads;
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads));
    for (int32_t t = 0; t < threads; ++t)
        pool.emplace_back(worker, &run);
    {
        std::unique_lock<std::mutex> hold(run.lock);
        if (run.tty)
            draw_progress(&run, 0);
        while (run.threads_left > 0) {
            run.changed.wait_for(hold, std::chrono::milliseconds(100));
            if (run.tty && run.threads_left > 0)
                draw_progress(&run, seconds());
        }
        clear_progress(&run);
    }
    for (auto& t : pool)
        t.join();
    const double elapsed = seconds();

    const int stop = g_stop_signal;
    int64_t not_run = 0;
    for (int64_t i = 0; i < total; ++i) {
        if (st.outcomes[i].status == outcome_none) {
            st.outcomes[i].status = outcome_failed;
            st.outcomes[i].message = heap_printf("not run: the batch was stopped (%s)",
                                                 strsignal(stop ? stop : SIGINT));
            ++not_run;
        }
    }
    const int64_t failed = run.failed.load() + not_run, skipped = run.skipped.load();
    const int64_t written = total - failed - skipped;
    int status = failed ? exit_job_failed : exit_ok;
    if (st.report) {
        int report_failed = write_report(st.report, &st.m, st.outcomes);
        const int werr = errno;
        if (std::fclose(st.report) != 0 && report_failed == 0)
            report_failed = -1;
        st.report = nullptr;
        if (report_failed) {
            std::fprintf(stderr, "vellix: cannot write report %s: %s\n", args.report,
                         std::strerror(werr ? werr : EIO));
            status = exit_job_failed;
        }
    }
    char took[32];
    format_duration(elapsed, took, sizeof took);
    char skipped_text[48] = "";
    if (skipped)
        std::snprintf(skipped_text, sizeof skipped_text, ", %lld skipped",
                      static_cast<long long>(skipped));
    std::fprintf(stderr, "vellix: %lld of %lld jobs written%s, %lld failed%s, %s\n",
                 static_cast<long long>(written), static_cast<long long>(total), skipped_text,
                 static_cast<long long>(failed), not_run ? " (stopped by a signal)" : "", took);

    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    if (stop) {
        // the shell sees the signal as the cause of the end
        std::fflush(nullptr);
        signal(stop, SIG_DFL);
        raise(stop);
    }
    return status;
}

}  // namespace vellix
