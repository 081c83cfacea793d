// Page import: references, the closure of what resources reach, resource
// lookup, Form XObjects and the copies of objects, on small documents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "import/import.h"
#include "load_util.h"
#include "reader/attrs.h"
#include "reader/doc.h"
#include "reader/phases.h"
#include "reader/view.h"
#include "testutil.h"

using namespace vellix;
using vt::bytes;
using vt::len;

namespace {

// A document loaded from bytes, released at the end of the test.
struct loaded {
    // Value-initialised because the destructor passes it to doc_free even when loading failed.
    doc d{};
    explicit loaded(const std::string& pdf)
    {
        // The bytes go into a malloc block of their own, since the caller's string may be a
        // temporary. This struct keeps no pointer to the block, so after the call only the loader
        // and the document can release it.
        auto* p = static_cast<uint8_t*>(std::malloc(pdf.size()));
        std::memcpy(p, pdf.data(), pdf.size());
        ok = vt::load_doc_bytes(p, len(pdf), "test.pdf", &d) == 0;
    }
    ~loaded() { doc_free(&d); }
    bool ok = false;
    const obj_entry* obj(int64_t n) const { return doc_find(&d, n); }
};

// A one-page document whose page object (3) has the given dictionary body,
// followed by further objects 4, 5, ...
std::string page_doc(const std::string& page, const std::vector<std::string>& more = {})
{
    // Position decides the object number: catalog 1, page tree 2, page 3. The /Kids entry relies
    // on this order, and more[0] becomes object 4.
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", page};
    objs.insert(objs.end(), more.begin(), more.end());
    return vt::make_pdf(objs);
}

// A renumbering map over the given old numbers, the first one becoming first_new.
struct map_owner {
    renumber_map m{};
    // Feeds the real collector one reference at a time, so the positions in the map follow the
    // order of olds. A number's new value is first_new plus its position: {5, 12} with 42 gives 5
    // -> 42 and 12 -> 43.
    map_owner(const std::vector<int64_t>& olds, int64_t first_new)
    {
        for (int64_t n : olds) {
            std::string t = std::to_string(n) + " 0 R";
            EXPECT_EQ(collect_refs_new(bytes(t), len(t), &m), 0);
        }
        m.first_new = first_new;
    }
    ~map_owner() { renumber_free(&m); }
};

// Objects written into memory, as the writer gathers them.
struct out_owner {
    // The offsets array stays the caller's. It is indexed by new object number, so it needs at
    // least one slot more than the highest number emitted. base counts the bytes that went out
    // before this buffer and is added to each recorded position.
    obj_out o{};
    explicit out_owner(int64_t* offsets, int64_t base = 0)
    {
        o.offsets = offsets;
        o.base = base;
    }
    // A copy would share the buffer, and both destructors would free it.
    out_owner(const out_owner&) = delete;
    out_owner& operator=(const out_owner&) = delete;
    ~out_owner() { buf_free(&o.b); }
};

// Lengths are passed explicitly in both directions, so a NUL inside the text neither ends the
// input nor cuts the result.
std::string remap(const std::string& t, const renumber_map* m)
{
    buf_owner o;
    remap_append(&o.b, bytes(t), len(t), m);
    return std::string(reinterpret_cast<char*>(o.b.data), o.b.len);
}

// Builds the form for the first page as object 1 and returns only what stands between its header
// and endobj lines. The tests pass a null map only for pages that have no resources to renumber.
std::string form_of(const loaded& l, const renumber_map* m, int64_t rotate = 0)
{
    // Works on a copy of the page entry, so that forcing the rotation leaves the loaded document
    // as it was and one document can serve several rotations.
    page_entry pg = l.d.pages.items[0];
    pg.rotate = rotate;
    form_work w{};
    // Slot 1 belongs to the form. It starts at -1, so the 0 checked below shows that the position
    // was really recorded: the buffer was empty and base is 0.
    int64_t offsets[2] = {-1, -1};
    out_owner out(offsets);
    EXPECT_EQ(build_form_xobject(&l.d, l.obj(pg.num), &pg, m, &w, &out.o, 1), 0);
    // Freed before the output is read, so the finished object must hold its own bytes and not
    // point into the working memory.
    form_work_free(&w);
    EXPECT_EQ(offsets[1], 0);
    // the object's bytes without its "1 0 obj" and "endobj" lines
    std::string obj(reinterpret_cast<char*>(out.o.b.data), out.o.b.len);
    const std::string head = "1 0 obj\n", tail = "\nendobj\n";
    EXPECT_EQ(obj.compare(0, head.size(), head), 0);
    // Without this, the header and trailer checks could both pass on a text too short to hold the
    // two side by side.
    EXPECT_GE(obj.size(), head.size() + tail.size());
    EXPECT_EQ(obj.compare(obj.size() - tail.size(), tail.size(), tail), 0);
    return obj.substr(head.size(), obj.size() - head.size() - tail.size());
}

// The resource dictionary that applies to page object num, or "<none>".
std::string resources_of(const loaded& l, int64_t num)
{
    // A span is a pair of offsets into t, with end one past the last byte, so the length is end -
    // pos. A null t means that no dictionary applies.
    span r = page_resources_dict_deep(&l.d, l.obj(num));
    if (!r.t)
        return "<none>";
    return std::string(reinterpret_cast<const char*>(r.t + r.pos), r.end - r.pos);
}

// The content bytes of a form: between "stream\n" and "\nendstream".
std::string content_of(const std::string& form)
{
    // Searches forwards for the start and backwards for the end, so content that itself holds
    // "endstream" is not cut short. The 10 skipped below is the length of ">> stream\n". For an
    // empty stream the end found is exactly s + 10, which gives an empty string.
    size_t s = form.find(">> stream\n");
    size_t e = form.rfind("\nendstream");
    if (s == std::string::npos || e == std::string::npos)
        return "<no stream>";
    return form.substr(s + 10, e - s - 10);
}

}  // namespace

TEST(Refs, Pattern)
{
    struct ref_case {
        std::string text;
        std::vector<int64_t> want;
    };
    // A reference is a number, an optional second number and an R that no letter follows. In "[1.5
    // 2 0 R]" the run 1 stops at the dot, 5 2 is followed by 0 and not R, and 2 0 R matches. In
    // the overlong case the leading digits are refused, and the 0 that follows then reads as a
    // reference without a generation, hence the 0 in the result.
    const ref_case cases[] = {
        {"<< /Font << /F1 5 0 R /F2 6 0 R >> /XObject << /Im1 12 0 R >> >>", {5, 6, 12}},
        {"5 0 R", {5}},
        {"5\n0\tR", {5}},
        {"5 0R", {5}},
        {"5 R", {5}},
        {"5R", {5}},
        {"5 12 R", {5}},
        {"5 0 RG", {}},
        {"5 0 Rx", {}},
        {"5 0 obj", {}},
        {"5 0", {}},                // ends before the R
        {"[1.5 2 0 R]", {2}},
        {"(see 7 0 R)", {7}},       // strings are not recognised
        {"1 2 3 0 R", {3}},         // a failed match retries from the next run
        {"/F12 5 0 R", {5}},
        {"99999999999999999999 0 R 4 0 R", {0, 4}},  // too long: its "0 R" is tried next
        {"", {}},
    };
    for (const auto& c : cases) {
        // Eight slots are more than the longest expected list, so the limit plays no part in these
        // cases.
        int64_t out[8];
        int64_t n = collect_text_refs(bytes(c.text), len(c.text), out, 8);
        EXPECT_EQ(std::vector<int64_t>(out, out + n), c.want) << c.text;
    }
    // With three references and room for two, the result is the count stored, not the count found.
    // A capacity of 0 gives 0.
    std::string t = "/F1 5 0 R /F2 6 0 R /F3 7 0 R";
    int64_t out[2];
    EXPECT_EQ(collect_text_refs(bytes(t), len(t), out, 2), 2);
    EXPECT_EQ(out[1], 6);
    EXPECT_EQ(collect_text_refs(bytes(t), len(t), out, 0), 0);
}

TEST(Refs, RemapRewritesOnlyCollectedNumbers)
{
    map_owner m({5, 12}, 42);  // 5 -> 42, 12 -> 43
    struct remap_case {
        std::string in, want;
    };
    // A match is rewritten as a whole, so odd spacing and a generation of 3 both end up as "42 0
    // R", while numbers not in the map keep their text. Header look-alikes are broken because a
    // reader that scans for objects could take them for real ones. In a literal string the j
    // becomes its octal escape \152, which keeps the string's value. Comments and hex strings have
    // no such escape, so the matching text is dropped. Nested parentheses must be counted: in "(a
    // (b) 5 0 obj)" the string is still open after "(b)".
    const remap_case cases[] = {
        {"<< /Font << /F1 5 0 R >> >>", "<< /Font << /F1 42 0 R >> >>"},
        {"5  3\nR", "42 0 R"},
        {"15 0 R", "15 0 R"},
        {"/F5 7 0 R", "/F5 7 0 R"},
        {"[5 0 R 12 0 R 5R]", "[42 0 R 43 0 R 42 0 R]"},
        {"5 0 RG 12", "5 0 RG 12"},
        {"", ""},
        {std::string("(a\0b) 12 0 R", 12), std::string("(a\0b) 43 0 R", 12)},  // by length
        // text that looks like an object header is never copied as one
        {"<< /Note (copied from 12 0 obj) >>", "<< /Note (copied from 12 0 ob\\152) >>"},
        {"(a (b) 5 0 obj) 5 0 R", "(a (b) 5 0 ob\\152) 42 0 R"},
        {"(a\\) 5 0 obj) 5 0 R", "(a\\) 5 0 ob\\152) 42 0 R"},  // an escaped ')' ends nothing
        {"% from 5 0 obj\n5 0 R", "% from \n42 0 R"},
        {"<35 0 obj> 5 0 R", "<> 42 0 R"},
        {"(5 0 objx) (5 obj)", "(5 0 objx) (5 obj)"},  // no keyword, no generation
        {"(see 5 0 R)", "(see 42 0 R)"},              // references in strings still count
    };
    for (const auto& c : cases)
        EXPECT_EQ(remap(c.in, &m.m), c.want) << c.in;
    // With an empty map each lookup misses, and the text must come through unchanged.
    renumber_map empty{};
    EXPECT_EQ(remap("5 0 R", &empty), "5 0 R");
}

TEST(Collect, SeedsOnceThenBreadthFirstToTheEnd)
{
    // 4 -> 5 -> 6 -> ... -> 20, a chain longer than any fixed number of passes;
    // 21 is a stream whose data (not its dictionary) names 4; 22 names 23 and 4.
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R >>"};
    // Object 20 names 99, which does not exist, so the chain ends in a dangling reference.
    for (int n = 4; n <= 20; ++n)
        objs.push_back("<< /Next " + std::to_string(n + 1 > 20 ? 99 : n + 1) + " 0 R >>");
    // Number 3 is named only in the stream's data, so its absence from the result shows that the
    // data is not searched.
    objs.push_back(vt::stream_obj("/X 22 0 R", "4 0 R 3 0 R"));
    objs.push_back("[23 0 R 4 0 R]");
    objs.push_back("(leaf)");
    loaded l(vt::make_pdf(objs));
    ASSERT_TRUE(l.ok);
    renumber_map m{};
    // Seeds 21, 4 and 0 enter in that order, and the second 21 adds nothing. 0 takes a position
    // although no such object exists.
    std::string seeds = "<< /A 21 0 R /B 4 0 R /C 21 0 R /D 0 0 R >>";
    ASSERT_EQ(collect_refs_new(bytes(seeds), len(seeds), &m), 0);
    ASSERT_EQ(collect_resources(&l.d, &m), 0);
    std::vector<int64_t> got(m.old_nums.items, m.old_nums.items + m.old_nums.count);
    // The list serves as the queue while it grows. Scanning 21 adds 22, 4 adds 5, 0 adds nothing,
    // 22 adds 23 but not 4 again, 5 adds 6, and from there the chain adds one number per step.
    std::vector<int64_t> want = {21, 4, 0, 22, 5, 23};
    for (int n = 6; n <= 20; ++n)
        want.push_back(n);
    want.push_back(99);  // named but missing: kept, never scanned
    EXPECT_EQ(got, want);
    // The position in the list fixes the new number, so a change in scan order would renumber the
    // output.
    for (size_t k = 0; k < want.size(); ++k)
        EXPECT_EQ(renumber_get(&m, want[k]), static_cast<int64_t>(k));  // first_new is 0 here
    EXPECT_EQ(renumber_get(&m, 3), -1);
    renumber_free(&m);
}

TEST(Collect, ManyNumbersKeepTheirFirstPosition)
{
    renumber_map m{};
    std::string t;
    // Each n is followed by (n + 1) / 2, which is never larger than n and so has already been
    // seen: 7 is followed by 4. The repeats must neither add entries nor move old ones, so number
    // k + 1 stays at position k.
    for (int n = 1; n <= 5000; ++n)
        t += std::to_string(n) + " 0 R " + std::to_string((n + 1) / 2) + " 0 R ";
    ASSERT_EQ(collect_refs_new(bytes(t), len(t), &m), 0);
    ASSERT_EQ(m.old_nums.count, 5000);
    for (int64_t k = 0; k < 5000; ++k) {
        ASSERT_EQ(m.old_nums.items[k], k + 1);
        ASSERT_EQ(renumber_get(&m, k + 1), k);
    }
    renumber_free(&m);
}

TEST(Resources, LookupRules)
{
    struct res_case {
        const char* what;
        std::string page;
        std::vector<std::string> more;
        const char* want;  // null: none
    };
    // The page's own /Resources is tried first, directly or through a reference, and the /Parent
    // chain only when that gives no usable dictionary. In "/Font <ab>>>" the first > ends the hex
    // string, so by tokens the dictionary closes one character later than at the first >> pair.
    // Where the two readings differ, the parent's dictionary is used. The loop case has object 4
    // as its own parent, so the walk needs a bound to end at all.
    const res_case cases[] = {
        {"inline", "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> >>", {},
         "<< /Font << /F1 5 0 R >> >>"},
        {"by reference", "<< /Type /Page /Resources 4 0 R >>",
         {"<< /XObject << /Im0 7 0 R >> >>"}, "<< /XObject << /Im0 7 0 R >> >>"},
        {"missing reference, no parent", "<< /Type /Page /Resources 9 0 R >>", {}, nullptr},
        {"a name is no dictionary", "<< /Type /Page /Resources /R >>", {}, nullptr},
        {"key with a longer name", "<< /Type /Page /ResourcesX << /A 1 0 R >> >>", {}, nullptr},
        {"nested key is not the page's",
         "<< /Type /Page /Annots [<< /Resources << /Bad 1 0 R >> >>] /Resources << /Good 4 0 R >> >>",
         {}, "<< /Good 4 0 R >>"},
        {"from the parent", "<< /Type /Page /Parent 4 0 R >>",
         {"<< /Type /Pages /Kids [3 0 R] /Resources << /P 1 0 R >> >>"}, "<< /P 1 0 R >>"},
        {"unusable own value falls back to the parent",
         "<< /Type /Page /Parent 4 0 R /Resources 9 0 R >>",
         {"<< /Type /Pages /Resources << /P 1 0 R >> >>"}, "<< /P 1 0 R >>"},
        {"an object header inside makes the own dictionary unusable",
         "<< /Type /Page /Parent 4 0 R /Resources << /Font 5 0 R\n9 0 obj >> >>",
         {"<< /Type /Pages /Resources << /P 1 0 R >> >>"}, "<< /P 1 0 R >>"},
        {"and so does one that PDF tokens close elsewhere",
         "<< /Type /Page /Parent 4 0 R /Resources << /Font <ab>>> >>",
         {"<< /Type /Pages /Resources << /P 1 0 R >> >>"}, "<< /P 1 0 R >>"},
        {"a header in a string is no damage",
         "<< /Type /Page /Resources << /Font 5 0 R /Note (from 9 0 obj) >> >>", {},
         "<< /Font 5 0 R /Note (from 9 0 obj) >>"},
        {"nor in a referenced dictionary's comment", "<< /Type /Page /Resources 4 0 R >>",
         {"<< /Font 5 0 R % 9 0 obj\n>>"}, "<< /Font 5 0 R % 9 0 obj\n>>"},
        {"a bare number names the parent", "<< /Type /Page /Parent 4 >>",
         {"<< /Type /Pages /Resources << /P 1 0 R >> >>"}, "<< /P 1 0 R >>"},
        {"a parent named in a string is none", "<< /Type /Page /T (/Parent 4 0 R) >>",
         {"<< /Type /Pages /Resources << /P 1 0 R >> >>"}, nullptr},
        {"parent 0", "<< /Type /Page /Parent 0 0 R >>", {}, nullptr},
        {"parent missing", "<< /Type /Page /Parent 9 0 R >>", {}, nullptr},
        {"parent loop", "<< /Type /Page /Parent 4 0 R >>", {"<< /Type /Pages /Parent 4 0 R >>"},
         nullptr},
    };
    for (const auto& c : cases) {
        loaded l(page_doc(c.page, c.more));
        ASSERT_TRUE(l.ok) << c.what;
        // A null want is compared as the same marker that resources_of returns when nothing
        // applies.
        EXPECT_EQ(resources_of(l, 3), c.want ? c.want : "<none>") << c.what;
    }
}

TEST(Resources, JunkBeforeTheHeaderIsNotThePage)
{
    // text between the previous endobj and this object's header
    std::string pdf = page_doc("<< /Type /Page >>");
    size_t at = pdf.find("3 0 obj");
    // The insertion moves everything from object 3 on by 31 bytes, and no position recorded in the
    // file is adjusted. The lookup has to start at the object's own header, or the /Resources in
    // this comment would be taken for the page's.
    pdf.insert(at, "% /Resources << /Junk 1 0 R >>\n");
    loaded l(pdf);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(resources_of(l, 3), "<none>");
}

TEST(Resources, ParentChainBudget)
{
    // page 3 -> 4 -> 5 -> ...; only the last node has /Resources
    for (int ancestors : {32, 33}) {
        std::vector<std::string> more;
        for (int k = 1; k <= ancestors; ++k) {
            int num = 3 + k;
            more.push_back(k == ancestors ? "<< /Type /Pages /Resources << /Top 1 0 R >> >>"
                                          : "<< /Type /Pages /Parent " + std::to_string(num + 1) +
                                                " 0 R >>");
        }
        loaded l(page_doc("<< /Type /Page /Parent 4 0 R >>", more));
        ASSERT_TRUE(l.ok);
        EXPECT_EQ(resources_of(l, 3), ancestors == 32 ? "<< /Top 1 0 R >>" : "<none>");
    }
}

TEST(Resources, ObjectStreamDictionaries)
{
    // page 3 and its resources 4 both live in object stream 5
    std::string objstm = vt::objstm_body(
        {{3, "<< /Type /Page /Parent 2 0 R /Resources 4 0 R >>"}, {4, "  << /Font << /F 6 0 R >> >>"}},
        true);
    std::string pdf = vt::make_pdf_objs({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                         {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                         {5, objstm}},
                                        "/Root 1 0 R");
    loaded l(pdf);
    ASSERT_TRUE(l.ok);
    // Makes sure the page really came from the object stream; otherwise the check below would
    // exercise the ordinary path.
    ASSERT_TRUE(l.obj(3) && l.obj(3)->in_objstm);
    EXPECT_EQ(resources_of(l, 3), "<< /Font << /F 6 0 R >> >>");
}

TEST(Form, HeaderByRotation)
{
    struct hdr_case {
        int64_t rotate;
        const char* want;
    };
    // The offsets in the matrix come from the box's upper corner, not from its width or height. At
    // 90 degrees a point (x, y) goes to (y, 110 - x), so the right edge x = 110 lands on 0 and the
    // left edge x = 10 on 100. At 180 it goes to (110 - x, 220 - y), and at 270 to (220 - y, x).
    // An angle that is no quarter turn, such as 45, is treated like 0 and gets no /Matrix.
    const hdr_case cases[] = {
        {0, "<< /Type /XObject /Subtype /Form /BBox [10 20 110 220] /Length 0 >> stream\n"},
        {45, "<< /Type /XObject /Subtype /Form /BBox [10 20 110 220] /Length 0 >> stream\n"},
        {90, "<< /Type /XObject /Subtype /Form /BBox [10 20 110 220] /Matrix [0 -1 1 0 0 110] "
             "/Length 0 >> stream\n"},
        {180, "<< /Type /XObject /Subtype /Form /BBox [10 20 110 220] /Matrix [-1 0 0 -1 110 "
              "220] /Length 0 >> stream\n"},
        {270, "<< /Type /XObject /Subtype /Form /BBox [10 20 110 220] /Matrix [0 1 -1 0 220 0] "
              "/Length 0 >> stream\n"},
    };
    loaded l(page_doc("<< /Type /Page /Parent 2 0 R /MediaBox [10 20 110 220] >>"));
    ASSERT_TRUE(l.ok);
    for (const auto& c : cases)
        EXPECT_EQ(form_of(l, nullptr, c.rotate), std::string(c.want) + "\nendstream") << c.rotate;

    // Whole numbers are written bare and others with four decimals, so 0.5 becomes 0.5000 while
    // 792 stays as it is.
    loaded f(page_doc("<< /Type /Page /MediaBox [0.5 0 595.2756 792] >>"));
    ASSERT_TRUE(f.ok);
    EXPECT_NE(form_of(f, nullptr).find("/BBox [0.5000 0 595.2756 792]"), std::string::npos);
}

TEST(Form, ContentAndResources)
{
    const std::string flate_q = vt::stream_obj("/Filter /FlateDecode", vt::deflate_bytes("1 0 0 1 0 0 cm Q"));
    // The decoded size cannot be guessed from a small multiple of the compressed size, so the
    // output has to grow until all 300000 bytes are there.
    const std::string big(300000, ' ');  // compresses far beyond 20:1
    const std::string flate_big = vt::stream_obj("/Filter /FlateDecode", vt::deflate_bytes(big));
    struct content_case {
        const char* what;
        std::string page;
        std::vector<std::string> more;  // objects 4, 5, ...
        std::string want;
    };
    // The pieces of an array are decoded and joined, with a line feed only between pieces that
    // gave bytes. An empty stream, a missing object, a non-stream or bad flate data therefore
    // leaves no stray separator: [9 0 R 4 0 R 5 0 R] gives just "Q". The line feed matters because
    // tokens at the end of one stream and the start of the next would otherwise run together. An
    // inline stream whose /Length reaches past its object gives nothing.
    const content_case cases[] = {
        {"no /Contents", "<< /Type /Page >>", {}, ""},
        {"one raw stream", "<< /Type /Page /Contents 4 0 R >>", {vt::stream_obj("", "0 g")}, "0 g"},
        {"one flate stream", "<< /Type /Page /Contents 4 0 R >>", {flate_q}, "1 0 0 1 0 0 cm Q"},
        {"array joined with a line feed", "<< /Type /Page /Contents [4 0 R 5 0 R 6 0 R] >>",
         {vt::stream_obj("", "q 1 0 0 1 0 0 cm"), vt::stream_obj("", ""), flate_q},
         "q 1 0 0 1 0 0 cm\n1 0 0 1 0 0 cm Q"},
        {"array without generations", "<< /Type /Page /Contents [4 R 5] >>",
         {vt::stream_obj("", "Q"), vt::stream_obj("", "q")}, "Q\nq"},
        {"array element missing or no stream", "<< /Type /Page /Contents [9 0 R 4 0 R 5 0 R] >>",
         {vt::stream_obj("", "Q"), "(text)"}, "Q"},
        {"reference to an array", "<< /Type /Page /Contents 4 0 R >>",
         {"[5 0 R 6 0 R]", vt::stream_obj("", "Q"), vt::stream_obj("", "q")}, "Q\nq"},
        {"reference to a dictionary", "<< /Type /Page /Contents 4 0 R >>", {"<< /A 1 >>"}, ""},
        {"inflates past 20:1", "<< /Type /Page /Contents 4 0 R >>", {flate_big}, big},
        {"bad flate contributes nothing", "<< /Type /Page /Contents [4 0 R 5 0 R] >>",
         {vt::stream_obj("/Filter /FlateDecode", "garbage!"), vt::stream_obj("", "q")}, "q"},
        {"a stream without /Length: its extent from endstream",
         "<< /Type /Page /Contents 4 0 R >>", {"<< /Qength 44 >>\nstream\n0 0 m 5 5 l S\nendstream"},
         "0 0 m 5 5 l S"},
        {"a stream whose endstream is missing: its /Length", "<< /Type /Page /Contents 4 0 R >>",
         {"<< /Length 3 >>\nstream\n0 g\n", vt::stream_obj("", "q")}, "0 g"},
        {"inline stream", "<< /Type /Page /Contents << /Length 5 >> stream\r\nhello\nendstream >>",
         {}, "hello"},
        {"a bare number", "<< /Type /Page /Contents 4 >>", {vt::stream_obj("", "q")}, "q"},
        {"inline stream, its /Length by reference",
         "<< /Type /Page /Contents << /Length 4 0 R >> stream\r\nhello\nendstream >>", {"5"},
         "hello"},
        {"inline stream past its window", "<< /Type /Page /Contents << /Length 500 >> stream\nhello >>",
         {}, ""},
        {"annotation text before the page's key",
         "<< /Type /Page /Annots [<< /Contents (note) >>] /Contents 4 0 R >>",
         {vt::stream_obj("", "0 g")}, "0 g"},
    };
    for (const auto& c : cases) {
        loaded l(page_doc(c.page, c.more));
        ASSERT_TRUE(l.ok) << c.what;
        std::string form = form_of(l, nullptr);
        EXPECT_EQ(content_of(form), c.want) << c.what;
        // The form carries decoded content, so /Length must count the decoded bytes. The space
        // after the number keeps a wanted 3 from matching 30.
        EXPECT_NE(form.find("/Length " + std::to_string(c.want.size()) + " "), std::string::npos)
            << c.what;
    }

    // Puts all parts together to fix the order of the keys: /Matrix before /Length and the
    // renumbered /Resources last. The box's right edge, 612, becomes the matrix offset.
    loaded l(page_doc("<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << /F1 12 0 R >> >> >>"));
    ASSERT_TRUE(l.ok);
    map_owner m({12}, 57);
    EXPECT_EQ(form_of(l, &m.m, 90),
              "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Matrix [0 -1 1 0 0 612] "
              "/Length 0 /Resources << /Font << /F1 57 0 R >> >> >> stream\n\nendstream");
}

TEST(Emit, CopiesUnderNewNumbers)
{
    // The explicit size of 8 keeps the bytes after the NUL, which a plain C string would lose.
    const std::string img_data("\xff\xd8\x00\x01jpeg", 8);
    std::string pdf = vt::make_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page >>",
        "<< /Type /Font /FontDescriptor 5 0 R >>",                // 4
        "<< /Subtype /Image /Length 6 0 R /Filter /DCTDecode >> stream\r\n" + img_data +
            "\nendstream",                                         // 5
        "8 ",                                                       // 6: the length
        "",                                                         // 7: empty body
        std::string("(a\0b) 4 0 R", 11),                            // 8: a NUL inside
        "<< /Length 99 >> stream\nabc\nendstream",                  // 9: wrong length
        "<< /Length [99] /F 4 0 R >> stream\nabc\nendstream",       // 10: wrong, in an array
        "<< /Length 12 0 R >> stream\nabc\nendstream",              // 11: wrong, by reference
        "100",                                                      // 12
    });
    loaded l(pdf);
    ASSERT_TRUE(l.ok);
    // The length objects 6 and 12 are mapped too, yet 42 and 43 must not appear in the output: a
    // stream's /Length is written as a direct number.
    map_owner m({4, 5, 6, 12}, 40);  // 4 -> 40, 5 -> 41, 6 -> 42, 12 -> 43
    struct emit_case {
        int64_t old_num;
        std::string want;
    };
    // Stream data is measured, and the count replaces the whole /Length value, be it a number, an
    // array or a reference. Object 10 shows that the rest of the dictionary is still renumbered
    // after such a replacement: [99] becomes 3 and /F goes from 4 to 40. Bodies that are not
    // streams end in two line feeds, their own and the one written before endobj. An empty body is
    // written as "<< >>", so the new number still has an object behind it.
    const emit_case cases[] = {
        {4, "50 0 obj\n<< /Type /Font /FontDescriptor 41 0 R >>\n\nendobj\n"},
        {5, "50 0 obj\n<< /Subtype /Image /Length 8 /Filter /DCTDecode >>\nstream\n" + img_data +
                "\nendstream\nendobj\n"},  // an indirect length, right or not, becomes the number
        {6, "50 0 obj\n8 \n\nendobj\n"},  // the body keeps what stood before endobj
        {7, "50 0 obj\n<< >>\nendobj\n"},
        {8, std::string("50 0 obj\n(a\0b) 40 0 R\n\nendobj\n", 30)},
        {9, "50 0 obj\n<< /Length 3 >>\nstream\nabc\nendstream\nendobj\n"},
        {10, "50 0 obj\n<< /Length 3 /F 40 0 R >>\nstream\nabc\nendstream\nendobj\n"},
        {11, "50 0 obj\n<< /Length 3 >>\nstream\nabc\nendstream\nendobj\n"},
    };
    // One scratch buffer serves all the calls, so anything left over from an earlier object would
    // show up in a later result.
    buf_owner scratch;
    for (const auto& c : cases) {
        // 1000 bytes went to the file before, 2 are gathered
        int64_t offsets[64];
        for (auto& o : offsets)
            o = -1;
        out_owner out(offsets, 1000);
        // Bytes already gathered must stay in front. The object then starts at 1000 + 2 = 1002,
        // and the comparison skips these two bytes.
        buf_str(&out.o.b, "xx");
        emit_resource_obj(&l.d, c.old_num, 50, &m.m, &out.o, &scratch.b);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.o.b.data) + 2, out.o.b.len - 2), c.want)
            << c.old_num;
        EXPECT_EQ(offsets[50], 1002) << c.old_num;
    }
    int64_t offsets[64];
    // Object 77 does not exist. Nothing may be written for it, and the slot must keep this marker
    // instead of pointing at an object that is not there.
    offsets[50] = -7;
    out_owner out(offsets);
    emit_resource_obj(&l.d, 77, 50, &m.m, &out.o, &scratch.b);
    EXPECT_EQ(out.o.b.len, 0u);
    EXPECT_EQ(offsets[50], -7);
}

TEST(Emit, ObjectStreamTextKeepsItsSpaces)
{
    // Text from an object stream is copied with its outer spaces, unlike the resource lookup,
    // whose span starts at "<<". It has no line feed of its own, so only the one written before
    // endobj appears.
    std::string objstm = vt::objstm_body({{4, " << /A 1 >> "}}, false);
    loaded l(vt::make_pdf_objs({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                {3, "<< /Type /Page >>"},
                                {5, objstm}},
                               "/Root 1 0 R"));
    ASSERT_TRUE(l.ok);
    buf_owner scratch;
    // The object becomes number 6, so the array has to reach at least index 6.
    int64_t offsets[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    out_owner out(offsets);
    renumber_map none{};
    emit_resource_obj(&l.d, 4, 6, &none, &out.o, &scratch.b);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.o.b.data), out.o.b.len),
              "6 0 obj\n << /A 1 >> \nendobj\n");
}
