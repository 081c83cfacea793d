// vellix: the command line face of the library.
//
//   vellix [OPTIONS] merge BG FG OUT
//   vellix [OPTIONS] stamp BG FG OUT
//   vellix batch MANIFEST [--jobs N] [--resume] [--report FILE] [-q]
//
// A thin program over the job core (job/run.h), linked with the library's
// objects so that it needs no shared library at run time: it parses its
// arguments, runs one job and reports the job's warnings and message.  It
// reads no configuration file and no environment variable.
//
// Exit status: 0 when OUT was written, 1 when the job failed (the message on
// stderr after "vellix: ", and the system's reason when there is one), 2 for
// a usage error (the reason and the usage on stderr; no file is read or
// written).  `batch` runs many jobs from a manifest: see batch.cpp.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "batch.h"
#include "job/run.h"
#include "usage.h"

#ifndef VELLIX_VERSION
#error "VELLIX_VERSION must be defined by the build"
#endif

namespace {


const char usage_text[] =
    "usage: vellix [OPTIONS] merge BG FG OUT\n"
    "       vellix [OPTIONS] stamp BG FG OUT\n"
    "       vellix batch MANIFEST [--jobs N] [--resume] [--report FILE] [-q]\n"
    "       vellix --help | --version\n"
    "\n"
    "Combines two PDF files page by page into OUT, a new PDF 1.4 file.\n"
    "  merge  draws page i of FG over page i of BG; OUT has as many pages\n"
    "         as the longer of the two\n"
    "  stamp  draws the first page of FG over every page of BG; OUT has as\n"
    "         many pages as BG\n"
    "BG or FG may be '-', standard input (not both); OUT may be '-', standard\n"
    "output.  OUT may name BG or FG: it is replaced only once it is complete.\n"
    "\n"
    "options (anywhere on the line; --opt=VALUE works as --opt VALUE):\n"
    "  --underlay        draw FG under BG instead of over it\n"
    "  --opacity X       draw FG with opacity X, a number from 0 to 1\n"
    "  --pages RANGE     the BG pages to use, in this order: page numbers from 1,\n"
    "                    z for the last, ranges either way round (1-3,7,10-z)\n"
    "  --fg-pages RANGE  the FG pages to use; stamp uses the first one named\n"
    "  --repeat          merge: the FG pages again and again to the last BG page\n"
    "  --fit MODE        FG's size on each page: none (its own, the default),\n"
    "                    shrink (made smaller to fit) or both (made to fit)\n"
    "  --compress        compress the contents OUT holds (the default)\n"
    "  --no-compress     store them uncompressed\n"
    "  --no-annotations  do not draw the annotations (form fields, comments,\n"
    "                    stamps) that the input pages show\n"
    "  --no-links        do not keep the pages' links (to web addresses and pages)\n"
    "  --no-outline      do not keep BG's outline (bookmarks)\n"
    "  --no-info         do not keep BG's title, author and other document\n"
    "                    information, nor its XMP metadata\n"
    "  --strict          fail when an input is damaged instead of warning\n"
    "  -q, --quiet       print no warnings\n"
    "  --exact           write what the library's C functions write, byte for\n"
    "                    byte: uncompressed, without annotations, links,\n"
    "                    outline or document information; not with --pages,\n"
    "                    --fg-pages, --repeat, --fit, --compress, or --opacity\n"
    "                    on stamp\n"
    "  -h, --help        print this help and exit\n"
    "  --version         print the version and exit\n"
    "  --                what follows is a file name, even if it starts with '-'\n"
    "\n"
    "batch runs the jobs of a manifest, one a line, on many threads:\n"
    "see 'vellix batch --help'\n"
    "\n"
    "exit status: 0 OUT written, 1 the job failed, 2 usage error\n";

// The options, by what they do.
enum opt_id : int32_t {
    opt_help,
    opt_version,
    opt_underlay,
    opt_opacity,
    opt_pages,
    opt_fg_pages,
    opt_repeat,
    opt_fit,
    opt_compress,
    opt_no_compress,
    opt_no_annotations,
    opt_no_links,
    opt_no_outline,
    opt_no_info,
    opt_strict,
    opt_quiet,
    opt_exact,
};

struct opt_spec {
    const char* name;   // "--pages"
    const char* alias;  // a short spelling ("-q"), or null
    bool has_value;     // takes a value: "--pages 1-3" or "--pages=1-3"
    opt_id id;
};

const opt_spec opt_specs[] = {
    {"--help", "-h", false, opt_help},
    {"--version", nullptr, false, opt_version},
    {"--underlay", nullptr, false, opt_underlay},
    {"--opacity", nullptr, true, opt_opacity},
    {"--pages", nullptr, true, opt_pages},
    {"--fg-pages", nullptr, true, opt_fg_pages},
    {"--repeat", nullptr, false, opt_repeat},
    {"--fit", nullptr, true, opt_fit},
    {"--compress", nullptr, false, opt_compress},
    {"--no-compress", nullptr, false, opt_no_compress},
    {"--no-annotations", nullptr, false, opt_no_annotations},
    {"--no-links", nullptr, false, opt_no_links},
    {"--no-outline", nullptr, false, opt_no_outline},
    {"--no-info", nullptr, false, opt_no_info},
    {"--strict", nullptr, false, opt_strict},
    {"--quiet", "-q", false, opt_quiet},
    {"--exact", nullptr, false, opt_exact},
};

// What the command line asks for.  Valid when zeroed, except that opacity
// starts at 1, compress at -1 and what is kept besides the pages at 1
// (cli_defaults).
struct cli_args {
    const char* operands[4];  // the command and BG FG OUT, as far as given
    int32_t n_operands;       // operands seen, also those past the fourth
    int32_t underlay;         // --underlay
    int32_t have_opacity;     // --opacity was given
    float opacity;            // its value, from 0 to 1
    const char* pages;        // --pages, null when not given
    const char* fg_pages;     // --fg-pages
    int32_t repeat;           // --repeat
    const char* fit_text;     // --fit as given, null when not given
    int32_t fit;              // its fit_mode
    int32_t compress;         // -1: not said; 0: --no-compress; 1: --compress (the last wins)
    int32_t annotations;      // 0 after --no-annotations
    int32_t links;            // 0 after --no-links
    int32_t outline;          // 0 after --no-outline
    int32_t info;             // 0 after --no-info
    int32_t strict;           // --strict
    int32_t quiet;            // -q, --quiet
    int32_t exact;            // --exact
};

cli_args cli_defaults()
{
    cli_args a{};
    a.opacity = 1.0f;
    a.compress = -1;
    a.annotations = a.links = a.outline = a.info = 1;
    return a;
}

// Reports a usage error: the reason, then the usage, both on stderr.
__attribute__((format(printf, 1, 2))) int usage_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int rc = report_usage_error(usage_text, fmt, ap);
    va_end(ap);
    return rc;
}

// Prints text on stdout; true when it got there, false (with a message) when
// stdout could not take it, e.g. a full disk.
bool print_stdout(const char* text)
{
    std::fputs(text, stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "vellix: cannot write to standard output: %s\n",
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Reads an opacity: a whole argument that is a finite number from 0 to 1.
// true with *out set, else false.  "0.5", "1", "0", "5e-1" pass; "", "0.5x",
// "nan", "inf", "1.5" and "-0.1" do not.  The core would clamp out-of-range
// values; on the command line they are more likely typos.
bool parse_opacity(const char* text, float* out)
{
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v < 0.0 ||
        v > 1.0)
        return false;
    *out = static_cast<float>(v);
    return true;
}

// Reads a fit mode by its name; true with *out set, else false.
bool parse_fit(const char* text, int32_t* out)
{
    static const struct {
        const char* name;
        vellix::fit_mode mode;
    } names[] = {{"none", vellix::fit_none}, {"shrink", vellix::fit_shrink},
                 {"both", vellix::fit_both}};
    for (const auto& n : names) {
        if (std::strcmp(text, n.name) == 0) {
            *out = n.mode;
            return true;
        }
    }
    return false;
}

// The option that argument a names, or null.  *value is set to the text
// after '=' in "--name=value" for an option that takes a value, else null.
// "--underlay=1" names no option: a switch takes no value.
const opt_spec* find_option(const char* a, const char** value)
{
    *value = nullptr;
    for (const auto& o : opt_specs) {
        if (std::strcmp(a, o.name) == 0 || (o.alias && std::strcmp(a, o.alias) == 0))
            return &o;
        size_t n = std::strlen(o.name);
        if (o.has_value && std::strncmp(a, o.name, n) == 0 && a[n] == '=') {
            *value = a + n + 1;
            return &o;
        }
    }
    return nullptr;
}

// Applies the option o with its value (null for a switch) to *args.  -1 when
// parsing goes on; else the exit status (help and version printed, or a
// usage error reported).
int apply_option(const opt_spec* o, const char* value, cli_args* args)
{
    char why[256];
    switch (o->id) {
    case opt_help:
        return print_stdout(usage_text) ? exit_ok : exit_job_failed;
    case opt_version:
        return print_stdout("vellix " VELLIX_VERSION "\n") ? exit_ok : exit_job_failed;
    case opt_underlay:
        args->underlay = 1;
        break;
    case opt_opacity:
        if (!parse_opacity(value, &args->opacity))
            return usage_error("invalid opacity '%s': must be a number from 0 to 1", value);
        args->have_opacity = 1;
        break;
    case opt_pages:
    case opt_fg_pages:
        if (!vellix::check_ranges(value, why, sizeof why))
            return usage_error("invalid %spage range '%s': %s",
                               o->id == opt_fg_pages ? "foreground " : "", value, why);
        (o->id == opt_pages ? args->pages : args->fg_pages) = value;
        break;
    case opt_repeat:
        args->repeat = 1;
        break;
    case opt_fit:
        if (!parse_fit(value, &args->fit))
            return usage_error("invalid fit '%s': must be none, shrink or both", value);
        args->fit_text = value;
        break;
    case opt_compress:
        args->compress = 1;
        break;
    case opt_no_compress:
        args->compress = 0;
        break;
    case opt_no_annotations:
        args->annotations = 0;
        break;
    case opt_no_links:
        args->links = 0;
        break;
    case opt_no_outline:
        args->outline = 0;
        break;
    case opt_no_info:
        args->info = 0;
        break;
    case opt_strict:
        args->strict = 1;
        break;
    case opt_quiet:
        args->quiet = 1;
        break;
    case opt_exact:
        args->exact = 1;
        break;
    }
    return -1;
}

// Checks what the options ask for together, once all are read; -1 when
// they agree, else the usage error's exit status.
int check_combination(const cli_args* args, bool stamp)
{
    if (stamp && args->repeat)
        return usage_error("--repeat works with merge only; stamp draws one FG page on every "
                           "page");
    if (args->operands[1] && args->operands[2] && std::strcmp(args->operands[1], "-") == 0 &&
        std::strcmp(args->operands[2], "-") == 0)
        return usage_error("BG and FG cannot both be '-': there is one standard input");
    if (!args->exact)
        return -1;
    // the output of the C functions: none of these exist there
    const char* clash = args->pages       ? "--pages"
                        : args->fg_pages  ? "--fg-pages"
                        : args->repeat    ? "--repeat"
                        : args->fit_text  ? "--fit"
                        : args->compress == 1 ? "--compress"
                        : stamp && args->have_opacity ? "--opacity on stamp"
                                                      : nullptr;
    if (clash)
        return usage_error("--exact cannot be used with %s: the C functions have no such "
                           "output",
                           clash);
    return -1;
}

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

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "batch") == 0)
        return vellix::batch_main(argc - 1, argv + 1);
    cli_args args = cli_defaults();
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (options_done || a[0] != '-' || a[1] == '\0') {
            // a lone "-" is an operand: standard input or output
            if (args.n_operands < 4)
                args.operands[args.n_operands] = a;
            ++args.n_operands;
            continue;
        }
        if (std::strcmp(a, "--") == 0) {
            options_done = true;
            continue;
        }
        const char* value;
        const opt_spec* o = find_option(a, &value);
        if (!o)
            return usage_error("unknown option '%s'", a);
        if (o->has_value && !value) {
            if (i + 1 >= argc)
                return usage_error("%s needs a value", a);
            value = argv[++i];
        }
        int rc = apply_option(o, value, &args);
        if (rc >= 0)
            return rc;
    }

    if (args.n_operands == 0)
        return usage_error("missing command (merge or stamp)");
    const char* command = args.operands[0];
    bool stamp;
    if (std::strcmp(command, "merge") == 0)
        stamp = false;
    else if (std::strcmp(command, "stamp") == 0)
        stamp = true;
    else if (std::strcmp(command, "batch") == 0)
        return usage_error("batch comes first: vellix batch MANIFEST [--jobs N] [--resume] "
                           "[--report FILE] [-q]");
    else
        return usage_error("unknown command '%s'", command);
    if (args.n_operands != 4)
        return usage_error("%s needs 3 files (BG FG OUT), got %d", command, args.n_operands - 1);
    int rc = check_combination(&args, stamp);
    if (rc >= 0)
        return rc;

    const char* bg = args.operands[1];
    const char* fg = args.operands[2];
    const char* out = args.operands[3];
    const bool bg_stdin = std::strcmp(bg, "-") == 0, fg_stdin = std::strcmp(fg, "-") == 0;
    const bool out_stdout = std::strcmp(out, "-") == 0;

    cli_state st;
    vellix::job_desc d = vellix::job_defaults();
    d.recover_pages = 1;  // a file whose page tree is broken gives its pages, with a warning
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
    if (!fg_stdin)
        d.fg.path = fg;
    d.out_path = out_stdout ? nullptr : out;
    d.out_name = out_stdout ? "-" : nullptr;
    d.mode = args.underlay ? 1 : 0;
    d.stamp = stamp ? 1 : 0;
    d.opacity = args.opacity;
    d.pages = args.pages;
    d.fg_pages = args.fg_pages;
    d.repeat = args.repeat;
    d.fit = args.fit;
    d.compress = args.exact ? 0 : args.compress != 0;
    d.strict = args.strict;
    // the C functions keep none of these
    d.annotations = args.exact ? 0 : args.annotations;
    d.links = args.exact ? 0 : args.links;
    d.outline = args.exact ? 0 : args.outline;
    d.info = args.exact ? 0 : args.info;

    const int ok = vellix::run_job(&d, &st.result);
    const vellix::job_result& r = st.result;
    if (!args.quiet) {
        for (int64_t i = 0; i < r.warning_count; ++i) {
            const vellix::job_warning& w = r.warnings[i];
            print_warning(w.input == 0 ? bg : fg, w.text);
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
