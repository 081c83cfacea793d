// The object view: where an object's text lies and how its keys, values and
// dictionaries are read, the same whatever the object's origin.
#include <cstring>

#include "reader/view.h"
#include "support/work.h"

namespace vellix {

// References followed from one value before giving up (a chain of
// references, or a loop).
constexpr int max_ref_hops = 8;

obj_view view_obj(const doc* d, const obj_entry* e)
{
    obj_view v{nullptr, 0, 0, 0};
    if (e->in_objstm) {
        if (!e->objstm_data || e->objstm_len <= 0)
            return v;
        v.t = e->objstm_data;
        v.end = e->objstm_len;
        return v;
    }
    if (e->start < 0)
        return v;
    v.t = d->data;
    v.head = e->start;
    v.end = e->endobj_pos > 0 ? e->endobj_pos : d->len;
    bool has_kw;
    v.value = skip_obj_header(d->data, e->start, v.end, &has_kw);
    return v;
}

const char* missing_value_text(const obj_entry* e)
{
    return e->in_objstm ? "" : "<< >>";
}

// The value of object num, from its first byte that is not whitespace to the
// end of its text; zeroed when the object is missing or has no text.
static span obj_value(const doc* d, int64_t num)
{
    const obj_entry* e = d ? doc_find(d, num) : nullptr;
    if (!e)
        return span{};
    obj_view v = view_obj(d, e);
    if (!v.t)
        return span{};
    return span{v.t, skip_ws(v.t, v.value, v.end), v.end};
}

span key_value(span w, const char* key, key_scan* sc, int64_t* key_at)
{
    if (key_at)
        *key_at = -1;
    if (!w.t)
        return span{};
    key_scan first{w.pos, 0};
    if (!sc)
        sc = &first;
    const int64_t p = find_key(w.t, w.end, w.end, sc, key);
    if (p < 0)
        return span{};
    if (key_at)
        *key_at = p;
    return span{w.t, skip_ws(w.t, sc->pos, w.end), w.end};
}

span resolve(const doc* d, span v)
{
    // The pass with hop = 8 can still return a value reached through eight references; a ninth
    // reference, or a loop, ends in the zeroed span.
    for (int hop = 0; hop <= max_ref_hops; ++hop) {
        int64_t after;
        int64_t num = read_full_ref(v.t, v.pos, v.end, &after);
        if (num < 0)
            return v;
        v = obj_value(d, num);
        if (!v.t)
            return v;
    }
    return span{};
}

// The first "<<" of t[0, n), or n when there is none.
static int64_t first_dict_open(const uint8_t* t, int64_t n)
{
    const void* lt = std::memchr(t, '<', static_cast<size_t>(n));
    int64_t p = lt ? static_cast<const uint8_t*>(lt) - t : n;
    // In "<41> <<" the '<' at 0 is followed by '4', so the search moves on to the one at 5 and
    // stops there. A '<' as the last byte cannot open a dictionary and gives n.
    while (p + 1 < n && !(t[p] == '<' && t[p + 1] == '<')) {
        const void* q = std::memchr(t + p + 1, '<', static_cast<size_t>(n - p - 1));
        p = q ? static_cast<const uint8_t*>(q) - t : n;
    }
    work_add(p < n ? p + 1 : n);
    return p + 1 < n ? p : n;
}

// The checked dictionary that starts at pos of t[0, end) (sound_dict_end).
static span checked_at(const uint8_t* t, int64_t end, int64_t pos)
{
    const int64_t e = sound_dict_end(t, end, pos);
    return e < 0 ? span{} : span{t, pos, e};
}

span obj_dict(const doc* d, const obj_entry* e, dict_rule rule)
{
    if (!e)
        return span{};
    if (!e->in_objstm) {
        // the window of an object in the file needs nothing of its header
        if (e->dict_start < 0)
            return span{};
        const int64_t end = e->endobj_pos > 0 ? e->endobj_pos : d->len;
        const span w{d->data, e->dict_start, e->stream_kw > 0 ? e->stream_kw : end};
        return rule == dict_checked ? checked_at(w.t, w.end, w.pos) : w;
    }
    const uint8_t* t = e->objstm_data;
    const int64_t n = e->objstm_len;
    if (!t || n <= 0)
        return span{};
    if (rule == dict_window)
        return span{t, 0, n};
    if (rule == dict_checked) {
        const void* lt = std::memchr(t, '<', static_cast<size_t>(n));
        work_add(lt ? static_cast<const uint8_t*>(lt) - t + 1 : n);
        return lt ? checked_at(t, n, static_cast<const uint8_t*>(lt) - t) : span{};
    }
    const int64_t p = first_dict_open(t, n);
    return p < n ? span{t, p, n} : span{};
}

}  // namespace vellix
