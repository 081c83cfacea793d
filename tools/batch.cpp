// `vellix batch MANIFEST`: the jobs of a manifest (manifest.h) on the job
// core's pool of threads (run_many's pool_start), each job on its own: one
// that fails is reported and the others go on.  The output folders that do
// not exist are made first.  On a terminal a progress line on stderr is redrawn in
// place; the summary line ends the run either way.  With --report, one TSV
// line per job in manifest order.
//
// Nothing runs until the whole manifest has been read and checked: a bad
// value, two jobs writing one file, or a job writing a file that a job
// reads stops the batch with exit status 2 before any file is written.
#include "batch.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "args.h"
#include "manifest.h"

namespace vellix {

namespace {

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

// Set by the signal handler: the signal that asks the batch to stop, 0 while none did.
volatile std::sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int sig) { g_stop_signal = sig; }

// What the run of a batch keeps track of; touched by the main thread only.
struct batch_run {
    const manifest* m;
    const cli_args* args;
    job_outcome* outcomes;      // one per row, owned by the caller
    int64_t done = 0;           // rows finished, skipped ones and refused ones too
    int64_t failed = 0;
    int64_t skipped = 0;
    bool progress_shown = false;  // the progress line is on the terminal now
    bool tty = false;             // stderr is a terminal: progress is drawn
};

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
    if (stat(r->out_path, &o) != 0 || stat(r->bg_path, &b) != 0 ||
        stat(r->fg_path ? r->fg_path : r->bg_path, &f) != 0)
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
        const char* file =
            r->warnings[i].input == 0 || !row->fg_path ? row->bg_path : row->fg_path;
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
        const char* file = w.input == 0 || !row->fg_path ? row->bg_path : row->fg_path;
        at += static_cast<size_t>(
            std::snprintf(s + at, total - at, "%s%s: %s", i ? "; " : "", file, text));
    }
    return s;
}

// Takes the progress line off the terminal, so that a message can be printed.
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
// 812.4 jobs/s, 0.6 s left".
void draw_progress(batch_run* run, double elapsed)
{
    const int64_t done = run->done, total = run->m->n_rows;
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    char left[48] = "";
    if (done > 0 && rate > 0) {
        char d[32];
        format_duration(static_cast<double>(total - done) / rate, d, sizeof d);
        std::snprintf(left, sizeof left, ", %s left", d);
    }
    std::fprintf(stderr, "\r\033[Kvellix: %lld of %lld jobs done, %lld failed, %.1f jobs/s%s",
                 static_cast<long long>(done), static_cast<long long>(total),
                 static_cast<long long>(run->failed), rate, left);
    std::fflush(stderr);
    run->progress_shown = true;
}

// Prints a failure of row i on stderr: "vellix: line 3: MESSAGE".
void print_failure(batch_run* run, int64_t i)
{
    clear_progress(run);
    std::fprintf(stderr, "vellix: line %lld: %s\n", static_cast<long long>(run->m->rows[i].line),
                 run->outcomes[i].message ? run->outcomes[i].message : "the job failed");
}

// Records what row i came to, from its result r, and reports its warnings
// and failure on stderr.
void finish_row(batch_run* run, int64_t i, const job_result* r)
{
    const batch_row* row = &run->m->rows[i];
    job_outcome* o = &run->outcomes[i];
    o->status = r->ok ? outcome_ok : outcome_failed;
    o->warnings = join_warnings(row, r);
    if (!r->ok) {
        char msg[sizeof r->message];
        one_line(r->message[0] ? r->message : "the job failed", msg, sizeof msg);
        o->message = r->os_error ? heap_printf("%s: %s", msg, std::strerror(r->os_error))
                                 : heap_printf("%s", msg);
        ++run->failed;
    }
    ++run->done;
    const bool quiet = run->args->quiet;
    if (!quiet && r->warning_count > 0) {
        clear_progress(run);
        for (int64_t k = 0; k < r->warning_count; ++k) {
            const job_warning& w = r->warnings[k];
            char text[sizeof w.text];
            one_line(w.text, text, sizeof text);
            std::fprintf(stderr, "vellix: warning: line %lld: %s: %s\n",
                         static_cast<long long>(row->line),
                         w.input == 0 || !row->fg_path ? row->bg_path : row->fg_path, text);
        }
    }
    if (!r->ok)
        print_failure(run, i);
}

// Makes the missing folders of each output that is to be written (as
// mkdir -p); the rows whose folder cannot be made fail with a message
// naming it: "cannot make folder out/a: Permission denied".  to_run[i] is
// set to 0 for them.  A folder is tried once, however many rows use it.
void make_folders(batch_run* run, uint8_t* to_run)
{
    namespace fs = std::filesystem;
    std::unordered_map<std::string, std::string> tried;  // folder -> why it failed, or ""
    for (int64_t i = 0; i < run->m->n_rows; ++i) {
        if (!to_run[i])
            continue;
        const std::string folder = fs::path(run->m->rows[i].out_path).parent_path().string();
        if (folder.empty())
            continue;
        auto hit = tried.find(folder);
        if (hit == tried.end()) {
            std::error_code ec;
            fs::create_directories(folder, ec);
            std::string why;
            if (ec)
                why = "cannot make folder " + folder + ": " + ec.message();
            hit = tried.emplace(folder, std::move(why)).first;
        }
        if (hit->second.empty())
            continue;
        to_run[i] = 0;
        job_outcome* o = &run->outcomes[i];
        o->status = outcome_failed;
        o->message = heap_printf("%s", hit->second.c_str());
        ++run->failed;
        ++run->done;
        print_failure(run, i);
    }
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
    uint8_t* to_run = nullptr;     // per row: 1 when it goes to the pool
    job_desc* descs = nullptr;     // the pool's jobs
    job_result* results = nullptr; // their results, each released once reported
    int64_t* rows = nullptr;       // the row of each of the pool's jobs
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
        std::free(to_run);
        std::free(descs);
        std::free(results);
        std::free(rows);
        if (report)
            std::fclose(report);
        manifest_free(&m);
    }
};

}  // namespace

int batch_main(const cli_args* a)
{
    const char* manifest_path = a->operands[1];
    batch_state st;
    const bool from_stdin = std::strcmp(manifest_path, "-") == 0;
    char* text = nullptr;
    int64_t len = 0;
    {
        int fd = from_stdin ? STDIN_FILENO : open(manifest_path, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || read_all(fd, &text, &len) != 0) {
            const int err = errno;
            if (fd >= 0 && !from_stdin)
                close(fd);
            std::fprintf(stderr, "vellix: cannot read manifest %s: %s\n",
                         from_stdin ? "from standard input" : manifest_path,
                         std::strerror(err));
            return exit_usage;
        }
        if (!from_stdin)
            close(fd);
    }
    // relative paths are the manifest's folder's; standard input's are the
    // current folder's, as they are
    const std::string base =
        from_stdin ? std::string() : std::filesystem::path(manifest_path).parent_path().string();
    manifest_error err;
    if (manifest_parse(text, len, base.c_str(), &st.m, &err) != 0 ||
        manifest_check_paths(&st.m, a->report, from_stdin ? nullptr : manifest_path, &err) !=
            0) {
        std::fprintf(stderr, "vellix: %s\n", err.text);
        return exit_usage;
    }
    const int64_t total = st.m.n_rows;
    const size_t slots = static_cast<size_t>(total) + 1;
    st.outcomes = static_cast<job_outcome*>(std::calloc(slots, sizeof(job_outcome)));
    st.to_run = static_cast<uint8_t*>(std::calloc(slots, 1));
    st.descs = static_cast<job_desc*>(std::calloc(slots, sizeof(job_desc)));
    st.results = static_cast<job_result*>(std::calloc(slots, sizeof(job_result)));
    st.rows = static_cast<int64_t*>(std::calloc(slots, sizeof(int64_t)));
    if (!st.outcomes || !st.to_run || !st.descs || !st.results || !st.rows) {
        std::fputs("vellix: out of memory\n", stderr);
        return exit_job_failed;
    }
    st.n_outcomes = total;
    if (a->report) {
        st.report = std::fopen(a->report, "w");
        if (!st.report) {
            std::fprintf(stderr, "vellix: cannot open report %s for writing: %s\n", a->report,
                         std::strerror(errno));
            return exit_usage;
        }
    }

    batch_run run;
    run.m = &st.m;
    run.args = a;
    run.outcomes = st.outcomes;
    run.tty = isatty(STDERR_FILENO) == 1;
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };

    for (int64_t i = 0; i < total; ++i) {
        const batch_row* row = &st.m.rows[i];
        if (a->resume && newer_than_inputs(row)) {
            st.outcomes[i].status = outcome_skipped;
            st.outcomes[i].message = heap_printf("%s is newer than its inputs", row->out_path);
            ++run.skipped;
            ++run.done;
            continue;
        }
        st.to_run[i] = 1;
    }
    make_folders(&run, st.to_run);
    int64_t n_run = 0;
    for (int64_t i = 0; i < total; ++i) {
        if (!st.to_run[i])
            continue;
        st.descs[n_run] = st.m.rows[i].desc;
        st.rows[n_run++] = i;
    }

    // SIGINT, SIGTERM, SIGHUP: no new job starts, the running ones finish,
    // and the report names the jobs that did not run
    struct sigaction sa{}, old_int{}, old_term{}, old_hup{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    sigaction(SIGHUP, &sa, &old_hup);

    job_pool pool{};
    if (pool_start(&pool, st.descs, st.results, n_run, static_cast<int32_t>(a->jobs)) != 0) {
        std::fputs("vellix: out of memory\n", stderr);
        return exit_job_failed;
    }
    // each finished job is reported from this thread, as the pool hands it over
    auto take = [&] {
        int64_t got[256];
        for (;;) {
            const int64_t k = pool_take_finished(&pool, got, 256);
            for (int64_t j = 0; j < k; ++j) {
                const int64_t row = st.rows[got[j]];
                finish_row(&run, row, &st.results[got[j]]);
                job_result_free(&st.results[got[j]]);
            }
            if (k < 256)
                return;
        }
    };
    if (run.tty)
        draw_progress(&run, 0);
    for (;;) {
        const int all_done = pool_wait(&pool, 100, nullptr);
        take();
        if (g_stop_signal)
            pool_stop(&pool);
        if (all_done)
            break;
        if (run.tty)
            draw_progress(&run, seconds());
    }
    pool_end(&pool, nullptr);
    take();
    clear_progress(&run);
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
    const int64_t failed = run.failed + not_run, skipped = run.skipped;
    const int64_t written = total - failed - skipped;
    int status = failed ? exit_job_failed : exit_ok;
    if (st.report) {
        int report_failed = write_report(st.report, &st.m, st.outcomes);
        const int werr = errno;
        if (std::fclose(st.report) != 0 && report_failed == 0)
            report_failed = -1;
        st.report = nullptr;
        if (report_failed) {
            std::fprintf(stderr, "vellix: cannot write report %s: %s\n", a->report,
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
