// The annotations of the used pages: the appearances that viewers show,
// drawn into the page's form where the annotation's /Rect puts them; the
// links among them go to the links' reader.  Each page's /Annots is read
// once, however many output pages show the page.
#include "job/kept_annots.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "job/job.h"
#include "job/kept_links.h"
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
    renumber_free(&p->no_subtype);
    *p = annot_plan{};
}

// a then b, as PDF matrices compose: a point goes through a first.
static void mat_mul(const double a[6], const double b[6], double out[6])
{
    const double r[6] = {a[0] * b[0] + a[1] * b[2],        a[0] * b[1] + a[1] * b[3],
                         a[2] * b[0] + a[3] * b[2],        a[2] * b[1] + a[3] * b[3],
                         a[4] * b[0] + a[5] * b[2] + b[4], a[4] * b[1] + a[5] * b[3] + b[5]};
    std::memcpy(out, r, sizeof r);
}

static const char* const annot_keys[ak_count] = {
    "Subtype", "F", "Rect", "AP", "AS", "A", "Dest", "QuadPoints", "Border", "C", "BS"};

bool coordinate_usable(double x)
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
        if (!coordinate_usable(x))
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

// The numbers of the array that v stands for (references followed) into
// out[0, n): 1 when it holds exactly n items, each a number; else 0.
static bool numbers_of(const doc* d, const pdf_val* v, double* out, int64_t n)
{
    const pdf_val* a = val_resolve(d, v);
    if (a->kind != val_array || a->count != n)
        return false;
    for (int64_t i = 0; i < n; ++i) {
        int ok;
        out[i] = val_number(&a->items[i], &ok);
        if (!ok)
            return false;
    }
    return true;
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
    // the appearance's dictionary is only read: the stream is copied whole
    const pdf_obj* form = obj_fetch(d, num);
    const pdf_val* fd = form ? &form->v : nullptr;
    double box[4], m[6] = {1, 0, 0, 1, 0, 0};
    if (!numbers_of(d, val_get(fd, "BBox"), box, 4))
        return ap_unusable;
    double given[6];
    if (numbers_of(d, val_get(fd, "Matrix"), given, 6))
        std::memcpy(m, given, sizeof m);
    // a /Subtype that names no object counts as none, and one is written
    const pdf_val* sv = val_get(fd, "Subtype");
    const pdf_val* sub = sv && sv->kind == val_ref ? val_resolve(d, sv) : sv;
    const bool add_subtype = !sub || (sv->kind == val_ref && sub->kind == val_null);
    if (!add_subtype && !val_is_name(sub, "Form"))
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
        if (!coordinate_usable(x))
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
    if (heap_grow(reinterpret_cast<void**>(&p->draws), p->ndraws, &p->draws_cap, 1,
                  sizeof(annot_draw)) != 0)
        return ap_unusable;
    p->draws[p->ndraws++] = dr;
    return ap_drawn;
}

// One annotation, dictionary ad, of page pg; 0, or -1 when memory ran short.
static int plan_one(const doc* d, span ad, const page_entry* pg, int32_t keep, nav_index* nav,
                    annot_plan* p, link_plan* lp)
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
    const span fv = a[ak_f].t ? resolve(d, a[ak_f]) : span{};
    int64_t at = fv.pos;
    int64_t f = parse_int_at(fv.t, fv.end, &at);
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
        return link_read(d, a, rect, r == ap_drawn, nav, lp);
    return 0;
}

// Whether d's interactive form asks viewers to make its fields' appearances.
static bool needs_appearances(const doc* d)
{
    const pdf_val* form = val_resolve(d, val_get(catalog_val(d), "AcroForm"));
    const pdf_val* need = val_resolve(d, val_get(form, "NeedAppearances"));
    return need->kind == val_bool && need->num == 1;
}

int annots_read(const doc* d, const int64_t* used, int64_t n, int32_t keep, nav_index* nav,
                annot_plan* out, link_plan* links)
{
    annot_plan_free(out);
    out->pages = heap_array<page_annots>(static_cast<uint64_t>(n));
    if (!out->pages || links_begin(links, n) != 0)
        return -1;
    out->npages = n;
    out->need_appearances = needs_appearances(d) ? 1 : 0;
    for (int64_t k = 0; k < n; ++k) {
        const page_entry* pg = &d->pages.items[used[k]];
        page_annots* pa = &out->pages[k];
        pa->first_draw = out->ndraws;
        const obj_entry* e = doc_find(d, pg->num);
        span pd = e ? obj_dict(d, e, dict_as_written) : span{};
        span arr = pd.t ? dict_value(d, pd, "Annots") : span{};
        const int64_t start = arr.t ? skip_ws(arr.t, arr.pos, arr.end) : 0;
        if (!arr.t || start >= arr.end || arr.t[start] != '[') {
            links_end_page(links, k);
            continue;
        }
        // [12 0 R 13 0 R << /Subtype /Link ... >>]
        const uint8_t* t = arr.t;
        const int64_t end = arr.end;
        int64_t i = start + 1;
        while (i < end && t[i] != ']') {
            span a{};
            if (is_digit_b(t[i])) {
                // its keys are read as tokens from its "<<" on, which stops at its
                // ">>": the checks of dict_checked, for text to be copied, are
                // not needed to read them
                int64_t num;
                i = read_ref_item(t, i, end, &num);
                const obj_entry* ae = num > 0 ? doc_find(d, num) : nullptr;
                a = ae ? obj_dict(d, ae, dict_as_written) : span{};
            } else if (dict_open_at(t, i, end)) {
                const int64_t e2 = value_end(t, i, end);
                if (e2 < 0)
                    break;
                const int64_t close = sound_dict_end(t, e2, i);
                a = close < 0 ? span{} : span{t, i, close};
                i = e2;
            } else {
                ++i;
                continue;
            }
            if (a.t && plan_one(d, a, pg, keep, nav, out, links) != 0)
                return -1;
        }
        work_add(i - start);
        pa->ndraws = out->ndraws - pa->first_draw;
        links_end_page(links, k);
    }
    return 0;
}

int annots_map(const annot_plan* p, renumber_map* m)
{
    for (int64_t k = 0; k < p->ndraws; ++k)
        if (renumber_add(m, p->draws[k].ap_num) != 0)
            return -1;
    return 0;
}

const char* annots_copy_keys(const annot_plan* p, int64_t old)
{
    return p && renumber_get(&p->no_subtype, old) >= 0 ? " /Subtype /Form" : nullptr;
}

void annots_warn(job_result* r, int32_t input, const annot_plan* p)
{
    if (p->unusable > 0)
        job_warn(r, input, "%ld annotation%s not drawn: %s no usable appearance",
                 static_cast<long>(p->unusable), p->unusable == 1 ? " is" : "s are",
                 p->unusable == 1 ? "it has" : "they have");
    if (p->unmade > 0)
        job_warn(r, input,
                 "%ld form field%s not drawn: the form asks viewers to make the fields' "
                 "appearances (/NeedAppearances) and holds none for %s",
                 static_cast<long>(p->unmade), p->unmade == 1 ? " is" : "s are",
                 p->unmade == 1 ? "it" : "them");
    if (p->stale > 0)
        job_warn(r, input,
                 "%ld form field%s drawn from %s stored appearance%s: the form asks viewers to "
                 "make the fields' appearances anew (/NeedAppearances), and they may show %s "
                 "otherwise",
                 static_cast<long>(p->stale), p->stale == 1 ? " is" : "s are",
                 p->stale == 1 ? "its" : "their", p->stale == 1 ? "" : "s",
                 p->stale == 1 ? "it" : "them");
}

}  // namespace vellix
