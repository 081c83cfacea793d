// The filter chain of a stream: /Filter and /DecodeParms read from its
// dictionary (following references) into plain filter specs, which the
// decoders take.
#include <cstdlib>
#include <cstring>

#include "reader/values.h"
#include "reader/view.h"

namespace vellix {

constexpr int max_name_len = 63;  // longer filter names are none we know

// True for the bytes that end a name: whitespace and the delimiters.
static bool ends_name(uint8_t c)
{
    return is_pdf_ws(c) || std::strchr("()<>[]{}/%", c) != nullptr || c == 0;
}

static int32_t filter_kind_of(const char* name, bool too_long)
{
    struct known {
        const char* full;
        const char* abbrev;
        int32_t kind;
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

filter_spec* filter_list_items(filter_list* l)
{
    return l->heap ? l->heap : l->local;
}

void filter_list_free(filter_list* l)
{
    std::free(l->heap);
    l->heap = nullptr;
    l->count = 0;
    l->cap = 0;
}

// Appends a filter of this kind with default parameters; -1 when memory ran out.
static int filter_list_push(filter_list* l, int32_t kind)
{
    if (!l->heap && l->count == filter_list_local) {
        int64_t cap = 2 * filter_list_local;
        auto* p = static_cast<filter_spec*>(std::malloc(static_cast<size_t>(cap) * sizeof(filter_spec)));
        if (!p)
            return -1;
        std::memcpy(p, l->local, sizeof l->local);
        l->heap = p;
        l->cap = cap;
    } else if (l->heap && l->count == l->cap) {
        if (l->cap > INT64_MAX / 2 / static_cast<int64_t>(sizeof(filter_spec)))
            return -1;
        int64_t cap = l->cap * 2;
        void* p = std::realloc(l->heap, static_cast<size_t>(cap) * sizeof(filter_spec));
        if (!p)
            return -1;
        l->heap = static_cast<filter_spec*>(p);
        l->cap = cap;
    }
    filter_spec f{};
    f.kind = kind;
    f.early_change = 1;
    filter_list_items(l)[l->count++] = f;
    return 0;
}

// The kind of the filter name at v (a name, or a reference to one); 0 when
// v holds no name.
static int32_t read_filter_name(const doc* d, span v)
{
    v = resolve(d, v);
    if (!v.t || v.pos >= v.end || v.t[v.pos] != '/')
        return 0;
    // '#xx' escapes decoded ('/Fl#61teDecode' is /FlateDecode); a name
    // too long for the array is none we know
    char name[max_name_len + 1];
    return filter_kind_of(name, read_name(v, name, sizeof name) < 0);
}

// Reads the /Filter value v into out.  1 when it reads (null and [] give no
// filters), 0 when it cannot be read, -1 when memory ran out.
static int read_filter_value(const doc* d, span v, filter_list* out)
{
    v = resolve(d, v);
    if (!v.t || v.pos >= v.end)
        return 0;
    if (kw_at(v.t, v.pos, v.end, "null"))
        return 1;
    if (v.t[v.pos] == '/')
        return filter_list_push(out, read_filter_name(d, v)) == 0 ? 1 : -1;
    if (v.t[v.pos] != '[')
        return 0;
    int64_t p = v.pos + 1;
    for (;;) {
        p = skip_ws(v.t, p, v.end);
        if (p >= v.end)
            return 0;  // '[' that never closes
        if (v.t[p] == ']')
            return 1;
        span e{v.t, p, v.end};
        int64_t after = p;
        if (v.t[p] == '/') {
            after = value_end(v.t, p, v.end);
        } else if (read_full_ref(v.t, p, v.end, &after) < 0) {
            return 0;
        }
        int32_t kind = read_filter_name(d, e);
        if (kind == 0)
            return 0;
        if (filter_list_push(out, kind) != 0)
            return -1;
        p = after;
    }
}

// The integer of /key in the parameter dictionary parms (direct or by
// reference), or dflt when the value can't be read.
static int64_t parm_int(const doc* d, span parms, const char* key, int64_t dflt)
{
    span v = resolve(d, dict_find(parms, key));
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

// Sets the parameters of filter f from the dictionary parms.
static void set_parms(const doc* d, span parms, filter_spec* f)
{
    if (f->kind != flt_flate && f->kind != flt_lzw)
        return;
    f->pred.predictor = parm_int(d, parms, "Predictor", 1);
    f->pred.colors = parm_int(d, parms, "Colors", 1);
    f->pred.bpc = parm_int(d, parms, "BitsPerComponent", 8);
    f->pred.columns = parm_int(d, parms, "Columns", 1);
    f->early_change = parm_int(d, parms, "EarlyChange", 1) != 0 ? 1 : 0;
}

// Reads the /DecodeParms value v onto the filters of l.  A dictionary
// (direct or by reference) goes to the first filter; an array's elements go
// to the filters in order.  An element that is neither a dictionary, null
// nor a reference to a dictionary ends the reading: the filters from there
// on keep their defaults.
static void read_parms(const doc* d, span v, filter_list* l)
{
    filter_spec* f = filter_list_items(l);
    v = resolve(d, v);
    if (!v.t || v.pos >= v.end)
        return;
    if (dict_open_at(v.t, v.pos, v.end)) {
        set_parms(d, v, &f[0]);
        return;
    }
    if (v.t[v.pos] != '[')
        return;
    int64_t p = v.pos + 1;
    for (int64_t i = 0; i < l->count; ++i) {
        p = skip_ws(v.t, p, v.end);
        if (p >= v.end || v.t[p] == ']')
            return;
        span e{v.t, p, v.end};
        int64_t after;
        if (dict_open_at(e.t, e.pos, e.end)) {
            set_parms(d, e, &f[i]);
            after = dict_end_at(v.t, v.end, p);
            if (after < 0)
                return;
        } else if (kw_at(e.t, e.pos, e.end, "null")) {
            after = p + 4;
        } else if (read_full_ref(v.t, p, v.end, &after) >= 0) {
            span r = resolve(d, e);
            if (r.t && dict_open_at(r.t, r.pos, r.end))
                set_parms(d, r, &f[i]);
        } else {
            return;
        }
        p = after;
    }
}

int read_filters(const doc* d, const uint8_t* dict, int64_t dict_len, filter_list* out)
{
    filter_list_free(out);
    if (!dict || dict_len < 2)
        return 1;
    const span whole{dict, 0, dict_len};
    span fv = dict_find(whole, "Filter");
    if (!fv.t)
        return 1;
    int r = read_filter_value(d, fv, out);
    if (r < 0)
        return -1;
    if (r == 0) {
        // the old rule: a /FlateDecode name anywhere means Flate alone
        filter_list_free(out);
        if (find_name(dict, dict_len, 0, dict_len, "FlateDecode") >= 0)
            filter_list_push(out, flt_flate);  // the first push never allocates
        return 1;
    }
    if (out->count > 0)
        read_parms(d, dict_find(whole, "DecodeParms"), out);
    return 1;
}

int decode_stream(const doc* d, const uint8_t* dict, int64_t dict_len, const uint8_t* src,
                  int64_t n, buf* out, uint64_t limit)
{
    filter_list fl{};
    int rc;
    if (read_filters(d, dict, dict_len, &fl) < 0) {
        buf_free(out);
        out->failed = 1;
        rc = dec_limit;
    } else {
        rc = decode_filters(filter_list_items(&fl), fl.count, src, n, limit, out);
    }
    filter_list_free(&fl);
    return rc;
}

}  // namespace vellix
