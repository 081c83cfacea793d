// RunLengthDecode: a length byte, then either a literal run or one byte to
// repeat; 128 ends the data.
#include <cstring>

#include "decode/decode.h"

namespace vellix {

static int runlength_run(const uint8_t* src, int64_t n, buf* out, uint64_t max_out)
{
    if (n <= 0)
        return dec_ok;
    const uint64_t end = out->len < max_out ? max_out : out->len;
    // Runs make at most 128 bytes each; reserve for the input's size, a fair
    // guess, and top up by doubling when a run does not fit.
    uint64_t want = static_cast<uint64_t>(n);
    if (want > end - out->len)
        want = end - out->len;
    if (buf_reserve(out, want) != 0)
        return dec_limit;
    uint64_t pos = out->len;
    int rc = dec_ok;
    int64_t i = 0;
    while (i < n) {
        const int len = src[i++];
        if (len == 128)
            break;
        uint64_t k;
        const uint8_t* lit = nullptr;
        uint8_t fill = 0;
        if (len < 128) {
            // "\x04ab" stops short: copy the two bytes there are
            k = static_cast<uint64_t>(len) + 1;
            if (k > static_cast<uint64_t>(n - i))
                k = static_cast<uint64_t>(n - i);
            lit = src + i;
            i += static_cast<int64_t>(k);
        } else {
            // "\xfe" with nothing after it repeats nothing
            if (i >= n)
                break;
            k = static_cast<uint64_t>(257 - len);
            fill = src[i++];
        }
        if (k > end - pos) {
            k = end - pos;
            rc = dec_limit;
        }
        if (out->cap - pos < k + 1) {
            out->len = pos;
            if (buf_reserve(out, k) != 0)
                return dec_limit;
        }
        uint8_t* d = out->data + pos;
        if (lit)
            std::memcpy(d, lit, static_cast<size_t>(k));
        else
            std::memset(d, fill, static_cast<size_t>(k));
        pos += k;
        if (rc != dec_ok)
            break;
    }
    out->len = pos;
    out->data[pos] = 0;
    return rc;
}

int runlength_decode(const uint8_t* src, int64_t n, buf* out, uint64_t max_out)
{
    // every way out leaves the NUL after the data, fresh storage included
    int rc = runlength_run(src, n, out, max_out);
    if (out->data)
        out->data[out->len] = 0;
    return rc;
}

}  // namespace vellix
