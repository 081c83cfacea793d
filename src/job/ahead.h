// Forms made ahead: the content of a document's forms (their content
// streams decoded, joined and, when asked, compressed) made on worker
// threads in the order the writer needs them, while it writes the ones
// already made.  Decoding is most of a large job's time; the writer's part
// (dictionaries, resources, the file) stays on its own thread, so the
// output is the same bytes whatever the number of workers.
#ifndef VELLIX_JOB_AHEAD_H
#define VELLIX_JOB_AHEAD_H

#include <cstdint>

#include "import/import.h"
#include "job/kept_annots.h"

namespace vellix {

// One form's content as a worker made it.
struct ahead_form {
    int32_t rc;        // form_content's result: 0, or -1 (the writer makes this one itself)
    form_bytes c;      // the content: in `owned`, or in the document's bytes
    uint8_t* owned;    // C heap; null when the content lies in the document
    int64_t* failed;   // object numbers of the content streams that did not decode; C heap
    int64_t nfailed;   // entries in failed
};

struct form_ahead;

// Starts `workers` threads (1 to max_ahead_workers) making the content of
// the forms of pages pages[0, n) of d, in that order; compress as
// form_content's, with the appearances of annots->pages[k] drawn into form k
// (annots null: none).  d, pages and annots must outlive the run.  Null when no thread
// could be started or memory is short: the caller then makes the forms
// itself.
form_ahead* ahead_start(const doc* d, const int64_t* pages, int64_t n, int32_t compress,
                        const annot_plan* annots, int32_t workers);
constexpr int32_t max_ahead_workers = 16;

// The next form's content, in order, once it is made (this waits for it).
// Valid until the next call or ahead_stop.  Null past the last form.
const ahead_form* ahead_next(form_ahead* a);

// Stops the workers, waits for them and releases everything; null is
// accepted.
void ahead_stop(form_ahead* a);

// Owns a run of workers.
struct ahead_owner {
    form_ahead* a = nullptr;
    ahead_owner() = default;
    ahead_owner(const ahead_owner&) = delete;
    ahead_owner& operator=(const ahead_owner&) = delete;
    ~ahead_owner() { ahead_stop(a); }
};

}  // namespace vellix

#endif
