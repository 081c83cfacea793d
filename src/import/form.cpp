// A page as a Form XObject: its content streams decoded and joined, its box
// as /BBox, its rotation as /Matrix, its resources renumbered.
#include <cstring>

#include "decode/decode.h"
#include "import/import.h"

namespace vellix {

const uint8_t* decoded_stream(const doc* d, const obj_entry* e, buf* b, int64_t* out_len)
{
    int64_t n = e->data_end - e->data_start;
    if (!e->is_stream || e->data_start < 0 || e->dict_start < 0 || n <= 0)
        return nullptr;
    const uint8_t* src = d->data + e->data_start;
    uint64_t before = b->len;
    int rc = decode_chain(d, d->data + e->dict_start, e->stream_kw - e->dict_start, src, n, b,
                          before + max_decoded);
    if (rc == dec_none) {
        *out_len = n;
        return src;
    }
    if (rc != dec_ok || buf_reserve(b, 0) != 0)
        return nullptr;
    *out_len = static_cast<int64_t>(b->len - before);
    return b->data + before;
}

// Reads the integer of the direct object r as an indirect /Length does: the
// header's numbers and the keyword obj, then the value.
static int64_t indirect_int(const doc* d, int64_t num)
{
    const obj_entry* r = num > 0 ? doc_find(d, num) : nullptr;
    if (!r || r->is_stream || r->start < 0)
        return -1;
    return read_obj_int(d->data, d->len, r);
}

void form_work_free(form_work* w)
{
    buf_free(&w->scratch);
    for (auto& slot : w->cache)
        std::free(slot.data);
    *w = form_work{};
}

static stream_cache_slot* cache_slot(form_work* w, const obj_entry* e)
{
    uint64_t h = reinterpret_cast<uintptr_t>(e) / sizeof(obj_entry);
    h *= 0x9e3779b97f4a7c15ULL;
    return &w->cache[h >> 56];
}

// decoded_stream through the cache: a kept stream's bytes are returned from
// the cache (valid until the next call); otherwise as decoded_stream.
static const uint8_t* cached_stream(const doc* d, const obj_entry* e, form_work* w, buf* b,
                                    int64_t* out_len)
{
    stream_cache_slot* slot = cache_slot(w, e);
    if (slot->key == e && slot->data) {
        *out_len = slot->len;
        return slot->data;
    }
    const uint8_t* s = decoded_stream(d, e, b, out_len);
    if (!s || s < b->data || s >= b->data + b->cap)
        return s;  // failed, or the stored bytes in the file
    if (slot->key != e) {
        // first request: remember the stream, keep nothing yet
        w->cached -= slot->len;
        std::free(slot->data);
        *slot = stream_cache_slot{e, nullptr, 0};
        return s;
    }
    if (*out_len <= stream_cache_entry_max && w->cached + *out_len <= stream_cache_budget) {
        auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(*out_len ? *out_len : 1)));
        if (copy) {
            std::memcpy(copy, s, static_cast<size_t>(*out_len));
            slot->data = copy;
            slot->len = *out_len;
            w->cached += *out_len;
        }
    }
    return s;
}

struct content {
    const uint8_t* bytes;  // the joined content; may point into the file
    int64_t len;
};

// Appends each stream of the reference array that starts after the '[' at
// pos in t[.., w) to c, a line feed between two contributing streams.
static void gather_array(const doc* d, const uint8_t* t, int64_t pos, int64_t w, form_work* fw)
{
    buf* c = &fw->scratch;
    bool any = false;
    for (int64_t p = pos; p < w && t[p] != ']';) {
        if (!is_digit_b(t[p])) {
            ++p;
            continue;
        }
        int64_t q = p;
        int64_t n = parse_int_at(t, w, &q);
        if (q == p) {
            p = skip_digits(t, p, w);  // a run too long to be a number
            continue;
        }
        q = skip_ws(t, q, w);
        if (q < w && is_digit_b(t[q])) {
            int64_t g = q;
            if (parse_int_at(t, w, &g) < 0 && g == q)
                g = skip_digits(t, q, w);
            q = skip_ws(t, g, w);
        }
        if (q < w && t[q] == 'R')
            ++q;
        p = q;
        const obj_entry* e = n > 0 ? doc_find(d, n) : nullptr;
        if (!e || !e->is_stream)
            continue;
        uint64_t before = c->len;
        if (any)
            buf_byte(c, '\n');
        int64_t got;
        const uint8_t* s = cached_stream(d, e, fw, c, &got);
        if (c->failed)
            return;
        if (!s) {
            if (c->len > before) {
                c->len = before;
                c->data[before] = 0;
            }
            continue;
        }
        if (s < c->data || s >= c->data + c->cap)
            buf_bytes(c, s, static_cast<uint64_t>(got));  // stored data, not yet in c
        any = true;
    }
}

// The content of a /Contents value that names object n.
static content gather_ref(const doc* d, int64_t n, form_work* fw)
{
    buf* c = &fw->scratch;
    content r{nullptr, 0};
    const obj_entry* e = n > 0 ? doc_find(d, n) : nullptr;
    if (!e)
        return r;
    int64_t got;
    if (const uint8_t* s = cached_stream(d, e, fw, c, &got))
        return content{s, got};
    if (e->is_stream)
        return r;
    // an object holding an array of references
    if (e->in_objstm) {
        if (!e->objstm_data)
            return r;
        int64_t p = skip_ws(e->objstm_data, 0, e->objstm_len);
        if (p >= e->objstm_len || e->objstm_data[p] != '[')
            return r;
        gather_array(d, e->objstm_data, p + 1, e->objstm_len, fw);
    } else {
        if (e->dict_start >= 0 || e->start < 0)
            return r;
        int64_t end = e->endobj_pos > 0 ? e->endobj_pos : d->len;
        int64_t p = e->start;
        while (p < end && d->data[p] != '[' && d->data[p] != '<')
            ++p;
        if (p >= end || d->data[p] != '[')
            return r;
        gather_array(d, d->data, p + 1, end, fw);
    }
    return content{c->data ? c->data : nullptr, static_cast<int64_t>(c->len)};
}

// The content of an inline stream whose dictionary starts at pos.
static content gather_inline(const doc* d, const uint8_t* t, int64_t pos, int64_t w)
{
    content r{nullptr, 0};
    int64_t kw = dict_stream_kw(t, w, pos);
    if (kw < 0)
        return r;
    int64_t direct, ref;
    parse_length(t, w, pos, kw, &direct, &ref);
    int64_t n = direct;
    if (n < 0 && ref > 0)
        n = indirect_int(d, ref);
    if (n < 0)
        return r;
    int64_t ds;
    if (kw + 6 >= w)
        ds = kw + 6;
    else if (kw + 7 < w && t[kw + 6] == '\r' && t[kw + 7] == '\n')
        ds = kw + 8;
    else
        ds = kw + 7;
    if (ds > w || n > w - ds)
        return r;
    return content{t + ds, n};
}

// The page's content, gathered into c where it has to be copied.
static content gather_content(const doc* d, const obj_entry* e, form_work* fw)
{
    buf* c = &fw->scratch;
    content r{nullptr, 0};
    const uint8_t* t;
    int64_t s, w;
    if (!obj_window(d, e, &t, &s, &w))
        return r;
    key_scan sc{s, 0};
    int64_t k = find_key(t, w, w, &sc, "Contents");
    if (k < 0)
        return r;
    int64_t p = skip_ws(t, k + 9, w);
    if (p >= w)
        return r;
    if (is_digit_b(t[p])) {
        int64_t q = p;
        return gather_ref(d, parse_int_at(t, w, &q), fw);
    }
    if (t[p] == '[') {
        gather_array(d, t, p + 1, w, fw);
        return content{c->data, static_cast<int64_t>(c->len)};
    }
    if (t[p] == '<' && p + 1 < w && t[p + 1] == '<')
        return gather_inline(d, t, p, w);
    return r;
}

static void put_num(buf* out, double v)
{
    char f[64];
    fmt_f(f, sizeof f, v);
    buf_str(out, f);
}

int build_form_xobject(const doc* d, const obj_entry* e, const page_entry* pg,
                       const renumber_map* m, form_work* w, buf* out)
{
    buf* scratch = &w->scratch;
    scratch->len = 0;
    if (scratch->data)
        scratch->data[0] = 0;
    content c = gather_content(d, e, w);
    if (scratch->failed)
        return -1;
    if (!c.bytes)
        c.len = 0;

    double x = pg->box_x, y = pg->box_y;
    double X = pg->box_x + pg->box_w, Y = pg->box_y + pg->box_h;
    buf_str(out, "<< /Type /XObject /Subtype /Form /BBox [");
    put_num(out, x);
    buf_byte(out, ' ');
    put_num(out, y);
    buf_byte(out, ' ');
    put_num(out, X);
    buf_byte(out, ' ');
    put_num(out, Y);
    buf_byte(out, ']');
    switch (pg->rotate % 360) {
    case 90:
        buf_str(out, " /Matrix [0 -1 1 0 0 ");
        put_num(out, X);
        buf_byte(out, ']');
        break;
    case 180:
        buf_str(out, " /Matrix [-1 0 0 -1 ");
        put_num(out, X);
        buf_byte(out, ' ');
        put_num(out, Y);
        buf_byte(out, ']');
        break;
    case 270:
        buf_str(out, " /Matrix [0 1 -1 0 ");
        put_num(out, Y);
        buf_str(out, " 0]");
        break;
    default:
        break;
    }
    buf_str(out, " /Length ");
    put_num(out, static_cast<double>(c.len));
    int64_t rl = 0;
    const uint8_t* res = page_resources_dict_deep(d, e, &rl);
    if (res && text_before_header(res, rl) == rl) {
        // (a dictionary that holds an object header is damage, not resources)
        buf_str(out, " /Resources ");
        remap_append(out, res, rl, m);
    }
    buf_str(out, " >> stream\n");
    buf_bytes(out, c.bytes, static_cast<uint64_t>(c.len));
    buf_str(out, "\nendstream");
    return out->failed ? -1 : 0;
}

}  // namespace vellix
