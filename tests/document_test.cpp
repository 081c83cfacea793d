// Document mode: the background comes back as itself with the foreground
// added in place.  qpdf, pikepdf and pdftoppm judge the outputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job_util.h"
#include "load_util.h"
#include "render.h"
#include "testutil.h"

namespace {

using vt::make_pdf;
using vt::stream_obj;

// pikepdf of the system's Python (the one with python3-pikepdf).
const char* const py = "/usr/bin/python3";

bool have_readers()
{
    return vt::have_tool("qpdf") && vt::have_tool("pdftoppm") &&
           vt::run_cmd(std::string(py) + " -c 'import pikepdf' 2>/dev/null") == 0;
}

#define NEED_READERS()                                                 \
    do {                                                               \
        if (!have_readers())                                           \
            GTEST_SKIP() << "qpdf, pdftoppm or pikepdf is not installed"; \
    } while (0)

std::string checker()
{
    return std::string(py) + " " + VELLIX_SOURCE_DIR + "/tests/docmode_check.py";
}

// A one-page foreground of w x h drawing a black square from 100 to 200.
std::string square_fg(int w = 300, int h = 300, const std::string& extra_page = "")
{
    return make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " +
                         std::to_string(h) + "] /Contents 4 0 R " + extra_page + ">>",
                     stream_obj("", "0 g 100 100 100 100 re f")});
}

// A background with a bit of everything a document keeps: form field with
// its value, structure tree and marked content, page labels, names,
// outline, optional content with a hidden layer, viewer preferences, a
// shared inherited resources dictionary, a rotated page with its own crop
// box, a page with /UserUnit, and pages whose content leaves q/Q unbalanced.
std::string rich_bg()
{
    return make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R /PageLabels << /Nums [0 << /S /r >>] >> "
         "/Names << /Dests 12 0 R >> /AcroForm << /Fields [10 0 R] >> /StructTreeRoot 13 0 R "
         "/MarkInfo << /Marked true >> /Lang (en) /OCProperties << /OCGs [15 0 R] "
         "/D << /OFF [15 0 R] >> >> /Outlines 16 0 R /ViewerPreferences << /DisplayDocTitle "
         "true >> >>",
         "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /Resources 6 0 R "
         "/MediaBox [0 0 300 300] >>",
         "<< /Type /Page /Parent 2 0 R /Contents 7 0 R /Annots [10 0 R] /StructParents 0 /Tabs "
         "/S /Group << /S /Transparency /CS /DeviceRGB >> >>",
         "<< /Type /Page /Parent 2 0 R /Contents [8 0 R] /Rotate 90 /CropBox [10 10 290 290] "
         "/TrimBox [20 20 280 280] >>",
         "<< /Type /Page /Parent 2 0 R /Contents 9 0 R /UserUnit 2 >>",
         "<< /Font << /F1 11 0 R >> /Properties << /L1 15 0 R >> >>",
         stream_obj("", "/P << /MCID 0 >> BDC BT /F1 12 Tf 20 20 Td (Hello) Tj ET EMC "
                        "/OC /L1 BDC 0 0 1 rg 0 0 50 50 re f EMC"),
         stream_obj("", "q 0.5 0 0 0.5 0 0 cm"),
         stream_obj("", "Q 0 0 1 rg"),
         "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (filled) /Rect [50 50 150 70] "
         "/P 3 0 R /F 4 >>",
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
         "<< /Names [(d1) [3 0 R /Fit]] >>",
         "<< /Type /StructTreeRoot /K 14 0 R /ParentTree << /Nums [0 [14 0 R]] >> >>",
         "<< /Type /StructElem /S /P /P 13 0 R /Pg 3 0 R /K 0 >>",
         "<< /Type /OCG /Name (hidden) >>",
         "<< /Type /Outlines /First 17 0 R /Last 17 0 R /Count 1 >>",
         "<< /Title (One) /Parent 16 0 R /Dest [3 0 R /Fit] >>",
         "<< /Title (rich) /Author (vt) >>"},
        1, " /Info 18 0 R /ID [<00112233445566778899aabbccddeeff> "
           "<00112233445566778899aabbccddeeff>]");
}

// Runs job j in document mode; the output written to dir as name, "" when
// the job failed.
std::string run_doc(vt::mem_job* j, const vt::temp_dir& dir, const std::string& name)
{
    j->d.document = 1;
    std::string out = j->run();
    if (out.empty())
        return "";
    vt::write_file(dir.file(name), out);
    return dir.file(name);
}

// qpdf --check's verdict: "" when the file is sound, else its output.
std::string qpdf_check(const std::string& path)
{
    std::string log;
    int rc = vt::run_cmd("qpdf --check '" + path + "' 2>&1", &log);
    return rc == 0 ? "" : log;
}

// The output of a pikepdf snippet over the file `f`.
std::string pike(const std::string& path, const std::string& code)
{
    std::string out;
    vt::run_cmd(std::string(py) + " -c 'import pikepdf\nf = pikepdf.open(\"" + path +
                    "\", inherit_page_attributes=False)\n" + code + "' 2>&1",
                &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace

// Every object, catalog entry, page entry and the /Info of the background
// are kept; the stamped pages' own streams are untouched and wrapped.
TEST(Document, KeepsTheBackgroundWhole)
{
    NEED_READERS();
    struct doc_case {
        const char* what;
        int32_t stamp, mode, compress;
        const char* pages;    // the selection; null: all
        const char* stamped;  // what the checker is told
    };
    static const doc_case cases[] = {
        {"stamp over every page", 1, 0, 0, nullptr, "all"},
        {"stamp, compressed (object streams)", 1, 0, 1, nullptr, "all"},
        {"underlay of page 2 only", 1, 1, 0, "2", "2"},
        {"merge of one foreground page: page 1 only", 0, 0, 1, nullptr, "1"},
    };
    vt::temp_dir dir;
    vt::write_file(dir.file("bg.pdf"), rich_bg());
    for (const auto& c : cases) {
        vt::mem_job j(rich_bg(), square_fg());
        j.d.stamp = c.stamp;
        j.d.mode = c.mode;
        j.d.compress = c.compress;
        j.d.pages = c.pages;
        const std::string out = run_doc(&j, dir, "out.pdf");
        ASSERT_FALSE(out.empty()) << c.what << ": " << j.r.message;
        EXPECT_EQ(qpdf_check(out), "") << c.what;
        std::string verdict;
        vt::run_cmd(checker() + " " + dir.file("bg.pdf") + " " + out + " " + c.stamped, &verdict);
        EXPECT_EQ(verdict, "ok\n") << c.what;
        // the filled field is still in the form, with its value
        EXPECT_EQ(pike(out, "print(f.Root.AcroForm.Fields[0].V)"), "filled") << c.what;
        // the pages not chosen keep their own /Contents
        if (c.pages) {
            EXPECT_EQ(pike(out, "print(f.Root.Pages.Kids[0].Contents.objgen)"), "(7, 0)");
        }
        EXPECT_TRUE(j.warnings().empty()) << c.what << ": " << j.warnings()[0];
    }
}

// Pages that share a resources dictionary share its one new dictionary;
// the structure's marked content stays in the page's own stream and the
// stamp is an artifact of a tagged document.
TEST(Document, SharedResourcesAndTaggedStamp)
{
    NEED_READERS();
    vt::temp_dir dir;
    for (int32_t mode : {0, 1}) {
        vt::mem_job j(rich_bg(), square_fg());
        j.d.stamp = 1;
        j.d.mode = mode;
        const std::string out = run_doc(&j, dir, "out.pdf");
        ASSERT_FALSE(out.empty()) << j.r.message;
        EXPECT_EQ(pike(out, "print(len({p.Resources.objgen for p in f.Root.Pages.Kids}))"), "1");
        // the foreground's drawing: inside an artifact sequence, after (or,
        // under, before) the page's own streams
        const std::string subtype = mode == 0 ? "Watermark" : "Background";
        const std::string code =
            "k = f.Root.Pages.Kids[0]\n"
            "c = [s.read_bytes().decode() for s in k.Contents]\n"
            "fg = c[-1] if " + std::string(mode == 0 ? "True" : "False") + " else c[0]\n"
            "own = bytes(k.Contents[1].read_bytes())\n"
            "print(\"/Artifact << /Type /Pagination /Subtype /" + subtype +
            " >> BDC\" in fg, fg.index(\"BDC\") < fg.index(\" Do \") < fg.index(\"EMC\"), "
            "b\"/MCID 0\" in own)";
        EXPECT_EQ(pike(out, code), "True True True") << "mode " << mode;
    }
}

// Pages with resources dictionaries of their own that read alike share one
// new dictionary; a page whose own reads otherwise gets its own.
TEST(Document, AlikeOwnResourcesShareANewDictionary)
{
    NEED_READERS();
    vt::temp_dir dir;
    const std::string f1 = "/Resources << /Font << /F1 7 0 R >> >> ";
    const std::string f2 = "/Resources << /Font << /F2 7 0 R >> >> ";
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4 "
                                     "/MediaBox [0 0 300 300] >>"};
    for (const std::string* r : {&f1, &f1, &f2, &f1})
        objs.push_back("<< /Type /Page /Parent 2 0 R " + *r + "/Contents 8 0 R >>");
    objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    objs.push_back(stream_obj("", "0 0 1 rg 0 0 10 10 re f"));
    vt::mem_job j(make_pdf(objs), square_fg());
    j.d.stamp = 1;
    const std::string out = run_doc(&j, dir, "out.pdf");
    ASSERT_FALSE(out.empty()) << j.r.message;
    EXPECT_EQ(qpdf_check(out), "");
    EXPECT_EQ(pike(out, "r = [p.Resources for p in f.pages]\n"
                        "print(r[0].objgen == r[1].objgen == r[3].objgen != r[2].objgen, "
                        "sorted(r[0].Font.keys()), sorted(r[2].Font.keys()), "
                        "all(\"/Fg\" in x.XObject for x in r))"),
              "True ['/F1'] ['/F2'] True");
    for (int page = 1; page <= 4; ++page) {
        vt::image im;
        std::string log;
        ASSERT_TRUE(vt::render_page(out, page, 72, dir.file("r"), &im, &log)) << log;
        EXPECT_EQ(vt::pixel(im, 150, 150)[0], 0) << "page " << page;
    }
}

// Pages whose own resources read alike share a new dictionary only where
// they also draw the same foreground page: each names its own form.
TEST(Document, AlikeOwnResourcesOfOtherFormsStayApart)
{
    NEED_READERS();
    vt::temp_dir dir;
    const std::string f1 = "/Resources << /Font << /F1 8 0 R >> >> ";
    const std::string f2 = "/Resources << /Font << /F2 8 0 R >> >> ";
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R 7 0 R] "
                                     "/Count 5 /MediaBox [0 0 300 300] >>"};
    for (const std::string* r : {&f1, &f1, &f1, &f2, &f1})
        objs.push_back("<< /Type /Page /Parent 2 0 R " + *r + "/Contents 9 0 R >>");
    objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    objs.push_back(stream_obj("", "0 0 1 rg 0 0 10 10 re f"));
    // two foreground pages, the second with its square at the left
    const std::string fg =
        make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                  "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 300 300] >>",
                  "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>",
                  "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>",
                  stream_obj("", "0 g 100 100 100 100 re f"),
                  stream_obj("", "0 g 0 100 50 100 re f")});
    for (int inc : {0, 1}) {
        vt::mem_job j(make_pdf(objs), fg);
        j.d.repeat = 1;  // foreground pages 1 2 1 2 1
        j.d.incremental = inc;
        const std::string out = run_doc(&j, dir, "out.pdf");
        ASSERT_FALSE(out.empty()) << j.r.message;
        EXPECT_EQ(qpdf_check(out), "") << inc;
        EXPECT_EQ(pike(out, "r = [p.Resources for p in f.pages]\n"
                            "x = [p.XObject.Fg.objgen for p in r]\n"
                            "print(r[0].objgen == r[2].objgen == r[4].objgen, "
                            "len({p.objgen for p in r}), x[0] == x[2] == x[4] != x[1] == x[3])"),
                  "True 3 True")
            << inc;
        for (int page = 1; page <= 5; ++page) {
            vt::image im;
            std::string log;
            ASSERT_TRUE(vt::render_page(out, page, 72, dir.file("r"), &im, &log)) << log;
            // the first foreground page at the middle, the second at the left
            EXPECT_EQ(vt::pixel(im, 150, 150)[0], page % 2 ? 0 : 255) << inc << " page " << page;
            EXPECT_EQ(vt::pixel(im, 25, 150)[0], page % 2 ? 255 : 0) << inc << " page " << page;
        }
    }
}

// The page's unbalanced q/Q must not move the foreground: the square is at
// its full size where the page's content leaves the state changed, and the
// q and Q inside strings, comments and inline images do not count.
TEST(Document, UnbalancedContentLeavesTheStampInPlace)
{
    NEED_READERS();
    struct bal_case {
        const char* what;
        std::vector<std::string> streams;  // the page's content streams
    };
    static const char* const half = "0.5 0 0 0.5 0 0 cm ";
    const bal_case cases[] = {
        {"a q left open", {std::string("q ") + half}},
        {"a Q with nothing to restore", {std::string("Q ") + half}},
        {"two Q, one q", {std::string("Q q Q Q ") + half}},
        {"q and Q in strings and comments",
         {std::string("q ") + half + "/Span << /ActualText (Q\\)Q) >> BDC EMC % Q Q\n"}},
        {"Q in an inline image's data",
         {std::string("q BI /W 1 /H 1 /CS /G /BPC 8 ID Q EI ") + half}},
        {"the q in one stream, the change in the next", {"q", half}},
        {"a q on the line after a comment", {std::string("% header\nq ") + half}},
        {"a Flate stream with a q left open", {"", std::string("q ") + half}},
    };
    vt::temp_dir dir;
    for (const auto& c : cases)
        for (int32_t mode : {0, 1})
            for (int32_t incremental : {0, 1}) {
                const std::string what = std::string(c.what) + " mode " + std::to_string(mode) +
                                         (incremental ? " incremental" : "");
                // "" stands for the next stream compressed
                std::vector<std::string> contents;
                bool flate = false;
                for (const auto& s : c.streams) {
                    if (!s.empty())
                        contents.push_back(flate ? stream_obj("/Filter /FlateDecode",
                                                              vt::deflate_bytes(s))
                                                 : stream_obj("", s));
                    flate = s.empty();
                }
                std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                                 "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"};
                std::string kids;
                for (size_t k = 0; k < contents.size(); ++k)
                    kids += std::to_string(4 + k) + " 0 R ";
                objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] "
                               "/Contents [" + kids + "] >>");
                objs.insert(objs.end(), contents.begin(), contents.end());
                vt::mem_job j(make_pdf(objs), square_fg());
                j.d.stamp = 1;
                j.d.mode = mode;
                j.d.incremental = incremental;
                j.d.threads = 1;
                const std::string out = run_doc(&j, dir, "out.pdf");
                ASSERT_FALSE(out.empty()) << what << ": " << j.r.message;
                EXPECT_EQ(qpdf_check(out), "") << what;
                vt::image im;
                std::string log;
                ASSERT_TRUE(vt::render_page(out, 1, 72, dir.file("r"), &im, &log)) << log;
                // the square covers 100..200 at its own size; at half size it
                // would cover 50..100
                EXPECT_EQ(vt::pixel(im, 150, 150)[0], 0) << what;
                EXPECT_EQ(vt::pixel(im, 75, 225)[0], 255) << what;
                // the balance counted on worker threads gives the same bytes
                vt::mem_job jt(make_pdf(objs), square_fg());
                jt.d.document = 1;
                jt.d.stamp = 1;
                jt.d.mode = mode;
                jt.d.incremental = incremental;
                jt.d.threads = 3;
                EXPECT_EQ(jt.run(), vt::read_file(out)) << what;
            }
}

// Many pages counted on threads: a stream that pages share is counted once
// (a stream that does not decode is warned about once), a /Contents item
// that is no stream counts as balanced, and an array of them held in an
// object of its own is read as the page's own, as is a page's one stream
// named alone: every thread count gives the bytes, the warnings and the
// strict failure of one thread.
TEST(Document, BalanceOnThreadsCountsEachStreamOnce)
{
    const int pages = 30;
    const int shared = 3 + pages, broken = shared + 1, not_stream = shared + 2,
              own = shared + 3, array = own + pages;
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int p = 0; p < pages; ++p) {
        kids += std::to_string(3 + p) + " 0 R ";
        std::string contents = "[" + std::to_string(shared) + " 0 R " +
                               std::to_string(own + p) + " 0 R" +
                               (p % 7 == 2 ? " " + std::to_string(broken) + " 0 R" : "") +
                               (p % 5 == 1 ? " " + std::to_string(not_stream) + " 0 R" : "") +
                               "]";
        if (p == 10)
            contents = std::to_string(array) + " 0 R";
        else if (p % 4 == 3)
            contents = std::to_string(own + p) + " 0 R";  // a stream of its own alone
        objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents " +
                       contents + " >>");
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    objs.push_back(stream_obj("/Filter /FlateDecode", vt::deflate_bytes("q 0.5 0 0 0.5 0 0 cm")));
    objs.push_back(stream_obj("/Filter /FlateDecode", "not deflate data"));
    objs.push_back("<< /Foo 1 >>");
    for (int p = 0; p < pages; ++p)
        objs.push_back(stream_obj("/Filter /FlateDecode",
                                  vt::deflate_bytes(std::string(p % 3, 'Q') + " q q 0 g")));
    objs.push_back("[" + std::to_string(shared) + " 0 R " + std::to_string(own + 10) + " 0 R]");
    const std::string bg = make_pdf(objs);
    for (int32_t incremental : {0, 1})
        for (int32_t strict : {0, 1}) {
            std::string first, first_message;
            std::vector<std::string> first_warnings;
            for (int32_t threads : {1, 2, 4, 9}) {
                const std::string what = "threads " + std::to_string(threads) +
                                         (incremental ? " incremental" : "") +
                                         (strict ? " strict" : "");
                vt::mem_job j(bg, square_fg());
                j.d.document = 1;
                j.d.stamp = 1;
                j.d.incremental = incremental;
                j.d.strict = strict;
                j.d.threads = threads;
                const std::string out = j.run();
                EXPECT_EQ(out.empty(), strict != 0) << what << ": " << j.r.message;
                if (threads == 1) {
                    first = out;
                    first_message = j.r.message;
                    first_warnings = j.warnings();
                    // the broken stream, once, though five pages use it
                    ASSERT_EQ(first_warnings.size(), 1u) << what;
                    EXPECT_NE(first_warnings[0].find("1 content stream could not be decoded"),
                              std::string::npos)
                        << first_warnings[0];
                    if (strict) {
                        EXPECT_NE(first_message.find(std::to_string(broken)), std::string::npos)
                            << first_message;
                    }
                    continue;
                }
                EXPECT_TRUE(out == first) << what;
                EXPECT_EQ(std::string(j.r.message), first_message) << what;
                EXPECT_EQ(j.warnings(), first_warnings) << what;
            }
        }
}

// Foreground pages past the background's last become pages of their own
// size in the background's page tree.
TEST(Document, MergeAddsPagesPastTheLast)
{
    NEED_READERS();
    vt::temp_dir dir;
    const std::string fg =
        make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                  "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 6 0 R >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 400] /Contents 6 0 R >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Contents 6 0 R >>",
                  stream_obj("", "0 g 100 100 100 100 re f")});
    vt::mem_job j(rich_bg(), fg);
    j.d.fg_pages = "1-3,2,3";  // five pages: two more than the background has
    const std::string out = run_doc(&j, dir, "out.pdf");
    ASSERT_FALSE(out.empty()) << j.r.message;
    EXPECT_EQ(qpdf_check(out), "");
    EXPECT_EQ(pike(out, "print(f.Root.Pages.Count, len(f.pages), "
                        "[list(p.MediaBox) for p in f.pages[3:]])"),
              "5 5 [[0, 0, 200, 400], [0, 0, 400, 200]]");
    vt::image im;
    std::string log;
    ASSERT_TRUE(vt::render_page(out, 4, 72, dir.file("r"), &im, &log)) << log;
    EXPECT_EQ(vt::pixel(im, 150, 400 - 150)[0], 0);
}

// A stamp draws the foreground's first page only, so only that page of its
// tree is read: damage past it does not stop the job, written whole or as an
// increment.  A merge, or a stamp that chooses its foreground pages, reads
// every page and still fails on it.
TEST(Document, StampReadsTheForegroundToItsFirstPage)
{
    NEED_READERS();
    vt::temp_dir dir;
    // the second kid is a node whose only kid does not exist
    const std::string fg =
        make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                  "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 6 0 R >>",
                  "<< /Type /Pages /Parent 2 0 R /Kids [99 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Contents 6 0 R >>",
                  stream_obj("", "0 g 100 100 100 100 re f")});
    for (int inc : {0, 1}) {
        vt::mem_job j(rich_bg(), fg);
        j.d.stamp = 1;
        j.d.incremental = inc;
        const std::string out = run_doc(&j, dir, "out.pdf");
        ASSERT_FALSE(out.empty()) << inc << ": " << j.r.message;
        EXPECT_EQ(qpdf_check(out), "") << inc;
        EXPECT_TRUE(j.warnings().empty()) << inc << ": " << j.warnings()[0];
        // the square on the first page, in the middle of its 300 x 300 box
        vt::image im;
        std::string log;
        ASSERT_TRUE(vt::render_page(out, 1, 72, dir.file("r"), &im, &log)) << log;
        EXPECT_EQ(vt::pixel(im, 150, 150)[0], 0) << inc;
        EXPECT_EQ(vt::pixel(im, 60, 60)[0], 255) << inc;
    }
    for (int stamp : {0, 1}) {
        vt::mem_job j(rich_bg(), fg);
        j.d.stamp = stamp;
        if (stamp)
            j.d.fg_pages = "1";
        EXPECT_TRUE(run_doc(&j, dir, "out.pdf").empty()) << stamp;
        EXPECT_NE(std::string(j.r.message).find("page tree"), std::string::npos)
            << j.r.message;
    }
}

// Merge pages past the last of a background whose root the model reads
// otherwise than the reader: a /Kids array left open holds its /Type, so the
// root is written with the kids the walk read, the new pages and its /Type.
TEST(Document, MergePagesJoinADamagedRoot)
{
    NEED_READERS();
    vt::temp_dir dir;
    const std::string bg =
        make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Count 1 /Kids [3 0 R /Type /Pages >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >>",
                  stream_obj("", "0 0 1 rg 0 0 50 50 re f")});
    const std::string fg =
        make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                  "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 5 0 R >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 400] /Contents 5 0 R >>",
                  stream_obj("", "0 g 100 100 100 100 re f")});
    vt::mem_job j(bg, fg);
    const std::string out = run_doc(&j, dir, "out.pdf");
    ASSERT_FALSE(out.empty()) << j.r.message;
    EXPECT_EQ(qpdf_check(out), "");
    vellix::doc d{};
    ASSERT_EQ(vt::load_doc(out.c_str(), &d), 0) << vellix::g_err;
    EXPECT_EQ(d.pages.count, 2);
    vellix::doc_free(&d);
    EXPECT_EQ(pike(out, "print(f.Root.Pages.Type, f.Root.Pages.Count, len(f.pages), "
                        "list(f.pages[1].MediaBox))"),
              "/Pages 2 2 [0, 0, 200, 400]");
}

// A page tree whose root is a page takes the merge pages all the same: a new
// /Pages root holds the page and the new ones, written whole and as an
// increment.
TEST(Document, MergePagesOverARootThatIsAPage)
{
    NEED_READERS();
    vt::temp_dir dir;
    const std::string bg =
        make_pdf({"<< /Type /Catalog /Pages 2 0 R /PageLayout /TwoColumnLeft >>",
                  "<< /Type /Page /MediaBox [0 0 300 300] /Contents 3 0 R >>",
                  stream_obj("", "0 0 1 rg 0 0 50 50 re f")});
    const std::string fg =
        make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                  "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 6 0 R >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 400] /Contents 6 0 R >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 6 0 R >>",
                  stream_obj("", "0 g 10 10 50 50 re f")});
    for (int inc : {0, 1}) {
        SCOPED_TRACE(inc ? "incremental" : "whole");
        vt::mem_job j(bg, fg);
        j.d.incremental = inc;
        const std::string out = run_doc(&j, dir, "out" + std::to_string(inc) + ".pdf");
        ASSERT_FALSE(out.empty()) << j.r.message;
        EXPECT_TRUE(j.warnings().empty()) << j.warnings()[0];
        EXPECT_EQ(qpdf_check(out), "");
        vellix::doc d{};
        ASSERT_EQ(vt::load_doc(out.c_str(), &d), 0) << vellix::g_err;
        EXPECT_EQ(d.pages.count, 3);
        vellix::doc_free(&d);
        EXPECT_EQ(pike(out, "r = f.Root.Pages\n"
                            "print(f.Root.PageLayout, r.Type, r.Count, len(f.pages), "
                            "[p.Parent.objgen == r.objgen for p in f.pages], "
                            "[list(p.MediaBox) for p in f.pages])"),
                  "/TwoColumnLeft /Pages 3 3 [True, True, True] "
                  "[[0, 0, 300, 300], [0, 0, 200, 400], [0, 0, 100, 100]]");
    }
}

// A damaged catalog whose text runs on into a page-tree node's ("endobj"
// misspelt) is walked as the tree's root itself: the catalog written keeps
// its entries and names a new root over the kids the walk read, never
// itself.
TEST(Document, CatalogWalkedAsTheRootNamesANewOne)
{
    NEED_READERS();
    vt::temp_dir dir;
    const std::string bg = make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R /PageLayout /TwoColumnLeft >>\nendo#bj\n"
         "2 0 obj\n<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 5 0 R >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 5 0 R >>",
         stream_obj("", "0 0 1 rg 0 0 50 50 re f")});
    vellix::doc in{};
    ASSERT_EQ(vellix::doc_load_view(vt::bytes(bg), vt::len(bg), &in, nullptr, vellix::load_lazy), 0);
    EXPECT_EQ(in.catalog_num, 1);
    EXPECT_EQ(in.pages_root, 1);  // the fault's condition
    vellix::doc_free(&in);
    for (int stamp : {1, 0}) {
        SCOPED_TRACE(stamp ? "stamp" : "merge");
        vt::mem_job j(bg, square_fg(300, 300));
        j.d.stamp = stamp;
        const std::string out = run_doc(&j, dir, "out" + std::to_string(stamp) + ".pdf");
        ASSERT_FALSE(out.empty()) << j.r.message;
        EXPECT_EQ(qpdf_check(out), "");
        vellix::doc d{};
        ASSERT_EQ(vt::load_doc(out.c_str(), &d), 0) << vellix::g_err;
        EXPECT_EQ(d.pages.count, 2);
        EXPECT_NE(d.pages_root, d.catalog_num);
        vellix::doc_free(&d);
        EXPECT_EQ(pike(out, "r = f.Root.Pages\n"
                            "print(f.Root.Type, f.Root.PageLayout, r.Type, r.Count, len(f.pages), "
                            "[list(p.MediaBox) for p in f.pages])"),
                  "/Catalog /TwoColumnLeft /Pages 2 2 [[0, 0, 300, 300], [0, 0, 200, 200]]");
    }
}

// A damaged catalog that the reader takes for the only page ('/Type
// /Cazalog ... /Type /Page') is written as that page: a new catalog and a new
// root hold it and the merge pages.
TEST(Document, CatalogReadAsAPageGetsANewOne)
{
    NEED_READERS();
    vt::temp_dir dir;
    const std::string bg = make_pdf(
        {"<< /Type /Cazalog /Pages 2 0 R /MediaBox [0 0 300 300] /Contents 3 0 R /Type /Page >>",
         "<< /Type /Pages /Kids [1 0 R] /Count 1 >>",
         stream_obj("", "0 0 1 rg 0 0 50 50 re f")});
    const std::string fg =
        make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                  "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 5 0 R >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 400] /Contents 5 0 R >>",
                  stream_obj("", "0 g 10 10 50 50 re f")});
    vt::mem_job j(bg, fg);
    const std::string out = run_doc(&j, dir, "out.pdf");
    ASSERT_FALSE(out.empty()) << j.r.message;
    ASSERT_EQ(j.warnings().size(), 1u);
    EXPECT_NE(j.warnings()[0].find("catalog could not be read"), std::string::npos);
    EXPECT_EQ(qpdf_check(out), "");
    vellix::doc d{};
    ASSERT_EQ(vt::load_doc(out.c_str(), &d), 0) << vellix::g_err;
    EXPECT_EQ(d.pages.count, 2);
    vellix::doc_free(&d);
    EXPECT_EQ(pike(out, "print(f.Root.Type, f.Root.Pages.Count, len(f.pages), "
                        "[list(p.MediaBox) for p in f.pages])"),
              "/Catalog 2 2 [[0, 0, 300, 300], [0, 0, 200, 400]]");
}

// A page the reader finds whose text the model cannot read at all (in an
// object stream: '> /Type /Page ...') is still written, as a page with the
// box the reader found, stamped or not: the tree that names it stays whole.
TEST(Document, UnreadablePageStaysInTheTree)
{
    NEED_READERS();
    vt::temp_dir dir;
    const std::string bg = make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [5 0 R 6 0 R] /Count 2 >>",
         vt::objstm_body({{6, "> /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"}}, false),
         stream_obj("", "0 0 1 rg 0 0 50 50 re f"),
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >>"});
    for (const char* pages : {"1-2", "1"}) {
        SCOPED_TRACE(pages);
        vt::mem_job j(bg, square_fg());
        j.d.stamp = 1;
        j.d.pages = pages;
        const std::string out = run_doc(&j, dir, std::string("out") + pages + ".pdf");
        ASSERT_FALSE(out.empty()) << j.r.message;
        EXPECT_EQ(qpdf_check(out), "");
        vellix::doc d{};
        ASSERT_EQ(vt::load_doc(out.c_str(), &d), 0) << vellix::g_err;
        EXPECT_EQ(d.pages.count, 2);
        vellix::doc_free(&d);
        // (the box the reader found for it: the default, as it reads no /MediaBox there)
        EXPECT_EQ(pike(out, "print(len(f.pages), [list(p.MediaBox) for p in f.pages])"),
                  "2 [[0, 0, 300, 300], [0, 0, 595, 842]]");
    }
}

// A background whose catalog cannot be read gets a new one over its pages,
// with a warning.
TEST(Document, DamagedCatalogGetsANewOne)
{
    NEED_READERS();
    vt::temp_dir dir;
    // the trailer's /Root names the page tree itself
    const std::string bg =
        make_pdf({"<< /Type /Pages /Kids [2 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 1 0 R /MediaBox [0 0 300 300] /Contents 3 0 R >>",
                  stream_obj("", "0 0 1 rg 0 0 50 50 re f")});
    vt::mem_job j(bg, square_fg());
    j.d.stamp = 1;
    const std::string out = run_doc(&j, dir, "out.pdf");
    ASSERT_FALSE(out.empty()) << j.r.message;
    EXPECT_EQ(qpdf_check(out), "");
    ASSERT_EQ(j.warnings().size(), 1u);
    EXPECT_NE(j.warnings()[0].find("catalog could not be read"), std::string::npos);
    EXPECT_EQ(pike(out, "print(f.Root.Type, len(f.pages))"), "/Catalog 1");
}

// Damaged dictionaries of the background keep their entries past the damage
// (a value where a key must be, an array left open), and a page is written
// with the /Type and /Parent the reader found for it, a node with the kids
// the walk read, so that the page tree written back is the one the reader
// walked (the catalog naming its root): its /Kids, the page's own /MediaBox
// and content.
TEST(Document, DamagedDictionariesKeepTheirEntries)
{
    NEED_READERS();
    vt::temp_dir dir;
    struct {
        const char* pages;
        const char* page;
        const char* catalog = nullptr;  // null: a sound one
    } cases[] = {
        {"<< /Type /Pages 5 /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >>"},
        {"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R ) [1 2] /MediaBox [0 0 300 300] /Contents 4 0 R >>"},
        {"<< /Type /Pages /Count 1 <</X 1>> /Kids [3 0 R] >>",
         "<< /Type /Page /Parent 2 0 R 7 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >>"},
        // an array left open: its '>>' closes the dictionary around it
        {"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /Group << /A [1 2 >> /MediaBox [0 0 300 300] "
         "/Contents 4 0 R >>"},
        // keys the reader finds past the dictionary's close ('>> /Type
        // /Page >>'): the page is written with its /Type and /Parent
        {"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >> /Type /Page >>"},
        {"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /MediaBox [0 0 300 300] /Contents 4 0 R >> /Type /Page /Parent 2 0 R >>"},
        // a node whose /Kids or /Type the model reads otherwise: written with
        // the kids the walk read, as a /Pages node
        {"<< /Type /Pages /Kids [3[ 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >>"},
        {"<< /Kids [3 0 R] /Count 1 /A [1 >> /Type /Pages >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >>"},
        // a catalog whose /Pages the model reads as a number: it names the
        // tree the reader walked
        {"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >>",
         "<< /Type /Catalog /Pages 2\x16\x16 0 R >>"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pages + std::string(" / ") + c.page);
        const std::string cat = c.catalog ? c.catalog : "<< /Type /Catalog /Pages 2 0 R >>";
        const std::string bg =
            make_pdf({cat, c.pages, c.page, stream_obj("", "0 0 1 rg 0 0 50 50 re f")});
        vt::mem_job j(bg, square_fg());
        j.d.stamp = 1;
        const std::string out = run_doc(&j, dir, "out" + std::to_string(n++) + ".pdf");
        ASSERT_FALSE(out.empty()) << j.r.message;
        EXPECT_EQ(qpdf_check(out), "");
        vellix::doc d{};
        ASSERT_EQ(vt::load_doc(out.c_str(), &d), 0) << vellix::g_err;
        EXPECT_EQ(d.pages.count, 1);
        vellix::doc_free(&d);
        // the page's own stream between the two new ones
        EXPECT_EQ(pike(out, "p = f.pages[0]; print(p.Type, p.Parent.objgen, list(p.MediaBox), "
                            "len(p.Contents), p.Contents[1].read_bytes())"),
                  "/Page (2, 0) [0, 0, 300, 300] 3 b'0 0 1 rg 0 0 50 50 re f'");
    }
}

// The foreground's optional content groups join the background's: its
// hidden layer stays hidden.
TEST(Document, ForegroundLayersJoinTheBackgrounds)
{
    NEED_READERS();
    vt::temp_dir dir;
    const std::string fg = make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [5 0 R] /D << /OFF [5 0 R] >> "
         ">> >>",
         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R "
         "/Resources << /Properties << /oc1 5 0 R >> >> >>",
         stream_obj("", "/OC /oc1 BDC 0 g 100 100 100 100 re f EMC"),
         "<< /Type /OCG /Name (fg hidden) >>"});
    for (bool with_own : {true, false}) {
        vt::mem_job j(with_own ? rich_bg() : vt::fuzz_fixed_pdf(), fg);
        j.d.stamp = 1;
        const std::string out = run_doc(&j, dir, "out.pdf");
        ASSERT_FALSE(out.empty()) << j.r.message;
        EXPECT_EQ(qpdf_check(out), "");
        const std::string n = with_own ? "2" : "1";
        EXPECT_EQ(pike(out, "oc = f.Root.OCProperties\n"
                            "print(len(oc.OCGs), len(oc.D.OFF))"),
                  n + " " + n);
        vt::image im;
        std::string log;
        ASSERT_TRUE(vt::render_page(out, 1, 72, dir.file("r"), &im, &log)) << log;
        EXPECT_EQ(vt::pixel(im, 150, 150)[0], 255) << "the hidden layer shows";
    }
}

// An empty foreground changes nothing that shows: corpus pages render as
// their input pages do.
TEST(Document, EmptyForegroundRendersAsTheInput)
{
    NEED_READERS();
    const std::vector<std::string> files = vt::corpus_files();
    if (files.empty())
        GTEST_SKIP() << "no corpus";
    const std::string empty = make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                                        "/Contents 4 0 R >>",
                                        stream_obj("", "")});
    vt::temp_dir dir;
    int compared = 0;
    // a handful spread over the corpus
    for (size_t k = 0; k < files.size() && compared < 8; k += files.size() / 12 + 1) {
        vt::mem_job j(vt::read_file(files[k]), empty);
        j.d.stamp = 1;
        const std::string out = run_doc(&j, dir, "out.pdf");
        if (out.empty())
            continue;  // inputs the reader refuses
        vt::image a, b;
        std::string log;
        if (!vt::render_page(files[k], 1, 40, dir.file("a"), &a, &log))
            continue;
        ASSERT_TRUE(vt::render_page(out, 1, 40, dir.file("b"), &b, &log)) << files[k] << log;
        EXPECT_TRUE(a.w == b.w && a.h == b.h && a.rgb == b.rgb) << files[k];
        ++compared;
    }
    EXPECT_GT(compared, 3);
}

// An increment: the background's bytes unchanged, then what changed and a
// cross-reference section of the kind the file's last one is, with /Prev.
TEST(Document, IncrementalAppendsToTheBackground)
{
    NEED_READERS();
    vt::temp_dir dir;
    vt::write_file(dir.file("bg.pdf"), rich_bg());
    // the same document with object streams and a cross-reference stream
    ASSERT_EQ(vt::run_cmd("qpdf --object-streams=generate '" + dir.file("bg.pdf") + "' '" +
                          dir.file("bgz.pdf") + "'"),
              0);
    struct inc_case {
        const char* bg;
        int32_t compress;
        const char* section;  // what begins the new cross-reference section
    };
    static const inc_case cases[] = {
        {"bg.pdf", 0, "xref\n"},
        {"bg.pdf", 1, "xref\n"},  // the file's last is a table: no object streams either
        {"bgz.pdf", 1, "/Type /XRef"},
        {"bgz.pdf", 0, "/Type /XRef"},
    };
    for (const auto& c : cases) {
        vt::mem_job j("", square_fg());
        j.d.bg.data = nullptr;
        j.d.bg.path = nullptr;
        const std::string bg_path = dir.file(c.bg), out_path = dir.file("out.pdf");
        j.d.bg.path = bg_path.c_str();
        j.d.out_path = out_path.c_str();
        j.d.document = 1;
        j.d.incremental = 1;
        j.d.stamp = 1;
        j.d.compress = c.compress;
        ASSERT_TRUE(vellix::run_job(&j.d, &j.r)) << c.bg << ": " << j.r.message;
        const std::string bg = vt::read_file(bg_path), out = vt::read_file(out_path);
        ASSERT_GT(out.size(), bg.size());
        EXPECT_EQ(out.compare(0, bg.size(), bg), 0) << c.bg << ": the background's bytes moved";
        const std::string tail = out.substr(bg.size());
        EXPECT_NE(tail.find(c.section), std::string::npos) << c.bg;
        EXPECT_NE(tail.find("/Prev "), std::string::npos) << c.bg;
        // object streams only where the file's cross-reference data is a stream
        const bool packed = c.compress && c.section[0] == '/';
        EXPECT_EQ(tail.find("/ObjStm") != std::string::npos, packed) << c.bg;
        EXPECT_EQ(qpdf_check(out_path), "") << c.bg;
        std::string verdict;
        vt::run_cmd(checker() + " " + bg_path + " " + out_path + " all", &verdict);
        EXPECT_EQ(verdict, "ok\n") << c.bg;
    }
}

// An increment is refused over damaged cross-reference data and over the
// background's own file.
TEST(Document, IncrementalRefusals)
{
    vt::temp_dir dir;
    std::string bg = vt::fuzz_fixed_pdf();
    const std::string good = dir.file("bg.pdf");
    vt::write_file(good, bg);
    // every offset of the table now misses its object by one byte
    const std::string shifted = dir.file("shifted.pdf");
    vt::write_file(shifted, bg.substr(0, 9) + " " + bg.substr(9));
    struct refusal {
        const char* bg;
        const char* out;
        const char* message;  // a part of it
    };
    const refusal cases[] = {
        {shifted.c_str(), nullptr, "cross-reference data is damaged"},
        {good.c_str(), good.c_str(), "cannot be written over the background itself"},
    };
    for (const auto& c : cases) {
        vt::mem_job j("", square_fg());
        j.d.bg.data = nullptr;
        j.d.bg.path = c.bg;
        j.d.out_path = c.out;
        j.d.document = 1;
        j.d.incremental = 1;
        j.d.stamp = 1;
        EXPECT_FALSE(vellix::run_job(&j.d, &j.r)) << c.message;
        EXPECT_NE(std::string(j.r.message).find(c.message), std::string::npos) << j.r.message;
    }
    EXPECT_EQ(vt::read_file(good), bg);
    // without document mode there is nothing to append to
    vt::mem_job j(bg, square_fg());
    j.d.incremental = 1;
    EXPECT_TRUE(j.run().empty());
}

// A signed background stays signed: the increment leaves the signed bytes
// as they are (pdfsig checks the signature).
TEST(Document, IncrementalKeepsASignatureValid)
{
    NEED_READERS();
    if (!vt::have_tool("pdfsig") || !vt::have_tool("certutil"))
        GTEST_SKIP() << "pdfsig or certutil is not installed";
    vt::temp_dir dir;
    const std::string db = "sql:" + dir.file("nss");
    // a self-signed test certificate in a fresh NSS database
    ASSERT_EQ(vt::run_cmd("mkdir '" + dir.file("nss") + "' && certutil -N -d " + db +
                          " --empty-password && (echo y; echo 0; echo n) | certutil -S -d " + db +
                          " -n vt -s 'CN=vellix test' -x -t CTu,Cu,Cu -k rsa -g 2048 -v 12 -z '" +
                          std::string(VELLIX_SOURCE_DIR) + "/samples/letter.pdf' --keyUsage "
                          "digitalSignature,nonRepudiation -2 >/dev/null 2>&1"),
              0);
    vt::write_file(dir.file("in.pdf"), vt::read_file(std::string(VELLIX_SOURCE_DIR) +
                                                     "/samples/letterhead.pdf"));
    ASSERT_EQ(vt::run_cmd("pdfsig -add-signature -nssdir " + db + " -nick vt '" +
                          dir.file("in.pdf") + "' '" + dir.file("signed.pdf") + "' 2>&1"),
              0);
    for (int32_t incremental : {1, 0}) {
        vt::mem_job j("", square_fg());
        const std::string signed_path = dir.file("signed.pdf"), out = dir.file("out.pdf");
        j.d.bg.data = nullptr;
        j.d.bg.path = signed_path.c_str();
        j.d.out_path = out.c_str();
        j.d.document = 1;
        j.d.incremental = incremental;
        j.d.stamp = 1;
        ASSERT_TRUE(vellix::run_job(&j.d, &j.r)) << j.r.message;
        std::string log;
        vt::run_cmd("pdfsig -nssdir " + db + " '" + out + "' 2>&1", &log);
        // a full rewrite moves the signed bytes: the check must see that
        const bool valid =
            log.find("Signature Validation: Signature is Valid.") != std::string::npos;
        EXPECT_EQ(valid, incremental == 1) << log;
        EXPECT_EQ(qpdf_check(out), "");
    }
}

// The output is the same bytes whatever the number of threads (the
// foreground's forms made ahead, the content balance counted on workers).
TEST(Document, SameBytesAtAnyThreadCount)
{
    std::vector<std::string> fg_objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int k = 0; k < 12; ++k) {
        kids += std::to_string(3 + 2 * k) + " 0 R ";
        fg_objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents " +
                          std::to_string(4 + 2 * k) + " 0 R >>");
        fg_objs.push_back(stream_obj("/Filter /FlateDecode",
                                     vt::deflate_bytes("0 g " + std::to_string(10 * k) +
                                                       " 100 50 50 re f")));
    }
    fg_objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 12 >>";
    const std::string fg = make_pdf(fg_objs);
    for (int32_t compress : {0, 1}) {
        std::string first;
        for (int32_t threads : {1, 2, 5}) {
            vt::mem_job j(rich_bg(), fg);
            j.d.document = 1;
            j.d.compress = compress;
            j.d.threads = threads;
            const std::string out = j.run();
            ASSERT_FALSE(out.empty()) << j.r.message;
            if (first.empty())
                first = out;
            EXPECT_EQ(out, first) << "threads " << threads << " compress " << compress;
        }
    }
}

// Every truncation of the rich background, in both modes of writing:
// nothing may crash or read past its bounds (run under the sanitizers).
TEST(Document, EveryTruncationOfTheBackground)
{
    const std::string bg = rich_bg(), fg = square_fg();
    int64_t written = 0;
    for (size_t n = 1; n < bg.size(); ++n)
        for (int32_t incremental : {0, 1}) {
            vt::mem_job j(bg.substr(0, n), fg);
            j.d.document = 1;
            j.d.incremental = incremental;
            j.d.stamp = 1;
            j.d.threads = 1;
            written += j.run().empty() ? 0 : 1;
        }
    // the longer cuts lose only the trailer: the pages are still found
    EXPECT_GT(written, 0);
}

// The foreground's links are made again after the page's own annotations: a
// link to a web address (whose text quotes an object header, which a reader
// that finds objects by scanning must not take for one), and a link to a
// foreground page that leads to the page showing it.
TEST(Document, ForegroundLinksFollowThePagesOwn)
{
    NEED_READERS();
    vt::temp_dir dir;
    const std::string fg = make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 5 0 R "
         "/Annots [6 0 R 7 0 R] >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 5 0 R >>",
         stream_obj("", "0 g 100 100 100 100 re f"),
         "<< /Type /Annot /Subtype /Link /Rect [10 10 60 30] /A << /S /URI /URI "
         "(https://x.test/?q=3 0 obj) >> >>",
         "<< /Type /Annot /Subtype /Link /Rect [10 40 60 60] /Dest [4 0 R /XYZ 20 250 null] >>"});
    vt::mem_job j(rich_bg(), fg);
    j.d.links = 1;
    const std::string out = run_doc(&j, dir, "out.pdf");
    ASSERT_FALSE(out.empty()) << j.r.message;
    EXPECT_EQ(qpdf_check(out), "");
    EXPECT_EQ(pike(out, "a = f.Root.Pages.Kids[0].Annots\n"
                        "print(len(a), a[0].objgen, a[1].A.URI, list(a[1].Rect), "
                        "a[2].Dest[0].objgen, list(a[2].Dest)[1:4])"),
              // page 2 is turned by a quarter with its crop box at (10, 10): the
              // foreground's point (20, 250) is shown at the page's (50, 20)
              "3 (10, 0) https://x.test/?q=3 0 obj [10, 10, 60, 30] (4, 0) "
              "[pikepdf.Name(\"/XYZ\"), 50, 20]");
    EXPECT_EQ(vt::read_file(out).find("q=3 0 obj"), std::string::npos);
}

// A foreground placed by the placement options has its links where it is
// drawn (tiled: on the copy the options place): a 300 x 300 foreground
// whose link covers [10 10 60 30], on a 600 x 400 page.
TEST(Document, PlacedForegroundLinksFollowIt)
{
    NEED_READERS();
    vt::temp_dir dir;
    const std::string bg = make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 400] >>"});
    const std::string fg = make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R "
         "/Annots [5 0 R] >>",
         stream_obj("", "0 g 10 10 50 20 re f"),
         "<< /Type /Annot /Subtype /Link /Rect [10 10 60 30] /A << /S /URI /URI (https://x.test) "
         ">> >>"});
    struct placed_case {
        const char* position;
        const char* offset;
        const char* scale;
        const char* tile;
        const char* rect;  // where the link must land
    };
    static const placed_case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, "160 60 210 80"},     // centred, as without options
        {"top-left", nullptr, nullptr, nullptr, "10 110 60 130"},  // drawn from (0, 100)
        {"top-left", "20,-10", nullptr, nullptr, "30 100 80 120"},
        {"bottom-right", nullptr, "0.5x", nullptr, "455 5 480 15"},  // 150 x 150 from (450, 0)
        // tiles: on the copy the options place, from which the others repeat
        {"top-left", nullptr, nullptr, "10", "10 110 60 130"},
        {nullptr, nullptr, "0.5x", "5", "230 130 255 140"},  // 150 x 150 from (225, 125)
    };
    for (const placed_case& c : cases) {
        SCOPED_TRACE(std::string(c.position ? c.position : "centre") + " " +
                     (c.offset ? c.offset : "") + " " + (c.scale ? c.scale : "") +
                     (c.tile ? " tile " : "") + (c.tile ? c.tile : ""));
        vt::mem_job j(bg, fg);
        j.d.links = 1;
        j.d.position = c.position;
        j.d.offset = c.offset;
        j.d.scale = c.scale;
        j.d.tile = c.tile;
        const std::string out = run_doc(&j, dir, "out.pdf");
        ASSERT_FALSE(out.empty()) << j.r.message;
        EXPECT_EQ(qpdf_check(out), "");
        EXPECT_EQ(pike(out, "a = f.Root.Pages.Kids[0].Annots\n"
                            "print(len(a), \" \".join(\"%g\" % float(v) for v in a[0].Rect))"),
                  std::string("1 ") + c.rect);
    }
}
