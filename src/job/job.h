// The job's internals: its failures, the plan of the output, page
// composition and the writer.
#ifndef VELLIX_JOB_JOB_H
#define VELLIX_JOB_JOB_H

#include <cstdint>

#include "import/import.h"
#include "job/run.h"
#include "reader/doc.h"
#include "reader/security.h"
#include "reader/model.h"
#include "support/buf.h"
#include "support/outfile.h"

namespace vellix {

struct layer_stamp;
struct annot_plan;
struct kept_info;
struct link_plan;
struct outline_plan;

// The most pages an output file may have.
constexpr int64_t max_output_pages = 1000000;

// Below this opacity the foreground is drawn through a transparency state.
constexpr float opaque_from = 0.999f;

// How every step of the job reports a failure: it returns job_step::failed
// (its helpers -1, as their declarations say) after one of the calls below
// has filled r: the kind (a job_fault), the message that says what failed,
// the errno behind it and, where the C functions have a fixed text of
// their own for the case, that text (job_c_message).  A failure is recorded
// once, where it is found; a later call replaces it whole.

// The result of a step of the job: the stages (load, plan, write, finish)
// and the planning and writing of either way of writing.
enum class job_step : int32_t {
    ok = 0,       // done
    failed = -1,  // failed, with r's failure set
};

// Records a failure of kind `fault` in r: the message, formatted as printf
// does and cut at 1023 bytes, and the errno behind it (0 when none).  The C
// functions report the same message.
void job_fail_as(job_result* r, int32_t fault, int32_t os_error, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// job_fail_as for a job that cannot be done as described (fault_refused).
void job_fail(job_result* r, int32_t os_error, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Sets the C functions' text for the failure recorded in r, when it is not
// r's message (formatted as printf does, cut at 255 bytes).
void job_c_message(job_result* r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Records that memory ran short (fault_memory) while the job was doing
// `what`: "out of memory while WHAT" ("... while planning the output's
// pages"); the C functions say "out of memory".
void job_fail_memory(job_result* r, const char* what);

// Records the failure of the output called `name` that f holds (its errno
// and step, support/outfile.h), with os_file 3:
//   out_step_open, ENOMEM   as job_fail_memory ("opening the output")
//   out_step_open           "cannot open NAME for writing"
//   out_step_close          "cannot finish writing NAME: closing it failed"
//   out_step_rename         "the finished output could not be renamed to NAME" (written
//                            whole beside it, and removed again)
//   otherwise               "write error on NAME"
// The C functions say "write error on NAME" for the last three.
void job_fail_output(job_result* r, const out_file* f, const char* name);

// Records that the output would have t pages, more than max_output_pages
// (fault_limit): "the output would have T pages: vellix writes at most
// 1000000"; the C functions say "invalid total page count: T".
void job_fail_page_limit(job_result* r, int64_t t);

// Records the failure of a load of the input called `name` (fault_input,
// fault_damaged for a page tree that cannot be used, fault_memory).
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
// job_fail_crypt for a load that failed with load_crypt: st tells why.
void job_fail_load_crypt(job_result* r, const load_status* st, const char* name,
                         const char* option);

// Adds the warnings about the streams and object streams that input d
// (0 the background, 1 the foreground) was found to have lost to r: by its
// load, or, loaded through its cross-reference data (d->xref_trusted), by the
// lookups made so far.
void job_warn_lost(job_result* r, int32_t input, const doc* d);

// Adds a warning about input 0 (the background) or 1 (the foreground) to r,
// formatted as printf does; nothing when memory is short.
void job_warn(job_result* r, int32_t input, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Fails r for its first warning, as a strict job does: "strict: NAME: TEXT"
// with the names of the inputs (fault_strict).
void job_fail_strict(job_result* r, const char* const names[2]);

// Fails a strict job whose content stream num of input `input` (0 the
// background, 1 the foreground; named names[input]) cannot be decoded: rc
// is its dec_result, page the 0-based page that uses it (-1: not known).
// "strict: NAME: content stream N of page P cannot be decoded: WHY"
// (fault_undecodable).
void job_fail_undecodable(job_result* r, const char* const names[2], int32_t input, int64_t num,
                          int64_t page, int32_t rc);

// The dec_result of decoding stream object num of d as a page's form reads
// it (writer.cpp): why a content stream that a form left out did not decode.
int form_stream_result(const doc* d, int64_t num);

// Why a stream does not decode, for messages: the text for a dec_result
// ("its compressed data is damaged").
const char* decode_failure_text(int32_t rc);

// ---- composition (compose.cpp) ----

// The size of an output page whose size is set by page p: its box, turned
// by a quarter when p is.
void page_size(const page_entry* p, double* w, double* h);

// Where the form of page p goes on an output page of size w x h so that its
// box is centred: the translation (*tx, *ty) for the scale s (1: its own size).
void calc_placement(const page_entry* p, double w, double h, double s, double* tx, double* ty);

// Where page p lands on an output page of size w x h at scale s: the matrix
// from the page's own space to the output page's (its form's /Matrix, then
// the placement that draw_layers writes), as layer_placement gives it for a
// layer of p placed so.
void page_placement(const page_entry* p, double w, double h, double s, double m[6]);

// The scale at which page p is drawn on an output page of size w x h under
// the fit mode: 1 for fit_none and for a page that fits (fit_shrink).
double fit_scale(const page_entry* p, double w, double h, int32_t fit);

// What a layer of an output page draws.
enum layer_kind : int32_t {
    layer_bg_page = 1,  // a background page: its form, or in document mode its own content
    layer_fg_page = 2,  // a foreground page's form
    layer_stamps = 3,   // the job's text or image stamp, which layers_draw draws (layers.h)
};

// One layer of an output page.
struct page_layer {
    int32_t kind;      // a layer_kind
    float opacity;     // below opaque_from: drawn through an ExtGState
    int64_t page;      // the page's index in its document
    double m[6];       // its placement in the space the layer is drawn in, before the form's
                       // /Matrix: in the output page's upright space "s 0 0 s tx ty" (s its
                       // scale, 1 for its own size, times the foreground's /UserUnit factor)
                       // or, for a foreground the placement options draw once, the matrix
                       // they give; in document mode the background page's own user space
    const char* name;  // the form's resource name ("Bg", "Fg"); the writer may set another
};

// Layers an output page may have.
constexpr int max_page_layers = 4;

// One output page, planned once: its size and what is drawn on it, bottom first.
struct page_layout {
    double w, h;       // its size, as viewers show it (the box turned by its rotation)
    int32_t count;     // layers in use
    int32_t in_page;   // 1: the layers' matrices are in the background page's own user space
    page_layer layers[max_page_layers];
};

// Where the page p that layer y of l draws lands: the matrix from p's own
// space to the space l's layers are drawn in (the output page's upright
// space, or with l->in_page the background page's), its form's /Matrix
// first, then y's (which the drawing writes before the form's own).  The
// one answer to "where does this page land" for the links, the
// destinations and the placement of stamps.
void layer_placement(const page_layout* l, const page_layer* y, const page_entry* p,
                     double m[6]);

// Plans the output page where background page bgp (index bi) and foreground
// page fgp (index fi) meet; either may be null.  The size is the
// background's (else the foreground's); the foreground is fitted to it
// under `fit` (a foreground alone needs none), its size first multiplied by
// fg_unit (the foreground's /UserUnit over the background's; 1 for none);
// mode 1 puts the foreground under the background.  With in_page the
// matrices m are in the background page's own user space (document mode:
// the page's content stays as it is, drawn in that space); else in the
// output page's upright space.
void plan_page(const page_entry* bgp, int64_t bi, const page_entry* fgp, int64_t fi, int mode,
               float opacity, int32_t fit, double fg_unit, bool in_page, page_layout* out);

// Adds to l the layer of the job's text or image stamp: over the pages, or
// under the background with the foreground when mode is 1, as document mode
// draws it.
void plan_add_stamps(page_layout* l, int mode);

// Appends the lines that draw the form layers of l, each
// "q [/GSovl gs ]s 0 0 s tx ty cm /Name Do Q" (the new document's content);
// a layer_stamps layer draws nothing here.
void draw_layers(buf* out, const page_layout* l);

// The same for the one layer y.
void draw_layer(buf* out, const page_layer* y);

// Appends "q [/gs gs ]a b c d e f cm /Name Do Q" for layer y: its matrix m,
// its opacity through the ExtGState gs when it is translucent.
void draw_layer_matrix(buf* out, const page_layer* y, const char* gs);

// ---- the output file (writer.cpp) ----

// The object numbers of the output file, handed out in this order by one
// counter: the catalog (1), the page tree (2), the page objects, their
// content streams, the background forms, the foreground forms, the objects
// copied from the background, those copied from the foreground; then what
// the job keeps besides the pages (none of it in a job that keeps nothing
// more): the objects copied for it from the background and from the
// foreground (annotation appearances, metadata, optional content), the link
// annotations, the outline and the document information.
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
    int64_t layer_first;    // the text and image stamp's objects (layers_count of them); 0: none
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
// Adds to p, after everything it numbers, the n objects of a text or image
// stamp (none: p stays as it is).
void plan_layer_numbers(number_plan* p, int64_t n);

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
    const page_layout* layouts;  // output page i planned once: layouts[i], its size and layers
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
    const annot_plan* bg_annots;  // the used pages' annotations drawn, by form (kept_annots.h)
    const annot_plan* fg_annots;
    const link_plan* bg_links;    // the used pages' links, by form (kept_links.h)
    const link_plan* fg_links;
    const int64_t* bg_first_out;  // page p: the first output page that shows it, or -1
    const int64_t* fg_first_out;
    const outline_plan* outline;  // the background's outline, when it has items
    const kept_info* info;        // the background's document information (job/kept_info.h)
    const buf* optional_content;  // the catalog's " /OCProperties <<...>>", when it has one
    layer_stamp* layers;  // the text or image stamp and the placement options; null: none
    const double* fg_unit;  // with layers: output page i's foreground /UserUnit over its
                            // background's, fg_unit[i]; null: 1
    // The background's protection, kept: null/-1 for an output without it.
    const doc_crypt* crypt;       // its key and methods: everything written is encrypted
    const buf* encrypt_text;      // its /Encrypt dictionary's text, written as it is
    int64_t encrypt_num;          // the object that holds it (the last number)
};

// ---- optional content (optional.cpp) ----

// Adds to the copy lists bm (the background's) and fm (the foreground's)
// the objects that the output's /OCProperties names: what the background's
// /OCProperties refers to (its groups, configurations and what they reach
// once the lists are expanded) and the foreground's groups.  A group that
// the lists hold already (the pages' resources name it) stays where it is,
// so that both refer to one copy.  0, or -1 when memory ran short.
int collect_optional_content(doc* bg, doc* fg, renumber_map* bm, renumber_map* fm);

// Appends to out the catalog entry " /OCProperties <<...>>" of a new
// document, its references renumbered through bm and fm once they are
// numbered: the background's /OCProperties with its entries as they are,
// the foreground's groups added to /OCGs, and to its default
// configuration: to /OFF those the foreground's default configuration
// turns off (to /ON those it leaves on, when the background's /BaseState
// is /OFF), and to /Order the foreground's /Order (after the background's
// groups when it has none).  Nothing when the background has no
// /OCProperties and the foreground no groups.  0, or -1 when memory ran
// short.
int put_optional_content(doc* bg, doc* fg, const renumber_map* bm, const renumber_map* fm,
                         buf* out);

// ---- the object writer (objwriter.cpp) ----

// A writer that hands out object numbers as it writes and can keep an
// input's numbers: every object is written with the number the caller gives
// (a kept one, or one from obj_writer_num), and the cross-reference data at
// the end covers exactly the numbers written.  With compress the objects
// that are no streams gather into object streams (numbered from the same
// counter when they are written) and the cross-reference data is a stream;
// otherwise a classic table.  An increment (base > 0) is appended to the
// bytes of an earlier file: its table lists only the objects written, and
// its trailer names the earlier section with /Prev.  Valid when zeroed;
// obj_writer_free releases it.
struct obj_writer {
    obj_out o;           // the bytes gathered and where each object starts
    obj_pack pack;       // compressed output: the object streams
    out_file* file;      // where the bytes go; null: they stay in o.b (memory); not owned
    int64_t* offsets;    // offsets[num]: where object num starts; -1: not written; owned
    int64_t* where;      // where[num]: its place in an object stream, -1: none; owned
    int64_t cap;         // entries in offsets and where
    int64_t next_num;    // the next number obj_writer_num hands out
    int32_t compress;    // 1: object streams (set by obj_writer_begin)
    int32_t xref_stream; // 1: the cross-reference data is a stream (set with compress by
                         // obj_writer_begin; an increment sets it as its file's last is)
    int32_t keep_gens;   // 1: the references of the values written keep their generations
    int32_t write_failed;  // 1 once the file refused bytes
    // An encrypted output (obj_writer_encrypt): every object written is
    // encrypted with crypt's file key as it leaves o.b, but for what the
    // writer is told is stored so already.
    const doc_crypt* crypt;  // the key and methods; null: the output is not encrypted
    uint64_t sealed_to;      // o.b's bytes before this are encrypted (or need none)
    int64_t sealed_count;    // strings and streams encrypted, for their IVs
    val_arena seal_values;   // values read back while encrypting
};
void obj_writer_free(obj_writer* w);

// A new document's encryption (writer.cpp): the objects gathered in its
// obj_out are encrypted with crypt's file key (each with its number,
// generation 0; in object streams the stream only) before they go to the
// file.  Valid when zeroed (nothing is encrypted); obj_seal_free releases it.
struct obj_seal {
    const doc_crypt* crypt;  // the background's key and methods; null: nothing is encrypted
    int64_t cap;             // entries in the obj_out's offsets
    uint64_t sealed_to;      // the obj_out's bytes before this are encrypted (or need none)
    int64_t count;           // strings and streams encrypted, for their IVs
    val_arena values;        // values read back while encrypting
};
// Encrypts what o->b gathered since the last call (nothing while an object
// gathers for an object stream).  Fails o->b when an object cannot be read
// back.
void obj_seal_pending(obj_seal* s, obj_out* o);
void obj_seal_free(obj_seal* s);

// Makes the rest of w's output encrypted with c (the background's crypt):
// the strings and streams of each object written from here on are
// encrypted with its number (generation 0), in object streams the stream
// only, the cross-reference stream never.  The bytes in w->o.b so far are
// left as they are.
void obj_writer_encrypt(obj_writer* w, const doc_crypt* c);
// Writes stream object num of d, kept from d with its number: its data as
// stored (encrypted with d's key, as the output's is, or plain), its
// dictionary's strings encrypted again.  For an output that is not
// encrypted this is obj_writer_stream of the plain data.
void obj_writer_kept_stream(obj_writer* w, const doc* d, int64_t num, const pdf_obj* o);
// Writes object num of d (no stream), kept with its number: when w's
// output is encrypted with d's key and the object's key does not change
// (it is no part of an object stream in d or in the output, and its
// generation is 0 or the revision is 5 or 6), its strings as stored,
// neither decrypted nor encrypted again (AES strings keep their IV); else
// as obj_writer_val.
void obj_writer_kept_val(obj_writer* w, const doc* d, int64_t num, const pdf_obj* o);
// Writes object num from its value text, never encrypted and never in an
// object stream (the /Encrypt dictionary).
void obj_writer_plain_text(obj_writer* w, int64_t num, const uint8_t* text, int64_t len);

// Starts a writer whose new numbers begin at first_num, writing the header
// text (null: none, for an increment) at file offset base.  0, or -1 when
// memory ran short.
int obj_writer_begin(obj_writer* w, out_file* file, int32_t compress, int64_t first_num,
                     int64_t base, const char* header);
// A new object number; -1 when memory ran short.
int64_t obj_writer_num(obj_writer* w);
// A run of n new numbers, the first returned; -1 when memory ran short.
int64_t obj_writer_nums(obj_writer* w, int64_t n);
// Makes room for the objects the import layer writes straight into w->o
// (forms, copies): their numbers must come from w.  0, or -1.
int obj_writer_room(obj_writer* w);
// Writes object num, a value that is no stream (refs mapped through map
// when given, see val_write).
void obj_writer_val(obj_writer* w, int64_t num, const pdf_val* v, const num_index* map = nullptr);
// Writes object num from its value text (no header, no endobj).
void obj_writer_text(obj_writer* w, int64_t num, const uint8_t* text, int64_t len);
// Writes stream object num: the entries of dict (its /Length, /Filter and
// /DecodeParms replaced when filter_text is given: that text then follows
// the entries, " /Filter /FlateDecode"), a /Length of len, and data[0, len).
void obj_writer_stream(obj_writer* w, int64_t num, const pdf_val* dict, const uint8_t* data,
                       int64_t len, const char* filter_text = nullptr,
                       const num_index* map = nullptr);
// Writes stream object num from its whole dictionary text (its /Length
// included) and its data, as made by the import layer's text and images.
void obj_writer_stream_text(obj_writer* w, int64_t num, const uint8_t* dict, int64_t dict_len,
                            const uint8_t* data, int64_t len);
// Sends what is gathered on to the file (all of it when all); 0, or -1 when
// a write failed.
int obj_writer_drain(obj_writer* w, bool all);
// Ends the file: the last object stream, the cross-reference section and the
// trailer, whose entries other than /Size (and /Prev, /Index, /W) are
// trailer_keys (PDF text of entries: " /Root 1 0 R /ID [...]"); prev >= 0 is
// the earlier section of an increment.  0, or -1 when a write failed
// (memory shows in w->o.b.failed).
int obj_writer_finish(obj_writer* w, const char* trailer_keys, int64_t prev);

// ---- document mode (document.cpp) ----

// The plan of a job of document mode: made by plan_document, written by
// write_document, released by doc_plan_free (safe on null).
struct doc_plan;
void doc_plan_free(doc_plan* p);

// Plans a job of document mode (jd->document) over the loaded inputs, whose
// pages' rotations are set: the background pages bg_sel[0, nb) get the
// foreground pages paired with them (fg_sel[0, nf), as the job pairs them),
// merge pages past the last are added; the foreground's forms, what the
// background reaches, and the refusals of an increment.  workers: threads
// besides the caller's that it may use (0: none); the output is the same
// bytes whatever their number.  The documents, the selections and the
// names must stay until the plan is released.  *out is set (the caller
// releases it, also after a failure).
job_step plan_document(const job_desc* jd, doc* bg, doc* fg, const int64_t* bg_sel, int64_t nb,
                       const int64_t* fg_sel, int64_t nf, const char* const names[2],
                       int32_t workers, doc_plan** out, job_result* r);

// Writes the output that p plans: to file (open; out_commit is the
// caller's), or, when file is null, into *bytes (which it replaces).  name
// is how messages call the output.
job_step write_document(doc_plan* p, out_file* file, const char* name, buf* bytes,
                        job_result* r);

// Writes the whole new document that plan describes: to file (open;
// out_commit is the caller's), or, when file is null, into *bytes (which it
// replaces).  name is how messages call the output.
job_step write_output(const job_plan* plan, out_file* file, const char* name, buf* bytes,
                      job_result* r);

}  // namespace vellix

#endif
