// Page composition: the size of each output page, where each form goes on
// it, and the content text that draws them.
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

void page_placement(const page_entry* p, double w, double h, double s, double m[6])
{
    double tx, ty;
    calc_placement(p, w, h, s, &tx, &ty);
    double f[6];
    form_matrix(p, f);
    // the form's /Matrix, then the "s 0 0 s tx ty cm" of its line
    for (int i = 0; i < 6; ++i)
        m[i] = s * f[i];
    m[4] += tx;
    m[5] += ty;
}

static void draw_line(buf* out, const char* head, const char* name, const page_entry* p,
                      double w, double h, double s)
{
    double tx, ty;
    calc_placement(p, w, h, s, &tx, &ty);
    char a[64], b[64];
    fmt_f(a, sizeof a, tx);
    fmt_f(b, sizeof b, ty);
    buf_str(out, head);
    if (s == 1) {
        buf_str(out, "1 0 0 1 ");
    } else {
        char f[64];
        fmt_f(f, sizeof f, s);
        buf_str(out, f);
        buf_str(out, " 0 0 ");
        buf_str(out, f);
        buf_byte(out, ' ');
    }
    buf_str(out, a);
    buf_byte(out, ' ');
    buf_str(out, b);
    buf_str(out, " cm /");
    buf_str(out, name);
    buf_str(out, " Do Q\n");
}

void compose_page(buf* out, const page_entry* bgp, const page_entry* fgp, double w, double h,
                  int mode, float opacity, double fg_scale)
{
    const char* fg_head = opacity < opaque_from ? "q /GSovl gs " : "q ";
    if (fgp && mode == 1)
        draw_line(out, fg_head, "Fg", fgp, w, h, fg_scale);
    if (bgp)
        draw_line(out, "q ", "Bg", bgp, w, h, 1);
    if (fgp && mode != 1)
        draw_line(out, fg_head, "Fg", fgp, w, h, fg_scale);
}

}  // namespace vellix
