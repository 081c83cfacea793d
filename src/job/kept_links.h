// The links of the input pages, made again as link annotations on the
// output pages that show them: their destinations carried through the
// placement of the pages they lead to.
#ifndef VELLIX_JOB_KEPT_LINKS_H
#define VELLIX_JOB_KEPT_LINKS_H

#include <cstdint>

#include "import/import.h"
#include "reader/dests.h"
#include "support/buf.h"

namespace vellix {

struct job_plan;

// Whether link l of a page of the document whose pages first_out maps to
// output pages is made again: a URI always, a page when the output shows it.
bool link_kept(const annot_link* l, const int64_t* first_out);

// The links made again on output page i, in the order their pages are drawn.
int64_t page_link_count(const job_plan* pl, int64_t i);

// Appends " /Annots [N 0 R ...]" to the page object of output page i when it
// has links, numbered from *next on (advanced past them); the link objects
// themselves follow with put_page_links.
void put_annots_entry(const job_plan* pl, int64_t i, int64_t next, buf* out);
// Appends the link annotation objects of output page i, numbered from *next
// (which is advanced past them).
void put_page_links(const job_plan* pl, int64_t i, int64_t* next, obj_out* o);

// Appends " /Dest [N 0 R /XYZ left top zoom]" for destination dv of a page
// of input `input` (0 the background, 1 the foreground) of the new document
// that pl plans: the first output page that shows the page (which must be
// one), its numbers carried through the page's placement there (a point of
// a turned page lands on the other axis: /FitH becomes /FitV).
void put_dest(const job_plan* pl, int32_t input, const dest_view& dv, buf* out);

// Appends " /A << /S /URI /URI (...) >>" for the URI string uri as written.
void put_uri(span uri, buf* out);

// Appends text v copied from an input into a new object (a string, an
// array of numbers): as it is, but for text that looks like an object
// header, which is made harmless (see remap_append).
void put_copied_text(buf* out, span v);

}  // namespace vellix

#endif
