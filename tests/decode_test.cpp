// The stream decoders and the filter chain.  The encoded side of every known
// pair was written by an independent encoder: Python's binascii.hexlify,
// base64.a85encode (with the PDF's "~>") and zlib, Ghostscript's
// /ASCIIHexEncode, /ASCII85Encode, /LZWEncode and /RunLengthEncode filters,
// and a Python transcription of the PNG and TIFF predictor definitions.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "ref/zlib_ref.h"
#include "load_util.h"
#include "reader/attrs.h"
#include "reader/doc.h"
#include "reader/phases.h"
#include "reader/view.h"
#include "testutil.h"

using namespace vellix;

namespace {

// Digits sort before letters in ASCII, and | 0x20 folds upper case to lower: 'D' (0x44) becomes
// 'd', and 'd' - 'a' + 10 is 13. Other characters are not checked, so it fits only the literals of
// these tests.
int hex_digit(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Bytes from hex digits: H("4d61") is "Ma".
std::string H(const char* hex)
{
    // The loop stops at the first missing half, so an odd last digit is dropped. hex[i] is tested
    // before hex[i + 1], which keeps the read inside the terminating NUL.
    std::string s;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        s.push_back(static_cast<char>(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1])));
    return s;
}

// Gives hex text, so that binary data can be read in a failure message, and cuts it after 64
// bytes. Two strings of one size that differ only later look the same here; check_pairs therefore
// also compares whole strings.
std::string show(const std::string& s)
{
    static const char* digits = "0123456789abcdef";
    std::string h;
    // unsigned char matters: with a signed char a byte from 0x80 up would be negative and c >> 4
    // would index before digits.
    for (unsigned char c : s.substr(0, 64)) {
        h.push_back(digits[c >> 4]);
        h.push_back(digits[c & 15]);
    }
    return h + (s.size() > 64 ? "..." : "");
}

// The input in a heap block of exactly its size, so that a read past its end
// is caught by AddressSanitizer.
struct exact_copy {
    // The block is owned by this object and freed in the destructor. For an empty input one byte
    // is allocated, because malloc(0) may return null; n is still 0.
    uint8_t* p;
    int64_t n;
    explicit exact_copy(const std::string& s)
        : p(static_cast<uint8_t*>(std::malloc(s.size() ? s.size() : 1))),
          n(static_cast<int64_t>(s.size()))
    {
        if (!s.empty())
            std::memcpy(p, s.data(), s.size());
    }
    ~exact_copy() { std::free(p); }
    // A copy would share p, and the second destructor would free it again.
    exact_copy(const exact_copy&) = delete;
    exact_copy& operator=(const exact_copy&) = delete;
};

// A buffer holding `prefix`, its spare room filled with a pattern, so that a
// missing NUL after the data shows.
void fill_buf(buf* b, const std::string& prefix)
{
    // The function returns void and fills *b because ASSERT_EQ returns from the function it stands
    // in without a value.
    buf_bytes(b, prefix.data(), prefix.size());
    ASSERT_EQ(buf_reserve(b, 64), 0);
    // The fill runs from the end of the prefix to the capacity. A decoder that forgets the NUL
    // then leaves 0xa5 at data[len], which decode checks, where fresh memory might happen to be 0.
    std::memset(b->data + b->len, 0xa5, b->cap - b->len);
}

// The two lzw values are one decoder called with 0 or 1 for its code-width rule, so tables and
// loops can name the rule like a separate filter.
enum class flt { ahx, a85, lzw_late, lzw_early, rl, flate };

// Gives the decoders one signature, so that the tests can keep the filter in a table row. The
// limit is passed on as it is and counts the whole buffer, earlier contents included.
int run_flt(flt f, const uint8_t* src, int64_t n, buf* out, uint64_t max_out)
{
    switch (f) {
    case flt::ahx:
        return asciihex_decode(src, n, out, max_out);
    case flt::a85:
        return ascii85_decode(src, n, out, max_out);
    case flt::lzw_late:
        return lzw_decode(src, n, 0, out, max_out);
    case flt::lzw_early:
        return lzw_decode(src, n, 1, out, max_out);
    case flt::rl:
        return runlength_decode(src, n, out, max_out);
    case flt::flate:
        return inflate_to_buf(src, n, out, max_out);
    }
    // Reached only by a value without a case above, such as an enumerator added to flt but not to
    // the switch.
    return -99;
}

// Decodes `in` with f into a buffer that already holds `prefix`; *got
// receives the appended bytes.  Checks the NUL after the data.
int decode(flt f, const std::string& in, std::string* got, uint64_t max_out = max_decoded,
           const std::string& prefix = "")
{
    // The buffer already has room and a fill pattern before the decoder runs, so the decoder works
    // behind existing data, even when the prefix is empty.
    buf_owner o;
    fill_buf(&o.b, prefix);
    exact_copy src(in);
    // The decoders limit the length of the whole buffer. Adding the prefix makes max_out mean the
    // new bytes only: with "prefix" and max_out 5 the decoder gets 11.
    int rc = run_flt(f, src.p, src.n, &o.b, max_out + prefix.size());
    got->clear();
    // *got is filled whatever rc says, so the damage tables can check what was decoded before the
    // bad byte.
    if (o.b.data) {
        EXPECT_EQ(o.b.data[o.b.len], 0) << "no NUL after the data";
        EXPECT_EQ(std::string(reinterpret_cast<char*>(o.b.data), prefix.size()), prefix);
        got->assign(reinterpret_cast<char*>(o.b.data) + prefix.size(), o.b.len - prefix.size());
    }
    return rc;
}

// A row that must decode to the end with dec_ok. For input that fails, or that breaks off,
// damage_case also holds the result code.
struct pair_case {
    std::string enc;
    std::string dec;
};

// dec is what must be in the buffer after the call, also when rc is a failure: the single decoders
// keep the output made before the damage.
struct damage_case {
    std::string enc;
    int rc;
    std::string dec;
};

// Runs each row twice, first into an empty buffer and then behind the text "prefix". The second
// run also proves that a decoder does not take earlier buffer contents for its own output.
void check_pairs(flt f, const pair_case* cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        std::string got;
        EXPECT_EQ(decode(f, cases[i].enc, &got), dec_ok) << "case " << i;
        EXPECT_EQ(show(got), show(cases[i].dec)) << "case " << i;
        // with bytes already in the buffer, the decoded ones are appended
        EXPECT_EQ(decode(f, cases[i].enc, &got, max_decoded, "prefix"), dec_ok) << "case " << i;
        // Compares the full strings, while the comparison through show stops after 64 bytes.
        EXPECT_EQ(got, cases[i].dec) << "case " << i;
    }
}

// Return code and partial output are checked together: a decoder that reports damage but drops the
// good bytes before it fails here too.
void check_damage(flt f, const damage_case* cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        std::string got;
        EXPECT_EQ(decode(f, cases[i].enc, &got), cases[i].rc) << "case " << i;
        EXPECT_EQ(show(got), show(cases[i].dec)) << "case " << i;
    }
}

// ---------------------------------------------------------------------------

const pair_case ahx_pairs[] = {
    {">", ""},
    {"41>", "A"},
    {"4254202f463120313220546620373220373132205464202848656c6c6f2c20776f726c642920546a2045540a>",
     "BT /F1 12 Tf 72 712 Td (Hello, world) Tj ET\n"},
    {"4420823cfde6f1>", H("4420823cfde6f1")},
    {"1C2E2BB8569D>", H("1c2e2bb8569d")}, // upper case
    // gs, lines of 64 digits
    {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\n202122232425262728292A2B2C2"
     "D2E2F303132333435363738393A3B3C3D3E3F\n404142434445464748494A4B4C4D4E4F505152535455565758595A"
     "5B5C5D5E5F\n606162636465666768696A6B6C6D6E6F707172737475767778797A7B7C7D7E7F\n808182838485868"
     "788898A8B8C8D8E8F909192939495969798999A9B9C9D9E9F\nA0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4"
     "B5B6B7B8B9BABBBCBDBEBF\nC0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF\nE0E"
     "1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF>",
     H("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627"
       "28292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f"
       "505152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f7071727374757677"
       "78797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
       "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7"
       "c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")},
};

// Five digits, each the character minus '!', make a base-85 number of four bytes. "9jqo^" is 24,
// 73, 80, 78, 61, which gives 1298230816 = 0x4d616e20. A last group of n digits gives n - 1 bytes,
// so "9jqo" is three bytes. 'z' stands for four zero bytes.
const pair_case a85_pairs[] = {
    {"~>", H("")},
    {"9`~>", H("4d")},
    {"9jn~>", H("4d61")},
    {"9jqo~>", H("4d616e")},
    {"9jqo^~>", H("4d616e20")},
    {"9jqo^Er~>", H("4d616e2073")},
    {"z~>", H("00000000")},
    {"z@:B3:!!!~>", H("00000000616200000000")},
    {"s8W-!~>", H("ffffffff")},
    {"Gs]48+U7FhG@L%~>", H("7942bdf22106f0847762f0")},
    {"K!u6XIi\n;-D^@6T\ng1k,^Id\n#VJQ;'\\\nX~>",
     H("82b70eee7f1a5039bef07ec2347f066ed08f5dc7512447")}, // wrapcol=7: line breaks inside groups
    {"K!u6XIi;-D^@6Tg1k,^Id#VJQ;'\\X",
     H("82b70eee7f1a5039bef07ec2347f066ed08f5dc7512447")}, // no ~>
    // gs
    {"!!*-'\"9eu7#RLhG$k3[W&.oNg'GVB\"(`=52*$$(B+<_pR,UFcb-n-Vr/"
     "1iJ-0JP==1c70M3&s#]\n4?Ykm5X@_(6q'R884cEH9MJ8X:f1+h<)lt#=BSg3>[:ZC?t!MSA7]@cBPD3sCi+'.E,fo>"
     "FEMbN\nG^4U^I!pHnJ:W<)KS>/9Ll%\"IN/`jYOHG]iPa.Q$R$jD4S=Q7DTV8*TUnsrdW2ZetXKAY/"
     "Yd(L?\n['d?O\\@K2_]Y2%o^qmn*`5Ta:aN;TJbg\"GZd*^:jeCE.%f\\,!5gtgiEi8N\\UjQ5OekiqBum-X60\nnF?)@"
     "o_%qPq\"ad`r;HWp~>",
     H("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627"
       "28292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f"
       "505152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f7071727374757677"
       "78797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
       "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7"
       "c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")},
};

// early is passed to the decoder and belongs to the encoded bytes: with 1 the code width grows one
// code sooner than with 0.
struct lzw_case {
    std::string enc;
    int early;
    std::string dec;
};
// Codes start at 9 bits, high bit first: 80 18 60 20 reads as 256 (clear), 97 ('a') and 257 (end),
// then filler bits. The TOBEORNOT bytes stand here under both settings because so short an input
// stays within 9-bit codes; the 300-byte text needs its own encoding for each.
const lzw_case lzw_pairs[] = {
    {H("804040"), 1, ""},
    {H("80186020"), 1, "a"},
    {H("801509e422293ca44e2795205048342e0b0784c040"), 1, "TOBEORNOTTOBEORTOBEORNOT"},
    {H("801509e422293ca44e2795205048342e0b0784c040"), 0, "TOBEORNOTTOBEORTOBEORNOT"},
    {H("801860503824160d0784412020"), 1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {H("80108a820179186220188c84054330806f0a1bc261664100a09065361b0de2c101dcde7236190530"
       "b350808a54054040"),
     1, "BT /F1 12 Tf 72 712 Td (Hello, world) Tj ET\n"},
    {H("800a5f0850900094f05fa8c168b7d195a6303121c5ad9558bd72d14038c60644a8c42e665c3e4c60"
       "e5c9f5b89b5b0f45a651da253e64613dce44635818c056042a938bf60b1d28407d06cbcd8658c5c2"
       "7d16b91c8c213b69e29b688acc48873be4b009058fd00b83020dcea841349aef844bcdeafb24305f"
       "c9c77a9576536022146cb7c941280373074ba0f1caf572fe0f9889e8903b61f626781d8677e251f1"
       "4449098c46a177a3b0460f208a8a48773bfc144630385eae172235e8204aae924b8088a91a8f463c"
       "9b8e35f040567f3d040b0ac5e840346b6eabc4e501d3308aed7e89882255983cbe4c2f2409ac6391"
       "c480d629a88f602629814cc37081196453baf9165e2615088c41307c0c147887874335e0403c7368"
       "1cd2c2f7889c3c2b1c01e8722d832079b249104718ec338da4700c41152178205c9761d8e6071705"
       "71be0d1602381e02958111f0009da43858458ea21bae8080"),
     1,
     H("29f88512004af0bfa30b8bfa65d33062872dd9ab2fb9d180e3306495311766b8f9630eb97ddc9bb6"
       "3d2d653b899f64c2f772466b06605608aa9cbfc1c79440fa1b5ed8cb31e17d2de4e4c227daf19bd1"
       "2b6288e7f958090b3f80b86083e7a882d2d7f889f3f5fb48c1fe9cefa5bb53c088a3cbf9509403e6"
       "1d5d0f39bdb9fe1f624f8907d8fb26f07633bdb94a7ca24913313517f4ec230f412a5287e7ff0a46"
       "60e1f5e1e48df42095ba92b8112a8d8f8cf2dce3be102b7f7a1058acbd101a6bddaf27503acc45ed"
       "fd264125b30f5f4c5e904dc6727140d653a27b02c560a6c3e104cb4577be8b5e4c5444c4261f0614"
       "f11e3a33bc101e73d073962ff1271e56e03d395b190fd99282e376676d8e0682a92f10b9bb3b730e"
       "b8aedf1ab0470f05ac22f801ed872c8b754340d6")},
    {H("800a5f0850900094f05fa8c168b7d195a6303121c5ad9558bd72d14038c60644a8c42e665c3e4c60"
       "e5c9f5b89b5b0f45a651da253e64613dce44635818c056042a938bf60b1d28407d06cbcd8658c5c2"
       "7d16b91c8c213b69e29b688acc48873be4b009058fd00b83020dcea841349aef844bcdeafb24305f"
       "c9c77a9576536022146cb7c941280373074ba0f1caf572fe0f9889e8903b61f626781d8677e251f1"
       "4449098c46a177a3b0460f208a8a48773bfc144630385eae172235e8204aae924b8088a91a8f463c"
       "9b8e35f040567f3d040b0ac5e840346b6eabc4e501d3308aed7e89882255983cbe4c2f2409ac6391"
       "c480d629a88f602629814cc37081196453baf9165e2615088c41307c0c147887874335e0403c7368"
       "1cd2c2f7889c3c563803d0e45b0640f36492208e31d8671b48e018822a42f040b92ec3b1cc0e2e0a"
       "e37c1a2c04703c052b0223e0013b4870b08b1d44375d01"),
     0,
     H("29f88512004af0bfa30b8bfa65d33062872dd9ab2fb9d180e3306495311766b8f9630eb97ddc9bb6"
       "3d2d653b899f64c2f772466b06605608aa9cbfc1c79440fa1b5ed8cb31e17d2de4e4c227daf19bd1"
       "2b6288e7f958090b3f80b86083e7a882d2d7f889f3f5fb48c1fe9cefa5bb53c088a3cbf9509403e6"
       "1d5d0f39bdb9fe1f624f8907d8fb26f07633bdb94a7ca24913313517f4ec230f412a5287e7ff0a46"
       "60e1f5e1e48df42095ba92b8112a8d8f8cf2dce3be102b7f7a1058acbd101a6bddaf27503acc45ed"
       "fd264125b30f5f4c5e904dc6727140d653a27b02c560a6c3e104cb4577be8b5e4c5444c4261f0614"
       "f11e3a33bc101e73d073962ff1271e56e03d395b190fd99282e376676d8e0682a92f10b9bb3b730e"
       "b8aedf1ab0470f05ac22f801ed872c8b754340d6")},
};

// A length byte L below 128 copies the next L + 1 bytes, one above 128 repeats the next byte 257 -
// L times, and 128 ends the data. In 81 61 b9 61 80 the repeats are 257 - 129 = 128 and 257 - 185
// = 72, together 200 times 'a'.
const pair_case rl_pairs[] = {
    {H("80"), H("")},
    {H("006180"), H("61")},
    {H("0261626380"), H("616263")},
    {H("8161b96180"),
     H("61616161616161616161616161616161616161616161616161616161616161616161616161616161"
       "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
       "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
       "61616161616161616161616161616161616161616161616161616161616161616161616161616161"
       "61616161616161616161616161616161616161616161616161616161616161616161616161616161")},
    {H("0178798171ff717f78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a7879"
       "7a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a"
       "78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78"
       "797a78797a78797a78797a78797a7879157a78797a78797a78797a78797a78797a78797a78797a80"),
     H("78797171717171717171717171717171717171717171717171717171717171717171717171717171"
       "71717171717171717171717171717171717171717171717171717171717171717171717171717171"
       "71717171717171717171717171717171717171717171717171717171717171717171717171717171"
       "71717171717171717171717178797a78797a78797a78797a78797a78797a78797a78797a78797a78"
       "797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a7879"
       "7a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a"
       "78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78797a78"
       "797a")},
};

// A row has (colors * bpc * columns + 7) / 8 bytes. For predictors from 10 up, enc holds one
// filter type byte more per row than dec; for predictor 2 both have the same size.
struct pred_case {
    int64_t predictor, colors, bpc, columns;
    std::string enc;
    std::string dec;
};
// A PNG row is decoded by its own type byte, not by the predictor number: the first case has rows
// of types 0 to 4. Its second row, type 1, adds the byte to the left modulo 256: b3, b3 + 2a = dd,
// dd + 5b = 38. TIFF rows work alike on samples of one color and start afresh on each row.
const pred_case pred_pairs[] = {
    // PNG: rows filtered by a Python transcription of the PNG filter definitions
    {15, 1, 8, 5, H("004aebe859c901b32a5b06eb0236a9e02a820301210df3c504eb3c55149a"),
     H("4aebe859c9b3dd383e29e9861868ab759e685b4860b1bdd16b")},
    {12, 3, 8, 4,
     H("0463b7efb5b6827b8bfb15e8b8035107dbe07c5a020413f5e67302e8be8ac2b8b1d6b7e250f49d01"
       "d827cffedc1e982dc39d8d080004864e11dd5c8e214dcfb9f3"),
     H("63b7ef186d7193f86ca8e0248262522de3bb62f1a67aced86a20dcef9b6c38a888cac275d827cfd6"
       "03ed6e30b00bbdb804864e11dd5c8e214dcfb9f3")},
    {10, 1, 16, 3, H("014bb70ba66e3802905f08641edf03d420cce864080409d0b7fa4189002faac163dadc"),
     H("4bb7565dc495db165ec1e274412b1b5ee2714afbd2f5237e2faac163dadc")},
    {11, 1, 1, 12, H("02e96e043e1701c329034c7000fa2a"), H("e96e273ec3ecad3cfa2a")},
    {13, 2, 4, 3, H("030a604201c8e15a0478c85202f543e70027a8bc"),
     H("0a6574c8a903400855354b3c27a8bc")},
    {14, 4, 16, 2,
     H("04b237019fab9553b2a214322b08c189130439c773bef4ebccf589b9eb29506bb78d0361385a58f2"
       "f8e7752e50e8c17fe3df56037cfac6e3079a2225ad8c9b5308af974a0155dfae2c7d16926f235e0c"
       "33ef74fccd"),
     H("b237019fab9553b2544b33cab356dcc5ebfe745d9f801fa73bb75fc8fbc1933fd6b794864138f6c8"
       "b60761681d5fa3d9e755102627b69d897bbad39a2a3937fb55dfae2c7d16926f783dba5f6c8a8e3c")},
    {12, 3, 8, 6,
     H("04f508f3287c2d43789a7fead69309fe8557ce0497b208966c73ff25a16834d0cc4979c12e630456"
       "e4851cbe597c6ab5b4bf24823100f0e3e204a7a5365e26945d2c74cc4b8bd54c0dcf1f4404742d50"
       "716cd0cc8e9d5ca7f9b911ec8304b4"),
     H("f508f31d842060fcbadfe69072ef8ef7465c8cbafbb32693b2a95b47dd2b132fa4335dbfe29e80fe"
       "e4d97a4e48fb684f7d60a46d43a18943b6e7c46dd77abcc7c5475211b12130f5fd70066e30d63abe"
       "73966c400b229d8e34a9")},
    {12, 1, 8, 2, H("006450040ae9"), H("64506e39")}, // a Paeth tie between above and upper left
    // TIFF 2: samples differenced by a Python transcription of the TIFF definition
    {2, 1, 1, 13, H("1cd808e9cc05"), H("17680f498805")},
    {2, 1, 2, 7, H("2a0ee241bc8f"), H("22a6d70190a7")},
    {2, 1, 4, 5, H("c9a1d16f1e8b1b1e32"), H("c5f0d16564cb1cdbe2")},
    {2, 1, 8, 6, H("2ee7e671a2777992743181123cf87fd23e20"),
     H("2e15fb6c0e85790b7fb031433c34b385c3e3")},
    {2, 1, 16, 3, H("cb2ba01867b3aa36a671827ee0220b9561ae"),
     H("cb2b6b43d2f6aa3650a7d325e022ebb74d65")},
    {2, 2, 1, 9, H("e94bb2c154b34b3ee4"), H("def632feef735c3264")},
    {2, 2, 2, 5, H("04ea1c7f6d607bb9cb"), H("04289c7241707e5eab")},
    {2, 4, 1, 7, H("76441c714927a9aeaba0f54c"), H("71510cb14df82b1ea1bb415c")},
    {2, 2, 4, 5, H("8ee6b876688368d52783453f25b48c"), H("8e641c82ea83ebb0d75a4574994dc9")},
    {2, 4, 2, 3, H("0b5f4c2e73dabbed2e"), H("0b56922e5d27bb5472")},
    {2, 8, 1, 3, H("c4c7cc565c9e756151"), H("c403cf560a94751445")},
    {2, 4, 4, 3, H("b67b5435a5a3d5d986e309b1b67d3ed49711"),
     H("b67b0aa0af43d5d95bbc546db67de4417b52")},
    {2, 3, 1, 7, H("d357be8a6a07156496"), H("ca151e99424f17965e")},
    {2, 3, 2, 5, H("4ced33d10a4b564a507f1b37"), H("4dd070910a60d59e51b1de6f")},
    {2, 3, 4, 3, H("b5d94ca8e0d1187f127d2c52c6d1c4"), H("b5d499e170d115806a7d2c548b1974")},
    {2, 5, 2, 3, H("16a79896791dde0c972a7b90"), H("16a83292792b14c0970f3a5c")},
    {2, 3, 1, 21, H("6715282d68f911ec9507c18570639e114c9157c9f05dc459"),
     H("6a5ef6f309c1370c85b1fe4cedd88fed441331f7121e04c1")},
    {2, 3, 2, 19,
     H("9033bd5a7e42f4d79b83460bbfbe1329b4565433ad1a8e2e7b2235725a5cc403a6cda841a40c635e"
       "bcff103491"),
     H("92785e807f3eae4c89a5d96c2f2a932918b42481a394dd53b5f5c853949cc71fd101aef84510a1d1"
       "f3b9f7c391")},
    {2, 3, 4, 13,
     H("9956a2cf3d4f93216545bf6e25e2f55fa2a9fe0f4941b4fe68062a45c604069f0047f0840acd4e83"
       "ddf14fe8708d7c246546df8e2516f6f74963499a"),
     H("995f37b2a86919b2f064b5a97f79eced607ff5ff49454842ec24ec838e3ce95d95104188124e6263"
       "ddfe1ec95c123d4739b96a14c6525b1cfa22ebba")},
    {2, 5, 2, 11,
     H("ae3d271e95fb3af89e68c30fed82457f3004c48aa1b34cf9fe3a1790a6229840be103351b998321c"
       "3bf9"),
     H("ae14a83492dfad93f214441ce0ba454c431489a8cba12432faa4bcbca60b1a063f9fd6063a16b7b9"
       "d52d")},
    {2, 7, 1, 20,
     H("7791175cd64f5299793406bd6e29b0e9ca3769cca0a137a560630bb3674eed6603f3b42503278828"
       "850167c1eb66a9dbf11869d4a15c"),
     H("777fe88dcdd4fb6fa678f753c9bac5630c27691e9d9a03a2242b5d0975a5a62a575d0e350321cbbf"
       "faf48edc53c12b8ce8c9fa20e09c")},
    {2, 5, 1, 17, H("7e37e684530d00481819032bd7410b5294d5d7a4274d5467be6833f66fe2befe1c"),
     H("7dd92ffb8f76b5e721118b2a835bd5fd7f2cb2358b1556d137d687c82e960e8a4c")},
    {2, 7, 2, 9,
     H("3778c4fededeb64b1a2a68a3bcacf654fb69deddc33673e5fd93f44d1d78d59d97a636c958365a38"
       "a5dd77927dc53522"),
     H("3778919c100ef672e3e1e7260834d624fb68bb7face0e26476208ccf0c64c62d97a4405a595fbf66"
       "5266bc282d65aab6")},
    {2, 15, 1, 9,
     H("aab6b40f0afc91d40d6730c3eee5a4a5b55ccb60983f997b2efcfe80694609a9a7cead96d2d01714"
       "69d0d26403880f5963a6c4"),
     H("aab7e160c83d01ae0e3b2cb5b78ecbb8235ccbd90f8d8660223cbaf91cb430c1c64cad9789ff04ea"
       "6004126c275041f9e05504")},
    {2, 9, 1, 10, H("2071ddd1e789c3ae2d21d3bd355b765f39e66b01aa767bd6d4a7f3e48c1796e539e8eb5e"),
     H("2061ed277433da430ca7807d3541d6b463d780c1ca933256d4cd952e1b1a1be8cd8e2c5e")},
    {2, 13, 1, 9,
     H("7a5897bb9745e61d2e651f064efd9adae29139a70803e755b66362d9644bbd5de16d07f94426440e"
       "26c3307fef"),
     H("7a5b4561bc48045d0c8d7b6d959132dae4461b97d4bd42bfa39e7e2a951bbd580bad5a9390bac1d8"
       "2802706c6f")},
    {2, 3, 8, 4, H("f7101961ac966d2d0268cb5858b7a78375336dc1f4d72102b9068c0b2935a0e3341b2b7c"),
     H("f7101958bcafc5e9b12db40958b7a7db2cda48edce1f0ed0b9068cc42fc16412f57f3d71")},
    {2, 4, 8, 3, H("ccbd29e4af17a92db5bb8d6a2478f80f573ac0da043ac1af16e5f95af04f4f5ffeac2cff"),
     H("ccbd29e47bd4d211308f5f7b2478f80f7bb2b8e97fec799816e5f95a063448b904e074b8")},
    {2, 3, 16, 2, H("707370efe94bb6cf2be2b66ece662ddffc27e01ca49dd088e789ab226a2dab019a765391"),
     H("707370efe94b27429cd19fb9ce662ddffc27ae82d27cccafe789ab226a2d928a4598bdbe")},
    {2, 2, 16, 3, H("4773dc8723e42010bbad5ce127a18f1ce0d04ae8812a9aebbff326e3d9193fdb2e3bd815"),
     H("4773dc876b57fc972704597827a18f1c0871da04899b74efbff326e3990c66bec7473ed3")},
};

// Looks the case up by its parameters, so that pred_pairs can be reordered or extended without
// changing its users. The first match is returned.
const pred_case& find_pred(int64_t predictor, int64_t colors, int64_t bpc, int64_t columns)
{
    for (const pred_case& c : pred_pairs)
        if (c.predictor == predictor && c.colors == colors && c.bpc == bpc && c.columns == columns)
            return c;
    // ADD_FAILURE marks the test as failed but does not leave it, so some valid reference must
    // still be returned. The same holds in find_lzw.
    ADD_FAILURE() << "no such predictor case";
    return pred_pairs[0];
}

// The size of the decoded text and the setting identify a case; a new row with the same size and
// setting as an earlier one would not be found.
const lzw_case& find_lzw(size_t size, int early)
{
    for (const lzw_case& c : lzw_pairs)
        if (c.dec.size() == size && c.early == early)
            return c;
    ADD_FAILURE() << "no such LZW case";
    return lzw_pairs[0];
}

}  // namespace

TEST(AsciiHex, KnownPairs)
{
    check_pairs(flt::ahx, ahx_pairs, std::size(ahx_pairs));
}

TEST(AsciiHex, Damaged)
{
    // Only a byte that is neither a digit, whitespace nor '>' counts as damage. Missing ends are
    // accepted: without '>' the data ends with the input, and a single last digit becomes the high
    // half of a byte, so "4" gives 0x40.
    const damage_case cases[] = {
        {"4", dec_ok, "\x40"}, // an odd last digit counts as if followed by 0
        {"4>", dec_ok, "\x40"},
        {"41 4>", dec_ok, "A\x40"},
        {"4 1", dec_ok, "A"},                           // whitespace inside a pair
        {std::string("\0 41\t\r\n\f", 8), dec_ok, "A"}, // every PDF whitespace byte, NUL too
        {"41>zz", dec_ok, "A"},                         // nothing after '>' is read
        {"41", dec_ok, "A"},                            // a missing '>' is accepted
        {"41x2", dec_damaged, "A"}, // an invalid byte fails, keeping what came before
        {"414x", dec_damaged, "A"}, // the half pair before it is dropped
        {"4\v1", dec_damaged, ""},  // VT is not PDF whitespace
        {"4g", dec_damaged, ""},
        {"", dec_ok, ""},
    };
    check_damage(flt::ahx, cases, std::size(cases));
}

TEST(Ascii85, KnownPairs)
{
    check_pairs(flt::a85, a85_pairs, std::size(a85_pairs));
}

TEST(Ascii85, Damaged)
{
    // The digits run from '!' (0) to 'u' (84), so 'v' is the first character past them. "s8W-!" is
    // 2^32 - 1 and '"' is one more in the last place. A short group is filled up with the digit
    // 84, which takes "s8W-" over the top as well.
    const damage_case cases[] = {
        {"s8W-\"", dec_damaged, ""}, // 2^32: one above the largest group
        {"s8W-!s8W-\"", dec_damaged, "\xff\xff\xff\xff"},
        {"s8W-", dec_damaged, ""}, // a short group whose padding passes 2^32 - 1
        {"9jqo^v", dec_damaged, "Man "},
        {"<~9jqo^~>", dec_damaged, ""}, // no "<~" in PDF streams
        {"9jzqo^", dec_damaged, ""},    // 'z' inside a group
        {"9jqo^~x", dec_damaged, "Man "},
        {"9jqo^B", dec_ok, "Man "}, // a single leftover digit is ignored
        {"9jqo^B~>", dec_ok, "Man "},
        {"9jqo^~", dec_ok, "Man "}, // the end marker cut short
        {"9jqo^ ~ \n>", dec_ok, "Man "},
        {"9jqo^~>9jqo^", dec_ok, "Man "}, // nothing after "~>" is read
        {"9j qo\n^", dec_ok, "Man "},
        {"zz", dec_ok, std::string(8, '\0')},
        {"9jqo", dec_ok, "Man"}, // no "~>"
        {"", dec_ok, ""},
    };
    check_damage(flt::a85, cases, std::size(cases));
}

TEST(Lzw, KnownPairs)
{
    // check_pairs cannot be used, because here the decoder depends on the row.
    for (size_t i = 0; i < std::size(lzw_pairs); ++i) {
        const lzw_case& c = lzw_pairs[i];
        std::string got;
        EXPECT_EQ(decode(c.early ? flt::lzw_early : flt::lzw_late, c.enc, &got), dec_ok) << i;
        EXPECT_EQ(show(got), show(c.dec)) << i;
    }
    // The 300-byte cases cross to 10-bit codes, one code apart: each
    // decoded with the other setting goes wrong.
    for (size_t i = 0; i < std::size(lzw_pairs); ++i) {
        const lzw_case& c = lzw_pairs[i];
        // The table starts at code 258, so 254 new entries fill the 9-bit range. The shorter cases
        // have too few codes to get there and decode alike under both settings.
        if (c.dec.size() != 300)
            continue;
        std::string got;
        // The result code is not checked: codes read with the wrong width may hit an invalid one
        // or give other bytes.
        decode(c.early ? flt::lzw_late : flt::lzw_early, c.enc, &got);
        EXPECT_NE(got, c.dec) << i;
    }
}

// 80 10 65 80 splits into the 9-bit codes 256, 65 and 300, and 300 is damage because after one
// literal no such entry exists. Code 258 directly after 65 is legal although it is just being
// defined: it means the previous string plus its first byte, "AA", so the output is "AAA".
TEST(Lzw, Damaged)
{
    // 9-bit codes packed by hand, MSB first
    const damage_case cases[] = {
        {H("80106580"), dec_damaged, "A"},    // 256 65 300: a code above the next free one
        {H("804080"), dec_damaged, ""},       // 256 258: the next free code right after a clear
        {H("20c0c0"), dec_damaged, "A"},      // 65 259
        {H("2090a080"), dec_damaged, "AB"},   // 65 66 260
        {H("2090a01020"), dec_damaged, "AB"}, // 65 66 256 258
        {H("2090a05010"), dec_ok, "ABAB"},    // 65 66 258 257, no clear at the start
        {H("2090a040"), dec_ok, "ABAB"},      // 65 66 258: no end-of-data code
        {H("20c04840"), dec_ok, "A"},         // 65 257 66: nothing after end-of-data
        {H("20c080"), dec_ok, "AAA"},         // 65 258: the code being defined
        {H("2080"), dec_ok, "A"},             // 65 and 7 bits that make no code
        {H("20"), dec_ok, ""},
    };
    // The inputs are too short to leave 9-bit codes, so testing one of the two settings is enough.
    check_damage(flt::lzw_early, cases, std::size(cases));
}

TEST(RunLength, KnownPairs)
{
    check_pairs(flt::rl, rl_pairs, std::size(rl_pairs));
}

TEST(RunLength, Truncated)
{
    // A cut is not damage for this decoder: what is there is used and the result is dec_ok. Some
    // literals are split because a \x escape takes all hex digits that follow, so "\x04ab" would
    // be one escape. Strings with a NUL inside are built with an explicit length.
    const damage_case cases[] = {
        {"\x04"
         "ab",
         dec_ok, "ab"},       // a literal run cut short yields what is there
        {"\xfe", dec_ok, ""}, // a repeat with no byte to repeat
        {"\xfex", dec_ok, "xxx"},
        {"\x81q", dec_ok, std::string(128, 'q')},
        {std::string("\x00"
                     "a",
                     2),
         dec_ok, "a"}, // no end-of-data byte
        {std::string("\x00"
                     "a\x80zzz",
                     6),
         dec_ok, "a"}, // nothing after it is read
        {"\x80", dec_ok, ""},
    };
    check_damage(flt::rl, cases, std::size(cases));
}

namespace {

// The counterpart of decode for the predictor. Only the four parameters are taken from c; the
// input comes from in, so a test can pass a cut or random bytes with the parameters of a known
// case.
int predict(const pred_case& c, const std::string& in, std::string* got,
            uint64_t max_out = max_decoded, const std::string& prefix = "")
{
    predictor_parms p;
    p.predictor = c.predictor;
    p.colors = c.colors;
    p.bpc = c.bpc;
    p.columns = c.columns;
    buf_owner o;
    fill_buf(&o.b, prefix);
    exact_copy src(in);
    // As in decode, the limit covers the whole buffer, so the prefix is added to it.
    int rc = predictor_decode(src.p, src.n, &p, &o.b, max_out + prefix.size());
    got->clear();
    if (o.b.data) {
        EXPECT_EQ(o.b.data[o.b.len], 0);
        got->assign(reinterpret_cast<char*>(o.b.data) + prefix.size(), o.b.len - prefix.size());
    }
    return rc;
}

// Used in failure messages, because the index of a row in pred_pairs would say little about the
// case.
std::string pred_name(const pred_case& c)
{
    return "predictor " + std::to_string(c.predictor) + " colors " + std::to_string(c.colors) +
           " bpc " + std::to_string(c.bpc) + " columns " + std::to_string(c.columns);
}

}  // namespace

TEST(Predictor, KnownPairs)
{
    for (const pred_case& c : pred_pairs) {
        std::string got;
        EXPECT_EQ(predict(c, c.enc, &got), dec_ok) << pred_name(c);
        EXPECT_EQ(show(got), show(c.dec)) << pred_name(c);
    }
}

// Input cut at every length: a partial last row decodes as far as it goes,
// which is the full result's beginning.
TEST(Predictor, PartialRows)
{
    for (const pred_case& c : pred_pairs) {
        // Rounded up to whole bytes, as rows start on a byte boundary: 3 colors of 1 bit in 7
        // columns are 21 bits, so 3 bytes.
        const size_t row = static_cast<size_t>((c.colors * c.bpc * c.columns + 7) / 8);
        const size_t lead = c.predictor >= 10 ? 1 : 0; // the PNG filter type byte
        for (size_t cut = 0; cut <= c.enc.size(); ++cut) {
            if (c.bpc == 16 && lead == 0 && cut % 2)
                continue; // a cut 16-bit TIFF sample: below
            // With predictor 15 and 5-byte rows an encoded row has 6 bytes. A cut at 14 leaves 2
            // full rows and 2 bytes, one of them the type byte, so 2 * 5 + 1 = 11 bytes are
            // expected. A rest of only the type byte adds nothing.
            size_t rows = cut / (row + lead), rest = cut % (row + lead);
            size_t want = rows * row + (rest > lead ? rest - lead : 0);
            std::string got;
            // An incomplete row is not damage; the decoder reports dec_ok and gives the bytes it
            // can.
            EXPECT_EQ(predict(c, c.enc.substr(0, cut), &got), dec_ok) << pred_name(c) << " " << cut;
            EXPECT_EQ(got, c.dec.substr(0, want)) << pred_name(c) << " cut at " << cut;
        }
    }
    // 16-bit TIFF, samples 12f0 3420: the second one cut after its high byte
    // is summed as if its low byte were 0 (0x2100 + 0x12f0 = 0x33f0), where
    // the whole sample gives 0x34.
    const pred_case c16 = {2, 1, 16, 3, "", ""};
    std::string got;
    EXPECT_EQ(predict(c16, H("12f021"), &got), dec_ok);
    EXPECT_EQ(show(got), "12f033");
}

TEST(Predictor, BadParameters)
{
    // pred_case has no result code, so the parameters are listed here again beside the input and
    // the expected outcome.
    struct bad_case {
        int64_t predictor, colors, bpc, columns;
        std::string in;
        int rc;
        std::string want;
    };
    // The parameters are checked before any output, so those rows want an empty result. A bad row
    // type is found only on reaching the row, and the rows before it stay: "ab" in the two cases
    // with a good first row. With the largest columns value, 8 * columns does not fit in 64 bits,
    // so the size check itself must not overflow.
    const bad_case cases[] = {
        {3, 1, 8, 4, "abcd", dec_damaged, ""}, // predictors are 1, 2 and 10..15
        {9, 1, 8, 4, "abcd", dec_damaged, ""},
        {16, 1, 8, 4, "abcd", dec_damaged, ""},
        {0, 1, 8, 4, "abcd", dec_damaged, ""},
        {2, 1, 3, 4, "abcd", dec_damaged, ""}, // bpc other than 1, 2, 4, 8, 16
        {12, 1, 32, 4, "abcd", dec_damaged, ""},
        {12, 1, 0, 4, "abcd", dec_damaged, ""},
        {12, 0, 8, 4, "abcd", dec_damaged, ""}, // no colors
        {12, 1, 8, 0, "abcd", dec_damaged, ""}, // no columns
        {2, 1, 8, -1, "abcd", dec_damaged, ""},
        {12, 1, 8, 0x7fffffffffffffff, "abcd", dec_damaged, ""}, // a row beyond any limit
        {12, 1, 8, 2,
         std::string("\0ab\x05"
                     "cd",
                     6),
         dec_damaged, "ab"}, // row type 5
        {12, 1, 8, 2,
         std::string("\0ab\xff"
                     "cd",
                     6),
         dec_damaged, "ab"},
        {11, 1, 8, 45, "\x07", dec_damaged, ""}, // the first row already
        {1, 7, 3, -5, "abcd", dec_ok, "abcd"},   // predictor 1 copies, whatever the rest says
        {12, 1, 8, 2, std::string("\x04", 1), dec_ok, ""}, // a row of only its type byte
        {12, 1, 8, 2, "", dec_ok, ""},
        {2, 1, 8, 2, "", dec_ok, ""},
    };
    for (const bad_case& b : cases) {
        // The encoded and decoded fields stay empty because predict does not read them.
        pred_case c = {b.predictor, b.colors, b.bpc, b.columns, "", ""};
        std::string got;
        EXPECT_EQ(predict(c, b.in, &got), b.rc) << pred_name(c);
        EXPECT_EQ(got, b.want) << pred_name(c);
    }
}

// Every decoder at every output limit: dec_limit with exactly the first
// max_out bytes while the limit is short, dec_ok from the full size on, and
// not one byte written past the limit or past the NUL after the data (the
// spare room of the buffer, filled with a pattern beforehand, keeps it
// there), nor any growth of the buffer beyond what the output needs.
TEST(Decoders, OutputLimit)
{
    // When pred is set, the predictor is run on pred's own encoded bytes, and f and enc have no
    // effect. Otherwise f decodes enc.
    struct limit_case {
        flt f;
        std::string enc, dec;
        const pred_case* pred;
    };
    // Used both as the input of the compressor and as the expected output, so this case does not
    // depend on the bytes a certain zlib writes.
    const std::string text = "BT /F1 12 Tf 72 712 Td (Hello, world) Tj ET\n";
    // The predictor cases are picked for different sample layouts: whole bytes with a type byte
    // per row, 16-bit samples, and pixels smaller than a byte. A limit can then fall inside a
    // pixel or a sample.
    const pred_case& png = find_pred(15, 1, 8, 5);
    const pred_case& tiff16 = find_pred(2, 1, 16, 3);
    const pred_case& tiff4 = find_pred(2, 2, 2, 5);  // pixels of 4 bits
    const pred_case& tiff6 = find_pred(2, 3, 2, 19); // pixels of 6 bits, in words
    // The last rows of the ASCII and RunLength tables are the longest ones. They give the limit
    // many places to fall, also inside a group or a run.
    const limit_case cases[] = {
        {flt::ahx, ahx_pairs[std::size(ahx_pairs) - 1].enc, ahx_pairs[std::size(ahx_pairs) - 1].dec,
         nullptr},
        {flt::a85, a85_pairs[std::size(a85_pairs) - 1].enc, a85_pairs[std::size(a85_pairs) - 1].dec,
         nullptr},
        {flt::a85, "zzz", std::string(12, '\0'), nullptr},
        {flt::lzw_early, find_lzw(24, 1).enc, find_lzw(24, 1).dec, nullptr},
        {flt::lzw_early, find_lzw(40, 1).enc, find_lzw(40, 1).dec, nullptr}, // long strings
        {flt::rl, rl_pairs[std::size(rl_pairs) - 1].enc, rl_pairs[std::size(rl_pairs) - 1].dec,
         nullptr},
        {flt::flate, vt::deflate_bytes(text), text, nullptr},
        {flt::flate, "", png.dec, &png}, // the predictor itself, with pred set
        {flt::flate, "", tiff16.dec, &tiff16},
        {flt::flate, "", tiff4.dec, &tiff4},
        {flt::flate, "", tiff6.dec, &tiff6},
    };
    const std::string prefix = "xy";
    for (size_t k = 0; k < std::size(cases); ++k) {
        const limit_case& c = cases[k];
        const std::string& in = c.pred ? c.pred->enc : c.enc;
        // The range includes the exact size and one more. Both must give dec_ok, so a decoder that
        // stops as soon as the limit is reached, without noticing that the data is complete, fails
        // here.
        for (uint64_t lim = 0; lim <= c.dec.size() + 1; ++lim) {
            buf_owner o;
            buf_bytes(&o.b, prefix.data(), prefix.size());
            // The room is reserved before the call and is more than the output needs. A changed
            // capacity afterwards therefore means that the decoder asked for more than it had to.
            ASSERT_EQ(buf_reserve(&o.b, c.dec.size() + 256), 0);
            const uint64_t cap = o.b.cap;
            // The pattern must be written after the reserve, because growing the buffer may move
            // it and leaves the new room undefined.
            std::memset(o.b.data + o.b.len, 0xa5, cap - o.b.len);
            exact_copy src(in);
            int rc;
            if (c.pred) {
                predictor_parms p;
                p.predictor = c.pred->predictor;
                p.colors = c.pred->colors;
                p.bpc = c.pred->bpc;
                p.columns = c.pred->columns;
                rc = predictor_decode(src.p, src.n, &p, &o.b, prefix.size() + lim);
            } else {
                rc = run_flt(c.f, src.p, src.n, &o.b, prefix.size() + lim);
            }
            // The smaller of the limit and the full size: at limit 5 of a 12-byte output, exactly
            // 5 bytes must be there, not a whole group or run less.
            const uint64_t want = lim < c.dec.size() ? lim : c.dec.size();
            // ASSERT stops at the first mismatch; the checks below index the buffer by this length
            // and would make no sense with a wrong one.
            ASSERT_EQ(rc, lim < c.dec.size() ? dec_limit : dec_ok) << k << " limit " << lim;
            ASSERT_EQ(o.b.len, prefix.size() + want) << k << " limit " << lim;
            ASSERT_EQ(o.b.cap, cap) << "the buffer grew past what the output needs";
            EXPECT_EQ(std::string(reinterpret_cast<char*>(o.b.data), o.b.len),
                      prefix + c.dec.substr(0, want));
            EXPECT_EQ(o.b.data[o.b.len], 0);
            // The first byte that must still hold the pattern. With the prefix of 2 and limit 5 of
            // a longer output, the data ends before index 7, the NUL is at 7 and the check starts
            // at 8.
            const uint64_t past = std::max<uint64_t>(o.b.len + 1, prefix.size() + lim);
            for (uint64_t j = past; j < cap; ++j)
                ASSERT_EQ(o.b.data[j], 0xa5) << k << " limit " << lim << ": written at " << j;
        }
    }
}

// A null pointer is allowed when the size is 0 or negative, and counts as an empty input. The
// buffer starts without any memory here, so only its length is checked, not a NUL.
TEST(Decoders, EmptyInput)
{
    for (flt f : {flt::ahx, flt::a85, flt::lzw_late, flt::lzw_early, flt::rl}) {
        buf_owner o;
        EXPECT_EQ(run_flt(f, nullptr, 0, &o.b, max_decoded), dec_ok);
        EXPECT_EQ(o.b.len, 0u);
        EXPECT_EQ(run_flt(f, nullptr, -5, &o.b, max_decoded), dec_ok);
        EXPECT_EQ(o.b.len, 0u);
    }
    buf_owner o;
    // Empty input is damage for Flate, since even an empty zlib stream has a header. The other
    // decoders accept an end without a marker.
    EXPECT_EQ(inflate_to_buf(nullptr, 0, &o.b, max_decoded), dec_damaged);
    EXPECT_EQ(o.b.len, 0u);
}

// Cuts of every known input at every length, and random bytes: nothing may
// read past the input (the sanitizers watch), and what a cut yields is
// bounded by the full result.  LZW and RunLength decode a cut to the
// beginning of the full result.
TEST(Decoders, CutsAndNoise)
{
    // Holds pointers into the tables above, which live as long as the program, so the long strings
    // are not copied.
    struct any_case {
        flt f;
        const std::string* enc;
        const std::string* dec;
    };
    std::vector<any_case> all;
    for (const auto& c : ahx_pairs)
        all.push_back({flt::ahx, &c.enc, &c.dec});
    for (const auto& c : a85_pairs)
        all.push_back({flt::a85, &c.enc, &c.dec});
    for (const auto& c : lzw_pairs)
        all.push_back({c.early ? flt::lzw_early : flt::lzw_late, &c.enc, &c.dec});
    for (const auto& c : rl_pairs)
        all.push_back({flt::rl, &c.enc, &c.dec});
    for (const any_case& c : all) {
        // The full length is left out, as the KnownPairs tests cover it. Cut 0 is included and
        // gives an empty input.
        for (size_t cut = 0; cut < c.enc->size(); ++cut) {
            std::string got;
            int rc = decode(c.f, c.enc->substr(0, cut), &got);
            // dec_limit would be wrong here, because the outputs are tiny beside max_decoded.
            EXPECT_TRUE(rc == dec_ok || rc == dec_damaged) << cut;
            // The slack of 3 is what a cut ASCII85 group of four digits can give at most.
            EXPECT_LE(got.size(), c.dec->size() + 3) << cut;
            // A cut inside a group of the ASCII filters changes the last bytes: "4d" cut to "4"
            // gives 0x40, not 0x4d. Their output is therefore only bounded, not compared.
            if (c.f != flt::ahx && c.f != flt::a85) {
                EXPECT_EQ(got, c.dec->substr(0, got.size())) << cut;
            }
        }
    }
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        std::string in(rng() % 64, '\0');
        // One input in three is drawn from 22 characters that mean something to the ASCII filters.
        // On plain random bytes those would mostly stop at once with an invalid byte and leave the
        // later steps untested.
        for (char& ch : in)
            ch = static_cast<char>(i % 3 == 0 ? "0123456789abcdef >~z!u"[rng() % 22] : rng());
        for (flt f : {flt::ahx, flt::a85, flt::lzw_late, flt::lzw_early, flt::rl, flt::flate}) {
            std::string got;
            int rc = decode(f, in, &got);
            EXPECT_TRUE(rc == dec_ok || rc == dec_damaged);
        }
        // Walks through parameters that are all valid, so that the rows themselves are reached.
        // Odd i takes TIFF, even i one of 10, 12 and 14. For i = 7 this is predictor 2, 4 colors,
        // 1 << 2 = 4 bits and 1 column.
        pred_case c = {static_cast<int64_t>(i % 2 ? 2 : 10 + i % 6),
                       1 + i % 4,
                       int64_t{1} << (i % 5),
                       1 + i % 7,
                       "",
                       ""};
        std::string got;
        // Damage is expected often for the PNG predictors, because a random type byte is rarely
        // one of 0 to 4.
        int rc = predict(c, in, &got);
        EXPECT_TRUE(rc == dec_ok || rc == dec_damaged);
    }
}

// The rules of inflate_decompress, through the growing buffer.
TEST(Inflate, ToBufRules)
{
    // header 78 01, then a final stored block of five bytes
    const std::string stored = H("7801"
                                 "010500faff") +
                               "hello";
    // Two stored blocks, each with its length and the complement of it, low byte first. The header
    // takes 2 bytes, the block head 5 and "abc" 3, so the first 10 bytes end exactly after the
    // block that is not marked as the last.
    const std::string two = H("7801"
                              "000300fcff") +
                            "abc" + H("010200fdff") + "de";
    // want is read only when rc is dec_ok.
    struct inf_case {
        std::string in;
        int rc;
        std::string want;
    };
    // 7820 passes the header's check (0x7820 is divisible by 31), so only the dictionary flag can
    // refuse it, while 7800 fails just that check and is accepted. The appended byte 07 has the
    // last-block bit and type 3 set: damage after a finished block yields what came before, but a
    // plain end of input there is dec_damaged.
    const inf_case cases[] = {
        {"", dec_damaged, ""},
        {"x", dec_damaged, ""},
        {H("7901") + stored.substr(2), dec_damaged, ""}, // method 9
        {H("7820") + stored.substr(2), dec_damaged, ""}, // a preset dictionary
        {H("7800") + stored.substr(2), dec_ok, "hello"}, // a wrong check value is accepted
        {stored, dec_ok, "hello"},
        {stored + H("062c0215"), dec_ok, "hello"}, // with the Adler-32 trailer
        {stored + "trailing junk", dec_ok, "hello"},
        {stored.substr(0, stored.size() - 1), dec_damaged, ""}, // cut in the last block
        {two, dec_ok, "abcde"},
        {two.substr(0, 10), dec_damaged, ""},         // ends after a block that was not the last
        {two.substr(0, 10) + H("07"), dec_ok, "abc"}, // then block type 3: the beginning
        {vt::deflate_bytes(std::string(100000, 'q')), dec_ok, std::string(100000, 'q')},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string got;
        int rc = decode(flt::flate, cases[i].in, &got);
        EXPECT_EQ(rc, cases[i].rc) << i;
        // After a failure the buffer contents are left open, so the test makes no demand on them.
        if (rc == dec_ok) {
            EXPECT_EQ(got, cases[i].want) << i;
        }
    }
    // Exactly the limit succeeds, one byte less fails, as with dst_cap.
    std::string got;
    // decode adds the prefix, here empty, so the limit is exactly the number of output bytes: 5
    // fits "hello" and 4 does not.
    EXPECT_EQ(decode(flt::flate, stored, &got, 5), dec_ok);
    EXPECT_EQ(decode(flt::flate, stored, &got, 4), dec_limit);
    // The limit is used up when the bad block is met. The result must still be dec_ok and not
    // dec_limit, because no further byte was produced.
    EXPECT_EQ(decode(flt::flate, two.substr(0, 10) + H("07"), &got, 3), dec_ok);
    EXPECT_EQ(got, "abc");
}

// Same bytes and same verdict as inflate_decompress, on compressed text of
// many sizes and on its cuts.
TEST(Inflate, AgreesWithFixedBuffer)
{
    // inflate_decompress writes to memory of a fixed size and serves as the reference here; the
    // growing buffer must not change a result.
    std::mt19937 rng(11);
    for (int i = 0; i < 40; ++i) {
        std::string plain;
        // The first 20 sizes go in steps of 37 from 0 to 703 and cover empty and small inputs. The
        // rest are random up to 300000, which makes the buffer grow. The loop adds whole lines, so
        // plain may be a little longer than n.
        size_t n = i < 20 ? static_cast<size_t>(i) * 37 : rng() % 300000;
        while (plain.size() < n)
            plain += "q " + std::to_string(rng() % 1000) + " 0 0 cm\n";
        std::string z = vt::deflate_bytes(plain);
        // The whole stream, its first half, and the stream without its last 5 bytes: the 4-byte
        // checksum and one byte of compressed data. Even an empty stream takes 8 bytes in zlib
        // form, so the subtraction does not wrap.
        for (size_t cut : {z.size(), z.size() / 2, z.size() - 5}) {
            std::string in = z.substr(0, cut);
            // Twice the plain size is more than the output can need, so the fixed buffer is not a
            // reason for inflate_decompress to fail.
            std::vector<uint8_t> dst(plain.size() * 2 + 64);
            uint64_t got_n = 0;
            int old = inflate_decompress(reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                         dst.data(), dst.size(), &got_n);
            std::string got;
            int rc = decode(flt::flate, in, &got);
            // The two functions use different codes for failure, so only success or failure is
            // compared. The bytes are compared when both succeed.
            EXPECT_EQ(rc == dec_ok, old == 0) << i << " cut " << cut;
            if (rc == dec_ok && old == 0) {
                EXPECT_EQ(got, std::string(reinterpret_cast<char*>(dst.data()), got_n));
            }
        }
    }
}

// Larger inputs through Ghostscript at test time: LZW tables that fill and
// are cleared, with both code-width rules, and long runs.
TEST(Decoders, GhostscriptRoundTrip)
{
    // The inputs made here are too large to be kept as literals, so the test depends on an encoder
    // installed on the machine and is skipped without it.
    if (!vt::have_tool("gs"))
        GTEST_SKIP() << "gs not installed";
    vt::temp_dir tmp;
    std::mt19937 rng(3);
    // Three kinds of data: text with repeats, which gives long LZW strings; noise, which has next
    // to none and fills the table fast; and runs, for RunLength.
    std::string text, noise, runs;
    while (text.size() < 200000)
        text += "BT /F" + std::to_string(rng() % 4) + " 12 Tf " + std::to_string(rng() % 600) +
                " 700 Td (" + std::string(1 + rng() % 20, static_cast<char>('a' + rng() % 26)) +
                ") Tj ET\n";
    for (int i = 0; i < 20000; ++i)
        noise.push_back(static_cast<char>(rng()));
    // Runs are 1 to 300 bytes long. The longer ones pass the 128 bytes that one repeat can hold,
    // so the encoder has to split them.
    for (int i = 0; i < 3000; ++i)
        runs += std::string(1 + rng() % 300, static_cast<char>(rng() % 3));
    struct gs_case {
        const char* filter; // the PostScript filter and its parameters
        flt f;
        const std::string* data;
    };
    // An LZW table holds 4096 - 258 = 3838 entries of its own. Both inputs need more codes than
    // that, so widths up to 12 bits and the clearing in mid-stream are passed under both rules.
    const gs_case cases[] = {
        {"<< /EarlyChange 1 >> /LZWEncode", flt::lzw_early, &text},
        {"<< /EarlyChange 0 >> /LZWEncode", flt::lzw_late, &text},
        {"<< /EarlyChange 1 >> /LZWEncode", flt::lzw_early, &noise},
        {"<< /EarlyChange 0 >> /LZWEncode", flt::lzw_late, &noise},
        {"0 /RunLengthEncode", flt::rl, &runs},
        {"0 /RunLengthEncode", flt::rl, &noise},
        {"/ASCII85Encode", flt::a85, &noise},
        {"/ASCIIHexEncode", flt::ahx, &noise},
    };
    for (const gs_case& c : cases) {
        vt::write_file(tmp.file("in"), *c.data);
        // The PostScript program copies the input through the encoding filter in pieces of 4096
        // bytes. The last, short piece is written before the end-of-file flag is tested. dst must
        // be closed before outf: closing the filter writes its remaining data and end marker.
        vt::write_file(tmp.file("enc.ps"),
                       "/inf (" + tmp.file("in") + ") (r) file def /outf (" + tmp.file("out") +
                           ") (w) file def /dst outf " + c.filter +
                           " filter def { inf 4096 string readstring exch dst exch writestring "
                           "not { exit } if } loop dst closefile outf closefile\n");
        ASSERT_EQ(vt::run_cmd("gs -q -dNOSAFER -dBATCH -dNODISPLAY " + tmp.file("enc.ps")), 0)
            << c.filter;
        std::string got;
        EXPECT_EQ(decode(c.f, vt::read_file(tmp.file("out")), &got), dec_ok) << c.filter;
        // A plain comparison in EXPECT_TRUE keeps a failure from printing up to 200000 bytes; the
        // sizes are printed instead.
        EXPECT_TRUE(got == *c.data)
            << c.filter << ": " << got.size() << " bytes, not " << c.data->size();
    }
}

// ---------------------------------------------------------------------------
// The filter chain.

namespace {

// Encoded with the filters of their names, innermost last: k_a85_fl is ASCII85 of Flate of k_text.
const std::string k_text = "BT /F1 12 Tf 72 712 Td (Hello, world) Tj ET\n"; // the plain text
// 32 bytes, which the tests also read as 4 rows of 4 columns with 2 colors for the TIFF predictor.
const std::string k_img =
    H("81a6657b623a95f3794a018f0efe5861c65da9a43c2c85f0687362242966e027"); // 4 rows of 8 bytes
const std::string k_png = H(
    "0281a6657b623a95f30179d1b78e7ff05a09044de4a8fb2e2e596b030511d4a1f93c6b3f"); // k_img, PNG rows
                                                                                 // of types 2 1 4 3
const std::string k_ahx =
    "4254202f463120313220546620373220373132205464202848656c6c6f2c20776f726c642920546a2045540a>";
const std::string k_a85 = "6<#'\\7PQ#?1*BP.+?)%u2_d'1<+I+\"87cURD_*#TDfTZ).3MT)+@T6:~>";
const std::string k_lzw =
    H("80108a820179186220188c84054330806f0a1bc261664100a09065361b0de2c101dcde7236190530"
      "b350808a54054040");
const std::string k_fl =
    H("78da730a51d07733543034520849533037523007b15214343c527372f27514caf38b7252341542b2"
      "145c43b800ee000b4f");
const std::string k_rl =
    H("2b4254202f463120313220546620373220373132205464202848656c6c6f2c20776f726c64292054"
      "6a2045540a80");
// The names follow the order of decoding, which is also the order in a /Filter array: k_a85_fl
// belongs to [/A85 /Fl], k_fl_a85 to [/Fl /A85]. With the two swapped, the first stage would get
// data of the wrong kind.
const std::string k_a85_fl = "GhR3G;:'MC<%p.,#Y@rK2c;=7Yu28m4Ap6@noYYho8@We1_i?_'O4#8!:Bgp:B~>";
const std::string k_fl_a85 =
    H("78da33b351568f310f0854b637d4720ad0d3b6d7542d358a4f5137b4d1f6d456b2304f0e0d7289d7"
      "520e71490b89d2d433f60dd1d4760831b3aab303008cd60e39");
const std::string k_ahx_lzw = "80108a820179186220188c84054330806f0a1bc261664100a09065361b0de2c101dc"
                              "de7236190530b350808a54054040>";
const std::string k_lzw_ahx =
    H("800d06435810c064661a0d86631190c216331943608361b43466378845a30318c8c22705190e0683"
      "81b0d46c63938d8cc3231c346e37950dc6529810e6250930c346835820c0c23e8080");
// The length byte 30 stands for 0x30 + 1 = 49 literal bytes, the whole of k_fl, and 80 ends the
// data.
const std::string k_rl_fl =
    H("3078da730a51d07733543034520849533037523007b15214343c527372f27514caf38b7252341542"
      "b2145c43b800ee000b4f80");
const std::string k_fl_rl =
    H("78dad3760a51d07733543034520849533037523007b15214343c527372f27514caf38b7252341542"
      "b2145c43b81a0001990bfa");
const std::string k_a85_lzw_rl =
    "J-s@d5leQV0b=a_63<jJ5W=CViD@E7J5AclRgk,B@\"@Z`3?&BYQslpY74JA#&.e~>";
const std::string k_ahx_ahx =
    "3432353432303266343633313230333133323230353436363230333733323230333733313332323035343634323032"
    "38343836353663366336663263323037373666373236633634323932303534366132303435353430613e>";
const std::string k_fl_png =
    H("78da636a5c965a9d6435f53363e5c5ed7df51fa238597c9facf8ada71799cdcc2a7865e14f9b6c7b"
      "002ded0ff5"); // Flate of k_png
const std::string k_a85_fl_png =
    "GhQYB>aAQaA2X$9A*(\\sIJ\"\\V3*CX$XSAoq(R`Ol.X5O`:Rc0I!%mRKo`~>"; // ASCII85 of k_fl_png
const std::string
    k_lzw_tiff = H("802054ce46abf57e335c9e4948822834de4a31b18bae323a4d1049621a0e6fa58b1c84b760c04"
                   "0"); // LZW of k_img with TIFF predictor 2, 2 colors, 4 columns

// A document whose objects the chain's references name:
//   4  << /Predictor 12 /Columns 8 >>      parameters by reference
//   5  [/ASCII85Decode /FlateDecode]        a filter array by reference
//   6  /FlateDecode                         a filter name by reference
//   7  8                                    a parameter value by reference
//   8  9 0 R                                a reference to a reference
//   9  << /Predictor 12 /Columns 7 0 R >>
//   10 an object stream holding 11 (/LZWDecode) and 12 (<< /EarlyChange 0 >>)
struct chain_doc {
    // Zeroed before the load, so that the destructor has a defined document to free even when the
    // load fails.
    doc d{};
    chain_doc()
    {
        // Pairs of object number and offset into body: 11 starts at 0 and 12 at 11, because
        // "/LZWDecode " is 11 characters long. Changing the body means changing these offsets;
        // /First is computed from the header's size.
        std::string header = "11 0 12 11 ";
        std::string body = "/LZWDecode <</EarlyChange 0>>";
        // Objects are numbered by their place in this list, from 1. The cases refer to 4 to 9 by
        // number, so a new object goes to the end. The first three form a one-page document, since
        // the reader refuses one without pages.
        std::string pdf = vt::make_pdf({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
            "<< /Predictor 12 /Columns 8 >>",
            "[/ASCII85Decode /FlateDecode]",
            "/FlateDecode",
            "8",
            "9 0 R",
            "<< /Predictor 12 /Columns 7 0 R >>",
            vt::stream_obj("/Type /ObjStm /N 2 /First " + std::to_string(header.size()),
                           header + body),
        });
        uint8_t* data = static_cast<uint8_t*>(std::malloc(pdf.size()));
        std::memcpy(data, pdf.data(), pdf.size());
        // ASSERT cannot be used in a constructor because it returns from the function, so a failed
        // load is only recorded here and the test goes on.
        if (vt::load_doc_bytes(data, static_cast<int64_t>(pdf.size()), "chain", &d) != 0)
            ADD_FAILURE() << "the chain's document does not load";
    }
    ~chain_doc() { doc_free(&d); }
};

// The counterpart of decode for decode_stream. The dictionary text goes into a block of exactly
// its size as well, so reading past a cut dictionary is caught like reading past the data. d may
// be null.
int chain(const doc* d, const std::string& dict, const std::string& data, std::string* got,
          uint64_t max_out = max_decoded, const std::string& prefix = "")
{
    buf_owner o;
    fill_buf(&o.b, prefix);
    exact_copy dc(dict), src(data);
    int rc = decode_stream(d, dc.p, dc.n, src.p, src.n, &o.b, max_out + prefix.size());
    got->clear();
    if (o.b.data) {
        EXPECT_EQ(o.b.data[o.b.len], 0);
        // Checked after failures too: a chain that fails must leave what was in the buffer before.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(o.b.data), prefix.size()), prefix);
        got->assign(reinterpret_cast<char*>(o.b.data) + prefix.size(), o.b.len - prefix.size());
    }
    return rc;
}

// s encoded with RunLengthDecode n times over: each pass wraps its input in
// literal runs of up to 128 bytes and the end marker.
std::string rl_nested(int n, std::string s)
{
    // One pass turns "a" into 00 61 80 and the next turns that into 02 00 61 80 80. A string of up
    // to 128 bytes grows by 2 per pass, so 20 passes over "a" give 41 bytes.
    for (int k = 0; k < n; ++k) {
        std::string e;
        for (size_t i = 0; i < s.size(); i += 128) {
            size_t run = std::min<size_t>(128, s.size() - i);
            // The length byte is one less than the number of literal bytes, so a full run of 128
            // is written as 127. The value 128 itself is the end marker added after the loop.
            e += static_cast<char>(run - 1);
            e += s.substr(i, run);
        }
        e += static_cast<char>(128);
        s = e;
    }
    return s;
}

// want is empty for all results but dec_ok. Unlike a single decoder, a chain hands out nothing
// from a stage that failed.
struct chain_case {
    std::string dict;
    std::string data;
    int rc;
    std::string want;
};

}  // namespace

TEST(Chain, Table)
{
    // Must outlive the loop, since the references in the dictionaries are resolved through it.
    chain_doc cd;
    const doc* d = &cd.d;
    // Encoded with the later width change, so it decodes only if /EarlyChange 0 has really reached
    // the decoder. With the default of 1 the codes go wrong.
    const std::string lzw300 = find_lzw(300, 0).enc, lzw300_dec = find_lzw(300, 0).dec;
    // An unsupported filter decides the result wherever it stands: [/Fl /DCTDecode] gives
    // dec_unsupported and no output, although the first stage could be decoded. dec_none means
    // that there is nothing to decode, which is not a failure. Of the values in a parameter
    // dictionary, one that cannot be read falls back to its default alone; the others still count.
    const chain_case cases[] = {
        // each filter alone, by either name
        {"<< /Filter /ASCIIHexDecode >>", k_ahx, dec_ok, k_text},
        {"<</Filter/AHx>>", k_ahx, dec_ok, k_text},
        {"<< /Filter /ASCII85Decode >>", k_a85, dec_ok, k_text},
        {"<< /Filter /A85 /Length 99 >>", k_a85, dec_ok, k_text},
        {"<< /Filter /LZWDecode >>", k_lzw, dec_ok, k_text},
        {"<< /Filter /LZW >>", k_lzw, dec_ok, k_text},
        {"<< /Filter /FlateDecode >>", k_fl, dec_ok, k_text},
        {"<< /Filter /Fl >>", k_fl, dec_ok, k_text},
        {"<< /Filter /RunLengthDecode >>", k_rl, dec_ok, k_text},
        {"<< /Filter /RL >>", k_rl, dec_ok, k_text},
        {"<< /Filter [/FlateDecode] >>", k_fl, dec_ok, k_text},
        {"<< /Filter /Fl#61teDecode >>", k_fl, dec_ok, k_text}, // '#61' is 'a'
        // pairs, in both orders, and longer chains
        {"<< /Filter [/ASCII85Decode /FlateDecode] >>", k_a85_fl, dec_ok, k_text},
        {"<< /Filter [/Fl /A85] >>", k_fl_a85, dec_ok, k_text},
        {"<< /Filter [ /AHx\n/LZW ] >>", k_ahx_lzw, dec_ok, k_text},
        {"<< /Filter [/LZW/AHx] >>", k_lzw_ahx, dec_ok, k_text},
        {"<< /Filter [/RL /Fl] >>", k_rl_fl, dec_ok, k_text},
        {"<< /Filter [/Fl /RL] >>", k_fl_rl, dec_ok, k_text},
        {"<< /Filter [/A85 /LZW /RL] >>", k_a85_lzw_rl, dec_ok, k_text},
        {"<< /Filter [/AHx /AHx] >>", k_ahx_ahx, dec_ok, k_text},
        // predictors after Flate and LZW, parameters matched by position
        {"<< /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 8 >> >>", k_fl_png, dec_ok,
         k_img},
        {"<< /Filter [/FlateDecode] /DecodeParms [<< /Predictor 12 /Columns 8 >>] >>", k_fl_png,
         dec_ok, k_img},
        {"<< /Filter /LZWDecode /DecodeParms << /Predictor 2 /Colors 2 /Columns 4 >> >>",
         k_lzw_tiff, dec_ok, k_img},
        {"<< /Filter /FlateDecode >>", k_fl_png, dec_ok, k_png}, // no parameters: as inflated
        {"<< /Filter /Fl /DecodeParms << /Predictor 1 /Columns 8 >> >>", k_fl_png, dec_ok, k_png},
        {"<< /Filter [/A85 /Fl] /DecodeParms [null << /Predictor 12 /Columns 8 >>] >>",
         k_a85_fl_png, dec_ok, k_img},
        // a single dictionary beside an array belongs to the first filter
        {"<< /Filter [/A85 /Fl] /DecodeParms << /Predictor 12 /Columns 8 >> >>", k_a85_fl_png,
         dec_ok, k_png},
        {"<< /Filter /LZW /DecodeParms << /EarlyChange 0 >> >>", lzw300, dec_ok, lzw300_dec},
        {"<< /Filter /LZW /DecodeParms << /EarlyChange 1 >> /X <</EarlyChange 0>> >>", lzw300,
         dec_damaged, ""}, // the wrong code widths run into an invalid code
        // references: parameters, filters, values, chains of references, object streams
        {"<< /Filter /FlateDecode /DecodeParms 4 0 R >>", k_fl_png, dec_ok, k_img},
        {"<< /Filter [/A85 /Fl] /DecodeParms [null 4 0 R] >>", k_a85_fl_png, dec_ok, k_img},
        {"<< /Filter [/A85 /Fl] /DecodeParms [null 8 0 R] >>", k_a85_fl_png, dec_ok, k_img},
        {"<< /Filter /Fl /DecodeParms << /Predictor 12 /Columns 7 0 R >> >>", k_fl_png, dec_ok,
         k_img},
        {"<< /Filter 5 0 R >>", k_a85_fl, dec_ok, k_text},
        {"<< /Filter [/A85 6 0 R] >>", k_a85_fl, dec_ok, k_text},
        {"<< /Filter 6 0 R >>", k_fl, dec_ok, k_text},
        {"<< /Filter 11 0 R /DecodeParms 12 0 R >>", lzw300, dec_ok, lzw300_dec},
        // filters that are not decoded here
        {"<< /Filter /DCTDecode >>", "\xff\xd8", dec_unsupported, ""},
        {"<< /Filter /DCT >>", "\xff\xd8", dec_unsupported, ""},
        {"<< /Filter /CCITTFaxDecode >>", "x", dec_unsupported, ""},
        {"<< /Filter /JBIG2Decode >>", "x", dec_unsupported, ""},
        {"<< /Filter /JPXDecode >>", "x", dec_unsupported, ""},
        {"<< /Filter /Crypt >>", "x", dec_unsupported, ""},
        {"<< /Filter /Unknown >>", "x", dec_unsupported, ""},
        {"<< /Filter /Flate >>", "x", dec_unsupported, ""},
        {"<< /Filter [/Fl /DCTDecode] >>", k_fl, dec_unsupported, ""},
        // a chain of any length is decoded whole: 20 RunLength stages of "a"
        {"<< /Filter [/RL /RL /RL /RL /RL /RL /RL /RL /RL /RL /RL /RL /RL /RL /RL /RL /RL /RL "
         "/RL /RL] >>",
         rl_nested(20, "a"), dec_ok, "a"},
        {"<< /Filter [/AHx /AHx /AHx /AHx /AHx /AHx /AHx /AHx /AHx /AHx /AHx /AHx /AHx /AHx /AHx "
         "/AHx /AHx] >>",
         ">", dec_ok, ""},
        {"<< /Filter [/RL /RL /RL /RL /RL /RL /RL /RL /RL /RL /RL /RL /RL /RL /RL /RL /DCT] >>",
         "x", dec_unsupported, ""}, // the 17th names a filter not decoded here
        // no filter: the caller takes the bytes as they are
        {"<< /Length 5 >>", "hello", dec_none, ""},
        {"<< /Filter null >>", "hello", dec_none, ""},
        {"<< /Filter [] >>", "hello", dec_none, ""},
        {"<< /Resources << /Filter /AHx >> >>", "hello", dec_none, ""}, // not the stream's key
        {"<< /Filters /AHx >>", "hello", dec_none, ""},
        // an unreadable /Filter: a /FlateDecode name anywhere means Flate alone
        {"<< /Filter 99 0 R /X /FlateDecode >>", k_fl, dec_ok, k_text},
        {"<< /Filter (FlateDecode) >>", k_fl, dec_none, ""},
        {"<< /Filter [/FlateDecode 5] >>", k_fl, dec_ok, k_text},
        {"<< /Filter [/FlateDecode /AHx >>", k_fl, dec_ok, k_text}, // the array never closes
        {"<< /Filter 99 0 R /DecodeParms << /Predictor 12 /Columns 8 >> /F /FlateDecode >>",
         k_fl_png, dec_ok, k_png}, // without parameters
        {"<< /Filter 99 0 R >>", k_fl, dec_none, ""},
        // unreadable parameters keep their defaults
        {"<< /Filter /Fl /DecodeParms << /Predictor /Twelve /Columns 8 >> >>", k_fl_png, dec_ok,
         k_png},
        {"<< /Filter /Fl /DecodeParms << /Predictor 12 /Columns 8.0 >> >>", k_fl_png, dec_damaged,
         ""}, // Columns 1: the second row's type byte, 0xa6, is none
        {"<< /Filter /Fl /DecodeParms 99 0 R >>", k_fl_png, dec_ok, k_png},
        {"<< /Filter /Fl /DecodeParms [(x) << /Predictor 12 /Columns 8 >>] >>", k_fl_png, dec_ok,
         k_png},
        // damaged stages fail the whole chain
        {"<< /Filter /AHx >>", "4x", dec_damaged, ""},
        {"<< /Filter [/A85 /Fl] >>", k_a85, dec_damaged, ""}, // no zlib header
        {"<< /Filter /Fl /DecodeParms << /Predictor 3 >> >>", k_fl, dec_damaged, ""},
        {"<< /Filter /Fl /DecodeParms << /Predictor 2 /BitsPerComponent 3 >> >>", k_fl, dec_damaged,
         ""},
        {"<< /Filter /Fl >>", "", dec_damaged, ""},
        {"<< /Filter /AHx >>", "", dec_ok, ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const chain_case& c = cases[i];
        std::string got;
        // The dictionary is printed with the index, because in a table of this length the index
        // alone is hard to find.
        EXPECT_EQ(chain(d, c.dict, c.data, &got), c.rc) << i << ": " << c.dict;
        EXPECT_EQ(show(got), show(c.want)) << i << ": " << c.dict;
        // on failure the buffer is as it was
        EXPECT_EQ(chain(d, c.dict, c.data, &got, max_decoded, "abc"), c.rc) << i;
        // chain strips the prefix, so the expected text is the same as in the first run, and it is
        // compared in full here.
        EXPECT_EQ(got, c.want) << i << ": " << c.dict;
    }
    // without a document no reference resolves
    std::string got;
    // The filter cannot be found and the dictionary has no /FlateDecode name to fall back on, so
    // it counts as having no filter. Parameters that cannot be found only keep their defaults, so
    // the next call still inflates but leaves the PNG rows as they are.
    EXPECT_EQ(chain(nullptr, "<< /Filter 6 0 R >>", k_fl, &got), dec_none);
    EXPECT_EQ(chain(nullptr, "<< /Filter /Fl /DecodeParms 4 0 R >>", k_fl_png, &got), dec_ok);
    EXPECT_EQ(got, k_png);
}

// The stages as plain specs, without any PDF: each filter alone, chains,
// predictors after Flate and LZW only, unsupported filters and the limit.
TEST(Filters, Specs)
{
    // The defaults make a stage without a predictor and with the early LZW width change, as a PDF
    // without parameters has it. The order is predictor, columns, colors, which differs from
    // pred_case. The bits per component are not set here and keep their initial value.
    auto spec = [](int32_t kind, int64_t predictor = 1, int64_t columns = 1, int64_t colors = 1,
                   int32_t early = 1) {
        filter_spec f{};
        f.kind = kind;
        f.early_change = early;
        f.pred.predictor = predictor;
        f.pred.columns = columns;
        f.pred.colors = colors;
        return f;
    };
    // what names the case in failure messages, as there is no dictionary text to print.
    struct filters_case {
        const char* what;
        std::vector<filter_spec> specs;
        std::string data;
        int rc;
        std::string want;
    };
    const std::string lzw300 = find_lzw(300, 0).enc, lzw300_dec = find_lzw(300, 0).dec;
    // The cases mirror those of Chain.Table with the parsing left out, so a failure in both tables
    // points to the decoding and one only there to the reading of the dictionary. The RunLength
    // case with predictor 12 shows that the field is ignored for other filters than Flate and LZW.
    const filters_case cases[] = {
        {"none", {}, "hello", dec_none, ""},
        {"ASCIIHex", {spec(flt_ahx)}, k_ahx, dec_ok, k_text},
        {"ASCII85", {spec(flt_a85)}, k_a85, dec_ok, k_text},
        {"LZW", {spec(flt_lzw)}, k_lzw, dec_ok, k_text},
        {"LZW without early change", {spec(flt_lzw, 1, 1, 1, 0)}, lzw300, dec_ok, lzw300_dec},
        {"Flate", {spec(flt_flate)}, k_fl, dec_ok, k_text},
        {"RunLength", {spec(flt_rl)}, k_rl, dec_ok, k_text},
        {"ASCII85 then Flate", {spec(flt_a85), spec(flt_flate)}, k_a85_fl, dec_ok, k_text},
        {"Flate with PNG rows", {spec(flt_flate, 12, 8)}, k_fl_png, dec_ok, k_img},
        {"LZW with TIFF 2", {spec(flt_lzw, 2, 4, 2)}, k_lzw_tiff, dec_ok, k_img},
        {"a predictor means nothing after RunLength", {spec(flt_rl, 12, 8)}, k_rl, dec_ok, k_text},
        {"a predictor mid-chain", {spec(flt_a85), spec(flt_flate, 12, 8)}, k_a85_fl_png, dec_ok,
         k_img},
        {"unsupported anywhere", {spec(flt_flate), spec(flt_other)}, k_fl, dec_unsupported, ""},
        {"damaged stage", {spec(flt_ahx)}, "4x", dec_damaged, ""},
        {"no zlib header", {spec(flt_a85), spec(flt_flate)}, k_a85, dec_damaged, ""},
        {"bad predictor", {spec(flt_flate, 3)}, k_fl, dec_damaged, ""},
    };
    for (const filters_case& c : cases) {
        // A fresh buffer is made for both prefixes, so no run sees the output of the one before.
        for (const std::string& prefix : {std::string(), std::string("abc")}) {
            buf_owner o;
            fill_buf(&o.b, prefix);
            exact_copy src(c.data);
            int rc = decode_filters(c.specs.data(), static_cast<int64_t>(c.specs.size()), src.p,
                                    src.n, max_decoded + prefix.size(), &o.b);
            EXPECT_EQ(rc, c.rc) << c.what;
            std::string got = o.b.data ? std::string(reinterpret_cast<char*>(o.b.data), o.b.len)
                                       : std::string();
            // Compares the whole buffer, so for a failed case it must hold the prefix and nothing
            // else.
            EXPECT_EQ(show(got), show(prefix + c.want)) << c.what;
        }
    }
    // the limit counts the whole buffer; past it nothing is appended
    const std::vector<filter_spec> a85_fl = {spec(flt_a85), spec(flt_flate)};
    // The limit holds for the output of the last stage, not for what passes between the stages:
    // the Flate data inside k_a85_fl has 49 bytes, yet a limit of 44, the size of k_text, must
    // succeed.
    for (uint64_t lim = 0; lim <= k_text.size(); ++lim) {
        buf_owner o;
        fill_buf(&o.b, "ab");
        exact_copy src(k_a85_fl);
        int rc = decode_filters(a85_fl.data(), 2, src.p, src.n, lim + 2, &o.b);
        // 2 is added to the limit for the two bytes of "ab" already in the buffer.
        EXPECT_EQ(rc, lim < k_text.size() ? dec_limit : dec_ok) << lim;
        // All or nothing: a single decoder keeps the bytes up to the limit, but a chain that
        // passes it goes back to the old length.
        EXPECT_EQ(o.b.len, lim < k_text.size() ? 2 : 2 + k_text.size()) << lim;
    }
}

// The same rule as in Filters.Specs, reached through a dictionary and with the predictor as the
// last step.
TEST(Chain, Limit)
{
    chain_doc cd;
    struct limit_case {
        std::string dict, data, want;
    };
    // In the second case the inflated rows take 36 bytes with their type bytes and the final image
    // 32. At limit 32 the result must be dec_ok, so the predictor's input may be larger than the
    // limit. In the third, 46 bytes of RunLength data become 44.
    const limit_case cases[] = {
        {"<< /Filter /Fl >>", k_fl, k_text},
        {"<< /Filter [/A85 /Fl] /DecodeParms [null 4 0 R] >>", k_a85_fl_png, k_img},
        {"<< /Filter [/Fl /RL] >>", k_fl_rl, k_text},
    };
    for (const limit_case& c : cases) {
        for (uint64_t lim = 0; lim <= c.want.size(); ++lim) {
            std::string got;
            int rc = chain(&cd.d, c.dict, c.data, &got, lim, "abc");
            EXPECT_EQ(rc, lim < c.want.size() ? dec_limit : dec_ok) << c.dict << " " << lim;
            // got is empty below the full size although bytes would have fitted, because the chain
            // appends only a complete result.
            EXPECT_EQ(got, lim < c.want.size() ? "" : c.want) << c.dict << " " << lim;
        }
    }
}

// The dictionary cut at every length, and its references' targets too:
// nothing may read past the text.
TEST(Chain, CutDictionaries)
{
    chain_doc cd;
    // Together these cover direct and indirect filters and parameters, a '#' escape in a name, and
    // objects of the wrong type in the array, so that a cut falls inside each kind of token.
    const std::string dicts[] = {
        "<< /Filter [/A85 /Fl] /DecodeParms [null << /Predictor 12 /Columns 7 0 R >>] >>",
        "<< /Filter 5 0 R /DecodeParms [null 8 0 R] >>",
        "<< /Filter /Fl#61teDecode /DecodeParms << /Predictor 12 /Colors 1 /BitsPerComponent 8 "
        "/Columns 8 /EarlyChange 0 >> >>",
        "<< /Filter [/AHx (x) <ab> 6 0 R] >>",
    };
    for (const std::string& dict : dicts)
        for (size_t cut = 0; cut <= dict.size(); ++cut) {
            std::string got;
            // The data fits only some of the dictionaries. That does not matter, as the output is
            // not looked at.
            int rc = chain(&cd.d, dict.substr(0, cut), k_a85_fl_png, &got);
            // Only a valid result code is demanded, as a cut may leave anything from no filter to
            // a complete chain. The two checks rely on dec_none being the lowest code and dec_ok
            // the highest.
            EXPECT_GE(rc, dec_none) << cut;
            EXPECT_LE(rc, dec_ok) << cut;
        }
}

// A compressor kept from stream to stream writes what a fresh one writes:
// the same bytes as compress2 for every stream, whatever came before it,
// also when the level changes; and zlib reads each back whole.
TEST(Deflate, KeptCompressorWritesWhatAFreshOneWrites)
{
    // A fixed seed, so that a mismatch appears again with the same inputs in the same order; the
    // order matters because the kept compressor carries its state along.
    std::mt19937 rng(7);
    // The empty input, a short one and a long run come first. They differ strongly in size, so
    // anything left over from one stream would show in the next.
    std::vector<std::string> inputs = {"", "q 1 0 0 1 0 0 cm /Bg Do Q\n", std::string(300000, 'a')};
    for (int i = 0; i < 20; ++i) {
        std::string s(rng() % 70000, '\0');
        for (char& c : s)
            c = static_cast<char>(i % 2 ? rng() % 256 : 'a' + rng() % 4);  // noise and text
        inputs.push_back(s);
    }
    // One compressor for all levels and inputs. Creating it inside a loop would take away what is
    // tested.
    vellix::deflater z{};
    // The second 1 repeats the level on a compressor that has been used before, and 6 changes the
    // level on one set up for another.
    for (int level : {1, 1, 6}) {
        for (const std::string& in : inputs) {
            vellix::buf fresh{}, kept{};
            // deflate_append starts from nothing on each call and gives the expected bytes; both
            // calls must have the same level.
            ASSERT_EQ(vellix::deflate_append(vt::bytes(in), vt::len(in), level, &fresh),
                      vellix::dec_ok);
            ASSERT_EQ(vellix::deflater_append(&z, vt::bytes(in), vt::len(in), level, &kept),
                      vellix::dec_ok);
            // ASSERT on the length comes first, so that memcmp reads no further than either buffer
            // goes.
            ASSERT_EQ(kept.len, fresh.len) << in.size();
            EXPECT_EQ(std::memcmp(kept.data, fresh.data, kept.len), 0) << in.size();
            // One byte more than the input: for an empty input &back[0] still points to a usable
            // byte, and output that is too long by one is seen in the comparison and not cut off.
            std::string back(in.size() + 1, '\0');
            uLongf n = back.size();
            // uncompress returns Z_OK only for a complete stream with a correct checksum, so this
            // also proves that the kept compressor finished the stream.
            ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(&back[0]), &n, kept.data, kept.len), Z_OK);
            EXPECT_EQ(back.substr(0, n), in);
            vellix::buf_free(&fresh);
            vellix::buf_free(&kept);
        }
    }
    vellix::deflater_free(&z);
    // After the free the pointer must be null again, the state in which z began.
    EXPECT_EQ(z.z, nullptr);
}
