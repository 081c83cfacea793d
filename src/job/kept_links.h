// The links of the input pages, made again as link annotations on the
// output pages that show them: their destinations carried through the
// placement of the pages they lead to.
#ifndef VELLIX_JOB_KEPT_LINKS_H
#define VELLIX_JOB_KEPT_LINKS_H

#include <cstdint>

#include "import/import.h"
#include "job/run.h"
#include "reader/dests.h"
#include "support/buf.h"

namespace vellix {

struct job_plan;
struct obj_writer;

// What a link does.
enum link_kind : int32_t {
    link_uri = 1,   // opens a URI
    link_page = 2,  // goes to a page of the same document
};

// A link of a page, made again on every output page that shows the page.
struct annot_link {
    int32_t kind;        // a link_kind
    int32_t drawn;       // 1 when its appearance is drawn into the form: the new link shows none
    double rect[4];      // its /Rect in the page's space: x0 y0 x1 y1, x0 <= x1, y0 <= y1
    int64_t quad_first;  // its /QuadPoints, from this index of the plan's quads; -1 for none
    int64_t nquad;       // how many numbers (a multiple of 8)
    span uri;            // link_uri: the URI string as written, literal or hex
    dest_view dest;      // link_page: the page and the view
    span border;         // its /Border as written, when a plain array of numbers; else zeroed
    span color;          // its /C likewise
    // its border style (/BS), which viewers take over /Border: width < 0 when it has none
    double bs_width;     // /W, 1 when absent
    char bs_style;       // /S: 'S', 'D', 'B', 'I' or 'U'; 0 when absent or another
    span bs_dash;        // /D as written, when a plain array of numbers; else zeroed
};

// The links kept of one used page: a range of the plan's links.
struct page_links {
    int64_t first_link;
    int64_t nlinks;
};

// The links kept of one document's used pages.  Valid when zeroed.
struct link_plan {
    page_links* pages;     // pages[k] for the k-th used page; owned
    int64_t npages;        // entries in pages
    annot_link* links;     // owned
    int64_t nlinks;
    int64_t links_cap;
    double* quads;         // the links' /QuadPoints numbers; owned
    int64_t nquads;
    int64_t quads_cap;
    int64_t lost_links;    // links to a named destination the document does not define, or
                           // whose destination cannot be read
    int64_t page_start;    // while read: the links before the page being read
};
void link_plan_free(link_plan* p);

// Starts the links of n used pages in p (annots_read walks the pages'
// annotations and calls link_read for each link).  0, or -1 when memory
// ran short.
int links_begin(link_plan* p, int64_t n);

// Reads link annotation a of d (its entries as annot_key gives them; its
// /Rect rect) into p, on the used page whose links p gathers last, when it
// opens a URI or goes to a page of d (read through nav); drawn: its
// appearance is drawn into the page's form.  A link whose destination is
// lost is counted.  0, or -1 when memory ran short.
int link_read(const doc* d, const span* a, const double rect[4], bool drawn, nav_index* nav,
              link_plan* p);

// Ends the links of the k-th used page: those read since the last call.
void links_end_page(link_plan* p, int64_t k);

// The warning about the links of input `input` that are left out.
void links_warn(job_result* r, int32_t input, const link_plan* p);

// Maps the links onto the t output pages of the new document that pl
// plans: how many link annotations the pages get, numbered one after
// another.  The links and destinations are placed as pl->layouts place
// their pages (layer_placement).
int64_t links_map(const job_plan* pl, int64_t t);

// Whether link l of a page of the document whose pages first_out maps to
// output pages is made again: a URI always, a page when the output shows it.
bool link_kept(const annot_link* l, const int64_t* first_out);

// Appends " /Annots [N 0 R ...]" to the page object of output page i of the
// new document that pl plans when it has links, numbered from next on; the
// link objects themselves follow with links_put.
void links_put_entry(const job_plan* pl, int64_t i, int64_t next, buf* out);
// Appends the link annotation objects of output page i, numbered from *next
// (which is advanced past them).
void links_put(const job_plan* pl, int64_t i, int64_t* next, obj_out* o);

// Where the foreground's links lead in document mode: for foreground page
// p, the slot that first shows it (a stamped page's index, nb + j for merge
// page j), or -1; the page object of each slot and the placement of its
// foreground.  Valid when zeroed; link_targets_free releases it.
struct link_targets {
    int64_t* first_slot;  // per foreground page; -1 where none shows it; owned
    int64_t* slot_page;   // per slot: the page object that shows it; owned
    double* slot_m;       // per slot: 6 numbers, the foreground page's space to the page's
                          // (its form's /Matrix, then the layer's); owned
};
void link_targets_free(link_targets* lt);

// Starts the targets of f foreground pages over nslots slots, none shown
// yet.  0, or -1 when memory ran short.
int link_targets_begin(link_targets* lt, int64_t f, int64_t nslots);

// Maps slot i onto the output: it shows foreground page fp on page object
// page_num (-1: one not numbered yet, see link_targets_name), and m takes
// the foreground page's space to that page's (its form's /Matrix, then the
// layer's placement).  The first slot to show a page is where links to it
// lead.
void link_targets_add(link_targets* lt, int64_t i, int64_t fp, int64_t page_num,
                      const double m[6]);

// Names the page object of slot i, once the writer has numbered it.
void link_targets_name(link_targets* lt, int64_t i, int64_t page_num);

// Appends the link annotations of a foreground page (the k-th of its used
// pages in plan) made again on the document-mode page of slot shown_in, as
// objects numbered from w, and their references (" N 0 R") to refs; text
// is scratch.
void links_put_document(obj_writer* w, const link_plan* plan, int64_t k, const link_targets* lt,
                        int64_t shown_in, buf* text, buf* refs);

// Appends " /Dest [N 0 R /XYZ left top zoom]" for destination dv of a page
// of input `input` (0 the background, 1 the foreground) of the new document
// that pl plans: the first output page that shows the page (which must be
// one), its numbers carried through the page's placement there, as the
// plan's layouts place it (a point of a turned page lands on the other
// axis: /FitH becomes /FitV).
void put_dest(const job_plan* pl, int32_t input, const dest_view& dv, buf* out);

// Appends " /A << /S /URI /URI (...) >>" for the URI string uri as written.
void put_uri(span uri, buf* out);

// Appends text v copied from an input into a new object (a string, an
// array of numbers): as it is, but for text that looks like an object
// header, which is made harmless (see remap_append).
void put_copied_text(buf* out, span v);

}  // namespace vellix

#endif
