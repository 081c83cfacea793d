// Image stamps and their placement: the time to build one image object from
// a PNG or JPEG file in memory, and the time to place a stamp on each page of
// a 10,000-page document, for several option sets.  Prints the figures.
//
//   build/bench/stamp_bench [pages]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "import/image.h"
#include "job/job.h"
#include "job/place.h"

using namespace vellix;

// Times two separate steps in one process: building image objects and placing stamps. The test
// pictures are first encoded in memory by libpng and libjpeg, and bench_image then times only
// image_from_bytes on the finished bytes. The second half fills a table of made-up pages, turns
// the strings of each option set into one place_opts, and runs place_compute over the whole table.
// Both halves keep the fastest run, and the first error ends the program with status 1.
static double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// libpng calls this repeatedly with pieces of the file, so it must append. The io pointer is the
// string that make_png gave to png_set_write_fn.
static void to_string_cb(png_structp png, png_bytep data, png_size_t n)
{
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

// A string has nothing to flush, but a callback is still needed: given a null one, libpng falls
// back to its stdio flush, which would treat the string as a FILE.
static void flush_none(png_structp) {}

// A w x h PNG of the given colour type and depth: a smooth picture (as a
// logo or photo is) with an alpha ramp where it has alpha.
static std::string make_png(int w, int h, int ctype, int depth, int interlace)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, to_string_cb, flush_none);
    png_set_IHDR(png, info, w, h, depth, ctype, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Colour types other than RGBA and RGB count as one channel, which fits grey. The bytes per
    // sample come from depth / 8, so depth must be 8 or 16.
    const int ch = ctype == PNG_COLOR_TYPE_RGBA ? 4 : ctype == PNG_COLOR_TYPE_RGB ? 3 : 1;
    const int bs = depth / 8;
    std::vector<uint8_t> img(static_cast<size_t>(w) * h * ch * bs);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < ch; ++k) {
                // Samples are computed on the 16-bit scale whatever the depth. The sine term stays
                // within 0 to 65534, and alpha rises from left to right: x = 300 of w = 600 gives
                // 32767.
                const double v = k == 3 ? 65535.0 * x / w
                                        : 32767 * (1 + std::sin(x * 0.02 * (k + 1) + y * 0.013));
                const uint16_t s = static_cast<uint16_t>(v);
                // Samples are interleaved by pixel. With w = 600, four channels and one byte each,
                // x = 2, y = 1, k = 3 lands at (602 * 4 + 3) * 1 = 2411.
                uint8_t* p = &img[((static_cast<size_t>(y) * w + x) * ch + k) * bs];
                if (bs == 2) {
                    // PNG stores 16-bit samples high byte first. The 8-bit branch keeps that high
                    // byte alone, so 32767 becomes 127.
                    p[0] = static_cast<uint8_t>(s >> 8);
                    p[1] = static_cast<uint8_t>(s);
                } else {
                    p[0] = static_cast<uint8_t>(s >> 8);
                }
            }
    // png_write_image wants one pointer per row and passes over the rows several times for Adam7,
    // so the whole picture stays in img until it returns.
    std::vector<png_bytep> rows(h);
    for (int y = 0; y < h; ++y)
        rows[y] = &img[static_cast<size_t>(y) * w * ch * bs];
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

static std::string make_jpeg(int w, int h, int components)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager has to be in place before jpeg_create_compress, which can already report
    // errors through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // Starting from a null buffer makes libjpeg allocate and grow one itself. Its final address
    // and size reach mem and size in jpeg_finish_compress.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = components;
    c.in_color_space = components == 3 ? JCS_RGB : JCS_CMYK;
    // The defaults depend on in_color_space, so that is set first; the quality comes after, since
    // the defaults would overwrite its tables.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(w) * components);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < components; ++k)
                row[static_cast<size_t>(x) * components + k] =
                    static_cast<uint8_t>(127 + 127 * std::sin(x * 0.03 * (k + 1) + y * 0.02));
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The bytes are copied out because jpeg_destroy_compress does not release the memory buffer;
    // it belongs to the caller and is freed below.
    std::string out(reinterpret_cast<char*>(mem), size);
    free(mem);
    return out;
}

// The fastest of `runs` builds of the image object, in milliseconds.
static void bench_image(const char* what, const std::string& file, int runs)
{
    double best = 1e300;
    uint64_t out_bytes = 0;
    for (int r = 0; r < runs; ++r) {
        image_stamp im{};
        char msg[256];
        const double t0 = now_s();
        const int rc =
            image_from_bytes(reinterpret_cast<const uint8_t*>(file.data()),
                             static_cast<int64_t>(file.size()), what, 10, &im, msg, sizeof msg);
        // The clock is read before the result check, the size count and image_free, so none of
        // them enters the figure.
        const double t = now_s() - t0;
        if (rc != image_ok) {
            printf("%s: %s\n", what, msg);
            exit(1);
        }
        best = std::min(best, t);
        // Reset on each run, so that the total printed is that of one build and not of all runs.
        out_bytes = 0;
        for (int i = 0; i < im.count; ++i)
            out_bytes += im.rec[i].data.len + im.rec[i].dict.len;
        image_free(&im);
    }
    printf("  %-36s %9zu B file  %9lu B objects  %8.2f ms\n", what, file.size(),
           static_cast<unsigned long>(out_bytes), best * 1e3);
}

int main(int argc, char** argv)
{
    const int pages = argc > 1 ? atoi(argv[1]) : 10000;
    printf("building one image object (fastest of 5):\n");
    bench_image("PNG RGBA 8-bit 600 x 400", make_png(600, 400, PNG_COLOR_TYPE_RGBA, 8, 0), 5);
    bench_image("PNG RGB 16-bit 600 x 400", make_png(600, 400, PNG_COLOR_TYPE_RGB, 16, 0), 5);
    bench_image("PNG RGBA 8-bit interlaced 600 x 400",
                make_png(600, 400, PNG_COLOR_TYPE_RGBA, 8, PNG_INTERLACE_ADAM7), 5);
    bench_image("PNG grey 8-bit 2000 x 2000", make_png(2000, 2000, PNG_COLOR_TYPE_GRAY, 8, 0), 5);
    bench_image("JPEG RGB 2000 x 1500", make_jpeg(2000, 1500, 3), 5);
    bench_image("JPEG CMYK 1000 x 1000", make_jpeg(1000, 1000, 4), 5);

    // the pages: letter, A4 and a wide one, every quarter turn, in turn
    std::vector<page_entry> doc(static_cast<size_t>(pages));
    // The cycles of 3 sizes, 4 rotations and 5 origins have no common factor, so the pattern
    // repeats only after 60 pages. Page i = 7 is 595 x 842 with origin 0, turned by 270.
    for (int i = 0; i < pages; ++i) {
        page_entry& p = doc[static_cast<size_t>(i)];
        static const double sizes[3][2] = {{612, 792}, {595, 842}, {1224, 792}};
        p.box_w = sizes[i % 3][0];
        p.box_h = sizes[i % 3][1];
        p.box_x = i % 5 ? 0 : 18;
        p.rotate = 90 * (i % 4);
    }
    page_entry fg{};
    fg.box_w = 612;
    fg.box_h = 792;
    struct set {
        const char* what;
        const char* pos;
        const char* off;
        const char* rot;
        const char* scale;
        const char* tile;
        int diagonal;
        int fit;
        int space;
    };
    const set sets[] = {
        {"PDF page, today's default (fit both)", nullptr, nullptr, nullptr, nullptr, nullptr, 0,
         fit_both, space_page},
        {"image top-right, offset, rotate 30", "top-right", "-10mm,-10mm", "30", nullptr, nullptr,
         0, 0, space_unit},
        {"image diagonal, 60% of the page", nullptr, nullptr, nullptr, "60%", nullptr, 1, 0,
         space_unit},
        {"image 0.2x tiled, gap 5mm", nullptr, nullptr, nullptr, "0.2x", "5mm", 0, 0, space_unit},
    };
    printf("placing a stamp on each of %d pages (fastest of 5 runs):\n", pages);
    for (const set& s : sets) {
        // Zeroed anew for each set, so no option carries over from the set before.
        place_opts o{};
        char msg[256];
        // A null string skips its parser. The parsers return nonzero on failure, and the chain
        // stops at the first one, so msg still holds its text when printed.
        if ((s.pos && parse_position(s.pos, &o, msg, sizeof msg)) ||
            (s.off && parse_offset(s.off, &o, msg, sizeof msg)) ||
            (s.rot && parse_rotate(s.rot, &o, msg, sizeof msg)) ||
            (s.scale && parse_scale(s.scale, &o, msg, sizeof msg)) ||
            (s.tile && parse_tile(s.tile, &o, msg, sizeof msg))) {
            printf("%s\n", msg);
            return 1;
        }
        // Assigned after the parsers, so these two values from the table are the ones that count.
        o.diagonal = s.diagonal;
        o.fit = s.fit;
        const place_stamp st =
            s.space == space_page ? stamp_of_page(&fg)
                                  : place_stamp{600, 400, space_unit, nullptr, 0};
        double best = 1e300;
        int64_t matrices = 0;
        double sum = 0;
        for (int r = 0; r < 5; ++r) {
            // One place_out serves all pages of a run and is freed only after the time is taken;
            // the next run starts from an empty one.
            place_out po{};
            matrices = 0;
            const double t0 = now_s();
            for (const page_entry& p : doc) {
                if (place_compute(&p, &st, &o, &po, msg, sizeof msg) != 0) {
                    printf("%s\n", msg);
                    return 1;
                }
                matrices += po.count;
                sum += po.m[4]; // keeps the work from being optimised away
            }
            best = std::min(best, now_s() - t0);
            place_out_free(&po);
        }
        // best is in seconds: 0.002 s over 10,000 pages prints as 2.000 ms and 200.0 ns a page.
        printf("  %-38s %9.3f ms  %7.1f ns a page  %8ld matrices\n", s.what, best * 1e3,
               best * 1e9 / pages, static_cast<long>(matrices));
        // This test gives sum a use the compiler must respect; without it the additions in the
        // loop would be dead code.
        if (sum == 12345.678)
            printf(" ");
    }
    return 0;
}
