/* vellix: the command line face of the library.
 *
 *   vellix [--underlay] [--opacity X] merge BG FG OUT
 *   vellix [--underlay] stamp BG FG OUT
 *
 * A thin program over the six public functions: it parses its arguments,
 * runs one job and reports the library's message.  It reads no
 * configuration file and no environment variable.
 *
 * Exit status: 0 when OUT was written, 1 when the job failed (the library's
 * message on stderr, after "vellix: "), 2 for a usage error (the reason and
 * the usage on stderr; no file is read or written).
 */
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vellix.h"

#ifndef VELLIX_VERSION
#error "VELLIX_VERSION must be defined by the build"
#endif

enum { exit_ok = 0, exit_job_failed = 1, exit_usage = 2 };

static const char usage_text[] =
    "usage: vellix [--underlay] [--opacity X] merge BG FG OUT\n"
    "       vellix [--underlay] stamp BG FG OUT\n"
    "       vellix --help | --version\n"
    "\n"
    "Combines two PDF files page by page into OUT, a new PDF 1.4 file.\n"
    "  merge  draws page i of FG over page i of BG; OUT has as many pages\n"
    "         as the longer of the two\n"
    "  stamp  draws the first page of FG over every page of BG; OUT has as\n"
    "         many pages as BG\n"
    "\n"
    "options (anywhere on the line):\n"
    "  --underlay     draw FG under BG instead of over it\n"
    "  --opacity X    draw FG with opacity X, a number from 0 to 1 (merge only)\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n"
    "  --             what follows is a file name, even if it starts with '-'\n"
    "\n"
    "exit status: 0 OUT written, 1 the job failed, 2 usage error\n";

/* Reports a usage error: the reason, then the usage, both on stderr. */
__attribute__((format(printf, 1, 2))) static int usage_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("vellix: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputs("\n\n", stderr);
    fputs(usage_text, stderr);
    return exit_usage;
}

/* Prints text on stdout; 1 when it got there, 0 (with a message) when
 * stdout could not take it, e.g. a closed pipe or a full disk. */
static int print_stdout(const char* text)
{
    fputs(text, stdout);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "vellix: cannot write to standard output: %s\n", strerror(errno));
        return 0;
    }
    return 1;
}

/* Reads an opacity: a whole argument that is a finite number from 0 to 1.
 * 1 with *out set, else 0.  "0.5", "1", "0", "5e-1" pass; "", "0.5x",
 * "nan", "inf", "1.5" and "-0.1" do not.  The library would clamp
 * out-of-range values; on the command line they are more likely typos. */
static int parse_opacity(const char* text, float* out)
{
    char* end = NULL;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !isfinite(v) || v < 0.0 || v > 1.0)
        return 0;
    *out = (float)v;
    return 1;
}

int main(int argc, char** argv)
{
    int underlay = 0;
    int have_opacity = 0;
    float opacity = 1.0f;
    const char* operands[4];
    int n_operands = 0;
    int options_done = 0;

    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (options_done || a[0] != '-' || a[1] == '\0') {
            /* a lone "-" is an ordinary name */
            if (n_operands < 4)
                operands[n_operands] = a;
            ++n_operands;
            continue;
        }
        if (strcmp(a, "--") == 0) {
            options_done = 1;
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            return print_stdout(usage_text) ? exit_ok : exit_job_failed;
        } else if (strcmp(a, "--version") == 0) {
            return print_stdout("vellix " VELLIX_VERSION "\n") ? exit_ok : exit_job_failed;
        } else if (strcmp(a, "--underlay") == 0) {
            underlay = 1;
        } else if (strcmp(a, "--opacity") == 0 || strncmp(a, "--opacity=", 10) == 0) {
            const char* value;
            if (a[9] == '=') {
                value = a + 10;
            } else {
                if (i + 1 >= argc)
                    return usage_error("%s needs a value", a);
                value = argv[++i];
            }
            if (!parse_opacity(value, &opacity))
                return usage_error("invalid opacity '%s': must be a number from 0 to 1", value);
            have_opacity = 1;
        } else {
            return usage_error("unknown option '%s'", a);
        }
    }

    if (n_operands == 0)
        return usage_error("missing command (merge or stamp)");
    const char* command = operands[0];
    int stamp;
    if (strcmp(command, "merge") == 0)
        stamp = 0;
    else if (strcmp(command, "stamp") == 0)
        stamp = 1;
    else
        return usage_error("unknown command '%s'", command);
    if (n_operands != 4)
        return usage_error("%s needs 3 files (BG FG OUT), got %d", command, n_operands - 1);
    if (stamp && have_opacity)
        return usage_error("--opacity works with merge only; stamp draws FG opaque");

    const char* bg = operands[1];
    const char* fg = operands[2];
    const char* out = operands[3];
    int mode = underlay ? 1 : 0;
    vellix_init();
    int ok;
    if (stamp)
        ok = vellix_stamp(bg, fg, out, mode);
    else if (have_opacity)
        ok = vellix_merge_opacity(bg, fg, out, mode, opacity);
    else
        ok = vellix_merge(bg, fg, out, mode);
    if (!ok) {
        const char* msg = vellix_last_error();
        fprintf(stderr, "vellix: %s\n", msg[0] ? msg : "the job failed");
    }
    vellix_cleanup();
    return ok ? exit_ok : exit_job_failed;
}
