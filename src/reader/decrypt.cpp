// Encrypted documents as the object model reads them: the crypt a load
// makes from the /Encrypt dictionary and the password, the stream method of
// each stream, the decryption of object streams while loading, and a
// document written again without its encryption.
#include <cstdlib>
#include <cstring>

#include "reader/attrs.h"
#include "reader/model.h"
#include "reader/phases.h"
#include "reader/security.h"
#include "reader/values.h"
#include "reader/view.h"

namespace vellix {

int open_crypt(doc* d, const char* password, load_status* st)
{
    // crypt_read finds the dictionary through the index of the objects found
    if (idx_build_objs(&d->index, &d->objs) != 0) {
        d->oom = 1;
        return -1;
    }
    doc_crypt* c = static_cast<doc_crypt*>(std::calloc(1, sizeof(doc_crypt)));
    if (!c) {
        d->oom = 1;
        return -1;
    }
    int32_t rc = crypt_read(d, &c->p);
    if (rc == crypt_ok && c->p.handler == ch_none)
        rc = crypt_damaged;  // a trailer named /Encrypt, and none can be read
    if (rc == crypt_ok)
        rc = crypt_open(&c->p, password, &c->k);
    if (rc != crypt_ok) {
        st->error = load_crypt;
        st->crypt = rc;
        st->crypt_v = c->p.v;
        st->crypt_r = c->p.r;
        st->crypt_handler = c->p.handler;
        std::memcpy(st->crypt_filter, c->p.filter, sizeof st->crypt_filter);
        std::free(c);
        return -1;
    }
    // the object holding /Encrypt (its strings are never encrypted), read as
    // crypt_read read the dictionary
    c->encrypt_num = -1;
    const int64_t te = value_end(d->data, d->encrypt_trailer, d->len);
    const span ev = te > d->encrypt_trailer
                        ? dict_find(span{d->data, d->encrypt_trailer, te}, "Encrypt")
                        : span{};
    pdf_val v{};
    if (ev.t && parse_val(ev.t, ev.pos, ev.end, &d->values, &v) >= 0 && v.kind == val_ref)
        c->encrypt_num = v.num;
    // and where the dictionary crypt_read read begins
    c->encrypt_at = c->p.dict_at;
    d->crypt = c;
    return 0;
}

int crypt_holds_dict(const doc* d, const obj_entry* e)
{
    if (!d->crypt || !e || d->crypt->encrypt_at < 0)
        return 0;
    const obj_view ev = view_obj(d, e);
    return ev.t == d->data && !e->is_stream && ev.value == d->crypt->encrypt_at ? 1 : 0;
}

int objstm_decrypt(const doc* d, int64_t num, int64_t gen, const uint8_t* src, int64_t n,
                   buf* out)
{
    const int32_t m = crypt_stream_method(&d->crypt->p);
    const int32_t rc = crypt_decrypt(&d->crypt->k, m, num, gen, src, n, out);
    return rc == crypt_ok || rc == crypt_bad_padding ? 0 : -1;
}

// The name of the filter /Crypt's parameters name in a stream's dictionary
// ("Identity" when it names none) into out[cap]; 0 when the stream has no
// /Crypt filter.
int64_t crypt_filter_at(const pdf_val* dict)
{
    const pdf_val* f = val_get(dict, "Filter");
    if (val_is_name(f, "Crypt"))
        return 0;
    if (f && f->kind == val_array)
        for (int64_t k = 0; k < f->count; ++k)
            if (val_is_name(&f->items[k], "Crypt"))
                return k;
    return -1;
}

static int own_crypt_filter(const pdf_val* dict, char* out, size_t cap)
{
    const pdf_val* dp = val_get(dict, "DecodeParms");
    const int64_t at = crypt_filter_at(dict);
    if (at < 0)
        return 0;
    const pdf_val* parms = dp && dp->kind == val_array ? (at < dp->count ? &dp->items[at] : nullptr)
                                                       : dp;
    const pdf_val* name = parms && parms->kind == val_dict ? val_get(parms, "Name") : nullptr;
    if (name && name->kind == val_name && static_cast<size_t>(name->len) < cap) {
        std::memcpy(out, name->bytes, static_cast<size_t>(name->len));
        out[name->len] = 0;
    } else {
        std::snprintf(out, cap, "Identity");
    }
    return 1;
}

int32_t crypt_stream_method_of(const doc_crypt* c, const pdf_val* dict)
{
    const pdf_val* type = val_get(dict, "Type");
    if (val_is_name(type, "XRef"))
        return cm_identity;
    if (!c->p.encrypt_metadata && val_is_name(type, "Metadata"))
        return cm_identity;
    char name[crypt_name_cap];
    if (own_crypt_filter(dict, name, sizeof name))
        return crypt_filter_method(&c->p, name);
    if (val_is_name(type, "EmbeddedFile"))
        return c->p.eff_method;
    return crypt_stream_method(&c->p);
}

// ---- the document without its encryption ----

// Appends a classic table's line for offset off.
static void table_line(buf* out, int64_t off, int64_t gen, bool used)
{
    char line[24];
    for (int i = 9; i >= 0; --i) {
        line[i] = static_cast<char>('0' + off % 10);
        off /= 10;
    }
    line[10] = ' ';
    for (int i = 15; i >= 11; --i) {
        line[i] = static_cast<char>('0' + gen % 10);
        gen /= 10;
    }
    std::memcpy(line + 16, used ? " n \n" : " f \n", 4);
    buf_bytes(out, line, 20);
}

// 1 for the keys that a plain copy leaves out of a stream's dictionary.
static bool dropped_key(const val_pair* p, bool own_crypt)
{
    auto is = [&](const char* s) {
        return p->key.len == static_cast<int64_t>(std::strlen(s)) &&
               std::memcmp(p->key.bytes, s, static_cast<size_t>(p->key.len)) == 0;
    };
    return is("Length") || (own_crypt && (is("Filter") || is("DecodeParms")));
}

// Writes value v of object e (not a stream) of d for a plain copy: as the
// model reads it, but for a page-tree node whose /Kids the model reads
// otherwise than the tree walk ('[3 0 R 5\x16 0 R]'): the copy is loaded
// again, and its tree must be the one the pages were found in.
static void write_plain_value(buf* out, const doc* d, const obj_entry* e, const pdf_val* v)
{
    int64_t* kids = nullptr;
    const int64_t nk = v->kind == val_dict && obj_type(d, e) == 2 ? node_kids(d, e->num, &kids)
                                                                 : -1;
    const pdf_val* mk = nk >= 0 ? val_get(v, "Kids") : nullptr;
    bool differ = nk >= 0 && !(mk && mk->kind == val_array && mk->count == nk);
    for (int64_t i = 0; nk >= 0 && !differ && i < nk; ++i)
        differ = mk->items[i].kind != val_ref || mk->items[i].num != kids[i];
    if (!differ) {
        std::free(kids);
        val_write(out, v, nullptr, true);
        return;
    }
    buf_str(out, "<<");
    for (int64_t k = 0; k < v->count; ++k) {
        const val_pair* p = &v->pairs[k];
        if (p->key.len == 4 && std::memcmp(p->key.bytes, "Kids", 4) == 0)
            continue;
        name_write(out, p->key.bytes, p->key.len);
        buf_byte(out, ' ');
        val_write(out, &p->val, nullptr, true);
    }
    buf_str(out, "/Kids [");
    for (int64_t i = 0; i < nk; ++i) {
        const obj_entry* ke = doc_find(d, kids[i]);
        buf_byte(out, ' ');
        buf_int(out, kids[i]);
        buf_byte(out, ' ');
        buf_int(out, ke ? ke->gen : 0);
        buf_str(out, " R");
    }
    buf_str(out, "]>>");
    std::free(kids);
}

int doc_plain_copy(doc* d, uint8_t** out, int64_t* out_len)
{
    *out = nullptr;
    *out_len = 0;
    buf_owner b, plain;
    heap_ptr<int64_t> offs(heap_array<int64_t>(static_cast<uint64_t>(d->max_num) + 1));
    heap_ptr<int64_t> gens(heap_array<int64_t>(static_cast<uint64_t>(d->max_num) + 1));
    if (!offs || !gens)
        return -1;
    buf_str(&b.b, "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
    const int64_t skip = d->crypt ? d->crypt->encrypt_num : -1;
    for (int64_t num = 1; num <= d->max_num; ++num) {
        offs.get()[num] = -1;
        const obj_entry* e = doc_find(d, num);
        if (!e || num == skip)
            continue;
        const pdf_obj* o = obj_fetch(d, num);
        if (!o)
            return -1;
        if (o->state != 1)
            continue;
        if (o->is_stream && (val_is_name(val_get(&o->v, "Type"), "XRef") ||
                             val_is_name(val_get(&o->v, "Type"), "ObjStm")))
            continue;  // their objects are written as objects of their own
        offs.get()[num] = static_cast<int64_t>(b.b.len);
        gens.get()[num] = e->gen;
        buf_int(&b.b, num);
        buf_byte(&b.b, ' ');
        buf_int(&b.b, e->gen);
        buf_str(&b.b, " obj\n");
        if (!o->is_stream) {
            write_plain_value(&b.b, d, e, &o->v);
            buf_str(&b.b, "\nendobj\n");
            continue;
        }
        plain.b.len = 0;
        const uint8_t* data = o->data;
        int64_t n = o->data_lost ? 0 : o->data_len;
        char name[crypt_name_cap];
        const bool own = own_crypt_filter(&o->v, name, sizeof name) != 0;
        if (o->crypt_method != cm_identity && n > 0) {
            if (obj_stream_plain(d, o, &plain.b) != 0)
                n = 0;  // what cannot be decrypted is left empty
            else
                data = plain.b.data, n = static_cast<int64_t>(plain.b.len);
        }
        buf_str(&b.b, "<<");
        for (int64_t k = 0; k < o->v.count; ++k) {
            const val_pair* p = &o->v.pairs[k];
            if (dropped_key(p, own))
                continue;
            name_write(&b.b, p->key.bytes, p->key.len);
            buf_byte(&b.b, ' ');
            val_write(&b.b, &p->val, nullptr, true);
        }
        if (own) {
            // the stream's own crypt filter is undone; its other filters, when it has
            // any, follow it in /Filter
            const pdf_val* f = val_get(&o->v, "Filter");
            const pdf_val* dp = val_get(&o->v, "DecodeParms");
            if (f && f->kind == val_array && f->count > 1) {
                buf_str(&b.b, "/Filter [");
                for (int64_t k = 1; k < f->count; ++k) {
                    buf_byte(&b.b, ' ');
                    val_write(&b.b, &f->items[k], nullptr, true);
                }
                buf_str(&b.b, "]");
                if (dp && dp->kind == val_array && dp->count > 1) {
                    buf_str(&b.b, "/DecodeParms [");
                    for (int64_t k = 1; k < dp->count; ++k) {
                        buf_byte(&b.b, ' ');
                        val_write(&b.b, &dp->items[k], nullptr, true);
                    }
                    buf_str(&b.b, "]");
                }
            }
        }
        buf_str(&b.b, "/Length ");
        buf_int(&b.b, n);
        buf_str(&b.b, ">>\nstream\n");
        if (n > 0)
            buf_bytes(&b.b, data, static_cast<uint64_t>(n));
        buf_str(&b.b, "\nendstream\nendobj\n");
    }
    const int64_t xref_pos = static_cast<int64_t>(b.b.len);
    buf_str(&b.b, "xref\n0 ");
    buf_int(&b.b, d->max_num + 1);
    buf_byte(&b.b, '\n');
    table_line(&b.b, 0, 65535, false);
    for (int64_t num = 1; num <= d->max_num; ++num) {
        const int64_t off = offs.get()[num];
        table_line(&b.b, off >= 0 ? off : 0, off >= 0 ? gens.get()[num] : 0, off >= 0);
    }
    buf_str(&b.b, "trailer\n<< /Size ");
    buf_int(&b.b, d->max_num + 1);
    pdf_val t{};
    int64_t at;
    int32_t is_stream;
    doc_trailer(d, &t, &at, &is_stream);
    // the catalog the pages were found from, which a damaged /Root may not name
    const int64_t root = d->catalog_num > 0 ? d->catalog_num : d->root_num;
    const obj_entry* re = root > 0 ? doc_find(d, root) : nullptr;
    if (re) {
        buf_str(&b.b, " /Root ");
        buf_int(&b.b, root);
        buf_byte(&b.b, ' ');
        buf_int(&b.b, re->gen);
        buf_str(&b.b, " R");
    }
    if (d->info_num > 0) {
        buf_str(&b.b, " /Info ");
        buf_int(&b.b, d->info_num);
        buf_str(&b.b, " 0 R");
    }
    const pdf_val* id = val_get(&t, "ID");
    if (id && id->kind == val_array) {
        buf_str(&b.b, " /ID ");
        val_write(&b.b, id);
    }
    buf_str(&b.b, " >>\nstartxref\n");
    buf_int(&b.b, xref_pos);
    buf_str(&b.b, "\n%%EOF\n");
    if (b.b.failed)
        return -1;
    *out_len = static_cast<int64_t>(b.b.len);
    *out = buf_take(&b.b);
    return 0;
}

}  // namespace vellix
