// Object streams: each is decoded once and every object it keeps gets an
// entry pointing at its text in the decoded block.
#include <cstdlib>
#include <cstring>

#include "reader/phases.h"
#include "reader/view.h"
#include "support/buf.h"
#include "support/work.h"

namespace vellix {

constexpr int64_t objstm_max_encoded = 0x10000000;
constexpr int64_t objstm_max_objects = 100000;

// True when a /Type key of the dictionary at dict_start (its own keys, not
// those of a dictionary inside it) has the value /ObjStm: a form whose
// resources name it ('/ProcSet /ObjStm', '/Resources << /Type /ObjStm >>')
// is no object stream.
static bool type_is_objstm(const uint8_t* t, int64_t len, int64_t dict_start, int64_t end)
{
    key_scan sc{dict_start, 0};
    for (int64_t k = find_key(t, len, end, &sc, "Type"); k >= 0;
         k = find_key(t, len, end, &sc, "Type")) {
        const int64_t v = skip_ws_comments(t, k + 5, end);
        if (find_name(t, len, v, end, "ObjStm") == v)
            return true;
    }
    return false;
}

bool is_objstm(const doc* d, const obj_entry* e)
{
    if (!e->is_stream || e->dict_start < 0)
        return false;
    int64_t end = e->stream_kw > 0 ? e->stream_kw : d->len;
    // one memmem over the dictionary instead of a look at every name in it:
    // this runs for every stream of the file
    const uint8_t* t = d->data;
    for (int64_t p = e->dict_start; p < end;) {
        const void* hit = memmem(t + p, static_cast<size_t>(end - p), "/ObjStm", 7);
        if (!hit) {
            work_add(end - p);
            return false;
        }
        int64_t q = static_cast<const uint8_t*>(hit) - t;
        work_add(q - p + 1);
        if (find_name(t, d->len, q, end, "ObjStm") == q)
            return type_is_objstm(t, d->len, e->dict_start, end);
        p = q + 1;
    }
    return false;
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

// Decodes the stream of e through its filters into a block adopted by the
// arena; null when it can't be decoded (d->oom is set when memory ran out).
static uint8_t* decode_objstm(doc* d, const obj_entry* e, int64_t end, int64_t* out_len)
{
    int64_t n = e->data_end - e->data_start;
    if (n < 0 || n > objstm_max_encoded)
        return nullptr;
    const uint8_t* src = d->data + e->data_start;
    buf_owner plain;
    if (d->crypt) {
        // decrypted as a whole before it is read; the strings in it are not encrypted
        if (objstm_decrypt(d, e->num, e->gen, src, n, &plain.b) != 0 || plain.b.failed) {
            if (plain.b.failed)
                d->oom = 1;
            return nullptr;
        }
        src = plain.b.data;
        n = static_cast<int64_t>(plain.b.len);
    }
    buf_owner b;
    int rc = decode_stream(d, d->data + e->dict_start, end - e->dict_start, src, n, &b.b,
                           max_decoded);
    if (rc == dec_none)
        buf_bytes(&b.b, src, static_cast<uint64_t>(n));
    else if (rc != dec_ok)
        n = -1;
    if (b.b.failed || (n >= 0 && buf_reserve(&b.b, 0) != 0)) {
        d->oom = 1;
        return nullptr;
    }
    if (n < 0)
        return nullptr;
    int64_t got = static_cast<int64_t>(b.b.len);
    // give back what the decoding did not use
    if (b.b.cap > b.b.len + 1) {
        void* p = std::realloc(b.b.data, static_cast<size_t>(b.b.len + 1));
        if (p) {
            b.b.data = static_cast<uint8_t*>(p);
            b.b.cap = b.b.len + 1;
        }
    }
    uint8_t* block = buf_take(&b.b);
    if (arena_adopt(&d->arena, block) != 0) {
        d->oom = 1;
        return nullptr;
    }
    *out_len = got;
    return block;
}

// The objects of an object stream, read: its decoded text and each
// object's number and place in it.
struct objstm_objects {
    const uint8_t* block;    // the decoded text, in an arena block of the document
    int64_t dlen;            // its length
    int64_t first;           // /First: where the first object's text starts
    int64_t n;               // /N: objects listed
    heap_ptr<int64_t> nums;  // their numbers
    heap_ptr<int64_t> offs;  // their offsets after first
};

// Reads the object stream e: 1 with *o filled; 0 when it cannot be read
// (its header, its data or its decoding is damaged); -1 when memory ran
// short for the lists (d->oom set).
static int read_objstm(doc* d, const obj_entry* e, objstm_objects* o)
{
    int64_t end = e->stream_kw > 0 ? e->stream_kw : d->len;
    if (e->data_end - e->data_start > objstm_max_encoded)
        return 0;
    o->n = dict_int(d, e->dict_start, end, "N", 1);
    o->first = dict_int(d, e->dict_start, end, "First", 0);
    if (o->n < 1 || o->n > objstm_max_objects || o->first < 0)
        return 0;
    o->dlen = 0;
    o->block = decode_objstm(d, e, end, &o->dlen);
    if (!o->block || o->first > o->dlen)
        return 0;
    o->nums.reset(heap_array<int64_t>(static_cast<uint64_t>(o->n)));
    o->offs.reset(heap_array<int64_t>(static_cast<uint64_t>(o->n)));
    if (!o->nums || !o->offs) {
        d->oom = 1;
        return -1;
    }
    int64_t pos = 0;
    for (int64_t i = 0; i < o->n; ++i) {
        int64_t num = read_int_adv(o->block, o->dlen, &pos);
        int64_t off = read_int_adv(o->block, o->dlen, &pos);
        if (num < 0 || off < 0)
            return 0;
        o->nums.get()[i] = num;
        o->offs.get()[i] = off;
    }
    return 1;
}

// The text of object i of o: true with *t and *len set; false when it has
// none (number 0, empty, or placed outside the decoded data).
static bool objstm_text(const objstm_objects* o, int64_t i, const uint8_t** t, int64_t* len)
{
    const int64_t off = o->offs.get()[i];
    const int64_t num = o->nums.get()[i];
    const int64_t first = o->first, dlen = o->dlen;
    const int64_t olen = i + 1 < o->n ? o->offs.get()[i + 1] - off : dlen - first - off;
    if (num <= 0 || olen < 1)
        return false;
    if (off > dlen - first || olen > dlen - first - off)
        return false;
    *t = o->block + first + off;
    *len = olen;
    return true;
}

// Expands the object stream at table index k; false when it cannot be read
// (its header, its data or its decoding is damaged).
static bool expand_one(doc* d, int32_t k)
{
    obj_entry e = d->objs.items[k];
    objstm_objects o{};
    const int rc = read_objstm(d, &e, &o);
    if (rc < 0)
        return true;  // the load fails for memory, not this stream
    if (rc == 0)
        return false;
    for (int64_t i = 0; i < o.n; ++i) {
        obj_entry oe{};
        if (!objstm_text(&o, i, &oe.objstm_data, &oe.objstm_len))
            continue;
        oe.num = o.nums.get()[i];
        oe.start = oe.dict_start = oe.stream_kw = oe.data_start = oe.data_end = oe.endobj_pos = -1;
        oe.in_objstm = 1;
        if (objvec_push(&d->objs, &oe) != 0)
            d->oom = 1;
    }
    return true;
}

void settle_in_stream(doc* d, obj_entry* e)
{
    // an encrypted file's object streams are read once its crypt is made
    // (never when it is kept encrypted)
    if (d->encrypted && !d->crypt && !d->keep_encrypted)
        return;
    const int64_t sn = e->stm_num;
    uint8_t* state = &d->lazy->stm_read[sn];
    if (*state == 0 && !(d->encrypted && !d->crypt)) {
        *state = 2;
        obj_entry* c = lazy_entry(d, sn);
        if (c && !c->in_objstm)
            settle_file_entry(d, c);
        const bool stm = c && !c->in_objstm && c->is_stream && c->data_end >= c->data_start &&
                         is_objstm(d, c);
        objstm_objects o{};
        const int rc = stm ? read_objstm(d, c, &o) : 0;
        if (rc == 1) {
            *state = 1;
            for (int64_t i = 0; i < o.n; ++i) {
                obj_entry* t = lazy_entry(d, o.nums.get()[i]);
                if (!t || !t->pending || !t->in_objstm || t->stm_num != sn)
                    continue;
                if (objstm_text(&o, i, &t->objstm_data, &t->objstm_len))
                    entry_settled(t);
            }
        } else if (stm && rc == 0) {
            // an object stream that cannot be read, counted once as the
            // scanning load counts it (one that names no object stream, or
            // none at all, leaves its objects missing)
            ++d->lost_objstms;
        }
    }
    // an object the stream does not hold, or one of a stream that cannot be
    // read, has no text
    if (e->pending)
        entry_settled(e);
}

void expand_object_streams(doc* d)
{
    // filters and their parameters may be named by reference: look them up
    // among the objects found so far (the final table comes later)
    if (idx_build_objs(&d->index, &d->objs) != 0) {
        d->oom = 1;
        return;
    }
    int32_t count = d->objs.count;  // entries appended here are never streams
    for (int32_t k = 0; k < count; ++k) {
        const obj_entry* e = &d->objs.items[k];
        if (!e->in_objstm && is_objstm(d, e) && !expand_one(d, k))
            ++d->lost_objstms;
    }
}

}  // namespace vellix
