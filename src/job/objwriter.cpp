// The object writer: objects written with the numbers they are given, new
// numbers handed out as writing goes, and the cross-reference data of
// exactly what was written (a table, or a stream with object streams).
#include <cstdlib>
#include <cstring>

#include "job/job.h"
#include "reader/lex.h"
#include "support/crypto.h"

namespace vellix {

// Bytes gathered before they go to the file.
constexpr uint64_t writer_drain_at = 1 << 20;

void obj_writer_free(obj_writer* w)
{
    val_arena_free(&w->seal_values);
    buf_free(&w->o.b);
    obj_pack_free(&w->pack);
    std::free(w->offsets);
    std::free(w->where);
    *w = obj_writer{};
}

// Grows the tables to hold number n (and the next object stream's number
// after it).  0, or -1 when memory ran short (the output is then failed).
static int grow_to(obj_writer* w, int64_t n)
{
    if (n + 2 <= w->cap)
        return 0;
    int64_t cap = w->cap ? w->cap : 1024;
    while (cap < n + 2)
        cap *= 2;
    void* a = std::realloc(w->offsets, static_cast<size_t>(cap) * sizeof(int64_t));
    if (a)
        w->offsets = static_cast<int64_t*>(a);
    void* b = a ? std::realloc(w->where, static_cast<size_t>(cap) * sizeof(int64_t)) : nullptr;
    if (b)
        w->where = static_cast<int64_t*>(b);
    if (!a || !b) {
        w->o.b.failed = 1;
        return -1;
    }
    for (int64_t k = w->cap; k < cap; ++k)
        w->offsets[k] = w->where[k] = -1;
    w->cap = cap;
    w->o.offsets = w->offsets;
    w->pack.where = w->where;
    return 0;
}

int obj_writer_begin(obj_writer* w, out_file* file, int32_t compress, int64_t first_num,
                     int64_t base, const char* header)
{
    w->file = file;
    w->compress = compress;
    w->xref_stream = compress;
    w->next_num = first_num > 0 ? first_num : 1;
    w->o.base = base;
    if (grow_to(w, w->next_num) != 0)
        return -1;
    if (compress) {
        w->pack.take_num = &w->next_num;
        w->o.pack = &w->pack;
    }
    if (header)
        buf_str(&w->o.b, header);
    return w->o.b.failed ? -1 : 0;
}

int64_t obj_writer_num(obj_writer* w)
{
    return obj_writer_nums(w, 1);
}

int64_t obj_writer_nums(obj_writer* w, int64_t n)
{
    const int64_t first = w->next_num;
    if (grow_to(w, first + n) != 0)
        return -1;
    w->next_num += n;
    return first;
}

int obj_writer_room(obj_writer* w)
{
    return grow_to(w, w->next_num);
}

// ---- encryption ----

// Encrypts src[0, n) for object num with method m and crypt c, appending
// what is stored to out; the IV of AES is made from the file key, the
// number and a count (*count, advanced), so that the same job writes the
// same bytes.
static int seal_bytes(const doc_crypt* c, int64_t* count, int32_t m, int64_t num,
                      const uint8_t* src, int64_t n, buf* out)
{
    uint8_t iv[16];
    const int64_t k = (*count)++;
    const hash_part parts[3] = {{c->k.key, c->k.len},
                                {reinterpret_cast<const uint8_t*>(&num), sizeof num},
                                {reinterpret_cast<const uint8_t*>(&k), sizeof k}};
    hash_md5(parts, 3, iv);
    return crypt_encrypt(&c->k, m, num, 0, src, n, iv, out) == crypt_ok ? 0 : -1;
}

// Replaces every string of v by its encryption for object num (written as
// hex).  0, or -1 when it cannot be encrypted or memory ran short.
static int seal_strings(const doc_crypt* c, int64_t* count, val_arena* values, pdf_val* v,
                        int64_t num, buf* scratch, int depth)
{
    if (depth > max_val_depth)
        return 0;
    if (v->kind == val_string) {
        scratch->len = 0;
        if (seal_bytes(c, count, crypt_string_method(&c->p), num, v->bytes, v->len, scratch) != 0)
            return -1;
        uint8_t* o = static_cast<uint8_t*>(val_alloc(values, scratch->len + 1, false));
        if (!o)
            return -1;
        if (scratch->len)
            std::memcpy(o, scratch->data, scratch->len);
        v->bytes = o;
        v->len = static_cast<int64_t>(scratch->len);
        v->hex = 1;
        return 0;
    }
    if (v->kind == val_array)
        for (int64_t k = 0; k < v->count; ++k)
            if (seal_strings(c, count, values, &v->items[k], num, scratch, depth + 1) != 0)
                return -1;
    if (v->kind == val_dict)
        for (int64_t k = 0; k < v->count; ++k)
            if (seal_strings(c, count, values, &v->pairs[k].val, num, scratch, depth + 1) != 0)
                return -1;
    return 0;
}

// Records that object num now begins at file offset at: in o's offsets
// (cap entries), or for an object stream of a new document in its pack.
static void seal_offset(obj_out* o, int64_t num, int64_t at, int64_t cap)
{
    const obj_pack* p = o->pack;
    if (p && !p->take_num && num >= p->first_num) {
        if (num - p->first_num < p->stream_cap)
            p->stream_offsets[num - p->first_num] = at;
    } else if (num > 0 && num < cap) {
        o->offsets[num] = at;
    }
}

// Encrypts with c the objects that o->b holds from `from` on, as the
// writers wrote them ("N 0 obj\n", a value, a stream's "stream\n" data
// "endstream", then "endobj"), rewriting them in place and moving their
// offsets (o->offsets holds cap entries).  keep_data: the stream data is
// stored encrypted already and stays as it is.  An object that cannot be
// read back fails o->b: an output that would be half encrypted is none.
static void seal_objects(const doc_crypt* c, int64_t* count, val_arena* values, obj_out* o,
                         int64_t cap, uint64_t from, bool keep_data)
{
    buf* b = &o->b;
    if (!c || b->failed || from >= b->len)
        return;
    buf_owner out, scratch, data;
    const uint8_t* t = b->data;
    const int64_t end = static_cast<int64_t>(b->len);
    int64_t pos = static_cast<int64_t>(from);
    bool failed = false;
    while (!failed) {
        pos = skip_ws(t, pos, end);
        if (pos >= end)
            break;
        // "N 0 obj"
        token tn, tg, tk;
        int64_t p = next_token(t, pos, end, &tn);
        p = next_token(t, p, end, &tg);
        p = next_token(t, p, end, &tk);
        if (tn.kind != tok_int || tg.kind != tok_int || !tok_is(t, &tk, "obj")) {
            failed = true;  // no object the writer wrote
            break;
        }
        int64_t num = 0;
        for (int64_t i = tn.start; i < tn.end && num < max_obj_num; ++i)
            num = num * 10 + (t[i] - '0');
        seal_offset(o, num, o->base + static_cast<int64_t>(from + out.b.len), cap);
        buf_bytes(&out.b, t + pos, static_cast<uint64_t>(p - pos));
        buf_byte(&out.b, '\n');
        pdf_val v{};
        const int64_t q = parse_val(t, p, end, values, &v);
        if (q < 0) {
            failed = true;
            break;
        }
        token after;
        int64_t r = next_token(t, q, end, &after);
        if (tok_is(t, &after, "stream")) {
            int64_t ds = after.end;
            if (ds < end && t[ds] == '\r')
                ++ds;
            if (ds < end && t[ds] == '\n')
                ++ds;
            const pdf_val* lv = val_get(&v, "Length");
            int64_t n = lv && lv->kind == val_int ? lv->num : -1;
            if (n < 0 || n > end - ds) {
                const void* hit = memmem(t + ds, static_cast<size_t>(end - ds), "endstream", 9);
                n = hit ? static_cast<const uint8_t*>(hit) - (t + ds) : end - ds;
                if (n > 0 && t[ds + n - 1] == '\n')
                    --n;
            }
            const int32_t m = crypt_stream_method_of(c, &v);
            data.b.len = 0;
            if (seal_strings(c, count, values, &v, num, &scratch.b, 0) != 0 ||
                (!keep_data && seal_bytes(c, count, m, num, t + ds, n, &data.b) != 0)) {
                failed = true;
                break;
            }
            const uint8_t* dp = keep_data ? t + ds : data.b.data;
            const int64_t dn = keep_data ? n : static_cast<int64_t>(data.b.len);
            buf_str(&out.b, "<<");
            for (int64_t k = 0; v.kind == val_dict && k < v.count; ++k) {
                const val_pair* e = &v.pairs[k];
                if (e->key.len == 6 && std::memcmp(e->key.bytes, "Length", 6) == 0)
                    continue;
                name_write(&out.b, e->key.bytes, e->key.len);
                buf_byte(&out.b, ' ');
                val_write(&out.b, &e->val, nullptr, true);
            }
            buf_str(&out.b, " /Length ");
            buf_int(&out.b, dn);
            buf_str(&out.b, " >>\nstream\n");
            buf_bytes(&out.b, dp, static_cast<uint64_t>(dn));
            buf_str(&out.b, "\nendstream\nendobj\n");
            r = next_token(t, ds + n, end, &after);  // endstream
            if (!tok_is(t, &after, "endstream")) {
                failed = true;
                break;
            }
            r = next_token(t, r, end, &after);
        } else {
            if (seal_strings(c, count, values, &v, num, &scratch.b, 0) != 0) {
                failed = true;
                break;
            }
            val_write(&out.b, &v, nullptr, true);
            buf_str(&out.b, "\nendobj\n");
        }
        if (!tok_is(t, &after, "endobj")) {
            failed = true;
            break;
        }
        pos = r;
    }
    val_arena_free(values);
    if (failed || out.b.failed) {
        b->failed = 1;  // an output that would be half encrypted is none
        return;
    }
    b->len = from;
    buf_bytes(b, out.b.data, out.b.len);
}

// seal_objects for w's output.
static void seal_range(obj_writer* w, uint64_t from, bool keep_data)
{
    seal_objects(w->crypt, &w->sealed_count, &w->seal_values, &w->o, w->cap, from, keep_data);
}

void obj_seal_pending(obj_seal* s, obj_out* o)
{
    if (s->crypt && !o->open)
        seal_objects(s->crypt, &s->count, &s->values, o, s->cap, s->sealed_to, false);
    if (!o->open)
        s->sealed_to = o->b.len;
}

void obj_seal_free(obj_seal* s)
{
    val_arena_free(&s->values);
    *s = obj_seal{};
}

// Encrypts what the writer has gathered since the last call.
static void seal_pending(obj_writer* w)
{
    if (w->crypt && !w->o.open)
        seal_range(w, w->sealed_to, false);
    if (!w->o.open)
        w->sealed_to = w->o.b.len;
}

// 1 when the PDF text t[0, n) may hold a string: a '(' or a '<' that is no
// half of "<<" (names and numbers hold neither).
static bool may_hold_strings(const uint8_t* t, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        if (t[i] == '(')
            return true;
        if (t[i] == '<') {
            if (i + 1 < n && t[i + 1] == '<')
                ++i;
            else
                return true;
        }
    }
    return false;
}

// Before an object that is no stream is written outside object streams:
// what is pending is encrypted, so that the object can be left as it is
// when it holds no string (most do; then it needs no encryption at all).
static uint64_t seal_before(obj_writer* w)
{
    if (w->crypt && !w->o.pack)
        seal_pending(w);
    return w->o.b.len;
}

// After it: the object written from `from` on needs no encryption when it
// holds no string.
static void seal_after(obj_writer* w, uint64_t from)
{
    const buf* b = &w->o.b;
    if (w->crypt && !w->o.pack && !w->o.open && w->sealed_to == from && b->len >= from &&
        !may_hold_strings(b->data + from, static_cast<int64_t>(b->len - from)))
        w->sealed_to = b->len;
}

void obj_writer_encrypt(obj_writer* w, const doc_crypt* c)
{
    w->crypt = c;
    w->sealed_to = w->o.b.len;
}

int obj_writer_drain(obj_writer* w, bool all)
{
    obj_out* o = &w->o;
    if (!w->file || o->b.failed || o->b.len == 0 || o->open || (!all && o->b.len < writer_drain_at))
        return 0;
    seal_pending(w);
    if (o->b.failed)
        return 0;
    if (out_write(w->file, o->b.data, static_cast<int64_t>(o->b.len)) != 0) {
        w->write_failed = 1;
        return -1;
    }
    o->base += static_cast<int64_t>(o->b.len);
    o->b.len = 0;
    o->b.data[0] = 0;
    w->sealed_to = 0;
    return 0;
}

void obj_writer_val(obj_writer* w, int64_t num, const pdf_val* v, const num_index* map)
{
    if (grow_to(w, num > w->next_num ? num : w->next_num) != 0)
        return;
    const uint64_t from = seal_before(w);
    put_obj_begin(&w->o, num);
    val_write(&w->o.b, v, map, w->keep_gens != 0);
    buf_byte(&w->o.b, '\n');
    put_obj_end(&w->o);
    seal_after(w, from);
    obj_writer_drain(w, false);
}

void obj_writer_text(obj_writer* w, int64_t num, const uint8_t* text, int64_t len)
{
    if (grow_to(w, num > w->next_num ? num : w->next_num) != 0)
        return;
    const uint64_t from = seal_before(w);
    put_obj_begin(&w->o, num);
    buf_bytes(&w->o.b, text, static_cast<uint64_t>(len));
    buf_byte(&w->o.b, '\n');
    put_obj_end(&w->o);
    seal_after(w, from);
    obj_writer_drain(w, false);
}

// 1 for the keys a stream's new data replaces.
static bool replaced_key(const val_pair* p, bool filters)
{
    const pdf_val& k = p->key;
    auto is = [&](const char* s) {
        return k.len == static_cast<int64_t>(std::strlen(s)) &&
               std::memcmp(k.bytes, s, static_cast<size_t>(k.len)) == 0;
    };
    return is("Length") || (filters && (is("Filter") || is("DecodeParms")));
}

// obj_writer_stream without sending anything on to the file; as_stored:
// the dictionary's strings are written as the file stores them (see
// stored_write).
static void stored_write(buf* out, const pdf_val* v, bool keep_gen, int depth);
static void put_stream(obj_writer* w, int64_t num, const pdf_val* dict, const uint8_t* data,
                       int64_t len, const char* filter_text, const num_index* map,
                       bool as_stored = false)
{
    buf* out = &w->o.b;
    put_obj_head(&w->o, num);
    buf_str(out, "<<");
    for (int64_t k = 0; dict && dict->kind == val_dict && k < dict->count; ++k) {
        const val_pair* p = &dict->pairs[k];
        if (replaced_key(p, filter_text != nullptr))
            continue;
        name_write(out, p->key.bytes, p->key.len);
        buf_byte(out, ' ');
        if (as_stored)
            stored_write(out, &p->val, w->keep_gens != 0, 1);
        else
            val_write(out, &p->val, map, w->keep_gens != 0);
    }
    if (filter_text)
        buf_str(out, filter_text);
    buf_str(out, " /Length ");
    buf_int(out, len);
    buf_str(out, " >>\nstream\n");
    buf_bytes(out, data, static_cast<uint64_t>(len));
    buf_str(out, "\nendstream\nendobj\n");
}

void obj_writer_stream(obj_writer* w, int64_t num, const pdf_val* dict, const uint8_t* data,
                       int64_t len, const char* filter_text, const num_index* map)
{
    if (grow_to(w, num > w->next_num ? num : w->next_num) != 0)
        return;
    put_stream(w, num, dict, data, len, filter_text, map);
    obj_writer_drain(w, false);
}

// 1 when v holds a string.
static bool val_has_string(const pdf_val* v, int depth)
{
    if (v->kind == val_string)
        return true;
    if (depth > max_val_depth)
        return false;
    if (v->kind == val_array)
        for (int64_t k = 0; k < v->count; ++k)
            if (val_has_string(&v->items[k], depth + 1))
                return true;
    if (v->kind == val_dict)
        for (int64_t k = 0; k < v->count; ++k)
            if (val_has_string(&v->pairs[k].val, depth + 1))
                return true;
    return false;
}

// 1 when every string of v has its stored bytes (it was decrypted when
// fetched), so that v can be written as the file stores it.
static bool all_stored(const pdf_val* v, int depth)
{
    if (v->kind == val_string)
        return v->stored != nullptr;
    if (depth > max_val_depth)
        return true;  // written as null
    if (v->kind == val_array)
        for (int64_t k = 0; k < v->count; ++k)
            if (!all_stored(&v->items[k], depth + 1))
                return false;
    if (v->kind == val_dict)
        for (int64_t k = 0; k < v->count; ++k)
            if (!all_stored(&v->pairs[k].val, depth + 1))
                return false;
    return true;
}

// val_write of v with every string as the file stores it (as hex; see
// all_stored), for an object that keeps its key.
static void stored_write(buf* out, const pdf_val* v, bool keep_gen, int depth)
{
    if (v->kind == val_string && v->stored) {
        pdf_val s = *v;
        s.bytes = v->stored;
        s.len = v->num;
        s.hex = 1;
        val_write(out, &s);
    } else if (v->kind == val_array && depth <= max_val_depth) {
        buf_byte(out, '[');
        for (int64_t k = 0; k < v->count; ++k) {
            if (k)
                buf_byte(out, ' ');
            stored_write(out, &v->items[k], keep_gen, depth + 1);
        }
        buf_byte(out, ']');
    } else if (v->kind == val_dict && depth <= max_val_depth) {
        buf_str(out, "<<");
        for (int64_t k = 0; k < v->count; ++k) {
            name_write(out, v->pairs[k].key.bytes, v->pairs[k].key.len);
            buf_byte(out, ' ');
            stored_write(out, &v->pairs[k].val, keep_gen, depth + 1);
        }
        buf_str(out, ">>");
    } else {
        val_write(out, v, nullptr, keep_gen);
    }
}

// 1 when object num of d, written with its number and generation 0 into
// w's output, is encrypted with the key d's file encrypted it with: the
// same crypt, and a key that the generation does not change (revisions 5
// and 6 use the file key alone; 2 to 4 key each object by number and
// generation).
static bool same_key(const obj_writer* w, const doc* d, int64_t num)
{
    if (!w->crypt || w->crypt != d->crypt)
        return false;
    const obj_entry* e = doc_find(d, num);
    return e && !e->in_objstm && (w->crypt->k.r >= 5 || e->gen == 0);
}

void obj_writer_kept_val(obj_writer* w, const doc* d, int64_t num, const pdf_obj* o)
{
    // in an object stream a string is plain: the stream is encrypted whole
    if (w->o.pack || !same_key(w, d, num) || !val_has_string(&o->v, 0) ||
        !all_stored(&o->v, 0)) {
        obj_writer_val(w, num, &o->v);
        return;
    }
    if (grow_to(w, num > w->next_num ? num : w->next_num) != 0)
        return;
    seal_pending(w);
    put_obj_begin(&w->o, num);
    stored_write(&w->o.b, &o->v, w->keep_gens != 0, 0);
    buf_byte(&w->o.b, '\n');
    put_obj_end(&w->o);
    w->sealed_to = w->o.b.len;
    obj_writer_drain(w, false);
}

void obj_writer_kept_stream(obj_writer* w, const doc* d, int64_t num, const pdf_obj* o)
{
    if (grow_to(w, num > w->next_num ? num : w->next_num) != 0)
        return;
    const obj_entry* e = doc_find(d, num);
    const bool stored = o->crypt_method != cm_identity;
    // revisions 2 to 4 key each object by its generation, which is written as 0
    const bool rekey = stored && e && e->gen != 0 && d->crypt && d->crypt->k.r < 5;
    if (stored && (!w->crypt || rekey)) {
        buf_owner plain;
        if (obj_stream_plain(d, o, &plain.b) != 0) {
            w->o.b.failed = 1;
            return;
        }
        put_stream(w, num, &o->v, plain.b.data, static_cast<int64_t>(plain.b.len), nullptr,
                   nullptr);
    } else if (w->crypt) {
        // its data as stored, and its dictionary's strings too when they
        // were stored with the same key; else they are encrypted again
        seal_pending(w);
        const uint64_t from = w->o.b.len;
        const bool as_stored = same_key(w, d, num) && all_stored(&o->v, 0);
        put_stream(w, num, &o->v, o->data, o->data_len, nullptr, nullptr, as_stored);
        if (!as_stored && val_has_string(&o->v, 0))
            seal_range(w, from, true);
        w->sealed_to = w->o.b.len;
    } else {
        put_stream(w, num, &o->v, o->data, o->data_len, nullptr, nullptr);
    }
    obj_writer_drain(w, false);
}

void obj_writer_plain_text(obj_writer* w, int64_t num, const uint8_t* text, int64_t len)
{
    if (grow_to(w, num > w->next_num ? num : w->next_num) != 0)
        return;
    seal_pending(w);
    put_obj_head(&w->o, num);
    buf_bytes(&w->o.b, text, static_cast<uint64_t>(len));
    buf_str(&w->o.b, "\nendobj\n");
    w->sealed_to = w->o.b.len;
    obj_writer_drain(w, false);
}

void obj_writer_stream_text(obj_writer* w, int64_t num, const uint8_t* dict, int64_t dict_len,
                            const uint8_t* data, int64_t len)
{
    if (grow_to(w, num > w->next_num ? num : w->next_num) != 0)
        return;
    buf* out = &w->o.b;
    put_obj_head(&w->o, num);
    buf_bytes(out, dict, static_cast<uint64_t>(dict_len));
    buf_str(out, "\nstream\n");
    buf_bytes(out, data, static_cast<uint64_t>(len));
    buf_str(out, "\nendstream\nendobj\n");
    obj_writer_drain(w, false);
}

// The classic table: one subsection per run of written numbers (for a whole
// file, from 0 with the free head), then the trailer.
static void write_table(obj_writer* w, int64_t size, const char* keys, int64_t prev)
{
    buf* out = &w->o.b;
    const int64_t xref_pos = w->o.base + static_cast<int64_t>(out->len);
    buf_str(out, "xref\n");
    const bool whole = prev < 0;
    int64_t n = whole ? 0 : 1;
    while (n < size && !out->failed) {
        if (!whole && w->offsets[n] < 0) {
            ++n;
            continue;
        }
        int64_t e = n;
        if (whole)
            e = size;
        else
            while (e < size && w->offsets[e] >= 0)
                ++e;
        buf_int(out, n);
        buf_byte(out, ' ');
        buf_int(out, e - n);
        buf_byte(out, '\n');
        for (int64_t k = n; k < e; ++k) {
            char line[24];
            int64_t off = w->offsets[k];
            if (k == 0) {
                std::memcpy(line, "0000000000 65535 f \n", 20);
            } else if (off >= 0) {
                for (int i = 9; i >= 0; --i) {
                    line[i] = static_cast<char>('0' + off % 10);
                    off /= 10;
                }
                std::memcpy(line + 10, " 00000 n \n", 10);
            } else {
                std::memcpy(line, "0000000000 00000 f \n", 20);
            }
            buf_bytes(out, line, 20);
            if ((k & 0xffff) == 0)
                obj_writer_drain(w, false);
        }
        n = e;
    }
    buf_str(out, "trailer\n<< /Size ");
    buf_int(out, size);
    buf_str(out, keys);
    if (prev >= 0) {
        buf_str(out, " /Prev ");
        buf_int(out, prev);
    }
    buf_str(out, " >>\nstartxref\n");
    buf_int(out, xref_pos);
    buf_str(out, "\n%%EOF\n");
}

// The cross-reference stream, numbered self, covering [0, size) (an
// increment: only the objects written, in /Index runs).
static void write_xref_stream(obj_writer* w, int64_t self, int64_t size, const char* keys,
                              int64_t prev)
{
    const int64_t xref_pos = w->o.base + static_cast<int64_t>(w->o.b.len);
    w->offsets[self] = xref_pos;
    int fw = 1;
    while (fw < 8 && (xref_pos >> (8 * fw)) != 0)
        ++fw;
    buf_owner rows, packed, index;
    const bool whole = prev < 0;
    for (int64_t n = 0; n < size; ++n) {
        int type;
        int64_t f2, f3;
        if (n == 0) {
            if (!whole)
                continue;
            type = 0, f2 = 0, f3 = 65535;
        } else if (w->where[n] >= 0) {
            type = 2, f2 = w->where[n] / 65536, f3 = w->where[n] % 65536;
        } else if (w->offsets[n] >= 0) {
            type = 1, f2 = w->offsets[n], f3 = 0;
        } else {
            if (!whole)
                continue;
            type = 0, f2 = 0, f3 = 0;
        }
        if (!whole && (n == 1 || (w->where[n - 1] < 0 && w->offsets[n - 1] < 0))) {
            // a new run: its first number and (filled in below) its length
            int64_t e = n;
            while (e < size && (w->where[e] >= 0 || w->offsets[e] >= 0))
                ++e;
            buf_byte(&index.b, ' ');
            buf_int(&index.b, n);
            buf_byte(&index.b, ' ');
            buf_int(&index.b, e - n);
        }
        uint8_t row[11];
        int q = 0;
        row[q++] = static_cast<uint8_t>(type);
        for (int k = fw - 1; k >= 0; --k)
            row[q++] = static_cast<uint8_t>(f2 >> (8 * k));
        row[q++] = static_cast<uint8_t>(f3 >> 8);
        row[q++] = static_cast<uint8_t>(f3);
        buf_bytes(&rows.b, row, static_cast<uint64_t>(q));
    }
    deflater z{};
    const int rc = rows.b.failed ? dec_damaged
                                 : deflater_append(&z, rows.b.data,
                                                   static_cast<int64_t>(rows.b.len),
                                                   compress_level, &packed.b);
    deflater_free(&z);
    buf* out = &w->o.b;
    if (rc != dec_ok || index.b.failed) {
        out->failed = 1;
        return;
    }
    put_obj_head(&w->o, self);
    buf_str(out, "<< /Type /XRef /Size ");
    buf_int(out, size);
    buf_str(out, " /W [1 ");
    buf_int(out, fw);
    buf_str(out, " 2]");
    if (!whole) {
        buf_str(out, " /Index [");
        buf_bytes(out, index.b.data + 1, index.b.len - 1);
        buf_str(out, "] /Prev ");
        buf_int(out, prev);
    }
    buf_str(out, keys);
    buf_str(out, " /Filter /FlateDecode /Length ");
    buf_int(out, static_cast<int64_t>(packed.b.len));
    buf_str(out, " >>\nstream\n");
    buf_bytes(out, packed.b.data, packed.b.len);
    buf_str(out, "\nendstream\nendobj\nstartxref\n");
    buf_int(out, xref_pos);
    buf_str(out, "\n%%EOF\n");
}

int obj_writer_finish(obj_writer* w, const char* trailer_keys, int64_t prev)
{
    // the cross-reference data is never encrypted
    if (w->xref_stream) {
        pack_flush(&w->o);
        if (obj_writer_drain(w, false) != 0)
            return -1;
        const int64_t self = obj_writer_num(w);
        if (self < 0)
            return 0;
        seal_pending(w);
        w->crypt = nullptr;
        write_xref_stream(w, self, self + 1, trailer_keys, prev);
    } else {
        seal_pending(w);
        w->crypt = nullptr;
        write_table(w, w->next_num, trailer_keys, prev);
    }
    return obj_writer_drain(w, true);
}

}  // namespace vellix
