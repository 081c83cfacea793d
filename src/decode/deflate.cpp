// Flate compression of the content the job writes, through zlib's deflate:
// a zlib stream (header, deflate data, Adler-32) appended to a buffer.
#include <zlib.h>

#include "decode/decode.h"

namespace vellix {

int deflate_append(const uint8_t* src, int64_t n, int level, buf* out)
{
    if (n < 0)
        n = 0;
    const uint64_t at = out->len;
    // compressBound: the most that deflate can make of n bytes
    const uLong bound = compressBound(static_cast<uLong>(n));
    if (static_cast<uint64_t>(n) != static_cast<uLong>(n) || buf_reserve(out, bound) != 0)
        return dec_limit;
    uLongf got = bound;
    int rc = compress2(out->data + at, &got, src, static_cast<uLong>(n), level);
    if (rc != Z_OK) {
        // only memory can fail here: the room is compressBound's
        out->data[at] = 0;
        return dec_limit;
    }
    out->len = at + got;
    out->data[out->len] = 0;
    return dec_ok;
}

}  // namespace vellix
