// What the output pages look like, rendered by pdftoppm.  Every fixture page
// draws a few filled rectangles of pure colours at known places in its box;
// the expected picture of each output page is worked out two ways:
//   - from the geometry alone: each input page shown as viewers show it
//     (its crop box turned clockwise by its /Rotate), the background covering
//     its output page exactly, the foreground centred, painted in the job's
//     order and opacity;
//   - from pdftoppm's own renderings of the input pages, put together the
//     same way.
// Both must match the rendering of the output, pixel by pixel away from the
// edges of the marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "job/run.h"
#include "render.h"
#include "testutil.h"
#include "vellix.h"

using vt::image;
using vt::pixel;

namespace {

// 36 dpi: half a pixel per point.  Every box corner, mark edge and
// centring offset below lies on an even point, so on a pixel boundary.
constexpr int dpi = 36;
constexpr double px_per_pt = dpi / 72.0;

struct colour {
    double r, g, b;  // 0..1
};

const colour white{1, 1, 1}, red{1, 0, 0}, blue{0, 0, 1}, green{0, 1, 0}, cyan{0, 1, 1},
    magenta{1, 0, 1}, yellow{1, 1, 0}, black{0, 0, 0};

struct mark {
    double x, y, w, h;  // in the page's own space
    colour c;
};

// One fixture page.  crop all zero: none.
struct vpage {
    double media[4];
    double crop[4];
    int rotate;
};

// The visible box: the crop box, else the media box, as x0 y0 x1 y1.
void page_box(const vpage& p, double box[4])
{
    const double* b = p.crop[2] > p.crop[0] ? p.crop : p.media;
    for (int i = 0; i < 4; ++i)
        box[i] = b[i];
}

// The marks a page draws, in painting order.  A background page: a red
// square in the lower-left corner of its box, a blue bar along its top and a
// green square in its middle.  A foreground page: a cyan square in the
// lower-left corner, a yellow bar along the top and a magenta bar across the
// middle, wider than the background's green square.
std::vector<mark> page_marks(const vpage& p, bool fg)
{
    double b[4];
    page_box(p, b);
    double w = b[2] - b[0], h = b[3] - b[1], cx = b[0] + w / 2, cy = b[1] + h / 2;
    if (!fg)
        return {{b[0], b[1], 40, 40, red},
                {b[0], b[3] - 20, w, 20, blue},
                {cx - 40, cy - 40, 80, 80, green}};
    return {{b[0], b[1], 20, 20, cyan},
            {b[0], b[3] - 8, w, 8, yellow},
            {cx - 60, cy - 24, 120, 48, magenta}};
}

std::string num(double v)
{
    char t[32];
    std::snprintf(t, sizeof t, "%g", v);
    return t;
}

// Black fills over the part of the media box outside the crop box, which no
// output may show, then the marks.
std::string page_content(const vpage& p, bool fg)
{
    std::string s;
    if (p.crop[2] > p.crop[0]) {
        const double* m = p.media;
        const double* c = p.crop;
        s += "0 0 0 rg\n";
        s += num(m[0]) + " " + num(m[1]) + " " + num(c[0] - m[0]) + " " + num(m[3] - m[1]) +
             " re f\n";
        s += num(c[2]) + " " + num(m[1]) + " " + num(m[2] - c[2]) + " " + num(m[3] - m[1]) +
             " re f\n";
        s += num(m[0]) + " " + num(m[1]) + " " + num(m[2] - m[0]) + " " + num(c[1] - m[1]) +
             " re f\n";
        s += num(m[0]) + " " + num(c[3]) + " " + num(m[2] - m[0]) + " " + num(m[3] - c[3]) +
             " re f\n";
    }
    for (const mark& k : page_marks(p, fg))
        s += num(k.c.r) + " " + num(k.c.g) + " " + num(k.c.b) + " rg " + num(k.x) + " " +
             num(k.y) + " " + num(k.w) + " " + num(k.h) + " re f\n";
    return s;
}

// A document of the given pages; every second page's content is compressed.
std::string pages_pdf(const std::vector<vpage>& pages, bool fg)
{
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (size_t i = 0; i < pages.size(); ++i) {
        const vpage& p = pages[i];
        size_t num_page = objs.size() + 1;
        kids += std::to_string(num_page) + " 0 R ";
        std::string keys = "/MediaBox [" + num(p.media[0]) + " " + num(p.media[1]) + " " +
                           num(p.media[2]) + " " + num(p.media[3]) + "]";
        if (p.crop[2] > p.crop[0])
            keys += " /CropBox [" + num(p.crop[0]) + " " + num(p.crop[1]) + " " +
                    num(p.crop[2]) + " " + num(p.crop[3]) + "]";
        if (p.rotate)
            keys += " /Rotate " + std::to_string(p.rotate);
        objs.push_back("<< /Type /Page /Parent 2 0 R " + keys + " /Contents " +
                       std::to_string(num_page + 1) + " 0 R >>");
        std::string content = page_content(p, fg);
        objs.push_back(i % 2 ? vt::stream_obj("/Filter /FlateDecode", vt::deflate_bytes(content))
                             : vt::stream_obj("", content));
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
              " >>";
    return vt::make_pdf(objs);
}

// The size of the page as shown: its box, turned by a quarter when rotated 90 or 270.
void display_size(const vpage& p, double* w, double* h)
{
    double b[4];
    page_box(p, b);
    bool quarter = p.rotate % 180 != 0;
    *w = quarter ? b[3] - b[1] : b[2] - b[0];
    *h = quarter ? b[2] - b[0] : b[3] - b[1];
}

// Where the point (a, b) of the shown page (origin at its lower-left corner)
// lies in the page's own space.  /Rotate turns the page clockwise: at 90 the
// lower-left corner of the box is shown top left, at 270 bottom right.
bool shown_to_page(const vpage& p, double a, double b, double* x, double* y)
{
    double w, h, box[4];
    display_size(p, &w, &h);
    if (a < 0 || b < 0 || a >= w || b >= h)
        return false;
    page_box(p, box);
    switch (p.rotate % 360) {
    case 90:
        *x = box[2] - b;
        *y = box[1] + a;
        break;
    case 180:
        *x = box[2] - a;
        *y = box[3] - b;
        break;
    case 270:
        *x = box[0] + b;
        *y = box[3] - a;
        break;
    default:
        *x = box[0] + a;
        *y = box[1] + b;
        break;
    }
    return true;
}

// An input page as it is painted on an output page.
struct layer {
    const vpage* page;
    double ox, oy;            // lower-left corner of the shown page on the output page, in points
    double alpha;             // opacity
    std::vector<mark> marks;  // what the page draws, page_marks()
    double scale;             // of the shown page on the output page (fit)
};

layer make_layer(const vpage* p, bool fg, double ox, double oy, double alpha, double scale = 1)
{
    return {p, ox, oy, alpha, page_marks(*p, fg), scale};
}

// The expected colour at the point (u, v) of the output page.
colour expected_at(const std::vector<layer>& layers, double u, double v)
{
    colour c = white;
    for (const layer& l : layers) {
        double x, y;
        if (!shown_to_page(*l.page, (u - l.ox) / l.scale, (v - l.oy) / l.scale, &x, &y))
            continue;
        bool painted = false;
        colour m = white;
        for (const mark& k : l.marks)
            if (x >= k.x && x < k.x + k.w && y >= k.y && y < k.y + k.h) {
                painted = true;
                m = k.c;  // later marks paint over earlier ones
            }
        if (!painted)
            continue;  // what lies below shows through
        c = {l.alpha * m.r + (1 - l.alpha) * c.r, l.alpha * m.g + (1 - l.alpha) * c.g,
             l.alpha * m.b + (1 - l.alpha) * c.b};
    }
    return c;
}

bool close_to(const uint8_t* p, colour c, int tol)
{
    return std::abs(p[0] - c.r * 255) <= tol && std::abs(p[1] - c.g * 255) <= tol &&
           std::abs(p[2] - c.b * 255) <= tol;
}

std::string colour_text(colour c)
{
    struct named { colour c; const char* name; };
    static const named names[] = {{white, "white"}, {red, "red"},         {blue, "blue"},
                                  {green, "green"}, {cyan, "cyan"},       {magenta, "magenta"},
                                  {yellow, "yellow"}, {black, "black"}};
    for (const named& n : names)
        if (n.c.r == c.r && n.c.g == c.g && n.c.b == c.b)
            return n.name;
    char t[64];
    std::snprintf(t, sizeof t, "(%.0f %.0f %.0f)", c.r * 255, c.g * 255, c.b * 255);
    return t;
}

// Compares the rendering of a page h points high with the geometric expectation.
// Pixels whose expected colour changes within a pixel of them are skipped.
// Returns "" or what went wrong.
std::string compare_geometry(const image& out, const std::vector<layer>& layers, double h)
{
    int bad = 0, checked = 0;
    std::string first;
    const double d = 1 / px_per_pt;  // a pixel, in points
    for (int py = 0; py < out.h; ++py)
        for (int px = 0; px < out.w; ++px) {
            double u = (px + 0.5) * d, v = h - (py + 0.5) * d;
            colour c = expected_at(layers, u, v);
            bool edge = false;
            for (int k = 0; k < 4 && !edge; ++k) {
                colour n = expected_at(layers, u + (k == 0 ? d : k == 1 ? -d : 0),
                                       v + (k == 2 ? d : k == 3 ? -d : 0));
                edge = n.r != c.r || n.g != c.g || n.b != c.b;
            }
            if (edge)
                continue;
            ++checked;
            if (!close_to(pixel(out, px, py), c, 12) && bad++ == 0) {
                const uint8_t* p = pixel(out, px, py);
                char t[160];
                std::snprintf(t, sizeof t, "at (%g, %g) pt expected %s, rendered (%d %d %d)", u,
                              v, colour_text(c).c_str(), p[0], p[1], p[2]);
                first = t;
            }
        }
    if (checked < out.w * out.h * 3 / 4)
        return "only " + std::to_string(checked) + " of " + std::to_string(out.w * out.h) +
               " pixels checkable";
    if (bad)
        return std::to_string(bad) + " of " + std::to_string(checked) + " pixels wrong, first " +
               first;
    return "";
}

enum job_fn { merge_job, stamp_job };

struct vcase {
    const char* name;
    std::vector<vpage> bg, fg;
    job_fn fn;
    int mode;
    float opacity;  // 1: vellix_merge or vellix_stamp; else vellix_merge_opacity
    // the job core's options; a case that sets any runs through run_job
    int32_t fit = vellix::fit_none;
    int32_t compress = 0;
    const char* pages = nullptr;      // background selection
    const char* fg_pages = nullptr;   // foreground selection
    int32_t repeat = 0;
    std::vector<int> bg_shown = {};   // the background page of each output page (from 0),
    std::vector<int> fg_shown = {};   // and the foreground's (-1: none); empty: by position
    bool core() const
    {
        return fit != vellix::fit_none || compress || pages || fg_pages || repeat ||
               (fn == stamp_job && opacity < 1);
    }
};

// Boxes used below.  Corners and sizes are multiples of 4 points and every
// difference between a background's shown size and a foreground's is a
// multiple of 4, so centring stays on whole pixels.
constexpr vpage plain(int rot) { return {{0, 0, 400, 320}, {0, 0, 0, 0}, rot}; }
constexpr vpage small(int rot) { return {{0, 0, 160, 120}, {0, 0, 0, 0}, rot}; }
constexpr vpage small_off_origin(int rot) { return {{20, 40, 180, 160}, {0, 0, 0, 0}, rot}; }
constexpr vpage cropped(int rot) { return {{0, 0, 600, 500}, {100, 50, 420, 290}, rot}; }
constexpr vpage small_cropped(int rot) { return {{0, 0, 300, 300}, {60, 80, 220, 200}, rot}; }

const vcase cases[] = {
    {"upright pages", {plain(0)}, {small(0)}, merge_job, 0, 1},
    {"background turned 90", {plain(90)}, {small(0)}, merge_job, 0, 1},
    {"background 180, foreground 90", {plain(180)}, {small(90)}, merge_job, 0, 1},
    {"both 270, foreground box off the origin", {plain(270)}, {small_off_origin(270)}, merge_job,
     0, 1},
    {"foreground 90, box off the origin", {plain(0)}, {small_off_origin(90)}, merge_job, 0, 1},
    {"crop boxes off the origin", {cropped(0)}, {small_cropped(0)}, merge_job, 0, 1},
    {"crop boxes, turned 90 and 180", {cropped(90)}, {small_cropped(180)}, merge_job, 0, 1},
    {"crop boxes, turned 270 and 90", {cropped(270)}, {small_cropped(90)}, merge_job, 0, 1},
    {"crop boxes, turned 180 and 270", {cropped(180)}, {small_cropped(270)}, merge_job, 0, 1},
    {"underlay", {plain(0)}, {small(0)}, merge_job, 1, 1},
    {"underlay, crop boxes turned", {cropped(270)}, {small_cropped(90)}, merge_job, 1, 1},
    {"opacity 0.5", {plain(90)}, {small(0)}, merge_job, 0, 0.5f},
    {"opacity 0", {plain(0)}, {small(0)}, merge_job, 0, 0},
    {"underlay at opacity 0.5", {cropped(0)}, {small_cropped(0)}, merge_job, 1, 0.5f},
    {"foreground larger than the background",
     {{{0, 0, 240, 200}, {0, 0, 0, 0}, 0}}, {plain(0)}, merge_job, 0, 1},
    {"foreground longer: its second page alone, at its own size",
     {plain(0)}, {small(0), {{0, 0, 300, 400}, {20, 40, 180, 280}, 90}}, merge_job, 0, 1},
    {"stamp on pages of different sizes",
     {plain(0), {{0, 0, 240, 480}, {0, 0, 0, 0}, 90}, {{0, 0, 480, 400}, {40, 40, 360, 280}, 270}},
     {small(0), plain(180)}, stamp_job, 0, 1},
    // the job core's options
    {"shrink: a larger foreground scaled down and centred",
     {{{0, 0, 240, 200}, {0, 0, 0, 0}, 0}}, {plain(0)}, merge_job, 0, 1, vellix::fit_shrink},
    // (shrunk by 0.375 to 90 x 120 and centred on 170 x 120: the clip by its
    // crop box falls on whole pixels, as a fill along it does)
    {"shrink: a larger turned, cropped foreground",
     {{{0, 0, 170, 120}, {0, 0, 0, 0}, 0}}, {cropped(90)}, merge_job, 0, 1, vellix::fit_shrink},
    {"shrink leaves a smaller foreground alone", {plain(0)}, {small(0)}, merge_job, 0, 1,
     vellix::fit_shrink},
    {"both: a smaller foreground scaled up", {plain(90)}, {small_cropped(0)}, merge_job, 0, 1,
     vellix::fit_both},
    {"stamp at opacity 0.5, shrunk onto pages of different sizes",
     {plain(0), {{0, 0, 120, 240}, {0, 0, 0, 0}, 0}}, {plain(0)}, stamp_job, 0, 0.5f,
     vellix::fit_shrink},
    {"stamp underneath at opacity 0.5", {cropped(0), plain(90)}, {small(0)}, stamp_job, 1, 0.5f},
    {"compressed output", {cropped(90), plain(0)}, {small_cropped(180), small(0)}, merge_job, 0,
     0.5f, vellix::fit_none, 1},
    {"page selections: background z-2, foreground 2",
     {plain(0), cropped(90), plain(180)}, {small(0), small_cropped(270)}, merge_job, 0, 1,
     vellix::fit_none, 0, "z-2", "2", 0, {2, 1}, {1, -1}},
    {"repeat: two foreground pages over five background pages",
     {plain(0), plain(90), cropped(0), plain(270), small_cropped(0)}, {small(0), small(90)},
     merge_job, 0, 1, vellix::fit_none, 1, nullptr, nullptr, 1, {0, 1, 2, 3, 4}, {0, 1, 0, 1, 0}},
};

// The scale of a foreground page shown w x h over a background page
// shown W x H, as a fit mode calls for.
double fit_of(int32_t fit, double w, double h, double W, double H)
{
    const double s = std::min(W / w, H / h);
    if (fit == vellix::fit_both || (fit == vellix::fit_shrink && s < 1))
        return s;
    return 1;
}

}  // namespace

TEST(Visual, OutputPagesLookAsTheInputsCallFor)
{
    if (!vt::have_tool("pdftoppm"))
        GTEST_SKIP() << "pdftoppm is not installed";
    for (const vcase& c : cases) {
        SCOPED_TRACE(c.name);
        vt::temp_dir dir;
        std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
        vt::write_file(bg, pages_pdf(c.bg, false));
        vt::write_file(fg, pages_pdf(c.fg, true));
        if (c.core()) {
            vellix::job_desc d = vellix::job_defaults();
            d.bg.path = bg.c_str();
            d.fg.path = fg.c_str();
            d.out_path = out.c_str();
            d.mode = c.mode;
            d.stamp = c.fn == stamp_job;
            d.opacity = c.opacity;
            d.fit = c.fit;
            d.compress = c.compress;
            d.pages = c.pages;
            d.fg_pages = c.fg_pages;
            d.repeat = c.repeat;
            vellix::job_result r{};
            ASSERT_EQ(vellix::run_job(&d, &r), 1) << r.message;
            vellix::job_result_free(&r);
        } else {
            int rc = c.fn == stamp_job ? vellix_stamp(bg.c_str(), fg.c_str(), out.c_str(), c.mode)
                     : c.opacity < 1
                         ? vellix_merge_opacity(bg.c_str(), fg.c_str(), out.c_str(), c.mode,
                                                c.opacity)
                         : vellix_merge(bg.c_str(), fg.c_str(), out.c_str(), c.mode);
            ASSERT_EQ(rc, 1) << vellix_last_error();
        }

        const size_t b = c.bg.size(), f = c.fg.size();
        const size_t t = !c.bg_shown.empty() ? c.bg_shown.size()
                         : c.fn == stamp_job  ? b
                                              : std::max(b, f);
        if (vt::have_tool("pdfinfo")) {
            std::string info;
            vt::run_cmd("pdfinfo '" + out + "'", &info);
            EXPECT_NE(info.find("Pages:           " + std::to_string(t) + "\n"), std::string::npos)
                << info;
        }

        // pdftoppm's renderings of the input pages, each checked against the
        // geometry first: they are the second oracle
        std::map<std::pair<bool, size_t>, image> rendered;
        auto input_image = [&](bool is_fg, size_t i) -> const image* {
            auto key = std::make_pair(is_fg, i);
            auto it = rendered.find(key);
            if (it != rendered.end())
                return &it->second;
            image im;
            std::string log;
            const vpage& p = is_fg ? c.fg[i] : c.bg[i];
            std::string name = (is_fg ? "fg" : "bg") + std::to_string(i + 1);
            if (!vt::render_page(is_fg ? fg : bg, static_cast<int>(i + 1), dpi, dir.file(name), &im,
                                 &log)) {
                ADD_FAILURE() << "cannot render " << name << ": " << log;
                return nullptr;
            }
            double w, h;
            display_size(p, &w, &h);
            EXPECT_EQ(im.w, std::lround(w * px_per_pt)) << name;
            EXPECT_EQ(im.h, std::lround(h * px_per_pt)) << name;
            if (im.w == std::lround(w * px_per_pt) && im.h == std::lround(h * px_per_pt)) {
                EXPECT_EQ(compare_geometry(im, {make_layer(&p, is_fg, 0, 0, 1)}, h), "")
                    << "input " << name;
            }
            return &rendered.emplace(key, im).first->second;
        };

        for (size_t i = 0; i < t; ++i) {
            SCOPED_TRACE("output page " + std::to_string(i + 1));
            const size_t bi = !c.bg_shown.empty() ? static_cast<size_t>(c.bg_shown[i]) : i;
            const vpage* bp = bi < b ? &c.bg[bi] : nullptr;
            size_t fi = !c.fg_shown.empty() ? static_cast<size_t>(c.fg_shown[i])
                        : c.fn == stamp_job  ? 0
                                             : i;
            const vpage* fp = fi < f ? &c.fg[fi] : nullptr;
            double w, h;
            display_size(bp ? *bp : *fp, &w, &h);

            std::vector<layer> layers;
            std::vector<const image*> ins;
            std::vector<double> alphas;
            const double fg_alpha = c.opacity;
            auto add_bg = [&]() {
                if (!bp)
                    return;
                layers.push_back(make_layer(bp, false, 0, 0, 1));
                ins.push_back(input_image(false, bi));
                alphas.push_back(1);
            };
            auto add_fg = [&]() {
                if (!fp)
                    return;
                double fw, fh;
                display_size(*fp, &fw, &fh);
                // a foreground alone sets its page's size and is never scaled
                const double s = bp ? fit_of(c.fit, fw, fh, w, h) : 1;
                layers.push_back(make_layer(fp, true, (w - fw * s) / 2, (h - fh * s) / 2,
                                            fg_alpha, s));
                // pdftoppm's rendering of the page composes only at its own size
                ins.push_back(s == 1 ? input_image(true, fi) : nullptr);
                alphas.push_back(fg_alpha);
            };
            if (c.mode == 1) {
                add_fg();
                add_bg();
            } else {
                add_bg();
                add_fg();
            }

            image im;
            std::string log;
            ASSERT_TRUE(
                vt::render_page(out, static_cast<int>(i + 1), dpi, dir.file("out"), &im, &log))
                << log;
            EXPECT_EQ(log.find("Error"), std::string::npos) << log;
            ASSERT_EQ(im.w, std::lround(w * px_per_pt));
            ASSERT_EQ(im.h, std::lround(h * px_per_pt));
            int dark = 0;
            for (size_t k = 0; k + 2 < im.rgb.size(); k += 3)
                dark += im.rgb[k] < 60 && im.rgb[k + 1] < 60 && im.rgb[k + 2] < 60;
            EXPECT_EQ(dark, 0) << "pixels from outside a crop box are shown";
            EXPECT_EQ(compare_geometry(im, layers, h), "") << "geometry";
            bool have_all = true;
            for (const image* p : ins)
                have_all = have_all && p;
            if (have_all) {
                EXPECT_EQ(vt::compare_composed(im, ins, alphas), "") << "composed renderings";
            }
        }
    }
}
