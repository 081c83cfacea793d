// Flate decoding into a growing buffer, for the filter chain: the same
// header check and outcome rules as inflate_decompress, without a fixed
// capacity to guess.
#include <zlib.h>

#include <climits>

#include "decode/decode.h"
#include "ref/zlib_ref.h"

namespace vellix {

// The first reservation, 20 times the input plus 4 KiB, is what content
// streams were always given: text rarely compresses further, so one
// reservation usually suffices, and pages of it that are never written cost
// nothing.  The buffer doubles from there.
constexpr uint64_t inflate_first_ratio = 20;
constexpr uint64_t inflate_first_extra = 4096;

// Ends a z_stream on every path out of inflate_to_buf.
struct zstream_owner {
    z_stream zs{};
    bool live = false;
    ~zstream_owner()
    {
        if (live)
            inflateEnd(&zs);
    }
};

static int inflate_run(const uint8_t* src, int64_t n, buf* out, uint64_t max_out)
{
    if (n < 2)
        return dec_damaged;
    if ((src[0] & 0x0f) != 8 || (src[1] & 0x20) != 0)
        return dec_damaged;
    const uint64_t end = out->len < max_out ? max_out : out->len;
    uint64_t want = static_cast<uint64_t>(n) > max_decoded / inflate_first_ratio
                        ? max_decoded
                        : static_cast<uint64_t>(n) * inflate_first_ratio + inflate_first_extra;
    if (want > end - out->len)
        want = end - out->len;
    zstream_owner z;
    if (inflateInit2(&z.zs, -15) != Z_OK)
        return dec_limit;
    z.live = true;
    if (buf_reserve(out, want) != 0)
        return dec_limit;
    z_stream& zs = z.zs;

    const uint8_t* in = src + 2;
    uint64_t in_left = static_cast<uint64_t>(n) - 2;
    uint64_t pos = out->len;
    int rc = dec_ok;
    for (;;) {
        // zlib counts in 32 bits; feed it in slices
        if (zs.avail_in == 0 && in_left > 0) {
            uInt k = in_left > UINT_MAX ? UINT_MAX : static_cast<uInt>(in_left);
            zs.next_in = const_cast<Bytef*>(in);
            zs.avail_in = k;
            in += k;
            in_left -= k;
        }
        uint64_t room = out->cap - 1 - pos; // the NUL keeps the last byte
        if (room > end - pos)
            room = end - pos;
        uint8_t probe;
        const bool at_limit = pos == end;
        if (at_limit) {
            // Full: the data still succeed if they end right here, so let
            // zlib try for one byte more.
            zs.next_out = &probe;
            zs.avail_out = 1;
        } else if (room == 0) {
            out->len = pos;
            if (buf_reserve(out, out->cap - pos) != 0)
                return dec_limit;
            continue;
        } else {
            zs.next_out = out->data + pos;
            zs.avail_out = room > UINT_MAX ? UINT_MAX : static_cast<uInt>(room);
        }
        const uInt avail = zs.avail_out;
        int zr = inflate(&zs, Z_NO_FLUSH);
        const uInt made = avail - zs.avail_out;
        if (at_limit && made > 0) {
            rc = dec_limit;
            break;
        }
        if (!at_limit)
            pos += made;
        if (zr == Z_STREAM_END || zr == Z_DATA_ERROR)
            break; // damaged data keep their readable beginning
        if (zr == Z_MEM_ERROR) {
            rc = dec_limit;
            break;
        }
        if (zr == Z_NEED_DICT || zr == Z_STREAM_ERROR) {
            rc = dec_damaged;
            break;
        }
        // zlib stops with output room left only when it has read everything
        // it was given: with nothing more to give, the data were cut short.
        if (zs.avail_out > 0 && zs.avail_in == 0 && in_left == 0) {
            rc = dec_damaged;
            break;
        }
    }
    out->len = pos;
    out->data[pos] = 0;
    return rc;
}

int inflate_to_buf(const uint8_t* src, int64_t n, buf* out, uint64_t max_out)
{
    // every way out leaves the NUL after the data, fresh storage included
    int rc = inflate_run(src, n, out, max_out);
    if (out->data)
        out->data[out->len] = 0;
    return rc;
}

}  // namespace vellix
