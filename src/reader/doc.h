// The document reader: one input PDF file loaded into a `doc`, its object
// table of byte offsets, its page list, and the scanning primitives that every
// later step uses on the raw bytes.
#ifndef VELLIX_READER_DOC_H
#define VELLIX_READER_DOC_H

#include <cstdint>

namespace vellix {

// Limits the reader enforces.
constexpr int64_t max_obj_num = 8388607;  // larger object numbers are dropped

// One definition of an indirect object.  Positions are offsets into the
// document's data; -1 means none.
struct obj_entry {
    int64_t num;          // object number, > 0
    int64_t gen;          // generation as written; 0 for an object-stream object
    int64_t start;        // first digit of the header; -1 in an object stream
    int64_t dict_start;   // the "<" that opens the dictionary right after "obj"; -1 when none
    int64_t stream_kw;    // the "stream" keyword after the dictionary; -1 when no stream
    int64_t data_start;   // first byte of stream data; -1 when no stream
    int64_t data_end;     // one past the last byte of stream data; -1 when unknown
    int64_t endobj_pos;   // the "endobj" keyword; -1 when none
    int32_t is_stream;    // 1 when the dictionary is followed by "stream"
    int32_t in_objstm;    // 1 when the text lies in a decoded object stream
    const uint8_t* objstm_data;  // the object's text in an arena block; not owned
    int64_t objstm_len;          // bytes of that text
};

// One page of the document.
struct page_entry {
    int64_t num;               // object number of the page object
    int64_t parent_num;        // the /Pages node that listed it; -1 when the root is the page
    int64_t inherited_rotate;  // rotation inherited from the ancestors, 0..359
    double box_x, box_y;       // lower-left corner of the page box
    double box_w, box_h;       // size of the page box, both > 0
    int64_t rotate;            // effective rotation, set by the job
};

struct objvec {
    obj_entry* items;  // owned
    int32_t count;
    int32_t cap;
};

struct pagevec {
    page_entry* items;  // owned
    int32_t count;
    int32_t cap;
};

// Heap blocks owned by a document (decoded object streams).
struct arena {
    void** blocks;  // owned list of owned blocks
    int32_t count;
    int32_t cap;
};

// Maps an object number to the table index of its first entry.  Open
// addressing over a power-of-two table of slots; valid when zeroed (empty).
// When the keys are dense (object numbers mostly are) the index is a plain
// array indexed by the key instead: `dense` is then its length.
struct num_index {
    int64_t* keys;   // owned; slot keys (null in a dense index)
    int32_t* vals;   // owned; slot values, -1 = empty slot
    uint64_t mask;   // slot count - 1; 0 when there are no slots
    uint64_t dense;  // a dense index's length (keys 0 .. dense - 1); else 0
};

// One loaded input file.  Valid when zeroed.
struct doc {
    uint8_t* data;     // the whole file; owned
    int64_t len;       // bytes in data
    int64_t root_num;  // object named by /Root; -1 when none
    int32_t encrypted; // 1 once a trailer names /Encrypt
    objvec objs;       // during loading every definition; afterwards one per number
    vellix::arena arena;  // decoded object streams
    pagevec pages;     // pages in document order
    int64_t max_num;   // largest object number in the final table
    num_index index;   // object number -> first index in objs, for the final table
    int32_t oom;       // 1 once an allocation failed in a way that loses objects
};

// Loads path into d (whose previous contents are overwritten, not released).
// Returns 0 on success; -1 on failure with the error text set, and d then
// owns nothing.
int doc_load(const char* path, doc* d);

// Loads a document from bytes already in memory.  Takes ownership of data
// (len > 0 bytes, from malloc) whatever the result; `name` stands for the
// path in messages.  Results as doc_load.
int doc_load_bytes(uint8_t* data, int64_t len, const char* name, doc* d);

// Releases all that d owns and zeroes it.  Safe on a zeroed or released record.
void doc_free(doc* d);

// Allocates size bytes owned by the arena; null when memory is short (nothing
// is then kept).
void* arena_alloc(arena* a, uint64_t size);

// Hands an existing heap block over to the arena; -1 (block released) when
// the list could not grow.
int arena_adopt(arena* a, void* block);

// Append a copy of e; return 0, or -1 when the list could not grow (the list
// then keeps its earlier contents).
int objvec_push(objvec* v, const obj_entry* e);
int pagevec_push(pagevec* v, const page_entry* e);

// Index building and lookup.  idx_put keeps the first value given for a key.
// idx_init reserves room for n keys; returns -1 when memory is short.  With
// max_key given (every key to come lies in 0 .. max_key) and not much larger
// than n, the index is dense.
int idx_init(num_index* x, uint64_t n, int64_t max_key = -1);
void idx_put(num_index* x, int64_t key, int32_t val);
// Sets key -> val, replacing an earlier value.
void idx_set(num_index* x, int64_t key, int32_t val);
int32_t idx_get(const num_index* x, int64_t key);  // -1 when absent
void idx_free(num_index* x);
// Builds x over the entries of v: num -> index of its first entry.
int idx_build_objs(num_index* x, const objvec* v);

// The first entry of the final table with this number, or null.
const obj_entry* doc_find(const doc* d, int64_t num);

// ---- Lexical primitives (lex.cpp).  None reads at or past its bound. ----

// First position p in [pos, end) that is not PDF whitespace; end when none.
int64_t skip_ws(const uint8_t* data, int64_t pos, int64_t end);
// First position >= max(start, 0) where kw occurs with a keyword boundary; -1.
int64_t find_kw(const uint8_t* data, int64_t len, int64_t start, const char* kw);
// 1 when kw occurs at exactly pos with a keyword boundary, else 0.
int kw_at(const uint8_t* data, int64_t pos, int64_t len, const char* kw);
// Position of the '/' of the first "/name" with a name boundary at or after
// start, ending within min(len, bound); -1 when none.
int64_t find_name(const uint8_t* data, int64_t len, int64_t start, int64_t bound,
                  const char* name);
// Position of the '/' of the first "/Type" at dictionary depth 0 or 1 counted
// from start, outside comments and strings; -1 when none or when the scan
// runs into the bound inside a comment or string.
int64_t find_name_top(const uint8_t* data, int64_t len, int64_t start, int64_t bound);

// A scan for keys of one dictionary: yields "/name" at depth exactly 1,
// counted from where the scan began, skipping comments and strings.  The
// scan can be resumed after a rejected value; the depth it reached carries on.
struct key_scan {
    int64_t pos;    // next byte to look at
    int64_t depth;  // dictionary depth at pos
};
// Next occurrence of "/name" at depth 1 in [sc->pos, min(len, bound)); the
// position of its '/', with sc moved past the name; -1 when none (or the scan
// ran into the bound inside a comment or string).
int64_t find_key(const uint8_t* data, int64_t len, int64_t bound, key_scan* sc,
                 const char* name);

// The integer at or after *pos (PDF whitespace skipped, optional '-'); *pos is
// moved past its digits.  -1 on failure with *pos unchanged; a digit run too
// long for 64 bits also fails.
int64_t parse_int_at(const uint8_t* data, int64_t end, int64_t* pos);
// The next integer of a list, or -1; *pos always advances so that a loop over
// a list of numbers makes progress.
int64_t read_int_adv(const uint8_t* data, int64_t end, int64_t* pos);
// Position just past the run of digits at pos (pos itself when none).
int64_t skip_digits(const uint8_t* data, int64_t pos, int64_t end);
// Position of the "stream" keyword that follows, after PDF whitespace, the
// dictionary that starts at pos; -1 when the dictionary does not close or the
// keyword is not there.
int64_t dict_stream_kw(const uint8_t* data, int64_t len, int64_t pos);
// As dict_end_at, but reading the dictionary as PDF tokens: comments, hex
// strings ("<ab>" followed by ">>" is a string, then the close) and literal
// strings are stepped over.  Text on which the two disagree is not copied
// into the output, whose readers may use either reading.
int64_t dict_end_tokens(const uint8_t* data, int64_t len, int64_t pos);
// Position one past the ">>" that closes the dictionary starting with the
// "<<" at pos; -1 when it does not close within len.
int64_t dict_end_at(const uint8_t* data, int64_t len, int64_t pos);
// A fresh NUL-terminated copy of the dictionary from the "<<" at pos through
// its matching ">>"; null on failure.  The caller frees it; *out_len (when
// given) receives its length.
char* dict_text_at(const uint8_t* data, int64_t len, int64_t pos, int64_t* out_len = nullptr);

// ---- Reading phases (one file each). ----

// Sets d->root_num and d->encrypted from the trailers.
void read_trailer(doc* d);
// Fills d->objs with every object header found, settles stream extents and
// prunes what lies inside stream data.
void discover_objects(doc* d);
// Reads the /Length entry of the dictionary text in [from, end): a number or
// an array goes to *direct, an indirect reference to *ref; both -1 otherwise.
// When given, [*value_start, *value_end) receives the span of the value that
// was taken (the number, the whole array, or the whole "N G R"); -1 when none.
void parse_length(const uint8_t* data, int64_t len, int64_t from, int64_t end, int64_t* direct,
                  int64_t* ref, int64_t* value_start = nullptr, int64_t* value_end = nullptr);
// The integer value of the direct object whose header starts at t->start
// ('8 0 obj 120 endobj' gives 120); -1 when there is none.
int64_t read_obj_int(const uint8_t* data, int64_t len, const obj_entry* t);
// Range comparison of the pruning sort, by first byte.
int sx_rng_cmp(const void* a, const void* b);
// True when e is a stream whose dictionary names /ObjStm.
bool is_objstm(const doc* d, const obj_entry* e);
// Appends one entry for each object kept in an object stream.
void expand_object_streams(doc* d);
// Keeps one definition per object number; fails with the messages of an
// empty or encrypted file.  Returns 0 or -1.
int finalise_table(doc* d, const char* path);
// The page tree root of d, or -1 with the error text set.
int64_t find_page_tree_root(doc* d);
// Fills d->pages from the tree at root; 0 or -1 with the error text set.
int load_pages(doc* d, int64_t root);

// Walks the page tree at node: >0 pages in the list, 0 no usable /Kids, -1
// broken tree, -2 an inline dictionary in the root's /Kids, -3 out of memory.
int64_t resolve_pages(doc* d, int64_t node, uint8_t* visited);

// ---- Object attributes (attrs.cpp). ----

// The dictionary window of e: [*s, *w) in *text.  0 when e has none.
int obj_window(const doc* d, const obj_entry* e, const uint8_t** text, int64_t* s, int64_t* w);
// 1 for /Type /Page, 2 for /Type /Pages, 0 otherwise.
int obj_type(const doc* d, const obj_entry* e);
// The object's own /CropBox, else /MediaBox: 1 with the box written, else 0.
int obj_box(const doc* d, const obj_entry* e, double* x, double* y, double* w, double* h);
// The object's own /Rotate: the value as written when >= 0; a negative
// multiple of 90 normalised into 0..359; -1 when absent or unusable.
int64_t obj_rotate_own(const doc* d, const obj_entry* e);

}  // namespace vellix

#endif
