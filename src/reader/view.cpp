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
    obj_view v{nullptr, 0, 0, -1, 0, 0};
    if (e->in_objstm) {
        if (!e->objstm_data || e->objstm_len <= 0)
            return v;
        v.t = e->objstm_data;
        v.end = v.dict_end = e->objstm_len;
        v.dict = 0;
        return v;
    }
    if (e->start < 0)
        return v;
    v.t = d->data;
    v.head = e->start;
    v.end = e->endobj_pos > 0 ? e->endobj_pos : d->len;
    bool has_kw;
    v.value = skip_obj_header(d->data, e->start, v.end, &has_kw);
    v.dict = e->dict_start;
    v.dict_end = e->stream_kw > 0 ? e->stream_kw : v.end;
    return v;
}

span dict_window(const doc* d, const obj_entry* e)
{
    if (e->in_objstm) {
        obj_view v = view_obj(d, e);
        return v.t ? span{v.t, v.dict, v.dict_end} : span{};
    }
    // the window of an object in the file needs nothing of its header
    if (e->dict_start < 0)
        return span{};
    int64_t w = e->stream_kw > 0 ? e->stream_kw : (e->endobj_pos > 0 ? e->endobj_pos : d->len);
    return span{d->data, e->dict_start, w};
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

bool span_is_dict(span v)
{
    return v.t && v.pos + 1 < v.end && v.t[v.pos] == '<' && v.t[v.pos + 1] == '<';
}

int64_t span_int(span v)
{
    if (!v.t)
        return -1;
    int64_t p = v.pos;
    return parse_int_at(v.t, v.end, &p);
}

span resolve(const doc* d, span v)
{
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
    while (p + 1 < n && !(t[p] == '<' && t[p + 1] == '<')) {
        const void* q = std::memchr(t + p + 1, '<', static_cast<size_t>(n - p - 1));
        p = q ? static_cast<const uint8_t*>(q) - t : n;
    }
    work_add(p < n ? p + 1 : n);
    return p + 1 < n ? p : n;
}

span own_dict(const doc* d, const obj_entry* e)
{
    if (!e->in_objstm)
        return dict_window(d, e);
    obj_view v = view_obj(d, e);
    if (!v.t)
        return span{};
    int64_t p = first_dict_open(v.t, v.end);
    return p < v.end ? span{v.t, p, v.end} : span{};
}

span usable_dict(const uint8_t* t, int64_t end, int64_t pos)
{
    if (pos < 0 || pos + 1 >= end || t[pos] != '<' || t[pos + 1] != '<')
        return span{};
    int64_t e = dict_end_at(t, end, pos);
    if (e < 0 || dict_end_tokens(t, end, pos) != e)
        return span{};
    if (find_header_outside_strings(t + pos, e - pos, 0) < e - pos)
        return span{};
    return span{t, pos, e};
}

span referenced_dict(const doc* d, int64_t n)
{
    const obj_entry* r = n > 0 ? doc_find(d, n) : nullptr;
    if (!r)
        return span{};
    if (r->in_objstm) {
        obj_view v = view_obj(d, r);
        if (!v.t)
            return span{};
        const void* lt = std::memchr(v.t, '<', static_cast<size_t>(v.end));
        work_add(lt ? static_cast<const uint8_t*>(lt) - v.t + 1 : v.end);
        if (!lt)
            return span{};
        return usable_dict(v.t, v.end, static_cast<const uint8_t*>(lt) - v.t);
    }
    span w = dict_window(d, r);
    return w.t ? usable_dict(w.t, w.end, w.pos) : span{};
}

}  // namespace vellix
