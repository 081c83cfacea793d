// The table of options (options.h) and the one parser of their values.
#include "job/options.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vellix {

#define VELLIX_FIELD(f) static_cast<int32_t>(offsetof(job_desc, f))

const option_def option_table[] = {
    // the job's options: a field of job_desc each
    {"--underlay", nullptr, nullptr, "underlay", option_flag,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(mode), nullptr, nullptr, 0, 0,
     "0", "0", "draw the foreground under the background instead of over it", nullptr},
    {"--opacity", nullptr, nullptr, "opacity", option_number,
     where_job | where_manifest | where_python, refused_exact_stamp, VELLIX_FIELD(opacity), "X",
     nullptr, 0, 1, "1", "1", "the foreground's opacity, a number from 0 to 1",
     "From 0.999 up the foreground is drawn opaque. Anything but a number from 0 to 1 "
     "(such as nan or 1.5) is refused rather than clamped, as it is most likely a typing "
     "mistake."},
    {"--pages", nullptr, nullptr, "pages", option_pages,
     where_job | where_manifest | where_python, refused_exact, VELLIX_FIELD(pages), "RANGE",
     nullptr, 0, 0, "", "",
     "the background pages to use, in this order: page numbers from 1, z for the last, "
     "ranges either way round (1-3,7,10-z); all when not given",
     "Items are separated by commas, with blanks allowed around them; z-1 is every page, "
     "last first. A selection that names a page the document does not have fails the job."},
    {"--fg-pages", nullptr, nullptr, "fg_pages", option_pages,
     where_job | where_manifest | where_python, refused_exact, VELLIX_FIELD(fg_pages), "RANGE",
     nullptr, 0, 0, "", "", "the foreground pages to use; a stamp uses the first one named",
     nullptr},
    {"--repeat", nullptr, nullptr, "repeat", option_flag,
     where_job | where_manifest | where_python, refused_stamp | refused_exact,
     VELLIX_FIELD(repeat), nullptr, nullptr, 0, 0, "0", "0",
     "merge only: the selected foreground pages again and again, to the last selected "
     "background page",
     "Without it the output has as many pages as the longer selection, and where one has "
     "run out the page shows the other alone."},
    {"--fit", nullptr, nullptr, "fit", option_choice, where_job | where_manifest | where_python,
     refused_exact, VELLIX_FIELD(fit), "MODE", "none|shrink|both", 0, 0, "none", "none",
     "the foreground's size on each page: none (its own, centred), shrink (made smaller to "
     "fit) or both (made to fit)",
     "With none a larger foreground page is cut at the page edge. A foreground page shown "
     "alone sets its page's size and is never scaled."},
    {"--compress", "--no-compress", nullptr, "compress", option_flag,
     where_job | where_manifest | where_python, exact_core_value, VELLIX_FIELD(compress),
     nullptr, nullptr, 0, 0, "0", "1",
     "compress the content streams and forms the output holds (Flate) and the other objects "
     "into object streams (PDF 1.5), as by default; off: stored as they are (PDF 1.4)",
     nullptr},
    {"--recover-pages", "--no-recover-pages", nullptr, "recover_pages", option_flag,
     where_job | where_manifest | where_python, exact_core_value, VELLIX_FIELD(recover_pages),
     nullptr, nullptr, 0, 0, "0", "1",
     "take the pages of a page tree that cannot be walked, with a warning, as by default; "
     "off: such a file is refused",
     "Page dictionaries written inline in /Kids are used as pages; else every object of "
     "/Type /Page, in the order of the file."},
    {"--encrypted", "--no-encrypted", nullptr, "encrypted", option_flag,
     where_job | where_manifest | where_python, exact_core_value, VELLIX_FIELD(open_encrypted),
     nullptr, nullptr, 0, 0, "0", "1",
     "open encrypted inputs (the empty user password first, then the one given), as by "
     "default; off: they are refused",
     "The standard security handler, revisions 2 to 6 (RC4, AES-128, AES-256). Certificate "
     "encryption is refused. The library's C functions refuse encrypted files."},
    {"--password", nullptr, nullptr, "password", option_string,
     where_job | where_manifest | where_python, refused_exact, VELLIX_FIELD(password), "PW",
     nullptr, 0, 0, "", "", "the background's password, user or owner",
     "The empty user password is tried first, so a file that any viewer opens without asking "
     "needs none. An AES-256 password is prepared with SASLprep."},
    {"--fg-password", nullptr, nullptr, "fg_password", option_string,
     where_job | where_manifest | where_python, refused_exact, VELLIX_FIELD(fg_password), "PW",
     nullptr, 0, 0, "", "", "the foreground's password, user or owner",
     "The foreground's protection never carries over to the output."},
    {"--decrypt", nullptr, nullptr, "decrypt", option_flag,
     where_job | where_manifest | where_python, refused_exact, VELLIX_FIELD(decrypt), nullptr,
     nullptr, 0, 0, "0", "0",
     "write the output unprotected; without it document mode keeps an encrypted "
     "background's protection",
     "Document mode otherwise writes the background's /Encrypt dictionary and first /ID "
     "again and encrypts what it writes with the background's key, so the output opens with "
     "the same passwords and carries the same permissions. A new document is written "
     "unprotected."},
    {"--strict", nullptr, nullptr, "strict", option_flag,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(strict), nullptr, nullptr, 0, 0,
     "0", "0", "fail the job when an input is damaged instead of warning",
     "Damage is an object that cannot be read, a stream that does not decode, a page tree "
     "that miscounts its pages, a missing resource."},
    {nullptr, "--no-annotations", nullptr, "annotations", option_flag,
     where_job | where_manifest | where_python, exact_core_value, VELLIX_FIELD(annotations),
     nullptr, nullptr, 0, 0, "0", "1",
     "draw the annotations (form fields, comments, stamps) that the input pages show",
     "Every annotation a viewer shows on a page used (not a hidden one, not a pop-up) is drawn "
     "as part of that page, as its appearance shows it; one without an appearance is not "
     "drawn, with a warning."},
    {nullptr, "--no-links", nullptr, "links", option_flag,
     where_job | where_manifest | where_python, exact_core_value, VELLIX_FIELD(links), nullptr,
     nullptr, 0, 0, "0", "1",
     "keep the pages' links to web addresses and to pages the output shows",
     "A link to a page that the output leaves out is dropped."},
    {nullptr, "--no-outline", nullptr, "outline", option_flag,
     where_job | where_manifest | where_python, exact_core_value, VELLIX_FIELD(outline),
     nullptr, nullptr, 0, 0, "0", "1", "keep the background's outline (bookmarks)",
     "Each item leads to the output page that shows its page; an item whose page is left out "
     "keeps its title only."},
    {nullptr, "--no-info", nullptr, "info", option_flag,
     where_job | where_manifest | where_python, exact_core_value, VELLIX_FIELD(info), nullptr,
     nullptr, 0, 0, "0", "1",
     "keep the background's document information (title, author, ...) and XMP metadata",
     "The producer becomes vellix."},
    // the command line's own
    {"--exact", nullptr, nullptr, nullptr, option_tool, where_job, 0, -1, nullptr, nullptr, 0,
     0, nullptr, nullptr,
     "write what the library's C functions write, byte for byte: uncompressed, without "
     "annotations, links, outline or document information",
     "Refused with --pages, --fg-pages, --repeat, --fit, --compress, or --opacity on a "
     "stamp."},
    {"--jobs", nullptr, "-j", nullptr, option_count, where_batch, 0, -1, "N", nullptr, 1, 1024,
     nullptr, nullptr, "batch: run N jobs at once (default: one per processor)", nullptr},
    {"--resume", nullptr, nullptr, nullptr, option_tool, where_batch, 0, -1, nullptr, nullptr,
     0, 0, nullptr, nullptr, "batch: skip the jobs whose output is newer than both inputs",
     nullptr},
    {"--report", nullptr, nullptr, nullptr, option_text, where_batch, 0, -1, "FILE", nullptr,
     0, 0, nullptr, nullptr,
     "batch: write one line per job to FILE (tab-separated: line, status ok/failed/skipped, "
     "message, warnings)",
     nullptr},
    {"--quiet", nullptr, "-q", nullptr, option_tool, where_job | where_batch, 0, -1, nullptr,
     nullptr, 0, 0, nullptr, nullptr, "print no warnings (failures are still reported)",
     nullptr},
    {"--help", nullptr, "-h", nullptr, option_tool, where_job | where_batch, 0, -1, nullptr,
     nullptr, 0, 0, nullptr, nullptr, "print this help and exit", nullptr},
    {"--version", nullptr, nullptr, nullptr, option_tool, where_job, 0, -1, nullptr, nullptr, 0,
     0, nullptr, nullptr, "print the version and exit", nullptr},
};

#undef VELLIX_FIELD

const int32_t option_count_all =
    static_cast<int32_t>(sizeof option_table / sizeof option_table[0]);

const option_def* option_by_cli(const char* arg, int32_t* off)
{
    *off = 0;
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def* o = &option_table[i];
        if ((o->cli && std::strcmp(arg, o->cli) == 0) ||
            (o->cli_short && std::strcmp(arg, o->cli_short) == 0))
            return o;
        if (o->cli_off && std::strcmp(arg, o->cli_off) == 0) {
            *off = 1;
            return o;
        }
    }
    return nullptr;
}

const option_def* option_by_name(const char* name)
{
    for (int32_t i = 0; i < option_count_all; ++i) {
        if (option_table[i].name && std::strcmp(name, option_table[i].name) == 0)
            return &option_table[i];
    }
    return nullptr;
}

// c in lower case, for ASCII letters only (the locale plays no part).
static char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when a and b are the same text but for the case of ASCII letters.
static bool equals_nocase(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b) {
        if (lower_ascii(*a) != lower_ascii(*b))
            return false;
    }
    return *a == *b;
}

// The field of o in *d, of the type its option_type gives.
template <class T>
static T* field_of(const option_def* o, job_desc* d)
{
    return reinterpret_cast<T*>(reinterpret_cast<char*>(d) + o->field);
}

template <class T>
static const T* field_of(const option_def* o, const job_desc* d)
{
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(d) + o->field);
}

// A value for a message: at most 60 bytes of it, so that a long one does
// not drown the message.
static void shown(const char* s, char* out, size_t size)
{
    const size_t n = std::strlen(s);
    if (n < 60)
        std::snprintf(out, size, "%s", s);
    else
        std::snprintf(out, size, "%.56s...", s);
}

// The choices as a message lists them: "none, shrink or both".
static void choices_text(const char* choices, char* out, size_t size)
{
    size_t at = 0;
    out[0] = 0;
    const char* p = choices;
    while (*p && at + 1 < size) {
        const char* bar = std::strchr(p, '|');
        const size_t n = bar ? static_cast<size_t>(bar - p) : std::strlen(p);
        const char* sep = p == choices ? "" : bar ? ", " : " or ";
        at += static_cast<size_t>(
            std::snprintf(out + at, size - at, "%s%.*s", sep, static_cast<int>(n), p));
        if (at >= size)
            break;
        p = bar ? bar + 1 : p + n;
    }
}

// The index of text among the '|'-separated choices, or -1.
static int32_t choice_index(const char* choices, const char* text)
{
    const size_t len = std::strlen(text);
    int32_t i = 0;
    for (const char* p = choices;; ++i) {
        const char* bar = std::strchr(p, '|');
        const size_t n = bar ? static_cast<size_t>(bar - p) : std::strlen(p);
        if (n == len && std::strncmp(p, text, n) == 0)
            return i;
        if (!bar)
            return -1;
        p = bar + 1;
    }
}

// Formats "NAME: 'VALUE' is not WHAT" into why[size].
static int refuse(const option_def* o, const char* text, const char* what, char* why,
                  int64_t size)
{
    char v[64];
    shown(text, v, sizeof v);
    if (size > 0)
        std::snprintf(why, static_cast<size_t>(size), "%s: '%s' is not %s",
                      o->name ? o->name : o->cli + 2, v, what);
    return 0;
}

// Reads a finite number, the whole text; false for anything else.
static bool read_number(const char* text, double* out)
{
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// "0.5", "1": the bounds of a number as messages and help write them.
static void bound_text(double v, char* out, size_t size)
{
    std::snprintf(out, size, "%g", v);
}

int option_parse(const option_def* o, const char* text, job_desc* d, char* why, int64_t size)
{
    switch (o->type) {
    case option_flag: {
        static const struct {
            const char* text;
            int32_t value;
        } words[] = {{"1", 1}, {"0", 0}, {"true", 1}, {"false", 0}, {"yes", 1}, {"no", 0}};
        for (const auto& w : words) {
            if (equals_nocase(text, w.text)) {
                *field_of<int32_t>(o, d) = w.value;
                return 1;
            }
        }
        return refuse(o, text, "1, 0, true, false, yes or no", why, size);
    }
    case option_number: {
        double v = 0;
        if (!read_number(text, &v) || v < o->min || v > o->max) {
            char lo[32], hi[32], what[96];
            bound_text(o->min, lo, sizeof lo);
            bound_text(o->max, hi, sizeof hi);
            std::snprintf(what, sizeof what, "a number from %s to %s", lo, hi);
            return refuse(o, text, what, why, size);
        }
        *field_of<float>(o, d) = static_cast<float>(v);
        return 1;
    }
    case option_pages: {
        char item[256];
        if (!check_ranges(text, item, sizeof item)) {
            // the bad item is named once: "'1-x': ..." when it is the whole text
            char v[64];
            shown(text, v, sizeof v);
            char whole[80];
            std::snprintf(whole, sizeof whole, "'%s':", text);
            const bool is_whole = std::strncmp(item, whole, std::strlen(whole)) == 0;
            if (size > 0) {
                if (is_whole || !*text)
                    std::snprintf(why, static_cast<size_t>(size), "%s: %s", o->name, item);
                else
                    std::snprintf(why, static_cast<size_t>(size), "%s: '%s': %s", o->name, v,
                                  item);
            }
            return 0;
        }
        *field_of<const char*>(o, d) = text;
        return 1;
    }
    case option_string:
        *field_of<const char*>(o, d) = text;
        return 1;
    case option_choice: {
        const int32_t i = choice_index(o->choices, text);
        if (i < 0) {
            char what[128];
            choices_text(o->choices, what, sizeof what);
            return refuse(o, text, what, why, size);
        }
        *field_of<int32_t>(o, d) = i;
        return 1;
    }
    default:
        if (size > 0)
            std::snprintf(why, static_cast<size_t>(size), "%s: not an option of the job",
                          o->cli ? o->cli : "?");
        return 0;
    }
}

int option_parse_count(const option_def* o, const char* text, int64_t* out, char* why,
                       int64_t size)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < o->min || v > o->max) {
        char lo[32], hi[32], what[96];
        bound_text(o->min, lo, sizeof lo);
        bound_text(o->max, hi, sizeof hi);
        std::snprintf(what, sizeof what, "a whole number from %s to %s", lo, hi);
        return refuse(o, text, what, why, size);
    }
    *out = v;
    return 1;
}

void options_front_defaults(job_desc* d)
{
    char why[8];
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def* o = &option_table[i];
        if (o->field < 0)
            continue;
        if (o->type == option_pages || o->type == option_string)
            *field_of<const char*>(o, d) = nullptr;
        else
            option_parse(o, o->front, d, why, sizeof why);
    }
}

int options_check(const job_desc* d, char* why, int64_t size)
{
    if (!d->stamp)
        return 1;
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def* o = &option_table[i];
        if (!(o->refused & refused_stamp) || o->field < 0)
            continue;
        char now[64], core[64];
        option_value_text(o, d, now, sizeof now);
        std::snprintf(core, sizeof core, "%s", o->core);
        if (std::strcmp(now, core) != 0) {
            if (size > 0)
                std::snprintf(why, static_cast<size_t>(size),
                              "%s: works with merge only; a stamp draws one foreground page on "
                              "every page",
                              o->name);
            return 0;
        }
    }
    return 1;
}

void option_value_text(const option_def* o, const job_desc* d, char* out, int64_t size)
{
    if (size <= 0)
        return;
    const size_t n = static_cast<size_t>(size);
    out[0] = 0;
    switch (o->type) {
    case option_flag:
        std::snprintf(out, n, "%d", *field_of<int32_t>(o, d) ? 1 : 0);
        break;
    case option_number:
        std::snprintf(out, n, "%g", static_cast<double>(*field_of<float>(o, d)));
        break;
    case option_pages:
    case option_string: {
        const char* s = *field_of<const char*>(o, d);
        std::snprintf(out, n, "%s", s ? s : "");
        break;
    }
    case option_choice: {
        const int32_t want = *field_of<int32_t>(o, d);
        int32_t i = 0;
        for (const char* p = o->choices; p; ++i) {
            const char* bar = std::strchr(p, '|');
            if (i == want) {
                const int len = static_cast<int>(bar ? bar - p : std::strlen(p));
                std::snprintf(out, n, "%.*s", len, p);
                break;
            }
            p = bar ? bar + 1 : nullptr;
        }
        break;
    }
    default:
        break;
    }
}

}  // namespace vellix
