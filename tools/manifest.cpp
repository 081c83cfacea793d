// The manifest of `vellix batch`: lines cut into fields in place, each
// field read into the job it describes (manifest.h).
#include "manifest.h"

#include "job/layers.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <sys/stat.h>

#include "job/options.h"

namespace vellix {

namespace {

// The columns a manifest may have: the four of every job, then one for each
// option of the table that a manifest takes (option_table's where_manifest),
// in the table's order.
enum column_id : int32_t {
    col_job,
    col_bg,
    col_fg,
    col_out,
    n_required,  // job, bg, fg, out are required; the option columns follow
};

// At most this many columns: the four, and one per option of the table.
constexpr int32_t max_columns = n_required + 64;

// The columns, made from the table once.
struct column_set {
    int32_t n;                              // columns
    const char* name[max_columns];          // each column's name
    const option_def* option[max_columns];  // its option; null for the four
};

const column_set& columns()
{
    static const column_set set = [] {
        column_set c{};
        for (const char* name : {"job", "bg", "fg", "out"})
            c.name[c.n++] = name;
        for (int32_t i = 0; i < option_count_all && c.n < max_columns; ++i) {
            if (option_table[i].where & where_manifest) {
                c.option[c.n] = &option_table[i];
                c.name[c.n++] = option_table[i].name;
            }
        }
        return c;
    }();
    return set;
}

// A line holds at most this many fields; one more than the columns, so that
// a line with too many is seen as such.
constexpr int32_t max_fields = max_columns + 1;

// The fields of one line, cut out of the manifest's text.
struct line_fields {
    char* field[max_fields];  // each NUL-ended, in the text
    int32_t n;                // fields seen, also those past max_fields
};

__attribute__((format(printf, 3, 4))) void fail_at(manifest_error* err, int64_t line,
                                                   const char* fmt, ...)
{
    err->line = line;
    int n = std::snprintf(err->text, sizeof err->text, "manifest line %lld",
                          static_cast<long long>(line));
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err->text + n, sizeof err->text - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
}

// A field's text for a message: at most 60 bytes of it, so that a long one
// does not drown the message.
struct quoted {
    char text[64];
};
quoted shown(const char* s)
{
    quoted q;
    size_t n = std::strlen(s);
    if (n < 60) {
        std::memcpy(q.text, s, n + 1);
    } else {
        std::memcpy(q.text, s, 56);
        std::memcpy(q.text + 56, "...", 4);
    }
    return q;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// True when text[start, end) holds a NUL byte.
bool has_nul(const char* text, int64_t start, int64_t end)
{
    for (int64_t i = start; i < end; ++i) {
        if (text[i] == '\0')
            return true;
    }
    return false;
}

// Cuts text[start, end) -- one line without its line feed -- into fields
// separated by sep, unquoting them in place: each field's bytes are moved
// to its start and a NUL put after them, which never passes the separator
// or the line's end (the byte at end is the line feed or the NUL after the
// text).  Blanks around an unquoted field and around a quoted one are
// dropped: ' a.pdf ,"b, c.pdf" ' gives "a.pdf" and "b, c.pdf".  A tab
// counts as a blank only when it is not the separator.  0, or -1 with why
// set for a quote without its closing quote or text after one ('"a"b').
int split_line(char* text, int64_t start, int64_t end, char sep, line_fields* f,
               const char** why)
{
    f->n = 0;
    int64_t r = start;
    for (;;) {
        while (r < end && is_blank(text[r]) && text[r] != sep)
            ++r;
        int64_t w = r;  // where the field's bytes go
        const int64_t field_start = r;
        if (r < end && text[r] == '"') {
            ++r;
            w = r - 1;  // the opening quote's place
            for (;;) {
                if (r >= end) {
                    *why = "a quoted field has no closing quote";
                    return -1;
                }
                if (text[r] == '"') {
                    if (r + 1 < end && text[r + 1] == '"') {  // "" is one quote
                        text[w++] = '"';
                        r += 2;
                        continue;
                    }
                    ++r;
                    break;
                }
                text[w++] = text[r++];
            }
            while (r < end && is_blank(text[r]) && text[r] != sep)
                ++r;
            if (r < end && text[r] != sep) {
                *why = "text after a quoted field's closing quote";
                return -1;
            }
        } else {
            while (r < end && text[r] != sep)
                ++r;
            w = r;
            while (w > field_start && is_blank(text[w - 1]) && text[w - 1] != sep)
                --w;
        }
        if (f->n < max_fields)
            f->field[f->n] = text + field_start;
        ++f->n;
        const bool last = r >= end;
        text[w] = '\0';  // w <= r: on the separator, the line feed, or before them
        if (last)
            return 0;
        ++r;  // past the separator
    }
}

// A path of the manifest as the job opens it: joined with base_dir when it
// is relative.  A block from the C heap, or null when out of memory.
char* join_path(const char* base_dir, const char* path)
{
    const size_t nb = path[0] == '/' ? 0 : std::strlen(base_dir);
    const size_t np = std::strlen(path);
    auto* p = static_cast<char*>(std::malloc(nb + np + 2));
    if (!p)
        return nullptr;
    size_t at = 0;
    if (nb) {
        std::memcpy(p, base_dir, nb);
        at = nb;
        if (p[at - 1] != '/')
            p[at++] = '/';
    }
    std::memcpy(p + at, path, np + 1);
    return p;
}

void row_free(batch_row* r)
{
    std::free(r->bg_path);
    std::free(r->fg_path);
    std::free(r->out_path);
    *r = batch_row{};
}

// Reads the fields of one job line into *row; 0, or -1 with *err set.
// col[c] is the field index of column c, -1 when the header lacks it.
int read_row(const line_fields* f, const int32_t* col, int64_t line, const char* base_dir,
             batch_row* row, manifest_error* err)
{
    auto field = [&](int32_t c) -> const char* { return col[c] < 0 ? "" : f->field[col[c]]; };
    *row = batch_row{};
    row->line = line;
    job_desc& d = row->desc;
    d = job_defaults();
    options_front_defaults(&d);  // as on the command line

    const char* job = field(col_job);
    if (std::strcmp(job, "merge") == 0) {
        d.stamp = 0;
    } else if (std::strcmp(job, "stamp") == 0) {
        d.stamp = 1;
    } else {
        fail_at(err, line, ", column job: '%s' is not merge or stamp", shown(job).text);
        return -1;
    }
    const column_set& cs = columns();
    for (int32_t c : {col_bg, col_fg, col_out}) {
        const char* s = field(c);
        if (!*s && c == col_fg && d.stamp)
            continue;  // a text or image stamp needs none: checked with the options
        if (!*s) {
            fail_at(err, line, ", column %s: no file named", cs.name[c]);
            return -1;
        }
        if (std::strcmp(s, "-") == 0) {
            fail_at(err, line, ", column %s: '-' (standard %s) cannot be used in a batch",
                    cs.name[c], c == col_out ? "output" : "input");
            return -1;
        }
    }
    // each option's text as every front end has it: "opacity: '1.5' is not a
    // number from 0 to 1", after "manifest line 7, column "; an empty field
    // keeps the default
    char why[512];
    for (int32_t c = n_required; c < cs.n; ++c) {
        const char* s = field(c);
        if (*s && cs.option[c]->type == option_repeat) {
            // a list in one cell, its items separated by commas as a page
            // selection's are: "DejaVuSans.ttf, Lohit-Devanagari.ttf"
            char* item = f->field[col[c]];
            for (;;) {
                char* comma = std::strchr(item, ',');
                if (comma)
                    *comma = '\0';
                while (is_blank(*item))
                    ++item;
                char* e = item + std::strlen(item);
                while (e > item && is_blank(e[-1]))
                    *--e = '\0';
                if (!option_parse(cs.option[c], item, &d, why, sizeof why)) {
                    fail_at(err, line, ", column %s", why);
                    return -1;
                }
                if (!comma)
                    break;
                item = comma + 1;
            }
            continue;
        }
        if (*s && !option_parse(cs.option[c], s, &d, why, sizeof why)) {
            fail_at(err, line, ", column %s", why);
            return -1;
        }
    }
    if (!options_check(&d, why, sizeof why)) {
        fail_at(err, line, ", column %s", why);
        return -1;
    }
    const bool no_fg = !*field(col_fg);
    if (no_fg && !layers_wanted(&d)) {
        fail_at(err, line, ", column fg: no file named");
        return -1;
    }

    row->bg_path = join_path(base_dir, field(col_bg));
    row->fg_path = no_fg ? nullptr : join_path(base_dir, field(col_fg));
    row->out_path = join_path(base_dir, field(col_out));
    if (!row->bg_path || (!no_fg && !row->fg_path) || !row->out_path) {
        row_free(row);
        fail_at(err, line, ": out of memory");
        return -1;
    }
    d.bg.path = row->bg_path;
    d.fg.path = row->fg_path;
    d.out_path = row->out_path;
    return 0;
}

// Reads the header's fields into col (the field index of each column, -1
// for a column it lacks); 0, or -1 with *err set.
int read_header(const line_fields* f, int64_t line, int32_t* col, manifest_error* err)
{
    const column_set& cs = columns();
    const int32_t n_columns = cs.n;
    const char* const* column_names = cs.name;
    for (int32_t c = 0; c < n_columns; ++c)
        col[c] = -1;
    if (f->n > n_columns) {
        fail_at(err, line, ": %d columns; there are %d kinds", f->n, n_columns);
        return -1;
    }
    for (int32_t i = 0; i < f->n; ++i) {
        const char* name = f->field[i];
        int32_t c = 0;
        while (c < n_columns && std::strcmp(name, column_names[c]) != 0)
            ++c;
        if (c == n_columns) {
            char names[512];  // "job, bg, fg, ..."
            size_t at = 0;
            for (int32_t k = 0; k < n_columns && at < sizeof names; ++k)
                at += static_cast<size_t>(std::snprintf(names + at, sizeof names - at, "%s%s",
                                                        k ? ", " : "", column_names[k]));
            fail_at(err, line, ", column %s: unknown column (the columns are %s)",
                    *name ? shown(name).text : "''", names);
            return -1;
        }
        if (col[c] >= 0) {
            fail_at(err, line, ", column %s: named twice", name);
            return -1;
        }
        col[c] = i;
    }
    for (int32_t c = 0; c < n_required; ++c) {
        if (col[c] < 0) {
            fail_at(err, line, ": no column %s (job, bg, fg and out are required)",
                    column_names[c]);
            return -1;
        }
    }
    return 0;
}

int push_row(manifest* m, const batch_row* row)
{
    if (m->n_rows == m->cap) {
        int64_t cap = m->cap ? m->cap * 2 : 64;
        auto* bigger = static_cast<batch_row*>(
            std::realloc(m->rows, static_cast<size_t>(cap) * sizeof(batch_row)));
        if (!bigger)
            return -1;
        m->rows = bigger;
        m->cap = cap;
    }
    m->rows[m->n_rows++] = *row;
    return 0;
}

void free_rows(manifest* m)
{
    for (int64_t i = 0; i < m->n_rows; ++i)
        row_free(&m->rows[i]);
    std::free(m->rows);
    m->rows = nullptr;
    m->n_rows = m->cap = 0;
}

}  // namespace

void manifest_free(manifest* m)
{
    free_rows(m);
    std::free(m->text);
    *m = manifest{};
}

int manifest_parse(char* text, int64_t len, const char* base_dir, manifest* m,
                   manifest_error* err)
{
    manifest_free(m);
    m->text = text;
    m->len = len;
    text[len] = '\0';
    *err = manifest_error{};

    int64_t pos = 0;
    // a byte order mark, as spreadsheet programs write one
    if (len >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0)
        pos = 3;
    bool have_header = false;
    const int32_t n_columns = columns().n;
    int32_t col[max_columns];
    for (int64_t line = 1; pos < len; ++line) {
        const char* nl = static_cast<const char*>(std::memchr(text + pos, '\n',
                                                              static_cast<size_t>(len - pos)));
        const int64_t next = nl ? nl - text + 1 : len;
        int64_t end = nl ? nl - text : len;
        if (end > pos && text[end - 1] == '\r')  // CR LF line ends
            --end;
        const int64_t start = pos;
        pos = next;
        if (has_nul(text, start, end)) {
            fail_at(err, line, ": holds a NUL byte");
            free_rows(m);
            return -1;
        }
        int64_t first = start;
        while (first < end && is_blank(text[first]))
            ++first;
        if (first == end || text[first] == '#')  // a blank line or a comment
            continue;
        if (!have_header)
            m->sep = std::memchr(text + start, '\t', static_cast<size_t>(end - start)) ? '\t' : ',';
        line_fields f;
        const char* why = nullptr;
        if (split_line(text, start, end, m->sep, &f, &why) != 0) {
            fail_at(err, line, ": %s", why);
            free_rows(m);
            return -1;
        }
        if (!have_header) {
            if (read_header(&f, line, col, err) != 0)
                return -1;
            have_header = true;
            continue;
        }
        int32_t want = 0;
        for (int32_t c = 0; c < n_columns; ++c)
            want += col[c] >= 0;
        if (f.n != want) {
            fail_at(err, line, ": %d field%s; the header has %d", f.n, f.n == 1 ? "" : "s", want);
            free_rows(m);
            return -1;
        }
        batch_row row;
        if (read_row(&f, col, line, base_dir, &row, err) != 0) {
            free_rows(m);
            return -1;
        }
        if (push_row(m, &row) != 0) {
            row_free(&row);
            fail_at(err, line, ": out of memory");
            free_rows(m);
            return -1;
        }
    }
    if (!have_header) {
        std::snprintf(err->text, sizeof err->text,
                      "manifest: no header line (such as job,bg,fg,out)");
        return -1;
    }
    return 0;
}

namespace {

// Links followed from one path at most, as the system's own limit (40 on Linux).
constexpr int32_t max_link_depth = 40;

// The folders met so far, as given and resolved, so that the rows of a
// batch, which share a few folders, cost one resolution each.
struct folder_cache {
    std::unordered_map<std::string, std::string> resolved;  // folder as given -> key
    std::unordered_map<std::string, std::string> files;     // path as given -> key
};

// A file's path as the clash checks compare it: absolute, with '.', '..'
// and symbolic links resolved, the file's own name too when it is a link
// (a job writes through a link at its output path, as it reads through
// one).  The folders come from the cache.
std::string path_key(const char* path, folder_cache* cache, int32_t depth = 0);

// path_key of a row's path, remembered: a batch names its inputs again and
// again (one letterhead for every letter).
const std::string& file_key(const char* path, folder_cache* cache)
{
    auto hit = cache->files.find(path);
    if (hit == cache->files.end())
        hit = cache->files.emplace(path, path_key(path, cache)).first;
    return hit->second;
}

std::string path_key(const char* path, folder_cache* cache, int32_t depth)
{
    namespace fs = std::filesystem;
    const std::string_view p(path);
    const size_t slash = p.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    struct stat st;
    if (depth < max_link_depth && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        // followed by hand: a link to a file not yet written is no path
        // that weakly_canonical resolves
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        if (!ec) {
            const fs::path next =
                target.is_absolute() ? target : fs::path(p).parent_path() / target;
            return path_key(next.c_str(), cache, depth + 1);
        }
    }
    if (name.empty() || name == "." || name == "..") {
        std::error_code ec;
        fs::path whole = fs::weakly_canonical(fs::absolute(fs::path(p), ec), ec);
        return ec ? fs::path(p).lexically_normal().string() : whole.string();
    }
    // "a/b.pdf" -> "a", "/b.pdf" -> "/", "b.pdf" -> ""
    const std::string folder(slash == std::string_view::npos ? std::string_view()
                             : slash == 0                    ? p.substr(0, 1)
                                                             : p.substr(0, slash));
    auto hit = cache->resolved.find(folder);
    if (hit == cache->resolved.end()) {
        std::error_code ec;
        fs::path abs = fs::absolute(folder.empty() ? fs::path(".") : fs::path(folder), ec);
        fs::path canon = ec ? fs::path() : fs::weakly_canonical(abs, ec);
        std::string key = (ec ? abs.lexically_normal() : canon).string();
        if (key.empty() || key.back() != '/')
            key += '/';
        hit = cache->resolved.emplace(folder, std::move(key)).first;
    }
    std::string key = hit->second;
    key.append(name);
    return key;
}

// The uses of a file that are not a job's column.
constexpr int32_t use_report = -1;    // the report of --report, written
constexpr int32_t use_manifest = -2;  // the manifest, read before any job runs

// One use of a file: a job's column, the report or the manifest (line 0).
struct file_use {
    int64_t line;    // the row's manifest line; 0 for the report and the manifest; -1 for none
    int32_t column;  // col_bg, col_fg, col_out, use_report or use_manifest
};

// The first job that writes a file and the first that reads it.
struct file_uses {
    file_use writer{-1, 0};
    file_use reader{-1, 0};
};

// Sets *err for the clash of use `bad` with the earlier use `with` of one file.
void report_clash(file_use bad, file_use with, manifest_error* err)
{
    const char* const* column_names = columns().name;
    if (bad.column == use_report) {  // the manifest is the only use before the report
        err->line = 0;
        std::snprintf(err->text, sizeof err->text,
                      "manifest: the report (--report) is the manifest itself");
        return;
    }
    const char* col = column_names[bad.column];
    if (with.column == use_report) {
        fail_at(err, bad.line, ", column %s: the report (--report) is this file", col);
    } else if (with.column == use_manifest) {
        fail_at(err, bad.line, ", column %s: the manifest is this file", col);
    } else if (with.line == bad.line) {
        fail_at(err, bad.line,
                ", column %s: the same file as column %s: a job in a batch cannot write one of "
                "its inputs",
                col, column_names[with.column]);
    } else if (with.column == col_out && bad.column == col_out) {
        fail_at(err, bad.line, ", column out: line %lld writes this file too",
                static_cast<long long>(with.line));
    } else if (with.column == col_out) {
        fail_at(err, bad.line, ", column %s: line %lld writes this file, and jobs run in any order",
                col, static_cast<long long>(with.line));
    } else {
        fail_at(err, bad.line,
                ", column out: line %lld reads this file (column %s), and jobs run in any order",
                static_cast<long long>(with.line), column_names[with.column]);
    }
}

}  // namespace

int manifest_check_paths(const manifest* m, const char* report, const char* manifest_path,
                         manifest_error* err)
{
    *err = manifest_error{};
    folder_cache cache;
    std::unordered_map<std::string, file_uses> files;
    files.reserve(static_cast<size_t>(m->n_rows) * 2 + 2);
    // The uses in manifest order, the manifest and the report first and a
    // row's columns in the order bg, fg, out: the first clash met is the
    // one on the earliest line, named against the earlier use.
    auto use = [&](const char* path, file_use u) {
        file_uses& f = files[file_key(path, &cache)];
        const bool writes = u.column == col_out || u.column == use_report;
        const file_use other = writes ? (f.writer.line >= 0 ? f.writer : f.reader) : f.writer;
        if (other.line >= 0) {
            report_clash(u, other, err);
            return false;
        }
        (writes ? f.writer : f.reader) = u;
        return true;
    };
    if (manifest_path && !use(manifest_path, {0, use_manifest}))
        return -1;  // not reached: the manifest is the first use
    if (report && !use(report, {0, use_report}))
        return -1;
    for (int64_t i = 0; i < m->n_rows; ++i) {
        const batch_row& r = m->rows[i];
        if (!use(r.bg_path, {r.line, col_bg}) ||
            (r.fg_path && !use(r.fg_path, {r.line, col_fg})) ||
            !use(r.out_path, {r.line, col_out}))
            return -1;
    }
    return 0;
}

}  // namespace vellix
