// Placement of stamps: the option parsers, the matrices for every position,
// offset unit, turn, scale kind and tile on pages turned every quarter, and
// renderings that show where the ink lands.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "job/job.h"
#include "job/place.h"
#include "render.h"
#include "testutil.h"

using namespace vellix;

namespace
{

// A page whose displayed size is dw x dh when turned by rot, its box starting
// at (x, y).
page_entry shown_page(double dw, double dh, int rot, double x = 0, double y = 0)
{
    page_entry p{};
    p.box_x = x;
    p.box_y = y;
    p.box_w = rot % 180 ? dh : dw;
    p.box_h = rot % 180 ? dw : dh;
    p.rotate = rot;
    return p;
}

// (x, y) through m.
void apply(const double m[6], double x, double y, double* ox, double* oy)
{
    *ox = x * m[0] + y * m[2] + m[4];
    *oy = x * m[1] + y * m[3] + m[5];
}

// Where the box [0, w] x [0, h] of a stamp lands on the page as displayed,
// found through page_placement (the way compose.cpp turns a page): its
// bounding box, and the directions of its x and y axes there.
struct landing {
    double x0, y0, x1, y1; // bounding box on the displayed page
    double angle;          // direction of the stamp's x axis, degrees
    double yangle;         // direction of its y axis, degrees
};

landing land(const page_entry* pg, const double m[6], double w, double h)
{
    double W, H, shown[6];
    page_size(pg, &W, &H);
    page_placement(pg, W, H, 1, shown); // user space -> displayed page
    landing r{1e300, 1e300, -1e300, -1e300, 0, 0};
    double px[4], py[4];
    const double cx[4] = {0, w, 0, w}, cy[4] = {0, 0, h, h};
    for (int i = 0; i < 4; ++i) {
        double ux, uy;
        apply(m, cx[i], cy[i], &ux, &uy);
        apply(shown, ux, uy, &px[i], &py[i]);
        r.x0 = std::min(r.x0, px[i]);
        r.y0 = std::min(r.y0, py[i]);
        r.x1 = std::max(r.x1, px[i]);
        r.y1 = std::max(r.y1, py[i]);
    }
    r.angle = std::atan2(py[1] - py[0], px[1] - px[0]) * 180 / M_PI;
    r.yangle = std::atan2(py[2] - py[0], px[2] - px[0]) * 180 / M_PI;
    return r;
}

place_opts opts_of(std::initializer_list<std::pair<const char*, const char*>> given)
{
    place_opts o{};
    char msg[256];
    for (const auto& g : given) {
        const std::string k = g.first;
        int rc = -1;
        if (k == "position")
            rc = parse_position(g.second, &o, msg, sizeof msg);
        else if (k == "offset")
            rc = parse_offset(g.second, &o, msg, sizeof msg);
        else if (k == "rotate")
            rc = parse_rotate(g.second, &o, msg, sizeof msg);
        else if (k == "scale")
            rc = parse_scale(g.second, &o, msg, sizeof msg);
        else if (k == "width")
            rc = parse_size(g.second, 0, &o, msg, sizeof msg);
        else if (k == "height")
            rc = parse_size(g.second, 1, &o, msg, sizeof msg);
        else if (k == "tile")
            rc = parse_tile(g.second, &o, msg, sizeof msg);
        else if (k == "diagonal")
            o.diagonal = 1, rc = 0;
        else if (k == "fit")
            o.fit = g.second[0] - '0', rc = 0;
        EXPECT_EQ(rc, 0) << k << " " << g.second << ": " << msg;
    }
    return o;
}

}  // namespace

// Today's centred stamps give the matrices compose.cpp gives, to the bit:
// every turn of the stamp page, boxes away from 0 0, every fit mode.
TEST(place, default_matches_page_placement)
{
    const page_entry out_pages[] = {shown_page(612, 792, 0), shown_page(842, 595, 0),
                                    shown_page(300, 300, 0)};
    for (const page_entry& out : out_pages) {
        for (int rot : {0, 90, 180, 270}) {
            static const double boxes[2][4] = {{0, 0, 400, 200}, {-30, 15.5, 1200, 700.25}};
            for (const double* box : boxes) {
                page_entry fg{};
                fg.box_x = box[0];
                fg.box_y = box[1];
                fg.box_w = box[2];
                fg.box_h = box[3];
                fg.rotate = rot;
                for (int fit : {fit_none, fit_shrink, fit_both}) {
                    place_opts o{};
                    o.fit = fit;
                    const place_stamp st = stamp_of_page(&fg);
                    place_out po{};
                    char msg[128];
                    ASSERT_EQ(place_compute(&out, &st, &o, &po, msg, sizeof msg), 0) << msg;
                    ASSERT_EQ(po.count, 1);
                    double want[6];
                    const double W = out.box_w, H = out.box_h;
                    page_placement(&fg, W, H, fit_scale(&fg, W, H, fit), want);
                    for (int i = 0; i < 6; ++i)
                        EXPECT_EQ(po.m[i], want[i]) << rot << " " << fit << " " << i;
                    place_out_free(&po);
                }
            }
        }
    }
}

// Positions, offsets in every unit, turns, scale kinds and sizes on a page
// shown 600 x 400, whichever quarter its /Rotate turns it by and wherever its
// box starts: where the 100 x 50 stamp lands as displayed, and which way up.
TEST(place, lands_where_the_options_say_on_every_turned_page)
{
    const double r45 = 150 / std::sqrt(2.0); // the bounding side of 100 x 50 at 45 degrees
    const double diag = std::atan2(400.0, 600.0) * 180 / M_PI;
    const double dd = (100 * std::cos(diag * M_PI / 180) + 50 * std::sin(diag * M_PI / 180)) / 2;
    struct land_case {
        place_opts o;
        landing want;
        const char* what;
    };
    const land_case cases[] = {
        {opts_of({}), {250, 175, 350, 225, 0, 90}, "centre"},
        {opts_of({{"position", "top-left"}}), {0, 350, 100, 400, 0, 90}, "top left"},
        {opts_of({{"position", "bottom right"}}), {500, 0, 600, 50, 0, 90}, "bottom right"},
        {opts_of({{"position", "top"}}), {250, 350, 350, 400, 0, 90}, "top"},
        {opts_of({{"position", "right"}}), {500, 175, 600, 225, 0, 90}, "right"},
        {opts_of({{"position", "center_bottom"}}), {250, 0, 350, 50, 0, 90}, "bottom"},
        {opts_of({{"position", "bottom-left"}, {"offset", "10,20pt"}}),
         {10, 20, 110, 70, 0, 90},
         "offset pt"},
        {opts_of({{"position", "top-right"}, {"offset", "25.4mm,-1in"}}),
         {572, 278, 672, 328, 0, 90},
         "offset mm, in"},
        {opts_of({{"offset", "-2.54cm, 0"}}), {178, 175, 278, 225, 0, 90}, "offset cm"},
        {opts_of({{"offset", "10%,-10%"}}), {310, 135, 410, 185, 0, 90}, "offset %"},
        {opts_of({{"rotate", "90"}}), {275, 150, 325, 250, 90, 180}, "rotate 90"},
        {opts_of({{"rotate", "90"}, {"position", "top-left"}}),
         {0, 300, 50, 400, 90, 180},
         "rotate 90 top left"},
        {opts_of({{"rotate", "-90"}, {"position", "bottom-right"}}),
         {550, 0, 600, 100, -90, 0},
         "rotate -90 bottom right"},
        {opts_of({{"rotate", "45"}}),
         {300 - r45 / 2, 200 - r45 / 2, 300 + r45 / 2, 200 + r45 / 2, 45, 135},
         "rotate 45"},
        {opts_of({{"rotate", "45"}, {"position", "bottom-left"}}),
         {0, 0, r45, r45, 45, 135},
         "rotate 45 in a corner"},
        {opts_of({{"diagonal", ""}}),
         {300 - dd,
          200 - (100 * std::sin(diag * M_PI / 180) + 50 * std::cos(diag * M_PI / 180)) / 2,
          300 + dd,
          200 + (100 * std::sin(diag * M_PI / 180) + 50 * std::cos(diag * M_PI / 180)) / 2, diag,
          diag + 90},
         "diagonal"},
        {opts_of({{"scale", "50%"}}), {150, 125, 450, 275, 0, 90}, "scale of the page"},
        {opts_of({{"scale", "0.5x"}}), {275, 187.5, 325, 212.5, 0, 90}, "scale of its own"},
        {opts_of({{"width", "200"}}), {200, 150, 400, 250, 0, 90}, "width"},
        {opts_of({{"height", "100pt"}}), {200, 150, 400, 250, 0, 90}, "height"},
        {opts_of({{"width", "200"}, {"height", "200"}}), {200, 100, 400, 300, 0, 90}, "stretched"},
        {opts_of({{"width", "50%"}, {"position", "top-left"}}),
         {0, 250, 300, 400, 0, 90},
         "width %"},
        {opts_of({{"fit", "2"}}), {0, 50, 600, 350, 0, 90}, "fit both"},
        {opts_of({{"fit", "2"}, {"scale", "2x"}}),
         {200, 150, 400, 250, 0, 90},
         "a scale replaces the fit mode"},
    };
    for (int rot : {0, 90, 180, 270}) {
        for (double bx : {0.0, -37.5}) {
            const page_entry pg = shown_page(600, 400, rot, bx, 12);
            for (const land_case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + " on a page turned " + std::to_string(rot));
                const place_stamp st{100, 50, space_box, nullptr, 0};
                place_out po{};
                char msg[128];
                ASSERT_EQ(place_compute(&pg, &st, &c.o, &po, msg, sizeof msg), 0) << msg;
                ASSERT_EQ(po.count, 1);
                EXPECT_EQ(po.clipped, 0);
                const landing l = land(&pg, po.m, 100, 50);
                EXPECT_NEAR(l.x0, c.want.x0, 1e-6);
                EXPECT_NEAR(l.y0, c.want.y0, 1e-6);
                EXPECT_NEAR(l.x1, c.want.x1, 1e-6);
                EXPECT_NEAR(l.y1, c.want.y1, 1e-6);
                // the axes' directions, compared as angles modulo 360
                EXPECT_NEAR(std::remainder(l.angle - c.want.angle, 360), 0, 1e-6);
                EXPECT_NEAR(std::remainder(l.yangle - c.want.yangle, 360), 0, 1e-6);
                place_out_free(&po);
            }
        }
    }
}

// The three stamp spaces land alike: an image's unit square and a page's own
// space (turned by its /Rotate) cover the same place as a box of its size.
TEST(place, image_and_page_stamps_land_as_boxes_do)
{
    const page_entry pg = shown_page(500, 700, 90, 10, 20);
    const place_opts o = opts_of({{"position", "top-left"}, {"rotate", "30"}, {"scale", "1.5x"}});
    page_entry fg = shown_page(120, 80, 270, -5, 7);
    const place_stamp as_box{120, 80, space_box, nullptr, 0};
    const place_stamp as_unit{120, 80, space_unit, nullptr, 0};
    const place_stamp as_page = stamp_of_page(&fg);
    place_out a{}, b{}, c{};
    char msg[128];
    ASSERT_EQ(place_compute(&pg, &as_box, &o, &a, msg, sizeof msg), 0);
    ASSERT_EQ(place_compute(&pg, &as_unit, &o, &b, msg, sizeof msg), 0);
    ASSERT_EQ(place_compute(&pg, &as_page, &o, &c, msg, sizeof msg), 0);
    const landing la = land(&pg, a.m, 120, 80);
    const landing lb = land(&pg, b.m, 1, 1);
    // corners of fg's box in its own space land on the same bounding box
    double xs[2] = {fg.box_x, fg.box_x + fg.box_w}, ys[2] = {fg.box_y, fg.box_y + fg.box_h};
    double W, H, toshow[6];
    page_size(&pg, &W, &H);
    page_placement(&pg, W, H, 1, toshow);
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (double x : xs)
        for (double y : ys) {
            double ux, uy, px, py;
            apply(c.m, x, y, &ux, &uy);
            apply(toshow, ux, uy, &px, &py);
            x0 = std::min(x0, px), y0 = std::min(y0, py);
            x1 = std::max(x1, px), y1 = std::max(y1, py);
        }
    for (const landing* l : {&lb}) {
        EXPECT_NEAR(l->x0, la.x0, 1e-6);
        EXPECT_NEAR(l->y0, la.y0, 1e-6);
        EXPECT_NEAR(l->x1, la.x1, 1e-6);
        EXPECT_NEAR(l->y1, la.y1, 1e-6);
        EXPECT_NEAR(l->angle, la.angle, 1e-6);
    }
    EXPECT_NEAR(x0, la.x0, 1e-6);
    EXPECT_NEAR(y0, la.y0, 1e-6);
    EXPECT_NEAR(x1, la.x1, 1e-6);
    EXPECT_NEAR(y1, la.y1, 1e-6);
    EXPECT_NEAR(la.x0, 0, 1e-6); // top left of the page as shown
    EXPECT_NEAR(la.y1, 700, 1e-6);
    EXPECT_NEAR(la.angle, 30, 1e-6);
    place_out_free(&a);
    place_out_free(&b);
    place_out_free(&c);
}

// A page of /UserUnit u over the target's lands as a box u times its size
// (its physical size), whatever the turns, the options and the fit; its
// own-space corners go where the box's corners go.
TEST(place, page_stamp_keeps_its_user_unit)
{
    struct unit_case {
        double unit;
        int fg_rot, page_rot;
        place_opts o;
        const char* what;
    };
    const unit_case cases[] = {
        {2, 0, 0, opts_of({}), "centred, fit none"},
        {2, 90, 0, opts_of({{"position", "top-left"}}), "turned stamp, top left"},
        {2, 0, 270, opts_of({{"position", "bottom-right"}, {"rotate", "30"}}), "turned page"},
        {0.5, 180, 90, opts_of({{"scale", "2x"}, {"offset", "10,-5"}}), "half, scaled twice"},
        {3, 0, 0, opts_of({{"fit", "2"}}), "fitted: shrinks to the page as its size says"},
        {2, 270, 180, opts_of({{"tile", "10"}}), "tiles a step of its size apart"},
    };
    for (const unit_case& c : cases) {
        const page_entry pg = shown_page(500, 400, c.page_rot, 5, -10);
        page_entry fg = shown_page(120, 80, c.fg_rot, -5, 7);
        place_stamp as_page = stamp_of_page(&fg);
        as_page.unit = c.unit;
        const place_stamp as_box{120 * c.unit, 80 * c.unit, space_box, nullptr, 0};
        place_out a{}, b{};
        char msg[128];
        ASSERT_EQ(place_compute(&pg, &as_box, &c.o, &a, msg, sizeof msg), 0) << c.what;
        ASSERT_EQ(place_compute(&pg, &as_page, &c.o, &b, msg, sizeof msg), 0) << c.what;
        ASSERT_EQ(a.count, b.count) << c.what;
        ASSERT_GT(a.count, 0) << c.what;
        // the first copy: the box's landing against the page's corners
        const landing la = land(&pg, a.m, 120 * c.unit, 80 * c.unit);
        double W, H, toshow[6];
        page_size(&pg, &W, &H);
        page_placement(&pg, W, H, 1, toshow);
        double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
        for (double x : {fg.box_x, fg.box_x + fg.box_w})
            for (double y : {fg.box_y, fg.box_y + fg.box_h}) {
                double ux, uy, px, py;
                apply(b.m, x, y, &ux, &uy);
                apply(toshow, ux, uy, &px, &py);
                x0 = std::min(x0, px), y0 = std::min(y0, py);
                x1 = std::max(x1, px), y1 = std::max(y1, py);
            }
        EXPECT_NEAR(x0, la.x0, 1e-6) << c.what;
        EXPECT_NEAR(y0, la.y0, 1e-6) << c.what;
        EXPECT_NEAR(x1, la.x1, 1e-6) << c.what;
        EXPECT_NEAR(y1, la.y1, 1e-6) << c.what;
        place_out_free(&a);
        place_out_free(&b);
    }
}

// Tiles: as many copies as reach into the page, a step of the stamp's
// bounding box plus the gap apart, one of them where the position puts it.
TEST(place, tiles_cover_the_page)
{
    struct tile_case {
        place_opts o;
        int64_t count;
        double step_x, step_y; // between neighbours, displayed
        const char* what;
    };
    const tile_case cases[] = {
        {opts_of({{"tile", ""}}), 7 * 9, 100, 50, "no gap"},
        {opts_of({{"tile", "20,10"}}), 5 * 7, 120, 60, "gaps"},
        {opts_of({{"tile", "20mm"}}), 0, 100 + 20 * 72 / 25.4, 50 + 20 * 72 / 25.4, "one gap"},
        {opts_of({{"tile", "0"}, {"position", "bottom-left"}}), 6 * 8, 100, 50, "from a corner"},
        {opts_of({{"tile", "0"}, {"rotate", "90"}}), 0, 50, 100, "turned"},
        {opts_of({{"tile", "10%"}, {"scale", "0.5x"}}), 0, 50 + 60, 25 + 40, "scaled, % gap"},
    };
    for (int rot : {0, 90, 180, 270}) {
        const page_entry pg = shown_page(600, 400, rot, 5, -5);
        for (const tile_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " on a page turned " + std::to_string(rot));
            const place_stamp st{100, 50, space_box, nullptr, 0};
            place_out po{};
            char msg[128];
            ASSERT_EQ(place_compute(&pg, &st, &c.o, &po, msg, sizeof msg), 0) << msg;
            EXPECT_EQ(po.clipped, 1);
            EXPECT_EQ(po.clip[0], 5);
            EXPECT_EQ(po.clip[3], pg.box_h);
            if (c.count) {
                EXPECT_EQ(po.count, c.count);
            }
            // every copy reaches into the page, the copies lie on a grid of
            // the step, and no copy a step beyond the outermost would
            std::vector<landing> ls;
            for (int64_t i = 0; i < po.count; ++i)
                ls.push_back(land(&pg, po.m + i * 6, 100, 50));
            const landing& f = ls.front();
            double minx = 1e300, maxx = -1e300, miny = 1e300, maxy = -1e300;
            for (const landing& l : ls) {
                EXPECT_TRUE(l.x1 > 0 && l.x0 < 600 && l.y1 > 0 && l.y0 < 400);
                const double kx = (l.x0 - f.x0) / c.step_x, ky = (l.y0 - f.y0) / c.step_y;
                EXPECT_NEAR(kx, std::round(kx), 1e-6);
                EXPECT_NEAR(ky, std::round(ky), 1e-6);
                minx = std::min(minx, l.x0), maxx = std::max(maxx, l.x1);
                miny = std::min(miny, l.y0), maxy = std::max(maxy, l.y1);
            }
            // one more copy on any side would miss the page
            const double fw = f.x1 - f.x0, fh = f.y1 - f.y0;
            EXPECT_LE(minx - c.step_x + fw, 1e-9);
            EXPECT_GE(maxx + c.step_x - fw, 600 - 1e-9);
            EXPECT_LE(miny - c.step_y + fh, 1e-9);
            EXPECT_GE(maxy + c.step_y - fh, 400 - 1e-9);
            const int64_t cols = std::llround((maxx - minx - fw) / c.step_x) + 1;
            const int64_t rows = std::llround((maxy - miny - fh) / c.step_y) + 1;
            EXPECT_EQ(cols * rows, po.count);
            // the base copy is the one the same options place untiled
            place_opts alone = c.o;
            alone.tile = 0;
            place_out one{};
            ASSERT_EQ(place_compute(&pg, &st, &alone, &one, msg, sizeof msg), 0) << msg;
            ASSERT_GE(po.base, 0);
            ASSERT_LT(po.base, po.count);
            EXPECT_EQ(one.base, 0);
            for (int q = 0; q < 6; ++q)
                EXPECT_NEAR(po.m[6 * po.base + q], one.m[q], 1e-9) << q;
            place_out_free(&one);
            place_out_free(&po);
        }
    }
    // too many copies, and a step that is not above 0
    const page_entry pg = shown_page(600, 400, 0);
    const place_stamp tiny{0.1, 0.1, space_box, nullptr, 0};
    const place_stamp st{100, 50, space_box, nullptr, 0};
    place_out po{};
    char msg[128];
    place_opts o = opts_of({{"tile", ""}});
    EXPECT_EQ(place_compute(&pg, &tiny, &o, &po, msg, sizeof msg), -1);
    EXPECT_EQ(std::string(msg).rfind("tile: ", 0), 0u) << msg;
    EXPECT_NE(std::string(msg).find(" copies on a page, more than 10000"), std::string::npos);
    o = opts_of({{"tile", "-100,0"}});
    EXPECT_EQ(place_compute(&pg, &st, &o, &po, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "tile: the spacing (the stamp's size plus the gap) is not above 0");
    place_out_free(&po);
}

// Every option value's reading, and the messages for the ones that are not.
TEST(place, option_values_are_read_or_refused)
{
    struct pos_case {
        const char* text;
        int h, v; // -9: refused
    };
    const pos_case pos[] = {
        {"top-left", -1, 1},
        {"top left", -1, 1},
        {"Left_Top", -1, 1},
        {"center", 0, 0},
        {"centre", 0, 0},
        {"middle", 0, 0},
        {"top", 0, 1},
        {"bottom", 0, -1},
        {"right", 1, 0},
        {"bottom-center", 0, -1},
        {"centre-right", 1, 0},
        {"middle left", -1, 0},
        {"  top  right ", 1, 1},
        {"BOTTOM RIGHT", 1, -1},
        {"center-center", 0, 0},
        {"middle-ish", -9, 0},
        {"", -9, 0},
        {"left-right", -9, 0},
        {"top-bottom", -9, 0},
        {"top-left-centre", -9, 0},
        {"tl", -9, 0},
        {"leftish", -9, 0},
    };
    for (const pos_case& c : pos) {
        place_opts o{};
        o.h_align = 7;
        char msg[256] = "";
        const int rc = parse_position(c.text, &o, msg, sizeof msg);
        if (c.h == -9) {
            EXPECT_EQ(rc, -1) << c.text;
            EXPECT_EQ(o.h_align, 7) << c.text;
            EXPECT_EQ(std::string(msg), std::string("position: '") + c.text +
                                            "' is not a position (left, centre, right × top, "
                                            "middle, bottom)");
        } else {
            EXPECT_EQ(rc, 0) << c.text;
            EXPECT_EQ(o.h_align, c.h) << c.text;
            EXPECT_EQ(o.v_align, c.v) << c.text;
        }
    }

    struct off_case {
        const char* text;
        double x;
        int32_t ux;
        double y;
        int32_t uy;
        bool ok;
    };
    const off_case offs[] = {
        {"10,20", 10, unit_pt, 20, unit_pt, true},
        {"10mm,-5.5cm", 10, unit_mm, -5.5, unit_cm, true},
        {"1in 2pt", 1, unit_in, 2, unit_pt, true},
        {" 5% , -7.25% ", 5, unit_pct, -7.25, unit_pct, true},
        {"+3IN,.5MM", 3, unit_in, 0.5, unit_mm, true},
        {"10mm", 0, 0, 0, 0, false},
        {"10,20,30", 0, 0, 0, 0, false},
        {"10px,2", 0, 0, 0, 0, false},
        {"a,b", 0, 0, 0, 0, false},
        {"inf,0", 0, 0, 0, 0, false},
        {"1e3,0", 0, 0, 0, 0, false},
    };
    for (const off_case& c : offs) {
        place_opts o{};
        char msg[256] = "";
        const int rc = parse_offset(c.text, &o, msg, sizeof msg);
        EXPECT_EQ(rc == 0, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(o.off_x.v, c.x);
            EXPECT_EQ(o.off_x.unit, c.ux);
            EXPECT_EQ(o.off_y.v, c.y);
            EXPECT_EQ(o.off_y.unit, c.uy);
        } else {
            EXPECT_EQ(std::string(msg), std::string("offset: '") + c.text +
                                            "' is not an offset (X,Y: two numbers, each with "
                                            "pt, mm, cm, in or %)");
        }
    }

    struct scale_case {
        const char* text;
        int32_t kind; // -1: refused
        double v;
    };
    const scale_case scales[] = {
        {"50%", size_page, 0.5},
        {"150 %", size_page, 1.5},
        {"0.5x", size_own, 0.5},
        {"2X", size_own, 2},
        {"0.5", -1, 0},
        {"0%", -1, 0},
        {"-1x", -1, 0}, {"1000%", size_page, 10}, {"1001%", -1, 0}, {"1000x", size_own, 1000},
        {"1001x", -1, 0},
        {"50%x", -1, 0},
        {"x", -1, 0},
    };
    for (const scale_case& c : scales) {
        place_opts o{};
        char msg[256] = "";
        const int rc = parse_scale(c.text, &o, msg, sizeof msg);
        if (c.kind < 0) {
            EXPECT_EQ(rc, -1) << c.text;
            EXPECT_EQ(std::string(msg), std::string("scale: '") + c.text +
                                            "' is not a scale (a share of the page such as 50%, "
                                            "or of the stamp's own size such as 0.5x)");
        } else {
            EXPECT_EQ(rc, 0) << c.text;
            EXPECT_EQ(o.size, c.kind);
            EXPECT_DOUBLE_EQ(o.scale, c.v);
        }
    }

    char msg[256];
    place_opts o{};
    EXPECT_EQ(parse_rotate("-30.5", &o, msg, sizeof msg), 0);
    EXPECT_EQ(o.rotate, -30.5);
    EXPECT_EQ(parse_rotate("45deg", &o, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "rotate: '45deg' is not an angle (a number of degrees)");
    EXPECT_EQ(parse_size("120mm", 0, &o, msg, sizeof msg), 0);
    EXPECT_EQ(o.size, size_abs);
    EXPECT_EQ(o.has_width, 1);
    EXPECT_EQ(o.has_height, 0);
    EXPECT_NEAR(place_len_pt(&o.width, 0), 120 * 72 / 25.4, 1e-9);
    EXPECT_EQ(parse_size("0", 1, &o, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "height: '0' is not a height (a number above 0 with pt, mm, cm, in or %)");
    EXPECT_EQ(parse_tile("1cm,2mm", &o, msg, sizeof msg), 0);
    EXPECT_EQ(o.tile, 1);
    EXPECT_EQ(o.gap_x.unit, unit_cm);
    EXPECT_EQ(o.gap_y.unit, unit_mm);
    EXPECT_EQ(parse_tile("wide", &o, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "tile: 'wide' is not a gap (a length, or two as X,Y, each with pt, mm, cm, "
                      "in or %)");
    o.diagonal = 1;
    o.rotate = 10;
    EXPECT_EQ(place_check(&o, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "rotate and diagonal cannot be used together: diagonal sets the angle");
    o.rotate = 0;
    EXPECT_EQ(place_check(&o, msg, sizeof msg), 0);
}

// The 16 blend modes by every spelling, and their ExtGState names.
TEST(place, blend_modes)
{
    struct blend_case {
        const char* text;
        const char* name; // null: refused
    };
    const blend_case cases[] = {
        {"normal", "Normal"},
        {"Multiply", "Multiply"},
        {"screen", "Screen"},
        {"OVERLAY", "Overlay"},
        {"darken", "Darken"},
        {"lighten", "Lighten"},
        {"color-dodge", "ColorDodge"},
        {"ColorBurn", "ColorBurn"},
        {"hard light", "HardLight"},
        {"soft_light", "SoftLight"},
        {"difference", "Difference"},
        {"exclusion", "Exclusion"},
        {"hue", "Hue"},
        {"saturation", "Saturation"},
        {"colour", "Color"},
        {"luminosity", "Luminosity"},
        {"colour-dodge", "ColorDodge"},
        {"colordodge", "ColorDodge"},
        {"multiple", nullptr},
        {"", nullptr},
        {"colourcolourcolourcolourcolourcolour", nullptr},
    };
    int named[blend_count] = {};
    for (const blend_case& c : cases) {
        place_opts o{};
        o.blend = -1;
        char msg[512] = "";
        const int rc = parse_blend(c.text, &o, msg, sizeof msg);
        if (!c.name) {
            EXPECT_EQ(rc, -1) << c.text;
            EXPECT_EQ(o.blend, -1);
            EXPECT_EQ(std::string(msg).rfind(std::string("blend: '") + c.text +
                                                 "' is not a blend mode (normal, multiply, ",
                                             0),
                      0u)
                << msg;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.text;
        EXPECT_STREQ(blend_name(o.blend), c.name);
        ++named[o.blend];
    }
    for (int b = 0; b < blend_count; ++b)
        EXPECT_GE(named[b], 1) << blend_name(b);
    EXPECT_STREQ(blend_name(99), "Normal");
}

namespace
{

// The PDF text of matrix m.
std::string mat_text(const double m[6])
{
    std::string s;
    for (int i = 0; i < 6; ++i) {
        char b[64];
        fmt_f(b, sizeof b, m[i]);
        s += b;
        s += ' ';
    }
    return s;
}

// A one-page file: the page (its /Rotate and box from pg) white, then `draw`.
std::string page_pdf(const page_entry& pg, const std::string& draw, const std::string& res = "")
{
    char box[160];
    snprintf(box, sizeof box, "[%g %g %g %g]", pg.box_x, pg.box_y, pg.box_x + pg.box_w,
             pg.box_y + pg.box_h);
    return vt::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox " + std::string(box) + " /Rotate " +
             std::to_string(pg.rotate) + " /Resources << " + res + " >> /Contents 4 0 R >>",
         vt::stream_obj("", draw)});
}

bool dark(const uint8_t* p)
{
    return p[0] < 60 && p[1] < 60 && p[2] < 60;
}

}  // namespace

// Rendered: a 60 x 30 stamp at the top left of a page shown 300 x 200 lands
// there, upright, whether the page is upright or turned by /Rotate 90 or 270.
TEST(place, rendered_on_upright_and_turned_pages)
{
    if (!vt::have_tool("pdftoppm"))
        GTEST_SKIP() << "pdftoppm missing";
    vt::temp_dir dir;
    for (int rot : {0, 90, 270}) {
        SCOPED_TRACE(rot);
        const page_entry pg = shown_page(300, 200, rot, 20, -10);
        const place_opts o = opts_of({{"position", "top-left"}, {"offset", "10,-10"}});
        // the stamp: black, with a red bar along its top 10 points
        const place_stamp st{60, 30, space_box, nullptr, 0};
        place_out po{};
        char msg[128];
        ASSERT_EQ(place_compute(&pg, &st, &o, &po, msg, sizeof msg), 0);
        const std::string draw =
            "q " + mat_text(po.m) + "cm 0 g 0 0 60 20 re f 1 0 0 rg 0 20 60 10 re f Q";
        const std::string pdf = dir.file("r" + std::to_string(rot) + ".pdf");
        vt::write_file(pdf, page_pdf(pg, draw));
        vt::image im;
        std::string log;
        ASSERT_TRUE(vt::render_page(pdf, 1, 72, pdf, &im, &log)) << log;
        ASSERT_EQ(im.w, 300);
        ASSERT_EQ(im.h, 200);
        // displayed from the top: red rows 10..20, black rows 20..40, x 10..70
        const uint8_t* red = vt::pixel(im, 40, 15);
        EXPECT_TRUE(red[0] > 200 && red[1] < 60 && red[2] < 60);
        EXPECT_TRUE(dark(vt::pixel(im, 12, 38)));
        EXPECT_TRUE(dark(vt::pixel(im, 68, 22)));
        EXPECT_FALSE(dark(vt::pixel(im, 8, 30)));  // left of it
        EXPECT_FALSE(dark(vt::pixel(im, 72, 30))); // right of it
        EXPECT_FALSE(dark(vt::pixel(im, 40, 42))); // below it
        EXPECT_FALSE(dark(vt::pixel(im, 150, 100)));
        place_out_free(&po);
    }
}

// Rendered: tiles of a 20 x 10 stamp 10 points apart, clipped to a page
// turned by 90; and a multiply blend, under which the page's black stays
// black and its white takes the stamp's red.
TEST(place, rendered_tiles_and_blend)
{
    if (!vt::have_tool("pdftoppm"))
        GTEST_SKIP() << "pdftoppm missing";
    vt::temp_dir dir;
    const page_entry pg = shown_page(100, 60, 90);
    place_opts o = opts_of({{"tile", "10"}, {"position", "bottom-left"}});
    char msg[256];
    ASSERT_EQ(parse_blend("multiply", &o, msg, sizeof msg), 0);
    const place_stamp st{20, 10, space_box, nullptr, 0};
    place_out po{};
    ASSERT_EQ(place_compute(&pg, &st, &o, &po, msg, sizeof msg), 0);
    EXPECT_EQ(po.count, 4 * 3); // columns at 0, 30, 60, 90; rows at 0, 20, 40
    char clip[160];
    snprintf(clip, sizeof clip, "%g %g %g %g re W n ", po.clip[0], po.clip[1], po.clip[2],
             po.clip[3]);
    // the page: white, with a black band across the displayed left 10 points
    // (user space y 0..10 on this page turned by 90)
    std::string draw = "0 g 0 0 60 10 re f q " + std::string(clip) + "/B gs ";
    for (int64_t i = 0; i < po.count; ++i)
        draw += "q " + mat_text(po.m + i * 6) + "cm 1 0 0 rg 0 0 20 10 re f Q ";
    draw += "Q";
    const std::string pdf = dir.file("tiles.pdf");
    vt::write_file(pdf, page_pdf(pg, draw,
                                 std::string("/ExtGState << /B << /Type /ExtGState /BM /") +
                                     blend_name(o.blend) + " >> >>"));
    std::string log;
    EXPECT_EQ(vt::run_cmd("qpdf --check '" + pdf + "' 2>&1", &log), 0) << log;
    vt::image im;
    ASSERT_TRUE(vt::render_page(pdf, 1, 72, pdf, &im, &log)) << log;
    ASSERT_EQ(im.w, 100);
    ASSERT_EQ(im.h, 60);
    // displayed rows from the top: tiles at y (from the bottom) 0..10, 20..30, 40..50
    for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 3; ++row) {
            const int x = col * 30 + 15, y = 60 - (row * 20 + 5);
            if (x >= 100)
                continue;
            const uint8_t* p = vt::pixel(im, x, y);
            EXPECT_TRUE(p[0] > 200 && p[1] < 60 && p[2] < 60) << col << " " << row;
            const uint8_t* gap = vt::pixel(im, x, y - 10);
            EXPECT_TRUE(gap[0] > 200 && gap[1] > 200 && gap[2] > 200) << col << " " << row;
        }
    }
    // the tile over the black band (x 0..10) multiplies to black
    EXPECT_TRUE(dark(vt::pixel(im, 5, 55)));
    // the last column, at x 90..110, is cut at the page's edge: red up to it
    const uint8_t* edge = vt::pixel(im, 98, 55);
    EXPECT_TRUE(edge[0] > 200 && edge[1] < 60);
    place_out_free(&po);
}
