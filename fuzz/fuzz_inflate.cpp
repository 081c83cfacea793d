// inflate_decompress and inflate_append against zlib's inflate
// (inflate_decompress_zlib) on arbitrary bytes: the same result and the same
// bytes at every capacity.  Inputs and outputs are heap blocks of exactly
// their size, so that the sanitizers see a read or write past either end.
//
// Input: a 2-byte head, then the data.
//   [0] bits 0-1: the capacity: 0 plenty (1 MiB), 1 the value of [1] (0..255),
//       2 zlib's output with plenty of room less [1] & 3 bytes, 3 [1] * 257
//       bit 2: the data carry their own zlib header; otherwise "\x78\x9c"
//       goes before them, so that the fuzzer works on deflate data
//       bit 3: inflate_append onto a buffer that already holds 5 bytes
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decode/decode.h"
#include "ref/zlib_ref.h"
#include "fuzz_util.h"
#include "support/buf.h"

using namespace vellix;

namespace {

constexpr uint64_t plenty = 1 << 20;

// One fixed-capacity decoding into a block of exactly cap bytes; the bytes
// go to *out on success.
int decode_fixed(bool zlib_ref, const uint8_t* src, size_t n, uint64_t cap, std::string* out)
{
    uint8_t* dst = static_cast<uint8_t*>(std::malloc(cap ? static_cast<size_t>(cap) : 1));
    FUZZ_CHECK(dst != nullptr);
    uint64_t got = 77;
    int rc = zlib_ref ? inflate_decompress_zlib(src, n, dst, cap, &got)
                      : inflate_decompress(src, n, dst, cap, &got);
    FUZZ_CHECK(rc == 0 || rc == -1 || rc == -2);
    FUZZ_CHECK(rc == 0 ? got <= cap : got == 0);
    out->clear();
    if (rc == 0)
        out->assign(reinterpret_cast<char*>(dst), static_cast<size_t>(got));
    std::free(dst);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t mode = data[0];
    const uint8_t arg = data[1];
    std::string src;
    if (!(mode & 4))
        src = "\x78\x9c";
    src.append(reinterpret_cast<const char*>(data + 2), size - 2);
    uint8_t* in = static_cast<uint8_t*>(std::malloc(src.size() ? src.size() : 1));
    FUZZ_CHECK(in != nullptr);
    if (!src.empty())
        std::memcpy(in, src.data(), src.size());

    uint64_t cap = plenty;
    std::string want, got;
    switch (mode & 3) {
    case 1:
        cap = arg;
        break;
    case 2:
        if (decode_fixed(true, in, src.size(), plenty, &want) == 0)
            cap = want.size() >= (arg & 3u) ? want.size() - (arg & 3u) : 0;
        break;
    case 3:
        cap = arg * 257u;
        break;
    }
    const int wrc = decode_fixed(true, in, src.size(), cap, &want);
    const int grc = decode_fixed(false, in, src.size(), cap, &got);
    if (grc != wrc || got != want)
        vfz::fail("inflate_decompress differs from zlib", __FILE__, __LINE__);

    // the same through inflate_append, with or without bytes before
    const std::string prefix = mode & 8 ? "kept!" : "";
    buf b{};
    buf_bytes(&b, prefix.data(), prefix.size());
    const int arc = inflate_append(in, src.size(), &b, prefix.size() + cap);
    FUZZ_CHECK(!b.failed);
    if (arc != wrc)
        vfz::fail("inflate_append's result differs from zlib", __FILE__, __LINE__);
    FUZZ_CHECK(b.len == prefix.size() + (arc == 0 ? want.size() : 0));
    if (b.data) {
        FUZZ_CHECK(std::memcmp(b.data, prefix.data(), prefix.size()) == 0);
        FUZZ_CHECK(b.data[b.len] == 0);
        if (arc == 0 && std::memcmp(b.data + prefix.size(), want.data(), want.size()) != 0)
            vfz::fail("inflate_append's bytes differ from zlib", __FILE__, __LINE__);
    }
    buf_free(&b);
    std::free(in);
    return 0;
}
