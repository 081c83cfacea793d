// Object discovery by scanning for "obj", stream extents from /Length or the
// "endstream" keyword, and the pruning of objects found inside stream data.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "reader/lex.h"
#include "reader/phases.h"
#include "reader/token.h"
#include "reader/view.h"
#include "support/buf.h"
#include "support/work.h"

namespace vellix {

// Remembers the last answer of a keyword search, so that a run of searches
// from increasing positions reads each byte once: find_kw's answer for a
// start q is the same for every q between the start of the last search and
// its answer.
struct kw_memo {
    const char* kw;
    int64_t from;    // start of the last search; -1 before the first
    int64_t found;   // its answer
};

static int64_t memo_find(const uint8_t* data, int64_t len, int64_t start, kw_memo* m)
{
    if (start < 0)
        start = 0;
    if (m->from >= 0 && start >= m->from && (m->found < 0 || start <= m->found))
        return m->found;
    m->from = start;
    m->found = find_kw(data, len, start, m->kw);
    return m->found;
}

// Reads the digit run ending at p (inclusive) leftwards: *first is its first
// digit.  Returns the value, or -1 when it does not fit in 64 bits.
static int64_t digits_back(const uint8_t* s, int64_t p, int64_t* first)
{
    int64_t f = p;
    while (f > 0 && is_digit_b(s[f - 1]))
        --f;
    *first = f;
    uint64_t acc = 0;
    for (int64_t i = f; i <= p; ++i) {
        uint64_t dg = s[i] - '0';
        if (acc > (static_cast<uint64_t>(INT64_MAX) - dg) / 10)
            return -1;
        acc = acc * 10 + dg;
    }
    return static_cast<int64_t>(acc);
}

// Where the data of a stream whose keyword is at s starts.
static int64_t stream_data_start(const uint8_t* data, int64_t len, int64_t s)
{
    if (s + 6 >= len)
        return s + 6;
    int64_t p = s + 6;
    while (p < len && (data[p] == ' ' || data[p] == '\t'))
        ++p;
    if (p < len && data[p] == '\n')
        return p + 1;
    if (p < len && data[p] == '\r')
        return (p + 1 < len && data[p + 1] == '\n') ? p + 2 : p + 1;
    return s + 7;
}

// Tests the "obj" keyword at i for an object header; fills num, gen, start.
static bool read_header_back(const uint8_t* s, int64_t i, int64_t* num, int64_t* gen, int64_t* start)
{
    int64_t p = i - 1;
    if (p <= 0)
        return false;
    while (is_ascii_ws(s[p])) {
        --p;
        if (p <= 0)
            return false;
    }
    if (!is_digit_b(s[p]))
        return false;
    int64_t g;
    *gen = digits_back(s, p, &g);
    if (g == 0 || *gen < 0)
        return false;
    int64_t q = g - 1;
    if (q == 0)
        return false;
    while (is_ascii_ws(s[q])) {
        --q;
        if (q == 0) {
            // '1 0 obj' at the very start of the file
            if (!is_digit_b(s[0]))
                return false;
            *num = s[0] - '0';
            *start = 0;
            return *num > 0;
        }
    }
    if (!is_digit_b(s[q]) || q == g - 1)
        return false;
    int64_t n;
    *num = digits_back(s, q, &n);
    if (*num < 0)
        return false;
    work_add(i - n);
    // 'x12 0 obj' is no header, but an update appended right after the
    // end-of-file marker ('%%EOF4 0 obj') is
    if (n > 0 && is_alpha_b(s[n - 1]) && !(n >= 5 && std::memcmp(s + n - 5, "%%EOF", 5) == 0))
        return false;
    *start = n;
    return *num > 0;
}

// The next object header whose "obj" keyword lies at or after i: the
// keyword's position with num, gen and start in *e; -1 when there is none.
static int64_t next_header(const uint8_t* s, int64_t len, int64_t i, obj_entry* e)
{
    while (i <= len - 4) {
        const void* hit = std::memchr(s + i, 'o', static_cast<size_t>(len - 3 - i));
        if (!hit) {
            work_add(len - 3 - i);
            return -1;
        }
        const int64_t at = static_cast<const uint8_t*>(hit) - s;
        work_add(at - i + 1);
        i = at;
        *e = obj_entry{};
        if (kw_at(s, i, len, "obj") && read_header_back(s, i, &e->num, &e->gen, &e->start))
            return i;
        ++i;
    }
    return -1;
}

// True when the header whose first digit is at pos lies inside a literal
// string, hex string or comment of the text read as tokens from r, one that
// holds no "endobj" before it: a string left open in a damaged object runs
// on over the end of its object, and what follows belongs to the next.  The
// bytes read are paid from *budget; false once it is spent.
static bool header_in_token(const uint8_t* s, int64_t r, int64_t pos, int64_t* budget)
{
    if (*budget < pos - r)
        return false;
    *budget -= pos - r;
    work_add(pos - r);
    for (int64_t i = r; i < pos;) {
        // read no further than the header's first byte: a token that runs
        // into it holds it
        int64_t open_comment;
        const int64_t p = skip_blank(s, i, pos + 1, &open_comment);
        if (open_comment >= 0)
            return find_kw(s, pos, open_comment, "endobj") < 0;
        token tk;
        i = next_token(s, p, pos + 1, &tk);
        if ((tk.kind == tok_string || tk.kind == tok_hex) && tk.open)
            return find_kw(s, pos, tk.start, "endobj") < 0;
    }
    return false;
}

// Where the dictionary of the body at r closes.  It must close before the
// next object header: a dictionary left open ('<< /A 1 endobj'), or a hex
// string body ('<ab>'), would otherwise be scanned into the objects after
// it, taking another object's stream for its own and, object after object,
// reading the rest of the file again.  A header that lies inside one of the
// dictionary's strings or comments ('/Note (from 12 0 obj)') is no header
// of the file's: the next one after it bounds the dictionary instead.  The
// rescans that this takes are paid from *budget (the file's length for the
// whole discovery), so that a damaged file full of such text stays linear:
// once it is spent, the first header bounds the dictionary.
static int64_t body_dict_end(const uint8_t* s, int64_t len, int64_t r, int64_t next_kw,
                             int64_t next_start, int64_t* budget)
{
    int64_t kw = next_kw, bound = next_kw >= 0 ? next_start : len;
    for (;;) {
        int64_t de = dict_end_at(s, bound, r);
        if (de >= 0 || kw < 0)
            return de;
        if (!header_in_token(s, r, bound, budget))
            return -1;
        obj_entry after{};
        kw = next_header(s, len, kw + 1, &after);
        bound = kw >= 0 ? after.start : len;
        *budget -= bound - r;
    }
}

// Examines the body of the object whose "obj" keyword is at i and appends
// its entry.  next_kw is the keyword of the next header (-1 when none) and
// next_start the first digit of that header.  Returns where the object's
// dictionary ends, -1 when it has none that closes.
static int64_t examine_body(doc* d, obj_entry* e, int64_t i, int64_t next_kw, int64_t next_start,
                            kw_memo* endobj, int64_t* budget)
{
    const uint8_t* s = d->data;
    int64_t len = d->len;
    e->dict_start = e->stream_kw = e->data_start = e->data_end = e->endobj_pos = -1;
    // '1 0 obj % the catalog', a line end, then the dictionary
    int64_t r = skip_ws_comments(s, i + 3, len);
    int64_t de = -1;
    if (r < len && s[r] == '<') {
        e->dict_start = r;
        // a hex string body ('<feff...>') opens no dictionary: read as one,
        // the last object's would close at the trailer's ">>" and its
        // "endobj" be looked for after it
        if (r + 1 < len && s[r + 1] == '<')
            de = body_dict_end(s, len, r, next_kw, next_start, budget);
        int64_t k = de < 0 ? -1 : skip_ws(s, de, len);
        if (k >= 0 && kw_at(s, k, len, "stream")) {
            e->stream_kw = k;
            e->is_stream = 1;
            e->data_start = stream_data_start(s, len, k);
        } else {
            // after the dictionary: "endobj" in one of its strings
            // ('/Note (endobj)') does not end the object
            e->endobj_pos = memo_find(s, len, de >= 0 ? de : r, endobj);
        }
    } else {
        e->endobj_pos = memo_find(s, len, i + 3, endobj);
    }
    if ((e->is_stream || e->endobj_pos >= 0) && objvec_push(&d->objs, e) != 0)
        d->oom = 1;
    return de;
}

static void discover(doc* d)
{
    const uint8_t* s = d->data;
    int64_t len = d->len;
    if (len <= 3)
        return;
    kw_memo endobj{"endobj", -1, -1};
    int64_t budget = len;
    obj_entry cur{}, next{};
    int64_t i = next_header(s, len, 0, &cur);
    while (i >= 0) {
        // one header ahead, for the bound of this one's dictionary
        int64_t j = next_header(s, len, i + 1, &next);
        int64_t de = examine_body(d, &cur, i, j, j >= 0 ? next.start : len, &endobj, &budget);
        // headers that lie inside this object's dictionary (in its strings
        // or comments: '/Note (see 12 0 obj)') are no objects of the file
        while (j >= 0 && next.start < de)
            j = next_header(s, len, j + 1, &next);
        cur = next;
        i = j;
    }
}

// Reads the integer value of a direct object at its header start (the
// target of an indirect /Length); -1 when there is none.
int64_t read_obj_int(const uint8_t* s, int64_t len, const obj_entry* t)
{
    if (t->start < 0)
        return -1;
    bool has_kw;
    int64_t p = skip_obj_header(s, t->start, len, &has_kw);
    return parse_int_at(s, len, &p);
}

void parse_length(const uint8_t* data, int64_t len, int64_t from, int64_t end, int64_t* direct,
                  int64_t* ref, int64_t* value_start, int64_t* value_end)
{
    *direct = -1;
    *ref = -1;
    int64_t vs_dummy, ve_dummy;
    if (!value_start)
        value_start = &vs_dummy;
    if (!value_end)
        value_end = &ve_dummy;
    *value_start = *value_end = -1;
    if (from < 0)
        return;
    for (int64_t n = find_name(data, len, from, end, "Length"); n >= 0;
         n = find_name(data, len, n + 1, end, "Length")) {
        int64_t p = n + 8;
        if (p >= end)
            return;
        p = skip_ws(data, p, end);
        if (p >= end)
            return;
        uint8_t c = data[p];
        if (c == '[') {
            int64_t last = -1;
            int64_t i = p + 1;
            while (i < end && data[i] != ']') {
                int64_t q = i;
                int64_t v = parse_int_at(data, end, &q);
                if (q != i) {
                    if (v >= 0)
                        last = v;
                    i = q;
                } else if (is_digit_b(data[i])) {
                    i = skip_digits(data, i, end);  // a run too long to read
                } else {
                    ++i;
                }
            }
            if (last >= 0) {
                *direct = last;
                *value_start = p;
                *value_end = i < end ? i + 1 : end;
                return;
            }
            continue;
        }
        if (is_digit_b(c) || c == '-') {
            int64_t q = p;
            int64_t v = parse_int_at(data, len, &q);
            if (v < 0)
                continue;
            *value_start = p;
            *value_end = q;
            // "N G R" names the object that holds the length; "N R" is no
            // reference here
            ref_scan r = scan_ref(data, c == '-' ? p + 1 : p, end);
            if (r.gen_end >= 0 && r.r_pos >= 0 && r.r_ends) {
                *ref = v;
                *value_end = r.r_pos + 1;
                return;
            }
            *direct = v;
            return;
        }
    }
}

// True when the bytes at t are a word like "endstream" misspelt, then
// "endobj" after whitespace: 'endstrem endobj', 'endsteam\nendobj'.  The
// word starts "end" and is 6 to 12 letters long.
static bool misspelt_endstream_at(const uint8_t* s, int64_t t, int64_t len)
{
    if (t + 3 > len || std::memcmp(s + t, "end", 3) != 0)
        return false;
    int64_t p = t + 3;
    while (p < len && p - t <= 12 && is_alpha_b(s[p]))
        ++p;
    if (p - t < 6 || p - t > 12 || kw_at(s, t, len, "endobj"))
        return false;
    int64_t q = p;
    while (q < len && is_ascii_ws(s[q]))
        ++q;
    return q > p && kw_at(s, q, len, "endobj");
}

// Settles data_end and endobj_pos of every stream entry.
static void settle_extents(doc* d)
{
    const uint8_t* s = d->data;
    int64_t len = d->len;
    num_index idx{};
    bool have_idx = idx_build_objs(&idx, &d->objs) == 0;
    kw_memo endstream{"endstream", -1, -1};
    kw_memo endobj{"endobj", -1, -1};
    for (int32_t k = 0; k < d->objs.count; ++k) {
        obj_entry* e = &d->objs.items[k];
        if (!e->is_stream)
            continue;
        int64_t direct, ref;
        parse_length(s, len, e->dict_start, e->stream_kw, &direct, &ref);
        int64_t L = -1;
        bool search = false, unsized = false;
        if (direct >= 0) {
            L = direct;
        } else if (ref >= 0) {
            // a length that can't be read yet (missing, a stream, or kept in an
            // object stream that is not expanded) is found by the search
            const obj_entry* t = nullptr;
            if (have_idx) {
                int32_t ti = idx_get(&idx, ref);
                t = ti >= 0 ? &d->objs.items[ti] : nullptr;
            } else {
                for (int32_t j = 0; j < d->objs.count && !t; ++j)
                    if (d->objs.items[j].num == ref)
                        t = &d->objs.items[j];
            }
            if (t && !t->is_stream)
                L = read_obj_int(s, len, t);
            if (L < 0)
                search = true;
        } else {
            // no usable /Length ('/Qength 44', '/Length /X'): the search
            search = unsized = true;
        }
        if (!search) {
            if (L < len && e->data_start <= len - L) {
                int64_t t = e->data_start + L;
                while (t < len && is_ascii_ws(s[t]))
                    ++t;
                // the length is sound when "endstream" follows it, or when
                // "endobj" does: the keyword left out or misspelt
                // ('abcd\nendobj', 'abcd endstrem\nendobj')
                if ((t + 8 < len && std::memcmp(s + t, "endstream", 9) == 0) ||
                    kw_at(s, t, len, "endobj") || misspelt_endstream_at(s, t, len))
                    e->data_end = e->data_start + L;
                else
                    search = true;
            } else {
                search = true;
            }
        }
        if (search) {
            int64_t f = memo_find(s, len, e->data_start + 1, &endstream);
            if (f < 0 && unsized) {
                continue;  // nothing tells where it ends: it is lost, alone
            } else if (f < 0) {
                e->data_end = len;
            } else {
                int64_t de = f;
                if (s[f - 1] == '\n') {
                    de = f - 1;
                    if (f - 1 > e->data_start && s[f - 2] == '\r')
                        de = f - 2;
                } else if (s[f - 1] == '\r') {
                    de = f - 1;
                }
                e->data_end = de;
            }
        }
        e->endobj_pos = memo_find(s, len, e->data_end + 1, &endobj);
    }
    idx_free(&idx);
}

struct rng {
    int64_t a, b;
};

static void remove_at(objvec* v, int32_t k)
{
    v->items[k] = v->items[v->count - 1];
    --v->count;
}

static void prune(doc* d)
{
    objvec* v = &d->objs;
    heap_ptr<rng> r(heap_array<rng>(static_cast<uint64_t>(v->count) + 1));
    heap_ptr<int64_t> runmax(heap_array<int64_t>(static_cast<uint64_t>(v->count) + 1));
    if (!r || !runmax) {
        // short of memory: the pairwise test
        int32_t k = 0;
        while (k < v->count) {
            const obj_entry* e = &v->items[k];
            bool drop = e->is_stream && e->endobj_pos < 0;
            for (int32_t j = 0; j < v->count && !drop; ++j) {
                const obj_entry* o = &v->items[j];
                drop = j != k && o->is_stream && o->data_start >= 0 && o->data_start <= e->start &&
                       e->start < o->data_end;
            }
            if (drop)
                remove_at(v, k);
            else
                ++k;
        }
        return;
    }
    int64_t n = 0;
    for (int32_t k = 0; k < v->count; ++k) {
        const obj_entry* e = &v->items[k];
        if (e->is_stream && e->data_start >= 0 && e->data_start < e->data_end)
            r.get()[n++] = rng{e->data_start, e->data_end};
    }
    // objects are found in file order, so the ranges are nearly always
    // sorted already; the order among equal starts does not matter below
    rng* rb = r.get();
    auto by_start = [](const rng& x, const rng& y) { return x.a < y.a; };
    if (!std::is_sorted(rb, rb + n, by_start))
        std::sort(rb, rb + n, by_start);
    int64_t mx = -1;
    for (int64_t i = 0; i < n; ++i) {
        if (r.get()[i].b > mx)
            mx = r.get()[i].b;
        runmax.get()[i] = mx;
    }
    int32_t k = 0;
    while (k < v->count) {
        const obj_entry* e = &v->items[k];
        const bool lost = e->is_stream && e->endobj_pos < 0;
        bool drop = false;
        if (n > 0) {
            // last range whose first byte is <= start
            int64_t lo = 0, hi = n;
            while (lo < hi) {
                int64_t mid = lo + (hi - lo) / 2;
                if (r.get()[mid].a <= e->start)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            if (lo > 0 && e->start < runmax.get()[lo - 1])
                drop = true;
        }
        // a stream inside another's data is no stream of the file's
        if (lost && !drop)
            ++d->lost_streams;
        if (drop || lost)
            remove_at(v, k);
        else
            ++k;
    }
}

// The length of a stream whose /Length names object ref: the integer that
// object holds in the file; -1 when it holds none, or lies in an object
// stream (the data's end is then searched for, as the scanning load does).
static int64_t lazy_length_of(const doc* d, int64_t ref)
{
    const obj_entry* t = lazy_entry(d, ref);
    if (!t || t->in_objstm || t->start < 0)
        return -1;
    return read_obj_int(d->data, d->len, t);
}

void settle_in_file(doc* d, obj_entry* e)
{
    const uint8_t* s = d->data;
    // the object's text ends where the next object or section starts
    const int64_t bound = lazy_bound(d, e->start);
    bool has_kw;
    const int64_t r = skip_obj_header(s, e->start, bound, &has_kw);
    int64_t de = -1;
    if (r < bound && s[r] == '<') {
        e->dict_start = r;
        de = dict_end_at(s, bound, r);
        const int64_t k = de < 0 ? -1 : skip_ws(s, de, bound);
        if (k >= 0 && kw_at(s, k, bound, "stream")) {
            e->stream_kw = k;
            e->is_stream = 1;
            e->data_start = stream_data_start(s, bound, k);
        }
    }
    if (!e->is_stream) {
        // after the dictionary: "endobj" in one of its strings does not end it
        e->endobj_pos = find_kw(s, bound, de >= 0 ? de : r, "endobj");
        if (e->endobj_pos < 0)
            e->endobj_pos = bound;
        entry_settled(e);
        return;
    }
    int64_t direct, ref;
    parse_length(s, d->len, e->dict_start, e->stream_kw, &direct, &ref);
    const int64_t L = direct >= 0 ? direct : (ref >= 0 ? lazy_length_of(d, ref) : -1);
    bool found = false;
    if (L >= 0 && e->data_start <= bound && L <= bound - e->data_start) {
        // sound when "endstream" (or "endobj", the keyword left out or
        // misspelt) follows the data, as the scanning load has it
        int64_t t = e->data_start + L;
        while (t < bound && is_ascii_ws(s[t]))
            ++t;
        found = kw_at(s, t, bound, "endstream") || kw_at(s, t, bound, "endobj") ||
                misspelt_endstream_at(s, t, bound);
        if (found)
            e->data_end = e->data_start + L;
    }
    if (!found) {
        const int64_t f = e->data_start < bound ? find_kw(s, bound, e->data_start + 1, "endstream")
                                                : -1;
        if (f >= 0) {
            int64_t end = f;
            if (s[f - 1] == '\n') {
                end = f - 1;
                if (f - 1 > e->data_start && s[f - 2] == '\r')
                    end = f - 2;
            } else if (s[f - 1] == '\r') {
                end = f - 1;
            }
            e->data_end = end;
        } else if (direct >= 0 || ref >= 0) {
            e->data_end = bound;  // a length that is wrong, and no keyword: the rest
        } else {
            // nothing tells where it ends: the stream is lost, as the
            // scanning load has it (data_end stays -1; lookups find nothing)
            std::atomic_ref<int64_t>(d->lost_streams).fetch_add(1, std::memory_order_relaxed);
        }
    }
    e->endobj_pos = e->data_end >= 0 ? find_kw(s, bound, e->data_end, "endobj") : -1;
    if (e->endobj_pos < 0)
        e->endobj_pos = bound;
    entry_settled(e);
}

void discover_objects(doc* d)
{
    discover(d);
    settle_extents(d);
    prune(d);
}

}  // namespace vellix
