// The job core's options, run through run_job: inputs as bytes and output
// to memory, page selections, repeat, fit, opacity on stamps, compressed
// output (which must decode to exactly the content of the uncompressed one),
// the warnings about damaged inputs and strict jobs, and the errno behind a
// failure.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "job/options.h"
#include "job/run.h"
#include "job_util.h"
#include "reader/doc.h"
#include "shapes.h"
#include "testutil.h"
#include "vellix.h"

using namespace vellix;
using vt::mem_job;

namespace {

// A document whose page i (from 0) carries `boxes[i]` (its box and turn)
// and draws one line of text naming `label` and the page; pages with content
// arrays and shared streams come from the callers that need them.
std::string pages_pdf(const std::string& label, const std::vector<std::string>& boxes)
{
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    int font = 3 + 2 * static_cast<int>(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        int page = 3 + 2 * static_cast<int>(i);
        kids += std::to_string(page) + " 0 R ";
        objs.push_back("<< /Type /Page /Parent 2 0 R " + boxes[i] + " /Contents " +
                       std::to_string(page + 1) + " 0 R /Resources << /Font << /F1 " +
                       std::to_string(font) + " 0 R >> >> >>");
        objs.push_back(vt::stream_obj("", "BT /F1 12 Tf 20 20 Td (" + label + " " +
                                              std::to_string(i + 1) + ") Tj ET"));
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(boxes.size()) + " >>";
    objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    return vt::make_pdf(objs);
}

std::vector<std::string> n_pages(int n, const std::string& box = "/MediaBox [0 0 200 300]")
{
    return std::vector<std::string>(static_cast<size_t>(n), box);
}

// Every stream of an output we wrote, by object number, its data decoded
// when it is Flate data (with zlib itself, which checks the Adler-32), and
// whether it was: "F" Flate, "" stored as it is, "!" Flate that zlib refuses.
struct stream_view {
    std::string data;
    std::string filter;
};
std::map<int64_t, stream_view> streams_of(const std::string& pdf)
{
    std::map<int64_t, stream_view> out;
    static const std::regex head(R"(\n(\d+) 0 obj\n(<<[^\n]*?) ?\n?stream\n)");
    for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), head); it != std::sregex_iterator();
         ++it) {
        const std::string dict = (*it)[2];
        // the object streams and the cross-reference stream of compressed
        // output hold the file's structure, not content
        if (dict.find("/Type /ObjStm") != std::string::npos ||
            dict.find("/Type /XRef") != std::string::npos)
            continue;
        std::smatch lm;
        if (!std::regex_search(dict, lm, std::regex(R"(/Length (\d+))")))
            continue;
        const size_t at = static_cast<size_t>(it->position(0) + it->length(0));
        std::string data = pdf.substr(at, std::stoul(lm[1]));
        stream_view v{data, ""};
        if (dict.find("/FlateDecode") != std::string::npos) {
            std::string dec(64 << 20, '\0');
            uLongf n = dec.size();
            int rc = uncompress(reinterpret_cast<Bytef*>(&dec[0]), &n,
                                reinterpret_cast<const Bytef*>(data.data()), data.size());
            v = rc == Z_OK ? stream_view{dec.substr(0, n), "F"} : stream_view{"", "!"};
        }
        out[std::stoll((*it)[1])] = v;
    }
    return out;
}

bool has(const std::string& s, const std::string& part)
{
    return s.find(part) != std::string::npos;
}

}  // namespace

// Inputs given as bytes and an output kept in memory give the bytes a job
// over the same files writes.
TEST(Core, BytesInMemoryOut)
{
    vt::temp_dir dir;
    const std::string bg = pages_pdf("bg", n_pages(3)), fg = pages_pdf("fg", n_pages(2));
    vt::write_file(dir.file("bg.pdf"), bg);
    vt::write_file(dir.file("fg.pdf"), fg);
    const std::string out = dir.file("out.pdf");
    ASSERT_EQ(vellix_merge(dir.file("bg.pdf").c_str(), dir.file("fg.pdf").c_str(), out.c_str(), 0),
              1);
    mem_job j(bg, fg);
    EXPECT_TRUE(j.run() == vt::read_file(out));
    EXPECT_EQ(j.r.message[0], 0);
    EXPECT_EQ(j.r.warning_count, 0);
}

// Page selections, in every form, pick the pages that meet; a page shown on
// several output pages has one form.
TEST(Core, PageSelection)
{
    struct sel_case {
        const char* pages;
        const char* fg_pages;
        int32_t stamp, repeat;
        std::vector<std::string> want;  // per output page: "bg N" and/or "fg N" shown
        int64_t forms;                  // Form XObjects in the output
    };
    const sel_case cases[] = {
        {nullptr, nullptr, 0, 0, {"bg 1 fg 1", "bg 2 fg 2", "bg 3", "bg 4", "bg 5"}, 7},
        {"2", nullptr, 0, 0, {"bg 2 fg 1", "fg 2"}, 3},
        {"5-3", "2-1", 0, 0, {"bg 5 fg 2", "bg 4 fg 1", "bg 3"}, 5},
        {"z,1,z", "z", 0, 0, {"bg 5 fg 2", "bg 1", "bg 5"}, 3},
        {nullptr, nullptr, 0, 1, {"bg 1 fg 1", "bg 2 fg 2", "bg 3 fg 1", "bg 4 fg 2", "bg 5 fg 1"},
         7},
        {"1-3", "2", 0, 1, {"bg 1 fg 2", "bg 2 fg 2", "bg 3 fg 2"}, 4},
        {nullptr, "2", 1, 0, {"bg 1 fg 2", "bg 2 fg 2", "bg 3 fg 2", "bg 4 fg 2", "bg 5 fg 2"}, 6},
        {" 1 - 2 , 4 ", nullptr, 1, 0, {"bg 1 fg 1", "bg 2 fg 1", "bg 4 fg 1"}, 4},
    };
    for (const sel_case& c : cases) {
        mem_job j(pages_pdf("bg", n_pages(5)), pages_pdf("fg", n_pages(2)));
        j.d.pages = c.pages;
        j.d.fg_pages = c.fg_pages;
        j.d.stamp = c.stamp;
        j.d.repeat = c.repeat;
        const std::string out = j.run();
        ASSERT_FALSE(out.empty()) << j.r.message;
        // each output page names its forms; each form draws its page's text
        std::map<int64_t, stream_view> st = streams_of(out);
        std::vector<std::string> shown;
        int64_t forms = 0;
        static const std::regex page_re(
            R"(\n\d+ 0 obj\n<< /Type /Page /Parent 2 0 R[^\n]*/Contents (\d+) 0 R\n   /Resources <<\n     /XObject <<((?: /\w+ \d+ 0 R)*) >>)");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), page_re);
             it != std::sregex_iterator(); ++it) {
            std::string line;
            const std::string xobjs = (*it)[2];
            static const std::regex xo(R"( /(Bg|Fg) (\d+) 0 R)");
            for (auto x = std::sregex_iterator(xobjs.begin(), xobjs.end(), xo);
                 x != std::sregex_iterator(); ++x) {
                std::smatch t;
                const std::string& form = st[std::stoll((*x)[2])].data;
                ASSERT_TRUE(std::regex_search(form, t, std::regex(R"(\((\w+ \d+)\) Tj)")));
                line += (line.empty() ? "" : " ") + t[1].str();
            }
            shown.push_back(line);
        }
        for (auto& [num, v] : st)
            if (v.data.find("BT /F1 12 Tf") != std::string::npos)
                ++forms;
        EXPECT_EQ(shown, c.want) << (c.pages ? c.pages : "-") << " " << (c.fg_pages ? c.fg_pages : "-");
        EXPECT_EQ(forms, c.forms) << (c.pages ? c.pages : "-");
    }
}

// A selection that names no page of the document, or is no selection at
// all, fails the job with a message that names the bad item.
TEST(Core, BadSelections)
{
    struct bad_case {
        const char* pages;
        const char* fg_pages;
        std::string want;
    };
    const bad_case cases[] = {
        {"6", nullptr, "pages: '6': the background has 5 pages; page 6 does not exist"},
        {"1-7", nullptr, "pages: '1-7': the background has 5 pages; page 7 does not exist"},
        {nullptr, "3", "fg_pages: '3': the foreground has 2 pages; page 3 does not exist"},
        {nullptr, "1,9", "fg_pages: '1,9': the foreground has 2 pages; page 9 does not exist"},
        {"1,,2", nullptr, "pages: '1,,2': an empty item"},
        {"0", nullptr, "pages: '0': pages are counted from 1"},
        {"2-x", nullptr, "pages: '2-x': the range's end is not a page number"},
        {"1, 2-x", nullptr, "pages: '1, 2-x': '2-x': the range's end is not a page number"},
        {"a", nullptr, "pages: 'a': not a page number"},
        {"3-", nullptr, "pages: '3-': the range has no end"},
        {"", nullptr, "pages: an empty item"},
    };
    for (const bad_case& c : cases) {
        mem_job j(pages_pdf("bg", n_pages(5)), pages_pdf("fg", n_pages(2)));
        j.d.pages = c.pages;
        j.d.fg_pages = c.fg_pages;
        EXPECT_EQ(j.run(), "");
        EXPECT_EQ(std::string(j.r.message), c.want);
        char why[256];
        const char* text = c.pages ? c.pages : c.fg_pages;
        const bool syntax_ok = check_ranges(text, why, sizeof why) == 1;
        EXPECT_EQ(syntax_ok, c.want.find("does not exist") != std::string::npos) << text;
    }
    // one page, said so
    mem_job one(pages_pdf("bg", n_pages(1)), pages_pdf("fg", n_pages(1)));
    one.d.pages = "9";
    EXPECT_EQ(one.run(), "");
    EXPECT_STREQ(one.r.message, "pages: '9': the background has 1 page; page 9 does not exist");
}

// Fit scales the foreground into the page, proportions kept, centred; the
// background never is scaled.
TEST(Core, Fit)
{
    struct fit_case {
        int32_t fit;
        std::string fg_box;
        std::string want;  // the foreground's line
    };
    const fit_case cases[] = {
        // a Letter page on a 200 x 300 card: shrunk by 200/612 (both ways)
        {fit_none, "/MediaBox [0 0 612 792]", "q 1 0 0 1 -206 -246 cm /Fg Do Q"},
        {fit_shrink, "/MediaBox [0 0 612 792]", "q 0.3268 0 0 0.3268 0 20.5882 cm /Fg Do Q"},
        {fit_both, "/MediaBox [0 0 612 792]", "q 0.3268 0 0 0.3268 0 20.5882 cm /Fg Do Q"},
        // a small page: left alone by shrink, scaled up by both
        {fit_shrink, "/MediaBox [0 0 100 100]", "q 1 0 0 1 50 100 cm /Fg Do Q"},
        {fit_both, "/MediaBox [0 0 100 100]", "q 2 0 0 2 0 50 cm /Fg Do Q"},
        // a turned page fits by its turned size: 300 x 100 drawn, 2/3 of it
        {fit_shrink, "/MediaBox [0 0 100 300] /Rotate 90", "q 0.6667 0 0 0.6667 0 116.6667 cm /Fg Do Q"},
    };
    for (const fit_case& c : cases) {
        mem_job j(pages_pdf("bg", n_pages(1)), pages_pdf("fg", {c.fg_box}));
        j.d.fit = c.fit;
        j.d.stamp = 1;
        const std::string out = j.run();
        ASSERT_FALSE(out.empty()) << j.r.message;
        EXPECT_TRUE(has(out, "q 1 0 0 1 0 0 cm /Bg Do Q\n" + c.want + "\n")) << c.fg_box << " "
                                                                              << c.fit;
    }
}

// Opacity applies to stamps as it does to merges.
TEST(Core, TranslucentStamp)
{
    mem_job j(pages_pdf("bg", n_pages(2)), pages_pdf("fg", n_pages(1)));
    j.d.stamp = 1;
    j.d.opacity = 0.3f;
    const std::string out = j.run();
    ASSERT_FALSE(out.empty());
    const std::string gs = "/ExtGState << /GSovl << /Type /ExtGState /ca 0.3000 /CA 0.3000 >> >>";
    size_t first = out.find(gs);
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(out.find(gs, first + 1), std::string::npos);  // on both pages
    EXPECT_TRUE(has(out, "q /GSovl gs 1 0 0 1 0 0 cm /Fg Do Q"));
}

// Compressed output: every content stream and form is Flate data that zlib
// decodes (its Adler-32 included) to exactly what the uncompressed output
// holds, however the page's content was stored: one Flate stream, arrays of
// Flate streams (joined as they are), a stream shared by pages, raw and
// other encodings, an array with a part that does not decode.
TEST(Core, CompressedOutputDecodesToTheSameContent)
{
    std::string big;
    for (int i = 0; i < 3000; ++i)
        big += "BT /F1 9 Tf 10 " + std::to_string(i % 700) + " Td (line " + std::to_string(i) +
               ") Tj ET\n";
    const std::string a = vt::deflate_bytes(big), b = vt::deflate_bytes("0 0 1 rg 0 0 9 9 re f");
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R 7 0 R 13 0 R] "
                                     "/Count 6 /MediaBox [0 0 200 300] >>"};
    objs.push_back("<< /Type /Page /Parent 2 0 R /Contents 8 0 R >>");               // one Flate
    objs.push_back("<< /Type /Page /Parent 2 0 R /Contents [8 0 R 9 0 R 8 0 R] >>");  // joined
    objs.push_back("<< /Type /Page /Parent 2 0 R /Contents [10 0 R 9 0 R] >>");       // raw + Flate
    objs.push_back("<< /Type /Page /Parent 2 0 R /Contents [9 0 R 11 0 R 9 0 R] >>"); // a bad part
    objs.push_back("<< /Type /Page /Parent 2 0 R /Contents [12 0 R] >>");             // A85 of Flate
    objs.push_back(vt::stream_obj("/Filter /FlateDecode", a));                       // 8
    objs.push_back(vt::stream_obj("/Filter [/FlateDecode]", b));                     // 9
    objs.push_back(vt::stream_obj("", "1 0 0 RG 0 0 m 9 9 l S"));                    // 10
    objs.push_back(vt::stream_obj("/Filter /FlateDecode", "garbage, no zlib"));      // 11
    objs.push_back(vt::stream_obj("/Filter [/ASCIIHexDecode /FlateDecode]", [&] {    // 12
        std::string h;
        char x[3];
        for (unsigned char ch : b) {
            std::snprintf(x, sizeof x, "%02x", ch);
            h += x;
        }
        return h + ">";
    }()));
    objs.push_back("<< /Type /Page /Parent 2 0 R /Contents 14 0 R >>");              // 13
    // 14: a stored block of 16 bytes, then a block of the reserved type 3:
    // the data turn invalid after their first block, whose bytes count
    const std::string part = "0 0 1 rg 1 1 m S";
    objs.push_back(vt::stream_obj("/Filter /FlateDecode",
                                  std::string("\x78\x01\x00\x10\x00\xef\xff", 7) + part + "\x07"));
    const std::string bg = vt::make_pdf(objs);
    for (int32_t stamp : {0, 1}) {
        mem_job plain(bg, pages_pdf("fg", n_pages(2))), packed(bg, pages_pdf("fg", n_pages(2)));
        plain.d.stamp = packed.d.stamp = stamp;
        packed.d.compress = 1;
        const std::string p = plain.run(), c = packed.run();
        ASSERT_FALSE(p.empty());
        ASSERT_FALSE(c.empty());
        EXPECT_LT(c.size(), p.size() / 3);
        std::map<int64_t, stream_view> ps = streams_of(p), cs = streams_of(c);
        ASSERT_EQ(ps.size(), cs.size());
        ASSERT_GE(ps.size(), 10u);
        bool partial = false;
        for (auto& [num, v] : cs) {
            EXPECT_EQ(v.filter, "F") << "object " << num;
            EXPECT_TRUE(v.data == ps[num].data) << "object " << num;
            partial = partial || v.data == part;
        }
        EXPECT_TRUE(partial);  // the damaged page's form: its readable part, compressed anew
        // the page of one Flate stream and the joined one keep the input's
        // own deflate data (without its header and checksum): no new
        // compression of the large stream
        EXPECT_TRUE(has(c, a.substr(2, a.size() - 6 - 1)));
        EXPECT_EQ(packed.warnings(), std::vector<std::string>{
            "bg: 1 content stream could not be decoded: the pages that use it lack its content"});
    }
}

// A page whose resources name /ObjStm as a value (damage: '/ProcS/ObjStm R')
// gives its form those resources: our own reader reads the form back as a
// form, not as an object stream, and so it does an input's form XObject
// whose dictionary names /ObjStm so.
TEST(Core, FormsThatNameObjStmAreNoObjectStreams)
{
    const std::string bg = vt::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 300] >>",
         "<< /Type /Page /Parent 2 0 R /Contents 4 0 R "
         "/Resources << /XObject << /X1 5 0 R >> /ProcS/ObjStm R >> >>",
         vt::stream_obj("", "/X1 Do"),
         vt::stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 9 9] /Extra /ObjStm",
                        "0 0 9 9 re f")});
    for (int32_t compress : {0, 1}) {
        SCOPED_TRACE(compress ? "compressed" : "stored");
        mem_job j(bg, pages_pdf("fg", n_pages(1)));
        j.d.compress = compress;
        const std::string out = j.run();
        ASSERT_FALSE(out.empty()) << j.r.message;
        EXPECT_TRUE(j.warnings().empty()) << j.warnings()[0];
        vellix::doc d{};
        vellix::load_status st{};
        ASSERT_EQ(vellix::doc_load_view(vt::bytes(out), vt::len(out), &d, &st), 0);
        EXPECT_EQ(d.lost_objstms, 0);
        // the page's content, its /Bg and /Fg forms, the background's form
        const std::map<int64_t, stream_view> written = streams_of(out);
        EXPECT_EQ(written.size(), 4u);
        for (const auto& [num, v] : written) {
            const vellix::obj_entry* e = vellix::doc_find(&d, num);
            EXPECT_TRUE(e && e->is_stream) << "object " << num;
        }
        vellix::doc_free(&d);
    }
}

// The warnings: what an input held that its output cannot show.  A strict
// job fails on the first, naming its input; a tolerant one succeeds and
// lists them all.
TEST(Core, WarningsAndStrict)
{
    const std::string good = pages_pdf("fg", n_pages(1));
    // twelve pages announced, one there (a file cut short)
    std::string cut = pages_pdf("bg", n_pages(1));
    cut.replace(cut.find("/Count 1"), 8, "/Count 12");
    // a stream without /Length whose endstream is missing
    std::string lost = vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /MediaBox [0 0 99 99] /Contents 4 0 R >>",
                                     "<< >> stream\nno end"});
    // a resource that is not there, and one named by 0 0 R (a common null)
    std::string missing = vt::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /MediaBox [0 0 99 99] /Resources << /Font << /F1 40 0 R /F2 0 0 R >> >> >>"});
    // an object stream that does not decode
    std::string objstm = vt::make_pdf_objs(
        {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
         {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
         {3, "<< /Type /Page /MediaBox [0 0 99 99] >>"},
         {4, vt::stream_obj("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode", "garbage")}},
        "/Root 1 0 R");
    // a content stream that does not decode
    std::string bad_content = vt::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /MediaBox [0 0 99 99] /Contents 4 0 R >>",
         vt::stream_obj("/Filter /LZWDecode", std::string("\xff\xff\xff\xff", 4))});
    // page dictionaries written inline in /Kids; a tree that cannot be walked
    std::string inline_kids = vt::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [<< /Type /Page /MediaBox [0 0 99 99] /Contents 3 0 R >>] "
         "/Count 1 >>",
         vt::stream_obj("", "0 0 1 rg 0 0 9 9 re f")});
    std::string broken = vt::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /S /JavaScript >>",
         "<< /Type /Page /MediaBox [0 0 99 99] >>", "<< /Type /Page /MediaBox [0 0 50 50] >>"});
    struct warn_case {
        std::string bg;
        std::vector<std::string> want;
        int32_t recover = 0;  // job_desc's recover_pages
        std::string refused = "";  // without it, the job's failure
        std::string strict = "";   // a strict job's failure, when it names more than the warning
    };
    const warn_case cases[] = {
        {pages_pdf("bg", n_pages(2)), {}},
        {cut, {"bg: the page tree counts 12 pages, but 1 was found"}},
        {lost, {"bg: 1 stream left out: its end could not be found"}},
        {missing, {"bg: 1 object that the pages' resources name is missing"}},
        {objstm, {"bg: 1 object stream could not be read: the objects in it are missing"}},
        {bad_content,
         {"bg: 1 content stream could not be decoded: the pages that use it lack its content"},
         0,
         "",
         "strict: bg.pdf: content stream 4 of page 1 cannot be decoded: its compressed data is "
         "damaged"},
        {inline_kids,
         {"bg: the page tree holds page dictionaries inline in /Kids: they are used as pages"},
         1,
         "page tree uses inline page dictionaries in /Kids \xE2\x80\x94 pages must be indirect "
         "objects"},
        {broken,
         {"bg: the page tree cannot be walked: the 2 objects of /Type /Page are used as pages, "
          "in the order of the file"},
         1,
         "could not resolve the page tree (obj 2 is not a /Pages or /Page object, or tree is "
         "broken)"},
    };
    for (const warn_case& c : cases) {
        for (int32_t strict : {0, 1}) {
            vt::temp_dir dir;
            const std::string out = dir.file("out.pdf");
            vt::write_file(out, "earlier");
            if (c.recover) {
                mem_job refused(c.bg, good);
                EXPECT_EQ(run_job(&refused.d, &refused.r), 0);
                EXPECT_EQ(std::string(refused.r.message), c.refused);
            }
            mem_job j(c.bg, good);
            j.d.strict = strict;
            j.d.out_path = out.c_str();
            j.d.recover_pages = c.recover;
            const bool ok = run_job(&j.d, &j.r) == 1;
            EXPECT_EQ(j.warnings(), c.want) << c.want.size();
            if (strict && !c.want.empty()) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(std::string(j.r.message),
                          !c.strict.empty() ? c.strict : "strict: bg.pdf: " + c.want[0].substr(4));
                EXPECT_EQ(j.r.fault, !c.strict.empty() ? fault_undecodable : fault_strict);
                EXPECT_EQ(vt::read_file(out), "earlier");
                EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                                        std::filesystem::directory_iterator()),
                          1);  // no temporary file left
            } else {
                EXPECT_TRUE(ok) << j.r.message;
            }
            if (ok && c.recover == 1 && c.bg == inline_kids) {
                // the inline page's content is drawn: its form holds it
                EXPECT_NE(vt::read_file(out).find("0 0 1 rg 0 0 9 9 re f"), std::string::npos);
            }
        }
    }
}

// A failure that the system reports carries its errno; the message is the
// same as the C functions give.
TEST(Core, FailuresCarryTheirReason)
{
    vt::temp_dir dir;
    const std::string fg = dir.file("fg.pdf");
    vt::write_file(fg, pages_pdf("fg", n_pages(1)));
    struct reason_case {
        std::string bg, out;
        std::string want;
        int32_t err;
    };
    const reason_case cases[] = {
        {dir.file("missing.pdf"), dir.file("out.pdf"), "cannot open " + dir.file("missing.pdf"),
         ENOENT},
        {dir.path, dir.file("out.pdf"), "read error on " + dir.path, EISDIR},
        {fg, dir.file("no/such/dir/out.pdf"), "cannot open " + dir.file("no/such/dir/out.pdf") +
                                                  " for writing",
         ENOENT},
        {fg, dir.path, "cannot open " + dir.path + " for writing", EISDIR},
    };
    for (const reason_case& c : cases) {
        job_desc d = job_defaults();
        d.bg.path = c.bg.c_str();
        d.fg.path = fg.c_str();
        d.out_path = c.out.c_str();
        job_result r{};
        EXPECT_EQ(run_job(&d, &r), 0);
        EXPECT_EQ(std::string(r.message), c.want);
        EXPECT_EQ(r.os_error, c.err) << c.want << ": " << strerror(r.os_error);
        job_result_free(&r);
    }
}

// Forms made on worker threads: the same bytes and warnings as on the
// caller's thread, compressed or not, over shapes that stress the order of
// the forms (many pages, pages sharing streams, content arrays, streams
// that do not decode) and over every corpus file as background.
TEST(Core, WorkerThreadsGiveTheSameOutput)
{
    struct input {
        std::string name, pdf;
    };
    std::vector<input> inputs;
    inputs.push_back({"forty pages", pages_pdf("page", n_pages(40))});
    {
        // every page draws a stream of its own and one they all share (which
        // the stream cache keeps), the fifth page also one that does not decode
        std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
        std::string kids;
        const int n = 30, shared = 3 + 2 * n;
        for (int i = 0; i < n; ++i) {
            const int page = 3 + 2 * i;
            kids += std::to_string(page) + " 0 R ";
            objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents [" +
                           std::to_string(page + 1) + " 0 R " + std::to_string(shared) + " 0 R" +
                           (i == 4 ? " " + std::to_string(shared + 1) + " 0 R]" : "]") + " >>");
            objs.push_back(vt::stream_obj("/Filter /FlateDecode",
                                          vt::deflate_bytes(std::to_string(i) + " 0 0 1 rg")));
        }
        objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
        objs.push_back(vt::stream_obj("/Filter /FlateDecode",
                                      vt::deflate_bytes(std::string(3000, ' ') + "0 0 m 9 9 l S")));
        objs.push_back(vt::stream_obj("/Filter /FlateDecode", "no deflate data"));
        inputs.push_back({"shared streams", vt::make_pdf(objs)});
    }
    for (vt::shape_kind k : {vt::shape_kind::many_contents, vt::shape_kind::shared_resources,
                             vt::shape_kind::header_strings, vt::shape_kind::many_objstm,
                             vt::shape_kind::flat_inherit_last, vt::shape_kind::many_annots,
                             vt::shape_kind::kept_navigation})
        inputs.push_back({vt::shape_list()[static_cast<size_t>(k)].name, vt::make_shape(k, 300)});
    for (const std::string& f : vt::corpus_files())
        inputs.push_back({f, vt::read_file(f)});
    const std::string other = pages_pdf("other", n_pages(30, "/MediaBox [0 0 612 792] /Rotate 90"));
    int64_t compared = 0;
    for (const input& in : inputs) {
        // with annots the workers add the annotations' appearances to the
        // forms' content
        for (int variant = 0; variant < 8; ++variant) {
            const int compress = variant & 1, as_fg = (variant >> 1) & 1, annots = variant >> 2;
            std::string want_out;
            std::vector<std::string> want_warn;
            for (int threads : {1, 2, 5}) {
                mem_job j(as_fg ? other : in.pdf, as_fg ? in.pdf : other);
                j.d.compress = compress;
                j.d.threads = threads;
                j.d.annotations = j.d.links = j.d.outline = j.d.info = annots;
                std::string out = j.run();
                if (threads == 1) {
                    want_out = out;
                    want_warn = j.warnings();
                    continue;
                }
                ASSERT_TRUE(out == want_out) << in.name << " compress " << compress << " fg "
                                             << as_fg << " annotations " << annots
                                             << " threads " << threads;
                ASSERT_EQ(j.warnings(), want_warn) << in.name;
                if (!out.empty())
                    ++compared;
            }
        }
    }
    EXPECT_GT(compared, 40);
}

// Compressed output keeps the objects that are not streams in object
// streams, with a cross-reference stream: qpdf, writing both outputs of a
// job without object streams and with every stream decoded, must give the
// same file for the compressed output as for the uncompressed one (the same
// objects under the same numbers), and our own reader the same pages.
TEST(Core, ObjectStreamsHoldTheSameObjects)
{
    if (!vt::have_tool("qpdf"))
        GTEST_SKIP() << "qpdf is not installed";
    vt::temp_dir dir;
    struct job_case {
        std::string name, bg, fg;
        int32_t stamp;
    };
    std::vector<job_case> cases = {
        // 450 pages: page objects across three object streams
        {"450 pages", pages_pdf("page", n_pages(450)), pages_pdf("over", n_pages(3)), 0},
        {"stamp", pages_pdf("page", n_pages(5)), pages_pdf("mark", n_pages(1)), 1},
        {"objects in streams", vt::make_shape(vt::shape_kind::many_objstm, 400), pages_pdf("x", n_pages(2)), 0},
    };
    const std::vector<std::string> corpus = vt::corpus_files();
    for (size_t i = 0; i < corpus.size(); i += 9)
        cases.push_back({corpus[i], vt::read_file(corpus[i]), pages_pdf("over", n_pages(2)), 0});
    auto normal = [&](const std::string& pdf, const std::string& name) {
        const std::string in = dir.file(name + ".pdf"), out = dir.file(name + ".qdf");
        vt::write_file(in, pdf);
        std::string msg;
        const int rc = vt::run_cmd("qpdf --qdf --object-streams=disable --decode-level=generalized "
                                   "--static-id --force-version=1.5 '" + in + "' '" + out + "' 2>&1",
                                   &msg);
        EXPECT_TRUE(rc == 0 || rc == 3) << name << ": " << msg;  // 3: warnings
        return vt::read_file(out);
    };
    int compared = 0;
    for (const job_case& c : cases) {
        mem_job plain(c.bg, c.fg), packed(c.bg, c.fg);
        plain.d.stamp = packed.d.stamp = c.stamp;
        packed.d.compress = 1;
        const std::string p = plain.run(), k = packed.run();
        if (p.empty()) {
            EXPECT_TRUE(k.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(k.rfind("%PDF-1.5\n", 0), 0u) << c.name;
        EXPECT_NE(k.find("/Type /ObjStm"), std::string::npos) << c.name;
        EXPECT_NE(k.find("/Type /XRef"), std::string::npos) << c.name;
        EXPECT_EQ(k.find("/Type /Page "), std::string::npos) << c.name << ": a page outside";
        std::string msg;
        const std::string kf = dir.file("check.pdf");
        vt::write_file(kf, k);
        const int rc = vt::run_cmd("qpdf --check '" + kf + "' 2>&1", &msg);
        EXPECT_TRUE(rc == 0 || rc == 3) << c.name << ": " << msg;  // 3: warnings only
        // poppler finds each packed object through the cross-reference
        // stream's entry (stream and index), which qpdf does not need: the
        // text and the complaints must be those of the uncompressed output
        if (vt::have_tool("pdftotext")) {
            const std::string pf = dir.file("plain-check.pdf");
            vt::write_file(pf, p);
            std::string text[2], said[2];
            for (int i = 0; i < 2; ++i) {
                const std::string in = i ? kf : pf, txt = dir.file("text.txt");
                vt::run_cmd("pdftotext '" + in + "' '" + txt + "' 2>&1", &said[i]);
                text[i] = vt::read_file(txt);
            }
            // (a damaged input may make poppler complain about either, in
            // its own words for each kind of cross-reference)
            if (said[0].empty()) {
                EXPECT_EQ(said[1], "") << c.name;
            }
            EXPECT_TRUE(text[1] == text[0]) << c.name;
        }
        vellix::doc a{}, b{};
        vellix::load_status st{};
        ASSERT_EQ(vellix::doc_load_view(vt::bytes(p), vt::len(p), &a, &st), 0) << c.name;
        ASSERT_EQ(vellix::doc_load_view(vt::bytes(k), vt::len(k), &b, &st), 0) << c.name;
        EXPECT_EQ(a.pages.count, b.pages.count) << c.name;
        vellix::doc_free(&a);
        vellix::doc_free(&b);
        EXPECT_TRUE(normal(p, "plain") == normal(k, "packed")) << c.name;
        ++compared;
    }
    EXPECT_GE(compared, 3);
}

// The one parser of option values: what each type takes into the job's
// record, and the one text for what it refuses.
TEST(Core, OptionValues)
{
    struct value_case {
        const char* name;   // the option, by its manifest column
        const char* text;   // the value as written
        const char* want;   // the field as option_value_text gives it back, or the error
        bool ok;
    };
    const value_case cases[] = {
        {"opacity", "0.5", "0.5", true},
        {"opacity", "5e-1", "0.5", true},
        {"opacity", "0", "0", true},
        {"opacity", "1", "1", true},
        {"opacity", "1.5", "opacity: '1.5' is not a number from 0 to 1", false},
        {"opacity", "-0.1", "opacity: '-0.1' is not a number from 0 to 1", false},
        {"opacity", "nan", "opacity: 'nan' is not a number from 0 to 1", false},
        {"opacity", "inf", "opacity: 'inf' is not a number from 0 to 1", false},
        {"opacity", "1e999", "opacity: '1e999' is not a number from 0 to 1", false},
        {"opacity", "0.5x", "opacity: '0.5x' is not a number from 0 to 1", false},
        {"opacity", "", "opacity: '' is not a number from 0 to 1", false},
        {"fit", "shrink", "shrink", true},
        {"fit", "both", "both", true},
        {"fit", "Shrink", "fit: 'Shrink' is not none, shrink or both", false},
        {"fit", "", "fit: '' is not none, shrink or both", false},
        {"underlay", "YES", "1", true},
        {"underlay", "false", "0", true},
        {"compress", "0", "0", true},
        {"strict", "2", "strict: '2' is not 1, 0, true, false, yes or no", false},
        {"pages", " 1 - 3 ,z", " 1 - 3 ,z", true},
        {"pages", "1-x", "pages: '1-x': the range's end is not a page number", false},
        {"fg_pages", "2,1-x", "fg_pages: '2,1-x': '1-x': the range's end is not a page number",
         false},
        {"pages", "", "pages: an empty item", false},
        // a long value is cut in the message
        {"fit", "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij",
         "fit: 'abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdef...' is not none, "
         "shrink or both",
         false},
    };
    for (const auto& c : cases) {
        const option_def* o = option_by_name(c.name);
        ASSERT_NE(o, nullptr) << c.name;
        job_desc d = job_defaults();
        char why[512] = "";
        const int ok = option_parse(o, c.text, &d, why, sizeof why);
        EXPECT_EQ(ok == 1, c.ok) << c.name << " " << c.text << ": " << why;
        if (c.ok) {
            char got[128];
            option_value_text(o, &d, got, sizeof got);
            EXPECT_STREQ(got, c.want) << c.name << " " << c.text;
        } else {
            EXPECT_STREQ(why, c.want) << c.name;
        }
    }
    // stamps take no repeat
    job_desc d = job_defaults();
    d.stamp = 1;
    char why[256];
    EXPECT_EQ(options_check(&d, why, sizeof why), 1);
    d.repeat = 1;
    EXPECT_EQ(options_check(&d, why, sizeof why), 0);
    EXPECT_STREQ(why, "repeat: works with merge only; a stamp draws one foreground page on every "
                      "page");
    d.stamp = 0;
    EXPECT_EQ(options_check(&d, why, sizeof why), 1);
}

// The table's defaults: job_defaults() is the C functions' record, and the
// front ends' defaults differ from it only where the table says so.
TEST(Core, OptionDefaults)
{
    ASSERT_LE(option_count_all, 64);  // the command line keeps a bit per option
    const job_desc core = job_defaults();
    job_desc front = job_defaults();
    options_front_defaults(&front);
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def* o = &option_table[i];
        EXPECT_TRUE(o->cli || o->cli_off) << i;
        EXPECT_TRUE(o->help && *o->help) << i;
        if (o->field < 0) {
            EXPECT_EQ(o->where & (where_manifest | where_python), 0u) << o->cli;
            continue;
        }
        ASSERT_TRUE(o->name) << o->cli;
        EXPECT_EQ(option_by_name(o->name), o);
        int32_t off = 0;
        EXPECT_EQ(option_by_cli(o->cli ? o->cli : o->cli_off, &off), o);
        char c[64], f[64];
        option_value_text(o, &core, c, sizeof c);
        option_value_text(o, &front, f, sizeof f);
        EXPECT_STREQ(c, o->core) << o->name;
        EXPECT_STREQ(f, o->front) << o->name;
    }
    // the front ends compress and keep all there is to keep; the C functions none of it
    EXPECT_EQ(core.compress + core.annotations + core.links + core.outline + core.info, 0);
    EXPECT_EQ(front.compress + front.annotations + front.links + front.outline + front.info, 5);
    int32_t off = 0;
    EXPECT_EQ(option_by_cli("--compres", &off), nullptr);  // no abbreviations
    EXPECT_EQ(option_by_cli("--no-links", &off), option_by_name("links"));
    EXPECT_EQ(off, 1);
}

// The pool: each job's own result in its own slot, whatever the threads,
// the same bytes as the job run alone; a stopped pool starts no more jobs.
TEST(Core, RunManyKeepsEachJobsResult)
{
    const std::string bg = pages_pdf("bg", n_pages(3)), fg = pages_pdf("fg", n_pages(2));
    const char* const selections[] = {nullptr, "2", "9", "z-1", "1-x", "3"};
    const int n = 24;
    std::vector<job_desc> descs(n);
    for (int i = 0; i < n; ++i) {
        job_desc& d = descs[static_cast<size_t>(i)];
        d = job_defaults();
        d.bg.data = reinterpret_cast<const uint8_t*>(bg.data());
        d.bg.len = vt::len(bg);
        d.fg.data = reinterpret_cast<const uint8_t*>(fg.data());
        d.fg.len = vt::len(fg);
        d.pages = selections[i % 6];
        d.stamp = i % 2;
        d.compress = i % 3 == 0;
    }
    for (int32_t threads : {1, 3, 0}) {
        std::vector<job_result> results(n, job_result{});
        EXPECT_EQ(run_many(descs.data(), results.data(), n, threads), 8) << threads;
        for (int i = 0; i < n; ++i) {
            job_result alone{};
            run_job(&descs[static_cast<size_t>(i)], &alone);
            const job_result& r = results[static_cast<size_t>(i)];
            EXPECT_EQ(r.ok, alone.ok) << i;
            EXPECT_STREQ(r.message, alone.message) << i;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.out),
                                  static_cast<size_t>(r.out_len)),
                      std::string(reinterpret_cast<const char*>(alone.out),
                                  static_cast<size_t>(alone.out_len)))
                << i;
            job_result_free(&alone);
            job_result_free(&results[static_cast<size_t>(i)]);
        }
    }
    // stopped before it starts a job: none runs, each result stays zeroed
    std::vector<job_result> results(n, job_result{});
    job_pool p{};
    ASSERT_EQ(pool_start(&p, descs.data(), results.data(), n, 2), 0);
    pool_stop(&p);
    pool_counts c{};
    while (!pool_wait(&p, 100, &c)) {
    }
    int64_t taken[64];
    const int64_t k = pool_take_finished(&p, taken, 64);
    EXPECT_EQ(k, c.done);
    int64_t started = -1;
    pool_end(&p, &started);
    EXPECT_LE(started, n);
    int64_t ran = 0;
    for (const auto& r : results)
        ran += r.ok || r.message[0];
    EXPECT_EQ(ran, started);
    for (auto& r : results)
        job_result_free(&r);
}
