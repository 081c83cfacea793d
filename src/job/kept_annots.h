// The annotations of the input pages that a new document or the
// foreground's forms keep: the appearances that viewers show, drawn into
// the page's form where the annotation's /Rect puts them.  Read once per
// used page, mapped onto the forms and the copied objects, written with the
// forms (the form builder draws them) and the copies.
#ifndef VELLIX_JOB_KEPT_ANNOTS_H
#define VELLIX_JOB_KEPT_ANNOTS_H

#include <cstddef>
#include <cstdint>

#include "import/import.h"
#include "job/run.h"
#include "reader/dests.h"
#include "reader/doc.h"

namespace vellix {

struct link_plan;

// What the job keeps of the pages' annotations.
constexpr int32_t keep_appearances = 1;  // the appearances of those a viewer shows, drawn
constexpr int32_t keep_links = 2;        // links to a URI or a page, as new link annotations

// The entries of an annotation that the readers use, found in one reading
// of its dictionary (unresolved values; zeroed when absent).
enum annot_key : int {
    ak_subtype, ak_f, ak_rect, ak_ap, ak_as, ak_a, ak_dest, ak_quads, ak_border, ak_c, ak_bs,
    ak_count
};

// The appearances drawn of one used page: a range of the plan's draws.
struct page_annots {
    int64_t first_draw;
    int64_t ndraws;
};

// The annotations drawn of one document's used pages.  Valid when zeroed.
struct annot_plan {
    page_annots* pages;    // pages[k] for the k-th used page; owned
    int64_t npages;        // entries in pages
    annot_draw* draws;     // owned
    int64_t ndraws;
    int64_t draws_cap;
    renumber_map no_subtype;  // the appearance streams that name no /Subtype (used as a set)
    int64_t unusable;      // shown annotations, links and popups aside, that are not drawn:
                           // no /AP /N, an /AS naming no state, no stream or /BBox there
    int64_t unmade;        // of those, the widgets of a form that asks viewers to make their
                           // appearances (/NeedAppearances), counted apart
    int64_t stale;         // widgets drawn from the appearances stored with them although
                           // their form asks viewers to make them anew (/NeedAppearances)
    int32_t need_appearances;  // the form's /NeedAppearances is true
};
void annot_plan_free(annot_plan* p);

// Reads the /Annots of the pages used[0, n) of d (each the k-th used page)
// once, for what keep asks (keep_appearances, keep_links): the appearances
// to draw into out, with what could not be drawn counted, and each link
// annotation handed to the links' reader (link_read) for links, read
// through nav (d's destination index).  The appearances' streams are not
// collected here (annots_map).  0, or -1 when memory ran short.
int annots_read(const doc* d, const int64_t* used, int64_t n, int32_t keep, nav_index* nav,
                annot_plan* out, link_plan* links);

// Maps the drawn appearances onto the copies: each appearance stream added
// to the end of m (the document's copy list).  0, or -1 when memory ran
// short.
int annots_map(const annot_plan* p, renumber_map* m);

// The text a copied object old of the document takes at the end of its
// dictionary: " /Subtype /Form" for an appearance that names no /Subtype
// (a form all the same); null for every other object and when p is null.
const char* annots_copy_keys(const annot_plan* p, int64_t old);

// The warnings about the appearances of input `input` that cannot be drawn
// as viewers show them.
void annots_warn(job_result* r, int32_t input, const annot_plan* p);

// 1 when x is a number that can stand in the output: finite, within
// max_coordinate (a number of a thousand digits is damage).
bool coordinate_usable(double x);

}  // namespace vellix

#endif
