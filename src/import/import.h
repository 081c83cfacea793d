// Page import: a page's resources, the objects they reach, their renumbering
// into the output, the Form XObject that stands for a page, and the copies of
// the reached objects.
#ifndef VELLIX_IMPORT_IMPORT_H
#define VELLIX_IMPORT_IMPORT_H

#include <cstdint>

#include "reader/dests.h"
#include "reader/doc.h"
#include "reader/view.h"
#include "support/buf.h"

namespace vellix {

// A growable list of object numbers.  Valid when zeroed.
struct numvec {
    int64_t* items;  // owned
    int64_t count;   // numbers held
    int64_t cap;     // room allocated
};
int numvec_push(numvec* v, int64_t num);  // 0, or -1 when memory is short
void numvec_free(numvec* v);

// The objects one document contributes to the output: the collected list
// (each number once, in the order found) and where each one's new number
// comes from.  The list may be numbered in two runs: the entries collected
// for the pages' resources from first_new, those collected after them (for
// what the job keeps besides the pages: annotation appearances, metadata)
// from late_new, so that adding the latter leaves every other number as it
// was.  Valid when zeroed (nothing collected, one run).
struct renumber_map {
    numvec old_nums;    // the collected list
    num_index pos;      // old number -> its index in old_nums
    int64_t first_new;  // the new number of old_nums.items[0]; the rest follow
    int64_t early;      // entries numbered from first_new when late_new is set
    int64_t late_new;   // the new number of old_nums.items[early]; 0: one run
};
void renumber_free(renumber_map* m);
// The new number of `old`, or -1 when it was not collected.
int64_t renumber_get(const renumber_map* m, int64_t old);
// The new number of the k-th collected entry.
int64_t renumber_at(const renumber_map* m, int64_t k);

// ---- references (refs.cpp) ----

// Stores the object numbers of the references in t[0, len) in order, at most
// cap of them; returns how many.
int64_t collect_text_refs(const uint8_t* t, int64_t len, int64_t* out, int64_t cap);

// Adds num to the end of m's collected list unless m holds it; 0, or -1 when
// memory ran short.
int renumber_add(renumber_map* m, int64_t num);

// Adds the references of t[0, len) that m does not hold yet to the end of its
// collected list, in order.  0, or -1 when memory ran short.
int collect_refs_new(const uint8_t* t, int64_t len, renumber_map* m);

// Extends the collected list of m, breadth first, with everything its objects
// from the from-th on refer to (a stream's dictionary, never its data), until
// nothing new is found.  0, or -1 when memory ran short.
int collect_resources(const doc* d, renumber_map* m, int64_t from = 0);

// Appends t[0, len) to out with every reference to a collected object
// rewritten as "NEW 0 R"; everything else is copied byte for byte, except
// text that looks like an object header ("12 0 obj"), which a reader that
// finds objects by scanning would take for one: inside a literal string its
// keyword is written "ob\152" (the same string), elsewhere (a comment, a hex
// string) it is left out.
void remap_append(buf* out, const uint8_t* t, int64_t len, const renumber_map* m);

// ---- writing objects (write.cpp) ----

// Object streams, for compressed output: the objects that are not streams
// gather here and go to the file as Flate-compressed object streams of up
// to pack_max_objects objects (or about pack_max_bytes), numbered from
// first_num on, after every planned object.  Valid when zeroed, but for
// first_num and where, which the writer sets.
constexpr int32_t pack_max_objects = 200;
constexpr uint64_t pack_max_bytes = 1 << 20;
struct obj_pack {
    buf text;                          // the gathered objects, one after another
    buf scratch;                       // the stream being made
    buf packed;                        // and compressed
    deflater z;                        // the compressor, kept from stream to stream
    int64_t nums[pack_max_objects];    // the gathered objects' numbers
    uint64_t starts[pack_max_objects]; // where each begins in text
    int32_t count;                     // objects gathered
    int64_t first_num;                 // the number of the first object stream
    int64_t streams;                   // object streams written so far
    int64_t* stream_offsets;           // where each begins in the file; owned
    int64_t stream_cap;                // room in stream_offsets
    int64_t* where;  // where[num]: (stream - first_num) * 65536 + index for an object in a
                     // stream, -1 for others; not owned, one entry per planned number
    int32_t failed;  // 1 when a stream could not be made (memory)
    int64_t* take_num;  // when set, each object stream takes its number from *take_num
                        // (advanced), where[num] is then stream number * 65536 + index, and
                        // first_num plays no part; not owned
};
void obj_pack_free(obj_pack* p);

struct obj_seal;

// Where the output's objects go: their bytes gather in b, which the job
// sends to the file in large pieces and then starts again, and where each
// object begins in the file is recorded.  Valid when zeroed (offsets must be
// set before the first object).
struct obj_out {
    buf b;             // bytes not yet sent to the file
    int64_t base;      // the file offset of b's first byte: the bytes sent before
    int64_t* offsets;  // offsets[num]: where object num begins; -1 while not written; not owned
    obj_pack* pack;    // where objects begun with put_obj_begin go; null: into the file; not owned
    int32_t open;      // 1 while an object begun with put_obj_begin gathers in b for pack
    int64_t open_num;  // its number
    uint64_t open_start;  // where its text begins in b
    obj_seal* seal;       // a new document's encryption (job/job.h): b's objects are encrypted
                          // before they go to the file; null: none; not owned
};

// Appends "NUM 0 obj\n" and records in offsets[num] (for an object stream,
// in the pack) where it starts.
void put_obj_head(obj_out* out, int64_t num);

// Begins object num, which is no stream: its value follows in out->b, then
// put_obj_end.  Without a pack this is put_obj_head.
void put_obj_begin(obj_out* out, int64_t num);
// Ends the object begun last, whose text ends with a line end: appends
// "endobj\n", or with a pack moves the object into it (and when the pack is
// full, writes it into out->b as an object stream).
void put_obj_end(obj_out* out);
// Writes the objects gathered in out->pack, if any, as an object stream.
void pack_flush(obj_out* out);

// The parts of a stream object as put_stream_obj writes them.
struct stream_parts {
    const uint8_t* head;    // the dictionary up to the /Length value (all of it when length < 0)
    int64_t head_len;
    int64_t length;         // the /Length value, written after head; -1 when head states it
    const uint8_t* tail;    // the rest of the dictionary after the value
    int64_t tail_len;
    char before_stream;     // the byte between the dictionary and "stream": '\n' or ' '
    const uint8_t* data;    // the stream data
    int64_t data_len;
    int32_t eol_before_end; // 1: a line feed between the data and "endstream"
};
// Appends a whole stream object: "NUM 0 obj\n", the dictionary, "stream\n",
// the data, "endstream\nendobj\n"; offsets[num] records where it starts.
void put_stream_obj(obj_out* out, int64_t num, const stream_parts* s);

// ---- resources (resources.cpp) ----

// What the resource lookup found at each node it climbed to through
// /Parent, by object number, so that the pages under one node do not search
// it again (a flat page tree lists thousands of pages in one node, after
// whose /Kids the inherited keys may stand).  Valid when zeroed.
struct res_node {
    int64_t num;      // the node's object number
    span res;         // the node's own usable resource dictionary; zeroed when none
    int64_t parent;   // its /Parent, or -1 when it names none that exists
    int32_t has_dict; // 0 when the node has no dictionary: the lookup ends there
};
struct res_memo {
    num_index index;  // node number -> its entry in nodes
    res_node* nodes;  // owned
    int64_t count;    // entries in use
    int64_t cap;      // entries allocated
    int32_t failed;   // 1 once a node's /Parent could not be read for want of memory
};
void res_memo_free(res_memo* m);

// The resource dictionary that applies to the page object e: its own
// /Resources, else the nearest ancestor's through at most 32 /Parent steps.
// A /Resources value that is no usable dictionary (see sound_dict_end) is
// passed over for the parent's.  The text from its "<<" through its ">>", in
// the document's memory; zeroed when there is none.  What is learnt of the
// ancestors is kept in memo (null: nothing is kept); a memo that cannot grow
// only keeps less.  The /Parent of a node is read through the object model;
// when memory runs short there, memo->failed is set (the span is then not
// to be used).
span page_resources_dict_deep(const doc* d, const obj_entry* e, res_memo* memo = nullptr);

// ---- forms (form.cpp) ----

// The bytes of stream e: either its stored data (pointing into the file) or,
// for a stream with filters, its decoded data appended to b (pointing at the
// first appended byte, valid until b next grows).  Null when e is not a
// stream, holds no data or does not decode; b's length is then unchanged.
// When ends is given it tells, for a stream of Flate data alone (no other
// filter, no predictor) that decoded whole, where its final block lies
// (ends->end 0 otherwise).
const uint8_t* decoded_stream(const doc* d, const obj_entry* e, buf* b, int64_t* out_len,
                              deflate_ends* ends = nullptr);

// Decoded content streams kept for reuse: a stream that several pages share
// (a letterhead, a template) is decoded once, not once per page.  A stream
// is kept the second time it is asked for, so streams used once cost no copy.
struct stream_cache_slot {
    const obj_entry* key;  // the stream; null when the slot is empty
    uint8_t* data;         // its decoded bytes once kept; owned
    int64_t len;           // bytes of data
    deflate_ends ends;     // its Flate data's final block (see decoded_stream)
};
constexpr int stream_cache_slots = 256;
constexpr int64_t stream_cache_entry_max = 4 << 20;  // larger streams are not kept
constexpr int64_t stream_cache_budget = 32 << 20;    // bytes kept at most

// The zlib level of the content the job compresses: about what qpdf writes,
// several times faster than zlib's default.
constexpr int compress_level = 1;

// Working storage of the form builder, reused across the pages of a job.
// Valid when zeroed.
struct form_work {
    buf scratch;  // the content being gathered
    buf dict;     // the end of the form's dictionary, its resources
    buf packed;   // the content compressed
    buf framed;   // the content with the annotations' appearances after it
    buf tail;     // the lines that draw those appearances
    res_memo* memo;  // the document's resource lookups; null for none; not owned
    int32_t compress;    // 1: the forms' content is written Flate-compressed
    renumber_map failed; // the content streams that did not decode, each once
    flate_part* parts;   // the streams the content was joined from; owned
    int64_t nparts;      // entries in parts
    int64_t parts_cap;   // room in parts
    int32_t spliceable;  // 1 while every part can be joined as it is stored
    deflater z;          // the compressor of content that cannot be joined as it is
    stream_cache_slot cache[stream_cache_slots];
    int64_t cached;        // bytes held by the cache
    int64_t cache_budget;  // bytes the cache may hold; 0: stream_cache_budget
};
void form_work_free(form_work* w);

// The /Matrix of the form of page pg: its rotation, which turns the page's
// box as viewers show it and puts it back on the positive quadrant.  The
// quarter turns (1 to 3), or 0 for a page drawn upright, whose form has no
// /Matrix (m is then the identity).
int form_matrix(const page_entry* pg, double m[6]);

// One annotation appearance drawn into its page's form, after the page's
// own content.
struct annot_draw {
    int64_t ap_num;  // the appearance stream, a Form XObject of the document
    double m[6];     // the matrix that puts its box, as its own /Matrix turns it, onto the
                     // annotation's /Rect in the page's space
};

// The content of a form: bytes in the work's buffers, in the cache or in the
// file.
struct form_bytes {
    const uint8_t* bytes;  // null when there is none
    int64_t len;
    int64_t first_draw = 0;  // with appearances drawn: the number in the name of the first
                             // (/vlxAnN), which the form's resources must give it
};

// The content of the form of page object e (null: a page without one): its
// content streams decoded and joined in w->scratch (a single stored stream
// is left where it is, in the file or in w's cache), then compressed into
// w->packed when w->compress.  With draws (ndraws > 0) the page's content is
// wrapped in q/Q and followed by the lines that draw each appearance, named
// by a name the page's own resources do not use (the content is then in
// w->framed when it is not compressed).  Valid until w is next used.  0 with
// *out set, or -1 when memory ran short.  Streams that have data but do not
// decode are added to w->failed.
int form_content(const doc* d, const obj_entry* e, const annot_draw* draws, int64_t ndraws,
                 form_work* w, form_bytes* out);

// Appends object num, the Form XObject of page pg (object e, or null) whose
// content c form_content gave for the same draws, to out: its dictionary
// (with the page's resources, looked up through w->memo, and the
// appearances in its /XObject resources under c's names), the content and "endstream", then
// "endobj".  w->dict is its scratch.  0, or -1 when memory ran short.
int put_form_xobject(const doc* d, const obj_entry* e, const page_entry* pg,
                     const renumber_map* m, form_bytes c, const annot_draw* draws,
                     int64_t ndraws, form_work* w, obj_out* out, int64_t num);

// Both in turn: appends object num, the Form XObject that stands for page pg
// (object e, or null when the page has no object), to out: its dictionary,
// the page's content and "endstream", then "endobj"; without draws the form
// is the same as ever.  Returns 0, or -1 when memory ran short (out or the
// work's buffers are then marked failed).
int build_form_xobject(const doc* d, const obj_entry* e, const page_entry* pg,
                       const renumber_map* m, form_work* w, obj_out* out, int64_t num,
                       const annot_draw* draws = nullptr, int64_t ndraws = 0);

// ---- copies (emit.cpp) ----

// Appends object old_num of d to out as object new_num, references
// renumbered through m, and records where it starts.  Appends nothing when d
// has no such object.  scratch is working storage that the caller keeps
// across calls.  add_keys, when given, is text added to the end of a
// stream's dictionary (" /Subtype /Form" for an appearance that lacks it).
void emit_resource_obj(const doc* d, int64_t old_num, int64_t new_num, const renumber_map* m,
                       obj_out* out, buf* scratch, const char* add_keys = nullptr);

}  // namespace vellix

#endif
