// zlib's own inflate behind the contracts of the library's inflate: the
// reference that the tests, the fuzzers and the benchmarks hold it to.  Not
// part of the library.
#ifndef VELLIX_TESTS_REF_ZLIB_REF_H
#define VELLIX_TESTS_REF_ZLIB_REF_H

#include <cstdint>

#include "support/buf.h"

namespace vellix {

// inflate_decompress done by zlib: for every input and capacity the same
// result and bytes.
int inflate_decompress_zlib(const uint8_t* src, uint64_t src_len, uint8_t* dst, uint64_t dst_cap,
                            uint64_t* out_len);

// Inflates zlib data src[0..n) with the rules of inflate_decompress, but into
// a buffer that grows: the bytes are appended to out, which never grows past
// max_out.  dec_ok at the end of the final block, and when the data turn
// invalid part-way (out keeps the bytes decoded before that point);
// dec_damaged when n < 2, the header names another method than 8 or a preset
// dictionary, or the input ends before the final block; dec_limit when the
// output would pass max_out or memory ran out.
int inflate_to_buf(const uint8_t* src, int64_t n, buf* out, uint64_t max_out);

}  // namespace vellix

#endif
