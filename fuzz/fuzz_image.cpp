// image_from_bytes on arbitrary bytes: a PNG or JPEG file that loads has one
// or two well-formed records; one that does not has a message and owns
// nothing.  The input is a heap block of exactly its size, so that the
// sanitizers see a read past its end.
//
// Input: the file's bytes.  Files whose header states more than a million
// pixels are skipped: their cost is the size, not a fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "import/image.h"

using namespace vellix;

namespace {

constexpr uint64_t max_fuzz_pixels = 1 << 20;

uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// The pixels a PNG's IHDR or a JPEG's first frame header states; 0 when
// neither is found.
uint64_t stated_pixels(const uint8_t* d, size_t n)
{
    if (n >= 24 && d[0] == 0x89 && memcmp(d + 12, "IHDR", 4) == 0)
        return static_cast<uint64_t>(be32(d + 16)) * be32(d + 20);
    // JPEG: markers after SOI, each "FF xx" and a 2-byte length, up to a
    // frame header SOFn (C0..CF but C4, C8, CC): precision, height, width
    size_t p = 2;
    while (p + 4 <= n && d[p] == 0xff) {
        const uint8_t m = d[p + 1];
        const size_t len = static_cast<size_t>(d[p + 2]) << 8 | d[p + 3];
        if (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc) {
            if (p + 9 > n)
                return 0;
            return static_cast<uint64_t>(d[p + 5] << 8 | d[p + 6]) * (d[p + 7] << 8 | d[p + 8]);
        }
        p += 2 + len;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (stated_pixels(data, size) > max_fuzz_pixels)
        return 0;
    uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!copy)
        return 0;
    memcpy(copy, data, size);
    image_stamp im{};
    char msg[256] = "";
    const int rc = image_from_bytes(copy, static_cast<int64_t>(size), "in", 3, &im, msg,
                                    sizeof msg);
    if (rc == image_ok) {
        FUZZ_CHECK(im.count == 1 || im.count == 2);
        FUZZ_CHECK(im.px_w > 0 && im.px_h > 0 && im.w == im.px_w && im.h == im.px_h);
        for (int i = 0; i < im.count; ++i) {
            const buf& d = im.rec[i].dict;
            FUZZ_CHECK(d.len > 4 && memcmp(d.data, "<< ", 3) == 0);
            FUZZ_CHECK(memcmp(d.data + d.len - 3, " >>", 3) == 0);
            FUZZ_CHECK(im.rec[i].data.len > 0);
        }
        FUZZ_CHECK((im.count == 2) == (strstr(reinterpret_cast<const char*>(im.rec[0].dict.data),
                                              "/SMask 4 0 R") != nullptr));
    } else {
        FUZZ_CHECK(rc == image_unknown || rc == image_broken || rc == image_no_memory);
        FUZZ_CHECK(msg[0] != 0);
        FUZZ_CHECK(im.count == 0 && im.rec[0].dict.data == nullptr);
    }
    image_free(&im);
    free(copy);
    return 0;
}
