// Copies of the objects that the imported pages reach, under their new
// numbers, with every reference renumbered and stream data byte for byte.
#include <cstring>

#include "import/import.h"

namespace vellix {

int64_t text_before_header(const uint8_t* t, int64_t len)
{
    for (int64_t k = find_kw(t, len, 0, "obj"); k >= 0; k = find_kw(t, len, k + 3, "obj")) {
        // "N G obj": whitespace, digits, whitespace, digits before the keyword
        int64_t p = k;
        int64_t ws = 0, g = 0, ws2 = 0, n = 0;
        while (p > 0 && is_pdf_ws(t[p - 1]))
            --p, ++ws;
        while (p > 0 && is_digit_b(t[p - 1]))
            --p, ++g;
        while (p > 0 && is_pdf_ws(t[p - 1]))
            --p, ++ws2;
        while (p > 0 && is_digit_b(t[p - 1]))
            --p, ++n;
        if (ws && g && ws2 && n)
            return p;
    }
    return len;
}

// A stream's dictionary and data.  The dictionary states the number of data
// bytes actually copied as a plain integer: a /Length that says otherwise,
// names the length indirectly, or is missing is replaced by that count.
static void emit_stream(const doc* d, const obj_entry* e, const renumber_map* m, buf* out)
{
    int64_t n = e->data_end - e->data_start;
    if (e->data_start < 0 || n < 0)
        n = 0;
    int64_t de = e->dict_start >= 0 ? dict_end_at(d->data, d->len, e->dict_start) : -1;
    // a dictionary that runs on into another object, or that PDF tokens
    // would close elsewhere, is not copied
    if (de >= 0 && (text_before_header(d->data + e->dict_start, de - e->dict_start) <
                        de - e->dict_start ||
                    dict_end_tokens(d->data, d->len, e->dict_start) != de))
        de = -1;
    if (de < 0) {
        buf_str(out, "<< /Length ");
        buf_int(out, n);
        buf_str(out, " >>");
    } else {
        const uint8_t* t = d->data;
        int64_t direct, ref, vs, ve;
        parse_length(t, d->len, e->dict_start, de, &direct, &ref, &vs, &ve);
        // An indirect length is always written out as the number: a reader
        // that finds objects by scanning takes the first definition of the
        // length object, and stream data copied byte for byte may hold text
        // that looks like one.
        int64_t stated = direct;
        if (stated == n) {
            remap_append(out, t + e->dict_start, de - e->dict_start, m);
        } else if (vs >= 0) {
            remap_append(out, t + e->dict_start, vs - e->dict_start, m);
            buf_int(out, n);
            remap_append(out, t + ve, de - ve, m);
        } else {
            // no /Length that can be read: add one before the closing ">>"
            remap_append(out, t + e->dict_start, de - 2 - e->dict_start, m);
            buf_str(out, " /Length ");
            buf_int(out, n);
            buf_str(out, " >>");
        }
    }
    buf_str(out, "\nstream\n");
    if (n > 0)
        buf_bytes(out, d->data + e->data_start, static_cast<uint64_t>(n));
    buf_str(out, "\nendstream\nendobj\n");
}

// Where the body of the direct object e begins: after its number, generation
// and the keyword obj (each where present) and the whitespace between.
static int64_t body_start(const doc* d, const obj_entry* e)
{
    const uint8_t* t = d->data;
    int64_t len = d->len;
    int64_t p = e->start;
    if (parse_int_at(t, len, &p) < 0)
        return -1;
    p = skip_ws(t, p, len);
    if (p < len && is_digit_b(t[p]))
        parse_int_at(t, len, &p);
    p = skip_ws(t, p, len);
    if (kw_at(t, p, len, "obj"))
        p = skip_ws(t, p + 3, len);
    return p;
}

void emit_resource_obj(const doc* d, int64_t old_num, int64_t new_num, const renumber_map* m,
                       buf* out, int64_t* offsets)
{
    const obj_entry* e = doc_find(d, old_num);
    if (!e)
        return;
    offsets[new_num] = static_cast<int64_t>(out->len);
    buf_int(out, new_num);
    buf_str(out, " 0 obj\n");
    if (e->in_objstm) {
        if (e->objstm_data && e->objstm_len > 0)
            remap_append(out, e->objstm_data, text_before_header(e->objstm_data, e->objstm_len), m);
        buf_str(out, "\nendobj\n");
        return;
    }
    if (e->is_stream) {
        emit_stream(d, e, m, out);
        return;
    }
    int64_t p = e->start >= 0 ? body_start(d, e) : -1;
    int64_t E = e->endobj_pos;
    if (E > 0 && p >= 0 && p < d->len && p < E && E - p <= 0xfffffff)
        remap_append(out, d->data + p, text_before_header(d->data + p, E - p), m);
    else
        buf_str(out, "<< >>");
    buf_str(out, "\nendobj\n");
}

}  // namespace vellix
