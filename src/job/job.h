// The job: entry points, the error text, page composition and the writer.
#ifndef VELLIX_JOB_JOB_H
#define VELLIX_JOB_JOB_H

#include <cstdint>

#include "import/import.h"
#include "reader/doc.h"
#include "support/buf.h"

namespace vellix {

// The process-wide error text returned by vellix_last_error.
extern char g_err[1024];

// Records a failure: formats into g_err, cut at 1023 bytes.
void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void clear_error();

// Records the message of a failed load of path.
void set_load_error(const load_status* st, const char* path);

// The job behind the three merge functions.  1 on success, 0 on failure with
// the error text set.
int overlay_exec(const char* bg_path, const char* fg_path, const char* out_path, int mode,
                 int stamp, float opacity);

// The most pages an output file may have.
constexpr int64_t max_output_pages = 1000000;

// Below this opacity the foreground is drawn through a transparency state.
constexpr float opaque_from = 0.999f;

// ---- composition (compose.cpp) ----

// The size of an output page whose size is set by page p: its box, turned
// by a quarter when p is.
void page_size(const page_entry* p, double* w, double* h);

// Where the form of page p goes on an output page of size w x h so that its
// box is centred: the translation (*tx, *ty).
void calc_placement(const page_entry* p, double w, double h, double* tx, double* ty);

// Appends the content text of one output page of size w x h: the background
// page bgp and the foreground page fgp (either may be null), in the order
// mode sets.
void compose_page(buf* out, const page_entry* bgp, const page_entry* fgp, double w, double h,
                  int mode, float opacity);

// ---- the output file (writer.cpp) ----

// The object numbers of the output file, handed out in this order by one
// counter: the catalog (1), the page tree (2), the page objects, their
// content streams, the background forms, the foreground forms (or the one
// stamp form), the objects copied from the background, those copied from
// the foreground.
struct number_plan {
    int64_t first_page;     // output page i is first_page + i
    int64_t first_content;  // its content stream is first_content + i
    int64_t bg_form_first;  // background page i's form
    int64_t fg_form_first;  // foreground page i's form, or the stamp form
    int64_t bg_copy_first;  // the background's copied objects, in collected order
    int64_t fg_copy_first;  // the foreground's
    int64_t xref_size;      // highest object number + 1
};
// The plan for t output pages, b background and f foreground pages, and
// rb and rf copied objects.
number_plan plan_numbers(int64_t t, int64_t b, int64_t f, int32_t stamp, int64_t rb, int64_t rf);

// Everything the writer needs: the documents, the counts and the object
// numbering of the output file.
struct job_plan {
    const doc* bg;
    const doc* fg;
    int64_t t, b, f;        // output, background and foreground page counts
    int32_t mode;           // 0: foreground on top; 1: underlay
    int32_t stamp;          // 1: the first foreground page on every page
    float opacity;          // of the foreground
    number_plan nums;       // the object numbers
    const renumber_map* bg_map;  // copied objects; first_new set from nums
    const renumber_map* fg_map;
    res_memo* bg_memo;  // each document's resource lookups, shared with the forms
    res_memo* fg_memo;
};

// Lays out the whole file in memory and writes it to path with one write.
// 1 on success; 0 with the error text set.
int write_output(const job_plan* plan, const char* path);

}  // namespace vellix

#endif
