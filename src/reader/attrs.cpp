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
    span win = dict_window(d, e);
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

// Tries the box array at the start of the value v.
static bool try_box(span v, double out[4])
{
    const uint8_t* t = v.t;
    const int64_t w = v.end;
    int64_t i = v.pos;
    if (i >= w || t[i] != '[')
        return false;
    i = skip_ws(t, i + 1, w);
    if (i >= w)
        return false;
    double a[4];
    int n = 0;
    while (n < 4 && i < w) {
        uint8_t c = t[i];
        if (c == ']')
            return false;
        if (c == '+' || c == '-') {
            ++i;
            double v = read_number_body(t, &i, w);
            a[n++] = c == '-' ? -v : v;
        } else if (is_digit_b(c)) {
            a[n++] = read_number_body(t, &i, w);
        } else {
            ++i;
        }
        i = skip_ws(t, i, w);
    }
    work_add(i - v.pos);
    if (n < 4)
        return false;
    double bw = a[2] - a[0], bh = a[3] - a[1];
    // a run of digits too long for a double gives no usable box
    if (!(bw > 0) || !(bh > 0) || !std::isfinite(bw) || !std::isfinite(bh))
        return false;
    out[0] = a[0];
    out[1] = a[1];
    out[2] = bw;
    out[3] = bh;
    return true;
}

int obj_box(const doc* d, const obj_entry* e, double* x, double* y, double* bw, double* bh)
{
    span win = dict_window(d, e);
    if (!win.t)
        return 0;
    // every /CropBox is tried before the first /MediaBox
    for (const char* key : {"CropBox", "MediaBox"}) {
        key_scan sc{win.pos, 0};
        double b[4];
        span v;
        while (next_key_value(win, &sc, key, &v) >= 0) {
            if (try_box(v, b)) {
                *x = b[0];
                *y = b[1];
                *bw = b[2];
                *bh = b[3];
                return 1;
            }
        }
    }
    return 0;
}

int64_t obj_rotate_own(const doc* d, const obj_entry* e)
{
    span r = key_value(dict_window(d, e), "Rotate");
    if (!r.t)
        return -1;
    int64_t v = span_int(r);
    if (v >= 0)
        return v;
    // '-90' is a quarter turn counter-clockwise, 270 as viewers show it
    if (v < -1 && v % 90 == 0)
        return ((v % 360) + 360) % 360;
    return -1;
}

}  // namespace vellix
