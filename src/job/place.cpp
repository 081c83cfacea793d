// Placement of stamps: option values read from text, and the matrices that
// put a stamp on a page as it is displayed.
#include "job/place.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "job/job.h"

namespace vellix
{

// ---- matrices [a b c d e f], points as rows: (x y 1) times the matrix ----

// r = a then b.  r may not be a or b.
static void mat_mul(const double a[6], const double b[6], double r[6])
{
    r[0] = a[0] * b[0] + a[1] * b[2];
    r[1] = a[0] * b[1] + a[1] * b[3];
    r[2] = a[2] * b[0] + a[3] * b[2];
    r[3] = a[2] * b[1] + a[3] * b[3];
    r[4] = a[4] * b[0] + a[5] * b[2] + b[4];
    r[5] = a[4] * b[1] + a[5] * b[3] + b[5];
}

// True when m is [1 0 0 1 0 0] exactly.
static bool mat_is_identity(const double m[6])
{
    return m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1 && m[4] == 0 && m[5] == 0;
}

// The matrix from the displayed page (origin at its lower left corner as it
// shows) to the page's user space: the inverse of what page_placement(pg, W,
// H, 1) gives, written out so that an upright page at 0 0 gets the identity
// exactly.
static void display_to_user(const page_entry* pg, double d[6])
{
    const double x = pg->box_x, y = pg->box_y;
    const double X = x + pg->box_w, Y = y + pg->box_h;
    switch (pg->rotate % 360) {
    case 90: { // shown turned clockwise: the display's x runs up the box from y
        const double m[6] = {0, 1, -1, 0, X, y};
        memcpy(d, m, sizeof m);
        break;
    }
    case 180: {
        const double m[6] = {-1, 0, 0, -1, X, Y};
        memcpy(d, m, sizeof m);
        break;
    }
    case 270: {
        const double m[6] = {0, -1, 1, 0, x, Y};
        memcpy(d, m, sizeof m);
        break;
    }
    default: {
        const double m[6] = {1, 0, 0, 1, x, y};
        memcpy(d, m, sizeof m);
        break;
    }
    }
}

place_stamp stamp_of_page(const page_entry* p)
{
    place_stamp st{};
    page_size(p, &st.w, &st.h);
    st.space = space_page;
    st.page = p;
    return st;
}

double place_len_pt(const place_len* l, double side)
{
    switch (l->unit) {
    case unit_mm:
        return l->v * 72 / 25.4;
    case unit_cm:
        return l->v * 72 / 2.54;
    case unit_in:
        return l->v * 72;
    case unit_pct:
        return l->v * side / 100;
    default:
        return l->v;
    }
}

void place_out_free(place_out* out)
{
    free(out->m);
    *out = place_out{};
}

// A size a stamp may be drawn at: above 0, finite, below 10^7 points.
static bool good_size(double v)
{
    return std::isfinite(v) && v > 0 && v < 1e7;
}

// Room for n matrices in out.  0, -1 when memory ran out.
static int out_reserve(place_out* out, int64_t n)
{
    if (n <= out->cap)
        return 0;
    int64_t want = out->cap > 0 ? out->cap : 4;
    while (want < n)
        want *= 2;
    double* m =
        static_cast<double*>(realloc(out->m, static_cast<size_t>(want) * 6 * sizeof(double)));
    if (!m)
        return -1;
    out->m = m;
    out->cap = want;
    return 0;
}

int place_compute(const page_entry* pg, const place_stamp* st, const place_opts* o, place_out* out,
                  char* msg, int64_t cap)
{
    out->count = 0;
    out->base = -1;
    out->clipped = 0;
    out->clip[0] = pg->box_x;
    out->clip[1] = pg->box_y;
    out->clip[2] = pg->box_w;
    out->clip[3] = pg->box_h;
    double W, H;
    page_size(pg, &W, &H);
    // a page whose /UserUnit is not the target's: its box in the target's
    // units, and its own space scaled into them first
    const double unit = st->space == space_page && std::isfinite(st->unit) && st->unit > 0
                            ? st->unit
                            : 1;
    page_entry scaled{};
    place_stamp in_units{};
    if (unit != 1 && st->page) {
        scaled = *st->page;
        scaled.box_x *= unit;
        scaled.box_y *= unit;
        scaled.box_w *= unit;
        scaled.box_h *= unit;
        in_units = *st;
        in_units.w *= unit;
        in_units.h *= unit;
        in_units.page = &scaled;
        st = &in_units;
    }
    const double to_units[6] = {unit, 0, 0, unit, 0, 0};
    if (!good_size(st->w) || !good_size(st->h) || (st->space == space_page && !st->page)) {
        msg_format(msg, cap, "the stamp has no size");
        return -1;
    }
    double d[6];
    display_to_user(pg, d);

    // 1. size
    double sx = 1, sy = 1;
    switch (o->size) {
    case size_page: {
        const double fw = W / st->w, fh = H / st->h;
        sx = sy = o->scale * (fw < fh ? fw : fh);
        break;
    }
    case size_own:
        sx = sy = o->scale;
        break;
    case size_abs: {
        const double w = o->has_width ? place_len_pt(&o->width, W) : 0;
        const double h = o->has_height ? place_len_pt(&o->height, H) : 0;
        sx = o->has_width ? w / st->w : h / st->h;
        sy = o->has_height ? h / st->h : sx;
        break;
    }
    default: {
        if (st->space == space_page) {
            sx = sy = fit_scale(st->page, W, H, o->fit);
        } else {
            page_entry box{};
            box.box_w = st->w;
            box.box_h = st->h;
            sx = sy = fit_scale(&box, W, H, o->fit);
        }
        break;
    }
    }
    if (!good_size(sx * st->w) || !good_size(sy * st->h)) {
        msg_format(msg, cap, "the stamp's size is not above 0 or too large");
        return -1;
    }
    const double dw = sx * st->w, dh = sy * st->h;
    out->draw_w = dw;
    out->draw_h = dh;

    // 2. turn
    const double deg = o->diagonal ? std::atan2(H, W) * 180 / M_PI : o->rotate;
    if (!std::isfinite(deg)) {
        msg_format(msg, cap, "the stamp's angle is not a number");
        return -1;
    }
    out->angle = deg;
    const double turns = std::fmod(deg, 360);
    // quarter turns exactly, so that an upright or a quarter-turned stamp
    // gets matrices of whole numbers where the page has them
    double c, s;
    if (turns == 0) {
        c = 1, s = 0;
    } else if (turns == 90 || turns == -270) {
        c = 0, s = 1;
    } else if (turns == 180 || turns == -180) {
        c = -1, s = 0;
    } else if (turns == 270 || turns == -90) {
        c = 0, s = -1;
    } else {
        c = std::cos(deg * M_PI / 180);
        s = std::sin(deg * M_PI / 180);
    }
    const double bw = std::fabs(dw * c) + std::fabs(dh * s);
    const double bh = std::fabs(dw * s) + std::fabs(dh * c);

    // 3. position and 4. offset: the centre of the bounding box
    double cx = o->h_align < 0 ? bw / 2 : o->h_align > 0 ? W - bw / 2 : W / 2;
    double cy = o->v_align < 0 ? bh / 2 : o->v_align > 0 ? H - bh / 2 : H / 2;
    cx += place_len_pt(&o->off_x, W);
    cy += place_len_pt(&o->off_y, H);
    if (!std::isfinite(cx) || !std::isfinite(cy)) {
        msg_format(msg, cap, "the stamp's offset is not a number");
        return -1;
    }

    // the stamp's own space onto the box [0, w] x [0, h] of its natural size
    double own[6] = {1, 0, 0, 1, 0, 0};
    if (st->space == space_unit) {
        own[0] = st->w;
        own[3] = st->h;
    } else if (st->space == space_page) {
        double box[6];
        page_placement(st->page, st->w, st->h, 1, box);
        mat_mul(to_units, box, own);
    }
    // then scaled, its centre moved to 0 0, turned, moved to (cx, cy)
    const double placed[6] = {
        sx * c, sx * s, -sy * s, sy * c, cx - (dw * c - dh * s) / 2, cy - (dw * s + dh * c) / 2};
    const bool today = o->size == size_fit && o->h_align == 0 && o->v_align == 0 &&
                       o->off_x.v == 0 && o->off_y.v == 0 && deg == 0 && !o->tile;
    const bool upright = mat_is_identity(d);

    if (!o->tile) {
        if (out_reserve(out, 1) != 0) {
            msg_format(msg, cap, "out of memory");
            return -1;
        }
        double shown[6];
        if (today && st->space == space_page && unit == 1)
            page_placement(st->page, W, H, sx, shown);
        else
            mat_mul(own, placed, shown);
        if (upright)
            memcpy(out->m, shown, sizeof shown);
        else
            mat_mul(shown, d, out->m);
        out->count = 1;
        out->base = 0;
        return 0;
    }

    // 5. tile: copies at (cx + i cw, cy + j ch) for every i, j whose bounding
    // box reaches into the page
    const double cw = bw + place_len_pt(&o->gap_x, W);
    const double ch = bh + place_len_pt(&o->gap_y, H);
    if (!(cw > 1e-3) || !(ch > 1e-3) || !std::isfinite(cw) || !std::isfinite(ch)) {
        msg_format(msg, cap, "tile: the spacing (the stamp's size plus the gap) is not above 0");
        return -1;
    }
    const double i0 = std::floor((-bw / 2 - cx) / cw) + 1,
                 i1 = std::ceil((W + bw / 2 - cx) / cw) - 1;
    const double j0 = std::floor((-bh / 2 - cy) / ch) + 1,
                 j1 = std::ceil((H + bh / 2 - cy) / ch) - 1;
    const double n = (i1 >= i0 ? i1 - i0 + 1 : 0) * (j1 >= j0 ? j1 - j0 + 1 : 0);
    if (n > static_cast<double>(max_tiles)) {
        msg_format(msg, cap, "tile: %.0f copies on a page, more than %ld", n,
                   static_cast<long>(max_tiles));
        return -1;
    }
    if (out_reserve(out, static_cast<int64_t>(n)) != 0) {
        msg_format(msg, cap, "out of memory");
        return -1;
    }
    out->clipped = 1;
    double base[6];
    mat_mul(own, placed, base);
    for (double j = j0; j <= j1; ++j) {
        for (double i = i0; i <= i1; ++i) {
            double shown[6];
            memcpy(shown, base, sizeof base);
            shown[4] += i * cw;
            shown[5] += j * ch;
            double* m = out->m + out->count * 6;
            if (upright)
                memcpy(m, shown, sizeof shown);
            else
                mat_mul(shown, d, m);
            if (i == 0 && j == 0)
                out->base = out->count;
            ++out->count;
        }
    }
    return 0;
}

// ---- option values ----

// ASCII lower case, whatever the locale.
static char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Spaces and tabs, which may stand between the parts of a value.
static bool is_space(char c)
{
    return c == ' ' || c == '\t';
}

// Reads a number at t[*pos] (an optional sign, digits, a decimal point) into
// *v, locale-independent.  False when there is none or it is not finite.
static bool read_number(const char* t, size_t n, size_t* pos, double* v)
{
    size_t p = *pos;
    bool neg = false;
    if (p < n && (t[p] == '+' || t[p] == '-')) {
        neg = t[p] == '-';
        ++p;
    }
    if (p >= n || !((t[p] >= '0' && t[p] <= '9') || t[p] == '.'))
        return false; // "inf", "nan" and hex floats are not lengths
    double x = 0;
    const auto r = std::from_chars(t + p, t + n, x, std::chars_format::fixed);
    if (r.ec != std::errc() || !std::isfinite(x))
        return false;
    *pos = static_cast<size_t>(r.ptr - t);
    *v = neg ? -x : x;
    return true;
}

// Reads a length (a number, spaces, an optional unit) at t[*pos].
static bool read_len(const char* t, size_t n, size_t* pos, place_len* l)
{
    size_t p = *pos;
    while (p < n && is_space(t[p]))
        ++p;
    double v;
    if (!read_number(t, n, &p, &v))
        return false;
    while (p < n && is_space(t[p]))
        ++p;
    static const struct {
        const char* word;
        int32_t unit;
    } units[] = {
        {"pt", unit_pt}, {"mm", unit_mm}, {"cm", unit_cm}, {"in", unit_in}, {"%", unit_pct}};
    int32_t unit = unit_pt;
    for (const auto& u : units) {
        const size_t k = strlen(u.word);
        if (p + k <= n && lower(t[p]) == u.word[0] && (k < 2 || lower(t[p + 1]) == u.word[1])) {
            unit = u.unit;
            p += k;
            break;
        }
    }
    while (p < n && is_space(t[p]))
        ++p;
    l->v = v;
    l->unit = unit;
    *pos = p;
    return true;
}

// Reads one or two lengths "A" or "A,B" / "A B" filling the whole text.
// Returns the number read (1 or 2), 0 when the text is not that.
static int read_pair(const char* text, place_len* a, place_len* b)
{
    const size_t n = strlen(text);
    size_t p = 0;
    if (!read_len(text, n, &p, a))
        return 0;
    if (p == n)
        return 1;
    if (text[p] == ',')
        ++p;
    if (!read_len(text, n, &p, b) || p != n)
        return 0;
    return 2;
}

int parse_position(const char* text, place_opts* o, char* msg, int64_t cap)
{
    // 2: not given yet
    int32_t h = 2, v = 2;
    int words = 0;
    bool bad = false;
    const size_t n = strlen(text);
    size_t p = 0;
    while (p < n && !bad) {
        while (p < n && (is_space(text[p]) || text[p] == '-' || text[p] == '_'))
            ++p;
        if (p >= n)
            break;
        char word[16];
        size_t k = 0;
        while (p < n && !is_space(text[p]) && text[p] != '-' && text[p] != '_') {
            if (k + 1 < sizeof word)
                word[k++] = lower(text[p]);
            else
                bad = true;
            ++p;
        }
        word[k] = 0;
        ++words;
        if (strcmp(word, "left") == 0 || strcmp(word, "right") == 0) {
            bad = bad || h != 2;
            h = word[0] == 'l' ? -1 : 1;
        } else if (strcmp(word, "top") == 0 || strcmp(word, "bottom") == 0) {
            bad = bad || v != 2;
            v = word[0] == 'b' ? -1 : 1;
        } else if (strcmp(word, "centre") == 0 || strcmp(word, "center") == 0 ||
                   strcmp(word, "middle") == 0) {
            // fills whichever side is left
        } else {
            bad = true;
        }
    }
    if (bad || words == 0 || words > 2) {
        msg_format(msg, cap,
                   "position: '%.60s' is not a position (left, centre, right × top, middle, "
                   "bottom)",
                   text);
        return -1;
    }
    if (h == 2)
        h = 0;
    if (v == 2)
        v = 0;
    o->h_align = h;
    o->v_align = v;
    return 0;
}

int parse_offset(const char* text, place_opts* o, char* msg, int64_t cap)
{
    place_len a{}, b{};
    if (read_pair(text, &a, &b) != 2) {
        msg_format(msg, cap,
                   "offset: '%.60s' is not an offset (X,Y: two numbers, each with pt, mm, "
                   "cm, in or %%)",
                   text);
        return -1;
    }
    o->off_x = a;
    o->off_y = b;
    return 0;
}

int parse_rotate(const char* text, place_opts* o, char* msg, int64_t cap)
{
    const size_t n = strlen(text);
    size_t p = 0;
    while (p < n && is_space(text[p]))
        ++p;
    double v;
    bool ok = read_number(text, n, &p, &v) && std::fabs(v) < 1e6;
    while (ok && p < n && is_space(text[p]))
        ++p;
    if (!ok || p != n) {
        msg_format(msg, cap, "rotate: '%.60s' is not an angle (a number of degrees)", text);
        return -1;
    }
    o->rotate = v;
    return 0;
}

int parse_scale(const char* text, place_opts* o, char* msg, int64_t cap)
{
    const size_t n = strlen(text);
    size_t p = 0;
    while (p < n && is_space(text[p]))
        ++p;
    double v = 0;
    int32_t kind = -1;
    if (read_number(text, n, &p, &v)) {
        while (p < n && is_space(text[p]))
            ++p;
        if (p < n && text[p] == '%') {
            kind = size_page;
            v /= 100;
            ++p;
        } else if (p < n && (text[p] == 'x' || text[p] == 'X')) {
            kind = size_own;
            ++p;
        }
        while (p < n && is_space(text[p]))
            ++p;
    }
    if (kind < 0 || p != n || !(v > 0) || v > (kind == size_page ? 10 : 1000)) {
        msg_format(msg, cap,
                   "scale: '%.60s' is not a scale (a share of the page such as 50%%, or of "
                   "the stamp's own size such as 0.5x)",
                   text);
        return -1;
    }
    o->size = kind;
    o->scale = v;
    return 0;
}

int parse_size(const char* text, int which, place_opts* o, char* msg, int64_t cap)
{
    const char* what = which == 0 ? "width" : "height";
    const size_t n = strlen(text);
    size_t p = 0;
    place_len l{};
    if (!read_len(text, n, &p, &l) || p != n || !(l.v > 0) || l.v >= 1e7) {
        msg_format(msg, cap, "%s: '%.60s' is not a %s (a number above 0 with pt, mm, cm, in or %%)",
                   what, text, what);
        return -1;
    }
    o->size = size_abs;
    if (which == 0) {
        o->width = l;
        o->has_width = 1;
    } else {
        o->height = l;
        o->has_height = 1;
    }
    return 0;
}

int parse_tile(const char* text, place_opts* o, char* msg, int64_t cap)
{
    place_len a{}, b{};
    size_t p = 0;
    while (text[p] && is_space(text[p]))
        ++p;
    int got = text[p] ? read_pair(text, &a, &b) : -1;
    if (got == 0) {
        msg_format(msg, cap,
                   "tile: '%.60s' is not a gap (a length, or two as X,Y, each with pt, mm, "
                   "cm, in or %%)",
                   text);
        return -1;
    }
    if (got == 1)
        b = a;
    o->tile = 1;
    o->gap_x = a;
    o->gap_y = b;
    return 0;
}

// The blend modes' names as written in an ExtGState, in blend_mode order.
static const char* const blend_names[blend_count] = {
    "Normal",     "Multiply",   "Screen",    "Overlay",   "Darken",     "Lighten",
    "ColorDodge", "ColorBurn",  "HardLight", "SoftLight", "Difference", "Exclusion",
    "Hue",        "Saturation", "Color",     "Luminosity"};

const char* blend_name(int32_t b)
{
    return b >= 0 && b < blend_count ? blend_names[b] : "Normal";
}

int parse_blend(const char* text, place_opts* o, char* msg, int64_t cap)
{
    // folded: lower case, no separators, "colour" read as "color"
    char key[32];
    size_t k = 0;
    bool long_text = false;
    for (const char* t = text; *t; ++t) {
        if (*t == '-' || *t == '_' || is_space(*t))
            continue;
        if (k + 1 >= sizeof key) {
            long_text = true;
            break;
        }
        key[k++] = lower(*t);
    }
    key[k] = 0;
    char* colour = long_text ? nullptr : strstr(key, "colour");
    if (colour)
        memmove(colour + 4, colour + 5, strlen(colour + 5) + 1); // "colour" -> "color"
    for (int32_t b = 0; b < blend_count && !long_text; ++b) {
        char name[32];
        size_t i = 0;
        for (const char* t = blend_names[b]; *t; ++t)
            name[i++] = lower(*t);
        name[i] = 0;
        if (strcmp(name, key) == 0) {
            o->blend = b;
            return 0;
        }
    }
    msg_format(msg, cap,
               "blend: '%.60s' is not a blend mode (normal, multiply, screen, overlay, darken, "
               "lighten, color-dodge, color-burn, hard-light, soft-light, difference, "
               "exclusion, hue, saturation, color, luminosity)",
               text);
    return -1;
}

int place_check(const place_opts* o, char* msg, int64_t cap)
{
    if (o->diagonal && o->rotate != 0) {
        msg_format(msg, cap,
                   "rotate and diagonal cannot be used together: diagonal sets the angle");
        return -1;
    }
    return 0;
}

}  // namespace vellix
