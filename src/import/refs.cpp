// References between objects: finding them in text, collecting everything a
// page's resources reach, and rewriting them to the output's numbers.
#include <cstdio>
#include <cstring>

#include "import/import.h"

namespace vellix {

int numvec_push(numvec* v, int64_t num)
{
    if (v->count == v->cap) {
        int64_t nc = v->cap ? v->cap * 2 : 64;
        void* p = std::realloc(v->items, static_cast<size_t>(nc) * sizeof(int64_t));
        if (!p)
            return -1;
        v->items = static_cast<int64_t*>(p);
        v->cap = nc;
    }
    v->items[v->count++] = num;
    return 0;
}

void numvec_free(numvec* v)
{
    std::free(v->items);
    *v = numvec{};
}

void renumber_free(renumber_map* m)
{
    numvec_free(&m->old_nums);
    idx_free(&m->pos);
    *m = renumber_map{};
}

int64_t renumber_get(const renumber_map* m, int64_t old)
{
    int32_t k = idx_get(&m->pos, old);
    return k < 0 ? -1 : m->first_new + k;
}

int ref_at(const uint8_t* t, int64_t pos, int64_t end, int64_t* num, int64_t* after)
{
    int64_t p = pos;
    uint64_t v = 0;
    bool too_long = false;
    while (p < end && is_digit_b(t[p])) {
        uint64_t d = t[p] - '0';
        if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10)
            too_long = true;
        else
            v = v * 10 + d;
        ++p;
    }
    *after = p;
    if (too_long)
        return 0;
    int64_t q = p;
    while (q < end && is_pdf_ws(t[q]))
        ++q;
    if (q < end && is_digit_b(t[q])) {
        while (q < end && is_digit_b(t[q]))
            ++q;
        while (q < end && is_pdf_ws(t[q]))
            ++q;
    }
    if (q >= end || t[q] != 'R' || (q + 1 < end && is_alnum_b(t[q + 1])))
        return 0;
    *num = static_cast<int64_t>(v);
    *after = q + 1;
    return 1;
}

// Position of the first digit at or after p; end when none.
static int64_t next_digit(const uint8_t* t, int64_t p, int64_t end)
{
    while (p < end && !is_digit_b(t[p]))
        ++p;
    return p;
}

int64_t collect_text_refs(const uint8_t* t, int64_t len, int64_t* out, int64_t cap)
{
    if (cap <= 0 || len <= 0)
        return 0;
    int64_t n = 0;
    int64_t p = next_digit(t, 0, len);
    while (p < len && n < cap) {
        int64_t num, after;
        if (ref_at(t, p, len, &num, &after))
            out[n++] = num;
        p = next_digit(t, after, len);
    }
    return n;
}

// Adds num to the collected list unless it is there; keeps the index at most
// half full.
static int collect_add(renumber_map* m, int64_t num)
{
    if (idx_get(&m->pos, num) >= 0)
        return 0;
    if (m->old_nums.count >= INT32_MAX)
        return -1;
    if (static_cast<uint64_t>(m->old_nums.count + 1) * 2 > m->pos.mask) {
        num_index grown{};
        if (idx_init(&grown, static_cast<uint64_t>(m->old_nums.count + 1) * 2) != 0)
            return -1;
        for (int64_t k = 0; k < m->old_nums.count; ++k)
            idx_put(&grown, m->old_nums.items[k], static_cast<int32_t>(k));
        idx_free(&m->pos);
        m->pos = grown;
    }
    if (numvec_push(&m->old_nums, num) != 0)
        return -1;
    idx_put(&m->pos, num, static_cast<int32_t>(m->old_nums.count - 1));
    return 0;
}

int collect_refs_new(const uint8_t* t, int64_t len, renumber_map* m)
{
    int64_t p = next_digit(t, 0, len);
    while (p < len) {
        int64_t num, after;
        if (ref_at(t, p, len, &num, &after) && collect_add(m, num) != 0)
            return -1;
        p = next_digit(t, after, len);
    }
    return 0;
}

// The text of e that is searched for references: the dictionary window of an
// object that has one (so never a stream's data), else the body of a direct
// object from its header to its endobj.  0 when there is none.
static int scan_window(const doc* d, const obj_entry* e, const uint8_t** text, int64_t* s,
                       int64_t* w)
{
    if (obj_window(d, e, text, s, w))
        return *w > *s;
    if (e->in_objstm || e->start < 0)
        return 0;
    *text = d->data;
    *s = e->start;
    *w = e->endobj_pos > 0 ? e->endobj_pos : d->len;
    return *w > *s;
}

int collect_resources(const doc* d, renumber_map* m)
{
    // the list is its own queue: what an entry adds is scanned after every
    // entry before it, so the order is that of a pass-by-pass expansion
    for (int64_t k = 0; k < m->old_nums.count; ++k) {
        const obj_entry* e = doc_find(d, m->old_nums.items[k]);
        const uint8_t* t;
        int64_t s, w;
        if (!e || !scan_window(d, e, &t, &s, &w))
            continue;
        if (collect_refs_new(t + s, w - s, m) != 0)
            return -1;
    }
    return 0;
}

void remap_append(buf* out, const uint8_t* t, int64_t len, const renumber_map* m)
{
    int64_t copied = 0;  // t[0, copied) is in out
    int64_t p = next_digit(t, 0, len);
    while (p < len) {
        int64_t num, after;
        int64_t nn;
        if (ref_at(t, p, len, &num, &after) && (nn = renumber_get(m, num)) > 0) {
            buf_bytes(out, t + copied, static_cast<uint64_t>(p - copied));
            buf_int(out, nn);
            buf_str(out, " 0 R");
            copied = after;
        }
        p = next_digit(t, after, len);
    }
    buf_bytes(out, t + copied, static_cast<uint64_t>(len - copied));
}

}  // namespace vellix
