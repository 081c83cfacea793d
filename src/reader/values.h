// Values of objects read as PDF tokens: where a value ends, the entries of a
// dictionary one by one, the numbers of an array, names and strings decoded
// to their bytes.  Everything works on a span (reader/view.h) and reads
// nothing at or past its end.
#ifndef VELLIX_READER_VALUES_H
#define VELLIX_READER_VALUES_H

#include <cstdint>

#include "reader/view.h"
#include "support/buf.h"

namespace vellix {

// One past the value that starts at pos of t[0, end) (no whitespace before
// it): a dictionary, an array, a literal or hex string, a name, a number, a
// reference "N G R" (which counts as one value), or a keyword (true, false,
// null); comments inside dictionaries and arrays are stepped over, and
// each close must match its open.  -1 when no value starts there, it does
// not end before end, or it nests arrays and dictionaries more than 512
// deep.
int64_t value_end(const uint8_t* t, int64_t pos, int64_t end);

// The next entry of the dictionary whose "<<" is at dict.pos: *at starts as
// dict.pos + 2 and is moved past the entry.  1 with *key (from its '/',
// through the name) and *value (its text, [pos, end) one value) set; 0 at
// the dictionary's ">>", or when the text there is no entry (damage ends the
// walk).
int dict_next(span dict, int64_t* at, span* key, span* value);

// The numbers of the array at v.pos ('['): each one stored in out while
// fewer than cap are; their count, or -1 when v holds no array or an item of
// it is no number.  A number is an optional sign, digits and an optional
// fraction ('12', '-.5', '3.'); references and keywords are no numbers.
int64_t array_numbers(span v, double* out, int64_t cap);

// The number at v.pos; 1 with *out set, 0 when there is none.
int read_number(span v, double* out);

// The name at v.pos decoded ('/A#42' is "AB"), without its '/', into
// out[cap] (NUL-terminated): its length, or -1 when v holds no name or it
// does not fit.
int64_t read_name(span v, char* out, int64_t cap);

// 1 when v holds the name /name exactly (after decoding).
bool name_is(span v, const char* name);

// The string at v.pos, literal (escapes undone) or hex, appended to out as
// its bytes, decoded as the object model decodes strings (tok_string_bytes):
// 0, or -1 when v holds no string (out unchanged).
int read_string(span v, buf* out);

// The text of the string at v.pos (after whitespace) as written, from its
// '(' or '<' through its end; zeroed when v holds no string.
span string_text(span v);

// 1 when v holds the keyword true.
bool span_is_true(span v);

// The dictionary a value stands for: v itself when it is one ("<<"), else
// the dictionary of the object it refers to (obj_dict, dict_checked); zeroed when
// neither.  The span runs from the "<<" through its ">>".
span value_dict(const doc* d, span v);

// The value of the entry /key of the dictionary whose "<<" is at dict.pos,
// found by reading its entries as tokens (so a /key that is another entry's
// value does not count: in << /S /URI /URI (x) >> the URI is (x)), names
// compared decoded; the value's text, [pos, end) one value.  When the
// entries cannot be read to the close (damage), the key is looked for by
// the depth-1 rule (key_value) within the dictionary's close.  Zeroed when
// the key is absent.
span dict_find(span dict, const char* key);

// dict_find for n keys at once (at most max_find_keys), in one reading of
// the entries: out[i] the value of keys[i], zeroed when absent (the first
// entry of a key counts).
constexpr int max_find_keys = 16;
void dict_find_keys(span dict, const char* const* keys, int n, span* out);

// dict_find's value, references followed (resolve): zeroed when the key is
// absent or the reference names no object.
span dict_value(const doc* d, span dict, const char* key);

}  // namespace vellix

#endif
