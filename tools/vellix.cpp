// vellix: the command line face of the library.
//
//   vellix [OPTIONS] merge BG FG OUT
//   vellix [OPTIONS] stamp BG FG OUT
//   vellix [OPTIONS] batch MANIFEST
//
// A thin program over the job core (job/run.h), linked with the library's
// objects so that it needs no shared library at run time: it parses its
// arguments (args.cpp, from the table of options), runs one job and reports
// the job's warnings and message.  It reads no configuration file and no
// environment variable.
//
// Exit status: 0 when OUT was written, 1 when the job failed (the message on
// stderr after "vellix: ", and the system's reason when there is one), 2 for
// a usage error (the reason and "try 'vellix --help'" on stderr; no file is
// read or written).  `batch` runs many jobs from a manifest: see batch.cpp.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "args.h"
#include "job/layers.h"
#include "batch.h"
#include "job/run.h"

namespace {

using vellix::exit_job_failed;
using vellix::exit_ok;

// Reads all of standard input into a block from the C heap (*data, which the
// caller frees; never null on success) of *len bytes.  true, or false with
// errno set.
bool read_stdin(uint8_t** data, int64_t* len)
{
    size_t cap = 1 << 16, n = 0;
    auto* b = static_cast<uint8_t*>(std::malloc(cap));
    if (!b)
        return false;
    for (;;) {
        if (n == cap) {
            auto* bigger = static_cast<uint8_t*>(std::realloc(b, cap * 2));
            if (!bigger) {
                std::free(b);
                errno = ENOMEM;
                return false;
            }
            b = bigger;
            cap *= 2;
        }
        ssize_t got = read(STDIN_FILENO, b + n, cap - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int err = errno;
            std::free(b);
            errno = err;
            return false;
        }
        if (got == 0)
            break;
        n += static_cast<size_t>(got);
    }
    *data = b;
    *len = static_cast<int64_t>(n);
    return true;
}

// Writes data[0, len) to standard output; true, or false with errno set.
bool write_stdout(const uint8_t* data, int64_t len)
{
    int64_t done = 0;
    while (done < len) {
        ssize_t put = write(STDOUT_FILENO, data + done, static_cast<size_t>(len - done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put == 0)
            errno = EIO;  // no progress and no reason: call it an I/O error
        if (put <= 0)
            return false;
        done += put;
    }
    return true;
}

// Prints one warning line: "vellix: warning: FILE: TEXT".  Line breaks in
// the text become blanks, so that each warning is one line.
void print_warning(const char* file, const char* text)
{
    char line[sizeof(vellix::job_warning::text)];
    size_t i = 0;
    for (; i + 1 < sizeof line && text[i]; ++i)
        line[i] = text[i] == '\n' || text[i] == '\r' ? ' ' : text[i];
    line[i] = 0;
    std::fprintf(stderr, "vellix: warning: %s: %s\n", file, line);
}

// Owns what main holds, released on every path.
struct cli_state {
    uint8_t* stdin_data = nullptr;  // standard input's bytes, when BG or FG is '-'
    vellix::job_result result{};
    cli_state() = default;
    cli_state(const cli_state&) = delete;
    cli_state& operator=(const cli_state&) = delete;
    ~cli_state()
    {
        vellix::job_result_free(&result);
        std::free(stdin_data);
    }
};

}  // namespace

// `vellix measure`: prints the width and height in points of the text stamp
// that jd's text options describe; the exit status.
static int measure_main(const vellix::job_desc* jd)
{
    double w = 0, h = 0;
    char msg[512];
    if (vellix::measure_text(jd, &w, &h, msg, sizeof msg) != 0) {
        std::fprintf(stderr, "vellix: %s\n", msg);
        return exit_job_failed;
    }
    // points to a hundredth, the C locale's way whatever the user's
    std::printf("width %ld.%02ld\nheight %ld.%02ld\n", std::lround(w * 100) / 100,
                std::lround(w * 100) % 100, std::lround(h * 100) / 100,
                std::lround(h * 100) % 100);
    return std::fflush(stdout) == 0 ? exit_ok : exit_job_failed;
}

int main(int argc, char** argv)
{
    vellix::cli_args args;
    const int rc = vellix::cli_parse(argc, argv, &args);
    if (rc >= 0)
        return rc;
    if (args.batch)
        return vellix::batch_main(&args);
    if (args.measure)
        return measure_main(&args.job);

    // stamp BG OUT with --text or --image: no foreground file
    const bool no_fg = !args.operands[3];
    const char* bg = args.operands[1];
    const char* fg = no_fg ? nullptr : args.operands[2];
    const char* out = no_fg ? args.operands[2] : args.operands[3];
    const bool bg_stdin = std::strcmp(bg, "-") == 0, fg_stdin = fg && std::strcmp(fg, "-") == 0;
    const bool out_stdout = std::strcmp(out, "-") == 0;

    cli_state st;
    vellix::job_desc d = args.job;
    if (bg_stdin || fg_stdin) {
        int64_t len = 0;
        if (!read_stdin(&st.stdin_data, &len)) {
            std::fprintf(stderr, "vellix: cannot read standard input: %s\n",
                         std::strerror(errno));
            return exit_job_failed;
        }
        vellix::job_input* in = bg_stdin ? &d.bg : &d.fg;
        in->data = st.stdin_data;
        in->len = len;
        in->name = "-";
    }
    if (!bg_stdin)
        d.bg.path = bg;
    if (fg && !fg_stdin)
        d.fg.path = fg;
    d.out_path = out_stdout ? nullptr : out;
    d.out_name = out_stdout ? "-" : nullptr;

    const int ok = vellix::run_job(&d, &st.result);
    const vellix::job_result& r = st.result;
    if (!args.quiet) {
        for (int64_t i = 0; i < r.warning_count; ++i) {
            const vellix::job_warning& w = r.warnings[i];
            print_warning(w.input == 0 || !fg ? bg : fg, w.text);
        }
    }
    if (!ok) {
        const char* msg = r.message[0] ? r.message : "the job failed";
        if (r.os_error != 0)
            std::fprintf(stderr, "vellix: %s: %s\n", msg, std::strerror(r.os_error));
        else
            std::fprintf(stderr, "vellix: %s\n", msg);
        return exit_job_failed;
    }
    if (out_stdout) {
        // a reader that goes away is a failed write, reported, not a silent death
        std::signal(SIGPIPE, SIG_IGN);
        if (!write_stdout(r.out, r.out_len)) {
            std::fprintf(stderr, "vellix: cannot write to standard output: %s\n",
                         std::strerror(errno));
            return exit_job_failed;
        }
    }
    return exit_ok;
}
