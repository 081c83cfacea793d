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

void job_fail(job_result* r, int32_t os_error, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(r->message, sizeof r->message, fmt, ap);
    va_end(ap);
    r->os_error = os_error;
    r->os_file = 0;
    r->ok = 0;
}

void job_fail_load(job_result* r, const load_status* st, const char* name)
{
    const long num = static_cast<long>(st->num);
    switch (st->error) {
    case load_null_path:
        job_fail(r, 0, "NULL path argument");
        break;
    case load_cannot_open:
        job_fail(r, st->os_error, "cannot open %s", name);
        break;
    case load_empty:
        job_fail(r, 0, "empty input file: %s", name);
        break;
    case load_read_error:
        job_fail(r, st->os_error, "read error on %s", name);
        break;
    case load_no_objects:
        job_fail(r, 0, "no PDF objects found \xE2\x80\x94 not a PDF: %s", name);
        break;
    case load_encrypted:
        job_fail(r, 0, "encrypted PDFs are not supported: %s", name);
        break;
    case load_no_pages_ref:
        job_fail(r, 0, "catalog (obj %ld) has no /Pages reference", num);
        break;
    case load_inline_kids:
        job_fail(r, 0,
                 "page tree uses inline page dictionaries in /Kids \xE2\x80\x94 pages must be "
                 "indirect objects");
        break;
    case load_broken_tree:
        job_fail(r, 0,
                 "could not resolve the page tree (obj %ld is not a /Pages or /Page object, or "
                 "tree is broken)",
                 num);
        break;
    case load_no_pages:
        job_fail(r, 0, "document has no pages");
        break;
    case load_crypt:
        job_fail_load_crypt(r, st, name, "--password");
        break;
    default:
        job_fail(r, 0, "out of memory");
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
        job_fail(r, 0, "out of memory");
        break;
    }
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
    job_fail(r, 0, "strict: %s: %s", names[w.input != 0], w.text);
}

// "s" when n calls for a plural.
static const char* plural(int64_t n)
{
    return n == 1 ? "" : "s";
}

// The warnings of a loaded document: what its reading left out.
static void warn_load(job_result* r, int32_t input, const doc* d)
{
    if (d->lost_streams > 0)
        job_warn(r, input, "%ld stream%s left out: %s end could not be found",
                 static_cast<long>(d->lost_streams), plural(d->lost_streams),
                 d->lost_streams == 1 ? "its" : "their");
    if (d->lost_objstms > 0)
        job_warn(r, input, "%ld object stream%s could not be read: the objects in %s are missing",
                 static_cast<long>(d->lost_objstms), plural(d->lost_objstms),
                 d->lost_objstms == 1 ? "it" : "them");
    if (d->pages_recovered == recovered_inline)
        job_warn(r, input, "the page tree holds page dictionaries inline in /Kids: they are "
                           "used as pages");
    else if (d->pages_recovered == recovered_by_type)
        job_warn(r, input, "the page tree cannot be walked: the %d object%s of /Type /Page %s "
                           "used as page%s, in the order of the file",
                 d->pages.count, plural(d->pages.count), d->pages.count == 1 ? "is" : "are",
                 plural(d->pages.count));
    if (d->tree_count >= 0 && d->tree_count != d->pages.count)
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

// Fixes each page's effective rotation: its own /Rotate, else the inherited
// one; of the pages sel[0, n) when sel is given, else of every page.
static void set_rotations(doc* d, const int64_t* sel = nullptr, int64_t n = 0)
{
    const int64_t count = sel ? n : d->pages.count;
    for (int64_t k = 0; k < count; ++k) {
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
        if (res.t && collect_refs_new(res.t + res.pos, res.end - res.pos, m) != 0)
            return -1;
    }
    return collect_resources(d, m);
}

// The warnings about what of the annotations of input `input` cannot be kept.
static void warn_annots(job_result* r, int32_t input, const annot_plan* p)
{
    if (p->unusable > 0)
        job_warn(r, input, "%ld annotation%s not drawn: %s no usable appearance",
                 static_cast<long>(p->unusable), p->unusable == 1 ? " is" : "s are",
                 p->unusable == 1 ? "it has" : "they have");
    if (p->unmade > 0)
        job_warn(r, input,
                 "%ld form field%s not drawn: the form asks viewers to make the fields' "
                 "appearances (/NeedAppearances) and holds none for %s",
                 static_cast<long>(p->unmade), p->unmade == 1 ? " is" : "s are",
                 p->unmade == 1 ? "it" : "them");
    if (p->stale > 0)
        job_warn(r, input,
                 "%ld form field%s drawn from %s stored appearance%s: the form asks viewers to "
                 "make the fields' appearances anew (/NeedAppearances), and they may show %s "
                 "otherwise",
                 static_cast<long>(p->stale), p->stale == 1 ? " is" : "s are",
                 p->stale == 1 ? "its" : "their", plural(p->stale),
                 p->stale == 1 ? "it" : "them");
    if (p->lost_links > 0)
        job_warn(r, input, "%ld link%s left out: %s destination%s not in the file",
                 static_cast<long>(p->lost_links), p->lost_links == 1 ? " is" : "s are",
                 p->lost_links == 1 ? "its" : "their", p->lost_links == 1 ? " is" : "s are");
}

// Adds the appearance streams that p draws to m; 0, or -1 when memory ran short.
static int collect_draws(const annot_plan* p, renumber_map* m)
{
    for (int64_t k = 0; k < p->ndraws; ++k)
        if (renumber_add(m, p->draws[k].ap_num) != 0)
            return -1;
    return 0;
}

// The background's /Info dictionary and /Metadata stream for the output:
// their numbers in *info and *metadata (-1 when d has none), and what the
// dictionary refers to added to m.  0, or -1 when memory ran short.
static int collect_info(const doc* d, renumber_map* m, int64_t* info, int64_t* metadata)
{
    *info = *metadata = -1;
    span dict = d->info_num > 0 ? referenced_dict(d, d->info_num) : span{};
    if (dict.t) {
        *info = d->info_num;
        if (collect_refs_new(dict.t + dict.pos, dict.end - dict.pos, m) != 0)
            return -1;
    }
    const obj_entry* cat = d->catalog_num > 0 ? doc_find(d, d->catalog_num) : nullptr;
    span c = cat ? own_dict(d, cat) : span{};
    span v = c.t ? dict_find(c, "Metadata") : span{};
    int64_t after;
    const int64_t num = v.t ? read_full_ref(v.t, v.pos, v.end, &after) : -1;
    const obj_entry* e = num > 0 ? doc_find(d, num) : nullptr;
    if (e && e->is_stream) {
        *metadata = num;
        if (renumber_add(m, num) != 0)
            return -1;
    }
    return 0;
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
    outline_plan outline{};
    heap_ptr<int64_t> bg_first_out, fg_first_out;
    buf_owner optional_content;  // the catalog's /OCProperties entry
    job_state() = default;
    job_state(const job_state&) = delete;
    job_state& operator=(const job_state&) = delete;
    ~job_state()
    {
        outline_plan_free(&outline);
        annot_plan_free(&bg_annots);
        annot_plan_free(&fg_annots);
        nav_free(&bg_nav);
        nav_free(&fg_nav);
        page_plan_free(&pages);
        renumber_free(&bg_map);
        renumber_free(&fg_map);
        res_memo_free(&bg_memo);
        res_memo_free(&fg_memo);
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
// recover_pages; open_encrypted: opens an encrypted file with password.
static int load_one(const job_input* in, doc* d, load_status* st, int32_t recover,
                    int32_t open_encrypted, const char* password, int32_t document)
{
    // document mode reads what it needs through the file's cross-reference
    // data; the new document (the C functions' output) reads every object
    const int32_t flags = (recover ? load_recover_pages : 0) |
                          (open_encrypted ? load_decrypt : 0) | (document ? load_lazy : 0);
    if (in->path || !in->data)
        return doc_load(in->path, d, st, flags, password);
    return doc_load_view(in->data, in->len, d, st, flags, password);
}

// Replaces the encrypted document d, opened, by its copy without encryption
// (doc_plain_copy), for the readers that take a file's bytes as they are
// (the foreground's forms, a new document).  0, or -1 with r's failure set
// (name: how messages call the input).
static int make_plain(doc* d, int32_t recover, const char* name, job_result* r)
{
    uint8_t* bytes = nullptr;
    int64_t n = 0;
    if (doc_plain_copy(d, &bytes, &n) != 0) {
        job_fail(r, 0, "out of memory");
        return -1;
    }
    doc_free(d);
    load_status st{};
    if (doc_load_bytes(bytes, n, d, &st, recover ? load_recover_pages : 0) != 0) {
        job_fail_load(r, &st, name);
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
// a thread can be had): 0, or -1 with r's failure set (the background's
// first, as when they load in turn).
static int load_inputs(const job_desc* jd, doc* bg, doc* fg, bool side, job_result* r)
{
    load_status bst{}, fst{};
    int brc = 0, frc = 0;
    std::thread t;
#ifdef VELLIX_COUNT_WORK
    uint64_t fg_work = 0;  // the thread's counted work, added to this one's
#endif
    if (side) {
        try {
            t = std::thread([&] {
                frc = load_one(&jd->fg, fg, &fst, jd->recover_pages, jd->open_encrypted,
                               jd->fg_password, jd->document);
#ifdef VELLIX_COUNT_WORK
                fg_work = work_counted();
#endif
            });
        } catch (...) {
            side = false;
        }
    }
    brc = load_one(&jd->bg, bg, &bst, jd->recover_pages, jd->open_encrypted, jd->password,
                   jd->document);
    if (side)
        t.join();
#ifdef VELLIX_COUNT_WORK
    work_add(static_cast<int64_t>(fg_work));
#endif
    if (brc != 0) {
        job_fail_load(r, &bst, input_name(&jd->bg));
        r->os_file = r->os_error ? 1 : 0;
        return -1;
    }
    if (!side)
        frc = load_one(&jd->fg, fg, &fst, jd->recover_pages, jd->open_encrypted,
                       jd->fg_password, jd->document);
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
            job_fail(r, 0, "out of memory");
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

static int run_job_inner(const job_desc* jd, job_result* r)
{
    // a text or image stamp needs no foreground PDF: an empty page stands in
    job_desc with_blank;
    if (!jd->document && (layers_wanted(jd) || layers_placed(jd))) {
        job_fail(r, 0, "%s are drawn in document mode only",
                 layers_wanted(jd) ? "text and image stamps" : "placed stamps (position, offset, "
                                                               "rotate, scale, tile, blend ...)");
        return 0;
    }
    if (layers_wanted(jd)) {
        if (!jd->fg.path && !jd->fg.data) {
            with_blank = *jd;
            with_blank.fg = layers_blank_fg();
            jd = &with_blank;
        }
    }
    job_state js;
    const int32_t extra = extra_threads(jd);
    if (load_inputs(jd, &js.bg, &js.fg, extra > 0, r) != 0)
        return 0;
    warn_load(r, 0, &js.bg);
    warn_load(r, 1, &js.fg);
    // the foreground is read as its file's bytes, and so is the background of
    // a new document or of an output without protection: their encryption
    // is undone once, here; document mode reads an encrypted background
    // through its crypt and keeps its protection
    if ((js.fg.crypt && make_plain(&js.fg, jd->recover_pages, input_name(&jd->fg), r) != 0) ||
        (js.bg.crypt && (!jd->document || jd->decrypt) &&
         make_plain(&js.bg, jd->recover_pages, input_name(&jd->bg), r) != 0))
        return 0;
    const int64_t b = js.bg.pages.count, f = js.fg.pages.count;
    if (b < 1) {
        job_fail(r, 0, "background PDF has no pages");
        return 0;
    }
    if (f < 1) {
        job_fail(r, 0, "foreground PDF has no pages");
        return 0;
    }
    int64_t nb = 0, nf = 0;
    if (select_pages(jd->pages, b, "pages", "the background", &js.bg_sel, &nb, r) != 0 ||
        select_pages(jd->fg_pages, f, "fg_pages", "the foreground", &js.fg_sel, &nf, r) != 0)
        return 0;
    if (nb < 1 || nf < 1) {
        job_fail(r, 0, "%s PDF has no pages", nb < 1 ? "background" : "foreground");
        return 0;
    }
    if (jd->document) {
        set_rotations(&js.bg);
        // a stamp shows the first foreground page selected, a merge them all
        set_rotations(&js.fg, js.fg_sel.get(), jd->stamp ? 1 : nf);
        const char* names[2] = {input_name(&jd->bg), input_name(&jd->fg)};
        return run_document(jd, &js.bg, &js.fg, js.bg_sel.get(), nb, js.fg_sel.get(), nf, names,
                            extra, r);
    }
    const bool stamp = jd->stamp != 0;
    const int64_t t = stamp ? nb : (nb > nf ? nb : nf);
    if (t - 1 > max_output_pages - 1) {
        job_fail(r, 0, "invalid total page count: %ld", static_cast<long>(t));
        return 0;
    }

    // which pages meet on each output page
    page_plan& pp = js.pages;
    pp.bg_page = heap_array<int64_t>(static_cast<uint64_t>(t));
    pp.fg_page = heap_array<int64_t>(static_cast<uint64_t>(t));
    if (!pp.bg_page || !pp.fg_page) {
        job_fail(r, 0, "out of memory");
        return 0;
    }
    for (int64_t i = 0; i < t; ++i) {
        pp.bg_page[i] = i < nb ? js.bg_sel.get()[i] : -1;
        if (stamp)
            pp.fg_page[i] = js.fg_sel.get()[0];
        else if (i < nf)
            pp.fg_page[i] = js.fg_sel.get()[i];
        else
            pp.fg_page[i] = jd->repeat ? js.fg_sel.get()[i % nf] : -1;
    }
    heap_ptr<int64_t> bg_used, fg_used, bg_form, fg_form;
    if (plan_forms(pp.bg_page, t, b, &bg_used, &pp.nbg_used, &bg_form) != 0 ||
        plan_forms(pp.fg_page, t, f, &fg_used, &pp.nfg_used, &fg_form) != 0) {
        job_fail(r, 0, "out of memory");
        return 0;
    }
    pp.bg_used = bg_used.release();
    pp.fg_used = fg_used.release();
    pp.bg_form = bg_form.release();
    pp.fg_form = fg_form.release();

    set_rotations(&js.bg);
    set_rotations(&js.fg);
    if (collect_pages(&js.bg, pp.bg_used, pp.nbg_used, &js.bg_map, &js.bg_memo) != 0 ||
        collect_pages(&js.fg, pp.fg_used, pp.nfg_used, &js.fg_map, &js.fg_memo) != 0) {
        job_fail(r, 0, "out of memory");
        return 0;
    }

    // what is kept besides the pages: its objects are collected after the
    // pages' resources and numbered after everything else, so that the
    // forms stay as they are without it
    const int64_t bg_early = js.bg_map.old_nums.count, fg_early = js.fg_map.old_nums.count;
    const int32_t keep = (jd->annotations ? keep_appearances : 0) | (jd->links ? keep_links : 0);
    int64_t info_num = -1, metadata_num = -1;
    const bool first_out = jd->links || jd->outline;
    if (first_out) {
        js.bg_first_out.reset(first_output_pages(pp.bg_page, t, b));
        js.fg_first_out.reset(first_output_pages(pp.fg_page, t, f));
    }
    if ((first_out && (!js.bg_first_out || !js.fg_first_out)) ||
        (keep && (plan_annots(&js.bg, pp.bg_used, pp.nbg_used, keep, &js.bg_nav, &js.bg_annots) !=
                      0 ||
                  plan_annots(&js.fg, pp.fg_used, pp.nfg_used, keep, &js.fg_nav, &js.fg_annots) !=
                      0 ||
                  collect_draws(&js.bg_annots, &js.bg_map) != 0 ||
                  collect_draws(&js.fg_annots, &js.fg_map) != 0)) ||
        (jd->info && collect_info(&js.bg, &js.bg_map, &info_num, &metadata_num) != 0) ||
        (jd->optional_content &&
         collect_optional_content(&js.bg, &js.fg, &js.bg_map, &js.fg_map) != 0) ||
        collect_resources(&js.bg, &js.bg_map, bg_early) != 0 ||
        collect_resources(&js.fg, &js.fg_map, fg_early) != 0 ||
        (jd->outline && read_outline(&js.bg, &js.bg_nav, &js.outline) != 0)) {
        job_fail(r, 0, "out of memory");
        return 0;
    }
    warn_missing(r, 0, &js.bg, &js.bg_map);
    warn_missing(r, 1, &js.fg, &js.fg_map);
    if (keep) {
        warn_annots(r, 0, &js.bg_annots);
        warn_annots(r, 1, &js.fg_annots);
    }
    const char* names[2] = {input_name(&jd->bg), input_name(&jd->fg)};
    if (jd->strict && r->warning_count > 0) {
        job_fail_strict(r, names);
        return 0;
    }

    job_plan pl{};
    pl.bg = &js.bg;
    pl.fg = &js.fg;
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
    pl.compress = jd->compress;
    pl.nums = plan_numbers(t, pp.nbg_used, pp.nfg_used, bg_early, fg_early);
    if (keep) {
        pl.bg_annots = &js.bg_annots;
        pl.fg_annots = &js.fg_annots;
    }
    pl.bg_first_out = js.bg_first_out.get();
    pl.fg_first_out = js.fg_first_out.get();
    if (js.outline.count > 1)
        pl.outline = &js.outline;
    pl.info_num = info_num;
    pl.metadata_num = metadata_num;
    int64_t links = 0;
    if (jd->links)
        for (int64_t i = 0; i < t; ++i)
            links += page_link_count(&pl, i);
    const int64_t bg_late = js.bg_map.old_nums.count - bg_early;
    const int64_t fg_late = js.fg_map.old_nums.count - fg_early;
    plan_kept_numbers(&pl.nums, bg_late, fg_late, links, pl.outline ? js.outline.count : 0,
                      info_num > 0 ? 1 : 0);
    js.bg_map.first_new = pl.nums.bg_copy_first;
    js.fg_map.first_new = pl.nums.fg_copy_first;
    js.bg_map.early = bg_early;
    js.fg_map.early = fg_early;
    if (bg_late > 0)
        js.bg_map.late_new = pl.nums.bg_late_first;
    if (fg_late > 0)
        js.fg_map.late_new = pl.nums.fg_late_first;
    pl.bg_map = &js.bg_map;
    pl.fg_map = &js.fg_map;
    if (jd->optional_content) {
        if (put_optional_content(&js.bg, &js.fg, &js.bg_map, &js.fg_map,
                                 &js.optional_content.b) != 0) {
            job_fail(r, 0, "out of memory");
            return 0;
        }
        if (js.optional_content.b.len > 0)
            pl.optional_content = &js.optional_content.b;
    }
    pl.bg_memo = &js.bg_memo;
    pl.fg_memo = &js.fg_memo;
    pl.strict = jd->strict;
    pl.names[0] = names[0];
    pl.names[1] = names[1];
    // the forms of a document are made ahead when there are enough of them
    // (a stamp's single form is not worth a thread)
    pl.form_workers[0] = pp.nbg_used >= min_ahead_forms ? extra : 0;
    pl.form_workers[1] = pp.nfg_used >= min_ahead_forms ? extra : 0;
    const char* name = jd->out_name ? jd->out_name : (jd->out_path ? jd->out_path : "-");
    if (!write_output(&pl, jd->out_path, name, r))
        return 0;
    r->ok = 1;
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
        job_fail(r, 0, "out of memory");
        return 0;
    }
}

}  // namespace vellix
