// Output rate of the library's inflate against zlib's: every /FlateDecode
// stream of the PDF files given is decoded by
//   zlib          inflate_decompress_zlib, zlib's inflate set up for each
//                 stream, as the library decoded before it had its own
//   zlib reset    zlib's inflate on one z_stream reset between streams, the
//                 best that zlib itself can do
//   ours          inflate_decompress
//   ours append   inflate_append onto a buf that is reused
// and the rate of each is printed in MB/s of output (10^6 bytes), the best
// of several runs in which the four take turns.  Each stream is given the
// room that the content stream reader gives (20 times its size plus 4 KiB;
// a generated stream at least its output), the same for every decoder.
// --synthetic adds classes of generated streams (stored, fixed and dynamic
// codes, long runs, incompressible data, small streams).  Every stream's
// output is compared with zlib's first; a difference is reported and makes
// the exit status 1.
//
// Not a test: nothing here fails on a slow machine.
//   inflate_bench [-n RUNS] [--synthetic] [FILE.pdf ...]
#include <zlib.h>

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
};

// The room the content stream reader gives a stream: 20 times its size
// plus 4 KiB.
uint64_t content_cap(const bytes& z)
{
    return std::min<uint64_t>(z.size() * 20 + 4096, max_decoded);
}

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

// Adds a stream when zlib decodes it with cap bytes of room.
void set_add(stream_set* s, bytes z, uint64_t cap)
{
    bytes out(cap);
    uint64_t got = 0;
    if (inflate_decompress_zlib(z.data(), z.size(), out.data(), cap, &got) != 0)
        return;
    s->total_in += z.size();
    s->total_out += got;
    s->max_cap = std::max(s->max_cap, cap);
    s->cap.push_back(cap);
    s->out_size.push_back(got);
    s->streams.push_back(std::move(z));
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

// Checks every stream's result and bytes against zlib's, through both of
// our entry points.
void compare(const stream_set& s)
{
    bytes want(s.max_cap), got(s.max_cap);
    buf_owner app;
    for (size_t i = 0; i < s.streams.size(); ++i) {
        const bytes& z = s.streams[i];
        const uint64_t cap = s.cap[i];
        uint64_t nw = 0, ng = 0;
        int rw = inflate_decompress_zlib(z.data(), z.size(), want.data(), cap, &nw);
        int rg = inflate_decompress(z.data(), z.size(), got.data(), cap, &ng);
        app.b.len = 0;
        int ra = inflate_append(z.data(), z.size(), &app.b, cap);
        if (rw != rg || nw != ng || std::memcmp(want.data(), got.data(), nw) != 0 || ra != rw ||
            app.b.len != (rw == 0 ? nw : 0) || (nw && std::memcmp(want.data(), app.b.data, nw))) {
            std::printf("  %s: stream %zu differs from zlib's result\n", s.name.c_str(), i);
            ++g_mismatches;
        }
    }
}

void report(const stream_set& s)
{
    if (s.streams.empty()) {
        std::printf("%-34s no streams\n", s.name.c_str());
        return;
    }
    compare(s);
    bytes dst(s.max_cap);
    buf_owner b;
    // The four decoders take turns within each run, each run lasting about
    // 0.2 s, and each keeps its best: load from other programs then hits
    // them all alike.
    auto run = [&](int m, int reps) {
        switch (m) {
        case 0:
            return pass_time(s, [&] { return run_zlib(s, dst.data()); }, reps);
        case 1:
            return pass_time(s, [&] { return run_zlib_reset(s, dst.data()); }, reps);
        case 2:
            return pass_time(s, [&] { return run_ours(s, dst.data()); }, reps);
        default:
            return pass_time(s, [&] { return run_append(s, &b.b); }, reps);
        }
    };
    double best[4];
    int reps[4];
    for (int m = 0; m < 4; ++m) {
        best[m] = run(m, 1);
        reps[m] = best[m] < 0.2 ? static_cast<int>(0.2 / std::max(best[m], 1e-6)) + 1 : 1;
    }
    for (int r = 0; r < g_runs; ++r)
        for (int m = 0; m < 4; ++m)
            best[m] = std::min(best[m], run(m, reps[m]));
    double mbs[4];
    for (int m = 0; m < 4; ++m)
        mbs[m] = static_cast<double>(s.total_out) / best[m] / 1e6;
    std::printf("%-34s %7zu %9.2f %8.0f %8.0f %8.0f %8.0f %6.2fx %6.2fx\n", s.name.c_str(),
                s.streams.size(), static_cast<double>(s.total_out) / 1e6, mbs[0], mbs[1], mbs[2],
                mbs[3], mbs[2] / mbs[0], mbs[2] / mbs[1]);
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
    };
    static const cls classes[] = {
        {"stored (level 0), 1 MB", 0, 0, Z_DEFAULT_STRATEGY, 1 << 20, 8},
        {"fixed codes, text 1 MB", 0, 6, Z_FIXED, 1 << 20, 8},
        {"dynamic, text 1 MB", 0, 6, Z_DEFAULT_STRATEGY, 1 << 20, 8},
        {"dynamic, text 4 KB", 0, 6, Z_DEFAULT_STRATEGY, 4096, 2000},
        {"dynamic, text 600 B", 0, 6, Z_DEFAULT_STRATEGY, 600, 10000},
        {"fixed codes, text 300 B", 0, 6, Z_FIXED, 300, 10000},
        {"literals only (Huffman), 1 MB", 0, 6, Z_HUFFMAN_ONLY, 1 << 20, 8},
        {"literals, 20 letters, 1 MB", 4, 6, Z_DEFAULT_STRATEGY, 1 << 20, 8},
        {"long runs (RLE), 1 MB", 3, 6, Z_RLE, 1 << 20, 8},
        {"zeros, 4 MB", 2, 6, Z_DEFAULT_STRATEGY, 4 << 20, 4},
        {"incompressible, 1 MB", 1, 6, Z_DEFAULT_STRATEGY, 1 << 20, 8},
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
            set_add(&s, std::move(z), cap);
        }
        sets.push_back(std::move(s));
    }
    return sets;
}

}  // namespace

int main(int argc, char** argv)
{
    bool synthetic = false;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-n") && i + 1 < argc) {
            g_runs = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--synthetic")) {
            synthetic = true;
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: inflate_bench [-n RUNS] [--synthetic] [FILE.pdf ...]\n");
            return 2;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty() && !synthetic)
        synthetic = true;
    std::printf("%-34s %7s %9s %8s %8s %8s %8s %7s %7s\n", "streams (MB/s of output)", "count",
                "MB out", "zlib", "zlib rst", "ours", "append", "/zlib", "/reset");
    int rc = 0;
    for (const char* f : files) {
        stream_set s;
        const char* base = std::strrchr(f, '/');
        s.name = base ? base + 1 : f;
        if (!load_pdf(f, &s)) {
            rc = 1;
            continue;
        }
        report(s);
    }
    if (synthetic)
        for (const stream_set& s : synthetic_sets())
            report(s);
    if (g_mismatches) {
        std::printf("%d differences from zlib\n", g_mismatches);
        rc = 1;
    }
    return rc;
}
