// The object model: PDF text read as tokens (reader/token.h), objects
// fetched by number as parsed values (each read once and kept), the raw
// bytes of streams, and the values written back as PDF text.  Every string
// and every stream of a fetched object passes through obj_fetch, the one
// place where the document's crypt (doc::crypt) will apply.
#ifndef VELLIX_READER_MODEL_H
#define VELLIX_READER_MODEL_H

#include <cstdint>

#include "reader/doc.h"
#include "reader/token.h"
#include "support/buf.h"

namespace vellix {

// ---- content ----

// The q/Q balance of content text t[0, len): *net is the count of q less
// the count of Q, *low the lowest running count reached (0 or below).  The
// operators count only as tokens: not inside strings, comments or the data
// of inline images (BI ... ID data EI).
void content_balance(const uint8_t* t, int64_t len, int64_t* net, int64_t* low);

// ---- values ----

// The kinds of value.  A zeroed value is null.
enum val_kind : int32_t {
    val_null = 0,
    val_bool,    // num is 0 or 1
    val_int,     // num; text is as written
    val_real,    // real; text is as written
    val_string,  // bytes[0, len): the string's bytes, escapes undone; hex 1 when written <...>
    val_name,    // bytes[0, len): the name decoded ('/A#42' is "AB"), without '/'
    val_array,   // items[0, count)
    val_dict,    // pairs[0, count): the entries in their order, keys unique (the first kept)
    val_ref,     // num: the object number; gen: its generation
};

struct val_pair;

// A parsed value.  Valid when zeroed (null).  What it points to lives in the
// document's value arena (doc::values), or in the file's bytes for text.
// The unions hold what the kind uses; 40 bytes, as a document holds many.
struct pdf_val {
    int32_t kind;          // a val_kind
    int32_t hex;           // val_string: 1 when written as a hex string
    int64_t num;           // val_bool (0 or 1), val_int, val_ref (the object number);
                           // val_string: the bytes at stored
    union {
        double real;       // val_real
        int64_t gen;       // val_ref: the generation
        const uint8_t* stored;  // val_string decrypted when fetched: its bytes as the file
                                // stores them (encrypted); null for any other string
    };
    union {
        const uint8_t* bytes;  // val_string, val_name: the decoded bytes; val_int, val_real:
                               // the number's text
        pdf_val* items;        // val_array
        val_pair* pairs;       // val_dict
    };
    union {
        int64_t len;       // bytes at bytes
        int64_t count;     // items or pairs
    };
};

// One entry of a dictionary.
struct val_pair {
    pdf_val key;  // a val_name
    pdf_val val;
};

// (val_arena, the values' storage, is declared in reader/vec.h.)
// n bytes, 8-aligned (zeroed unless zero is false), valid until
// val_arena_free; null when memory is short.
void* val_alloc(val_arena* a, uint64_t n, bool zero = true);
// Releases every block; a is then zeroed.
void val_arena_free(val_arena* a);

// Parses the value at pos of t[0, end) into *out, its arrays, dictionaries
// and strings allocated in a (strings and names with '#' escapes decoded
// into it; other names and numbers' text point into t, which must outlive
// the value).  A reference "N G R" is one value.
// Returns the position after the value, or -1 when none starts there (out
// is then null).  A token that is no value inside an array or a dictionary,
// and a value where a dictionary's key must be, are stepped over; the
// keywords that end an object (endobj, stream, obj, xref ...) end it there,
// what was read before staying.  Nesting deeper than max_val_depth gives null for
// the deeper values.
constexpr int max_val_depth = 256;
int64_t parse_val(const uint8_t* t, int64_t pos, int64_t end, val_arena* a, pdf_val* out);

// The value of /key in dictionary dict (the name compared decoded); null
// (nullptr) when dict is no dictionary or has no such key.
const pdf_val* val_get(const pdf_val* dict, const char* key);
// 1 when v is the name /name.
bool val_is_name(const pdf_val* v, const char* name);
// The number of v (an int or a real); 0 with *ok 0 when it is none.
double val_number(const pdf_val* v, int* ok);

// ---- fetching objects ----

// One object of the document, fetched.
struct pdf_obj {
    int32_t state;      // 0: not read yet; 1: read; 2: missing (no object, or no value);
                        // 3, inside obj_fetch only: being read by a thread
    int32_t is_stream;  // 1 when the value is a stream's dictionary
    pdf_val v;          // the value (a stream's dictionary); its strings decrypted when the
                        // document has a crypt
    const uint8_t* data;  // a stream's data as stored in the file (filters not undone, and
                          // still encrypted when crypt_method says so)
    int64_t data_len;     // bytes at data; 0 when the stream's end was not found
    int32_t data_lost;    // 1 when the stream's data could not be found
    int32_t crypt_method; // the crypt_method (reader/security.h) that encrypts data;
                          // cm_identity (0) when it is stored plain
};

// The document's crypt (reader/security.h): how strings and streams are
// decrypted as they are fetched.  obj_fetch decrypts strings at once, with
// the object's number and generation; stream data is decrypted where it is
// read (obj_stream_decode, obj_stream_plain), so that data that is only
// copied is never decrypted.
struct doc_crypt;

// Object num of d, parsed once and kept in d->fetched (allocated on the
// first call): its value and, for a stream, its raw data.  Every string and
// stream of the document that the model hands out comes through here.  Null
// when num is out of range or memory ran short (d->oom is then set); an
// object that is missing gives a record in state 2 (whose value is null).
// Safe on several threads at once (each object is read by one thread, the
// others waiting for it; the value arena grows under d's fetch lock); d is
// const because only the kept values change.
const pdf_obj* obj_fetch(const doc* d, int64_t num);

// obj_fetch, but for an object that this call reads, its value is parsed
// into d->fetch_vals[arena] without the fetch lock: a thread of a group that
// fetch at once, each with an arena of its own that no other thread uses
// meanwhile (nor obj_fetch_many).  As obj_fetch for an arena outside
// [0, doc_fetch_arenas).
const pdf_obj* obj_fetch_arena(doc* d, int64_t num, int32_t arena);

// Fetches objects nums[0, n) of d, as obj_fetch would one after another,
// on up to `threads` threads beside the caller's (at most
// max_fetch_threads; an encrypted document's on the caller's alone): their
// values are parsed at once and belong to d, as obj_fetch's.  Other threads
// may fetch from d meanwhile, but not through another obj_fetch_many.  0,
// or -1 when memory ran short (d->oom is then set; the objects that could
// not be kept are left to obj_fetch).
int obj_fetch_many(doc* d, const int64_t* nums, int64_t n, int32_t threads);
constexpr int32_t max_fetch_threads = 16;

// The value that v stands for: v itself, or for a reference the value of
// the object it names (through at most 8 references); a null value when it
// names none.  Never null.  As obj_fetch for threads.
const pdf_val* val_resolve(const doc* d, const pdf_val* v);

// The catalog the page tree was found from (doc::catalog_num), fetched: its
// value; a null value when d has none, or it is missing.  Never null.  As
// obj_fetch for threads.
const pdf_val* catalog_val(const doc* d);

// The stream data of a fetched object decoded through its /Filter chain,
// appended to out (whose length never passes limit).  Returns dec_ok with the
// bytes appended, dec_none when the stream has no filter (out unchanged: use
// o->data), or a decode failure.
// The data of an encrypted stream is decrypted first (dec_none is then never
// returned: the plain bytes are appended).  Safe on several threads at once
// for objects already fetched.
int obj_stream_decode(doc* d, const pdf_obj* o, buf* out, uint64_t limit);

// Stream object num of d decoded as obj_stream_decode decodes it once
// obj_fetch has read it, without fetching it: it reads d's entries and
// bytes only, so it is safe on any thread while others fetch objects.  Its
// dictionary is parsed into vals (the caller's, reused from call to call)
// to see that obj_fetch would read a stream.  For a document without crypt
// only.  The decode's result with the bytes appended to out; dec_none with
// the stored data in *data, *data_len; 1 when num is no stream (obj_fetch
// would give none).
int obj_stream_decode_unfetched(const doc* d, int64_t num, val_arena* vals, buf* out,
                                uint64_t limit, const uint8_t** data, int64_t* data_len);

// The stream data of a fetched object with its encryption undone (filters
// not undone), appended to out: o->data itself when it is stored plain.
// 0, or -1 when it cannot be decrypted or memory ran short.
int obj_stream_plain(const doc* d, const pdf_obj* o, buf* out);

// The trailer of d's last cross-reference section: the dictionary after
// "trailer" for a table, the stream's dictionary for a cross-reference
// stream (found from the last "startxref"; else from the last "trailer"
// keyword).  *out null when none is found.  *xref_at receives the offset the
// last startxref names (-1 when none); *is_stream 1 when that section is a
// cross-reference stream.
void doc_trailer(doc* d, pdf_val* out, int64_t* xref_at, int32_t* is_stream);

// 1 when d's cross-reference data can be used as it is written: from the
// last startxref, every section (tables and streams, through /Prev and
// /XRefStm) reads, and each object it lists in the file is there, at the
// offset it gives, and is the definition the reader took.  0 when the reader
// had to find objects by scanning that the data misplace, or when a section
// does not read.  *gen_nonzero is set to 1 when an object in use has a
// generation other than 0.
int doc_xref_sound(doc* d, int32_t* gen_nonzero);

// ---- writing values ----

// Appends the PDF text of v to out: names and strings encoded again
// (strings as they were written, literal or hex), numbers as their text,
// references as "N 0 R" with N mapped through map when given (map null:
// numbers kept; an object number the map does not hold is written null;
// '0 0 R', which names no object, is written null).
// With keep_gen (map null) references keep their generation: "N G R", as
// an increment over the file writes them.
void val_write(buf* out, const pdf_val* v, const num_index* map = nullptr, bool keep_gen = false);
// Appends "/name" encoded (a byte outside the regular characters as #xx).
void name_write(buf* out, const uint8_t* bytes, int64_t len);

}  // namespace vellix

#endif
