// Stream decoding: Flate through zlib and the other standard PDF filters.
// Every decoder is a pure function from bytes to bytes that never reads past
// its input nor writes past its output limit.
#ifndef VELLIX_DECODE_DECODE_H
#define VELLIX_DECODE_DECODE_H

#include <cstdint>

#include "support/buf.h"

namespace vellix {

// The most any stream is allowed to decode to.
constexpr uint64_t max_decoded = 0x40000000;  // 1 GiB

// Inflates zlib data (two-byte header, raw deflate, trailer ignored) into
// dst[dst_cap].  Returns 0 with *out_len set to the bytes written, or -1 (with
// *out_len 0) when the input is shorter than 2 bytes, dst_cap exceeds 1 GiB,
// the header names another method or a preset dictionary, or the input ends
// before the final block; -2 when the output would exceed dst_cap, so that a
// caller can retry with more room.  Data that turn invalid part-way succeed
// with the bytes decoded before that point.
int inflate_decompress(const uint8_t* src, uint64_t src_len, uint8_t* dst, uint64_t dst_cap,
                       uint64_t* out_len);

// Results of the filters below, which append to `out` and never let out->len
// grow past max_out.
constexpr int dec_ok = 0;
constexpr int dec_damaged = -1;  // invalid input; out holds what was decoded before it
constexpr int dec_limit = -2;    // output would pass max_out, or memory ran out

int asciihex_decode(const uint8_t* src, int64_t n, buf* out, uint64_t max_out);
int ascii85_decode(const uint8_t* src, int64_t n, buf* out, uint64_t max_out);
int lzw_decode(const uint8_t* src, int64_t n, int early_change, buf* out, uint64_t max_out);
int runlength_decode(const uint8_t* src, int64_t n, buf* out, uint64_t max_out);

// /DecodeParms of a predictor, with the PDF defaults.
struct predictor_parms {
    int64_t predictor = 1;
    int64_t colors = 1;
    int64_t bpc = 8;
    int64_t columns = 1;
};
// Undoes a TIFF (2) or PNG (10..15) predictor; predictor 1 copies.
int predictor_decode(const uint8_t* src, int64_t n, const predictor_parms* p, buf* out,
                     uint64_t max_out);

}  // namespace vellix

#endif
