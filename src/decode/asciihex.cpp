// ASCIIHexDecode: pairs of hex digits, whitespace between them, '>' at the end.
#include "decode/decode.h"

namespace vellix {

constexpr uint8_t hx_ws = 16;  // skipped
constexpr uint8_t hx_end = 17; // '>'
constexpr uint8_t hx_bad = 18; // anything else

// Digit values 0..15, or one of the hx_ classes above, for every byte.
struct hex_table {
    uint8_t v[256];
    constexpr hex_table() : v()
    {
        for (int c = 0; c < 256; ++c)
            v[c] = hx_bad;
        for (int c = '0'; c <= '9'; ++c)
            v[c] = static_cast<uint8_t>(c - '0');
        for (int c = 0; c < 6; ++c) {
            v['A' + c] = static_cast<uint8_t>(10 + c);
            v['a' + c] = static_cast<uint8_t>(10 + c);
        }
        for (int c : {0, 9, 10, 12, 13, 32})
            v[c] = hx_ws;
        v[static_cast<uint8_t>('>')] = hx_end;
    }
};
static constexpr hex_table g_hex{};

static int asciihex_run(const uint8_t* src, int64_t n, buf* out, uint64_t max_out)
{
    if (n <= 0)
        return dec_ok;
    uint64_t room = out->len < max_out ? max_out - out->len : 0;
    // Two digits make a byte and an odd last digit makes one more, so
    // n / 2 + 1 is enough for any input: one reserve covers the whole run.
    uint64_t want = static_cast<uint64_t>(n) / 2 + 1;
    if (want > room)
        want = room;
    if (buf_reserve(out, want) != 0)
        return dec_limit;
    uint8_t* d = out->data + out->len;
    uint8_t* dend = d + want;
    int rc = dec_ok;
    int hi = -1; // the first digit of a pair, while the second is awaited
    int64_t i = 0;
    for (;;) {
        // Unbroken digit pairs are the common case: take them two at a time.
        while (hi < 0 && i + 1 < n) {
            uint8_t a = g_hex.v[src[i]];
            uint8_t b = g_hex.v[src[i + 1]];
            if ((a | b) >= 16)
                break;
            if (d == dend) {
                rc = dec_limit;
                goto done;
            }
            *d++ = static_cast<uint8_t>(a << 4 | b);
            i += 2;
        }
        if (i >= n)
            break;
        uint8_t v = g_hex.v[src[i++]];
        if (v < 16) {
            if (hi < 0) {
                hi = v;
                continue;
            }
            if (d == dend) {
                rc = dec_limit;
                goto done;
            }
            *d++ = static_cast<uint8_t>(hi << 4 | v);
            hi = -1;
        } else if (v == hx_end) {
            break;
        } else if (v != hx_ws) {
            // a half-decoded pair is not output: "4x" yields nothing
            rc = dec_damaged;
            goto done;
        }
    }
    // "7>" decodes as "70"
    if (hi >= 0) {
        if (d == dend)
            rc = dec_limit;
        else
            *d++ = static_cast<uint8_t>(hi << 4);
    }
done:
    out->len = static_cast<uint64_t>(d - out->data);
    out->data[out->len] = 0;
    return rc;
}

int asciihex_decode(const uint8_t* src, int64_t n, buf* out, uint64_t max_out)
{
    // every way out leaves the NUL after the data, fresh storage included
    int rc = asciihex_run(src, n, out, max_out);
    if (out->data)
        out->data[out->len] = 0;
    return rc;
}

}  // namespace vellix
