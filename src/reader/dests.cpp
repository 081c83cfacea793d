// Destinations: explicit ones read from their arrays, named ones looked up
// in an index of the catalog's /Dests dictionary and /Names /Dests name
// tree, built once per document.
#include <cstdlib>
#include <cstring>

#include "reader/dests.h"
#include "support/work.h"

namespace vellix {

void dest_names_free(dest_names* n)
{
    buf_free(&n->keys);
    std::free(n->items);
    std::free(n->slots);
    *n = dest_names{};
}

void nav_free(nav_index* x)
{
    idx_free(&x->pages);
    dest_names_free(&x->names);
    *x = nav_index{};
}

static uint64_t bytes_hash(const uint8_t* p, int64_t n)
{
    uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
    for (int64_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}

// The entry named key[0, n), or -1.
static int64_t names_find(const dest_names* x, const uint8_t* key, int64_t n)
{
    if (!x->slots)
        return -1;
    const uint64_t h = bytes_hash(key, n);
    for (uint64_t i = h & x->mask;; i = (i + 1) & x->mask) {
        const int32_t k = x->slots[i];
        if (k < 0)
            return -1;
        const dest_name& e = x->items[k];
        if (e.hash == h && e.key_len == n &&
            (n == 0 || std::memcmp(x->keys.data + e.key, key, static_cast<size_t>(n)) == 0))
            return k;
    }
}

// Grows the slots to twice the entries (at least 64); 0, or -1.
static int names_rehash(dest_names* x, uint64_t want)
{
    uint64_t slots = 64;
    while (slots < want * 2)
        slots *= 2;
    auto* s = static_cast<int32_t*>(std::malloc(slots * sizeof(int32_t)));
    if (!s)
        return -1;
    std::memset(s, 0xff, slots * sizeof(int32_t));
    for (int64_t k = 0; k < x->count; ++k) {
        uint64_t i = x->items[k].hash & (slots - 1);
        while (s[i] >= 0)
            i = (i + 1) & (slots - 1);
        s[i] = static_cast<int32_t>(k);
    }
    std::free(x->slots);
    x->slots = s;
    x->mask = slots - 1;
    return 0;
}

// Adds the name whose bytes are the last key_len bytes of x->keys, from
// `at`, with its value, unless the name is there already (the first one
// stays).  0, or -1 when memory ran short.
static int names_add(dest_names* x, int64_t at, span value)
{
    const int64_t n = static_cast<int64_t>(x->keys.len) - at;
    if (x->keys.failed)
        return -1;
    const uint8_t* key = x->keys.data ? x->keys.data + at : reinterpret_cast<const uint8_t*>("");
    if (names_find(x, key, n) >= 0) {
        x->keys.len = static_cast<uint64_t>(at);  // a later duplicate is dropped
        if (x->keys.data)
            x->keys.data[at] = 0;
        return 0;
    }
    if (x->count >= INT32_MAX - 1)
        return -1;
    if (x->count == x->cap) {
        int64_t cap = x->cap ? x->cap * 2 : 64;
        void* p = std::realloc(x->items, static_cast<size_t>(cap) * sizeof(dest_name));
        if (!p)
            return -1;
        x->items = static_cast<dest_name*>(p);
        x->cap = cap;
    }
    if (static_cast<uint64_t>(x->count + 1) * 2 > x->mask &&
        names_rehash(x, static_cast<uint64_t>(x->count + 1)) != 0)
        return -1;
    const uint64_t h = bytes_hash(x->keys.data ? x->keys.data + at : key, n);
    x->items[x->count] = dest_name{h, at, n, value};
    uint64_t i = h & x->mask;
    while (x->slots[i] >= 0)
        i = (i + 1) & x->mask;
    x->slots[i] = static_cast<int32_t>(x->count);
    ++x->count;
    return 0;
}

// The entries of the catalog's /Dests dictionary (PDF 1.1): names to values.
static int index_dests_dict(span dests, dest_names* x)
{
    int64_t at = dests.pos + 2;
    span key, value;
    while (dict_next(dests, &at, &key, &value)) {
        char name[128];
        const int64_t n = read_name(key, name, sizeof name);
        if (n < 0)
            continue;  // a name longer than any viewer accepts
        const int64_t from = static_cast<int64_t>(x->keys.len);
        buf_bytes(&x->keys, name, static_cast<uint64_t>(n));
        if (names_add(x, from, value) != 0)
            return -1;
    }
    return 0;
}

// The most name tree nodes kept waiting to be read.
constexpr int64_t max_tree_stack = 1 << 20;

// The /Names /Dests name tree at root (a dictionary): every /Names array of
// its nodes, each node read once (a node reached twice, a cycle, is read
// the first time only).
static int index_name_tree(const doc* d, span root, dest_names* x)
{
    heap_ptr<uint8_t> seen(heap_array<uint8_t>(static_cast<uint64_t>(d->max_num) + 1));
    heap_ptr<int64_t> stack;
    int64_t depth = 0, room = 0;
    if (!seen)
        return -1;
    int rc = 0;
    span node = root;
    for (;;) {
        span names = dict_value(d, node, "Names");
        if (names.t && names.pos < names.end && names.t[names.pos] == '[') {
            // [(key1) value1 (key2) value2 ...]
            const uint8_t* t = names.t;
            const int64_t end = names.end;
            int64_t p = names.pos + 1;
            for (;;) {
                p = skip_ws(t, p, end);
                if (p >= end || t[p] == ']')
                    break;
                const int64_t ke = value_end(t, p, end);
                if (ke < 0)
                    break;
                const int64_t vs = skip_ws(t, ke, end);
                const int64_t ve = value_end(t, vs, end);
                if (ve < 0)
                    break;
                const int64_t from = static_cast<int64_t>(x->keys.len);
                if (read_string(span{t, p, ke}, &x->keys) == 0 &&
                    names_add(x, from, span{t, vs, ve}) != 0) {
                    rc = -1;
                    break;
                }
                p = ve;
            }
            work_add(p - names.pos);
        }
        span kids = dict_value(d, node, "Kids");
        if (rc == 0 && kids.t && kids.pos < kids.end && kids.t[kids.pos] == '[') {
            const uint8_t* t = kids.t;
            int64_t p = kids.pos + 1;
            while (p < kids.end && t[p] != ']') {
                if (!is_digit_b(t[p])) {
                    ++p;
                    continue;
                }
                int64_t n;
                p = read_ref_item(t, p, kids.end, &n);
                if (n > 0 && n <= d->max_num && !seen.get()[n]) {
                    seen.get()[n] = 1;
                    if (depth == room) {
                        const int64_t grown = room ? room * 2 : 64;
                        void* q = grown <= max_tree_stack
                                      ? std::realloc(stack.get(), static_cast<size_t>(grown) *
                                                                      sizeof(int64_t))
                                      : nullptr;
                        if (!q) {
                            rc = -1;
                            break;
                        }
                        stack.release();
                        stack.reset(static_cast<int64_t*>(q));
                        room = grown;
                    }
                    stack.get()[depth++] = n;
                }
            }
        }
        if (rc != 0 || depth == 0)
            break;
        const int64_t next = stack.get()[--depth];
        node = obj_dict(d, next > 0 ? doc_find(d, next) : nullptr, dict_checked);
    }
    return rc;
}

// Builds the index of d's named destinations (the catalog's /Dests, then
// its /Names /Dests tree); what was indexed before memory ran short stays.
static void build_names(const doc* d, dest_names* x)
{
    const obj_entry* cat = d->catalog_num > 0 ? doc_find(d, d->catalog_num) : nullptr;
    if (!cat)
        return;
    span c = obj_dict(d, cat, dict_as_written);
    if (!c.t)
        return;
    span dests = value_dict(d, dict_find(c, "Dests"));
    if (dests.t && index_dests_dict(dests, x) != 0)
        return;
    span names = value_dict(d, dict_find(c, "Names"));
    span tree = names.t ? value_dict(d, dict_find(names, "Dests")) : span{};
    if (tree.t)
        index_name_tree(d, tree, x);
}

int64_t page_index_of(const doc* d, nav_index* x, int64_t num)
{
    if (!x->pages_built) {
        x->pages_built = 1;
        if (idx_init(&x->pages, static_cast<uint64_t>(d->pages.count), d->max_num) == 0)
            for (int32_t i = 0; i < d->pages.count; ++i)
                idx_put(&x->pages, d->pages.items[i].num, i);
    }
    return idx_get(&x->pages, num);
}

// The view names of explicit destinations, by dest_kind, with their numbers.
struct kind_name {
    const char* name;
    int32_t kind;
    int32_t nargs;
};
static const kind_name kind_names[] = {
    {"XYZ", dest_xyz, 3},   {"Fit", dest_fit, 0},     {"FitH", dest_fith, 1},
    {"FitV", dest_fitv, 1}, {"FitR", dest_fitr, 4},   {"FitB", dest_fitb, 0},
    {"FitBH", dest_fitbh, 1}, {"FitBV", dest_fitbv, 1},
};

// The explicit destination array at a.pos ('[').
static int32_t read_explicit(const doc* d, span a, nav_index* x, dest_view* out)
{
    const uint8_t* t = a.t;
    const int64_t end = a.end;
    int64_t p = skip_ws(t, a.pos + 1, end);
    if (p >= end || !is_digit_b(t[p]))
        return p < end && t[p] == ']' ? dest_none : dest_missing;
    *out = dest_view{};
    int64_t after;
    const int64_t num = read_full_ref(t, p, end, &after);
    if (num > 0) {
        out->page = page_index_of(d, x, num);
        if (out->page < 0)
            return dest_none;
    } else {
        // a page index where a page object belongs: '[0 /Fit]'
        out->page = parse_int_at(t, end, &p);
        if (out->page < 0 || out->page >= d->pages.count)
            return dest_none;
        after = p;
    }
    p = skip_ws(t, after, end);
    out->kind = dest_xyz;
    out->nargs = 3;
    char name[16];
    const int64_t ne = value_end(t, p, end);
    if (ne > p && read_name(span{t, p, ne}, name, sizeof name) >= 0) {
        for (const kind_name& k : kind_names)
            if (std::strcmp(name, k.name) == 0) {
                out->kind = k.kind;
                out->nargs = k.nargs;
            }
        p = ne;
    }
    for (int32_t k = 0; k < out->nargs; ++k) {
        p = skip_ws(t, p, end);
        const int64_t e = value_end(t, p, end);
        if (e < 0)
            break;
        double v;
        if (read_number(span{t, p, e}, &v) && v >= -max_coordinate && v <= max_coordinate) {
            out->args[k] = v;
            out->has[k] = 1;
        }
        p = e;  // null, or anything else, keeps the current value
    }
    return dest_ok;
}

int32_t read_dest(const doc* d, span v, nav_index* x, dest_view* out)
{
    v = resolve(d, v);
    if (!v.t)
        return dest_missing;
    int64_t p = skip_ws(v.t, v.pos, v.end);
    if (p >= v.end)
        return dest_missing;
    v.pos = p;
    const uint8_t c = v.t[p];
    if (c == '[')
        return read_explicit(d, v, x, out);
    // a name (/Chapter1) or a string ((chapter.1)): its entry in the index
    buf_owner key;
    if (c == '/') {
        char name[128];
        const int64_t n = read_name(v, name, sizeof name);
        if (n < 0)
            return dest_missing;
        buf_bytes(&key.b, name, static_cast<uint64_t>(n));
    } else if (read_string(v, &key.b) != 0) {
        return dest_missing;
    }
    if (!x->names_built) {
        x->names_built = 1;
        build_names(d, &x->names);
    }
    if (key.b.failed)
        return dest_missing;
    const uint8_t* kb = key.b.data ? key.b.data : reinterpret_cast<const uint8_t*>("");
    const int64_t k = names_find(&x->names, kb, static_cast<int64_t>(key.b.len));
    if (k < 0)
        return dest_missing;
    span w = resolve(d, x->names.items[k].value);
    if (w.t && dict_open_at(w.t, skip_ws(w.t, w.pos, w.end), w.end)) {
        // << /D [3 0 R /Fit] >>
        w = dict_value(d, value_dict(d, w), "D");
    }
    if (!w.t)
        return dest_missing;
    p = skip_ws(w.t, w.pos, w.end);
    if (p >= w.end || w.t[p] != '[')
        return dest_missing;
    return read_explicit(d, span{w.t, p, w.end}, x, out);
}

}  // namespace vellix
