// Whole jobs through the public functions: the output file's layout, object
// numbering, page content lines and the job's failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "job/job.h"
#include "testutil.h"
#include "vellix.h"

using namespace vellix;

namespace {

// A document with one page per entry: each entry is the page dictionary's
// extra keys (box, rotation); every page draws one stream and uses one
// shared font.
std::string doc_with_pages(const std::vector<std::string>& pages)
{
    // make_pdf numbers these strings from 1 in vector order, which the references below depend on.
    // The empty second entry holds the place of object 2, the page tree, whose /Kids text is known
    // only after the loop.
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    // Each page takes two objects, its dictionary and its stream, starting at 3, so the shared
    // font comes right after them. Two pages use 3 to 6 and the font is 7; three pages use 3 to 8
    // and the font is 9.
    int font = 3 + 2 * static_cast<int>(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        int page = 3 + 2 * static_cast<int>(i);
        kids += std::to_string(page) + " 0 R ";
        objs.push_back("<< /Type /Page /Parent 2 0 R " + pages[i] + " /Contents " +
                       std::to_string(page + 1) + " 0 R /Resources << /Font << /F1 " +
                       std::to_string(font) + " 0 R >> >> >>");
        // The drawn text carries the source page's number, counted from 1, so a test can tell from
        // an output form which page it was made from.
        objs.push_back(vt::stream_obj("", "BT /F1 12 Tf (page " + std::to_string(i + 1) + ") Tj ET"));
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    return vt::make_pdf(objs);
}

// The input and output paths of one job inside a temporary folder. The folder is declared first
// because members are initialised in declaration order and the three paths are built from it. Only
// the two inputs are written; the output exists once a job or a test creates it.
struct job_files {
    vt::temp_dir dir;
    std::string bg, fg, out;
    job_files(const std::string& bg_pdf, const std::string& fg_pdf)
        : bg(dir.file("bg.pdf")), fg(dir.file("fg.pdf")), out(dir.file("out.pdf"))
    {
        vt::write_file(bg, bg_pdf);
        vt::write_file(fg, fg_pdf);
    }
};

// The text of object n in a file we wrote: from "n 0 obj\n" to "endobj\n".
std::string object_text(const std::string& pdf, int64_t n)
{
    // The leading newline keeps object 1 from matching inside "11 0 obj". It is left out of the
    // returned text, which is why the slice starts at s + 1.
    std::string head = "\n" + std::to_string(n) + " 0 obj\n";
    size_t s = pdf.find(head);
    // An empty result means that the object is absent, and the tests use it to show that numbering
    // stops where they expect.
    if (s == std::string::npos)
        return "";
    // The added 7 is the length of "endobj\n", so the returned text includes the closing line and
    // can be compared whole.
    size_t e = pdf.find("endobj\n", s + 1);
    return pdf.substr(s + 1, e + 7 - s - 1);
}

// Has qpdf check a written file as an independent reader. Where the tool isn't found this returns
// without a failure, so the tests' own byte comparisons must not lean on it.
void expect_qpdf_clean(const std::string& path)
{
    if (!vt::have_tool("qpdf"))
        return;
    std::string out;
    // Standard error is folded into the captured text, so that warnings are searched and shown
    // along with the normal output.
    int rc = vt::run_cmd("qpdf --check '" + path + "' 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    // Looks for qpdf's notice that it had to rebuild the cross-reference table, which would mean
    // the written offsets were of no use to it.
    EXPECT_EQ(out.find("reconstruct"), std::string::npos) << out;
}

// The expected offsets in the tests come from these two sizes: A4 centred on letter is moved by
// (612 - 595) / 2 = 8.5 and (792 - 842) / 2 = -25.
const std::string letter = "/MediaBox [0 0 612 792]";
const std::string a4 = "/MediaBox [0 0 595 842]";

}  // namespace

// Two background pages against three foreground pages, so the merge must go on past the end of the
// shorter document. The exact texts below pin the writer's numbering and spacing; a change to
// either has to be carried through all of them.
TEST(Job, MergeNumberingAndLayout)
{
    job_files f(doc_with_pages({letter, letter}), doc_with_pages({a4, a4, a4}));
    ASSERT_EQ(vellix_merge(f.bg.c_str(), f.fg.c_str(), f.out.c_str(), 0), 1) << vellix_last_error();
    EXPECT_STREQ(vellix_last_error(), "");
    std::string pdf = vt::read_file(f.out);
    // Fifteen bytes: nine for the version line and six for the comment line, whose four bytes
    // above 127 mark the file as binary.
    ASSERT_EQ(pdf.compare(0, 15, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"), 0);
    EXPECT_EQ(object_text(pdf, 1), "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
    EXPECT_EQ(object_text(pdf, 2),
              "2 0 obj\n<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R ] /Count 3 >>\nendobj\n");
    // pages 3..5, contents 6..8, background forms 9 and 10, foreground forms
    // 11..13, then the two fonts, each copied once for all its pages
    EXPECT_EQ(object_text(pdf, 3),
              "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R\n"
              "   /Resources <<\n     /XObject << /Bg 9 0 R /Fg 11 0 R >>\n   >>\n>>\nendobj\n");
    // The third page has no background left, so it names only /Fg and takes its size from the
    // foreground's A4 page.
    EXPECT_EQ(object_text(pdf, 5),
              "5 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 8 0 R\n"
              "   /Resources <<\n     /XObject << /Fg 13 0 R >>\n   >>\n>>\nendobj\n");
    // The length counts both lines with their newlines, 26 + 33 = 59. Whole numbers are written
    // without decimals and 8.5 with four.
    EXPECT_EQ(object_text(pdf, 6),
              "6 0 obj\n<< /Length 59 >>\nstream\nq 1 0 0 1 0 0 cm /Bg Do Q\n"
              "q 1 0 0 1 8.5000 -25 cm /Fg Do Q\nendstream\nendobj\n");
    EXPECT_EQ(object_text(pdf, 8),
              "8 0 obj\n<< /Length 26 >>\nstream\nq 1 0 0 1 0 0 cm /Fg Do Q\nendstream\nendobj\n");
    // The font was object 7 in the background file and 9 in the foreground file; references inside
    // copied resources must be rewritten to the new numbers, 14 and 15.
    EXPECT_NE(object_text(pdf, 9).find("/Resources << /Font << /F1 14 0 R >> >>"), std::string::npos);
    EXPECT_NE(object_text(pdf, 10).find("(page 2) Tj"), std::string::npos);
    EXPECT_NE(object_text(pdf, 13).find("/Resources << /Font << /F1 15 0 R >> >>"), std::string::npos);
    EXPECT_EQ(object_text(pdf, 14),
              "14 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\n\nendobj\n");
    // Object 15 is the last one, so neither font was copied a second time for another page.
    EXPECT_EQ(object_text(pdf, 16), "");

    // the cross-reference table: 16 entries of 20 bytes, each at its object
    size_t xref = pdf.rfind("xref\n0 16\n0000000000 65535 f \n");
    // Everything below slices relative to this offset, so the test stops here if the table isn't
    // found.
    ASSERT_NE(xref, std::string::npos);
    for (int n = 1; n < 16; ++n) {
        // The 30 bytes skipped are "xref\n", "0 16\n" and the 20-byte entry of object 0. Object 1
        // therefore starts at xref + 30 and each later one 20 bytes further on.
        std::string entry = pdf.substr(xref + 30 + 20 * (n - 1), 20);
        ASSERT_EQ(entry.substr(10), " 00000 n \n") << n;
        // The first ten characters are the zero-padded byte offset. The text at that offset must
        // be the object's own header; the 7 added to the digit count is the length of " 0 obj\n".
        size_t off = std::stoul(entry.substr(0, 10));
        EXPECT_EQ(pdf.compare(off, std::to_string(n).size() + 7, std::to_string(n) + " 0 obj\n"), 0) << n;
    }
    std::string tail = "trailer\n<< /Size 16 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
                       "\n%%EOF\n";
    // The slice runs to the end of the file, so this also proves that nothing follows the end
    // marker and that startxref names the table just checked.
    EXPECT_EQ(pdf.substr(xref + 30 + 15 * 20), tail);
    expect_qpdf_clean(f.out);
}

// In a stamp the page count follows the background, here two, and one foreground page serves both.
// The three-page foreground shows that its other pages add neither pages nor objects.
TEST(Job, StampNumberingAndUnderlay)
{
    job_files f(doc_with_pages({letter, a4}), doc_with_pages({a4, a4, a4}));
    ASSERT_EQ(vellix_stamp(f.bg.c_str(), f.fg.c_str(), f.out.c_str(), 1), 1) << vellix_last_error();
    std::string pdf = vt::read_file(f.out);
    // pages 3, 4; contents 5, 6; background forms 7, 8; the stamp 9; fonts 10, 11
    EXPECT_NE(object_text(pdf, 4).find("/XObject << /Bg 8 0 R /Fg 9 0 R >>"), std::string::npos);
    // Mode 1 draws /Fg before /Bg, since later content covers earlier content. The offsets are the
    // same as for a foreground on top; only the order of the two lines changes.
    EXPECT_EQ(object_text(pdf, 5),
              "5 0 obj\n<< /Length 59 >>\nstream\nq 1 0 0 1 8.5000 -25 cm /Fg Do Q\n"
              "q 1 0 0 1 0 0 cm /Bg Do Q\nendstream\nendobj\n");
    // Both boxes are A4 on this page, so the stamp isn't moved. The offset is worked out for each
    // page even though the form is shared.
    EXPECT_NE(object_text(pdf, 6).find("q 1 0 0 1 0 0 cm /Fg Do Q\nq 1 0 0 1 0 0 cm /Bg Do Q\n"),
              std::string::npos);
    EXPECT_NE(object_text(pdf, 9).find("(page 1) Tj"), std::string::npos);
    EXPECT_NE(object_text(pdf, 11).find("/Helvetica"), std::string::npos);
    // Object 11 is the foreground's font and the last object, which shows that foreground pages 2
    // and 3 left nothing in the output.
    EXPECT_EQ(object_text(pdf, 12), "");
    EXPECT_NE(pdf.find("xref\n0 12\n"), std::string::npos);
    expect_qpdf_clean(f.out);
}

// Opacity is put in the page's /ExtGState and used by the foreground's line. The table covers
// values inside the range, outside it, close to 1 and not a number.
TEST(Job, OpacityLines)
{
    struct op_case {
        float opacity;
        const char* ext;  // null: no ExtGState
    };
    // A negative value is held at 0 and still writes a graphics state. 0.9995, 1.5 and NaN all
    // count as opaque and write none, so such pages are the same as in a plain merge.
    const op_case cases[] = {
        {0.5f, "/ExtGState << /GSovl << /Type /ExtGState /ca 0.5000 /CA 0.5000 >> >>"},
        {0.0f, "/ExtGState << /GSovl << /Type /ExtGState /ca 0 /CA 0 >> >>"},
        {-0.5f, "/ca 0 /CA 0"},
        {0.9995f, nullptr},
        {1.5f, nullptr},
        {NAN, nullptr},
    };
    job_files f(doc_with_pages({letter, letter}), doc_with_pages({a4}));
    for (const auto& c : cases) {
        // Each pass overwrites the same output, so the file has to be read back before the next
        // one.
        ASSERT_EQ(vellix_merge_opacity(f.bg.c_str(), f.fg.c_str(), f.out.c_str(), 0, c.opacity), 1);
        std::string pdf = vt::read_file(f.out);
        // Two pages are written, so the page objects are 3 and 4 and the first page's content is
        // 5.
        std::string p1 = object_text(pdf, 3), p2 = object_text(pdf, 4), c1 = object_text(pdf, 5);
        if (c.ext) {
            EXPECT_NE(p1.find(c.ext), std::string::npos) << c.opacity;
            // The gs operator comes after the foreground's own q, so the matching Q ends the
            // opacity and the background line stays without it.
            EXPECT_NE(c1.find("q /GSovl gs 1 0 0 1 8.5000 -25 cm /Fg Do Q\n"), std::string::npos);
            EXPECT_NE(c1.find("q 1 0 0 1 0 0 cm /Bg Do Q\n"), std::string::npos);
        } else {
            EXPECT_EQ(p1.find("ExtGState"), std::string::npos) << c.opacity;
            EXPECT_EQ(c1.find("GSovl"), std::string::npos) << c.opacity;
        }
        EXPECT_EQ(p2.find("ExtGState"), std::string::npos);  // no foreground on page 2
    }
    expect_qpdf_clean(f.out);
}

// A quarter turn is moved into the form's /Matrix and the output page is written upright, with its
// width and height swapped.
TEST(Job, RotationAndPlacement)
{
    // own /Rotate 450 counts as 90; an own -90 counts as 270 (a negative
    // multiple of 90 is read as the same turn)
    job_files f(doc_with_pages({letter + " /Rotate 450", letter + " /Rotate -90"}),
                doc_with_pages({a4}));
    ASSERT_EQ(vellix_merge(f.bg.c_str(), f.fg.c_str(), f.out.c_str(), 0), 1) << vellix_last_error();
    std::string pdf = vt::read_file(f.out);
    EXPECT_NE(object_text(pdf, 3).find("/MediaBox [0 0 792 612]"), std::string::npos);
    // This matrix sends (x, y) to (y, 612 - x), so the corner (612, 0) of the letter page lands on
    // the origin. The one for 270 sends (x, y) to (792 - y, x), and there the corner (0, 792)
    // does.
    EXPECT_NE(object_text(pdf, 7).find("/Matrix [0 -1 1 0 0 612]"), std::string::npos);
    EXPECT_NE(object_text(pdf, 8).find("/Matrix [0 1 -1 0 792 0]"), std::string::npos);
    // the unrotated A4 foreground centred on a 792 x 612 page
    EXPECT_NE(object_text(pdf, 5).find("q 1 0 0 1 98.5000 -115 cm /Fg Do Q\n"), std::string::npos);
    expect_qpdf_clean(f.out);
}

// The form's /Matrix maps the box so that, after the translation, its
// lower-left corner is at (cx, cy) for every turn and box origin.
TEST(Job, PlacementCentresTheDrawnBox)
{
    // 45 is no multiple of 90 and stands for a turn that has no matrix. The box origins include a
    // negative one, as a box need not start at 0.
    for (int64_t r : {0, 90, 180, 270, 45}) {
        for (double bx : {0.0, 10.0, -30.5}) {
            page_entry p{};
            p.box_x = bx;
            p.box_y = 20;
            p.box_w = 100;
            p.box_h = 200;
            p.rotate = r;
            // at its own size and scaled (the forms of --fit), the drawn box
            // lands centred
            for (double sc : {1.0, 0.5, 2.5}) {
                double W = 300, H = 400, tx, ty;
                calc_placement(&p, W, H, sc, &tx, &ty);
                double X = p.box_x + p.box_w, Y = p.box_y + p.box_h;
                // Follows the form's matrix by hand. With r = 90, box_x = 10 and scale 1, X is 110
                // and the box covers 20 to 220 across and 0 to 100 up. Centring on 300 x 400 needs
                // its corner at (50, 150), so calc_placement must give tx = 30 and ty = 150.
                double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;  // the form's matrix
                if (r == 90) { a = 0; b = -1; c = 1; d = 0; e = 0; f = X; }
                if (r == 180) { a = -1; b = 0; c = 0; d = -1; e = X; f = Y; }
                if (r == 270) { a = 0; b = 1; c = -1; d = 0; e = Y; f = 0; }
                // Starts above any real coordinate, so that the first corner always replaces it.
                // All four corners are tried because the turn decides which of them ends up lowest
                // and leftmost.
                double minx = 1e300, miny = 1e300;
                for (double u : {p.box_x, X})
                    for (double v : {p.box_y, Y}) {
                        minx = std::min(minx, sc * (a * u + c * v + e) + tx);
                        miny = std::min(miny, sc * (b * u + d * v + f) + ty);
                    }
                // True for 90 and 270, where width and height trade places, and also for 45. At 45
                // with box_x = 0 and scale 1 the move is therefore (300 - 200) / 2 = 50 across and
                // (400 - 100) / 2 - 20 = 130 up.
                bool turned = r % 180 != 0;
                double cx = (W - sc * (turned ? p.box_h : p.box_w)) * 0.5;
                double cy = (H - sc * (turned ? p.box_w : p.box_h)) * 0.5;
                if (r == 45) {  // no matrix: the unturned box is moved by the turned sizes
                    EXPECT_DOUBLE_EQ(tx, cx - sc * p.box_x);
                    EXPECT_DOUBLE_EQ(ty, cy - sc * p.box_y);
                    continue;
                }
                EXPECT_DOUBLE_EQ(minx, cx) << r << " " << bx << " " << sc;
                EXPECT_DOUBLE_EQ(miny, cy) << r << " " << bx << " " << sc;
            }
        }
    }
    page_entry p{};
    p.box_x = 10;
    p.box_y = 20;
    p.box_w = 100;
    p.box_h = 200;
    double tx, ty;
    // The unturned case in plain numbers: (300 - 100) / 2 - 10 = 90 and (400 - 200) / 2 - 20 = 80.
    // Both are exact in a double, so no tolerance is needed.
    calc_placement(&p, 300, 400, 1, &tx, &ty);
    EXPECT_EQ(tx, 90);
    EXPECT_EQ(ty, 80);
}

// Where a foreground page lands (layer_placement of its planned layer):
// its box, turned by its /Rotate and multiplied by its /UserUnit factor,
// centred on the page at fit none, whatever the turn of either page; and in
// a layout made in the background page's own space (document mode), the
// same place once that space is put on the page.
TEST(Job, LayerPlacementLandsTheForegroundsBox)
{
    // Neither box starts at the origin and neither is square, so a lost offset or a missed swap of
    // width and height shows up in the bounds.
    page_entry bg{};
    bg.box_x = 10;
    bg.box_y = -20;
    bg.box_w = 400;
    bg.box_h = 300;
    page_entry fg{};
    fg.box_x = 5;
    fg.box_y = 7;
    fg.box_w = 100;
    fg.box_h = 60;
    for (int64_t br : {0, 90, 180, 270}) {
        for (int64_t fr : {0, 90, 180, 270}) {
            for (double unit : {1.0, 2.0}) {
                SCOPED_TRACE("bg " + std::to_string(br) + " fg " + std::to_string(fr) + " unit " +
                             std::to_string(unit));
                bg.rotate = br;
                fg.rotate = fr;
                page_layout up{}, own{};
                // The two plans differ only in the last flag: false lays the page out upright,
                // true in the background page's own space. Both must put the foreground in the
                // same place.
                plan_page(&bg, 0, &fg, 0, 0, 1, fit_none, unit, false, &up);
                plan_page(&bg, 0, &fg, 0, 0, 1, fit_none, unit, true, &own);
                // Checked before layers[1] is used: the background is the first layer and the
                // foreground the second.
                ASSERT_EQ(up.count, 2);
                ASSERT_EQ(up.layers[1].kind, layer_fg_page);
                double m[6], in_bg[6], bg_on_page[6];
                layer_placement(&up, &up.layers[1], &fg, m);
                layer_placement(&own, &own.layers[1], &fg, in_bg);
                // Takes a point from the background page's own space to the upright page. Applied
                // after in_bg, it must give the same point as m does alone.
                page_placement(&bg, up.w, up.h, 1, bg_on_page);
                double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
                for (double x : {fg.box_x, fg.box_x + fg.box_w})
                    for (double y : {fg.box_y, fg.box_y + fg.box_h}) {
                        // The six numbers are in PDF matrix order, so x' = m0 x + m2 y + m4 and y'
                        // = m1 x + m3 y + m5.
                        const double u = m[0] * x + m[2] * y + m[4];
                        const double v = m[1] * x + m[3] * y + m[5];
                        lo[0] = std::min(lo[0], u), hi[0] = std::max(hi[0], u);
                        lo[1] = std::min(lo[1], v), hi[1] = std::max(hi[1], v);
                        // the same point through the background page's own space
                        const double p = in_bg[0] * x + in_bg[2] * y + in_bg[4];
                        const double q = in_bg[1] * x + in_bg[3] * y + in_bg[5];
                        // Compared corner by corner, not just by the bounds, because a form turned
                        // the wrong way by 180 degrees would still fill the same rectangle.
                        EXPECT_NEAR(bg_on_page[0] * p + bg_on_page[2] * q + bg_on_page[4], u,
                                    1e-9);
                        EXPECT_NEAR(bg_on_page[1] * p + bg_on_page[3] * q + bg_on_page[5], v,
                                    1e-9);
                    }
                const bool turned = fr % 180 != 0;
                // With the foreground turned by 90 and a unit of 2 the drawn width is 2 * 60 =
                // 120, and on a page 400 wide it must reach from 140 to 260.
                const double dw = unit * (turned ? fg.box_h : fg.box_w);
                const double dh = unit * (turned ? fg.box_w : fg.box_h);
                EXPECT_NEAR(lo[0], (up.w - dw) / 2, 1e-9);
                EXPECT_NEAR(hi[0], (up.w + dw) / 2, 1e-9);
                EXPECT_NEAR(lo[1], (up.h - dh) / 2, 1e-9);
                EXPECT_NEAR(hi[1], (up.h + dh) / 2, 1e-9);
            }
        }
    }
}

// Each failing job must return 0 and name the path at fault. The sequence also checks what a
// failure leaves behind: the old output file, and an error text that the next success clears.
TEST(Job, Failures)
{
    job_files f(doc_with_pages({letter}), doc_with_pages({a4}));
    std::string missing = f.dir.file("missing.pdf");
    // Known content in the output path makes it visible if a job that fails on its input has
    // already opened or emptied the file.
    vt::write_file(f.out, "keep me");
    const char* bg = f.bg.c_str();
    const char* fg = f.fg.c_str();
    // The calls are kept as functions so that they run in the loop, one at a time; the error text
    // has to be read before the next call replaces it.
    struct fail_case {
        const char* what;
        std::function<int()> job;
        std::string want;
    };
    std::vector<fail_case> cases = {
        {"background missing", [&] { return vellix_merge(missing.c_str(), fg, f.out.c_str(), 0); },
         "cannot open " + missing},
        {"foreground missing", [&] { return vellix_stamp(bg, missing.c_str(), f.out.c_str(), 0); },
         "cannot open " + missing},
        {"output is a directory", [&] { return vellix_merge(bg, fg, f.dir.path.c_str(), 0); },
         "cannot open " + f.dir.path + " for writing"},
    };
    // Opening /dev/full works and writing to it fails, which reaches the write error and not the
    // open error. The case is added only where the device exists.
    if (vt::file_exists("/dev/full"))
        cases.push_back({"write fails", [&] { return vellix_merge(bg, fg, "/dev/full", 0); },
                         "write error on /dev/full"});
    for (const auto& c : cases) {
        EXPECT_EQ(c.job(), 0) << c.what;
        EXPECT_EQ(std::string(vellix_last_error()), c.want) << c.what;
    }
    EXPECT_EQ(vt::read_file(f.out), "keep me");  // failed jobs leave the output alone
    // A working job on the same paths, run straight after the failures, shows that they left no
    // state that blocks the next job.
    EXPECT_EQ(vellix_merge(bg, fg, f.out.c_str(), 0), 1);
    EXPECT_STREQ(vellix_last_error(), "");
}

TEST(Job, MissingResourceBecomesAFreeEntry)
{
    // The font reference names object 40, which this file doesn't have. The job must still
    // succeed.
    std::string bg = vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                   "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                   "<< /Type /Page /MediaBox [0 0 100 100] /Resources << /Font << /F1 "
                                   "40 0 R >> >> >>"});
    job_files f(bg, doc_with_pages({a4}));
    ASSERT_EQ(vellix_merge(f.bg.c_str(), f.fg.c_str(), f.out.c_str(), 0), 1);
    std::string pdf = vt::read_file(f.out);
    // pages 3, contents 4, forms 5 and 6, then 40 -> 7 (missing), font -> 8
    EXPECT_NE(object_text(pdf, 5).find("/F1 7 0 R"), std::string::npos);
    // The table has nine entries, for objects 0 to 8. Its header is 9 bytes long and object 0 is
    // included in the count, so the entry of object 7 starts at xref + 9 + 140.
    size_t xref = pdf.rfind("xref\n0 9\n");
    ASSERT_NE(xref, std::string::npos);
    // The missing object keeps its new number, so /F1 still refers to something within the table,
    // and the entry is marked f for free instead of pointing at an offset.
    EXPECT_EQ(pdf.substr(xref + 9 + 20 * 7, 20), "0000000000 00000 f \n");
    expect_qpdf_clean(f.out);
}

// Text inside strings that looks like an object header ("98 0 obj") neither
// cuts a copied object short nor hides a stream's dictionary; the output
// carries no such text, so that a reader that finds objects by scanning
// reads it right.
TEST(Job, HeaderTextInStrings)
{
    // Finding this text in the form shows that the stream was read properly although its
    // dictionary contains header-like text.
    const std::string content = "0 0 1 rg 10 10 50 50 re f";
    std::string bg = vt::make_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R /Resources << /Font "
        "<< /F1 5 0 R >> /Note (see 97 0 obj) >> >>",
        vt::stream_obj("/Note (from 99 0 obj)", content),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Note (copied from 98 0 obj) % 96 0 "
        "obj\n>>",
    });
    job_files f(bg, doc_with_pages({a4}));
    ASSERT_EQ(vellix_merge(f.bg.c_str(), f.fg.c_str(), f.out.c_str(), 0), 1) << vellix_last_error();
    std::string pdf = vt::read_file(f.out);
    // pages 3, contents 4, forms 5 and 6, then font 5 -> 7
    EXPECT_NE(object_text(pdf, 5).find(content), std::string::npos);
    // \152 is the octal escape for j, so the string keeps its value while the bytes no longer
    // spell a header.
    EXPECT_NE(object_text(pdf, 5).find("/Note (see 97 0 ob\\152)"), std::string::npos);
    // Comments have no escapes, so the text after % is dropped. The line break stays, as without
    // it the closing >> would become part of the comment.
    EXPECT_EQ(object_text(pdf, 7),
              "7 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Note (copied from 98 0 "
              "ob\\152) % \n>>\n\nendobj\n");
    // The numbers are far above those the output uses, so a match could come only from copied
    // text.
    for (const char* n : {"96", "97", "98", "99"})
        EXPECT_EQ(pdf.find(std::string(n) + " 0 obj"), std::string::npos) << n;
    expect_qpdf_clean(f.out);
}

// A page's own resource dictionary that is damage (an object header inside
// it) is passed over for its parent's, and nothing it names is copied.
TEST(Job, UnusableResourcesFallBackToTheParent)
{
    // The page's own resources name object 5 and the parent's name object 6. The markers tell
    // which of the two was copied, whatever number it gets.
    std::string bg = vt::make_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /Font << /F2 6 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /Font << /F1 5 0 R >>"
        "\n12 0 obj >> >>",
        "(unused)",
        "<< /Marker /Five >>",
        "<< /Marker /Six >>",
    });
    job_files f(bg, doc_with_pages({a4}));
    ASSERT_EQ(vellix_merge(f.bg.c_str(), f.fg.c_str(), f.out.c_str(), 0), 1) << vellix_last_error();
    std::string pdf = vt::read_file(f.out);
    // /F2 becomes 7 because the page, its content and the two forms take 3 to 6.
    EXPECT_NE(object_text(pdf, 5).find("/Resources << /Font << /F2 7 0 R >> >>"),
              std::string::npos)
        << object_text(pdf, 5);
    EXPECT_NE(pdf.find("/Marker /Six"), std::string::npos);
    EXPECT_EQ(pdf.find("/Marker /Five"), std::string::npos);
    expect_qpdf_clean(f.out);
}

namespace {

// Two hex digits for each byte, then the > that ends the data. The loop variable is unsigned so
// that a byte above 127 isn't widened to a negative number and printed with more than two digits.
std::string hex_encode(const std::string& s)
{
    std::string o;
    char h[3];
    for (unsigned char c : s) {
        std::snprintf(h, sizeof h, "%02X", c);
        o += h;
    }
    return o + ">";
}

// Packs four bytes into a 32-bit number, high byte first, and writes it as five base-85 digits
// counted from "!". A group of four zero bytes is written out in full, without the short form z.
std::string a85_encode(const std::string& s)
{
    std::string o;
    for (size_t i = 0; i < s.size(); i += 4) {
        uint32_t v = 0;
        size_t n = std::min<size_t>(4, s.size() - i);
        for (size_t k = 0; k < 4; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(s[i + k]) : 0);
        char g[5];
        // Digits come out lowest first, so the group is filled from its end.
        for (int k = 4; k >= 0; --k) {
            g[k] = static_cast<char>('!' + v % 85);
            v /= 85;
        }
        // A short last group is padded with zeros and keeps n + 1 digits, which is enough to
        // restore n bytes. The single byte "A" becomes "5l".
        o.append(g, n + 1);
    }
    return o + "~>";
}

// LZW with literal codes only, which stays within 9-bit codes for short text.
std::string lzw_encode(const std::string& s)
{
    std::string o;
    // Bits wait here until a full byte can be written, highest first. At most 7 are left over
    // before a code adds 9, so 16 are needed at once, and older bits may fall off the top.
    uint32_t acc = 0;
    int bits = 0;
    auto put = [&](uint32_t code) {
        acc = acc << 9 | code;
        bits += 9;
        while (bits >= 8) {
            o += static_cast<char>(acc >> (bits - 8));
            bits -= 8;
        }
    };
    // Code 256 clears the decoder's table and 257 below ends the data; values under 256 stand for
    // themselves. The test's 78 characters add fewer than 80 table entries from 258 on, so the
    // width stays at 9.
    put(256);
    for (unsigned char c : s)
        put(c);
    put(257);
    // Leftover bits are moved to the top of a last byte and followed by zeros.
    if (bits)
        o += static_cast<char>(acc << (8 - bits));
    return o;
}

std::string rl_encode(const std::string& s)
{
    std::string o;
    // A literal run holds at most 128 bytes, and its length byte is the count less one: 78 bytes
    // are written as 77 and then the bytes. The value 128 is left over to mark the end.
    for (size_t i = 0; i < s.size(); i += 128) {
        size_t n = std::min<size_t>(128, s.size() - i);
        o += static_cast<char>(n - 1);
        o += s.substr(i, n);
    }
    return o + static_cast<char>(128);
}

// PNG "Up" rows of 4 bytes, then Flate.
std::string png_up_flate(const std::string& s)
{
    std::string rows;
    for (size_t i = 0; i < s.size(); i += 4) {
        // The tag 2 at the start of each row selects the Up filter: each byte is stored as its
        // difference from the one 4 places earlier, or from 0 in the first row. The text's 78
        // bytes leave a last row of only 2, which the decoder must keep.
        rows += '\x02';
        for (size_t k = i; k < i + 4 && k < s.size(); ++k)
            rows += static_cast<char>(s[k] - (k >= 4 ? s[k - 4] : 0));
    }
    return vt::deflate_bytes(rows);
}

}  // namespace

// Content is decoded and put into the form as plain text. The foreground page has two content
// streams, so each case also checks how they are joined.
TEST(Job, PageContentInEveryEncoding)
{
    const std::string text = "BT /F1 12 Tf 72 700 Td (every filter, decoded) Tj ET 0 0 1 rg 10 10 50 50 re f";
    struct enc_case {
        const char* what;
        std::string dict, data;
        bool decoded;  // false: the stream contributes nothing
    };
    // Filters are listed in the order a reader undoes them, so the chained case deflates first and
    // wraps the result in ASCII85. Both full and abbreviated filter names appear.
    const enc_case cases[] = {
        {"ASCIIHex", "/Filter /ASCIIHexDecode", hex_encode(text), true},
        {"ASCII85", "/Filter /A85", a85_encode(text), true},
        {"LZW", "/Filter /LZWDecode", lzw_encode(text), true},
        {"RunLength", "/Filter /RL", rl_encode(text), true},
        {"ASCII85 over Flate", "/Filter [/ASCII85Decode /FlateDecode]",
         a85_encode(vt::deflate_bytes(text)), true},
        {"Flate with a PNG predictor", "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >>",
         png_up_flate(text), true},
        {"an image filter", "/Filter /DCTDecode", text, false},
    };
    for (const auto& c : cases) {
        std::string fg = vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                       "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                       "<< /Type /Page /MediaBox [0 0 200 200] /Contents [4 0 R 5 0 R] >>",
                                       vt::stream_obj(c.dict, c.data),
                                       vt::stream_obj("", "Q")});
        job_files f(doc_with_pages({letter}), fg);
        ASSERT_EQ(vellix_merge(f.bg.c_str(), f.fg.c_str(), f.out.c_str(), 0), 1) << c.what;
        // With one output page the numbers are page 3, content 4, background form 5 and foreground
        // form 6.
        std::string form = object_text(vt::read_file(f.out), 6);
        // The parts are joined by a newline. When the first stream can't be decoded the form holds
        // just "Q", with no empty line before it, and the job still succeeds.
        std::string want = c.decoded ? text + "\nQ" : "Q";
        EXPECT_NE(form.find("/Length " + std::to_string(want.size()) + " >> stream\n" + want +
                            "\nendstream"),
                  std::string::npos)
            << c.what << "\n" << form;
        expect_qpdf_clean(f.out);
    }
}

// A page tree that lists one page n times: n pages, in a small file.
static std::string repeated_pages(int64_t n)
{
    // Each entry takes four bytes, so a million pages need about 4 MB, reserved at once.
    std::string kids;
    kids.reserve(static_cast<size_t>(n) * 4);
    for (int64_t i = 0; i < n; ++i)
        kids += "3 R ";
    return vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>",
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>"});
}

// One page over the limit of 1000000. The refusal must come before the output is touched, so the
// file's old content is checked after it.
TEST(Job, PageCountLimit)
{
    job_files f(repeated_pages(1000001), doc_with_pages({a4}));
    vt::write_file(f.out, "keep");
    EXPECT_EQ(vellix_stamp(f.bg.c_str(), f.fg.c_str(), f.out.c_str(), 0), 0);
    EXPECT_STREQ(vellix_last_error(), "invalid total page count: 1000001");
    EXPECT_EQ(vt::read_file(f.out), "keep");
    // the foreground counts as much in a merge
    EXPECT_EQ(vellix_merge(f.fg.c_str(), f.bg.c_str(), f.out.c_str(), 0), 0);
    EXPECT_STREQ(vellix_last_error(), "invalid total page count: 1000001");
}

// A one-page PDF whose page draws content stream 4: the stream object's
// dictionary entries and data as given.
static std::string page_with_content(const std::string& dict, const std::string& data)
{
    return vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                         "<< /Type /Page /Parent 2 0 R " + a4 + " /Contents 4 0 R >>",
                         vt::stream_obj(dict, data)});
}

// Each failure says what failed, in the job's message (what the command
// line, batch and Python report) with its kind; the C functions, run on
// the same files, keep their own fixed texts.
TEST(Job, FailuresSayWhatFailed)
{
    const std::string good = doc_with_pages({letter}), million = repeated_pages(1000001);
    // The data isn't a deflate stream, so decoding fails on damage; the next input fails because
    // its filter isn't known. The two have to be told apart in the message.
    const std::string bad_flate = page_with_content("/Filter /FlateDecode", "not deflate data");
    const std::string odd_filter = page_with_content("/Filter /FooDecode", "0 0 9 9 re f");
    const std::string no_tree = vt::make_pdf({"<< /Type /Catalog >>", "<< /Type /Page >>"});
    struct fail_case {
        const char* what;
        std::string bg, fg;
        int32_t document, strict, incremental;
        const char* out;      // the output; null: out.pdf in the case's folder
        std::string want;     // the job's message; {bg} {fg} {out} stand for the paths
        int32_t fault;
        int32_t os_error;
        const char* want_c;   // vellix_stamp's on the same files: "" when it succeeds, null
                              // when it is not run
    };
    // The strict cases expect run_job to fail and vellix_stamp to succeed on the same files,
    // because content that can't be decoded is an error only when strict is set.
    const fail_case cases[] = {
        {"a full disk", good, good, 1, 0, 0, "/dev/full", "write error on /dev/full",
         fault_output, ENOSPC, "write error on /dev/full"},
        {"a full disk, new document", good, good, 0, 0, 0, "/dev/full",
         "write error on /dev/full", fault_output, ENOSPC, "write error on /dev/full"},
        {"no folder for the output", good, good, 1, 0, 0, "/nonexistent-vellix/out.pdf",
         "cannot open /nonexistent-vellix/out.pdf for writing", fault_output, ENOENT,
         "cannot open /nonexistent-vellix/out.pdf for writing"},
        {"a page limit", million, good, 1, 0, 0, nullptr,
         "the output would have 1000001 pages: vellix writes at most 1000000", fault_limit, 0,
         "invalid total page count: 1000001"},
        {"a page limit, new document", million, good, 0, 0, 0, nullptr,
         "the output would have 1000001 pages: vellix writes at most 1000000", fault_limit, 0,
         "invalid total page count: 1000001"},
        {"damaged Flate data in a page counted for its q/Q", bad_flate, good, 1, 1, 0, nullptr,
         "strict: {bg}: content stream 4 of page 1 cannot be decoded: its compressed data is "
         "damaged",
         fault_undecodable, 0, ""},
        {"damaged Flate data in the foreground's form", good, bad_flate, 1, 1, 0, nullptr,
         "strict: {fg}: content stream 4 of page 1 cannot be decoded: its compressed data is "
         "damaged",
         fault_undecodable, 0, ""},
        {"a filter that is not decoded, new document", odd_filter, good, 0, 1, 0, nullptr,
         "strict: {bg}: content stream 4 of page 1 cannot be decoded: it uses a filter that "
         "vellix does not decode",
         fault_undecodable, 0, ""},
        {"a catalog without a page tree", no_tree, good, 1, 0, 0, nullptr,
         "catalog (obj 1) has no /Pages reference", fault_damaged, 0,
         "catalog (obj 1) has no /Pages reference"},
        {"an increment over its own background", good, good, 1, 0, 1, "{bg}",
         "an incremental update cannot be written over the background itself: {bg}",
         fault_refused, 0, nullptr},
    };
    for (const fail_case& c : cases) {
        job_files f(c.bg, c.fg);
        // Fills in the paths, which aren't known until the case's folder exists. The search starts
        // again from the front after each replacement, so this ends only as long as no path
        // contains a key itself.
        auto paths = [&](std::string s) {
            for (auto [key, path] : {std::pair<std::string, std::string>{"{bg}", f.bg},
                                     {"{fg}", f.fg}, {"{out}", f.out}})
                for (size_t at = s.find(key); at != std::string::npos; at = s.find(key))
                    s.replace(at, key.size(), path);
            return s;
        };
        // Kept in a variable of its own because the job description holds just a pointer to its
        // characters, which must stay valid until the job has run.
        const std::string out = c.out ? paths(c.out) : f.out;
        if (out == "/dev/full" && !vt::file_exists("/dev/full"))
            continue;
        // Starts from the defaults so that fields this test doesn't set have proper values, then
        // sets what the case varies.
        job_desc d = job_defaults();
        d.bg.path = f.bg.c_str();
        d.fg.path = f.fg.c_str();
        d.out_path = out.c_str();
        d.stamp = 1;
        d.document = c.document;
        d.strict = c.strict;
        d.incremental = c.incremental;
        job_result r{};
        EXPECT_EQ(run_job(&d, &r), 0) << c.what;
        EXPECT_EQ(std::string(r.message), paths(c.want)) << c.what;
        EXPECT_EQ(r.fault, c.fault) << c.what;
        EXPECT_EQ(r.os_error, c.os_error) << c.what;
        // os_file says which file the system error belongs to; the cases that have one all fail on
        // the output, expected as 3. Without a system error it must be 0.
        EXPECT_EQ(r.os_file, c.os_error ? 3 : 0) << c.what;
        // Comes after the last use of r, whose message has been compared above.
        job_result_free(&r);
        if (!c.want_c)
            continue;
        // An empty expected text means that the C function succeeds, so 1 is wanted; any other
        // text goes with 0.
        EXPECT_EQ(vellix_stamp(f.bg.c_str(), f.fg.c_str(), out.c_str(), 0), c.want_c[0] ? 0 : 1)
            << c.what;
        EXPECT_EQ(std::string(vellix_last_error()), paths(c.want_c)) << c.what;
    }
}
