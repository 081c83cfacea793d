// Document mode: the output is the background document, every object it
// reaches written with its own number, and the foreground added to the
// chosen pages in place.  A stamped page keeps its dictionary; its
// /Contents becomes an array of a new stream that saves the graphics state,
// the page's own streams untouched, and a new stream that restores it and
// draws the foreground; its resources gain the foreground's form.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "job/ahead.h"
#include "job/job.h"
#include "job/kept_annots.h"
#include "job/kept_info.h"
#include "job/kept_links.h"
#include "job/layers.h"
#include "reader/attrs.h"
#include "support/work.h"

namespace vellix {

using deflater_owner = owner<deflater, deflater_free>;

// The resources dictionaries made for the stamped pages: one per distinct
// dictionary of theirs and foreground form.
struct new_res {
    int64_t num;      // the new dictionary's object number
    char xname[24];   // the foreground form's name in its /XObject
    char gsname[24];  // the foreground's ExtGState name in its /ExtGState
    char tname[24];   // the text layer's form in its /XObject
    char iname[24];   // the image layer's in its /XObject
    char lgname[24];  // the layers' ExtGState (opacity, blend mode) in its /ExtGState
};

// One stamped background page.
struct stamp_page {
    int64_t bg_page;  // index in the background's pages
    int64_t fg_page;  // the foreground page drawn on it, -1 for none
};

// What the job holds in document mode, released on every path.
struct doc_state {
    renumber_map fg_map{};
    res_memo fg_memo{};
    nav_index fg_nav{};
    annot_plan fg_annots{};
    link_plan fg_links{};
    link_targets targets{};   // where the foreground's links lead
    num_index fg_index{};     // the foreground's old numbers -> new (for its values)
    num_index page_slot{};    // page object number -> index in stamps
    num_index page_index{};   // page object number -> index in the background's pages
    num_index res_index{};    // resources key -> index in res
    heap_ptr<stamp_page> stamps;
    heap_ptr<new_res> res;
    int64_t nres = 0;
    heap_ptr<uint8_t> reach;  // reach[num]: 1 when the background reaches object num
    heap_ptr<int64_t> balance;  // per stream number: net, low (content_balance)
    heap_ptr<uint8_t> balanced; // 1: balance holds the stream's; 2: it does not decode
    bool bal_unfetched = false; // the content streams are counted without being fetched
    val_arena bal_vals{};       // the writer's room for the dictionaries of streams it counts
    heap_ptr<int64_t> fg_used, fg_form;
    heap_ptr<page_layout> layouts;  // per slot, as the plan stage made them for the links
                                    // (a layout not made has no layers); null when none was
    obj_writer w{};
    layer_stamp ls{};         // the text and image layers
    doc_state() = default;
    doc_state(const doc_state&) = delete;
    doc_state& operator=(const doc_state&) = delete;
    ~doc_state()
    {
        renumber_free(&fg_map);
        res_memo_free(&fg_memo);
        nav_free(&fg_nav);
        annot_plan_free(&fg_annots);
        link_plan_free(&fg_links);
        link_targets_free(&targets);
        idx_free(&fg_index);
        idx_free(&page_slot);
        idx_free(&page_index);
        idx_free(&res_index);
        obj_writer_free(&w);
        layers_free(&ls);
        val_arena_free(&bal_vals);
    }
};

// Foreground forms per resources dictionary in the resources key: the key is
// the dictionary's own key * res_key_forms + the form.
constexpr int64_t res_key_forms = int64_t(1) << 20;

// The bytes an increment holds in memory at most while the background's
// bytes are copied beside it.
constexpr uint64_t writer_hold_max = uint64_t(16) << 20;

// The parents climbed for an inherited resources dictionary.
constexpr int max_inherit = 32;

// Threads that count the stamped pages' q/Q balance when the job chooses
// its threads: decoding every page's content is most of a stamp's work in
// document mode, and it spreads over the machine's cores.
constexpr int32_t max_balance_workers = 8;

// The balance workers of a job that may use `workers` threads besides its
// own: as many when the caller set the job's threads, else up to one less
// than the machine's cores (max_balance_workers at most); none without
// workers.
static int32_t balance_workers(const job_desc* jd, int32_t workers)
{
    if (workers < 1 || jd->threads > 0)
        return workers;
    const unsigned cores = std::thread::hardware_concurrency();
    const int32_t spare = cores > 1 ? static_cast<int32_t>(cores - 1) : 0;
    const int32_t n = spare < max_balance_workers ? spare : max_balance_workers;
    return n > workers ? n : workers;
}

// Marks everything v refers to that is not marked yet, adding it to todo;
// *max_ref is raised to the largest number referred to.
static int mark_refs(const doc* d, const pdf_val* v, uint8_t* reach, numvec* todo,
                     int64_t* max_ref)
{
    switch (v->kind) {
    case val_ref:
        if (v->num > *max_ref && v->num <= max_obj_num)
            *max_ref = v->num;
        if (v->num > 0 && v->num <= d->max_num && !reach[v->num]) {
            reach[v->num] = 1;
            return numvec_push(todo, v->num);
        }
        return 0;
    case val_array:
        for (int64_t k = 0; k < v->count; ++k)
            if (mark_refs(d, &v->items[k], reach, todo, max_ref) != 0)
                return -1;
        return 0;
    case val_dict:
        for (int64_t k = 0; k < v->count; ++k)
            if (mark_refs(d, &v->pairs[k].val, reach, todo, max_ref) != 0)
                return -1;
        return 0;
    default:
        return 0;
    }
}

// Marks in reach every object that the roots reach.  *missing counts the
// references to objects that do not exist; *max_ref is raised to the
// largest number referred to (a reference to a missing object must not come
// to name a new one).  0, or -1 when memory ran short.
static int mark_reachable(doc* d, const int64_t* roots, int n, uint8_t* reach, int64_t* missing,
                          int64_t* max_ref)
{
    numvec todo{};
    int rc = 0;
    for (int k = 0; k < n && rc == 0; ++k)
        if (roots[k] > 0 && roots[k] <= d->max_num && !reach[roots[k]]) {
            reach[roots[k]] = 1;
            rc = numvec_push(&todo, roots[k]);
        }
    while (rc == 0 && todo.count > 0) {
        const int64_t num = todo.items[--todo.count];
        const pdf_obj* o = obj_fetch(d, num);
        if (!o) {
            rc = -1;
            break;
        }
        if (o->state != 1) {
            ++*missing;
            continue;
        }
        rc = mark_refs(d, &o->v, reach, &todo, max_ref);
    }
    numvec_free(&todo);
    return rc;
}

// The resources that apply to page dictionary pd of object num: its own,
// else the nearest ancestor's.  *key says which dictionary it is (2 N for
// object N, 2 N + 1 for the direct dictionary of object N, 1 for none) and
// the value (resolved) is returned; null for none.
static const pdf_val* page_resources(doc* d, int64_t num, const pdf_val* pd, int64_t* key)
{
    const pdf_val* node = pd;
    int64_t owner = num;
    for (int k = 0; k < max_inherit && node && node->kind == val_dict; ++k) {
        const pdf_val* v = val_get(node, "Resources");
        if (v) {
            const pdf_val* r = val_resolve(d, v);
            if (r->kind == val_dict) {
                *key = v->kind == val_ref ? 2 * v->num : 2 * owner + 1;
                return r;
            }
        }
        const pdf_val* parent = val_get(node, "Parent");
        if (!parent || parent->kind != val_ref)
            break;
        owner = parent->num;
        const pdf_obj* po = obj_fetch(d, owner);
        node = po ? &po->v : nullptr;
    }
    *key = 1;
    return nullptr;
}

// A name for a new entry of dict (a dictionary value, or null) that it does
// not hold: base, else base1, base2, ...
static void free_name(const pdf_val* dict, const char* base, char* out, size_t size)
{
    size_t n = std::strlen(base);
    n = n < size ? n : size - 1;
    std::memcpy(out, base, n);
    out[n] = 0;
    for (int k = 1; val_get(dict, out) && k < 1000000; ++k)
        std::snprintf(out, size, "%s%d", base, k);
}

// Appends the entries of dict (a dictionary or null) but for those named
// skip; keep_gen: references keep their generations (an increment).
static void put_entries(buf* out, const pdf_val* dict, const char* const* skip, int nskip,
                        bool keep_gen, const num_index* map = nullptr)
{
    if (!dict || dict->kind != val_dict)
        return;
    int64_t skip_len[8];
    if (nskip > 8)
        nskip = 8;
    for (int i = 0; i < nskip; ++i)
        skip_len[i] = static_cast<int64_t>(std::strlen(skip[i]));
    for (int64_t k = 0; k < dict->count; ++k) {
        const val_pair* p = &dict->pairs[k];
        bool skipped = false;
        for (int i = 0; i < nskip && !skipped; ++i)
            skipped = p->key.len == skip_len[i] &&
                      std::memcmp(p->key.bytes, skip[i], static_cast<size_t>(p->key.len)) == 0;
        if (skipped)
            continue;
        buf_byte(out, ' ');
        name_write(out, p->key.bytes, p->key.len);
        buf_byte(out, ' ');
        val_write(out, &p->val, map, keep_gen);
    }
}

// 1 when the page dictionary pd, as the model reads it, lacks what makes it
// the page the reader walked: /Type /Page, or a /Parent where the walk had
// one.  The reader reads some damage past the model ('<< /A R >> /Type
// /Page >>', a value where a key must be), and a page written back without
// them would leave the output's page tree unreadable.
static bool page_keys_missing(const pdf_val* pd, const page_entry* pg)
{
    return !val_is_name(val_get(pd, "Type"), "Page") ||
           (pg->parent_num > 0 && !val_get(pd, "Parent"));
}

// Appends the entries of page dictionary pd but those named in skip (n of
// them), then the /Type and /Parent that page_keys_missing finds missing.
// parent > 0: the page's /Parent is that node instead, whatever pd names.
static void put_page_entries(buf* out, const pdf_val* pd, const page_entry* pg,
                             const char* const* skip, int n, bool keep_gen, int64_t parent = -1)
{
    const bool type_ok = val_is_name(val_get(pd, "Type"), "Page");
    const char* all[8];
    int k = 0;
    for (; k < n && k < 6; ++k)
        all[k] = skip[k];
    if (!type_ok)
        all[k++] = "Type";
    if (parent > 0)
        all[k++] = "Parent";
    put_entries(out, pd, all, k, keep_gen);
    if (!type_ok)
        buf_str(out, " /Type /Page");
    const int64_t pn = parent > 0 ? parent : (val_get(pd, "Parent") ? -1 : pg->parent_num);
    if (pn > 0) {
        buf_str(out, " /Parent ");
        buf_int(out, pn);
        buf_str(out, " 0 R");
    }
}

// 1 when the /Kids of node value nv, as the model reads them, name other
// objects than kids[0, n), the walk's reading of them ('/Kids [3[ 0 R]').
static bool kids_differ(doc* bg, const pdf_val* nv, const int64_t* kids, int64_t n)
{
    const pdf_val* k = val_resolve(bg, val_get(nv, "Kids"));
    if (k->kind != val_array || k->count != n)
        return true;
    for (int64_t i = 0; i < n; ++i)
        if (k->items[i].kind != val_ref || k->items[i].num != kids[i])
            return true;
    return false;
}

// Appends "<<" and the entries of page-tree node dict but /Kids (and with
// count /Count), which the caller writes after them: /Type /Pages where the
// node's own /Type reads otherwise.
static void put_node_head(buf* out, const pdf_val* dict, bool count, bool keep_gen)
{
    const bool type_ok = val_is_name(val_get(dict, "Type"), "Pages");
    const char* skip[3] = {"Kids"};
    int nskip = 1;
    if (count)
        skip[nskip++] = "Count";
    if (!type_ok)
        skip[nskip++] = "Type";
    buf_str(out, "<<");
    put_entries(out, dict, skip, nskip, keep_gen);
    if (!type_ok)
        buf_str(out, " /Type /Pages");
}

// Appends the kids kids[0, n) of a page-tree node as references, those
// that the output holds (reach), each after a space.
static void put_kid_refs(buf* out, const doc* bg, const int64_t* kids, int64_t n,
                         const uint8_t* reach, bool keep_gen)
{
    for (int64_t i = 0; i < n; ++i) {
        const obj_entry* e = kids[i] <= bg->max_num && reach[kids[i]] ? doc_find(bg, kids[i])
                                                                        : nullptr;
        if (!e)
            continue;
        buf_byte(out, ' ');
        buf_int(out, kids[i]);
        buf_byte(out, ' ');
        buf_int(out, keep_gen ? e->gen : 0);
        buf_str(out, " R");
    }
}

// The items of an array value, each after a space.
static void put_items(buf* out, const pdf_val* arr, bool keep_gen, const num_index* map = nullptr)
{
    for (int64_t k = 0; arr && arr->kind == val_array && k < arr->count; ++k) {
        buf_byte(out, ' ');
        val_write(out, &arr->items[k], map, keep_gen);
    }
}

// What st->balanced holds for a stream number.  The balance workers and
// the writer both move a stream from bal_queued to bal_counting, so that
// exactly one of them counts it.
enum : uint8_t {
    bal_unknown = 0,   // not counted, not queued
    bal_known = 1,     // st->balance holds its net and low
    bal_undecoded = 2, // no stream, or it does not decode (it counts as balanced)
    bal_queued = 3,    // waiting in the balance queue
    bal_counting = 4,  // being counted
};

// Decodes fetched stream o and counts its q/Q into *net, *low, with
// scratch as the room for the decoded bytes: bal_known, or bal_undecoded
// when it does not decode.
static uint8_t count_stream(doc* d, const pdf_obj* o, buf* scratch, int64_t* net, int64_t* low)
{
    *net = *low = 0;
    scratch->len = 0;
    const int rc = obj_stream_decode(d, o, scratch, max_decoded);
    if (rc == dec_none)
        content_balance(o->data, o->data_len, net, low);
    else if (rc == dec_ok)
        content_balance(scratch->data, static_cast<int64_t>(scratch->len), net, low);
    else
        return bal_undecoded;
    return bal_known;
}

// Counts stream num, which the caller moved to bal_counting, and publishes
// the result: 1 when it does not decode, else 0 (also when num is no
// stream: it then counts as balanced).  With st->bal_unfetched the stream is
// not fetched (its dictionary is parsed into vals, and nothing of it is
// kept), so that the job's thread parses none of the content streams'
// dictionaries; otherwise it is fetched, into the document's fetch arena
// `arena` (obj_fetch_arena; -1: obj_fetch's).
static int count_published(doc* d, doc_state* st, int64_t num, buf* scratch, val_arena* vals,
                           int32_t arena)
{
    int64_t net = 0, low = 0;
    uint8_t got;
    if (!st->bal_unfetched) {
        const pdf_obj* o = obj_fetch_arena(d, num, arena);
        if (!o || !o->is_stream) {
            std::atomic_ref<uint8_t>(st->balanced.get()[num]).store(bal_undecoded,
                                                                    std::memory_order_release);
            return 0;
        }
        got = count_stream(d, o, scratch, &net, &low);
    } else {
        scratch->len = 0;
        const uint8_t* data;
        int64_t len;
        const int rc = obj_stream_decode_unfetched(d, num, vals, scratch, max_decoded, &data, &len);
        if (rc == 1) {
            // no stream after all: balanced, and no stream that failed to decode
            std::atomic_ref<uint8_t>(st->balanced.get()[num]).store(bal_undecoded,
                                                                    std::memory_order_release);
            return 0;
        }
        got = bal_known;
        if (rc == dec_none)
            content_balance(data, len, &net, &low);
        else if (rc == dec_ok)
            content_balance(scratch->data, static_cast<int64_t>(scratch->len), &net, &low);
        else
            got = bal_undecoded;
    }
    st->balance.get()[2 * num] = net;
    st->balance.get()[2 * num + 1] = low;
    std::atomic_ref<uint8_t>(st->balanced.get()[num]).store(got, std::memory_order_release);
    return got == bal_undecoded ? 1 : 0;
}

// The q/Q balance of content stream num, remembered per stream; a stream
// that no worker has reached (queued or not) is counted here, one that a
// worker is counting is waited for.  0, or 1 when it does not decode here
// (it then counts as balanced).
static int stream_balance(doc* d, doc_state* st, int64_t num, buf* scratch, int64_t* net,
                          int64_t* low)
{
    *net = *low = 0;
    if (num < 1 || num > d->max_num)
        return 0;
    std::atomic_ref<uint8_t> known(st->balanced.get()[num]);
    uint8_t state = known.load(std::memory_order_acquire);
    int undecoded = 0;
    if ((state == bal_queued || state == bal_unknown) &&
        known.compare_exchange_strong(state, bal_counting)) {
        undecoded = count_published(d, st, num, scratch, &st->bal_vals, -1);
        state = known.load(std::memory_order_acquire);
    }
    while (state == bal_queued || state == bal_counting) {
        std::this_thread::yield();  // a worker has it: one stream's decoding
        state = known.load(std::memory_order_acquire);
    }
    if (state == bal_known) {
        *net = st->balance.get()[2 * num];
        *low = st->balance.get()[2 * num + 1];
        return undecoded;
    }
    return undecoded;  // bal_undecoded: counted once already, or no stream
}

// The balance of the stamped pages' content streams, counted on worker
// threads while the job plans and writes the document: decoding that
// content is much of a stamp's time, and each stream is counted on its own.
// The workers fetch the stamped pages themselves and claim their streams
// (a document without crypt: `pages`), or the job fetches the pages and
// queues the streams; the writer counts a stream that no worker has reached
// yet.
struct balance_run {
    doc* d;
    doc_state* st;
    heap_ptr<int64_t> pages;          // the stamped pages' numbers for the workers to fetch,
                                      // in order; null when the job queues the streams
    int64_t npages;                   // entries of pages
    std::atomic<int64_t> next_page;   // the next entry of pages to take
    std::atomic<int32_t> next_arena;  // the document's fetch arena the next worker takes
    std::atomic<uint64_t> work;       // the workers' counted work, for the job's thread
    heap_ptr<int32_t> queue;      // the streams to count (fetched already, but with
                                  // st->bal_unfetched); room for every number
    int64_t queued;               // entries of queue written (the job's own count)
    std::atomic<int64_t> filled;  // entries of queue the workers may take
    std::atomic<uint32_t> epoch;  // moves on whenever filled or closed does (idle workers wait
                                  // for it)
    std::atomic<int64_t> next;    // the next entry of queue to take
    std::atomic<int64_t> bad;     // streams the workers found undecodable
    std::atomic<bool> closed;     // nothing more is queued
    std::atomic<bool> stop;       // the workers take nothing more
    std::vector<std::thread> threads;
    // a job that fails part-way stops the threads
    ~balance_run()
    {
        stop = true;
        ++epoch;
        epoch.notify_all();
        for (auto& t : threads)
            t.join();
    }
};

// The refs of a page's /Contents value, resolved one level: its stream, or
// the items of its array (direct, or by reference).
static const pdf_val* contents_items(doc* d, const pdf_val* cv, int64_t* n);

// Fetches r's pages in turn, counting the streams of each that no other
// thread has claimed, then counts streams of r's queue until it is closed
// and none is left (or the job stops the run).
static void balance_work(balance_run* r)
{
    buf_owner scratch;
    val_arena vals{};
    // (past the document's arenas obj_fetch_arena takes obj_fetch's)
    const int32_t arena = r->pages ? r->next_arena.fetch_add(1) : -1;
    while (r->pages && !r->stop.load(std::memory_order_relaxed)) {
        const int64_t i = r->next_page.fetch_add(1);
        if (i >= r->npages)
            break;
        const pdf_obj* po = obj_fetch_arena(r->d, r->pages.get()[i], arena);
        int64_t nitems;
        const pdf_val* items =
            po ? contents_items(r->d, val_get(&po->v, "Contents"), &nitems) : nullptr;
        for (int64_t k = 0; items && k < nitems; ++k) {
            const int64_t sn = items[k].kind == val_ref ? items[k].num : 0;
            if (sn < 1 || sn > r->d->max_num)
                continue;
            // a stream that pages share is counted once
            uint8_t state = bal_unknown;
            if (std::atomic_ref<uint8_t>(r->st->balanced.get()[sn])
                    .compare_exchange_strong(state, bal_counting))
                r->bad += count_published(r->d, r->st, sn, &scratch.b, &vals, arena);
        }
    }
    while (!r->stop.load(std::memory_order_relaxed)) {
        const uint32_t e = r->epoch.load(std::memory_order_acquire);
        int64_t k = r->next.load();
        if (k >= r->filled.load(std::memory_order_acquire)) {
            if (r->closed.load(std::memory_order_acquire)) {
                if (k >= r->filled.load(std::memory_order_acquire))
                    break;  // the queue is closed and empty
                continue;
            }
            r->epoch.wait(e);  // the job is fetching the next pages
            continue;
        }
        if (!r->next.compare_exchange_weak(k, k + 1))
            continue;
        const int64_t num = r->queue.get()[k];
        uint8_t state = bal_queued;
        if (std::atomic_ref<uint8_t>(r->st->balanced.get()[num])
                .compare_exchange_strong(state, bal_counting))
            r->bad += count_published(r->d, r->st, num, &scratch.b, &vals, -1);
    }
    val_arena_free(&vals);
}

// Queues stream num for the workers (not counted or queued yet; fetched
// already, but with st->bal_unfetched).  A working thread sees it within a few
// streams; idle ones are woken only every few hundred, since waking them
// costs the job more than a worker's counting of that many streams.
static void balance_queue(balance_run* r, int64_t num)
{
    std::atomic_ref<uint8_t>(r->st->balanced.get()[num]).store(bal_queued,
                                                               std::memory_order_relaxed);
    r->queue.get()[r->queued++] = static_cast<int32_t>(num);
    if (r->queued % 16 == 0)
        r->filled.store(r->queued, std::memory_order_release);
    if (r->queued % 256 == 0) {
        r->epoch.fetch_add(1, std::memory_order_release);
        r->epoch.notify_all();
    }
}

// Starts up to `workers` threads on r's queue (none when none can start).
static void balance_start(balance_run* r, int32_t workers)
{
    for (int32_t k = 0; k < workers; ++k) {
        try {
            r->threads.emplace_back([r] {
                balance_work(r);
                r->work += work_counted();
            });
        } catch (...) {
            break;  // fewer threads, or none: the writer counts the rest
        }
    }
}

// Ends the queue: the workers see every stream queued.
static void balance_close(balance_run* r)
{
    r->filled.store(r->queued, std::memory_order_release);
    r->closed.store(true, std::memory_order_release);
    r->epoch.fetch_add(1, std::memory_order_release);
    r->epoch.notify_all();
}

// Counts what is left of the queue, waits for r's threads, and adds the
// streams that did not decode on them to *undecoded.
static void balance_finish(balance_run* r, int64_t* undecoded)
{
    balance_close(r);
    balance_work(r);
    for (auto& t : r->threads)
        t.join();
    r->threads.clear();
    work_add(static_cast<int64_t>(r->work.exchange(0)));
    *undecoded += r->bad;
    r->bad = 0;
}

static const pdf_val* contents_items(doc* d, const pdf_val* cv, int64_t* n)
{
    *n = 0;
    if (!cv)
        return nullptr;
    if (cv->kind == val_ref) {
        const pdf_obj* o = obj_fetch(d, cv->num);
        if (o && o->is_stream) {
            *n = 1;
            return cv;
        }
        if (!o || o->v.kind != val_array) {
            // no stream and no array: the reference stays as it was
            *n = 1;
            return cv;
        }
        cv = &o->v;
    }
    if (cv && cv->kind == val_array) {
        *n = cv->count;
        return cv->items;
    }
    return nullptr;
}

// The text of the foreground's layer on one of the last pages that drew
// one, and what it was made from.
struct layer_text {
    buf_owner text;    // draw_layer_matrix's text
    double m[6];       // the layer's matrix
    float opacity;     // its opacity
    char name[24];     // its form's name
    char gs[24];       // the ExtGState's name
    bool held;         // text holds a layer's
};

// Layers remembered: pages mostly draw one of a few (a few page sizes and
// turns).
constexpr int memo_layers = 4;

// The last layers' texts.
struct layer_memo {
    layer_text t[memo_layers];
    int32_t next;  // the entry the next new layer takes
};

// Appends draw_layer_matrix's text of layer y with ExtGState gs: a recent
// page's again where it was made from the same.
static void draw_layer_memo(buf* out, layer_memo* lm, const page_layer* y, const char* gs)
{
    for (layer_text& t : lm->t)
        if (t.held && std::memcmp(t.m, y->m, sizeof t.m) == 0 && t.opacity == y->opacity &&
            std::strcmp(t.name, y->name) == 0 && std::strcmp(t.gs, gs) == 0) {
            buf_bytes(out, t.text.b.data, t.text.b.len);
            return;
        }
    layer_text& t = lm->t[lm->next];
    lm->next = (lm->next + 1) % memo_layers;
    t.text.b.len = 0;
    draw_layer_matrix(&t.text.b, y, gs);
    std::memcpy(t.m, y->m, sizeof t.m);
    t.opacity = y->opacity;
    std::snprintf(t.name, sizeof t.name, "%s", y->name);
    std::snprintf(t.gs, sizeof t.gs, "%s", gs);
    t.held = !t.text.b.failed && std::strlen(y->name) < sizeof t.name &&
             std::strlen(gs) < sizeof t.gs;
    if (t.held)
        buf_bytes(out, t.text.b.data, t.text.b.len);
    else
        draw_layer_matrix(out, y, gs);  // memory ran short, or a name too long for the memo
}

// Writes content text as a new stream object num, compressed when asked.
static void put_content(obj_writer* w, int64_t num, const buf* text, int32_t compress,
                        deflater* z, buf* packed)
{
    if (compress) {
        packed->len = 0;
        if (deflater_append(z, text->data, static_cast<int64_t>(text->len), compress_level,
                            packed) != dec_ok) {
            w->o.b.failed = 1;
            return;
        }
        obj_writer_stream(w, num, nullptr, packed->data, static_cast<int64_t>(packed->len),
                          " /Filter /FlateDecode");
    } else {
        obj_writer_stream(w, num, nullptr, text->data, static_cast<int64_t>(text->len), "");
    }
}

// Objects written for the pages, remembered by their text, so that pages
// that need the same one share it: the last few texts written, each with
// its number.  Pages of a few sizes in turn (Letter, A4, Letter turned), or
// with resources of their own that read alike, then need a few in all.
constexpr int32_t memo_texts = 8;
struct text_memo {
    buf_owner text[memo_texts];  // the texts written
    int64_t num[memo_texts];     // their objects; 0 where none yet
    int32_t next;                // the entry the next new text takes
};

// The object of m that holds text, or -1.
static int64_t memo_find(const text_memo* m, const buf* text)
{
    for (int32_t k = 0; k < memo_texts; ++k)
        if (m->num[k] > 0 && m->text[k].b.len == text->len &&
            std::memcmp(m->text[k].b.data, text->data, text->len) == 0)
            return m->num[k];
    return -1;
}

// Remembers that object num holds text, in place of the oldest entry.
static void memo_add(text_memo* m, const buf* text, int64_t num)
{
    const int32_t k = m->next;
    m->next = (k + 1) % memo_texts;
    m->text[k].b.len = 0;
    buf_bytes(&m->text[k].b, text->data, text->len);
    m->num[k] = m->text[k].b.failed ? 0 : num;
}

// 1 when a and b (either may be null) are the same value, so that they
// are written as the same text: the same kinds, numbers as written, names,
// strings, references and items in the same order.
static bool val_same(const pdf_val* a, const pdf_val* b)
{
    if (!a || !b)
        return a == b;
    if (a == b)
        return true;
    if (a->kind != b->kind)
        return false;
    switch (a->kind) {
    case val_bool:
        return a->num == b->num;
    case val_int:
    case val_real:
        if (!a->bytes || !b->bytes)
            return !a->bytes && !b->bytes && a->num == b->num &&
                   (a->kind == val_int || a->real == b->real);
        return a->len == b->len && std::memcmp(a->bytes, b->bytes, a->len) == 0;
    case val_string:
        if (a->hex != b->hex)
            return false;
        [[fallthrough]];
    case val_name:
        return a->len == b->len && (a->len == 0 || std::memcmp(a->bytes, b->bytes, a->len) == 0);
    case val_ref:
        return a->num == b->num && a->gen == b->gen;
    case val_array:
        if (a->count != b->count)
            return false;
        for (int64_t k = 0; k < a->count; ++k)
            if (!val_same(&a->items[k], &b->items[k]))
                return false;
        return true;
    case val_dict:
        if (a->count != b->count)
            return false;
        for (int64_t k = 0; k < a->count; ++k)
            if (!val_same(&a->pairs[k].key, &b->pairs[k].key) ||
                !val_same(&a->pairs[k].val, &b->pairs[k].val))
                return false;
        return true;
    default:
        return true;
    }
}

// What each entry of the resources' text_memo was made from: the page's
// resources dictionary, the foreground form, and the st->res entry made.
// A page whose dictionary is the same value for the same form would make
// the same text, so it takes that entry without writing the text again.
struct res_sources {
    const pdf_val* rd[memo_texts];  // the resources (null for none)
    int64_t form[memo_texts];       // the foreground form
    int32_t ri[memo_texts];         // the new_res made for them
};

// The st->res entry made from resources rd for form, where m (the
// resources' memo, whose entries src describes) still holds its text; -1
// when there is none.
static int32_t res_same(const res_sources* src, const text_memo* m, const pdf_val* rd,
                        int64_t form)
{
    for (int32_t k = 0; k < memo_texts; ++k)
        if (m->num[k] > 0 && src->form[k] == form && val_same(src->rd[k], rd))
            return src->ri[k];
    return -1;
}

// The object holding content text: one written for an earlier page with
// the same text, else a new one written with put_content; -1 when the
// writer has no number left (it has then failed).
static int64_t shared_content(obj_writer* w, text_memo* m, const buf* text, int32_t compress,
                              deflater* z, buf* packed)
{
    const int64_t same = memo_find(m, text);
    if (same > 0)
        return same;
    const int64_t num = obj_writer_num(w);
    put_content(w, num, text, compress, z, packed);
    if (num > 0)
        memo_add(m, text, num);
    return num;
}

// A 16-byte identifier as hex text, from FNV-1a over the inputs' sizes and
// a sample of their bytes: the same inputs give the same identifier.
static void new_id(const doc* bg, const doc* fg, const job_desc* jd, char out[33])
{
    uint64_t h[2] = {1469598103934665603ull, 1099511628211ull * 31};
    auto mix = [&](int k, uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h[k] ^= (v >> (8 * i)) & 0xff;
            h[k] *= 1099511628211ull;
        }
    };
    for (const doc* d : {bg, fg}) {
        mix(0, static_cast<uint64_t>(d->len));
        // (a foreground read to its first page only counts what its tree says)
        mix(1, static_cast<uint64_t>(d->pages_cut && d->tree_count > 0 ? d->tree_count
                                                                        : d->pages.count));
        const int64_t step = d->len / 4096 + 1;
        for (int64_t p = 0; p < d->len; p += step) {
            mix(0, d->data[p]);
            mix(1, d->data[d->len - 1 - p]);
        }
    }
    mix(0, static_cast<uint64_t>(jd->mode) * 7 + static_cast<uint64_t>(jd->stamp));
    // an opacity outside [0, 1] or NaN (clamped by the job) is no number to convert
    const double op = static_cast<double>(jd->opacity) * 1000;
    mix(1, std::isfinite(op) && op > -1e15 && op < 1e15
               ? static_cast<uint64_t>(static_cast<int64_t>(op))
               : 0);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        const uint8_t b = static_cast<uint8_t>(h[i / 8] >> (8 * (i % 8)));
        out[2 * i] = hex[b >> 4];
        out[2 * i + 1] = hex[b & 15];
    }
    out[32] = 0;
}

// The background's /OCProperties with the foreground's groups joined:
// written into out as a value.  fg_oc is the foreground's (resolved), bg_oc
// the background's (null when it has none); kg: its references keep their
// generations.
static void put_oc_properties(buf* out, doc* bg, const pdf_val* bg_oc, doc* fg,
                              const pdf_val* fg_oc, const num_index* fg_map, bool kg)
{
    const pdf_val* fg_ocgs = val_resolve(fg, val_get(fg_oc, "OCGs"));
    const pdf_val* fg_d = val_resolve(fg, val_get(fg_oc, "D"));
    const pdf_val* fg_off = val_resolve(fg, val_get(fg_d, "OFF"));
    // only the groups the foreground's forms bring along (found in the map)
    auto put_mapped = [&](const pdf_val* arr) {
        for (int64_t k = 0; arr && arr->kind == val_array && k < arr->count; ++k)
            if (arr->items[k].kind == val_ref && idx_get(fg_map, arr->items[k].num) > 0) {
                buf_byte(out, ' ');
                val_write(out, &arr->items[k], fg_map);
            }
    };
    const pdf_val* bg_ocgs = bg_oc ? val_resolve(bg, val_get(bg_oc, "OCGs")) : nullptr;
    const pdf_val* bg_d = bg_oc ? val_resolve(bg, val_get(bg_oc, "D")) : nullptr;
    const pdf_val* bg_off = bg_d ? val_resolve(bg, val_get(bg_d, "OFF")) : nullptr;
    const pdf_val* bg_order = bg_d ? val_resolve(bg, val_get(bg_d, "Order")) : nullptr;
    static const char* const oc_skip[] = {"OCGs", "D"};
    static const char* const d_skip[] = {"OFF", "Order"};
    buf_str(out, "<< /OCGs [");
    put_items(out, bg_ocgs, kg);
    put_mapped(fg_ocgs);
    buf_str(out, " ] /D <<");
    put_entries(out, bg_d, d_skip, 2, kg);
    buf_str(out, " /OFF [");
    put_items(out, bg_off, kg);
    put_mapped(fg_off);
    buf_str(out, " ]");
    if (!bg_oc || (bg_order && bg_order->kind == val_array)) {
        buf_str(out, " /Order [");
        put_items(out, bg_order, kg);
        put_mapped(fg_ocgs);
        buf_str(out, " ]");
    }
    buf_str(out, " >>");
    put_entries(out, bg_oc, oc_skip, 2, kg);
    buf_str(out, " >>");
}

// 1 when the foreground's optional content has groups that its forms bring.
static bool fg_has_groups(doc* fg, const pdf_val* fg_oc, const num_index* fg_map)
{
    const pdf_val* ocgs = val_resolve(fg, val_get(fg_oc, "OCGs"));
    for (int64_t k = 0; ocgs->kind == val_array && k < ocgs->count; ++k)
        if (ocgs->items[k].kind == val_ref && idx_get(fg_map, ocgs->items[k].num) > 0)
            return true;
    return false;
}

// What plan_document hands on to write_document: the job, its documents,
// doc_state with what is planned, and the planned values the writing reads.
struct doc_plan {
    const job_desc* jd;
    doc* bg;
    doc* fg;
    const int64_t* fg_sel;  // the foreground pages paired with the background's, then the
                            // merge pages'
    int64_t nb;             // background pages stamped
    const char* names[2];   // how messages call the inputs
    doc_state st;
    std::vector<uint8_t> walked;  // per object number: 1 for the page tree's nodes the reader
                                  // walked
    float opacity;          // clamped into [0, 1]
    int64_t extra;          // merge pages added past the background's last
    int64_t nfg_used;       // foreground pages that get a form (st.fg_used)
    int32_t keep;           // what is kept of the foreground's annotations (keep_*)
    pdf_val trailer;        // the background's last trailer
    int64_t xref_at;        // where its last cross-reference section starts
    int32_t xref_stream;    // 1: that section is a stream
    int64_t catalog;        // the catalog's number; -1: a new one is written
    int64_t info;           // /Info's number; -1: none
    int64_t undecoded;      // content streams counted so far that do not decode
    int64_t max_ref;        // the largest number the background uses or names
    bool inc;               // an increment
    bool tagged;            // the catalog's /MarkInfo says /Marked true
    bool layered;           // text or image layers are drawn
    bool fg_absent;         // no foreground PDF: the layers alone
    bool placed;            // the stamps are placed (position, offset, ...)
    const pdf_val* fg_oc;   // the foreground's /OCProperties, resolved; null: none
    ahead_owner ahead;      // the foreground's forms made ahead
    balance_run bal;        // the stamped pages' q/Q balance counted ahead; stopped first
};

void doc_plan_free(doc_plan* p)
{
    delete p;
}

// Fails a strict job for the first of the stamped pages' content streams
// that did not decode (their balance could not be counted): the lowest
// number, why it does not decode, and the first stamped page that uses it.
static void strict_undecodable(doc_plan* dp, job_result* r)
{
    doc* bg = dp->bg;
    const uint8_t* known = dp->st.balanced.get();
    int64_t num = -1;
    int rc = dec_damaged;
    buf_owner scratch;
    for (int64_t n = 1; n <= bg->max_num && num < 0; ++n) {
        const pdf_obj* o = known[n] == 2 ? obj_fetch(bg, n) : nullptr;
        if (!o || !o->is_stream)
            continue;  // no stream: not counted, but not undecodable either
        scratch.b.len = 0;
        rc = obj_stream_decode(bg, o, &scratch.b, max_decoded);
        num = n;
    }
    int64_t page = -1;
    for (int64_t i = 0; i < dp->nb && page < 0 && num > 0; ++i) {
        const stamp_page& sp = dp->st.stamps.get()[i];
        const pdf_obj* po = sp.fg_page >= 0 ? obj_fetch(bg, bg->pages.items[sp.bg_page].num)
                                            : nullptr;
        int64_t n = 0;
        const pdf_val* items = po ? contents_items(bg, val_get(&po->v, "Contents"), &n) : nullptr;
        for (int64_t k = 0; items && k < n && page < 0; ++k)
            if (items[k].kind == val_ref && items[k].num == num)
                page = sp.bg_page;
    }
    if (num < 0) {
        job_fail_strict(r, dp->names);
        return;
    }
    job_fail_undecodable(r, dp->names, 0, num, page, rc);
}

job_step plan_document(const job_desc* jd, doc* bg, doc* fg, const int64_t* bg_sel, int64_t nb,
                       const int64_t* fg_sel, int64_t nf, const char* const names[2],
                       int32_t workers, doc_plan** out, job_result* r)
{
    doc_plan* dp = new (std::nothrow) doc_plan();
    *out = dp;  // the caller releases it, also after a failure
    if (!dp) {
        job_fail_memory(r, "planning the document");
        return job_step::failed;
    }
    doc_state& st = dp->st;
    const int64_t b = bg->pages.count, f = fg->pages.count;
    const bool stamp = jd->stamp != 0;
    float opacity = jd->opacity;
    if (std::isnan(opacity))
        opacity = 1.0f;
    opacity = opacity < 0 ? 0 : (opacity > 1 ? 1 : opacity);

    // the stamped pages and the merge pages added after the last
    const int64_t extra = !stamp && nf > nb ? nf - nb : 0;
    if (b + extra > max_output_pages) {
        job_fail_page_limit(r, b + extra);
        return job_step::failed;
    }
    st.stamps.reset(heap_array<stamp_page>(static_cast<uint64_t>(nb)));
    heap_ptr<int64_t> fg_shown(heap_array<int64_t>(static_cast<uint64_t>(nb + extra)));
    if (!st.stamps || !fg_shown || idx_init(&st.page_slot, static_cast<uint64_t>(nb)) != 0 ||
        idx_init(&st.page_index, static_cast<uint64_t>(b)) != 0) {
        job_fail_memory(r, "pairing the pages");
        return job_step::failed;
    }
    for (int64_t p = 0; p < b; ++p)
        idx_put(&st.page_index, bg->pages.items[p].num, static_cast<int32_t>(p));
    for (int64_t i = 0; i < nb; ++i) {
        int64_t fp;
        if (stamp)
            fp = fg_sel[0];
        else if (i < nf)
            fp = fg_sel[i];
        else
            fp = jd->repeat ? fg_sel[i % nf] : -1;
        st.stamps.get()[i] = stamp_page{bg_sel[i], fp};
        fg_shown.get()[i] = fp;
        // a page chosen twice is stamped once, with the first foreground page
        idx_put(&st.page_slot, bg->pages.items[bg_sel[i]].num, static_cast<int32_t>(i));
    }
    for (int64_t j = 0; j < extra; ++j)
        fg_shown.get()[nb + j] = fg_sel[nb + j];

    // the balance of the stamped pages' streams, counted on the job's
    // threads from here on, while the rest is planned and written
    st.reach.reset(heap_array<uint8_t>(static_cast<uint64_t>(bg->max_num) + 1));
    st.balance.reset(heap_array<int64_t>(2 * (static_cast<uint64_t>(bg->max_num) + 1)));
    st.balanced.reset(heap_array<uint8_t>(static_cast<uint64_t>(bg->max_num) + 1));
    if (!st.reach || !st.balance || !st.balanced) {
        job_fail_memory(r, "planning the background's objects");
        return job_step::failed;
    }
    // (the balance workers write it at once; unless the numbers are sparse)
    if (bg->max_num <= 2 * static_cast<int64_t>(bg->objs.count) + 1024)
        advise_fill(st.balance.get(),
                    2 * (static_cast<uint64_t>(bg->max_num) + 1) * sizeof(int64_t));
    int64_t undecoded = 0;
    balance_run& bal = dp->bal;
    bal.d = bg;
    bal.st = &st;
    bal.npages = 0;
    bal.next_page = 0;
    bal.next_arena = 0;
    bal.work = 0;
    bal.queued = 0;
    bal.filled = 0;
    bal.epoch = 0;
    bal.next = 0;
    bal.bad = 0;
    bal.closed = false;
    bal.stop = false;
    if (workers > 0)
        bal.queue.reset(heap_array<int32_t>(static_cast<uint64_t>(bg->max_num) + 1));
    if (bal.queue) {
        // the workers count each stream as soon as its page is fetched; a
        // stream is queued once, however many pages show it.  An increment
        // never fetches the streams (it writes only what changes), so they
        // are counted unfetched where the document has no crypt (whose
        // strings are decrypted as an object is fetched); a full write
        // fetches every object anyway
        st.bal_unfetched = jd->incremental && !bg->crypt;
        heap_ptr<int64_t> page_nums(heap_array<int64_t>(static_cast<uint64_t>(nb)));
        int64_t npn = 0;
        for (int64_t i = 0; page_nums && i < nb; ++i)
            if (st.stamps.get()[i].fg_page >= 0)
                page_nums.get()[npn++] = bg->pages.items[st.stamps.get()[i].bg_page].num;
        // the workers fetch the pages and count their streams at once, but
        // where strings are decrypted as they are fetched, the job fetches
        // the pages on threads of their own first and queues the streams
        const bool fused = !bg->crypt && page_nums;
        if (fused) {
            bal.npages = npn;
            bal.pages = std::move(page_nums);
        }
        balance_start(&bal, balance_workers(jd, workers));
        if (!fused && page_nums)
            obj_fetch_many(bg, page_nums.get(), npn, workers);
        for (int64_t i = 0; i < nb && !fused; ++i) {
            if (st.stamps.get()[i].fg_page < 0)
                continue;
            const pdf_obj* po = obj_fetch(bg, bg->pages.items[st.stamps.get()[i].bg_page].num);
            int64_t nitems;
            const pdf_val* items =
                po ? contents_items(bg, val_get(&po->v, "Contents"), &nitems) : nullptr;
            for (int64_t k = 0; items && k < nitems; ++k) {
                const int64_t sn = items[k].kind == val_ref ? items[k].num : 0;
                if (sn < 1 || sn > bg->max_num ||
                    std::atomic_ref<uint8_t>(st.balanced.get()[sn]).load(
                        std::memory_order_relaxed) != bal_unknown)
                    continue;
                // (unfetched, the workers see whether it is a stream)
                const pdf_obj* so = st.bal_unfetched ? nullptr : obj_fetch(bg, sn);
                if (st.bal_unfetched || (so && so->is_stream))
                    balance_queue(&bal, sn);
            }
        }
        balance_close(&bal);
    }

    // the foreground's forms and what they reach (none for the empty page
    // that stands in when a text or image stamp has no foreground)
    const bool fg_absent = layers_fg_absent(jd) != 0;
    st.fg_form.reset(heap_array<int64_t>(static_cast<uint64_t>(f)));
    st.fg_used.reset(heap_array<int64_t>(static_cast<uint64_t>(f)));
    if (!st.fg_form || !st.fg_used) {
        job_fail_memory(r, "planning the foreground's forms");
        return job_step::failed;
    }
    for (int64_t p = 0; p < f; ++p)
        st.fg_form.get()[p] = -1;
    int64_t nfg_used = 0;
    for (int64_t i = 0; i < nb + extra; ++i) {
        const int64_t p = fg_shown.get()[i];
        if (p >= 0 && !fg_absent && st.fg_form.get()[p] < 0) {
            st.fg_form.get()[p] = nfg_used;
            st.fg_used.get()[nfg_used++] = p;
        }
    }
    for (int64_t k = 0; k < nfg_used; ++k) {
        const obj_entry* e = doc_find(fg, fg->pages.items[st.fg_used.get()[k]].num);
        if (!e)
            continue;
        span res = page_resources_dict_deep(fg, e, &st.fg_memo);
        if (st.fg_memo.failed ||
            (res.t && collect_refs_new(res.t + res.pos, res.end - res.pos, &st.fg_map) != 0)) {
            job_fail_memory(r, "collecting what the foreground's pages use");
            return job_step::failed;
        }
    }
    const int32_t keep =
        (jd->annotations ? keep_appearances : 0) | (jd->links ? keep_links : 0);
    if ((keep && (annots_read(fg, st.fg_used.get(), nfg_used, keep, &st.fg_nav, &st.fg_annots,
                              &st.fg_links) != 0 ||
                  annots_map(&st.fg_annots, &st.fg_map) != 0)) ||
        collect_resources(fg, &st.fg_map) != 0) {
        job_fail_memory(r, "collecting what the foreground's pages use");
        return job_step::failed;
    }
    if (keep) {
        // its annotations are drawn into its forms, as in a new document
        annots_warn(r, 1, &st.fg_annots);
        links_warn(r, 1, &st.fg_links);
    }

    // the background: its catalog, what it reaches, and its trailer
    pdf_val trailer{};
    int64_t xref_at = -1;
    int32_t xref_stream = 0;
    doc_trailer(bg, &trailer, &xref_at, &xref_stream);
    int64_t catalog = -1;
    for (int64_t c : {bg->root_num, bg->catalog_num}) {
        const pdf_obj* o = c > 0 ? obj_fetch(bg, c) : nullptr;
        // (nor one that the reader took for a page: it is written as a page)
        const bool page = c > 0 && idx_get(&st.page_index, c) >= 0;
        if (o && o->state == 1 && o->v.kind == val_dict && val_get(&o->v, "Pages") &&
            !val_is_name(val_get(&o->v, "Type"), "Page") &&
            !val_is_name(val_get(&o->v, "Type"), "Pages") && !page) {
            catalog = c;
            break;
        }
    }
    kept_info ki;
    info_read_document(bg, &trailer, &ki);
    const int64_t info = ki.info_num;
    // the foreground's forms made ahead while the background is written, on
    // the job's threads
    ahead_owner& ahead = dp->ahead;
    if (workers > 0 && nfg_used >= 8)
        ahead.a = ahead_start(fg, st.fg_used.get(), nfg_used, jd->compress,
                              keep ? &st.fg_annots : nullptr, workers);
    int64_t missing = 0, max_ref = bg->max_num;
    const bool inc = jd->incremental != 0;
    // a damaged catalog: the pages found are reached from a new one
    const int64_t roots[3] = {catalog > 0 ? catalog : bg->pages_root, info, bg->pages_root};
    if (inc) {
        // an increment writes only what changes: the pages, the tree's
        // root and the catalog are all it visits (new numbers come after
        // the trailer's /Size)
        for (int64_t p = 0; p < b; ++p)
            st.reach.get()[bg->pages.items[p].num] = 1;
        for (int64_t n : roots)
            if (n > 0 && n <= bg->max_num)
                st.reach.get()[n] = 1;
    } else if (mark_reachable(bg, roots, 3, st.reach.get(), &missing, &max_ref) != 0) {
        job_fail_memory(r, "finding the objects the background reaches");
        return job_step::failed;
    }
    // every page found is kept, even one that the tree reaches only in a
    // way the model does not read
    for (int64_t p = 0; p < b && !inc; ++p)
        if (!st.reach.get()[bg->pages.items[p].num]) {
            const int64_t pn = bg->pages.items[p].num;
            if (mark_reachable(bg, &pn, 1, st.reach.get(), &missing, &max_ref) != 0) {
                job_fail_memory(r, "finding the objects the background reaches");
                return job_step::failed;
            }
        }
    // the tree's nodes as the reader walked them, kept too, and written with
    // the kids it read where the model reads their /Kids otherwise
    std::vector<uint8_t>& walked = dp->walked;
    walked.assign(static_cast<size_t>(bg->max_num) + 1, 0);
    {
        numvec todo{};
        const obj_entry* re = bg->pages_root > 0 ? doc_find(bg, bg->pages_root) : nullptr;
        if (re && obj_type(bg, re) == 2 && numvec_push(&todo, bg->pages_root) != 0)
            todo.count = 0;
        for (int64_t k = 0; k < todo.count; ++k) {
            const int64_t n = todo.items[k];
            if (walked[n])
                continue;
            walked[n] = 1;
            if (!inc && !st.reach.get()[n] &&
                mark_reachable(bg, &n, 1, st.reach.get(), &missing, &max_ref) != 0) {
                numvec_free(&todo);
                job_fail_memory(r, "walking the page tree");
                return job_step::failed;
            }
            int64_t* kids = nullptr;
            const int64_t nk = node_kids(bg, n, &kids);
            int rc = 0;
            for (int64_t i = 0; i < nk && rc == 0; ++i) {
                const obj_entry* ke = kids[i] <= bg->max_num ? doc_find(bg, kids[i]) : nullptr;
                if (ke && !walked[kids[i]] && obj_type(bg, ke) == 2)
                    rc = numvec_push(&todo, kids[i]);
            }
            std::free(kids);
            if (rc != 0) {
                numvec_free(&todo);
                job_fail_memory(r, "walking the page tree");
                return job_step::failed;
            }
        }
        numvec_free(&todo);
    }
    if (catalog < 0)
        job_warn(r, 0, "the catalog could not be read: a new one holds the pages that were "
                       "found, and nothing else of it is kept");
    if (missing > 0)
        job_warn(r, 0, "%ld object%s that the document refers to %s missing: %s read as null",
                 static_cast<long>(missing), missing == 1 ? "" : "s",
                 missing == 1 ? "is" : "are", missing == 1 ? "it is" : "they are");

    const pdf_obj* cat_obj = catalog > 0 ? obj_fetch(bg, catalog) : nullptr;
    const pdf_val* cat = cat_obj ? &cat_obj->v : nullptr;
    const pdf_val* mark = cat ? val_resolve(bg, val_get(val_resolve(bg, val_get(cat, "MarkInfo")),
                                                        "Marked"))
                              : nullptr;
    const bool tagged = mark && mark->kind == val_bool && mark->num;

    // the text and image layers, and where every stamp goes
    const bool layered = layers_wanted(jd) != 0;
    if (layered || layers_placed(jd)) {
        if (layers_open(&st.ls, jd, opacity, pdfa_part(bg, cat), names[0], nb, r) != 0)
            return job_step::failed;
    }
    const bool placed = st.ls.placed != 0;

    // the foreground's optional content, joined to the background's
    int64_t fg_cat_num = fg->catalog_num > 0 ? fg->catalog_num : fg->root_num;
    const pdf_obj* fg_cat = fg_cat_num > 0 ? obj_fetch(fg, fg_cat_num) : nullptr;
    const pdf_val* fg_oc = fg_cat ? val_resolve(fg, val_get(&fg_cat->v, "OCProperties")) : nullptr;

    // an increment: the background's bytes, then what changed, refused
    // where it cannot be made
    const char* out_name = jd->out_name ? jd->out_name : (jd->out_path ? jd->out_path : "-");
    if (inc) {
        struct stat so, sb;
        if (jd->out_path && jd->bg.path && stat(jd->out_path, &so) == 0 &&
            stat(jd->bg.path, &sb) == 0 && so.st_dev == sb.st_dev && so.st_ino == sb.st_ino) {
            job_fail(r, 0, "an incremental update cannot be written over the background itself: %s",
                     out_name);
            return job_step::failed;
        }
        int32_t gen_nonzero = 0;
        if (!doc_xref_sound(bg, &gen_nonzero)) {
            job_fail(r, 0,
                     "cannot append an incremental update to %s: its cross-reference data is "
                     "damaged (its objects had to be found by scanning)",
                     names[0]);
            return job_step::failed;
        }
    }

    // where the foreground's links lead, and the matrices of its layers
    if (link_targets_begin(&st.targets, f, nb + extra) != 0) {
        job_fail_memory(r, "planning the foreground's links");
        return job_step::failed;
    }
    // only the foreground's links read them: a stamp without links plans
    // its pages once, as it writes them
    const bool fg_links = jd->links && st.fg_links.nlinks > 0;
    if (fg_links) {
        // kept for the writing, so that each page is planned once
        st.layouts.reset(heap_array<page_layout>(static_cast<uint64_t>(nb + extra)));
        if (!st.layouts) {
            job_fail_memory(r, "planning the pages");
            return job_step::failed;
        }
    }
    for (int64_t i = 0; i < nb + extra && fg_links; ++i) {
        const bool merged = i >= nb;
        const int64_t fp = fg_shown.get()[i];
        if (fp < 0)
            continue;
        const page_entry* fgp = &fg->pages.items[fp];
        const page_entry* bgp = merged ? nullptr : &bg->pages.items[st.stamps.get()[i].bg_page];
        if (!merged && idx_get(&st.page_slot, bgp->num) != i)
            continue;  // a page chosen twice is stamped by its first slot
        page_layout lay;
        const pdf_obj* fo = obj_fetch(fg, fgp->num);
        const pdf_obj* bo = merged ? nullptr : obj_fetch(bg, bgp->num);
        const double unit =
            merged || !fo || !bo ? 1 : user_unit(fg, &fo->v) / user_unit(bg, &bo->v);
        plan_page(bgp, merged ? -1 : st.stamps.get()[i].bg_page, fgp, fp, jd->mode, opacity,
                  jd->fit, unit, !merged, &lay);
        double full[6] = {0, 0, 0, 0, 0, 0};
        for (int32_t k = 0; k < lay.count; ++k) {
            if (lay.layers[k].kind != layer_fg_page)
                continue;
            // placed by the options on a stamped page: where they draw it (of
            // tiles, the copy they place)
            if (placed && !merged &&
                fg_placed_matrix(&st.ls, bgp, fgp, unit, lay.layers[k].m, r) < 0)
                return job_step::failed;
            layer_placement(&lay, &lay.layers[k], fgp, full);
        }
        st.layouts.get()[i] = lay;
        // (a merge page's object is named once the writer numbers it)
        link_targets_add(&st.targets, i, fp, merged ? -1 : bgp->num, full);
    }

    // what the writing needs of the plan
    dp->jd = jd;
    dp->bg = bg;
    dp->fg = fg;
    dp->fg_sel = fg_sel;
    dp->nb = nb;
    dp->names[0] = names[0];
    dp->names[1] = names[1];
    dp->opacity = opacity;
    dp->extra = extra;
    dp->nfg_used = nfg_used;
    dp->keep = keep;
    dp->trailer = trailer;
    dp->xref_at = xref_at;
    dp->xref_stream = xref_stream;
    dp->catalog = catalog;
    dp->info = info;
    dp->undecoded = undecoded;
    dp->max_ref = max_ref;
    dp->inc = inc;
    dp->tagged = tagged;
    dp->layered = layered;
    dp->fg_absent = fg_absent;
    dp->placed = placed;
    dp->fg_oc = fg_oc;
    return job_step::ok;
}

// Ends the text of the page tree's root, begun up to its kids in text,
// with the merge pages (the page objects extra_first, extra_first + 2, ...)
// and its /Count, and writes it as object num.
static void end_root(obj_writer* w, buf* text, int64_t num, int64_t extra_first, int64_t extra,
                     int64_t count)
{
    for (int64_t j = 0; j < extra; ++j) {
        buf_byte(text, ' ');
        buf_int(text, extra_first + 2 * j);
        buf_str(text, " 0 R");
    }
    buf_str(text, " ] /Count ");
    buf_int(text, count);
    buf_str(text, " >>");
    obj_writer_text(w, num, text->data, static_cast<int64_t>(text->len));
}

job_step write_document(doc_plan* dp, out_file* file, const char* out_name, buf* bytes,
                        job_result* r)
{
    // the plan, by the names the writing below uses
    const job_desc* jd = dp->jd;
    doc* bg = dp->bg;
    doc* fg = dp->fg;
    const int64_t* fg_sel = dp->fg_sel;
    const int64_t nb = dp->nb;
    const char* const* names = dp->names;
    doc_state& st = dp->st;
    const int64_t b = bg->pages.count;
    const float opacity = dp->opacity;
    const int64_t extra = dp->extra;
    const int64_t nfg_used = dp->nfg_used;
    const int32_t keep = dp->keep;
    const pdf_val& trailer = dp->trailer;
    const int64_t xref_at = dp->xref_at;
    const int32_t xref_stream = dp->xref_stream;
    const int64_t catalog = dp->catalog;
    const int64_t info = dp->info;
    int64_t& undecoded = dp->undecoded;
    const int64_t max_ref = dp->max_ref;
    const bool inc = dp->inc;
    const bool tagged = dp->tagged;
    const bool layered = dp->layered;
    const bool fg_absent = dp->fg_absent;
    const bool placed = dp->placed;
    const pdf_val* fg_oc = dp->fg_oc;
    ahead_owner& ahead = dp->ahead;
    balance_run& bal = dp->bal;
    const std::vector<uint8_t>& walked = dp->walked;
    const bool kg = inc;  // the background's references keep their generations
    obj_writer* w = &st.w;
    char header[32];
    int minor = 4;
    if (bg->len > 8 && std::memcmp(bg->data, "%PDF-1.", 7) == 0 && is_digit_b(bg->data[7]))
        minor = bg->data[7] - '0';
    if (jd->compress && minor < 5)
        minor = 5;
    if (minor < 4)
        minor = 4;
    std::snprintf(header, sizeof header, "%%PDF-1.%d\n%%\xE2\xE3\xCF\xD3\n", minor);
    // new numbers after every number the background uses or names (and, for
    // an increment, after its trailer's /Size)
    int64_t first_num = max_ref + 1;
    const pdf_val* tsize = val_get(&trailer, "Size");
    if (inc && tsize && tsize->kind == val_int && tsize->num > first_num &&
        tsize->num <= max_obj_num + 1)
        first_num = tsize->num;
    if (obj_writer_begin(w, file,
                         inc ? (jd->compress && xref_stream) : jd->compress, first_num, 0,
                         inc ? nullptr : header) != 0) {
        job_fail_memory(r, "starting the output");
        return job_step::failed;
    }
    // an increment's copy of the background's bytes, on a thread of its own;
    // joined before this stage ends
    struct {
        std::thread t;
        int rc = 0;
    } bg_copy;
    struct copy_joiner {
        std::thread* t;
        ~copy_joiner()
        {
            if (t->joinable())
                t->join();
        }
    } joiner{&bg_copy.t};
    // the writer gets its file back once the copy is done: ok, or failed
    // with r's failure set
    auto copy_done = [&]() {
        if (!bg_copy.t.joinable())
            return job_step::ok;
        bg_copy.t.join();
        w->file = file;
        if (bg_copy.rc == 0)
            return job_step::ok;
        job_fail_output(r, file, out_name);
        return job_step::failed;
    };
    if (inc) {
        // the cross-reference section of the kind the file's last is
        w->xref_stream = xref_stream;
        w->keep_gens = 1;
        if (file) {
            // the kernel copies the background's bytes while the pages are
            // written: what is written meanwhile stays in memory (the writer
            // has no file until the copy is done)
            try {
                bg_copy.t = std::thread([&bg_copy, file, src = jd->bg.path, data = bg->data,
                                         n = bg->len] {
                    bg_copy.rc = out_copy_file(file, src, data, n);
                });
                w->file = nullptr;
            } catch (...) {
                bg_copy.rc = out_copy_file(file, jd->bg.path, bg->data, bg->len);
            }
            if (bg_copy.rc != 0) {
                job_fail_output(r, file, out_name);
                return job_step::failed;
            }
            w->o.base = bg->len;
        } else {
            buf_bytes(&w->o.b, bg->data, static_cast<uint64_t>(bg->len));
        }
        if (bg->data[bg->len - 1] != '\n' && bg->data[bg->len - 1] != '\r')
            buf_byte(&w->o.b, '\n');
    }
    // an encrypted background's protection is kept: what is written from here
    // on is encrypted with its key (a background opened for an output without
    // protection was read through a copy without encryption, and has no crypt)
    const doc_crypt* crypt = bg->crypt;
    if (crypt) {
        const pdf_val* tv = val_get(&trailer, "Encrypt");
        // the object that holds it must be the dictionary the key was made
        // from: a damaged file may define its number again as something else
        const obj_entry* ee = crypt->encrypt_num > 0 ? doc_find(bg, crypt->encrypt_num) : nullptr;
        const bool held = crypt_holds_dict(bg, ee) != 0;
        if (crypt->encrypt_num > 0 ? !held : !(tv && tv->kind == val_dict)) {
            job_fail(r, 0,
                     "the /Encrypt dictionary of %s cannot be written again: give --decrypt to "
                     "write the output unprotected",
                     names[0]);
            return job_step::failed;
        }
        obj_writer_encrypt(w, crypt);
    }
    // an increment rewrites an object with its number; its generation must be 0
    auto rewritable = [&](int64_t num) {
        const obj_entry* e = doc_find(bg, num);
        if (!inc || !e || e->gen == 0)
            return true;
        job_fail(r, 0,
                 "cannot append an incremental update to %s: object %ld, which it changes, has "
                 "generation %ld",
                 names[0], static_cast<long>(num), static_cast<long>(e->gen));
        return false;
    };
    // numbers planned before the walk: the foreground's forms and copies,
    // the merge pages and their contents, a new catalog
    const int64_t fg_forms = obj_writer_nums(w, nfg_used);
    st.fg_map.first_new = obj_writer_nums(w, st.fg_map.old_nums.count);
    const int64_t extra_first = obj_writer_nums(w, 2 * extra);
    const int64_t new_catalog = catalog < 0 ? obj_writer_num(w) : -1;
    if (fg_forms < 0 || st.fg_map.first_new < 0 || extra_first < 0 ||
        (catalog < 0 && new_catalog < 0) ||
        idx_init(&st.fg_index, static_cast<uint64_t>(st.fg_map.old_nums.count) + 1) != 0 ||
        idx_init(&st.res_index, static_cast<uint64_t>(nb) + 1) != 0) {
        job_fail_memory(r, "numbering the new objects");
        return job_step::failed;
    }
    for (int64_t k = 0; k < st.fg_map.old_nums.count; ++k)
        idx_put(&st.fg_index, st.fg_map.old_nums.items[k],
                static_cast<int32_t>(renumber_at(&st.fg_map, k)));
    if (layered && layers_begin(&st.ls, w, r) != 0)
        return job_step::failed;
    const bool join_oc = fg_oc && fg_oc->kind == val_dict && fg_has_groups(fg, fg_oc, &st.fg_index);
    st.res.reset(heap_array<new_res>(static_cast<uint64_t>(nb) + 2));
    if (!st.res) {
        job_fail_memory(r, "planning the new resources");
        return job_step::failed;
    }

    const bool translucent = opacity < opaque_from || (placed && st.ls.place.blend != 0);
    char op[32];
    fmt_f(op, sizeof op, opacity);
    const char* artifact = jd->mode == 1
                               ? "/Artifact << /Type /Pagination /Subtype /Background >> BDC\n"
                               : "/Artifact << /Type /Pagination /Subtype /Watermark >> BDC\n";
    buf_owner text, pre, post, packed, scratch;
    text_memo pre_memo{}, post_memo{}, res_memo{};
    res_sources res_src{};
    layer_memo fg_layer{};
    deflater_owner z;
    int64_t last_pre_num = -1, last_post_num = -1;
    const int64_t pages_root = bg->pages_root;
    const pdf_obj* root_obj = pages_root > 0 ? obj_fetch(bg, pages_root) : nullptr;
    // (the reader may take the root for a page where the model reads no
    // /Type /Page in it: '<< /A R >> /Type /Page >>')
    bool root_is_page = false;
    for (int64_t p = 0; p < b && !root_is_page; ++p)
        root_is_page = bg->pages.items[p].num == pages_root;
    // (and a damaged catalog whose text runs on into a page-tree node's may
    // be walked as the root itself: '1 0 obj << /Type /Catalog ... >> endo
    // 2 0 obj << /Type /Pages /Kids [...] ...')
    const bool root_is_catalog = catalog > 0 && pages_root == catalog;
    const bool root_is_node = !root_is_page && !root_is_catalog && root_obj &&
                              root_obj->v.kind == val_dict &&
                              !val_is_name(val_get(&root_obj->v, "Type"), "Page");
    // a root that cannot stay the root gets a new one over it: over the
    // catalog's walked kids, or over a page and the merge pages
    const int64_t new_root =
        root_is_catalog || (root_is_page && extra > 0) ? obj_writer_num(w) : -1;
    const int64_t tree_root = new_root > 0 ? new_root : pages_root;
    if ((root_is_catalog || (root_is_page && extra > 0)) && new_root < 0) {
        job_fail_memory(r, "numbering the new objects");
        return job_step::failed;
    }
    if (extra > 0 && !root_is_node && new_root < 0)
        job_warn(r, 0, "the page tree's root cannot be read: the %ld merge page%s past the "
                       "last are left out",
                 static_cast<long>(extra), extra == 1 ? "" : "s");
    // the /Parent a page is written with when the new root holds it; -1: its own
    auto new_parent = [&](const page_entry* pg) {
        return new_root > 0 && (pg->num == pages_root || pg->parent_num == pages_root)
                   ? new_root
                   : int64_t(-1);
    };

    // the merge pages' objects, where the foreground's links may lead
    for (int64_t j = 0; j < extra; ++j)
        link_targets_name(&st.targets, nb + j, extra_first + 2 * j);
    buf_owner link_text, link_refs;

    // 1 when the catalog's value o, as the model reads it, names another
    // page tree than the one the reader walked
    auto pages_ref_differs = [&](const pdf_obj* o) {
        const pdf_val* pv = val_get(&o->v, "Pages");
        return tree_root > 0 && !(pv && pv->kind == val_ref && pv->num == tree_root);
    };
    // 1 when node num's value o, as the model reads it, is no /Pages
    // dictionary or names other kids than the walk read
    auto node_differs = [&](int64_t num, const pdf_obj* o) {
        if (!val_is_name(val_get(&o->v, "Type"), "Pages"))
            return true;
        int64_t* kids = nullptr;
        const int64_t nk = node_kids(bg, num, &kids);
        const bool differ = nk >= 0 && kids_differ(bg, &o->v, kids, nk);
        std::free(kids);
        return differ;
    };
    for (int64_t num = 1; num <= bg->max_num; ++num) {
        // an increment held in memory goes to the file once it grows large
        if (w->o.b.len > writer_hold_max && copy_done() != job_step::ok)
            return job_step::failed;
        if (!st.reach.get()[num] || (crypt && num == crypt->encrypt_num))
            continue;  // the /Encrypt dictionary is written on its own, after the rest
        const pdf_obj* o = obj_fetch(bg, num);
        if (!o) {
            job_fail_memory(r, "reading the background's objects");
            return job_step::failed;
        }
        // a page, stamped (slot) or not (its index in the pages)
        const int32_t slot = idx_get(&st.page_slot, num);
        const int32_t pidx = slot >= 0 ? static_cast<int32_t>(st.stamps.get()[slot].bg_page)
                                       : idx_get(&st.page_index, num);
        // a page the reader found is written even where the model cannot
        // read its text at all ('> /Type /Page ... >>'): the tree names it
        if (o->state != 1 && pidx < 0)
            continue;
        if (pidx >= 0 && !o->is_stream) {
            const stamp_page sp = slot >= 0 ? st.stamps.get()[slot] : stamp_page{pidx, -1};
            const page_entry* bgp = &bg->pages.items[pidx];
            const page_entry* fgp = sp.fg_page >= 0 ? &fg->pages.items[sp.fg_page] : nullptr;
            // a page whose text the model cannot read as a dictionary is
            // written as one without entries, but for the box the reader found
            static const pdf_val no_entries = {val_dict, 0, 0, {0}, {nullptr}, {0}};
            const pdf_val* pd = o->v.kind == val_dict ? &o->v : &no_entries;
            auto put_found_box = [&](buf* out) {
                if (pd != &no_entries)
                    return;
                buf_str(out, " /MediaBox [");
                buf_num(out, bgp->box_x);
                buf_byte(out, ' ');
                buf_num(out, bgp->box_y);
                buf_byte(out, ' ');
                buf_num(out, bgp->box_x + bgp->box_w);
                buf_byte(out, ' ');
                buf_num(out, bgp->box_y + bgp->box_h);
                buf_byte(out, ']');
            };
            if (fgp && !rewritable(num))
                return job_step::failed;
            if (fgp) {
                // the resources dictionary for this page and form
                int64_t rkey;
                const pdf_val* rd = page_resources(bg, num, pd, &rkey);
                const int64_t form = st.fg_form.get()[sp.fg_page];
                const int64_t key = rkey * res_key_forms + form;
                // the page's own text form, when the text differs from page to page
                int64_t tform = -1;
                if (layered && layers_form(&st.ls, w, slot, &tform, r) != 0)
                    return job_step::failed;
                const bool own_res = layered && st.ls.per_page;
                int32_t ri = own_res ? -1 : idx_get(&st.res_index, key);
                if (ri < 0 && own_res) {
                    ri = static_cast<int32_t>(nb);  // the last entry, made again per page
                } else if (ri < 0) {
                    ri = static_cast<int32_t>(st.nres++);
                    idx_put(&st.res_index, key, ri);
                }
                // a dictionary that reads as one made already for the same form
                const int32_t same = own_res || layered || st.res.get()[ri].num != 0
                                         ? -1
                                         : res_same(&res_src, &res_memo, rd, form);
                if (same >= 0)
                    st.res.get()[ri] = st.res.get()[same];
                if (own_res || st.res.get()[ri].num == 0) {
                    new_res* nr = &st.res.get()[ri];
                    const pdf_val* xo = val_resolve(bg, val_get(rd, "XObject"));
                    const pdf_val* gs = val_resolve(bg, val_get(rd, "ExtGState"));
                    free_name(xo, "Fg", nr->xname, sizeof nr->xname);
                    free_name(gs, "GSovl", nr->gsname, sizeof nr->gsname);
                    free_name(xo, "VxText", nr->tname, sizeof nr->tname);
                    free_name(xo, "VxImage", nr->iname, sizeof nr->iname);
                    free_name(gs, "VxLayer", nr->lgname, sizeof nr->lgname);
                    const bool layer_gs = layered && layers_need_gs(&st.ls);
                    static const char* const skip[] = {"XObject", "ExtGState"};
                    text.b.len = 0;
                    buf_str(&text.b, "<<");
                    put_entries(&text.b, rd, skip, translucent || layer_gs ? 2 : 1, kg);
                    buf_str(&text.b, " /XObject <<");
                    put_entries(&text.b, xo, nullptr, 0, kg);
                    if (!fg_absent) {
                        buf_str(&text.b, " /");
                        buf_str(&text.b, nr->xname);
                        buf_byte(&text.b, ' ');
                        buf_int(&text.b, fg_forms + form);
                        buf_str(&text.b, " 0 R");
                    }
                    if (tform > 0) {
                        buf_str(&text.b, " /");
                        buf_str(&text.b, nr->tname);
                        buf_byte(&text.b, ' ');
                        buf_int(&text.b, tform);
                        buf_str(&text.b, " 0 R");
                    }
                    if (layered && st.ls.has_image) {
                        buf_str(&text.b, " /");
                        buf_str(&text.b, nr->iname);
                        buf_byte(&text.b, ' ');
                        buf_int(&text.b, st.ls.image.first_num);
                        buf_str(&text.b, " 0 R");
                    }
                    buf_str(&text.b, " >>");
                    if (translucent || layer_gs) {
                        buf_str(&text.b, " /ExtGState <<");
                        put_entries(&text.b, gs, nullptr, 0, kg);
                    }
                    if (translucent) {
                        buf_str(&text.b, " /");
                        buf_str(&text.b, nr->gsname);
                        buf_byte(&text.b, ' ');
                        if (placed) {
                            layers_gs_dict(&st.ls, &text.b);
                        } else {
                            buf_str(&text.b, "<< /Type /ExtGState /ca ");
                            buf_str(&text.b, op);
                            buf_str(&text.b, " /CA ");
                            buf_str(&text.b, op);
                            buf_str(&text.b, " >>");
                        }
                    }
                    if (layer_gs) {
                        buf_str(&text.b, " /");
                        buf_str(&text.b, nr->lgname);
                        buf_byte(&text.b, ' ');
                        layers_gs_dict(&st.ls, &text.b);
                    }
                    if (translucent || layer_gs)
                        buf_str(&text.b, " >>");
                    buf_str(&text.b, " >>");
                    // pages with resources of their own that read alike share
                    // one new dictionary
                    nr->num = own_res ? -1 : memo_find(&res_memo, &text.b);
                    if (nr->num < 0) {
                        nr->num = obj_writer_num(w);
                        if (nr->num < 0 || text.b.failed) {
                            job_fail_memory(r, "writing a page's resources");
                            return job_step::failed;
                        }
                        obj_writer_text(w, nr->num, text.b.data,
                                        static_cast<int64_t>(text.b.len));
                        if (!own_res) {
                            const int32_t k = res_memo.next;
                            res_src.rd[k] = rd;
                            res_src.form[k] = form;
                            res_src.ri[k] = ri;
                            memo_add(&res_memo, &text.b, nr->num);
                        }
                    }
                }
                const new_res* nr = &st.res.get()[ri];

                // the balance of the page's own content
                int64_t nitems;
                const pdf_val* items = contents_items(bg, val_get(pd, "Contents"), &nitems);
                int64_t depth = 0, under = 0;
                for (int64_t k = 0; k < nitems; ++k) {
                    if (items[k].kind != val_ref)
                        continue;
                    int64_t net, low;
                    undecoded += stream_balance(bg, &st, items[k].num, &scratch.b, &net, &low);
                    const int64_t u = -(depth + low) > 0 ? -(depth + low) : 0;
                    depth += net + u;
                    under += u;
                }

                // the foreground's layer, in the page's own space
                page_layout lay;
                const pdf_obj* fo = obj_fetch(fg, fgp->num);
                const double unit = user_unit(fg, fo ? &fo->v : nullptr) / user_unit(bg, pd);
                if (slot >= 0 && st.layouts && st.layouts.get()[slot].count > 0)
                    lay = st.layouts.get()[slot];
                else
                    plan_page(bgp, sp.bg_page, fgp, sp.fg_page, jd->mode, opacity, jd->fit, unit,
                              true, &lay);
                page_layer fl{};
                for (int32_t k = 0; k < lay.count; ++k)
                    if (lay.layers[k].kind == layer_fg_page)
                        fl = lay.layers[k];
                fl.name = nr->xname;
                text.b.len = 0;
                if (tagged)
                    buf_str(&text.b, artifact);
                if (fg_absent) {
                    // a text or image stamp alone: its layers only
                } else if (placed) {
                    if (draw_fg_placed(&st.ls, bgp, fgp, unit, nr->xname,
                                       translucent ? nr->gsname : nullptr, &text.b, r) != 0)
                        return job_step::failed;
                } else {
                    draw_layer_memo(&text.b, &fg_layer, &fl, nr->gsname);
                }
                if (layered && layers_draw(&st.ls, bgp, nr->tname, nr->iname,
                                           layers_need_gs(&st.ls) ? nr->lgname : nullptr,
                                           &text.b, r) != 0)
                    return job_step::failed;
                if (tagged)
                    buf_str(&text.b, "EMC\n");
                pre.b.len = post.b.len = 0;
                if (jd->mode == 1)
                    buf_bytes(&pre.b, text.b.data, text.b.len);
                for (int64_t k = 0; k <= under; ++k)
                    buf_str(&pre.b, "q\n");
                for (int64_t k = 0; k <= depth; ++k)
                    buf_str(&post.b, "Q\n");
                if (jd->mode != 1)
                    buf_bytes(&post.b, text.b.data, text.b.len);
                // pages mostly need the same two streams: written once
                last_pre_num = shared_content(w, &pre_memo, &pre.b, jd->compress, &z.v, &packed.b);
                last_post_num =
                    shared_content(w, &post_memo, &post.b, jd->compress, &z.v, &packed.b);
                // the foreground's links, after the page's own annotations
                link_refs.b.len = 0;
                if (jd->links && !fg_absent)
                    links_put_document(w, &st.fg_links, st.fg_form.get()[sp.fg_page],
                                       &st.targets, slot, &link_text.b, &link_refs.b);
                static const char* const skip[] = {"Contents", "Resources", "Annots"};
                text.b.len = 0;
                buf_str(&text.b, "<<");
                put_page_entries(&text.b, pd, bgp, skip, link_refs.b.len > 0 ? 3 : 2, kg,
                                 new_parent(bgp));
                put_found_box(&text.b);
                if (link_refs.b.len > 0) {
                    buf_str(&text.b, " /Annots [");
                    put_items(&text.b, val_resolve(bg, val_get(pd, "Annots")), kg);
                    buf_bytes(&text.b, link_refs.b.data, link_refs.b.len);
                    buf_str(&text.b, " ]");
                }
                buf_str(&text.b, " /Contents [");
                buf_int(&text.b, last_pre_num);
                buf_str(&text.b, " 0 R");
                for (int64_t k = 0; k < nitems; ++k) {
                    buf_byte(&text.b, ' ');
                    val_write(&text.b, &items[k], nullptr, kg);
                }
                buf_byte(&text.b, ' ');
                buf_int(&text.b, last_post_num);
                buf_str(&text.b, " 0 R] /Resources ");
                buf_int(&text.b, nr->num);
                buf_str(&text.b, " 0 R >>");
                obj_writer_text(w, num, text.b.data, static_cast<int64_t>(text.b.len));
            } else if ((!inc && page_keys_missing(pd, bgp)) || new_parent(bgp) > 0) {
                if (!rewritable(num))
                    return job_step::failed;
                text.b.len = 0;
                buf_str(&text.b, "<<");
                put_page_entries(&text.b, pd, bgp, nullptr, 0, kg, new_parent(bgp));
                put_found_box(&text.b);
                buf_str(&text.b, " >>");
                obj_writer_text(w, num, text.b.data, static_cast<int64_t>(text.b.len));
            } else if (!inc) {
                obj_writer_kept_val(w, bg, num, o);
            }
        } else if (num == pages_root && extra > 0 && root_is_node) {
            if (!rewritable(num))
                return job_step::failed;
            // (a root the model reads without its /Type gets it)
            text.b.len = 0;
            put_node_head(&text.b, &o->v, true, kg);
            buf_str(&text.b, " /Kids [");
            int64_t* kids = nullptr;
            const int64_t nk = node_kids(bg, num, &kids);
            if (nk >= 0 && kids_differ(bg, &o->v, kids, nk))
                put_kid_refs(&text.b, bg, kids, nk, st.reach.get(), kg);
            else
                put_items(&text.b, val_resolve(bg, val_get(&o->v, "Kids")), kg);
            std::free(kids);
            end_root(w, &text.b, num, extra_first, extra, b + extra);
        } else if (!inc && walked[num] && num != catalog && !o->is_stream &&
                   node_differs(num, o)) {
            // a node whose dictionary the model reads otherwise than the walk
            text.b.len = 0;
            put_node_head(&text.b, &o->v, false, kg);
            buf_str(&text.b, " /Kids [");
            int64_t* kids = nullptr;
            const int64_t nk = node_kids(bg, num, &kids);
            put_kid_refs(&text.b, bg, kids, nk, st.reach.get(), kg);
            std::free(kids);
            buf_str(&text.b, " ] >>");
            obj_writer_text(w, num, text.b.data, static_cast<int64_t>(text.b.len));
        } else if (num == catalog &&
                   (join_oc || new_root > 0 || (!inc && pages_ref_differs(o)))) {
            if (!rewritable(num))
                return job_step::failed;
            // the page tree the reader walked, where the model reads /Pages
            // otherwise ('/Pages 2<junk> 0 R'), or the new root over it
            const bool fix_pages = new_root > 0 || (!inc && pages_ref_differs(o));
            const char* skip[2];
            int nskip = 0;
            if (join_oc)
                skip[nskip++] = "OCProperties";
            if (fix_pages)
                skip[nskip++] = "Pages";
            text.b.len = 0;
            buf_str(&text.b, "<<");
            put_entries(&text.b, &o->v, skip, nskip, kg);
            if (fix_pages) {
                buf_str(&text.b, " /Pages ");
                buf_int(&text.b, tree_root);
                buf_str(&text.b, " 0 R");
            }
            if (join_oc) {
                buf_str(&text.b, " /OCProperties ");
                const pdf_val* bg_oc = val_resolve(bg, val_get(&o->v, "OCProperties"));
                put_oc_properties(&text.b, bg, bg_oc->kind == val_dict ? bg_oc : nullptr, fg,
                                  fg_oc, &st.fg_index, kg);
            }
            buf_str(&text.b, " >>");
            obj_writer_text(w, num, text.b.data, static_cast<int64_t>(text.b.len));
        } else if (inc) {
            // unchanged: the file's own bytes hold it
        } else if (o->is_stream) {
            obj_writer_kept_stream(w, bg, num, o);
        } else {
            obj_writer_kept_val(w, bg, num, o);
        }
        if (w->write_failed)
            break;
    }
    balance_finish(&bal, &undecoded);
    // a strict job that fails for it names the stream (strict_undecodable)
    const int64_t bg_undecoded_warning = undecoded > 0 ? r->warning_count : -1;
    if (undecoded > 0)
        job_warn(r, 0,
                 "%ld content stream%s could not be decoded: the save and restore around %s "
                 "take %s for balanced",
                 static_cast<long>(undecoded), undecoded == 1 ? "" : "s",
                 undecoded == 1 ? "its page" : "their pages", undecoded == 1 ? "it" : "them");

    // the merge pages past the background's last
    for (int64_t j = 0; j < extra && (root_is_node || new_root > 0) && !w->write_failed; ++j) {
        const int64_t fp = fg_sel[nb + j];
        const page_entry* fgp = &fg->pages.items[fp];
        page_layout lay;
        if (st.layouts && st.layouts.get()[nb + j].count > 0)
            lay = st.layouts.get()[nb + j];
        else
            plan_page(nullptr, -1, fgp, fp, jd->mode, opacity, jd->fit, 1, false, &lay);
        text.b.len = 0;
        draw_layers(&text.b, &lay);
        put_content(w, extra_first + 2 * j + 1, &text.b, jd->compress, &z.v, &packed.b);
        text.b.len = 0;
        buf_str(&text.b, "<< /Type /Page /Parent ");
        buf_int(&text.b, tree_root);
        buf_str(&text.b, " 0 R /MediaBox [0 0 ");
        buf_num(&text.b, lay.w);
        buf_byte(&text.b, ' ');
        buf_num(&text.b, lay.h);
        buf_str(&text.b, "] /Contents ");
        buf_int(&text.b, extra_first + 2 * j + 1);
        buf_str(&text.b, " 0 R /Resources << /XObject << /Fg ");
        buf_int(&text.b, fg_forms + st.fg_form.get()[fp]);
        buf_str(&text.b, " 0 R >>");
        if (translucent) {
            buf_str(&text.b, " /ExtGState << /GSovl << /Type /ExtGState /ca ");
            buf_str(&text.b, op);
            buf_str(&text.b, " /CA ");
            buf_str(&text.b, op);
            buf_str(&text.b, " >> >>");
        }
        buf_str(&text.b, " >>");
        link_refs.b.len = 0;
        if (jd->links)
            links_put_document(w, &st.fg_links, st.fg_form.get()[fp], &st.targets, nb + j,
                               &link_text.b, &link_refs.b);
        if (link_refs.b.len > 0) {
            buf_str(&text.b, " /Annots [");
            buf_bytes(&text.b, link_refs.b.data, link_refs.b.len);
            buf_str(&text.b, " ]");
        }
        buf_str(&text.b, " >>");
        obj_writer_text(w, extra_first + 2 * j, text.b.data, static_cast<int64_t>(text.b.len));
    }

    // the foreground's forms and the objects they reach
    int64_t fg_bad_num = -1, fg_bad_page = -1, fg_undecoded_warning = -1;
    {
        form_work work{};
        work.memo = &st.fg_memo;
        work.compress = jd->compress;
        for (int64_t k = 0; k < nfg_used && !w->write_failed; ++k) {
            const int64_t p = st.fg_used.get()[k];
            const page_entry* pg = &fg->pages.items[p];
            const page_annots* pa = keep ? &st.fg_annots.pages[k] : nullptr;
            const annot_draw* draws = pa ? st.fg_annots.draws + pa->first_draw : nullptr;
            const int64_t ndraws = pa ? pa->ndraws : 0;
            const ahead_form* made = ahead.a ? ahead_next(ahead.a) : nullptr;
            bool failed = obj_writer_room(w) != 0;
            if (!failed && made && made->rc == 0) {
                for (int64_t q = 0; q < made->nfailed && !failed; ++q)
                    failed = renumber_add(&work.failed, made->failed[q]) != 0;
                failed = failed || put_form_xobject(fg, doc_find(fg, pg->num), pg, &st.fg_map,
                                                    made->c, draws, ndraws, &work, &w->o,
                                                    fg_forms + k) != 0;
            } else if (!failed) {
                failed = build_form_xobject(fg, doc_find(fg, pg->num), pg, &st.fg_map, &work,
                                            &w->o, fg_forms + k, draws, ndraws) != 0;
            }
            if (failed || w->o.b.failed) {
                form_work_free(&work);
                // making a form fails only for want of memory
                job_fail_as(r, fault_memory, 0,
                            "out of memory while making the form of foreground page %ld",
                            static_cast<long>(p + 1));
                return job_step::failed;
            }
            if (fg_bad_page < 0 && work.failed.old_nums.count > 0)
                fg_bad_page = p;
            obj_writer_drain(w, false);
        }
        const int64_t bad = work.failed.old_nums.count;
        fg_bad_num = bad > 0 ? work.failed.old_nums.items[0] : -1;
        form_work_free(&work);
        fg_undecoded_warning = bad > 0 ? r->warning_count : -1;
        if (bad > 0)
            job_warn(r, 1,
                     "%ld content stream%s could not be decoded: the pages that use %s lack %s "
                     "content",
                     static_cast<long>(bad), bad == 1 ? "" : "s", bad == 1 ? "it" : "them",
                     bad == 1 ? "its" : "their");
    }
    for (int64_t k = 0; k < st.fg_map.old_nums.count && !w->write_failed; ++k) {
        const int64_t old = st.fg_map.old_nums.items[k];
        const char* add = annots_copy_keys(keep ? &st.fg_annots : nullptr, old);
        if (obj_writer_room(w) != 0)
            break;
        emit_resource_obj(fg, old, renumber_at(&st.fg_map, k), &st.fg_map, &w->o, &scratch.b, add);
        obj_writer_drain(w, false);
    }
    if (layered && !w->write_failed && layers_finish(&st.ls, w, r) != 0)
        return job_step::failed;
    if (new_root > 0 && !w->write_failed) {
        // the new root: the kids the walk read (the old root's, or the page
        // that was the root), then the merge pages
        text.b.len = 0;
        buf_str(&text.b, "<< /Type /Pages /Kids [");
        if (root_is_catalog) {
            int64_t* kids = nullptr;
            const int64_t nk = node_kids(bg, pages_root, &kids);
            put_kid_refs(&text.b, bg, kids, nk, st.reach.get(), kg);
            std::free(kids);
        } else {
            buf_byte(&text.b, ' ');
            buf_int(&text.b, pages_root);
            buf_str(&text.b, " 0 R");
        }
        end_root(w, &text.b, new_root, extra_first, extra, b + extra);
    }
    if (catalog < 0) {
        text.b.len = 0;
        buf_str(&text.b, "<< /Type /Catalog /Pages ");
        buf_int(&text.b, tree_root);
        buf_str(&text.b, " 0 R");
        if (join_oc) {
            buf_str(&text.b, " /OCProperties ");
            put_oc_properties(&text.b, bg, nullptr, fg, fg_oc, &st.fg_index, kg);
        }
        buf_str(&text.b, " >>");
        obj_writer_text(w, new_catalog, text.b.data, static_cast<int64_t>(text.b.len));
    }
    // what a file read through its cross-reference data was found to have
    // lost, now that every object the output holds has been looked up
    if (bg->xref_trusted)
        job_warn_lost(r, 0, bg);
    if (fg->xref_trusted)
        job_warn_lost(r, 1, fg);
    if (jd->strict && r->warning_count > 0) {
        if (bg_undecoded_warning == 0)
            strict_undecodable(dp, r);
        else if (fg_undecoded_warning == 0)
            job_fail_undecodable(r, names, 1, fg_bad_num, fg_bad_page,
                                 form_stream_result(fg, fg_bad_num));
        else
            job_fail_strict(r, names);
        return job_step::failed;
    }

    // the /Encrypt dictionary as it is (its strings are never encrypted), but
    // for an increment, whose file holds it already
    buf_owner enc_keys;
    if (crypt) {
        const pdf_val* tv = val_get(&trailer, "Encrypt");
        if (crypt->encrypt_num > 0) {
            // its bytes as stored: the security handler reads them as they are
            const obj_entry* ee = doc_find(bg, crypt->encrypt_num);
            const obj_view ev = ee ? view_obj(bg, ee) : obj_view{};
            if (!inc && ev.t && ev.end > ev.value)
                obj_writer_plain_text(w, crypt->encrypt_num, ev.t + ev.value, ev.end - ev.value);
            // an increment names the object its file holds, with its generation
            buf_str(&enc_keys.b, " /Encrypt ");
            buf_int(&enc_keys.b, crypt->encrypt_num);
            buf_byte(&enc_keys.b, ' ');
            buf_int(&enc_keys.b, inc && ee ? ee->gen : 0);
            buf_str(&enc_keys.b, " R");
        } else if (tv && tv->kind == val_dict) {
            buf_str(&enc_keys.b, " /Encrypt ");
            val_write(&enc_keys.b, tv);
        }
    }

    // the trailer: the first /ID kept, a new second one
    char id[33];
    new_id(bg, fg, jd, id);
    text.b.len = 0;
    if (enc_keys.b.len)
        buf_bytes(&text.b, enc_keys.b.data, enc_keys.b.len);
    buf_str(&text.b, " /Root ");
    buf_int(&text.b, catalog > 0 ? catalog : new_catalog);
    buf_str(&text.b, " 0 R");
    info_put_trailer(info, &text.b);
    const pdf_val* ids = val_get(&trailer, "ID");
    buf_str(&text.b, " /ID [");
    if (crypt) {
        // the one the key was made with (empty when the file had none)
        pdf_val first{};
        first.kind = val_string;
        first.hex = 1;
        first.bytes = crypt->p.id0;
        first.len = crypt->p.id0_len;
        val_write(&text.b, &first);
    } else if (ids && ids->kind == val_array && ids->count >= 1 &&
               ids->items[0].kind == val_string) {
        val_write(&text.b, &ids->items[0]);
    } else {
        buf_byte(&text.b, '<');
        buf_str(&text.b, id);
        buf_byte(&text.b, '>');
    }
    buf_str(&text.b, " <");
    buf_str(&text.b, id);
    buf_str(&text.b, ">]");
    if (copy_done() != job_step::ok)
        return job_step::failed;
    if (text.b.failed || obj_writer_finish(w, reinterpret_cast<const char*>(text.b.data),
                                           inc ? xref_at : -1) != 0 ||
        w->write_failed) {
        if (w->write_failed)
            job_fail_output(r, file, out_name);
        else
            job_fail_memory(r, "writing the output");
        return job_step::failed;
    }
    if (w->o.b.failed) {
        job_fail_memory(r, "writing the output");
        return job_step::failed;
    }
    if (!file) {
        buf_free(bytes);
        *bytes = w->o.b;
        w->o.b = buf{};
    }
    return job_step::ok;
}

}  // namespace vellix
