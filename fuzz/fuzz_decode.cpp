// The stream decoders on arbitrary bytes.
//
// Input: a 7-byte head, then the encoded bytes.
//   [0] decoder: below 0xf0, its value % 8: 0 inflate into a fixed buffer,
//       1 ASCIIHex, 2 ASCII85, 3 LZW, 4 LZW with early change, 5 RunLength,
//       6 predictor, 7 round trip (encode here, decode there, compare: hex,
//       ASCII85, RunLength, LZW, LZW early change 0); from 0xf0 on, even:
//       inflate into a growing buffer, odd: the filter chain of a stream
//   [1] output limit: bit 7 set gives (byte & 0x7f) bytes, else 1 MiB
//   [2] bit 0: the output buffer already holds 3 bytes that must survive;
//       0xff with inflate: a capacity above 1 GiB, which must fail untouched
//   [3..6] predictor, colors, bits per component, columns (predictor only);
//       [3] % 5 also picks the round trip's encoder; for the filter chain [3]
//       is the length of the stream dictionary that starts the data
//
// Inflate is checked against zlib's own raw inflate, the predictors with 8
// bits per component against a plain reference written here; every decoder
// must keep to its output limit and to the buffer's rules.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "decode/decode.h"
#include "reader/view.h"
#include "ref/zlib_ref.h"
#include "fuzz_util.h"
#include "support/buf.h"

using namespace vellix;

namespace
{

constexpr size_t head_len = 7;
const char k_prefix[] = "pre";

// What zlib itself makes of the data, with room for one byte more than cap:
// 0 and the bytes when the stream ends or turns invalid within cap, -2 when
// it needs more room, -1 for a refused header or input that ends too soon.
int reference_inflate(const uint8_t* src, size_t n, uint64_t cap, std::string* out)
{
    if (n < 2 || (src[0] & 0x0f) != 8 || (src[1] & 0x20) != 0)
        return -1;
    std::string room(static_cast<size_t>(cap) + 1, '\0');
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK)
        return -1;
    zs.next_in = const_cast<Bytef*>(src + 2);
    zs.avail_in = static_cast<uInt>(n - 2);
    zs.next_out = reinterpret_cast<Bytef*>(room.data());
    zs.avail_out = static_cast<uInt>(room.size());
    int rc;
    do {
        rc = inflate(&zs, Z_NO_FLUSH);
    } while (rc == Z_OK && zs.avail_in > 0 && zs.avail_out > 0);
    uint64_t got = zs.total_out;
    inflateEnd(&zs);
    if (got > cap)
        return -2;
    if (rc != Z_STREAM_END && rc != Z_DATA_ERROR)
        return -1;
    out->assign(room.data(), static_cast<size_t>(got));
    return 0;
}

void check_inflate(const uint8_t* head, const uint8_t* src, size_t n, uint64_t cap)
{
    uint64_t got = 12345;
    if (head[2] == 0xff) {
        uint8_t small[16];
        FUZZ_CHECK(inflate_decompress(src, n, small, max_decoded + 1, &got) == -1);
        FUZZ_CHECK(got == 0);
        return;
    }
    // exactly cap bytes, so that one byte too many is an overflow
    uint8_t* dst = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(cap)));
    FUZZ_CHECK(dst != nullptr || cap == 0);
    int rc = inflate_decompress(src, n, dst, cap, &got);
    FUZZ_CHECK(rc == 0 || rc == -1 || rc == -2);
    if (rc != 0)
        FUZZ_CHECK(got == 0);
    else
        FUZZ_CHECK(got <= cap);
    std::string want;
    int wrc = reference_inflate(src, n, cap, &want);
    FUZZ_CHECK(rc == wrc);
    if (rc == 0) {
        FUZZ_CHECK(got == want.size());
        FUZZ_CHECK(got == 0 || std::memcmp(dst, want.data(), static_cast<size_t>(got)) == 0);
    }
    std::free(dst);
}

// The rules every filter keeps: a known result, the limit, the bytes that
// were there before, and the NUL after the data.
void check_buf(const buf* out, int rc, uint64_t before, uint64_t max_out, bool prefix)
{
    FUZZ_CHECK(rc == dec_ok || rc == dec_damaged || rc == dec_limit);
    FUZZ_CHECK(!out->failed); // memory is never short at these sizes
    uint64_t end = before < max_out ? max_out : before;
    FUZZ_CHECK(out->len >= before && out->len <= end);
    if (rc == dec_limit)
        FUZZ_CHECK(out->len == end);
    if (out->data) {
        FUZZ_CHECK(out->len < out->cap);
        FUZZ_CHECK(out->data[out->len] == 0);
    }
    if (prefix)
        FUZZ_CHECK(out->data && std::memcmp(out->data, k_prefix, 3) == 0);
}

// Predictors 1, 2 and 10..15 with 8 bits per component, byte by byte.  Returns
// the result the decoder must give for the whole input (ignoring max_out).
int reference_predictor(const uint8_t* src, int64_t n, const predictor_parms* p, std::string* out)
{
    if (p->predictor == 1) {
        out->assign(reinterpret_cast<const char*>(src), static_cast<size_t>(n));
        return dec_ok;
    }
    const int64_t bpp = p->colors;
    const int64_t row = p->colors * p->columns;
    std::string prev(static_cast<size_t>(row), '\0');
    if (p->predictor == 2) {
        for (int64_t at = 0; at < n; at += row) {
            int64_t w = n - at < row ? n - at : row;
            size_t base = out->size();
            for (int64_t j = 0; j < w; ++j) {
                uint8_t left = j >= bpp ? static_cast<uint8_t>((*out)[base + j - bpp]) : 0;
                out->push_back(static_cast<char>(static_cast<uint8_t>(src[at + j] + left)));
            }
        }
        return dec_ok;
    }
    for (int64_t at = 0; at < n; at += row + 1) {
        int type = src[at];
        int64_t w = n - at - 1 < row ? n - at - 1 : row;
        if (type > 4)
            return dec_damaged;
        std::string cur(static_cast<size_t>(w), '\0');
        for (int64_t j = 0; j < w; ++j) {
            int raw = src[at + 1 + j];
            int a = j >= bpp ? static_cast<uint8_t>(cur[j - bpp]) : 0;
            int b = static_cast<uint8_t>(prev[j]);
            int c = j >= bpp ? static_cast<uint8_t>(prev[j - bpp]) : 0;
            int v = raw;
            if (type == 1)
                v = raw + a;
            else if (type == 2)
                v = raw + b;
            else if (type == 3)
                v = raw + (a + b) / 2;
            else if (type == 4) {
                int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                v = raw + ((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
            }
            cur[j] = static_cast<char>(static_cast<uint8_t>(v));
        }
        *out += cur;
        prev.replace(0, cur.size(), cur);
    }
    return dec_ok;
}

std::string encode_hex(const uint8_t* s, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string e;
    for (size_t i = 0; i < n; ++i) {
        e += digits[s[i] >> 4];
        e += digits[s[i] & 15];
        if (i % 16 == 15)
            e += '\n';
    }
    return e + ">";
}

std::string encode_a85(const uint8_t* s, size_t n)
{
    std::string e;
    for (size_t i = 0; i < n; i += 4) {
        size_t k = n - i < 4 ? n - i : 4;
        uint32_t w = 0;
        for (size_t j = 0; j < 4; ++j)
            w = w << 8 | (j < k ? s[i + j] : 0);
        if (k == 4 && w == 0) {
            e += 'z';
            continue;
        }
        char g[5];
        for (int j = 4; j >= 0; --j) {
            g[j] = static_cast<char>('!' + w % 85);
            w /= 85;
        }
        e.append(g, k + 1);
    }
    return e + "~>";
}

std::string encode_runlength(const uint8_t* s, size_t n)
{
    std::string e;
    size_t i = 0;
    while (i < n) {
        size_t r = 1;
        while (i + r < n && r < 128 && s[i + r] == s[i])
            ++r;
        if (r >= 2) {
            e += static_cast<char>(257 - r);
            e += static_cast<char>(s[i]);
            i += r;
            continue;
        }
        size_t l = 1;
        while (i + l < n && l < 128 && !(i + l + 1 < n && s[i + l] == s[i + l + 1]))
            ++l;
        e += static_cast<char>(l - 1);
        e.append(reinterpret_cast<const char*>(s + i), l);
        i += l;
    }
    return e + static_cast<char>(128);
}

// PDF LZW: a clear code first, the end-of-data code last.  The decoder adds
// each table entry one code after the encoder does, so the encoder widens its
// codes one entry later than the decoder's rule reads.
std::string encode_lzw(const uint8_t* s, size_t n, int early)
{
    std::string e;
    uint64_t acc = 0;
    int nacc = 0;
    int width = 9;
    auto emit = [&](int code) {
        acc = acc << width | static_cast<uint64_t>(code);
        nacc += width;
        while (nacc >= 8) {
            nacc -= 8;
            e += static_cast<char>(acc >> nacc & 0xff);
        }
    };
    // the table: (prefix code << 8 | byte) -> code
    std::unordered_map<uint32_t, int> table;
    int next = 258;
    auto added = [&]() {
        ++next;
        if (next - 1 + early >= (1 << width) && width < 12)
            ++width;
    };
    auto find = [&](int prefix, int c) -> int {
        auto it = table.find(static_cast<uint32_t>(prefix) << 8 | static_cast<uint32_t>(c));
        return it == table.end() ? -1 : it->second;
    };
    emit(256);
    int w = -1;
    for (size_t i = 0; i < n; ++i) {
        int c = s[i];
        if (w < 0) {
            w = c;
            continue;
        }
        int wc = find(w, c);
        if (wc >= 0) {
            w = wc;
            continue;
        }
        emit(w);
        table[static_cast<uint32_t>(w) << 8 | static_cast<uint32_t>(c)] = next;
        added();
        if (next >= 4094) {
            emit(256);
            table.clear();
            next = 258;
            width = 9;
        }
        w = c;
    }
    if (w >= 0) {
        emit(w);
        added();
    }
    emit(257);
    if (nacc > 0)
        e += static_cast<char>(acc << (8 - nacc) & 0xff);
    return e;
}

void check_round_trip(const uint8_t* head, const uint8_t* s, const size_t n)
{
    int which = head[3] % 5;
    std::string e = which == 0   ? encode_hex(s, n)
                    : which == 1 ? encode_a85(s, n)
                    : which == 2 ? encode_runlength(s, n)
                                 : encode_lzw(s, n, which == 3 ? 1 : 0);
    buf_owner out;
    const uint8_t* ep = reinterpret_cast<const uint8_t*>(e.data());
    int64_t en = static_cast<int64_t>(e.size());
    int rc = which == 0   ? asciihex_decode(ep, en, &out.b, 1 << 20)
             : which == 1 ? ascii85_decode(ep, en, &out.b, 1 << 20)
             : which == 2 ? runlength_decode(ep, en, &out.b, 1 << 20)
                          : lzw_decode(ep, en, which == 3 ? 1 : 0, &out.b, 1 << 20);
    FUZZ_CHECK(rc == dec_ok);
    FUZZ_CHECK(out.b.len == n);
    FUZZ_CHECK(n == 0 || std::memcmp(out.b.data, s, n) == 0);
}

// Inflate into a growing buffer, held to zlib like the fixed-buffer one; or
// the whole filter chain of a stream whose dictionary starts the data.
void check_growing(const uint8_t* head, const uint8_t* src, size_t n, uint64_t max_out, bool chain)
{
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    std::memcpy(copy, src, n);
    buf_owner out;
    const bool prefix = head[2] & 1;
    if (prefix)
        buf_bytes(&out.b, k_prefix, 3);
    const uint64_t before = out.b.len;
    const uint64_t room = (before < max_out ? max_out : before) - before;
    if (!chain) {
        int rc = inflate_to_buf(copy, static_cast<int64_t>(n), &out.b, max_out);
        check_buf(&out.b, rc, before, max_out, prefix);
        std::string want;
        int wrc = reference_inflate(copy, n, room, &want);
        FUZZ_CHECK(rc == (wrc == 0 ? dec_ok : (wrc == -2 ? dec_limit : dec_damaged)));
        if (rc == dec_ok) {
            FUZZ_CHECK(out.b.len - before == want.size());
            FUZZ_CHECK(want.empty() ||
                       std::memcmp(out.b.data + before, want.data(), want.size()) == 0);
        }
    } else {
        const size_t dict_len = head[3] < n ? head[3] : n;
        int rc = decode_stream(nullptr, copy, static_cast<int64_t>(dict_len), copy + dict_len,
                              static_cast<int64_t>(n - dict_len), &out.b, max_out);
        FUZZ_CHECK(rc == dec_ok || rc == dec_damaged || rc == dec_limit || rc == dec_unsupported ||
                   rc == dec_none);
        // a failing chain leaves the buffer as it found it
        if (rc != dec_ok)
            FUZZ_CHECK(out.b.len == before);
        FUZZ_CHECK(out.b.len <= before + room);
        if (out.b.data)
            FUZZ_CHECK(out.b.len < out.b.cap && out.b.data[out.b.len] == 0);
        if (prefix)
            FUZZ_CHECK(out.b.data && std::memcmp(out.b.data, k_prefix, 3) == 0);
    }
    std::free(copy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < head_len)
        return 0;
    const uint8_t* head = data;
    const uint8_t* src = data + head_len;
    const size_t n = size - head_len;
    const int64_t sn = static_cast<int64_t>(n);
    const uint64_t max_out = (head[1] & 0x80) ? (head[1] & 0x7f) : (1u << 20);
    const int which = head[0] >= 0xf0 ? 8 + (head[0] & 1) : head[0] % 8;
    if (which == 8 || which == 9) {
        check_growing(head, src, n, max_out, which == 9);
        return 0;
    }
    if (which == 0) {
        check_inflate(head, src, n, max_out);
        return 0;
    }
    if (which == 7) {
        check_round_trip(head, src, n);
        return 0;
    }
    // the decoders read exactly n bytes: a copy of that size catches more
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    std::memcpy(copy, src, n);
    buf_owner out;
    const bool prefix = head[2] & 1;
    if (prefix)
        buf_bytes(&out.b, k_prefix, 3);
    const uint64_t before = out.b.len;
    int rc;
    predictor_parms p;
    switch (which) {
    case 1:
        rc = asciihex_decode(copy, sn, &out.b, max_out);
        break;
    case 2:
        rc = ascii85_decode(copy, sn, &out.b, max_out);
        break;
    case 3:
    case 4:
        rc = lzw_decode(copy, sn, which == 4, &out.b, max_out);
        break;
    case 5:
        rc = runlength_decode(copy, sn, &out.b, max_out);
        break;
    default: {
        static const int64_t preds[] = {1, 2, 10, 11, 12, 13, 14, 15, 0, 3, 16, -1};
        static const int64_t bpcs[] = {8, 1, 2, 4, 16, 8, 3, 0};
        p.predictor = preds[head[3] % 12];
        p.colors =
            head[4] < 250 ? head[4] % 5 + 1 : (head[4] == 250 ? 0 : INT64_MAX / (head[4] - 249));
        p.bpc = bpcs[head[5] % 8];
        p.columns =
            head[6] < 250 ? head[6] % 64 + 1 : (head[6] == 250 ? -1 : INT64_MAX / (head[6] - 249));
        rc = predictor_decode(copy, sn, &p, &out.b, max_out);
        break;
    }
    }
    check_buf(&out.b, rc, before, max_out, prefix);
    if (which == 6 && p.bpc == 8 && p.colors >= 1 && p.colors <= 5 && p.columns >= 1 &&
        p.columns <= 64 &&
        (p.predictor == 1 || p.predictor == 2 || (p.predictor >= 10 && p.predictor <= 15))) {
        std::string want;
        int wrc = reference_predictor(copy, sn, &p, &want);
        uint64_t room = (before < max_out ? max_out : before) - before;
        if (want.size() > room) {
            want.resize(static_cast<size_t>(room));
            wrc = dec_limit;
        }
        FUZZ_CHECK(rc == wrc);
        FUZZ_CHECK(out.b.len - before == want.size());
        FUZZ_CHECK(want.empty() || std::memcmp(out.b.data + before, want.data(), want.size()) == 0);
    }
    std::free(copy);
    return 0;
}
