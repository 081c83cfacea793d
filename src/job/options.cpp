// The table of options (options.h) and the one parser of their values.
#include "job/options.h"

#include "import/text.h"
#include "job/place.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vellix {

// Describes the options of a job in one table and converts their values between text and the
// fields of a job_desc. A lookup by command-line spelling or by name yields a row, and
// option_parse uses that row's type to check a text and its field offset to store the result;
// option_value_text goes the other way. Defaults must be set first, since options_front_defaults
// overwrites what was parsed and a repeatable option appends to what is there. options_check comes
// last, as it judges options against the finished stamp and document fields. Parsers and checks
// return 1 for good and 0 with a message in why.
#define VELLIX_FIELD(f) static_cast<int32_t>(offsetof(job_desc, f))

// A row gives the on, off and short spellings, the name, the type, where it applies, what refuses
// it, the field's offset, then the argument's label, choices, bounds, the core and front defaults
// and the help. The two defaults can differ: document is "0" in core and "1" in front. Rows that
// set no job field have offset -1 and no name or defaults, so code that uses these must skip them.
// Spelling and name need not correspond: --outline is text_outline, while the name outline belongs
// to --no-outline.
const option_def option_table[] = {
    // the job's options: a field of job_desc each
    {"--document", "--new-document", nullptr, "document", option_flag,
     where_job | where_manifest | where_python, exact_core_value, VELLIX_FIELD(document),
     nullptr, nullptr, 0, 0, "0", "1",
     "write the background document itself with the foreground added to its pages, as by "
     "default; off (--new-document): a new document made of the pages' drawings",
     "In document mode every page, form field, tag, link, layer, attachment and catalog entry "
     "of the background is kept; the foreground becomes a layer of the pages' own content, "
     "marked as an artifact in a tagged file, and merge pages past the background's last are "
     "added to it. A new document holds the pages' drawings only, with the annotations drawn, "
     "the links made again and the outline and document information carried over as the "
     "options below say; --exact implies it."},
    {"--incremental", nullptr, nullptr, "incremental", option_flag,
     where_job | where_manifest | where_python, exact_core_value | document_only,
     VELLIX_FIELD(incremental), nullptr, nullptr, 0, 0, "0", "0",
     "document mode only: write the background file's bytes unchanged, followed by an "
     "update with what the foreground changes, so that its signatures stay valid",
     "Refused with --new-document and --exact, when the background's cross-reference data is "
     "damaged, and when OUT is the background's own file."},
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
     "the background pages that get the foreground, all when not given: page numbers from "
     "1, z for the last, ranges either way round (1-3,7,10-z); the other pages stay in "
     "place, but a new document has only the pages selected, in this order",
     "A page named twice is stamped once in document mode, with the foreground page of its "
     "first place; a new document (--new-document, --exact) shows it twice. Items are "
     "separated by commas, with blanks allowed around them; z-1 is every page, last first. "
     "A selection that names a page the document does not have fails the job."},
    {"--fg-pages", nullptr, nullptr, "fg_pages", option_pages,
     where_job | where_manifest | where_python, refused_exact, VELLIX_FIELD(fg_pages), "RANGE",
     nullptr, 0, 0, "", "", "the foreground pages to use; a stamp uses the first one named",
     nullptr},
    {"--repeat", nullptr, nullptr, "repeat", option_flag,
     where_job | where_manifest | where_python, refused_stamp | refused_exact,
     VELLIX_FIELD(repeat), nullptr, nullptr, 0, 0, "0", "0",
     "merge only: the selected foreground pages again and again, to the last selected "
     "background page",
     "Without it the selected background pages past the last selected foreground page get "
     "no foreground, and foreground pages past the last selected background page become "
     "pages of their own, after the background's last page in document mode; a new document "
     "has as many pages as the longer selection."},
    {"--fit", nullptr, nullptr, "fit", option_choice, where_job | where_manifest | where_python,
     refused_exact | exact_core_value, VELLIX_FIELD(fit), "MODE", "none|shrink|both", 0, 0,
     "none", "shrink",
     "the foreground's size on each page: none (its own, centred), shrink (made smaller to "
     "fit, never larger; the default) or both (made to fit)",
     "Proportions are kept. With none a larger foreground page is cut at the page edge. A "
     "foreground page shown alone sets its page's size and is never scaled."},
    {"--compress", "--no-compress", nullptr, "compress", option_flag,
     where_job | where_manifest | where_python, exact_core_value, VELLIX_FIELD(compress),
     nullptr, nullptr, 0, 0, "0", "1",
     "compress the content streams and forms the output holds (Flate) and the other objects "
     "into object streams (PDF 1.5), as by default; off: stored as they are (PDF 1.4)",
     "In document mode the background's own streams are kept as they are stored, and an "
     "incremental update uses object streams only where the background's last "
     "cross-reference section is a stream."},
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
     "write the output unprotected; without it the output keeps an encrypted "
     "background's protection",
     "Otherwise the output (in document mode and as a new document) has the background's "
     "/Encrypt dictionary and first /ID again, and what is written is encrypted with the "
     "background's key, so the output opens with the same passwords and carries the same "
     "permissions."},
    {"--strict", nullptr, nullptr, "strict", option_flag,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(strict), nullptr, nullptr, 0, 0,
     "0", "0", "fail the job when an input is damaged instead of warning",
     "Damage is an object that cannot be read, a stream that does not decode, a page tree "
     "that miscounts its pages, a missing resource."},
    {nullptr, "--no-annotations", nullptr, "annotations", option_flag,
     where_job | where_manifest | where_python, exact_core_value, VELLIX_FIELD(annotations),
     nullptr, nullptr, 0, 0, "0", "1",
     "draw the annotations (form fields, comments, stamps) that the input pages show "
     "(document mode: the foreground's)",
     "Every annotation a viewer shows on a page used (not a hidden one, not a pop-up) is drawn "
     "as part of that page, as its appearance shows it; one without an appearance is not "
     "drawn, with a warning. In document mode the background's annotations stay on its "
     "pages as they are, interactive."},
    {nullptr, "--no-links", nullptr, "links", option_flag,
     where_job | where_manifest | where_python, exact_core_value, VELLIX_FIELD(links), nullptr,
     nullptr, 0, 0, "0", "1",
     "keep the pages' links to web addresses and to pages the output shows (document mode: "
     "the foreground's)",
     "A link to a page that the output leaves out is dropped. In document mode the "
     "foreground's are added after the page's own annotations, and the background's are "
     "kept as they are."},
    {nullptr, "--no-outline", nullptr, "outline", option_flag,
     where_job | where_manifest | where_python, exact_core_value | new_document_only,
     VELLIX_FIELD(outline),
     nullptr, nullptr, 0, 0, "0", "1",
     "keep the background's outline (bookmarks) in a new document",
     "Each item leads to the output page that shows its page; an item whose page is left out "
     "keeps its title only. Document mode keeps the outline as it is, and turning it off "
     "works with a new document only."},
    {nullptr, "--no-info", nullptr, "info", option_flag,
     where_job | where_manifest | where_python, exact_core_value | new_document_only,
     VELLIX_FIELD(info), nullptr,
     nullptr, 0, 0, "0", "1",
     "keep the background's document information (title, author, ...) and XMP metadata in "
     "a new document",
     "In a new document the producer becomes vellix. Document mode keeps them as they are, "
     "and turning them off works with a new document only."},
    {nullptr, "--no-optional-content", nullptr, "optional_content", option_flag,
     where_job | where_manifest | where_python, exact_core_value | new_document_only,
     VELLIX_FIELD(optional_content), nullptr, nullptr, 0, 0, "0", "1",
     "keep the optional content (layers) of both inputs in a new document, so that hidden "
     "layers stay hidden",
     "A new document gets the background's /OCProperties with the foreground's groups joined "
     "to it. Document mode keeps the background's as they are and joins the foreground's "
     "groups to them; turning it off works with a new document only."},
    // stamps made of text or an image, and where every stamp goes
    {"--text", nullptr, nullptr, "text", option_value, where_job | where_manifest | where_python,
     0, VELLIX_FIELD(text), "TEXT", nullptr, 0, 0, "", "",
     "stamp this text instead of a foreground page (stamp BG OUT); \\n starts a new line; "
     "variables {page} {pages} {page:06} {date} {date:%d.%m.%Y} {file}",
     "The text is shaped with HarfBuzz in the font given; the font is embedded as a subset "
     "(a standard font is not, unless the background is PDF/A). {page} counts from "
     "--first-number; {{ and }} give a brace. A text stamp is drawn in document mode and in a "
     "new document (--new-document) alike."},
    {"--font", nullptr, nullptr, "font", option_repeat, where_job | where_manifest | where_python,
     0, VELLIX_FIELD(fonts), "FONT", nullptr, 0, 0, "", "",
     "the text's font: one of the 14 standard fonts (Helvetica, Times-Bold, Courier, ...) or "
     "a TrueType/OpenType file; given again, a fallback for characters the first lacks "
     "(up to 4)",
     "Without it the text is set in Helvetica. A manifest gives the fonts of a job in one "
     "cell, separated by commas as a page selection's items are (quoted in a CSV "
     "manifest): \"DejaVuSans.ttf, Lohit-Devanagari.ttf\"; Python takes a list."},
    {"--font-size", nullptr, nullptr, "font_size", option_number,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(font_size), "PT", nullptr, 0,
     10000, "0", "12", "the text's size in points (0 is 12)", nullptr},
    {"--color", nullptr, nullptr, "color", option_value,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(color), "COLOUR", nullptr, 0, 0,
     "", "",
     "the text's colour: a name (red), #rrggbb, a grey from 0 (black) to 1, rgb:R,G,B or "
     "cmyk:C,M,Y,K; black when not given",
     nullptr},
    {"--outline", nullptr, nullptr, "text_outline", option_flag,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(text_outline), nullptr, nullptr, 0,
     0, "0", "0", "draw the text's outlines instead of filling it", nullptr},
    {"--align", nullptr, nullptr, "align", option_choice,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(align), "ALIGN",
     "centre|left|right", 0, 0, "centre", "centre", "the lines of a text of several lines",
     nullptr},
    {"--first-number", nullptr, nullptr, "first_number", option_value,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(first_number), "N", nullptr, 0,
     0, "", "", "the number {page} shows on the first page stamped (Bates numbers)",
     "With --first-number 1001 and {page:06} the pages read 001001, 001002, ..."},
    {"--image", nullptr, nullptr, "image", option_value,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(image), "FILE", nullptr, 0, 0,
     "", "",
     "stamp this PNG or JPEG image instead of a foreground page (stamp BG OUT), one image "
     "object shared by every page",
     "Its natural size is one point a pixel. A PNG's transparency becomes a soft mask and "
     "its ICC profile an /ICCBased colour space (a gamma is ignored); a JPEG is shown "
     "upright as its EXIF orientation says."},
    {"--position", nullptr, nullptr, "position", option_value,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(position), "WHERE", nullptr, 0,
     0, "", "",
     "where the stamp goes: centre (as by default), top, bottom-left, right, top-right, ...",
     "Measured on the page as it is displayed: on a page turned by /Rotate, top is the top "
     "it shows. A stamp in a corner touches both edges whatever its angle."},
    {"--offset", nullptr, nullptr, "offset", option_value,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(offset), "X,Y", nullptr, 0, 0,
     "", "", "then move the stamp X right and Y up, each in pt, mm, cm, in or % of the page",
     nullptr},
    {"--rotate", nullptr, nullptr, "rotate", option_value,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(rotate), "DEG", nullptr, 0, 0,
     "", "", "turn the stamp DEG degrees counter-clockwise about its centre", nullptr},
    {"--diagonal", nullptr, nullptr, "diagonal", option_flag,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(diagonal), nullptr, nullptr, 0,
     0, "0", "0", "turn the stamp along the page's diagonal, bottom left to top right",
     nullptr},
    {"--scale", nullptr, nullptr, "scale", option_value,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(scale), "S", nullptr, 0, 0, "",
     "", "the stamp's size: 50% (its larger side against the page's) or 0.5x (of its own)",
     nullptr},
    {"--width", nullptr, nullptr, "width", option_value,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(width), "LEN", nullptr, 0, 0,
     "", "", "the stamp's width (120mm, 2in, 50%); alone it keeps the proportions", nullptr},
    {"--height", nullptr, nullptr, "height", option_value,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(height), "LEN", nullptr, 0, 0,
     "", "", "the stamp's height; with --width the stamp is stretched", nullptr},
    {"--tile", nullptr, nullptr, "tile", option_value,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(tile), "GAP", nullptr, 0, 0, "",
     "", "repeat the stamp across the page, GAP apart (10mm, or 10mm,5mm; 0 for none)",
     nullptr},
    {"--blend", nullptr, nullptr, "blend", option_value,
     where_job | where_manifest | where_python, 0, VELLIX_FIELD(blend), "MODE", nullptr, 0, 0,
     "", "",
     "the stamp's blend mode: multiply, screen, overlay, darken, ... (normal by default)",
     "multiply lets a watermark drawn over a page that paints a white background show "
     "through while the page's dark text stays dark."},
    // the command line's own
    {"--exact", nullptr, nullptr, nullptr, option_tool, where_job, 0, -1, nullptr, nullptr, 0,
     0, nullptr, nullptr,
     "write what the library's C functions write, byte for byte: a new document, "
     "uncompressed, without annotations, links, outline or document information",
     "Implies --new-document. Refused with --pages, --fg-pages, --repeat, --fit, --compress, "
     "--document, --incremental, or --opacity on a stamp."},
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

// Taken from the array itself, so a new row is seen by the lookups, the defaults and the checks
// without a count to update.
const int32_t option_count_all =
    static_cast<int32_t>(sizeof option_table / sizeof option_table[0]);

// Finds the row for one command-line word and tells through *off which spelling was used.
// "--compress" gives its row with *off 0, "--no-compress" the same row with *off 1. Words are
// compared whole and with case, so a form such as "--opacity=0.5" finds nothing here and the
// result is null.
const option_def* option_by_cli(const char* arg, int32_t* off)
{
    *off = 0;
    // The first matching row wins, so a spelling used by two rows would hide the later one.
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def* o = &option_table[i];
        // Either spelling may be null, as for --no-links, which has no form that turns it on;
        // strcmp must not be given a null pointer.
        if ((o->cli && std::strcmp(arg, o->cli) == 0) ||
            (o->cli_short && std::strcmp(arg, o->cli_short) == 0))
            return o;
        // The off spelling is stored rather than built from the on one, because it is not always
        // "--no-" plus the name: document is turned off by "--new-document".
        if (o->cli_off && std::strcmp(arg, o->cli_off) == 0) {
            *off = 1;
            return o;
        }
    }
    return nullptr;
}

// Finds a row by its name, such as "fg_pages", with case and underscores as in the table; null
// when there is none. There is no off form here: a flag is turned off by its value, "0", "false"
// or "no".
const option_def* option_by_name(const char* name)
{
    for (int32_t i = 0; i < option_count_all; ++i) {
        // Rows without a name, such as --jobs, are passed over, so they cannot be reached by name.
        if (option_table[i].name && std::strcmp(name, option_table[i].name) == 0)
            return &option_table[i];
    }
    return nullptr;
}

// c in lower case, for ASCII letters only (the locale plays no part).
static char lower_ascii(char c)
{
    // tolower would follow the current locale and needs care with negative chars; plain arithmetic
    // on A to Z leaves the bytes of UTF-8 text as they are.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when a and b are the same text but for the case of ASCII letters.
static bool equals_nocase(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b) {
        if (lower_ascii(*a) != lower_ascii(*b))
            return false;
    }
    // The loop ends when either text does, so this holds only if both ended together: "yes"
    // against "ye" compares 's' with the terminator and is false.
    return *a == *b;
}

// The field of o in *d, of the type its option_type gives.
template <class T>
static T* field_of(const option_def* o, job_desc* d)
{
    // The compiler cannot check T against the row: flags and choices are int32_t, numbers float,
    // pages, strings and values const char*, and repeated options option_texts. A wrong T would
    // read or write the wrong bytes of the job. The offset must not be -1, so callers rule out
    // rows without a field first.
    return reinterpret_cast<T*>(reinterpret_cast<char*>(d) + o->field);
}

// The overload for reading, chosen when the job is const; option_value_text uses it.
template <class T>
static const T* field_of(const option_def* o, const job_desc* d)
{
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(d) + o->field);
}

// A value for a message: at most 60 bytes of it, so that a long one does
// not drown the message.
static void shown(const char* s, char* out, size_t size)
{
    // A text of up to 59 bytes is given whole. From 60 on it becomes 56 bytes and "...", 59 in
    // all, which fits the 64-byte buffers of the callers with the terminator.
    const size_t n = std::strlen(s);
    if (n < 60)
        std::snprintf(out, size, "%s", s);
    else
        std::snprintf(out, size, "%.56s...", s);
}

// The choices as a message lists them: "none, shrink or both".
static void choices_text(const char* choices, char* out, size_t size)
{
    // at is the length written so far, and each turn appends one choice behind its separator. For
    // "none|shrink|both" the turns add "none", then ", shrink" as another bar follows, then " or
    // both" as none does.
    size_t at = 0;
    out[0] = 0;
    const char* p = choices;
    while (*p && at + 1 < size) {
        const char* bar = std::strchr(p, '|');
        const size_t n = bar ? static_cast<size_t>(bar - p) : std::strlen(p);
        const char* sep = p == choices ? "" : bar ? ", " : " or ";
        // snprintf returns the length the text would have had, not what fitted, so at can pass
        // size when the list is cut.
        at += static_cast<size_t>(
            std::snprintf(out + at, size - at, "%s%.*s", sep, static_cast<int>(n), p));
        // Must come before the next turn: size - at is unsigned and would wrap to a huge length
        // once at is larger than size.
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
        // Lengths are compared first so that a beginning does not count as a match: "shr" is
        // refused although it starts "shrink". Case matters here, unlike in the words of a flag.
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
    // A row without a name is called by its command-line spelling less the two dashes, so --jobs
    // gives "jobs: '0' is not a whole number from 1 to 1024".
    if (size > 0)
        std::snprintf(why, static_cast<size_t>(size), "%s: '%s' is not %s",
                      o->name ? o->name : o->cli + 2, v, what);
    return 0;
}

// Reads a finite number, the whole text; false for anything else.
static bool read_number(const char* text, double* out)
{
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an ERANGE left by an
    // earlier call would otherwise refuse a good number.
    errno = 0;
    const double v = std::strtod(text, &end);
    // end == text means that no number was read, as with an empty text, and a character left at
    // end means trailing matter, as in "0.5x". strtod also reads "nan" and "inf"; NaN is neither
    // below a minimum nor above a maximum, so the caller's range test would let it through without
    // isfinite.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// "0.5", "1": the bounds of a number as messages and help write them.
static void bound_text(double v, char* out, size_t size)
{
    // %g drops needless zeros, so 1.0 is written "1" and 10000 as "10000". It keeps six
    // significant digits: a bound of 1000000 would be written "1e+06".
    std::snprintf(out, size, "%g", v);
}

// Checks text as the value of the option_value called name with the parser
// its stamps use (place.h, text.h), so that every front end and the job give
// one error text.  1 when it is good, else 0 with why set.
static int value_check(const char* name, const char* text, char* why, int64_t size)
{
    // Only a scratch target for the parsers. What they read is dropped, as option_parse stores the
    // text itself and not the parsed values.
    place_opts po{};
    int rc = 0;
    // The branches go by the option's name, so a renamed row must be renamed here too. A name
    // without a branch, such as text or image, falls to the last test, which refuses just an empty
    // value.
    if (std::strcmp(name, "position") == 0) {
        rc = parse_position(text, &po, why, size);
    } else if (std::strcmp(name, "offset") == 0) {
        rc = parse_offset(text, &po, why, size);
    } else if (std::strcmp(name, "rotate") == 0) {
        rc = parse_rotate(text, &po, why, size);
    } else if (std::strcmp(name, "scale") == 0) {
        rc = parse_scale(text, &po, why, size);
    } else if (std::strcmp(name, "width") == 0 || std::strcmp(name, "height") == 0) {
        // One parser serves both sizes, and its second argument tells them apart: 1 for height, 0
        // for width.
        rc = parse_size(text, name[0] == 'h' ? 1 : 0, &po, why, size);
    } else if (std::strcmp(name, "tile") == 0) {
        rc = parse_tile(text, &po, why, size);
    } else if (std::strcmp(name, "blend") == 0) {
        rc = parse_blend(text, &po, why, size);
    } else if (std::strcmp(name, "color") == 0) {
        // parse_color reports through a text_error instead of why, so its message is copied over
        // and given the option's name in front.
        text_color c{};
        text_error e{};
        rc = parse_color(text, &c, &e);
        if (rc != 0 && size > 0)
            std::snprintf(why, static_cast<size_t>(size), "color: %s", e.msg);
    } else if (std::strcmp(name, "first_number") == 0) {
        char* end = nullptr;
        errno = 0;
        // Base 10 is fixed so that leading zeros do not mean octal: "0010" is ten. The number is
        // used for the range test only; the job keeps the text.
        const long long v = std::strtoll(text, &end, 10);
        if (end == text || *end || errno == ERANGE || v < 0 || v > 999999999999LL) {
            if (size > 0)
                std::snprintf(why, static_cast<size_t>(size),
                              "first_number: '%.60s' is not a whole number from 0 to "
                              "999999999999",
                              text);
            rc = -1;
        }
    } else if (!*text) {
        if (size > 0)
            std::snprintf(why, static_cast<size_t>(size), "%s: an empty value", name);
        rc = -1;
    }
    // The parsers return 0 for success, while this function and option_parse return 1, so the
    // sense is turned round here.
    return rc == 0 ? 1 : 0;
}

// Checks text by the row's type and stores it in the field. The field is written only after the
// check has passed, so a refused value leaves the job as it was. Pages, strings, values and
// repeated options keep the pointer and make no copy: text must stay alive and unchanged as long
// as *d is used.
int option_parse(const option_def* o, const char* text, job_desc* d, char* why, int64_t size)
{
    switch (o->type) {
    case option_flag: {
        static const struct {
            const char* text;
            int32_t value;
        } words[] = {{"1", 1}, {"0", 0}, {"true", 1}, {"false", 0}, {"yes", 1}, {"no", 0}};
        // Case is ignored, so "TRUE" and "Yes" both store 1. Other words are refused, "on" and the
        // empty text among them.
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
        // The range is tested on the double, before it is narrowed to the float field, and both
        // bounds are allowed. For opacity "1.5" is above the maximum 1 and gives "opacity: '1.5'
        // is not a number from 0 to 1".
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
        // Only the text is at hand, not a document, so this judges how the ranges are written;
        // whether the pages exist cannot be known yet. On failure item holds the message about the
        // part that is wrong.
        if (!check_ranges(text, item, sizeof item)) {
            // the bad item is named once: "'1-x': ..." when it is the whole text
            char v[64];
            shown(text, v, sizeof v);
            char whole[80];
            std::snprintf(whole, sizeof whole, "'%s':", text);
            // Tells whether the message already opens with the whole text in quotes. For "1-x" it
            // does and the text is not repeated; for "1,2-x" the message is about "2-x" only, so
            // the whole selection is put before it to show where the bad part stands.
            const bool is_whole = std::strncmp(item, whole, std::strlen(whole)) == 0;
            if (size > 0) {
                // An empty text has nothing worth quoting, so it takes the short form as well.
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
    // Taken without a check, the empty text included, which an option_value would refuse.
    case option_string:
        *field_of<const char*>(o, d) = text;
        return 1;
    case option_choice: {
        // Stores the position in the list: "shrink" for fit gives 1. An unknown word is answered
        // with the list, as in "fit: 'x' is not none, shrink or both".
        const int32_t i = choice_index(o->choices, text);
        if (i < 0) {
            char what[128];
            choices_text(o->choices, what, sizeof what);
            return refuse(o, text, what, why, size);
        }
        *field_of<int32_t>(o, d) = i;
        return 1;
    }
    case option_value: {
        if (!value_check(o->name, text, why, size))
            return 0;
        *field_of<const char*>(o, d) = text;
        return 1;
    }
    case option_repeat: {
        // Each call adds one item to the list instead of replacing it, so a front end with several
        // items in one cell has to call once for each. The count must have been set beforehand, as
        // options_front_defaults does.
        option_texts* l = field_of<option_texts>(o, d);
        // The limit comes from the array in option_texts, so the test and the message follow when
        // its length changes.
        const int32_t cap = static_cast<int32_t>(sizeof l->items / sizeof l->items[0]);
        if (!*text) {
            if (size > 0)
                std::snprintf(why, static_cast<size_t>(size), "%s: an empty name", o->name);
            return 0;
        }
        // Tested before the append below, which would otherwise write past the end of items.
        if (l->count >= cap) {
            if (size > 0)
                std::snprintf(why, static_cast<size_t>(size), "%s: given more than %d times",
                              o->name, cap);
            return 0;
        }
        l->items[l->count++] = text;
        return 1;
    }
    // Reached by the types that have no field in the job, such as option_tool and option_count.
    // Stopping here keeps their offset of -1 from being used.
    default:
        if (size > 0)
            std::snprintf(why, static_cast<size_t>(size), "%s: not an option of the job",
                          o->cli ? o->cli : "?");
        return 0;
    }
}

// Reads the value of a counted option such as --jobs, which goes to *out because its row has no
// field. *out is written only on success, so a caller's default survives a refused text.
int option_parse_count(const option_def* o, const char* text, int64_t* out, char* why,
                       int64_t size)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // The bounds are the row's and are included: for --jobs 1 and 1024 are good, while "0", "4x"
    // and the empty text are refused.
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

// Gives the fields named in the table the defaults of the front ends, which can differ from the
// core's: fit becomes shrink here and is none in core. Fields of the job without a row are not
// touched.
void options_front_defaults(job_desc* d)
{
    // option_parse needs somewhere to put a message, but the defaults are the table's own and the
    // result is not looked at. A front default that its type refuses would go unnoticed and leave
    // the field unset, so a new row's default has to be one that option_parse accepts.
    char why[8];
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def* o = &option_table[i];
        if (o->field < 0)
            continue;
        // Null stands for "not given" in these fields. Their empty defaults cannot go through
        // option_parse, since value_check refuses an empty value.
        if (o->type == option_pages || o->type == option_value ||
            o->type == option_string)
            *field_of<const char*>(o, d) = nullptr;
        else if (o->type == option_repeat)
            *field_of<option_texts>(o, d) = option_texts{};
        else
            option_parse(o, o->front, d, why, sizeof why);
    }
}

// True when o's value in *d is other than the default text `value`.
static bool differs(const option_def* o, const job_desc* d, const char* value)
{
    // The comparison is made on text, so a default in the table must be spelled as
    // option_value_text writes it: "1" and not "true" for a flag, "1" and not "1.0" for a number.
    // Otherwise an untouched option would count as changed.
    char now[64];
    option_value_text(o, d, now, sizeof now);
    return std::strcmp(now, value) != 0;
}

// Finds options that contradict the kind of job, and stops at the first in table order. It looks
// at values and not at whether an option was given, so repeat set to "0" passes on a stamp. It
// needs the final stamp and document fields, hence the call after all parsing.
int options_check(const job_desc* d, char* why, int64_t size)
{
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def* o = &option_table[i];
        if (o->field < 0)
            continue;
        const char* text = nullptr;
        // The first two rules compare with the core default, which is off for options such as
        // repeat and incremental: turning them on is what is refused.
        if ((o->refused & refused_stamp) && d->stamp && differs(o, d, o->core))
            text = "works with merge only; a stamp draws one foreground page on every page";
        else if ((o->refused & document_only) && !d->document && differs(o, d, o->core))
            text = "works in document mode only, not with a new document";
        else if ((o->refused & new_document_only) && d->document && differs(o, d, o->front))
            text = "can be turned off with a new document only; document mode keeps all "
                   "that the background holds";
        if (text) {
            if (size > 0)
                std::snprintf(why, static_cast<size_t>(size), "%s: %s", o->name, text);
            return 0;
        }
    }
    return 1;
}

// Writes a field as text that option_parse would read, cut to size. A null text and a type without
// a field both give the empty string.
void option_value_text(const option_def* o, const job_desc* d, char* out, int64_t size)
{
    if (size <= 0)
        return;
    // Set to empty first, so that out is a valid string also on the paths below that write
    // nothing.
    const size_t n = static_cast<size_t>(size);
    out[0] = 0;
    switch (o->type) {
    case option_flag:
        // A non-zero field is written as "1", so the comparison in differs does not depend on
        // which number stands for on.
        std::snprintf(out, n, "%d", *field_of<int32_t>(o, d) ? 1 : 0);
        break;
    case option_number:
        // Six digits hide the error of the float: 0.1 is stored as about 0.1000000015 and still
        // comes out as "0.1".
        std::snprintf(out, n, "%g", static_cast<double>(*field_of<float>(o, d)));
        break;
    case option_repeat: {
        const option_texts* l = field_of<option_texts>(o, d);
        // Only the first item is written, so two lists that begin alike give the same text.
        std::snprintf(out, n, "%s", l->count > 0 ? l->items[0] : "");
        break;
    }
    case option_value:
    case option_string:
    case option_pages: {
        const char* s = *field_of<const char*>(o, d);
        std::snprintf(out, n, "%s", s ? s : "");
        break;
    }
    case option_choice: {
        const int32_t want = *field_of<int32_t>(o, d);
        int32_t i = 0;
        // Walks the choices until the index fits: fit 1 passes "none" at 0 and writes "shrink" at
        // 1. An index outside the list, a negative one too, runs off the end and leaves out empty.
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
