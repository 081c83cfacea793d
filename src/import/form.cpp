// A page as a Form XObject: its content streams decoded and joined, its box
// as /BBox, its rotation as /Matrix, its resources renumbered.
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "import/import.h"
#include "reader/model.h"
#include "reader/values.h"
#include "support/work.h"

namespace vellix {

// True when the stream e holds Flate data and nothing else: no other
// filter, no predictor.
static bool flate_alone(const doc* d, const obj_entry* e)
{
    filter_list fl{};
    bool flate = read_filters(d, d->data + e->dict_start, e->stream_kw - e->dict_start, &fl) > 0 &&
                 fl.count == 1 && filter_list_items(&fl)[0].kind == flt_flate &&
                 filter_list_items(&fl)[0].pred.predictor == 1;
    filter_list_free(&fl);
    return flate;
}

const uint8_t* decoded_stream(const doc* d, const obj_entry* e, buf* b, int64_t* out_len,
                              deflate_ends* ends)
{
    if (ends)
        *ends = deflate_ends{0, 0};
    int64_t n = e->data_end - e->data_start;
    if (!e->is_stream || e->data_start < 0 || e->dict_start < 0 || n <= 0)
        return nullptr;
    const uint8_t* src = d->data + e->data_start;
    uint64_t before = b->len;
    int rc;
    if (ends && flate_alone(d, e)) {
        // as the filter chain would decode it, with where its blocks end
        rc = n < 2 ? dec_damaged
                   : inflate_append_ends(src, static_cast<uint64_t>(n), b, before + max_decoded,
                                         ends);
    } else {
        rc = decode_stream(d, d->data + e->dict_start, e->stream_kw - e->dict_start, src, n, b,
                           before + max_decoded);
    }
    if (rc == dec_none) {
        *out_len = n;
        return src;
    }
    if (rc != dec_ok || buf_reserve(b, 0) != 0)
        return nullptr;
    *out_len = static_cast<int64_t>(b->len - before);
    return b->data + before;
}

void form_work_free(form_work* w)
{
    buf_free(&w->scratch);
    buf_free(&w->dict);
    buf_free(&w->packed);
    deflater_free(&w->z);
    buf_free(&w->framed);
    buf_free(&w->tail);
    renumber_free(&w->failed);
    std::free(w->parts);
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

// Notes that the content so far includes the data of stream e, whose Flate
// data ends as `ends` says, for joining them as they are stored.
static void note_part(const doc* d, const obj_entry* e, const deflate_ends& ends, form_work* w)
{
    if (!w->spliceable)
        return;
    if (ends.end == 0) {
        w->spliceable = 0;
        return;
    }
    if (w->nparts == w->parts_cap) {
        int64_t cap = w->parts_cap ? w->parts_cap * 2 : 16;
        void* p = std::realloc(w->parts, static_cast<size_t>(cap) * sizeof(flate_part));
        if (!p) {
            w->spliceable = 0;  // the content is compressed anew instead
            return;
        }
        w->parts = static_cast<flate_part*>(p);
        w->parts_cap = cap;
    }
    w->parts[w->nparts++] = flate_part{d->data + e->data_start, e->data_end - e->data_start, ends};
}

// decoded_stream through the cache: a kept stream's bytes are returned from
// the cache (valid until the next call); otherwise as decoded_stream.  The
// stream counts as a part of the content (note_part).
static const uint8_t* cached_stream(const doc* d, const obj_entry* e, form_work* w, buf* b,
                                    int64_t* out_len)
{
    stream_cache_slot* slot = cache_slot(w, e);
    if (slot->key == e && slot->data) {
        *out_len = slot->len;
        note_part(d, e, slot->ends, w);
        return slot->data;
    }
    deflate_ends ends{0, 0};
    const uint8_t* s = decoded_stream(d, e, b, out_len, w->compress ? &ends : nullptr);
    if (s)
        note_part(d, e, ends, w);
    if (!s && e->is_stream && e->data_start >= 0 && e->data_end > e->data_start && !b->failed &&
        renumber_add(&w->failed, e->num) != 0)
        b->failed = 1;  // a stream that has data but does not decode
    if (!s || s < b->data || s >= b->data + b->cap)
        return s;  // failed, or the stored bytes in the file
    if (slot->key != e) {
        // first request: remember the stream, keep nothing yet
        w->cached -= slot->len;
        std::free(slot->data);
        *slot = stream_cache_slot{e, nullptr, 0, deflate_ends{0, 0}};
        return s;
    }
    const int64_t budget = w->cache_budget > 0 ? w->cache_budget : stream_cache_budget;
    if (*out_len <= stream_cache_entry_max && w->cached + *out_len <= budget) {
        auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(*out_len ? *out_len : 1)));
        if (copy) {
            std::memcpy(copy, s, static_cast<size_t>(*out_len));
            slot->data = copy;
            slot->len = *out_len;
            slot->ends = ends;
            w->cached += *out_len;
        }
    }
    return s;
}

// The object that an item of a /Contents value names: a reference, or a
// bare number as damaged files write them ('[5 R 6 R]' and '/Contents 5'
// name objects 5 and 6); -1 for any other value.
static int64_t content_num(const pdf_val* v)
{
    return v->kind == val_ref || v->kind == val_int ? v->num : -1;
}

// Appends each stream that the items of the array a name to the scratch
// buffer, a line feed between two contributing streams.
static void gather_array(const doc* d, const pdf_val* a, form_work* fw)
{
    buf* c = &fw->scratch;
    bool any = false;
    for (int64_t k = 0; k < a->count; ++k) {
        const int64_t n = content_num(&a->items[k]);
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
static form_bytes gather_ref(const doc* d, int64_t n, form_work* fw)
{
    buf* c = &fw->scratch;
    form_bytes r{nullptr, 0};
    const obj_entry* e = n > 0 ? doc_find(d, n) : nullptr;
    if (!e)
        return r;
    int64_t got;
    if (const uint8_t* s = cached_stream(d, e, fw, c, &got))
        return form_bytes{s, got};
    if (e->is_stream)
        return r;
    // an object holding an array of references
    const pdf_obj* o = obj_fetch(d, n);
    if (!o)
        c->failed = 1;  // memory ran short
    if (!o || o->v.kind != val_array)
        return r;
    gather_array(d, &o->v, fw);
    return form_bytes{c->data ? c->data : nullptr, static_cast<int64_t>(c->len)};
}

// The content of a stream written inline as the page's /Contents value
// (damage: '/Contents << /Length 5 >> stream ... endstream'), taken from the
// page's text, where its data lies.
static form_bytes gather_inline(const doc* d, const obj_entry* page, buf* c)
{
    form_bytes r{nullptr, 0};
    const span v = key_value(obj_dict(d, page, dict_window), "Contents");
    if (!dict_open_at(v.t, v.pos, v.end))
        return r;
    const uint8_t* t = v.t;
    const int64_t pos = v.pos, w = v.end;
    int64_t kw = dict_stream_kw(t, w, pos);
    if (kw < 0)
        return r;
    int64_t n, ref;
    parse_length(t, w, pos, kw, &n, &ref);
    if (n < 0 && ref > 0) {
        // the integer of the object it names
        const pdf_obj* o = obj_fetch(d, ref);
        if (!o)
            c->failed = 1;  // memory ran short
        n = o && !o->is_stream && o->v.kind == val_int ? o->v.num : -1;
    }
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
    return form_bytes{t + ds, n};
}

// The page's content, gathered into c where it has to be copied.
static form_bytes gather_content(const doc* d, const obj_entry* e, form_work* fw)
{
    buf* c = &fw->scratch;
    const pdf_obj* page = obj_fetch(d, e->num);
    if (!page)
        c->failed = 1;  // memory ran short
    const pdf_val* v = page ? val_get(&page->v, "Contents") : nullptr;
    if (!v)
        return form_bytes{nullptr, 0};
    if (v->kind == val_array) {
        gather_array(d, v, fw);
        return form_bytes{c->data, static_cast<int64_t>(c->len)};
    }
    if (v->kind == val_dict)
        return gather_inline(d, e, c);
    return gather_ref(d, content_num(v), fw);
}

int form_matrix(const page_entry* pg, double m[6])
{
    const double X = pg->box_x + pg->box_w, Y = pg->box_y + pg->box_h;
    // [x, X] x [y, Y] turns into [y, Y] x [0, X - x] for 90, [0, X - x] x
    // [0, Y - y] for 180 and [0, Y - y] x [x, X] for 270
    static const double turns[4][6] = {
        {1, 0, 0, 1, 0, 0}, {0, -1, 1, 0, 0, 0}, {-1, 0, 0, -1, 0, 0}, {0, 1, -1, 0, 0, 0}};
    int q;
    switch (pg->rotate % 360) {
    case 90: q = 1; break;
    case 180: q = 2; break;
    case 270: q = 3; break;
    default: q = 0; break;
    }
    for (int i = 0; i < 6; ++i)
        m[i] = turns[q][i];
    m[4] = q == 2 ? X : q == 3 ? Y : 0;
    m[5] = q == 1 ? X : q == 2 ? Y : 0;
    return q;
}

// The prefix of the names the form gives the appearances it draws: "vlxAn"
// and a number above every one that the page's /XObject names use.
static const char draw_prefix[] = "vlxAn";

// The first number n such that no name /vlxAnN with N >= n occurs in
// t[0, len): names are read as PDF names, '#' escapes undone.
static int64_t free_draw_number(const uint8_t* t, int64_t len)
{
    int64_t next = 1;
    const int64_t plen = static_cast<int64_t>(sizeof draw_prefix) - 1;
    for (int64_t i = 0; i < len; ++i) {
        if (t[i] != '/')
            continue;
        char name[64];
        const int64_t n = read_name(span{t, i, len}, name, sizeof name);
        if (n <= plen || n > plen + 15 || std::memcmp(name, draw_prefix, plen) != 0)
            continue;
        int64_t v = 0;
        bool digits = true;
        for (int64_t k = plen; k < n; ++k) {
            digits = digits && is_digit_b(static_cast<uint8_t>(name[k]));
            v = v * 10 + (name[k] - '0');
        }
        if (digits && v >= next)
            next = v + 1;
    }
    work_add(len);
    return next;
}

// Where the page's own /XObject entry lies in its resources, for the form
// that adds the appearances to it.
struct xobject_entry {
    int64_t key;   // its '/' in res; -1 when there is none (or it cannot be read)
    int64_t vend;  // one past its value
    span inner;    // the entries of the dictionary it stands for, inside its "<<" ">>"
};

// Finds the /XObject entry of the resources res (zeroed: none).
static void find_xobjects(const doc* d, span res, xobject_entry* x)
{
    *x = xobject_entry{-1, -1, span{}};
    if (!res.t)
        return;
    int64_t key;
    const span v = key_value(span{res.t, res.pos, res.end}, "XObject", nullptr, &key);
    if (key < 0)
        return;
    const int64_t vend = value_end(v.t, v.pos, res.end - 2);
    if (vend < 0)
        return;  // a value that cannot be read stays as it is; ours come in another entry
    x->key = key;
    x->vend = vend;
    span dict = value_dict(d, span{v.t, v.pos, vend});
    if (dict.t)
        x->inner = span{dict.t, dict.pos + 2, dict.end - 2};
}

// The form's /Resources with the appearances added to its /XObject
// dictionary (/vlxAnN 12 0 R, N from first on): the page's resources res
// (zeroed when it has none) renumbered through m, its own /XObject entries
// kept, whether written inline or in an object of their own.
static void put_resources_with_draws(buf* h, span res, const xobject_entry& x,
                                     const renumber_map* m, const annot_draw* draws,
                                     int64_t ndraws, int64_t first)
{
    buf_str(h, " /Resources <<");
    if (res.t && x.key >= 0) {
        remap_append(h, res.t + res.pos + 2, x.key - res.pos - 2, m);
        remap_append(h, res.t + x.vend, res.end - 2 - x.vend, m);
    } else if (res.t) {
        remap_append(h, res.t + res.pos + 2, res.end - res.pos - 4, m);
    }
    buf_str(h, " /XObject <<");
    if (x.inner.t)
        remap_append(h, x.inner.t + x.inner.pos, x.inner.end - x.inner.pos, m);
    for (int64_t k = 0; k < ndraws; ++k) {
        buf_str(h, " /");
        buf_str(h, draw_prefix);
        buf_int(h, first + k);
        buf_byte(h, ' ');
        buf_int(h, renumber_get(m, draws[k].ap_num));
        buf_str(h, " 0 R");
    }
    buf_str(h, " >> >>");
}

// The content lines that draw the appearances, each in its own graphics
// state: "q 1 0 0 1 20 30 cm /vlxAn1 Do Q".
static void put_draw_lines(buf* out, const annot_draw* draws, int64_t ndraws, int64_t first)
{
    for (int64_t k = 0; k < ndraws; ++k) {
        buf_str(out, "q ");
        for (int i = 0; i < 6; ++i) {
            buf_num(out, draws[k].m[i]);
            buf_byte(out, ' ');
        }
        buf_str(out, "cm /");
        buf_str(out, draw_prefix);
        buf_int(out, first + k);
        buf_str(out, " Do Q\n");
    }
}

// head[0, hn), c and tail into w->framed; null when memory ran short.
static const uint8_t* frame_content(form_work* w, const uint8_t* head, int64_t hn, form_bytes c,
                                    const uint8_t* tail, int64_t tn)
{
    buf* f = &w->framed;
    f->len = 0;
    buf_bytes(f, head, static_cast<uint64_t>(hn));
    buf_bytes(f, c.bytes, static_cast<uint64_t>(c.len));
    buf_bytes(f, tail, static_cast<uint64_t>(tn));
    return f->failed ? nullptr : f->data;
}

int form_content(const doc* d, const obj_entry* e, const annot_draw* draws, int64_t ndraws,
                 form_work* w, form_bytes* out)
{
    buf* scratch = &w->scratch;
    scratch->len = 0;
    if (scratch->data)
        scratch->data[0] = 0;
    w->nparts = 0;
    w->spliceable = 1;
    *out = form_bytes{nullptr, 0};
    form_bytes c = e ? gather_content(d, e, w) : form_bytes{nullptr, 0};
    if (scratch->failed)
        return -1;
    if (!c.bytes)
        c.len = 0;

    // With appearances to draw, the page's content is framed: "q\n", the
    // content, "\nQ\n", then the lines that draw them, so that a state the
    // content leaves set (an unclosed q, a clip) does not reach them.
    static const uint8_t frame_head[2] = {'q', '\n'};
    const int64_t head_n = ndraws > 0 ? 2 : 0;
    buf* tail = &w->tail;
    tail->len = 0;
    int64_t first_draw = 0;
    if (ndraws > 0) {
        xobject_entry xo;
        find_xobjects(d, e ? page_resources_dict_deep(d, e, w->memo) : span{}, &xo);
        if (w->memo && w->memo->failed)
            return -1;
        first_draw = xo.inner.t ? free_draw_number(xo.inner.t + xo.inner.pos,
                                                   xo.inner.end - xo.inner.pos)
                                : 1;
        buf_str(tail, "\nQ\n");
        put_draw_lines(tail, draws, ndraws, first_draw);
        if (tail->failed)
            return -1;
    }
    const int64_t tail_n = static_cast<int64_t>(tail->len);
    if (w->compress) {
        // streams of Flate data that decode whole are joined as they are
        // stored (a single one is taken as it is); anything else is
        // compressed anew
        w->packed.len = 0;
        int rc = dec_damaged;
        if (w->spliceable && w->nparts > 0) {
            // (zlib's adler32 starts afresh at a null pointer: empty parts are left out)
            uLong adler;
            if (ndraws > 0) {
                adler = adler32_z(1, frame_head, static_cast<z_size_t>(head_n));
                if (c.len > 0)
                    adler = adler32_z(adler, c.bytes, static_cast<z_size_t>(c.len));
                adler = adler32_z(adler, tail->data, static_cast<z_size_t>(tail_n));
            } else {
                adler = adler32_z(1, c.bytes, static_cast<z_size_t>(c.len));
            }
            rc = flate_join_framed(w->parts, w->nparts, '\n', frame_head, head_n, tail->data,
                                   tail_n, static_cast<uint32_t>(adler), &w->packed);
        }
        if (rc == dec_damaged) {
            if (ndraws > 0) {
                const uint8_t* f = frame_content(w, frame_head, head_n, c, tail->data, tail_n);
                if (!f)
                    return -1;
                c = form_bytes{f, static_cast<int64_t>(w->framed.len)};
            }
            rc = deflater_append(&w->z, c.bytes, c.len, compress_level, &w->packed);
        }
        if (rc != dec_ok)
            return -1;
        c = form_bytes{w->packed.data, static_cast<int64_t>(w->packed.len)};
    } else if (ndraws > 0) {
        const uint8_t* f = frame_content(w, frame_head, head_n, c, tail->data, tail_n);
        if (!f)
            return -1;
        c = form_bytes{f, static_cast<int64_t>(w->framed.len)};
    }
    *out = c;
    out->first_draw = first_draw;
    return 0;
}

int put_form_xobject(const doc* d, const obj_entry* e, const page_entry* pg,
                     const renumber_map* m, form_bytes c, const annot_draw* draws,
                     int64_t ndraws, form_work* w, obj_out* out, int64_t num)
{
    // the dictionary: its head up to /Length, then the resources and the close
    double x = pg->box_x, y = pg->box_y;
    double X = pg->box_x + pg->box_w, Y = pg->box_y + pg->box_h;
    buf* h = &w->dict;
    h->len = 0;
    buf_str(h, "<< /Type /XObject /Subtype /Form /BBox [");
    buf_num(h, x);
    buf_byte(h, ' ');
    buf_num(h, y);
    buf_byte(h, ' ');
    buf_num(h, X);
    buf_byte(h, ' ');
    buf_num(h, Y);
    buf_byte(h, ']');
    double fm[6];
    if (form_matrix(pg, fm) != 0) {
        buf_str(h, " /Matrix [");
        for (int i = 0; i < 6; ++i) {
            if (i)
                buf_byte(h, ' ');
            buf_num(h, fm[i]);
        }
        buf_byte(h, ']');
    }
    buf_str(h, " /Length ");
    const uint64_t head_len = h->len;
    if (w->compress)
        buf_str(h, " /Filter /FlateDecode");
    span res = e ? page_resources_dict_deep(d, e, w->memo) : span{};
    if (w->memo && w->memo->failed)
        return -1;
    if (ndraws > 0) {
        xobject_entry xo;
        find_xobjects(d, res, &xo);
        put_resources_with_draws(h, res, xo, m, draws, ndraws, c.first_draw);
    } else if (res.t) {
        buf_str(h, " /Resources ");
        remap_append(h, res.t + res.pos, res.end - res.pos, m);
    }
    buf_str(h, " >>");
    if (h->failed)
        return -1;
    stream_parts sp{};
    sp.head = h->data;
    sp.head_len = static_cast<int64_t>(head_len);
    sp.length = c.len;
    sp.tail = h->data + head_len;
    sp.tail_len = static_cast<int64_t>(h->len - head_len);
    sp.before_stream = ' ';
    sp.data = c.bytes;
    sp.data_len = c.len;
    sp.eol_before_end = 1;
    put_stream_obj(out, num, &sp);
    return out->b.failed ? -1 : 0;
}

int build_form_xobject(const doc* d, const obj_entry* e, const page_entry* pg,
                       const renumber_map* m, form_work* w, obj_out* out, int64_t num,
                       const annot_draw* draws, int64_t ndraws)
{
    form_bytes c;
    if (form_content(d, e, draws, ndraws, w, &c) != 0)
        return -1;
    return put_form_xobject(d, e, pg, m, c, draws, ndraws, w, out, num);
}

}  // namespace vellix
