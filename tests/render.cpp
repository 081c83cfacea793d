// Renderings by pdftoppm and their comparison.
#include "render.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "testutil.h"

namespace vt {

// Turns PDF pages into RGB pixels through an external renderer and checks one rendering against a
// composition of others. render_page runs pdftoppm, then ppm_read parses the file it wrote into an
// image whose rgb holds three bytes per pixel, row by row from the top. compare_composed stacks
// such images in memory and compares the result with the actual output through pixel, which does
// no range check, so callers keep x and y inside the image.
const uint8_t* pixel(const image& im, int x, int y)
{
    return &im.rgb[(static_cast<size_t>(y) * im.w + x) * 3];
}

// Reads a binary PPM (P6, maxval 255).
bool ppm_read(const std::string& s, image* im)
{
    size_t pos = 0;
    auto token = [&]() {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\n' || s[pos] == '\r' ||
                                  s[pos] == '\t' || s[pos] == '#')) {
            if (s[pos] == '#')
                while (pos < s.size() && s[pos] != '\n')
                    ++pos;
            else
                ++pos;
        }
        size_t b = pos;
        while (pos < s.size() && s[pos] > ' ')
            ++pos;
        return s.substr(b, pos - b);
    };
    if (token() != "P6")
        return false;
    im->w = std::atoi(token().c_str());
    im->h = std::atoi(token().c_str());
    if (token() != "255" || im->w <= 0 || im->h <= 0)
        return false;
    ++pos;  // the single whitespace byte before the pixels
    size_t n = static_cast<size_t>(im->w) * im->h * 3;
    if (s.size() - pos < n)
        return false;
    im->rgb.assign(s.begin() + static_cast<std::ptrdiff_t>(pos),
                   s.begin() + static_cast<std::ptrdiff_t>(pos + n));
    return true;
}

// Renders page `page` (from 1) of pdf without anti-aliasing, showing its
// crop box as viewers do.
bool render_page(const std::string& pdf, int page, int dpi, const std::string& prefix, image* im,
                 std::string* log, int timeout_s)
{
    std::string n = std::to_string(page);
    std::string limit = timeout_s > 0 ? "timeout -s KILL " + std::to_string(timeout_s) + " " : "";
    // With -singlefile pdftoppm adds no page number to the name, which is why the result is read
    // back from prefix + ".ppm".
    std::string cmd = limit + "pdftoppm -r " + std::to_string(dpi) + " -cropbox -aa no -aaVector no -f " +
                      n + " -l " + n + " -singlefile '" + pdf + "' '" + prefix + "'";
    int rc = run_cmd(cmd, log);
    return rc == 0 && ppm_read(read_file(prefix + ".ppm"), im);
}

// Paints ins in order, the first at the bottom, each with the alpha of the same index, so alphas
// needs at least as many entries as ins. An empty string means a match; otherwise the text says
// what failed.
std::string compare_composed(const image& out, const std::vector<const image*>& ins,
                             const std::vector<double>& alphas)
{
    image e;
    e.w = out.w;
    e.h = out.h;
    e.rgb.assign(static_cast<size_t>(e.w) * e.h * 3, 255);
    for (size_t l = 0; l < ins.size(); ++l) {
        const image& in = *ins[l];
        // Layers are centred, and an odd difference would put them half a pixel off.
        if ((out.w - in.w) % 2 || (out.h - in.h) % 2)
            return "input rendering of odd size difference";
        int ox = (out.w - in.w) / 2, oy = (out.h - in.h) / 2;
        for (int y = 0; y < in.h; ++y)
            for (int x = 0; x < in.w; ++x) {
                int X = x + ox, Y = y + oy;
                // A layer larger than out gets a negative offset: 104 wide over 100 gives ox = -2,
                // and two columns drop off each side.
                if (X < 0 || Y < 0 || X >= e.w || Y >= e.h)
                    continue;
                const uint8_t* s = pixel(in, x, y);
                // Near-white counts as unpainted paper, so the layers below stay visible.
                if (s[0] >= 250 && s[1] >= 250 && s[2] >= 250)
                    continue;
                uint8_t* d = &e.rgb[(static_cast<size_t>(Y) * e.w + X) * 3];
                for (int k = 0; k < 3; ++k)
                    d[k] = static_cast<uint8_t>(
                        std::lround(alphas[l] * s[k] + (1 - alphas[l]) * d[k]));
            }
    }
    int bad = 0, checked = 0;
    std::string first;
    for (int y = 1; y + 1 < e.h; ++y)
        for (int x = 1; x + 1 < e.w; ++x) {
            const uint8_t* c = pixel(e, x, y);
            bool uniform = true;
            // Only pixels whose whole 3x3 neighbourhood has one colour are compared, so edges
            // shifted by a pixel don't count as errors.
            for (int dy = -1; dy <= 1 && uniform; ++dy)
                for (int dx = -1; dx <= 1 && uniform; ++dx) {
                    const uint8_t* n = pixel(e, x + dx, y + dy);
                    uniform = n[0] == c[0] && n[1] == c[1] && n[2] == c[2];
                }
            if (!uniform)
                continue;
            ++checked;
            const uint8_t* o = pixel(out, x, y);
            // A channel may differ by 12: 128 against 140 passes, 141 fails. bad++ runs only on a
            // mismatch, and the first one is described.
            if ((std::abs(o[0] - c[0]) > 12 || std::abs(o[1] - c[1]) > 12 ||
                 std::abs(o[2] - c[2]) > 12) &&
                bad++ == 0) {
                char t[128];
                std::snprintf(t, sizeof t,
                              "at pixel (%d, %d) composed (%d %d %d), rendered (%d %d %d)", x, y,
                              c[0], c[1], c[2], o[0], o[1], o[2]);
                first = t;
            }
        }
    if (checked < e.w * e.h / 2)
        return "only " + std::to_string(checked) + " pixels checkable";
    if (bad)
        return std::to_string(bad) + " of " + std::to_string(checked) + " pixels wrong, first " +
               first;
    return "";
}

}  // namespace vt
