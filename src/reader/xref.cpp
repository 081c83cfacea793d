// Trailer reading: the cross-reference data is read only for /Root, /Info
// and /Encrypt; objects are found by scanning.
#include "reader/lex.h"
#include "reader/phases.h"
#include "support/buf.h"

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

}  // namespace vellix
