// Page composition: the size of each output page, where each form goes on
// it, and the content text that draws them.
#include <cmath>

#include "job/job.h"

namespace vellix {

static bool quarter_turned(const page_entry* p)
{
    return p->rotate % 180 != 0;
}

void page_size(const page_entry* p, double* w, double* h)
{
    *w = quarter_turned(p) ? p->box_h : p->box_w;
    *h = quarter_turned(p) ? p->box_w : p->box_h;
}

double fit_scale(const page_entry* p, double w, double h, int32_t fit)
{
    if (fit == fit_none)
        return 1;
    // the box as the form draws it, turned by a quarter when the page is
    const double dw = quarter_turned(p) ? p->box_h : p->box_w;
    const double dh = quarter_turned(p) ? p->box_w : p->box_h;
    double s = w / dw < h / dh ? w / dw : h / dh;
    if (fit == fit_shrink && s > 1)
        s = 1;
    return s > 0 && s < 1e6 ? s : 1;
}

void calc_placement(const page_entry* p, double w, double h, double s, double* tx, double* ty)
{
    double cx, cy;
    if (quarter_turned(p)) {
        cx = (w - s * p->box_h) * 0.5;
        cy = (h - s * p->box_w) * 0.5;
    } else {
        cx = (w - s * p->box_w) * 0.5;
        cy = (h - s * p->box_h) * 0.5;
    }
    // (cx, cy) is where the lower-left corner of the box, as the form draws
    // it, must land.  The form's /Matrix turns [x, X] x [y, Y] into
    // [y, Y] x [0, X - x] for 90, [0, X - x] x [0, Y - y] for 180 and
    // [0, Y - y] x [x, X] for 270; the scale s multiplies those corners.
    switch (p->rotate % 360) {
    case 90:
        *tx = cx - s * p->box_y;
        *ty = cy;
        break;
    case 180:
        *tx = cx;
        *ty = cy;
        break;
    case 270:
        *tx = cx;
        *ty = cy - s * p->box_x;
        break;
    default:
        *tx = cx - s * p->box_x;
        *ty = cy - s * p->box_y;
        break;
    }
}

// The product a then b: a point goes through a first.
static void mat_mul(const double a[6], const double b[6], double out[6])
{
    double r[6];
    r[0] = a[0] * b[0] + a[1] * b[2];
    r[1] = a[0] * b[1] + a[1] * b[3];
    r[2] = a[2] * b[0] + a[3] * b[2];
    r[3] = a[2] * b[1] + a[3] * b[3];
    r[4] = a[4] * b[0] + a[5] * b[2] + b[4];
    r[5] = a[4] * b[1] + a[5] * b[3] + b[5];
    for (int i = 0; i < 6; ++i)
        out[i] = r[i];
}

// The inverse of m; the identity when m cannot be inverted.
static void mat_invert(const double m[6], double out[6])
{
    const double det = m[0] * m[3] - m[1] * m[2];
    if (det == 0 || !std::isfinite(det)) {
        const double id[6] = {1, 0, 0, 1, 0, 0};
        for (int i = 0; i < 6; ++i)
            out[i] = id[i];
        return;
    }
    out[0] = m[3] / det;
    out[1] = -m[1] / det;
    out[2] = -m[2] / det;
    out[3] = m[0] / det;
    out[4] = (m[2] * m[5] - m[3] * m[4]) / det;
    out[5] = (m[1] * m[4] - m[0] * m[5]) / det;
}

// Sets the matrix of layer y for page p at scale s on a page of w x h
// (p's box first multiplied by unit), carried into the space that `into`
// maps to the upright page (null: that space itself, where it is
// "s*unit 0 0 s*unit tx ty").
static void place_layer(page_layer* y, const page_entry* p, double w, double h, double s,
                        double unit, const double* into)
{
    page_entry scaled = *p;
    scaled.box_x *= unit;
    scaled.box_y *= unit;
    scaled.box_w *= unit;
    scaled.box_h *= unit;
    double tx, ty;
    calc_placement(&scaled, w, h, s, &tx, &ty);
    const double st[6] = {s * unit, 0, 0, s * unit, tx, ty};
    if (into) {
        double inv[6];
        mat_invert(into, inv);
        mat_mul(st, inv, y->m);
    } else {
        for (int i = 0; i < 6; ++i)
            y->m[i] = st[i];
    }
}

void layer_placement(const page_layout* l, const page_layer* y, const page_entry* p,
                     double m[6])
{
    double f[6];
    form_matrix(p, f);
    const double* c = y->m;
    if (l->in_page || c[1] != 0 || c[2] != 0 || c[0] != c[3]) {
        mat_mul(f, c, m);
        return;
    }
    // "s 0 0 s tx ty cm" after the form's /Matrix: each of its numbers
    // times s, then moved.  Not the full product: its added 0 * f[k] terms
    // can turn a -0 into 0, and the links' /Rect and /Dest numbers are
    // written from this.
    for (int i = 0; i < 6; ++i)
        m[i] = c[0] * f[i];
    m[4] += c[4];
    m[5] += c[5];
}

void page_placement(const page_entry* p, double w, double h, double s, double m[6])
{
    page_layout l{};
    page_layer y{};
    place_layer(&y, p, w, h, s, 1, nullptr);
    layer_placement(&l, &y, p, m);
}

void plan_page(const page_entry* bgp, int64_t bi, const page_entry* fgp, int64_t fi, int mode,
               float opacity, int32_t fit, double fg_unit, bool in_page, page_layout* out)
{
    *out = page_layout{};
    page_size(bgp ? bgp : fgp, &out->w, &out->h);
    out->in_page = in_page && bgp ? 1 : 0;
    if (!(fg_unit > 0) || !std::isfinite(fg_unit))
        fg_unit = 1;
    // the background page's own space, as it lands on the upright page
    double bg_space[6] = {1, 0, 0, 1, 0, 0};
    if (bgp)
        page_placement(bgp, out->w, out->h, 1, bg_space);
    page_layer fg{};
    if (fgp) {
        fg.kind = layer_fg_page;
        fg.page = fi;
        fg.opacity = opacity;
        fg.name = "Fg";
        page_entry scaled = *fgp;
        scaled.box_w *= fg_unit;
        scaled.box_h *= fg_unit;
        // a foreground alone sets its page's size: it needs no fitting
        const double s = bgp ? fit_scale(&scaled, out->w, out->h, fit) : 1;
        place_layer(&fg, fgp, out->w, out->h, s, fg_unit, in_page && bgp ? bg_space : nullptr);
    }
    page_layer bg{};
    if (bgp) {
        bg.kind = layer_bg_page;
        bg.page = bi;
        bg.opacity = 1;
        bg.name = "Bg";
        place_layer(&bg, bgp, out->w, out->h, 1, 1, in_page ? bg_space : nullptr);
    }
    if (fgp && mode == 1)
        out->layers[out->count++] = fg;
    if (bgp)
        out->layers[out->count++] = bg;
    if (fgp && mode != 1)
        out->layers[out->count++] = fg;
}

void plan_add_stamps(page_layout* l, int mode)
{
    if (l->count >= max_page_layers)
        return;
    page_layer y{};
    y.kind = layer_stamps;
    y.page = -1;
    y.m[0] = y.m[3] = 1;
    y.opacity = 1;
    y.name = "";
    // underlay: the foreground's layer, then the stamp, then the background
    int32_t at = l->count;
    if (mode == 1) {
        at = 0;
        while (at < l->count && l->layers[at].kind == layer_fg_page)
            ++at;
    }
    for (int32_t k = l->count; k > at; --k)
        l->layers[k] = l->layers[k - 1];
    l->layers[at] = y;
    ++l->count;
}

void draw_layer(buf* out, const page_layer* y)
{
    if (y->kind == layer_stamps)
        return;
    buf_str(out, y->kind == layer_fg_page && y->opacity < opaque_from ? "q /GSovl gs " : "q ");
    // an upright layer's matrix is "s 0 0 s tx ty"
    if (y->m[0] == 1) {
        buf_str(out, "1 0 0 1 ");
    } else {
        char f[64];
        fmt_f(f, sizeof f, y->m[0]);
        buf_str(out, f);
        buf_str(out, " 0 0 ");
        buf_str(out, f);
        buf_byte(out, ' ');
    }
    char a[64], b[64];
    fmt_f(a, sizeof a, y->m[4]);
    fmt_f(b, sizeof b, y->m[5]);
    buf_str(out, a);
    buf_byte(out, ' ');
    buf_str(out, b);
    buf_str(out, " cm /");
    buf_str(out, y->name);
    buf_str(out, " Do Q\n");
}

void draw_layers(buf* out, const page_layout* l)
{
    for (int32_t k = 0; k < l->count; ++k)
        draw_layer(out, &l->layers[k]);
}

void draw_layer_matrix(buf* out, const page_layer* y, const char* gs)
{
    buf_str(out, "q ");
    if (y->opacity < opaque_from && gs) {
        buf_byte(out, '/');
        buf_str(out, gs);
        buf_str(out, " gs ");
    }
    for (int i = 0; i < 6; ++i) {
        // a product's rounding leaves -0 and 1e-17 where 0 is meant
        const double v = std::fabs(y->m[i]) < 1e-9 ? 0 : y->m[i];
        buf_num(out, v);
        buf_byte(out, ' ');
    }
    buf_str(out, "cm /");
    buf_str(out, y->name);
    buf_str(out, " Do Q\n");
}

}  // namespace vellix
