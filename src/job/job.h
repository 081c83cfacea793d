// The job's internals: its failures, the plan of the output, page
// composition and the writer.
#ifndef VELLIX_JOB_JOB_H
#define VELLIX_JOB_JOB_H

#include <cstdint>

#include "import/import.h"
#include "job/run.h"
#include "reader/doc.h"
#include "reader/security.h"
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

// Records the failure to open the encrypted input called `name`: rc is the
// crypt_result of reading its /Encrypt dictionary or of its password
// (reader/security.h), p the parameters read (for the handler's name and
// the revision), option how the password is given ("--password",
// "--fg-password", "password=").  Each message names the file and what to
// do:
//   crypt_need_password   "NAME needs a password: give it with OPTION"
//   crypt_wrong_password  "the password given for NAME is wrong: give its user or owner
//                          password with OPTION"
//   crypt_other_handler   "NAME uses certificate encryption, which vellix cannot open"
//                         (/Adobe.PubSec), else "NAME uses the security handler /F, which
//                         vellix cannot open"
//   crypt_damaged         "the /Encrypt dictionary of NAME is damaged: it cannot be opened;
//                          repair the file (qpdf --decrypt, with its password) and try again"
//   crypt_unsupported     "NAME uses an encryption (/V v /R r) that vellix cannot open:
//                          decrypt it first (qpdf --decrypt)"
//   crypt_unavailable     "NAME cannot be decrypted: the crypto library lacks its cipher"
//   otherwise             "out of memory"
void job_fail_crypt(job_result* r, int32_t rc, const crypt_params* p, const char* name,
                    const char* option);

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

// Where page p lands on an output page of size w x h at scale s: the matrix
// from the page's own space to the output page's (its form's /Matrix, then
// the placement that compose_page writes).
void page_placement(const page_entry* p, double w, double h, double s, double m[6]);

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
// copied from the background, those copied from the foreground; then what
// the job keeps besides the pages (none of it in a job that keeps nothing
// more): the objects copied for it from the background and from the
// foreground (annotation appearances, metadata), the link annotations, the
// outline and the document information.
struct number_plan {
    int64_t first_page;     // output page i is first_page + i
    int64_t first_content;  // its content stream is first_content + i
    int64_t bg_form_first;  // the background forms, one per page used, in the order first used
    int64_t fg_form_first;  // the foreground forms, likewise
    int64_t bg_copy_first;  // the background's copied objects, in collected order
    int64_t fg_copy_first;  // the foreground's
    int64_t bg_late_first;  // the background's objects copied for what is kept besides pages
    int64_t fg_late_first;  // the foreground's
    int64_t link_first;     // the link annotations, output page by page, each page's in order
    int64_t outline_first;  // the outline's root, then its items in order
    int64_t info;           // the document information dictionary; 0 when there is none
    int64_t xref_size;      // highest object number + 1
};
// The plan for t output pages, bf and ff forms, and rb and rf copied objects.
number_plan plan_numbers(int64_t t, int64_t bf, int64_t ff, int64_t rb, int64_t rf);
// Adds to p, after everything it numbers, rb and rf objects copied for what
// is kept besides the pages, `links` link annotations, an outline of
// `outline` objects (its root and items) and, when info is 1, the document
// information.
void plan_kept_numbers(number_plan* p, int64_t rb, int64_t rf, int64_t links, int64_t outline,
                       int32_t info);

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
    // What is kept besides the pages; null or -1 when it is not kept.
    const annot_plan* bg_annots;  // the used pages' annotations, by form
    const annot_plan* fg_annots;
    const int64_t* bg_first_out;  // page p: the first output page that shows it, or -1
    const int64_t* fg_first_out;
    const outline_plan* outline;  // the background's outline, when it has items
    int64_t info_num;             // the background's /Info object
    int64_t metadata_num;         // its catalog's /Metadata stream
};

// ---- what is kept besides the pages (navigation.cpp) ----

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

// Appends the outline objects from..to - 1 (0 the root, then the items),
// numbered from pl->nums.outline_first.
void put_outline(const job_plan* pl, int64_t from, int64_t to, obj_out* o);

// Appends the document information object pl->nums.info: the background's
// entries, references renumbered, with vellix as its /Producer.
void put_info(const job_plan* pl, obj_out* o);

// Writes the whole file: to path (through a temporary file renamed over it),
// or, when path is null, into r->out.  1 on success; 0 with r's failure set.
// name is how messages call the output.
int write_output(const job_plan* plan, const char* path, const char* name, job_result* r);

}  // namespace vellix

#endif
