// Text stamps: variables, colours, the standard fonts' metrics, and whole
// PDF files built from the module's objects, judged by pdftotext, pdffonts,
// qpdf and pdftoppm renderings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "import/text.h"
#include "render.h"
#include "testutil.h"

using namespace vellix;

namespace {

const char* const dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const lohit = "/usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf";

std::string str(const buf& b)
{
    return std::string(reinterpret_cast<const char*>(b.data), b.len);
}

// An object's body as make_pdf takes it.
std::string body(const text_obj& o)
{
    std::string s = str(o.dict);
    if (o.is_stream)
        s += "\nstream\n" + str(o.stream) + "\nendstream";
    return s;
}

// One page of the test file: where its stamp goes.
struct stamp_page {
    double x, y; // the block's lower left corner on the page
};

// Lays out tmpl on `pages` pages of 300 x 200 points (vars filled per page)
// and writes the file: 1 catalog, 2 page tree, then per page its page,
// content and form, then the fonts.  "" or the module's message.
std::string stamp_file(const std::string& path, const std::vector<const char*>& fonts,
                       const text_style& st, const std::string& tmpl, int pages, text_vars vars,
                       double x, double y, int32_t embed_std = 0, text_block* first = nullptr)
{
    text_error err{};
    owner<text_fonts, text_fonts_free> s;
    if (text_fonts_open(&s.v, fonts.data(), static_cast<int32_t>(fonts.size()), embed_std, &err))
        return err.msg;
    const int64_t n = pages;
    const int64_t form_first = 3 + 2 * n, font_first = 3 + 3 * n;
    owner<text_objs, text_objs_free> forms, fontobjs;
    for (int64_t k = 0; k < n; ++k) {
        vars.page = k + 1;
        vars.pages = n;
        buf_owner text;
        if (text_expand(tmpl.c_str(), &vars, &text.b, &err) != 0)
            return err.msg;
        owner<text_block, text_block_free> b;
        if (text_layout(&s.v, &st, reinterpret_cast<const char*>(text.b.data), 1, &b.v, &err))
            return err.msg;
        if (text_form_object(&s.v, &b.v, font_first, &forms.v) != 0)
            return "form failed";
        if (k == 0 && first) {
            *first = b.v;
            b.v = text_block{};
        }
    }
    if (text_font_objects(&s.v, font_first, &fontobjs.v, &err) != 0)
        return err.msg;
    EXPECT_EQ(fontobjs.v.count, text_font_object_count(&s.v));
    std::vector<std::string> objs;
    objs.push_back("<</Type/Catalog/Pages 2 0 R>>");
    std::string kids;
    for (int64_t k = 0; k < n; ++k)
        kids += std::to_string(3 + k) + " 0 R ";
    objs.push_back("<</Type/Pages/Count " + std::to_string(n) + "/Kids[" + kids + "]>>");
    for (int64_t k = 0; k < n; ++k)
        objs.push_back("<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]/Contents " +
                       std::to_string(3 + n + k) + " 0 R/Resources<</XObject<</S " +
                       std::to_string(form_first + k) + " 0 R>>>>>>");
    char cm[128];
    std::snprintf(cm, sizeof cm, "q 1 0 0 1 %.3f %.3f cm /S Do Q", x, y);
    for (int64_t k = 0; k < n; ++k)
        objs.push_back(vt::stream_obj("", cm));
    for (int64_t k = 0; k < forms.v.count; ++k)
        objs.push_back(body(forms.v.items[k]));
    for (int64_t k = 0; k < fontobjs.v.count; ++k)
        objs.push_back(body(fontobjs.v.items[k]));
    vt::write_file(path, vt::make_pdf(objs, 1));
    return "";
}

std::string page_text(const std::string& pdf, int page)
{
    std::string out;
    vt::run_cmd("pdftotext -q -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" +
                    pdf + "' -",
                &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\f' || out.back() == ' '))
        out.pop_back();
    return out;
}

void expect_qpdf_ok(const std::string& pdf)
{
    std::string out;
    EXPECT_EQ(vt::run_cmd("qpdf --check '" + pdf + "' 2>&1", &out), 0) << out;
}

} // namespace

TEST(TextVars, FilledAsWritten)
{
    struct vcase {
        const char* tmpl;
        int64_t page, first;
        const char* want; // null: an error containing `msg`
        const char* msg;
    };
    static const vcase cases[] = {
        {"Page {page} of {pages}", 3, 0, "Page 3 of 12", nullptr},
        {"{page:06}", 3, 0, "000003", nullptr},
        {"[{page:4}]", 3, 0, "[   3]", nullptr},
        {"BATES-{page:06}", 3, 1000, "BATES-001002", nullptr}, // Bates: from 1000
        {"{pages:03}", 1, 0, "012", nullptr},
        {"{date}", 1, 0, "2027-01-02", nullptr},
        {"{date:%d.%m.%y %H:%M:%S %p}", 1, 0, "02.01.27 16:05:09 PM", nullptr},
        {"{date:%A %a %B %b %j %e %I %%}", 1, 0, "Saturday Sat January Jan 002  2 04 %", nullptr},
        {"{file}: {{page}} }}", 1, 0, "bg.pdf: {page} }", nullptr},
        {"{nope}", 1, 0, nullptr, "unknown variable {nope}"},
        {"{page", 1, 0, nullptr, "unclosed {"},
        {"{date:%Q}", 1, 0, nullptr, "unknown date field %Q"},
        {"{page:x}", 1, 0, nullptr, "bad number format in {page:x}"},
        {"{page:0}", 1, 0, nullptr, "bad number format"},
    };
    for (const auto& c : cases) {
        text_vars v{};
        v.page = c.page;
        v.pages = 12;
        v.first_number = c.first;
        v.file = "bg.pdf";
        v.date = text_date{2027, 1, 2, 16, 5, 9};
        buf_owner out;
        text_error err{};
        const int r = text_expand(c.tmpl, &v, &out.b, &err);
        if (c.want) {
            EXPECT_EQ(r, 0) << c.tmpl << ": " << err.msg;
            EXPECT_EQ(str(out.b), c.want) << c.tmpl;
        } else {
            EXPECT_EQ(r, -1) << c.tmpl;
            EXPECT_NE(std::strstr(err.msg, c.msg), nullptr) << c.tmpl << ": " << err.msg;
        }
    }
}

TEST(TextColor, Syntax)
{
    struct ccase {
        const char* text;
        int32_t space; // 0: an error
        double v[4];
    };
    static const ccase cases[] = {
        {"red", 3, {1, 0, 0, 0}},
        {"Navy", 3, {0, 0, 128 / 255.0, 0}},
        {"#ff8000", 3, {1, 128 / 255.0, 0, 0}},
        {"#0f0", 3, {0, 1, 0, 0}},
        {"g:0.5", 1, {0.5, 0, 0, 0}},
        {"0.25", 1, {0.25, 0, 0, 0}},
        {"rgb:0.1,0.2,1", 3, {0.1, 0.2, 1, 0}},
        {"cmyk:0,1,1,0", 4, {0, 1, 1, 0}},
        {"#12", 0, {}},
        {"#12345g", 0, {}},
        {"cmyk:1,2,0,0", 0, {}}, // above 1
        {"rgb:1,0", 0, {}},
        {"g:", 0, {}},
        {"blurple", 0, {}},
        {"", 0, {}},
    };
    for (const auto& c : cases) {
        text_color col{};
        text_error err{};
        const int r = parse_color(c.text, &col, &err);
        if (c.space == 0) {
            EXPECT_EQ(r, -1) << c.text;
            EXPECT_NE(std::strstr(err.msg, "bad colour"), nullptr) << c.text;
            continue;
        }
        ASSERT_EQ(r, 0) << c.text << ": " << err.msg;
        EXPECT_EQ(col.space, c.space) << c.text;
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(col.v[k], c.v[k], 1e-9) << c.text << " component " << k;
    }
}

// The widths are those of the original fonts' metrics, which the URW clones
// match: Helvetica "Hello" is 722 + 556 + 222 + 222 + 556.
TEST(TextFonts, StandardMetrics)
{
    struct mcase {
        const char* font;
        const char* text;
        double want; // width at 10 pt
    };
    static const mcase cases[] = {
        {"Helvetica", "Hello", 22.78},
        {"Times-Roman", "AV", 14.44},             // 722 + 722, no kerning
        {"Courier-Bold", "abc xyz", 42.0},        // 7 x 600
        {"Helvetica-Bold", "\xE2\x82\xAC", 5.56}, // the euro, WinAnsi 128
        {"Times-Italic", "\xC3\xA9", 4.44},       // e acute
    };
    for (const auto& c : cases) {
        owner<text_fonts, text_fonts_free> s;
        text_error err{};
        ASSERT_EQ(text_fonts_open(&s.v, &c.font, 1, 0, &err), 0) << err.msg;
        text_style st{};
        st.size = 10;
        double w = 0, h = 0;
        ASSERT_EQ(text_measure(&s.v, &st, c.text, &w, &h, &err), 0) << c.font << ": " << err.msg;
        EXPECT_NEAR(w, c.want, 1e-9) << c.font << " " << c.text;
    }
    // lines: each one more adds the line spacing to the height; the width is the widest line's
    owner<text_fonts, text_fonts_free> s;
    const char* helv = "Helvetica";
    text_error err{};
    ASSERT_EQ(text_fonts_open(&s.v, &helv, 1, 0, &err), 0);
    text_style st{};
    st.size = 20;
    st.line_spacing = 1.5;
    double w1, h1, w3, h3;
    ASSERT_EQ(text_measure(&s.v, &st, "Hello", &w1, &h1, &err), 0);
    ASSERT_EQ(text_measure(&s.v, &st, "He\nHello\nl", &w3, &h3, &err), 0);
    EXPECT_NEAR(w3, w1, 1e-9);
    EXPECT_NEAR(h3 - h1, 2 * 30.0, 1e-9);
    EXPECT_GT(h1, 20 * 0.85); // ascent + descent of Helvetica is about 0.9 em
    EXPECT_LT(h1, 20 * 1.0);
}

TEST(TextFonts, BadInput)
{
    struct ecase {
        std::vector<const char*> fonts;
        const char* text;
        const char* msg;
    };
    const std::string not_font = std::string(VELLIX_SOURCE_DIR) + "/CMakeLists.txt";
    const std::vector<ecase> cases = {
        {{"/nonexistent/Font.ttf"}, "x", "cannot open font file /nonexistent/Font.ttf"},
        {{not_font.c_str()}, "x", "is not a TrueType or OpenType font"},
        {{"Helvetica"}, "\xD0\x96", "font Helvetica has no glyph for U+0416 and no fallback"},
        {{dejavu, lohit}, "\xE6\x97\xA5", "no font has a glyph for U+65E5"},
        {{"Helvetica", "Helvetica", "Helvetica", "Helvetica", "Helvetica"}, "x", "1 to 4 fonts"},
    };
    for (const auto& c : cases) {
        owner<text_fonts, text_fonts_free> s;
        text_error err{};
        int r =
            text_fonts_open(&s.v, c.fonts.data(), static_cast<int32_t>(c.fonts.size()), 0, &err);
        if (r == 0) {
            text_style st{};
            owner<text_block, text_block_free> b;
            r = text_layout(&s.v, &st, c.text, 1, &b.v, &err);
            EXPECT_EQ(b.v.content.len, 0u);
        }
        EXPECT_EQ(r, -1) << c.msg;
        EXPECT_NE(std::strstr(err.msg, c.msg), nullptr)
            << "want '" << c.msg << "', got '" << err.msg << "'";
    }
}

// Every page shows its own numbers; the standard font is written as a simple
// Type 1 font and the font file as an embedded subset.
TEST(TextPdf, VariablesOnEveryPage)
{
    struct fcase {
        std::vector<const char*> fonts;
        int32_t embed;
        const char* fonts_line; // what pdffonts says of the font
    };
    const std::vector<fcase> cases = {
        {{"Helvetica"}, 0, "\nHelvetica Type 1 WinAnsi no no no "},
        {{"Times-Bold"}, 1, "\nNimbusRoman-Bold Type 1 WinAnsi yes no no "},
        {{dejavu}, 0, "+DejaVuSans CID TrueType Identity-H yes yes yes "},
        // CFF outlines: a CIDFontType0 with the OpenType file as FontFile3
        {{"/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf"},
         0,
         "+NimbusSans-Regular CID Type 0C (OT) Identity-H yes yes yes "},
    };
    vt::temp_dir dir;
    for (const auto& c : cases) {
        const std::string pdf = dir.file("vars.pdf");
        text_style st{};
        st.size = 14;
        text_vars v{};
        v.first_number = 500;
        v.file = "letter.pdf";
        v.date = text_date{2027, 1, 2, 9, 0, 0};
        ASSERT_EQ(stamp_file(pdf, c.fonts, st, "Bates {page:06} of {pages} {file} {date:%d/%m/%Y}",
                             4, v, 20, 50, c.embed),
                  "");
        expect_qpdf_ok(pdf);
        for (int p = 1; p <= 4; ++p)
            EXPECT_EQ(page_text(pdf, p),
                      "Bates 00050" + std::to_string(p - 1) + " of 4 letter.pdf 02/01/2027")
                << c.fonts[0] << " page " << p;
        std::string fonts;
        vt::run_cmd("pdffonts '" + pdf + "' | tr -s ' '", &fonts);
        EXPECT_NE(fonts.find(c.fonts_line), std::string::npos) << fonts;
        if (c.fonts[0] == dejavu) {
            // one font for all pages, subset: far smaller than the file
            EXPECT_EQ(vt::lines_of(fonts).size(), 3u) << fonts;
            EXPECT_LT(vt::read_file(pdf).size(), 40000u);
            const size_t plus = fonts.find('+');
            ASSERT_NE(plus, std::string::npos);
            ASSERT_GE(plus, 6u);
            for (size_t k = plus - 6; k < plus; ++k)
                EXPECT_TRUE(fonts[k] >= 'A' && fonts[k] <= 'Z') << fonts;
        }
    }
}

// Arabic (shaped right to left, with a lam-alef ligature) in DejaVu Sans and
// Devanagari (conjuncts, a vowel sign drawn before its consonant) through the
// fallback to Lohit Devanagari: pdftotext gives the text as written.
TEST(TextPdf, ShapedScriptsReadBack)
{
    vt::temp_dir dir;
    const std::string pdf = dir.file("scripts.pdf");
    const std::string arabic = "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD9\x84\xD8\xA7 "
                               "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"; // "مرحبا لا سلام"
    const std::string hindi = "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4"
                              "\xE0\xA5\x87 \xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D"
                              "\xE0\xA4\xA6\xE0\xA5\x80"; // "नमस्ते हिन्दी"
    const std::string latin = "Page {page}: caf\xC3\xA9";
    text_style st{};
    st.size = 16;
    text_block first{};
    ASSERT_EQ(stamp_file(pdf, {dejavu, lohit}, st, arabic + "\n" + hindi + "\n" + latin, 2,
                         text_vars{}, 10, 40, 0, &first),
              "");
    const std::string content = str(first.content);
    text_block_free(&first);
    expect_qpdf_ok(pdf);
    // the ligature and the Devanagari clusters carry their text
    EXPECT_NE(content.find("/ActualText<FEFF06270644>"), std::string::npos) << content;
    EXPECT_NE(content.find("/F1 16 Tf"), std::string::npos);
    for (int p = 1; p <= 2; ++p) {
        // pdftotext marks right-to-left text with U+202B .. U+202C, and
        // the digits in it with U+202A .. U+202C
        std::string text = page_text(pdf, p);
        for (const char* mark : {"\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC"})
            for (size_t at; (at = text.find(mark)) != std::string::npos;)
                text.erase(at, 3);
        const std::vector<std::string> lines = vt::lines_of(text);
        ASSERT_EQ(lines.size(), 3u) << text;
        EXPECT_EQ(lines[0], arabic);
        EXPECT_EQ(lines[1], hindi);
        EXPECT_EQ(lines[2], "Page " + std::to_string(p) + ": caf\xC3\xA9");
    }
    std::string fonts;
    vt::run_cmd("pdffonts '" + pdf + "'", &fonts);
    EXPECT_NE(fonts.find("+DejaVuSans "), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("+Lohit-Devanagari "), std::string::npos) << fonts;
    // digits in right-to-left text read left to right, at its left end (a
    // page of its own: pdftotext orders a line by the page's main direction)
    const std::string rtl_pdf = dir.file("rtl.pdf");
    ASSERT_EQ(stamp_file(rtl_pdf, {dejavu}, st, arabic + " 2027", 1, text_vars{}, 10, 40), "");
    std::string text = page_text(rtl_pdf, 1);
    for (const char* mark : {"\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC"})
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.erase(at, 3);
    EXPECT_EQ(text, arabic + " 2027");
}

// The ink lies where the layout says: inside the block placed on the page,
// lines aligned, in the colour asked for, and an outline leaves the inside
// of a thick stroke unpainted.
TEST(TextPdf, InkWhereLaidOut)
{
    vt::temp_dir dir;
    struct rcase {
        const char* font;
        const char* color;
        int32_t align;
        int32_t outline;
        uint8_t want[3]; // the ink's colour
    };
    static const rcase cases[] = {
        {"Helvetica-Bold", "red", 0, 0, {255, 0, 0}},
        {"Helvetica-Bold", "cmyk:0,0,0,1", 1, 0, {0, 0, 0}},
        {dejavu, "#0000ff", 2, 0, {0, 0, 255}},
        {"/usr/share/fonts/opentype/urw-base35/NimbusSans-Bold.otf",
         "rgb:0,0.5,0",
         1,
         0,
         {0, 128, 0}},
        {"Helvetica-Bold", "g:0", 0, 1, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        const std::string pdf = dir.file("ink.pdf");
        text_style st{};
        st.size = 40;
        st.align = c.align;
        st.outline = c.outline;
        st.line_width = 1;
        text_error err{};
        ASSERT_EQ(parse_color(c.color, &st.color, &err), 0);
        text_block b{};
        ASSERT_EQ(stamp_file(pdf, {c.font}, st, "IIIIII\nI", 1, text_vars{}, 30, 40, 0, &b), "");
        const double w = b.width, h = b.height;
        text_block_free(&b);
        vt::image im;
        std::string log;
        ASSERT_TRUE(vt::render_page(pdf, 1, 72, dir.file("ink"), &im, &log)) << log;
        ASSERT_EQ(im.w, 300);
        ASSERT_EQ(im.h, 200);
        // ink: every painted pixel lies in the block (a pixel of slack), and
        // the second line's "I" sits left, centred or right in it
        int painted = 0, low_min = 1000, low_max = -1, colour_ok = 0;
        for (int y = 0; y < im.h; ++y)
            for (int x = 0; x < im.w; ++x) {
                const uint8_t* px = vt::pixel(im, x, y);
                if (px[0] > 200 && px[1] > 200 && px[2] > 200)
                    continue;
                ++painted;
                const double page_y = 200 - y - 0.5, page_x = x + 0.5;
                EXPECT_GE(page_x, 30 - 1.0);
                EXPECT_LE(page_x, 30 + w + 1.0);
                EXPECT_GE(page_y, 40 - 1.0);
                EXPECT_LE(page_y, 40 + h + 1.0);
                if (page_y < 40 + h / 2 - 10) {
                    low_min = std::min(low_min, x);
                    low_max = std::max(low_max, x);
                }
                int near = 0;
                for (int k = 0; k < 3; ++k)
                    near += std::abs(px[k] - c.want[k]) < 60;
                colour_ok += near == 3;
            }
        ASSERT_GT(painted, 200) << c.font << " " << c.color;
        EXPECT_GT(colour_ok, painted * 9 / 10) << c.color;
        const double mid = (low_min + low_max + 1) / 2.0 - 30;
        if (c.align == 0) {
            EXPECT_LT(low_min - 30, 8) << "the lower line starts at the left";
        }
        if (c.align == 1) {
            EXPECT_NEAR(mid, w / 2, 3.0) << "the lower line is centred";
        }
        if (c.align == 2) {
            EXPECT_GT(low_max - 30, w - 8) << "the lower line ends at the right";
        }
        if (c.outline) {
            // the lower "I" is a stem some 11 pt wide: its middle column is
            // unpainted inside, its edges painted
            const int xm = (low_min + low_max) / 2;
            const int ym = static_cast<int>(200 - (40 + 12));
            const uint8_t* inside = vt::pixel(im, xm, ym);
            EXPECT_GT(inside[0], 200) << "outline text fills its glyphs";
            const uint8_t* edge = vt::pixel(im, low_min, ym);
            EXPECT_LT(edge[0], 128);
        }
    }
}

// Text cut at every length (inside UTF-8 sequences, inside a variable) is
// laid out or refused with a message, never read past its end.
TEST(TextFonts, CutTextAtEveryLength)
{
    const std::string whole = "{page:06} caf\xC3\xA9 \xD9\x84\xD8\xA7 \xE0\xA4\xB9\xE0\xA4\xBF"
                              "\n\xE2\x98\xBA\xF0\x90\x80 {date:%B}\xFF\xC0\x80";
    const char* names[] = {dejavu, lohit};
    owner<text_fonts, text_fonts_free> s;
    text_error err{};
    ASSERT_EQ(text_fonts_open(&s.v, names, 2, 0, &err), 0) << err.msg;
    text_style st{};
    int laid = 0;
    for (size_t n = 0; n <= whole.size(); ++n) {
        const std::string cut = whole.substr(0, n);
        text_vars v{};
        v.page = 7;
        buf_owner text;
        err = text_error{};
        if (text_expand(cut.c_str(), &v, &text.b, &err) != 0) {
            EXPECT_NE(err.msg[0], 0) << n;
            continue;
        }
        owner<text_block, text_block_free> b;
        const char* t = text.b.data ? reinterpret_cast<const char*>(text.b.data) : "";
        if (text_layout(&s.v, &st, t, 1, &b.v, &err) != 0) {
            EXPECT_NE(err.msg[0], 0) << n;
        } else {
            EXPECT_GT(b.v.height, 0) << n;
            ++laid;
        }
    }
    EXPECT_GT(laid, 30);
}
