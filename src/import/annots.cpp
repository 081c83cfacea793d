// The annotations of the used pages: the appearances that viewers show,
// drawn into the page's form where the annotation's /Rect puts them, and the
// links that are made again on the output pages.  Each page's /Annots is
// read once, however many output pages show the page.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "import/import.h"
#include "reader/values.h"
#include "support/work.h"

namespace vellix {

// Annotation flags (/F).
constexpr int64_t flag_hidden = 2;     // neither shown nor printed
constexpr int64_t flag_no_rotate = 16; // kept upright when the page is turned
constexpr int64_t flag_no_view = 32;   // not shown on screen

void annot_plan_free(annot_plan* p)
{
    std::free(p->pages);
    std::free(p->draws);
    std::free(p->links);
    std::free(p->quads);
    renumber_free(&p->no_subtype);
    *p = annot_plan{};
}

// Makes room for `more` items in the block *items of *cap items of `size`
// bytes, *count used; 0, or -1 when memory is short (the block as it was).
static int grow(void** items, int64_t count, int64_t* cap, int64_t more, size_t size)
{
    if (count + more <= *cap)
        return 0;
    int64_t c = *cap ? *cap : 16;
    while (c < count + more)
        c *= 2;
    void* p = std::realloc(*items, static_cast<size_t>(c) * size);
    if (!p)
        return -1;
    *items = p;
    *cap = c;
    return 0;
}

// a then b, as PDF matrices compose: a point goes through a first.
static void mat_mul(const double a[6], const double b[6], double out[6])
{
    const double r[6] = {a[0] * b[0] + a[1] * b[2],        a[0] * b[1] + a[1] * b[3],
                         a[2] * b[0] + a[3] * b[2],        a[2] * b[1] + a[3] * b[3],
                         a[4] * b[0] + a[5] * b[2] + b[4], a[4] * b[1] + a[5] * b[3] + b[5]};
    std::memcpy(out, r, sizeof r);
}

// The entries of an annotation that the job reads, found in one reading of
// its dictionary (unresolved values; zeroed when absent).
enum annot_key : int {
    ak_subtype, ak_f, ak_rect, ak_ap, ak_as, ak_a, ak_dest, ak_quads, ak_border, ak_c, ak_bs,
    ak_count
};
static const char* const annot_keys[ak_count] = {
    "Subtype", "F", "Rect", "AP", "AS", "A", "Dest", "QuadPoints", "Border", "C", "BS"};

// 1 when x is a number that can stand in the output: finite, within
// max_coordinate (a number of a thousand digits is damage).
static bool usable(double x)
{
    return x >= -max_coordinate && x <= max_coordinate;
}

// The /Rect of annotation a, x0 <= x1 and y0 <= y1; false when it has none
// of four usable numbers.
static bool read_rect(const doc* d, const span* a, double r[4])
{
    double v[4];
    if (array_numbers(resolve(d, a[ak_rect]), v, 4) != 4)
        return false;
    for (double x : v)
        if (!usable(x))
            return false;
    r[0] = v[0] < v[2] ? v[0] : v[2];
    r[2] = v[0] < v[2] ? v[2] : v[0];
    r[1] = v[1] < v[3] ? v[1] : v[3];
    r[3] = v[1] < v[3] ? v[3] : v[1];
    return true;
}

// What became of an annotation's appearance.
enum ap_result : int32_t {
    ap_drawn,     // a draw was added
    ap_nothing,   // it shows nothing: the off state of a box that has no appearance for it,
                  // an empty box, a /Rect of no area
    ap_unusable,  // it cannot be drawn: no /AP /N, no state that /AS names, no stream or no
                  // /BBox there, a stream that is no form
};

// The stream that is annotation a's normal appearance (a: its entries), in
// *num: /AP /N, or its entry for the state /AS names when /N is a
// dictionary of states.
static ap_result choose_appearance(const doc* d, const span* a, int64_t* num)
{
    span ap = value_dict(d, a[ak_ap]);
    span n = ap.t ? dict_find(ap, "N") : span{};
    if (!n.t)
        return ap_unusable;
    int64_t after;
    int64_t r = read_full_ref(n.t, skip_ws(n.t, n.pos, n.end), n.end, &after);
    const obj_entry* e = r > 0 ? doc_find(d, r) : nullptr;
    if (e && e->is_stream) {
        *num = r;
        return ap_drawn;
    }
    // << /Yes 12 0 R /Off 13 0 R >> with /AS /Yes; without /AS (which it
    // needs) a dictionary of one state gives that one, any other its /Off,
    // as viewers take them
    span states = value_dict(d, n);
    if (!states.t)
        return ap_unusable;
    char as[128];
    const bool has_as = read_name(resolve(d, a[ak_as]), as, sizeof as) >= 0;
    span key, value, only{};
    int64_t at = states.pos + 2, count = 0;
    if (!has_as) {
        std::strcpy(as, "Off");
        while (dict_next(states, &at, &key, &value))
            if (++count == 1)
                only = value;
        if (count != 1)
            only = span{};
        at = states.pos + 2;
    }
    while (!(count == 1 && only.t) && dict_next(states, &at, &key, &value)) {
        char k[128];
        if (read_name(key, k, sizeof k) >= 0 && std::strcmp(k, as) == 0) {
            only = value;
            break;
        }
    }
    if (only.t) {
        r = read_full_ref(only.t, only.pos, only.end, &after);
        e = r > 0 ? doc_find(d, r) : nullptr;
        if (!e || !e->is_stream)
            return ap_unusable;
        *num = r;
        return ap_drawn;
    }
    // a box left unchecked often has no appearance for its off state, and
    // viewers show nothing for it
    return has_as && std::strcmp(as, "Off") == 0 ? ap_nothing : ap_unusable;
}

// Adds the draw of annotation a (its entries; flags f, /Rect rect) on page
// pg to p.
static ap_result plan_draw(const doc* d, const span* a, int64_t f, const double rect[4],
                           const page_entry* pg, annot_plan* p)
{
    int64_t num = -1;
    ap_result r = choose_appearance(d, a, &num);
    if (r != ap_drawn)
        return r;
    static const char* const form_keys[3] = {"BBox", "Matrix", "Subtype"};
    span fk[3];
    dict_find_keys(own_dict(d, doc_find(d, num)), form_keys, 3, fk);
    double box[4], m[6] = {1, 0, 0, 1, 0, 0};
    if (array_numbers(resolve(d, fk[0]), box, 4) != 4)
        return ap_unusable;
    double given[6];
    if (array_numbers(resolve(d, fk[1]), given, 6) == 6)
        std::memcpy(m, given, sizeof m);
    span sub = fk[2].t ? resolve(d, fk[2]) : span{};
    const bool add_subtype = !sub.t;
    if (sub.t && !name_is(sub, "Form"))
        return ap_unusable;
    // the box as the appearance's /Matrix turns it, and its bounds
    double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
    for (int c = 0; c < 4; ++c) {
        const double x = box[c & 1 ? 2 : 0], y = box[c & 2 ? 3 : 1];
        const double u = m[0] * x + m[2] * y + m[4], v = m[1] * x + m[3] * y + m[5];
        lo[0] = u < lo[0] ? u : lo[0];
        lo[1] = v < lo[1] ? v : lo[1];
        hi[0] = u > hi[0] ? u : hi[0];
        hi[1] = v > hi[1] ? v : hi[1];
    }
    const double bw = hi[0] - lo[0], bh = hi[1] - lo[1];
    const double rw = rect[2] - rect[0], rh = rect[3] - rect[1];
    if (!std::isfinite(bw) || !std::isfinite(bh))
        return ap_unusable;
    if (!(bw > 0) || !(bh > 0) || !(rw > 0) || !(rh > 0))
        return ap_nothing;
    // the bounds mapped onto the /Rect: a scale and a move
    annot_draw dr{num, {rw / bw, 0, 0, rh / bh, 0, 0}};
    dr.m[4] = rect[0] - dr.m[0] * lo[0];
    dr.m[5] = rect[1] - dr.m[3] * lo[1];
    const int64_t turn = pg->rotate % 360;
    for (double x : dr.m)
        if (!usable(x))
            return ap_unusable;  // a box of almost no size: no scale can be written
    if ((f & flag_no_rotate) && (turn == 90 || turn == 180 || turn == 270)) {
        // turned back against the page about the /Rect's upper-left corner,
        // so that it stands upright where the page is shown turned
        const double c = turn == 180 ? -1 : 0, s = turn == 90 ? 1 : turn == 270 ? -1 : 0;
        const double px = rect[0], py = rect[3];
        const double about[6] = {c, s, -s, c, px - c * px + s * py, py - s * px - c * py};
        mat_mul(dr.m, about, dr.m);
    }
    if (add_subtype && renumber_add(&p->no_subtype, num) != 0)
        return ap_unusable;
    if (grow(reinterpret_cast<void**>(&p->draws), p->ndraws, &p->draws_cap, 1,
             sizeof(annot_draw)) != 0)
        return ap_unusable;
    p->draws[p->ndraws++] = dr;
    return ap_drawn;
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
        if (!usable(vals[k]))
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
    if (wv.t && !(read_number(wv, &w) && usable(w) && w >= 0))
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

// Adds link annotation a (its entries; /Rect rect) to p when it opens a URI
// or goes to a page of d; 0, or -1 when memory ran short.
static int plan_link(const doc* d, const span* a, const double rect[4], bool drawn,
                     nav_index* nav, annot_plan* p)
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
        if (grow(reinterpret_cast<void**>(&p->quads), p->nquads, &p->quads_cap, nq,
                 sizeof(double)) != 0)
            return -1;
        array_numbers(q, p->quads + p->nquads, nq);
        bool all = true;
        for (int64_t k = 0; k < nq; ++k)
            all = all && usable(p->quads[p->nquads + k]);
        if (all) {
            l.quad_first = p->nquads;
            l.nquad = nq;
            p->nquads += nq;
        }
    }
    l.border = plain_numbers(resolve(d, a[ak_border]), 3, 3);
    l.color = plain_numbers(resolve(d, a[ak_c]), 1, 3);
    read_border_style(d, value_dict(d, a[ak_bs]), &l);
    if (grow(reinterpret_cast<void**>(&p->links), p->nlinks, &p->links_cap, 1,
             sizeof(annot_link)) != 0)
        return -1;
    p->links[p->nlinks++] = l;
    return 0;
}

// One annotation, dictionary ad, of page pg; 0, or -1 when memory ran short.
static int plan_one(const doc* d, span ad, const page_entry* pg, int32_t keep, nav_index* nav,
                    annot_plan* p)
{
    span a[ak_count];
    dict_find_keys(ad, annot_keys, ak_count, a);
    char sub[128];
    // without a /Subtype name it is no annotation that viewers show
    if (read_name(resolve(d, a[ak_subtype]), sub, sizeof sub) < 0)
        return 0;
    if (std::strcmp(sub, "Popup") == 0)
        return 0;  // shown only when its parent is opened
    const bool link = std::strcmp(sub, "Link") == 0;
    int64_t f = a[ak_f].t ? span_int(resolve(d, a[ak_f])) : -1;
    if (f < 0)
        f = 0;
    // a note's icon stays upright, as if its NoRotate flag were set
    if (std::strcmp(sub, "Text") == 0)
        f |= flag_no_rotate;
    if (f & (flag_hidden | flag_no_view))
        return 0;
    double rect[4];
    const bool has_rect = read_rect(d, a, rect);
    ap_result r = ap_nothing;
    if (keep & keep_appearances) {
        r = has_rect ? plan_draw(d, a, f, rect, pg, p) : ap_unusable;
        // a link is not drawn without an appearance; the new link stands for it
        const bool field = p->need_appearances && std::strcmp(sub, "Widget") == 0;
        if (r == ap_unusable && !link) {
            if (field)
                ++p->unmade;
            else
                ++p->unusable;
        }
        // viewers draw such a field from its value, which the stored
        // appearance may no longer show
        if (r == ap_drawn && field)
            ++p->stale;
    }
    if ((keep & keep_links) && link && has_rect)
        return plan_link(d, a, rect, r == ap_drawn, nav, p);
    return 0;
}

// Whether d's interactive form asks viewers to make its fields' appearances.
static bool needs_appearances(const doc* d)
{
    const obj_entry* cat = d->catalog_num > 0 ? doc_find(d, d->catalog_num) : nullptr;
    span c = cat ? own_dict(d, cat) : span{};
    span form = c.t ? value_dict(d, dict_find(c, "AcroForm")) : span{};
    return form.t && span_is_true(dict_value(d, form, "NeedAppearances"));
}

int plan_annots(const doc* d, const int64_t* used, int64_t n, int32_t keep, nav_index* nav,
                annot_plan* out)
{
    annot_plan_free(out);
    out->pages = heap_array<page_annots>(static_cast<uint64_t>(n));
    if (!out->pages)
        return -1;
    out->npages = n;
    out->need_appearances = needs_appearances(d) ? 1 : 0;
    for (int64_t k = 0; k < n; ++k) {
        const page_entry* pg = &d->pages.items[used[k]];
        page_annots* pa = &out->pages[k];
        pa->first_draw = out->ndraws;
        pa->first_link = out->nlinks;
        const obj_entry* e = doc_find(d, pg->num);
        span pd = e ? own_dict(d, e) : span{};
        span arr = pd.t ? dict_value(d, pd, "Annots") : span{};
        const int64_t start = arr.t ? skip_ws(arr.t, arr.pos, arr.end) : 0;
        if (!arr.t || start >= arr.end || arr.t[start] != '[')
            continue;
        // [12 0 R 13 0 R << /Subtype /Link ... >>]
        const uint8_t* t = arr.t;
        const int64_t end = arr.end;
        int64_t i = start + 1;
        while (i < end && t[i] != ']') {
            span a{};
            if (is_digit_b(t[i])) {
                // its keys are read as tokens from its "<<" on, which stops at its
                // ">>": the checks of referenced_dict, for text to be copied, are
                // not needed to read them
                int64_t num;
                i = read_ref_item(t, i, end, &num);
                const obj_entry* ae = num > 0 ? doc_find(d, num) : nullptr;
                a = ae ? own_dict(d, ae) : span{};
            } else if (span_is_dict(span{t, i, end})) {
                const int64_t e2 = value_end(t, i, end);
                if (e2 < 0)
                    break;
                a = usable_dict(t, e2, i);
                i = e2;
            } else {
                ++i;
                continue;
            }
            if (a.t && plan_one(d, a, pg, keep, nav, out) != 0)
                return -1;
        }
        work_add(i - start);
        pa->ndraws = out->ndraws - pa->first_draw;
        pa->nlinks = out->nlinks - pa->first_link;
    }
    return 0;
}

}  // namespace vellix
