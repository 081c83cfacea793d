// The job: loads both documents, chooses the pages that meet on each output
// page, plans the output and has it written.
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/stat.h>

#include "job/ahead.h"
#include "job/job.h"
#include "job/kept_annots.h"
#include "job/kept_info.h"
#include "job/kept_links.h"
#include "job/kept_outline.h"
#include "job/layers.h"
#include "job/options.h"
#include "reader/attrs.h"
#include "support/work.h"
#include "reader/values.h"

namespace vellix {

job_desc job_defaults()
{
    job_desc d{};
    d.opacity = 1.0f;
    d.fit = fit_none;
    return d;
}

void job_result_free(job_result* r)
{
    std::free(r->warnings);
    std::free(r->out);
    *r = job_result{};
}

// job_fail_as with the arguments in ap.
static void fail_v(job_result* r, int32_t fault, int32_t os_error, const char* fmt, va_list ap)
{
    std::vsnprintf(r->message, sizeof r->message, fmt, ap);
    r->fault = fault;
    r->c_message[0] = 0;
    r->os_error = os_error;
    r->os_file = 0;
    r->ok = 0;
}

void job_fail_as(job_result* r, int32_t fault, int32_t os_error, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fail_v(r, fault, os_error, fmt, ap);
    va_end(ap);
}

void job_fail(job_result* r, int32_t os_error, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fail_v(r, fault_refused, os_error, fmt, ap);
    va_end(ap);
}

void job_c_message(job_result* r, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(r->c_message, sizeof r->c_message, fmt, ap);
    va_end(ap);
}

void job_fail_memory(job_result* r, const char* what)
{
    job_fail_as(r, fault_memory, 0, "out of memory while %s", what);
    job_c_message(r, "out of memory");
}

void job_fail_output(job_result* r, const out_file* f, const char* name)
{
    switch (f->step) {
    case out_step_open:
        if (f->err == ENOMEM) {
            job_fail_memory(r, "opening the output");
            return;
        }
        job_fail_as(r, fault_output, f->err, "cannot open %s for writing", name);
        break;
    case out_step_close:
        job_fail_as(r, fault_output, f->err, "cannot finish writing %s: closing it failed", name);
        job_c_message(r, "write error on %s", name);
        break;
    case out_step_rename:
        // the whole file was written beside the output, and is removed again
        job_fail_as(r, fault_output, f->err, "the finished output could not be renamed to %s",
                    name);
        job_c_message(r, "write error on %s", name);
        break;
    default:
        job_fail_as(r, fault_output, f->err, "write error on %s", name);
        break;
    }
    r->os_file = r->os_error ? 3 : 0;
}

void job_fail_load(job_result* r, const load_status* st, const char* name)
{
    const long num = static_cast<long>(st->num);
    switch (st->error) {
    case load_null_path:
        job_fail_as(r, fault_input, 0, "NULL path argument");
        break;
    case load_cannot_open:
        job_fail_as(r, fault_input, st->os_error, "cannot open %s", name);
        break;
    case load_empty:
        job_fail_as(r, fault_input, 0, "empty input file: %s", name);
        break;
    case load_read_error:
        job_fail_as(r, fault_input, st->os_error, "read error on %s", name);
        break;
    case load_no_objects:
        job_fail_as(r, fault_input, 0, "no PDF objects found \xE2\x80\x94 not a PDF: %s", name);
        break;
    case load_encrypted:
        job_fail_as(r, fault_input, 0, "encrypted PDFs are not supported: %s", name);
        break;
    case load_no_pages_ref:
        job_fail_as(r, fault_damaged, 0, "catalog (obj %ld) has no /Pages reference", num);
        break;
    case load_inline_kids:
        job_fail_as(r, fault_damaged, 0,
                 "page tree uses inline page dictionaries in /Kids \xE2\x80\x94 pages must be "
                 "indirect objects");
        break;
    case load_broken_tree:
        job_fail_as(r, fault_damaged, 0,
                 "could not resolve the page tree (obj %ld is not a /Pages or /Page object, or "
                 "tree is broken)",
                 num);
        break;
    case load_no_pages:
        job_fail_as(r, fault_input, 0, "document has no pages");
        break;
    case load_crypt:
        job_fail_load_crypt(r, st, name, "--password");
        break;
    default:
        job_fail_memory(r, "reading the input");
        break;
    }
}

void job_fail_crypt(job_result* r, int32_t rc, const crypt_params* p, const char* name,
                    const char* option)
{
    switch (rc) {
    case crypt_need_password:
        job_fail(r, 0, "%s needs a password: give it with %s", name, option);
        break;
    case crypt_wrong_password:
        job_fail(r, 0,
                 "the password given for %s is wrong: give its user or owner password with %s",
                 name, option);
        break;
    case crypt_other_handler:
        if (p->handler == ch_pubsec)
            job_fail(r, 0, "%s uses certificate encryption, which vellix cannot open", name);
        else
            job_fail(r, 0, "%s uses the security handler /%s, which vellix cannot open", name,
                     p->filter);
        break;
    case crypt_damaged:
        job_fail(r, 0,
                 "the /Encrypt dictionary of %s is damaged: it cannot be opened; repair the file "
                 "(qpdf --decrypt, with its password) and try again",
                 name);
        break;
    case crypt_unsupported:
        job_fail(r, 0,
                 "%s uses an encryption (/V %d /R %d) that vellix cannot open: decrypt it first "
                 "(qpdf --decrypt)",
                 name, static_cast<int>(p->v), static_cast<int>(p->r));
        break;
    case crypt_unavailable:
        job_fail(r, 0, "%s cannot be decrypted: the crypto library lacks its cipher", name);
        break;
    default:
        job_fail_memory(r, "opening the encrypted input");
        return;
    }
    r->fault = fault_input;
}

void job_fail_load_crypt(job_result* r, const load_status* st, const char* name,
                         const char* option)
{
    crypt_params p{};
    p.v = st->crypt_v;
    p.r = st->crypt_r;
    p.handler = st->crypt_handler;
    std::memcpy(p.filter, st->crypt_filter, sizeof p.filter);
    p.filter[sizeof p.filter - 1] = 0;
    job_fail_crypt(r, st->crypt, &p, name, option);
}

void job_warn(job_result* r, int32_t input, const char* fmt, ...)
{
    if (r->warning_count % 8 == 0) {
        void* p = std::realloc(r->warnings, static_cast<size_t>(r->warning_count + 8) *
                                                sizeof(job_warning));
        if (!p)
            return;
        r->warnings = static_cast<job_warning*>(p);
    }
    job_warning* w = &r->warnings[r->warning_count++];
    w->input = input;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(w->text, sizeof w->text, fmt, ap);
    va_end(ap);
}

void job_fail_strict(job_result* r, const char* const names[2])
{
    const job_warning& w = r->warnings[0];
    job_fail_as(r, fault_strict, 0, "strict: %s: %s", names[w.input != 0], w.text);
}

const char* decode_failure_text(int32_t rc)
{
    switch (rc) {
    case dec_damaged:
        return "its compressed data is damaged";
    case dec_limit:
        return "it decodes to more than 1 GiB, or memory ran short";
    case dec_unsupported:
        return "it uses a filter that vellix does not decode";
    case dec_ok:
    case dec_none:
        return "memory ran short while it was decoded";
    default:
        return "it cannot be decrypted";
    }
}

void job_fail_undecodable(job_result* r, const char* const names[2], int32_t input, int64_t num,
                          int64_t page, int32_t rc)
{
    char where[48] = "";
    if (page >= 0)
        std::snprintf(where, sizeof where, " of page %ld", static_cast<long>(page + 1));
    job_fail_as(r, fault_undecodable, 0, "strict: %s: content stream %ld%s cannot be decoded: %s",
                names[input != 0], static_cast<long>(num), where, decode_failure_text(rc));
}

// "s" when n calls for a plural.
static const char* plural(int64_t n)
{
    return n == 1 ? "" : "s";
}

void job_warn_lost(job_result* r, int32_t input, const doc* d)
{
    if (d->lost_streams > 0)
        job_warn(r, input, "%ld stream%s left out: %s end could not be found",
                 static_cast<long>(d->lost_streams), plural(d->lost_streams),
                 d->lost_streams == 1 ? "its" : "their");
    if (d->lost_objstms > 0)
        job_warn(r, input, "%ld object stream%s could not be read: the objects in %s are missing",
                 static_cast<long>(d->lost_objstms), plural(d->lost_objstms),
                 d->lost_objstms == 1 ? "it" : "them");
}

// The warnings of a loaded document: what its reading left out (of a file
// whose objects are examined as the job looks them up, what it found lost is
// told once the job has looked them up: job_warn_lost).
static void warn_load(job_result* r, int32_t input, const doc* d)
{
    if (!d->xref_trusted)
        job_warn_lost(r, input, d);
    if (d->pages_recovered == recovered_inline)
        job_warn(r, input, "the page tree holds page dictionaries inline in /Kids: they are "
                           "used as pages");
    else if (d->pages_recovered == recovered_by_type)
        job_warn(r, input, "the page tree cannot be walked: the %d object%s of /Type /Page %s "
                           "used as page%s, in the order of the file",
                 d->pages.count, plural(d->pages.count), d->pages.count == 1 ? "is" : "are",
                 plural(d->pages.count));
    if (d->tree_count >= 0 && d->tree_count != d->pages.count && !d->pages_cut)
        job_warn(r, input, "the page tree counts %ld page%s, but %d %s found",
                 static_cast<long>(d->tree_count), plural(d->tree_count), d->pages.count,
                 d->pages.count == 1 ? "was" : "were");
}

// The warning for the objects that the used pages' resources name but that
// are not in the document.
static void warn_missing(job_result* r, int32_t input, const doc* d, const renumber_map* m)
{
    // ('0 0 R', which no object can answer, is a common way to write null)
    int64_t missing = 0;
    for (int64_t k = 0; k < m->old_nums.count; ++k)
        if (m->old_nums.items[k] != 0 && !doc_find(d, m->old_nums.items[k]))
            ++missing;
    if (missing > 0)
        job_warn(r, input, "%ld object%s that the pages' resources name %s missing",
                 static_cast<long>(missing), plural(missing), missing == 1 ? "is" : "are");
}

number_plan plan_numbers(int64_t t, int64_t bf, int64_t ff, int64_t rb, int64_t rf)
{
    number_plan p{};
    p.first_page = 3;
    p.first_content = p.first_page + t;
    p.bg_form_first = p.first_content + t;
    p.fg_form_first = p.bg_form_first + bf;
    p.bg_copy_first = p.fg_form_first + ff;
    p.fg_copy_first = p.bg_copy_first + rb;
    p.xref_size = p.fg_copy_first + rf;
    return p;
}

void plan_kept_numbers(number_plan* p, int64_t rb, int64_t rf, int64_t links, int64_t outline,
                       int32_t info)
{
    p->bg_late_first = p->xref_size;
    p->fg_late_first = p->bg_late_first + rb;
    p->link_first = p->fg_late_first + rf;
    p->outline_first = p->link_first + links;
    p->info = info ? p->outline_first + outline : 0;
    p->xref_size = p->outline_first + outline + (info ? 1 : 0);
}

void plan_layer_numbers(number_plan* p, int64_t n)
{
    if (n <= 0)
        return;
    p->layer_first = p->xref_size;
    p->xref_size += n;
}

void page_plan_free(page_plan* p)
{
    std::free(p->bg_page);
    std::free(p->fg_page);
    std::free(p->bg_used);
    std::free(p->fg_used);
    std::free(p->bg_form);
    std::free(p->fg_form);
    *p = page_plan{};
}

// Fixes the effective rotation of pages [from, to) of sel (of every page
// when sel is null): its own /Rotate, else the inherited one.
static void set_rotations_of(doc* d, const int64_t* sel, int64_t from, int64_t to)
{
    for (int64_t k = from; k < to; ++k) {
        page_entry* p = &d->pages.items[sel ? sel[k] : k];
        const obj_entry* e = doc_find(d, p->num);
        int64_t own = e ? obj_rotate_own(d, e) : -1;
        if (own >= 0) {
            p->rotate = own % 360;
        } else {
            int64_t r = p->inherited_rotate % 360;
            p->rotate = r < 0 ? r + 360 : r;
        }
    }
}

// Pages whose rotations are worth another thread.
constexpr int64_t rotations_per_thread = 2048;

// Fixes each page's effective rotation: its own /Rotate, else the inherited
// one; of the pages sel[0, n) when sel is given, else of every page.  A
// long document's pages are shared out among up to `threads` threads
// beside the caller's (each page is written by one of them).
static void set_rotations(doc* d, const int64_t* sel = nullptr, int64_t n = 0,
                          int32_t threads = 0)
{
    const int64_t count = sel ? n : d->pages.count;
    if (threads > count / rotations_per_thread)
        threads = static_cast<int32_t>(count / rotations_per_thread);
    if (threads > max_ahead_workers)
        threads = max_ahead_workers;
    std::thread pool[max_ahead_workers];
    uint64_t work[max_ahead_workers] = {};  // the threads' counted work
    int32_t started = 0;
    const int32_t parts = threads + 1;
    for (; started < threads; ++started) {
        try {
            pool[started] = std::thread([d, sel, &work, t = started, from = count * started / parts,
                                         to = count * (started + 1) / parts] {
                set_rotations_of(d, sel, from, to);
                work[t] = work_counted();
            });
        } catch (...) {
            break;  // the caller's thread does the rest
        }
    }
    set_rotations_of(d, sel, count * started / parts, count);
    for (int32_t t = 0; t < started; ++t) {
        pool[t].join();
        work_add(static_cast<int64_t>(work[t]));
    }
}

// Collects what the resources of the pages used[0, n) of d reach.  0, or
// -1 when memory ran short.
static int collect_pages(const doc* d, const int64_t* used, int64_t n, renumber_map* m,
                         res_memo* memo)
{
    for (int64_t i = 0; i < n; ++i) {
        const obj_entry* e = doc_find(d, d->pages.items[used[i]].num);
        if (!e)
            continue;
        span res = page_resources_dict_deep(d, e, memo);
        if ((memo && memo->failed) ||
            (res.t && collect_refs_new(res.t + res.pos, res.end - res.pos, m) != 0))
            return -1;
    }
    return collect_resources(d, m);
}

// first_out[p] for the count pages of a document that the output pages
// show (shown[i] for output page i, -1 for none): the first output page
// that shows page p, or -1.
static int64_t* first_output_pages(const int64_t* shown, int64_t t, int64_t count)
{
    int64_t* f = heap_array<int64_t>(static_cast<uint64_t>(count));
    if (!f)
        return nullptr;
    for (int64_t p = 0; p < count; ++p)
        f[p] = -1;
    for (int64_t i = t - 1; i >= 0; --i)
        if (shown[i] >= 0)
            f[shown[i]] = i;
    return f;
}

// Owns what the job holds, released on every path.
struct job_state {
    doc bg{}, fg{};
    renumber_map bg_map{}, fg_map{};
    res_memo bg_memo{}, fg_memo{};
    page_plan pages{};
    heap_ptr<int64_t> bg_sel, fg_sel;  // the selected pages, 0-based
    // what is kept besides the pages
    nav_index bg_nav{}, fg_nav{};
    annot_plan bg_annots{}, fg_annots{};
    link_plan bg_links{}, fg_links{};
    outline_plan outline{};
    kept_info info{};            // the background's document information
    heap_ptr<int64_t> bg_first_out, fg_first_out;
    heap_ptr<page_layout> layouts;  // a new document's output pages, each planned once
    buf_owner optional_content;  // the catalog's /OCProperties entry
    layer_stamp layers{};        // the text or image stamp, the placement options
    heap_ptr<double> fg_unit;    // each output page's foreground /UserUnit over its background's
    // from stage to stage
    const job_desc* jd = nullptr;  // the job, with a blank foreground where a stamp of text
                                   // or an image has none (blank_fg)
    job_desc blank_fg{};
    const char* names[2] = {};     // how messages call the inputs
    const char* out_name = nullptr;  // and the output
    int32_t extra = 0;             // threads beside the caller's
    int64_t nb = 0, nf = 0;        // entries in bg_sel and fg_sel
    job_plan plan{};               // a new document: what the writer reads
    doc_plan* document = nullptr;  // document mode: its plan; owned
    out_file_owner file;           // the output file, open from the write stage to the finish
    buf_owner bytes;               // the output when it goes to memory
    heap_ptr<doc_crypt> bg_crypt;  // a new document's protection: the background's
    buf_owner encrypt_text;        // and its /Encrypt dictionary
    job_state() = default;
    job_state(const job_state&) = delete;
    job_state& operator=(const job_state&) = delete;
    ~job_state()
    {
        doc_plan_free(document);
        outline_plan_free(&outline);
        annot_plan_free(&bg_annots);
        annot_plan_free(&fg_annots);
        link_plan_free(&bg_links);
        link_plan_free(&fg_links);
        nav_free(&bg_nav);
        nav_free(&fg_nav);
        page_plan_free(&pages);
        renumber_free(&bg_map);
        renumber_free(&fg_map);
        res_memo_free(&bg_memo);
        res_memo_free(&fg_memo);
        layers_free(&layers);
        doc_free(&bg);
        doc_free(&fg);
    }
};

// How messages name an input.
static const char* input_name(const job_input* in)
{
    return in->name ? in->name : (in->path ? in->path : "-");
}

// Loads one input: 0, or -1 with st saying why.  recover: as job_desc's
// recover_pages; open_encrypted: opens an encrypted file with password;
// threads: the load may use threads of its own; first_page: only the
// first page is used (load_first_page).
static int load_one(const job_input* in, doc* d, load_status* st, int32_t recover,
                    int32_t open_encrypted, const char* password, int32_t document,
                    bool threads, bool first_page = false)
{
    // document mode reads what it needs through the file's cross-reference
    // data; the new document (the C functions' output) reads every object
    const int32_t flags = (recover ? load_recover_pages : 0) |
                          (open_encrypted ? load_decrypt : 0) | (document ? load_lazy : 0) |
                          (threads ? load_threads : 0) |
                          (document && first_page ? load_first_page : 0);
    if (in->path || !in->data)
        return doc_load(in->path, d, st, flags, password);
    return doc_load_view(in->data, in->len, d, st, flags, password);
}

// 1 when v refers to another object.
static bool val_refers(const pdf_val* v, int depth)
{
    if (v->kind == val_ref)
        return true;
    if (depth > max_val_depth)
        return false;
    if (v->kind == val_array)
        for (int64_t k = 0; k < v->count; ++k)
            if (val_refers(&v->items[k], depth + 1))
                return true;
    if (v->kind == val_dict)
        for (int64_t k = 0; k < v->count; ++k)
            if (val_refers(&v->pairs[k].val, depth + 1))
                return true;
    return false;
}

// The text of the /Encrypt dictionary of d (opened with its crypt) into
// out, as stored: its strings are never encrypted, and the security
// handler reads them as they are.  0, or -1 with r's failure set when it
// refers to other objects (a new document numbers them anew) or memory ran
// short.
static int encrypt_text(doc* d, const char* name, buf* out, job_result* r)
{
    const int64_t num = d->crypt->encrypt_num;
    const obj_entry* e = num > 0 ? doc_find(d, num) : nullptr;
    // (only the definition the key was made from: a damaged file may define
    // the number again)
    const obj_view ev = crypt_holds_dict(d, e) ? view_obj(d, e) : obj_view{};
    pdf_val v{};
    if (ev.t && ev.end > ev.value) {
        if (parse_val(ev.t, ev.value, ev.end, &d->values, &v) >= 0 && !val_refers(&v, 0))
            buf_bytes(out, ev.t + ev.value, static_cast<uint64_t>(ev.end - ev.value));
    } else if (num <= 0) {
        pdf_val t{};
        int64_t at;
        int32_t is_stream;
        doc_trailer(d, &t, &at, &is_stream);
        const pdf_val* tv = val_get(&t, "Encrypt");
        if (tv && tv->kind == val_dict && !val_refers(tv, 0))
            val_write(out, tv);
    }
    if (out->failed) {
        job_fail_memory(r, "reading the /Encrypt dictionary");
        return -1;
    }
    if (out->len == 0) {
        job_fail_as(r, fault_input, 0,
                    "the /Encrypt dictionary of %s cannot be written again in a new document: "
                    "give --decrypt to write it without protection",
                    name);
        return -1;
    }
    return 0;
}

// Replaces the encrypted document d, opened, by its copy without encryption
// (doc_plain_copy), for the readers that take a file's bytes as they are
// (the foreground's forms, a new document).  With keep, the crypt is kept
// in *keep (the caller frees it) and the /Encrypt dictionary's text in
// enc, so that the new document can be protected as d was.  0, or -1 with
// r's failure set (name: how messages call the input).
static int make_plain(doc* d, int32_t recover, const char* name, job_result* r,
                      doc_crypt** keep = nullptr, buf* enc = nullptr)
{
    if (keep && encrypt_text(d, name, enc, r) != 0)
        return -1;
    uint8_t* bytes = nullptr;
    int64_t n = 0;
    if (doc_plain_copy(d, &bytes, &n) != 0) {
        job_fail_memory(r, "copying an encrypted input without its encryption");
        return -1;
    }
    const int64_t pages = d->pages.count;
    if (keep) {
        *keep = d->crypt;
        d->crypt = nullptr;
    }
    doc_free(d);
    load_status st{};
    if (doc_load_bytes(bytes, n, d, &st, recover ? load_recover_pages : 0) != 0) {
        job_fail_load(r, &st, name);
        return -1;
    }
    // A damaged file can read otherwise once its objects are written out
    // plain (text that the damage ran together is parted); the pages the
    // job works on must be the ones the file was read with.
    if (d->pages.count != pages) {
        job_fail_as(r, fault_damaged, 0,
                    "%s is damaged: its %lld pages read as %lld once it is decrypted; repair it "
                    "(qpdf --decrypt, with its password) and try again",
                    name, static_cast<long long>(pages), static_cast<long long>(d->pages.count));
        return -1;
    }
    return 0;
}

// The size of an input, or -1 when it cannot be known yet.
static int64_t input_size(const job_input* in)
{
    if (in->path || !in->data) {
        struct stat sb;
        return in->path && stat(in->path, &sb) == 0 && S_ISREG(sb.st_mode) ? sb.st_size : -1;
    }
    return in->len;
}

// Inputs from this size on are worth another thread: their loading, and
// the content of their forms.
constexpr int64_t thread_from_bytes = 1 << 20;
// Forms made ahead by the workers of one document at most, when the job
// chooses.
constexpr int32_t auto_form_workers = 4;

// Threads beside the caller's that a job with these inputs uses: 0 for none.
static int32_t extra_threads(const job_desc* jd)
{
    if (jd->threads == 1)
        return 0;
    if (jd->threads > 1)
        return jd->threads - 1 < max_ahead_workers ? jd->threads - 1 : max_ahead_workers;
    const int64_t b = input_size(&jd->bg), f = input_size(&jd->fg);
    if (b < thread_from_bytes && f < thread_from_bytes)
        return 0;
    const unsigned cores = std::thread::hardware_concurrency();
    const int32_t spare = cores > 1 ? static_cast<int32_t>(cores - 1) : 0;
    return spare < auto_form_workers ? spare : auto_form_workers;
}

// Forms a document needs before its forms are made ahead.
constexpr int64_t min_ahead_forms = 8;

// Loads both inputs, the foreground on a thread of its own when `side` (and
// a thread can be had; each load may then use a few threads of its own): 0,
// or -1 with r's failure set (the background's first, as when they load in
// turn).
static int load_inputs(const job_desc* jd, doc* bg, doc* fg, bool side, job_result* r)
{
    // a stamp draws the foreground's first page alone unless pages are chosen
    const bool fg_first = jd->stamp && !jd->fg_pages;
    load_status bst{}, fst{};
    int brc = 0, frc = 0;
    std::thread t;
    uint64_t fg_work = 0;  // the thread's counted work, added to this one's
    if (side) {
        try {
            t = std::thread([&] {
                frc = load_one(&jd->fg, fg, &fst, jd->recover_pages, jd->open_encrypted,
                               jd->fg_password, jd->document, true, fg_first);
                fg_work = work_counted();
            });
        } catch (...) {
            side = false;
        }
    }
    brc = load_one(&jd->bg, bg, &bst, jd->recover_pages, jd->open_encrypted, jd->password,
                   jd->document, side);
    if (side)
        t.join();
    work_add(static_cast<int64_t>(fg_work));
    if (brc != 0) {
        job_fail_load(r, &bst, input_name(&jd->bg));
        r->os_file = r->os_error ? 1 : 0;
        return -1;
    }
    if (!side)
        frc = load_one(&jd->fg, fg, &fst, jd->recover_pages, jd->open_encrypted,
                       jd->fg_password, jd->document, false, fg_first);
    if (frc != 0) {
        if (fst.error == load_crypt)
            job_fail_load_crypt(r, &fst, input_name(&jd->fg), "--fg-password");
        else
            job_fail_load(r, &fst, input_name(&jd->fg));
        r->os_file = r->os_error ? 2 : 0;
        return -1;
    }
    return 0;
}

// The pages a selection names in a document of count pages (all of them
// without one); 0, or -1 with r's failure set: the option's own text for a
// selection that is no selection, else "pages: '1-9': the background has 3
// pages; page 9 does not exist".  name is the option ("pages", "fg_pages"),
// doc the document ("the background").
static int select_pages(const char* ranges, int64_t count, const char* name, const char* doc,
                        heap_ptr<int64_t>* out, int64_t* n, job_result* r)
{
    if (!ranges) {
        int64_t* all = heap_array<int64_t>(static_cast<uint64_t>(count));
        if (!all) {
            job_fail_memory(r, "selecting the pages");
            return -1;
        }
        for (int64_t i = 0; i < count; ++i)
            all[i] = i;
        out->reset(all);
        *n = count;
        return 0;
    }
    char why[256];
    job_desc scratch{};
    if (!option_parse(option_by_name(name), ranges, &scratch, why, sizeof why)) {
        job_fail(r, 0, "%s", why);
        return -1;
    }
    int64_t* pages = nullptr;
    if (parse_ranges(ranges, count, doc, &pages, n, why, sizeof why) != 0) {
        job_fail(r, 0, "%s: '%s': %s", name, ranges, why);
        return -1;
    }
    out->reset(pages);
    return 0;
}

// Gives each page that some output page shows a form, in the order first
// used: used[k] is the page of form k, form[p] the form of page p.
static int plan_forms(const int64_t* shown, int64_t t, int64_t count, heap_ptr<int64_t>* used,
                      int64_t* nused, heap_ptr<int64_t>* form)
{
    form->reset(heap_array<int64_t>(static_cast<uint64_t>(count)));
    used->reset(heap_array<int64_t>(static_cast<uint64_t>(count)));
    if (!*form || !*used)
        return -1;
    for (int64_t p = 0; p < count; ++p)
        form->get()[p] = -1;
    *nused = 0;
    for (int64_t i = 0; i < t; ++i) {
        int64_t p = shown[i];
        if (p >= 0 && form->get()[p] < 0) {
            form->get()[p] = *nused;
            used->get()[(*nused)++] = p;
        }
    }
    return 0;
}

// ---- the stages of a job ----
//
// A job runs four stages in turn, each a function that returns a job_step,
// with r's failure set when it failed (job.h): load reads both inputs; plan chooses the
// pages that meet and plans the output (a new document's object numbers
// and copies, or what document mode changes in the background); write
// opens the output and writes it; finish puts the output in place (or
// hands its bytes over).  Both ways of writing share the stages; js holds
// all they pass on, released on every path.

// The load stage: the inputs read, their warnings noted, an encrypted
// input's protection undone where the job reads its file's bytes, and
// neither input without pages.
static job_step stage_load(job_state* js, job_result* r)
{
    const job_desc* jd = js->jd;
    if (load_inputs(jd, &js->bg, &js->fg, js->extra > 0, r) != 0)
        return job_step::failed;
    warn_load(r, 0, &js->bg);
    warn_load(r, 1, &js->fg);
    // the foreground is read as its file's bytes, and so is the background of
    // a new document or of an output without protection: their encryption
    // is undone once, here; document mode reads an encrypted background
    // through its crypt, and a new document keeps the background's crypt to
    // encrypt what it writes: both keep its protection
    doc_crypt* kept = nullptr;
    const bool protect = !jd->document && !jd->decrypt;
    if (js->fg.crypt && make_plain(&js->fg, jd->recover_pages, input_name(&jd->fg), r) != 0)
        return job_step::failed;
    if (js->bg.crypt && (!jd->document || jd->decrypt)) {
        const int rc = make_plain(&js->bg, jd->recover_pages, input_name(&jd->bg), r,
                                  protect ? &kept : nullptr, &js->encrypt_text.b);
        js->bg_crypt.reset(kept);
        if (rc != 0)
            return job_step::failed;
    }
    if (js->bg.pages.count < 1) {
        job_fail_as(r, fault_input, 0, "background PDF has no pages");
        return job_step::failed;
    }
    if (js->fg.pages.count < 1) {
        job_fail_as(r, fault_input, 0, "foreground PDF has no pages");
        return job_step::failed;
    }
    return job_step::ok;
}

void job_fail_page_limit(job_result* r, int64_t t)
{
    job_fail_as(r, fault_limit, 0, "the output would have %ld pages: vellix writes at most %ld",
                static_cast<long>(t), static_cast<long>(max_output_pages));
    job_c_message(r, "invalid total page count: %ld", static_cast<long>(t));
}

// Which pages meet on each of the t output pages of a new document, and
// which of them get a form.
static job_step plan_new_pages(job_state* js, int64_t t, job_result* r)
{
    const job_desc* jd = js->jd;
    const int64_t nb = js->nb, nf = js->nf;
    page_plan& pp = js->pages;
    pp.bg_page = heap_array<int64_t>(static_cast<uint64_t>(t));
    pp.fg_page = heap_array<int64_t>(static_cast<uint64_t>(t));
    if (!pp.bg_page || !pp.fg_page) {
        job_fail_memory(r, "pairing the pages");
        return job_step::failed;
    }
    const bool fg_absent = layers_fg_absent(jd) != 0;
    for (int64_t i = 0; i < t; ++i) {
        pp.bg_page[i] = i < nb ? js->bg_sel.get()[i] : -1;
        if (fg_absent)
            pp.fg_page[i] = -1;
        else if (jd->stamp)
            pp.fg_page[i] = js->fg_sel.get()[0];
        else if (i < nf)
            pp.fg_page[i] = js->fg_sel.get()[i];
        else
            pp.fg_page[i] = jd->repeat ? js->fg_sel.get()[i % nf] : -1;
    }
    heap_ptr<int64_t> bg_used, fg_used, bg_form, fg_form;
    if (plan_forms(pp.bg_page, t, js->bg.pages.count, &bg_used, &pp.nbg_used, &bg_form) != 0 ||
        plan_forms(pp.fg_page, t, js->fg.pages.count, &fg_used, &pp.nfg_used, &fg_form) != 0) {
        job_fail_memory(r, "planning the pages' forms");
        return job_step::failed;
    }
    pp.bg_used = bg_used.release();
    pp.fg_used = fg_used.release();
    pp.bg_form = bg_form.release();
    pp.fg_form = fg_form.release();
    return job_step::ok;
}

// What a new document keeps besides the pages: its objects are collected
// after the pages' resources and numbered after everything else, so that
// the forms stay as they are without it.
static job_step plan_new_kept(job_state* js, int64_t t, int64_t bg_early, int64_t fg_early,
                              job_result* r)
{
    const job_desc* jd = js->jd;
    const page_plan& pp = js->pages;
    const int32_t keep = (jd->annotations ? keep_appearances : 0) | (jd->links ? keep_links : 0);
    if (jd->links || jd->outline) {
        js->bg_first_out.reset(first_output_pages(pp.bg_page, t, js->bg.pages.count));
        js->fg_first_out.reset(first_output_pages(pp.fg_page, t, js->fg.pages.count));
        if (!js->bg_first_out || !js->fg_first_out) {
            job_fail_memory(r, "planning the links and the outline");
            return job_step::failed;
        }
    }
    if (keep &&
        (annots_read(&js->bg, pp.bg_used, pp.nbg_used, keep, &js->bg_nav, &js->bg_annots,
                     &js->bg_links) != 0 ||
         annots_read(&js->fg, pp.fg_used, pp.nfg_used, keep, &js->fg_nav, &js->fg_annots,
                     &js->fg_links) != 0 ||
         annots_map(&js->bg_annots, &js->bg_map) != 0 ||
         annots_map(&js->fg_annots, &js->fg_map) != 0)) {
        job_fail_memory(r, "planning the annotations");
        return job_step::failed;
    }
    js->info.info_num = js->info.metadata_num = -1;
    if (jd->info)
        info_read(&js->bg, &js->info);
    if (info_map(&js->info, &js->bg_map) != 0) {
        job_fail_memory(r, "collecting the document information");
        return job_step::failed;
    }
    if (jd->optional_content &&
        collect_optional_content(&js->bg, &js->fg, &js->bg_map, &js->fg_map) != 0) {
        job_fail_memory(r, "collecting the optional content");
        return job_step::failed;
    }
    if (collect_resources(&js->bg, &js->bg_map, bg_early) != 0 ||
        collect_resources(&js->fg, &js->fg_map, fg_early) != 0) {
        job_fail_memory(r, "collecting what the annotations and the catalog use");
        return job_step::failed;
    }
    if (jd->outline && outline_read(&js->bg, &js->bg_nav, &js->outline) != 0) {
        job_fail_memory(r, "reading the outline");
        return job_step::failed;
    }
    return job_step::ok;
}

// Plans each of the t output pages of the new document that pl describes,
// once: *out (the caller frees it) holds their sizes and layers, which the
// writer draws and the links are placed by.  A foreground page is drawn in
// the background's units, its /UserUnit not weighed.  0, or -1 when memory
// ran short.
static int plan_new_layouts(const job_plan* pl, int64_t t, page_layout** out)
{
    *out = heap_array<page_layout>(static_cast<uint64_t>(t));
    if (!*out)
        return -1;
    for (int64_t i = 0; i < t; ++i) {
        const int64_t b = pl->pages->bg_page[i], f = pl->pages->fg_page[i];
        plan_page(b >= 0 ? &pl->bg->pages.items[b] : nullptr, b,
                  f >= 0 ? &pl->fg->pages.items[f] : nullptr, f, pl->mode, pl->opacity, pl->fit,
                  1, false, &(*out)[i]);
    }
    return 0;
}

// Gives the foreground layer of each of the layouts of pl's output pages
// the matrix that the placement options (pl->layers) draw it with (of
// tiles, the copy they place; where it is not drawn, the centred matrix
// stays).  0, or -1 with r's failure set.
static int plan_placed_fg(const job_plan* pl, page_layout* layouts, job_result* r)
{
    for (int64_t i = 0; i < pl->t; ++i) {
        page_layout* l = &layouts[i];
        const int64_t f = pl->pages->fg_page[i];
        // the output page as the placement reads it: its box from 0 0, upright
        page_entry upright{};
        upright.box_w = l->w;
        upright.box_h = l->h;
        for (int32_t k = 0; k < l->count && f >= 0; ++k) {
            if (l->layers[k].kind != layer_fg_page)
                continue;
            if (fg_placed_matrix(pl->layers, &upright, &pl->fg->pages.items[f],
                                 pl->fg_unit ? pl->fg_unit[i] : 1, l->layers[k].m, r) < 0)
                return -1;
        }
    }
    return 0;
}

// The plan stage of a new document: the pages that meet, the objects copied
// and the numbers of the output file, in js->plan.
static job_step plan_new_document(job_state* js, job_result* r)
{
    const job_desc* jd = js->jd;
    const bool stamp = jd->stamp != 0;
    const int64_t nb = js->nb, nf = js->nf;
    const int64_t t = stamp ? nb : (nb > nf ? nb : nf);
    if (t - 1 > max_output_pages - 1) {
        job_fail_page_limit(r, t);
        return job_step::failed;
    }
    if (plan_new_pages(js, t, r) != job_step::ok)
        return job_step::failed;
    page_plan& pp = js->pages;
    set_rotations(&js->bg);
    set_rotations(&js->fg);
    if (collect_pages(&js->bg, pp.bg_used, pp.nbg_used, &js->bg_map, &js->bg_memo) != 0 ||
        collect_pages(&js->fg, pp.fg_used, pp.nfg_used, &js->fg_map, &js->fg_memo) != 0) {
        job_fail_memory(r, "collecting the objects the pages use");
        return job_step::failed;
    }
    const int64_t bg_early = js->bg_map.old_nums.count, fg_early = js->fg_map.old_nums.count;
    if (plan_new_kept(js, t, bg_early, fg_early, r) != job_step::ok)
        return job_step::failed;
    const int32_t keep = jd->annotations || jd->links;
    warn_missing(r, 0, &js->bg, &js->bg_map);
    warn_missing(r, 1, &js->fg, &js->fg_map);
    if (keep) {
        annots_warn(r, 0, &js->bg_annots);
        links_warn(r, 0, &js->bg_links);
        annots_warn(r, 1, &js->fg_annots);
        links_warn(r, 1, &js->fg_links);
    }
    if (jd->strict && r->warning_count > 0) {
        job_fail_strict(r, js->names);
        return job_step::failed;
    }

    job_plan& pl = js->plan;
    pl.bg = &js->bg;
    pl.fg = &js->fg;
    pl.t = t;
    pl.pages = &pp;
    pl.mode = jd->mode;
    pl.stamp = stamp ? 1 : 0;
    float opacity = jd->opacity;
    if (std::isnan(opacity))
        opacity = 1.0f;
    else if (opacity < 0.0f)
        opacity = 0.0f;
    else if (opacity > 1.0f)
        opacity = 1.0f;
    pl.opacity = opacity;
    pl.fit = jd->fit;
    page_layout* layouts = nullptr;
    const int lrc = plan_new_layouts(&pl, t, &layouts);
    js->layouts.reset(layouts);
    if (lrc != 0) {
        job_fail_memory(r, "planning the output's pages");
        return job_step::failed;
    }
    pl.layouts = js->layouts.get();
    pl.compress = jd->compress;
    pl.nums = plan_numbers(t, pp.nbg_used, pp.nfg_used, bg_early, fg_early);
    if (keep) {
        pl.bg_annots = &js->bg_annots;
        pl.fg_annots = &js->fg_annots;
        pl.bg_links = &js->bg_links;
        pl.fg_links = &js->fg_links;
    }
    pl.bg_first_out = js->bg_first_out.get();
    pl.fg_first_out = js->fg_first_out.get();
    if (js->outline.count > 1)
        pl.outline = &js->outline;
    pl.info = &js->info;
    const int64_t links = keep ? links_map(&pl, t) : 0;
    const int64_t bg_late = js->bg_map.old_nums.count - bg_early;
    const int64_t fg_late = js->fg_map.old_nums.count - fg_early;
    plan_kept_numbers(&pl.nums, bg_late, fg_late, links, pl.outline ? js->outline.count : 0,
                      js->info.info_num > 0 ? 1 : 0);
    if (pl.outline)
        outline_map(&js->outline, pl.bg_first_out, pl.nums.outline_first);
    // the text and image stamp, and the placement of every stamp, numbered
    // after all the rest
    if (layers_wanted(jd) || layers_placed(jd)) {
        // a kept XMP that declares PDF/A keeps its rules
        const pdf_obj* co = js->info.metadata_num > 0 ? obj_fetch(&js->bg, js->bg.catalog_num > 0
                                                                      ? js->bg.catalog_num
                                                                      : js->bg.root_num)
                                             : nullptr;
        if (layers_open(&js->layers, jd, opacity, co ? pdfa_part(&js->bg, &co->v) : 0,
                        js->names[0], t, r) != 0)
            return job_step::failed;
        plan_layer_numbers(&pl.nums, layers_count(&js->layers, t));
        if (layers_number(&js->layers, pl.nums.layer_first, r) != 0)
            return job_step::failed;
        js->fg_unit.reset(heap_array<double>(static_cast<uint64_t>(t)));
        if (!js->fg_unit) {
            job_fail_memory(r, "planning the stamp's pages");
            return job_step::failed;
        }
        for (int64_t i = 0; i < t; ++i) {
            const int64_t bi = pp.bg_page[i], fi = pp.fg_page[i];
            const pdf_obj* bo = bi >= 0 ? obj_fetch(&js->bg, js->bg.pages.items[bi].num) : nullptr;
            const pdf_obj* fo = fi >= 0 ? obj_fetch(&js->fg, js->fg.pages.items[fi].num) : nullptr;
            js->fg_unit.get()[i] =
                bo && fo ? user_unit(&js->fg, &fo->v) / user_unit(&js->bg, &bo->v) : 1;
        }
        pl.layers = &js->layers;
        pl.fg_unit = js->fg_unit.get();
        if (js->layers.has_text || js->layers.has_image)
            for (int64_t i = 0; i < t; ++i)
                plan_add_stamps(&js->layouts.get()[i], pl.mode);
        if (js->layers.placed && plan_placed_fg(&pl, js->layouts.get(), r) != 0)
            return job_step::failed;
    }
    js->bg_map.first_new = pl.nums.bg_copy_first;
    js->fg_map.first_new = pl.nums.fg_copy_first;
    js->bg_map.early = bg_early;
    js->fg_map.early = fg_early;
    if (bg_late > 0)
        js->bg_map.late_new = pl.nums.bg_late_first;
    if (fg_late > 0)
        js->fg_map.late_new = pl.nums.fg_late_first;
    pl.bg_map = &js->bg_map;
    pl.fg_map = &js->fg_map;
    if (jd->optional_content) {
        if (put_optional_content(&js->bg, &js->fg, &js->bg_map, &js->fg_map,
                                 &js->optional_content.b) != 0) {
            job_fail_memory(r, "writing the optional content");
            return job_step::failed;
        }
        if (js->optional_content.b.len > 0)
            pl.optional_content = &js->optional_content.b;
    }
    if (js->bg_crypt) {
        // the /Encrypt dictionary takes the last number
        pl.crypt = js->bg_crypt.get();
        pl.encrypt_text = &js->encrypt_text.b;
        pl.encrypt_num = pl.nums.xref_size++;
    }
    pl.bg_memo = &js->bg_memo;
    pl.fg_memo = &js->fg_memo;
    pl.strict = jd->strict;
    pl.names[0] = js->names[0];
    pl.names[1] = js->names[1];
    // the forms of a document are made ahead when there are enough of them
    // (a stamp's single form is not worth a thread)
    pl.form_workers[0] = pp.nbg_used >= min_ahead_forms ? js->extra : 0;
    pl.form_workers[1] = pp.nfg_used >= min_ahead_forms ? js->extra : 0;
    return job_step::ok;
}

// The plan stage: the pages selected, then the plan of a new document or
// of document mode.
static job_step stage_plan(job_state* js, job_result* r)
{
    const job_desc* jd = js->jd;
    const int64_t b = js->bg.pages.count, f = js->fg.pages.count;
    if (select_pages(jd->pages, b, "pages", "the background", &js->bg_sel, &js->nb, r) != 0 ||
        select_pages(jd->fg_pages, f, "fg_pages", "the foreground", &js->fg_sel, &js->nf, r) != 0)
        return job_step::failed;
    if (js->nb < 1 || js->nf < 1) {
        job_fail_as(r, fault_input, 0, "%s PDF has no pages",
                    js->nb < 1 ? "background" : "foreground");
        return job_step::failed;
    }
    if (!jd->document)
        return plan_new_document(js, r);
    set_rotations(&js->bg, nullptr, 0, js->extra);
    // a stamp shows the first foreground page selected, a merge them all
    set_rotations(&js->fg, js->fg_sel.get(), jd->stamp ? 1 : js->nf);
    return plan_document(jd, &js->bg, &js->fg, js->bg_sel.get(), js->nb, js->fg_sel.get(),
                         js->nf, js->names, js->extra, &js->document, r);
}

// The write stage: the output opened (a file, or memory when the job has no
// output path) and written whole; the finish stage puts it in place.
static job_step stage_write(job_state* js, job_result* r)
{
    const job_desc* jd = js->jd;
    out_file* file = nullptr;
    if (jd->out_path) {
        if (out_open(&js->file.f, jd->out_path) != 0) {
            job_fail_output(r, &js->file.f, js->out_name);
            return job_step::failed;
        }
        file = &js->file.f;
    }
    if (js->document)
        return write_document(js->document, file, js->out_name, &js->bytes.b, r);
    return write_output(&js->plan, file, js->out_name, &js->bytes.b, r);
}

// The finish stage: the file renamed into place, or the bytes handed to r.
static job_step stage_finish(job_state* js, job_result* r)
{
    if (!js->jd->out_path) {
        r->out_len = static_cast<int64_t>(js->bytes.b.len);
        r->out = buf_take(&js->bytes.b);
    } else if (out_commit(&js->file.f) != 0) {
        job_fail_output(r, &js->file.f, js->out_name);
        return job_step::failed;
    }
    r->ok = 1;
    r->fault = fault_none;
    return job_step::ok;
}

// The job's checks of what it is asked, then its stages in turn.
static int run_job_inner(const job_desc* jd, job_result* r)
{
    job_state js;
    js.jd = jd;
    // a text or image stamp needs no foreground PDF: an empty page stands in
    if (layers_wanted(jd) && !jd->fg.path && !jd->fg.data) {
        js.blank_fg = *jd;
        js.blank_fg.fg = layers_blank_fg();
        js.jd = &js.blank_fg;
    }
    js.names[0] = input_name(&js.jd->bg);
    js.names[1] = input_name(&js.jd->fg);
    js.out_name = jd->out_name ? jd->out_name : (jd->out_path ? jd->out_path : "-");
    js.extra = extra_threads(js.jd);
    if (stage_load(&js, r) != job_step::ok || stage_plan(&js, r) != job_step::ok ||
        stage_write(&js, r) != job_step::ok || stage_finish(&js, r) != job_step::ok)
        return 0;
    return 1;
}

int run_job(const job_desc* d, job_result* r)
{
    job_result_free(r);
    if (static_cast<unsigned>(d->mode) > 1u) {
        job_fail(r, 0, "invalid mode %d: must be 0 (foreground on top) or 1 (underlay)", d->mode);
        return 0;
    }
    if (d->fit < fit_none || d->fit > fit_both) {
        job_fail(r, 0, "invalid fit %d", d->fit);
        return 0;
    }
    if (d->incremental && !d->document) {
        job_fail(r, 0, "an incremental update needs document mode");
        return 0;
    }
    if (d->incremental && d->decrypt) {
        job_fail(r, 0, "an incremental update keeps the background's encryption: it cannot be "
                       "written with decrypt");
        return 0;
    }
    try {
        return run_job_inner(d, r);
    } catch (...) {
        // nothing on the job's path throws; this keeps every caller sound
        job_fail_memory(r, "running the job");
        return 0;
    }
}

}  // namespace vellix
