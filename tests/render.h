// Pages rendered by pdftoppm, read back as pixels, and the comparison of an
// output page's rendering with the renderings of the input pages it shows.
#ifndef VELLIX_TESTS_RENDER_H
#define VELLIX_TESTS_RENDER_H

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

struct image {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;  // w * h pixels, rows from the top
};

// The pixel at (x, y), from the top left: its red, green and blue.
const uint8_t* pixel(const image& im, int x, int y);

// Reads a binary PPM (P6, maxval 255).
bool ppm_read(const std::string& s, image* im);

// Renders page `page` (from 1) of pdf at dpi, without anti-aliasing,
// showing its crop box as viewers do; the PPM goes to prefix.ppm.  False
// (with pdftoppm's output in *log) when it fails.
// With timeout_s above 0, a rendering that takes longer is stopped and fails.
bool render_page(const std::string& pdf, int page, int dpi, const std::string& prefix, image* im,
                 std::string* log, int timeout_s = 0);

// Composes the renderings `ins` of the input pages as the job must (each
// centred on the output's rendering, in painting order, with its opacity
// from alphas, white counting as unpainted) and compares the output's
// rendering with it wherever the composed picture is the same over a
// pixel's neighbours.  "" when they match, else what went wrong.
std::string compare_composed(const image& out, const std::vector<const image*>& ins,
                             const std::vector<double>& alphas);

}  // namespace vt

#endif
