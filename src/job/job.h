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

// Everything the writer needs: the documents, the counts and the object
// numbering of the output file.
struct job_plan {
    const doc* bg;
    const doc* fg;
    int64_t t, b, f;        // output, background and foreground page counts
    int32_t mode;
    int32_t stamp;
    float opacity;
    int64_t bg_form_first;  // number of background page 0's form
    int64_t fg_form_first;  // number of foreground page 0's form, or of the stamp form
    const renumber_map* bg_map;  // copied objects; first_new set
    const renumber_map* fg_map;
    int64_t xref_size;      // highest object number + 1
};

// Lays out the whole file in memory and writes it to path with one write.
// 1 on success; 0 with the error text set.
int write_output(const job_plan* plan, const char* path);

}  // namespace vellix

#endif
