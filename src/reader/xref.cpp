// Trailer reading: for the scanning load the cross-reference data is read
// only for /Root, /Info and /Encrypt, and objects are found by scanning; a
// lazy load takes its table from the data itself when it is sound.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "reader/lex.h"
#include "reader/model.h"
#include "reader/phases.h"
#include "reader/view.h"
#include "support/buf.h"
#include "support/work.h"

namespace vellix {

constexpr int max_xref_stream_sections = 32;

// Reads the integer that follows, after whitespace bounded by end, the name
// whose '/' is at p, skip bytes on ('/Prev' is 5; /Root takes 6, its value's
// first byte stepped over unread); -1 when there is none.
static int64_t int_after(const doc* d, int64_t p, int64_t skip, int64_t end)
{
    int64_t q = skip_ws(d->data, p + skip, end);
    return parse_int_at(d->data, d->len, &q);
}

// A cross-reference stream section at pos; returns the /Prev position to go
// on with, or -1 to stop.
static int64_t read_xref_stream(doc* d, int64_t pos)
{
    const uint8_t* s = d->data;
    int64_t len = d->len;
    bool has_kw;
    int64_t dpos = skip_obj_header(s, pos, len, &has_kw);
    if (!has_kw)
        return -1;
    int64_t e = len;
    if (dpos < len && s[dpos] == '<') {
        int64_t k = dict_stream_kw(s, len, dpos);
        if (k > 0)
            e = k;
    }
    int64_t next = -1;
    int64_t n = find_name(s, len, dpos, e, "Prev");
    if (n >= 0) {
        int64_t v = int_after(d, n, 5, e);
        if (v >= 0 && v < len)
            next = v;
    }
    if (d->root_num < 0) {
        n = find_name(s, len, dpos, e, "Root");
        if (n >= 0) {
            int64_t v = int_after(d, n, 6, e);
            if (v >= 0)
                d->root_num = v;
        }
    }
    if (d->info_num <= 0) {
        n = find_name(s, len, dpos, e, "Info");
        if (n >= 0) {
            int64_t v = int_after(d, n, 6, e);
            if (v > 0)
                d->info_num = v;
        }
    }
    if (find_name(s, len, dpos, e, "Encrypt") >= 0) {
        // sections are read newest first: the first one counts
        if (!d->encrypted && dpos < len && s[dpos] == '<')
            d->encrypt_trailer = dpos;
        d->encrypted = 1;
    }
    return next;
}

// The answer of a forward search, remembered: a search from `from` that
// found `found` gives the same answer from every start up to `found`, so a
// run of searches from increasing starts reads each byte once.
struct search_memo {
    int64_t from;   // start of the last search; -1 before the first
    int64_t found;  // its answer; -1 for none
};

template <class F>
static int64_t memo_search(search_memo* m, int64_t start, F search)
{
    if (m->from < 0 || start < m->from || (m->found >= 0 && start > m->found)) {
        m->from = start;
        m->found = search(start);
    }
    return m->found;
}

// The trailers after a classic section that starts at the "xref" at pos.
// Each trailer's keys are searched up to the next "startxref"; the searches
// run to the end of the file and are remembered, so that a file of many
// trailers without a "startxref" after them is still read in one pass.
static void read_classic_trailers(doc* d, int64_t pos)
{
    const uint8_t* s = d->data;
    int64_t len = d->len;
    search_memo next_sx{-1, -1}, next_root{-1, -1}, next_enc{-1, -1}, next_info{-1, -1};
    // a newer cross-reference stream that named /Encrypt has given its dictionary
    bool enc_known = d->encrypted;
    for (int64_t t = find_kw(s, len, pos + 4, "trailer"); t >= 0;
         t = find_kw(s, len, t + 1, "trailer")) {
        int64_t p = skip_ws(s, t + 7, len);
        if (p >= len)
            continue;
        int64_t w = memo_search(&next_sx, p,
                                [&](int64_t x) { return find_kw(s, len, x, "startxref"); });
        if (w < 0)
            w = len;
        if (p >= w || s[p] != '<')
            continue;
        // the first /Root with a usable number; one that names a negative
        // number is passed over ('/Root -3 0 R /Root 6 0 R' gives 6)
        int64_t n = memo_search(&next_root, p, [&](int64_t x) {
            for (int64_t k = find_name(s, len, x, len, "Root"); k >= 0;
                 k = find_name(s, len, k + 1, len, "Root"))
                if (int_after(d, k, 6, len) >= 0)
                    return k;
            return int64_t(-1);
        });
        if (n >= 0 && n + 5 <= w) {
            int64_t v = int_after(d, n, 6, w);
            if (v >= 0)
                d->root_num = v;
        }
        // /Info as /Root: the first usable one of each trailer, the last trailer's kept
        int64_t in = memo_search(&next_info, p, [&](int64_t x) {
            for (int64_t k = find_name(s, len, x, len, "Info"); k >= 0;
                 k = find_name(s, len, k + 1, len, "Info"))
                if (int_after(d, k, 6, len) > 0)
                    return k;
            return int64_t(-1);
        });
        if (in >= 0 && in + 5 <= w) {
            int64_t v = int_after(d, in, 6, w);
            if (v > 0)
                d->info_num = v;
        }
        int64_t e = memo_search(&next_enc, p,
                                [&](int64_t x) { return find_name(s, len, x, len, "Encrypt"); });
        if (e >= 0 && e + 8 <= w) {
            d->encrypted = 1;
            if (!enc_known)
                d->encrypt_trailer = p;  // the last trailer's, as for /Root
        }
    }
}

void read_trailer(doc* d)
{
    const uint8_t* s = d->data;
    int64_t len = d->len;
    int64_t last = -1;
    for (int64_t k = find_kw(s, len, 0, "startxref"); k >= 0; k = find_kw(s, len, k + 9, "startxref"))
        last = k;
    if (last < 0)
        return;
    int64_t q = last + 9;
    int64_t pos = parse_int_at(s, len, &q);
    if (pos < 0 || pos >= len)
        return;
    int visited = 0;
    while (pos >= 0 && pos < len && visited < max_xref_stream_sections) {
        pos = skip_ws(s, pos, len);
        if (pos >= len)
            return;
        if (kw_at(s, pos, len, "xref")) {
            read_classic_trailers(d, pos);
            return;
        }
        if (!is_digit_b(s[pos]))
            return;
        ++visited;
        pos = read_xref_stream(d, pos);
    }
}

// ---- the table from the cross-reference data (a lazy load) ----

// Sections followed at most from the last startxref: tables, streams, and
// the streams that hybrid tables name.
constexpr int max_chain_sections = 64;

// One entry of a section as written.
struct xref_row {
    int64_t num;      // the object number
    int64_t f1;       // type 1: the offset; type 2: the object stream's number
    int64_t f2;       // type 1: the generation; type 2: the index in the stream
    int32_t type;     // 0 free, 1 in the file, 2 in an object stream
    int32_t section;  // the section's place in the chain, newest 0; a hybrid table and
                      // the stream it names share one
    int32_t hidden;   // 1 for a row of the stream a hybrid table names (/XRefStm)
};

// The rows of every section, newest first, and what the chain tells.
struct xref_chain {
    xref_row* rows;          // owned
    int64_t count;
    int64_t cap;
    int64_t sections[max_chain_sections];  // where each section starts (its "xref" or
                                           // its stream's header)
    int32_t nsections;
    int32_t failed;          // 1 once memory ran short
};

static void chain_push(xref_chain* c, const xref_row& r)
{
    if (c->failed)
        return;
    if (c->count == c->cap) {
        const int64_t want = c->cap ? 2 * c->cap : 1024;
        void* p = std::realloc(c->rows, static_cast<size_t>(want) * sizeof(xref_row));
        if (!p) {
            c->failed = 1;
            return;
        }
        c->rows = static_cast<xref_row*>(p);
        c->cap = want;
    }
    c->rows[c->count++] = r;
}

// The trailer's keys the document keeps, from a section's dictionary at
// dict_pos (its "<<"); sections come newest first, so the first that names
// each counts.
static void take_trailer_keys(doc* d, const pdf_val* t, int64_t dict_pos)
{
    const pdf_val* root = val_get(t, "Root");
    if (d->root_num < 0 && root && root->kind == val_ref && root->num >= 0)
        d->root_num = root->num;
    const pdf_val* info = val_get(t, "Info");
    if (d->info_num <= 0 && info && info->kind == val_ref && info->num > 0)
        d->info_num = info->num;
    if (val_get(t, "Encrypt")) {
        if (!d->encrypted)
            d->encrypt_trailer = dict_pos;
        d->encrypted = 1;
    }
}

// The entry of a classic table at p as the format has it, ten digits of
// offset, a space, five of generation and a space ('0000012345 00000 n'):
// true with *off and *gen; false for any other text (read then as numbers).
static bool fixed_entry_at(const uint8_t* s, int64_t len, int64_t p, int64_t* off, int64_t* gen)
{
    if (len - p < 18 || s[p + 10] != ' ' || s[p + 16] != ' ')
        return false;
    int64_t o = 0, g = 0;
    for (int64_t k = 0; k < 10; ++k) {
        if (!is_digit_b(s[p + k]))
            return false;
        o = o * 10 + (s[p + k] - '0');
    }
    for (int64_t k = 11; k < 16; ++k) {
        if (!is_digit_b(s[p + k]))
            return false;
        g = g * 10 + (s[p + k] - '0');
    }
    *off = o;
    *gen = g;
    return true;
}

// Reads the classic section whose "xref" keyword is at pos into c, its
// trailer dictionary into *trailer and the position of its "<<" into
// *dict_pos.  false when a subsection or the trailer does not read.
static bool read_table_section(doc* d, int64_t pos, int32_t section, xref_chain* c,
                               pdf_val* trailer, int64_t* dict_pos)
{
    const uint8_t* s = d->data;
    const int64_t len = d->len;
    int64_t p = pos + 4;
    for (;;) {
        p = skip_ws(s, p, len);
        if (kw_at(s, p, len, "trailer"))
            break;
        const int64_t first = parse_int_at(s, len, &p);
        const int64_t count = parse_int_at(s, len, &p);
        // an entry takes 18 bytes at least: '0000000009 00000 n'
        if (first < 0 || count < 0 || count > (len - p) / 18 + 1)
            return false;
        for (int64_t k = 0; k < count; ++k) {
            int64_t off, gen;
            p = skip_ws(s, p, len);
            if (!fixed_entry_at(s, len, p, &off, &gen)) {
                // not as written by the book: read number by number
                off = parse_int_at(s, len, &p);
                gen = parse_int_at(s, len, &p);
                p = skip_ws(s, p, len);
            } else {
                p += 17;
            }
            if (off < 0 || gen < 0 || p >= len || (s[p] != 'n' && s[p] != 'f'))
                return false;
            chain_push(c, xref_row{first + k, off, gen, s[p] == 'n' ? 1 : 0, section, 0});
            ++p;
        }
    }
    *dict_pos = skip_ws_comments(s, p + 7, len);
    return parse_val(s, p + 7, len, &d->values, trailer) >= 0 && trailer->kind == val_dict;
}

// Reads the cross-reference stream whose object header is at pos into c
// (hidden: the stream of a hybrid table), its dictionary into *trailer and
// the position of its "<<" into *dict_pos.  false when it does not read: no
// header, no /Type /XRef, a /Length that is not a direct number the data
// bears out, data that does not decode, or rows that do not fit /W, /Index
// and /Size.
static bool read_stream_section(doc* d, int64_t pos, int32_t section, int32_t hidden,
                                xref_chain* c, pdf_val* trailer, int64_t* dict_pos)
{
    const uint8_t* s = d->data;
    const int64_t len = d->len;
    if (pos < 0 || pos >= len || !is_digit_b(s[pos]))
        return false;
    int64_t q = pos;
    const int64_t num = parse_int_at(s, len, &q);
    const int64_t gen = parse_int_at(s, len, &q);
    q = skip_ws(s, q, len);
    if (num < 1 || gen < 0 || !kw_at(s, q, len, "obj"))
        return false;
    const int64_t dp = skip_ws_comments(s, q + 3, len);
    *dict_pos = dp;
    const int64_t de = parse_val(s, dp, len, &d->values, trailer);
    if (de < 0 || trailer->kind != val_dict || !val_is_name(val_get(trailer, "Type"), "XRef"))
        return false;
    const int64_t kw = skip_ws(s, de, len);
    const pdf_val* lv = val_get(trailer, "Length");
    if (!kw_at(s, kw, len, "stream") || !lv || lv->kind != val_int || lv->num < 0)
        return false;
    // the data starts after the keyword's line end ('stream\r\n' or 'stream\n')
    int64_t ds = kw + 6;
    if (ds < len && s[ds] == '\r')
        ++ds;
    if (ds < len && s[ds] == '\n')
        ++ds;
    if (lv->num > len - ds)
        return false;
    const int64_t ee = skip_ws(s, ds + lv->num, len);
    if (!kw_at(s, ee, len, "endstream"))
        return false;
    buf_owner rows;
    const int rc = decode_stream(d, s + dp, kw - dp, s + ds, lv->num, &rows.b,
                                 uint64_t(1) << 30);
    const uint8_t* r = rc == dec_ok ? rows.b.data : (rc == dec_none ? s + ds : nullptr);
    const int64_t n = rc == dec_ok ? static_cast<int64_t>(rows.b.len) : lv->num;
    const pdf_val* wv = val_get(trailer, "W");
    if (!r || !wv || wv->kind != val_array || wv->count != 3)
        return false;
    int64_t w[3];
    for (int k = 0; k < 3; ++k) {
        w[k] = wv->items[k].kind == val_int ? wv->items[k].num : -1;
        if (w[k] < 0 || w[k] > 8)
            return false;
    }
    const int64_t row = w[0] + w[1] + w[2];
    const pdf_val* size = val_get(trailer, "Size");
    const pdf_val* index = val_get(trailer, "Index");
    if (row == 0 || (index && (index->kind != val_array || index->count % 2 != 0)))
        return false;
    const int64_t runs = index ? index->count / 2 : 1;
    int64_t at = 0;
    for (int64_t k = 0; k < runs; ++k) {
        int64_t first = 0, count = size && size->kind == val_int ? size->num : -1;
        if (index) {
            const pdf_val* fv = &index->items[2 * k];
            const pdf_val* cv = &index->items[2 * k + 1];
            first = fv->kind == val_int ? fv->num : -1;
            count = cv->kind == val_int ? cv->num : -1;
        }
        if (first < 0 || count < 0 || count > (n - at) / row)
            return false;
        for (int64_t i = 0; i < count; ++i) {
            // big-endian fields; one of 8 bytes past INT64_MAX reads negative
            // and names no object
            int64_t f[3];
            for (int col = 0; col < 3; ++col) {
                uint64_t v = 0;
                for (int64_t b = 0; b < w[col]; ++b)
                    v = v << 8 | r[at++];
                f[col] = static_cast<int64_t>(v);
            }
            // without a type field every row is of type 1; rows of other
            // types are ignored, as free ones are
            const int64_t type = w[0] == 0 ? 1 : f[0];
            if (type >= 0 && type <= 2)
                chain_push(c, xref_row{first + i, f[1], f[2], static_cast<int32_t>(type), section,
                                       hidden});
        }
    }
    return true;
}

// Reads every section from the last startxref into c.  false when one does
// not read, when /Prev or /XRefStm is not a number inside the file, when the
// chain loops or runs past max_chain_sections.
static bool read_chain(doc* d, xref_chain* c)
{
    const uint8_t* s = d->data;
    const int64_t len = d->len;
    // the last startxref, looked for in the file's last 4 KiB, then further back
    int64_t last = -1;
    for (int64_t from = len > 4096 ? len - 4096 : 0; last < 0;) {
        for (int64_t k = find_kw(s, len, from, "startxref"); k >= 0;
             k = find_kw(s, len, k + 9, "startxref"))
            last = k;
        if (from == 0 || last >= 0)
            break;
        from = from > 65536 ? from - 65536 : 0;
    }
    if (last < 0)
        return false;
    int64_t q = last + 9;
    int64_t pos = parse_int_at(s, len, &q);
    for (int32_t section = 0; pos >= 0; ++section) {
        // an offset a few bytes early, at the line end before the section, is
        // common and harmless
        pos = pos < len ? skip_ws(s, pos, len) : len;
        if (pos >= len || c->nsections >= max_chain_sections)
            return false;
        for (int32_t k = 0; k < c->nsections; ++k)
            if (c->sections[k] == pos)
                return false;  // a loop
        c->sections[c->nsections++] = pos;
        pdf_val t{};
        int64_t dict_pos = -1;
        if (kw_at(s, pos, len, "xref")) {
            if (!read_table_section(d, pos, section, c, &t, &dict_pos))
                return false;
            take_trailer_keys(d, &t, dict_pos);
            // a hybrid file: the stream holds what the table leaves out
            const pdf_val* hs = val_get(&t, "XRefStm");
            if (hs) {
                pdf_val ht{};
                int64_t hp = -1;
                if (hs->kind != val_int || hs->num < 0 || hs->num >= len ||
                    c->nsections >= max_chain_sections)
                    return false;
                const int64_t sp = skip_ws(s, hs->num, len);
                c->sections[c->nsections++] = sp;
                if (!read_stream_section(d, sp, section, 1, c, &ht, &hp))
                    return false;
            }
        } else {
            if (!read_stream_section(d, pos, section, 0, c, &t, &dict_pos))
                return false;
            take_trailer_keys(d, &t, dict_pos);
            if (section == 0)
                d->xref_last_stream = 1;
        }
        if (c->failed)
            return false;
        const pdf_val* prev = val_get(&t, "Prev");
        if (!prev)
            break;
        if (prev->kind != val_int || prev->num < 0)
            return false;
        pos = prev->num;
    }
    return true;
}

// 1 when "num gen obj" starts at off: its first digit there.
static bool header_at(const uint8_t* s, int64_t len, int64_t off, int64_t num, int64_t gen)
{
    if (off < 0 || off >= len || !is_digit_b(s[off]))
        return false;
    int64_t p = off;
    if (parse_int_at(s, len, &p) != num || p >= len || !is_pdf_ws(s[p]))
        return false;
    if (parse_int_at(s, len, &p) != gen)
        return false;
    p = skip_ws(s, p, len);
    return kw_at(s, p, len, "obj") != 0;
}

// Objects whose headers are worth another thread's checking.
constexpr int64_t headers_per_thread = 4096;
// Threads beside the caller's that check headers at most.
constexpr int32_t max_header_threads = 8;

// 1 when every object in use that rows[state[num] - 1] places in the file
// for num in [from, to) has its header there ("N G obj").  Each check waits
// for memory (the headers lie all over the file), so the header a few
// numbers on is asked for while this one is checked.
static bool headers_sound(const doc* d, const xref_row* rows, const int64_t* state, int64_t from,
                          int64_t to, const std::atomic<bool>* stop)
{
    constexpr int64_t ahead = 16;
    for (int64_t num = from; num < to; ++num) {
        const int64_t later = num + ahead < to ? state[num + ahead] : 0;
        if (later > 0 && rows[later - 1].type == 1 && rows[later - 1].f1 >= 0 &&
            rows[later - 1].f1 < d->len)
            __builtin_prefetch(d->data + rows[later - 1].f1);
        const int64_t st = state[num];
        if (st > 0 && rows[st - 1].type == 1 &&
            !header_at(d->data, d->len, rows[st - 1].f1, num, rows[st - 1].f2))
            return false;
        if (stop && (num & 1023) == 0 && stop->load(std::memory_order_relaxed))
            return false;  // another share failed: the answer is known
    }
    return true;
}

// headers_sound over [1, top] on threads of its own, while the caller's
// thread goes on with the table: begun by headers_begin, its verdict given
// by headers_end (the threads are waited for also when neither is called).
struct header_check {
    const doc* d;
    const xref_row* rows;
    const int64_t* state;
    int64_t top;
    int32_t parts;                           // shares of [1, top]
    int32_t started;                         // threads running a share each
    std::atomic<bool> bad{false};            // a share found a header wrong
    std::thread pool[max_header_threads];
    uint64_t work[max_header_threads] = {};  // the threads' counted work
    ~header_check()
    {
        for (int32_t t = 0; t < started; ++t)
            pool[t].join();
    }
};

// Checks share t of h's numbers.
static void header_share(header_check* h, int32_t t)
{
    const int64_t from = 1 + h->top * t / h->parts, to = 1 + h->top * (t + 1) / h->parts;
    if (!headers_sound(h->d, h->rows, h->state, from, to, &h->bad))
        h->bad.store(true, std::memory_order_relaxed);
}

// Shares the check of [1, top] out among up to `threads` threads (none for
// a small file): the shares that no thread takes are checked here, now.
static void headers_begin(header_check* h, const doc* d, const xref_row* rows,
                          const int64_t* state, int64_t top, int32_t threads)
{
    if (threads > top / headers_per_thread)
        threads = static_cast<int32_t>(top / headers_per_thread);
    if (threads > max_header_threads)
        threads = max_header_threads;
    h->d = d;
    h->rows = rows;
    h->state = state;
    h->top = top;
    h->parts = threads > 0 ? threads : 1;
    h->started = 0;
    for (; h->started < threads; ++h->started) {
        try {
            h->pool[h->started] = std::thread([h, t = h->started] {
                header_share(h, t);
                h->work[t] = work_counted();
            });
        } catch (...) {
            break;  // the caller's thread checks the rest
        }
    }
    for (int32_t t = h->started; t < h->parts; ++t)
        header_share(h, t);
}

// Waits for h's threads: true when every header was where the data says.
static bool headers_end(header_check* h)
{
    for (int32_t t = 0; t < h->started; ++t) {
        h->pool[t].join();
        work_add(static_cast<int64_t>(h->work[t]));
    }
    h->started = 0;
    return !h->bad.load();
}

int xref_load(doc* d, int32_t threads)
{
    xref_chain c{};
    heap_ptr<xref_row> rows_owner;
    const bool read = read_chain(d, &c);
    rows_owner.reset(c.rows);
    if (!read || c.failed || c.count == 0)
        return c.failed ? -2 : -1;
    // one row per number: the newest section's, except that a hybrid
    // table's free entry leaves its number to the stream it names
    int64_t top = 0;
    for (int64_t k = 0; k < c.count; ++k)
        if (c.rows[k].type != 0 && c.rows[k].num <= max_obj_num && c.rows[k].num > top)
            top = c.rows[k].num;
    if (top == 0)
        return -1;
    // per number: 0 not seen; k + 1: row k decides; -(s + 1): freed by section s
    heap_ptr<int64_t> state(heap_array<int64_t>(static_cast<uint64_t>(top) + 1));
    if (!state)
        return -2;
    int64_t used = 0;
    for (int64_t k = 0; k < c.count; ++k) {
        const xref_row& r = c.rows[k];
        if (r.num < 1 || r.num > top)
            continue;
        int64_t& st = state.get()[r.num];
        if (st > 0 || (st < 0 && !(r.hidden && -st - 1 == r.section)))
            continue;
        if (r.type == 0) {
            if (st == 0)
                st = -(r.section + 1);
            continue;
        }
        st = k + 1;
        ++used;
    }
    if (used > INT32_MAX - 1)
        return -1;
    d->objs.items = heap_array<obj_entry>(static_cast<uint64_t>(used));
    if (!d->objs.items)
        return -2;
    d->objs.cap = static_cast<int32_t>(used);
    // the sections' own streams: where the chain found them is where they are,
    // whatever their rows say (a stream's row for itself may be stale)
    for (int32_t k = 0; k < c.nsections; ++k) {
        const int64_t sp = c.sections[k];
        if (!is_digit_b(d->data[sp]))
            continue;
        int64_t q = sp;
        const int64_t n = parse_int_at(d->data, d->len, &q);
        if (n > 0 && n <= top && state.get()[n] > 0 && c.rows[state.get()[n] - 1].type == 1)
            c.rows[state.get()[n] - 1].f1 = sp;
    }
    // every object in use is where the data says, with its number: checked
    // on threads of their own while this one makes the table (which is
    // thrown away when a header is wrong)
    header_check check;
    headers_begin(&check, d, c.rows, state.get(), top, threads);
    for (int64_t num = 1; num <= top; ++num) {
        const int64_t st = state.get()[num];
        if (st <= 0)
            continue;
        const xref_row& r = c.rows[st - 1];
        obj_entry e{};
        e.num = num;
        e.dict_start = e.stream_kw = e.data_start = e.data_end = e.endobj_pos = -1;
        e.pending = 1;
        if (r.type == 1) {
            e.gen = r.f2;
            e.start = r.f1;
            if (r.f2 != 0)
                d->xref_gen_nonzero = 1;
        } else {
            // in an object stream that is itself an object in the file
            const int64_t sn = r.f1;
            if (sn < 1 || sn > top || state.get()[sn] <= 0 || c.rows[state.get()[sn] - 1].type != 1)
                return -1;
            e.start = -1;
            e.in_objstm = 1;
            e.stm_num = sn;
            e.stm_index = r.f2;
        }
        d->objs.items[d->objs.count++] = e;
        if (num > d->max_num)
            d->max_num = num;
    }
    if (lazy_table_init(d, c.sections, c.nsections) != 0)
        return -2;
    if (idx_build_objs(&d->index, &d->objs) != 0)
        return -2;
    if (!headers_end(&check))
        return -1;
    d->xref_trusted = 1;
    return 0;
}

}  // namespace vellix
