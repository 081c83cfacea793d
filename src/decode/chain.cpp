// The filter chain of a stream: /Filter and /DecodeParms read from its
// dictionary (following indirect references), then each filter in turn.
#include <cstring>

#include "decode/decode.h"
#include "reader/doc.h"

namespace vellix {

constexpr int max_chain = 16;    // filters in one /Filter array
constexpr int max_ref_hops = 8;  // references followed from one value
constexpr int max_name_len = 63; // longer filter names are none we know

// The filters a chain may hold.
constexpr int flt_ahx = 1;
constexpr int flt_a85 = 2;
constexpr int flt_lzw = 3;
constexpr int flt_flate = 4;
constexpr int flt_rl = 5;
constexpr int flt_other = 6; // an image filter, Crypt, or an unknown name

// A value in some text: its first byte at pos, read no further than end.
// A zeroed window (t null) is no value.
struct value_win {
    const uint8_t* t;
    int64_t pos;
    int64_t end;
};

// True for the bytes that end a name: whitespace and the delimiters.
static bool ends_name(uint8_t c)
{
    return is_pdf_ws(c) || std::strchr("()<>[]{}/%", c) != nullptr || c == 0;
}

static int hex_value(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reads the name whose '/' is at pos into name[max_name_len + 1], '#xx'
// escapes decoded ('/Fl#61teDecode' is /FlateDecode).  Returns the position
// after it; a name too long for the array is cut and then matches nothing.
static int64_t read_name(const uint8_t* t, int64_t pos, int64_t end, char* name, bool* too_long)
{
    int64_t i = pos + 1;
    int k = 0;
    *too_long = false;
    while (i < end && !ends_name(t[i])) {
        int c = t[i++];
        if (c == '#' && i + 1 < end && hex_value(t[i]) >= 0 && hex_value(t[i + 1]) >= 0) {
            c = hex_value(t[i]) * 16 + hex_value(t[i + 1]);
            i += 2;
        }
        if (k < max_name_len)
            name[k++] = static_cast<char>(c);
        else
            *too_long = true;
    }
    name[k] = 0;
    return i;
}

static int filter_kind(const char* name, bool too_long)
{
    struct known {
        const char* full;
        const char* abbrev;
        int kind;
    };
    static const known names[] = {
        {"ASCIIHexDecode", "AHx", flt_ahx}, {"ASCII85Decode", "A85", flt_a85},
        {"LZWDecode", "LZW", flt_lzw},      {"FlateDecode", "Fl", flt_flate},
        {"RunLengthDecode", "RL", flt_rl},
    };
    if (too_long)
        return flt_other;
    for (const known& k : names)
        if (std::strcmp(name, k.full) == 0 || std::strcmp(name, k.abbrev) == 0)
            return k.kind;
    return flt_other;
}

// The object number of the reference "N G R" at pos ('5 0 R', '5 0R'), with
// *after set past the 'R'; -1 when the text there is no reference.
static int64_t read_ref(const uint8_t* t, int64_t pos, int64_t end, int64_t* after)
{
    if (pos >= end || !is_digit_b(t[pos]))
        return -1;
    int64_t p = pos;
    int64_t num = parse_int_at(t, end, &p);
    if (num <= 0 || p >= end || !is_pdf_ws(t[p]))
        return -1;
    p = skip_ws(t, p, end);
    if (p >= end || !is_digit_b(t[p]))
        return -1;
    p = skip_digits(t, p, end);
    p = skip_ws(t, p, end);
    if (p >= end || t[p] != 'R' || (p + 1 < end && is_alnum_b(t[p + 1])))
        return -1;
    *after = p + 1;
    return num;
}

// The value of indirect object num: its object-stream text, or the file
// bytes after "N G obj" up to its "endobj".  A zeroed window when d is null
// or the object is missing or unreadable.
static value_win obj_value(const doc* d, int64_t num)
{
    value_win v{};
    const obj_entry* e = d ? doc_find(d, num) : nullptr;
    if (!e)
        return v;
    if (e->in_objstm) {
        if (!e->objstm_data || e->objstm_len <= 0)
            return v;
        return value_win{e->objstm_data, skip_ws(e->objstm_data, 0, e->objstm_len), e->objstm_len};
    }
    if (e->start < 0)
        return v;
    const int64_t end = e->endobj_pos > 0 ? e->endobj_pos : d->len;
    int64_t p = e->start;
    if (parse_int_at(d->data, end, &p) < 0 || parse_int_at(d->data, end, &p) < 0)
        return v;
    p = skip_ws(d->data, p, end);
    if (!kw_at(d->data, p, end, "obj"))
        return v;
    return value_win{d->data, skip_ws(d->data, p + 3, end), end};
}

// Follows v while it is a reference, at most max_ref_hops times.  A zeroed
// window when a reference does not resolve.
static value_win resolve(const doc* d, value_win v)
{
    for (int hop = 0; hop <= max_ref_hops; ++hop) {
        int64_t after;
        int64_t num = read_ref(v.t, v.pos, v.end, &after);
        if (num < 0)
            return v;
        v = obj_value(d, num);
        if (!v.t)
            return v;
    }
    return value_win{};
}

// The value after the depth-1 key /key of the dictionary whose "<<" is at
// v.pos; a zeroed window when the key is absent.
static value_win dict_value(const value_win& dict, const char* key)
{
    int64_t close = dict_end_at(dict.t, dict.end, dict.pos);
    int64_t bound = close < 0 ? dict.end : close;
    key_scan sc{dict.pos, 0};
    if (find_key(dict.t, bound, bound, &sc, key) < 0)
        return value_win{};
    int64_t p = skip_ws(dict.t, sc.pos, bound);
    if (p >= bound)
        return value_win{};
    return value_win{dict.t, p, bound};
}

static bool is_null_at(const value_win& v)
{
    return kw_at(v.t, v.pos, v.end, "null") != 0;
}

static bool is_dict_at(const value_win& v)
{
    return v.pos + 1 < v.end && v.t[v.pos] == '<' && v.t[v.pos + 1] == '<';
}

// The kind of the filter name at v (a name, or a reference to one); 0 when
// v holds no name.
static int read_filter_name(const doc* d, value_win v)
{
    v = resolve(d, v);
    if (!v.t || v.pos >= v.end || v.t[v.pos] != '/')
        return 0;
    char name[max_name_len + 1];
    bool too_long;
    read_name(v.t, v.pos, v.end, name, &too_long);
    return filter_kind(name, too_long);
}

// Reads the /Filter value v into kinds[max_chain] and *count.  Returns 1 when
// it reads (null and [] give no filters), 0 when it cannot be read, -1 for an
// array of more than max_chain filters.
static int read_filters(const doc* d, value_win v, int* kinds, int* count)
{
    *count = 0;
    v = resolve(d, v);
    if (!v.t || v.pos >= v.end)
        return 0;
    if (is_null_at(v))
        return 1;
    if (v.t[v.pos] == '/') {
        kinds[0] = read_filter_name(d, v);
        *count = 1;
        return 1;
    }
    if (v.t[v.pos] != '[')
        return 0;
    int64_t p = v.pos + 1;
    for (;;) {
        p = skip_ws(v.t, p, v.end);
        if (p >= v.end)
            return 0; // '[' that never closes
        if (v.t[p] == ']')
            return 1;
        value_win e{v.t, p, v.end};
        int64_t after = p;
        if (v.t[p] == '/') {
            char name[max_name_len + 1];
            bool too_long;
            after = read_name(v.t, p, v.end, name, &too_long);
        } else if (read_ref(v.t, p, v.end, &after) < 0) {
            return 0;
        }
        int kind = read_filter_name(d, e);
        if (kind == 0)
            return 0;
        if (*count == max_chain)
            return -1;
        kinds[(*count)++] = kind;
        p = after;
    }
}

// Reads the /DecodeParms value v into parms[count] (one window per filter,
// zeroed for none).  A dictionary (direct or by reference) goes to the first
// filter; an array's elements go to the filters in order.  An element that is
// neither a dictionary, null nor a reference to a dictionary ends the
// reading: the filters from there on keep their defaults.
static void read_parms(const doc* d, value_win v, value_win* parms, int count)
{
    v = resolve(d, v);
    if (!v.t || v.pos >= v.end)
        return;
    if (is_dict_at(v)) {
        parms[0] = v;
        return;
    }
    if (v.t[v.pos] != '[')
        return;
    int64_t p = v.pos + 1;
    for (int i = 0; i < count; ++i) {
        p = skip_ws(v.t, p, v.end);
        if (p >= v.end || v.t[p] == ']')
            return;
        value_win e{v.t, p, v.end};
        int64_t after;
        if (is_dict_at(e)) {
            parms[i] = e;
            after = dict_end_at(v.t, v.end, p);
            if (after < 0)
                return;
        } else if (is_null_at(e)) {
            after = p + 4;
        } else if (read_ref(v.t, p, v.end, &after) >= 0) {
            value_win r = resolve(d, e);
            if (r.t && is_dict_at(r))
                parms[i] = r;
        } else {
            return;
        }
        p = after;
    }
}

// The integer of /key in the parameter dictionary parms (direct or by
// reference), or dflt when parms is none or the value can't be read.
static int64_t parm_int(const doc* d, const value_win& parms, const char* key, int64_t dflt)
{
    if (!parms.t)
        return dflt;
    value_win v = resolve(d, dict_value(parms, key));
    if (!v.t)
        return dflt;
    // '12' and '-1' read; a name, a real ('3.5') or a lone '-' does not
    int64_t p = v.pos;
    int64_t q = p < v.end && v.t[p] == '-' ? p + 1 : p;
    if (q >= v.end || !is_digit_b(v.t[q]))
        return dflt;
    int64_t x = parse_int_at(v.t, v.end, &p);
    if (p == v.pos || (p < v.end && !ends_name(v.t[p])))
        return dflt;
    return x;
}

// Runs one filter from src[0..n) into out, limited to max_out.
static int run_filter(int kind, const uint8_t* src, int64_t n, int64_t early, buf* out,
                      uint64_t max_out)
{
    switch (kind) {
    case flt_ahx:
        return asciihex_decode(src, n, out, max_out);
    case flt_a85:
        return ascii85_decode(src, n, out, max_out);
    case flt_lzw:
        return lzw_decode(src, n, early != 0 ? 1 : 0, out, max_out);
    case flt_flate: {
        // our own inflate, onto the end of out; the chain restores out on
        // any failure
        if (n < 2)
            return dec_damaged;
        uint64_t room = max_out > out->len ? max_out - out->len : 0;
        if (room > max_decoded)
            room = max_decoded;
        int rc = inflate_append(src, static_cast<uint64_t>(n), out, room);
        if (out->data)
            out->data[out->len] = 0;
        return rc == 0 ? dec_ok : (rc == -1 ? dec_damaged : dec_limit);
    }
    case flt_rl:
        return runlength_decode(src, n, out, max_out);
    default:
        return dec_unsupported;
    }
}

// One of three scratch buffers that is neither a nor b (-1 for none).
static int other_than(int a, int b)
{
    for (int k = 0; k < 3; ++k)
        if (k != a && k != b)
            return k;
    return 0;
}

static int chain_run(const doc* d, const uint8_t* dict, int64_t dict_len, const uint8_t* src,
                     int64_t n, buf* out, uint64_t max_out)
{
    if (!dict || dict_len < 2)
        return dec_none;
    const value_win whole{dict, 0, dict_len};
    int kinds[max_chain];
    int count = 0;
    value_win parms[max_chain] = {};

    value_win fv = dict_value(whole, "Filter");
    if (!fv.t)
        return dec_none;
    int r = read_filters(d, fv, kinds, &count);
    if (r < 0)
        return dec_unsupported;
    if (r == 0) {
        // the old rule: a /FlateDecode name anywhere means Flate alone
        if (find_name(dict, dict_len, 0, dict_len, "FlateDecode") < 0)
            return dec_none;
        kinds[0] = flt_flate;
        count = 1;
    } else {
        read_parms(d, dict_value(whole, "DecodeParms"), parms, count);
    }
    if (count == 0)
        return dec_none;
    for (int i = 0; i < count; ++i)
        if (kinds[i] == flt_other)
            return dec_unsupported;

    const uint64_t start = out->len;
    uint64_t limit = max_out;
    if (limit > start && limit - start > max_decoded)
        limit = start + max_decoded;

    // Each stage reads the previous one's bytes and writes a scratch buffer,
    // except the last, which writes out.  A predictor adds a stage of its own.
    buf_owner scratch[3];
    const uint8_t* cur = src;
    int64_t cur_n = n;
    int cur_at = -1; // the scratch buffer that holds cur; -1 for src
    int rc = dec_ok;
    for (int i = 0; i < count && rc == dec_ok; ++i) {
        const bool last = i == count - 1;
        predictor_parms pp;
        int64_t early = 1;
        if (kinds[i] == flt_flate || kinds[i] == flt_lzw) {
            pp.predictor = parm_int(d, parms[i], "Predictor", 1);
            pp.colors = parm_int(d, parms[i], "Colors", 1);
            pp.bpc = parm_int(d, parms[i], "BitsPerComponent", 8);
            pp.columns = parm_int(d, parms[i], "Columns", 1);
            early = parm_int(d, parms[i], "EarlyChange", 1);
        }
        const bool predicted = pp.predictor != 1;
        int at = -1;
        buf* dst = out;
        uint64_t lim = limit;
        if (!last || predicted) {
            at = other_than(cur_at, -1);
            dst = &scratch[at].b;
            dst->len = 0;
            lim = max_decoded;
        }
        rc = run_filter(kinds[i], cur, cur_n, early, dst, lim);
        if (rc == dec_ok && predicted) {
            int pat = -1;
            buf* pdst = out;
            uint64_t plim = limit;
            if (!last) {
                pat = other_than(cur_at, at);
                pdst = &scratch[pat].b;
                pdst->len = 0;
                plim = max_decoded;
            }
            rc = predictor_decode(dst->data, static_cast<int64_t>(dst->len), &pp, pdst, plim);
            at = pat;
            dst = pdst;
        }
        if (at >= 0) {
            cur = dst->data;
            cur_n = static_cast<int64_t>(dst->len);
            cur_at = at;
        }
    }
    if (rc != dec_ok && !out->failed && out->data)
        out->len = start;
    return rc;
}

int decode_chain(const doc* d, const uint8_t* dict, int64_t dict_len, const uint8_t* src, int64_t n,
                 buf* out, uint64_t max_out)
{
    int rc = chain_run(d, dict, dict_len, src, n, out, max_out);
    if (out->data)
        out->data[out->len] = 0;
    return rc;
}

}  // namespace vellix
