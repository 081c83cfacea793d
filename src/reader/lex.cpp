// Scanning primitives over raw PDF bytes: flat searches for keywords and
// names, readers of integers and references, and the scans that step over
// strings, comments and brackets, which read them as tokens (reader/token.h).
// Each checks its bound before every byte it reads.
#include <cstdlib>
#include <cstring>

#include "reader/lex.h"
#include "reader/token.h"
#include "support/buf.h"
#include "support/work.h"

namespace vellix {

int64_t skip_ws(const uint8_t* data, int64_t pos, int64_t end)
{
    const int64_t from = pos;
    while (pos < end && is_pdf_ws(data[pos]))
        ++pos;
    // Only the bytes stepped over are counted as work, so a call that stops at once adds 0.
    work_add(pos - from);
    return pos;
}

int64_t skip_digits(const uint8_t* data, int64_t pos, int64_t end)
{
    const int64_t from = pos;
    while (pos < end && is_digit_b(data[pos]))
        ++pos;
    work_add(pos - from);
    return pos;
}

int kw_at(const uint8_t* data, int64_t pos, int64_t len, const char* kw)
{
    int64_t k = static_cast<int64_t>(std::strlen(kw));
    work_add(1);
    // The range test must come before the memcmp, which reads all k bytes; a negative pos or a
    // keyword that would pass len is refused here.
    if (pos < 0 || pos + k > len)
        return 0;
    if (std::memcmp(data + pos, kw, static_cast<size_t>(k)) != 0)
        return 0;
    // This looks back before pos, so the "obj" inside "endobj" is refused even when a search
    // starts right on its 'o'.
    if (pos > 0 && is_alnum_b(data[pos - 1]))
        return 0;
    if (pos + k < len && is_alnum_b(data[pos + k]))
        return 0;
    return 1;
}

static int64_t find_kw_scan(const uint8_t* data, int64_t len, int64_t start, const char* kw)
{
    int64_t k = static_cast<int64_t>(std::strlen(kw));
    int64_t p = start < 0 ? 0 : start;
    // An empty keyword has no first byte to jump to; without this test memchr would look for the
    // terminating zero instead.
    if (k == 0)
        return -1;
    // The loop condition keeps the memchr count at 1 or more, and the count covers just the
    // positions where the whole keyword still fits: with len 10, k 3 and p 0 it searches 8 bytes,
    // positions 0 to 7.
    while (p + k <= len) {
        // jump to the next candidate first byte
        const void* hit = std::memchr(data + p, kw[0], static_cast<size_t>(len - k + 1 - p));
        if (!hit)
            return -1;
        p = static_cast<const uint8_t*>(hit) - data;
        if (kw_at(data, p, len, kw))
            return p;
        // A refused candidate moves the search by one byte, not by k, so an occurrence that
        // overlaps it is still found.
        ++p;
    }
    return -1;
}

// The bytes where a token the key scan looks at may start: '%' and '('
// (a comment, a string), '<' and '>' (brackets, hex strings), '/' (a name).
// Every other byte starts, or lies inside, a token the scan steps over, so
// it is passed over in a tight loop; at a stop byte next_token reads on.
struct stop_table {
    bool at[256];
};
static constexpr stop_table make_stops(const char* set)
{
    stop_table t{};
    // The cast keeps the index within 0 to 255 where char is signed. The loop ends at the
    // terminator without marking it, so a zero byte in the data is no stop byte.
    for (const char* c = set; *c; ++c)
        t.at[static_cast<uint8_t>(*c)] = true;
    return t;
}
static constexpr stop_table key_stops = make_stops("%(<>/");
// Without '%' and '/', because the flat close search takes a comment's text like any other and has
// no interest in names.
static constexpr stop_table bracket_stops = make_stops("(<>");

// True when the byte after a name ends it: not alphanumeric, '+', '-', '_'.
static bool name_ends(uint8_t b)
{
    return !(is_alnum_b(b) || b == '+' || b == '-' || b == '_');
}

static int64_t find_name_scan(const uint8_t* data, int64_t len, int64_t start, int64_t bound,
                              const char* name)
{
    int64_t n = static_cast<int64_t>(std::strlen(name));
    int64_t w = len < bound ? len : bound;
    int64_t p = start < 0 ? 0 : start;
    // The '/' and all n bytes of the name must fit below w. With w 20, n 4 and p 0, memchr gets 16
    // bytes, so the last '/' it can return is at 15 and the name fills 16 to 19.
    while (p + 1 + n <= w) {
        const void* hit = std::memchr(data + p, '/', static_cast<size_t>(w - n - p));
        if (!hit)
            return -1;
        p = static_cast<const uint8_t*>(hit) - data;
        // The test against w comes first, so the byte at the bound is never read: a name that ends
        // there counts whatever follows it.
        if (std::memcmp(data + p + 1, name, static_cast<size_t>(n)) == 0 &&
            (p + 1 + n == w || name_ends(data[p + 1 + n])))
            return p;
        ++p;
    }
    return -1;
}

// One token of the scans that count dictionary depth, read by next_token
// from pos of t[0, w): *depth counted for "<<" and ">>" (never below 0).
// The position after it, with *tk set (tok_end at w); -1 when a comment or a
// string runs into w, so that what follows lies inside it.
static int64_t nest_token(const uint8_t* t, int64_t pos, int64_t w, int64_t* depth, token* tk)
{
    int64_t open_comment;
    const int64_t p = skip_blank(t, pos, w, &open_comment);
    if (open_comment >= 0) {
        *tk = token{tok_end, 1, open_comment, w};
        return -1;
    }
    const int64_t e = next_token(t, p, w, tk);
    // An unclosed string has swallowed the rest of the text, so going on would take its contents
    // for names and brackets.
    if ((tk->kind == tok_string || tk->kind == tok_hex) && tk->open)
        return -1;
    // A stray ">>" at depth 0 is ignored; if it counted down to -1, the next "<<" would bring the
    // depth only to 0 and the keys after it would be missed at depth 1.
    if (tk->kind == tok_dict_open)
        ++*depth;
    else if (tk->kind == tok_dict_close && *depth > 0)
        --*depth;
    return e;
}

// 1 when the name token tk is "/name".
static bool name_tok_is(const uint8_t* t, const token* tk, const char* name, int64_t n)
{
    return tk->kind == tok_name && tk->end - tk->start == n + 1 &&
           std::memcmp(t + tk->start + 1, name, static_cast<size_t>(n)) == 0;
}

static int64_t find_name_top_scan(const uint8_t* data, int64_t len, int64_t start, int64_t bound)
{
    int64_t w = len < bound ? len : bound;
    if (w <= start)
        return -1;
    int64_t depth = 0;
    for (int64_t i = start < 0 ? 0 : start; i < w;) {
        token tk;
        i = nest_token(data, i, w, &depth, &tk);
        if (i < 0)
            return -1;
        // Depth 1 is reached when the scan starts at the "<<" itself, depth 0 when it starts just
        // inside the dictionary; a "/Type" in a nested dictionary is deeper in the first case.
        if (depth <= 1 && name_tok_is(data, &tk, "Type", 4))
            return tk.start;
    }
    return -1;
}

static int64_t find_key_scan(const uint8_t* data, int64_t len, int64_t bound, key_scan* sc,
                             const char* name)
{
    int64_t w = len < bound ? len : bound;
    int64_t n = static_cast<int64_t>(std::strlen(name));
    int64_t i = sc->pos < 0 ? 0 : sc->pos;
    while (i < w) {
        // The skip is sound only from a token boundary, which is where nest_token leaves i; the
        // table must keep each byte that can open a comment, string, bracket or name, or the depth
        // would drift.
        while (i < w && !key_stops.at[data[i]])
            ++i;
        if (i >= w)
            break;
        token tk;
        i = nest_token(data, i, w, &sc->depth, &tk);
        if (i < 0)
            break;
        if (sc->depth == 1 && name_tok_is(data, &tk, name, n)) {
            // The resume point lies after the name, so a retry cannot return the same match again;
            // sc->depth already holds the depth there.
            sc->pos = i;
            return tk.start;
        }
    }
    // Both a plain miss and an unclosed comment or string use up the scan: a further call with the
    // same bounds returns -1 without reading anything.
    sc->pos = w;
    return -1;
}

// Reads a digit run at i into *v; the position after it, or -1 when the run
// does not fit in 64 bits (then *end_run is the position after the run).
static int64_t read_digits(const uint8_t* data, int64_t i, int64_t end, int64_t* v,
                           int64_t* end_run)
{
    const int64_t start = i;
    uint64_t acc = 0;
    bool over = false;
    while (i < end && is_digit_b(data[i])) {
        uint64_t d = data[i] - '0';
        // Tested before multiplying, so acc never passes INT64_MAX. With acc 922337203685477580 a
        // digit 7 gives exactly INT64_MAX and is taken, while for 8 the limit is
        // 922337203685477579 and the run is over. The flag stays set, so what later digits do to
        // acc does not matter.
        if (acc > (static_cast<uint64_t>(INT64_MAX) - d) / 10)
            over = true;
        else
            acc = acc * 10 + d;
        // The walk goes on after an overflow, so that *end_run lies past the whole run and no
        // caller reads its tail as a second number.
        ++i;
    }
    *end_run = i;
    work_add(i - start);
    if (over)
        return -1;
    *v = static_cast<int64_t>(acc);
    return i;
}

int64_t parse_int_at(const uint8_t* data, int64_t end, int64_t* pos)
{
    int64_t i = *pos;
    if (i >= end)
        return -1;
    i = skip_ws(data, i, end);
    if (i >= end)
        return -1;
    bool neg = false;
    if (data[i] == '-') {
        // A '-' as the last byte is refused here, before the digit test below would read at end.
        if (i + 1 >= end)
            return -1;
        neg = true;
        ++i;
    }
    if (!is_digit_b(data[i]))
        return -1;
    int64_t v = 0, run_end;
    int64_t after = read_digits(data, i, end, &v, &run_end);
    if (after < 0)
        return -1;
    *pos = after;
    // The text "-1" gives the same result as a failure; only the moved *pos tells them apart.
    return neg ? -v : v;
}

int64_t read_int_adv(const uint8_t* data, int64_t end, int64_t* pos)
{
    int64_t i = *pos;
    if (i >= end)
        return -1;
    i = skip_ws(data, i, end);
    if (i >= end) {
        *pos = end;
        return -1;
    }
    bool neg = false;
    if (data[i] == '+' || data[i] == '-') {
        neg = data[i] == '-';
        if (i + 1 >= end) {
            *pos = end;
            return -1;
        }
        ++i;
    }
    if (!is_digit_b(data[i])) {
        *pos = data[i] == 'R' ? i : i + 1;
        return -1;
    }
    int64_t v = 0, run_end;
    // A run too long for 64 bits still moves *pos past its last digit, so the list goes on at the
    // next item.
    int64_t after = read_digits(data, i, end, &v, &run_end);
    *pos = run_end;
    if (after < 0)
        return -1;
    return neg ? -v : v;
}

static int64_t dict_end_tokens_scan(const uint8_t* data, int64_t len, int64_t pos)
{
    if (pos < 0 || pos + 1 >= len || data[pos] != '<' || data[pos + 1] != '<')
        return -1;
    int64_t depth = 0;
    for (int64_t i = pos; i >= 0 && i < len;) {
        token tk;
        // The depth before the token is what identifies the closing ">>": in "<</A<</B 1>>>>" the
        // first ">>" finds 2 and the second finds 1, which ends the dictionary. When nest_token
        // gives -1, tk is no closing bracket and the loop ends.
        const int64_t was = depth;
        i = nest_token(data, i, len, &depth, &tk);
        if (tk.kind == tok_dict_close && was == 1)
            return i;
    }
    return -1;
}

// Neither the "<<" nor the sign of pos is checked here: pos must be at least 0, and the count is
// that of a dictionary only when "<<" stands there.
static int64_t dict_end_at_scan(const uint8_t* data, int64_t len, int64_t pos)
{
    int64_t depth = 0;
    int64_t i = pos;
    while (i < len) {
        while (i < len && !bracket_stops.at[data[i]])
            ++i;
        if (i >= len)
            break;
        uint8_t c = data[i];
        // Brackets count only as pairs and move i by two, so "<<<" is one opening and a single
        // '<'. A lone '<' or '>' falls to the last branch and is passed over.
        if (c == '<' && i + 1 < len && data[i + 1] == '<') {
            ++depth;
            i += 2;
        } else if (c == '>' && i + 1 < len && data[i + 1] == '>') {
            --depth;
            i += 2;
            if (depth == 0)
                return i;
        } else if (c == '(') {
            // A literal string is read as one token, so a ">>" inside it does not count; one that
            // never closes leaves no end to find.
            token tk;
            i = next_token(data, i, len, &tk);
            if (tk.open)
                return -1;
        } else {
            ++i;
        }
    }
    return -1;
}

int64_t sound_dict_end(const uint8_t* t, int64_t end, int64_t pos)
{
    if (!dict_open_at(t, pos, end))
        return -1;
    const int64_t e = dict_end_at(t, end, pos);
    // The readings part on "<</P <ab>>>": the flat one takes the first two of the three '>' as the
    // close and gives 10, the tokens end the hex string first and give 11, so the dictionary is
    // refused.
    if (e < 0 || dict_end_tokens(t, end, pos) != e)
        return -1;
    // The search gets just the dictionary's own bytes, so reading back from an "obj" cannot leave
    // them. It returns their length when it finds no header, hence the comparison.
    return find_header_outside_strings(t + pos, e - pos, 0) < e - pos ? -1 : e;
}

int64_t dict_stream_kw(const uint8_t* data, int64_t len, int64_t pos)
{
    int64_t e = dict_end_at(data, len, pos);
    if (e < 0)
        return -1;
    int64_t q = skip_ws(data, e, len);
    return kw_at(data, q, len, "stream") ? q : -1;
}

char* dict_text_at(const uint8_t* data, int64_t len, int64_t pos, int64_t* out_len)
{
    if (pos < 0 || pos + 1 >= len || data[pos] != '<' || data[pos + 1] != '<')
        return nullptr;
    int64_t e = dict_end_at(data, len, pos);
    if (e < 0)
        return nullptr;
    int64_t n = e - pos;
    // One byte more than the text, for the terminator. The text is raw and may hold zero bytes
    // itself, so *out_len is the reliable length, not strlen.
    char* t = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (!t)
        return nullptr;
    std::memcpy(t, data + pos, static_cast<size_t>(n));
    t[n] = 0;
    if (out_len)
        *out_len = n;
    return t;
}

ref_scan scan_ref(const uint8_t* t, int64_t pos, int64_t end)
{
    ref_scan r{-1, pos, -1, -1, 0};
    int64_t v = 0;
    // On overflow num stays -1 but num_end is still set, so the rest of the reference is read all
    // the same. On "5 0 R" at 0 the result is num 5, num_end 1, gen_end 3, r_pos 4, r_ends 1.
    if (read_digits(t, pos, end, &v, &r.num_end) >= 0)
        r.num = v;
    int64_t q = skip_ws(t, r.num_end, end);
    if (q < end && is_digit_b(t[q])) {
        r.gen_end = skip_digits(t, q, end);
        q = skip_ws(t, r.gen_end, end);
    }
    if (q < end && t[q] == 'R') {
        r.r_pos = q;
        r.r_ends = q + 1 >= end || !is_alnum_b(t[q + 1]);
    }
    return r;
}

int ref_at(const uint8_t* t, int64_t pos, int64_t end, int64_t* num, int64_t* after)
{
    ref_scan r = scan_ref(t, pos, end);
    // On "12 5 0 R" the first call takes 5 for the generation, finds no 'R' after it and leaves
    // *after at 2, so the next try can start at the 5 and find "5 0 R".
    if (r.num < 0 || r.r_pos < 0 || !r.r_ends) {
        *after = r.num_end;
        return 0;
    }
    *num = r.num;
    *after = r.r_pos + 1;
    return 1;
}

int64_t read_full_ref(const uint8_t* t, int64_t pos, int64_t end, int64_t* after)
{
    if (pos >= end || !is_digit_b(t[pos]))
        return -1;
    ref_scan r = scan_ref(t, pos, end);
    // The test num <= 0 refuses both object 0 and the -1 of a number that is too long.
    if (r.num <= 0 || r.gen_end < 0 || r.r_pos < 0 || !r.r_ends)
        return -1;
    *after = r.r_pos + 1;
    return r.num;
}

int64_t read_ref_item(const uint8_t* t, int64_t pos, int64_t end, int64_t* num)
{
    ref_scan r = scan_ref(t, pos, end);
    *num = r.num;
    // r_ends is not asked for here, so "5 0 R6 0 R" reads as two items: the first ends at 5, right
    // on the digit 6.
    if (r.r_pos >= 0)
        return r.r_pos + 1;
    return skip_ws(t, r.gen_end >= 0 ? r.gen_end : r.num_end, end);
}

int64_t skip_ws_comments(const uint8_t* t, int64_t p, int64_t end)
{
    const int64_t q = skip_blank(t, p, end);
    work_add(q - p);
    return q;
}

int64_t skip_obj_header(const uint8_t* t, int64_t pos, int64_t end, bool* has_kw)
{
    int64_t p = skip_digits(t, pos, end);
    p = skip_ws(t, p, end);
    // In "7 0 obj<<" p goes from 1 to 2 over the space, then past the 0 to the keyword at 4, and
    // the value starts at 7. Without the keyword p stays at whatever follows the numbers.
    if (p < end && is_digit_b(t[p]))
        p = skip_ws(t, skip_digits(t, p, end), end);
    *has_kw = kw_at(t, p, end, "obj");
    // a comment may stand between the header and the value: '1 0 obj % root'
    if (*has_kw)
        p = skip_ws_comments(t, p + 3, end);
    return p;
}

int64_t header_start(const uint8_t* t, int64_t k)
{
    // "N G obj": whitespace, digits, whitespace, digits before the keyword
    int64_t p = k;
    int64_t ws = 0, g = 0, ws2 = 0, n = 0;
    while (p > 0 && is_pdf_ws(t[p - 1]))
        --p, ++ws;
    while (p > 0 && is_digit_b(t[p - 1]))
        --p, ++g;
    while (p > 0 && is_pdf_ws(t[p - 1]))
        --p, ++ws2;
    while (p > 0 && is_digit_b(t[p - 1]))
        --p, ++n;
    work_add(k - p + 1);
    // All four runs must be non-empty. For "12 0 obj" with k 5 they count 1, 1, 1 and 2 and p is
    // 0; "12 obj" has only one number, so it gives -1.
    return ws && g && ws2 && n ? p : -1;
}

static int64_t find_header_outside_strings_scan(const uint8_t* t, int64_t len, int64_t from)
{
    int64_t depth = 0;
    for (int64_t i = from < 0 ? 0 : from; i < len;) {
        // a comment or string that does not close takes the rest of the
        // text with it
        token tk;
        i = nest_token(t, i, len, &depth, &tk);
        if (i < 0)
            return len;
        // Only an "obj" that is a token of its own is tried, which leaves out those in strings and
        // comments; one without its two numbers before it is passed over and the scan goes on.
        if (tok_is(t, &tk, "obj")) {
            int64_t h = header_start(t, tk.start);
            if (h >= 0)
                return h;
        }
    }
    return len;
}

// ---- The public searches: each counts the bytes it went over. ----

int64_t find_kw(const uint8_t* data, int64_t len, int64_t start, const char* kw)
{
    int64_t r = find_kw_scan(data, len, start, kw);
    // A miss is charged up to len and a hit up to its position; a negative start counts from 0, as
    // in the scan.
    work_add((r < 0 ? len : r) - (start < 0 ? 0 : start));
    return r;
}

int64_t find_name(const uint8_t* data, int64_t len, int64_t start, int64_t bound,
                  const char* name)
{
    int64_t r = find_name_scan(data, len, start, bound, name);
    work_add((r < 0 ? (len < bound ? len : bound) : r) - (start < 0 ? 0 : start));
    return r;
}

int64_t find_name_top(const uint8_t* data, int64_t len, int64_t start, int64_t bound)
{
    int64_t r = find_name_top_scan(data, len, start, bound);
    work_add((r < 0 ? (len < bound ? len : bound) : r) - (start < 0 ? 0 : start));
    return r;
}

int64_t find_key(const uint8_t* data, int64_t len, int64_t bound, key_scan* sc, const char* name)
{
    const int64_t from = sc->pos < 0 ? 0 : sc->pos;
    int64_t r = find_key_scan(data, len, bound, sc, name);
    // The scan leaves sc->pos where it stopped on a hit and on a miss alike, so the difference is
    // the work without a separate case for -1.
    work_add(sc->pos - from);
    return r;
}

int64_t dict_end_tokens(const uint8_t* data, int64_t len, int64_t pos)
{
    int64_t r = dict_end_tokens_scan(data, len, pos);
    work_add((r < 0 ? len : r) - (pos < 0 ? 0 : pos));
    return r;
}

int64_t dict_end_at(const uint8_t* data, int64_t len, int64_t pos)
{
    int64_t r = dict_end_at_scan(data, len, pos);
    work_add((r < 0 ? len : r) - (pos < 0 ? 0 : pos));
    return r;
}

int64_t find_header_outside_strings(const uint8_t* t, int64_t len, int64_t from)
{
    int64_t r = find_header_outside_strings_scan(t, len, from);
    work_add(r - (from < 0 ? 0 : from));
    return r;
}

}  // namespace vellix
