// Image stamps: PNG and JPEG files made at test time with libpng and libjpeg,
// turned into PDF objects, put in a small PDF file and judged by qpdf,
// pdftoppm and mutool.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "decode/decode.h"
#include "import/image.h"
#include "job/place.h"
#include "render.h"
#include "testutil.h"

using namespace vellix;

namespace
{

// ---- fixtures ----

struct rgba {
    uint8_t r, g, b, a;
};

// What a PNG fixture is made of: an 8 x 8 pattern and the way it is stored.
struct png_recipe {
    const char* name;
    int color_type; // PNG_COLOR_TYPE_*
    int depth;      // bits per sample
    int interlace;  // PNG_INTERLACE_NONE or ADAM7
    int trns;       // 1: a tRNS chunk (palette alphas, or the colour key of alpha-0 pixels)
    std::function<rgba(int x, int y)> pixel; // the picture, as 8-bit RGBA
};

constexpr int fx = 8; // fixture width and height in pixels

void png_to_string(png_structp png, png_bytep data, png_size_t n)
{
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

void png_flush_none(png_structp) {}

// Writes the PNG file of recipe.  Palette entries are the picture's colours in
// the order first seen; a colour key is the colour of the first pixel with
// alpha 0 (such pixels must share it).
std::string make_png(const png_recipe& recipe, const std::string& icc = "", double gamma = 0)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return "";
    }
    png_set_write_fn(png, &out, png_to_string, png_flush_none);
    png_set_IHDR(png, info, fx, fx, recipe.depth, recipe.color_type, recipe.interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<rgba> pal;
    std::vector<std::vector<uint8_t>> rows(fx);
    const int ch = recipe.color_type == PNG_COLOR_TYPE_RGBA         ? 4
                   : recipe.color_type == PNG_COLOR_TYPE_RGB        ? 3
                   : recipe.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                    : 1;
    bool have_key = false;
    png_color_16 key{};
    for (int y = 0; y < fx; ++y) {
        std::vector<uint16_t> samples;
        for (int x = 0; x < fx; ++x) {
            const rgba p = recipe.pixel(x, y);
            if (recipe.color_type == PNG_COLOR_TYPE_PALETTE) {
                size_t i = 0;
                while (i < pal.size() && memcmp(&pal[i], &p, sizeof p) != 0)
                    ++i;
                if (i == pal.size())
                    pal.push_back(p);
                samples.push_back(static_cast<uint16_t>(i));
                continue;
            }
            const int maxv = (1 << recipe.depth) - 1;
            auto scale = [&](uint8_t v) { return static_cast<uint16_t>(v * maxv / 255); };
            if (p.a == 0 && recipe.trns && !have_key) {
                have_key = true;
                key.red = scale(p.r);
                key.green = scale(p.g);
                key.blue = scale(p.b);
                key.gray = scale(p.r);
            }
            if (ch >= 3) {
                samples.push_back(scale(p.r));
                samples.push_back(scale(p.g));
                samples.push_back(scale(p.b));
            } else {
                samples.push_back(scale(p.r));
            }
            if (ch == 2 || ch == 4)
                samples.push_back(scale(p.a));
        }
        // pack the samples at the depth, big-endian
        std::vector<uint8_t>& row = rows[y];
        if (recipe.depth >= 8) {
            for (uint16_t s : samples) {
                if (recipe.depth == 16)
                    row.push_back(static_cast<uint8_t>(s >> 8));
                row.push_back(static_cast<uint8_t>(s & 0xff));
            }
        } else {
            row.assign((samples.size() * recipe.depth + 7) / 8, 0);
            for (size_t i = 0; i < samples.size(); ++i)
                row[i * recipe.depth / 8] |=
                    static_cast<uint8_t>(samples[i] << (8 - recipe.depth - (i * recipe.depth) % 8));
        }
    }
    if (recipe.color_type == PNG_COLOR_TYPE_PALETTE) {
        std::vector<png_color> colors;
        std::vector<png_byte> alphas;
        for (const rgba& p : pal) {
            colors.push_back(png_color{p.r, p.g, p.b});
            alphas.push_back(p.a);
        }
        png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
        if (recipe.trns)
            png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
    } else if (recipe.trns && have_key) {
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_set_pHYs(png, info, 11811, 11811, PNG_RESOLUTION_METER); // 300 dpi
    if (!icc.empty())
        png_set_iCCP(png, info, "profile", PNG_COMPRESSION_TYPE_BASE,
                     reinterpret_cast<png_const_bytep>(icc.data()),
                     static_cast<png_uint_32>(icc.size()));
    if (gamma > 0)
        png_set_gAMA(png, info, gamma);
    png_write_info(png, info);
    std::vector<png_bytep> ptrs;
    for (auto& r : rows)
        ptrs.push_back(r.data());
    png_write_image(png, ptrs.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A JPEG file of w x h pixels whose sample k at x, y (from the top left) is
// sample(x, y, k); cmyk_adobe: a 4-component file written the way Adobe's
// programs do it, with the APP14 marker (the samples given as stored).
std::string encode_jpeg(int components, bool cmyk_adobe, int w, int h,
                        const std::function<uint8_t(int, int, int)>& sample)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    if (components == 4) {
        jpeg_set_colorspace(&c, JCS_CMYK);
        c.write_Adobe_marker = cmyk_adobe ? TRUE : FALSE;
    }
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(w * components));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < components; ++k)
                row[static_cast<size_t>(x * components + k)] = sample(x, y, k);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<char*>(mem), size);
    free(mem);
    return out;
}

// A JPEG file of a picture of four quadrants, each a colour of `components`
// samples; cmyk_adobe: Adobe's APP14 marker and inverted samples.
std::string make_jpeg(int components, const uint8_t quad[4][4], bool cmyk_adobe, int w = 16,
                      int h = 16)
{
    return encode_jpeg(components, cmyk_adobe, w, h, [&](int x, int y, int k) {
        const uint8_t v = quad[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)][k];
        return cmyk_adobe ? static_cast<uint8_t>(255 - v) : v;
    });
}

// The JPEG file with an APP1 segment after its SOI marker: "Exif\0\0" and a
// TIFF directory holding the orientation tag, in big-endian (MM) or
// little-endian (II) order.
std::string with_exif(const std::string& jpeg, int orientation, bool big_endian)
{
    const char o = static_cast<char>(orientation);
    const std::string tiff =
        big_endian ? std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19) + o +
                         std::string("\0\0\0\0\0\0", 6)
                   : std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18) + o +
                         std::string("\0\0\0\0\0\0\0", 7);
    const std::string data = std::string("Exif\0\0", 6) + tiff;
    const size_t len = data.size() + 2;
    std::string seg = "\xff\xe1";
    seg += static_cast<char>(len >> 8);
    seg += static_cast<char>(len & 255);
    return jpeg.substr(0, 2) + seg + data + jpeg.substr(2);
}

std::string text_of(const buf& b)
{
    return std::string(reinterpret_cast<const char*>(b.data), b.len);
}

// A one-page PDF file w x h points with a blue background and the image
// drawn over all of it; the image's records are objects 5 and 6.
std::string pdf_with_image(const image_stamp& im, int w, int h)
{
    const std::string W = std::to_string(w), H = std::to_string(h);
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + W + " " + H +
            "] /Resources << /XObject << /Im 5 0 R >> >> /Contents 4 0 R >>",
        vt::stream_obj("", "0 0 1 rg 0 0 " + W + " " + H + " re f q " + W + " 0 0 " + H +
                               " 0 0 cm /Im Do Q")};
    for (int i = 0; i < im.count; ++i)
        objs.push_back(text_of(im.rec[i].dict) + "\nstream\n" + text_of(im.rec[i].data) +
                       "\nendstream");
    if (im.icc.dict.len > 0) {  // object 7
        if (im.count == 1)
            objs.push_back("null");
        objs.push_back(text_of(im.icc.dict) + "\nstream\n" + text_of(im.icc.data) +
                       "\nendstream");
    }
    return vt::make_pdf(objs);
}

// Renders page 1 of pdf with mutool at 72 dpi.
bool render_mutool(const std::string& pdf, const std::string& prefix, vt::image* im,
                   std::string* log)
{
    const std::string out = prefix + ".ppm";
    if (vt::run_cmd("mutool draw -q -r 72 -c rgb -o '" + out + "' '" + pdf + "' 1 2>&1", log) != 0)
        return false;
    return vt::ppm_read(vt::read_file(out), im);
}

// "" when every pixel of the picture, over blue, shows in both renderings
// (each image pixel 10 x 10 device pixels), else the first difference.
std::string check_render(const std::string& pdf, const std::string& prefix,
                         const std::function<rgba(int, int)>& pixel, int tol)
{
    std::string out;
    for (int r = 0; r < 2; ++r) {
        vt::image im;
        std::string log;
        const bool ok = r == 0 ? vt::render_page(pdf, 1, 72, prefix + "p", &im, &log)
                               : render_mutool(pdf, prefix + "m", &im, &log);
        if (!ok)
            return std::string(r == 0 ? "pdftoppm" : "mutool") + " failed: " + log;
        if (im.w != fx * 10 || im.h != fx * 10)
            return "rendering is " + std::to_string(im.w) + " x " + std::to_string(im.h);
        for (int y = 0; y < fx; ++y) {
            for (int x = 0; x < fx; ++x) {
                const rgba p = pixel(x, y);
                const int want[3] = {p.r * p.a / 255, p.g * p.a / 255,
                                     (p.b * p.a + 255 * (255 - p.a)) / 255};
                const uint8_t* got = vt::pixel(im, x * 10 + 5, y * 10 + 5);
                for (int k = 0; k < 3; ++k) {
                    if (std::abs(got[k] - want[k]) > tol) {
                        char m[160];
                        snprintf(m, sizeof m, "%s: pixel %d,%d is %d %d %d, not %d %d %d",
                                 r == 0 ? "pdftoppm" : "mutool", x, y, got[0], got[1], got[2],
                                 want[0], want[1], want[2]);
                        return m;
                    }
                }
            }
        }
    }
    return out;
}

// alpha by column: transparent, half, opaque, opaque...
uint8_t alpha_of(int x)
{
    return x < 2 ? 0 : x < 4 ? 128 : 255;
}

rgba colour_alpha(int x, int y)
{
    return rgba{static_cast<uint8_t>(x * 32), static_cast<uint8_t>(y * 32), 160, alpha_of(x)};
}

rgba grey_alpha(int x, int y)
{
    const uint8_t v = static_cast<uint8_t>((x + y) * 17);
    return rgba{v, v, v, alpha_of(x)};
}

rgba colour_opaque(int x, int y)
{
    return rgba{static_cast<uint8_t>(x * 32), static_cast<uint8_t>(255 - y * 32),
                static_cast<uint8_t>((x ^ y) * 32), 255};
}

// the colour key: alpha-0 pixels are all green
rgba colour_keyed(int x, int y)
{
    if ((x + y) % 3 == 0)
        return rgba{0, 255, 0, 0};
    return rgba{static_cast<uint8_t>(x * 32), 40, 200, 255};
}

rgba grey_keyed(int x, int y)
{
    if ((x * y) % 4 == 1)
        return rgba{85, 85, 85, 0};
    const uint8_t v = (x + y) % 2 ? 255 : 0;
    return rgba{v, v, v, 255};
}

rgba bilevel(int x, int y)
{
    const uint8_t v = (x + 2 * y) % 3 ? 255 : 0;
    return rgba{v, v, v, 255};
}

// four colours, one of them clear and one half clear
rgba palette_pixel(int x, int y)
{
    static const rgba pal[4] = {
        {255, 0, 0, 255}, {0, 0, 0, 0}, {255, 255, 0, 128}, {0, 128, 0, 255}};
    return pal[(x / 2 + y) % 4];
}

}  // namespace

// Every kind of PNG renders as its pixels over the page's blue: colour
// types, depths 1 to 16, interlacing, an alpha channel, a tRNS chunk.
TEST(image, png_kinds_render_over_the_page)
{
    if (!vt::have_tool("pdftoppm") || !vt::have_tool("mutool") || !vt::have_tool("qpdf"))
        GTEST_SKIP() << "pdftoppm, mutool or qpdf missing";
    struct png_case {
        png_recipe recipe;
        int smask; // 1: the image must have a soft mask
        int bits;  // its /BitsPerComponent
        int tol;   // rendering tolerance
    };
    const int none = PNG_INTERLACE_NONE, adam7 = PNG_INTERLACE_ADAM7;
    const png_case cases[] = {
        {{"rgba8", PNG_COLOR_TYPE_RGBA, 8, none, 0, colour_alpha}, 1, 8, 3},
        {{"rgba16", PNG_COLOR_TYPE_RGBA, 16, none, 0, colour_alpha}, 1, 16, 3},
        {{"rgba8 interlaced", PNG_COLOR_TYPE_RGBA, 8, adam7, 0, colour_alpha}, 1, 8, 3},
        {{"grey+alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, none, 0, grey_alpha}, 1, 8, 3},
        {{"grey+alpha16 interlaced", PNG_COLOR_TYPE_GRAY_ALPHA, 16, adam7, 0, grey_alpha},
         1,
         16,
         3},
        {{"rgb8", PNG_COLOR_TYPE_RGB, 8, none, 0, colour_opaque}, 0, 8, 2},
        {{"rgb16 interlaced", PNG_COLOR_TYPE_RGB, 16, adam7, 0, colour_opaque}, 0, 16, 2},
        {{"rgb8 tRNS", PNG_COLOR_TYPE_RGB, 8, none, 1, colour_keyed}, 1, 8, 2},
        {{"grey2 tRNS", PNG_COLOR_TYPE_GRAY, 2, none, 1, grey_keyed}, 1, 8, 2},
        {{"grey1", PNG_COLOR_TYPE_GRAY, 1, none, 0, bilevel}, 0, 1, 2},
        {{"grey16", PNG_COLOR_TYPE_GRAY, 16, none, 0, bilevel}, 0, 16, 2},
        {{"palette2 tRNS", PNG_COLOR_TYPE_PALETTE, 2, none, 1, palette_pixel}, 1, 2, 3},
        {{"palette8 tRNS interlaced", PNG_COLOR_TYPE_PALETTE, 8, adam7, 1, palette_pixel}, 1, 8, 3},
    };
    vt::temp_dir dir;
    for (const png_case& c : cases) {
        SCOPED_TRACE(c.recipe.name);
        const std::string file = make_png(c.recipe);
        ASSERT_FALSE(file.empty());
        image_stamp im{};
        char msg[256];
        ASSERT_EQ(
            image_from_bytes(vt::bytes(file), vt::len(file), "logo.png", 5, &im, msg, sizeof msg),
            image_ok)
            << msg;
        EXPECT_EQ(im.kind, image_png);
        EXPECT_EQ(im.count, c.smask ? 2 : 1);
        EXPECT_EQ(im.bits, c.bits);
        EXPECT_EQ(im.w, fx);
        EXPECT_EQ(im.h, fx);
        EXPECT_NEAR(im.dpi_x, 300, 0.1);
        const std::string dict = text_of(im.rec[0].dict);
        EXPECT_NE(dict.find("/BitsPerComponent " + std::to_string(c.bits)), std::string::npos)
            << dict;
        EXPECT_EQ(dict.find("/SMask 6 0 R") != std::string::npos, c.smask == 1) << dict;
        const std::string pdf = dir.file(std::string("png") + std::to_string(&c - cases) + ".pdf");
        vt::write_file(pdf, pdf_with_image(im, fx * 10, fx * 10));
        std::string log;
        EXPECT_EQ(vt::run_cmd("qpdf --check '" + pdf + "' 2>&1", &log), 0) << log;
        EXPECT_EQ(check_render(pdf, pdf, c.recipe.pixel, c.tol), "");
        image_free(&im);
    }
}

// An image that is all opaque needs no soft mask, and a 16-bit one keeps its
// samples: the stream decodes to the file's bytes.
TEST(image, opaque_alpha_is_dropped_and_16_bits_kept)
{
    const png_recipe recipe{
        "rgba16 opaque", PNG_COLOR_TYPE_RGBA, 16, PNG_INTERLACE_NONE, 0, [](int x, int y) {
            rgba p = colour_opaque(x, y);
            return p;
        }};
    const std::string file = make_png(recipe);
    image_stamp im{};
    char msg[256];
    ASSERT_EQ(image_from_bytes(vt::bytes(file), vt::len(file), "a.png", 1, &im, msg, sizeof msg),
              image_ok);
    EXPECT_EQ(im.count, 1);
    EXPECT_EQ(text_of(im.rec[0].dict).find("/SMask"), std::string::npos);
    EXPECT_EQ(im.bits, 16);
    if (vt::have_tool("qpdf")) {
        // the decoded samples, as qpdf undoes the predictors: 6 bytes a pixel
        vt::temp_dir dir;
        const std::string pdf = dir.file("a.pdf");
        vt::write_file(pdf, pdf_with_image(im, 80, 80));
        std::string raw;
        ASSERT_EQ(vt::run_cmd("qpdf --show-object=5 --filtered-stream-data '" + pdf + "'", &raw),
                  0);
        ASSERT_EQ(raw.size(), static_cast<size_t>(fx * fx * 6));
        for (int y = 0; y < fx; ++y)
            for (int x = 0; x < fx; ++x) {
                const rgba p = colour_opaque(x, y);
                const uint8_t* s = vt::bytes(raw) + (y * fx + x) * 6;
                EXPECT_EQ(s[0], p.r); // v * 65535 / 255 is v * 257: both bytes v
                EXPECT_EQ(s[1], p.r);
                EXPECT_EQ(s[2], p.g);
                EXPECT_EQ(s[4], p.b);
            }
    }
    image_free(&im);
}

// JPEG: the file's bytes pass through; CMYK renders its colours, and so does
// Adobe's inverted CMYK (the same colours stored inverted, with APP14).
TEST(image, jpeg_colours_render)
{
    if (!vt::have_tool("pdftoppm") || !vt::have_tool("mutool") || !vt::have_tool("qpdf"))
        GTEST_SKIP() << "pdftoppm, mutool or qpdf missing";
    // white, red (M+Y), cyan, black (K), as CMYK
    const uint8_t cmyk[4][4] = {{0, 0, 0, 0}, {0, 255, 255, 0}, {255, 0, 0, 0}, {0, 0, 0, 255}};
    const uint8_t rgb[4][4] = {{255, 255, 255}, {255, 0, 0}, {0, 255, 255}, {0, 0, 0}};
    const uint8_t grey[4][4] = {{255}, {170}, {85}, {0}};
    // each quadrant's colour class: the channels that must be bright (1) or dark (0)
    const int cls[4][3] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 1}, {0, 0, 0}};
    struct jpeg_case {
        const char* name;
        int components;
        const uint8_t (*quad)[4];
        bool adobe;
        const char* colour_space;
        bool decode; // /Decode [1 0 1 0 1 0 1 0]
    };
    const jpeg_case cases[] = {
        {"grey", 1, grey, false, "/DeviceGray", false},
        {"rgb", 3, rgb, false, "/DeviceRGB", false},
        {"cmyk", 4, cmyk, false, "/DeviceCMYK", false},
        {"adobe inverted cmyk", 4, cmyk, true, "/DeviceCMYK", true},
    };
    vt::temp_dir dir;
    for (const jpeg_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = make_jpeg(c.components, c.quad, c.adobe);
        image_stamp im{};
        char msg[256];
        ASSERT_EQ(
            image_from_bytes(vt::bytes(file), vt::len(file), "p.jpg", 5, &im, msg, sizeof msg),
            image_ok)
            << msg;
        EXPECT_EQ(im.kind, image_jpeg);
        EXPECT_EQ(im.count, 1);
        EXPECT_EQ(im.components, c.components);
        EXPECT_EQ(im.w, 16);
        EXPECT_EQ(text_of(im.rec[0].data), file); // unchanged
        const std::string dict = text_of(im.rec[0].dict);
        EXPECT_NE(dict.find(c.colour_space), std::string::npos) << dict;
        EXPECT_NE(dict.find("/DCTDecode"), std::string::npos) << dict;
        EXPECT_EQ(dict.find("/Decode [1 0 1 0 1 0 1 0]") != std::string::npos, c.decode) << dict;
        const std::string pdf = dir.file(std::string("j") + std::to_string(&c - cases) + ".pdf");
        vt::write_file(pdf, pdf_with_image(im, 80, 80));
        std::string log;
        EXPECT_EQ(vt::run_cmd("qpdf --check '" + pdf + "' 2>&1", &log), 0) << log;
        for (int r = 0; r < 2; ++r) {
            vt::image ren;
            const bool ok = r == 0 ? vt::render_page(pdf, 1, 72, pdf + "p", &ren, &log)
                                   : render_mutool(pdf, pdf + "m", &ren, &log);
            ASSERT_TRUE(ok) << log;
            for (int q = 0; q < 4; ++q) {
                const int x = q % 2 ? 60 : 20, y = q / 2 ? 60 : 20;
                const uint8_t* p = vt::pixel(ren, x, y);
                for (int k = 0; k < 3; ++k) {
                    if (c.components == 1) {
                        EXPECT_NEAR(p[k], grey[q][0], 12) << "renderer " << r << " quadrant " << q;
                        continue;
                    }
                    // bright or dark, as a renderer's CMYK conversion makes them
                    if (cls[q][k])
                        EXPECT_GT(p[k], 150) << "renderer " << r << " quadrant " << q;
                    else
                        EXPECT_LT(p[k], 90) << "renderer " << r << " quadrant " << q;
                }
            }
        }
        image_free(&im);
    }
}

// A photo with an EXIF orientation renders upright, as viewers show it: its
// file stores the picture as the orientation's words say (orientation 6:
// "the first row is the visual right side, the first column the visual
// top"), and the image, placed by image_orient, shows the one picture of
// four quadrants 32 x 16 wide, for all eight.
TEST(image, exif_orientation_renders_upright)
{
    if (!vt::have_tool("pdftoppm"))
        GTEST_SKIP() << "pdftoppm missing";
    const int DW = 32, DH = 16;
    // the picture shown: red, green over blue, white
    const uint8_t shown[4][3] = {{255, 0, 0}, {0, 200, 0}, {0, 0, 255}, {255, 255, 255}};
    auto quadrant = [&](int xd, int yd) { return (yd >= DH / 2 ? 2 : 0) + (xd >= DW / 2 ? 1 : 0); };
    vt::temp_dir dir;
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        const bool quarter = o >= 5;
        const int SW = quarter ? DH : DW, SH = quarter ? DW : DH;
        // stored pixel (column c, row r) is shown at (xd, yd)
        auto shown_at = [&](int c, int r, int* xd, int* yd) {
            switch (o) {
            case 1: *xd = c, *yd = r; break;
            case 2: *xd = DW - 1 - c, *yd = r; break;
            case 3: *xd = DW - 1 - c, *yd = DH - 1 - r; break;
            case 4: *xd = c, *yd = DH - 1 - r; break;
            case 5: *xd = r, *yd = c; break;
            case 6: *xd = DW - 1 - r, *yd = c; break;
            case 7: *xd = DW - 1 - r, *yd = DH - 1 - c; break;
            default: *xd = r, *yd = DH - 1 - c; break;
            }
        };
        std::string file = encode_jpeg(3, false, SW, SH, [&](int c, int r, int k) {
            int xd, yd;
            shown_at(c, r, &xd, &yd);
            return shown[quadrant(xd, yd)][k];
        });
        file = with_exif(file, o, o % 2 == 0);
        if (o == 6) {  // an XMP segment first: the EXIF one still counts
            const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x/>";
            file = file.substr(0, 2) + "\xff\xe1" + static_cast<char>(0) +
                   static_cast<char>(xmp.size() + 2) + xmp + file.substr(2);
        }
        image_stamp im{};
        char msg[256];
        ASSERT_EQ(image_from_bytes(vt::bytes(file), vt::len(file), "e.jpg", 5, &im, msg,
                                   sizeof msg),
                  image_ok)
            << msg;
        EXPECT_EQ(im.orientation, o);
        EXPECT_EQ(im.px_w, SW);
        EXPECT_EQ(im.px_h, SH);
        EXPECT_EQ(im.w, DW);  // the size as shown
        EXPECT_EQ(im.h, DH);
        EXPECT_EQ(text_of(im.rec[0].data), file);  // the data passes unchanged
        // 5 points a pixel: the orientation, then the natural size scaled
        double m[6];
        image_orient(&im, m);
        std::string cm;
        for (int i = 0; i < 6; ++i) {
            char b[64];
            fmt_f(b, sizeof b, m[i] * (i % 2 ? DH * 5 : DW * 5));
            cm += std::string(b) + " ";
        }
        const std::vector<std::string> objs = {
            "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 160 80] /Resources << /XObject << "
            "/Im 5 0 R >> >> /Contents 4 0 R >>",
            vt::stream_obj("", "q " + cm + "cm /Im Do Q"),
            text_of(im.rec[0].dict) + "\nstream\n" + text_of(im.rec[0].data) + "\nendstream"};
        const std::string pdf = dir.file("e" + std::to_string(o) + ".pdf");
        vt::write_file(pdf, vt::make_pdf(objs));
        vt::image ren;
        std::string log;
        ASSERT_TRUE(vt::render_page(pdf, 1, 72, pdf, &ren, &log)) << log;
        ASSERT_EQ(ren.w, 160);
        ASSERT_EQ(ren.h, 80);
        for (int q = 0; q < 4; ++q) {
            const uint8_t* p = vt::pixel(ren, q % 2 ? 120 : 40, q / 2 ? 60 : 20);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(p[k], shown[q][k], 40) << "quadrant " << q << " channel " << k;
        }
        image_free(&im);
    }
}

// A PNG's ICC profile (iCCP) becomes the image's /ICCBased colour space, its
// N from the colour type, when the profile's colour space is the image's;
// a gamma (gAMA) changes nothing.  qpdf --json reads the colour space and
// the profile back, and the colours render as the pixels are.
TEST(image, png_icc_profile_and_gamma)
{
    const std::string dir_icc = "/usr/share/color/icc/ghostscript/";
    const std::string srgb = vt::read_file(dir_icc + "srgb.icc");
    const std::string sgray = vt::read_file(dir_icc + "sgray.icc");
    if (srgb.empty() || sgray.empty() || !vt::have_tool("qpdf") || !vt::have_tool("pdftoppm"))
        GTEST_SKIP() << "ghostscript's ICC profiles, qpdf or pdftoppm missing";
    struct icc_case {
        const char* name;
        png_recipe recipe;
        const std::string* icc;
        double gamma;
        const char* space;  // the image's /ColorSpace as qpdf shows it
        int n;              // the profile's /N; 0: no profile
    };
    const icc_case cases[] = {
        {"rgb", {"rgb", PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, 0, colour_opaque}, &srgb, 0,
         "[\"/ICCBased\",\"70R\"]", 3},
        {"rgba 16", {"rgba", PNG_COLOR_TYPE_RGBA, 16, PNG_INTERLACE_NONE, 0, colour_alpha},
         &srgb, 0, "[\"/ICCBased\",\"70R\"]", 3},
        {"grey", {"grey", PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE, 0, bilevel}, &sgray, 0,
         "[\"/ICCBased\",\"70R\"]", 1},
        {"palette", {"pal", PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_NONE, 0, colour_opaque},
         &srgb, 0, "[\"/Indexed\",[\"/ICCBased\",\"70R\"]", 3},
        {"gamma only", {"g", PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, 0, colour_opaque},
         nullptr, 1.0, "\"/DeviceRGB\"", 0},
    };
    vt::temp_dir dir;
    for (const icc_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = make_png(c.recipe, c.icc ? *c.icc : "", c.gamma);
        ASSERT_FALSE(file.empty());
        image_stamp im{};
        char msg[256];
        ASSERT_EQ(image_from_bytes(vt::bytes(file), vt::len(file), "i.png", 5, &im, msg,
                                   sizeof msg),
                  image_ok)
            << msg;
        EXPECT_EQ(im.icc.dict.len > 0, c.n > 0);
        if (c.n == 3 && c.recipe.color_type == PNG_COLOR_TYPE_RGB) {
            // the RGB profile in a grey file (libpng writes none such: the chunk
            // put in by hand after IHDR) is left out
            const std::string grey =
                make_png({"g", PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE, 0, bilevel});
            buf z{};
            ASSERT_EQ(deflate_append(vt::bytes(*c.icc), vt::len(*c.icc), 6, &z), 0);
            const std::string body = std::string("iCCPsrgb\0\0", 10) + text_of(z);
            buf_free(&z);
            auto be32 = [](uint32_t v) {
                return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                                   static_cast<char>(v >> 8), static_cast<char>(v)};
            };
            const uint32_t crc = static_cast<uint32_t>(
                crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
            const std::string odd = grey.substr(0, 33) +
                                    be32(static_cast<uint32_t>(body.size() - 4)) + body +
                                    be32(crc) + grey.substr(33);
            image_stamp g{};
            ASSERT_EQ(image_from_bytes(vt::bytes(odd), vt::len(odd), "g.png", 5, &g, msg,
                                       sizeof msg),
                      image_ok)
                << msg;
            EXPECT_EQ(g.icc.dict.len, 0u);
            EXPECT_NE(text_of(g.rec[0].dict).find("/ColorSpace /DeviceGray"), std::string::npos);
            image_free(&g);
        }
        const std::string pdf = dir.file(std::string("icc") + std::to_string(&c - cases) + ".pdf");
        vt::write_file(pdf, pdf_with_image(im, fx * 10, fx * 10));
        std::string json;
        ASSERT_EQ(vt::run_cmd("qpdf --json --json-key=qpdf --decode-level=generalized "
                              "--json-stream-data=inline '" + pdf + "' 2>&1",
                              &json),
                  0)
            << json;
        const std::string compact = std::regex_replace(json, std::regex("[ \n]"), "");
        EXPECT_NE(compact.find("\"/ColorSpace\":" + std::string(c.space)), std::string::npos)
            << compact.substr(0, 600);
        if (c.n > 0) {
            EXPECT_NE(compact.find("\"/N\":" + std::to_string(c.n)), std::string::npos);
            // the profile, decoded, is the file's
            buf plain{};
            ASSERT_EQ(inflate_append(im.icc.data.data, im.icc.data.len, &plain, 1 << 20), dec_ok);
            EXPECT_TRUE(text_of(plain) == *c.icc);
            buf_free(&plain);
        }
        std::string log;
        EXPECT_EQ(vt::run_cmd("qpdf --check '" + pdf + "' 2>&1", &log), 0) << log;
        EXPECT_EQ(check_render(pdf, pdf, c.recipe.pixel, 12), "");
        image_free(&im);
    }
}

// Files that are not images, and images that are broken, get their messages.
TEST(image, bad_and_broken_files_say_so)
{
    const std::string png =
        make_png({"p", PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, 0, colour_opaque});
    const uint8_t q[4][4] = {{0}, {80}, {160}, {255}};
    const std::string jpg = make_jpeg(1, q, false);
    std::string bad_crc = png;
    const size_t idat = bad_crc.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    bad_crc[idat + 6] ^= 0x55; // inside the compressed data: the chunk's CRC no longer holds
    std::string bad_jpeg = jpg;
    const size_t sof = bad_jpeg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    bad_jpeg[sof + 4] = 3; // 3-bit samples: no such JPEG
    struct bad_case {
        const char* what;
        std::string bytes;
        int status;
        const char* message; // the message's start
    };
    const bad_case cases[] = {
        {"text", "hello, world\n", image_unknown, "x.img is not a PNG or JPEG image"},
        {"pdf", "%PDF-1.4\n", image_unknown, "x.img is not a PNG or JPEG image"},
        {"empty", "", image_unknown, "x.img is not a PNG or JPEG image"},
        {"png cut short", png.substr(0, png.size() / 2), image_broken,
         "x.img is a broken PNG image: "},
        {"png signature only", png.substr(0, 8), image_broken, "x.img is a broken PNG image: "},
        {"png bad crc", bad_crc, image_broken, "x.img is a broken PNG image: "},
        {"jpeg cut short", jpg.substr(0, jpg.size() - 40), image_broken,
         "x.img is a broken JPEG image: "},
        {"jpeg header only", jpg.substr(0, 3), image_broken, "x.img is a broken JPEG image: "},
        {"jpeg bad frame", bad_jpeg, image_broken, "x.img is a broken JPEG image: "},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        image_stamp im{};
        char msg[256] = "unset";
        EXPECT_EQ(image_from_bytes(vt::bytes(c.bytes), vt::len(c.bytes), "x.img", 1, &im, msg,
                                   sizeof msg),
                  c.status);
        EXPECT_EQ(std::string(msg).rfind(c.message, 0), 0u) << msg;
        EXPECT_GT(strlen(msg), strlen(c.message) - 1);
        EXPECT_EQ(im.count, 0);
        EXPECT_EQ(im.rec[0].data.data, nullptr);
    }
    image_stamp im{};
    char msg[256];
    EXPECT_EQ(image_load("/nonexistent/logo.png", 1, &im, msg, sizeof msg), image_unopened);
    EXPECT_STREQ(msg, "cannot open /nonexistent/logo.png: No such file or directory");
    vt::temp_dir dir;
    vt::write_file(dir.file("logo.png"), png);
    ASSERT_EQ(image_load(dir.file("logo.png").c_str(), 7, &im, msg, sizeof msg), image_ok) << msg;
    EXPECT_EQ(im.first_num, 7);
    image_free(&im);
}

// Every cut of a small PNG and JPEG (interlaced, with alpha, progressive
// JPEG data from libjpeg's default coder) loads or fails cleanly: nothing is
// read past the end, nothing leaks, no message is empty.
TEST(image, every_truncation_fails_cleanly)
{
    const std::string png =
        make_png({"p", PNG_COLOR_TYPE_RGBA, 16, PNG_INTERLACE_ADAM7, 0, colour_alpha});
    const uint8_t q[4][4] = {{0, 0, 0, 0}, {0, 255, 255, 0}, {255, 0, 0, 0}, {0, 0, 0, 255}};
    const std::string jpg = make_jpeg(4, q, true);
    for (const std::string* f : {&png, &jpg}) {
        int ok = 0;
        for (size_t n = 0; n <= f->size(); ++n) {
            // a copy of just n bytes, so that a read past them is caught
            std::vector<uint8_t> cut(f->begin(), f->begin() + static_cast<ptrdiff_t>(n));
            image_stamp im{};
            char msg[256] = "";
            const int rc = image_from_bytes(cut.data(), static_cast<int64_t>(n), "cut", 1, &im, msg,
                                            sizeof msg);
            if (rc == image_ok)
                ++ok;
            else
                EXPECT_NE(msg[0], 0) << n;
            EXPECT_TRUE(rc == image_ok || rc == image_broken || rc == image_unknown) << n;
            image_free(&im);
        }
        // the whole file loads; a PNG needs its IEND, a JPEG its last scan
        EXPECT_GE(ok, 1);
        EXPECT_LE(ok, 3);
    }
}

namespace
{

// top half red, bottom half green; the left column blue (to tell left from right)
rgba two_halves(int x, int y)
{
    if (x == 0)
        return rgba{0, 0, 255, 255};
    return y < fx / 2 ? rgba{255, 0, 0, 255} : rgba{0, 160, 0, 255};
}

}  // namespace

// An image placed at the top right of pages turned by every quarter shows
// there, upright as the page is displayed: red above green, blue at its left.
TEST(image, placed_upright_on_turned_pages)
{
    if (!vt::have_tool("pdftoppm"))
        GTEST_SKIP() << "pdftoppm missing";
    const std::string file =
        make_png({"halves", PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, 0, two_halves});
    image_stamp im{};
    char msg[256];
    ASSERT_EQ(image_from_bytes(vt::bytes(file), vt::len(file), "h.png", 5, &im, msg, sizeof msg),
              image_ok);
    vt::temp_dir dir;
    for (int rot : {0, 90, 180, 270}) {
        SCOPED_TRACE(rot);
        // shown 200 x 120 whatever the turn
        page_entry pg{};
        pg.box_x = 10;
        pg.box_y = 20;
        pg.box_w = rot % 180 ? 120 : 200;
        pg.box_h = rot % 180 ? 200 : 120;
        pg.rotate = rot;
        place_opts o{};
        ASSERT_EQ(parse_position("top-right", &o, msg, sizeof msg), 0);
        ASSERT_EQ(parse_scale("5x", &o, msg, sizeof msg), 0); // 40 x 40 points
        const place_stamp st{im.w, im.h, space_unit, nullptr, 0};
        place_out po{};
        ASSERT_EQ(place_compute(&pg, &st, &o, &po, msg, sizeof msg), 0) << msg;
        std::string cm;
        for (int i = 0; i < 6; ++i) {
            char b[64];
            fmt_f(b, sizeof b, po.m[i]);
            cm += std::string(b) + " ";
        }
        char box[128];
        snprintf(box, sizeof box, "[%g %g %g %g]", pg.box_x, pg.box_y, pg.box_x + pg.box_w,
                 pg.box_y + pg.box_h);
        std::vector<std::string> objs = {
            "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox " + std::string(box) + " /Rotate " +
                std::to_string(rot) +
                " /Resources << /XObject << /Im 5 0 R >> >> /Contents 4 0 R >>",
            vt::stream_obj("", "q " + cm + "cm /Im Do Q"),
            text_of(im.rec[0].dict) + "\nstream\n" + text_of(im.rec[0].data) + "\nendstream"};
        const std::string pdf = dir.file("t" + std::to_string(rot) + ".pdf");
        vt::write_file(pdf, vt::make_pdf(objs));
        vt::image ren;
        std::string log;
        ASSERT_TRUE(vt::render_page(pdf, 1, 72, pdf, &ren, &log)) << log;
        ASSERT_EQ(ren.w, 200);
        ASSERT_EQ(ren.h, 120);
        // the image covers x 160..200, y 0..40 from the top; 5 points a pixel
        const uint8_t* top = vt::pixel(ren, 185, 8);
        const uint8_t* bottom = vt::pixel(ren, 185, 32);
        const uint8_t* left = vt::pixel(ren, 162, 20);
        const uint8_t* outside = vt::pixel(ren, 150, 20);
        EXPECT_TRUE(top[0] > 200 && top[1] < 60 && top[2] < 60);
        EXPECT_TRUE(bottom[0] < 60 && bottom[1] > 120 && bottom[2] < 60);
        EXPECT_TRUE(left[0] < 60 && left[1] < 60 && left[2] > 200);
        EXPECT_TRUE(outside[0] > 200 && outside[1] > 200 && outside[2] > 200);
        place_out_free(&po);
    }
    image_free(&im);
}

// The small files under tests/fixtures/images (also the fuzz target's seeds):
// a progressive JPEG, a JPEG without JFIF in Adobe's CMYK, an interlaced PNG
// with alpha; each loads with its facts, and its PDF passes qpdf --check.
TEST(image, fixture_files_load)
{
    struct fixture_case {
        const char* file;
        int kind, components, count, w, h;
        const char* in_dict;
    };
    const fixture_case cases[] = {
        {"grey.jpg", image_jpeg, 1, 1, 8, 8, "/DeviceGray"},
        {"rgb-progressive.jpg", image_jpeg, 3, 1, 16, 8, "/DeviceRGB"},
        {"cmyk-adobe.jpg", image_jpeg, 4, 1, 8, 8, "/Decode [1 0 1 0 1 0 1 0]"},
        {"rgba-interlaced.png", image_png, 3, 2, 9, 7, "/SMask 6 0 R"},
    };
    vt::temp_dir dir;
    for (const fixture_case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path =
            std::string(VELLIX_SOURCE_DIR) + "/tests/fixtures/images/" + c.file;
        image_stamp im{};
        char msg[256];
        ASSERT_EQ(image_load(path.c_str(), 5, &im, msg, sizeof msg), image_ok) << msg;
        EXPECT_EQ(im.kind, c.kind);
        EXPECT_EQ(im.components, c.components);
        EXPECT_EQ(im.count, c.count);
        EXPECT_EQ(im.px_w, c.w);
        EXPECT_EQ(im.px_h, c.h);
        EXPECT_NE(text_of(im.rec[0].dict).find(c.in_dict), std::string::npos);
        if (vt::have_tool("qpdf")) {
            const std::string pdf = dir.file(std::string(c.file) + ".pdf");
            vt::write_file(pdf, pdf_with_image(im, 80, 80));
            std::string log;
            EXPECT_EQ(vt::run_cmd("qpdf --check '" + pdf + "' 2>&1", &log), 0) << log;
        }
        image_free(&im);
    }
}
