// The tokenizer.
#include <cstring>

#include "reader/token.h"
#include "support/buf.h"

namespace vellix {

// The kind of the regular run t[s, e): a number ('12', '-.5', '3.') or a keyword.
static int32_t run_kind(const uint8_t* t, int64_t s, int64_t e)
{
    // A sign counts only as the first byte, so '-12' is an integer while '1-2' falls to the
    // keyword return in the loop.
    int64_t p = s;
    if (p < e && (t[p] == '+' || t[p] == '-'))
        ++p;
    int64_t digits = 0, dots = 0;
    for (; p < e; ++p) {
        if (is_digit_b(t[p]))
            ++digits;
        else if (t[p] == '.')
            ++dots;
        else
            return tok_keyword;
    }
    // A lone '+' or '.' has no digit and '1.2.3' has two points: both are keywords, not damaged
    // numbers.
    if (digits == 0 || dots > 1)
        return tok_keyword;
    return dots ? tok_real : tok_int;
}

int64_t skip_blank(const uint8_t* t, int64_t pos, int64_t end, int64_t* open_comment)
{
    if (open_comment)
        *open_comment = -1;
    // Whitespace and comments may alternate, so each turn skips a run of whitespace, then one
    // comment. The line end that closes the comment is left for the next turn's whitespace loop.
    for (;;) {
        while (pos < end && is_pdf_ws(t[pos]))
            ++pos;
        if (pos >= end || t[pos] != '%')
            return pos < end ? pos : end;
        const int64_t pct = pos;
        while (pos < end && t[pos] != '\n' && t[pos] != '\r')
            ++pos;
        // Only a comment cut off by the bound is reported. The next turn then returns end, so the
        // position stays set.
        if (pos >= end && open_comment)
            *open_comment = pct;
    }
}

int64_t next_token(const uint8_t* t, int64_t pos, int64_t end, token* tk)
{
    *tk = token{tok_end, 0, end, end};
    pos = skip_blank(t, pos, end);
    if (pos >= end)
        return end;
    tk->start = pos;
    const uint8_t c = t[pos];
    int64_t p = pos + 1;
    switch (c) {
    case '/':
        while (p < end && is_pdf_regular(t[p]))
            ++p;
        tk->kind = tok_name;
        break;
    case '(': {
        // Unescaped parentheses nest: in '(a(b)c)' depth goes 1, 2, 1, 0, and only the last ')'
        // ends the token.
        int64_t depth = 1;
        while (p < end && depth > 0) {
            // The escaped byte is stepped over unseen, so '\)' leaves depth alone. A backslash as
            // the last byte before the bound puts p at end + 1, which the clamp below brings back.
            if (t[p] == '\\')
                p += 2;
            else if (t[p] == '(')
                ++depth, ++p;
            else if (t[p] == ')')
                --depth, ++p;
            else
                ++p;
        }
        if (p > end)
            p = end;
        tk->open = depth > 0;
        tk->kind = tok_string;
        break;
    }
    case '<':
        if (p < end && t[p] == '<') {
            tk->kind = tok_dict_open;
            ++p;
            break;
        }
        while (p < end && t[p] != '>')
            ++p;
        // Decided before the '>' is stepped over: for '<41>' ending at the bound, p is end - 1
        // here and equals end afterwards, which would look unterminated.
        tk->open = p >= end;
        if (p < end)
            ++p;
        tk->kind = tok_hex;
        break;
    case '>':
        if (p < end && t[p] == '>') {
            tk->kind = tok_dict_close;
            ++p;
        } else {
            tk->kind = tok_bad;
        }
        break;
    case '[':
        tk->kind = tok_array_open;
        break;
    case ']':
        tk->kind = tok_array_close;
        break;
    case '{':
    case '}':
        tk->kind = tok_brace;
        break;
    case ')':
        tk->kind = tok_bad;
        break;
    // p already stands one past the first byte, so the token is never empty and a caller's loop
    // advances.
    default:
        while (p < end && is_pdf_regular(t[p]))
            ++p;
        tk->kind = run_kind(t, pos, p);
        break;
    }
    tk->end = p;
    return p;
}

bool tok_is(const uint8_t* t, const token* tk, const char* kw)
{
    const int64_t n = static_cast<int64_t>(std::strlen(kw));
    // The lengths are compared first, which keeps memcmp inside the token.
    return tk->kind == tok_keyword && tk->end - tk->start == n &&
           std::memcmp(t + tk->start, kw, static_cast<size_t>(n)) == 0;
}

bool dict_open_at(const uint8_t* t, int64_t pos, int64_t end)
{
    return t && pos >= 0 && pos + 1 < end && t[pos] == '<' && t[pos + 1] == '<';
}

int hex_digit(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Each byte written uses up at least one byte of the token, so the output fits in the token's
// length.
int64_t tok_string_bytes(const uint8_t* t, const token* tk, uint8_t* o)
{
    int64_t n = 0;
    if (tk->kind == tok_hex) {
        // The high digit waiting for its partner, or -1 when none waits; skipped bytes between the
        // two don't break the pair.
        int hi = -1;
        for (int64_t i = tk->start + 1; i < tk->end; ++i) {
            const int h = hex_digit(t[i]);
            if (h < 0)
                continue;  // whitespace, the closing '>'
            if (hi < 0) {
                hi = h;
            } else {
                o[n++] = static_cast<uint8_t>(hi * 16 + h);
                hi = -1;
            }
        }
        if (hi >= 0)
            o[n++] = static_cast<uint8_t>(hi * 16);  // '<A>' is '<A0>'
        return n;
    }
    // A closed string leaves out its ')'; an unterminated one has no close to drop, so its last
    // byte is content.
    const int64_t stop = tk->open ? tk->end : tk->end - 1;
    for (int64_t i = tk->start + 1; i < stop; ++i) {
        uint8_t c = t[i];
        if (c == '\r') {
            // an end of line in a string is a line feed, whatever it was written as
            if (i + 1 < stop && t[i + 1] == '\n')
                ++i;
            o[n++] = '\n';
            continue;
        }
        if (c != '\\') {
            o[n++] = c;
            continue;
        }
        // A backslash with nothing after it, possible only in an unterminated string, is dropped.
        if (++i >= stop)
            break;
        c = t[i];
        switch (c) {
        case 'n': o[n++] = '\n'; break;
        case 'r': o[n++] = '\r'; break;
        case 't': o[n++] = '\t'; break;
        case 'b': o[n++] = '\b'; break;
        case 'f': o[n++] = '\f'; break;
        case '\r':
            if (i + 1 < stop && t[i + 1] == '\n')
                ++i;
            break;  // a line continued
        case '\n':
            break;
        default:
            if (c >= '0' && c <= '7') {
                // Up to three octal digits are taken: '\0533' gives 43 ('+') and then a plain '3'.
                int v = c - '0';
                for (int k = 0; k < 2 && i + 1 < stop && t[i + 1] >= '0' && t[i + 1] <= '7'; ++k)
                    v = v * 8 + (t[++i] - '0');
                // Values above 255 keep their low eight bits: '\501' is 321 and is stored as 65.
                o[n++] = static_cast<uint8_t>(v);
            } else {
                o[n++] = c;  // '\(' '\)' '\\', and an unknown escape as its byte
            }
        }
    }
    return n;
}

}  // namespace vellix
