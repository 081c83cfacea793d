// Flate decoding: the two-byte zlib header is checked here, the Adler-32
// trailer is ignored, and the raw deflate data (RFC 1951) are decoded by the
// table-driven decoder below, a whole buffer at a time.
//
// Huffman codes are decoded with one table lookup on the low bits of a 64-bit
// bit buffer (a second one, in a subtable, for the rare long codeword).  The
// literal/length table holds the literals, the end of block and the match
// lengths, each length with its extra bits folded in, so that one shift
// drops the codeword and the extra bits together; the distance table works
// alike.  A fast loop runs while the input has 24 bytes and the output 320
// bytes of room left: it refills the bit buffer a word at a time, decodes up
// to three literals per refill, looks up the next symbol before it copies a
// match and copies matches 8 or 16 bytes at a time, running past their end.
// Near the end of the input or the output one symbol at a time is decoded,
// each taken only when all of its bits are there and written only where
// there is room.
//
// For every input and every capacity the result and the bytes are those of
// zlib's raw inflate (inflate_zlib.cpp keeps that implementation as the
// reference).  That settles what the format leaves open:
// - the code length sets refused: over-subscribed ones, and incomplete ones
//   except a literal/length or distance code of one symbol of length 1 (its
//   other one-bit code is invalid); an empty distance code is accepted and
//   each of its codes is invalid; an empty code length code is accepted too,
//   and then every length reads one bit and is 0;
// - how much input an error needs: data that stop before every bit that zlib
//   reads up to the fault are cut short (-1), not damaged;
// - where damaged output stops: just before the symbol or block header at
//   fault; a match is written whole or not at all, and one that reaches back
//   before the first byte of output is the fault.
// The output would exceed the capacity (-2) as soon as one byte more than it
// is decoded, whatever comes after that byte.
#include <algorithm>
#include <bit>
#include <cstring>

#include "decode/decode.h"

namespace vellix {

// Decode table entries, 32 bits:
//   bits 0-7    bits to drop: the codeword and, for a length or distance, the
//               extra bits after it (a subtable pointer: the root bits)
//   bits 8-11   bits of the codeword alone (a pointer: the subtable's bits)
//   bit  13     end of block          } only with bit 15
//   bit  14     subtable pointer      }
//   bit  15     no literal, length or distance: pointer, end, invalid code
//   bits 16-31  length or distance base, a subtable's first entry, or
//               (bit 31 set) a literal byte in bits 16-23
constexpr uint32_t e_literal = 0x80000000u;
constexpr uint32_t e_special = 0x8000;
constexpr uint32_t e_pointer = 0x4000;
constexpr uint32_t e_end = 0x2000;

// The most index bits of a root table (a code whose longest codeword is
// shorter gets a root table of that many bits and no subtables), and the
// most entries a table with its subtables can need for a complete code of
// 288 (19, 32) symbols of up to 15 (7, 15) bits.  The sizes are what zlib's
// examples/enough.c prints for those codes and root sizes, as libdeflate
// also derives them: "enough 288 11 15" gives 2342, "enough 32 8 15" gives
// 402; the code length code needs no subtables, as its codewords are at
// most 7 bits long, so its table is 2^7 entries.  Each size holds only for
// the root size beside it: change them together.
constexpr int ll_bits = 11;
constexpr int dist_bits = 8;
constexpr int pre_bits = 7;
constexpr uint32_t ll_enough = 2342;   // enough 288 11 15
constexpr uint32_t dist_enough = 402;  // enough 32 8 15
constexpr uint32_t pre_enough = 128;   // 1 << pre_bits
static_assert(ll_bits == 11 && dist_bits == 8, "ll_enough and dist_enough are for these roots");
static_assert(pre_enough == 1u << pre_bits, "the code length code has no subtables");

// Kinds of code, for the rules on incomplete and empty codes.
constexpr int kind_pre = 0;  // code length code
constexpr int kind_ll = 1;   // literal/length code
constexpr int kind_dist = 2; // distance code

// Where a decoding stopped.
constexpr int st_end = 0;     // the final block ended (decode_codes: its block ended)
constexpr int st_damaged = 1; // invalid data; the output stops before them
constexpr int st_cut = 2;     // the input ended before the final block did
constexpr int st_full = 3;    // the output would pass its limit
constexpr int st_nomem = 4;   // the output buffer could not grow

// Input room the fast loop needs: one pass reads at most 15 bytes ahead
// (and 8 more on the way in).
constexpr int64_t fast_in = 16;
// Output room the fast loop needs: two literals, a match of 258 bytes and the
// up to 32 bytes a word-wise match copy writes past its end.
constexpr int64_t fast_out = 320;

constexpr uint16_t length_base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t dist_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block gives the code length code's lengths.
constexpr uint8_t pre_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                   11, 4,  12, 3, 13, 2, 14, 1, 15};

// Each symbol's entry without its codeword length: the literals, end of
// block, the lengths (286 and 287 are invalid, as in a fixed block), the
// distances (30 and 31 invalid) and the code length code's symbols.
struct sym_entries {
    uint32_t ll[288];
    uint32_t dist[32];
    uint32_t pre[19];
};

constexpr sym_entries make_sym_entries()
{
    sym_entries s{};
    for (uint32_t i = 0; i < 256; ++i)
        s.ll[i] = e_literal | i << 16;
    s.ll[256] = e_special | e_end;
    for (uint32_t i = 0; i < 29; ++i)
        s.ll[257 + i] = static_cast<uint32_t>(length_base[i]) << 16 | length_extra[i];
    s.ll[286] = s.ll[287] = e_special;
    for (uint32_t i = 0; i < 30; ++i)
        s.dist[i] = static_cast<uint32_t>(dist_base[i]) << 16 | dist_extra[i];
    s.dist[30] = s.dist[31] = e_special;
    for (uint32_t i = 0; i < 19; ++i)
        s.pre[i] = i << 16;
    return s;
}
constexpr sym_entries sym_entry = make_sym_entries();

// The entry of a codeword of len bits for a symbol whose entry is r.
constexpr uint32_t entry_of(uint32_t r, uint32_t len)
{
    return r + (len << 8) + len;
}

// Bytes with their bits in reverse order, for codewords: deflate sends them
// most significant bit first, and the tables index them as they come out of
// the bit buffer.
struct byte_table {
    uint8_t v[256];
};

constexpr byte_table make_reversed_bytes()
{
    byte_table t{};
    for (uint32_t x = 0; x < 256; ++x)
        for (uint32_t i = 0; i < 8; ++i)
            t.v[x] |= static_cast<uint8_t>(((x >> i) & 1) << (7 - i));
    return t;
}
constexpr byte_table reversed_bytes = make_reversed_bytes();

// The low len bits of x (len 1..16) in reverse order.
constexpr uint32_t bits_reversed(uint32_t x, int len)
{
    const uint32_t r =
        static_cast<uint32_t>(reversed_bytes.v[x & 0xff]) << 8 | reversed_bytes.v[(x >> 8) & 0xff];
    return r >> (16 - len);
}

// A code given by its codeword lengths: lens[s] for symbol s - base (lens
// holds the lengths of the literal/length and the distance code one after
// the other), the symbols whose length is not 0 in ascending order, how many
// there are of each length, and each one's rank among those of its length,
// which places it in canonical order without a sort.
struct code_lens {
    const uint8_t* lens;   // lengths, 0..15, indexed by syms' values
    const uint16_t* rank;  // rank[s]: symbols of length lens[s] before s (in this code)
    const uint16_t* syms;  // the symbols of length 1..15, ascending, as indexes into lens
    uint32_t nsyms;        // their number
    uint32_t base;         // syms[i] - base is the symbol's value
    const uint16_t* count; // count[len]: symbols of that length; count[0] unused
};

// Fills in a code_lens for lens[0..n), with rank, syms and count to write
// into (n, n and 16 entries).
constexpr void code_lens_of(code_lens* c, const uint8_t* lens, uint32_t n, uint16_t* rank,
                            uint16_t* syms, uint16_t* count)
{
    for (int len = 0; len < 16; ++len)
        count[len] = 0;
    uint32_t nsyms = 0;
    for (uint32_t s = 0; s < n; ++s) {
        rank[s] = count[lens[s]]++;
        if (lens[s] != 0)
            syms[nsyms++] = static_cast<uint16_t>(s);
    }
    *c = code_lens{lens, rank, syms, nsyms, 0, count};
}

// Fills table (a root table, then subtables) for the canonical code c, with
// symbol s decoding to ent[s]; `cap` entries are there.  The root table has
// max_root index bits, fewer when the longest codeword is shorter.  Returns
// its bits, or 0 for a set that zlib refuses: over-subscribed, or incomplete
// other than a literal/length or distance code of one symbol of length 1.
// An empty set gives one-bit entries, invalid codes or (a code length code)
// the length 0, which is how zlib reads them.
constexpr int table_build(uint32_t* table, const code_lens* c, const uint32_t* ent, int max_root,
                          int kind, uint32_t cap)
{
    const uint16_t* count = c->count;
    int max = 15;
    while (max > 0 && count[max] == 0)
        --max;
    if (max == 0) {
        table[0] = table[1] = entry_of(kind == kind_pre ? ent[0] : e_special, 1);
        return 1;
    }
    int32_t left = 1;
    for (int len = 1; len <= 15; ++len) {
        left = 2 * left - count[len];
        if (left < 0)
            return 0; // over-subscribed
    }
    if (left > 0) {
        if (kind == kind_pre || max != 1)
            return 0; // incomplete
        // one symbol of length 1: code 0 is it, code 1 is invalid
        table[0] = entry_of(ent[c->syms[0] - c->base], 1);
        table[1] = entry_of(e_special, 1);
        return 1;
    }
    const int root = max < max_root ? max : max_root;
    const uint32_t root_size = 1u << root;
    uint16_t remain[17]; // codewords of each length not yet in the table
    for (int len = 0; len < 16; ++len)
        remain[len] = count[len];
    remain[16] = 0;

    // symbol values sorted by codeword length, then by value: canonical order
    uint16_t offs[16];
    offs[1] = 0;
    for (int len = 1; len < 15; ++len)
        offs[len + 1] = static_cast<uint16_t>(offs[len] + count[len]);
    uint16_t sorted[288];
    for (uint32_t i = 0; i < c->nsyms; ++i) {
        const uint32_t u = c->syms[i];
        sorted[offs[c->lens[u]] + c->rank[u]] = static_cast<uint16_t>(u - c->base);
    }

    // Codewords index the table bit-reversed, as they come out of the bit
    // buffer.  While len <= root the table holds 1 << len entries; moving to
    // a longer length doubles it by copying, which repeats every shorter
    // codeword's entry at each index whose low bits are that codeword.
    const uint16_t* sym = sorted;
    uint32_t nat = 0; // the codeword, most significant bit first
    int len = 1;
    while (count[len] == 0)
        ++len;
    uint32_t size = 1u << (len < root ? len : root);
    while (len <= root) {
        for (uint32_t k = count[len]; k > 0; --k) {
            table[bits_reversed(nat, len)] = entry_of(ent[*sym++], static_cast<uint32_t>(len));
            if (++nat == size) {
                // that was all ones, the last codeword: fill the rest of the
                // root table
                for (; len < root; ++len, size *= 2)
                    std::copy_n(table, size, table + size);
                return root;
            }
        }
        do {
            nat <<= 1;
            if (++len <= root) {
                std::copy_n(table, size, table + size);
                size *= 2;
            }
        } while (count[len] == 0);
    }
    uint32_t code = bits_reversed(nat, len);

    // Longer codewords: a subtable for each root index they start with, as
    // large as the longest codeword that shares the prefix requires.
    const uint32_t root_mask = root_size - 1;
    uint32_t next = root_size; // first free entry
    uint32_t prefix = ~0u;
    uint32_t sub_at = 0, sub_size = 0;
    for (;;) {
        if ((code & root_mask) != prefix) {
            prefix = code & root_mask;
            int sub_bits = len - root;
            uint32_t used = remain[len];
            while (used < (1u << sub_bits)) {
                ++sub_bits;
                used = 2 * used + remain[root + sub_bits];
            }
            sub_at = next;
            sub_size = 1u << sub_bits;
            if (sub_size > cap - next)
                return 0; // more than a complete code can need
            next += sub_size;
            table[prefix] = e_special | e_pointer | sub_at << 16 |
                            static_cast<uint32_t>(sub_bits) << 8 | static_cast<uint32_t>(root);
        }
        const uint32_t sub_len = static_cast<uint32_t>(len - root);
        const uint32_t e = entry_of(ent[*sym++], sub_len);
        for (uint32_t i = code >> root; i < sub_size; i += 1u << sub_len)
            table[sub_at + i] = e;
        const uint32_t all = (1u << len) - 1;
        if (code == all)
            return root;
        const uint32_t bit = 1u << (std::bit_width(code ^ all) - 1);
        code = (code & (bit - 1)) | bit;
        if (--remain[len] == 0)
            while (remain[++len] == 0) {
            }
    }
}

// The tables of a fixed-code block (codewords of 7 to 9 bits and of 5 bits),
// built once at compile time.
struct fixed_tables {
    uint32_t ll[1u << 9];
    uint32_t dist[1u << 5];
    int ll_root;   // 9
    int dist_root; // 5
};

constexpr fixed_tables make_fixed_tables()
{
    fixed_tables t{};
    uint8_t lens[288] = {};
    uint16_t rank[288] = {}, syms[288] = {}, count[16] = {};
    code_lens c{};
    for (int i = 0; i < 288; ++i)
        lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    code_lens_of(&c, lens, 288, rank, syms, count);
    t.ll_root = table_build(t.ll, &c, sym_entry.ll, ll_bits, kind_ll, 1u << 9);
    for (int i = 0; i < 32; ++i)
        lens[i] = 5;
    code_lens_of(&c, lens, 32, rank, syms, count);
    t.dist_root = table_build(t.dist, &c, sym_entry.dist, dist_bits, kind_dist, 1u << 5);
    return t;
}
constexpr fixed_tables fixed_codes = make_fixed_tables();
static_assert(fixed_codes.ll_root == 9 && fixed_codes.dist_root == 5);

static inline uint64_t load_le64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// The value of a length or distance entry e whose bits were taken from
// `saved`: its base plus the extra bits that follow the codeword.
static inline uint32_t entry_value(uint32_t e, uint64_t saved)
{
    const uint64_t taken = saved & ((1ull << (e & 0xff)) - 1);
    return (e >> 16) + static_cast<uint32_t>(taken >> ((e >> 8) & 15));
}

static inline void copy8(uint8_t* dst, const uint8_t* src)
{
    std::memcpy(dst, src, 8);
}
static inline void copy16(uint8_t* dst, const uint8_t* src)
{
    std::memcpy(dst, src, 16);
}

// The input as a bit stream, least significant bit first.  `bits` holds
// `left` bits not yet used, taken from the bytes just before `in`; its higher
// bits are 0 or the input that follows, so loading a byte there again (an OR)
// changes nothing.
struct bit_in {
    const uint8_t* in;  // next byte not yet in `bits`
    const uint8_t* end; // end of input
    uint64_t bits;      // the bits, next one lowest
    uint32_t left;      // bits in `bits` that count, 0..63
};

// Tops up the bit buffer to 56 bits or more, from the 8 bytes at in, which
// must be there.
static inline void refill_fast(const uint8_t*& in, uint64_t& bits, uint32_t& left)
{
    bits |= load_le64(in) << left;
    in += (63 - left) >> 3;
    left |= 56;
}

// The same as far as the input goes: on return fewer than 57 bits means that
// the input has no more.
static inline void refill(const uint8_t*& in, const uint8_t* end, uint64_t& bits, uint32_t& left)
{
    if (end - in >= 8) {
        refill_fast(in, bits, left);
        return;
    }
    while (left <= 56 && in < end) {
        bits |= static_cast<uint64_t>(*in++) << left;
        left += 8;
    }
}

// Whether n bits (at most 56) are there, reading more input if need be.
static inline bool bits_need(bit_in* b, uint32_t n)
{
    if (b->left < n)
        refill(b->in, b->end, b->bits, b->left);
    return b->left >= n;
}

static inline void bits_drop(bit_in* b, uint32_t n)
{
    b->bits >>= n;
    b->left -= n;
}

// The output of one decoding: a block of fixed size, or the end of a buf
// that may grow.
struct inflate_out {
    uint8_t* base;  // first byte of this decoding's output, the farthest a match reaches back
    uint8_t* next;  // where the next byte goes
    uint8_t* end;   // end of the room there is now
    uint64_t limit; // bytes that may be written in all
    buf* grow;      // the buffer that holds base, or null when the room is fixed
    uint64_t at;    // offset of base in grow->data, which is grow->len while decoding
                    // (the output is counted in only when the decoding is done)
};

// Grows o's room to hold `need` bytes from base (need <= limit), or more:
// the room at least doubles, up to the limit.  0, or st_nomem (the buffer
// is then empty and failed).
static int out_grow(inflate_out* o, uint64_t need)
{
    const uint64_t pos = static_cast<uint64_t>(o->next - o->base);
    const uint64_t room = static_cast<uint64_t>(o->end - o->base);
    uint64_t want = room * 2 > need ? room * 2 : need;
    if (want > o->limit)
        want = o->limit;
    // the bytes made so far count as the buffer's while it grows: a reserve
    // may write after what it holds
    o->grow->len = o->at + pos;
    if (buf_reserve(o->grow, want - pos) != 0)
        return st_nomem;
    o->grow->len = o->at;
    const uint64_t have = o->grow->cap - 1 - o->at;
    o->base = o->grow->data + o->at;
    o->next = o->base + pos;
    o->end = o->base + (have < o->limit ? have : o->limit);
    return 0;
}

// Makes room for n more bytes at o->next (a stored block's): 0, st_full
// when they would pass the limit, or st_nomem.
static int out_room(inflate_out* o, uint64_t n)
{
    if (static_cast<uint64_t>(o->end - o->next) >= n)
        return 0;
    const uint64_t pos = static_cast<uint64_t>(o->next - o->base);
    if (!o->grow || n > o->limit - pos)
        return st_full;
    return out_grow(o, pos + n);
}

// Copies a match of len bytes from dist back (dist <= bytes written, len
// 3..258) with word copies that may write up to 32 bytes past its end.
static inline uint8_t* match_copy_fast(uint8_t* out, uint32_t dist, uint32_t len)
{
    uint8_t* const end = out + len;
    const uint8_t* src = out - dist;
    if (dist >= 32) {
        // the two loads come before either store needs them
        copy16(out, src);
        copy16(out + 16, src + 16);
        if (len > 32) {
            out += 32;
            src += 32;
            do {
                copy16(out, src);
                out += 16;
                src += 16;
            } while (out < end);
        }
    } else if (dist >= 16) {
        copy16(out, src);
        if (len > 16) {
            out += 16;
            src += 16;
            do {
                copy16(out, src);
                out += 16;
                src += 16;
            } while (out < end);
        }
    } else if (dist >= 8) {
        // each 8-byte load ends at or before the store before it
        copy8(out, src);
        copy8(out + 8, src + 8);
        copy8(out + 16, src + 16);
        copy8(out + 24, src + 24);
        if (len > 32) {
            out += 32;
            src += 32;
            do {
                copy8(out, src);
                out += 8;
                src += 8;
            } while (out < end);
        }
    } else if (dist == 1) {
        const uint64_t v = 0x0101010101010101ull * src[0];
        std::memcpy(out, &v, 8);
        std::memcpy(out + 8, &v, 8);
        std::memcpy(out + 16, &v, 8);
        std::memcpy(out + 24, &v, 8);
        for (out += 32; out < end; out += 8)
            std::memcpy(out, &v, 8);
    } else {
        // A period of 2..7 bytes: the first 8 bytes one by one, then words
        // from a multiple of the period that is 8 or more back ("ab" repeats
        // from 8 back, "abc" from 9).
        static constexpr uint8_t step[8] = {0, 0, 8, 9, 8, 10, 12, 14};
        for (int i = 0; i < 8; ++i)
            out[i] = src[i];
        const uint32_t s = step[dist];
        for (out += 8; out < end; out += 8)
            copy8(out, out - s);
    }
    return end;
}

// Decodes the literal/length and distance codes of one block with the
// tables llt and dt, whose root tables have ll_root and dist_root bits, up
// to its end-of-block code.  Returns st_end there, or what stops the
// decoding.
static int decode_codes(bit_in* b, inflate_out* o, const uint32_t* llt, int ll_root,
                        const uint32_t* dt, int dist_root)
{
    const uint32_t ll_mask = (1u << ll_root) - 1;
    const uint32_t dist_mask = (1u << dist_root) - 1;
    const uint8_t* in = b->in;
    const uint8_t* const in_end = b->end;
    uint64_t bits = b->bits;
    uint32_t left = b->left;
    uint8_t* out = o->next;
    uint8_t* out_begin = o->base;
    uint8_t* out_end = o->end;
    int st;
    for (;;) {
        if (in_end - in >= fast_in + 8 && out_end - out >= fast_out) {
            // The fast loop.  Every bit it uses is input that is there, and
            // the output has room for what one pass writes, the slack of the
            // word copies included.  Each pass starts with 56 bits or more
            // and the next literal/length entry already looked up; it looks
            // up the next one before it copies a match, so that the load
            // overlaps the copy.  Bits at a pass's start: at most three
            // literals of up to 11 bits each (then 23 are left for the next
            // lookup), or up to two and a length of up to 20 bits with its
            // extra bits (then 14 or more are left for the distance lookup,
            // and the refill before the distance makes 56 again unless 39
            // are there: a distance takes up to 28, the next lookup 11).
            refill_fast(in, bits, left);
            uint32_t e = llt[bits & ll_mask];
            do {
                uint64_t saved = bits;
                bits >>= e & 0xff;
                left -= e & 0xff;
                if (e & e_literal) {
                    uint32_t lit = e >> 16;
                    e = llt[bits & ll_mask];
                    saved = bits;
                    bits >>= e & 0xff;
                    left -= e & 0xff;
                    *out++ = static_cast<uint8_t>(lit);
                    if (e & e_literal) {
                        lit = e >> 16;
                        e = llt[bits & ll_mask];
                        saved = bits;
                        bits >>= e & 0xff;
                        left -= e & 0xff;
                        *out++ = static_cast<uint8_t>(lit);
                        if (e & e_literal) {
                            lit = e >> 16;
                            e = llt[bits & ll_mask];
                            refill_fast(in, bits, left);
                            *out++ = static_cast<uint8_t>(lit);
                            continue;
                        }
                    }
                }
                if (e & e_special) {
                    if (!(e & e_pointer)) {
                        st = e & e_end ? st_end : st_damaged;
                        goto done;
                    }
                    // the root bits are used; the subtable entry is a
                    // literal, a length, the end of block or invalid
                    e = llt[(e >> 16) + (bits & ((1u << ((e >> 8) & 15)) - 1))];
                    saved = bits;
                    bits >>= e & 0xff;
                    left -= e & 0xff;
                    if (e & e_literal) {
                        const uint32_t lit = e >> 16;
                        e = llt[bits & ll_mask];
                        refill_fast(in, bits, left);
                        *out++ = static_cast<uint8_t>(lit);
                        continue;
                    }
                    if (e & e_special) {
                        st = e & e_end ? st_end : st_damaged;
                        goto done;
                    }
                }
                const uint32_t len = entry_value(e, saved);
                e = dt[bits & dist_mask];
                if (left < 39)
                    refill_fast(in, bits, left);
                saved = bits;
                bits >>= e & 0xff;
                left -= e & 0xff;
                if (e & e_special) {
                    if (!(e & e_pointer)) {
                        st = st_damaged; // distance code 30 or 31, or of an empty code
                        goto done;
                    }
                    e = dt[(e >> 16) + (bits & ((1u << ((e >> 8) & 15)) - 1))];
                    if (e & e_special) {
                        st = st_damaged;
                        goto done;
                    }
                    saved = bits;
                    bits >>= e & 0xff;
                    left -= e & 0xff;
                }
                const uint32_t dist = entry_value(e, saved);
                if (dist > static_cast<uint64_t>(out - out_begin)) {
                    st = st_damaged; // before the first byte of output
                    goto done;
                }
                e = llt[bits & ll_mask];
                refill_fast(in, bits, left);
                out = match_copy_fast(out, dist, len);
            } while (in_end - in >= fast_in && out_end - out >= fast_out);
            continue;
        }

        if (o->grow && out_end - out < fast_out &&
            out_end - o->base < static_cast<int64_t>(o->limit)) {
            // more room, so that the fast loop can go on
            o->next = out;
            uint64_t pos = static_cast<uint64_t>(out - o->base);
            st = out_grow(o, pos + fast_out > o->limit ? o->limit : pos + fast_out);
            if (st != 0)
                break;
            out = o->next;
            out_begin = o->base;
            out_end = o->end;
            continue;
        }

        // One symbol at a time, near the end of the input or the output: a
        // code is taken only when all of its bits are there, and output is
        // written only where there is room.  A buffer that can grow has just
        // been given room for any symbol, unless it has reached its limit:
        // a symbol that does not fit is one too many either way.
        refill(in, in_end, bits, left);
        uint32_t e = llt[bits & ll_mask];
        uint32_t root = 0;
        if (e & e_pointer) {
            // the bits that the subtable entry needs are checked with its own
            root = e & 0xff;
            e = llt[(e >> 16) + ((bits >> root) & ((1u << ((e >> 8) & 15)) - 1))];
        }
        if (root + (e & 0xff) > left) {
            st = st_cut;
            break;
        }
        bits >>= root;
        left -= root;
        uint64_t saved = bits;
        bits >>= e & 0xff;
        left -= e & 0xff;
        if (e & e_literal) {
            if (out == out_end) {
                st = st_full;
                break;
            }
            *out++ = static_cast<uint8_t>(e >> 16);
            continue;
        }
        if (e & e_special) {
            st = e & e_end ? st_end : st_damaged;
            break;
        }
        const uint32_t len = entry_value(e, saved);
        refill(in, in_end, bits, left);
        e = dt[bits & dist_mask];
        root = 0;
        if (e & e_pointer) {
            // the bits that the subtable entry needs are checked with its own
            root = e & 0xff;
            e = dt[(e >> 16) + ((bits >> root) & ((1u << ((e >> 8) & 15)) - 1))];
        }
        if (root + (e & 0xff) > left) {
            st = st_cut;
            break;
        }
        if (e & e_special) {
            st = st_damaged;
            break;
        }
        bits >>= root;
        left -= root;
        saved = bits;
        bits >>= e & 0xff;
        left -= e & 0xff;
        const uint32_t dist = entry_value(e, saved);
        if (dist > static_cast<uint64_t>(out - out_begin)) {
            st = st_damaged;
            break;
        }
        if (out_end - out < len) {
            st = st_full;
            break;
        }
        if (out_end - out >= len + 32) {
            out = match_copy_fast(out, dist, len);
        } else {
            for (uint32_t i = 0; i < len; ++i)
                out[i] = out[static_cast<int64_t>(i) - dist];
            out += len;
        }
    }
done:
    b->in = in;
    b->bits = bits;
    b->left = left;
    o->next = out;
    return st;
}

// Reads a dynamic block's code lengths and builds its tables into llt and
// dt, setting their root bits.  0, st_cut, or st_damaged at the first fault
// in zlib's order: more than 286 literal/length or 30 distance codes, an
// unusable code length code, a repeat of the previous length at the start
// or a repeat past the last length, no end-of-block code, an unusable
// literal/length code, an unusable distance code.
static int read_dynamic(bit_in* b, uint32_t* llt, int* ll_root, uint32_t* dt, int* dist_root)
{
    if (!bits_need(b, 14))
        return st_cut;
    const uint32_t nlen = 257 + static_cast<uint32_t>(b->bits & 31);
    const uint32_t ndist = 1 + static_cast<uint32_t>((b->bits >> 5) & 31);
    const uint32_t ncode = 4 + static_cast<uint32_t>((b->bits >> 10) & 15);
    bits_drop(b, 14);
    if (nlen > 286 || ndist > 30)
        return st_damaged;
    uint8_t pre_lens[19] = {};
    for (uint32_t i = 0; i < ncode; ++i) {
        if (!bits_need(b, 3))
            return st_cut;
        pre_lens[pre_order[i]] = static_cast<uint8_t>(b->bits & 7);
        bits_drop(b, 3);
    }
    uint32_t pre[pre_enough];
    uint16_t rank[286 + 30], syms[286 + 30];
    uint16_t count[32] = {}; // of each length: [0, 16) literal/length code, [16, 32) distances
    code_lens pc{};
    code_lens_of(&pc, pre_lens, 19, rank, syms, count);
    const int pre_root = table_build(pre, &pc, sym_entry.pre, pre_bits, kind_pre, pre_enough);
    if (pre_root == 0)
        return st_damaged;
    const uint32_t pre_mask = (1u << pre_root) - 1;

    // The lengths of both codes, one array.  Each length that is not 0 is
    // counted for its code, and its index noted, so that building the
    // tables need not look at the others.
    uint8_t lens[286 + 30 + 8];
    for (int len = 0; len < 16; ++len)
        count[len] = 0;
    const uint32_t total = nlen + ndist;
    uint32_t nsyms = 0;
    const uint8_t* in = b->in;
    uint64_t bits = b->bits;
    uint32_t left = b->left;
    int st = 0;
    uint32_t i = 0;
    while (i < total) {
        // a code of up to 7 bits and up to 7 extra bits
        if (left < 14)
            refill(in, b->end, bits, left);
        const uint32_t e = pre[bits & pre_mask];
        const uint32_t len = e & 0xff;
        const uint32_t sym = e >> 16;
        if (sym < 16) {
            if (len > left) {
                st = st_cut;
                break;
            }
            bits >>= len;
            left -= len;
            lens[i] = static_cast<uint8_t>(sym);
            rank[i] = count[sym + (i < nlen ? 0 : 16)]++;
            syms[nsyms] = static_cast<uint16_t>(i);
            nsyms += sym != 0;
            ++i;
            continue;
        }
        const uint32_t extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
        if (len + extra > left) {
            st = st_cut;
            break;
        }
        if (sym == 16 && i == 0) {
            st = st_damaged;
            break;
        }
        uint32_t rep = static_cast<uint32_t>(bits >> len) & ((1u << extra) - 1);
        bits >>= len + extra;
        left -= len + extra;
        uint8_t v = 0;
        if (sym == 16) {
            rep += 3;
            v = lens[i - 1];
        } else {
            rep += sym == 17 ? 3 : 11;
        }
        if (rep > total - i) {
            st = st_damaged;
            break;
        }
        // eight at a time: the array has room for the last word's overrun,
        // and later lengths overwrite it
        const uint64_t w = 0x0101010101010101ull * v;
        for (uint32_t k = 0; k < rep; k += 8)
            std::memcpy(lens + i + k, &w, 8);
        if (v != 0) {
            // one by one: a repeat may run on from the one code into the other
            for (uint32_t k = i; k < i + rep; ++k) {
                rank[k] = count[v + (k < nlen ? 0 : 16)]++;
                syms[nsyms++] = static_cast<uint16_t>(k);
            }
        }
        i += rep;
    }
    b->in = in;
    b->bits = bits;
    b->left = left;
    if (st != 0)
        return st;
    if (lens[256] == 0)
        return st_damaged;
    // syms ascend: the literal/length code's come first
    uint32_t nll = 0;
    for (int len = 1; len < 16; ++len)
        nll += count[len];
    const code_lens lc{lens, rank, syms, nll, 0, count};
    const code_lens dc{lens, rank, syms + nll, nsyms - nll, nlen, count + 16};
    *ll_root = table_build(llt, &lc, sym_entry.ll, ll_bits, kind_ll, ll_enough);
    if (*ll_root == 0)
        return st_damaged;
    *dist_root = table_build(dt, &dc, sym_entry.dist, dist_bits, kind_dist, dist_enough);
    if (*dist_root == 0)
        return st_damaged;
    return 0;
}

// Bits of in[0..) taken so far by the bit reader b.
static inline uint64_t bits_taken(const bit_in* b, const uint8_t* in)
{
    return static_cast<uint64_t>(b->in - in) * 8 - b->left;
}

// Decodes the raw deflate data in[0..in_end) into o, block after block,
// until the final block has ended or something stops it (a st_ value).
// When given, *ends receives where the final block starts and ends.
static int inflate_raw(const uint8_t* in, const uint8_t* in_end, inflate_out* o,
                       deflate_ends* ends = nullptr)
{
    bit_in b{in, in_end, 0, 0};
    uint32_t llt[ll_enough];
    uint32_t dt[dist_enough];
    for (;;) {
        const uint64_t block_start = bits_taken(&b, in);
        if (!bits_need(&b, 3))
            return st_cut;
        const bool last = b.bits & 1;
        const uint32_t type = static_cast<uint32_t>(b.bits >> 1) & 3;
        bits_drop(&b, 3);
        int st;
        if (type == 0) {
            // stored: LEN and its complement NLEN at the next byte boundary
            bits_drop(&b, b.left & 7);
            if (!bits_need(&b, 32))
                return st_cut;
            const uint32_t n = static_cast<uint32_t>(b.bits & 0xffff);
            if (n != (~(b.bits >> 16) & 0xffff))
                return st_damaged;
            bits_drop(&b, 32);
            // the whole bytes left in the bit buffer are the first data bytes
            b.in -= b.left >> 3;
            b.bits = 0;
            b.left = 0;
            const uint64_t there = static_cast<uint64_t>(b.end - b.in);
            const uint64_t k = n < there ? n : there;
            st = out_room(o, k);
            if (st != 0)
                return st;
            if (k)
                std::memcpy(o->next, b.in, k);
            o->next += k;
            b.in += k;
            if (k < n)
                return st_cut;
        } else if (type == 1) {
            st = decode_codes(&b, o, fixed_codes.ll, fixed_codes.ll_root, fixed_codes.dist,
                              fixed_codes.dist_root);
            if (st != st_end)
                return st;
        } else if (type == 2) {
            int ll_root = 0, dist_root = 0;
            st = read_dynamic(&b, llt, &ll_root, dt, &dist_root);
            if (st != 0)
                return st;
            st = decode_codes(&b, o, llt, ll_root, dt, dist_root);
            if (st != st_end)
                return st;
        } else {
            return st_damaged; // block type 3
        }
        if (last) {
            if (ends) {
                ends->final_block = block_start;
                ends->end = bits_taken(&b, in);
            }
            return st_end;
        }
    }
}

// The zlib header check shared by both entry points: compression method 8,
// no preset dictionary; nothing else of it counts.
static bool header_ok(const uint8_t* src)
{
    return (src[0] & 0x0f) == 8 && (src[1] & 0x20) == 0;
}

int inflate_decompress(const uint8_t* src, uint64_t src_len, uint8_t* dst, uint64_t dst_cap,
                       uint64_t* out_len)
{
    *out_len = 0;
    if (src_len < 2 || dst_cap > max_decoded || !header_ok(src))
        return dec_damaged;
    inflate_out o{dst, dst, dst + dst_cap, dst_cap, nullptr, 0};
    const int st = inflate_raw(src + 2, src + src_len, &o);
    if (st == st_end || st == st_damaged) {
        *out_len = static_cast<uint64_t>(o.next - o.base);
        return dec_ok;
    }
    return st == st_cut ? dec_damaged : dec_limit;
}

// The first room given to inflate_append's output when the buffer has less:
// text inflates to a few times its size.
constexpr uint64_t append_first_ratio = 4;
constexpr uint64_t append_first_extra = 4096;

int inflate_append(const uint8_t* src, uint64_t n, buf* out, uint64_t limit)
{
    return inflate_append_ends(src, n, out, limit, nullptr);
}

int inflate_append_ends(const uint8_t* src, uint64_t n, buf* out, uint64_t limit,
                        deflate_ends* ends)
{
    if (ends)
        *ends = deflate_ends{0, 0};
    if (n < 2 || !header_ok(src))
        return dec_damaged;
    const uint64_t at = out->len;
    // the room the output may take: up to the limit, and 1 GiB at most
    uint64_t max_out = limit > at ? limit - at : 0;
    if (max_out > max_decoded)
        max_out = max_decoded;
    uint64_t first = n > max_decoded / append_first_ratio
                         ? max_decoded
                         : n * append_first_ratio + append_first_extra;
    if (first > max_out)
        first = max_out;
    if (buf_reserve(out, first) != 0)
        return dec_limit;
    const uint64_t have = out->cap - 1 - at;
    inflate_out o{};
    o.base = out->data + at;
    o.next = o.base;
    o.end = o.base + (have < max_out ? have : max_out);
    o.limit = max_out;
    o.grow = out;
    o.at = at;
    deflate_ends found{0, 0};
    const int st = inflate_raw(src + 2, src + n, &o, &found);
    if (st == st_end && ends)
        *ends = found;
    if (st == st_nomem)
        return dec_limit;
    int rc = dec_limit;
    if (st == st_end || st == st_damaged) {
        out->len = at + static_cast<uint64_t>(o.next - o.base);
        rc = dec_ok;
    } else if (st == st_cut) {
        rc = dec_damaged;
    }
    out->data[out->len] = 0;
    return rc;
}

// Appends stored blocks holding data[0, n), none of them final, from a byte
// boundary: a block holds at most 65535 bytes.  first_header is 0 when the
// first block's 3 header bits are already in place (the cleared bits of the
// byte before), so that its byte starts with LEN.
static void put_stored(buf* out, const uint8_t* data, int64_t n, bool first_header)
{
    bool header = first_header;
    do {
        const int64_t k = n > 65535 ? 65535 : n;
        if (header)
            buf_byte(out, 0);  // BFINAL 0, BTYPE 00, and the padding to the byte
        header = true;
        const uint8_t lens[4] = {static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8),
                                 static_cast<uint8_t>(~k), static_cast<uint8_t>(~k >> 8)};
        buf_bytes(out, lens, 4);
        buf_bytes(out, data, static_cast<uint64_t>(k));
        data += k;
        n -= k;
    } while (n > 0);
}

int flate_join(const flate_part* parts, int64_t count, uint8_t sep, uint32_t adler, buf* out)
{
    return flate_join_framed(parts, count, sep, nullptr, 0, nullptr, 0, adler, out);
}

int flate_join_framed(const flate_part* parts, int64_t count, uint8_t sep, const uint8_t* head,
                      int64_t head_len, const uint8_t* tail, int64_t tail_len, uint32_t adler,
                      buf* out)
{
    const uint64_t at = out->len;
    static const uint8_t header[2] = {0x78, 0x01};  // deflate, 32 KiB window; 0x7801 % 31 == 0
    buf_bytes(out, header, 2);
    if (head_len > 0)
        put_stored(out, head, head_len, true);
    for (int64_t k = 0; k < count; ++k) {
        const flate_part& p = parts[k];
        const uint64_t end_bit = p.ends.end;
        const uint64_t bytes = (end_bit + 7) / 8;
        if (p.n < 2 || end_bit == 0 || bytes > static_cast<uint64_t>(p.n) - 2 ||
            p.ends.final_block >= end_bit) {
            if (out->data)
                out->len = at;
            return dec_damaged;
        }
        const uint64_t from = out->len;
        buf_bytes(out, p.src + 2, bytes);
        if (out->failed)
            return dec_limit;
        const bool last = k == count - 1;
        if (last && tail_len <= 0)
            break;
        // The final block is final no more (its first bit), the bits after
        // it are cleared, and a stored block follows: the separator, or for
        // the last part the tail.  Its 3 header bits are 0 (not final,
        // stored), then the padding to the byte, LEN and NLEN.  Being
        // stored, it ends on a byte, where the next part's blocks begin.
        uint8_t* d = out->data + from;
        d[p.ends.final_block / 8] &= static_cast<uint8_t>(~(1u << (p.ends.final_block % 8)));
        const uint32_t used = end_bit % 8;
        if (used)
            d[bytes - 1] &= static_cast<uint8_t>((1u << used) - 1);
        if (used == 0 || used > 5)
            buf_byte(out, 0);  // the header does not fit in the last byte's free bits
        if (last) {
            put_stored(out, tail, tail_len, false);
            break;
        }
        static const uint8_t stored[4] = {0x01, 0x00, 0xfe, 0xff};
        buf_bytes(out, stored, 4);
        buf_byte(out, sep);
    }
    if (tail_len > 0 && count <= 0)
        put_stored(out, tail, tail_len, true);
    if (tail_len > 0 || (count <= 0 && head_len > 0)) {
        // the stream ends with an empty final stored block: BFINAL 1, LEN 0
        static const uint8_t final_empty[5] = {0x01, 0x00, 0x00, 0xff, 0xff};
        buf_bytes(out, final_empty, 5);
    }
    const uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
    buf_bytes(out, trailer, 4);
    return out->failed ? dec_limit : dec_ok;
}

}  // namespace vellix
