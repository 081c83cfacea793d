// The links of the used pages: read from the link annotations that the
// annotations' walk hands over, mapped onto the output pages that show
// their pages, and made again there as new link annotations (in a new
// document, or on document mode's stamped and merge pages for the
// foreground's).  Coordinates of the input pages reach the output through
// the placement of their forms.
#include "job/kept_links.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "job/job.h"
#include "job/kept_annots.h"
#include "reader/values.h"

namespace vellix {

// (through remap_append with no objects collected: nothing else changes)
void put_copied_text(buf* out, span v)
{
    static const renumber_map none{};
    remap_append(out, v.t + v.pos, v.end - v.pos, &none);
}

void link_plan_free(link_plan* p)
{
    std::free(p->pages);
    std::free(p->links);
    std::free(p->quads);
    *p = link_plan{};
}

int links_begin(link_plan* p, int64_t n)
{
    link_plan_free(p);
    p->pages = heap_array<page_links>(static_cast<uint64_t>(n));
    if (!p->pages)
        return -1;
    p->npages = n;
    return 0;
}

void links_end_page(link_plan* p, int64_t k)
{
    p->pages[k].first_link = p->page_start;
    p->pages[k].nlinks = p->nlinks - p->page_start;
    p->page_start = p->nlinks;
}

// The array that v holds, as written, when it holds want_a or want_b
// numbers (at most 8), each usable as a /Rect's are, and nothing else
// ('[0 0 1]'); zeroed otherwise.
static span plain_numbers(span v, int64_t want_a, int64_t want_b)
{
    double vals[8];
    const int64_t n = array_numbers(v, vals, 8);
    if (n != want_a && n != want_b)
        return span{};
    for (int64_t k = 0; k < n && k < 8; ++k)
        if (!coordinate_usable(vals[k]))
            return span{};
    const int64_t p = skip_ws(v.t, v.pos, v.end);
    const int64_t e = value_end(v.t, p, v.end);
    return e > p ? span{v.t, p, e} : span{};
}

// The border style dictionary bs (zeroed: none) of link l: << /W 0 >> hides
// the border that /Border (or its default) would draw.
static void read_border_style(const doc* d, span bs, annot_link* l)
{
    l->bs_width = -1;
    l->bs_style = 0;
    l->bs_dash = span{};
    if (!bs.t)
        return;
    double w = 1;
    span wv = dict_value(d, bs, "W");
    if (wv.t && !(read_number(wv, &w) && coordinate_usable(w) && w >= 0))
        w = 1;
    l->bs_width = w;
    char s[8];
    if (read_name(dict_value(d, bs, "S"), s, sizeof s) == 1 && std::strchr("SDBIU", s[0]))
        l->bs_style = s[0];
    span dash = resolve(d, dict_find(bs, "D"));
    const int64_t n = array_numbers(dash, nullptr, 0);
    if (n >= 1 && n <= 8)
        l->bs_dash = plain_numbers(dash, n, n);
}

int link_read(const doc* d, const span* a, const double rect[4], bool drawn, nav_index* nav,
              link_plan* p)
{
    annot_link l{};
    l.quad_first = -1;
    int32_t rc;
    span act = value_dict(d, a[ak_a]);
    if (act.t) {
        span s = dict_value(d, act, "S");
        if (name_is(s, "URI")) {
            l.kind = link_uri;
            l.uri = string_text(dict_value(d, act, "URI"));
            rc = l.uri.t ? dest_ok : dest_missing;
        } else if (name_is(s, "GoTo")) {
            l.kind = link_page;
            span dv = dict_find(act, "D");
            rc = dv.t ? read_dest(d, dv, nav, &l.dest) : dest_missing;
        } else {
            return 0;  // another file, a named action, a script: not kept
        }
    } else {
        span dv = a[ak_dest];
        if (!dv.t)
            return 0;
        l.kind = link_page;
        rc = read_dest(d, dv, nav, &l.dest);
    }
    if (rc == dest_missing)
        ++p->lost_links;
    if (rc != dest_ok)
        return 0;
    std::memcpy(l.rect, rect, sizeof l.rect);
    l.drawn = drawn ? 1 : 0;
    span q = resolve(d, a[ak_quads]);
    const int64_t nq = array_numbers(q, nullptr, 0);
    if (nq > 0 && nq % 8 == 0) {
        if (heap_grow(reinterpret_cast<void**>(&p->quads), p->nquads, &p->quads_cap, nq,
                      sizeof(double)) != 0)
            return -1;
        array_numbers(q, p->quads + p->nquads, nq);
        bool all = true;
        for (int64_t k = 0; k < nq; ++k)
            all = all && coordinate_usable(p->quads[p->nquads + k]);
        if (all) {
            l.quad_first = p->nquads;
            l.nquad = nq;
            p->nquads += nq;
        }
    }
    l.border = plain_numbers(resolve(d, a[ak_border]), 3, 3);
    l.color = plain_numbers(resolve(d, a[ak_c]), 1, 3);
    read_border_style(d, value_dict(d, a[ak_bs]), &l);
    if (heap_grow(reinterpret_cast<void**>(&p->links), p->nlinks, &p->links_cap, 1,
                  sizeof(annot_link)) != 0)
        return -1;
    p->links[p->nlinks++] = l;
    return 0;
}

void links_warn(job_result* r, int32_t input, const link_plan* p)
{
    if (p->lost_links > 0)
        job_warn(r, input, "%ld link%s left out: %s destination%s not in the file",
                 static_cast<long>(p->lost_links), p->lost_links == 1 ? " is" : "s are",
                 p->lost_links == 1 ? "its" : "their", p->lost_links == 1 ? " is" : "s are");
}

static void apply(const double m[6], double x, double y, double* u, double* v)
{
    *u = m[0] * x + m[2] * y + m[4];
    *v = m[1] * x + m[3] * y + m[5];
}

// "<< /Type /Annot /Subtype /Link /Rect [...]" of link a placed by m: the
// bounds of its /Rect's corners through m.
static void put_link_head(buf* out, const annot_link* a, const double m[6])
{
    double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
    for (int c = 0; c < 4; ++c) {
        double u, v;
        apply(m, a->rect[c & 1 ? 2 : 0], a->rect[c & 2 ? 3 : 1], &u, &v);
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
}

bool link_kept(const annot_link* l, const int64_t* first_out)
{
    return l->kind == link_uri || (l->kind == link_page && first_out[l->dest.page] >= 0);
}

// One layer of an output page: a page of one input, where it lands, and
// what of it is kept.
struct layer {
    const page_links* links;    // its kept links; null when none
    const link_plan* plan;
    const int64_t* first_out;   // its document's pages -> first output page
    double m[6];                // its placement
};

// Where the page of input `input` (0 the background, 1 the foreground) that
// output page i shows lands on it, as pl->layouts place it; zero when it
// shows none.
static void placed_on(const job_plan* pl, int64_t i, int32_t input, double m[6])
{
    const page_layout* l = &pl->layouts[i];
    const int32_t kind = input == 0 ? layer_bg_page : layer_fg_page;
    const doc* d = input == 0 ? pl->bg : pl->fg;
    for (int q = 0; q < 6; ++q)
        m[q] = 0;
    for (int32_t k = 0; k < l->count; ++k)
        if (l->layers[k].kind == kind)
            layer_placement(l, &l->layers[k], &d->pages.items[l->layers[k].page], m);
}

// The layers of output page i in the order they are drawn, placed as the
// plan's layouts place them; their count.
static int page_layers(const job_plan* pl, int64_t i, layer out[2])
{
    const int64_t b = pl->pages->bg_page[i], f = pl->pages->fg_page[i];
    layer bl{}, fl{};
    if (b >= 0 && pl->bg_links) {
        bl.plan = pl->bg_links;
        bl.links = &pl->bg_links->pages[pl->pages->bg_form[b]];
        bl.first_out = pl->bg_first_out;
        placed_on(pl, i, 0, bl.m);
    }
    if (f >= 0 && pl->fg_links) {
        fl.plan = pl->fg_links;
        fl.links = &pl->fg_links->pages[pl->pages->fg_form[f]];
        fl.first_out = pl->fg_first_out;
        placed_on(pl, i, 1, fl.m);
    }
    int n = 0;
    const layer* order[2] = {pl->mode == 1 ? &fl : &bl, pl->mode == 1 ? &bl : &fl};
    for (const layer* l : order)
        if (l->links)
            out[n++] = *l;
    return n;
}

// The links made again on output page i, in the order their pages are drawn.
static int64_t page_link_count(const job_plan* pl, int64_t i)
{
    layer ls[2];
    const int n = page_layers(pl, i, ls);
    int64_t count = 0;
    for (int k = 0; k < n; ++k)
        for (int64_t j = 0; j < ls[k].links->nlinks; ++j)
            count += link_kept(&ls[k].plan->links[ls[k].links->first_link + j], ls[k].first_out);
    return count;
}

void links_put_entry(const job_plan* pl, int64_t i, int64_t next, buf* out)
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
    placed_on(pl, j, input, m);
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

void links_put(const job_plan* pl, int64_t i, int64_t* next, obj_out* o)
{
    layer ls[2];
    const int n = page_layers(pl, i, ls);
    buf* out = &o->b;
    for (int k = 0; k < n; ++k) {
        const layer& l = ls[k];
        const int32_t input = l.plan == pl->bg_links ? 0 : 1;
        for (int64_t j = 0; j < l.links->nlinks; ++j) {
            const annot_link* a = &l.plan->links[l.links->first_link + j];
            if (!link_kept(a, l.first_out))
                continue;
            put_obj_begin(o, (*next)++);
            put_link_head(out, a, l.m);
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

int64_t links_map(const job_plan* pl, int64_t t)
{
    int64_t links = 0;
    for (int64_t i = 0; i < t; ++i)
        links += page_link_count(pl, i);
    return links;
}

void link_targets_free(link_targets* lt)
{
    std::free(lt->first_slot);
    std::free(lt->slot_page);
    std::free(lt->slot_m);
    *lt = link_targets{};
}

int link_targets_begin(link_targets* lt, int64_t f, int64_t nslots)
{
    link_targets_free(lt);
    lt->first_slot = heap_array<int64_t>(static_cast<uint64_t>(f));
    lt->slot_page = heap_array<int64_t>(static_cast<uint64_t>(nslots));
    lt->slot_m = heap_array<double>(6 * static_cast<uint64_t>(nslots));
    if (!lt->first_slot || !lt->slot_page || !lt->slot_m) {
        link_targets_free(lt);
        return -1;
    }
    for (int64_t p = 0; p < f; ++p)
        lt->first_slot[p] = -1;
    return 0;
}

void link_targets_add(link_targets* lt, int64_t i, int64_t fp, int64_t page_num,
                      const double m[6])
{
    if (lt->first_slot[fp] < 0)
        lt->first_slot[fp] = i;
    lt->slot_page[i] = page_num;
    for (int q = 0; q < 6; ++q)
        lt->slot_m[6 * i + q] = m[q];
}

void link_targets_name(link_targets* lt, int64_t i, int64_t page_num)
{
    lt->slot_page[i] = page_num;
}

void links_put_document(obj_writer* w, const link_plan* plan, int64_t k, const link_targets* lt,
                        int64_t shown_in, buf* text, buf* refs)
{
    const page_links* pa = &plan->pages[k];
    const double* m = lt->slot_m + 6 * shown_in;
    for (int64_t j = 0; j < pa->nlinks; ++j) {
        const annot_link* a = &plan->links[pa->first_link + j];
        if (!link_kept(a, lt->first_slot))
            continue;
        const int64_t num = obj_writer_num(w);
        if (num < 0)
            return;
        text->len = 0;
        put_link_head(text, a, m);
        // its drawn appearance, or none, stands for it: no border of the viewer's
        buf_str(text, " /Border [0 0 0]");
        if (a->kind == link_uri) {
            put_uri(a->uri, text);
        } else {
            // the page that shows the target, at the target's point where it
            // has one (a /XYZ view), else the whole page
            const int64_t slot = lt->first_slot[a->dest.page];
            buf_str(text, " /Dest [");
            buf_int(text, lt->slot_page[slot]);
            buf_str(text, " 0 R");
            if (a->dest.kind == dest_xyz && a->dest.has[0] && a->dest.has[1]) {
                double u, v;
                apply(lt->slot_m + 6 * slot, a->dest.args[0], a->dest.args[1], &u, &v);
                buf_str(text, " /XYZ ");
                buf_num(text, u);
                buf_byte(text, ' ');
                buf_num(text, v);
                buf_str(text, " null]");
            } else {
                buf_str(text, " /Fit]");
            }
        }
        buf_str(text, " >>");
        obj_writer_text(w, num, text->data, static_cast<int64_t>(text->len));
        buf_byte(refs, ' ');
        buf_int(refs, num);
        buf_str(refs, " 0 R");
    }
}

}  // namespace vellix
