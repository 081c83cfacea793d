// Flate compression of the content the job writes, through zlib's deflate:
// a zlib stream (header, deflate data, Adler-32) appended to a buffer.
#include <zlib.h>

#include <cstdlib>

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

int deflater_append(deflater* d, const uint8_t* src, int64_t n, int level, buf* out)
{
    if (n < 0)
        n = 0;
    z_stream* z = static_cast<z_stream*>(d->z);
    if (!z) {
        z = static_cast<z_stream*>(std::calloc(1, sizeof(z_stream)));
        if (!z)
            return dec_limit;
        // deflateInit's defaults, as compress2 makes them
        if (deflateInit(z, level) != Z_OK) {
            std::free(z);
            return dec_limit;
        }
        d->z = z;
        d->level = level;
    } else if (d->level != level || deflateReset(z) != Z_OK) {
        deflater_free(d);
        return deflater_append(d, src, n, level, out);
    }
    const uint64_t at = out->len;
    const uLong bound = compressBound(static_cast<uLong>(n));
    if (static_cast<uint64_t>(n) != static_cast<uLong>(n) || buf_reserve(out, bound) != 0)
        return dec_limit;
    // fed in pieces that fit zlib's counters, as compress2 does
    constexpr uint64_t piece = 1u << 30;
    z->next_out = out->data + at;
    uint64_t in_left = static_cast<uint64_t>(n), out_left = bound;
    const uint8_t* in = src;
    int rc;
    do {
        const uInt ai = static_cast<uInt>(in_left < piece ? in_left : piece);
        const uInt ao = static_cast<uInt>(out_left < piece ? out_left : piece);
        z->next_in = const_cast<Bytef*>(in);
        z->avail_in = ai;
        z->avail_out = ao;
        rc = deflate(z, in_left == ai ? Z_FINISH : Z_NO_FLUSH);
        in += ai - z->avail_in;
        in_left -= ai - z->avail_in;
        out_left -= ao - z->avail_out;
    } while (rc == Z_OK);
    if (rc != Z_STREAM_END) {
        out->data[at] = 0;
        deflater_free(d);  // its state is no longer of use
        return dec_limit;
    }
    out->len = at + (bound - out_left);
    out->data[out->len] = 0;
    return dec_ok;
}

void deflater_free(deflater* d)
{
    if (d->z) {
        deflateEnd(static_cast<z_stream*>(d->z));
        std::free(d->z);
    }
    *d = deflater{};
}

}  // namespace vellix
