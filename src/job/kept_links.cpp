// The links made again on the output pages.  Coordinates of the input
// pages reach the output through the placement of their forms.
#include "job/kept_links.h"

#include <cmath>

#include "job/job.h"
#include "reader/values.h"

namespace vellix {

// (through remap_append with no objects collected: nothing else changes)
void put_copied_text(buf* out, span v)
{
    static const renumber_map none{};
    remap_append(out, v.t + v.pos, v.end - v.pos, &none);
}

static void apply(const double m[6], double x, double y, double* u, double* v)
{
    *u = m[0] * x + m[2] * y + m[4];
    *v = m[1] * x + m[3] * y + m[5];
}

bool link_kept(const annot_link* l, const int64_t* first_out)
{
    return l->kind == link_uri || (l->kind == link_page && first_out[l->dest.page] >= 0);
}

// One layer of an output page: a page of one input, where it lands, and
// what of it is kept.
struct layer {
    const page_annots* annots;  // its kept annotations; null when none
    const annot_plan* plan;
    const int64_t* first_out;   // its document's pages -> first output page
    double m[6];                // its placement
};

// The layers of output page i in the order they are drawn; their count.
static int page_layers(const job_plan* pl, int64_t i, layer out[2])
{
    const int64_t b = pl->pages->bg_page[i], f = pl->pages->fg_page[i];
    const page_entry* bgp = b >= 0 ? &pl->bg->pages.items[b] : nullptr;
    const page_entry* fgp = f >= 0 ? &pl->fg->pages.items[f] : nullptr;
    double w, h;
    page_size(bgp ? bgp : fgp, &w, &h);
    layer bl{}, fl{};
    if (bgp && pl->bg_annots) {
        bl.plan = pl->bg_annots;
        bl.annots = &pl->bg_annots->pages[pl->pages->bg_form[b]];
        bl.first_out = pl->bg_first_out;
        page_placement(bgp, w, h, 1, bl.m);
    }
    if (fgp && pl->fg_annots) {
        fl.plan = pl->fg_annots;
        fl.annots = &pl->fg_annots->pages[pl->pages->fg_form[f]];
        fl.first_out = pl->fg_first_out;
        page_placement(fgp, w, h, bgp ? fit_scale(fgp, w, h, pl->fit) : 1, fl.m);
    }
    int n = 0;
    const layer* order[2] = {pl->mode == 1 ? &fl : &bl, pl->mode == 1 ? &bl : &fl};
    for (const layer* l : order)
        if (l->annots)
            out[n++] = *l;
    return n;
}

int64_t page_link_count(const job_plan* pl, int64_t i)
{
    layer ls[2];
    const int n = page_layers(pl, i, ls);
    int64_t count = 0;
    for (int k = 0; k < n; ++k)
        for (int64_t j = 0; j < ls[k].annots->nlinks; ++j)
            count += link_kept(&ls[k].plan->links[ls[k].annots->first_link + j], ls[k].first_out);
    return count;
}

void put_annots_entry(const job_plan* pl, int64_t i, int64_t next, buf* out)
{
    const int64_t n = page_link_count(pl, i);
    if (n == 0)
        return;
    buf_str(out, "   /Annots [");
    for (int64_t k = 0; k < n; ++k) {
        buf_int(out, next + k);
        buf_str(out, " 0 R ");
    }
    buf_str(out, "]\n");
}

// The placement on its output page of page p of the background (input 0)
// or foreground: the first output page that shows it, in *out_page.
static void dest_placement(const job_plan* pl, int32_t input, int64_t p, int64_t* out_page,
                           double m[6])
{
    const int64_t j = (input == 0 ? pl->bg_first_out : pl->fg_first_out)[p];
    *out_page = j;
    const int64_t b = pl->pages->bg_page[j];
    const page_entry* bgp = b >= 0 ? &pl->bg->pages.items[b] : nullptr;
    const page_entry* pg = input == 0 ? &pl->bg->pages.items[p] : &pl->fg->pages.items[p];
    double w, h;
    page_size(bgp ? bgp : pg, &w, &h);
    const double s = input == 1 && bgp ? fit_scale(pg, w, h, pl->fit) : 1;
    page_placement(pg, w, h, s, m);
}

void put_dest(const job_plan* pl, int32_t input, const dest_view& dv, buf* out)
{
    int64_t j;
    double m[6];
    dest_placement(pl, input, dv.page, &j, m);
    const bool swapped = std::fabs(m[0]) < 1e-9 && std::fabs(m[3]) < 1e-9;
    buf_str(out, " /Dest [");
    buf_int(out, pl->nums.first_page + j);
    buf_str(out, " 0 R");
    double a[4] = {0, 0, 0, 0};
    int32_t has[4] = {0, 0, 0, 0};
    int32_t kind = dv.kind, nargs = dv.nargs;
    // x' = m0 x + m4 and y' = m3 y + m5 upright; x' = m2 y + m4 and
    // y' = m1 x + m5 turned by a quarter
    auto x_of = [&](double x, double y) { return m[0] * x + m[2] * y + m[4]; };
    auto y_of = [&](double x, double y) { return m[1] * x + m[3] * y + m[5]; };
    switch (dv.kind) {
    case dest_xyz:
        if (!swapped) {
            a[0] = x_of(dv.args[0], 0), has[0] = dv.has[0];
            a[1] = y_of(0, dv.args[1]), has[1] = dv.has[1];
        } else {
            a[0] = x_of(0, dv.args[1]), has[0] = dv.has[1];
            a[1] = y_of(dv.args[0], 0), has[1] = dv.has[0];
        }
        a[2] = dv.args[2], has[2] = dv.has[2];
        break;
    case dest_fith:
    case dest_fitbh:
        if (!swapped) {
            a[0] = y_of(0, dv.args[0]);
        } else {
            a[0] = x_of(0, dv.args[0]);
            kind = kind == dest_fith ? dest_fitv : dest_fitbv;
        }
        has[0] = dv.has[0];
        break;
    case dest_fitv:
    case dest_fitbv:
        if (!swapped) {
            a[0] = x_of(dv.args[0], 0);
        } else {
            a[0] = y_of(dv.args[0], 0);
            kind = kind == dest_fitv ? dest_fith : dest_fitbh;
        }
        has[0] = dv.has[0];
        break;
    case dest_fitr: {
        double u0, v0, u1, v1;
        apply(m, dv.args[0], dv.args[1], &u0, &v0);
        apply(m, dv.args[2], dv.args[3], &u1, &v1);
        a[0] = u0 < u1 ? u0 : u1, a[1] = v0 < v1 ? v0 : v1;
        a[2] = u0 < u1 ? u1 : u0, a[3] = v0 < v1 ? v1 : v0;
        for (int k = 0; k < 4; ++k)
            has[k] = dv.has[0] && dv.has[1] && dv.has[2] && dv.has[3];
        break;
    }
    default:
        break;
    }
    static const char* const kinds[] = {"/XYZ", "/Fit", "/FitH", "/FitV",
                                        "/FitR", "/FitB", "/FitBH", "/FitBV"};
    buf_byte(out, ' ');
    buf_str(out, kinds[kind >= 0 && kind < 8 ? kind : 0]);
    for (int k = 0; k < nargs && k < 4; ++k) {
        buf_byte(out, ' ');
        if (has[k])
            buf_num(out, a[k]);
        else
            buf_str(out, "null");
    }
    buf_byte(out, ']');
}

void put_uri(span uri, buf* out)
{
    buf_str(out, " /A << /S /URI /URI ");
    put_copied_text(out, uri);
    buf_str(out, " >>");
}

// " /BS << /W 0 /S /D /D [3 2] >>", the border style link a had.
static void put_border_style(const annot_link* a, buf* out)
{
    buf_str(out, " /BS << /W ");
    buf_num(out, a->bs_width);
    if (a->bs_style) {
        const char s[4] = {' ', '/', a->bs_style, 0};
        buf_str(out, " /S");
        buf_str(out, s);
    }
    if (a->bs_dash.t) {
        buf_str(out, " /D ");
        put_copied_text(out, a->bs_dash);
    }
    buf_str(out, " >>");
}

void put_page_links(const job_plan* pl, int64_t i, int64_t* next, obj_out* o)
{
    layer ls[2];
    const int n = page_layers(pl, i, ls);
    buf* out = &o->b;
    for (int k = 0; k < n; ++k) {
        const layer& l = ls[k];
        const int32_t input = l.plan == pl->bg_annots ? 0 : 1;
        for (int64_t j = 0; j < l.annots->nlinks; ++j) {
            const annot_link* a = &l.plan->links[l.annots->first_link + j];
            if (!link_kept(a, l.first_out))
                continue;
            put_obj_begin(o, (*next)++);
            // the /Rect's corners through the placement, and their bounds
            double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
            for (int c = 0; c < 4; ++c) {
                double u, v;
                apply(l.m, a->rect[c & 1 ? 2 : 0], a->rect[c & 2 ? 3 : 1], &u, &v);
                lo[0] = u < lo[0] ? u : lo[0], lo[1] = v < lo[1] ? v : lo[1];
                hi[0] = u > hi[0] ? u : hi[0], hi[1] = v > hi[1] ? v : hi[1];
            }
            buf_str(out, "<< /Type /Annot /Subtype /Link /Rect [");
            const double r[4] = {lo[0], lo[1], hi[0], hi[1]};
            for (int c = 0; c < 4; ++c) {
                if (c)
                    buf_byte(out, ' ');
                buf_num(out, r[c]);
            }
            buf_byte(out, ']');
            if (a->nquad > 0) {
                buf_str(out, " /QuadPoints [");
                const double* q = l.plan->quads + a->quad_first;
                for (int64_t c = 0; c + 1 < a->nquad; c += 2) {
                    double u, v;
                    apply(l.m, q[c], q[c + 1], &u, &v);
                    if (c)
                        buf_byte(out, ' ');
                    buf_num(out, u);
                    buf_byte(out, ' ');
                    buf_num(out, v);
                }
                buf_byte(out, ']');
            }
            // its drawn appearance stands for it; else the viewer draws its border
            if (a->drawn || !a->border.t) {
                buf_str(out, a->drawn ? " /Border [0 0 0]" : "");
            } else {
                buf_str(out, " /Border ");
                put_copied_text(out, a->border);
            }
            if (!a->drawn && a->bs_width >= 0)
                put_border_style(a, out);
            if (!a->drawn && a->color.t) {
                buf_str(out, " /C ");
                put_copied_text(out, a->color);
            }
            if (a->kind == link_uri)
                put_uri(a->uri, out);
            else
                put_dest(pl, input, a->dest, out);
            buf_str(out, " >>\n");
            put_obj_end(o);
        }
    }
}

}  // namespace vellix
