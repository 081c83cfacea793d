// The object view: the four lookups of the span reader, the same whatever
// an object's origin (the file or a decoded object stream), so that no other
// layer needs to know where an object came from: an object's text
// (view_obj), its dictionary by one of three rules (obj_dict), a key's value
// in a dictionary's text (key_value) and a reference followed (resolve).
// They serve the readers of text that is copied as it stands, and the
// lenient readings of damaged files that the object model does not make;
// values that are only read come from the object model (reader/model.h).
#ifndef VELLIX_READER_VIEW_H
#define VELLIX_READER_VIEW_H

#include <cstdint>

#include "decode/decode.h"
#include "reader/doc.h"
#include "reader/lex.h"
#include "reader/token.h"
#include "support/buf.h"

namespace vellix {

// A stretch of text: t[pos, end).  Zeroed (t null) is no text.
struct span {
    const uint8_t* t;  // the bytes; null for none
    int64_t pos;       // first byte
    int64_t end;       // one past the last byte that may be read
};

// Where an object's text lies.  In the file it runs from the first digit of
// its header to its "endobj"; in an object stream it is the object's own
// text, without a header.  Positions index t.
struct obj_view {
    const uint8_t* t;  // the file's bytes or the object-stream text; null when the object has none
    int64_t head;      // first byte of the object's text: its header, or 0
    int64_t value;     // first byte of its value: after "N G obj" and whitespace, or 0
    int64_t end;       // end of its text: "endobj" (the end of the file when none), or its length
};

// The view of e, an entry of d.  t is null when the object has no text (an
// object-stream entry without one).
obj_view view_obj(const doc* d, const obj_entry* e);

// What a copy of e writes in place of a value it cannot take (none, or too
// long): "<< >>" for an object in the file, nothing for one in an object
// stream.
const char* missing_value_text(const obj_entry* e);

// The dictionary of e, an entry of d (null gives none), by one of three
// rules, from the most lenient.  Its window (dict_window), where its keys
// are searched: from its "<<" (the start of an object-stream entry's text)
// to the "stream" keyword, else "endobj", else the end of its text.  As it
// stands (dict_as_written): the window of an object in the file, or the text
// of an object-stream entry from its first "<<" on, whether it closes or not;
// what is only read goes by this rule, which stops at the close.  Checked
// (dict_checked), for text that is copied as it stands: from the "<<"
// through its close, where an object-stream text's first '<' must open it;
// none when it does not close within the window, when PDF tokens would close
// it elsewhere, or when an object header lies inside it (damage, not a
// dictionary: sound_dict_end).  Zeroed when there is none.
enum dict_rule : int32_t {
    dict_window = 0,  // where keys are searched: from the start of an object-stream text
    dict_as_written,  // what is only read: from the first "<<", closed or not
    dict_checked,     // text copied as it stands: through a close every reader agrees on
};
span obj_dict(const doc* d, const obj_entry* e, dict_rule rule);

// ---- Keys (the depth-1 rule, counted from the start of the window) and references. ----

// The value of the first depth-1 /key of w: the text after the key and its
// whitespace, to w.end (possibly empty); zeroed when the key is absent.
// With sc (which starts as {w.pos, 0}) the search resumes where sc stands
// and sc moves past the key found, so that a lookup that rejects a value
// tries the next occurrence; *key_at (when given) receives the position of
// the key's '/', -1 when there is none.
span key_value(span w, const char* key, key_scan* sc = nullptr, int64_t* key_at = nullptr);

// Follows v while it is a reference "N G R", at most 8 times: the value of
// the object it names.  Zeroed when a reference does not resolve (d null, a
// missing object, or too many hops).
span resolve(const doc* d, span v);

// ---- Streams. ----

// The /Length of a stream: reads the /Length entry of the dictionary text in [from, end): a number or
// an array goes to *direct, an indirect reference to *ref; both -1 otherwise.
// When given, [*value_start, *value_end) receives the span of the value that
// was taken (the number, the whole array, or the whole "N G R"); -1 when none.
void parse_length(const uint8_t* data, int64_t len, int64_t from, int64_t end, int64_t* direct,
                  int64_t* ref, int64_t* value_start = nullptr, int64_t* value_end = nullptr);

// The filter chain of the stream dictionary dict[0, dict_len) (from its
// "<<"; only its own keys count): /Filter, a name or an array of names, each
// of which may be a reference (resolved in d, which may be null: then no
// reference resolves); the abbreviations /AHx /A85 /LZW /Fl /RL count.
// /DecodeParms (a dictionary, null, or an array of them, any of them direct
// or by reference) is matched to the filters by position; a single
// dictionary beside an array belongs to the first filter.  /Predictor
// /Colors /BitsPerComponent /Columns apply after Flate and LZW, /EarlyChange
// to LZW; an unreadable parameter keeps its default.  When the /Filter value
// cannot be read, a /FlateDecode name anywhere in the dictionary means Flate
// alone, without parameters.  A filter that is not decoded here is
// flt_other.  The specs go to *out (released with filter_list_free).
// Returns 1 with the chain (possibly empty: no /Filter, null or []), or -1
// when memory ran out.
constexpr int filter_list_local = 16;
struct filter_list {
    filter_spec local[filter_list_local];  // the first filters, held without allocation
    filter_spec* heap;  // owned; all the filters once there are more than fit in local
    int64_t count;      // filters in the chain
    int64_t cap;        // room in heap; 0 while local holds them
};
int read_filters(const doc* d, const uint8_t* dict, int64_t dict_len, filter_list* out);
// The filters of l, in order.
filter_spec* filter_list_items(filter_list* l);
// Releases what l holds; l is then empty.  Safe on a zeroed list.
void filter_list_free(filter_list* l);

// Decodes stream data src[0..n) through the chain its dictionary names
// (read_filters), appending to out, whose length never passes limit.
// dec_none (out untouched) when the chain is empty, so that the caller uses
// src as it is; otherwise the result of decode_filters.
int decode_stream(const doc* d, const uint8_t* dict, int64_t dict_len, const uint8_t* src,
                  int64_t n, buf* out, uint64_t limit);

}  // namespace vellix

#endif
