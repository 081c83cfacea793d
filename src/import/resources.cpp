// The resource dictionary that applies to a page: its own /Resources, else
// the one it inherits through its /Parent chain.
#include <cstring>

#include "import/import.h"

namespace vellix {

constexpr int max_parent_steps = 32;

// The dictionary that starts e's own text, as a window [*s, *w) of *text for
// a depth-aware key search; 0 when e has none.
static int own_dict(const doc* d, const obj_entry* e, const uint8_t** text, int64_t* s,
                    int64_t* w)
{
    if (e->in_objstm) {
        if (!e->objstm_data || e->objstm_len <= 0)
            return 0;
        const uint8_t* t = e->objstm_data;
        int64_t n = e->objstm_len;
        const void* lt = std::memchr(t, '<', static_cast<size_t>(n));
        int64_t p = lt ? static_cast<const uint8_t*>(lt) - t : n;
        while (p + 1 < n && !(t[p] == '<' && t[p + 1] == '<')) {
            const void* q = std::memchr(t + p + 1, '<', static_cast<size_t>(n - p - 1));
            p = q ? static_cast<const uint8_t*>(q) - t : n;
        }
        if (p + 1 >= n)
            return 0;
        *text = t;
        *s = p;
        *w = n;
        return 1;
    }
    return obj_window(d, e, text, s, w);
}

// The dictionary that starts with the "<<" at pos of t[0, len), through its
// matching ">>"; null when it does not close.
static const uint8_t* dict_span(const uint8_t* t, int64_t len, int64_t pos, int64_t* out_len)
{
    if (pos < 0 || pos + 1 >= len || t[pos] != '<' || t[pos + 1] != '<')
        return nullptr;
    int64_t e = dict_end_at(t, len, pos);
    if (e < 0 || dict_end_tokens(t, len, pos) != e)
        return nullptr;
    *out_len = e - pos;
    return t + pos;
}

// The dictionary of object n: from the first "<<" of an object-stream
// object's text, else from the "<<" after its header.
static const uint8_t* referenced_dict(const doc* d, int64_t n, int64_t* out_len)
{
    const obj_entry* r = n > 0 ? doc_find(d, n) : nullptr;
    if (!r)
        return nullptr;
    if (r->in_objstm) {
        if (!r->objstm_data || r->objstm_len <= 0)
            return nullptr;
        const void* lt = std::memchr(r->objstm_data, '<', static_cast<size_t>(r->objstm_len));
        if (!lt)
            return nullptr;
        int64_t p = static_cast<const uint8_t*>(lt) - r->objstm_data;
        return dict_span(r->objstm_data, r->objstm_len, p, out_len);
    }
    const uint8_t* t;
    int64_t s, w;
    if (!obj_window(d, r, &t, &s, &w))
        return nullptr;
    return dict_span(t, w, s, out_len);
}

const uint8_t* page_resources_dict_deep(const doc* d, const obj_entry* e, int64_t* out_len)
{
    int64_t dummy;
    if (!out_len)
        out_len = &dummy;
    for (int step = 0;; ++step) {
        const uint8_t* t;
        int64_t s, w;
        if (!own_dict(d, e, &t, &s, &w))
            return nullptr;
        key_scan sc{s, 0};
        int64_t k = find_key(t, w, w, &sc, "Resources");
        if (k >= 0) {
            int64_t p = skip_ws(t, k + 10, w);
            if (p + 1 < w && t[p] == '<' && t[p + 1] == '<') {
                if (const uint8_t* r = dict_span(t, w, p, out_len))
                    return r;
            } else if (p < w && is_digit_b(t[p])) {
                int64_t q = p;
                int64_t n = parse_int_at(t, w, &q);
                if (const uint8_t* r = referenced_dict(d, n, out_len))
                    return r;
            }
        }
        if (step == max_parent_steps)
            return nullptr;
        key_scan ps{s, 0};
        int64_t pk = find_key(t, w, w, &ps, "Parent");
        if (pk < 0)
            return nullptr;
        int64_t q = skip_ws(t, pk + 7, w);
        int64_t pn = parse_int_at(t, w, &q);
        e = pn > 0 ? doc_find(d, pn) : nullptr;
        if (!e)
            return nullptr;
    }
}

}  // namespace vellix
