// Stream decoding: the standard PDF filters (Flate, LZW, ASCIIHex, ASCII85,
// RunLength) and the PNG and TIFF predictors, each a pure function from
// bytes to bytes that never reads past its input nor writes past its output
// limit.  Nothing here knows of PDF documents: a chain of filters arrives as
// plain specs (filter_spec), read from a stream's dictionary by the reader.
#ifndef VELLIX_DECODE_DECODE_H
#define VELLIX_DECODE_DECODE_H

#include <cstdint>

#include "support/buf.h"

namespace vellix {

// The most any stream is allowed to decode to.
constexpr uint64_t max_decoded = 0x40000000;  // 1 GiB

// The results of every decoder here.  Each decoder reads exactly src[0..n)
// (nothing when n <= 0), appends what it decodes to `out` and never lets
// out->len grow past max_out, a limit on the buffer's whole length, bytes
// already in it included.  On every return a NUL follows out's data whenever
// out has storage, fresh storage included.  Nothing is written at or past
// max_out but that NUL; the spare room between the NUL and max_out may be
// used as scratch.
enum dec_result : int {
    dec_ok = 0,           // decoded (Flate: also data that turn invalid part-way, out
                          // keeping the bytes decoded before that point)
    dec_damaged = -1,     // invalid input (Flate: a refused header, or input that ends
                          // before the final block); out holds what was decoded before it
    dec_limit = -2,       // the output would pass max_out (out then holds exactly max_out
                          // bytes; Flate: out as on entry), or memory ran out (out is then
                          // empty and failed)
    dec_unsupported = -3, // decode_filters: a filter that is not decoded here
    dec_none = -4,        // decode_filters: no filter at all; nothing is decoded
};

// Inflates zlib data (two-byte header, raw deflate, trailer ignored) into the
// fixed block dst[dst_cap].  dec_ok with *out_len set to the bytes written,
// also for data that turn invalid part-way (the bytes decoded before that
// point); dec_damaged (with *out_len 0) when the input is shorter than 2
// bytes, dst_cap exceeds 1 GiB, the header names another method than 8 or a
// preset dictionary, or the input ends before the final block; dec_limit
// when the output would exceed dst_cap, so that a caller can retry with more
// room.  For every input and capacity the result and the bytes are those of
// zlib's raw inflate.
int inflate_decompress(const uint8_t* src, uint64_t src_len, uint8_t* dst, uint64_t dst_cap,
                       uint64_t* out_len);

// inflate_decompress onto the end of a buffer that grows (buf_reserve) as
// the output needs, with the rules above: src[0..n) is inflated onto out,
// whose length never passes limit and grows by 1 GiB at most.  dec_ok with
// out->len grown by the bytes decoded; dec_damaged or dec_limit as for
// inflate_decompress (out->len then as on entry), dec_limit also when memory
// ran out (out is then empty and failed, as buf_reserve leaves it).  A NUL
// follows out's data on every return while out has storage.
int inflate_append(const uint8_t* src, uint64_t n, buf* out, uint64_t limit);

// Where the final block of a zlib stream's deflate data lies, in bits from
// the first byte after its 2-byte header: what flate_join needs to splice
// the stream into another without decoding and encoding it again.
struct deflate_ends {
    uint64_t final_block;  // the final block's first bit (its "final" flag)
    uint64_t end;          // the bit after its last one; 0 when it did not end
};
// inflate_append, and *ends (when given) set once the final block ended:
// ends->end stays 0 for data that turned invalid part-way, cut short, or
// that did not fit.
int inflate_append_ends(const uint8_t* src, uint64_t n, buf* out, uint64_t limit,
                        deflate_ends* ends);

// One zlib stream as a part of a joined one.
struct flate_part {
    const uint8_t* src;  // the stream's bytes, from its 2-byte header
    int64_t n;           // bytes at src
    deflate_ends ends;   // where its final block lies (inflate_append_ends)
};
// Appends to out one zlib stream that decodes to the parts' data in order
// with the byte sep between two of them, made from the parts' own deflate
// data (the final flag of every part but the last cleared, and a stored
// block holding sep after it) and ending with the Adler-32 `adler` of the
// whole decoded text.  dec_ok; dec_damaged when a part's ends are unusable
// (out->len then as on entry); dec_limit when memory ran out.
int flate_join(const flate_part* parts, int64_t count, uint8_t sep, uint32_t adler, buf* out);
// flate_join with head[0, head_len) decoded before the first part and
// tail[0, tail_len) after the last (either may be empty), both held in
// stored blocks; adler is then that of head, parts and tail together.  With
// neither, the bytes of flate_join.
int flate_join_framed(const flate_part* parts, int64_t count, uint8_t sep, const uint8_t* head,
                      int64_t head_len, const uint8_t* tail, int64_t tail_len, uint32_t adler,
                      buf* out);

// ASCIIHexDecode: hex digits of either case, PDF whitespace between them
// skipped, '>' ends the data (what follows it is not read).  An odd last
// digit counts as if followed by 0 ("7>" and "7" give 0x70).  dec_ok at '>' or
// at the end of input (a missing '>' is accepted); dec_damaged at any other
// byte, the half pair before it dropped.
int asciihex_decode(const uint8_t* src, int64_t n, buf* out, uint64_t max_out);

// ASCII85Decode: groups of five digits '!'..'u' make four bytes, 'z' between
// groups makes four zero bytes, PDF whitespace is skipped anywhere, "~>"
// ends the data.  A short last group of k digits (2..4) is padded with 'u'
// and gives k - 1 bytes; a single leftover digit is ignored.  dec_ok at "~>"
// (whitespace allowed inside it), at a '~' followed by nothing but whitespace,
// or at the end of input (a missing "~>" is accepted); dec_damaged at a byte
// outside the alphabet, a 'z' inside a group, a '~' followed by another byte
// than '>', or a group worth more than 2^32 - 1 ("s8W-\"", or a short group
// whose padding passes it).
int ascii85_decode(const uint8_t* src, int64_t n, buf* out, uint64_t max_out);

// LZWDecode: MSB-first codes of 9 to 12 bits, 256 clears the table, 257 ends
// the data.  early_change 0 widens the codes when the next free code reaches a
// power of two; any other value (the /EarlyChange default is 1) one code
// before.  A full table (4096 codes) stays as it is until a clear.  dec_ok at
// the end-of-data code (nothing after it is read) or at the end of input (a
// missing end-of-data code is accepted, a last partial code dropped);
// dec_damaged at a code above the next free one, or equal to it right after a
// clear or at the start.  One call writes less than 4 GiB (dec_limit there).
int lzw_decode(const uint8_t* src, int64_t n, int early_change, buf* out, uint64_t max_out);

// RunLengthDecode: length L in 0..127 copies the next L + 1 bytes, L in
// 129..255 repeats the next byte 257 - L times, 128 ends the data.  Input
// that stops inside a run yields the bytes that are there, so this never
// gives dec_damaged: dec_ok, or dec_limit.
int runlength_decode(const uint8_t* src, int64_t n, buf* out, uint64_t max_out);

// /DecodeParms of a predictor, with the PDF defaults.
struct predictor_parms {
    int64_t predictor = 1; // 1 none, 2 TIFF, 10..15 PNG
    int64_t colors = 1;    // samples per pixel
    int64_t bpc = 8;       // bits per sample
    int64_t columns = 1;   // pixels per row
};
// Undoes a TIFF (2) or PNG (10..15) predictor; predictor 1 copies and
// ignores the other parameters.  A row holds ceil(colors * bpc * columns / 8)
// bytes; PNG rows are each led by their filter type (0..4), whichever of
// 10..15 is named.  TIFF sums every sample with the one `colors` samples to
// its left (modulo its width, for every bpc) and copies the padding bits that
// end a row.  A last partial row is decoded as far as it goes (a 16-bit TIFF
// sample cut after its high byte is summed as if its low byte were 0).
// dec_damaged for another predictor, bpc not 1, 2, 4, 8 or 16, colors or
// columns below 1, a row over 1 GiB, or a PNG filter type above 4 (out then
// keeps the rows before it).
int predictor_decode(const uint8_t* src, int64_t n, const predictor_parms* p, buf* out,
                     uint64_t max_out);

// Compresses src[0..n) as a zlib stream (the data of a /FlateDecode stream)
// at the given zlib level (1 fastest to 9 smallest) and appends it to out.
// dec_ok; dec_limit when memory ran out (out is then empty and failed, or
// as on entry).  A NUL follows out's data on every return while it has
// storage.
int deflate_append(const uint8_t* src, int64_t n, int level, buf* out);

// A compressor kept for many streams: zlib's state (about 270 KB) is made
// once and reset for each stream instead of made and released every time.
// The output is deflate_append's, byte for byte.  Valid when zeroed (the
// state is made on first use); deflater_free releases it.
struct deflater {
    void* z;  // z_stream; owned (C heap)
    int level;
};
// As deflate_append, at d's level once d is in use (the first call sets it).
int deflater_append(deflater* d, const uint8_t* src, int64_t n, int level, buf* out);
void deflater_free(deflater* d);

// The filters a chain may hold.
enum filter_kind : int32_t {
    flt_ahx = 1,   // ASCIIHexDecode
    flt_a85 = 2,   // ASCII85Decode
    flt_lzw = 3,   // LZWDecode
    flt_flate = 4, // FlateDecode
    flt_rl = 5,    // RunLengthDecode
    flt_other = 6, // an image filter, Crypt, or a name that is none of these
};

// One filter of a chain with its parameters.
struct filter_spec {
    int32_t kind;          // a filter_kind
    int32_t early_change;  // LZW: 1 widens the codes one code early (the default), 0 does not
    predictor_parms pred;  // Flate and LZW: the predictor undone after the filter (1: none)
};

// Decodes src[0..n) through the filters specs[0..count) in order and
// appends the result to out, whose length grows by at most max_decoded and
// never past limit.  Each filter and predictor is one stage; a stage reads
// the previous stage's output.  Results: dec_none (out untouched) when count
// is 0, so that the caller uses src as it is; dec_unsupported when a filter
// is flt_other (nothing is decoded); otherwise dec_ok, or dec_damaged or
// dec_limit from the first stage that fails.  On every failure out->len is
// as on entry, unless memory ran out (out is then empty and failed).
// Nothing the call allocates outlives it.
int decode_filters(const filter_spec* specs, int64_t count, const uint8_t* src, int64_t n,
                   uint64_t limit, buf* out);

}  // namespace vellix

#endif
