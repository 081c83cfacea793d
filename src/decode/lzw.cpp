// LZWDecode: MSB-first codes of 9 to 12 bits, 256 clears the table, 257 ends
// the data, first free code 258.
#include <cstring>

#include "decode/decode.h"

namespace vellix {

constexpr int lzw_clear = 256;
constexpr int lzw_eod = 257;
constexpr int lzw_first = 258;
constexpr int lzw_codes = 4096; // table size; codes never grow past 12 bits

// Strings up to this long are copied as one fixed-size block when the
// buffer has that much room before both its end and the limit.
constexpr uint64_t lzw_block = 16;

// Room for the longest string there can be (one byte per code since the last
// clear) and a block move.
constexpr uint64_t lzw_roomy = lzw_codes + lzw_block;

// Entries hold output offsets in 32 bits, so one call writes less than 4 GiB.
constexpr uint64_t lzw_max_out = 0xffffffffu;

// One table entry: a string already in the output, where it was written
// and how long it is, with its first 8 bytes (byte k in bits 8k..8k+7, zero
// past the string).  16 bytes, so that a lookup touches one cache line.
struct lzw_entry {
    uint64_t head;
    uint32_t at; // offset from the output's length on entry
    uint32_t len;
};

// The 8 bytes at s as a big-endian number.
static inline uint64_t load_be64(const uint8_t* s)
{
    uint64_t w;
    std::memcpy(&w, s, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(w);
#else
    w = 0;
    for (int k = 0; k < 8; ++k)
        w = w << 8 | s[k];
    return w;
#endif
}

// Stores the 8 bytes of h, byte k of them at d[k].
static inline void put8(uint8_t* d, uint64_t h)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(d, &h, 8); // one store; the loop below is compiled byte by byte
#else
    for (int k = 0; k < 8; ++k)
        d[k] = static_cast<uint8_t>(h >> (8 * k));
#endif
}

static int lzw_run(const uint8_t* src, int64_t n, int early_change, buf* out, uint64_t max_out)
{
    if (n <= 0)
        return dec_ok;
    // A new entry is the previous string plus the first byte of the current
    // one, which is where the two meet in the output, so no string is ever
    // copied into the table.  The heads let short strings, the one-byte
    // codes below 256 included, be written with one 8-byte move whatever
    // their kind.
    lzw_entry tab[lzw_codes];
    for (int c = 0; c < 256; ++c)
        tab[c] = lzw_entry{static_cast<uint64_t>(c), 0, 1};
    const int early = early_change != 0 ? 1 : 0;
    const uint64_t base = out->len;
    uint64_t end = base < max_out ? max_out : base;
    if (end - base > lzw_max_out)
        end = base + lzw_max_out;
    // Three output bytes per input byte is a guess; the buffer doubles past it.
    uint64_t want = static_cast<uint64_t>(n) * 3;
    if (want > end - base)
        want = end - base;
    if (buf_reserve(out, want) != 0)
        return dec_limit;
    uint8_t* data = out->data;
    uint64_t pos = base;
    // Writes below `safe` stay inside the storage (less its NUL) and the limit.
    uint64_t safe = out->cap - 1 < end ? out->cap - 1 : end;

    uint64_t bits = 0; // unread input bits in the low nbits, the oldest highest
    int nbits = 0;
    int64_t i = 0;
    int width = 9;
    int next = lzw_first;
    lzw_entry prev{0, 0, 0}; // the previous string; len 0 after a clear or at the start
    int rc = dec_ok;
    for (;;) {
        if (nbits < width) {
            if (n - i >= 8) {
                // Top up with as many whole bytes as fit in 64 bits.
                uint64_t w = load_be64(src + i);
                int take = (64 - nbits) / 8;
                bits = take == 8 ? w : (bits << (8 * take) | w >> (64 - 8 * take));
                nbits += 8 * take;
                i += take;
            } else {
                while (nbits <= 56 && i < n) {
                    bits = bits << 8 | src[i++];
                    nbits += 8;
                }
                if (nbits < width)
                    break; // a last partial code is dropped
            }
        }
        const int code = static_cast<int>(bits >> (nbits - width)) & ((1 << width) - 1);
        if (code < next && (code < lzw_clear || code > lzw_eod) && safe - pos >= lzw_roomy) {
            // The usual case, with room for any string: no checks but the
            // ones the table needs.
            nbits -= width;
            const lzw_entry cur = tab[code];
            uint8_t* d = data + pos;
            if (cur.len <= 8)
                put8(d, cur.head);
            else if (cur.len <= lzw_block)
                std::memmove(d, data + base + cur.at, lzw_block);
            else
                std::memcpy(d, data + base + cur.at, cur.len);
            if (prev.len > 0 && next < lzw_codes) {
                uint64_t h = prev.head;
                if (prev.len < 8)
                    h |= (cur.head & 0xff) << (8 * prev.len);
                tab[next] = lzw_entry{h, prev.at, prev.len + 1};
                ++next;
            }
            prev = lzw_entry{cur.head, static_cast<uint32_t>(pos - base), cur.len};
            pos += cur.len;
            if (next + early >= (1 << width) && width < 12)
                ++width;
            continue;
        }
        nbits -= width;
        lzw_entry cur;
        if (code < next) {
            if (code == lzw_clear) {
                next = lzw_first;
                width = 9;
                prev.len = 0;
                continue;
            }
            if (code == lzw_eod)
                break;
            cur = tab[code];
        } else if (code == next && prev.len > 0) {
            // The string being defined by this very code: the previous one
            // plus its own first byte ("KwKwK").  It starts where the
            // previous one did.
            cur.at = prev.at;
            cur.len = prev.len + 1;
            cur.head = prev.head;
            if (prev.len < 8)
                cur.head |= (prev.head & 0xff) << (8 * prev.len);
        } else {
            rc = dec_damaged;
            break;
        }
        const uint64_t len = cur.len;
        if (safe - pos < len) {
            if (end - pos < len) {
                // What fits of the string, then the limit.
                uint64_t put = end - pos;
                out->len = pos;
                if (buf_reserve(out, put) != 0)
                    return dec_limit;
                if (code < 256 && put > 0)
                    out->data[pos] = static_cast<uint8_t>(code);
                else
                    std::memmove(out->data + pos, out->data + base + cur.at,
                                 static_cast<size_t>(put));
                pos += put;
                rc = dec_limit;
                break;
            }
            out->len = pos;
            if (buf_reserve(out, len > lzw_block ? len : lzw_block) != 0)
                return dec_limit;
            data = out->data;
            safe = out->cap - 1 < end ? out->cap - 1 : end;
        }
        uint8_t* d = data + pos;
        const bool roomy = safe - pos >= lzw_block;
        if (roomy && len <= 8) {
            // One move; the bytes past the string are overwritten by the
            // strings that follow, or lie past the end of the output.
            put8(d, cur.head);
        } else if (code < 256) {
            *d = static_cast<uint8_t>(code);
        } else if (roomy && len <= lzw_block) {
            // The source string ends at or before pos, so its own bytes
            // arrive intact through the overlapping move.
            std::memmove(d, data + base + cur.at, lzw_block);
            if (code == next)
                d[len - 1] = static_cast<uint8_t>(cur.head);
        } else {
            // The entries end before pos, so this never overlaps; the code
            // being defined copies the previous string only.
            std::memcpy(d, data + base + cur.at, static_cast<size_t>(code == next ? len - 1 : len));
            if (code == next)
                d[len - 1] = static_cast<uint8_t>(cur.head);
        }
        if (prev.len > 0 && next < lzw_codes) {
            // the previous string and this one's first byte
            uint64_t h = prev.head;
            if (prev.len < 8)
                h |= (cur.head & 0xff) << (8 * prev.len);
            tab[next] = lzw_entry{h, prev.at, prev.len + 1};
            ++next;
        }
        prev = lzw_entry{cur.head, static_cast<uint32_t>(pos - base), cur.len};
        pos += len;
        if (next + early >= (1 << width) && width < 12)
            ++width;
    }
    out->len = pos;
    out->data[pos] = 0;
    return rc;
}

int lzw_decode(const uint8_t* src, int64_t n, int early_change, buf* out, uint64_t max_out)
{
    // every way out leaves the NUL after the data, fresh storage included
    int rc = lzw_run(src, n, early_change, out, max_out);
    if (out->data)
        out->data[out->len] = 0;
    return rc;
}

}  // namespace vellix
