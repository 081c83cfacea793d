/*
 * Holds the slow paths of the append buffer, the conversion of numbers to text, and paging hints
 * for large blocks. An append that finds no room arrives at a grow function, which calls
 * buf_reserve and writes only if that succeeds; buf_reserve is also where a buffer turns failed.
 * Numbers are built in a local array and then appended, integers through int_text and doubles
 * through fmt_f. The one state kept between calls is the optional per-thread work counter.
 */
#include "buf.h"
#include "work.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>

namespace vellix {

#ifdef VELLIX_COUNT_WORK
thread_local uint64_t g_work = 0;

void work_add(int64_t n)
{
    g_work += static_cast<uint64_t>(n);
}
#endif

constexpr uint64_t buf_first_cap = 256;

int heap_grow(void** items, int64_t count, int64_t* cap, int64_t more, size_t size)
{
    if (count + more <= *cap)
        return 0;
    int64_t c = *cap ? *cap : 16;
    // With count 16, *cap 16 and more 20, 36 items are needed, so c goes 16, 32, 64.
    while (c < count + more)
        c *= 2;
    void* p = std::realloc(*items, static_cast<size_t>(c) * size);
    if (!p)
        return -1;
    *items = p;
    *cap = c;
    return 0;
}

void advise_fill(void* p, uint64_t size)
{
#ifdef MADV_POPULATE_WRITE
    constexpr uintptr_t page = 4096;
    // The start rounds up and the end rounds down, so only pages wholly inside the block are
    // named: p = 0x1100 with size 0x3000 gives 0x2000 to 0x4000, two pages.
    const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + size) & ~(page - 1);
    if (e > a)
        madvise(reinterpret_cast<void*>(a), e - a, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)size;
#endif
}

void advise_huge(void* p, uint64_t size)
{
    constexpr uint64_t huge = 2 << 20;
    if (size < 4 * huge)
        return;
    uintptr_t a = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
    uintptr_t e = (reinterpret_cast<uintptr_t>(p) + size) & ~(huge - 1);
    if (e > a)
        madvise(reinterpret_cast<void*>(a), e - a, MADV_HUGEPAGE);
}

int buf_reserve(buf* b, uint64_t need)
{
    if (b->failed)
        return -1;
    // len + need + 1 must not wrap around
    if (need > UINT64_MAX - b->len - 1)
        goto fail;
    {
        uint64_t want = b->len + need + 1;
        if (b->data && b->cap >= want)
            return 0;
        uint64_t cap = b->cap ? b->cap : buf_first_cap;
        while (cap < want) {
            // Another doubling would wrap around, so the exact need is taken instead.
            if (cap > UINT64_MAX / 2) {
                cap = want;
                break;
            }
            cap *= 2;
        }
        if (cap > SIZE_MAX)
            goto fail;
        void* p = std::realloc(b->data, static_cast<size_t>(cap));
        if (!p)
            goto fail;
        b->data = static_cast<uint8_t*>(p);
        b->cap = cap;
        b->data[b->len] = 0;  // the NUL after the data, also in fresh storage
        return 0;
    }
fail:
    // A failed realloc leaves the old block allocated, so it is freed here before the pointer is
    // dropped.
    std::free(b->data);
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
    b->failed = 1;
    return -1;
}

void buf_bytes_grow(buf* b, const void* bytes, uint64_t n)
{
    if (buf_reserve(b, n) != 0)
        return;
    if (n)
        std::memcpy(b->data + b->len, bytes, static_cast<size_t>(n));
    b->len += n;
    b->data[b->len] = 0;
}

void buf_byte_grow(buf* b, uint8_t c)
{
    if (buf_reserve(b, 1) != 0)
        return;
    b->data[b->len++] = c;
    b->data[b->len] = 0;
}

// The decimal digits of value ("%lld"), written backwards so that they end
// just before end (which has room for 20 bytes before it): their first byte.
// Written by hand: the writer formats millions of object numbers.
static char* int_text(int64_t value, char* end)
{
    char* p = end;
    // Negating in unsigned arithmetic keeps INT64_MIN defined, as its magnitude does not fit
    // int64_t.
    uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // The test comes last so that 0 still yields one digit.
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0)
        *--p = '-';
    return p;
}

void buf_int(buf* b, int64_t value)
{
    char tmp[24];
    char* end = tmp + sizeof tmp;
    char* p = int_text(value, end);
    buf_bytes(b, p, static_cast<uint64_t>(end - p));
}

void buf_num(buf* b, double value)
{
    char f[64];
    fmt_f(f, sizeof f, value);
    buf_str(b, f);
}

void buf_free(buf* b)
{
    std::free(b->data);
    *b = buf{};
}

uint8_t* buf_take(buf* b)
{
    // The reset clears failed too, so a caller that needs to tell a failed buffer from an unused
    // one must read the flag first.
    uint8_t* p = b->data;
    *b = buf{};
    return p;
}

void msg_format(char* msg, int64_t cap, const char* fmt, ...)
{
    // A negative cap would turn into a huge size in the cast below.
    if (cap <= 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, static_cast<size_t>(cap), fmt, ap);
    va_end(ap);
}

void fmt_f(char* out, size_t size, double x)
{
    if (size == 0)
        return;
    // to_chars gives what "%lld" and "%.4f" give (the same rounding), without
    // printf's cost on every number of every page
    char t[400];
    // The longest fixed form, for a double near -1.8e308, is a sign, 309 digits, a point and 4
    // decimals: 315 characters, which fit t. As examples, 12.0 gives "12", 2.5 gives "2.5000" and
    // -0.0 gives "0".
    std::to_chars_result r;
    // NaN fails the comparison and goes to the fixed form with the infinities
    if (std::fabs(x) < 1e15 && x == std::trunc(x))
        r = std::to_chars(t, t + sizeof t, static_cast<long long>(x));
    else
        r = std::to_chars(t, t + sizeof t, x, std::chars_format::fixed, 4);
    if (r.ec != std::errc()) {
        std::snprintf(out, size, "%.4f", x);
        return;
    }
    size_t n = static_cast<size_t>(r.ptr - t);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(out, t, n);
    out[n] = 0;
}

}  // namespace vellix
