// Flate decoding with zlib's raw inflate: the two-byte zlib header is checked
// here and the Adler-32 trailer is ignored.  The library decodes with its own
// inflate (inflate.cpp); this one stays as the reference whose results it
// reproduces, for the tests and the fuzzer.
#include <zlib.h>

#include <climits>

#include "decode/decode.h"
#include "ref/zlib_ref.h"

namespace vellix {

int inflate_decompress_zlib(const uint8_t* src, uint64_t src_len, uint8_t* dst, uint64_t dst_cap,
                            uint64_t* out_len)
{
    *out_len = 0;
    if (src_len < 2 || dst_cap > max_decoded)
        return -1;
    if ((src[0] & 0x0f) != 8 || (src[1] & 0x20) != 0)
        return -1;
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK)
        return -1;
    const uint8_t* in = src + 2;
    uint64_t in_left = src_len - 2;
    uint64_t produced = 0;
    int rc = Z_OK;
    for (;;) {
        // zlib counts in 32 bits; feed it in slices
        if (zs.avail_in == 0 && in_left > 0) {
            uInt n = in_left > UINT_MAX ? UINT_MAX : static_cast<uInt>(in_left);
            zs.next_in = const_cast<Bytef*>(in);
            zs.avail_in = n;
            in += n;
            in_left -= n;
        }
        uint64_t room = dst_cap - produced;
        uInt out_n = room > UINT_MAX ? UINT_MAX : static_cast<uInt>(room);
        zs.next_out = dst + produced;
        zs.avail_out = out_n;
        rc = inflate(&zs, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
        produced += out_n - zs.avail_out;
        if (rc == Z_STREAM_END)
            break;
        if (rc == Z_DATA_ERROR) {
            // damaged data: keep the readable beginning
            break;
        }
        if (rc == Z_MEM_ERROR || rc == Z_NEED_DICT) {
            inflateEnd(&zs);
            return -1;
        }
        if (zs.avail_out == 0 && produced == dst_cap) {
            // full: success only if the stream ends exactly here
            uint8_t probe;
            zs.next_out = &probe;
            zs.avail_out = 1;
            if (zs.avail_in == 0 && in_left > 0) {
                uInt n = in_left > UINT_MAX ? UINT_MAX : static_cast<uInt>(in_left);
                zs.next_in = const_cast<Bytef*>(in);
                zs.avail_in = n;
                in += n;
                in_left -= n;
            }
            rc = inflate(&zs, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_END && zs.avail_out == 1)
                break;
            if (rc == Z_DATA_ERROR && zs.avail_out == 1)
                break;
            // no byte came out and no input is left: the data are cut short,
            // and no larger buffer would help
            bool cut = zs.avail_out == 1 && zs.avail_in == 0 && in_left == 0;
            inflateEnd(&zs);
            return cut ? -1 : -2;
        }
        if (zs.avail_in == 0 && in_left == 0) {
            // Z_BUF_ERROR or Z_OK with nothing left to read: cut short
            inflateEnd(&zs);
            return -1;
        }
    }
    inflateEnd(&zs);
    *out_len = produced;
    return 0;
}

}  // namespace vellix
