// What a job keeps of its inputs besides their pages' content, run through
// the job core: annotation appearances drawn into the page forms (a filled
// form's value, states of a check box, rotated and shrunk pages), links made
// again over the places they cover, the background's outline and its
// document information.  The outputs are read back with tools that share no
// code with the library: pdftotext, pdftoppm (whose renderings of the input
// pages, annotations drawn, are what the output must look like), qpdf
// --check and qpdf --json.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "job/run.h"
#include "job_util.h"
#include "jsonread.h"
#include "reader/doc.h"
#include "reader/values.h"
#include "reader/view.h"
#include "render.h"
#include "testutil.h"
#include "vellix.h"

using namespace vellix;

namespace {

// A document put together object by object: object 1 is the catalog, 2 the
// page tree; the pages follow as they are added.
struct doc_builder {
    std::vector<std::string> objs{"", ""};
    std::vector<int> pages;
    std::string catalog_keys;  // besides /Type and /Pages
    std::string trailer_keys;  // besides /Size and /Root

    int add(const std::string& body)
    {
        objs.push_back(body);
        return static_cast<int>(objs.size());
    }
    // "N 0 R" of object n
    static std::string ref(int n) { return std::to_string(n) + " 0 R"; }
    // A Form XObject drawing content in box (an appearance), with more keys.
    int form(const std::string& box, const std::string& content, const std::string& keys = "")
    {
        return add(vt::stream_obj("/Type /XObject /Subtype /Form /BBox [" + box + "] " + keys,
                                  content));
    }
    // A page with the given keys (its box, turn, resources), content and
    // annotations (object numbers).
    int page(const std::string& keys, const std::string& content,
             const std::vector<int>& annots = {})
    {
        const int p = reserve_page();
        fill_page(p, keys, content, annots);
        return p;
    }
    // The number of the next page, whose object is filled in later.
    int reserve_page()
    {
        pages.push_back(add(""));
        return pages.back();
    }
    void fill_page(int p, const std::string& keys, const std::string& content,
                   const std::vector<int>& annots = {})
    {
        const int c = add(vt::stream_obj("", content));
        std::string a;
        for (int n : annots)
            a += ref(n) + " ";
        objs[p - 1] = "<< /Type /Page /Parent 2 0 R " + keys + " /Contents " + ref(c) +
                      (annots.empty() ? "" : " /Annots [" + a + "]") + " >>";
    }
    std::string pdf()
    {
        objs[0] = "<< /Type /Catalog /Pages 2 0 R " + catalog_keys + " >>";
        std::string kids;
        for (int p : pages)
            kids += ref(p) + " ";
        objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                  " >>";
        return vt::make_pdf(objs, 1, trailer_keys.empty() ? "" : " " + trailer_keys);
    }
};

// "x y w h re f" in colour rgb.
std::string box(const char* rgb, double x, double y, double w, double h)
{
    char t[160];
    std::snprintf(t, sizeof t, "%s rg %g %g %g %g re f\n", rgb, x, y, w, h);
    return t;
}

// A job over two documents in memory, keeping all there is to keep unless
// told otherwise, its output in memory.
struct kept_job : vt::mem_job {
    kept_job(std::string bg_pdf, std::string fg_pdf, bool keep = true)
        : mem_job(std::move(bg_pdf), std::move(fg_pdf))
    {
        vt::keep_all(&d, keep);
    }
};

bool have(const char* tool)
{
    return vt::have_tool(tool);
}

// qpdf --check passes on the file at path; "" or what it said.
std::string qpdf_check(const std::string& path)
{
    std::string log;
    if (vt::run_cmd("qpdf --check '" + path + "'", &log) == 0)
        return "";
    return log;
}

// What qpdf --json reads in the file at path; false when it cannot.
bool qpdf_read(const std::string& path, vt::qpdf_view* v)
{
    std::string text;
    if (vt::run_cmd("qpdf --json=2 --json-key=pages --json-key=qpdf --json-key=outlines "
                    "--json-stream-data=none '" + path + "' 2>/dev/null",
                    &text) != 0)
        return false;
    return vt::qpdf_view_parse(text, v);
}

// Page `page` (from 1) of the file at path rendered at dpi; fails the test
// when it cannot be.
vt::image rendered(const vt::temp_dir& dir, const std::string& path, int page, int dpi)
{
    vt::image im;
    std::string log;
    static int n = 0;
    EXPECT_TRUE(vt::render_page(path, page, dpi, dir.file("r" + std::to_string(n++)), &im, &log))
        << path << " page " << page << ": " << log;
    return im;
}

// The colour names of the fixtures, as pdftoppm renders them.
struct rgb {
    int r, g, b;
};
bool is(const uint8_t* p, rgb c)
{
    return std::abs(p[0] - c.r) <= 12 && std::abs(p[1] - c.g) <= 12 && std::abs(p[2] - c.b) <= 12;
}
const rgb white_c{255, 255, 255}, red_c{255, 0, 0}, green_c{0, 255, 0}, blue_c{0, 0, 255},
    magenta_c{255, 0, 255}, yellow_c{255, 255, 0}, black_c{0, 0, 0};

// The colour of the output page's rendering at the point (x, y) of the
// page (in points, from its lower-left corner), h points high, at dpi.
const uint8_t* at_point(const vt::image& im, double x, double y, double h, int dpi)
{
    const double k = dpi / 72.0;
    int px = static_cast<int>(x * k), py = static_cast<int>((h - y) * k);
    px = px < 0 ? 0 : px >= im.w ? im.w - 1 : px;
    py = py < 0 ? 0 : py >= im.h ? im.h - 1 : py;
    return vt::pixel(im, px, py);
}

// A text field filled in with "Jane Doe": its widget's appearance draws
// the text; the page draws the label and the field's frame.
std::string filled_form()
{
    doc_builder b;
    const int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const int ap = b.form("0 0 200 24",
                          "/Tx BMC q BT /Helv 14 Tf 0 g 4 6 Td (Jane Doe) Tj ET Q EMC",
                          "/Resources << /Font << /Helv " + doc_builder::ref(font) + " >> >>");
    const int w = b.add("<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Jane Doe) /F 4 "
                        "/Rect [160 680 360 704] /DA (/Helv 14 Tf 0 g) /AP << /N " +
                        doc_builder::ref(ap) + " >> >>");
    b.catalog_keys = "/AcroForm << /Fields [" + doc_builder::ref(w) + "] >>";
    b.page("/MediaBox [0 0 612 792] /Resources << /Font << /F1 " + doc_builder::ref(font) +
               " >> >>",
           "BT /F1 14 Tf 72 686 Td (Name:) Tj ET 0 0 1 RG 2 w 160 680 200 24 re S", {w});
    return b.pdf();
}

// A letterhead: a bar along the top of a Letter page and the firm's name.
std::string letterhead()
{
    doc_builder b;
    const int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>");
    b.page("/MediaBox [0 0 612 792] /Resources << /Font << /F1 " + doc_builder::ref(font) +
               " >> >>",
           box("0.8 0 0", 0, 752, 612, 40) + "BT /F1 18 Tf 1 1 1 rg 72 764 Td (ACME) Tj ET");
    return b.pdf();
}

}  // namespace

// A filled-in form stamped with a letterhead keeps the value typed into it:
// its text is in the output (pdftotext finds it) and the output page looks
// as the form and the letterhead rendered with their annotations.  Without
// annotations kept, the value is gone, as the C functions leave it.
TEST(Annots, FilledFormKeepsItsValue)
{
    if (!have("pdftotext") || !have("pdftoppm"))
        GTEST_SKIP() << "poppler's tools are not installed";
    vt::temp_dir dir;
    const std::string bg = dir.file("form.pdf"), fg = dir.file("letterhead.pdf");
    vt::write_file(bg, filled_form());
    vt::write_file(fg, letterhead());
    const vt::image form_im = rendered(dir, bg, 1, 36), head_im = rendered(dir, fg, 1, 36);
    for (int keep = 0; keep < 2; ++keep)
        for (int compress = 0; compress < 2; ++compress) {
            SCOPED_TRACE("annotations " + std::to_string(keep) + " compress " +
                         std::to_string(compress));
            kept_job j(filled_form(), letterhead(), keep != 0);
            j.d.stamp = 1;
            j.d.compress = compress;
            const std::string out = j.run();
            ASSERT_FALSE(out.empty()) << j.r.message;
            EXPECT_TRUE(j.warnings().empty());
            const std::string path = dir.file("out.pdf");
            vt::write_file(path, out);
            EXPECT_EQ(qpdf_check(path), "");
            std::string text;
            ASSERT_EQ(vt::run_cmd("pdftotext '" + path + "' -", &text), 0) << text;
            EXPECT_EQ(text.find("Jane Doe") != std::string::npos, keep != 0) << text;
            EXPECT_NE(text.find("ACME"), std::string::npos);
            if (keep) {
                const vt::image im = rendered(dir, path, 1, 36);
                EXPECT_EQ(vt::compare_composed(im, {&form_im, &head_im}, {1, 1}), "");
            }
        }
}

// Annotations of pages turned every way, and of a turned foreground page
// shrunk to half its size to fit: each output page looks as the rendering
// of its background page with its annotations, under that of the
// foreground page (rendered at half the resolution), annotations drawn.
// The appearances have boxes off their origin, a /Matrix that turns them, a
// /Rect of another size (so they are scaled), states chosen by /AS, and one
// that keeps upright when its page is turned (NoRotate).
TEST(Annots, TurnedAndShrunkPagesDrawTheirAnnotations)
{
    if (!have("pdftoppm"))
        GTEST_SKIP() << "pdftoppm is not installed";
    // every page shows 400 x 320 points: upright ones are that size, the
    // ones turned by a quarter are 320 x 400
    doc_builder b;
    const int square = b.form("0 0 80 40", box("0 0 1", 0, 0, 80, 40) + box("1 1 0", 0, 0, 16, 16));
    const int turned = b.form("10 10 50 30",
                              box("0 1 0", 10, 10, 40, 20) + box("1 0 1", 10, 10, 8, 8),
                              "/Matrix [0 1 -1 0 0 0]");
    const int yes = b.form("0 0 20 20", box("0 1 0", 0, 0, 20, 20) + box("0 0 0", 8, 8, 4, 4));
    const int off = b.form("0 0 20 20", box("1 0 0", 0, 0, 20, 20));
    const int upright = b.form("0 0 40 16", box("0 0 1", 0, 0, 40, 16) + box("1 0 0", 0, 8, 8, 8));
    const std::string ref_sq = doc_builder::ref(square), ref_tu = doc_builder::ref(turned);
    for (int k = 0; k < 4; ++k) {
        const int rot = 90 * k;
        const bool quarter = k % 2 == 1;
        std::vector<int> annots = {
            b.add("<< /Type /Annot /Subtype /Square /Rect [200 160 280 200] /AP << /N " + ref_sq +
                  " >> >>"),
            b.add("<< /Type /Annot /Subtype /FreeText /F 4 /Rect [40 200 80 280] /AP << /N " +
                  ref_tu + " >> >>"),
            b.add("<< /Type /Annot /Subtype /Widget /FT /Btn /Rect [248 40 288 80] /AS /" +
                  std::string(k % 2 ? "Off" : "Yes") + " /AP << /N << /Yes " +
                  doc_builder::ref(yes) + " /Off " + doc_builder::ref(off) + " >> >> >>"),
            b.add("<< /Type /Annot /Subtype /Text /F 28 /Rect [120 112 160 128] /AP << /N " +
                  doc_builder::ref(upright) + " >> >>"),
            // a note without /F stays upright all the same
            b.add("<< /Type /Annot /Subtype /Text /Rect [200 60 240 76] /AP << /N " +
                  doc_builder::ref(upright) + " >> >>"),
        };
        b.page(std::string("/MediaBox [0 0 ") + (quarter ? "320 400" : "400 320") + "] /Rotate " +
                   std::to_string(rot),
               box("1 0 0", 0, 0, 40, 40) + box("0 0 0", 8, 8, 8, 8), annots);
    }
    const std::string bg_pdf = b.pdf();

    // the foreground: 640 x 800 turned by a quarter, shown 800 x 640, twice
    // the background's size; its marks and annotation away from theirs
    doc_builder f;
    const int seal = f.form("0 0 96 64", box("1 0 1", 0, 0, 96, 64) + box("0 1 1", 0, 0, 32, 32));
    const int hidden = f.form("0 0 96 64", box("0 0 0", 0, 0, 96, 64));
    f.page("/MediaBox [0 0 640 800] /Rotate 90", box("0 1 1", 560, 720, 80, 80),
           {f.add("<< /Type /Annot /Subtype /Stamp /Rect [96 320 288 448] /AP << /N " +
                  doc_builder::ref(seal) + " >> >>"),
            f.add("<< /Type /Annot /Subtype /Stamp /F 2 /Rect [400 400 496 464] /AP << /N " +
                  doc_builder::ref(hidden) + " >> >>")});
    const std::string fg_pdf = f.pdf();

    vt::temp_dir dir;
    const std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    vt::write_file(bg, bg_pdf);
    vt::write_file(fg, fg_pdf);
    const vt::image fg_im = rendered(dir, fg, 1, 18);
    for (int compress = 0; compress < 2; ++compress) {
        kept_job j(bg_pdf, fg_pdf);
        j.d.stamp = 1;
        j.d.fit = fit_shrink;
        j.d.compress = compress;
        const std::string pdf = j.run();
        ASSERT_FALSE(pdf.empty()) << j.r.message;
        EXPECT_TRUE(j.warnings().empty());
        vt::write_file(out, pdf);
        EXPECT_EQ(qpdf_check(out), "");
        for (int i = 1; i <= 4; ++i) {
            SCOPED_TRACE("page " + std::to_string(i) + " compress " + std::to_string(compress));
            const vt::image bg_im = rendered(dir, bg, i, 36);
            const vt::image im = rendered(dir, out, i, 36);
            ASSERT_EQ(im.w, 200);
            ASSERT_EQ(im.h, 160);
            EXPECT_EQ(vt::compare_composed(im, {&bg_im, &fg_im}, {1, 1}), "");
        }
    }
}

// A check box's appearance is the one its /AS names among the states of
// /AP /N; an off state that has no appearance shows nothing, as viewers do;
// a state that is not there cannot be drawn and is warned about.  Without
// /AS, which it needs, a box of one state shows that one, any other its off
// state, as pdftoppm shows them.
TEST(Annots, CheckBoxStates)
{
    if (!have("pdftoppm"))
        GTEST_SKIP() << "pdftoppm is not installed";
    struct box_case {
        const char* as;      // the /AS entry, "" for none
        const char* states;  // of /N: Y green, O red (/Off), M blue (/Maybe)
        rgb want;            // the colour at the box's middle
        bool warned;
    };
    const box_case cases[] = {
        {"/AS /Yes", "YO", green_c, false},
        {"/AS /Off", "YO", red_c, false},
        {"/AS /Off", "Y", white_c, false},
        {"/AS /Maybe", "YO", white_c, true},
        {"/AS /Maybe", "MYO", blue_c, false},
        {"/AS /Y#65s", "Y", green_c, false},  // names compared decoded
        {"", "YO", red_c, false},
        {"", "Y", green_c, false},
        {"", "YM", white_c, true},
    };
    vt::temp_dir dir;
    for (const box_case& c : cases) {
        SCOPED_TRACE(std::string(c.as) + " states " + c.states);
        doc_builder b;
        std::string states;
        for (const char* s = c.states; *s; ++s) {
            const char* name = *s == 'Y' ? "/Yes " : *s == 'O' ? "/Off " : "/Maybe ";
            const char* colour = *s == 'Y' ? "0 1 0" : *s == 'O' ? "1 0 0" : "0 0 1";
            states += name + doc_builder::ref(b.form("0 0 20 20", box(colour, 0, 0, 20, 20))) + " ";
        }
        const int w = b.add("<< /Type /Annot /Subtype /Widget /FT /Btn /Rect [100 100 140 140] " +
                            std::string(c.as) + " /AP << /N << " + states + " >> >> >>");
        b.page("/MediaBox [0 0 240 240]", box("0 0 1", 0, 0, 20, 20), {w});
        kept_job j(b.pdf(), letterhead());
        j.d.pages = "1";
        j.d.fg_pages = "1";
        j.d.mode = 1;  // the letterhead under the page: it draws nothing there
        j.d.stamp = 1;
        const std::string pdf = j.run();
        ASSERT_FALSE(pdf.empty()) << j.r.message;
        const std::vector<std::string> want_w = {
            "bg: 1 annotation is not drawn: it has no usable appearance"};
        EXPECT_EQ(j.warnings(), c.warned ? want_w : std::vector<std::string>{});
        const std::string out = dir.file("out.pdf"), in = dir.file("in.pdf");
        vt::write_file(out, pdf);
        vt::write_file(in, b.pdf());
        const vt::image im = rendered(dir, out, 1, 36);
        EXPECT_TRUE(is(at_point(im, 120, 120, 240, 36), c.want));
        // as the page renders with its annotations
        const vt::image in_im = rendered(dir, in, 1, 36);
        EXPECT_EQ(vt::compare_composed(im, {&in_im}, {1}), "");
    }
}

// Annotations that viewers do not show are not drawn: hidden ones (flag 2),
// those not for the screen (NoView, 32), pop-ups and those without a
// /Subtype name; the others are, printable or not.  A page whose annotations are none of them draws
// nothing more: its form is the form of a job that keeps no annotations.
TEST(Annots, OnlyShownAnnotationsAreDrawn)
{
    struct flag_case {
        const char* keys;
        bool drawn;
    };
    const flag_case cases[] = {
        {"/Subtype /Square /F 4", true},
        {"/Subtype /Square", true},
        {"/Subtype /Square /F 1", true},   // Invisible concerns unknown types only
        {"/Subtype /Square /F 2", false},
        {"/Subtype /Square /F 32", false},
        {"/Subtype /Square /F 36", false},
        {"/Subtype /Popup", false},
        {"/Subtype /Popup /F 4", false},
        {"/F 4", false},                   // no /Subtype: viewers show nothing
        {"/Subtype (Square) /F 4", false}, // nor for one that is no name
        {"/Subtype 9 /F 4", false},
    };
    for (const flag_case& c : cases) {
        SCOPED_TRACE(c.keys);
        doc_builder b;
        const int ap = b.form("0 0 20 20", box("0 1 0", 0, 0, 20, 20));
        const int a = b.add("<< /Type /Annot " + std::string(c.keys) +
                            " /Rect [10 10 30 30] /AP << /N " + doc_builder::ref(ap) + " >> >>");
        b.page("/MediaBox [0 0 200 200]", box("0 0 1", 50, 50, 20, 20), {a});
        kept_job with(b.pdf(), letterhead());
        kept_job without(b.pdf(), letterhead(), false);
        for (kept_job* j : {&with, &without})
            j->d.stamp = 1;
        const std::string out = with.run(), plain = without.run();
        ASSERT_FALSE(out.empty()) << with.r.message;
        ASSERT_FALSE(plain.empty()) << without.r.message;
        EXPECT_TRUE(with.warnings().empty());
        EXPECT_EQ(out.find("/vlxAn1 Do") != std::string::npos, c.drawn);
        if (!c.drawn) {
            // the forms (objects 4 to 5 for one output page) as without annotations
            const size_t a0 = out.find("\n5 0 obj\n"), a1 = out.find("\n6 0 obj\n");
            const size_t b0 = plain.find("\n5 0 obj\n"), b1 = plain.find("\n6 0 obj\n");
            ASSERT_NE(a1, std::string::npos);
            ASSERT_NE(b1, std::string::npos);
            EXPECT_EQ(out.substr(a0, a1 - a0), plain.substr(b0, b1 - b0));
        }
    }
}

// An appearance is drawn from what its dictionary gives: a /BBox of four
// numbers (directly or by reference), a /Matrix of six numbers (else none is
// applied), a /Subtype that is /Form; without one (or with one that names
// no object) the copy is given /Subtype /Form.
TEST(Annots, AppearanceDictionaryDecidesTheDraw)
{
    struct ap_case {
        const char* keys;  // the appearance's dictionary; object 9 is [0 0 20 20]
        const char* cm;    // how it is placed on the /Rect [10 10 30 30]; null: not drawn
        bool subtype_added;
    };
    const ap_case cases[] = {
        {"/Subtype /Form /BBox [0 0 20 20]", "q 1 0 0 1 10 10 cm", false},
        {"/Subtype /Form /BBox 9 0 R", "q 1 0 0 1 10 10 cm", false},
        {"/Subtype /Form /BBox [0 0 20]", nullptr, false},
        {"/Subtype /Form /BBox [0 0 20 9 0 R]", nullptr, false},  // a reference is no number
        {"/Subtype /Form /BBox [0 0 20 20] /Matrix [2 0 0 2 0 0]", "q 0.5000 0 0 0.5000 10 10 cm",
         false},
        {"/Subtype /Form /BBox [0 0 20 20] /Matrix [2 0 0 2 0 /x]", "q 1 0 0 1 10 10 cm", false},
        {"/BBox [0 0 20 20]", "q 1 0 0 1 10 10 cm", true},
        {"/Subtype 99 0 R /BBox [0 0 20 20]", "q 1 0 0 1 10 10 cm", true},
        {"/Subtype /Image /BBox [0 0 20 20]", nullptr, false},
    };
    for (const ap_case& c : cases) {
        SCOPED_TRACE(c.keys);
        doc_builder b;
        for (int n = 3; n < 9; ++n)
            b.add("null");
        b.add("[0 0 20 20]");
        const int ap = b.add(vt::stream_obj("/Type /XObject " + std::string(c.keys),
                                            "% the appearance\n" + box("0 1 0", 0, 0, 20, 20)));
        const int a = b.add("<< /Type /Annot /Subtype /Square /Rect [10 10 30 30] /AP << /N " +
                            doc_builder::ref(ap) + " >> >>");
        b.page("/MediaBox [0 0 200 200]", box("0 0 1", 50, 50, 20, 20), {a});
        kept_job j(b.pdf(), letterhead());
        j.d.stamp = 1;
        const std::string out = j.run();
        ASSERT_FALSE(out.empty()) << j.r.message;
        const size_t draw = out.find("/vlxAn1 Do");
        EXPECT_EQ(draw != std::string::npos, c.cm != nullptr);
        if (!c.cm || draw == std::string::npos)
            continue;
        const size_t cm = out.rfind(" cm", draw);
        const size_t line = out.rfind('\n', cm);
        ASSERT_NE(cm, std::string::npos);
        EXPECT_EQ(out.substr(line + 1, cm + 3 - line - 1), c.cm);
        // the copy of the appearance, from its object's header to its data
        const size_t data = out.find("% the appearance");
        ASSERT_NE(data, std::string::npos);
        const size_t head = out.rfind(" 0 obj", data);
        ASSERT_NE(head, std::string::npos);
        const std::string dict = out.substr(head, data - head);
        EXPECT_EQ(dict.find("/Subtype /Form") != std::string::npos,
                  c.subtype_added || std::string(c.keys).find("/Subtype /Form") == 0)
            << dict;
    }
}

// With everything kept, a job whose pages have no annotations writes the
// same forms, byte for byte, as one that keeps nothing, even when the
// background has an outline, document information and metadata (objects
// copied for them are numbered after everything the forms name).
// The text of object num of d from its value to its end, trailing white
// space left out; "" when d has no such object.
static std::string value_text(const vellix::doc* d, int64_t num)
{
    const vellix::obj_entry* e = vellix::doc_find(d, num);
    if (!e)
        return "";
    const vellix::obj_view v = vellix::view_obj(d, e);
    if (!v.t || v.end <= v.value)
        return "";
    std::string t(reinterpret_cast<const char*>(v.t + v.value), static_cast<size_t>(v.end - v.value));
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
        t.pop_back();
    return t;
}

TEST(Annots, PagesWithoutAnnotationsKeepTheirForms)
{
    doc_builder b;
    const int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const int title = b.add("(Report)");
    const int xmp = b.add(vt::stream_obj("/Type /Metadata /Subtype /XML", "<x:xmpmeta/>"));
    for (int i = 0; i < 3; ++i)
        b.page("/MediaBox [0 0 300 400] /Resources << /Font << /F1 " + doc_builder::ref(font) +
                   " >> >>",
               "BT /F1 12 Tf 20 20 Td (page " + std::to_string(i + 1) + ") Tj ET");
    const int outline = b.add("");
    const int item = b.add("<< /Title (One) /Parent " + doc_builder::ref(outline) + " /Dest [" +
                           doc_builder::ref(b.pages[2]) + " /Fit] >>");
    b.objs[outline - 1] = "<< /Type /Outlines /First " + doc_builder::ref(item) + " /Last " +
                          doc_builder::ref(item) + " /Count 1 >>";
    b.catalog_keys = "/Outlines " + doc_builder::ref(outline) + " /Metadata " +
                     doc_builder::ref(xmp);
    const int info = b.add("<< /Title " + doc_builder::ref(title) + " /Producer (x) >>");
    b.trailer_keys = "/Info " + doc_builder::ref(info);
    const std::string bg = b.pdf();
    for (int compress = 0; compress < 2; ++compress) {
        kept_job all(bg, letterhead()), none(bg, letterhead(), false);
        all.d.compress = none.d.compress = compress;
        const std::string a = all.run(), n = none.run();
        ASSERT_FALSE(a.empty()) << all.r.message;
        ASSERT_FALSE(n.empty()) << none.r.message;
        EXPECT_NE(a.size(), n.size());  // the outline, the title and the metadata are there
        // 3 pages: objects 3-5 pages, 6-8 contents, 9-11 forms of the
        // background, 12 the letterhead's form, then the copied objects
        // (in object streams when compressed: read through the reader)
        vellix::doc da{}, dn{};
        vellix::load_status st{};
        ASSERT_EQ(vellix::doc_load_view(vt::bytes(a), vt::len(a), &da, &st), 0);
        ASSERT_EQ(vellix::doc_load_view(vt::bytes(n), vt::len(n), &dn, &st), 0);
        for (int num = 6; num <= 14; ++num) {
            const std::string kept = value_text(&dn, num);
            EXPECT_NE(kept, "") << "object " << num;
            EXPECT_EQ(value_text(&da, num), kept) << "object " << num;
        }
        vellix::doc_free(&da);
        vellix::doc_free(&dn);
    }
}

namespace {

// The link annotations of each output page as qpdf reads them.
struct out_link {
    double rect[4];
    std::string uri;   // "" for a page destination
    int dest_page;     // the output page it goes to, from 1; 0 for none
    std::vector<double> dest;  // the destination's numbers after its kind (NaN for null)
    std::string kind;  // "/XYZ", "/Fit", ...
    size_t quads;      // /QuadPoints numbers
};

std::vector<std::vector<out_link>> links_of(const vt::qpdf_view& q)
{
    std::vector<std::vector<out_link>> pages;
    for (const vt::jval* p : q.pages) {
        pages.emplace_back();
        const vt::jval* list = vt::json_get(p, "/Annots");
        if (!list || list->kind != vt::jval::arr_v)
            continue;
        for (const vt::jval& ref : list->items) {
            const vt::jval* a = vt::qpdf_deref(&q, &ref);
            if (!a)
                continue;
            out_link l{};
            const vt::jval* r = vt::json_get(a, "/Rect");
            for (int k = 0; k < 4 && r && k < static_cast<int>(r->items.size()); ++k)
                l.rect[k] = r->items[k].num;
            const vt::jval* act = vt::qpdf_deref(&q, vt::json_get(a, "/A"));
            // qpdf writes strings as "u:text"
            const vt::jval* uri = vt::json_get(act, "/URI");
            if (uri)
                l.uri = uri->str.compare(0, 2, "u:") == 0 ? uri->str.substr(2) : uri->str;
            const vt::jval* dest = vt::json_get(a, "/Dest");
            if (dest && dest->kind == vt::jval::arr_v && !dest->items.empty()) {
                for (size_t k = 0; k < q.page_refs.size(); ++k)
                    if (q.page_refs[k] == dest->items[0].str)
                        l.dest_page = static_cast<int>(k + 1);
                if (dest->items.size() > 1)
                    l.kind = dest->items[1].str;
                for (size_t k = 2; k < dest->items.size(); ++k)
                    l.dest.push_back(dest->items[k].kind == vt::jval::num_v ? dest->items[k].num
                                                                            : NAN);
            }
            const vt::jval* quads = vt::json_get(a, "/QuadPoints");
            l.quads = quads ? quads->items.size() : 0;
            pages.back().push_back(l);
        }
    }
    return pages;
}

// Fails the test unless the rendered output page (h points high, at dpi)
// has colour c all over the inside of rect, and none of it just outside.
void expect_over(const vt::image& im, const double r[4], double h, int dpi, rgb c,
                 const std::string& what)
{
    int bad = 0, outside = 0;
    for (int k = 1; k < 8; ++k) {
        const double x = r[0] + (r[2] - r[0]) * k / 8, y = r[1] + (r[3] - r[1]) * k / 8;
        bad += !is(at_point(im, x, r[1] + (r[3] - r[1]) / 2, h, dpi), c);
        bad += !is(at_point(im, r[0] + (r[2] - r[0]) / 2, y, h, dpi), c);
    }
    const double m = 6;  // points beyond each side
    const double cx = (r[0] + r[2]) / 2, cy = (r[1] + r[3]) / 2;
    const double beyond[4][2] = {{r[0] - m, cy}, {r[2] + m, cy}, {cx, r[1] - m}, {cx, r[3] + m}};
    for (const auto& p : beyond)
        outside += is(at_point(im, p[0], p[1], h, dpi), c);
    EXPECT_EQ(bad, 0) << what << ": the link's area is not drawn in its colour";
    EXPECT_EQ(outside, 0) << what << ": the colour reaches beyond the link's area";
}

}  // namespace

// Links to a web address and to pages of the same document, by explicit
// destinations, by a name in /Dests and by a string in the /Names tree,
// through /Dest and through a GoTo action, on an upright and a turned
// background page and on a foreground shrunk to fit: each becomes a link of
// the output page over the place its page draws in its colour, leading to
// the output page that shows its destination, its view carried along.  A
// link to a page left out of the output is dropped; one to a name the file
// does not define is dropped with a warning; one to another file is not
// kept.
TEST(Annots, LinksLandOverTheirAreas)
{
    if (!have("qpdf") || !have("pdftoppm"))
        GTEST_SKIP() << "qpdf or pdftoppm is not installed";
    using R = doc_builder;
    doc_builder b;
    const int p1 = b.reserve_page(), p2 = b.reserve_page(), p3 = b.reserve_page();
    const int tree = b.add("<< /Names [(third) [" + R::ref(p3) + " /XYZ 48 296 0]] >>");
    b.catalog_keys = "/Dests << /second [" + R::ref(p2) + " /FitH 360] >> /Names << /Dests " +
                     R::ref(tree) + " >>";
    auto link = [&](const std::string& rect, const std::string& rest) {
        return b.add("<< /Type /Annot /Subtype /Link /Rect [" + rect + "] " + rest + " >>");
    };
    // page 1, upright 400 x 320: a blue link to a web address, a green one to
    // page 3, a magenta one to the name "third" with /QuadPoints, a yellow
    // one to /second through a GoTo action; a link to a name that is not
    // there and one to another file
    const std::vector<int> a1 = {
        link("40 40 120 80", "/Border [0 0 0] /A << /S /URI /URI (https://example.com/a) >>"),
        link("200 40 280 80", "/Dest [" + R::ref(p3) + " /XYZ 16 304 null]"),
        link("40 200 120 240", "/Dest (third) /QuadPoints [40 240 120 240 40 200 120 200]"),
        link("200 200 280 240", "/A << /S /GoTo /D /second >>"),
        link("300 100 320 120", "/Dest (nowhere)"),
        link("300 140 320 160", "/A << /S /GoToR /F (other.pdf) /D [0 /Fit] >>"),
    };
    b.fill_page(p1, "/MediaBox [0 0 400 320]",
                box("0 0 1", 40, 40, 80, 40) + box("0 1 0", 200, 40, 80, 40) +
                    box("1 0 1", 40, 200, 80, 40) + box("1 1 0", 200, 200, 80, 40),
                a1);
    // page 2, 320 x 400 turned by a quarter: a blue link to page 1
    b.fill_page(p2, "/MediaBox [0 0 320 400] /Rotate 90", box("0 0 1", 40, 40, 80, 40),
                {link("40 40 120 80", "/Dest [" + R::ref(p1) + " /Fit]")});
    // page 3: a green link to page 2
    b.fill_page(p3, "/MediaBox [0 0 400 320]", box("0 1 0", 160, 160, 80, 40),
                {link("160 160 240 200", "/Dest [" + R::ref(p2) + " /FitR 0 0 80 40]")});
    const std::string bg_pdf = b.pdf();
    // the foreground, 800 x 640, shrunk by half: a red link to a web address
    doc_builder f;
    f.page("/MediaBox [0 0 800 640]", box("1 0 0", 640, 480, 80, 80),
           {f.add("<< /Type /Annot /Subtype /Link /Rect [640 480 720 560] "
                  "/A << /S /URI /URI (https://example.com/fg) >> >>")});
    const std::string fg_pdf = f.pdf();

    struct want_link {
        int page;          // output page, from 1
        rgb colour;        // what its area is drawn in
        const char* uri;   // or null
        int dest_page;     // output page it leads to; 0 for a URI
        const char* kind;
        std::vector<double> dest;  // the view's numbers on the output page (NaN: null)
        size_t quads;
    };
    const double null_v = NAN;
    struct link_job {
        const char* pages;  // background pages, in this order
        std::vector<want_link> want;
        std::vector<std::string> warnings;
    };
    // Output pages show background 3, 1, 2 (the foreground on the first);
    // page 3 upright at scale 1 leaves its numbers as they are; page 2 turned
    // by a quarter on a 400 x 320 output page maps (x, y) to (y, 320 - x)
    const link_job jobs[] = {
        {"3,1,2",
         {{1, green_c, nullptr, 3, "/FitR", {0, 240, 40, 320}, 0},
          {1, red_c, "https://example.com/fg", 0, "", {}, 0},
          {2, blue_c, "https://example.com/a", 0, "", {}, 0},
          {2, green_c, nullptr, 1, "/XYZ", {16, 304, null_v}, 0},
          {2, magenta_c, nullptr, 1, "/XYZ", {48, 296, 0}, 8},
          {2, yellow_c, nullptr, 3, "/FitV", {360}, 0},
          {3, blue_c, nullptr, 2, "/Fit", {}, 0}},
         {"bg: 1 link is left out: its destination is not in the file"}},
        // page 2 and 3 left out: only the web links stay
        {"1",
         {{1, red_c, "https://example.com/fg", 0, "", {}, 0},
          {1, blue_c, "https://example.com/a", 0, "", {}, 0}},
         {"bg: 1 link is left out: its destination is not in the file"}},
    };
    vt::temp_dir dir;
    const std::string out = dir.file("out.pdf");
    for (const link_job& lj : jobs) {
        for (int compress = 0; compress < 2; ++compress) {
            SCOPED_TRACE(std::string(lj.pages) + " compress " + std::to_string(compress));
            kept_job j(bg_pdf, fg_pdf);
            j.d.pages = lj.pages;
            j.d.fg_pages = "1";
            j.d.fit = fit_shrink;
            j.d.compress = compress;
            const std::string pdf = j.run();
            ASSERT_FALSE(pdf.empty()) << j.r.message;
            EXPECT_EQ(j.warnings(), lj.warnings);
            vt::write_file(out, pdf);
            EXPECT_EQ(qpdf_check(out), "");
            vt::qpdf_view q;
            ASSERT_TRUE(qpdf_read(out, &q));
            const std::vector<std::vector<out_link>> got = links_of(q);
            size_t n = 0;
            for (const auto& pg : got)
                n += pg.size();
            EXPECT_EQ(n, lj.want.size());
            std::map<int, vt::image> images;
            for (const want_link& w : lj.want) {
                const std::string what = "output page " + std::to_string(w.page) + " " +
                                         (w.uri ? w.uri : w.kind);
                ASSERT_LE(static_cast<size_t>(w.page), got.size()) << what;
                // the link that goes where this one must, with its view
                const out_link* found = nullptr;
                for (const out_link& l : got[w.page - 1]) {
                    bool same = w.uri ? l.uri == w.uri
                                      : l.dest_page == w.dest_page && l.kind == w.kind &&
                                            l.dest.size() == w.dest.size();
                    for (size_t k = 0; same && k < w.dest.size(); ++k)
                        same = std::isnan(w.dest[k]) ? std::isnan(l.dest[k])
                                                     : std::fabs(l.dest[k] - w.dest[k]) < 1e-3;
                    if (same)
                        found = &l;
                }
                ASSERT_NE(found, nullptr) << what;
                EXPECT_EQ(found->quads, w.quads) << what;
                if (!images.count(w.page))
                    images[w.page] = rendered(dir, out, w.page, 36);
                expect_over(images[w.page], found->rect, 320, 36, w.colour, what);
            }
        }
    }
}

// A new document's links land where their pages are drawn, whatever turns
// the pages, shifts their boxes, fits the foreground (smaller or larger),
// places it by the placement options or draws it under the background:
// each link's /Rect covers the box its page
// draws under it, in that box's colour, and its /XYZ point falls inside the
// box its page draws there; a foreground page past the background's last
// sets the page alone.  Read back with qpdf, rendered with pdftoppm.
TEST(Annots, LinksFollowTurnedShiftedAndFittedPages)
{
    if (!have("qpdf") || !have("pdftoppm"))
        GTEST_SKIP() << "qpdf or pdftoppm is not installed";
    using R = doc_builder;
    struct turn_case {
        int bg_rotate, fg_rotate;
        double k;      // the foreground's size: k times 200 x 160
        int32_t fit;
        int32_t mode;          // 1: the foreground under the background
        const char* position;  // the placement options, or null
        const char* offset;
        const char* scale;
    };
    static const turn_case cases[] = {
        {0, 90, 4, fit_shrink, 0, nullptr, nullptr, nullptr},   // 640 x 800 on 400 x 320: 0.4
        {90, 0, 1, fit_both, 1, nullptr, nullptr, nullptr},     // 200 x 160 on 320 x 400: 1.6
        {180, 270, 1, fit_both, 0, nullptr, nullptr, nullptr},  // 160 x 200 on 400 x 320: 1.6
        {270, 180, 1, fit_none, 1, nullptr, nullptr, nullptr},  // its own size, centred
        {0, 180, 4, fit_shrink, 1, nullptr, nullptr, nullptr},  // 800 x 640 on 400 x 320: 0.5
        // placed by the options instead of centred
        {0, 90, 1, fit_none, 0, "top-left", nullptr, "1.2x"},
        {90, 270, 4, fit_shrink, 1, "bottom-right", "-10,12", nullptr},
    };
    vt::temp_dir dir;
    const std::string out = dir.file("out.pdf");
    for (const turn_case& c : cases) {
        const std::string what = "bg /Rotate " + std::to_string(c.bg_rotate) + ", fg /Rotate " +
                                 std::to_string(c.fg_rotate) + " x" + std::to_string(c.k) +
                                 ", fit " + std::to_string(c.fit) + ", mode " +
                                 std::to_string(c.mode) +
                                 (c.position ? std::string(", ") + c.position : "");
        SCOPED_TRACE(what);
        // the background: its box shifted from 0 0; a blue box whose link
        // leads to the centre of its green box
        doc_builder b;
        const int bp = b.reserve_page();
        const int bl = b.add("<< /Type /Annot /Subtype /Link /Rect [60 60 140 100] /Dest [" +
                             R::ref(bp) + " /XYZ 320 290 null] >>");
        b.fill_page(bp, "/MediaBox [10 20 410 340] /Rotate " + std::to_string(c.bg_rotate),
                    box("0 0 1", 60, 60, 80, 40) + box("0 1 0", 300, 280, 40, 20), {bl});
        // the foreground: likewise shifted, a red box whose link leads to
        // its magenta box; its second page, alone on the output's second,
        // a yellow box under a web link
        doc_builder f;
        const double k = c.k;
        auto n = [](double v) {
            char t[32];
            std::snprintf(t, sizeof t, "%g", v);
            return std::string(t);
        };
        const int fp = f.reserve_page();
        const int fl = f.add("<< /Type /Annot /Subtype /Link /Rect [" + n(150 * k) + " " +
                             n(120 * k) + " " + n(200 * k) + " " + n(150 * k) + "] /Dest [" +
                             R::ref(fp) + " /XYZ " + n(80 * k) + " " + n(75 * k) + " null] >>");
        f.fill_page(fp,
                    "/MediaBox [" + n(30 * k) + " " + n(40 * k) + " " + n(230 * k) + " " +
                        n(200 * k) + "] /Rotate " + std::to_string(c.fg_rotate),
                    box("1 0 0", 150 * k, 120 * k, 50 * k, 30 * k) +
                        box("1 0 1", 60 * k, 60 * k, 40 * k, 30 * k),
                    {fl});
        f.page("/MediaBox [0 0 300 200] /Rotate 90", box("1 1 0", 40, 40, 60, 40),
               {f.add("<< /Type /Annot /Subtype /Link /Rect [40 40 100 80] "
                      "/A << /S /URI /URI (https://example.com/y) >> >>")});
        kept_job j(b.pdf(), f.pdf());
        j.d.fit = c.fit;
        j.d.mode = c.mode;
        j.d.position = c.position;
        j.d.offset = c.offset;
        j.d.scale = c.scale;
        const std::string pdf = j.run();
        ASSERT_FALSE(pdf.empty()) << j.r.message;
        vt::write_file(out, pdf);
        EXPECT_EQ(qpdf_check(out), "");
        vt::qpdf_view q;
        ASSERT_TRUE(qpdf_read(out, &q));
        const std::vector<std::vector<out_link>> got = links_of(q);
        ASSERT_EQ(got.size(), 2u);
        const int dpi = 36;
        // page 1: the blue and the red link, each to page 1 at the centre of
        // the green or the magenta box
        const vt::image im = rendered(dir, out, 1, dpi);
        const double h = im.h * 72.0 / dpi;
        ASSERT_EQ(got[0].size(), 2u);
        int seen_blue = 0, seen_red = 0;
        for (const out_link& l : got[0]) {
            const double cx = (l.rect[0] + l.rect[2]) / 2, cy = (l.rect[1] + l.rect[3]) / 2;
            const bool blue = is(at_point(im, cx, cy, h, dpi), blue_c);
            const bool red = is(at_point(im, cx, cy, h, dpi), red_c);
            ASSERT_TRUE(blue || red) << "a link lies over neither box: [" << l.rect[0] << " "
                                     << l.rect[1] << " " << l.rect[2] << " " << l.rect[3] << "]";
            seen_blue += blue;
            seen_red += red;
            const std::string which = blue ? "the background's link" : "the foreground's link";
            expect_over(im, l.rect, h, dpi, blue ? blue_c : red_c, which);
            EXPECT_EQ(l.dest_page, 1) << which;
            EXPECT_EQ(l.kind, "/XYZ") << which;
            ASSERT_EQ(l.dest.size(), 3u) << which;
            EXPECT_TRUE(is(at_point(im, l.dest[0], l.dest[1], h, dpi), blue ? green_c : magenta_c))
                << which << ": its destination (" << l.dest[0] << ", " << l.dest[1]
                << ") is not in the box it leads to";
        }
        EXPECT_EQ(seen_blue, 1);
        EXPECT_EQ(seen_red, 1);
        // page 2: the foreground's page alone, turned, at its own size
        ASSERT_EQ(got[1].size(), 1u);
        const vt::image im2 = rendered(dir, out, 2, dpi);
        EXPECT_EQ(got[1][0].uri, "https://example.com/y");
        expect_over(im2, got[1][0].rect, im2.h * 72.0 / dpi, dpi, yellow_c, "the page alone");
    }
}

namespace {

// One outline item as qpdf reads it: its title, the output page it leads
// to (0: none), whether it is open, and its children.
struct out_item {
    std::string title;
    int page;
    bool open;
    std::vector<out_item> kids;
};

std::vector<out_item> items_of(const vt::jval* list)
{
    std::vector<out_item> v;
    if (!list)
        return v;
    for (const vt::jval& it : list->items) {
        const vt::jval* t = vt::json_get(&it, "title");
        const vt::jval* p = vt::json_get(&it, "destpageposfrom1");
        const vt::jval* o = vt::json_get(&it, "open");
        const int page = p && p->kind == vt::jval::num_v ? static_cast<int>(p->num) : 0;
        v.push_back({t ? t->str : "", page,
                     o && o->truth, items_of(vt::json_get(&it, "kids"))});
    }
    return v;
}

// The text of the object of pdf in which `marker` stands, to its endobj.
std::string object_with(const std::string& pdf, const std::string& marker)
{
    const size_t at = pdf.find(marker);
    if (at == std::string::npos)
        return "";
    const size_t start = pdf.rfind(" obj\n", at), end = pdf.find("endobj", at);
    return pdf.substr(start, end - start);
}

std::string show(const std::vector<out_item>& items)
{
    std::string s;
    for (const out_item& it : items) {
        s += it.title + "->" + std::to_string(it.page) + (it.open && !it.kids.empty() ? "+" : "");
        if (!it.kids.empty())
            s += "(" + show(it.kids) + ")";
        s += " ";
    }
    return s;
}

// A background of four pages whose outline holds every kind of item: open
// and closed, nested three deep, to explicit and named destinations, by a
// GoTo action, to a web address, with colour and style, and a /Next that
// leads back to an earlier item.
std::string outlined_pdf()
{
    using R = doc_builder;
    doc_builder b;
    for (int i = 0; i < 4; ++i)
        b.page("/MediaBox [0 0 300 400]", box("0 0 1", 10, 10, 20, 20));
    const int root = b.add(""), a = b.add(""), a1 = b.add(""), a1a = b.add(""), a2 = b.add(""),
              bb = b.add(""), c = b.add(""), d = b.add("");
    const std::string pg[4] = {R::ref(b.pages[0]), R::ref(b.pages[1]), R::ref(b.pages[2]),
                               R::ref(b.pages[3])};
    auto set = [&](int n, const std::string& body) { b.objs[n - 1] = body; };
    set(root, "<< /Type /Outlines /First " + R::ref(a) + " /Last " + R::ref(d) + " /Count 6 >>");
    set(a, "<< /Title (Part A) /Parent " + R::ref(root) + " /Next " + R::ref(bb) + " /First " +
               R::ref(a1) + " /Last " + R::ref(a2) + " /Count 2 /Dest [" + pg[0] + " /Fit] >>");
    set(a1, "<< /Title (A.1) /Parent " + R::ref(a) + " /Next " + R::ref(a2) + " /First " +
                R::ref(a1a) + " /Last " + R::ref(a1a) + " /Count -1 /Dest [" + pg[2] +
                " /XYZ 0 400 null] >>");
    set(a1a, "<< /Title <412e312e61> /Parent " + R::ref(a1) + " /A << /S /GoTo /D [" + pg[3] +
                 " /Fit] >> >>");
    set(a2, "<< /Title (A.2) /Parent " + R::ref(a) + " /Prev " + R::ref(a1) +
                " /Dest (two) >>");
    set(bb, "<< /Title (Part B) /Parent " + R::ref(root) + " /Prev " + R::ref(a) + " /Next " +
                R::ref(c) + " /C [1 0 0] /F 3 /Dest [" + pg[3] + " /FitH 300] >>");
    set(c, "<< /Title (Web) /Parent " + R::ref(root) + " /Prev " + R::ref(bb) + " /Next " +
               R::ref(d) + " /A << /S /URI /URI (https://example.com/) >> >>");
    // the last item's /Next leads back to the first: the walk stops there
    set(d, "<< /Title (Page two) /Parent " + R::ref(root) + " /Prev " + R::ref(c) + " /Next " +
               R::ref(a) + " /Dest [" + pg[1] + " /Fit] >>");
    b.catalog_keys = "/Outlines " + R::ref(root) + " /PageMode /UseOutlines /Names << /Dests << "
                     "/Names [(two) [" + pg[1] + " /Fit]] >> >>";
    return b.pdf();
}

}  // namespace

// Links without appearances keep the border viewers draw for them: none
// for a width of 0 in /BS (which wins over /Border), a dashed or thick one,
// and /Border's own and the default.  The output page must look as the
// input page does.
TEST(Annots, LinkBordersAsTheInputShowsThem)
{
    if (!have("pdftoppm"))
        GTEST_SKIP() << "pdftoppm is not installed";
    doc_builder b;
    auto link = [&](const std::string& rect, const std::string& rest) {
        return b.add("<< /Type /Annot /Subtype /Link /Rect [" + rect + "] " + rest +
                     " /A << /S /URI /URI (https://example.com) >> >>");
    };
    b.page("/MediaBox [0 0 240 200]", box("0 0 0", 0, 0, 1, 1),
           {link("20 20 100 60", "/BS << /W 0 >> /C [1 0 0]"),
            link("140 20 220 60", "/Border [0 0 4] /BS << /W 0 >> /C [0 0 1]"),
            link("20 120 100 160", "/BS << /W 3 /S /D /D [6 3] >> /C [0 0 1]"),
            link("140 120 220 160", "/Border [0 0 2] /C [1 0 0]"),
            link("100 80 140 100", "")});
    doc_builder f;
    f.page("/MediaBox [0 0 240 200]", "");
    vt::temp_dir dir;
    const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
    vt::write_file(in, b.pdf());
    const vt::image in_im = rendered(dir, in, 1, 72);
    int painted = 0;  // the borders that are drawn must be there to compare
    for (int y = 0; y < in_im.h; ++y)
        for (int x = 0; x < in_im.w; ++x)
            painted += !is(vt::pixel(in_im, x, y), white_c);
    EXPECT_GT(painted, 200);
    for (int compress = 0; compress < 2; ++compress) {
        kept_job j(b.pdf(), f.pdf());
        j.d.stamp = 1;
        j.d.compress = compress;
        const std::string pdf = j.run();
        ASSERT_FALSE(pdf.empty()) << j.r.message;
        vt::write_file(out, pdf);
        EXPECT_EQ(vt::compare_composed(rendered(dir, out, 1, 72), {&in_im}, {1}), "")
            << "compress " << compress;
    }
}

// A link's /Border and /C and an outline item's /C are kept only when their
// numbers are usable as a /Rect's are: a run of forty digits is left out
// (the viewer's default stands), and qpdf finds nothing to warn of.
TEST(Annots, NumbersOutOfBoundsAreLeftOut)
{
    if (!have("qpdf"))
        GTEST_SKIP() << "qpdf is not installed";
    const std::string huge = "1234567890123456789012345678901234567890";
    struct bound_case {
        const char* what;
        std::string link_keys;  // the link's /Border and /C
        std::string item_c;     // the outline item's /C
        std::string kept;       // what the output holds of them; "" for nothing
    };
    const bound_case cases[] = {
        {"usable numbers are kept", "/Border [0 0 2] /C [0 0 1]", "[1 0 0]",
         "/Border [0 0 2]|/C [0 0 1]|/C [1 0 0]"},
        {"a huge border width", "/Border [0 0 " + huge + "]", "[1 0 0]", "/C [1 0 0]"},
        {"a huge link colour", "/C [" + huge + " 0 0]", "[0 1 0]", "/C [0 1 0]"},
        {"a huge negative border radius", "/Border [-" + huge + " 0 1]", "[0 0 1]", "/C [0 0 1]"},
        {"a huge item colour", "/C [0 0 1]", "[0 " + huge + " 0]", "/C [0 0 1]"},
    };
    vt::temp_dir dir;
    const std::string out = dir.file("out.pdf");
    for (const bound_case& c : cases) {
        SCOPED_TRACE(c.what);
        doc_builder b;
        const int pg = b.page("/MediaBox [0 0 200 200]", box("0 0 1", 10, 10, 20, 20));
        const int link = b.add("<< /Type /Annot /Subtype /Link /Rect [20 20 80 60] " +
                               c.link_keys + " /A << /S /URI /URI (https://example.com) >> >>");
        b.objs[pg - 1].insert(b.objs[pg - 1].size() - 2, "/Annots [" + doc_builder::ref(link) +
                                                             "] ");
        const int root = b.add(""), item = b.add("");
        b.objs[root - 1] = "<< /Type /Outlines /First " + doc_builder::ref(item) + " /Last " +
                           doc_builder::ref(item) + " /Count 1 >>";
        b.objs[item - 1] = "<< /Title (One) /Parent " + doc_builder::ref(root) + " /C " +
                           c.item_c + " /Dest [" + doc_builder::ref(pg) + " /Fit] >>";
        b.catalog_keys = "/Outlines " + doc_builder::ref(root);
        kept_job j(b.pdf(), letterhead());
        j.d.stamp = 1;
        const std::string pdf = j.run();
        ASSERT_FALSE(pdf.empty()) << j.r.message;
        vt::write_file(out, pdf);
        EXPECT_EQ(qpdf_check(out), "");
        EXPECT_EQ(pdf.find(huge), std::string::npos);
        std::string kept;
        for (const char* k : {"/Border [", "/C ["})
            for (size_t at = pdf.find(k); at != std::string::npos; at = pdf.find(k, at + 1))
                kept += (kept.empty() ? "" : "|") + pdf.substr(at, pdf.find(']', at) + 1 - at);
        EXPECT_EQ(kept, c.kept);
    }
}

// The background's outline survives with its tree, titles, open and closed
// items, colour and style, each item leading to the output page that shows
// its page (the first one, when several do); an item whose page the output
// leaves out keeps its title and loses its destination.
TEST(Annots, OutlineKeepsItsShapeAndPages)
{
    if (!have("qpdf"))
        GTEST_SKIP() << "qpdf is not installed";
    struct outline_case {
        const char* pages;
        const char* want;  // title->output page, '+' when open, (children)
    };
    const outline_case cases[] = {
        {nullptr,
         "Part A->1+(A.1->3(A.1.a->4 ) A.2->2 ) Part B->4 Web->0 Page two->2 "},
        {"4,3,1,3",
         "Part A->3+(A.1->2(A.1.a->1 ) A.2->0 ) Part B->1 Web->0 Page two->0 "},
    };
    vt::temp_dir dir;
    const std::string out = dir.file("out.pdf");
    for (const outline_case& c : cases) {
        SCOPED_TRACE(c.pages ? c.pages : "all");
        kept_job j(outlined_pdf(), letterhead());
        j.d.pages = c.pages;
        j.d.stamp = 1;
        const std::string pdf = j.run();
        ASSERT_FALSE(pdf.empty()) << j.r.message;
        EXPECT_TRUE(j.warnings().empty());
        vt::write_file(out, pdf);
        EXPECT_EQ(qpdf_check(out), "");
        vt::qpdf_view q;
        ASSERT_TRUE(qpdf_read(out, &q));
        EXPECT_EQ(show(items_of(vt::json_get(&q.root, "outlines"))), c.want);
        // the counts, colour, style and the way the document opens
        EXPECT_NE(pdf.find("/PageMode /UseOutlines"), std::string::npos);
        // the root counts its four items and Part A's two children; A.1 is closed
        EXPECT_NE(object_with(pdf, "<< /Type /Outlines /First ").find(" /Count 6 >>"),
                  std::string::npos);
        EXPECT_NE(object_with(pdf, "<< /Title (Part A) ").find(" /Count 2 "), std::string::npos);
        EXPECT_NE(object_with(pdf, "<< /Title (A.1) ").find(" /Count -1 "), std::string::npos);
        EXPECT_NE(pdf.find("/C [1 0 0] /F 3"), std::string::npos);
        EXPECT_NE(pdf.find("/A << /S /URI /URI (https://example.com/) >>"), std::string::npos);
    }
    kept_job none(outlined_pdf(), letterhead());
    none.d.outline = 0;
    EXPECT_EQ(none.run().find("/Outlines"), std::string::npos);
}

// The background's document information is kept, strings as they are
// written (by reference too), with vellix as its producer; its XMP
// metadata stream comes along byte for byte.  The foreground's are not.
TEST(Annots, InfoAndMetadataKept)
{
    if (!have("pdfinfo"))
        GTEST_SKIP() << "pdfinfo is not installed";
    const std::string xmp =
        "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title><rdf:Alt><rdf:li "
        "xml:lang=\"x-default\">Quarterly report</rdf:li></rdf:Alt></dc:title></rdf:Description>"
        "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
    doc_builder b;
    const int author = b.add("(Jane \\(J.\\) Doe)");
    const int meta = b.add(vt::stream_obj("/Type /Metadata /Subtype /XML", xmp));
    b.page("/MediaBox [0 0 200 200]", box("0 0 1", 10, 10, 20, 20));
    const int info = b.add("<< /Title (Quarterly report) /Author " + doc_builder::ref(author) +
                           " /Subject <53756d6d617279> /Keywords (sales, 2024) /Creator (Writer)"
                           " /Producer (Old producer) /CreationDate (D:20240315093000Z)"
                           " /ModDate (D:20240316101500+01'00') /Custom (kept too) >>");
    b.catalog_keys = "/Metadata " + doc_builder::ref(meta);
    b.trailer_keys = "/Info " + doc_builder::ref(info);
    doc_builder f;
    f.page("/MediaBox [0 0 200 200]", box("1 0 0", 10, 10, 20, 20));
    f.trailer_keys = "/Info 4 0 R";
    f.add("<< /Title (The foreground) >>");
    vt::temp_dir dir;
    const std::string out = dir.file("out.pdf");
    // compressed: the information dictionary in an object stream, named by
    // the cross-reference stream
    for (int variant = 0; variant < 4; ++variant) {
        const int keep = variant & 1, compress = variant >> 1;
        kept_job j(b.pdf(), f.pdf());
        j.d.info = keep;
        j.d.compress = compress;
        const std::string pdf = j.run();
        ASSERT_FALSE(pdf.empty()) << j.r.message;
        vt::write_file(out, pdf);
        EXPECT_EQ(qpdf_check(out), "");
        std::string text;
        ASSERT_EQ(vt::run_cmd("pdfinfo -isodates '" + out + "'", &text), 0) << text;
        const std::string want[] = {"Title:           Quarterly report\n",
                                    "Subject:         Summary\n",
                                    "Keywords:        sales, 2024\n",
                                    "Author:          Jane (J.) Doe\n",
                                    "Creator:         Writer\n",
                                    "Producer:        vellix " VELLIX_VERSION_STRING "\n",
                                    "CreationDate:    2024-03-15T09:30:00Z\n",
                                    "ModDate:         2024-03-16T10:15:00+01\n",
                                    "Metadata Stream: yes\n"};
        for (const std::string& w : want)
            EXPECT_EQ(text.find(w) != std::string::npos, keep == 1) << w << text;
        EXPECT_EQ(pdf.find(xmp) != std::string::npos, keep == 1);
        if (compress)
            continue;  // the dictionaries' text is compressed
        EXPECT_EQ(pdf.find("/Custom (kept too)") != std::string::npos, keep == 1);
        EXPECT_EQ(pdf.find("Old producer"), std::string::npos);
        EXPECT_EQ(pdf.find("The foreground"), std::string::npos);
    }
}

// A page of 300 x 300 whose content draws, for each name of layers, a
// box (x y w h, colour) inside "/OC /name BDC ... EMC".
std::string layered_content(const std::vector<std::pair<std::string, std::string>>& boxes)
{
    std::string c;
    for (const auto& b : boxes)
        c += "/OC /" + b.first + " BDC " + b.second + "EMC\n";
    return c;
}

// The optional content of both inputs kept in a new document: the
// background's /OCProperties (a group its pages do not use, another
// configuration by reference) with the foreground's groups joined, each
// group one object that the forms' resources and the catalog share, and
// every layer that an input hides still hidden when pdftoppm renders the
// output; without the option the hidden layers show.  The cases turn the
// inputs' base states, compress the output (the catalog in an object
// stream), and underlay.
TEST(Annots, OptionalContentKeepsHiddenLayersHidden)
{
    if (!have("pdftoppm") || !have("qpdf"))
        GTEST_SKIP() << "pdftoppm or qpdf is not installed";
    struct oc_case {
        const char* what;
        bool bg_base_off, fg_base_off;
        int32_t compress, mode, keep;
    };
    static const oc_case cases[] = {
        {"groups on by default", false, false, 0, 0, 1},
        {"compressed, underlay", false, false, 1, 1, 1},
        {"the background's base state off", true, false, 0, 0, 1},
        {"the foreground's base state off", false, true, 0, 0, 1},
        {"both base states off, compressed", true, true, 1, 0, 1},
        {"not kept", false, false, 0, 0, 0},
    };
    using R = doc_builder;
    vt::temp_dir dir;
    const std::string out = dir.file("out.pdf");
    for (const oc_case& c : cases) {
        SCOPED_TRACE(c.what);
        // the background: a hidden blue box at the bottom left, a shown green
        // one at the top right, a group no page uses
        doc_builder b;
        const int shown = b.add("<< /Type /OCG /Name (bg shown) >>");
        const int hidden = b.add("<< /Type /OCG /Name (bg hidden) >>");
        const int unused = b.add("<< /Type /OCG /Name (bg unused) >>");
        const int config = b.add("<< /Name (everything) /BaseState /ON /OFF [] >>");
        b.page("/MediaBox [0 0 300 300] /Resources << /Properties << /s " + R::ref(shown) +
                   " /h " + R::ref(hidden) + " >> >>",
               layered_content({{"h", box("0 0 1", 0, 0, 100, 100)},
                                {"s", box("0 1 0", 200, 200, 100, 100)}}));
        const std::string bg_state =
            c.bg_base_off ? "/BaseState /OFF /ON [" + R::ref(shown) + " " + R::ref(unused) + "]"
                          : "/OFF [" + R::ref(hidden) + "]";
        b.catalog_keys = "/OCProperties << /OCGs [" + R::ref(shown) + " " + R::ref(hidden) +
                         " " + R::ref(unused) + "] /D << /Name (bg) " + bg_state + " /Order [" +
                         R::ref(shown) + " " + R::ref(hidden) + "] >> /Configs [" +
                         R::ref(config) + "] >>";
        // the foreground: a hidden red box at the bottom middle, a shown
        // black one near the top
        doc_builder f;
        const int fshown = f.add("<< /Type /OCG /Name (fg shown) >>");
        const int fhidden = f.add("<< /Type /OCG /Name (fg hidden) >>");
        f.page("/MediaBox [0 0 300 300] /Resources << /Properties << /s " + R::ref(fshown) +
                   " /h " + R::ref(fhidden) + " >> >>",
               layered_content({{"h", box("1 0 0", 100, 0, 100, 100)},
                                {"s", box("0 0 0", 100, 200, 50, 50)}}));
        const std::string fg_state = c.fg_base_off
                                         ? "/BaseState /OFF /ON [" + R::ref(fshown) + "]"
                                         : "/OFF [" + R::ref(fhidden) + "]";
        f.catalog_keys = "/OCProperties << /OCGs [" + R::ref(fshown) + " " + R::ref(fhidden) +
                         "] /D << " + fg_state + " /Order [" + R::ref(fshown) + " " +
                         R::ref(fhidden) + "] >> >>";
        kept_job j(b.pdf(), f.pdf());
        j.d.stamp = 1;
        j.d.mode = c.mode;
        j.d.compress = c.compress;
        j.d.optional_content = c.keep;
        const std::string pdf = j.run();
        ASSERT_FALSE(pdf.empty()) << j.r.message;
        vt::write_file(out, pdf);
        EXPECT_EQ(qpdf_check(out), "");

        // what pdftoppm shows, pixel by pixel (from the top left)
        vt::image im;
        std::string log;
        ASSERT_TRUE(vt::render_page(out, 1, 72, dir.file("r"), &im, &log)) << log;
        ASSERT_EQ(im.w, 300);
        struct spot {
            int x, y;
            const char* what;
            uint8_t rgb[3];      // when the hidden layers stay hidden
            uint8_t shown[3];    // when they show
        };
        static const spot spots[] = {
            {50, 250, "the background's hidden box", {255, 255, 255}, {0, 0, 255}},
            {250, 50, "the background's shown box", {0, 255, 0}, {0, 255, 0}},
            {150, 250, "the foreground's hidden box", {255, 255, 255}, {255, 0, 0}},
            {125, 75, "the foreground's shown box", {0, 0, 0}, {0, 0, 0}},
        };
        for (const spot& s : spots) {
            const uint8_t* p = vt::pixel(im, s.x, s.y);
            const uint8_t* want = c.keep ? s.rgb : s.shown;
            EXPECT_TRUE(p[0] == want[0] && p[1] == want[1] && p[2] == want[2])
                << s.what << ": " << int(p[0]) << " " << int(p[1]) << " " << int(p[2]);
        }

        // what qpdf reads: the catalog's /OCProperties, each group once
        vt::qpdf_view q;
        ASSERT_TRUE(qpdf_read(out, &q));
        std::map<std::string, std::string> groups;  // "N 0 R" -> its /Name
        for (const auto& d : q.dicts) {
            const vt::jval* type = vt::json_get(d.second, "/Type");
            const vt::jval* name = vt::json_get(d.second, "/Name");
            if (type && type->str == "/OCG" && name)
                groups[d.first] = name->str;
        }
        const vt::jval* cat = q.dicts.count("1 0 R") ? q.dicts.at("1 0 R") : nullptr;
        ASSERT_TRUE(cat);
        const vt::jval* oc = vt::json_get(cat, "/OCProperties");
        if (!c.keep) {
            EXPECT_FALSE(oc);
            continue;
        }
        ASSERT_TRUE(oc);
        // the names of the groups an array of oc refers to
        auto names = [&](const vt::jval* a) {
            std::string text;
            for (size_t k = 0; a && k < a->items.size(); ++k) {
                const auto g = groups.find(a->items[k].str);
                const std::string name = g == groups.end() ? "?" + a->items[k].str : g->second;
                text += (k ? "," : "") + name;
            }
            return text;
        };
        EXPECT_EQ(groups.size(), 5u);
        EXPECT_EQ(names(vt::json_get(oc, "/OCGs")),
                  "u:bg shown,u:bg hidden,u:bg unused,u:fg shown,u:fg hidden");
        const vt::jval* dflt = vt::json_get(oc, "/D");
        ASSERT_TRUE(dflt);
        EXPECT_EQ(names(vt::json_get(dflt, "/Order")),
                  "u:bg shown,u:bg hidden,u:fg shown,u:fg hidden");
        if (c.bg_base_off) {
            EXPECT_EQ(names(vt::json_get(dflt, "/ON")), "u:bg shown,u:bg unused,u:fg shown");
            EXPECT_FALSE(vt::json_get(dflt, "/OFF"));
        } else {
            EXPECT_EQ(names(vt::json_get(dflt, "/OFF")), "u:bg hidden,u:fg hidden");
            EXPECT_FALSE(vt::json_get(dflt, "/ON"));
        }
        const vt::jval* dname = vt::json_get(dflt, "/Name");
        EXPECT_TRUE(dname && dname->str == "u:bg") << "the configuration's other entries";
        // the other configuration, copied by reference
        const vt::jval* configs = vt::json_get(oc, "/Configs");
        ASSERT_TRUE(configs && configs->items.size() == 1);
        const vt::jval* other = vt::qpdf_deref(&q, &configs->items[0]);
        ASSERT_TRUE(other);
        const vt::jval* oname = vt::json_get(other, "/Name");
        EXPECT_TRUE(oname && oname->str == "u:everything");
    }
}

// What cannot be kept is said once per kind and input: annotations shown
// without a usable appearance, form fields whose form asks viewers to make
// their appearances (NeedAppearances) and that have none, or that are drawn
// from the appearances they have, links to names the file does not define.  A strict job fails on them before writing.
TEST(Annots, WarningsAndStrict)
{
    doc_builder b;
    const int ap = b.form("0 0 10 10", box("0 1 0", 0, 0, 10, 10));
    const int no_bbox = b.add(vt::stream_obj("/Type /XObject /Subtype /Form", "0 g"));
    const int image = b.add(vt::stream_obj("/Type /XObject /Subtype /Image /Width 1 /Height 1 "
                                           "/BBox [0 0 1 1] /ColorSpace /DeviceGray "
                                           "/BitsPerComponent 8",
                                           "x"));
    const std::vector<int> annots = {
        b.add("<< /Subtype /Text /Rect [0 0 10 10] >>"),                         // no /AP
        b.add("<< /Subtype /Square /Rect [0 0 10 10] /AP << /N " + doc_builder::ref(no_bbox) +
              " >> >>"),
        b.add("<< /Subtype /Square /Rect [0 0 10 10] /AP << /N " + doc_builder::ref(image) +
              " >> >>"),
        b.add("<< /Subtype /Square /AP << /N " + doc_builder::ref(ap) + " >> >>"),  // no /Rect
        b.add("<< /Subtype /Widget /FT /Tx /V (a) /Rect [0 0 10 10] >>"),
        b.add("<< /Subtype /Widget /FT /Tx /V (b) /Rect [0 20 10 30] >>"),
        b.add("<< /Subtype /Widget /FT /Tx /V (c) /Rect [0 40 10 50] /AP << /N " +
              doc_builder::ref(ap) + " >> >>"),
        b.add("<< /Subtype /Link /Rect [0 0 10 10] >>"),  // a link needs no appearance
        b.add("<< /Subtype /Link /Rect [0 0 10 10] /Dest /gone >>"),
        b.add("<< /Subtype /Link /Rect [0 0 10 10] /A << /S /GoTo /D (gone) >> >>"),
        b.add("<< /Subtype /Popup /Rect [0 0 10 10] >>"),                       // never drawn
    };
    b.catalog_keys = "/AcroForm << /Fields [] /NeedAppearances true >>";
    b.page("/MediaBox [0 0 100 100]", "0 g", annots);
    b.page("/MediaBox [0 0 100 100]", "0 g", annots);  // each page's annotations count
    const std::string bg = b.pdf();
    kept_job j(bg, letterhead());
    ASSERT_FALSE(j.run().empty()) << j.r.message;
    EXPECT_EQ(j.warnings(),
              (std::vector<std::string>{
                  "bg: 8 annotations are not drawn: they have no usable appearance",
                  "bg: 4 form fields are not drawn: the form asks viewers to make the fields' "
                  "appearances (/NeedAppearances) and holds none for them",
                  "bg: 2 form fields are drawn from their stored appearances: the form asks "
                  "viewers to make the fields' appearances anew (/NeedAppearances), and they "
                  "may show them otherwise",
                  "bg: 4 links are left out: their destinations are not in the file"}));
    // without the form's request the fields count as any annotation
    const std::string plain_form = [&] {
        std::string s = bg;
        s.replace(s.find("/NeedAppearances true"), 21, "/NeedAppearances no  ");
        return s;
    }();
    kept_job k(plain_form, letterhead());
    k.d.pages = "1";
    k.d.links = 0;
    ASSERT_FALSE(k.run().empty()) << k.r.message;
    EXPECT_EQ(k.warnings(),
              (std::vector<std::string>{
                  "bg: 6 annotations are not drawn: they have no usable appearance"}));
    // strict: the job fails with the first warning, and writes nothing
    vt::temp_dir dir;
    kept_job s(bg, letterhead());
    s.d.strict = 1;
    const std::string out = dir.file("out.pdf");
    s.d.out_path = out.c_str();
    EXPECT_EQ(run_job(&s.d, &s.r), 0);
    EXPECT_STREQ(s.r.message,
                 "strict: bg.pdf: 8 annotations are not drawn: they have no usable appearance");
    EXPECT_FALSE(vt::file_exists(out));
    // as a foreground in document mode its annotations are drawn into its
    // forms as in a new document, with the same warnings
    kept_job fg(letterhead(), bg);
    fg.d.document = true;
    ASSERT_FALSE(fg.run().empty()) << fg.r.message;
    EXPECT_EQ(fg.warnings(),
              (std::vector<std::string>{
                  "fg: 8 annotations are not drawn: they have no usable appearance",
                  "fg: 4 form fields are not drawn: the form asks viewers to make the fields' "
                  "appearances (/NeedAppearances) and holds none for them",
                  "fg: 2 form fields are drawn from their stored appearances: the form asks "
                  "viewers to make the fields' appearances anew (/NeedAppearances), and they "
                  "may show them otherwise",
                  "fg: 4 links are left out: their destinations are not in the file"}));
    // and nothing kept, nothing to warn about
    kept_job none(bg, letterhead(), false);
    none.d.strict = 1;
    EXPECT_FALSE(none.run().empty()) << none.r.message;
}

// "" when the rendering b shows what a does: the same size, and at most
// one pixel in 200 of another colour (the edges of shapes drawn through a
// form may fall on other pixels); else what differs.
static std::string same_picture(const vt::image& a, const vt::image& b)
{
    if (a.w != b.w || a.h != b.h)
        return "size " + std::to_string(b.w) + "x" + std::to_string(b.h) + ", the input's " +
               std::to_string(a.w) + "x" + std::to_string(a.h);
    int64_t bad = 0;
    for (int y = 0; y < a.h; ++y)
        for (int x = 0; x < a.w; ++x) {
            const uint8_t *p = vt::pixel(a, x, y), *q = vt::pixel(b, x, y);
            bad += std::abs(p[0] - q[0]) > 48 || std::abs(p[1] - q[1]) > 48 ||
                   std::abs(p[2] - q[2]) > 48;
        }
    const int64_t all = static_cast<int64_t>(a.w) * a.h;
    if (bad > 4 && bad * 200 > all)
        return std::to_string(bad) + " of " + std::to_string(all) + " pixels differ";
    return "";
}

// Every corpus file, stamped under an empty page with everything kept and
// broken page trees recovered, both as a new document and in document mode
// (as the command line runs it): the first output page must look as the
// input's first page does in pdftoppm, which draws the annotations by their
// appearances (and the borders of links).
// The only files not compared are the exceptions below, each for its
// reason; a file that fails for another reason fails the test.  Four files
// are worked on at once.
TEST(Annots, CorpusPagesLookAsTheirInput)
{
    if (!have("pdftoppm"))
        GTEST_SKIP() << "pdftoppm is not installed";
    const std::vector<std::string> files = vt::corpus_files();
    if (files.empty())
        GTEST_SKIP() << "no corpus";
    // Failures of the job that make a file an exception, by their message.
    static const char* const refusals[] = {
        "needs a password",                  // encrypted, and no password opens it
        "uses certificate encryption",       // a handler other than passwords
        "no PDF objects found",              // not a PDF
        "document has no pages",             // none that any reader finds
        "has no /Pages reference",           // cut short before its page tree
        "could not resolve the page tree",   // no object of /Type /Page either
    };
    // Warnings that make a file an exception: viewers draw what the output
    // cannot (annotations without appearances, in a new document; the
    // borders of links whose destinations the file does not hold).
    static const char* const unkept[] = {
        "no usable appearance",
        "holds none for",
        "drawn from their stored appearance",
        "drawn from its stored appearance",
        "destinations are not in the file",
        "destination is not in the file",
    };
    // An input that pdftoppm does not render within this time (a
    // decompression bomb), or of whose pages it shows none (a page tree it
    // cannot walk), has no picture to compare with.
    constexpr int render_secs = 20;
    doc_builder f;
    f.page("/MediaBox [0 0 10 10]", "");
    const std::string empty = f.pdf();
    vt::temp_dir dir;
    std::mutex m;
    size_t next = 0;
    int compared[2] = {0, 0};                  // files compared as a new document, in place
    std::map<std::string, int> excepted;       // reason -> files
    std::map<std::string, std::string> wrong;  // file -> what is wrong
    auto work = [&](int worker) {
        const std::string in = dir.file("in" + std::to_string(worker) + ".pdf"),
                          out = dir.file("out" + std::to_string(worker) + ".pdf");
        for (;;) {
            size_t k;
            {
                std::lock_guard<std::mutex> g(m);
                k = next++;
            }
            // each file twice: as a new document, then in document mode
            if (k >= 2 * files.size())
                return;
            const int32_t document = static_cast<int32_t>(k % 2);
            const std::string& path = files[k / 2];
            const std::string name =
                path.substr(path.rfind('/') + 1) + (document ? " (document mode)" : "");
            const std::string pdf = vt::read_file(path);
            kept_job j(pdf, empty);
            j.d.stamp = 1;
            j.d.mode = 1;
            j.d.recover_pages = 1;
            j.d.open_encrypted = 1;
            j.d.document = document;
            const std::string got = j.run();
            std::string reason, diff;
            if (got.empty()) {
                for (const char* r : refusals)
                    if (std::strstr(j.r.message, r))
                        reason = r;
                if (reason.empty())
                    diff = j.r.message;
            }
            // in document mode the annotations stay annotations, drawn by the viewer
            for (const std::string& w : j.warnings())
                for (const char* u : unkept)
                    if (!document && w.find(u) != std::string::npos)
                        reason = u;
            vt::image want, im;
            if (reason.empty() && !got.empty()) {
                vt::write_file(in, pdf);
                vt::write_file(out, got);
                std::string log;
                // a page tree it cannot walk: an error, and a page of one pixel
                if (!vt::render_page(in, 1, 18, in, &want, &log, render_secs) ||
                    (want.w <= 1 && want.h <= 1 && log.find("Error") != std::string::npos))
                    reason = "pdftoppm does not render it";
                else if (!vt::render_page(out, 1, 18, out, &im, &log, 4 * render_secs))
                    diff = "pdftoppm does not render the output";
                else
                    diff = same_picture(want, im);
            }
            std::lock_guard<std::mutex> g(m);
            if (!reason.empty())
                ++excepted[std::string(document ? "document mode: " : "new document: ") + reason];
            else if (!got.empty())
                ++compared[document];
            if (reason.empty() && !diff.empty())
                wrong[name] = diff;
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back(work, w);
    for (std::thread& t : workers)
        t.join();
    std::printf("corpus pages compared: %d as new documents, %d in document mode; not "
                "compared:\n", compared[0], compared[1]);
    for (const auto& e : excepted)
        std::printf("  %3d  %s\n", e.second, e.first.c_str());
    for (const auto& w : wrong)
        ADD_FAILURE() << w.first << ": " << w.second;
    EXPECT_GE(compared[0], 100);
    EXPECT_GE(compared[1], 100);
}

// A file that holds every kind of thing a job keeps besides the pages, cut
// at every length, as the background and as the foreground of a job that
// keeps it all: each job ends, writing a file or failing with a message,
// and reads nothing outside its input (the sanitized build checks that).
TEST(Annots, EveryTruncationOfAFileWithAllThereIsToKeep)
{
    using R = doc_builder;
    doc_builder b;
    const int p1 = b.reserve_page(), p2 = b.reserve_page();
    const int yes = b.form("0 0 20 20", box("0 1 0", 0, 0, 20, 20), "/Matrix [1 0 0 1 0 0]");
    const int tree = b.add("<< /Kids [" + R::ref(b.add("<< /Names [(two) [" + R::ref(p2) +
                                                        " /FitR 1 2 3 4]] >>")) +
                           "] >>");
    const std::vector<int> annots = {
        b.add("<< /Subtype /Widget /FT /Btn /Rect [10 10 30 30] /AS /Yes /F 16 /AP << /N << /Yes " +
              R::ref(yes) + " >> >> >>"),
        b.add("<< /Subtype /Link /Rect [40 40 60 60] /Dest (two) /QuadPoints [40 60 60 60 40 40 60 "
              "40] /Border [0 0 1] /C [1 0 0] >>"),
        b.add("<< /Subtype /Link /Rect [70 70 90 90] "
              "/A << /S /URI /URI <68747470733a2f2f782f> >> >>"),
        b.add("<< /Subtype /Widget /FT /Tx /V (x) /Rect [0 0 9 9] >>"),
    };
    b.fill_page(p1, "/MediaBox [0 0 200 200] /Rotate 90", box("0 0 1", 0, 0, 50, 50), annots);
    b.fill_page(p2, "/MediaBox [0 0 200 200]", box("1 0 0", 0, 0, 50, 50),
                {b.add("<< /Subtype /Link /Rect [1 1 9 9] /A << /S /GoTo /D [" + R::ref(p1) +
                       " /XYZ 1 2 3] >> >>")});
    const int root = b.add(""), item = b.add(""), kid = b.add("");
    b.objs[root - 1] = "<< /Type /Outlines /First " + R::ref(item) + " /Last " + R::ref(item) +
                       " /Count 2 >>";
    b.objs[item - 1] = "<< /Title (One) /Parent " + R::ref(root) + " /First " + R::ref(kid) +
                       " /Last " + R::ref(kid) + " /Count 1 /C [0 0 1] /F 2 /Dest (two) >>";
    b.objs[kid - 1] = "<< /Title <4b6964> /Parent " + R::ref(item) + " /A << /S /GoTo /D [" +
                      R::ref(p1) + " /FitH 5] >> >>";
    const int xmp = b.add(vt::stream_obj("/Type /Metadata /Subtype /XML", "<x:xmpmeta/>"));
    b.catalog_keys = "/Outlines " + R::ref(root) + " /Names << /Dests " + R::ref(tree) +
                     " >> /Metadata " + R::ref(xmp) + " /AcroForm << /NeedAppearances true >>";
    const int title = b.add("(A \\(title\\))");
    b.trailer_keys = "/Info " + R::ref(b.add("<< /Title " + R::ref(title) + " /Producer (p) >>"));
    const std::string full = b.pdf();
    {
        kept_job whole(full, letterhead());
        ASSERT_FALSE(whole.run().empty()) << whole.r.message;
    }
    int ok = 0, failed = 0;
    for (size_t n = 1; n <= full.size(); ++n) {
        for (int role = 0; role < 2; ++role) {
            const std::string cut = full.substr(0, n);
            kept_job j(role == 0 ? cut : letterhead(), role == 0 ? letterhead() : cut);
            j.d.compress = static_cast<int32_t>(n % 2);
            j.d.stamp = role;
            if (!j.run().empty())
                ++ok;
            else if (j.r.message[0])
                ++failed;
            else
                ADD_FAILURE() << "cut at " << n << ": failed without a message";
        }
    }
    EXPECT_GT(ok, 0);
    EXPECT_GT(failed, 0);
}
