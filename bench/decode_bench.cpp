// Throughput of the stream decoders: each decoder runs over generated data,
// encoded here with simple encoders of our own, until it has produced about
// 100 MB, and the output rate is printed in MB/s (10^6 bytes).  Flate is
// timed three ways: inflate_decompress into a fixed buffer (the old content
// stream path), inflate_to_buf, and decode_stream on "/Filter /FlateDecode".
//
// Not a test: nothing here fails on a slow machine.  An argument runs only
// the lines whose name contains it: `decode_bench LZW`.  Build with the
// decode_bench CMake target, or by hand against a build of the library:
//   g++ -std=c++20 -O2 -Isrc bench/decode_bench.cpp build/libvellix_internal.a -lz
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "reader/view.h"
#include "ref/zlib_ref.h"
#include "support/buf.h"

using namespace vellix;

namespace {

using bytes = std::vector<uint8_t>;

constexpr double target_output = 100e6;

// Only the lines whose name contains this run (argv[1]; all when absent).
const char* g_only = "";

// ---- data ----

// Page content text: text objects, paths and numbers, as PDF producers write.
bytes make_text(size_t n)
{
    std::mt19937 rng(1);
    static const char* words[] = {"the",  "of",       "and",    "vellix",  "page",  "stream",
                                  "form", "resource", "letter", "invoice", "total", "amount"};
    std::string s;
    while (s.size() < n) {
        s += "BT /F" + std::to_string(rng() % 3 + 1) + " " + std::to_string(8 + rng() % 6) +
             " Tf " + std::to_string(rng() % 500) + "." + std::to_string(rng() % 100) + " " +
             std::to_string(rng() % 800) + " Td (";
        for (int w = 0, k = 2 + rng() % 8; w < k; ++w)
            s += std::string(words[rng() % 12]) + " ";
        s += ") Tj ET\n";
        if (rng() % 4 == 0)
            s += std::to_string(rng() % 600) + " " + std::to_string(rng() % 800) + " " +
                 std::to_string(rng() % 100) + " " + std::to_string(rng() % 100) + " re f\n";
    }
    s.resize(n);
    return bytes(s.begin(), s.end());
}

// An image of w x h pixels with `comps` 8-bit samples: smooth gradients with
// a little noise, the kind of data predictors are used for.
bytes make_image(int64_t w, int64_t h, int comps)
{
    std::mt19937 rng(2);
    bytes b(static_cast<size_t>(w * h * comps));
    size_t i = 0;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            for (int c = 0; c < comps; ++c)
                b[i++] = static_cast<uint8_t>((x * (c + 1) + y * 2 + (rng() % 5)) / 3);
    return b;
}

// Flat colour areas with sharp edges, as in charts and simple graphics.
bytes make_graphics(int64_t w, int64_t h)
{
    std::mt19937 rng(4);
    bytes b(static_cast<size_t>(w * h * 3));
    size_t i = 0;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            int64_t cell = (x / 97) * 7 + (y / 61) * 13;
            b[i++] = static_cast<uint8_t>(cell * 37);
            b[i++] = static_cast<uint8_t>(cell * 91 + ((x + y) % 150 == 0 ? 255 : 0));
            b[i++] = static_cast<uint8_t>(cell * 53);
        }
    return b;
}

// Bytes with runs: what RunLength is chosen for (masks, simple graphics).
bytes make_runs(size_t n)
{
    std::mt19937 rng(3);
    bytes b;
    while (b.size() < n) {
        if (rng() % 3 == 0) {
            for (int k = 0, m = 1 + rng() % 40; k < m; ++k)
                b.push_back(static_cast<uint8_t>(rng()));
        } else {
            b.insert(b.end(), 1 + rng() % 200, static_cast<uint8_t>(rng() % 4));
        }
    }
    b.resize(n);
    return b;
}

// ---- encoders ----

bytes enc_hex(const bytes& in)
{
    static const char* digits = "0123456789ABCDEF";
    bytes o;
    o.reserve(in.size() * 2 + in.size() / 32 + 2);
    for (size_t i = 0; i < in.size(); ++i) {
        o.push_back(static_cast<uint8_t>(digits[in[i] >> 4]));
        o.push_back(static_cast<uint8_t>(digits[in[i] & 15]));
        if (i % 32 == 31)
            o.push_back('\n');
    }
    o.push_back('>');
    return o;
}

bytes enc_a85(const bytes& in)
{
    bytes o;
    size_t col = 0;
    auto put = [&](uint8_t c) {
        o.push_back(c);
        if (++col == 72) {
            o.push_back('\n');
            col = 0;
        }
    };
    for (size_t i = 0; i < in.size(); i += 4) {
        size_t k = in.size() - i < 4 ? in.size() - i : 4;
        uint32_t w = 0;
        for (size_t j = 0; j < 4; ++j)
            w = w << 8 | (j < k ? in[i + j] : 0);
        if (w == 0 && k == 4) {
            put('z');
            continue;
        }
        char d[5];
        for (int j = 4; j >= 0; --j) {
            d[j] = static_cast<char>('!' + w % 85);
            w /= 85;
        }
        for (size_t j = 0; j < k + 1; ++j)
            put(static_cast<uint8_t>(d[j]));
    }
    o.push_back('~');
    o.push_back('>');
    return o;
}

// LZW with EarlyChange 1: a clear code first and whenever the table fills.
bytes enc_lzw(const bytes& in)
{
    std::vector<uint16_t> next(4096 * 256, 0); // [code][byte] -> code, 0 = none
    bytes o;
    uint64_t acc = 0;
    int nbits = 0, width = 9, free_code = 258;
    auto emit = [&](int code) {
        acc = acc << width | static_cast<uint64_t>(code);
        nbits += width;
        while (nbits >= 8) {
            nbits -= 8;
            o.push_back(static_cast<uint8_t>(acc >> nbits));
        }
    };
    emit(256);
    int cur = -1;
    for (uint8_t c : in) {
        if (cur < 0) {
            cur = c;
            continue;
        }
        uint16_t nx = next[static_cast<size_t>(cur) * 256 + c];
        if (nx) {
            cur = nx;
            continue;
        }
        emit(cur);
        next[static_cast<size_t>(cur) * 256 + c] = static_cast<uint16_t>(free_code++);
        // the code after the creation of entry 511 is the first of 10 bits
        if (free_code >= (1 << width) && width < 12)
            ++width;
        if (free_code >= 4094) {
            emit(256);
            std::fill(next.begin(), next.end(), 0);
            free_code = 258;
            width = 9;
        }
        cur = c;
    }
    if (cur >= 0)
        emit(cur);
    emit(257);
    if (nbits > 0)
        o.push_back(static_cast<uint8_t>(acc << (8 - nbits)));
    return o;
}

bytes enc_rl(const bytes& in)
{
    bytes o;
    size_t i = 0, n = in.size();
    while (i < n) {
        size_t r = 1;
        while (i + r < n && r < 128 && in[i + r] == in[i])
            ++r;
        if (r >= 2) {
            o.push_back(static_cast<uint8_t>(257 - r));
            o.push_back(in[i]);
            i += r;
            continue;
        }
        size_t s = i;
        while (i < n && i - s < 128 && !(i + 1 < n && in[i + 1] == in[i]))
            ++i;
        if (i == s)
            ++i;
        o.push_back(static_cast<uint8_t>(i - s - 1));
        o.insert(o.end(), in.begin() + static_cast<long>(s), in.begin() + static_cast<long>(i));
    }
    o.push_back(128);
    return o;
}

bytes enc_flate(const bytes& in)
{
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    bytes o(n);
    compress2(o.data(), &n, in.data(), static_cast<uLong>(in.size()), 6);
    o.resize(n);
    return o;
}

// PNG rows of filter `type` (5: the type cycles per row).
bytes enc_png(const bytes& in, int64_t row, int64_t bpp, int type)
{
    bytes o;
    o.reserve(in.size() + in.size() / static_cast<size_t>(row) + 1);
    for (int64_t r = 0; r * row < static_cast<int64_t>(in.size()); ++r) {
        int t = type == 5 ? static_cast<int>(r % 5) : type;
        const uint8_t* cur = in.data() + r * row;
        const uint8_t* up = r ? cur - row : nullptr;
        o.push_back(static_cast<uint8_t>(t));
        for (int64_t j = 0; j < row; ++j) {
            int a = j >= bpp ? cur[j - bpp] : 0, b = up ? up[j] : 0;
            int c = (j >= bpp && up) ? up[j - bpp] : 0, p = 0;
            if (t == 1) {
                p = a;
            } else if (t == 2) {
                p = b;
            } else if (t == 3) {
                p = (a + b) / 2;
            } else if (t == 4) {
                int pp = a + b - c, pa = std::abs(pp - a), pb = std::abs(pp - b),
                    pc = std::abs(pp - c);
                p = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            }
            o.push_back(static_cast<uint8_t>(cur[j] - p));
        }
    }
    return o;
}

// TIFF predictor 2 over rows of `columns` pixels of `colors` samples of bpc
// bits (bpc 1, 2, 4 or 8; 16 is done bytewise as two 8-bit halves would be
// wrong, so it is not offered here).
bytes enc_tiff(const bytes& in, int64_t colors, int64_t bpc, int64_t columns)
{
    const int64_t row = (colors * bpc * columns + 7) / 8;
    bytes o(in.size());
    const unsigned mask = (1u << bpc) - 1;
    auto get = [&](const uint8_t* r, int64_t s) {
        int64_t b = s * bpc;
        return (r[b >> 3] >> (8 - bpc - (b & 7))) & mask;
    };
    for (int64_t r = 0; (r + 1) * row <= static_cast<int64_t>(in.size()); ++r) {
        const uint8_t* src = in.data() + r * row;
        uint8_t* dst = o.data() + r * row;
        std::memset(dst, 0, static_cast<size_t>(row));
        for (int64_t s = 0; s < colors * columns; ++s) {
            unsigned v = get(src, s);
            if (s >= colors)
                v = (v - get(src, s - colors)) & mask;
            int64_t b = s * bpc;
            dst[b >> 3] = static_cast<uint8_t>(dst[b >> 3] | v << (8 - bpc - (b & 7)));
        }
    }
    return o;
}

// ---- timing ----

double now()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Runs fn (which returns the bytes it produced, or 0 on failure) until about
// target_output bytes came out, in five rounds; prints and returns the MB/s
// of the best round, the machine being shared.
template <class F> double timed(const char* name, size_t in_size, F fn)
{
    if (!std::strstr(name, g_only))
        return 0;
    uint64_t first = fn(); // warm-up, and the size check
    if (first == 0) {
        std::printf("%-44s FAILED\n", name);
        return 0;
    }
    constexpr int rounds = 5;
    int reps = static_cast<int>(target_output / rounds / static_cast<double>(first)) + 1;
    double best = 0;
    for (int r = 0; r < rounds; ++r) {
        double t0 = now();
        uint64_t total = 0;
        for (int i = 0; i < reps; ++i)
            total += fn();
        double rate = static_cast<double>(total) / (now() - t0) / 1e6;
        if (rate > best)
            best = rate;
    }
    std::printf("%-44s %8.0f MB/s   (%zu -> %llu bytes)\n", name, best, in_size,
                static_cast<unsigned long long>(first));
    return best;
}

// Times one decoder over `enc`, checking once that it gives `plain`.
template <class F> void bench_decoder(const char* name, const bytes& enc, const bytes& plain, F dec)
{
    if (!std::strstr(name, g_only))
        return;
    buf_owner o;
    auto run = [&]() -> uint64_t {
        o.b.len = 0;
        int rc = dec(enc.data(), static_cast<int64_t>(enc.size()), &o.b);
        return rc == dec_ok ? o.b.len : 0;
    };
    if (run() != plain.size() || std::memcmp(o.b.data, plain.data(), plain.size()) != 0) {
        std::printf("%-44s WRONG OUTPUT\n", name);
        return;
    }
    timed(name, enc.size(), run);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        g_only = argv[1];
    const bytes text = make_text(16 << 20);
    const bytes runs = make_runs(16 << 20);
    const int64_t w = 2000, h = 2800; // 16.8 MB of RGB
    const bytes rgb = make_image(w, h, 3);
    const bytes gray = make_image(w * 3, h, 1);
    const bytes chart = make_graphics(w, h);

    std::printf("decoder                                      output rate\n");
    bench_decoder("ASCIIHexDecode (text)", enc_hex(text), text,
                  [](auto s, auto n, buf* o) { return asciihex_decode(s, n, o, max_decoded); });
    bench_decoder("ASCII85Decode (text, 72-column lines)", enc_a85(text), text,
                  [](auto s, auto n, buf* o) { return ascii85_decode(s, n, o, max_decoded); });
    bench_decoder("ASCII85Decode (runs, with z groups)", enc_a85(runs), runs,
                  [](auto s, auto n, buf* o) { return ascii85_decode(s, n, o, max_decoded); });
    bench_decoder("LZWDecode (text)", enc_lzw(text), text,
                  [](auto s, auto n, buf* o) { return lzw_decode(s, n, 1, o, max_decoded); });
    bench_decoder("LZWDecode (graphics image)", enc_lzw(chart), chart,
                  [](auto s, auto n, buf* o) { return lzw_decode(s, n, 1, o, max_decoded); });
    bench_decoder("LZWDecode (noisy photo: LZW expands it)", enc_lzw(rgb), rgb,
                  [](auto s, auto n, buf* o) { return lzw_decode(s, n, 1, o, max_decoded); });
    bench_decoder("RunLengthDecode (runs)", enc_rl(runs), runs,
                  [](auto s, auto n, buf* o) { return runlength_decode(s, n, o, max_decoded); });
    bench_decoder("RunLengthDecode (text: short literals)", enc_rl(text), text,
                  [](auto s, auto n, buf* o) { return runlength_decode(s, n, o, max_decoded); });

    struct pred_bench {
        const char* name;
        int64_t predictor, colors, bpc, columns;
        int png_type; // for PNG: 0..4, 5 = cycling
        const bytes* img;
    };
    const pred_bench preds[] = {
        {"PNG None (RGB 8)", 12, 3, 8, w, 0, &rgb},
        {"PNG Sub (RGB 8)", 12, 3, 8, w, 1, &rgb},
        {"PNG Up (RGB 8)", 12, 3, 8, w, 2, &rgb},
        {"PNG Average (RGB 8)", 12, 3, 8, w, 3, &rgb},
        {"PNG Paeth (RGB 8)", 12, 3, 8, w, 4, &rgb},
        {"PNG Paeth (gray 8)", 12, 1, 8, w * 3, 4, &gray},
        {"PNG mixed rows (RGB 8)", 15, 3, 8, w, 5, &rgb},
        {"TIFF 2 (gray 8)", 2, 1, 8, w * 3, 0, &gray},
        {"TIFF 2 (RGB 8)", 2, 3, 8, w, 0, &rgb},
        {"TIFF 2 (RGB 16)", 2, 3, 16, w / 2, 0, &rgb},
        {"TIFF 2 (gray 1)", 2, 1, 1, w * 24, 0, &gray},
        {"TIFF 2 (gray 4)", 2, 1, 4, w * 6, 0, &gray},
        {"TIFF 2 (CMYK 2: 8-bit pixels)", 2, 4, 2, w * 3, 0, &gray},
        {"TIFF 2 (RGB 2: 6-bit pixels)", 2, 3, 2, w * 4, 0, &rgb},
        {"TIFF 2 (RGB 4: 12-bit pixels)", 2, 3, 4, w * 2, 0, &rgb},
    };
    for (const pred_bench& p : preds) {
        predictor_parms pp;
        pp.predictor = p.predictor;
        pp.colors = p.colors;
        pp.bpc = p.bpc;
        pp.columns = p.columns;
        const int64_t row = (p.colors * p.bpc * p.columns + 7) / 8;
        bytes enc;
        if (p.predictor >= 10) {
            enc = enc_png(*p.img, row, (p.colors * p.bpc + 7) / 8, p.png_type);
        } else if (p.bpc == 16) {
            // 16-bit differences: big-endian sample pairs
            enc = *p.img;
            for (int64_t r = 0; r < static_cast<int64_t>(enc.size()) / row; ++r)
                for (int64_t j = row - 2; j >= 2 * p.colors; j -= 2) {
                    uint8_t* q = enc.data() + r * row + j;
                    const uint8_t* l = p.img->data() + r * row + j - 2 * p.colors;
                    const uint8_t* s = p.img->data() + r * row + j;
                    unsigned v = ((s[0] << 8 | s[1]) - (l[0] << 8 | l[1])) & 0xffffu;
                    q[0] = static_cast<uint8_t>(v >> 8);
                    q[1] = static_cast<uint8_t>(v);
                }
        } else {
            enc = enc_tiff(*p.img, p.colors, p.bpc, p.columns);
        }
        std::string name = std::string("Predictor ") + p.name;
        bench_decoder(name.c_str(), enc, *p.img, [&pp](auto s, auto n, buf* o) {
            return predictor_decode(s, n, &pp, o, max_decoded);
        });
    }

    // Flate: the fixed buffer of the old path against the growing one.
    std::printf("\nFlate                                        output rate\n");
    for (const bytes* plain : {&text, &rgb}) {
        const bytes z = enc_flate(*plain);
        const char* what = plain == &text ? "text" : "image";
        // The old content stream path: a fresh block of 20 times the input
        // plus 4 KiB, inflated into once.
        std::string n1 = std::string("inflate_decompress, fresh 20x block (") + what + ")";
        timed(n1.c_str(), z.size(), [&]() -> uint64_t {
            uint64_t got = 0, cap = z.size() * 20 + 4096;
            heap_ptr<uint8_t> block(static_cast<uint8_t*>(std::malloc(cap)));
            return inflate_decompress(z.data(), z.size(), block.get(), cap, &got) == 0 ? got : 0;
        });
        // Both again into memory that is already mapped: zlib alone.
        std::vector<uint8_t> fixed(z.size() * 20 + 4096);
        std::string n4 = std::string("inflate_decompress, reused block (") + what + ")";
        timed(n4.c_str(), z.size(), [&]() -> uint64_t {
            uint64_t got = 0;
            return inflate_decompress(z.data(), z.size(), fixed.data(), fixed.size(), &got) == 0
                       ? got
                       : 0;
        });
        buf_owner reused;
        std::string n5 = std::string("inflate_to_buf, reused buffer (") + what + ")";
        timed(n5.c_str(), z.size(), [&]() -> uint64_t {
            reused.b.len = 0;
            return inflate_to_buf(z.data(), static_cast<int64_t>(z.size()), &reused.b,
                                  max_decoded) == dec_ok
                       ? reused.b.len
                       : 0;
        });
        std::string n2 = std::string("inflate_to_buf, fresh buffer (") + what + ")";
        timed(n2.c_str(), z.size(), [&]() -> uint64_t {
            buf_owner o;
            return inflate_to_buf(z.data(), static_cast<int64_t>(z.size()), &o.b, max_decoded) ==
                           dec_ok
                       ? o.b.len
                       : 0;
        });
        const char* dict = "<< /Filter /FlateDecode /Length 0 >>";
        std::string n3 = std::string("decode_stream /FlateDecode, fresh buffer (") + what + ")";
        timed(n3.c_str(), z.size(), [&]() -> uint64_t {
            buf_owner o;
            int rc = decode_stream(nullptr, reinterpret_cast<const uint8_t*>(dict),
                                  static_cast<int64_t>(std::strlen(dict)), z.data(),
                                  static_cast<int64_t>(z.size()), &o.b, max_decoded);
            return rc == dec_ok ? o.b.len : 0;
        });
    }
    {
        // Flate with a PNG predictor through the chain: two stages.
        const int64_t row = 3 * w;
        const bytes z = enc_flate(enc_png(rgb, row, 3, 4));
        const std::string dict = "<< /Filter /FlateDecode /DecodeParms << /Predictor 12 /Colors 3 "
                                 "/Columns " +
                                 std::to_string(w) + " >> >>";
        timed("decode_stream Flate + PNG Paeth (image)", z.size(), [&]() -> uint64_t {
            buf_owner o;
            int rc = decode_stream(nullptr, reinterpret_cast<const uint8_t*>(dict.data()),
                                  static_cast<int64_t>(dict.size()), z.data(),
                                  static_cast<int64_t>(z.size()), &o.b, max_decoded);
            return rc == dec_ok && o.b.len == rgb.size() ? o.b.len : 0;
        });
    }
    return 0;
}
