// The background's outline (bookmarks) in a new document: read once,
// mapped onto the output pages, written as new objects.  Document mode
// keeps the outline as it is, with the catalog.
#ifndef VELLIX_JOB_KEPT_OUTLINE_H
#define VELLIX_JOB_KEPT_OUTLINE_H

#include <cstdint>

#include "import/import.h"
#include "reader/dests.h"
#include "reader/doc.h"

namespace vellix {

struct job_plan;

// One item of the outline, or its root.
struct outline_item {
    int64_t parent;    // index of the parent; -1 for the root
    int64_t first;     // first child; -1 for none
    int64_t last;      // last child
    int64_t prev;      // previous sibling; -1 for none
    int64_t next;      // next sibling
    int64_t count;     // the /Count to write: visible descendants, negative when closed
    int32_t open;      // 1 when its children are shown (its /Count was positive)
    int32_t has_dest;  // 1 when dest is set (once mapped: and the output shows its page)
    int64_t flags;     // its /F (italic 1, bold 2); -1 when it has none
    span title;        // its /Title string as written; zeroed when it has none
    span color;        // its /C as written, when three plain numbers; else zeroed
    span uri;          // the string of a URI action as written; zeroed when none
    dest_view dest;    // where it goes in the document
};

// The outline of a document, its root first and the items in the order
// they are shown.  Valid when zeroed.
struct outline_plan {
    outline_item* items;  // items[0] the root, when count > 0; owned
    int64_t count;        // root and items; 0 when the document has no outline
    int64_t cap;
    int32_t use_outlines; // the catalog's /PageMode is /UseOutlines
    int64_t first_num;    // once mapped: the root's object number, the items' after it
};
void outline_plan_free(outline_plan* p);

// Reads the outline of d (the catalog's /Outlines): every item reached
// through /First and /Next once (a cycle ends there), with its title, state,
// colour, style and destination (read through nav).  0, or -1 when memory
// ran short.
int outline_read(const doc* d, nav_index* nav, outline_plan* out);

// Maps the outline onto the output: its objects numbered from first_num on
// (the root, then the items), and an item whose page no output page shows
// (first_out[page] < 0: the background's pages to the first output page
// that shows each) left with its title alone.
void outline_map(outline_plan* p, const int64_t* first_out, int64_t first_num);

// Appends the outline objects from..to - 1 (0 the root, then the items) of
// the new document that pl plans; their destinations go through the
// placement of the background's pages.
void outline_put(const outline_plan* p, const job_plan* pl, int64_t from, int64_t to,
                 obj_out* o);

// Appends the catalog's " /Outlines N 0 R" (and " /PageMode /UseOutlines"
// when the background asks for it) of a mapped outline.
void outline_put_catalog(const outline_plan* p, buf* out);

}  // namespace vellix

#endif
