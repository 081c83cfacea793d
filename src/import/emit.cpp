// Copies of the objects that the imported pages reach, under their new
// numbers, with every reference renumbered and stream data byte for byte.
#include <cstring>

#include "import/import.h"

namespace vellix {

// A stream's dictionary and data.  The dictionary states the number of data
// bytes actually copied as a plain integer: a /Length that says otherwise,
// names the length indirectly, or is missing is replaced by that count.
// add_keys (may be null) goes before the dictionary's closing ">>".
static void emit_stream(const doc* d, const obj_entry* e, int64_t new_num, const renumber_map* m,
                        obj_out* out, buf* scratch, const char* add_keys)
{
    int64_t n = e->data_end - e->data_start;
    if (e->data_start < 0 || n < 0)
        n = 0;
    const uint8_t* t = d->data;
    // a dictionary that runs on into another object, or that PDF tokens
    // would close elsewhere, is not copied
    const int64_t close = e->dict_start >= 0 ? sound_dict_end(t, d->len, e->dict_start) : -1;
    span dict = close < 0 ? span{} : span{t, e->dict_start, close};
    stream_parts sp{};
    sp.before_stream = '\n';
    sp.data = n > 0 ? t + e->data_start : nullptr;
    sp.data_len = n;
    sp.eol_before_end = 1;
    scratch->len = 0;
    // the dictionary's text from `from` through its close, add_keys before the ">>"
    auto close_from = [&](int64_t from, int64_t de) {
        if (!add_keys) {
            remap_append(scratch, t + from, de - from, m);
            return;
        }
        remap_append(scratch, t + from, de - 2 - from, m);
        buf_str(scratch, add_keys);
        buf_str(scratch, ">>");
    };
    if (!dict.t && !add_keys) {
        sp.head = reinterpret_cast<const uint8_t*>("<< /Length ");
        sp.head_len = 11;
        sp.length = n;
        sp.tail = reinterpret_cast<const uint8_t*>(" >>");
        sp.tail_len = 3;
        put_stream_obj(out, new_num, &sp);
        return;
    }
    uint64_t head_len;
    if (!dict.t) {
        buf_str(scratch, "<< /Length ");
        head_len = scratch->len;
        sp.length = n;
        buf_str(scratch, add_keys);
        buf_str(scratch, " >>");
    } else {
        const int64_t ds = dict.pos, de = dict.end;
        int64_t direct, ref, vs, ve;
        parse_length(t, d->len, ds, de, &direct, &ref, &vs, &ve);
        // An indirect length is always written out as the number: a reader
        // that finds objects by scanning takes the first definition of the
        // length object, and stream data copied byte for byte may hold text
        // that looks like one.
        if (direct == n) {
            close_from(ds, de);
            head_len = scratch->len;
            sp.length = -1;
        } else if (vs >= 0) {
            remap_append(scratch, t + ds, vs - ds, m);
            head_len = scratch->len;
            sp.length = n;
            close_from(ve, de);
        } else {
            // no /Length that can be read: add one before the closing ">>"
            remap_append(scratch, t + ds, de - 2 - ds, m);
            buf_str(scratch, " /Length ");
            head_len = scratch->len;
            sp.length = n;
            if (add_keys)
                buf_str(scratch, add_keys);
            buf_str(scratch, " >>");
        }
    }
    if (scratch->failed) {
        out->b.failed = 1;
        return;
    }
    sp.head = scratch->data;
    sp.head_len = static_cast<int64_t>(head_len);
    sp.tail = scratch->data + head_len;
    sp.tail_len = static_cast<int64_t>(scratch->len - head_len);
    put_stream_obj(out, new_num, &sp);
}

void emit_resource_obj(const doc* d, int64_t old_num, int64_t new_num, const renumber_map* m,
                       obj_out* out, buf* scratch, const char* add_keys)
{
    const obj_entry* e = doc_find(d, old_num);
    if (!e)
        return;
    if (e->is_stream) {
        emit_stream(d, e, new_num, m, out, scratch, add_keys);
        return;
    }
    put_obj_begin(out, new_num);
    // the object's value, to its endobj; a text that runs into another
    // object's header stops there
    obj_view v = view_obj(d, e);
    const int64_t p = v.value, E = v.end;
    if (v.t && p >= 0 && p < E && E - p <= 0xfffffff) {
        const uint8_t* body = v.t + p;
        remap_append(&out->b, body, find_header_outside_strings(body, E - p, 0), m);
    } else {
        buf_str(&out->b, missing_value_text(e));
    }
    buf_byte(&out->b, '\n');
    put_obj_end(out);
}

}  // namespace vellix
