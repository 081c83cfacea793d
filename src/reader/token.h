// The tokenizer: PDF text read as tokens.  The one lexer of the library:
// the object model parses its values from these tokens, and the span reader
// (reader/lex.h, reader/values.h) steps over strings, comments and brackets
// with them.
#ifndef VELLIX_READER_TOKEN_H
#define VELLIX_READER_TOKEN_H

#include <cstdint>

namespace vellix {

// The kinds of token.
enum tok_kind : int32_t {
    tok_end = 0,      // nothing before the bound
    tok_int,          // an integer: '12', '-3', '+4'
    tok_real,         // a number with a point: '.5', '-3.', '1.25'
    tok_name,         // '/Name', through the end of the name
    tok_string,       // '(...)', through its close (or the bound: unterminated)
    tok_hex,          // '<...>'
    tok_array_open,   // '['
    tok_array_close,  // ']'
    tok_dict_open,    // '<<'
    tok_dict_close,   // '>>'
    tok_brace,        // '{' or '}' (PostScript calculator functions)
    tok_keyword,      // a run of regular characters that is no number: true, R, obj, q, BI
    tok_bad,          // a byte that starts no token (a lone ')' or '>')
};

// One token: its kind and its text t[start, end).
struct token {
    int32_t kind;   // a tok_kind
    int32_t open;   // tok_string/tok_hex: 1 when the bound came before the close
    int64_t start;  // first byte (after whitespace and comments)
    int64_t end;    // one past the last byte
};

// The first byte at or after pos of t[0, end) that is neither PDF
// whitespace nor in a comment ('%' to its line end): where next_token's
// token starts; end when none.  *open_comment (when given) receives the
// position of the '%' of a comment that runs into end, else -1.
int64_t skip_blank(const uint8_t* t, int64_t pos, int64_t end, int64_t* open_comment = nullptr);

// The token at or after pos of t[0, end) (PDF whitespace and comments
// skipped): its position past the token, with *tk set; end with tk_end when
// nothing is left.  Reads nothing at or past end.
int64_t next_token(const uint8_t* t, int64_t pos, int64_t end, token* tk);

// 1 when the keyword token tk spells kw exactly.
bool tok_is(const uint8_t* t, const token* tk, const char* kw);

// 1 when a dictionary opens at exactly pos of t[0, end): "<<" there, with
// nothing skipped before it; 0 when t is null.
bool dict_open_at(const uint8_t* t, int64_t pos, int64_t end);

// The value of hexadecimal digit c (either case); -1 when c is none.
int hex_digit(uint8_t c);

// The bytes of the string token tk of t (tok_string: escapes undone, each
// end of line a line feed; tok_hex: digit pairs, an odd last digit followed
// by 0), written to out, which has room for tk->end - tk->start bytes: their
// count.  An unterminated string gives the bytes up to the bound.  The one
// decoder of strings: the object model and the span reader both use it.
int64_t tok_string_bytes(const uint8_t* t, const token* tk, uint8_t* out);

}  // namespace vellix

#endif
