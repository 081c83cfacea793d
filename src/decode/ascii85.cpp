// ASCII85Decode: groups of five base-85 digits '!'..'u' make four bytes, 'z'
// stands for four zero bytes, "~>" ends the data.
#include "decode/decode.h"

namespace vellix {

constexpr uint8_t a85_ws = 85;    // skipped
constexpr uint8_t a85_z = 86;     // 'z'
constexpr uint8_t a85_tilde = 87; // '~', the start of "~>"
constexpr uint8_t a85_bad = 88;   // anything else

// Digit values 0..84, or one of the a85_ classes above, for every byte.
struct a85_table {
    uint8_t v[256];
    constexpr a85_table() : v()
    {
        for (int c = 0; c < 256; ++c)
            v[c] = a85_bad;
        for (int c = '!'; c <= 'u'; ++c)
            v[c] = static_cast<uint8_t>(c - '!');
        for (int c : {0, 9, 10, 12, 13, 32})
            v[c] = a85_ws;
        v[static_cast<uint8_t>('z')] = a85_z;
        v[static_cast<uint8_t>('~')] = a85_tilde;
    }
};
static constexpr a85_table g_a85{};

// Appends the top k (1..4) bytes of the big-endian word w at out->data + *pos,
// growing out as needed but never past end (the max_out total).  Returns
// dec_ok, or dec_limit after writing what fits.
static int put_word(buf* out, uint64_t* pos, uint64_t end, uint32_t w, int k)
{
    int rc = dec_ok;
    if (end - *pos < static_cast<uint64_t>(k)) {
        k = static_cast<int>(end - *pos);
        rc = dec_limit;
    }
    if (out->cap - *pos < 5) {
        // buf_reserve doubles, so growth is amortised over many groups
        out->len = *pos;
        if (buf_reserve(out, 4) != 0)
            return dec_limit;
    }
    uint8_t* d = out->data + *pos;
    for (int j = 0; j < k; ++j)
        d[j] = static_cast<uint8_t>(w >> (24 - 8 * j));
    *pos += static_cast<uint64_t>(k);
    return rc;
}

static int ascii85_run(const uint8_t* src, int64_t n, buf* out, uint64_t max_out)
{
    if (n <= 0)
        return dec_ok;
    uint64_t start = out->len;
    uint64_t end = start < max_out ? max_out : start;
    // Five digits make four bytes; 'z' makes more but is the exception, and
    // put_word grows the buffer when one of them overruns this.
    uint64_t want = static_cast<uint64_t>(n) / 5 * 4 + 4;
    if (want > end - start)
        want = end - start;
    if (buf_reserve(out, want) != 0)
        return dec_limit;
    uint64_t pos = start;
    uint64_t acc = 0;
    int cnt = 0; // digits in the current group
    int rc = dec_ok;
    int64_t i = 0;
    while (i < n) {
        // Five plain digits in a row, no whitespace: the usual case.
        if (cnt == 0 && n - i >= 5) {
            const uint8_t* s = src + i;
            uint8_t c0 = g_a85.v[s[0]], c1 = g_a85.v[s[1]], c2 = g_a85.v[s[2]];
            uint8_t c3 = g_a85.v[s[3]], c4 = g_a85.v[s[4]];
            if (c0 < 85 && c1 < 85 && c2 < 85 && c3 < 85 && c4 < 85) {
                uint64_t w = (((c0 * 85ull + c1) * 85 + c2) * 85 + c3) * 85 + c4;
                if (w > 0xffffffffu) {
                    rc = dec_damaged;
                    break;
                }
                if (end - pos >= 4 && out->cap - pos >= 5) {
                    uint8_t* d = out->data + pos;
                    d[0] = static_cast<uint8_t>(w >> 24);
                    d[1] = static_cast<uint8_t>(w >> 16);
                    d[2] = static_cast<uint8_t>(w >> 8);
                    d[3] = static_cast<uint8_t>(w);
                    pos += 4;
                } else if ((rc = put_word(out, &pos, end, static_cast<uint32_t>(w), 4)) != 0) {
                    break;
                }
                i += 5;
                continue;
            }
        }
        uint8_t v = g_a85.v[src[i++]];
        if (v < 85) {
            acc = acc * 85 + v;
            if (++cnt < 5)
                continue;
            if (acc > 0xffffffffu) {
                rc = dec_damaged;
                break;
            }
            rc = put_word(out, &pos, end, static_cast<uint32_t>(acc), 4);
            if (rc != dec_ok)
                break;
            acc = 0;
            cnt = 0;
        } else if (v == a85_ws) {
            continue;
        } else if (v == a85_z && cnt == 0) {
            rc = put_word(out, &pos, end, 0, 4);
            if (rc != dec_ok)
                break;
        } else if (v == a85_tilde) {
            // "~>" and "~ >" end the data, and so does a '~' with only
            // whitespace after it (the marker cut short); "~x" is damage
            while (i < n && g_a85.v[src[i]] == a85_ws)
                ++i;
            if (i < n && src[i] != '>')
                rc = dec_damaged;
            break;
        } else {
            rc = dec_damaged;
            break;
        }
    }
    // The last group may be short: "9jqo" is padded to "9jqou" and gives
    // three bytes.  A single digit carries less than a byte and is dropped.
    if (rc == dec_ok && cnt >= 2) {
        for (int j = cnt; j < 5; ++j)
            acc = acc * 85 + 84;
        if (acc > 0xffffffffu)
            rc = dec_damaged;
        else
            rc = put_word(out, &pos, end, static_cast<uint32_t>(acc), cnt - 1);
    }
    if (out->failed)
        return dec_limit;
    out->len = pos;
    out->data[pos] = 0;
    return rc;
}

int ascii85_decode(const uint8_t* src, int64_t n, buf* out, uint64_t max_out)
{
    // every way out leaves the NUL after the data, fresh storage included
    int rc = ascii85_run(src, n, out, max_out);
    if (out->data)
        out->data[out->len] = 0;
    return rc;
}

}  // namespace vellix
