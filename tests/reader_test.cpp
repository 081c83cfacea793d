// The reading phases of the document reader, each with small generated
// fixtures: loading and its messages, trailers, object discovery, stream
// extents, pruning, object streams, table finalisation, the catalog, the page
// tree walk and the page attributes; Flate decoding; truncated input.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "decode/decode.h"
#include "load_util.h"
#include "job/job.h"
#include "reader/attrs.h"
#include "reader/doc.h"
#include "reader/phases.h"
#include "reader/view.h"
#include "testutil.h"

using namespace vellix;
using vt::bytes;
using vt::len;

namespace {

// The three bytes are the UTF-8 form of U+2014. Written as escapes, they do not depend on the
// encoding in which the compiler reads the source, and the expected messages below are compared
// with the reader's messages byte for byte, so a plain hyphen would not match.
const char* const em_dash = "\xE2\x80\x94";

// Seconds taken by f.
template <class F>
double seconds(F f)
{
    // The steady clock cannot be set back, so an adjustment of the system time during a run cannot
    // make a duration negative or too long. What is measured is elapsed time, not processor time,
    // so the limits that the tests set on it have to leave room for a busy machine.
    auto a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// A malloc'd copy of text, exactly as long, so that a read past the end is
// caught by the sanitizers.
uint8_t* heap_copy(const std::string& text)
{
    // An empty text still asks for one byte, because malloc(0) may return null and a document
    // without data could then not be told from a failed allocation. The true length is passed on
    // separately, as 0, so the spare byte does not count as content.
    size_t n = text.empty() ? 1 : text.size();
    if (n > static_cast<size_t>(PTRDIFF_MAX))
        std::abort();
    uint8_t* p = static_cast<uint8_t*>(std::malloc(n));
    if (!text.empty())
        std::memcpy(p, text.data(), text.size());
    // The buffer passes to the doc that receives it: raw_doc stores it in d.data, which doc_free
    // releases, and loaded hands it to the loader and keeps no pointer of its own. That is why it
    // comes from malloc and not from new or a std::string.
    return p;
}

// A document over bytes in memory, for running the reading phases one by one.
struct raw_doc {
    // Value initialisation clears the whole record. The phases append to its tables and doc_free
    // walks them, so they have to start out as null pointers and zero counts.
    doc d{};
    explicit raw_doc(const std::string& text)
    {
        d.data = heap_copy(text);
        d.len = len(text);
        // -1 stands for "no root known", which is also what the trailer tests expect when no
        // usable /Root is found. The 0 left by the initialiser would look like a value that
        // read_trailer had set.
        d.root_num = -1;
    }
    // Releases the copied text together with whatever the phases have attached to the record, such
    // as the object table and the arena blocks, so a test can stop after any phase without
    // cleaning up.
    ~raw_doc() { doc_free(&d); }
    // A copy would share the same pointers, and the two destructors would free them twice.
    raw_doc(const raw_doc&) = delete;
    raw_doc& operator=(const raw_doc&) = delete;
};

// A whole load of text; err holds the message of a failed load.
struct loaded {
    doc d{};
    int rc;
    std::string err;
    // recover: 1 loads with load_recover_pages
    explicit loaded(const std::string& text, const char* name = "mem.pdf", int32_t recover = 0)
    {
        // g_err is a global buffer that outlives a test. Clearing it first means that a load which
        // fails without writing a message shows up as an empty err, not as the message of some
        // earlier failure.
        g_err[0] = 0;
        if (recover) {
            // The recovering load calls the loader directly, which reports a failure in a status
            // record; note_load_failure then turns that record into text in g_err. Both branches
            // therefore end with the message in the same place.
            load_status st{};
            rc = doc_load_bytes(heap_copy(text), len(text), &d, &st,
                                recover ? load_recover_pages : 0);
            if (rc != 0)
                vt::note_load_failure(st, name);
        } else {
            rc = vt::load_doc_bytes(heap_copy(text), len(text), name, &d);
        }
        // The message is copied at once, since the next load reuses g_err. After a successful load
        // err is empty whatever the buffer holds.
        err = rc == 0 ? "" : g_err;
    }
    // This also runs after a failed load. The loader leaves an emptied record behind in that case,
    // and doc_free accepts one.
    ~loaded() { doc_free(&d); }
    loaded(const loaded&) = delete;
    loaded& operator=(const loaded&) = delete;
};

std::string fmt_num(double v)
{
    // "%g" drops trailing zeros and keeps six significant digits, so 612.0 becomes "612" and 300.5
    // stays "300.5". That is enough for the boxes in these fixtures, and 64 bytes hold the longest
    // result of this format.
    char b[64];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// The page list as text, one "num<parent> r<rotate> [x y w h]" per page.
std::string pages_str(const doc& d)
{
    // The box is printed as origin and size, not as two corners: a /MediaBox of [5 5 50 60]
    // appears as [5 5 45 55]. A page without a parent node shows "<-1>", and a document without
    // pages gives an empty string. The rotation shown is the one handed down by the tree, which
    // can differ from a /Rotate written in the page itself.
    std::string s;
    for (int32_t i = 0; i < d.pages.count; ++i) {
        const page_entry& p = d.pages.items[i];
        if (i)
            s += "; ";
        s += std::to_string(p.num) + "<" + std::to_string(p.parent_num) + "> r" +
             std::to_string(p.inherited_rotate) + " [" + fmt_num(p.box_x) + " " +
             fmt_num(p.box_y) + " " + fmt_num(p.box_w) + " " + fmt_num(p.box_h) + "]";
    }
    return s;
}

// The object table as text: "num" for each entry, in table order.
std::string nums_str(const objvec& v)
{
    std::string s;
    for (int32_t i = 0; i < v.count; ++i)
        s += (i ? " " : "") + std::to_string(v.items[i].num);
    return s;
}

// A plain scan for the first match, which needs no index and so works right after
// discover_objects. The pointer leads into the table's array and is good only until the table
// grows or is pruned.
const obj_entry* find_entry(const objvec& v, int64_t num)
{
    for (int32_t i = 0; i < v.count; ++i)
        if (v.items[i].num == num)
            return &v.items[i];
    return nullptr;
}

// The text of an object-stream entry.
std::string objstm_text(const obj_entry& e)
{
    // The text has no terminating zero, so the stored length decides. Use this only on entries
    // with in_objstm set; an object read directly from the file has a null objstm_data.
    return std::string(reinterpret_cast<const char*>(e.objstm_data),
                       static_cast<size_t>(e.objstm_len));
}

// A document whose catalog is 1 and page tree root 2, with further objects.
std::string tree_pdf(const std::string& root_body,
                     const std::vector<std::pair<int64_t, std::string>>& more)
{
    // The objects are written in list order: catalog, tree root, then the further ones as given.
    // Tests rely on that, both where the pages are recovered in file order and where a number is
    // defined twice. With an empty list, a kid named in the root body refers to an object that
    // does not exist.
    std::vector<std::pair<int64_t, std::string>> objs = {
        {1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, root_body}};
    objs.insert(objs.end(), more.begin(), more.end());
    return vt::make_pdf_objs(objs, "/Root 1 0 R");
}

// The number in the message is that of the tree's root, the target of the catalog's /Pages, and
// not that of the node that broke the walk. A bad kid three levels down is still reported with the
// root's number.
std::string general_tree_message(int64_t root)
{
    return "could not resolve the page tree (obj " + std::to_string(root) +
           " is not a /Pages or /Page object, or tree is broken)";
}

}  // namespace

// ---------------------------------------------------------------- loading

TEST(ReaderLoad, FileMessages)
{
    vt::temp_dir t;
    // The same record serves for the failing loads in turn, so each of them also has to leave it
    // fit for the next one. g_err is read right after each call because the following call
    // overwrites it.
    doc d{};
    EXPECT_EQ(vt::load_doc(nullptr, &d), -1);
    EXPECT_STREQ(g_err, "NULL path argument");
    EXPECT_EQ(d.data, nullptr);
    // A failed load leaves root_num at -1, "none known", whereas doc_free sets it to 0, as the
    // next test shows.
    EXPECT_EQ(d.root_num, -1);

    // The path lies in a fresh temporary directory and no file is created there, so opening it
    // fails whatever else the machine holds.
    std::string missing = t.file("missing.pdf");
    EXPECT_EQ(vt::load_doc(missing.c_str(), &d), -1);
    EXPECT_EQ(std::string(g_err), "cannot open " + missing);
    EXPECT_EQ(d.data, nullptr);

    std::string empty = t.file("empty.pdf");
    // The file exists but has no bytes. That is reported as an empty input and not as a file that
    // cannot be opened, so the two causes can be told apart.
    vt::write_file(empty, "");
    EXPECT_EQ(vt::load_doc(empty.c_str(), &d), -1);
    EXPECT_EQ(std::string(g_err), "empty input file: " + empty);
    EXPECT_EQ(d.data, nullptr);

    // a directory opens, but its bytes cannot be read; on ext4 it claims a
    // size of LONG_MAX, which must not be allocated
    EXPECT_EQ(vt::load_doc(t.path.c_str(), &d), -1);
    // Two messages are accepted because file systems differ: one may report a size for the
    // directory and then refuse the read, another may report no size at all. The text is copied so
    // that a mismatch can print it.
    std::string e = g_err;
    EXPECT_TRUE(e == "read error on " + t.path || e == "empty input file: " + t.path) << e;
    EXPECT_EQ(d.data, nullptr);
    doc_free(&d);  // harmless after a failure
    doc_free(&d);
}

// Loads a sound three-object file from disk, checks the tables it yields, then checks that
// releasing it leaves an empty record. The chain is catalog 1, page tree 2, page 3, so the page
// list should name object 3 with parent 2.
TEST(ReaderLoad, GoodFileAndRelease)
{
    vt::temp_dir t;
    std::string p = t.file("one.pdf");
    std::string text = vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] >>",
                                     "<< /Type /Page /MediaBox [0 0 200 100] >>"});
    vt::write_file(p, text);
    doc d{};
    ASSERT_EQ(vt::load_doc(p.c_str(), &d), 0) << g_err;
    EXPECT_EQ(d.len, len(text));
    // The bytes are held unchanged. Positions in the object table are offsets into this buffer, so
    // any conversion on reading would shift them.
    EXPECT_EQ(std::memcmp(d.data, text.data(), text.size()), 0);
    EXPECT_EQ(d.root_num, 1);
    EXPECT_EQ(d.max_num, 3);
    EXPECT_EQ(nums_str(d.objs), "1 2 3");
    EXPECT_EQ(pages_str(d), "3<2> r0 [0 0 200 100]");
    // The entry keeps two rotations: inherited_rotate, filled by the tree walk, and rotate, which
    // is still 0 when a load ends.
    EXPECT_EQ(d.pages.items[0].rotate, 0);
    doc_free(&d);
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.objs.items, nullptr);
    EXPECT_EQ(d.pages.count, 0);
    // Release resets the whole record, counts and numbers included, not just the pointers. That is
    // what makes the second doc_free below harmless: it finds nothing left to free.
    EXPECT_EQ(d.root_num, 0);
    doc_free(&d);

    // two records loaded side by side
    doc a{}, b{};
    ASSERT_EQ(vt::load_doc(p.c_str(), &a), 0);
    ASSERT_EQ(vt::load_doc(p.c_str(), &b), 0);
    // Two loads of one path must not share a buffer. If they did, freeing the first document would
    // take the text away from the second and the second release would free it again.
    EXPECT_NE(a.data, b.data);
    doc_free(&a);
    doc_free(&b);
}

// The cases stop the load at successive stages: no objects, encryption, a catalog without /Pages,
// then three kinds of broken page tree. The later the stop, the more tables have been built, and
// whatever was built must be gone when the load returns.
TEST(ReaderLoad, FailuresLeaveNothingOwned)
{
    struct fail_case {
        std::string text;
        std::string want;
    };
    // The second text has an object header but no "endobj", and so counts as having no objects at
    // all. The fifth and sixth differ in one kid: an empty /Kids means a document without pages,
    // while a reference to the absent object 3 means a broken tree.
    const fail_case cases[] = {
        {"just some text", std::string("no PDF objects found ") + em_dash + " not a PDF: mem.pdf"},
        {"%PDF-1.4\n1 0 obj << /A 1 >>\n", std::string("no PDF objects found ") + em_dash +
                                                " not a PDF: mem.pdf"},  // no endobj
        {vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] >>",
                       "<< /Type /Page >>", "<< /Filter /Standard >>"},
                      1, " /Encrypt 4 0 R"),
         "encrypted PDFs are not supported: mem.pdf"},
        {vt::make_pdf({"<< /Type /Catalog >>"}), "catalog (obj 1) has no /Pages reference"},
        {tree_pdf("<< /Type /Pages /Kids [] >>", {}), "document has no pages"},
        {tree_pdf("<< /Type /Pages /Kids [3 0 R] >>", {}), general_tree_message(2)},
        {tree_pdf("<< /Type /Pages /Kids [<< /Type /Page >>] >>", {}),
         std::string("page tree uses inline page dictionaries in /Kids ") + em_dash +
             " pages must be indirect objects"},
    };
    for (const auto& c : cases) {
        loaded l(c.text);
        EXPECT_EQ(l.rc, -1) << c.want;
        EXPECT_EQ(l.err, c.want);
        EXPECT_EQ(l.d.data, nullptr) << c.want;
        EXPECT_EQ(l.d.objs.items, nullptr) << c.want;
        EXPECT_EQ(l.d.pages.items, nullptr) << c.want;
        // The arena and the index are filled at different stages from the object table, so each
        // pointer is checked by itself. One missed in the clean-up of a late failure would show
        // here.
        EXPECT_EQ(l.d.arena.blocks, nullptr) << c.want;
        EXPECT_EQ(l.d.index.keys, nullptr) << c.want;
    }
}

// Pins the growth steps of the three growing lists. Capacity starts at 128 for objects, 64 for
// pages and 4 for arena blocks, and doubles when a push finds the list full.
TEST(ReaderLoad, ListGrowth)
{
    objvec v{};
    obj_entry e{};
    for (int i = 1; i <= 129; ++i) {
        // One record is reused for all the pushes, so the list has to hold copies. If it kept the
        // address, the check after the loop would find 129 in every slot.
        e.num = i;
        ASSERT_EQ(objvec_push(&v, &e), 0);
        // The first push allocates 128 slots at once, and the 128th still fits. It is the 129th,
        // checked after the loop, that raises the capacity to 256.
        if (i == 1 || i == 128) {
            EXPECT_EQ(v.cap, 128);
        }
    }
    EXPECT_EQ(v.cap, 256);
    // Growing moves the array, so the earlier entries are read back to show that they came along,
    // in order.
    for (int i = 0; i < 129; ++i)
        ASSERT_EQ(v.items[i].num, i + 1);
    // The list stands alone here, outside a doc, so its array is freed by hand.
    std::free(v.items);

    pagevec pv{};
    page_entry pg{};
    for (int i = 1; i <= 65; ++i) {
        pg.num = i;
        ASSERT_EQ(pagevec_push(&pv, &pg), 0);
        if (i == 64) {
            EXPECT_EQ(pv.cap, 64);
        }
    }
    // The 65th page is the first one beyond the starting capacity of 64. It sits at index 64 and
    // must have survived the move to 128 slots.
    EXPECT_EQ(pv.cap, 128);
    EXPECT_EQ(pv.items[64].num, 65);
    std::free(pv.items);

    doc d{};
    for (int i = 0; i < 5; ++i) {
        uint8_t* p = static_cast<uint8_t*>(arena_alloc(&d.arena, 10));
        ASSERT_NE(p, nullptr);
        // Writing the full ten bytes touches the whole block, so a block handed out too small
        // would be noticed under a memory checker.
        std::memset(p, i, 10);
        if (i == 3) {
            EXPECT_EQ(d.arena.cap, 4);
        }
    }
    // Each request here counts as one block, however small. The fourth fills the starting capacity
    // of 4, and the fifth doubles it to 8.
    EXPECT_EQ(d.arena.count, 5);
    EXPECT_EQ(d.arena.cap, 8);
    doc_free(&d);  // releases the blocks
}

// ---------------------------------------------------------------- index

TEST(ReaderIndex, SameAnswersAsALinearFirstMatch)
{
    // A dense table (numbers up to 1500, each several times) and a sparse
    // one (some numbers far beyond the count) take the two kinds of index.
    for (bool sparse : {false, true}) {
        objvec v{};
        // A fixed seed and unsigned arithmetic, which wraps by definition, give the same table on
        // every run and platform, so a failure can be repeated.
        uint32_t r = 7;
        for (int i = 0; i < 5000; ++i) {
            r = r * 1664525u + 1013904223u;
            obj_entry e{};
            // The shift drops the low eight bits, which repeat quickly in a generator of this
            // kind. The result lies between 1 and 1500, and 5000 entries over 1500 numbers
            // guarantee many duplicates, which the first-match rule needs in order to be tested.
            e.num = (r >> 8) % 1500 + 1;
            // In the sparse table, every 97th entry moves to one of five numbers from max_obj_num
            // upwards, and every 211th to one of the three largest 64-bit values. Entry 0 meets
            // both conditions and ends with the second. A plain array over such a range could not
            // be allocated.
            if (sparse && i % 97 == 0)
                e.num = max_obj_num + (r % 5);
            if (sparse && i % 211 == 0)
                e.num = INT64_MAX - (r % 3);
            ASSERT_EQ(objvec_push(&v, &e), 0);
        }
        doc d{};
        // This copies the structure, not the array. The doc now owns the entries and v.items is a
        // second view of them for the scan below, so v must not be freed or pushed to from here
        // on.
        d.objs = v;
        // The index stores positions in the table, so it has to be built after the last push. A
        // later push or removal would leave it out of step.
        ASSERT_EQ(idx_build_objs(&d.index, &d.objs), 0);
        EXPECT_EQ(d.index.dense != 0, !sparse);
        // These numbers are absent from both tables: zero, a negative one, the smallest 64-bit
        // value and the near neighbours of the large numbers. They check that a key outside an
        // array index is refused before it is used as a subscript. The loop below adds 1501 to
        // 1600, which are also absent.
        std::vector<int64_t> keys = {0, -1, INT64_MIN, max_obj_num - 1, INT64_MAX - 5};
        for (int64_t k = 1; k <= 1600; ++k)
            keys.push_back(k);
        for (int64_t k = 0; k < 5; ++k)
            keys.push_back(max_obj_num + k);
        for (int64_t k = 0; k < 3; ++k)
            keys.push_back(INT64_MAX - k);
        for (int64_t k : keys) {
            int32_t want = -1;
            // The expected answer comes from the simplest possible search: stop at the first entry
            // with the number, or keep -1 if there is none. The index has to agree with it for
            // duplicates and for absent keys alike.
            for (int32_t i = 0; i < v.count && want < 0; ++i)
                if (v.items[i].num == k)
                    want = i;
            ASSERT_EQ(idx_get(&d.index, k), want) << k << (sparse ? " sparse" : " dense");
            const obj_entry* f = doc_find(&d, k);
            // doc_find gives the entry where idx_get gives its position, so -1 corresponds to a
            // null pointer.
            ASSERT_EQ(f, want < 0 ? nullptr : &d.objs.items[want]) << k;
        }
        doc_free(&d);
    }

    // idx_put keeps the first value, idx_set the last, in both kinds
    for (int64_t max_key : {int64_t(-1), int64_t(20)}) {
        num_index x{};
        // A largest key of -1 asks for the index that takes any number, and 20 for an array that
        // can be addressed directly by numbers up to 20. Both have to behave alike in the steps
        // that follow.
        ASSERT_EQ(idx_init(&x, 4, max_key), 0);
        EXPECT_EQ(x.dense != 0, max_key >= 0);
        idx_put(&x, 9, 1);
        idx_put(&x, 9, 2);
        // The second put changes nothing. This is what gives a table with repeated numbers its
        // first-match answer when it is entered from front to back.
        EXPECT_EQ(idx_get(&x, 9), 1);
        idx_set(&x, 9, 3);
        EXPECT_EQ(idx_get(&x, 9), 3);
        EXPECT_EQ(idx_get(&x, 10), -1);
        // 10 lies within the range of the array kind but was not entered; -9 lies outside it and
        // must not be used as a subscript.
        EXPECT_EQ(idx_get(&x, -9), -1);
        idx_free(&x);
        EXPECT_EQ(idx_get(&x, 9), -1);  // an empty index answers "absent"
    }
}

// ---------------------------------------------------------------- trailer

TEST(ReaderTrailer, ClassicSections)
{
    struct tr_case {
        const char* what;
        std::string text;
        int64_t root;
        int32_t enc;
    };
    // Object 1 is here to give the file a body. Its length is also the offset of whatever text
    // follows it, which the cases use as the position of the table.
    const std::string objs = "%PDF-1.4\n1 0 obj\n<< >>\nendobj\n";
    // Appends a "startxref" that points at the first occurrence of the marker. With two tables in
    // the body it therefore leads to the earlier one, and the later trailer has to be found by
    // reading on from there.
    auto at = [](const std::string& body, const std::string& marker) {
        return body + "startxref\n" + std::to_string(body.find(marker)) + "\n%%EOF\n";
    };
    // A root of -1 means that none was taken. In the case with two "startxref" keywords the first
    // offset is good and the last is far past the end; the result is -1, so the earlier one is not
    // tried as a substitute. In the three cases without a usable offset, /Encrypt goes unnoticed
    // along with /Root.
    const tr_case cases[] = {
        {"no startxref", objs + "xref\n0 1\ntrailer\n<< /Root 1 0 R /Encrypt 5 0 R >>\n", -1, 0},
        {"startxref negative",
         objs + "xref\ntrailer\n<< /Root 1 0 R /Encrypt 5 0 R >>\nstartxref\n-5\n%%EOF", -1, 0},
        {"startxref past the end",
         objs + "xref\ntrailer\n<< /Root 1 0 R /Encrypt 5 0 R >>\nstartxref\n99999\n%%EOF", -1,
         0},
        {"plain", at(objs + "xref\n0 1\ntrailer\n<< /Size 2 /Root 1 0 R >>\n", "xref"), 1, 0},
        {"encrypt", at(objs + "xref\ntrailer\n<< /Root 1 0 R /Encrypt 4 0 R >>\n", "xref"), 1, 1},
        {"only the last startxref is followed",
         objs + "xref\ntrailer\n<< /Root 7 0 R >>\nstartxref\n" + std::to_string(objs.size()) +
             "\n%%EOF\nxref\ntrailer\n<< /Root 8 0 R >>\nstartxref\n999999\n%%EOF\n",
         -1, 0},
        {"every later trailer is read, the last /Root wins",
         at(objs + "xref\ntrailer\n<< /Root 7 0 R >>\nstartxref\n0\n%%EOF\n"
                   "xref\ntrailer\n<< /Root 8 0 R >>\n",
            "xref"),
         8, 0},
        {"a later trailer without /Root keeps the earlier one",
         at(objs + "xref\ntrailer\n<< /Root 7 0 R >>\nxref\ntrailer\n<< /Size 3 >>\n", "xref"), 7,
         0},
        {"trailer not followed by <<",
         at(objs + "xref\ntrailer\n/Root 7 0 R\nxref\ntrailer\n<< /Size 3 >>\n", "xref"), -1, 0},
        {"the first usable /Root of a trailer",
         at(objs + "xref\ntrailer\n<< /Root 6 0 R /Root 7 0 R >>\n", "xref"), 6, 0},
        {"negative /Root is passed over for the next one",
         at(objs + "xref\ntrailer\n<< /Root -3 0 R /Root 6 0 R >>\n", "xref"), 6, 0},
        {"a /Root after the next startxref does not count",
         at(objs + "xref\ntrailer\n<< /Size 1 >>\nstartxref /Root 9 0 R\n", "xref"), -1, 0},
        {"/Rooted is another name", at(objs + "xref\ntrailer\n<< /Rooted 4 /Root 5 >>\n", "xref"),
         5, 0},
        {"startxref to neither xref nor an object",
         at(objs + "junk xref\ntrailer\n<< /Root 1 0 R >>\n", "junk"), -1, 0},
    };
    for (const auto& c : cases) {
        raw_doc r(c.text);
        // This phase runs alone, without discovery, so the object numbers in the trailers are just
        // noted. Objects 4 to 9 do not exist in these texts, and that makes no difference here.
        read_trailer(&r.d);
        EXPECT_EQ(r.d.root_num, c.root) << c.what;
        EXPECT_EQ(r.d.encrypted, c.enc) << c.what;
    }
}

// Checks that reading trailers takes time in proportion to the file. Offset 0 leads to the table
// at the very start, so all 40,000 trailers count as later ones.
TEST(ReaderTrailer, ManyTrailersAreReadInOnePass)
{
    // 40,000 trailers after the last "startxref": each one's keys are
    // searched up to the end of the file, which took many seconds when every
    // search started afresh
    std::string t = "xref\nstartxref\n0\n%%EOF\n1 0 obj << /Type /Page >> endobj\n";
    // A single trailer in the middle carries the two keys. Around 20,000 searches before it have
    // to look ahead to reach it, and those after it find nothing up to the end of the text, which
    // covers both costly situations.
    for (int i = 0; i < 40000; ++i)
        t += i == 20000 ? "trailer<< /Root 1 0 R /Encrypt 2 0 R >>\n" : "trailer<< /Size 1 >>\n";
    raw_doc r(t);
    // The text is built and copied before the clock starts, so the time is that of read_trailer
    // alone.
    double took = seconds([&] { read_trailer(&r.d); });
    EXPECT_EQ(r.d.root_num, 1);
    EXPECT_EQ(r.d.encrypted, 1);
    // The limit is generous for a single pass over about a megabyte, and still far below what
    // searches restarted at each trailer would need.
    EXPECT_LT(took, 2.0);
}

// Follows chains of cross-reference streams linked by /Prev. A chain is built from the oldest
// section to the newest, because each one has to state the offset of a section already written,
// and "startxref" then names the newest.
TEST(ReaderTrailer, CrossReferenceStreams)
{
    // An xref stream section; prev < 0 means no /Prev.
    auto section = [](int64_t num, const std::string& keys, int64_t prev) {
        std::string dict = "/Type /XRef " + keys;
        if (prev >= 0)
            dict += " /Prev " + std::to_string(prev);
        return std::to_string(num) + " 0 obj\n" + vt::stream_obj(dict, "xx") + "\nendobj\n";
    };
    auto finish = [](const std::string& body, int64_t pos) {
        return body + "startxref\n" + std::to_string(pos) + "\n%%EOF\n";
    };
    {
        std::string body = "%PDF-1.5\n";
        // The offset is taken just before the section is appended, so it is exactly where the
        // section's object number will stand.
        int64_t a = len(body);
        body += section(10, "/Root 3 0 R", -1);
        int64_t b = len(body);
        body += section(11, "/Root 4 0 R /Encrypt 9 0 R", a);
        raw_doc r(finish(body, b));
        read_trailer(&r.d);
        // Among stream sections the first /Root met on the way back wins: section 11 is visited
        // first and names 4, so the 3 in section 10 is passed over. This is the opposite of
        // classic trailers, where a later one replaces what was read before.
        EXPECT_EQ(r.d.root_num, 4);  // the newest section that names /Root
        EXPECT_EQ(r.d.encrypted, 1);
    }
    {
        // /Encrypt in an older section counts; the newest /Root is used
        std::string body = "%PDF-1.5\n";
        int64_t a = len(body);
        body += section(10, "/Root 3 0 R /Encrypt 9 0 R", -1);
        int64_t b = len(body);
        body += section(11, "/Size 3", a);
        raw_doc r(finish(body, b));
        read_trailer(&r.d);
        // The newest section has no /Root, so the walk goes on to the older one and takes 3 from
        // there. The two keys are collected independently of each other.
        EXPECT_EQ(r.d.root_num, 3);
        EXPECT_EQ(r.d.encrypted, 1);
    }
    {
        // a chain that ends in a classic section: its trailer /Root replaces
        std::string body = "%PDF-1.5\n";
        int64_t x = len(body);
        body += "xref\n0 1\ntrailer\n<< /Root 6 0 R >>\n";
        int64_t b = len(body);
        body += section(11, "/Root 4 0 R", x);
        raw_doc r(finish(body, b));
        read_trailer(&r.d);
        // The walk meets section 11 first and notes root 4. Its /Prev leads to the classic table,
        // whose trailer then overrides that with 6.
        EXPECT_EQ(r.d.root_num, 6);
    }
    {
        // the generation number may be missing; '10obj' is no keyword
        raw_doc r(finish("%PDF-1.5\n10 obj << /Root 5 0 R >>\nendobj\n", 9));
        read_trailer(&r.d);
        EXPECT_EQ(r.d.root_num, 5);
        raw_doc q(finish("%PDF-1.5\n10obj << /Root 5 0 R >>\nendobj\n", 9));
        read_trailer(&q.d);
        EXPECT_EQ(q.d.root_num, -1);
    }
    {
        // /Prev pointing at the section itself: the walk ends after 32 visits
        std::string body = "%PDF-1.5\n";
        int64_t a = len(body);
        // The offset a is that of the section being written, so following /Prev comes back to the
        // same place. Without a bound on the visits the walk would not end.
        body += section(10, "/Size 1", a);
        raw_doc r(finish(body, a));
        read_trailer(&r.d);
        EXPECT_EQ(r.d.root_num, -1);
    }
    // a chain of n sections with /Root only in the oldest: found when n <= 32
    for (int n : {32, 33}) {
        std::string body = "%PDF-1.5\n";
        int64_t prev = -1;
        for (int i = 0; i < n; ++i) {
            int64_t here = len(body);
            body += section(100 + i, i == 0 ? "/Root 7 0 R" : "/Size 1", prev);
            prev = here;
        }
        // After the loop, prev holds the offset of the newest section, where the walk has to
        // begin.
        raw_doc r(finish(body, prev));
        read_trailer(&r.d);
        EXPECT_EQ(r.d.root_num, n <= 32 ? 7 : -1) << n;
    }
}

// ---------------------------------------------------------------- discovery

TEST(ReaderDiscovery, ObjectHeaders)
{
    struct hdr_case {
        std::string text;
        std::string want;  // "num/gen@start" of each entry found, in order
    };
    // The offset after "@" is that of the first digit of the object number, counted from 0. In the
    // case with two objects the first takes 16 bytes and a blank follows, so the second starts at
    // 17. An empty expectation means that the text defines nothing.
    const hdr_case cases[] = {
        {"1 0 obj\n<< >>\nendobj", "1/0@0"},
        {"10 0 obj\n5\nendobj", "10/0@0"},
        {" 7 3 obj 5 endobj", "7/3@1"},
        {"0 0 obj 5 endobj", ""},
        {"endobj 12 obj 5 endobj", ""},   // no generation number
        {"x12 0 obj 5 endobj", ""},       // a letter before the number
        {"(12 0 obj 5 endobj", "12/0@1"},  // any other byte is fine
        {"%%EOF4 0 obj 5 endobj", "4/0@5"},  // an update right after %%EOF
        {"a\n%%EOF\n12 0 obj 5 endobj", "12/0@8"},
        {"aEOF4 0 obj 5 endobj", ""},
        {"1 0 objx 5 endobj", ""},
        {"1 0 xobj 5 endobj", ""},
        {"1 00obj 5 endobj", ""},          // no separation before 'obj'
        {"12 0obj 5 endobj", ""},
        {"120 obj 5 endobj", ""},          // one number only
        {"1\v0\tobj 5 endobj", "1/0@0"},   // VT counts as a separator here
        {std::string("1\0" "0 obj 5 endobj", 14), ""},  // NUL does not
        {"1 0 obj 5", ""},                 // no endobj
        {"99999999999999999999 0 obj 5 endobj", ""},  // too long for 64 bits
        {"5 99999999999999999999 obj 5 endobj", ""},
        {"9223372036854775807 0 obj 5 endobj", "9223372036854775807/0@0"},
        {"2 0 obj 5 endobj 3 0 obj 6 endobj", "2/0@0 3/0@17"},
        {"3 0 obj", ""},
        {"obj", ""},
    };
    for (const auto& c : cases) {
        raw_doc r(c.text);
        // Discovery works on the raw bytes and does not need a trailer, so these short fragments
        // are enough.
        discover_objects(&r.d);
        std::string got;
        for (int32_t i = 0; i < r.d.objs.count; ++i) {
            const obj_entry& e = r.d.objs.items[i];
            got += (i ? " " : "") + std::to_string(e.num) + "/" + std::to_string(e.gen) + "@" +
                   std::to_string(e.start);
        }
        EXPECT_EQ(got, c.want) << c.text;
    }
}

// Takes the three shapes of a body side by side: a plain value, a dictionary and a stream. The
// expected positions are searched for in the text instead of being written as numbers, so the
// fixture can be edited without recounting.
TEST(ReaderDiscovery, Bodies)
{
    std::string t = "1 0 obj\n42\nendobj\n2 0 obj <<\n/A 1 >>\nendobj\n"
                    "3 0 obj\n<< /Length 3 >>\nstream\nabc\nendstream\nendobj\n";
    raw_doc r(t);
    discover_objects(&r.d);
    ASSERT_EQ(r.d.objs.count, 3);
    const obj_entry& a = r.d.objs.items[0];
    // -1 marks a position that does not exist, here because the body is the number 42. Zero would
    // not do, since it is a valid offset.
    EXPECT_EQ(a.dict_start, -1);
    EXPECT_EQ(a.endobj_pos, int64_t(t.find("endobj")));
    EXPECT_EQ(a.is_stream, 0);
    const obj_entry& b = r.d.objs.items[1];
    EXPECT_EQ(b.dict_start, int64_t(t.find("<<\n/A")));
    EXPECT_EQ(b.stream_kw, -1);
    // The search starts at "/A 1" to skip the "endobj" of object 1, which comes first in the text.
    EXPECT_EQ(b.endobj_pos, int64_t(t.find("endobj", t.find("/A 1"))));
    const obj_entry& c = r.d.objs.items[2];
    EXPECT_EQ(c.is_stream, 1);
    EXPECT_EQ(c.dict_start, int64_t(t.find("<< /Length")));
    // The first "stream" followed by a line end is the opening keyword, because "endstream" comes
    // later in the text.
    EXPECT_EQ(c.stream_kw, int64_t(t.find("stream\n")));
    EXPECT_EQ(c.data_start, int64_t(t.find("abc")));
    // data_end is one past the last byte, and the line end before "endstream" is not part of the
    // data: "abc" gives exactly 3.
    EXPECT_EQ(c.data_end, c.data_start + 3);
    EXPECT_EQ(c.endobj_pos, int64_t(t.rfind("endobj")));
    EXPECT_EQ(c.in_objstm, 0);
    EXPECT_EQ(c.objstm_data, nullptr);
}

// A body that does not close as a dictionary must be bounded by its own "endobj". Three shapes are
// tried: a hex string before a stream, a hex string before the trailer, and a dictionary with one
// closing mark too few.
TEST(ReaderDiscovery, DictionaryEndsBeforeTheNextObject)
{
    // a hex string body is no dictionary: it must not take the next
    // object's stream for its own
    std::string t = "5 0 obj\n<ab>\nendobj\n6 0 obj\n" + vt::stream_obj("", "xyz") + "\nendobj\n";
    raw_doc r(t);
    discover_objects(&r.d);
    ASSERT_EQ(nums_str(r.d.objs), "5 6");
    const obj_entry& hex = r.d.objs.items[0];
    // dict_start is set for a hex string too, because it also opens with '<'. A value other than
    // -1 therefore does not prove that the object has a dictionary; code that needs one has to
    // look at the text.
    EXPECT_EQ(hex.dict_start, int64_t(t.find("<ab>")));
    EXPECT_EQ(hex.is_stream, 0);
    EXPECT_EQ(hex.stream_kw, -1);
    EXPECT_EQ(hex.endobj_pos, int64_t(t.find("endobj")));
    EXPECT_EQ(r.d.objs.items[1].is_stream, 1);

    // the last object before the table, a hex string, is an object: its
    // "endobj" lies before the trailer's dictionary, not after it
    std::string h = "7 0 obj\n<< /Title 8 0 R >>\nendobj\n8 0 obj\n<feff0041>\nendobj\n"
                    "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 9 /Info 7 0 R >>\n"
                    "startxref\n0\n%%EOF\n";
    raw_doc hr(h);
    discover_objects(&hr.d);
    ASSERT_EQ(nums_str(hr.d.objs), "7 8");
    // The search begins at the hex string, since the first "endobj" in the text belongs to object
    // 7. Had the reader gone on to the "<<" of the trailer, the object would have had no end and
    // been dropped.
    EXPECT_EQ(hr.d.objs.items[1].endobj_pos, int64_t(h.find("endobj", h.find("<feff"))));
    EXPECT_EQ(hr.d.objs.items[1].is_stream, 0);

    // nor does a dictionary left open, even where a stray '>>' further on
    // would close it
    std::string u = "5 0 obj\n<< /A << /B 1 >>\nendobj\n"
                    "6 0 obj\n<< /Length 3 >> >>\nstream\nxyz\nendstream\nendobj\n";
    // Object 5 opens two dictionaries and closes one, so it is still one level deep at its
    // "endobj". The extra '>>' in object 6 would bring it back to zero just in front of "stream",
    // and object 5 would take that stream.
    raw_doc q(u);
    discover_objects(&q.d);
    ASSERT_EQ(nums_str(q.d.objs), "5 6");
    EXPECT_EQ(q.d.objs.items[0].is_stream, 0);
    EXPECT_EQ(q.d.objs.items[0].endobj_pos, int64_t(u.find("endobj")));
}

TEST(ReaderDiscovery, HeaderTextInAStreamDictionary)
{
    // "12 0 obj" inside a string or comment of a stream's dictionary does
    // not end the dictionary: the object is still a stream
    for (const char* dict : {"<< /Note (from 12 0 obj) /Length 3 >>",
                             "<< /Note <12 0 obj> /Length 3 >>",
                             "<< % 12 0 obj\n/Length 3 >>"}) {
        std::string t = std::string("5 0 obj\n") + dict + "\nstream\nxyz\nendstream\nendobj\n";
        raw_doc r(t);
        discover_objects(&r.d);
        const obj_entry* e = nullptr;
        // The object is looked up by number, not taken from the first slot. The test thus leaves
        // open whether an entry for 12 is listed as well, and checks only that object 5 kept its
        // stream.
        for (int32_t k = 0; k < r.d.objs.count; ++k)
            if (r.d.objs.items[k].num == 5)
                e = &r.d.objs.items[k];
        ASSERT_NE(e, nullptr) << dict;
        EXPECT_EQ(e->is_stream, 1) << dict;
        EXPECT_EQ(e->data_start, int64_t(t.find("xyz"))) << dict;
        EXPECT_EQ(e->data_end, e->data_start + 3) << dict;
    }
    // but a string left open runs over its object's endobj into the next
    // object, whose stream stays its own
    // (read as one string, '(abc' would close at 'x)', and the '>>' after it
    // would close object 5's dictionary right before object 6's stream)
    std::string u = "5 0 obj\n<< /T (abc\nendobj\n6 0 obj\n<< /Length 3 /T x) >>\nstream\n"
                    "xyz\nendstream\nendobj\n";
    raw_doc q(u);
    discover_objects(&q.d);
    ASSERT_EQ(nums_str(q.d.objs), "5 6");
    // Object 5 does have an "endobj" and stays in the table, but as an ordinary object. The stream
    // belongs to object 6 alone.
    EXPECT_EQ(q.d.objs.items[0].is_stream, 0);
    EXPECT_EQ(q.d.objs.items[1].is_stream, 1);
}

// Text inside a dictionary's strings that looks like an object's end or an
// object's header ends nothing and defines nothing.
TEST(ReaderDiscovery, KeywordsInsideDictionaryStrings)
{
    // the page's /Note holds "endobj": its endobj is the one after the dictionary
    std::string t = "5 0 obj\n<< /Type /Page /Note (the word endobj) /MediaBox [0 0 9 9] >>\nendobj\n";
    raw_doc r(t);
    discover_objects(&r.d);
    ASSERT_EQ(nums_str(r.d.objs), "5");
    // The last "endobj" is the real one. A search from the front would find the word inside the
    // /Note string.
    EXPECT_EQ(r.d.objs.items[0].endobj_pos, int64_t(t.rfind("endobj")));
    // a header in a later object's string does not redefine object 6
    std::string u = "6 0 obj\n<< /Real 1 >>\nendobj\n7 0 obj\n<< /Note (see 6 0 obj << /Fake 1 >>) >>\n"
                    "endobj\n";
    raw_doc q(u);
    discover_objects(&q.d);
    // Had the header in the string been accepted, the table would hold a second entry for 6, and
    // being the later one it could displace the real object.
    EXPECT_EQ(nums_str(q.d.objs), "6 7");
    // and the whole load keeps the real one
    loaded l(tree_pdf("<< /Type /Pages /Kids [3 0 R] /Note (3 0 obj << /Type /Font >> endobj) >>",
                      {{3, "<< /Type /Page /MediaBox [0 0 10 20] >>"}}));
    // Here the text in the root's /Note imitates a later definition of page 3 with another /Type.
    // The page's own box in the result shows that the real object was used; with the imitation the
    // kid would not be a page and the load would fail.
    EXPECT_EQ(l.rc == 0 ? pages_str(l.d) : l.err, "3<2> r0 [0 0 10 20]");
}

// The bodies cover the ways in which a scan can fail to find its end: an open dictionary, an open
// string, a hex string in place of a dictionary, and open strings that contain header text.
TEST(ReaderDiscovery, DamagedDictionariesAreReadInOnePass)
{
    // Thousands of objects whose dictionaries or strings never close, and
    // of hex string bodies: each scan stops at the next object, so the load
    // stays linear.  Scanning each to the end of the file took seconds here.
    for (const char* body : {"<< /Type /Page /A << /B 1", "<< /T (abc", "<ab>", "<< /T (1 0 obj",
                             "<< /T <1 0 obj"}) {
        std::string t = "%PDF-1.4\n";
        for (int i = 1; i <= 20000; ++i)
            t += std::to_string(i) + " 0 obj\n" + body + "\nendobj\n";
        // The result of the load is of no interest here, only the time, and that includes freeing
        // the document, which happens inside the lambda. With 20,000 objects in a file of several
        // hundred kilobytes, scans to the end would read thousands of megabytes.
        double took = seconds([&] { loaded l(t); });
        EXPECT_LT(took, 2.0) << body;
    }
}

TEST(ReaderDiscovery, StreamDataStart)
{
    struct ds_case {
        std::string after;  // bytes right after the keyword
        int64_t want;       // data start, counted from the keyword
    };
    // The count includes the six letters of the keyword, so 7 means that one byte was skipped and
    // 8 that CR and LF were. Blanks are skipped only if a line end follows: two blanks and LF give
    // 6 + 2 + 1 = 9, but two blanks and "abc" give 7, which leaves the second blank in the data.
    const ds_case cases[] = {
        {"\r\nabc", 8}, {"\nabc", 7},  {"\rabc", 7},   {"  \nabc", 9},
        {" \t\r\nabc", 10}, {".abc", 7}, {"  abc", 7},  // another byte first: one byte taken
        {"\r\rabc", 7},
    };
    for (const auto& c : cases) {
        // The /Length is wrong on purpose and reaches past the end of the file, so the end is
        // found by looking for "endstream". The start of the data must not depend on that.
        std::string head = "1 0 obj << /Length 99999 >> ";
        std::string t = head + "stream" + c.after + "\nendstream\nendobj\n";
        raw_doc r(t);
        discover_objects(&r.d);
        ASSERT_EQ(r.d.objs.count, 1) << c.after;
        // The length of the text before the keyword is its offset, so subtracting it gives the
        // count used in the table above.
        EXPECT_EQ(r.d.objs.items[0].data_start - int64_t(head.size()), c.want) << c.after;
    }
}

TEST(ReaderDiscovery, ParseLength)
{
    struct len_case {
        std::string text;
        int64_t direct, ref;
    };
    // At most one of the two results is set: a number written in place goes to direct, the object
    // number of a reference to ref. A value that cannot be used, such as -5, a name or a number
    // too long for 64 bits, makes the search go on to the next /Length. In an array the last
    // usable number counts, so [1 2] gives 2.
    const len_case cases[] = {
        {"<< /Length 12 >>", 12, -1},
        {"<< /Length 8 0 R >>", -1, 8},
        {"<< /Length 8 0 R/Filter /F >>", -1, 8},
        {"<< /Length 8 0 Rx >>", 8, -1},
        {"<< /Length 8 0 >>", 8, -1},
        {"<< /Length 8 >>", 8, -1},
        {"<< /Length [ 120 ] >>", 120, -1},
        {"<< /Length [1 2] >>", 2, -1},
        {"<< /Length [ ] /Length 5 >>", 5, -1},
        {"<< /Length [ -4 ] /Length 5 >>", 5, -1},
        {"<< /Length -5 /Length 7 >>", 7, -1},
        {"<< /Length /Foo /Length 7 >>", 7, -1},
        {"<< /Length1 5 /Length 7 >>", 7, -1},
        {"<< /Length 99999999999999999999 /Length 4 >>", 4, -1},
        {"<< /Length [ 99999999999999999999 3 ] >>", 3, -1},
        {"<< /Length 0 >>", 0, -1},
        {"<< /Size 4 >>", -1, -1},
        {"<< /Length", -1, -1},
    };
    for (const auto& c : cases) {
        // 99 is a value that no case expects, so the test shows that both results are written each
        // time, also when nothing is found and both become -1.
        int64_t direct = 99, ref = 99;
        parse_length(bytes(c.text), len(c.text), 0, len(c.text), &direct, &ref);
        EXPECT_EQ(direct, c.direct) << c.text;
        EXPECT_EQ(ref, c.ref) << c.text;
    }
    // the 'R' at the bound is not seen: a number
    std::string t = "<< /Length 8 0 R >>";
    int64_t direct, ref;
    // The end of the range is exclusive. Cut off just before the 'R', the text reads "8 0 ", which
    // is a number followed by another and not a reference.
    parse_length(bytes(t), len(t), 0, int64_t(t.find('R')), &direct, &ref);
    EXPECT_EQ(direct, 8);
    EXPECT_EQ(ref, -1);
    // A start of -1 is what the table holds for an object without a dictionary. It is accepted and
    // gives "no length", so a caller can pass dict_start without checking it first.
    parse_length(bytes(t), len(t), -1, len(t), &direct, &ref);
    EXPECT_EQ(direct, -1);
    EXPECT_EQ(ref, -1);
}

// Decides where the data of a stream end. A /Length is believed when the right keyword follows the
// data it describes; otherwise "endstream" is searched for from the start of the data, and one
// line end before it is left out.
TEST(ReaderDiscovery, StreamExtents)
{
    // The object with the stream is object 1; its data_end relative to its
    // data start, or -1 when the stream was removed.
    struct ext_case {
        const char* what;
        std::string text;
        int64_t want;
    };
    // Two cases give 15. In one, "endstreamx" is skipped, so the data are "abcd", a line end and
    // ten more letters. In the other, the data contain a whole "endstream" line, and the length 15
    // from object 2 carries the reader past it: 2 + 1 + 9 + 1 + 2. The same text with a wrong
    // length ends at 2, at the first keyword.
    const ext_case cases[] = {
        {"right /Length", "1 0 obj << /Length 6 >> stream\nabcdef\nendstream endobj", 6},
        {"whitespace before endstream",
         "1 0 obj << /Length 4 >> stream\nabcd \r\n\v endstream endobj", 4},
        {"wrong, LF", "1 0 obj << /Length 2 >> stream\nabcd\nendstream endobj", 4},
        {"wrong, CR LF", "1 0 obj << /Length 9 >> stream\r\nabcd\r\nendstream endobj", 4},
        {"wrong, CR", "1 0 obj << /Length 9 >> stream\nabcd\rendstream endobj", 4},
        {"wrong, no line end", "1 0 obj << /Length 9 >> stream\nabc)endstream endobj", 4},
        {"wrong, two line ends: one kept",
         "1 0 obj << /Length 1 >> stream\nab\n\nendstream endobj", 3},
        {"past the end of the file", "1 0 obj << /Length 999 >> stream\nabcd\nendstream endobj",
         4},
        {"'endstreamx' is no keyword",
         "1 0 obj << /Length 8 >> stream\nabcd\nendstreamx\nendstream endobj", 15},
        {"indirect", "1 0 obj << /Length 2 0 R >> stream\nabcd\nendstream endobj 2 0 obj 4 endobj",
         4},
        {"indirect, the first definition is used",
         "1 0 obj << /Length 2 0 R >> stream\nab\nendstream\ncd\nendstream endobj "
         "2 0 obj 15 endobj 2 0 obj 1 endobj",
         15},
        {"wrong: the first endstream after the data start",
         "1 0 obj << /Length 1 >> stream\nab\nendstream\ncd\nendstream endobj", 2},
        {"indirect to a missing object: the search",
         "1 0 obj << /Length 7 0 R >> stream\nabcdef\nendstream endobj", 6},
        {"indirect to a stream: the search",
         "1 0 obj << /Length 2 0 R >> stream\nabcdef\nendstream endobj "
         "2 0 obj << /Length 1 >> stream\nx\nendstream endobj",
         6},
        {"indirect to a name: the search",
         "1 0 obj << /Length 2 0 R >> stream\nabcdef\nendstream endobj 2 0 obj /N endobj", 6},
        {"indirect to a negative value: the search",
         "1 0 obj << /Length 2 0 R >> stream\nabcdef\nendstream endobj 2 0 obj -6 endobj", 6},
        {"no /Length: the search", "1 0 obj << /Size 4 >> stream\nabcd\nendstream endobj", 4},
        {"a misspelt /Length: the search",
         "1 0 obj << /Qength 4 >> stream\nabcde\nendstream endobj", 5},
        {"/Length not a number: the search",
         "1 0 obj << /Length /Four >> stream\nabcd\r\nendstream endobj", 4},
        {"no /Length and no endstream: removed", "1 0 obj << /Size 4 >> stream\nabcd endobj",
         -1},
        {"endstream missing, the /Length right: endobj follows it",
         "1 0 obj << /Length 4 >> stream\nabcd\nendobj 2 0 obj << /Length 1 >> stream\nx\n"
         "endstream endobj",
         4},
        {"endstream misspelt, the /Length right",
         "1 0 obj << /Length 4 >> stream\nabcd\nendstrem\nendobj 2 0 obj << /Length 1 >> "
         "stream\nx\nendstream endobj",
         4},
        {"whitespace before endobj", "1 0 obj << /Length 4 >> stream\nabcd \r\n endobj", 4},
        {"a wrong /Length before endobj is no length",
         "1 0 obj << /Length 3 >> stream\nabcd\nendobj", -1},
        {"no endstream and no endobj after it", "1 0 obj << /Length 4 >> stream\nabcd", -1},
        {"length 0", "1 0 obj << /Length 0 >> stream\n\nendstream endobj", 0},
        {"array", "1 0 obj << /Length [ 4 ] >> stream\nabcd\nendstream endobj", 4},
    };
    for (const auto& c : cases) {
        raw_doc r(c.text);
        discover_objects(&r.d);
        const obj_entry* e = find_entry(r.d.objs, 1);
        // A missing entry counts as -1, which is how the cases describe a stream that was removed.
        // A length of 0 is a valid result and must stay distinct from it.
        int64_t got = e ? e->data_end - e->data_start : -1;
        EXPECT_EQ(got, c.want) << c.what << ": " << c.text;
        if (e) {
            // The end of the object is searched for from the end of the data, so an "endobj"
            // within the data does not count.
            EXPECT_EQ(e->endobj_pos, int64_t(c.text.find("endobj", e->data_end))) << c.what;
        }
    }
    // the first case: a /Length too short for the data, with no "endstream"
    // right after it, falls back to the search
    raw_doc r("1 0 obj << /Length 3 >> stream\nabcdef\nendstream endobj");
    discover_objects(&r.d);
    ASSERT_EQ(r.d.objs.count, 1);
    // A length of 3 ends in the middle of "abcdef", where "def" follows and not a keyword. The
    // search then finds all 6 bytes.
    EXPECT_EQ(r.d.objs.items[0].data_end - r.d.objs.items[0].data_start, 6);
}

// An object header inside the data of a stream is content, not an object. Each block gives a small
// text and the object numbers left in table order, which also shows how removal rearranges the
// table.
TEST(ReaderDiscovery, Pruning)
{
    {
        // a header inside uncompressed stream data is no object
        std::string t = "1 0 obj << /Length 22 >> stream\n3 0 obj << /Fake 1 >>\n\n"
                        "endstream endobj\n4 0 obj 5 endobj\n";
        // The 22 bytes are the 21 of the false object and one line end, so the data cover its
        // header completely.
        raw_doc r(t);
        discover_objects(&r.d);
        EXPECT_EQ(nums_str(r.d.objs), "1 4");
    }
    {
        // removal moves the last entry into the freed slot
        std::string t = "1 0 obj << /Length 16 >> stream\n2 0 obj 0 endobj\nendstream endobj\n"
                        "3 0 obj 5 endobj 4 0 obj 6 endobj 5 0 obj 7 endobj\n";
        raw_doc r(t);
        discover_objects(&r.d);
        // The table was 1 2 3 4 5. Object 2 lies in the data of object 1, and its slot is filled
        // with the last entry, 5. Code that runs after pruning cannot assume that the table
        // follows the order of the file.
        EXPECT_EQ(nums_str(r.d.objs), "1 5 3 4");
    }
    {
        // a stream without endstream runs to the end of the file, is removed
        // and takes every later header with it
        std::string t = "1 0 obj 5 endobj 2 0 obj << /Length 100 >> stream\nab\n"
                        "3 0 obj 6 endobj 4 0 obj 7 endobj";
        raw_doc r(t);
        discover_objects(&r.d);
        // The data of object 2 have no end, so they are taken to run to the end of the file, and
        // the headers of 3 and 4 count as lying within them. Object 1 comes before and stays.
        EXPECT_EQ(nums_str(r.d.objs), "1");
    }
    {
        // nested ranges: past the inner stream's end, the outer one still
        // masks (the running maximum of the range ends)
        std::string inner = "2 0 obj " + vt::stream_obj("", "abc") + " endobj 3 0 obj 1 endobj";
        // The data of object 1 hold object 2, a stream of its own, and then object 3. The header
        // of 3 comes after the end of the inner data but before the end of the outer. Comparing it
        // with the latest range alone would let it through.
        std::string t = "1 0 obj " + vt::stream_obj("", inner) + " endobj 4 0 obj 2 endobj";
        raw_doc r(t);
        discover_objects(&r.d);
        EXPECT_EQ(nums_str(r.d.objs), "1 4");
    }
    {
        // a stream removed for want of "endobj" still masks its data
        std::string t = "5 0 obj 1 endobj 1 0 obj " + vt::stream_obj("", "3 0 obj 1 endobj");
        raw_doc r(t);
        discover_objects(&r.d);
        // Object 1 has a complete stream but no "endobj" after it, so it is dropped. Object 3 is
        // still text from its data and must not turn into an object because its container is gone.
        EXPECT_EQ(nums_str(r.d.objs), "5");
    }
    {
        // a stream whose endstream is missing but whose /Length ends just
        // before endobj masks its data only: the objects after it stay
        std::string t = "1 0 obj << /Length 4 >> stream\nabcd\nendobj\n"
                        "2 0 obj << /Length 1 >> stream\nx\nendstream endobj 3 0 obj 5 endobj";
        raw_doc r(t);
        discover_objects(&r.d);
        EXPECT_EQ(nums_str(r.d.objs), "1 2 3");
    }
    {
        // a stream with neither a /Length nor an endstream is removed alone
        std::string t = "1 0 obj << /S 1 >> stream\nabcd\nendobj 2 0 obj 5 endobj";
        raw_doc r(t);
        discover_objects(&r.d);
        EXPECT_EQ(nums_str(r.d.objs), "2");
        // The loss is counted, so later code can tell that the file held a stream that could not
        // be read.
        EXPECT_EQ(r.d.lost_streams, 1);
    }
    {
        // an empty stream masks nothing
        std::string t = "1 0 obj << /Length 0 >> stream\n\nendstream endobj 2 0 obj 1 endobj";
        raw_doc r(t);
        discover_objects(&r.d);
        EXPECT_EQ(nums_str(r.d.objs), "1 2");
    }
}

// ---------------------------------------------------------------- object streams

namespace {

// Object 1 is an object stream with the given dictionary keys and data;
// objects follow it.  Expands it and returns the doc for inspection.
struct objstm_doc {
    raw_doc r;
    // The text is put together in the member initialiser because raw_doc copies it on
    // construction. The tail comes after the object stream, so the numbers defined there have
    // larger offsets than object 1.
    objstm_doc(const std::string& dict, const std::string& data, const std::string& tail = "")
        : r("%PDF-1.5\n1 0 obj\n" + vt::stream_obj(dict, data) + "\nendobj\n" + tail)
    {
        // Expansion needs the table and the data ranges that discovery sets up, so the order of
        // these two calls is fixed. Only these phases run: the container itself is still in the
        // table afterwards, which a full load would have removed.
        discover_objects(&r.d);
        expand_object_streams(&r.d);
    }
    // "num:text" of every entry taken from an object stream
    std::string objs() const
    {
        std::string s;
        for (int32_t i = 0; i < r.d.objs.count; ++i) {
            const obj_entry& e = r.d.objs.items[i];
            // Skips objects that stand in the file directly. They have no text of their own to
            // print, just offsets.
            if (!e.in_objstm)
                continue;
            if (!s.empty())
                s += " | ";
            s += std::to_string(e.num) + ":" + objstm_text(e);
        }
        return s;
    }
};

}  // namespace

TEST(ReaderObjStm, Expansion)
{
    // header "10 0 11 5 12 9" padded to /First 15, objects of 5, 4 and the rest
    std::string data = std::string("10 0 11 5 12 9 ") + "<<A>>" + "[12]" + "(last)";
    // The header holds pairs of object number and offset, and the offsets count from /First.
    // Object 10 runs from 0 to 5, object 11 from 5 to 9, and object 12 from 9 to the end of the
    // data, as no further pair follows.
    objstm_doc o("/Type /ObjStm /N 3 /First 15", data, "2 0 obj 7 endobj\n");
    EXPECT_EQ(o.objs(), "10:<<A>> | 11:[12] | 12:(last)");
    // appended at the end of the table, in header order, with their fields
    ASSERT_EQ(nums_str(o.r.d.objs), "1 2 10 11 12");
    const obj_entry& e = o.r.d.objs.items[2];
    EXPECT_EQ(e.gen, 0);
    // The object has no place in the file, since its text lies in the decoded data. Its file
    // positions are therefore all -1, and code that reads it has to go by in_objstm and use
    // objstm_data and objstm_len.
    EXPECT_EQ(e.start, -1);
    EXPECT_EQ(e.dict_start, -1);
    EXPECT_EQ(e.stream_kw, -1);
    EXPECT_EQ(e.data_start, -1);
    EXPECT_EQ(e.data_end, -1);
    EXPECT_EQ(e.endobj_pos, -1);
    EXPECT_EQ(e.is_stream, 0);
    EXPECT_EQ(e.in_objstm, 1);
    // The length is the next object's offset minus its own: 5 - 0.
    EXPECT_EQ(e.objstm_len, 5);

    // the same compressed
    objstm_doc z("/Type /ObjStm /N 3 /First 15 /Filter /FlateDecode", vt::deflate_bytes(data));
    EXPECT_EQ(z.objs(), "10:<<A>> | 11:[12] | 12:(last)");
    // One block holds the whole decoded stream and the three entries point into it. They stay
    // readable until the document is freed.
    EXPECT_EQ(z.r.d.arena.count, 1);
}

// An object's dictionary by the three rules: its window, where keys are
// searched; as it stands, for what is only read; checked, for text that is
// copied; in the file and in an object stream alike.
TEST(ReaderObjStm, DictionaryOfAnObjectByEachRule)
{
    const std::string o10 = "<< /B 2 >>", o11 = "[1] << /C 3 >>", o12 = "<ab> << /D 4 >>";
    // The offsets are computed from the lengths of the texts: object 11 starts where 10 ends, and
    // object 12 after both, here at 10 and 24. A change to one of the texts moves the rest along
    // with it.
    const std::string head = "10 0 11 " + std::to_string(o10.size()) + " 12 " +
                             std::to_string(o10.size() + o11.size());
    // The 1 is the blank that separates the header from the first object.
    const std::string first = std::to_string(head.size() + 1);
    objstm_doc o("/Type /ObjStm /N 3 /First " + first, head + " " + o10 + o11 + o12,
                 "2 0 obj << /A 1 >> endobj\n"
                 "3 0 obj << /A <ab>>> endobj\n"
                 "4 0 obj << /A 1 endobj\n"
                 "5 0 obj [1] endobj\n"
                 "6 0 obj << /L 3 >>\nstream\nabc\nendstream\nendobj\n");
    struct rule_case {
        int64_t num;
        const char* window;      // "<none>": no dictionary
        const char* as_written;
        const char* checked;
    };
    // Each row gives the text by the three rules for one object. They agree for a plain dictionary
    // in an object stream. In the file, the first two run on to the keyword that ends the object,
    // which is why they include the blank or line end in front of it, while the checked form stops
    // at the closing '>>'.
    const rule_case cases[] = {
        // the window runs to endobj; the check to the close
        {2, "<< /A 1 >> ", "<< /A 1 >> ", "<< /A 1 >>"},
        {3, "<< /A <ab>>> ", "<< /A <ab>>> ", "<none>"},  // readers would close it twice
        {4, "<< /A 1 ", "<< /A 1 ", "<none>"},            // it never closes
        {5, "<none>", "<none>", "<none>"},                // an array
        {6, "<< /L 3 >>\n", "<< /L 3 >>\n", "<< /L 3 >>"},  // a stream's window ends at "stream"
        {10, "<< /B 2 >>", "<< /B 2 >>", "<< /B 2 >>"},
        // what stands before its "<<" is passed over, but for the window
        {11, "[1] << /C 3 >>", "<< /C 3 >>", "<< /C 3 >>"},
        // unless it is another value that opens with '<'
        {12, "<ab> << /D 4 >>", "<< /D 4 >>", "<none>"},
    };
    // A span is a base pointer with a start and an end offset, and the end is exclusive. A null
    // pointer means that there is no dictionary, which is different from an empty one.
    auto text = [](span v) {
        return v.t ? std::string(reinterpret_cast<const char*>(v.t + v.pos),
                                 static_cast<size_t>(v.end - v.pos))
                   : std::string("<none>");
    };
    for (const auto& c : cases) {
        const obj_entry* e = nullptr;
        for (int32_t i = 0; i < o.r.d.objs.count; ++i)
            if (o.r.d.objs.items[i].num == c.num)
                e = &o.r.d.objs.items[i];
        ASSERT_NE(e, nullptr) << c.num;
        EXPECT_EQ(text(obj_dict(&o.r.d, e, dict_window)), c.window) << c.num;
        EXPECT_EQ(text(obj_dict(&o.r.d, e, dict_as_written)), c.as_written) << c.num;
        EXPECT_EQ(text(obj_dict(&o.r.d, e, dict_checked)), c.checked) << c.num;
    }
    // A null entry is accepted and yields no dictionary, so the result of a failed lookup can be
    // passed straight on.
    EXPECT_EQ(obj_dict(&o.r.d, nullptr, dict_checked).t, nullptr);
}

TEST(ReaderObjStm, HeaderChecks)
{
    // The header takes 15 bytes and the objects another 15, 30 in total. A /First of 31 is
    // therefore just past the end.
    const std::string data = "10 0 11 5 12 9 <<A>>[12](last)";
    struct hc_case {
        const char* what;
        std::string dict;
        std::string data;
        std::string want;
    };
    // Some faults reject the whole stream, others a single object. A bad /N or /First, or an
    // incomplete or negative pair, gives nothing at all. A length of zero or less drops just that
    // object: with offsets 9, 0 and 5, object 10 would have a length of -9 and is left out, object
    // 11 gets 5 bytes, and object 12 runs to the end.
    const hc_case cases[] = {
        {"/N 0", "/Type /ObjStm /N 0 /First 15", data, ""},
        {"/N 100001", "/Type /ObjStm /N 100001 /First 15", data, ""},
        {"no /N", "/Type /ObjStm /First 15", data, ""},
        {"no /First", "/Type /ObjStm /N 3", data, ""},
        {"/First past the data", "/Type /ObjStm /N 3 /First 31", data, ""},
        {"/First at the end of the data: every object outside",
         "/Type /ObjStm /N 1 /First 4", "10 0", ""},
        {"/N 0 then a usable /N", "/Type /ObjStm /N 0 /N 2 /First 15", data,
         "10:<<A>> | 11:[12](last)"},
        {"/First -1 then a usable one", "/Type /ObjStm /N 1 /First -1 /First 15", data,
         "10:<<A>>[12](last)"},
        {"fewer pairs than /N", "/Type /ObjStm /N 4 /First 15", data, ""},
        {"a pair cut short", "/Type /ObjStm /N 2 /First 5", "10 0 <<A>>", ""},
        {"a negative offset", "/Type /ObjStm /N 2 /First 15", "10 0 11 -5 1 9 <<A>>[12](last)",
         ""},
        {"number 0 left out", "/Type /ObjStm /N 3 /First 15", "10 0 00 5 12 9 <<A>>[12](last)",
         "10:<<A>> | 12:(last)"},
        {"length 0 left out", "/Type /ObjStm /N 3 /First 15", "10 0 11 5 12 5 <<A>>[12](last)",
         "10:<<A>> | 12:[12](last)"},
        {"unsorted offsets: the negative length left out", "/Type /ObjStm /N 3 /First 15",
         "10 9 11 0 12 5 <<A>>[12](last)", "11:<<A>> | 12:[12](last)"},
        {"an object placed past the data", "/Type /ObjStm /N 2 /First 11",
         "10 0 11 50 <<A>>[12](last)", ""},
        {"an object whose text runs past the data", "/Type /ObjStm /N 3 /First 16",
         "10 0 11 5 12 99 <<A>>[12](last)", "10:<<A>>"},
        {"no /Type /ObjStm: not expanded", "/Type /XObject /N 3 /First 15", data, ""},
        {"/ObjStmx is another name", "/Type /ObjStmx /N 3 /First 15", data, ""},
        // a stream that names /ObjStm otherwise than as its /Type (a form
        // whose resources were damaged) is none
        {"/ObjStm as another key's value", "/Type /XObject /ProcS/ObjStm R /N 3 /First 15", data,
         ""},
        {"/Type /ObjStm of a dictionary inside", "/Resources << /Type /ObjStm >> /N 3 /First 15",
         data, ""},
        {"/Type, a comment, /ObjStm", "/N 3 /Type % packed\n/ObjStm /First 15", data,
         "10:<<A>> | 11:[12] | 12:(last)"},
        {"a number too long for the header", "/Type /ObjStm /N 1 /First 25",
         "99999999999999999999 0 (x)", ""},
    };
    for (const auto& c : cases) {
        objstm_doc o(c.dict, c.data);
        EXPECT_EQ(o.objs(), c.want) << c.what;
    }
}

TEST(ReaderObjStm, Decoding)
{
    // inflates to far more than 8 times its size plus 64: found on a retry
    std::string pad(200000, ' ');
    std::string data = "7 0 " + pad + "(seven)";
    std::string z = vt::deflate_bytes(data);
    // Checks the fixture itself: unless the text is larger than the first buffer of 8 times the
    // input plus 64 bytes, the retry with more room would not be exercised and the test would pass
    // for the wrong reason.
    ASSERT_LT(z.size() * 8 + 64, data.size());
    objstm_doc big("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode", z);
    EXPECT_EQ(big.objs(), "7:" + pad + "(seven)");

    // cut short before the final block: nothing, after a bounded number of tries
    objstm_doc cut("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode",
                   z.substr(0, z.size() / 2));
    EXPECT_EQ(cut.objs(), "");

    // invalid after a readable first block: used as far as it was decoded
    std::string blk = "8 0 (eight)";
    // Builds zlib data by hand. After the two-byte header come a block that is stored and not the
    // last, its length 11 in two bytes, low byte first, the complement of that length, and the
    // text. The 0x07 then opens a block of type 3, which does not exist. The zero bytes are added
    // as single characters because a C string would end at them.
    std::string stored = std::string("\x78\x01", 2) + '\x00' + char(blk.size()) + '\x00' +
                         char(~blk.size() & 0xff) + char(0xff) + blk + "\x07\x00";
    objstm_doc dam("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode", stored);
    // The text decoded before the damage is complete, so the object in it is still usable. Compare
    // the case above, where the input simply stops and nothing is taken.
    EXPECT_EQ(dam.objs(), "8:(eight)");

    // other filters are decoded too, a filter array in order
    objstm_doc hex("/Type /ObjStm /N 1 /First 4 /Filter /ASCIIHexDecode", "3920302028 6e696e6529>");
    EXPECT_EQ(hex.objs(), "9:(nine)");
    std::string zhex;
    // The loop variable is unsigned because a plain char may be negative, and "%02x" would then
    // print eight digits, which do not fit the three-byte buffer.
    for (unsigned char c : vt::deflate_bytes("9 0 (nine)")) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", c);
        zhex += h;
    }
    // The filters apply from left to right: the hex digits are turned back into bytes first, and
    // those are then inflated. The short names stand for the same filters as the long ones.
    objstm_doc two("/Type /ObjStm /N 1 /First 4 /Filter [/AHx /Fl]", zhex + ">");
    EXPECT_EQ(two.objs(), "9:(nine)");
    // without a filter the data are taken as stored; a filter that is not
    // decoded here gives nothing
    objstm_doc raw("/Type /ObjStm /N 1 /First 4", "9 0 (nine)");
    EXPECT_EQ(raw.objs(), "9:(nine)");
    objstm_doc dct("/Type /ObjStm /N 1 /First 4 /Filter /DCTDecode", "9 0 (nine)");
    EXPECT_EQ(dct.objs(), "");
}

// An object of more than a megabyte in an object stream (the /Kids of a
// flat page tree of 200,000 pages) is read like any other.
TEST(ReaderObjStm, LargeObjects)
{
    std::string kids;
    for (int i = 0; i < 200000; ++i)
        kids += "3 0 R ";
    std::string objstm = vt::objstm_body(
        {{2, "<< /Type /Pages /Kids [" + kids + "] /Count 200000 >>"},
         {3, "<< /Type /Page /MediaBox [0 0 10 10] >>"}},
        true);
    // Confirms that the fixture is large enough: 200,000 references of six bytes make 1,200,000,
    // and the limit to exceed is 1,048,576.
    ASSERT_GT(kids.size(), 1u << 20);
    loaded l(vt::make_pdf_objs({{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {4, objstm}},
                               "/Root 1 0 R"));
    ASSERT_EQ(l.rc, 0) << l.err;
    // The references all name page 3, yet each gives a page of its own, so a list cut off at some
    // size would show as a smaller count.
    EXPECT_EQ(l.d.pages.count, 200000);
}

TEST(ReaderObjStm, NotExpandedTwice)
{
    // an object stream kept inside another one is an ordinary object
    std::string inner = "<< /Type /ObjStm /N 1 /First 4 >>";
    std::string data = "5 0 6 " + std::to_string(inner.size()) + " " + inner + "(six)";
    // The first "<<" is where the inner dictionary begins, right behind the header, so its
    // position is the value for /First. The offset of object 6 is the length of that dictionary.
    std::string first = std::to_string(data.find("<<"));
    objstm_doc o("/Type /ObjStm /N 2 /First " + first, data);
    // Object 5 appears with its dictionary as its text, and no object comes from inside it. It has
    // no stream data that could be expanded.
    EXPECT_EQ(o.objs(), "5:" + inner + " | 6:(six)");
}

// ---------------------------------------------------------------- finalisation

TEST(ReaderTable, OneDefinitionPerNumber)
{
    // The two containers overlap in object 8, and the first also holds a 7 that the file defines
    // directly as well. The rules for both conflicts are checked in a single load.
    std::string stm = vt::objstm_body({{7, "(in stream)"}, {8, "(eight a)"}}, true);
    std::string stm2 = vt::objstm_body({{8, "(eight b)"}, {9, "(nine)"}}, false);
    std::string t = vt::make_pdf_objs({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                       {2, "<< /Type /Page >>"},
                                       {5, "(old five)"},
                                       {20, stm},
                                       {7, "(direct seven)"},
                                       {21, stm2},
                                       {5, "(new five)"},
                                       {8388608, "(too big)"},
                                       {8388607, "(largest)"}},
                                      "/Root 1 0 R");
    loaded l(t);
    ASSERT_EQ(l.rc, 0) << l.err;
    // no object streams, no number twice, nothing above 8,388,607
    EXPECT_EQ(nums_str(l.d.objs), "1 2 7 5 8388607 8 9");
    EXPECT_EQ(l.d.max_num, 8388607);
    auto text_of = [&](int64_t n) {
        const obj_entry* e = doc_find(&l.d, n);
        if (!e)
            return std::string("(none)");
        // An object from a stream has no file offset, so its text has to be handled before start
        // is used as an index.
        if (e->in_objstm)
            return objstm_text(*e);
        int64_t p = e->start;
        // This scan for the parentheses has no bound of its own. It works because the objects
        // asked for are strings; do not use it for other objects of this fixture.
        while (l.d.data[p] != '(')
            ++p;
        int64_t q = p;
        while (l.d.data[q] != ')')
            ++q;
        return std::string(reinterpret_cast<const char*>(l.d.data) + p, q - p + 1);
    };
    EXPECT_EQ(text_of(5), "(new five)");      // the later definition
    EXPECT_EQ(text_of(7), "(direct seven)");  // direct beats the object stream
    EXPECT_EQ(text_of(8), "(eight b)");       // two streams: the one appended last
    EXPECT_EQ(text_of(9), "(nine)");
    EXPECT_EQ(text_of(20), "(none)");
    EXPECT_EQ(text_of(8388608), "(none)");
}

// The table after discovery is 1 2 3 9 5 5. Object 9 is only text in a stream, and the newer 5
// takes its slot, which gives 1 2 3 5 5 with the older one last. The last entry in the table wins,
// not the one furthest on in the file.
TEST(ReaderTable, TableOrderAfterPruningDecides)
{
    // The header inside object 3's data is pruned and the last entry, the
    // newer object 5, moves into its slot: in table order the older
    // definition now comes last and is the one kept.
    std::string t = vt::make_pdf_objs({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                       {2, "<< /Type /Page >>"},
                                       {3, vt::stream_obj("", "9 0 obj 0 endobj")},
                                       {5, "(old five)"},
                                       {5, "(new five)"}},
                                      "/Root 1 0 R");
    loaded l(t);
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_EQ(nums_str(l.d.objs), "1 2 3 5");
    const obj_entry* e = doc_find(&l.d, 5);
    ASSERT_NE(e, nullptr);
    // The expected offset includes the text "(old" because both definitions begin with the same
    // header.
    EXPECT_EQ(e->start, int64_t(t.find("5 0 obj\n(old")));
}

TEST(ReaderTable, UpdateRightAfterTheEofMarker)
{
    // '%%EOF3 0 obj': the newer page replaces the older one
    std::string t = tree_pdf("<< /Type /Pages /Kids [3 0 R] >>",
                             {{3, "<< /Type /Page /MediaBox [0 0 10 10] >>"}});
    // Makes sure that the character removed next is the final line end. The appended header then
    // touches the marker directly, as in '%%EOF3 0 obj'.
    ASSERT_EQ(t.back(), '\n');
    t.pop_back();
    t += "3 0 obj << /Type /Page /MediaBox [0 0 5 5] >> endobj\n";
    loaded l(t);
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_EQ(pages_str(l.d), "3<2> r0 [0 0 5 5]");
}

TEST(ReaderTable, ObjectStreamsDoNotCountForMaxNum)
{
    std::string stm = vt::objstm_body({{3, "<< /Type /Page >>"}}, false);
    loaded l(vt::make_pdf_objs({{1, "<< /Type /Catalog /Pages 3 0 R >>"}, {90, stm}},
                               "/Root 1 0 R"));
    ASSERT_EQ(l.rc, 0) << l.err;
    // Object 90 is just the container and leaves the table before the largest number is
    // determined. The page from inside it is the highest that remains.
    EXPECT_EQ(l.d.max_num, 3);
    // The catalog points at a page directly, so there is no tree node above it: the parent is -1,
    // and the box is the default of 595 by 842.
    EXPECT_EQ(pages_str(l.d), "3<-1> r0 [0 0 595 842]");
}

TEST(ReaderTable, EncryptedNeedsObjects)
{
    // with no object at all the emptiness is reported first
    loaded none("trailer << /Encrypt 1 0 R >> xref startxref 0");
    EXPECT_EQ(none.err, std::string("no PDF objects found ") + em_dash + " not a PDF: mem.pdf");
    loaded l(vt::make_pdf_objs({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                {2, "<< /Type /Page >>"}},
                               "/Root 1 0 R /Encrypt 9 0 R"),
             "secret.pdf");
    // The name in the message is the one given to the load, not something taken from the file.
    EXPECT_EQ(l.err, "encrypted PDFs are not supported: secret.pdf");
}

// ---------------------------------------------------------------- catalog

TEST(ReaderCatalog, Selection)
{
    struct cat_case {
        const char* what;
        std::vector<std::pair<int64_t, std::string>> objs;
        std::string trailer;
        std::string want;  // pages_str, or the message
    };
    const std::string page3 = "<< /Type /Page /MediaBox [0 0 30 40] >>";
    // Shows the order of the fallbacks: the object that /Root names, if it exists; else the first
    // object whose text contains /Catalog; else object 1. An existing /Root target is used even
    // when it does not look like a catalog. With two catalogs and no /Root, object 1 comes first
    // in the file, so the message names its missing tree 2 although object 5 has a good one.
    const cat_case cases[] = {
        {"/Root names the catalog",
         {{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "<< /Type /Pages /Kids [3 0 R] >>"},
          {3, page3}},
         "/Root 1 0 R", "3<2> r0 [0 0 30 40]"},
        {"no /Root: the first /Catalog",
         {{4, "<< /Type /Pages /Kids [3 0 R] >>"}, {3, page3},
          {1, "<< /Type /Catalog /Pages 2 0 R >>"}, {5, "<< /Type /Catalog /Pages 4 0 R >>"}},
         "/Size 6", general_tree_message(2)},
        {"dangling /Root: the first /Catalog",
         {{6, "<< /Type /Catalog /Pages 3 0 R >>"}, {3, page3}}, "/Root 9 0 R",
         "3<-1> r0 [0 0 30 40]"},
        {"/Catalog in a stream's data counts",
         {{6, vt::stream_obj("/Type /Metadata", "/Catalog")}, {3, page3}}, "/Size 1",
         "catalog (obj 6) has no /Pages reference"},
        {"no /Root and no /Catalog: object 1", {{1, "<< /Pages 3 0 R >>"}, {3, page3}}, "",
         "3<-1> r0 [0 0 30 40]"},
        {"no /Root, no /Catalog, no object 1", {{3, page3}}, "",
         "catalog (obj 1) has no /Pages reference"},
        {"a /Root that is no catalog is used anyway",
         {{1, "<< /Type /Catalog /Pages 3 0 R >>"}, {2, "<< /Pages 4 0 R >>"}, {3, page3}},
         "/Root 2 0 R", general_tree_message(4)},
        {"/Root names the page tree",
         {{2, "<< /Type /Pages /Kids [3 0 R] >>"}, {3, page3}}, "/Root 2 0 R",
         "3<2> r0 [0 0 30 40]"},
        {"/Root names a page", {{3, page3}}, "/Root 3 0 R", "3<-1> r0 [0 0 30 40]"},
        {"/Pages 0, no other", {{1, "<< /Type /Catalog /Pages 0 0 R >>"}, {3, page3}},
         "/Root 1 0 R", "catalog (obj 1) has no /Pages reference"},
        {"/Pages not a number", {{1, "<< /Type /Catalog /Pages /X >>"}, {3, page3}},
         "/Root 1 0 R", "catalog (obj 1) has no /Pages reference"},
        {"/Pages 0, then a good one",
         {{1, "<< /Type /Catalog /Pages 0 0 R /Pages 3 0 R >>"}, {3, page3}}, "/Root 1 0 R",
         "3<-1> r0 [0 0 30 40]"},
        {"/Pages in a nested dictionary is not the catalog's",
         {{1, "<< /Type /Catalog /X << /Pages 9 0 R >> /Pages 3 0 R >>"}, {3, page3}},
         "/Root 1 0 R", "3<-1> r0 [0 0 30 40]"},
        {"only a nested /Pages",
         {{1, "<< /Type /Catalog /X << /Pages 3 0 R >> >>"}, {3, page3}}, "/Root 1 0 R",
         "catalog (obj 1) has no /Pages reference"},
        {"/Pages in a string or comment",
         {{1, "<< /Type /Catalog /T (/Pages 3 0 R) % /Pages 3 0 R\n>>"}, {3, page3}},
         "/Root 1 0 R", "catalog (obj 1) has no /Pages reference"},
        {"a catalog without a dictionary", {{1, "[/Pages 3 0 R]"}, {3, page3}}, "/Root 1 0 R",
         "catalog (obj 1) has no /Pages reference"},
        {"/Pagesx is another name",
         {{1, "<< /Type /Catalog /Pagesx 3 0 R >>"}, {3, page3}}, "/Root 1 0 R",
         "catalog (obj 1) has no /Pages reference"},
        {"a comment between the catalog's header and its dictionary",
         {{1, "% entry point\n<< /Type /Catalog /Pages 2 0 R >>"},
          {2, "%\r% the tree\r<< /Type /Pages /Kids [3 0 R] >>"}, {3, page3}},
         "/Root 1 0 R", "3<2> r0 [0 0 30 40]"},
        {"catalog number too big", {{9000000, "<< /Type /Catalog /Pages 3 0 R >>"}, {3, page3}},
         "/Root 9000000 0 R", "catalog (obj 1) has no /Pages reference"},
    };
    for (const auto& c : cases) {
        // A single expected string covers both outcomes. A load that succeeds where a failure is
        // expected prints its page list next to the message, so the mismatch can be read directly.
        loaded l(vt::make_pdf_objs(c.objs, c.trailer));
        EXPECT_EQ(l.rc == 0 ? pages_str(l.d) : l.err, c.want) << c.what;
    }
}

TEST(ReaderCatalog, InAnObjectStream)
{
    std::string stm = vt::objstm_body({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                       {2, "<< /Type /Pages /Kids [3 0 R] /Rotate 90 >>"},
                                       {3, "<< /Type /Page /CropBox [1 2 3 4] >>"}},
                                      true);
    // no /Root: the /Catalog is found in the object-stream text
    loaded l(vt::make_pdf_objs({{10, stm}}, "/Size 11"));
    ASSERT_EQ(l.rc, 0) << l.err;
    // The box [1 2 3 4] has corners (1,2) and (3,4), so its width and height are both 2. The
    // rotation comes from the tree node, which lies in the same object stream.
    EXPECT_EQ(pages_str(l.d), "3<2> r90 [1 2 2 2]");
}

// ---------------------------------------------------------------- page tree

TEST(ReaderPages, Walk)
{
    struct walk_case {
        const char* what;
        std::string root;
        std::vector<std::pair<int64_t, std::string>> more;
        std::string want;
    };
    // A page with no box and no rotation of its own, so what the walk reports for it was handed
    // down from above or is the default.
    const std::string leaf = "<< /Type /Page >>";
    // The rotation shown comes from the nodes above a page: page 4 of the first case has /Rotate
    // 180 and still shows r90. A node's own value replaces its parent's after reduction to one
    // turn, so 450 gives 90 and -630 also gives 90. One that is no multiple of 90, such as -45, is
    // ignored in favour of the parent's.
    const walk_case cases[] = {
        {"root box and rotation inherited",
         "<< /Type /Pages /Kids [3 0 R 4 0 R] /MediaBox [0 0 612 792] /Rotate 90 >>",
         {{3, leaf}, {4, "<< /Type /Page /MediaBox [0 0 100 200] /Rotate 180 >>"}},
         "3<2> r90 [0 0 612 792]; 4<2> r90 [0 0 100 200]"},
        {"no box anywhere: the default",
         "<< /Type /Pages /Kids [3 0 R] >>", {{3, leaf}}, "3<2> r0 [0 0 595 842]"},
        {"nested rotations",
         "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R 7 0 R] /Rotate 90 >>",
         {{3, "<< /Type /Pages /Kids [13 0 R] /Rotate 180 >>"},
          {4, "<< /Type /Pages /Kids [14 0 R] /Rotate 450 >>"},
          {5, "<< /Type /Pages /Kids [15 0 R] /Rotate -90 >>"},
          {6, "<< /Type /Pages /Kids [16 0 R] /Rotate -45 >>"},
          {7, "<< /Type /Pages /Kids [8 0 R] /Rotate -630 >>"},
          {8, "<< /Type /Pages /Kids [18 0 R] >>"},
          {13, leaf}, {14, leaf}, {15, leaf}, {16, leaf}, {18, leaf}},
         "13<3> r180 [0 0 595 842]; 14<4> r90 [0 0 595 842]; 15<5> r270 [0 0 595 842]; "
         "16<6> r90 [0 0 595 842]; 18<8> r90 [0 0 595 842]"},
        {"a nested box reaches only its own subtree",
         "<< /Type /Pages /Kids [3 0 R 5 0 R] /MediaBox [0 0 10 20] >>",
         {{3, "<< /Type /Pages /Kids [4 0 R] /CropBox [5 5 50 60] >>"},
          {4, leaf}, {5, leaf}},
         "4<3> r0 [5 5 45 55]; 5<2> r0 [0 0 10 20]"},
        {"a nested box without a root box",
         "<< /Type /Pages /Kids [5 0 R 3 0 R] >>",
         {{3, "<< /Type /Pages /Kids [4 0 R] /MediaBox [0 0 50 60] >>"},
          {4, leaf}, {5, leaf}},
         "5<2> r0 [0 0 595 842]; 4<3> r0 [0 0 50 60]"},
        {"depth first, in /Kids order",
         "<< /Type /Pages /Kids [3 0 R 6 0 R 7 0 R] >>",
         {{3, "<< /Type /Pages /Kids [4 0 R 5 0 R] >>"}, {4, leaf}, {5, leaf}, {6, leaf},
          {7, "<< /Type /Pages /Kids [8 0 R] >>"}, {8, leaf}},
         "4<3> r0 [0 0 595 842]; 5<3> r0 [0 0 595 842]; 6<2> r0 [0 0 595 842]; "
         "8<7> r0 [0 0 595 842]"},
        {"a page listed twice gives two records",
         "<< /Type /Pages /Kids [3 0 R 3 0 R] >>", {{3, leaf}},
         "3<2> r0 [0 0 595 842]; 3<2> r0 [0 0 595 842]"},
        {"a bare list of numbers: every other one is a generation",
         "<< /Type /Pages /Kids [3 4 5 6] >>", {{3, leaf}, {5, leaf}},
         "3<2> r0 [0 0 595 842]; 5<2> r0 [0 0 595 842]"},
        {"compact references", "<< /Type /Pages /Kids[3 0 R 4 0R 5R]>>",
         {{3, leaf}, {4, leaf}, {5, leaf}},
         "3<2> r0 [0 0 595 842]; 4<2> r0 [0 0 595 842]; 5<2> r0 [0 0 595 842]"},
        {"kid numbers 0 are ignored", "<< /Type /Pages /Kids [0 0 R 3 0 R] >>", {{3, leaf}},
         "3<2> r0 [0 0 595 842]"},
        {"a kid number too long is stepped over",
         "<< /Type /Pages /Kids [99999999999999999999 0 R 3 0 R] >>", {{3, leaf}},
         "3<2> r0 [0 0 595 842]"},
        {"a nested node without kids is passed over",
         "<< /Type /Pages /Kids [4 0 R 3 0 R] >>",
         {{3, leaf}, {4, "<< /Type /Pages /Kids [] >>"}}, "3<2> r0 [0 0 595 842]"},
        {"/Kids in a nested dictionary is not the node's",
         "<< /Type /Pages /X << /Kids [9 0 R] >> /Kids [3 0 R] >>", {{3, leaf}},
         "3<2> r0 [0 0 595 842]"},
        {"/Kids not an array, then an array",
         "<< /Type /Pages /Kids 9 0 R /Kids [3 0 R] >>", {{3, leaf}}, "3<2> r0 [0 0 595 842]"},
        {"/Rotate and /MediaBox of a nested dictionary do not count",
         "<< /Type /Pages /A << /Rotate 90 /MediaBox [0 0 1 1] >> /Kids [3 0 R] >>",
         {{3, "<< /Type /Page /Annot << /MediaBox [0 0 5 5] >> >>"}}, "3<2> r0 [0 0 595 842]"},
        {"a /MediaBox given by reference, and numbers given by reference",
         "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] >>",
         {{3, "<< /Type /Page /MediaBox 6 0 R >>"},
          {4, "<< /Type /Page /MediaBox [0 0 7 0 R 8 0 R] >>"},
          {5, "<< /Type /Page /MediaBox [0 0 9 0 R 8 0 R] >>"},
          {6, "% the strip\n[0 0 540 190]"}, {7, "300.5"}, {8, "% h\n200"}, {9, "/Name"}},
         "3<2> r0 [0 0 540 190]; 4<2> r0 [0 0 300.5 200]; 5<2> r0 [0 0 595 842]"},
        {"an inherited box given by reference", "<< /Type /Pages /Kids [3 0 R] /MediaBox 4 0 R >>",
         {{3, leaf}, {4, "[0 0 540 190]"}}, "3<2> r0 [0 0 540 190]"},
        {"corners the other way round", "<< /Type /Pages /Kids [3 0 R] >>",
         {{3, "<< /Type /Page /MediaBox [0 792 612 0] >>"}}, "3<2> r0 [0 0 612 792]"},
        {"each box is inherited on its own: the ancestor's crop over the page's media",
         "<< /Type /Pages /Kids [3 0 R 5 0 R] /CropBox [10 10 110 210] >>",
         {{3, "<< /Type /Pages /Kids [4 0 R] /MediaBox [0 0 500 500] >>"},
          {4, "<< /Type /Page /MediaBox [0 0 612 792] >>"},
          {5, "<< /Type /Page /CropBox [0 0 50 50] /MediaBox [0 0 612 792] >>"}},
         "4<3> r0 [10 10 100 200]; 5<2> r0 [0 0 50 50]"},
        {"the page's own media box over the ancestor's",
         "<< /Type /Pages /Kids [3 0 R] /MediaBox [0 0 10 10] >>",
         {{3, "<< /Type /Pages /Kids [4 0 R] /MediaBox [0 0 20 20] >>"},
          {4, "<< /Type /Page /MediaBox [0 0 30 30] >>"}},
         "4<3> r0 [0 0 30 30]"},
        {"the root itself is a page", "<< /Type /Page /Rotate 90 /MediaBox [0 0 10 10] >>", {},
         "2<-1> r0 [0 0 10 10]"},
        {"a comment inside /Kids names no kid", "<< /Type /Pages /Kids [3 0 R % was 4 0 R\n5 0 R] >>",
         {{3, leaf}, {4, leaf}, {5, leaf}}, "3<2> r0 [0 0 595 842]; 5<2> r0 [0 0 595 842]"},
    };
    for (const auto& c : cases) {
        loaded l(tree_pdf(c.root, c.more));
        EXPECT_EQ(l.rc == 0 ? pages_str(l.d) : l.err, c.want) << c.what;
        // The page's own rotation field stays 0 even for a page with a /Rotate, as the tree walk
        // fills only the inherited one.
        for (int32_t i = 0; i < l.d.pages.count; ++i)
            EXPECT_EQ(l.d.pages.items[i].rotate, 0) << c.what;
    }
}

TEST(ReaderPages, Failures)
{
    struct fail_case {
        const char* what;
        std::string root;
        std::vector<std::pair<int64_t, std::string>> more;
        std::string want;
    };
    const std::string leaf = "<< /Type /Page >>";
    const std::string none = "document has no pages";
    const std::string inl = std::string("page tree uses inline page dictionaries in /Kids ") +
                            em_dash + " pages must be indirect objects";
    // The message depends on what went wrong. A tree that is read to its end without a page says
    // that there are no pages; a kid that is missing or of the wrong type makes the whole tree
    // unusable, even after good pages. An inline dictionary has its own message in the root, but
    // inside a nested node it gives the general one.
    const fail_case cases[] = {
        {"empty /Kids", "<< /Type /Pages /Kids [] >>", {}, none},
        {"only kid 0", "<< /Type /Pages /Kids [0 0 R] >>", {}, none},
        {"indirect /Kids", "<< /Type /Pages /Kids 3 0 R >>", {{3, "[4 0 R]"}, {4, leaf}}, none},
        {"no /Kids", "<< /Type /Pages /Count 0 >>", {}, none},
        {"only a nested /Kids", "<< /Type /Pages /Kids 9 0 R /X << /Kids [3 0 R] >> >>",
         {{3, leaf}}, none},
        {"/Kids in a string", "<< /Type /Pages /T (/Kids [3 0 R]) >>", {{3, leaf}}, none},
        {"every nested node empty", "<< /Type /Pages /Kids [3 0 R] >>",
         {{3, "<< /Type /Pages /Kids [] >>"}}, none},
        {"missing kid", "<< /Type /Pages /Kids [3 0 R] >>", {}, general_tree_message(2)},
        {"kid without /Type", "<< /Type /Pages /Kids [3 0 R] >>", {{3, "<< /A 1 >>"}},
         general_tree_message(2)},
        {"kid of another /Type", "<< /Type /Pages /Kids [3 0 R] >>",
         {{3, "<< /Type /Font >>"}}, general_tree_message(2)},
        {"kid with no dictionary", "<< /Type /Pages /Kids [3 0 R] >>", {{3, "42"}},
         general_tree_message(2)},
        {"a bad kid after good ones", "<< /Type /Pages /Kids [3 0 R 4 0 R] >>",
         {{3, leaf}}, general_tree_message(2)},
        {"root neither /Page nor /Pages", "<< /Kids [3 0 R] >>", {{3, leaf}},
         general_tree_message(2)},
        {"inline dictionary in the root", "<< /Type /Pages /Kids [<< /Type /Page >>] >>", {},
         inl},
        {"inline dictionary after a good kid", "<< /Type /Pages /Kids [3 0 R << >>] >>",
         {{3, leaf}}, inl},
        {"inline dictionary in a nested node", "<< /Type /Pages /Kids [3 0 R] >>",
         {{3, "<< /Type /Pages /Kids [<< /Type /Page >>] >>"}}, general_tree_message(2)},
        {"a node that lists itself", "<< /Type /Pages /Kids [2 0 R] >>", {},
         general_tree_message(2)},
        {"a cycle further down", "<< /Type /Pages /Kids [3 0 R] >>",
         {{3, "<< /Type /Pages /Kids [4 0 R] >>"}, {4, "<< /Type /Pages /Kids [3 0 R] >>"}},
         general_tree_message(2)},
        {"a node reached under two parents", "<< /Type /Pages /Kids [3 0 R 4 0 R] >>",
         {{3, "<< /Type /Pages /Kids [5 0 R] >>"}, {4, "<< /Type /Pages /Kids [5 0 R] >>"},
          {5, "<< /Type /Pages /Kids [6 0 R] >>"}, {6, leaf}},
         general_tree_message(2)},
        {"an empty node reached twice", "<< /Type /Pages /Kids [3 0 R 3 0 R 4 0 R] >>",
         {{3, "<< /Type /Pages >>"}, {4, leaf}}, general_tree_message(2)},
    };
    for (const auto& c : cases) {
        loaded l(tree_pdf(c.root, c.more));
        EXPECT_EQ(l.rc, -1) << c.what;
        EXPECT_EQ(l.err, c.want) << c.what;
    }
}

// A tree that cannot be walked, loaded with recover_pages: its inline page
// dictionaries are pages; failing that, its objects of /Type /Page in the
// order of the file, each with what its /Parent chain passes down.  Loaded
// without it, each fails as ReaderPages.Failures says.
TEST(ReaderPages, Recovery)
{
    struct rec_case {
        const char* what;
        std::string root;
        std::vector<std::pair<int64_t, std::string>> more;
        std::string want;     // pages_str, or the message
        int32_t recovered;    // the page_recovery
    };
    const std::string leaf = "<< /Type /Page >>";
    // Inline pages get new object numbers above those in use: with objects up to 3, the two
    // dictionaries become 4 and 5, and page 3 keeps its place between them. Pages found by their
    // type have no tree position, so their parent is -1, though box and rotation still come up the
    // /Parent chain: page 3 takes 90 from object 4 and its box from object 5, and the loop back to
    // 4 adds nothing.
    const rec_case cases[] = {
        {"inline page dictionaries in the root's /Kids",
         "<< /Type /Pages /Kids [<< /Type /Page /MediaBox [0 0 10 20] >> 3 0 R\n"
         "<< /Type /Page /Parent 2 0 R >>] /MediaBox [0 0 30 40] /Rotate 90 >>",
         {{3, leaf}},
         "4<2> r90 [0 0 10 20]; 3<2> r90 [0 0 30 40]; 5<2> r90 [0 0 30 40]", recovered_inline},
        {"inline page dictionaries in a nested node",
         "<< /Type /Pages /Kids [3 0 R] >>",
         {{3, "<< /Type /Pages /Kids [<< /Type /Page /Contents 4 0 R >>] >>"},
          {4, vt::stream_obj("", "0 g")}},
         "5<3> r0 [0 0 595 842]", recovered_inline},
        {"/Pages names no tree node: the pages in file order",
         "<< /S /JavaScript >>",
         {{5, "<< /Type /Page /Parent 4 0 R >>"},
          {4, "<< /Type /Pages /Kids [5 0 R] /CropBox [0 0 50 60] /Rotate 180 >>"},
          {3, "<< /Type /Page /MediaBox [0 0 70 80] >>"}},
         "5<-1> r180 [0 0 50 60]; 3<-1> r0 [0 0 70 80]", recovered_by_type},
        {"a missing kid: the pages in file order", "<< /Type /Pages /Kids [9 0 R 3 0 R] >>",
         {{3, leaf}, {4, "<< /Type /Page /Parent 2 0 R >>"}},
         "3<-1> r0 [0 0 595 842]; 4<-1> r0 [0 0 595 842]", recovered_by_type},
        {"a loop in the tree", "<< /Type /Pages /Kids [3 0 R] >>",
         {{3, "<< /Type /Pages /Kids [2 0 R 4 0 R] >>"}, {4, leaf}}, "4<-1> r0 [0 0 595 842]",
         recovered_by_type},
        {"the /Parent chain passes down box and rotation, a loop in it bounded",
         "<< /Kids [3 0 R] >>",
         {{3, "<< /Type /Page /Parent 4 0 R >>"},
          {4, "<< /Type /Pages /Parent 5 0 R /Rotate 90 >>"},
          {5, "<< /Type /Pages /Parent 4 0 R /MediaBox [0 0 9 9] >>"}},
         "3<-1> r90 [0 0 9 9]", recovered_by_type},
        {"no page anywhere: the tree's own failure", "<< /Type /Pages /Kids [3 0 R] >>",
         {{3, "<< /Type /Font >>"}}, general_tree_message(2), pages_walked},
        {"an empty tree is no tree to recover", "<< /Type /Pages /Kids [] >>",
         {{3, leaf}}, "document has no pages", pages_walked},
    };
    for (const auto& c : cases) {
        const std::string text = tree_pdf(c.root, c.more);
        // The same text is loaded twice, first without recovery and then with it. The first pass
        // shows that each of these trees is in fact refused, so the result of the second is due to
        // recovery.
        for (int32_t recover = 0; recover < 2; ++recover) {
            doc d{};
            load_status st{};
            int rc = doc_load_bytes(heap_copy(text), len(text), &d, &st,
                                recover ? load_recover_pages : 0);
            // Cleared after the load and before the message is composed, so a failure that leaves
            // no text cannot be taken for the previous one.
            g_err[0] = 0;
            if (rc != 0)
                vt::note_load_failure(st, "mem.pdf");
            const std::string got = rc == 0 ? pages_str(d) : std::string(g_err);
            if (recover) {
                EXPECT_EQ(got, c.want) << c.what;
                // The kind of recovery is checked after failures too. Where nothing could be
                // recovered, the field still says that the pages were walked in the ordinary way.
                EXPECT_EQ(d.pages_recovered, c.recovered) << c.what;
            } else {
                EXPECT_EQ(rc, -1) << c.what;  // refused, as without recovery
            }
            doc_free(&d);
        }
    }
}

TEST(ReaderPages, DeepTreeDoesNotExhaustTheStack)
{
    // A chain of 100,000 nodes with one kid each. A walk that called itself once per level could
    // run out of stack here, so the state of the walk must not live in nested calls.
    const int64_t depth = 100000;
    std::string t = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n";
    // Reserves about 64 bytes per node, so the text is not copied again and again while it grows.
    t.reserve(static_cast<size_t>(depth) * 64);
    for (int64_t n = 2; n < depth + 2; ++n) {
        t += std::to_string(n) + " 0 obj << /Type /Pages /Kids [" + std::to_string(n + 1) +
             " 0 R]";
        // Only the topmost node has a box and a rotation. The page at the bottom shows them only
        // if they are carried through all the levels.
        if (n == 2)
            t += " /MediaBox [0 0 300 400] /Rotate 270";
        t += " >> endobj\n";
    }
    t += std::to_string(depth + 2) + " 0 obj << /Type /Page >> endobj\n";
    // There is no "startxref", so this trailer is not reached. The catalog is found because it is
    // the first object whose text contains /Catalog.
    t += "trailer << /Root 1 0 R >>\n";
    loaded l(t);
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_EQ(pages_str(l.d), std::to_string(depth + 2) + "<" + std::to_string(depth + 1) +
                                  "> r270 [0 0 300 400]");

    // the same depth with a cycle at the bottom fails cleanly
    std::string cyc = t;
    std::string last = std::to_string(depth + 1) + " 0 obj << /Type /Pages /Kids [" +
                       std::to_string(depth + 2) + " 0 R]";
    size_t at = cyc.find(last);
    ASSERT_NE(at, std::string::npos);
    // The lowest node, 100001, now lists the root in place of the page, which closes the loop
    // after the full depth. The walk has to notice that node 2 was already visited instead of
    // going round again.
    cyc.replace(at, last.size(),
                std::to_string(depth + 1) + " 0 obj << /Type /Pages /Kids [2 0 R 9 0 R]");
    loaded c(cyc);
    EXPECT_EQ(c.err, general_tree_message(2));
}

TEST(ReaderPages, KidListLimit)
{
    // '3R' per kid is denser than the kid list's capacity of a quarter of the
    // object's length plus 4096: the numbers beyond it are dropped
    std::string kids;
    // Two bytes per kid are the densest form that the walk reads as separate references. With an
    // ordinary "3 0 R " per kid the list could not reach its limit.
    for (int i = 0; i < 12000; ++i)
        kids += "3R";
    std::string root = "<< /Type /Pages /Kids [" + kids + "] >>";
    std::string t = tree_pdf(root, {{3, "<< /Type /Page >>"}});
    loaded l(t);
    ASSERT_EQ(l.rc, 0) << l.err;
    int64_t start = int64_t(t.find("2 0 obj"));
    int64_t endobj = int64_t(t.find("endobj", t.find(kids)));
    // The limit is worked out from the fixture's real offsets. The 24,000 bytes of kids and a
    // short frame give about 6,000 from the quarter, and with 4,096 added about 10,100, so close
    // to 1,900 of the 12,000 kids are dropped without an error.
    EXPECT_EQ(l.d.pages.count, (endobj - start) / 4 + 4096);
    EXPECT_LT(l.d.pages.count, 12000);
}

// ---------------------------------------------------------------- attributes

namespace {

// Object 1 with the given dictionary text, discovered; its entry.
struct one_obj {
    raw_doc r;
    explicit one_obj(const std::string& body) : r("1 0 obj\n" + body + "\nendobj\n")
    {
        discover_objects(&r.d);
    }
    // Null when discovery found no object, which is why the tests check the result before they use
    // it. The pointer leads into the table of r, so it lives no longer than this fixture.
    const obj_entry* e() const { return r.d.objs.count ? &r.d.objs.items[0] : nullptr; }
};

}  // namespace

TEST(ReaderAttrs, Type)
{
    struct type_case {
        std::string dict;
        int want;
    };
    // The results are 0 for neither, 1 for a page and 2 for a tree node. The key has to match as a
    // whole name, so /PageLabel and /Pagesx give 0. A /Type at the outer level decides before one
    // in a nested dictionary, even if the nested one comes first in the text.
    const type_case cases[] = {
        {"<< /Type /Page >>", 1},
        {"<< /Type/Page>>", 1},
        {"<< /Type /Pages >>", 2},
        {"<< /Type /PageLabel >>", 0},
        {"<< /Type /Pagesx >>", 0},
        {"<< /Type /Page_1 >>", 1},   // '_' ends the name here
        {"<< /Type /Pages_x >>", 2},
        {"<< /Type /Page >>", 1},
        {"<< /Type /Font >>", 0},
        {"<< /A 1 >>", 0},
        {"<< /Type (Page) >>", 0},
        {"<< /Res << /Type /Pages >> /Type /Page >>", 1},  // nested /Type does not decide
        {"<< /Res << /Type /Pages >> >>", 0},
        {"<< /Type /Font /X << /Type /Page >> >>", 1},  // after a non-page /Type, one deeper
        {"<< /T (/Type /Pages) /Type /Page >>", 1},
        {"<< /Type /Page", 1},  // no endobj-bound end: still read
    };
    for (const auto& c : cases) {
        one_obj o(c.dict);
        ASSERT_NE(o.e(), nullptr) << c.dict;
        EXPECT_EQ(obj_type(&o.r.d, o.e()), c.want) << c.dict;
    }
    one_obj plain("42");
    ASSERT_NE(plain.e(), nullptr);
    EXPECT_EQ(obj_type(&plain.r.d, plain.e()), 0);
}

TEST(ReaderAttrs, Box)
{
    struct box_case {
        std::string dict;
        int ok;
        double x, y, w, h;
    };
    // A usable /CropBox wins over the /MediaBox, wherever it stands. One with fewer than four
    // numbers or without area is skipped, first in favour of another /CropBox and then of the
    // /MediaBox. The corners are put in order: [0 0 5 -5] becomes origin (0,-5) with size 5 by 5.
    const box_case cases[] = {
        {"<< /MediaBox [0 0 612 792] >>", 1, 0, 0, 612, 792},
        {"<< /MediaBox[0 0 612 792]>>", 1, 0, 0, 612, 792},
        {"<< /MediaBox [ 0 0 612.5 792 ] >>", 1, 0, 0, 612.5, 792},
        {"<< /MediaBox [0 0 612 792] /CropBox [10 10 100 100] >>", 1, 10, 10, 90, 90},
        {"<< /CropBox [1 2 3] /CropBox [0 0 5 5] /MediaBox [0 0 9 9] >>", 1, 0, 0, 5, 5},
        {"<< /CropBox [0 0 0 5] /MediaBox [0 0 9 9] >>", 1, 0, 0, 9, 9},
        {"<< /CropBox [0 0 5 -5] /MediaBox [0 0 9 9] >>", 1, 0, -5, 5, 5},  // corners turned
        {"<< /MediaBox [612 792 0 0] >>", 1, 0, 0, 612, 792},
        {"<< /MediaBox [0 792 612 0] >>", 1, 0, 0, 612, 792},
        {"<< /CropBox [0 0 0 5] /CropBox [5 5 0 0] >>", 1, 0, 0, 5, 5},
        {"<< /MediaBox 12 0 R >>", 0, 0, 0, 0, 0},  // no object 12
        {"<< /MediaBox [0 0 612 792 5] >>", 1, 0, 0, 612, 792},
        {"<< /MediaBox [0 0 612 792", 1, 0, 0, 612, 792},  // no ']' before the window ends
        {"<< /CropBox [-10.25 -20 600 800] >>", 1, -10.25, -20, 610.25, 820},
        {"<< /MediaBox [-.5 +1 .5 9] >>", 1, -0.5, 1, 5.5, 8},  // '.5' alone reads as 5
        {"<< /MediaBox [0 0 612] >>", 0, 0, 0, 0, 0},
        {"<< /MediaBox [] >>", 0, 0, 0, 0, 0},
        {"<< /MediaBox [/a 0 b 0 c 5 d 6] >>", 1, 0, 0, 5, 6},
        {"<< /MediaBox [0 0 1" + std::string(400, '0') + " 5] >>", 0, 0, 0, 0, 0},  // infinite
        {"<< /MediaBoxes [0 0 1 1] >>", 0, 0, 0, 0, 0},
        {"<< /Annot << /MediaBox [0 0 5 5] >> /MediaBox [0 0 7 7] >>", 1, 0, 0, 7, 7},
        {"<< /Annot << /CropBox [0 0 5 5] >> >>", 0, 0, 0, 0, 0},
        {"<< /T (/MediaBox [0 0 5 5]) >>", 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        one_obj o(c.dict);
        ASSERT_NE(o.e(), nullptr) << c.dict;
        // None of the cases yields -99, so the value shows whether a result was written. A failed
        // call must leave the caller's values alone, which lets a default or an inherited box stay
        // in place.
        double x = -99, y = -99, w = -99, h = -99;
        int ok = obj_box(&o.r.d, o.e(), &x, &y, &w, &h);
        EXPECT_EQ(ok, c.ok) << c.dict;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(x, c.x) << c.dict;
            EXPECT_DOUBLE_EQ(y, c.y) << c.dict;
            EXPECT_DOUBLE_EQ(w, c.w) << c.dict;
            EXPECT_DOUBLE_EQ(h, c.h) << c.dict;
        } else {
            EXPECT_EQ(x, -99) << c.dict;  // untouched
            EXPECT_EQ(h, -99) << c.dict;
        }
    }
}

TEST(ReaderAttrs, BoxAtTheVeryEnd)
{
    // a sign in the last byte of the window reads as 0
    std::string t = "1 0 obj << /MediaBox [1 2 3 -";
    raw_doc r(t);
    // The entry is filled in by hand because the text has no "endobj", and discovery would not
    // list such an object.
    obj_entry e{};
    e.num = 1;
    e.start = 0;
    e.dict_start = int64_t(t.find("<<"));
    // With neither a stream nor an end of object known, the window runs to the end of the file.
    // The copy is exactly as long as the text, so looking for a digit behind the final sign would
    // read outside the buffer.
    e.stream_kw = e.data_start = e.data_end = e.endobj_pos = -1;
    double x, y, w, h;
    // width 3 - 1, height 2 - 0: the corners turned
    EXPECT_EQ(obj_box(&r.d, &e, &x, &y, &w, &h), 1);
    // The corners are (1,2) and (3,0), the last number being the lone sign. In order, that is
    // origin (1,0) and size 2 by 2.
    EXPECT_EQ(y, 0);
    EXPECT_EQ(h, 2);
    std::string u = "1 0 obj << /MediaBox [-5 -6 3 +";
    raw_doc q(u);
    // The entry is used again for the second text. Only the position of the dictionary differs, as
    // the other fields are equally valid for it.
    e.dict_start = int64_t(u.find("<<"));
    EXPECT_EQ(obj_box(&q.d, &e, &x, &y, &w, &h), 1);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 6);
}

TEST(ReaderAttrs, Rotate)
{
    struct rot_case {
        std::string dict;
        int64_t want;
    };
    // -1 means that no rotation can be used, and so the inherited one applies. A negative multiple
    // of 90 is brought into the range of one turn, -450 giving 270, while a positive value is
    // returned as written. For a reference the object number itself is read as the value: "5 0 R"
    // gives 5.
    const rot_case cases[] = {
        {"<< /Rotate 90 >>", 90},
        {"<< /Rotate 450 >>", 450},  // as written, not reduced
        {"<< /Rotate 0 >>", 0},
        {"<< /Rotate -90 >>", 270},
        {"<< /Rotate -180 >>", 180},
        {"<< /Rotate -360 >>", 0},
        {"<< /Rotate -450 >>", 270},
        {"<< /Rotate -45 >>", -1},
        {"<< /Rotate -1 >>", -1},
        {"<< /Rotate 5 0 R >>", 5},
        {"<< /Rotate /R90 >>", -1},
        {"<< /Rotate /X /Rotate 90 >>", -1},  // only the first occurrence
        {"<< /A 1 >>", -1},
        {"<< /Rotatex 90 >>", -1},
        {"<< /Annot << /Rotate 90 >> /Rotate 180 >>", 180},
        {"<< /Annot << /Rotate 90 >> >>", -1},
        {"<< /Rotate 99999999999999999999 >>", -1},
    };
    for (const auto& c : cases) {
        one_obj o(c.dict);
        ASSERT_NE(o.e(), nullptr) << c.dict;
        EXPECT_EQ(obj_rotate_own(&o.r.d, o.e()), c.want) << c.dict;
    }
}

TEST(ReaderAttrs, Windows)
{
    {
        // a stream's keys end at its "stream" keyword
        one_obj o(vt::stream_obj("/Type /XObject", "/Type /Page /Rotate 90 /MediaBox [0 0 1 1]"));
        // The data of this stream contain the very keys that are asked for, well formed. They must
        // not be seen, because an embedded page description would otherwise turn the stream into a
        // page.
        ASSERT_NE(o.e(), nullptr);
        double x, y, w, h;
        EXPECT_EQ(obj_type(&o.r.d, o.e()), 0);
        EXPECT_EQ(obj_rotate_own(&o.r.d, o.e()), -1);
        EXPECT_EQ(obj_box(&o.r.d, o.e(), &x, &y, &w, &h), 0);
    }
    {
        // no dictionary: nothing
        one_obj o("[/Type /Page /Rotate 90 /MediaBox [0 0 1 1]]");
        ASSERT_NE(o.e(), nullptr);
        double x, y, w, h;
        EXPECT_EQ(obj_type(&o.r.d, o.e()), 0);
        EXPECT_EQ(obj_rotate_own(&o.r.d, o.e()), -1);
        EXPECT_EQ(obj_box(&o.r.d, o.e(), &x, &y, &w, &h), 0);
    }
    {
        // an object-stream object is read in its own text only
        std::string data = "5 0 6 31 <</Type/Page/Rotate 90/MediaBox[0 0 2 3]>>"
                           "<< /Type /Pages /Rotate 180 >>";
        // The offset 31 is chosen to cut object 5 right after the word /MediaBox, so its array
        // belongs to object 6. In the decoded buffer the two texts are adjacent, and only the
        // length of object 5 keeps a reader from going on into the array.
        objstm_doc o("/Type /ObjStm /N 2 /First 9", data);
        const obj_entry* five = find_entry(o.r.d.objs, 5);
        const obj_entry* six = find_entry(o.r.d.objs, 6);
        ASSERT_NE(five, nullptr);
        ASSERT_NE(six, nullptr);
        EXPECT_EQ(objstm_text(*five), "<</Type/Page/Rotate 90/MediaBox");
        // the box array lies in the next object's text: not seen
        double x = -1, y, w, h;
        EXPECT_EQ(obj_box(&o.r.d, five, &x, &y, &w, &h), 0);
        // The other keys lie within the 31 bytes and are still read, so a missing end of the
        // dictionary costs only what comes after the cut.
        EXPECT_EQ(obj_type(&o.r.d, five), 1);
        EXPECT_EQ(obj_rotate_own(&o.r.d, five), 90);
        // the next one starts inside the array; its keys come after the '>>'
        EXPECT_EQ(objstm_text(*six), "[0 0 2 3]>><< /Type /Pages /Rotate 180 >>");
        EXPECT_EQ(obj_type(&o.r.d, six), 2);
        EXPECT_EQ(obj_rotate_own(&o.r.d, six), 180);
    }
}

// ---------------------------------------------------------------- Flate

TEST(Inflate, FixedBufferContract)
{
    // The contract has three results: 0 for success, -1 for input that is malformed or ends too
    // early, and -2 for an output buffer that is too small. The number of bytes produced is set in
    // each case and is 0 on failure.
    const std::string five = "hello";
    // header, one final stored block of five bytes
    const std::string stored = std::string("\x78\x01\x01\x05\x00\xfa\xff", 7) + five;
    uint8_t out[64];
    uint64_t n = 99;
    struct fl_case {
        const char* what;
        std::string src;
        uint64_t cap;
        int rc;
        std::string want;
    };
    // Shows which fault takes precedence. With a capacity of 2 and input that stops in the block,
    // the answer is -1, since a larger buffer would not help; with the input complete and a
    // capacity of 4 it is -2. A block of an unknown type counts as the end of the data, so what
    // came before it is returned with success.
    const fl_case cases[] = {
        {"empty", "", 64, -1, ""},
        {"one byte", "\x78", 64, -1, ""},
        {"stored block", stored, 64, 0, five},
        {"stored block with trailer", stored + "\x06\x2c\x02\x15", 64, 0, five},
        {"bytes after the final block are ignored", stored + "junk", 64, 0, five},
        {"method 9", "\x79\x01" + stored.substr(2), 64, -1, ""},
        {"preset dictionary", "\x78\x20" + stored.substr(2), 64, -1, ""},
        {"wrong check value is accepted", "\x78\x02" + stored.substr(2), 64, 0, five},
        {"exactly the capacity", stored, 5, 0, five},
        {"one byte more than the capacity", stored, 4, -2, ""},
        {"cut in the last block", stored.substr(0, 9), 64, -1, ""},
        {"cut in the block header", stored.substr(0, 4), 64, -1, ""},
        {"header only", stored.substr(0, 2), 64, -1, ""},
        {"header only, capacity 0: cut short, not too small", stored.substr(0, 2), 0, -1, ""},
        {"cut in the last block, capacity reached", stored.substr(0, 9), 2, -1, ""},
        {"too small, input cut after the data", stored.substr(0, 12), 4, -2, ""},
        {"deflate data", vt::deflate_bytes("abcabcabcabcabc"), 64, 0, "abcabcabcabcabc"},
        {"valid block then block type 3",
         std::string("\x78\x01\x00\x05\x00\xfa\xff", 7) + five + "\x07", 64, 0, five},
        {"invalid from the start", std::string("\x78\x01\x07", 3), 64, 0, ""},
    };
    for (const auto& c : cases) {
        std::memset(out, 0, sizeof out);
        int rc = inflate_decompress(bytes(c.src), c.src.size(), out, c.cap, &n);
        EXPECT_EQ(rc, c.rc) << c.what;
        // The output has no terminating zero, so the reported length decides how much is compared.
        // This also catches a count that does not match the bytes written.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.want) << c.what;
        if (rc != 0) {
            EXPECT_EQ(n, 0u) << c.what;
        }
    }
    // the capacity limit is checked before any decoding
    EXPECT_EQ(inflate_decompress(bytes(stored), stored.size(), out, 0x40000001ull, &n), -1);
    EXPECT_EQ(n, 0u);
    // 1 GiB exactly is allowed (only the five bytes produced are written)
    EXPECT_EQ(inflate_decompress(bytes(stored), stored.size(), out, 0x40000000ull, &n), 0);
    EXPECT_EQ(n, 5u);
}

// ---------------------------------------------------------------- truncation

namespace {

// The object numbers and what follows them vary with the cut, so the beginnings of the messages
// are compared. The file name is part of two of them and has to be the one that the truncation
// tests pass to the load.
bool is_load_message(const std::string& m)
{
    const std::string prefixes[] = {
        std::string("no PDF objects found ") + em_dash + " not a PDF: cut.pdf",
        "encrypted PDFs are not supported: cut.pdf",
        "catalog (obj ",
        "could not resolve the page tree (obj ",
        std::string("page tree uses inline page dictionaries in /Kids ") + em_dash,
        "document has no pages",
    };
    for (const auto& p : prefixes)
        if (m.compare(0, p.size(), p) == 0)
            return true;
    return false;
}

// Loads every prefix of text (every `step` bytes, and the last 64 one by
// one); each loads with pages or fails with a reader message.
void sweep(const std::string& text, size_t step, const char* what, int32_t recover = 0)
{
    // Counts the successes so that the sweep cannot pass on failures alone. The complete text is
    // the last prefix tried, and a sound fixture loads at least there.
    int loads = 0;
    // Near the end the step becomes 1, because the trailer and the end marker lie there and each
    // byte can change the outcome. With a step of 1 from the start, as in the calls below, every
    // prefix is tried anyway.
    for (size_t n = 1; n <= text.size(); n += (n + 64 >= text.size() ? 1 : step)) {
        loaded l(text.substr(0, n), "cut.pdf", recover);
        if (l.rc == 0) {
            ++loads;
            // A fatal check in a helper leaves only the helper. The sweep ends at the first bad
            // cut, and the calling test goes on to its next text.
            ASSERT_GT(l.d.pages.count, 0) << what << " cut at " << n;
        } else {
            ASSERT_TRUE(is_load_message(l.err)) << what << " cut at " << n << ": " << l.err;
        }
    }
    EXPECT_GT(loads, 0) << what;
}

}  // namespace

TEST(ReaderTruncation, EveryPrefixLoadsOrFailsCleanly)
{
    // classic file with a nested tree
    std::string classic = tree_pdf(
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /MediaBox [0 0 612 792] /Rotate 90 >>",
        {{3, "<< /Type /Page /Contents 5 0 R /CropBox [1 1 500 700] >>"},
         {4, "<< /Type /Pages /Kids [6 0 R] /Rotate -90 >>"},
         {5, vt::stream_obj("", "BT /F1 12 Tf (3 0 obj) Tj ET")},
         {6, "<< /Type /Page /Resources << /Font << /F1 7 0 R >> >> >>"},
         {7, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}});
    // One byte at a time the cut passes through each keyword, number and string of the file. The
    // stream's data contain "3 0 obj", which is a header as soon as the stream around it can no
    // longer be recognised.
    sweep(classic, 1, "classic");

    // object streams, an indirect /Length and a cross-reference stream
    std::string body = "%PDF-1.5\n";
    body += "8 0 obj\n" +
            vt::objstm_body({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                             {2, "<< /Type /Pages /Kids [3 0 R] >>"},
                             {3, "<< /Type /Page /MediaBox [0 0 9 9] /Contents 4 0 R >>"}},
                            true) +
            "\nendobj\n";
    body += "4 0 obj\n<< /Length 5 0 R >>\nstream\nq Q\nendstream\nendobj\n5 0 obj\n3\nendobj\n";
    // The offset is taken before object 9 is appended, since "startxref" has to name the place
    // where that object begins.
    size_t xs = body.size();
    body += "9 0 obj\n" + vt::stream_obj("/Type /XRef /Root 1 0 R /Size 10", "xxxx") +
            "\nendobj\nstartxref\n" + std::to_string(xs) + "\n%%EOF\n";
    sweep(body, 1, "object streams");

    // an incremental update appended right after %%EOF
    std::string upd = classic + "3 0 obj << /Type /Page /MediaBox [0 0 5 5] >> endobj\n";
    // The prefixes up to the end of the first version repeat the first sweep. The new ones are
    // those that cut the appended object, where the reader has to fall back on the older page 3.
    sweep(upd, 1, "update");

    // a tree to recover: inline pages, boxes by reference, a comment after
    // a header, streams without /Length or endstream
    std::string damaged = tree_pdf(
        "% the tree\n<< /Type /Pages /Kids [<< /Type /Page /MediaBox 3 0 R /Contents 4 0 R >>\n"
        "<< /Type /Page /CropBox [9 0 R 0 5 5] >> 6 0 R] >>",
        {{3, "[0 792 612 0]"},
         {4, "<< /Filter /None >> stream\nq Q\nendstream"},
         {5, "<< /Length 3 >> stream\nq Q\n"},
         {6, "<< /Type /Page /Parent 7 0 R >>"},
         {7, "<< /Type /Pages /Parent 6 0 R /MediaBox [0 0 1 1] >>"},
         {9, "0"}});
    // Recovery is switched on because this tree has inline pages and would be refused otherwise.
    // Pages 6 and 7 name each other as parent, so a cut that leads to the search by type also has
    // to cope with that loop.
    sweep(damaged, 1, "recovered tree", 1);
}

TEST(ReaderTruncation, CorpusFilesCutInSixteenths)
{
    std::vector<std::string> files = vt::corpus_files();
    // Without the corpus the test is reported as skipped, not passed, so the gap shows in the
    // results.
    if (files.empty())
        GTEST_SKIP() << "no corpus at " << VELLIX_CORPUS_DIR;
    const char* picks[] = {"pikepdf-nested-inherit-tex.pdf", "tex-pdflatex-forms-2p.pdf",
                           "qpdftool-linearized-chrome.pdf", "qpdftool-objstm-generate-lo.pdf"};
    int done = 0;
    for (const char* p : picks) {
        std::string path = vt::corpus_dir() + "/" + p;
        // A corpus may hold only some of these files, and a missing one is passed over. The count
        // printed at the end tells how many were really used; it can be 0 with the test still
        // passing.
        if (!vt::file_exists(path))
            continue;
        std::string text = vt::read_file(path);
        for (int k = 1; k <= 16; ++k) {
            // Multiplying before dividing keeps the cuts evenly spread, and the sixteenth is the
            // complete file. For a file of fewer than 16 bytes the first cuts would be empty, and
            // those are left out.
            size_t n = text.size() * k / 16;
            if (n == 0)
                continue;
            loaded l(text.substr(0, n), "cut.pdf");
            if (l.rc == 0) {
                EXPECT_GT(l.d.pages.count, 0) << p << " " << k << "/16";
            } else {
                EXPECT_TRUE(is_load_message(l.err)) << p << " " << k << "/16: " << l.err;
            }
        }
        ++done;
    }
    std::printf("cut %d corpus files in sixteenths\n", done);
}
