// The growable byte buffer and the formatting of real numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "support/buf.h"

using namespace vellix;

namespace {

std::string contents(const buf& b)
{
    return b.data ? std::string(reinterpret_cast<const char*>(b.data), b.len) : std::string();
}

}  // namespace

TEST(Buf, FirstAppendGetsStorageSizedToNeedWithNulAfter)
{
    buf_owner o;
    buf_str(&o.b, "abc");
    ASSERT_NE(o.b.data, nullptr);
    EXPECT_EQ(o.b.len, 3u);
    EXPECT_EQ(o.b.cap, 256u);  // at least 256 bytes, whatever the need
    EXPECT_EQ(std::memcmp(o.b.data, "abc", 4), 0);  // the NUL included
    EXPECT_EQ(o.b.failed, 0);

    buf_owner e;
    buf_str(&e.b, "");
    ASSERT_NE(e.b.data, nullptr);
    EXPECT_EQ(e.b.len, 0u);
    EXPECT_EQ(e.b.data[0], 0);

    buf_owner big;
    std::string s(1000, 'x');
    buf_str(&big.b, s.c_str());
    EXPECT_EQ(big.b.cap, 1024u);  // 256 doubled until 1001 bytes fit
    EXPECT_EQ(contents(big.b), s);
}

TEST(Buf, GrowthDoublesAndKeepsContents)
{
    buf_owner o;
    std::string a(0x100000 - 10, 'a');
    buf_bytes(&o.b, a.data(), a.size());
    EXPECT_EQ(o.b.cap, 0x100000u);
    std::string z(20, 'z');
    buf_bytes(&o.b, z.data(), z.size());
    EXPECT_EQ(o.b.cap, 0x200000u);
    EXPECT_EQ(o.b.len, 0x100000u + 10);
    EXPECT_EQ(contents(o.b), a + z);
    EXPECT_EQ(o.b.data[o.b.len], 0);

    // exactly full after the NUL: no growth; one byte more doubles
    buf_owner f;
    std::string t(255, 't');
    buf_bytes(&f.b, t.data(), t.size());
    EXPECT_EQ(f.b.cap, 256u);
    buf_byte(&f.b, 'u');
    EXPECT_EQ(f.b.cap, 512u);
    EXPECT_EQ(contents(f.b), t + "u");
}

TEST(Buf, NulFollowsDataAfterEveryAppend)
{
    buf_owner o;
    std::string want;
    uint32_t r = 12345;
    for (int i = 0; i < 400; ++i) {
        r = r * 1103515245u + 12345u;
        switch (r >> 29) {
        case 0:
            buf_byte(&o.b, 0);  // NUL bytes are data too
            want.push_back('\0');
            break;
        case 1:
            buf_int(&o.b, static_cast<int64_t>(r) - 2000000000);
            want += std::to_string(static_cast<int64_t>(r) - 2000000000);
            break;
        default: {
            std::string s(r % 300, static_cast<char>('a' + i % 26));
            buf_bytes(&o.b, s.data(), s.size());
            want += s;
        }
        }
        ASSERT_LT(o.b.len, o.b.cap);
        ASSERT_EQ(o.b.data[o.b.len], 0);
    }
    EXPECT_EQ(contents(o.b), want);
}

TEST(Buf, Int)
{
    struct int_case {
        int64_t v;
        const char* want;
    };
    const int_case cases[] = {
        {-42, "-42"},
        {0, "0"},
        {7, "7"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        buf_owner o;
        buf_int(&o.b, c.v);
        EXPECT_EQ(contents(o.b), c.want);
    }
}

TEST(Buf, FailedAppendEmptiesTheBufferAndDropsLaterAppends)
{
    buf_owner o;
    buf_str(&o.b, "kept until the failure");
    // a need that cannot be met: len + need + 1 would wrap around
    EXPECT_EQ(buf_reserve(&o.b, UINT64_MAX - 5), -1);
    EXPECT_EQ(o.b.data, nullptr);
    EXPECT_EQ(o.b.len, 0u);
    EXPECT_EQ(o.b.cap, 0u);
    EXPECT_EQ(o.b.failed, 1);

    // every later append is dropped, so a writer checks `failed` once
    buf_str(&o.b, "x");
    buf_int(&o.b, 5);
    buf_byte(&o.b, 'y');
    buf_bytes(&o.b, "zz", 2);
    EXPECT_EQ(o.b.data, nullptr);
    EXPECT_EQ(o.b.len, 0u);
    EXPECT_EQ(buf_reserve(&o.b, 1), -1);
    EXPECT_EQ(o.b.failed, 1);

    // released, the record is a fresh buffer again
    buf_free(&o.b);
    EXPECT_EQ(o.b.failed, 0);
    buf_str(&o.b, "ok");
    EXPECT_EQ(contents(o.b), "ok");

    buf_owner n;
    EXPECT_EQ(buf_reserve(&n.b, 10), 0);
    EXPECT_NE(n.b.data, nullptr);
    EXPECT_EQ(n.b.len, 0u);
}

TEST(Buf, TakeAndFree)
{
    buf b{};
    buf_free(&b);  // zeroed record
    buf_free(&b);
    EXPECT_EQ(buf_take(&b), nullptr);

    buf_str(&b, "hello");
    uint8_t* p = buf_take(&b);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(p), "hello");
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.cap, 0u);
    std::free(p);
}

TEST(FmtF, Values)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct f_case {
        double x;
        const char* want;
    };
    const f_case cases[] = {
        {612.0, "612"},
        {-3.0, "-3"},
        {0.0, "0"},
        {-0.0, "0"},  // negative zero is integral
        {0.5, "0.5000"},
        {0.1, "0.1000"},
        {595.2756, "595.2756"},
        {-10.25, "-10.2500"},
        {1.00001, "1.0000"},     // not integral, so four decimals
        {-0.00001, "-0.0000"},
        {0.99999, "1.0000"},
        {999999999999999.0, "999999999999999"},
        {1e15, "1000000000000000.0000"},
        {-1e15, "-1000000000000000.0000"},
        {123456789012.5, "123456789012.5000"},
        {0.03125, "0.0312"},     // exact ties round to even, as printf does
        {0.15625, "0.1562"},
        {-0.03125, "-0.0312"},
        {0.00005, "0.0001"},     // just above the tie in binary
        {inf, "inf"},
        {-inf, "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
    };
    for (const auto& c : cases) {
        char out[64];
        std::memset(out, 'X', sizeof out);
        fmt_f(out, sizeof out, c.x);
        EXPECT_STREQ(out, c.want) << c.x;
    }
}

TEST(FmtF, SameAsPrintfOverManyValues)
{
    // page boxes, scales and offsets: the values fmt_f meets, and beyond
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 200000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        double v = static_cast<double>(static_cast<int64_t>(x % 4000000001ull) - 2000000000) /
                   static_cast<double>(1 + (x >> 40) % 100000);
        if (i % 4 == 0)
            v = std::round(v * 32) / 32;  // binary fractions, ties among them
        char got[64], want[64];
        fmt_f(got, sizeof got, v);
        if (std::fabs(v) < 1e15 && v == std::trunc(v))
            std::snprintf(want, sizeof want, "%lld", static_cast<long long>(v));
        else
            std::snprintf(want, sizeof want, "%.4f", v);
        ASSERT_STREQ(got, want) << i;
    }
}

TEST(FmtF, CutToSize)
{
    // 1e300 prints its 301 digits and four decimals; the text is cut
    char out[32];
    fmt_f(out, sizeof out, 1e300);
    EXPECT_EQ(std::strlen(out), 31u);
    EXPECT_EQ(std::string(out, 4), "1000");

    char small[4];
    fmt_f(small, sizeof small, 612.5);
    EXPECT_STREQ(small, "612");
    fmt_f(small, sizeof small, -98765);  // a whole number is cut the same way
    EXPECT_STREQ(small, "-98");

    char one[1] = {'X'};
    fmt_f(one, 1, 42.0);
    EXPECT_EQ(one[0], 0);

    char none[1] = {'X'};
    fmt_f(none, 0, 42.0);  // nothing may be written
    EXPECT_EQ(none[0], 'X');
}
