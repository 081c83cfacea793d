// Growable byte buffers, number formatting, character classes and the small
// owners used across the library.
#ifndef VELLIX_SUPPORT_BUF_H
#define VELLIX_SUPPORT_BUF_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace vellix {

// A growable byte buffer that keeps a NUL after its data, so that text in it
// can be used as a C string.  Valid when zeroed.  Once an append could not get
// memory the buffer is marked failed: its storage is released and every later
// append is dropped, so a writer checks `failed` once at the end instead of
// after every append.
struct buf {
    uint8_t* data;   // heap storage, null until the first reserve; owned
    uint64_t len;    // bytes in use; after every append a NUL follows them
    uint64_t cap;    // bytes reserved at data
    int32_t failed;  // 1 once an append was dropped for want of memory
};

// Makes room for `need` more bytes plus the terminating NUL.  The first
// storage is sized to the need (at least 256 bytes); growth doubles.
// Returns 0 when the room exists, -1 when it could not be had (the buffer is
// then empty and failed).
int buf_reserve(buf* b, uint64_t need);

// buf_bytes and buf_byte where the room must first be made (or memory is
// short): the same results.
void buf_bytes_grow(buf* b, const void* bytes, uint64_t n);
void buf_byte_grow(buf* b, uint8_t c);

// Appends n raw bytes (they may hold NUL bytes).  Dropped when memory is short.
// Inline: the writers append millions of short pieces, most into room there is.
inline void buf_bytes(buf* b, const void* bytes, uint64_t n)
{
    // n bytes and the NUL after them fit
    if (b->data && !b->failed && n < b->cap - b->len) {
        if (n)
            __builtin_memcpy(b->data + b->len, bytes, static_cast<size_t>(n));
        b->len += n;
        b->data[b->len] = 0;
        return;
    }
    buf_bytes_grow(b, bytes, n);
}

// Appends the bytes of a NUL-terminated string, without its NUL.
inline void buf_str(buf* b, const char* text)
{
    buf_bytes(b, text, __builtin_strlen(text));
}

// Appends a 64-bit signed integer in decimal ("%ld").
void buf_int(buf* b, int64_t value);

// Appends the PDF text of a number, as fmt_f gives it.
void buf_num(buf* b, double value);

// Appends one byte.
inline void buf_byte(buf* b, uint8_t c)
{
    if (b->data && !b->failed && b->cap - b->len >= 2) {
        b->data[b->len++] = c;
        b->data[b->len] = 0;
        return;
    }
    buf_byte_grow(b, c);
}

// Releases the storage and zeroes the record.  Safe on a zeroed record.
void buf_free(buf* b);

// Hands the storage over to the caller (who frees it) and zeroes the record.
// Null when the buffer has no storage.
uint8_t* buf_take(buf* b);

// The PDF text of x into out[size]: a plain integer when x has no fractional
// part and |x| < 1e15, else "%.4f".  Cut to size - 1 characters; always
// NUL-terminated when size > 0.
void fmt_f(char* out, size_t size, double x);

// Writes a message into msg[cap] as snprintf does (cut to fit, NUL-terminated);
// nothing when cap <= 0.
void msg_format(char* msg, int64_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Character classes of the default C locale, from our own table so that a
// host program switching locale changes nothing.
constexpr uint8_t cc_ws = 1;     // PDF whitespace: NUL HT LF FF CR SP
constexpr uint8_t cc_digit = 2;  // '0'..'9'
constexpr uint8_t cc_alpha = 4;  // 'A'..'Z' 'a'..'z'
constexpr uint8_t cc_aws = 8;    // ASCII whitespace: HT LF VT FF CR SP
constexpr uint8_t cc_delim = 16; // PDF delimiters: ( ) < > [ ] { } / %

struct char_table {
    uint8_t v[256];
    constexpr char_table() : v()
    {
        v[0] |= cc_ws;
        for (int c : {9, 10, 12, 13, 32})
            v[c] |= cc_ws;
        for (int c : {9, 10, 11, 12, 13, 32})
            v[c] |= cc_aws;
        for (int c = '0'; c <= '9'; ++c)
            v[c] |= cc_digit;
        for (int c = 'A'; c <= 'Z'; ++c)
            v[c] |= cc_alpha;
        for (int c = 'a'; c <= 'z'; ++c)
            v[c] |= cc_alpha;
        for (int c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'})
            v[c] |= cc_delim;
    }
};
inline constexpr char_table g_cc{};

inline bool is_pdf_ws(uint8_t c) { return g_cc.v[c] & cc_ws; }
inline bool is_ascii_ws(uint8_t c) { return g_cc.v[c] & cc_aws; }
inline bool is_digit_b(uint8_t c) { return g_cc.v[c] & cc_digit; }
inline bool is_alpha_b(uint8_t c) { return g_cc.v[c] & cc_alpha; }
inline bool is_alnum_b(uint8_t c) { return g_cc.v[c] & (cc_alpha | cc_digit); }
// A PDF delimiter: it ends a name, a number or a keyword.
inline bool is_pdf_delim(uint8_t c)
{
    return g_cc.v[c] & cc_delim;
}
// A regular character: neither PDF whitespace nor a delimiter.
inline bool is_pdf_regular(uint8_t c)
{
    return !(g_cc.v[c] & (cc_ws | cc_delim));
}

// Asks the kernel to back a large block with huge pages: a block that is
// filled whole at once and then read (an input file) then costs one page
// fault per 2 MiB instead of one per 4 KiB.  Not for growable buffers, whose
// spare room would then be backed too.  A hint only.
void advise_huge(void* p, uint64_t size);

// Maps the pages of the fresh block p[0, size) in now, writable, where the
// system can (a hint only, like advise_huge): a block that several threads
// then write at once would otherwise have them take each page's first
// fault together, each waiting for the others' in the kernel.
void advise_fill(void* p, uint64_t size);

// Makes room for `more` items in the block *items of *cap items of `size`
// bytes, count used (the room doubles, from 16); 0, or -1 when memory is
// short (the block as it was).
int heap_grow(void** items, int64_t count, int64_t* cap, int64_t more, size_t size);

// Owner of a block from the C heap.
struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using heap_ptr = std::unique_ptr<T, free_deleter>;

// calloc of n elements of T, null on failure or overflow.
template <class T>
T* heap_array(uint64_t n)
{
    if (n == 0)
        n = 1;
    if (n > SIZE_MAX / sizeof(T))
        return nullptr;
    return static_cast<T*>(std::calloc(static_cast<size_t>(n), sizeof(T)));
}

// Owns a plain record (valid when zeroed) that `release` frees and zeroes:
// the record is released when the owner goes out of scope.
template <class T, void (*release)(T*)>
struct owner {
    T v{};
    owner() = default;
    owner(const owner&) = delete;
    owner& operator=(const owner&) = delete;
    ~owner() { release(&v); }
};

// A buf released when it goes out of scope.
struct buf_owner {
    buf b{};
    buf_owner() = default;
    buf_owner(const buf_owner&) = delete;
    buf_owner& operator=(const buf_owner&) = delete;
    ~buf_owner() { buf_free(&b); }
};

}  // namespace vellix

#endif
