// Values of objects read as PDF tokens (reader/token.h): their extents,
// dictionary entries, numbers, names and strings.
#include <cstring>

#include "reader/token.h"
#include "reader/values.h"
#include "support/work.h"

namespace vellix {

// One past the string token (literal or hex) that starts at p; -1 when it
// does not close.
static int64_t string_end(const uint8_t* t, int64_t p, int64_t end)
{
    token tk;
    const int64_t e = next_token(t, p, end, &tk);
    return tk.open ? -1 : e;
}

// One past the number at p: '+', '-', digits and '.'s.  A number that runs
// into letters ('12abc', damage) ends before them, where a token would not.
static int64_t number_end(const uint8_t* t, int64_t p, int64_t end)
{
    int64_t i = p;
    if (i < end && (t[i] == '+' || t[i] == '-'))
        ++i;
    while (i < end && (is_digit_b(t[i]) || t[i] == '.'))
        ++i;
    return i;
}

// Arrays and dictionaries nested deeper are taken for damage.
constexpr int max_nesting = 512;

// One past the array or dictionary that opens at p ('[' or "<<"), read as
// tokens, each close matching its open ('[1 >> 2]' closes nothing); -1 when
// it does not close.
static int64_t container_end(const uint8_t* t, int64_t p, int64_t end)
{
    char open[max_nesting];  // '[' or '<' for each level entered
    int depth = 0;
    int64_t i = p;
    while (i < end) {
        token tk;
        i = next_token(t, i, end, &tk);
        switch (tk.kind) {
        case tok_array_open:
        case tok_dict_open:
            if (depth == max_nesting)
                return -1;
            open[depth++] = tk.kind == tok_array_open ? '[' : '<';
            break;
        case tok_array_close:
        case tok_dict_close:
            if (open[--depth] != (tk.kind == tok_array_close ? '[' : '<'))
                return -1;
            if (depth == 0)
                return i;
            break;
        case tok_string:
        case tok_hex:
            if (tk.open)
                return -1;
            break;
        default:
            break;
        }
    }
    return -1;
}

static int64_t value_end_scan(const uint8_t* t, int64_t pos, int64_t end)
{
    if (pos < 0 || pos >= end)
        return -1;
    const uint8_t c = t[pos];
    if (c == '[' || (c == '<' && pos + 1 < end && t[pos + 1] == '<'))
        return container_end(t, pos, end);
    if (c == '(' || c == '<')
        return string_end(t, pos, end);
    if (c == '/') {
        token tk;
        return next_token(t, pos, end, &tk);
    }
    if (is_digit_b(c)) {
        // '12 0 R' is one value, '12 0' two numbers
        ref_scan r = scan_ref(t, pos, end);
        if (r.num >= 0 && r.gen_end >= 0 && r.r_pos >= 0 && r.r_ends)
            return r.r_pos + 1;
    }
    if (is_digit_b(c) || c == '+' || c == '-' || c == '.')
        return number_end(t, pos, end);
    if (is_alpha_b(c)) {
        token tk;
        return next_token(t, pos, end, &tk);
    }
    return -1;
}

int64_t value_end(const uint8_t* t, int64_t pos, int64_t end)
{
    int64_t r = value_end_scan(t, pos, end);
    work_add((r < 0 ? end : r) - (pos < 0 ? 0 : pos));
    return r;
}

int dict_next(span dict, int64_t* at, span* key, span* value)
{
    const uint8_t* t = dict.t;
    if (!t)
        return 0;
    const int64_t end = dict.end;
    int64_t p = skip_ws_comments(t, *at, end);
    work_add(p - *at);
    if (p >= end || t[p] != '/')
        return 0;  // the close, or damage
    const int64_t ke = value_end(t, p, end);
    const int64_t vs = skip_ws_comments(t, ke, end);
    work_add(vs - ke);
    const int64_t ve = value_end(t, vs, end);
    if (ve < 0)
        return 0;
    *key = span{t, p, ke};
    *value = span{t, vs, ve};
    *at = ve;
    return 1;
}

// The number at t[p..end): 1 with *out and *after set.
static int number_at(const uint8_t* t, int64_t p, int64_t end, double* out, int64_t* after)
{
    int64_t i = p;
    bool neg = false;
    if (i < end && (t[i] == '+' || t[i] == '-')) {
        neg = t[i] == '-';
        ++i;
    }
    double v = 0;
    bool digits = false;
    while (i < end && is_digit_b(t[i])) {
        v = v * 10 + (t[i++] - '0');
        digits = true;
    }
    if (i < end && t[i] == '.') {
        ++i;
        double f = 0.1;
        while (i < end && is_digit_b(t[i])) {
            v += (t[i++] - '0') * f;
            f *= 0.1;
            digits = true;
        }
    }
    if (!digits || (i < end && is_pdf_regular(t[i])))
        return 0;  // '-', '.', '1.2.3' or '12R' is no number
    *out = neg ? -v : v;
    *after = i;
    return 1;
}

int read_number(span v, double* out)
{
    if (!v.t)
        return 0;
    int64_t after;
    return number_at(v.t, skip_ws(v.t, v.pos, v.end), v.end, out, &after);
}

int64_t array_numbers(span v, double* out, int64_t cap)
{
    if (!v.t)
        return -1;
    const uint8_t* t = v.t;
    int64_t i = skip_ws(t, v.pos, v.end);
    if (i >= v.end || t[i] != '[')
        return -1;
    const int64_t start = i;
    int64_t n = 0;
    ++i;
    for (;;) {
        i = skip_ws_comments(t, i, v.end);
        if (i >= v.end) {
            n = -1;
            break;
        }
        if (t[i] == ']')
            break;
        double x;
        if (!number_at(t, i, v.end, &x, &i)) {
            n = -1;
            break;
        }
        if (n < cap)
            out[n] = x;
        ++n;
    }
    work_add(i - start);
    return n;
}

int64_t read_name(span v, char* out, int64_t cap)
{
    if (!v.t || cap < 1)
        return -1;
    const uint8_t* t = v.t;
    int64_t i = skip_ws(t, v.pos, v.end);
    if (i >= v.end || t[i] != '/')
        return -1;
    int64_t n = 0;
    for (++i; i < v.end && is_pdf_regular(t[i]); ++i) {
        int c = t[i];
        if (c == '#' && i + 2 < v.end && hex_digit(t[i + 1]) >= 0 && hex_digit(t[i + 2]) >= 0) {
            c = hex_digit(t[i + 1]) * 16 + hex_digit(t[i + 2]);
            i += 2;
        }
        if (n + 1 >= cap)
            return -1;
        out[n++] = static_cast<char>(c);
    }
    out[n] = 0;
    return n;
}

bool name_is(span v, const char* name)
{
    char got[128];
    int64_t n = read_name(v, got, sizeof got);
    return n >= 0 && std::strcmp(got, name) == 0;
}

int read_string(span v, buf* out)
{
    if (!v.t)
        return -1;
    const int64_t i = skip_ws(v.t, v.pos, v.end);
    if (i >= v.end || (v.t[i] != '(' && v.t[i] != '<') || dict_open_at(v.t, i, v.end))
        return -1;
    token tk;
    next_token(v.t, i, v.end, &tk);
    if (buf_reserve(out, static_cast<uint64_t>(tk.end - tk.start)) != 0)
        return 0;  // out is marked failed
    out->len += static_cast<uint64_t>(tok_string_bytes(v.t, &tk, out->data + out->len));
    out->data[out->len] = 0;
    work_add(tk.end - tk.start);
    return 0;
}

span string_text(span v)
{
    if (!v.t)
        return span{};
    const int64_t p = skip_ws(v.t, v.pos, v.end);
    if (p >= v.end || (v.t[p] != '(' && v.t[p] != '<') || dict_open_at(v.t, p, v.end))
        return span{};
    const int64_t e = value_end(v.t, p, v.end);
    return e > p ? span{v.t, p, e} : span{};
}

bool span_is_true(span v)
{
    return v.t && kw_at(v.t, skip_ws(v.t, v.pos, v.end), v.end, "true") != 0;
}

span value_dict(const doc* d, span v)
{
    if (!v.t)
        return span{};
    const int64_t p = skip_ws(v.t, v.pos, v.end);
    if (dict_open_at(v.t, p, v.end)) {
        const int64_t close = sound_dict_end(v.t, v.end, p);
        return close < 0 ? span{} : span{v.t, p, close};
    }
    int64_t after;
    const int64_t n = read_full_ref(v.t, p, v.end, &after);
    return n > 0 ? obj_dict(d, doc_find(d, n), dict_checked) : span{};
}

// 1 when the entry key (from its '/') names `name`: compared as written
// first, most names needing no decoding.
static bool key_is(span k, const char* name, size_t nl)
{
    const int64_t n = k.end - k.pos - 1;
    if (static_cast<size_t>(n) == nl && std::memcmp(k.t + k.pos + 1, name, nl) == 0)
        return true;
    return std::memchr(k.t + k.pos, '#', static_cast<size_t>(n + 1)) && name_is(k, name);
}

// The value of the first depth-1 /key of the dictionary whose "<<" is at
// dict.pos (key_value), bounded by that dictionary's close (the end of dict
// when it does not close); zeroed when the key is absent or nothing follows
// it.  The reading of entries that damage stops falls back on it.
static span depth1_value(span dict, const char* key)
{
    int64_t close = dict_end_at(dict.t, dict.end, dict.pos);
    span bounded{dict.t, dict.pos, close < 0 ? dict.end : close};
    span v = key_value(bounded, key);
    return v.t && v.pos < v.end ? v : span{};
}

void dict_find_keys(span dict, const char* const* keys, int n, span* out)
{
    size_t lens[max_find_keys];
    n = n < max_find_keys ? n : max_find_keys;
    for (int i = 0; i < n; ++i) {
        out[i] = span{};
        lens[i] = std::strlen(keys[i]);
    }
    if (!dict_open_at(dict.t, dict.pos, dict.end))
        return;
    int64_t at = dict.pos + 2;
    span k, v;
    int found = 0;
    while (found < n && dict_next(dict, &at, &k, &v))
        for (int i = 0; i < n; ++i)
            if (!out[i].t && key_is(k, keys[i], lens[i])) {
                out[i] = v;
                ++found;
                break;
            }
    if (found == n)
        return;
    const int64_t p = skip_ws_comments(dict.t, at, dict.end);
    if (p + 1 < dict.end && dict.t[p] == '>' && dict.t[p + 1] == '>')
        return;  // read to its close: the keys left are not there
    // entries that cannot be read: the keys left are looked for by the depth-1
    // rule (depth1_value)
    for (int i = 0; i < n; ++i)
        if (!out[i].t)
            out[i] = depth1_value(dict, keys[i]);
}

span dict_find(span dict, const char* key)
{
    span v;
    dict_find_keys(dict, &key, 1, &v);
    return v;
}

span dict_value(const doc* d, span dict, const char* key)
{
    span v = dict_find(dict, key);
    return v.t ? resolve(d, v) : span{};
}

}  // namespace vellix
