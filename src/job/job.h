// The job's internals: its failures, the plan of the output, page
// composition and the writer.
#ifndef VELLIX_JOB_JOB_H
#define VELLIX_JOB_JOB_H

#include <cstdint>

#include "import/import.h"
#include "job/run.h"
#include "reader/doc.h"
#include "support/buf.h"

namespace vellix {

// The most pages an output file may have.
constexpr int64_t max_output_pages = 1000000;

// Below this opacity the foreground is drawn through a transparency state.
constexpr float opaque_from = 0.999f;

// Records the failure of a job in r: the message, formatted as printf does
// and cut at 1023 bytes, and the errno behind it (0 when none).
void job_fail(job_result* r, int32_t os_error, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Records the failure of a load of the input called `name`.
void job_fail_load(job_result* r, const load_status* st, const char* name);

// Adds a warning about input 0 (the background) or 1 (the foreground) to r,
// formatted as printf does; nothing when memory is short.
void job_warn(job_result* r, int32_t input, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Fails r for its first warning, as a strict job does: "strict: NAME: TEXT"
// with the names of the inputs.
void job_fail_strict(job_result* r, const char* const names[2]);

// ---- composition (compose.cpp) ----

// The size of an output page whose size is set by page p: its box, turned
// by a quarter when p is.
void page_size(const page_entry* p, double* w, double* h);

// Where the form of page p goes on an output page of size w x h so that its
// box is centred: the translation (*tx, *ty) for the scale s (1: its own size).
void calc_placement(const page_entry* p, double w, double h, double s, double* tx, double* ty);

// The scale at which page p is drawn on an output page of size w x h under
// the fit mode: 1 for fit_none and for a page that fits (fit_shrink).
double fit_scale(const page_entry* p, double w, double h, int32_t fit);

// Appends the content text of one output page of size w x h: the background
// page bgp and the foreground page fgp (either may be null) in the order mode
// sets, the foreground at scale fg_scale.
void compose_page(buf* out, const page_entry* bgp, const page_entry* fgp, double w, double h,
                  int mode, float opacity, double fg_scale);

// ---- the output file (writer.cpp) ----

// The object numbers of the output file, handed out in this order by one
// counter: the catalog (1), the page tree (2), the page objects, their
// content streams, the background forms, the foreground forms, the objects
// copied from the background, those copied from the foreground.
struct number_plan {
    int64_t first_page;     // output page i is first_page + i
    int64_t first_content;  // its content stream is first_content + i
    int64_t bg_form_first;  // the background forms, one per page used, in the order first used
    int64_t fg_form_first;  // the foreground forms, likewise
    int64_t bg_copy_first;  // the background's copied objects, in collected order
    int64_t fg_copy_first;  // the foreground's
    int64_t xref_size;      // highest object number + 1
};
// The plan for t output pages, bf and ff forms, and rb and rf copied objects.
number_plan plan_numbers(int64_t t, int64_t bf, int64_t ff, int64_t rb, int64_t rf);

// Which input pages meet on each output page, and which pages get a form.
struct page_plan {
    int64_t* bg_page;  // output page i shows background page bg_page[i], -1 for none; owned
    int64_t* fg_page;  // and foreground page fg_page[i]; owned
    int64_t* bg_used;  // the background pages that get a form, in the order first used; owned
    int64_t* fg_used;  // the foreground's
    int64_t nbg_used;  // entries in bg_used
    int64_t nfg_used;  // entries in fg_used
    int64_t* bg_form;  // bg_form[p]: the index in bg_used of background page p, -1; owned
    int64_t* fg_form;  // the foreground's
};
void page_plan_free(page_plan* p);

// Everything the writer needs: the documents, the counts and the object
// numbering of the output file.
struct job_plan {
    const doc* bg;
    const doc* fg;
    int64_t t;              // output pages
    const page_plan* pages; // which pages meet on each
    int32_t mode;           // 0: foreground on top; 1: underlay
    int32_t stamp;          // 1: one foreground page on every output page
    float opacity;          // of the foreground
    int32_t fit;            // a fit_mode
    int32_t compress;       // 1: Flate-compress what the job writes
    number_plan nums;       // the object numbers
    const renumber_map* bg_map;  // copied objects; first_new set from nums
    const renumber_map* fg_map;
    res_memo* bg_memo;  // each document's resource lookups, shared with the forms
    res_memo* fg_memo;
    int32_t strict;     // 1: a warning fails the job
    const char* names[2];  // the inputs' names, for warnings
    int32_t form_workers[2];  // threads that make each input's forms ahead; 0: none
};

// Writes the whole file: to path (through a temporary file renamed over it),
// or, when path is null, into r->out.  1 on success; 0 with r's failure set.
// name is how messages call the output.
int write_output(const job_plan* plan, const char* path, const char* name, job_result* r);

}  // namespace vellix

#endif
