// The object model: the tokenizer, the value parser, fetching objects by
// number and writing values back as PDF text.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "reader/lex.h"
#include "reader/model.h"
#include "reader/phases.h"
#include "reader/security.h"
#include "reader/token.h"
#include "reader/view.h"
#include "support/buf.h"
#include "support/spin.h"
#include "support/work.h"

namespace vellix {

// ---- content ----

// ---- the q/Q balance ----

// Where the data of the inline image that starts after the ID keyword at
// id_end ends: past its "EI" (whitespace before it, whitespace or a
// delimiter or the end after it); len when there is none.
static int64_t inline_image_end(const uint8_t* t, int64_t id_end, int64_t len)
{
    // one whitespace byte follows ID, then the data; an 'E' is rare in it
    for (int64_t i = id_end + 1; i + 1 < len; ++i) {
        const void* e = std::memchr(t + i, 'E', static_cast<size_t>(len - 1 - i));
        if (!e)
            break;
        i = static_cast<const uint8_t*>(e) - t;
        if (t[i + 1] == 'I' && is_pdf_ws(t[i - 1]) &&
            (i + 2 == len || is_pdf_ws(t[i + 2]) || is_pdf_delim(t[i + 2])))
            return i + 2;
    }
    return len;
}

// Where the inline image whose BI keyword ends at pos ends: its dictionary
// read as tokens up to ID, then its data up to EI; len when either is
// missing.
static int64_t inline_image_skip(const uint8_t* t, int64_t pos, int64_t len)
{
    token tk;
    for (;;) {
        pos = next_token(t, pos, len, &tk);
        if (tk.kind == tok_end)
            return len;
        if (tok_is(t, &tk, "ID"))
            return inline_image_end(t, tk.end, len);
    }
}

// What a byte of content can begin, for the balance scan; it passes over
// every other byte without looking at it again.
enum : uint8_t {
    bal_pass = 0,  // nothing the balance needs
    bal_op,        // 'q', 'Q', or the 'B' of BI: counted when a whole token
    bal_string,    // '(': a literal string
    bal_comment,   // '%': a comment to the end of its line
    bal_angle,     // '<': a hex string, or the '<<' of a dictionary
};

// The balance class of every byte.
struct balance_table {
    uint8_t v[256];
    constexpr balance_table() : v()
    {
        v[static_cast<uint8_t>('q')] = v[static_cast<uint8_t>('Q')] = bal_op;
        v[static_cast<uint8_t>('B')] = bal_op;
        v[static_cast<uint8_t>('(')] = bal_string;
        v[static_cast<uint8_t>('%')] = bal_comment;
        v[static_cast<uint8_t>('<')] = bal_angle;
    }
};
static constexpr balance_table balance_class{};

// Where the literal string whose '(' is just before p ends: past its
// closing ')', nested pairs and backslash escapes included ('(a(b)\)c)');
// len when it is not closed.
static int64_t string_end(const uint8_t* t, int64_t p, int64_t len)
{
    int64_t depth = 1;
    while (p < len) {
        const uint8_t c = t[p++];
        if (c == '\\')
            ++p;
        else if (c == '(')
            ++depth;
        else if (c == ')' && --depth == 0)
            return p;
    }
    return len;
}

void content_balance(const uint8_t* t, int64_t len, int64_t* net, int64_t* low)
{
    // Token boundaries fall only at whitespace and delimiters, so a 'q' is
    // the operator exactly when no regular byte touches it and the byte
    // before is not the '/' of a name: "Q q 1 0 0 1 cm" and "]q(" count,
    // "/q", "eq" and "qq" do not.  Strings, comments, hex strings and inline
    // images are passed over whole, as the tokenizer reads them.
    int64_t n = 0, lo = 0, seen = 0;
    int64_t i = 0;
    while (i < len) {
        const int64_t from = i;
        while (i + 4 <= len && !(balance_class.v[t[i]] | balance_class.v[t[i + 1]] |
                                 balance_class.v[t[i + 2]] | balance_class.v[t[i + 3]]))
            i += 4;
        while (i < len && balance_class.v[t[i]] == bal_pass)
            ++i;
        seen += i - from;
        if (i >= len)
            break;
        const uint8_t c = t[i];
        switch (balance_class.v[c]) {
        case bal_op: {
            seen += 2;  // the neighbours
            const bool starts = i == 0 || (!is_pdf_regular(t[i - 1]) && t[i - 1] != '/');
            if (c == 'B') {
                if (starts && i + 1 < len && t[i + 1] == 'I' &&
                    (i + 2 == len || !is_pdf_regular(t[i + 2]))) {
                    const int64_t to = inline_image_skip(t, i + 2, len);
                    seen += to - i;
                    i = to;
                    continue;
                }
            } else if (starts && (i + 1 == len || !is_pdf_regular(t[i + 1]))) {
                if (c == 'q')
                    ++n;
                else if (--n < lo)
                    lo = n;
            }
            ++i;
            break;
        }
        case bal_string: {
            const int64_t to = string_end(t, i + 1, len);
            seen += to - i;
            i = to;
            break;
        }
        case bal_comment: {
            const int64_t s = i;
            while (i < len && t[i] != '\n' && t[i] != '\r')
                ++i;
            seen += i - s;
            break;
        }
        default: {
            // '<<' opens a dictionary; '<' a hex string, to its '>'
            if (i + 1 < len && t[i + 1] == '<') {
                seen += 2;
                i += 2;
                break;
            }
            const void* gt = std::memchr(t + i, '>', static_cast<size_t>(len - i));
            const int64_t to = gt ? static_cast<const uint8_t*>(gt) - t + 1 : len;
            seen += to - i;
            i = to;
            break;
        }
        }
    }
    work_add(seen);
    *net = n;
    *low = lo;
}

// ---- the arena ----

// Bytes of each block the arena takes from the heap (larger requests get
// a block of their own).
constexpr uint64_t val_block = 64 * 1024;

void* val_alloc(val_arena* a, uint64_t n, bool zero)
{
    n = (n + 7) & ~uint64_t(7);
    if (n == 0)
        n = 8;
    if (n > a->left) {
        const uint64_t size = n > val_block / 4 ? n : val_block;
        uint8_t* b = static_cast<uint8_t*>(arena_alloc(&a->blocks, size));
        if (!b)
            return nullptr;
        if (size != val_block) {
            // a large block of its own: the current one keeps its room
            if (zero)
                std::memset(b, 0, static_cast<size_t>(n));
            return b;
        }
        a->cur = b;
        a->left = size;
    }
    void* p = a->cur;
    a->cur += n;
    a->left -= n;
    if (zero)
        std::memset(p, 0, static_cast<size_t>(n));
    return p;
}

void val_arena_free(val_arena* a)
{
    arena_free(&a->blocks);
    *a = val_arena{};
}

// ---- the parser ----

// The parser's state: the text, the arena, and a stack where the items of
// the open arrays and dictionaries gather before they are copied out.
constexpr int64_t parser_local = 128;
struct val_parser {
    const uint8_t* t;
    int64_t end;
    val_arena* a;
    int32_t* lock;   // the lock of a, when other threads share it; null when none
    pdf_val* stack;  // local, or heap (owned) once it outgrew local
    int64_t top;     // entries in use
    int64_t cap;     // room
    int32_t failed;  // 1 once memory ran short
    pdf_val local[parser_local];  // the first entries, held without allocation
};

// val_alloc from a, under lock when one is given.
static void* locked_alloc(val_arena* a, int32_t* lock, uint64_t n, bool zero)
{
    if (!lock)
        return val_alloc(a, n, zero);
    spin_take(lock);
    void* r = val_alloc(a, n, zero);
    spin_give(lock);
    return r;
}

// locked_alloc from the parser's arena.
static void* parser_alloc(val_parser* p, uint64_t n, bool zero)
{
    return locked_alloc(p->a, p->lock, n, zero);
}

static int push_val(val_parser* p, const pdf_val* v)
{
    if (p->top == p->cap) {
        const int64_t cap = p->cap * 2;
        void* g = p->stack == p->local ? std::malloc(static_cast<size_t>(cap) * sizeof(pdf_val))
                                       : std::realloc(p->stack,
                                                      static_cast<size_t>(cap) * sizeof(pdf_val));
        if (!g) {
            p->failed = 1;
            return -1;
        }
        if (p->stack == p->local)
            std::memcpy(g, p->local, sizeof p->local);
        p->stack = static_cast<pdf_val*>(g);
        p->cap = cap;
    }
    p->stack[p->top++] = *v;
    return 0;
}

// The bytes of the string token tk, decoded into the arena.
static void decode_string(val_parser* p, const token* tk, pdf_val* out)
{
    out->kind = val_string;
    uint8_t* o =
        static_cast<uint8_t*>(parser_alloc(p, static_cast<uint64_t>(tk->end - tk->start), false));
    if (!o) {
        p->failed = 1;
        return;
    }
    out->hex = tk->kind == tok_hex;
    out->bytes = o;
    out->len = tok_string_bytes(p->t, tk, o);
}

// The name token tk, '#xx' undone, into the arena.
static void decode_name(val_parser* p, const token* tk, pdf_val* out)
{
    out->kind = val_name;
    const int64_t n0 = tk->end - tk->start - 1;
    if (!std::memchr(p->t + tk->start + 1, '#', static_cast<size_t>(n0))) {
        // nothing to undo: the name's bytes are those of the text
        out->bytes = p->t + tk->start + 1;
        out->len = n0;
        return;
    }
    uint8_t* o = static_cast<uint8_t*>(parser_alloc(p, static_cast<uint64_t>(n0) + 1, false));
    if (!o) {
        p->failed = 1;
        return;
    }
    int64_t n = 0;
    for (int64_t i = tk->start + 1; i < tk->end; ++i) {
        int h1, h2;
        if (p->t[i] == '#' && i + 2 < tk->end && (h1 = hex_digit(p->t[i + 1])) >= 0 &&
            (h2 = hex_digit(p->t[i + 2])) >= 0) {
            o[n++] = static_cast<uint8_t>(h1 * 16 + h2);
            i += 2;
        } else {
            o[n++] = p->t[i];
        }
    }
    out->bytes = o;
    out->len = n;
}

// The integer of a number token; its value as a double in *real.
static int64_t token_int(const uint8_t* t, const token* tk, double* real)
{
    int64_t p = tk->start;
    bool neg = false;
    if (t[p] == '+' || t[p] == '-')
        neg = t[p++] == '-';
    uint64_t v = 0;
    double r = 0;
    for (; p < tk->end && is_digit_b(t[p]); ++p) {
        if (v < (uint64_t(1) << 62))
            v = v * 10 + (t[p] - '0');
        r = r * 10 + (t[p] - '0');
    }
    if (tk->kind == tok_real && p < tk->end && t[p] == '.') {
        double scale = 0.1;
        for (++p; p < tk->end && is_digit_b(t[p]); ++p, scale *= 0.1)
            r += (t[p] - '0') * scale;
    }
    *real = neg ? -r : r;
    return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// The keywords that end an object's text: met where a value should be, they
// end the array or dictionary that is open (damage).
static bool ends_object(const uint8_t* t, const token* tk)
{
    return tok_is(t, tk, "endobj") || tok_is(t, tk, "stream") || tok_is(t, tk, "endstream") ||
           tok_is(t, tk, "obj") || tok_is(t, tk, "xref") || tok_is(t, tk, "trailer");
}

static int64_t parse_at(val_parser* p, int64_t pos, int depth, pdf_val* out);

// Dictionaries of up to this many entries are checked for a repeated key as
// each key is read; larger ones once they are read, in n log n.
constexpr int64_t dup_check_each = 16;

static bool same_bytes(const pdf_val* a, const pdf_val* b)
{
    return a->len == b->len && std::memcmp(a->bytes, b->bytes, static_cast<size_t>(a->len)) == 0;
}

// Drops every entry after the first of its key from the key-value pairs on
// the stack above base, keeping the order of the rest.
static void drop_repeated_keys(val_parser* p, int64_t base)
{
    const int64_t pairs = (p->top - base) / 2;
    int64_t* order = static_cast<int64_t*>(std::malloc(static_cast<size_t>(pairs) * sizeof(int64_t)));
    uint8_t* drop = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(pairs), 1));
    if (!order || !drop) {
        std::free(order);
        std::free(drop);
        p->failed = 1;
        return;
    }
    const pdf_val* keys = p->stack + base;
    for (int64_t k = 0; k < pairs; ++k)
        order[k] = k;
    // by key, and among equal keys by position, so the first one leads
    std::sort(order, order + pairs, [keys](int64_t a, int64_t b) {
        const pdf_val& ka = keys[2 * a];
        const pdf_val& kb = keys[2 * b];
        const int c = std::memcmp(ka.bytes, kb.bytes,
                                  static_cast<size_t>(ka.len < kb.len ? ka.len : kb.len));
        if (c != 0)
            return c < 0;
        if (ka.len != kb.len)
            return ka.len < kb.len;
        return a < b;
    });
    work_add(pairs);  // the keys compared, about
    for (int64_t k = 1; k < pairs; ++k)
        if (same_bytes(&keys[2 * order[k]], &keys[2 * order[k - 1]]))
            drop[order[k]] = 1;
    int64_t w = base;
    for (int64_t k = 0; k < pairs; ++k)
        if (!drop[k]) {
            p->stack[w++] = p->stack[base + 2 * k];
            p->stack[w++] = p->stack[base + 2 * k + 1];
        }
    p->top = w;
    std::free(order);
    std::free(drop);
}

// The items of the array or dictionary whose opening token ended at pos,
// gathered on the stack and copied into the arena.  Returns the position
// after its close (or where damage ended it).
static int64_t parse_container(val_parser* p, int64_t pos, int depth, bool dict, pdf_val* out)
{
    const int64_t base = p->top;
    const int32_t close = dict ? tok_dict_close : tok_array_close;
    for (;;) {
        token tk;
        const int64_t after = next_token(p->t, pos, p->end, &tk);
        if (tk.kind == tok_end)
            break;
        if (tk.kind == close) {
            pos = after;
            break;
        }
        if (tk.kind == tok_keyword && ends_object(p->t, &tk))
            break;
        if (!dict && tk.kind == tok_dict_close) {
            // an array left open ('/MediaBox [0 0 612 >>'): it ends here, and
            // the '>>' closes the dictionary around it
            break;
        }
        pdf_val key{};
        if (dict) {
            if (tk.kind != tok_name) {
                // no key where one must be ('/Type /Pages 5 /Kids [...]'):
                // the value there is stepped over and the entries after it
                // are read, as the span reader finds them
                pdf_val stray{};
                const int64_t next = parse_at(p, pos, depth + 1, &stray);
                pos = next < 0 ? after : next;
                continue;
            }
            decode_name(p, &tk, &key);
            pos = after;
            next_token(p->t, pos, p->end, &tk);
            if (tk.kind == close || tk.kind == tok_end) {
                // a key without a value is dropped
                continue;
            }
        }
        pdf_val v{};
        const int64_t next = parse_at(p, pos, depth + 1, &v);
        if (next < 0) {
            // a token that is no value (a stray ')' or '}'): stepped over
            token bad;
            pos = next_token(p->t, pos, p->end, &bad);
            if (bad.kind == tok_end)
                break;
            continue;
        }
        pos = next;
        if (dict) {
            // the first entry of a key counts; a small dictionary is checked
            // as each key comes, a large one once it is read
            const int64_t pairs = (p->top - base) / 2;
            if (pairs < dup_check_each) {
                work_add(pairs);  // the keys compared
                bool dup = false;
                for (int64_t k = base; k < p->top && !dup; k += 2)
                    dup = same_bytes(&p->stack[k], &key);
                if (dup)
                    continue;
            }
            if (push_val(p, &key) != 0)
                break;
        }
        if (push_val(p, &v) != 0)
            break;
    }
    if (dict && !p->failed && (p->top - base) / 2 > dup_check_each)
        drop_repeated_keys(p, base);
    const int64_t n = p->top - base;
    if (dict) {
        out->kind = val_dict;
        out->count = n / 2;
        out->pairs = static_cast<val_pair*>(
            parser_alloc(p, static_cast<uint64_t>(n / 2) * sizeof(val_pair), false));
        if (!out->pairs)
            p->failed = 1;
        else
            for (int64_t k = 0; k < n / 2; ++k) {
                out->pairs[k].key = p->stack[base + 2 * k];
                out->pairs[k].val = p->stack[base + 2 * k + 1];
            }
    } else {
        out->kind = val_array;
        out->count = n;
        out->items = static_cast<pdf_val*>(
            parser_alloc(p, static_cast<uint64_t>(n) * sizeof(pdf_val), false));
        if (!out->items)
            p->failed = 1;
        else
            std::memcpy(out->items, p->stack + base, static_cast<size_t>(n) * sizeof(pdf_val));
    }
    if (p->failed)
        *out = pdf_val{};
    p->top = base;
    return pos;
}

static int64_t parse_at(val_parser* p, int64_t pos, int depth, pdf_val* out)
{
    *out = pdf_val{};
    token tk;
    const int64_t after = next_token(p->t, pos, p->end, &tk);
    switch (tk.kind) {
    case tok_int: {
        out->kind = val_int;
        double ignored_real;
        out->num = token_int(p->t, &tk, &ignored_real);
        out->bytes = p->t + tk.start;
        out->len = tk.end - tk.start;
        // 'N G R' is one value
        if (out->num >= 0 && p->t[tk.start] != '+' && p->t[tk.start] != '-') {
            token t2, t3;
            const int64_t a2 = next_token(p->t, after, p->end, &t2);
            if (t2.kind == tok_int && p->t[t2.start] != '-' && p->t[t2.start] != '+') {
                const int64_t a3 = next_token(p->t, a2, p->end, &t3);
                if (tok_is(p->t, &t3, "R")) {
                    double ignored;
                    *out = pdf_val{};
                    out->kind = val_ref;
                    out->num = token_int(p->t, &tk, &ignored);
                    out->gen = token_int(p->t, &t2, &ignored);
                    return a3;
                }
            }
        }
        return after;
    }
    case tok_real:
        out->kind = val_real;
        token_int(p->t, &tk, &out->real);
        out->bytes = p->t + tk.start;
        out->len = tk.end - tk.start;
        return after;
    case tok_name:
        decode_name(p, &tk, out);
        return after;
    case tok_string:
    case tok_hex:
        decode_string(p, &tk, out);
        return after;
    case tok_array_open:
    case tok_dict_open:
        if (depth >= max_val_depth) {
            // too deep: read as null, stepping over the nesting
            int64_t level = 1, q = after;
            while (level > 0) {
                token t2;
                q = next_token(p->t, q, p->end, &t2);
                if (t2.kind == tok_end)
                    break;
                if (t2.kind == tok_array_open || t2.kind == tok_dict_open)
                    ++level;
                else if (t2.kind == tok_array_close || t2.kind == tok_dict_close)
                    --level;
            }
            return q;
        }
        return parse_container(p, after, depth, tk.kind == tok_dict_open, out);
    case tok_keyword:
        if (tok_is(p->t, &tk, "true") || tok_is(p->t, &tk, "false")) {
            out->kind = val_bool;
            out->num = p->t[tk.start] == 't';
        }
        // null and every other keyword are null
        return after;
    default:
        return -1;
    }
}

// parse_val, its allocations under lock (null: none), with
// *short_of_memory set to 1 when the value could not be held for want of
// memory (0 otherwise).
static int64_t parse_val_of(const uint8_t* t, int64_t pos, int64_t end, val_arena* a,
                            int32_t* lock, pdf_val* out, int* short_of_memory)
{
    val_parser p;
    p.t = t;
    p.end = end;
    p.a = a;
    p.lock = lock;
    p.stack = p.local;
    p.top = 0;
    p.cap = parser_local;
    p.failed = 0;
    int64_t r = parse_at(&p, pos, 0, out);
    work_add((r > pos ? r : end) - pos);
    if (p.stack != p.local)
        std::free(p.stack);
    *short_of_memory = p.failed;
    if (p.failed) {
        *out = pdf_val{};
        return -1;
    }
    return r;
}

int64_t parse_val(const uint8_t* t, int64_t pos, int64_t end, val_arena* a, pdf_val* out)
{
    int short_of_memory;
    return parse_val_of(t, pos, end, a, nullptr, out, &short_of_memory);
}

// parse_val into d's own arena, under its fetch lock: other threads may be
// fetching from d meanwhile.
static int64_t parse_doc_val(doc* d, int64_t pos, pdf_val* out)
{
    int short_of_memory;
    return parse_val_of(d->data, pos, d->len, &d->values, &d->fetch_lock, out, &short_of_memory);
}

// ---- lookups ----

const pdf_val* val_get(const pdf_val* dict, const char* key)
{
    if (!dict || dict->kind != val_dict)
        return nullptr;
    const int64_t n = static_cast<int64_t>(std::strlen(key));
    work_add(dict->count);  // the keys compared
    for (int64_t k = 0; k < dict->count; ++k) {
        const pdf_val& kv = dict->pairs[k].key;
        if (kv.len == n && std::memcmp(kv.bytes, key, static_cast<size_t>(n)) == 0)
            return &dict->pairs[k].val;
    }
    return nullptr;
}

bool val_is_name(const pdf_val* v, const char* name)
{
    const int64_t n = static_cast<int64_t>(std::strlen(name));
    return v && v->kind == val_name && v->len == n &&
           std::memcmp(v->bytes, name, static_cast<size_t>(n)) == 0;
}

double val_number(const pdf_val* v, int* ok)
{
    *ok = v && (v->kind == val_int || v->kind == val_real);
    if (!*ok)
        return 0;
    return v->kind == val_int ? static_cast<double>(v->num) : v->real;
}

// ---- fetching ----

// Replaces the bytes of every string in v by their decryption for object
// num, generation gen (data that does not decrypt whole keeps what
// decrypted), keeping the stored bytes in its `stored`.  0, or -1 when
// memory ran short.
static int decrypt_strings(doc* d, pdf_val* v, int64_t num, int64_t gen, buf* scratch,
                           int depth)
{
    if (depth > max_val_depth)
        return 0;
    switch (v->kind) {
    case val_string: {
        scratch->len = 0;
        const int32_t m = crypt_string_method(&d->crypt->p);
        const int32_t rc = crypt_decrypt(&d->crypt->k, m, num, gen, v->bytes, v->len, scratch);
        if (rc == crypt_no_memory)
            return -1;
        if (rc != crypt_ok && rc != crypt_bad_padding)
            return 0;  // kept as stored
        uint8_t* o = static_cast<uint8_t*>(
            locked_alloc(&d->values, &d->fetch_lock, scratch->len + 1, false));
        if (!o)
            return -1;
        if (scratch->len)
            std::memcpy(o, scratch->data, scratch->len);
        // the stored bytes stay at hand: a writer with the same key may
        // write them as they are
        v->stored = v->bytes;
        v->num = v->len;
        v->bytes = o;
        v->len = static_cast<int64_t>(scratch->len);
        return 0;
    }
    case val_array:
        for (int64_t k = 0; k < v->count; ++k)
            if (decrypt_strings(d, &v->items[k], num, gen, scratch, depth + 1) != 0)
                return -1;
        return 0;
    case val_dict:
        for (int64_t k = 0; k < v->count; ++k)
            if (decrypt_strings(d, &v->pairs[k].val, num, gen, scratch, depth + 1) != 0)
                return -1;
        return 0;
    default:
        return 0;
    }
}

// Out of range, or no such object.
static const pdf_obj missing_obj = {2, 0, {}, nullptr, 0, 0, 0};
static const pdf_val null_val = {};

// obj_fetch's reading of object num into *o, which this thread claimed
// (its state 3), its value in a (under lock, when given): the record is
// filled in full before its state says what it holds, as other threads read
// a record whose state is 1 or 2 at once.  Null when memory ran short (the
// claim is then given up: state 0).
static const pdf_obj* fetch_claimed(doc* d, int64_t num, pdf_obj* o, val_arena* a, int32_t* lock)
{
    pdf_obj r{};
    r.state = 2;
    const obj_entry* e = doc_find(d, num);
    obj_view w = e ? view_obj(d, e) : obj_view{};
    int short_of_memory = 0;
    if (w.t && parse_val_of(w.t, w.value, w.end, a, lock, &r.v,
                            &short_of_memory) >= 0) {
        r.state = 1;
        if (e->is_stream && r.v.kind == val_dict) {
            r.is_stream = 1;
            if (e->data_start >= 0 && e->data_end >= e->data_start) {
                r.data = d->data + e->data_start;
                r.data_len = e->data_end - e->data_start;
            } else {
                r.data_lost = 1;
            }
        }
        // The crypt's point: strings are decrypted here, with the object's
        // number and generation, before anything else sees them; the
        // /Encrypt dictionary and a cross-reference stream are never
        // encrypted, and the text of an object stream was decrypted as a
        // whole when it was loaded
        if (d->crypt && !e->in_objstm && num != d->crypt->encrypt_num &&
            !(r.is_stream && val_is_name(val_get(&r.v, "Type"), "XRef"))) {
            buf_owner scratch;
            if (decrypt_strings(d, &r.v, e->num, e->gen, &scratch.b, 0) != 0) {
                std::atomic_ref<int32_t>(d->oom).store(1, std::memory_order_relaxed);
                std::atomic_ref<int32_t>(o->state).store(2, std::memory_order_release);
                return nullptr;
            }
            if (r.is_stream)
                r.crypt_method = crypt_stream_method_of(d->crypt, &r.v);
        }
    }
    if (short_of_memory) {
        std::atomic_ref<int32_t>(d->oom).store(1, std::memory_order_relaxed);
        std::atomic_ref<int32_t>(o->state).store(0, std::memory_order_release);
        return nullptr;  // not kept: a later fetch tries again
    }
    o->is_stream = r.is_stream;
    o->v = r.v;
    o->data = r.data;
    o->data_len = r.data_len;
    o->data_lost = r.data_lost;
    o->crypt_method = r.crypt_method;
    std::atomic_ref<int32_t>(o->state).store(r.state, std::memory_order_release);
    return o;
}

// obj_fetch, the value parsed into arena a under lock (null: a is the
// calling thread's alone).
static const pdf_obj* fetch_into(const doc* cd, int64_t num, val_arena* a, int32_t* lock)
{
    if (num < 1 || num > cd->max_num)
        return &missing_obj;
    // what fetching changes is the cache of parsed values, not the document
    doc* d = const_cast<doc*>(cd);
    std::atomic_ref<pdf_obj*> all(d->fetched);
    pdf_obj* f = all.load(std::memory_order_acquire);
    if (!f) {
        spin_take(&d->fetch_lock);
        f = all.load(std::memory_order_relaxed);
        if (!f) {
            f = heap_array<pdf_obj>(static_cast<uint64_t>(d->max_num) + 1);
            // (the threads that fetch at once then find its pages there; not
            // where the numbers are sparse, whose records mostly stay unused)
            if (f && d->max_num <= 2 * static_cast<int64_t>(d->objs.count) + 1024)
                advise_fill(f, (static_cast<uint64_t>(d->max_num) + 1) * sizeof(pdf_obj));
            if (f)
                all.store(f, std::memory_order_release);
            else
                std::atomic_ref<int32_t>(d->oom).store(1, std::memory_order_relaxed);
        }
        spin_give(&d->fetch_lock);
        if (!f)
            return nullptr;
    }
    // Each object is read by the one thread that claims it (state 0 to 3);
    // the others wait for what it reads.  The lock is held only while the
    // value arena grows, so that threads read different objects at once.
    pdf_obj* o = &f[num];
    std::atomic_ref<int32_t> state(o->state);
    for (;;) {
        int32_t s = state.load(std::memory_order_acquire);
        if (s == 1 || s == 2)
            return o;
        if (s == 0 && state.compare_exchange_strong(s, 3, std::memory_order_acquire))
            return fetch_claimed(d, num, o, a ? a : &d->values, a ? lock : &d->fetch_lock);
        std::this_thread::yield();
    }
}

const pdf_obj* obj_fetch(const doc* d, int64_t num)
{
    return fetch_into(d, num, nullptr, nullptr);
}

const pdf_obj* obj_fetch_arena(doc* d, int64_t num, int32_t arena)
{
    if (arena < 0 || arena >= doc_fetch_arenas)
        return fetch_into(d, num, nullptr, nullptr);
    return fetch_into(d, num, &d->fetch_vals[arena], nullptr);
}

// One thread's share of obj_fetch_many: the numbers it fetches and the
// arena their values go to (the document's own, or one of its fetch_vals).
struct fetch_share {
    doc* d;
    const int64_t* nums;  // the share's numbers
    int64_t n;
    val_arena* vals;
    int32_t* lock;        // vals' lock: null for an arena of the share's alone
    uint64_t work;        // the share's counted work, when it ran on a thread of its own
};

static void fetch_share_run(fetch_share* f)
{
    for (int64_t k = 0; k < f->n; ++k) {
        const int64_t num = f->nums[k];
        if (num < 1 || num > f->d->max_num)
            continue;
        // a number named twice, or fetched meanwhile, is read by the thread
        // that claims it first
        pdf_obj* o = &f->d->fetched[num];
        std::atomic_ref<int32_t> state(o->state);
        int32_t want = 0;
        if (state.compare_exchange_strong(want, 3, std::memory_order_acquire))
            fetch_claimed(f->d, num, o, f->vals, f->lock);
    }
}

// fetch_share_run on a thread of its own, its counted work kept for the caller's.
static void fetch_share_thread(fetch_share* f)
{
    fetch_share_run(f);
    f->work = work_counted();
}

int obj_fetch_many(doc* d, const int64_t* nums, int64_t n, int32_t threads)
{
    static_assert(max_fetch_threads <= doc_fetch_arenas, "an arena for each fetching thread");
    // an encrypted document's strings are decrypted as they are fetched, on
    // the caller's thread; a small job is not worth a thread
    if (threads > max_fetch_threads)
        threads = max_fetch_threads;
    if (d->crypt || threads < 1 || n < 64 * (int64_t(threads) + 1)) {
        for (int64_t k = 0; k < n; ++k)
            if (!obj_fetch(d, nums[k]))
                return -1;
        return 0;
    }
    if (!obj_fetch(d, nums[0]))  // makes d->fetched
        return -1;
    fetch_share shares[max_fetch_threads + 1] = {};
    const int32_t parts = threads + 1;  // the caller's thread takes the last share
    for (int32_t t = 0; t < parts; ++t) {
        const int64_t from = n * t / parts, to = n * (t + 1) / parts;
        const bool own = t < threads;
        shares[t] = fetch_share{d, nums + from, to - from, own ? &d->fetch_vals[t] : &d->values,
                                own ? nullptr : &d->fetch_lock, 0};
    }
    std::thread pool[max_fetch_threads];
    int32_t started = 0;
    for (; started < threads; ++started) {
        try {
            pool[started] = std::thread(fetch_share_thread, &shares[started]);
        } catch (...) {
            break;  // the caller's thread fetches the rest
        }
    }
    for (int32_t t = started; t < parts; ++t) {
        if (t < threads) {
            // a share whose thread did not start: its arena is still its own
            // while the caller's thread runs it
            shares[t].vals = &d->values;
            shares[t].lock = &d->fetch_lock;
        }
        fetch_share_run(&shares[t]);
    }
    for (int32_t t = 0; t < started; ++t) {
        pool[t].join();
        work_add(static_cast<int64_t>(shares[t].work));
    }
    return std::atomic_ref<int32_t>(d->oom).load(std::memory_order_relaxed) ? -1 : 0;
}

const pdf_val* val_resolve(const doc* d, const pdf_val* v)
{
    for (int hops = 0; v && v->kind == val_ref; ++hops) {
        if (hops == 8)
            return &null_val;
        const pdf_obj* o = obj_fetch(d, v->num);
        if (!o)
            return &null_val;
        v = &o->v;
    }
    return v ? v : &null_val;
}

const pdf_val* catalog_val(const doc* d)
{
    const pdf_obj* o = d->catalog_num > 0 && doc_find(d, d->catalog_num)
                           ? obj_fetch(d, d->catalog_num)
                           : nullptr;
    return o ? &o->v : &null_val;
}

int obj_stream_plain(const doc* d, const pdf_obj* o, buf* out)
{
    if (!o->is_stream || !o->data)
        return -1;
    if (o->crypt_method == cm_identity || !d->crypt) {
        buf_bytes(out, o->data, static_cast<uint64_t>(o->data_len));
        return out->failed ? -1 : 0;
    }
    const int64_t num = o - d->fetched;
    const obj_entry* e = d->fetched && num > 0 && num <= d->max_num ? doc_find(d, num) : nullptr;
    if (!e)
        return -1;
    const int32_t rc =
        crypt_decrypt(&d->crypt->k, o->crypt_method, num, e->gen, o->data, o->data_len, out);
    return rc == crypt_ok || rc == crypt_bad_padding ? 0 : -1;
}

// The result of decoding a decrypted stream's data plain: rc when its
// filters ran (or failed), else plain itself appended to out as the decoded
// bytes (dec_ok), within limit.
static int decoded_or_plain(int rc, const buf* plain, buf* out, uint64_t limit)
{
    if (rc != dec_none)
        return rc;
    if (plain->len > limit)
        return dec_damaged;
    buf_bytes(out, plain->data, plain->len);
    return out->failed ? dec_damaged : dec_ok;
}

// obj_stream_decode of stream o (entry e) whose chain holds its own /Crypt
// filter at index at: the data decrypted by that filter's method (an
// /Identity one leaves it as it is), then decoded by the other filters.
static int decode_past_crypt(doc* d, const pdf_obj* o, const obj_entry* e, int64_t at, buf* out,
                             uint64_t limit)
{
    buf_owner plain;
    if (obj_stream_plain(d, o, &plain.b) != 0)
        return dec_damaged;
    filter_list fl{};
    if (read_filters(d, d->data + e->dict_start, e->stream_kw - e->dict_start, &fl) < 0) {
        filter_list_free(&fl);
        return dec_damaged;
    }
    filter_spec* f = filter_list_items(&fl);
    if (at < fl.count) {
        for (int64_t k = at; k + 1 < fl.count; ++k)
            f[k] = f[k + 1];
        --fl.count;
    }
    int rc = dec_none;
    if (fl.count > 0)
        rc = decode_filters(f, fl.count, plain.b.data, static_cast<int64_t>(plain.b.len), limit,
                            out);
    filter_list_free(&fl);
    return decoded_or_plain(rc, &plain.b, out, limit);
}

int obj_stream_decode(doc* d, const pdf_obj* o, buf* out, uint64_t limit)
{
    if (!o->is_stream || !o->data)
        return dec_damaged;
    // the filters are read from the dictionary's text, as every stream's are
    const int64_t num = o - d->fetched;
    const obj_entry* e = d->fetched && num > 0 && num <= d->max_num ? doc_find(d, num) : nullptr;
    if (!e || e->dict_start < 0 || e->stream_kw < e->dict_start)
        return dec_damaged;
    const int64_t own = d->crypt ? crypt_filter_at(&o->v) : -1;
    if (own >= 0)
        return decode_past_crypt(d, o, e, own, out, limit);
    if (o->crypt_method == cm_identity || !d->crypt)
        return decode_stream(d, d->data + e->dict_start, e->stream_kw - e->dict_start, o->data,
                             o->data_len, out, limit);
    buf_owner plain;
    if (obj_stream_plain(d, o, &plain.b) != 0)
        return dec_damaged;
    const int rc = decode_stream(d, d->data + e->dict_start, e->stream_kw - e->dict_start,
                                 plain.b.data, static_cast<int64_t>(plain.b.len), out, limit);
    return decoded_or_plain(rc, &plain.b, out, limit);
}

int obj_stream_decode_unfetched(const doc* d, int64_t num, val_arena* vals, buf* out,
                                uint64_t limit, const uint8_t** data, int64_t* data_len)
{
    *data = nullptr;
    *data_len = 0;
    const obj_entry* e = num > 0 && num <= d->max_num ? doc_find(d, num) : nullptr;
    if (!e || !e->is_stream)
        return 1;
    // obj_fetch's test: the dictionary parses
    const obj_view w = view_obj(d, e);
    pdf_val v{};
    if (vals->blocks.count > 1)
        val_arena_free(vals);  // a dictionary or two at a time: the first block suffices
    if (!w.t || parse_val(w.t, w.value, w.end, vals, &v) < 0 || v.kind != val_dict)
        return 1;
    // obj_stream_decode's, for data stored plain
    if (e->data_start < 0 || e->data_end < e->data_start || e->dict_start < 0 ||
        e->stream_kw < e->dict_start)
        return dec_damaged;
    const uint8_t* src = d->data + e->data_start;
    const int64_t n = e->data_end - e->data_start;
    const int rc = decode_stream(d, d->data + e->dict_start, e->stream_kw - e->dict_start, src, n,
                                 out, limit);
    if (rc == dec_none) {
        *data = src;
        *data_len = n;
    }
    return rc;
}

void doc_trailer(doc* d, pdf_val* out, int64_t* xref_at, int32_t* is_stream)
{
    *out = pdf_val{};
    *xref_at = -1;
    *is_stream = 0;
    const uint8_t* s = d->data;
    const int64_t len = d->len;
    int64_t last = -1;
    // the last startxref: searched backwards from the end, where it is
    for (int64_t from = len > 4096 ? len - 4096 : 0; from >= 0 && last < 0;) {
        for (int64_t k = find_kw(s, len, from, "startxref"); k >= 0;
             k = find_kw(s, len, k + 9, "startxref"))
            last = k;
        if (from == 0)
            break;
        from = from > 65536 ? from - 65536 : 0;
    }
    if (last >= 0) {
        int64_t q = last + 9;
        const int64_t pos = parse_int_at(s, len, &q);
        if (pos >= 0 && pos < len) {
            *xref_at = pos;
            const int64_t p = skip_ws(s, pos, len);
            if (kw_at(s, p, len, "xref")) {
                const int64_t t = find_kw(s, len, p + 4, "trailer");
                if (t >= 0 && parse_doc_val(d, t + 7, out) >= 0 &&
                    out->kind == val_dict)
                    return;
            } else if (p < len && is_digit_b(s[p])) {
                bool has_kw;
                const int64_t v = skip_obj_header(s, p, len, &has_kw);
                if (has_kw && parse_doc_val(d, v, out) >= 0 && out->kind == val_dict &&
                    val_is_name(val_get(out, "Type"), "XRef")) {
                    *is_stream = 1;
                    return;
                }
            }
        }
    }
    *out = pdf_val{};
    int64_t t = -1;
    for (int64_t k = find_kw(s, len, 0, "trailer"); k >= 0; k = find_kw(s, len, k + 7, "trailer"))
        t = k;
    if (t >= 0 && (parse_doc_val(d, t + 7, out) < 0 || out->kind != val_dict))
        *out = pdf_val{};
}

// Sections of cross-reference data followed at most.
constexpr int max_xref_sections = 64;

// Checks entry num of a section: type 1 at offset off, generation gen, or
// type 2 (in an object stream).  seen marks the numbers a newer section gave.
static bool xref_entry_ok(doc* d, int64_t num, int type, int64_t off, int64_t gen, uint8_t* seen,
                          int32_t* gen_nonzero)
{
    if (num < 1 || num > max_obj_num)
        return true;  // beyond what the reader keeps
    if (num <= d->max_num && seen[num])
        return true;  // a newer section decides
    if (num <= d->max_num)
        seen[num] = 1;
    const obj_entry* e = doc_find(d, num);
    if (type == 2)
        return e && e->in_objstm;
    if (gen != 0)
        *gen_nonzero = 1;
    if (!e && off >= 0 && off < d->len) {
        // an object the reader sets aside (an object stream): its header
        // must be there
        int64_t q = off;
        const int64_t n = parse_int_at(d->data, d->len, &q);
        bool has_kw;
        skip_obj_header(d->data, off, d->len, &has_kw);
        return n == num && has_kw;
    }
    if (!e || e->in_objstm || e->start != off)
        return false;
    return true;
}

// Reads the classic section whose "xref" keyword is at pos; its trailer in
// *trailer.  false when it does not read or an entry is wrong.
static bool check_table(doc* d, int64_t pos, uint8_t* seen, int32_t* gen_nonzero,
                        pdf_val* trailer)
{
    const uint8_t* s = d->data;
    const int64_t len = d->len;
    int64_t p = pos + 4;
    for (;;) {
        p = skip_ws(s, p, len);
        if (kw_at(s, p, len, "trailer"))
            break;
        const int64_t first = parse_int_at(s, len, &p);
        const int64_t count = parse_int_at(s, len, &p);
        if (first < 0 || count < 0 || count > len / 18)
            return false;
        for (int64_t k = 0; k < count; ++k) {
            const int64_t off = parse_int_at(s, len, &p);
            const int64_t gen = parse_int_at(s, len, &p);
            p = skip_ws(s, p, len);
            if (off < 0 || gen < 0 || p >= len || (s[p] != 'n' && s[p] != 'f'))
                return false;
            const bool used = s[p] == 'n';
            ++p;
            if (used && !xref_entry_ok(d, first + k, 1, off, gen, seen, gen_nonzero))
                return false;
            if (!used && first + k > 0 && first + k <= d->max_num)
                seen[first + k] = 1;  // freed here: older sections do not count
        }
    }
    return parse_doc_val(d, p + 7, trailer) >= 0 && trailer->kind == val_dict;
}

// Reads the cross-reference stream whose object header is at pos; its
// dictionary in *trailer.
static bool check_stream(doc* d, int64_t pos, uint8_t* seen, int32_t* gen_nonzero,
                         pdf_val* trailer)
{
    int64_t q = pos;
    const int64_t num = parse_int_at(d->data, d->len, &q);
    const obj_entry* e = num > 0 ? doc_find(d, num) : nullptr;
    if (!e || e->in_objstm || e->start != pos)
        return false;
    const pdf_obj* o = obj_fetch(d, num);
    if (!o || !o->is_stream || !val_is_name(val_get(&o->v, "Type"), "XRef"))
        return false;
    *trailer = o->v;
    buf_owner rows;
    const int rc = obj_stream_decode(d, o, &rows.b, uint64_t(1) << 30);
    const uint8_t* r = rc == dec_ok ? rows.b.data : (rc == dec_none ? o->data : nullptr);
    const int64_t n = rc == dec_ok ? static_cast<int64_t>(rows.b.len) : o->data_len;
    const pdf_val* wv = val_get(&o->v, "W");
    if (!r || !wv || wv->kind != val_array || wv->count != 3)
        return false;
    int64_t w[3];
    for (int k = 0; k < 3; ++k) {
        w[k] = wv->items[k].kind == val_int ? wv->items[k].num : -1;
        if (w[k] < 0 || w[k] > 8)
            return false;
    }
    const int64_t row = w[0] + w[1] + w[2];
    const pdf_val* size = val_get(&o->v, "Size");
    const pdf_val* index = val_get(&o->v, "Index");
    int64_t at = 0;
    const int64_t runs = index && index->kind == val_array ? index->count / 2 : 1;
    for (int64_t k = 0; k < runs; ++k) {
        int64_t first = 0, count = size && size->kind == val_int ? size->num : -1;
        if (index && index->kind == val_array) {
            first = index->items[2 * k].num;
            count = index->items[2 * k + 1].num;
        }
        if (row == 0 || first < 0 || count < 0 || count > n / row || first > INT64_MAX - count)
            return false;
        for (int64_t i = 0; i < count; ++i, at += row) {
            if (at + row > n)
                return false;
            int64_t f[3];
            int64_t x = at;
            for (int c = 0; c < 3; ++c) {
                // big-endian; a field of 8 bytes past INT64_MAX reads negative
                uint64_t v = 0;
                for (int64_t b = 0; b < w[c]; ++b)
                    v = v << 8 | r[x++];
                f[c] = static_cast<int64_t>(v);
            }
            const int64_t type = w[0] == 0 ? 1 : f[0];
            if (type == 1 && first + i == num) {
                // the stream's row for itself may be stale: it is where the
                // chain found it
                if (num <= d->max_num)
                    seen[num] = 1;
                continue;
            }
            if ((type == 1 || type == 2) &&
                !xref_entry_ok(d, first + i, static_cast<int>(type), f[1], type == 1 ? f[2] : 0,
                               seen, gen_nonzero))
                return false;
            if (type == 0 && first + i > 0 && first + i <= d->max_num)
                seen[first + i] = 1;
        }
    }
    return true;
}

int doc_xref_sound(doc* d, int32_t* gen_nonzero)
{
    *gen_nonzero = 0;
    if (d->xref_trusted) {
        // the load read the table from the data and found every object in
        // use at its offset; what is left is that each object stream that
        // entries name is one
        *gen_nonzero = d->xref_gen_nonzero;
        heap_ptr<uint8_t> done(heap_array<uint8_t>(static_cast<uint64_t>(d->max_num) + 1));
        if (!done)
            return 0;
        for (int32_t k = 0; k < d->objs.count; ++k) {
            const int64_t sn = d->objs.items[k].stm_num;
            if (sn <= 0 || sn > d->max_num || done.get()[sn])
                continue;
            done.get()[sn] = 1;
            const obj_entry* c = lazy_find(d, sn);
            if (!c || !c->is_stream || !is_objstm(d, c))
                return 0;
        }
        return 1;
    }
    pdf_val last{};
    int64_t pos;
    int32_t is_stream;
    doc_trailer(d, &last, &pos, &is_stream);
    if (pos < 0)
        return 0;
    heap_ptr<uint8_t> seen(heap_array<uint8_t>(static_cast<uint64_t>(d->max_num) + 1));
    if (!seen)
        return 0;
    int64_t visited[max_xref_sections];
    for (int k = 0; k < max_xref_sections && pos >= 0; ++k) {
        for (int j = 0; j < k; ++j)
            if (visited[j] == pos)
                return 0;  // a loop
        visited[k] = pos;
        const int64_t p = skip_ws(d->data, pos, d->len);
        pdf_val t{};
        if (kw_at(d->data, p, d->len, "xref")) {
            if (!check_table(d, p, seen.get(), gen_nonzero, &t))
                return 0;
            // a hybrid file's stream section, read before the older ones
            const pdf_val* hs = val_get(&t, "XRefStm");
            pdf_val ht{};
            if (hs && hs->kind == val_int &&
                (hs->num < 0 || hs->num >= d->len ||
                 !check_stream(d, hs->num, seen.get(), gen_nonzero, &ht)))
                return 0;
        } else if (p < d->len && is_digit_b(d->data[p])) {
            if (!check_stream(d, p, seen.get(), gen_nonzero, &t))
                return 0;
        } else {
            return 0;
        }
        const pdf_val* prev = val_get(&t, "Prev");
        if (!prev)
            return 1;
        if (prev->kind != val_int || prev->num < 0 || prev->num >= d->len)
            return 0;
        pos = prev->num;
    }
    return 0;
}

// ---- writing ----

void name_write(buf* out, const uint8_t* bytes, int64_t len)
{
    static const char hex[] = "0123456789ABCDEF";
    buf_byte(out, '/');
    for (int64_t i = 0; i < len; ++i) {
        const uint8_t c = bytes[i];
        if (c < 0x21 || c > 0x7e || c == '#' || is_pdf_delim(c)) {
            buf_byte(out, '#');
            buf_byte(out, static_cast<uint8_t>(hex[c >> 4]));
            buf_byte(out, static_cast<uint8_t>(hex[c & 15]));
        } else {
            buf_byte(out, c);
        }
    }
}

static void string_write(buf* out, const pdf_val* v)
{
    static const char hex[] = "0123456789abcdef";
    if (v->hex) {
        buf_byte(out, '<');
        for (int64_t i = 0; i < v->len; ++i) {
            buf_byte(out, static_cast<uint8_t>(hex[v->bytes[i] >> 4]));
            buf_byte(out, static_cast<uint8_t>(hex[v->bytes[i] & 15]));
        }
        buf_byte(out, '>');
        return;
    }
    buf_byte(out, '(');
    for (int64_t i = 0; i < v->len; ++i) {
        const uint8_t c = v->bytes[i];
        if (c == '(' || c == ')' || c == '\\') {
            buf_byte(out, '\\');
            buf_byte(out, c);
        } else if (c == '\r') {
            buf_str(out, "\\r");  // a raw one would be read as a line feed
        } else {
            buf_byte(out, c);
        }
    }
    buf_byte(out, ')');
}

static void write_at(buf* out, const pdf_val* v, const num_index* map, bool keep_gen, int depth)
{
    switch (v->kind) {
    case val_bool:
        buf_str(out, v->num ? "true" : "false");
        break;
    case val_int:
        if (v->bytes)
            buf_bytes(out, v->bytes, static_cast<uint64_t>(v->len));
        else
            buf_int(out, v->num);
        break;
    case val_real:
        if (v->bytes)
            buf_bytes(out, v->bytes, static_cast<uint64_t>(v->len));
        else
            buf_num(out, v->real);
        break;
    case val_string:
        string_write(out, v);
        break;
    case val_name:
        name_write(out, v->bytes, v->len);
        break;
    case val_array:
        buf_byte(out, '[');
        for (int64_t k = 0; k < v->count; ++k) {
            if (k)
                buf_byte(out, ' ');
            write_at(out, &v->items[k], map, keep_gen, depth + 1);
        }
        buf_byte(out, ']');
        break;
    case val_dict:
        buf_str(out, "<<");
        for (int64_t k = 0; k < v->count; ++k) {
            const val_pair& e = v->pairs[k];
            name_write(out, e.key.bytes, e.key.len);
            buf_byte(out, ' ');
            write_at(out, &e.val, map, keep_gen, depth + 1);
        }
        buf_str(out, ">>");
        break;
    case val_ref: {
        int64_t n = v->num;
        if (n <= 0) {
            buf_str(out, "null");  // '0 0 R' names no object
            break;
        }
        if (map) {
            const int32_t to = idx_get(map, n);
            if (to <= 0) {
                buf_str(out, "null");
                break;
            }
            n = to;
        }
        buf_int(out, n);
        if (keep_gen && !map) {
            buf_byte(out, ' ');
            buf_int(out, v->gen);
            buf_str(out, " R");
        } else {
            buf_str(out, " 0 R");
        }
        break;
    }
    default:
        buf_str(out, "null");
        break;
    }
}

void val_write(buf* out, const pdf_val* v, const num_index* map, bool keep_gen)
{
    write_at(out, v, map, keep_gen, 0);
}

}  // namespace vellix
