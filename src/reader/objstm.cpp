// Object streams: each is decoded once and every object it keeps gets an
// entry pointing at its text in the decoded block.
#include <cstdlib>
#include <cstring>

#include "decode/decode.h"
#include "reader/doc.h"
#include "support/buf.h"

namespace vellix {

constexpr int64_t objstm_max_encoded = 0x10000000;
constexpr int64_t objstm_max_objects = 100000;
constexpr int64_t objstm_max_obj_len = 0x100000;

bool is_objstm(const doc* d, const obj_entry* e)
{
    if (!e->is_stream || e->dict_start < 0)
        return false;
    int64_t end = e->stream_kw > 0 ? e->stream_kw : d->len;
    return find_name(d->data, d->len, e->dict_start, end, "ObjStm") >= 0;
}

// The first value after an occurrence of /name in [from, end) that is at
// least `min`; -1 when none.
static int64_t dict_int(const doc* d, int64_t from, int64_t end, const char* name, int64_t min)
{
    int64_t skip = static_cast<int64_t>(std::strlen(name)) + 1;
    for (int64_t n = find_name(d->data, d->len, from, end, name); n >= 0;
         n = find_name(d->data, d->len, n + 1, end, name)) {
        int64_t p = skip_ws(d->data, n + skip, end);
        int64_t v = parse_int_at(d->data, d->len, &p);
        if (v >= min)
            return v;
    }
    return -1;
}

// Decodes the stream of e into a block adopted by the arena; null when it
// can't be decoded.
static uint8_t* decode_objstm(doc* d, const obj_entry* e, int64_t end, int64_t* out_len)
{
    int64_t n = e->data_end - e->data_start;
    if (n < 0 || n > objstm_max_encoded)
        return nullptr;
    const uint8_t* src = d->data + e->data_start;
    uint8_t* block = nullptr;
    uint64_t got = 0;
    if (find_name(d->data, d->len, e->dict_start, end, "FlateDecode") >= 0) {
        uint64_t cap = static_cast<uint64_t>(n) * 8 + 64;
        for (;;) {
            block = static_cast<uint8_t*>(std::malloc(cap));
            if (!block)
                return nullptr;
            if (inflate_decompress(src, static_cast<uint64_t>(n), block, cap, &got) == 0)
                break;
            std::free(block);
            block = nullptr;
            if (cap > 0x0FFFFFFF)
                return nullptr;
            cap *= 4;
        }
        // give back what the decoding did not use
        if (got + 1 < cap) {
            void* p = std::realloc(block, got ? got : 1);
            if (p)
                block = static_cast<uint8_t*>(p);
        }
    } else {
        block = static_cast<uint8_t*>(std::malloc(n ? static_cast<size_t>(n) : 1));
        if (!block)
            return nullptr;
        if (n)
            std::memcpy(block, src, static_cast<size_t>(n));
        got = static_cast<uint64_t>(n);
    }
    if (arena_adopt(&d->arena, block) != 0)
        return nullptr;
    *out_len = static_cast<int64_t>(got);
    return block;
}

static void expand_one(doc* d, int32_t k)
{
    obj_entry e = d->objs.items[k];
    int64_t end = e.stream_kw > 0 ? e.stream_kw : d->len;
    if (e.data_end - e.data_start > objstm_max_encoded)
        return;
    int64_t n = dict_int(d, e.dict_start, end, "N", 1);
    int64_t first = dict_int(d, e.dict_start, end, "First", 0);
    if (n < 1 || n > objstm_max_objects || first < 0)
        return;
    int64_t dlen = 0;
    const uint8_t* block = decode_objstm(d, &e, end, &dlen);
    if (!block || first > dlen)
        return;
    heap_ptr<int64_t> nums(heap_array<int64_t>(static_cast<uint64_t>(n)));
    heap_ptr<int64_t> offs(heap_array<int64_t>(static_cast<uint64_t>(n)));
    if (!nums || !offs)
        return;
    int64_t pos = 0;
    for (int64_t i = 0; i < n; ++i) {
        int64_t num = read_int_adv(block, dlen, &pos);
        int64_t off = read_int_adv(block, dlen, &pos);
        if (num < 0 || off < 0)
            return;
        nums.get()[i] = num;
        offs.get()[i] = off;
    }
    for (int64_t i = 0; i < n; ++i) {
        int64_t off = offs.get()[i];
        int64_t num = nums.get()[i];
        int64_t olen = i + 1 < n ? offs.get()[i + 1] - off : dlen - first - off;
        if (num <= 0 || olen < 1 || olen > objstm_max_obj_len)
            continue;
        // an object placed outside the decoded data is left out
        if (off > dlen - first || olen > dlen - first - off)
            continue;
        obj_entry o{};
        o.num = num;
        o.start = o.dict_start = o.stream_kw = o.data_start = o.data_end = o.endobj_pos = -1;
        o.in_objstm = 1;
        o.objstm_data = block + first + off;
        o.objstm_len = olen;
        objvec_push(&d->objs, &o);
    }
}

void expand_object_streams(doc* d)
{
    int32_t count = d->objs.count;  // entries appended here are never streams
    for (int32_t k = 0; k < count; ++k) {
        const obj_entry* e = &d->objs.items[k];
        if (!e->in_objstm && is_objstm(d, e))
            expand_one(d, k);
    }
}

}  // namespace vellix
