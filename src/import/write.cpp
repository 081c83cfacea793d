// Objects written into the output: the header line of each, and whole
// stream objects with their dictionary, /Length and data.
#include "import/import.h"

namespace vellix {

void put_obj_head(obj_out* o, int64_t num)
{
    o->offsets[num] = o->base + static_cast<int64_t>(o->b.len);
    buf_int(&o->b, num);
    buf_str(&o->b, " 0 obj\n");
}

void put_stream_obj(obj_out* o, int64_t num, const stream_parts* s)
{
    put_obj_head(o, num);
    buf* out = &o->b;
    buf_bytes(out, s->head, static_cast<uint64_t>(s->head_len));
    if (s->length >= 0)
        buf_int(out, s->length);
    buf_bytes(out, s->tail, static_cast<uint64_t>(s->tail_len));
    buf_byte(out, static_cast<uint8_t>(s->before_stream));
    buf_str(out, "stream\n");
    buf_bytes(out, s->data, static_cast<uint64_t>(s->data_len));
    buf_str(out, s->eol_before_end ? "\nendstream\nendobj\n" : "endstream\nendobj\n");
}

}  // namespace vellix
