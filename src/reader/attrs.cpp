// Page attributes read from an object's own dictionary: its page type, its
// box and its rotation.
#include <cmath>
#include <cstring>

#include "reader/attrs.h"
#include "reader/view.h"
#include "support/buf.h"
#include "support/work.h"

namespace vellix {

int obj_type(const doc* d, const obj_entry* e)
{
    span win = obj_dict(d, e, dict_window);
    if (!win.t)
        return 0;
    const uint8_t* t = win.t;
    const int64_t s = win.pos, w = win.end;
    for (int64_t p = find_name_top(t, w, s, w); p >= 0; p = find_name_top(t, w, p + 1, w)) {
        int64_t q = skip_ws(t, p + 5, w);
        if (q + 1 >= w || t[q] != '/' || q + 4 >= w || std::memcmp(t + q + 1, "Page", 4) != 0)
            continue;
        if (q + 5 >= w || !is_alnum_b(t[q + 5]))
            return 1;
        if (t[q + 5] != 's')
            return 0;
        if (q + 6 >= w || !is_alnum_b(t[q + 6]))
            return 2;
        return 0;
    }
    return 0;
}

// Reads the number body at i ('612', '612.5', '.'-less); *i moves past it.
static double read_number_body(const uint8_t* t, int64_t* i, int64_t w)
{
    double v = 0;
    int64_t p = *i;
    while (p < w && is_digit_b(t[p]))
        v = v * 10 + (t[p++] - '0');
    if (p < w && t[p] == '.') {
        ++p;
        double f = 0.1;
        while (p < w && is_digit_b(t[p])) {
            v += (t[p++] - '0') * f;
            f *= 0.1;
        }
    }
    *i = p;
    return v;
}

// Reads one signed number at *i ('612', '-10.25', '+1'); *i moves past it.
// false, with *i moved past the byte, when no number starts there.
static bool read_signed(const uint8_t* t, int64_t* i, int64_t w, double* out)
{
    uint8_t c = t[*i];
    if (c == '+' || c == '-') {
        ++*i;
        *out = read_number_body(t, i, w);
        if (c == '-')
            *out = -*out;
        return true;
    }
    if (is_digit_b(c)) {
        *out = read_number_body(t, i, w);
        return true;
    }
    ++*i;
    return false;
}

// The number that the value v holds after references are followed
// ('5 0 R' whose object is '612'); false when it holds none.
static bool number_value(const doc* d, span v, double* out)
{
    v = resolve(d, v);
    if (!v.t)
        return false;
    int64_t p = skip_ws(v.t, v.pos, v.end);
    return p < v.end && (is_digit_b(v.t[p]) || v.t[p] == '+' || v.t[p] == '-') &&
           read_signed(v.t, &p, v.end, out);
}

// Tries the box array that the value v holds, directly ('[0 0 612 792]') or
// through a reference ('9 0 R' whose object is the array), its numbers
// written or referenced ('[0 0 4 0 R 5 0 R]').  The corners may come either
// way round ('[0 792 612 0]'): the box is the rectangle they span.
static bool try_box(const doc* d, span v, double out[4])
{
    if (v.pos < v.end && is_digit_b(v.t[v.pos]))
        v = resolve(d, v);
    if (!v.t)
        return false;
    const uint8_t* t = v.t;
    const int64_t w = v.end;
    int64_t i = skip_ws(t, v.pos, w);
    if (i >= w || t[i] != '[')
        return false;
    i = skip_ws(t, i + 1, w);
    if (i >= w)
        return false;
    const int64_t from = i;
    double a[4];
    int n = 0;
    while (n < 4 && i < w) {
        uint8_t c = t[i];
        if (c == ']')
            return false;
        int64_t after;
        if (is_digit_b(c) && read_full_ref(t, i, w, &after) > 0) {
            // '4 0 R': the number is the referenced object's
            if (!number_value(d, span{t, i, w}, &a[n]))
                return false;
            ++n;
            i = after;
        } else if (read_signed(t, &i, w, &a[n])) {
            ++n;
        }
        i = skip_ws(t, i, w);
    }
    work_add(i - from);
    if (n < 4)
        return false;
    double bw = std::fabs(a[2] - a[0]), bh = std::fabs(a[3] - a[1]);
    // a run of digits too long for a double gives no usable box
    if (!(bw > 0) || !(bh > 0) || !std::isfinite(bw) || !std::isfinite(bh))
        return false;
    out[0] = a[0] < a[2] ? a[0] : a[2];
    out[1] = a[1] < a[3] ? a[1] : a[3];
    out[2] = bw;
    out[3] = bh;
    return true;
}

int obj_box_of(const doc* d, const obj_entry* e, const char* key, double out[4])
{
    span win = obj_dict(d, e, dict_window);
    if (!win.t)
        return 0;
    key_scan sc{win.pos, 0};
    span v;
    while ((v = key_value(win, key, &sc)).t)
        if (try_box(d, v, out))
            return 1;
    return 0;
}

int obj_box(const doc* d, const obj_entry* e, double* x, double* y, double* bw, double* bh)
{
    // every /CropBox is tried before the first /MediaBox
    double b[4];
    if (!obj_box_of(d, e, "CropBox", b) && !obj_box_of(d, e, "MediaBox", b))
        return 0;
    *x = b[0];
    *y = b[1];
    *bw = b[2];
    *bh = b[3];
    return 1;
}

int64_t obj_rotate_own(const doc* d, const obj_entry* e)
{
    span r = key_value(obj_dict(d, e, dict_window), "Rotate");
    if (!r.t)
        return -1;
    int64_t at = r.pos;
    int64_t v = parse_int_at(r.t, r.end, &at);
    if (v >= 0)
        return v;
    // '-90' is a quarter turn counter-clockwise, 270 as viewers show it
    if (v < -1 && v % 90 == 0)
        return ((v % 360) + 360) % 360;
    return -1;
}

}  // namespace vellix
