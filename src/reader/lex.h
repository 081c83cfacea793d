// Scanning primitives over raw PDF bytes.  Nothing is parsed into values:
// each primitive is a forward pass over a text with an explicit bound, and
// none reads at or past its bound.  Where a scan steps over strings,
// comments or brackets it reads them as tokens of the one tokenizer
// (reader/token.h).  Not found is -1.
#ifndef VELLIX_READER_LEX_H
#define VELLIX_READER_LEX_H

#include <cstdint>

namespace vellix {

// First position p in [pos, end) that is not PDF whitespace; end when none.
int64_t skip_ws(const uint8_t* data, int64_t pos, int64_t end);
// First position p in [pos, end) that is neither PDF whitespace nor in a
// comment ('%' to the end of its line); end when none (skip_blank, with its
// bytes counted as work).
int64_t skip_ws_comments(const uint8_t* data, int64_t pos, int64_t end);
// Position just past the run of digits at pos (pos itself when none).
int64_t skip_digits(const uint8_t* data, int64_t pos, int64_t end);
// First position >= max(start, 0) where kw occurs with a keyword boundary (no
// letter or digit on either side); -1 when none.
int64_t find_kw(const uint8_t* data, int64_t len, int64_t start, const char* kw);
// 1 when kw occurs at exactly pos with a keyword boundary, else 0.
int kw_at(const uint8_t* data, int64_t pos, int64_t len, const char* kw);

// ---- Names and keys.  Three rules, each for the lookups that need it. ----

// The name boundary: the position of the '/' of the first "/name" at or after
// start that ends within min(len, bound) and is not followed by a letter, a
// digit, '+', '-' or '_' (a name ending exactly at the bound always counts).
// The text is flat: strings, comments and nesting are not recognised.
int64_t find_name(const uint8_t* data, int64_t len, int64_t start, int64_t bound,
                  const char* name);
// The /Type rule: the position of the '/' of the first name token "/Type"
// at dictionary depth 0 or 1 counted from start, outside comments
// and strings; -1 when none or when the scan runs into the bound inside a
// comment or string.
int64_t find_name_top(const uint8_t* data, int64_t len, int64_t start, int64_t bound);

// Depth-1 keys: a scan for the keys of one dictionary yields "/name" at depth
// exactly 1, counted from where the scan began, skipping comments and
// strings (the text read as tokens); the whole name must match.  The scan can be resumed after a
// rejected value (the retries of a lookup); the depth it reached carries on.
struct key_scan {
    int64_t pos;    // next byte to look at
    int64_t depth;  // dictionary depth at pos
};
// Next occurrence of "/name" at depth 1 in [sc->pos, min(len, bound)); the
// position of its '/', with sc moved past the name; -1 when none (or the scan
// ran into the bound inside a comment or string).
int64_t find_key(const uint8_t* data, int64_t len, int64_t bound, key_scan* sc,
                 const char* name);

// ---- Numbers and references. ----

// The integer at or after *pos (PDF whitespace skipped, optional '-'); *pos is
// moved past its digits.  -1 on failure with *pos unchanged; a digit run too
// long for 64 bits also fails.
int64_t parse_int_at(const uint8_t* data, int64_t end, int64_t* pos);
// The next integer of a list, or -1; *pos always advances so that a loop over
// a list of numbers makes progress.
int64_t read_int_adv(const uint8_t* data, int64_t end, int64_t* pos);

// What follows a run of digits that may start a reference "N G R": the one
// reference reader of the library.  The lookups differ only in what they
// accept of it (see ref_form below and its uses).
struct ref_scan {
    int64_t num;      // N; -1 when the run is too long for 64 bits
    int64_t num_end;  // the byte after N's last digit
    int64_t gen_end;  // the byte after the generation's digits; -1 when there is none
    int64_t r_pos;    // the 'R' after them (PDF whitespace between); -1 when there is none
    int32_t r_ends;   // 1 when no letter or digit follows that 'R'
};
// Reads the reference whose digit run starts at pos: N, PDF whitespace, an
// optional run of generation digits and whitespace, then an 'R'.  pos must
// hold a digit.
ref_scan scan_ref(const uint8_t* t, int64_t pos, int64_t end);
// The reference pattern of object text: "N [G] R" with an 'R' that ends the
// word ('5 0 R', '5 0R', '5 R', '5R' all name object 5; '5 0 RG' names
// none).  1 with *num = N and *after past the 'R'; else 0 with *after past
// N's digits, so that a scan tries the generation as an object number next.
int ref_at(const uint8_t* t, int64_t pos, int64_t end, int64_t* num, int64_t* after);
// A full reference "N G R" (generation present, N > 0), the form a value that
// is a reference takes ('5 0 R'); the object number and *after past the 'R',
// or -1 when the text at pos is no such reference.
int64_t read_full_ref(const uint8_t* t, int64_t pos, int64_t end, int64_t* after);
// One item of a list of references as page trees and content arrays write
// them, read leniently: a number, an optional generation and an optional 'R'
// ('[5 0 R 6 0 R]', '[5 R 6 R]').  *num gets N (-1 when too long); returns the
// position after the item.  pos must hold a digit.
int64_t read_ref_item(const uint8_t* t, int64_t pos, int64_t end, int64_t* num);

// ---- Objects. ----

// Steps over an object header "N G obj" and the whitespace and comments after
// it, from the first digit of N at pos: the position of the object's value.  The
// generation and the keyword may be missing (then the value starts after
// what is there); *has_kw tells whether "obj" was there.
int64_t skip_obj_header(const uint8_t* t, int64_t pos, int64_t end, bool* has_kw);

// The first object header ("N G obj") in t[from, len) that lies outside
// literal strings, hex strings and comments: the position of its N, or len
// when there is none.  Text copied out of a damaged object (one whose endobj
// is missing, so that it runs on into the next) stops there, so that the
// output never defines an object twice.
int64_t find_header_outside_strings(const uint8_t* t, int64_t len, int64_t from);
// When the "obj" keyword at k of t ends an object header (PDF whitespace, a
// generation, whitespace and an object number before it, read back to t[0]
// at most): the position of the number's first digit; else -1.
int64_t header_start(const uint8_t* t, int64_t k);

// ---- Dictionaries. ----

// Position one past the ">>" that closes the dictionary starting with the
// "<<" at pos; -1 when it does not close within len.  Literal strings are
// stepped over; hex strings and comments are not recognised.
int64_t dict_end_at(const uint8_t* data, int64_t len, int64_t pos);
// As dict_end_at, but reading the dictionary as tokens: comments, hex
// strings ("<ab>" followed by ">>" is a string, then the close) and literal
// strings are stepped over.  Text on which the two disagree is not copied
// into the output, whose readers may use either reading.
int64_t dict_end_tokens(const uint8_t* data, int64_t len, int64_t pos);
// Position one past the ">>" that closes the dictionary starting with the
// "<<" at pos of t[0, end), when its text can be copied as it stands: both
// readings of the close (dict_end_at, dict_end_tokens) agree and no object
// header lies inside it.  -1 otherwise, and when no "<<" is at pos.
int64_t sound_dict_end(const uint8_t* t, int64_t end, int64_t pos);
// Position of the "stream" keyword that follows, after PDF whitespace, the
// dictionary that starts at pos; -1 when the dictionary does not close or the
// keyword is not there.
int64_t dict_stream_kw(const uint8_t* data, int64_t len, int64_t pos);
// A fresh NUL-terminated copy of the dictionary from the "<<" at pos through
// its matching ">>"; null on failure.  The caller frees it; *out_len (when
// given) receives its length.
char* dict_text_at(const uint8_t* data, int64_t len, int64_t pos, int64_t* out_len = nullptr);

}  // namespace vellix

#endif
