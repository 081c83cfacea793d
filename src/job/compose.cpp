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

void calc_placement(const page_entry* p, double w, double h, double* tx, double* ty)
{
    double cx, cy;
    if (quarter_turned(p)) {
        cx = (w - p->box_h) * 0.5;
        cy = (h - p->box_w) * 0.5;
    } else {
        cx = (w - p->box_w) * 0.5;
        cy = (h - p->box_h) * 0.5;
    }
    // (cx, cy) is where the lower-left corner of the box, as the form draws
    // it, must land.  The form's /Matrix turns [x, X] x [y, Y] into
    // [y, Y] x [0, X - x] for 90, [0, X - x] x [0, Y - y] for 180 and
    // [0, Y - y] x [x, X] for 270.
    switch (p->rotate % 360) {
    case 90:
        *tx = cx - p->box_y;
        *ty = cy;
        break;
    case 180:
        *tx = cx;
        *ty = cy;
        break;
    case 270:
        *tx = cx;
        *ty = cy - p->box_x;
        break;
    default:
        *tx = cx - p->box_x;
        *ty = cy - p->box_y;
        break;
    }
}

static void draw_line(buf* out, const char* head, const char* name, const page_entry* p,
                      double w, double h)
{
    double tx, ty;
    calc_placement(p, w, h, &tx, &ty);
    char a[64], b[64];
    fmt_f(a, sizeof a, tx);
    fmt_f(b, sizeof b, ty);
    buf_str(out, head);
    buf_str(out, "1 0 0 1 ");
    buf_str(out, a);
    buf_byte(out, ' ');
    buf_str(out, b);
    buf_str(out, " cm /");
    buf_str(out, name);
    buf_str(out, " Do Q\n");
}

void compose_page(buf* out, const page_entry* bgp, const page_entry* fgp, double w, double h,
                  int mode, float opacity)
{
    const char* fg_head = opacity < opaque_from ? "q /GSovl gs " : "q ";
    if (fgp && mode == 1)
        draw_line(out, fg_head, "Fg", fgp, w, h);
    if (bgp)
        draw_line(out, "q ", "Bg", bgp, w, h);
    if (fgp && mode != 1)
        draw_line(out, fg_head, "Fg", fgp, w, h);
}

}  // namespace vellix
