// Stream decoding: Flate through zlib and the other standard PDF filters.
// Every decoder is a pure function from bytes to bytes that never reads past
// its input nor writes past its output limit.
#ifndef VELLIX_DECODE_DECODE_H
#define VELLIX_DECODE_DECODE_H

#include <cstdint>

#include "support/buf.h"

namespace vellix {

struct doc;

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

// The same operation done by zlib's own inflate, with the same contract and,
// for every input and capacity, the same result and bytes: the reference
// that the tests and the fuzzer hold inflate_decompress to.
int inflate_decompress_zlib(const uint8_t* src, uint64_t src_len, uint8_t* dst, uint64_t dst_cap,
                            uint64_t* out_len);

// inflate_decompress onto the end of a buffer that grows (buf_reserve) as
// the output needs: reads src[0..n) and appends at most max_out bytes to out.
// Results as for inflate_decompress with dst_cap = max_out: 0 with out->len
// grown by the bytes decoded (damaged data included, as above); -1 when
// n < 2, max_out exceeds 1 GiB, the header is refused or the input ends
// before the final block; -2 when the output would pass max_out, or when
// memory ran out (out is then empty and failed, as buf_reserve leaves it).
// Otherwise out->len is on -1 and -2 as on entry.  A NUL follows out's data
// on every return while out has storage.
int inflate_append(const uint8_t* src, uint64_t n, buf* out, uint64_t max_out);

// Results of the decoders below.  Each reads exactly src[0..n) (nothing when
// n <= 0), appends what it decodes to `out` and never lets out->len grow past
// max_out (a limit on the buffer's whole length, bytes already in it
// included).  On every return a NUL follows out's data whenever out has
// storage, fresh storage included.  Nothing is written at or past max_out but
// that NUL; the spare room between the NUL and max_out may be used as
// scratch.
constexpr int dec_ok = 0;
constexpr int dec_damaged = -1;     // invalid input; out holds what was decoded before it
constexpr int dec_limit = -2;       // output would pass max_out (out then holds exactly
                                    // max_out bytes), or memory ran out (out is then
                                    // empty and failed)
constexpr int dec_unsupported = -3; // decode_chain: a filter that is not decoded here
constexpr int dec_none = -4;        // decode_chain: the stream names no filter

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

// Inflates zlib data src[0..n) with the rules of inflate_decompress, but into
// a buffer that grows: the bytes are appended to out, which never grows past
// max_out.  dec_ok at the end of the final block, and when the data turn
// invalid part-way (out keeps the bytes decoded before that point);
// dec_damaged when n < 2, the header names another method than 8 or a preset
// dictionary, or the input ends before the final block; dec_limit when the
// output would pass max_out or memory ran out.
int inflate_to_buf(const uint8_t* src, int64_t n, buf* out, uint64_t max_out);

// Decodes stream data src[0..n) through the filters its dictionary names.
// dict[0..dict_len) is the dictionary text from its "<<"; only its own keys
// (depth 1) count.  The chain is /Filter, a name or an array of names, each
// of which may be an indirect reference (resolved in d, which may be null:
// then no reference resolves); the abbreviations /AHx /A85 /LZW /Fl /RL
// count.  /DecodeParms (a dictionary, null, or an array of them, any of them
// direct or by reference) is matched to the filters by position; a single
// dictionary beside an array belongs to the first filter.  /Predictor
// /Colors /BitsPerComponent /Columns apply after Flate and LZW, /EarlyChange
// to LZW; an unreadable parameter keeps its default.  When the /Filter value
// cannot be read, a /FlateDecode name anywhere in the dictionary means Flate
// alone, without parameters.  The decoded bytes are appended to out, whose
// length grows by at most 1 GiB and never past max_out.
// Results: dec_ok; dec_none (out untouched) when there is no /Filter, it is
// null or an empty array, or it cannot be read and the dictionary names no
// /FlateDecode, so that the caller uses src as it is; dec_unsupported for a
// chain that holds another filter (DCTDecode, CCITTFaxDecode, JBIG2Decode,
// JPXDecode, Crypt, an unknown name) or more than 16 filters; dec_damaged or
// dec_limit from the first stage that fails.  On every failure out->len is as
// on entry, unless memory ran out (out is then empty and failed).  Nothing
// the call allocates outlives it.
int decode_chain(const doc* d, const uint8_t* dict, int64_t dict_len, const uint8_t* src, int64_t n,
                 buf* out, uint64_t max_out);

}  // namespace vellix

#endif
