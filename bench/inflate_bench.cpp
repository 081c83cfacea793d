// Output rate of the library's inflate against zlib's, and against
// libdeflate when the benchmark is built with it: every /FlateDecode stream
// of the PDF files given is decoded by
//   zlib          inflate_decompress_zlib, zlib's inflate set up for each
//                 stream, as the library decoded before it had its own
//   zlib reset    zlib's inflate on one z_stream reset between streams, the
//                 best that zlib itself can do
//   ours          inflate_decompress
//   ours append   inflate_append onto a buf that is reused
// and the rate of each is printed in MB/s of output (10^6 bytes), the best
// of several runs in which the decoders take turns.  Each stream is given the
// room that the content stream reader gives (20 times its size plus 4 KiB;
// a generated stream at least its output; a stream that needs more, that
// room doubled until it suffices), the same for every decoder.
//
// With libdeflate (libdeflate_deflate_decompress_ex on the raw deflate data
// after the two-byte header, one decompressor for all the streams of a set,
// as a library would keep one per job), six more columns:
//   ldf           one call into the same fixed room as ours: the pure decode
//   ldf guess     onto a reused buf, the way the library would have to call
//                 it without knowing the decoded size: room for 20 times the
//                 input plus 4 KiB, doubled and decoded again from the start
//                 after each LIBDEFLATE_INSUFFICIENT_SPACE, up to 1 GiB
//   ldf 1G        onto a reused buf that holds room for the whole 1 GiB
//                 limit: one call, no retry
//   fresh append, fresh ldf guess, fresh ldf 1G: the same three with a new
//                 buf for every stream, freed after it, as object streams
//                 are decoded (the cost of the heap and of first touching
//                 the pages included)
// A stream that libdeflate refuses (LIBDEFLATE_BAD_DATA) goes to zlib's
// streaming inflate (inflate_decompress_zlib or inflate_to_buf), which keeps
// the bytes before the damage; its time counts in the libdeflate columns.
//
// --synthetic adds classes of generated streams (stored, fixed and dynamic
// codes, long runs, incompressible data, small streams, data that turn
// invalid part-way, data cut short).  --join NAME puts
// the streams of all the files given into one set.  Each set with streams of
// more than one size class is also timed per class of decoded size (below
// 4 KiB, up to 1 MiB, above 1 MiB).  Every stream's output is compared with
// zlib's first, for every decoder; a difference is reported and makes the
// exit status 1.
//
// -n 0 only compares.  Not a test: nothing here fails on a slow machine.
//   inflate_bench [-n RUNS] [--synthetic] [--join NAME] [FILE.pdf ...]
#include <zlib.h>
#if VELLIX_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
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
#include "support/buf.h"

using namespace vellix;

namespace {

using bytes = std::vector<uint8_t>;

// One class of streams to time: the compressed streams, the capacity each
// is decoded with and its size once inflated.
struct stream_set {
    std::string name;
    std::vector<bytes> streams;
    std::vector<uint64_t> cap;
    std::vector<uint64_t> out_size;
    uint64_t total_in = 0;
    uint64_t total_out = 0;
    uint64_t max_cap = 0;
    int64_t grown = 0;          // streams that needed more than the first room
    std::vector<bytes> rejects; // streams left out: zlib fails on them
};

// The room the content stream reader gives a stream: 20 times its size
// plus 4 KiB.  It is also the first room the libdeflate columns try.
uint64_t content_cap(const bytes& z)
{
    return std::min<uint64_t>(z.size() * 20 + 4096, max_decoded);
}

// Decoded sizes that part the classes: small below 4 KiB, large above 1 MiB.
constexpr uint64_t small_below = 4096;
constexpr uint64_t large_above = 1 << 20;

int g_runs = 5;
int g_mismatches = 0;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bytes zlib_compress(const bytes& in, int level, int strategy)
{
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, 15, 8, strategy);
    bytes out(deflateBound(&zs, in.size()) + 64);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// zlib data of the first half of `in`, flushed to a byte boundary, followed
// by a block of the reserved type 3: damage after the first half ("invalid
// block type"), which keeps that half.
bytes zlib_compress_invalid(const bytes& in)
{
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    bytes out(deflateBound(&zs, in.size()) + 64);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size() / 2);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_SYNC_FLUSH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // BFINAL 1, BTYPE 3: the bits 1, 1, 1 from the least significant
    out.insert(out.end(), {0x07, 0x00, 0x00, 0x00});
    return out;
}

// Adds a stream when zlib decodes it with cap bytes of room, or with the
// room doubled until it suffices (up to 1 GiB); keeps it among the rejects
// when zlib fails on it otherwise.
void set_add(stream_set* s, bytes z, uint64_t cap)
{
    const uint64_t first = cap;
    uint64_t got = 0;
    int rc;
    for (;;) {
        bytes out(cap);
        rc = inflate_decompress_zlib(z.data(), z.size(), out.data(), cap, &got);
        if (rc != -2 || cap >= max_decoded)
            break;
        cap = std::min<uint64_t>(cap * 2, max_decoded);
    }
    if (rc != 0) {
        s->rejects.push_back(std::move(z));
        return;
    }
    if (cap != first)
        ++s->grown;
    s->total_in += z.size();
    s->total_out += got;
    s->max_cap = std::max(s->max_cap, cap);
    s->cap.push_back(cap);
    s->out_size.push_back(got);
    s->streams.push_back(std::move(z));
}

// The streams of s whose decoded size is in [lo, hi].
stream_set set_part(const stream_set& s, const char* name, uint64_t lo, uint64_t hi)
{
    stream_set p;
    p.name = name;
    for (size_t i = 0; i < s.streams.size(); ++i) {
        if (s.out_size[i] < lo || s.out_size[i] > hi)
            continue;
        p.total_in += s.streams[i].size();
        p.total_out += s.out_size[i];
        p.max_cap = std::max(p.max_cap, s.cap[i]);
        p.cap.push_back(s.cap[i]);
        p.out_size.push_back(s.out_size[i]);
        p.streams.push_back(s.streams[i]);
    }
    return p;
}

// ---- the decoders, each over the whole set once; they return the bytes made ----

uint64_t run_zlib(const stream_set& s, uint8_t* dst)
{
    uint64_t total = 0;
    for (size_t i = 0; i < s.streams.size(); ++i) {
        const bytes& z = s.streams[i];
        uint64_t got = 0;
        if (inflate_decompress_zlib(z.data(), z.size(), dst, s.cap[i], &got) == 0)
            total += got;
    }
    return total;
}

uint64_t run_zlib_reset(const stream_set& s, uint8_t* dst)
{
    z_stream zs{};
    inflateInit2(&zs, -15);
    uint64_t total = 0;
    for (size_t i = 0; i < s.streams.size(); ++i) {
        const bytes& z = s.streams[i];
        inflateReset(&zs);
        zs.next_in = const_cast<Bytef*>(z.data() + 2);
        zs.avail_in = static_cast<uInt>(z.size() - 2);
        zs.next_out = dst;
        zs.avail_out = static_cast<uInt>(s.cap[i]);
        inflate(&zs, Z_FINISH);
        total += static_cast<uint64_t>(zs.next_out - dst);
    }
    inflateEnd(&zs);
    return total;
}

uint64_t run_ours(const stream_set& s, uint8_t* dst)
{
    uint64_t total = 0;
    for (size_t i = 0; i < s.streams.size(); ++i) {
        const bytes& z = s.streams[i];
        uint64_t got = 0;
        if (inflate_decompress(z.data(), z.size(), dst, s.cap[i], &got) == 0)
            total += got;
    }
    return total;
}

uint64_t run_append(const stream_set& s, buf* b)
{
    uint64_t total = 0;
    for (size_t i = 0; i < s.streams.size(); ++i) {
        const bytes& z = s.streams[i];
        b->len = 0;
        if (inflate_append(z.data(), z.size(), b, s.cap[i]) == 0)
            total += b->len;
    }
    return total;
}

// What the libdeflate calls of a set cost beyond one call per stream.
struct ldf_tally {
    int64_t retried;         // streams that needed more than one call
    int64_t calls;           // calls in all
    uint64_t redone;         // room of the calls that ran out of it: output decoded again
    int64_t fallback;        // streams refused by libdeflate and given to zlib
    int64_t refused_ok;      // of those, streams that zlib decodes to their final block
    int64_t damaged;         // streams that zlib decodes only up to invalid data
    int64_t rejects_header;  // left-out streams whose header the library refuses
    int64_t rejects_refused; // left-out streams that libdeflate refuses too
};

#if VELLIX_BENCH_LIBDEFLATE

// Frees the decompressor on every way out.
struct ldf_owner {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ldf_owner() = default;
    ldf_owner(const ldf_owner&) = delete;
    ldf_owner& operator=(const ldf_owner&) = delete;
    ~ldf_owner() { libdeflate_free_decompressor(d); }
};

// The header check of the library's inflate: method 8, no preset dictionary.
bool header_ok(const bytes& z)
{
    return z.size() >= 2 && (z[0] & 0x0f) == 8 && (z[1] & 0x20) == 0;
}

// One libdeflate call on the raw deflate data after the header of z, into
// dst[room]; *got is the size made on LIBDEFLATE_SUCCESS.
libdeflate_result ldf_call(libdeflate_decompressor* d, const bytes& z, uint8_t* dst, uint64_t room,
                           uint64_t* got)
{
    size_t in_used = 0, out_made = 0;
    libdeflate_result r = libdeflate_deflate_decompress_ex(d, z.data() + 2, z.size() - 2, dst, room,
                                                           &in_used, &out_made);
    *got = out_made;
    return r;
}

// 1 when zlib's inflate reaches the end of the final block of z, 0 when it
// finds the data invalid first; scratch holds cap + 1 bytes.
int zlib_reaches_end(const bytes& z, uint64_t cap, uint8_t* scratch)
{
    z_stream zs{};
    if (z.size() < 2 || inflateInit2(&zs, -15) != Z_OK)
        return 0;
    zs.next_in = const_cast<Bytef*>(z.data() + 2);
    zs.avail_in = static_cast<uInt>(z.size() - 2);
    zs.next_out = scratch;
    zs.avail_out = static_cast<uInt>(cap + 1);
    int rc = inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

// libdeflate into the fixed dst[cap]; zlib's inflate when libdeflate refuses
// the data.  Returns 0/-1/-2 as inflate_decompress.
int ldf_fixed(libdeflate_decompressor* d, const bytes& z, uint8_t* dst, uint64_t cap, uint64_t* got,
              ldf_tally* t)
{
    *got = 0;
    if (!header_ok(z))
        return -1;
    ++t->calls;
    libdeflate_result r = ldf_call(d, z, dst, cap, got);
    if (r == LIBDEFLATE_SUCCESS)
        return 0;
    *got = 0;
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE)
        return -2;
    ++t->fallback;
    return inflate_decompress_zlib(z.data(), z.size(), dst, cap, got);
}

// Appends the bytes of z to b the way the library would call libdeflate:
// room for `room` bytes, the room doubled after every
// LIBDEFLATE_INSUFFICIENT_SPACE and the stream decoded again from its start
// (libdeflate cannot resume), up to `limit` bytes; zlib's streaming inflate
// (inflate_to_buf) when libdeflate refuses the data.  Returns 0/-1/-2 as
// inflate_append.
int ldf_append(libdeflate_decompressor* d, const bytes& z, buf* b, uint64_t room, uint64_t limit,
               ldf_tally* t)
{
    if (!header_ok(z))
        return -1;
    room = std::min(room, limit);
    for (int call = 0;; ++call) {
        if (buf_reserve(b, room) != 0)
            return -2;
        ++t->calls;
        t->retried += call == 1;
        uint64_t got = 0;
        libdeflate_result r = ldf_call(d, z, b->data + b->len, room, &got);
        if (r == LIBDEFLATE_SUCCESS) {
            b->len += got;
            b->data[b->len] = 0;
            return 0;
        }
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE)
            break;
        b->data[b->len] = 0;
        if (room >= limit)
            return -2;
        t->redone += room;
        room = std::min(room * 2, limit);
    }
    // LIBDEFLATE_BAD_DATA: libdeflate 1.14 also says so for data cut short
    ++t->fallback;
    int rc = inflate_to_buf(z.data(), static_cast<int64_t>(z.size()), b, b->len + limit);
    return rc == dec_ok ? 0 : (rc == dec_damaged ? -1 : -2);
}

// inflate_append with the library's limit onto a new buf for every stream.
uint64_t run_append_fresh(const stream_set& s)
{
    uint64_t total = 0;
    for (const bytes& z : s.streams) {
        buf_owner b;
        if (inflate_append(z.data(), z.size(), &b.b, max_decoded) == 0)
            total += b.b.len;
    }
    return total;
}

uint64_t run_ldf(const stream_set& s, libdeflate_decompressor* d, uint8_t* dst)
{
    ldf_tally t{};
    uint64_t total = 0;
    for (size_t i = 0; i < s.streams.size(); ++i) {
        uint64_t got = 0;
        if (ldf_fixed(d, s.streams[i], dst, s.cap[i], &got, &t) == 0)
            total += got;
    }
    return total;
}

// libdeflate onto b (reused, or a new buf per stream when b is null),
// starting with the library's first guess or, with `whole`, with the room of
// the whole limit.
uint64_t run_ldf_buf(const stream_set& s, libdeflate_decompressor* d, buf* b, bool whole)
{
    ldf_tally t{};
    uint64_t total = 0;
    for (const bytes& z : s.streams) {
        const uint64_t room = whole ? max_decoded : content_cap(z);
        if (b) {
            b->len = 0;
            if (ldf_append(d, z, b, room, max_decoded, &t) == 0)
                total += b->len;
        } else {
            buf_owner f;
            if (ldf_append(d, z, &f.b, room, max_decoded, &t) == 0)
                total += f.b.len;
        }
    }
    return total;
}

#endif

// Times one run of a decoder over the set: `reps` passes, seconds per pass.
// A pass that makes other than zlib's total is reported.
template <class F> double pass_time(const stream_set& s, F f, int reps)
{
    uint64_t made = 0;
    const double t0 = now_s();
    for (int k = 0; k < reps; ++k)
        made = f();
    const double t = (now_s() - t0) / reps;
    if (made != s.total_out) {
        std::printf("  %s: one run made %llu bytes, zlib %llu\n", s.name.c_str(),
                    static_cast<unsigned long long>(made),
                    static_cast<unsigned long long>(s.total_out));
        ++g_mismatches;
    }
    return t;
}

void report_diff(const stream_set& s, size_t i, const char* who)
{
    std::printf("  %s: stream %zu: %s differs from zlib's result\n", s.name.c_str(), i, who);
    ++g_mismatches;
}

// True when a decoder's result rc with n bytes at p is zlib's (rw, want[nw]).
bool same(int rw, const bytes& want, uint64_t nw, int rc, const uint8_t* p, uint64_t n)
{
    if (rc != rw)
        return false;
    if (rc != 0)
        return true;
    return n == nw && (nw == 0 || std::memcmp(want.data(), p, nw) == 0);
}

// Checks every stream's result and bytes against zlib's, through both of
// our entry points and every way of calling libdeflate, and counts into t
// what the library's way of calling libdeflate costs beyond one call per
// stream.
void compare(const stream_set& s, ldf_tally* t)
{
    bytes want(s.max_cap + 1), got(s.max_cap + 1);
    buf_owner app;
#if VELLIX_BENCH_LIBDEFLATE
    ldf_owner ld;
    buf_owner whole;
#endif
    *t = ldf_tally{};
    for (size_t i = 0; i < s.streams.size(); ++i) {
        const bytes& z = s.streams[i];
        const uint64_t cap = s.cap[i];
        uint64_t nw = 0, ng = 0;
        int rw = inflate_decompress_zlib(z.data(), z.size(), want.data(), cap, &nw);
        int rg = inflate_decompress(z.data(), z.size(), got.data(), cap, &ng);
        app.b.len = 0;
        int ra = inflate_append(z.data(), z.size(), &app.b, cap);
        if (!same(rw, want, nw, rg, got.data(), ng) ||
            !same(rw, want, nw, ra, app.b.data, app.b.len))
            report_diff(s, i, "ours");
#if VELLIX_BENCH_LIBDEFLATE
        ldf_tally pure{}, guess{}, one{};
        int rl = ldf_fixed(ld.d, z, got.data(), cap, &ng, &pure);
        if (!same(rw, want, nw, rl, got.data(), ng))
            report_diff(s, i, "ldf");
        const int intact = zlib_reaches_end(z, cap, got.data());
        t->damaged += !intact;
        if (pure.fallback) {
            ++t->fallback;
            t->refused_ok += intact;
        }
        buf_owner f;
        int rf = ldf_append(ld.d, z, &f.b, content_cap(z), max_decoded, &guess);
        if (!same(rw, want, nw, rf, f.b.data, f.b.len))
            report_diff(s, i, "ldf guess");
        t->calls += guess.calls;
        t->retried += guess.retried;
        t->redone += guess.redone;
        whole.b.len = 0;
        int rh = ldf_append(ld.d, z, &whole.b, max_decoded, max_decoded, &one);
        if (!same(rw, want, nw, rh, whole.b.data, whole.b.len))
            report_diff(s, i, "ldf 1G");
#endif
    }
#if VELLIX_BENCH_LIBDEFLATE
    // Streams that zlib fails on must fail with libdeflate too (and its
    // refusal sends them to zlib, which fails).
    for (size_t i = 0; i < s.rejects.size(); ++i) {
        const bytes& z = s.rejects[i];
        if (!header_ok(z)) {
            ++t->rejects_header;
            continue;
        }
        ldf_tally r{};
        buf_owner f;
        if (ldf_append(ld.d, z, &f.b, content_cap(z), max_decoded, &r) == 0 || !r.fallback) {
            std::printf("  %s: left-out stream %zu: libdeflate decodes it, zlib fails\n",
                        s.name.c_str(), i);
            ++g_mismatches;
        }
        t->rejects_refused += r.fallback;
    }
#endif
}

// The decoders timed: zlib, zlib reset, ours, append, then ldf, ldf guess,
// ldf 1G, and the fresh append, ldf guess and ldf 1G.
#if VELLIX_BENCH_LIBDEFLATE
constexpr int n_dec = 10;
#else
constexpr int n_dec = 4;
#endif

// Times every decoder over s, best of g_runs runs, into mbs[n_dec] (MB/s of
// output).
void time_set(const stream_set& s, double* mbs)
{
    bytes dst(s.max_cap);
    buf_owner b;
#if VELLIX_BENCH_LIBDEFLATE
    ldf_owner ld;
    buf_owner guess, whole;
#endif
    // The decoders take turns within each run, each run lasting about 0.2 s,
    // and each keeps its best: load from other programs then hits them all
    // alike.
    auto run = [&](int m, int reps) {
        switch (m) {
        case 0:
            return pass_time(s, [&] { return run_zlib(s, dst.data()); }, reps);
        case 1:
            return pass_time(s, [&] { return run_zlib_reset(s, dst.data()); }, reps);
        case 2:
            return pass_time(s, [&] { return run_ours(s, dst.data()); }, reps);
#if VELLIX_BENCH_LIBDEFLATE
        case 4:
            return pass_time(s, [&] { return run_ldf(s, ld.d, dst.data()); }, reps);
        case 5:
            return pass_time(s, [&] { return run_ldf_buf(s, ld.d, &guess.b, false); }, reps);
        case 6:
            return pass_time(s, [&] { return run_ldf_buf(s, ld.d, &whole.b, true); }, reps);
        case 7:
            return pass_time(s, [&] { return run_append_fresh(s); }, reps);
        case 8:
            return pass_time(s, [&] { return run_ldf_buf(s, ld.d, nullptr, false); }, reps);
        case 9:
            return pass_time(s, [&] { return run_ldf_buf(s, ld.d, nullptr, true); }, reps);
#endif
        default:
            return pass_time(s, [&] { return run_append(s, &b.b); }, reps);
        }
    };
    double best[n_dec];
    int reps[n_dec];
    for (int m = 0; m < n_dec; ++m) {
        best[m] = run(m, 1);
        reps[m] = best[m] < 0.2 ? static_cast<int>(0.2 / std::max(best[m], 1e-6)) + 1 : 1;
    }
    for (int r = 0; r < g_runs; ++r)
        for (int m = 0; m < n_dec; ++m)
            best[m] = std::min(best[m], run(m, reps[m]));
    for (int m = 0; m < n_dec; ++m)
        mbs[m] = static_cast<double>(s.total_out) / best[m] / 1e6;
}

void print_header()
{
#if VELLIX_BENCH_LIBDEFLATE
    std::printf("%-52s %-35s %-26s %-26s\n", "", "---------- fixed room -----------",
                "------- reused buf -------", "--- fresh buf per stream -");
    std::printf("%-28s %7s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %7s %6s %6s\n",
                "streams (MB/s of output)", "count", "MB out", "zlib", "zlib rst", "ours", "ldf",
                "append", "ldf gs", "ldf 1G", "append", "ldf gs", "ldf 1G", "ldf/ours", "gs/app",
                "retry", "fallbk");
#else
    std::printf("%-28s %7s %8s %8s %8s %8s %8s %7s %7s\n", "streams (MB/s of output)", "count",
                "MB out", "zlib", "zlib rst", "ours", "append", "/zlib", "/reset");
#endif
}

// One line of figures: the rates of mbs and the ratios between them.
void print_line(const char* name, const stream_set& s, const double* mbs, const ldf_tally* t)
{
    std::printf("%-28s %7zu %8.2f", name, s.streams.size(), static_cast<double>(s.total_out) / 1e6);
#if VELLIX_BENCH_LIBDEFLATE
    // ldf beside ours, the decoders that write a fixed room
    static const int order[n_dec] = {0, 1, 2, 4, 3, 5, 6, 7, 8, 9};
#else
    static const int order[n_dec] = {0, 1, 2, 3};
#endif
    for (int m : order)
        std::printf(" %8.0f", mbs[m]);
#if VELLIX_BENCH_LIBDEFLATE
    // retry: the time the library's first guess and its retries add to the
    // one call of a buffer with room for the limit, both on a reused buf
    std::printf(" %7.2fx %5.2fx %5.0f%% %6lld\n", mbs[4] / mbs[2], mbs[5] / mbs[3],
                (mbs[6] / mbs[5] - 1) * 100, static_cast<long long>(t->fallback));
#else
    (void)t;
    std::printf(" %6.2fx %6.2fx\n", mbs[2] / mbs[0], mbs[2] / mbs[1]);
#endif
}

void report(const stream_set& s)
{
    ldf_tally t;
    compare(s, &t);
    double mbs[n_dec];
    if (s.streams.empty())
        std::printf("%-28s no streams that zlib decodes\n", s.name.c_str());
    else if (g_runs == 0)
        std::printf("%-28s %7zu %8.2f  checked, not timed\n", s.name.c_str(), s.streams.size(),
                    static_cast<double>(s.total_out) / 1e6);
    if (g_runs > 0 && !s.streams.empty()) {
        time_set(s, mbs);
        print_line(s.name.c_str(), s, mbs, &t);
    }
    stream_set parts[3] = {set_part(s, "  < 4 KiB", 0, small_below - 1),
                           set_part(s, "  4 KiB .. 1 MiB", small_below, large_above),
                           set_part(s, "  > 1 MiB", large_above + 1, UINT64_MAX)};
    int classes = 0;
    for (const stream_set& p : parts)
        classes += !p.streams.empty();
    if (classes > 1 && g_runs > 0) {
        for (const stream_set& p : parts) {
            if (p.streams.empty())
                continue;
            ldf_tally pt;
            compare(p, &pt);
            time_set(p, mbs);
            print_line(p.name.c_str(), p, mbs, &pt);
        }
    }
    if (!s.rejects.empty() || s.grown)
        std::printf("  %zu streams left out (zlib fails on them), %lld given more than 20 x "
                    "+ 4 KiB\n",
                    s.rejects.size(), static_cast<long long>(s.grown));
#if VELLIX_BENCH_LIBDEFLATE
    const double n = static_cast<double>(s.streams.size());
    if (n > 0)
        std::printf("  libdeflate: %lld of %zu streams to zlib (%.2f%%; %lld of them zlib decodes "
                    "to the end, %lld damaged in all); first guess short for %lld (%.2f%%), "
                    "%lld calls, %.2f MB decoded again (%.1f%% of the output)\n",
                    static_cast<long long>(t.fallback), s.streams.size(),
                    100.0 * static_cast<double>(t.fallback) / n,
                    static_cast<long long>(t.refused_ok), static_cast<long long>(t.damaged),
                    static_cast<long long>(t.retried), 100.0 * static_cast<double>(t.retried) / n,
                    static_cast<long long>(t.calls), static_cast<double>(t.redone) / 1e6,
                    100.0 * static_cast<double>(t.redone) / static_cast<double>(s.total_out));
    if (!s.rejects.empty())
        std::printf("  left out: %lld with a header the library refuses, %lld refused by "
                    "libdeflate as well (they would go to zlib, which fails)\n",
                    static_cast<long long>(t.rejects_header),
                    static_cast<long long>(t.rejects_refused));
#endif
}

// Every stream of the file whose dictionary names /FlateDecode.
bool load_pdf(const char* path, stream_set* s)
{
    doc d{};
    if (vt::load_doc(path, &d) != 0) {
        std::fprintf(stderr, "inflate_bench: cannot load %s\n", path);
        return false;
    }
    for (int32_t i = 0; i < d.objs.count; ++i) {
        const obj_entry& e = d.objs.items[i];
        if (!e.is_stream || e.in_objstm || e.dict_start < 0 || e.data_start < 0 ||
            e.data_end <= e.data_start)
            continue;
        if (find_name(d.data, d.len, e.dict_start, e.stream_kw, "FlateDecode") < 0)
            continue;
        bytes z(d.data + e.data_start, d.data + e.data_end);
        const uint64_t cap = content_cap(z);
        set_add(s, std::move(z), cap);
    }
    doc_free(&d);
    return true;
}

// ---- generated data ----

bytes make_text(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    static const char* words[] = {"the",  "of",       "and",    "vellix",  "page",  "stream",
                                  "form", "resource", "letter", "invoice", "total", "amount"};
    std::string t;
    while (t.size() < n) {
        t += "BT /F" + std::to_string(rng() % 3 + 1) + " " + std::to_string(8 + rng() % 6) +
             " Tf " + std::to_string(rng() % 500) + "." + std::to_string(rng() % 100) + " " +
             std::to_string(rng() % 800) + " Td (";
        for (int w = 0, k = 2 + rng() % 8; w < k; ++w)
            t += std::string(words[rng() % 12]) + " ";
        t += ") Tj ET\n";
    }
    t.resize(n);
    return bytes(t.begin(), t.end());
}

bytes make_random(size_t n, uint32_t seed, int alphabet)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto& c : b)
        c = static_cast<uint8_t>(alphabet == 256 ? rng() : 'a' + rng() % alphabet);
    return b;
}

// Runs of one byte of random lengths: long matches at distance 1.
bytes make_runs(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes b;
    while (b.size() < n)
        b.insert(b.end(), 1 + rng() % 2000, static_cast<uint8_t>(rng()));
    b.resize(n);
    return b;
}

std::vector<stream_set> synthetic_sets()
{
    struct cls {
        const char* name;
        int kind; // 0 text, 1 random bytes, 2 zeros, 3 runs, 4 random letters
        int level;
        int strategy;
        size_t size;
        int count;
        int damage; // 0 none; 1 invalid after the first half; 2 cut in half (zlib fails)
    };
    static const cls classes[] = {
        {"stored (level 0), 1 MB", 0, 0, Z_DEFAULT_STRATEGY, 1 << 20, 8, 0},
        {"fixed codes, text 1 MB", 0, 6, Z_FIXED, 1 << 20, 8, 0},
        {"dynamic, text 1 MB", 0, 6, Z_DEFAULT_STRATEGY, 1 << 20, 8, 0},
        {"dynamic, text 4 KB", 0, 6, Z_DEFAULT_STRATEGY, 4096, 2000, 0},
        {"dynamic, text 600 B", 0, 6, Z_DEFAULT_STRATEGY, 600, 10000, 0},
        {"fixed codes, text 300 B", 0, 6, Z_FIXED, 300, 10000, 0},
        {"literals only (Huffman), 1 MB", 0, 6, Z_HUFFMAN_ONLY, 1 << 20, 8, 0},
        {"literals, 20 letters, 1 MB", 4, 6, Z_DEFAULT_STRATEGY, 1 << 20, 8, 0},
        {"long runs (RLE), 1 MB", 3, 6, Z_RLE, 1 << 20, 8, 0},
        {"zeros, 4 MB", 2, 6, Z_DEFAULT_STRATEGY, 4 << 20, 4, 0},
        {"incompressible, 1 MB", 1, 6, Z_DEFAULT_STRATEGY, 1 << 20, 8, 0},
        {"invalid part-way, text 64 KB", 0, 6, Z_DEFAULT_STRATEGY, 64 << 10, 200, 1},
        {"cut short, text 64 KB", 0, 6, Z_DEFAULT_STRATEGY, 64 << 10, 50, 2},
    };
    std::vector<stream_set> sets;
    for (const cls& c : classes) {
        stream_set s;
        s.name = c.name;
        for (int i = 0; i < c.count; ++i) {
            const uint32_t seed = static_cast<uint32_t>(i + 1);
            bytes raw = c.kind == 0   ? make_text(c.size, seed)
                        : c.kind == 1 ? make_random(c.size, seed, 256)
                        : c.kind == 2 ? bytes(c.size, 0)
                        : c.kind == 3 ? make_runs(c.size, seed)
                                      : make_random(c.size, seed, 20);
            bytes z = zlib_compress(raw, c.level, c.strategy);
            const uint64_t cap = std::max<uint64_t>(content_cap(z), raw.size());
            if (c.damage == 1) {
                z = zlib_compress_invalid(raw);
            } else if (c.damage == 2) {
                z.resize(z.size() / 2);
            }
            set_add(&s, std::move(z), cap);
        }
        sets.push_back(std::move(s));
    }
    return sets;
}

} // namespace

int main(int argc, char** argv)
{
    bool synthetic = false;
    const char* join = nullptr;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-n") && i + 1 < argc) {
            g_runs = std::max(0, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--synthetic")) {
            synthetic = true;
        } else if (!std::strcmp(argv[i], "--join") && i + 1 < argc) {
            join = argv[++i];
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: inflate_bench [-n RUNS] [--synthetic] [--join NAME] "
                                 "[FILE.pdf ...]\n");
            return 2;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty() && !synthetic)
        synthetic = true;
    print_header();
    int rc = 0;
    stream_set joined;
    joined.name = join ? join : "";
    for (const char* f : files) {
        stream_set one;
        const char* base = std::strrchr(f, '/');
        one.name = base ? base + 1 : f;
        if (!load_pdf(f, join ? &joined : &one)) {
            rc = 1;
            continue;
        }
        if (!join)
            report(one);
    }
    if (join)
        report(joined);
    if (synthetic)
        for (const stream_set& s : synthetic_sets())
            report(s);
    if (g_mismatches) {
        std::printf("%d differences from zlib\n", g_mismatches);
        rc = 1;
    }
    return rc;
}
