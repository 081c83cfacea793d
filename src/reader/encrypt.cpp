// Reading an /Encrypt dictionary and the trailer's /ID into the security
// handler's record (reader/security.h).  Its strings are never encrypted.
#include <cstring>

#include "reader/security.h"
#include "reader/values.h"

namespace vellix {

// The dictionary v stands for (references followed), bounded as PDF tokens
// close it; zeroed when v holds none.  Tokens, not a flat count of '<' and
// '>': "/Perms <cc63>>>" closes with the string and then the dictionary.
static span dict_of(const doc* d, span v)
{
    span r = resolve(d, v);
    if (!r.t)
        return span{};
    int64_t i = skip_ws(r.t, r.pos, r.end);
    if (i + 1 >= r.end || r.t[i] != '<' || r.t[i + 1] != '<')
        return span{};
    int64_t e = value_end(r.t, i, r.end);
    return e < 0 ? span{} : span{r.t, i, e};
}

// The bytes of the string v (references followed) into out[cap]: their
// count; 0 when v is absent; -1 when v is there but no string, or longer
// than cap (keep_start: the first cap bytes are kept instead).
static int32_t read_bytes(const doc* d, span v, uint8_t* out, int32_t cap, bool keep_start)
{
    if (!v.t)
        return 0;
    buf_owner b;
    if (read_string(resolve(d, v), &b.b) != 0 || b.b.failed)
        return -1;
    uint64_t n = b.b.len;
    if (n > static_cast<uint64_t>(cap)) {
        if (!keep_start)
            return -1;
        n = static_cast<uint64_t>(cap);
    }
    if (n > 0)
        std::memcpy(out, b.b.data, n);
    return static_cast<int32_t>(n);
}

// The integer v holds (references followed): 1 with *out set, 0 when v is
// absent, -1 when it holds no number that fits.
static int read_int(const doc* d, span v, int64_t* out)
{
    if (!v.t)
        return 0;
    double x;
    if (!read_number(resolve(d, v), &x) || !(x > -4294967296.0 && x < 4294967296.0))
        return -1;
    *out = static_cast<int64_t>(x);
    return 1;
}

// The crypt_method of the /CFM name v; cm_identity when absent (/None).
static int32_t method_of(const doc* d, span v)
{
    if (!v.t)
        return cm_identity;
    char name[crypt_name_cap];
    if (read_name(resolve(d, v), name, sizeof name) < 0)
        return cm_unknown;
    if (std::strcmp(name, "None") == 0)
        return cm_identity;
    if (std::strcmp(name, "V2") == 0)
        return cm_rc4;
    if (std::strcmp(name, "AESV2") == 0)
        return cm_aesv2;
    if (std::strcmp(name, "AESV3") == 0)
        return cm_aesv3;
    return cm_unknown;
}

// The method that the /StmF, /StrF or /EFF name v chooses from p's filters;
// def when v is absent.
static int32_t chosen_method(const doc* d, const crypt_params* p, span v, int32_t def)
{
    if (!v.t)
        return def;
    char name[crypt_name_cap];
    if (read_name(resolve(d, v), name, sizeof name) < 0)
        return cm_unknown;
    return crypt_filter_method(p, name);
}

// The first string of the /ID array v into p->id0; -1 when v is there but
// holds no array of strings.
static int read_id(const doc* d, span v, crypt_params* p)
{
    if (!v.t)
        return 0;
    span a = resolve(d, v);
    if (!a.t)
        return -1;
    int64_t i = skip_ws(a.t, a.pos, a.end);
    if (i >= a.end || a.t[i] != '[')
        return -1;
    span first{a.t, skip_ws(a.t, i + 1, a.end), a.end};
    int32_t n = read_bytes(d, first, p->id0, sizeof p->id0, false);
    if (n < 0)
        return -1;
    p->id0_len = n;
    return 0;
}

// crypt_read, but a damaged dictionary may leave *out half read.
static int32_t read_params(const doc* d, crypt_params* out)
{
    *out = crypt_params{};
    if (!d->encrypted)
        return crypt_ok;
    if (d->encrypt_trailer < 0 || d->encrypt_trailer >= d->len)
        return crypt_damaged;
    span trailer = dict_of(d, span{d->data, d->encrypt_trailer, d->len});
    if (!trailer.t)
        return crypt_damaged;
    span enc = dict_of(d, dict_find(trailer, "Encrypt"));
    if (!enc.t)
        return crypt_damaged;
    out->dict_at = enc.t == d->data ? enc.pos : -1;
    static const char* const keys[] = {"Filter", "V",  "R",     "Length", "O",
                                       "U",      "OE", "UE",    "Perms",  "P",
                                       "EncryptMetadata", "CF", "StmF", "StrF", "EFF"};
    constexpr int nkeys = sizeof keys / sizeof keys[0];
    span v[nkeys];
    dict_find_keys(enc, keys, nkeys, v);
    if (!v[0].t || read_name(resolve(d, v[0]), out->filter, sizeof out->filter) < 0)
        return crypt_damaged;
    if (std::strcmp(out->filter, "Standard") == 0)
        out->handler = ch_standard;
    else if (std::strcmp(out->filter, "Adobe.PubSec") == 0)
        out->handler = ch_pubsec;
    else
        out->handler = ch_other;
    if (out->handler != ch_standard)
        return crypt_other_handler;
    int64_t n;
    int got = read_int(d, v[1], &n);
    if (got < 0)
        return crypt_damaged;
    out->v = got ? static_cast<int32_t>(n) : 0;
    if (read_int(d, v[2], &n) != 1)
        return crypt_damaged;
    out->r = static_cast<int32_t>(n);
    got = read_int(d, v[3], &n);
    if (got < 0 || (got && (n < 0 || n > 4096)))
        return crypt_damaged;
    out->length_bits = got ? static_cast<int32_t>(n) : 0;
    if ((out->o_len = read_bytes(d, v[4], out->o, sizeof out->o, true)) < 0 ||
        (out->u_len = read_bytes(d, v[5], out->u, sizeof out->u, true)) < 0 ||
        (out->oe_len = read_bytes(d, v[6], out->oe, sizeof out->oe, false)) < 0 ||
        (out->ue_len = read_bytes(d, v[7], out->ue, sizeof out->ue, false)) < 0 ||
        (out->perms_len = read_bytes(d, v[8], out->perms, sizeof out->perms, false)) < 0)
        return crypt_damaged;
    // /P is 32 bits, written signed (-3904) or unsigned (4294963392)
    if (read_int(d, v[9], &n) != 1)
        return crypt_damaged;
    out->p = static_cast<int32_t>(static_cast<uint32_t>(n));
    out->encrypt_metadata = v[10].t ? span_is_true(resolve(d, v[10])) : 1;
    if (out->v >= 4) {
        span cf = v[11].t ? dict_of(d, v[11]) : span{};
        if (v[11].t && !cf.t)
            return crypt_damaged;
        int64_t filter_bits[max_crypt_filters] = {};
        if (cf.t) {
            int64_t at = cf.pos + 2;
            span key, val;
            while (dict_next(cf, &at, &key, &val) == 1) {
                if (out->filter_count == max_crypt_filters)
                    return crypt_unsupported;
                crypt_filter* f = &out->filters[out->filter_count];
                span fd = dict_of(d, val);
                if (read_name(key, f->name, sizeof f->name) < 0 || !fd.t)
                    return crypt_damaged;
                f->method = method_of(d, dict_find(fd, "CFM"));
                int64_t bits;
                if (read_int(d, dict_find(fd, "Length"), &bits) == 1 && bits > 0 && bits <= 4096)
                    filter_bits[out->filter_count] = bits < 40 ? bits * 8 : bits;  // bytes or bits
                ++out->filter_count;
            }
        }
        // the file key's length, when /Encrypt does not give it, is the
        // stream filter's
        char stm[crypt_name_cap];
        if (out->length_bits == 0 && v[12].t && read_name(resolve(d, v[12]), stm, sizeof stm) >= 0)
            for (int32_t i = 0; i < out->filter_count; ++i)
                if (std::strcmp(out->filters[i].name, stm) == 0)
                    out->length_bits = static_cast<int32_t>(filter_bits[i]);
        out->stm_method = chosen_method(d, out, v[12], cm_identity);
        out->str_method = chosen_method(d, out, v[13], cm_identity);
        out->eff_method = chosen_method(d, out, v[14], out->stm_method);
    }
    if (read_id(d, dict_find(trailer, "ID"), out) != 0)
        return crypt_damaged;
    return crypt_check(out);
}

int32_t crypt_read(const doc* d, crypt_params* out)
{
    int32_t rc = read_params(d, out);
    if (rc == crypt_damaged)
        *out = crypt_params{};  // nothing half read is opened
    return rc;
}

}  // namespace vellix
