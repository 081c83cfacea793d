// Objects written into the output: the header line of each, whole stream
// objects with their dictionary, /Length and data, and for compressed
// output the object streams that gather the other objects.
#include <cstdlib>
#include <cstring>

#include "decode/decode.h"
#include "import/import.h"

namespace vellix {

// Objects are appended to o->b, and the place of each is noted for the cross-reference data.
// Without a pack, an object's header and text stay there; with one, put_obj_begin marks where the
// text starts and put_obj_end moves it into the pack, which pack_flush compresses and writes
// through put_stream_obj. A pack that is partly filled stays in memory until pack_flush is called
// once more. No function returns an error: a failure sets o->b.failed.
void obj_pack_free(obj_pack* p)
{
    buf_free(&p->text);
    buf_free(&p->scratch);
    buf_free(&p->packed);
    deflater_free(&p->z);
    std::free(p->stream_offsets);
    *p = obj_pack{};
}

void put_obj_head(obj_out* o, int64_t num)
{
    const int64_t at = o->base + static_cast<int64_t>(o->b.len);
    obj_pack* p = o->pack;
    // With take_num, stream objects draw on the common numbering, so their offsets go into
    // o->offsets like the others'.
    if (p && !p->take_num && num >= p->first_num) {
        // an object stream (or, the last, the cross-reference stream)
        const int64_t k = num - p->first_num;
        // One doubling suffices while stream numbers come in sequence: k = 64 with 64 slots gives
        // 128.
        if (k >= p->stream_cap) {
            const int64_t cap = p->stream_cap ? p->stream_cap * 2 : 64;
            void* grown = std::realloc(p->stream_offsets, static_cast<size_t>(cap) * sizeof(int64_t));
            if (!grown) {
                o->b.failed = 1;
                return;
            }
            p->stream_offsets = static_cast<int64_t*>(grown);
            p->stream_cap = cap;
        }
        p->stream_offsets[k] = at;
    } else {
        o->offsets[num] = at;
    }
    buf_int(&o->b, num);
    buf_str(&o->b, " 0 obj\n");
}

void put_stream_obj(obj_out* o, int64_t num, const stream_parts* s)
{
    put_obj_head(o, num);
    buf* out = &o->b;
    buf_bytes(out, s->head, static_cast<uint64_t>(s->head_len));
    // A negative length writes no number between head and tail.
    if (s->length >= 0)
        buf_int(out, s->length);
    buf_bytes(out, s->tail, static_cast<uint64_t>(s->tail_len));
    buf_byte(out, static_cast<uint8_t>(s->before_stream));
    buf_str(out, "stream\n");
    buf_bytes(out, s->data, static_cast<uint64_t>(s->data_len));
    buf_str(out, s->eol_before_end ? "\nendstream\nendobj\n" : "endstream\nendobj\n");
}

void put_obj_begin(obj_out* o, int64_t num)
{
    if (!o->pack) {
        put_obj_head(o, num);
        return;
    }
    // No header is written: inside an object stream, the number stands in the pairs at its front.
    o->open = 1;
    o->open_num = num;
    o->open_start = o->b.len;
}

void put_obj_end(obj_out* o)
{
    if (!o->pack || !o->open) {
        buf_str(&o->b, "endobj\n");
        return;
    }
    obj_pack* p = o->pack;
    o->open = 0;
    const uint64_t start = o->open_start;
    // Checked before the copy, since after a failed append the text from start on may be
    // incomplete.
    if (o->b.failed)
        return;
    p->starts[p->count] = p->text.len;
    p->nums[p->count] = o->open_num;
    buf_bytes(&p->text, o->b.data + start, o->b.len - start);
    ++p->count;
    o->b.len = start;
    o->b.data[start] = 0;
    if (p->text.failed) {
        o->b.failed = 1;
        return;
    }
    // Flushing at the limit empties the pack before the next object needs an entry.
    if (p->count == pack_max_objects || p->text.len >= pack_max_bytes)
        pack_flush(o);
}

void pack_flush(obj_out* o)
{
    obj_pack* p = o->pack;
    if (!p || p->count == 0)
        return;
    // "num offset" pairs, then the objects, each at its offset from /First
    buf* h = &p->scratch;
    h->len = 0;
    for (int32_t i = 0; i < p->count; ++i) {
        buf_int(h, p->nums[i]);
        buf_byte(h, ' ');
        buf_int(h, static_cast<int64_t>(p->starts[i]));
        buf_byte(h, i + 1 < p->count ? ' ' : '\n');
    }
    // Objects 7 and 9, the first 20 bytes long, give "7 0 9 20\n", so first is 9 and object 9
    // begins at byte 29.
    const int64_t first = static_cast<int64_t>(h->len);
    buf_bytes(h, p->text.data, p->text.len);
    p->packed.len = 0;
    if (h->failed || deflater_append(&p->z, h->data, static_cast<int64_t>(h->len), compress_level,
                                     &p->packed) != dec_ok) {
        o->b.failed = 1;
        return;
    }
    const int64_t num = p->take_num ? (*p->take_num)++ : p->first_num + p->streams;
    const int64_t stream_key = p->take_num ? num : p->streams;
    // Stream key and index share one value: key 3, index 5 gives 196613. The index must stay below
    // 65536.
    for (int32_t i = 0; i < p->count; ++i)
        p->where[p->nums[i]] = stream_key * 65536 + i;
    // The scratch buffer can be reused because its contents are already compressed into p->packed.
    buf* d = &p->scratch;
    d->len = 0;
    buf_str(d, "<< /Type /ObjStm /N ");
    buf_int(d, p->count);
    buf_str(d, " /First ");
    buf_int(d, first);
    buf_str(d, " /Filter /FlateDecode /Length ");
    const int64_t head_len = static_cast<int64_t>(d->len);
    buf_str(d, " >>");
    if (d->failed) {
        o->b.failed = 1;
        return;
    }
    // Pointers into d are taken only after its last append, which could have moved the data.
    stream_parts sp{};
    sp.head = d->data;
    sp.head_len = head_len;
    sp.length = static_cast<int64_t>(p->packed.len);
    sp.tail = d->data + head_len;
    sp.tail_len = static_cast<int64_t>(d->len) - head_len;
    sp.before_stream = '\n';
    sp.data = p->packed.data;
    sp.data_len = static_cast<int64_t>(p->packed.len);
    sp.eol_before_end = 1;
    put_stream_obj(o, num, &sp);
    ++p->streams;
    p->count = 0;
    p->text.len = 0;
}

}  // namespace vellix
