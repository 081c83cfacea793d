// The job core: one entry that the C functions, the command line and the
// Python module all run.  A job is described by a plain record, runs on the
// calling thread and reports into a result of its own, so that jobs in
// several threads at once share nothing.
#ifndef VELLIX_JOB_RUN_H
#define VELLIX_JOB_RUN_H

#include <cstdint>

namespace vellix {

// How the foreground is sized on its output page.
enum fit_mode : int32_t {
    fit_none = 0,    // at its own size, centred; a larger page is cut at the page edge
    fit_shrink = 1,  // a page larger than the output page is scaled down to fit it
    fit_both = 2,    // every page is scaled to fit, up or down
};

// One input of a job: a file, or its bytes in memory.
struct job_input {
    const char* path;     // the file; null when the bytes are given
    const uint8_t* data;  // the file's bytes when path is null; not copied, so they must
                          // stay as they are until the job returns
    int64_t len;          // bytes at data
    const char* name;     // how messages name the input; null: the path ("-" for bytes)
};

// Texts given one after the other to an option that can be repeated
// (--font): the first, then its fallbacks.  Valid when zeroed (none).
struct option_texts {
    const char* items[4];  // the texts as given; not copied
    int32_t count;         // texts held
};

// What a job does.  job_defaults() gives the behaviour of the C functions:
// no selection, no fit, content stored as decoded, warnings tolerated.
struct job_desc {
    job_input bg, fg;      // the background and the foreground
    const char* out_path;  // the output file; null: the output goes to the result's bytes
    const char* out_name;  // how messages name the output; null: out_path
    int32_t mode;          // 0: the foreground over the background; 1: under it
    int32_t stamp;         // 1: the first selected foreground page on every output page
    float opacity;         // of the foreground, clamped into [0, 1]; NaN counts as 1
    const char* pages;     // background pages as ranges ("1-3,7,10-z"); null: all
    const char* fg_pages;  // foreground pages; null: all
    int32_t repeat;        // merge: the selected foreground pages again and again, to the
                           // last selected background page
    int32_t fit;           // a fit_mode
    int32_t compress;      // 1: the content streams and forms the job writes are compressed
    int32_t strict;        // 1: a warning fails the job
    int32_t threads;       // threads the job may use, the caller's included: 1 keeps it on
                           // the caller's; 0 lets it choose (the inputs load side by side
                           // and up to 4 more threads decode content, up to 8 in document
                           // mode, for inputs of a megabyte or more, on a machine with the
                           // cores).  The output is the same whatever the count
    // What the output keeps of the inputs besides their pages' content; all
    // 0 in job_defaults(), which keeps none of them, as the C functions do.
    int32_t annotations;   // 1: the appearances of the used pages' annotations that viewers
                           // show (not hidden, popups aside) drawn into their pages' forms
    int32_t links;         // 1: their links to a URI or to a page of the output made again
                           // as links of the output pages
    int32_t outline;       // 1: the background's outline (bookmarks), pointing to the output
                           // pages that show their pages
    int32_t info;          // 1: the background's document information (/Info, with vellix as
                           // its /Producer) and XMP metadata
    int32_t optional_content;  // 1: the background's optional content (/OCProperties, its
                               // groups and configurations) with the foreground's groups
                               // joined to it, so that the layers either input hides stay
                               // hidden
    // 1: an input whose page tree cannot be walked (a /Pages that is no tree
    // node, a broken tree, page dictionaries inline in /Kids) gives its
    // pages all the same, with a warning: its inline page dictionaries as
    // pages, else its objects of /Type /Page in the order of the file.  0 in
    // job_defaults(): such an input fails the job, as in the C functions.
    int32_t recover_pages;
    // Document mode; 0 in job_defaults(), which writes a new document.
    int32_t document;      // 1: the output is the background document itself, every object
                           // it reaches kept with its number, the foreground added to the
                           // pages that `pages` names (all without it) as a layer of their
                           // own content; the other pages stay as they are.  Merge pages
                           // past the background's last are added to its page tree.  Of the
                           // fields above, annotations draws the foreground's appearances
                           // into its form; links, outline, info and optional_content
                           // play no part (the background's are kept as they are, and the
                           // foreground's groups always join its optional content)
    // Encrypted inputs; all 0 or null in job_defaults(), which refuses them
    // as the C functions do.
    int32_t open_encrypted;   // 1: an encrypted input is opened with the standard security
                              // handler: the empty user password first, then its password
    const char* password;     // the background's password (user or owner); null: none
    const char* fg_password;  // the foreground's
    int32_t decrypt;          // 1: the output is written without encryption; 0: document mode
                              // keeps an encrypted background's protection (a new document
                              // is always written unprotected)
    int32_t incremental;   // with document: the output is the background file's bytes
                           // unchanged followed by an update of what changed; refused when
                           // the file's cross-reference data is damaged, or when the output
                           // is the background's own file
    // A stamp made of text or of an image, drawn in document mode (layers.cpp);
    // the foreground PDF may then be absent (fg with neither path nor data).
    // All zero: none.  The texts are checked by the table's parsers
    // (options.cpp) and read again by the job.
    const char* text;          // UTF-8, "\n" between lines, with variables ({page}, ...)
    option_texts fonts;        // the font, then fallbacks; none: Helvetica
    float font_size;           // points; 0: 12
    const char* color;         // the text's colour (text.h's parse_color); null: black
    int32_t text_outline;      // 1: the glyphs' outlines are stroked instead of filled
    int32_t align;             // the lines: 0 centre, 1 left, 2 right
    const char* first_number;  // {page} of the first page (Bates numbers); null: 1
    const char* image;         // a PNG or JPEG file to stamp; null: none
    // Where every stamp goes (place.h's parsers); null: centred, own size, upright
    const char* position;      // "top-left", "bottom", ...
    const char* offset;        // "X,Y", units pt mm cm in %
    const char* rotate;        // degrees counter-clockwise
    int32_t diagonal;          // 1: along the page's diagonal
    const char* scale;         // "50%" of the page, "0.5x" of its own size
    const char* width;         // an absolute width ("120mm", "50%")
    const char* height;        // an absolute height
    const char* tile;          // repeated across the page; the gap ("10mm,5mm"; "0" none)
    const char* blend;         // a blend mode ("multiply")
};
job_desc job_defaults();

// Something an input held that the job could not use, and that makes its
// output differ from the input (an object that cannot be read, a stream that
// does not decode, a page tree that miscounts its pages, a missing resource).
struct job_warning {
    int32_t input;   // 0: the background, 1: the foreground
    char text[240];  // what happened, without the input's name
};

// The kind of failure that ended a job.  Every stage of the job (load,
// plan, write, finish) reports its failure as one of these, with the text
// of what failed in the result's message.
enum job_fault : int32_t {
    fault_none = 0,     // no failure
    fault_refused,      // the job cannot be done as described: an option's value, a page
                        // selection, a combination the job refuses, an input it will not
                        // handle that way (a text stamp in a new document, an increment of
                        // a damaged file)
    fault_input,        // an input cannot be read: it cannot be opened, is no PDF, needs a
                        // password, or has no pages
    fault_damaged,      // an input is damaged where the job needs it (the object is named)
    fault_undecodable,  // a stream cannot be decoded (the object and why are named); fails
                        // only a strict job, for which it is a warning otherwise
    fault_limit,        // a limit is reached: the pages of the output
    fault_output,       // the output cannot be opened, written or put in place (os_error
                        // and the file name tell why)
    fault_memory,       // memory ran short (the message names the step)
    fault_strict,       // strict: a warning of another kind failed the job
};

// What a job did.  Valid when zeroed; job_result_free releases what it owns.
struct job_result {
    int32_t ok;              // 1 when the output was written
    char message[1024];      // why the job failed ("cannot open letter.pdf"); "" on success
    int32_t fault;           // a job_fault: the kind of failure; fault_none on success
    char c_message[256];     // the C functions' text for the same failure where theirs is a
                             // fixed one that says less ("out of memory", "invalid total
                             // page count: 1000001"); "" when message is theirs too
    int32_t os_error;        // the errno behind the failure, 0 when none
    int32_t os_file;         // the file of that failure: 1 the background, 2 the
                             // foreground, 3 the output; 0 when there is none
    job_warning* warnings;   // owned; the inputs' warnings, the background's first
    int64_t warning_count;   // entries in warnings
    uint8_t* out;            // the output when out_path was null; owned (C heap)
    int64_t out_len;         // bytes at out
};
void job_result_free(job_result* r);

// Runs the job described by d and fills r (whose earlier contents are
// released first).  Returns r->ok.  Nothing escapes as an exception.
int run_job(const job_desc* d, job_result* r);

// Checks the syntax of a page selection ("1-3,7,10-z": page numbers from 1,
// z for the last page, ranges either way round, items separated by commas,
// blanks allowed around them).  1 when it is valid; else 0 with why[size]
// naming the bad item ("'3-x': x is not a page number").
int check_ranges(const char* text, char* why, int64_t size);

// The pages a selection names for a document of count pages, 0-based, in
// order: 0 with *out (C heap, the caller frees) and *n set; -1 with why[size]
// set when the text is invalid or names a page past the last ("the
// background has 1 page; page 9 does not exist", doc being "the background").
int parse_ranges(const char* text, int64_t count, const char* doc, int64_t** out, int64_t* n,
                 char* why, int64_t size);

// A pool of jobs on threads of their own, each job with its own result: the
// many jobs of `vellix batch` and of Python's run_many.  Each job keeps to
// the thread that runs it (its desc's threads is taken as 1).  Valid when
// zeroed; pool_end releases it.
struct pool_shared;
struct job_pool {
    pool_shared* s;  // owned: what the pool's threads share; null before pool_start
};

// Counts of a running pool, as pool_wait reports them.
struct pool_counts {
    int64_t done;    // jobs finished
    int64_t failed;  // of them, failed
};

// Starts running the n jobs descs[0, n) into results[0, n) (zeroed
// records, which the caller frees with job_result_free) on up to threads
// threads (0: one per processor).  Both arrays must stay in place until
// pool_end returns.  0, or -1 when there was no memory (then no job ran).
// When no thread can be started, the jobs run on the caller's before it
// returns.
int pool_start(job_pool* p, const job_desc* descs, job_result* results, int64_t n,
               int32_t threads);

// Waits until every job has finished or `ms` milliseconds have passed;
// fills *c (when not null).  1 when every job has finished, else 0.
int pool_wait(job_pool* p, int64_t ms, pool_counts* c);

// Moves the indices of the jobs finished since the last call, in the order
// they finished, into out[0, cap); returns how many.
int64_t pool_take_finished(job_pool* p, int64_t* out, int64_t cap);

// No job starts any more; the running ones finish.
void pool_stop(job_pool* p);

// Waits for the running jobs, ends the threads and releases the pool.
// A job that never started (after pool_stop) has a zeroed result, and
// *started (when not null) counts the jobs that did.
void pool_end(job_pool* p, int64_t* started);

// Runs the n jobs on up to threads threads and waits for them all: the
// pool above in one call.  Returns the number that failed, or -1 when there
// was no memory for the pool (then none ran).
int64_t run_many(const job_desc* descs, job_result* results, int64_t n, int32_t threads);

}  // namespace vellix

#endif
