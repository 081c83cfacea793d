// The lazy load: a table taken from sound cross-reference data (tables,
// streams, hybrid files), objects and object streams examined when first
// looked up, and the scanning load where the data is damaged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reader/doc.h"
#include "reader/model.h"
#include "reader/phases.h"
#include "job/job.h"
#include "job_util.h"
#include "testutil.h"

using namespace vellix;

namespace {

using obj_list = std::vector<std::pair<int64_t, std::string>>;

// The kinds of cross-reference data xref_pdf writes.
enum xref_kind { xk_table, xk_stream, xk_hybrid };

// Big-endian bytes of v, n of them.
std::string be(uint64_t v, int n)
{
    std::string s(static_cast<size_t>(n), '\0');
    for (int k = n - 1; k >= 0; --k, v >>= 8)
        s[static_cast<size_t>(k)] = static_cast<char>(v & 0xff);
    return s;
}

// A document with the objects `plain` in the file and `packed` in object
// stream stm_num, its cross-reference data of `kind`: a table (xk_table:
// the packed objects are then left out), a stream listing every object, or
// a hybrid table (the objects in the file) whose /XRefStm stream lists them
// all.  `junk` is written after the first object, listed nowhere.  Object
// 1 is the catalog.
std::string xref_pdf(const obj_list& plain, const obj_list& packed, xref_kind kind,
                     int64_t stm_num = 20, const std::string& junk = "")
{
    std::string out = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::pair<int64_t, int64_t>> offs;  // number, offset
    for (size_t k = 0; k < plain.size(); ++k) {
        offs.push_back({plain[k].first, static_cast<int64_t>(out.size())});
        out += std::to_string(plain[k].first) + " 0 obj\n" + plain[k].second + "\nendobj\n";
        if (k == 0)
            out += junk;
    }
    int64_t stm_off = -1;
    if (kind != xk_table && !packed.empty()) {
        std::string head, body;
        for (const auto& o : packed) {
            head += std::to_string(o.first) + " " + std::to_string(body.size()) + " ";
            body += o.second + "\n";
        }
        stm_off = static_cast<int64_t>(out.size());
        out += std::to_string(stm_num) + " 0 obj\n<< /Type /ObjStm /N " +
               std::to_string(packed.size()) + " /First " + std::to_string(head.size()) +
               " /Length " + std::to_string(head.size() + body.size()) + " >>\nstream\n" + head +
               body + "\nendstream\nendobj\n";
        offs.push_back({stm_num, stm_off});
    }
    int64_t top = 0;
    for (const auto& o : offs)
        top = std::max(top, o.first);
    for (const auto& o : packed)
        top = std::max(top, o.first);
    const int64_t xnum = top + 1;  // the cross-reference stream's own number
    auto offset_of = [&](int64_t n) {
        for (const auto& o : offs)
            if (o.first == n)
                return o.second;
        return int64_t(-1);
    };
    auto index_in_stm = [&](int64_t n) {
        for (size_t k = 0; k < packed.size(); ++k)
            if (packed[k].first == n)
                return static_cast<int64_t>(k);
        return int64_t(-1);
    };
    // the stream: every number up to its own
    std::string rows;
    const int64_t xoff_placeholder = static_cast<int64_t>(out.size());
    for (int64_t n = 0; n <= xnum; ++n) {
        const int64_t off = n == xnum ? xoff_placeholder : offset_of(n);
        const int64_t in = kind == xk_table ? -1 : index_in_stm(n);
        if (in >= 0)
            rows += be(2, 1) + be(static_cast<uint64_t>(stm_num), 4) + be(in, 2);
        else if (off >= 0)
            rows += be(1, 1) + be(static_cast<uint64_t>(off), 4) + be(0, 2);
        else
            rows += be(0, 1) + be(0, 4) + be(n == 0 ? 65535 : 0, 2);
    }
    const std::string size = std::to_string(xnum + 1);
    if (kind == xk_stream) {
        out += std::to_string(xnum) + " 0 obj\n<< /Type /XRef /Size " + size +
               " /W [1 4 2] /Root 1 0 R /Length " + std::to_string(rows.size()) +
               " >>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" +
               std::to_string(xoff_placeholder) + "\n%%EOF\n";
        return out;
    }
    int64_t xstm = -1;
    if (kind == xk_hybrid) {
        xstm = static_cast<int64_t>(out.size());
        out += std::to_string(xnum) + " 0 obj\n<< /Type /XRef /Size " + size +
               " /W [1 4 2] /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
               "\nendstream\nendobj\n";
    }
    const int64_t xref_at = static_cast<int64_t>(out.size());
    out += "xref\n0 " + std::to_string(top + 1) + "\n";
    for (int64_t n = 0; n <= top; ++n) {
        char e[32];
        const int64_t off = offset_of(n);
        std::snprintf(e, sizeof e, "%010lld %05d %c \n", static_cast<long long>(off < 0 ? 0 : off),
                      n == 0 ? 65535 : 0, off < 0 ? 'f' : 'n');
        out += e;
    }
    out += "trailer\n<< /Size " + std::to_string(top + 1) + " /Root 1 0 R" +
           (xstm >= 0 ? " /XRefStm " + std::to_string(xstm) : std::string()) +
           " >>\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
    return out;
}

// A malloc'd copy of text, exactly as long (a read past it is caught by the
// sanitizers).
uint8_t* heap_copy(const std::string& text)
{
    uint8_t* p = static_cast<uint8_t*>(std::malloc(text.empty() ? 1 : text.size()));
    if (!text.empty())
        std::memcpy(p, text.data(), text.size());
    return p;
}

// A document loaded from text with flags.
struct loaded_doc {
    doc d{};
    int rc;
    load_status st{};
    loaded_doc(const std::string& text, int32_t flags)
    {
        rc = doc_load_bytes(heap_copy(text), vt::len(text), &d, &st, flags);
    }
    ~loaded_doc() { doc_free(&d); }
    loaded_doc(const loaded_doc&) = delete;
    loaded_doc& operator=(const loaded_doc&) = delete;
};

// The value of object num as PDF text; "missing" when there is none.
std::string value_text(doc* d, int64_t num)
{
    const pdf_obj* o = obj_fetch(d, num);
    if (!o || o->state != 1)
        return "missing";
    buf b{};
    val_write(&b, &o->v);
    std::string s(reinterpret_cast<const char*>(b.data), b.len);
    buf_free(&b);
    return s;
}

// 1 when the entry of num is still pending (never looked up).
bool pending(const doc* d, int64_t num)
{
    const obj_entry* e = lazy_entry(d, num);
    return e && e->pending;
}

// The catalog, a page tree of one page, its content, and objects no load
// needs: a font (4) and an annotation (5).
const obj_list small_plain = {
    {1, "<< /Type /Catalog /Pages 2 0 R >>"},
    {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
    {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 6 0 R "
        "/Resources << /Font << /F1 4 0 R >> >> /Annots [5 0 R] >>"},
    {6, "<< /Length 9 >>\nstream\n0 0 m 1 l\nendstream"},
};
const obj_list small_fonts = {
    {4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
    {5, "<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] /Contents (note) >>"},
};

// Objects 4 and 5 as the model writes them back.
const char* const font_text = "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>";
const char* const annot_text = "<</Type /Annot/Subtype /Text/Rect [0 0 10 10]/Contents (note)>>";

obj_list concat(obj_list a, const obj_list& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Sound data of each kind gives the table without a scan: objects the load
// does not need stay unexamined, object streams unread, and the data counts
// as sound for an increment without being read again.
TEST(Lazy, SoundDataOfEachKind)
{
    struct kind_case {
        xref_kind kind;
        int32_t last_stream;  // what the last section is
    };
    static const kind_case cases[] = {{xk_table, 0}, {xk_stream, 1}, {xk_hybrid, 0}};
    for (const auto& c : cases) {
        const std::string pdf = c.kind == xk_table
                                    ? xref_pdf(concat(small_plain, small_fonts), {}, c.kind)
                                    : xref_pdf(small_plain, small_fonts, c.kind);
        loaded_doc l(pdf, load_lazy);
        ASSERT_EQ(l.rc, 0) << c.kind;
        EXPECT_EQ(l.d.xref_trusted, 1) << c.kind;
        EXPECT_EQ(l.d.xref_last_stream, c.last_stream) << c.kind;
        ASSERT_EQ(l.d.pages.count, 1) << c.kind;
        EXPECT_DOUBLE_EQ(l.d.pages.items[0].box_w, 200) << c.kind;
        // the page was needed; the font and the annotation were not
        EXPECT_FALSE(pending(&l.d, 3)) << c.kind;
        EXPECT_TRUE(pending(&l.d, 4)) << c.kind;
        EXPECT_TRUE(pending(&l.d, 5)) << c.kind;
        if (c.kind != xk_table) {
            EXPECT_EQ(l.d.lazy->stm_read[20], 0) << c.kind;  // not decoded yet
        }
        EXPECT_EQ(value_text(&l.d, 4), font_text)
            << c.kind;
        EXPECT_EQ(value_text(&l.d, 5), annot_text) << c.kind;
        const pdf_obj* content = obj_fetch(&l.d, 6);
        ASSERT_TRUE(content && content->is_stream) << c.kind;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(content->data),
                              static_cast<size_t>(content->data_len)),
                  "0 0 m 1 l")
            << c.kind;
        if (c.kind != xk_table) {
            EXPECT_EQ(l.d.lazy->stm_read[20], 1) << c.kind;
            // the object stream itself is no object of the document's
            EXPECT_EQ(doc_find(&l.d, 20), nullptr) << c.kind;
        }
        int32_t gen_nonzero = -1;
        EXPECT_EQ(doc_xref_sound(&l.d, &gen_nonzero), 1) << c.kind;
        EXPECT_EQ(gen_nonzero, 0) << c.kind;
        // the scanning load agrees on every object
        loaded_doc s(pdf, 0);
        ASSERT_EQ(s.rc, 0);
        EXPECT_EQ(s.d.xref_trusted, 0);
        for (int64_t n = 1; n <= 6; ++n)
            EXPECT_EQ(value_text(&l.d, n), value_text(&s.d, n)) << c.kind << " object " << n;
    }
}

// What the data does not list is not there, though a scan finds it: an
// object nothing lists, an older definition the table has replaced, and a
// number the table frees.
TEST(Lazy, ObjectsOutsideTheDataAreNotTaken)
{
    const std::string junk = "9 0 obj\n<< /Junk true >>\nendobj\n"
                             "4 0 obj\n<< /Stale true >>\nendobj\n";
    const std::string pdf = xref_pdf(concat(small_plain, small_fonts), {}, xk_table, 20, junk);
    loaded_doc l(pdf, load_lazy);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.d.xref_trusted, 1);
    EXPECT_EQ(doc_find(&l.d, 9), nullptr);
    EXPECT_EQ(value_text(&l.d, 4), font_text);
    loaded_doc s(pdf, 0);
    ASSERT_EQ(s.rc, 0);
    EXPECT_NE(doc_find(&s.d, 9), nullptr);  // the scan takes what it finds
}

// Damaged data, or a document the data gives that cannot be read as it
// stands, gives the scanning load, which finds the objects all the same.
TEST(Lazy, DamagedDataGivesTheScan)
{
    const std::string good = xref_pdf(concat(small_plain, small_fonts), {}, xk_table);
    const std::string stream = xref_pdf(small_plain, small_fonts, xk_stream);
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    // the offset of object 3, one byte early: at the line end before it
    const size_t at3 = good.find("3 0 obj");
    char was[32], now[32];
    std::snprintf(was, sizeof was, "%010zu 00000 n", at3);
    std::snprintf(now, sizeof now, "%010zu 00000 n", at3 - 1);
    struct damage {
        const char* what;
        std::string pdf;
    };
    const damage cases[] = {
        {"an offset that misses its object", replace(good, was, now)},
        {"a header of another generation", replace(good, "3 0 obj", "3 1 obj")},
        {"a /Prev outside the file", replace(good, "/Root 1 0 R", "/Root 1 0 R /Prev 999999")},
        {"a /Prev to itself", replace(good, "/Root 1 0 R",
                                      "/Root 1 0 R /Prev " +
                                          std::to_string(good.rfind("xref\n0 ")))},
        {"no startxref", replace(good, "startxref", "startxrex")},
        {"a stream's rows that do not fit /W", replace(stream, "/W [1 4 2]", "/W [1 4 9]")},
        {"a stream whose /Length is wrong", replace(stream, "/W [1 4 2] /Root 1 0 R /Length ",
                                                     "/W [1 4 2] /Root 1 0 R /Length 1")},
        {"an object stream that is not one", replace(stream, "/Type /ObjStm", "/Type /ObjStn")},
    };
    for (const auto& c : cases) {
        loaded_doc l(c.pdf, load_lazy);
        ASSERT_EQ(l.rc, 0) << c.what;
        ASSERT_EQ(l.d.pages.count, 1) << c.what;
        int32_t gen_nonzero = 0;
        if (std::strcmp(c.what, "an object stream that is not one") == 0) {
            // the data reads, but what it names in the stream is not there
            EXPECT_EQ(l.d.xref_trusted, 1);
            EXPECT_EQ(value_text(&l.d, 4), "missing");
            EXPECT_EQ(doc_xref_sound(&l.d, &gen_nonzero), 0);
            continue;
        }
        EXPECT_EQ(l.d.xref_trusted, 0) << c.what;
        EXPECT_EQ(l.d.lazy, nullptr) << c.what;
        EXPECT_NE(doc_find(&l.d, 3), nullptr) << c.what;
    }
}

// A large file's object headers checked on several threads give the
// verdict of the check on one: sound data is trusted, and a header that is
// wrong at either end of the numbers or amid them gives the scan.
TEST(Lazy, HeadersCheckedOnThreads)
{
    obj_list plain = {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                      {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"}};
    for (int64_t n = 4; n <= 20000; ++n)
        plain.push_back({n, "<< /N " + std::to_string(n) + " >>"});
    const std::string good = xref_pdf(plain, {}, xk_table);
    struct header_case {
        int64_t num;   // the object whose header names another generation; 0: none
        int trusted;   // the load trusts the data
    };
    static const header_case cases[] = {{0, 1}, {4, 0}, {9999, 0}, {15001, 0}, {20000, 0}};
    for (const auto& c : cases)
        for (int32_t flags : {load_lazy, load_lazy | load_threads}) {
            std::string pdf = good;
            if (c.num > 0) {
                const std::string head = "\n" + std::to_string(c.num) + " 0 obj";
                const size_t at = pdf.find(head);
                ASSERT_NE(at, std::string::npos);
                pdf.replace(at, head.size(), "\n" + std::to_string(c.num) + " 1 obj");
            }
            loaded_doc l(pdf, flags);
            ASSERT_EQ(l.rc, 0) << c.num;
            EXPECT_EQ(l.d.xref_trusted, c.trusted) << c.num << " flags " << flags;
            EXPECT_EQ(l.d.pages.count, 1);
            EXPECT_EQ(value_text(&l.d, 12345), "<</N 12345>>") << c.num;
        }
}

// An object the data places in an object stream that does not hold it has
// no value; the other objects of that stream are read.
TEST(Lazy, ObjectStreamThatLacksAnObject)
{
    std::string pdf = xref_pdf(small_plain, small_fonts, xk_stream);
    // the stream lists object 5 as 9
    const size_t at = pdf.find("4 0 5 ");
    ASSERT_NE(at, std::string::npos);
    pdf.replace(at, 6, "4 0 9 ");
    loaded_doc l(pdf, load_lazy);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.d.xref_trusted, 1);
    EXPECT_EQ(value_text(&l.d, 5), "missing");
    EXPECT_EQ(doc_find(&l.d, 5), nullptr);
    EXPECT_EQ(value_text(&l.d, 4), font_text);
}

// Cut at every length, a lazy load of each kind neither crashes nor reads
// past the bytes (the sanitizers check), and loads as the scan does when
// it loads at all.
TEST(Lazy, EveryTruncation)
{
    for (xref_kind kind : {xk_table, xk_stream, xk_hybrid}) {
        const std::string pdf = kind == xk_table
                                    ? xref_pdf(concat(small_plain, small_fonts), {}, kind)
                                    : xref_pdf(small_plain, small_fonts, kind);
        for (size_t n = 1; n <= pdf.size(); ++n) {
            const std::string cut = pdf.substr(0, n);
            loaded_doc l(cut, load_lazy);
            loaded_doc s(cut, 0);
            ASSERT_EQ(l.rc, s.rc) << kind << " cut at " << n;
            if (l.rc != 0)
                continue;
            EXPECT_EQ(l.d.pages.count, s.d.pages.count) << kind << " cut at " << n;
            for (int64_t num = 1; num <= 6; ++num)
                value_text(&l.d, num);
        }
    }
}

// Objects looked up from several threads at once are each examined once
// and read the same (the sanitizers' thread checks aside, the values tell).
TEST(Lazy, LookupsFromThreads)
{
    obj_list plain = {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                      {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"}};
    obj_list packed;
    for (int64_t n = 4; n < 400; ++n)
        (n % 2 ? packed : plain)
            .push_back({n, "<< /Length 3 /N " + std::to_string(n) + " >>" +
                               (n % 2 ? "" : "\nstream\nabc\nendstream")});
    const std::string pdf = xref_pdf(plain, packed, xk_stream, 500);
    loaded_doc l(pdf, load_lazy);
    ASSERT_EQ(l.rc, 0);
    ASSERT_EQ(l.d.xref_trusted, 1);
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int64_t n = 4; n < 400; ++n) {
                const int64_t num = t % 2 ? 403 - n : n;
                const obj_entry* e = doc_find(&l.d, num);
                if (!e || e->pending || (num % 2 ? !e->objstm_data : e->data_end - e->data_start != 3))
                    ++bad[static_cast<size_t>(t)];
            }
        });
    for (auto& t : threads)
        t.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(bad[static_cast<size_t>(t)], 0) << "thread " << t;
}

// Objects fetched as parsed values from several threads at once, on both
// loads: each is parsed once (every thread gets the same record) and holds
// its value, whatever order the threads fetch in.
TEST(Lazy, FetchesFromThreads)
{
    obj_list plain = {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                      {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"}};
    obj_list packed;
    for (int64_t n = 4; n < 400; ++n)
        (n % 2 ? packed : plain)
            .push_back({n, "<< /Length 3 /N " + std::to_string(n) + " /A [(x) " +
                               std::to_string(n - 1) + " 0 R] >>" +
                               (n % 2 ? "" : "\nstream\nabc\nendstream")});
    const std::string pdf = xref_pdf(plain, packed, xk_stream, 500);
    for (int32_t flags : {0, static_cast<int32_t>(load_lazy)}) {
        loaded_doc l(pdf, flags);
        ASSERT_EQ(l.rc, 0);
        std::vector<std::vector<const pdf_obj*>> got(4, std::vector<const pdf_obj*>(400));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int64_t n = 4; n < 400; ++n) {
                    const int64_t num = t % 2 ? 403 - n : n;
                    got[static_cast<size_t>(t)][static_cast<size_t>(num)] = obj_fetch(&l.d, num);
                }
            });
        for (auto& t : threads)
            t.join();
        for (int64_t n = 4; n < 400; ++n) {
            const pdf_obj* o = got[0][static_cast<size_t>(n)];
            for (int t = 1; t < 4; ++t)
                EXPECT_EQ(got[static_cast<size_t>(t)][static_cast<size_t>(n)], o) << n;
            ASSERT_NE(o, nullptr) << n;
            EXPECT_EQ(o->is_stream, n % 2 ? 0 : 1) << n;
            EXPECT_EQ(value_text(&l.d, n), "<</Length 3/N " + std::to_string(n) + "/A [(x) " +
                                               std::to_string(n - 1) + " 0 R]>>")
                << n;
        }
    }
}

// Objects fetched many at once on several threads read as obj_fetch reads
// them one at a time: values, streams and their data, objects in object
// streams, a damaged and a missing one, and numbers named twice.
TEST(Lazy, FetchManyReadsAsFetch)
{
    obj_list plain = {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                      {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"},
                      {4, ">> 1"}};
    obj_list packed;
    for (int64_t n = 5; n < 3000; ++n) {
        const std::string v = "<< /N " + std::to_string(n) + " /A [1 (s" + std::to_string(n) +
                              ") << /D " + std::to_string(n % 7) + " 0 R >>] /Name /X" +
                              std::to_string(n % 13) + " >>";
        if (n % 3 == 0)
            packed.push_back({n, v});
        else
            plain.push_back({n, n % 3 == 1 ? v : "<< /Length 3 >>\nstream\nabc\nendstream"});
    }
    const std::string pdf = xref_pdf(plain, packed, xk_stream, 3100);
    loaded_doc one(pdf, load_lazy), many(pdf, load_lazy);
    ASSERT_EQ(one.rc, 0);
    ASSERT_EQ(many.rc, 0);
    ASSERT_EQ(many.d.xref_trusted, 1);
    std::vector<int64_t> nums;
    for (int64_t n = 1; n < 3050; ++n)
        nums.push_back(n);
    for (int64_t n = 10; n < 3000; n += 97)
        nums.push_back(n);  // named twice, fetched once
    ASSERT_EQ(obj_fetch_many(&many.d, nums.data(), static_cast<int64_t>(nums.size()), 4), 0);
    int checked = 0;
    for (int64_t n = 1; n < 3050; ++n) {
        const pdf_obj* a = obj_fetch(&one.d, n);
        const pdf_obj* b = &many.d.fetched[n];
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(b->state, a->state) << n;
        EXPECT_EQ(b->is_stream, a->is_stream) << n;
        EXPECT_EQ(b->data_len, a->data_len) << n;
        EXPECT_EQ(b->data ? b->data - many.d.data : -1, a->data ? a->data - one.d.data : -1) << n;
        EXPECT_EQ(value_text(&many.d, n), value_text(&one.d, n)) << n;
        checked += a->state == 1 ? 1 : 0;
    }
    EXPECT_EQ(checked, 2998);  // every object but the damaged one (4)
}

// An increment over a hybrid file (a table whose /XRefStm stream lists the
// objects in object streams): its data is sound, the increment writes a
// table as the file's last section is one, and qpdf and pikepdf read the
// result with the objects of both the increment and the object stream.
TEST(Lazy, IncrementOverAHybridFile)
{
    if (!vt::have_tool("qpdf") ||
        vt::run_cmd("/usr/bin/python3 -c 'import pikepdf' 2>/dev/null") != 0)
        GTEST_SKIP() << "qpdf or pikepdf is not installed";
    vt::temp_dir dir;
    struct hybrid_case {
        std::string bg;  // the background's path
        int pages;       // its pages
    };
    std::vector<hybrid_case> cases;
    vt::write_file(dir.file("hybrid.pdf"), xref_pdf(small_plain, small_fonts, xk_hybrid));
    cases.push_back({dir.file("hybrid.pdf"), 1});
    // qpdf's own hybrid test file, whose stream's row for itself is stale
    const std::string good17 = std::string(VELLIX_CORPUS_DIR) + "/qpdf-good17.pdf";
    if (vt::run_cmd("test -f '" + good17 + "'") == 0)
        cases.push_back({good17, 30});
    const std::string fg =
        vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R >>",
                      vt::stream_obj("", "0 g 10 10 50 50 re f")});
    for (const auto& c : cases) {
        {
            // the data is sound as the load reads it
            doc d{};
            load_status st{};
            ASSERT_EQ(doc_load(c.bg.c_str(), &d, &st, load_lazy), 0) << c.bg;
            EXPECT_EQ(d.xref_trusted, 1) << c.bg;
            EXPECT_EQ(d.xref_last_stream, 0) << c.bg;
            int32_t gen_nonzero = 0;
            EXPECT_EQ(doc_xref_sound(&d, &gen_nonzero), 1) << c.bg;
            doc_free(&d);
        }
        const std::string out = dir.file("out.pdf");
        job_desc jd = job_defaults();
        jd.bg.path = c.bg.c_str();
        jd.fg.data = reinterpret_cast<const uint8_t*>(fg.data());
        jd.fg.len = vt::len(fg);
        jd.fg.name = "fg.pdf";
        jd.out_path = out.c_str();
        jd.document = 1;
        jd.incremental = 1;
        jd.stamp = 1;
        job_result r{};
        ASSERT_TRUE(run_job(&jd, &r)) << c.bg << ": " << r.message;
        job_result_free(&r);
        const std::string bg = vt::read_file(c.bg), o = vt::read_file(out);
        ASSERT_GT(o.size(), bg.size());
        EXPECT_EQ(o.compare(0, bg.size(), bg), 0) << c.bg;
        const std::string tail = o.substr(bg.size());
        EXPECT_NE(tail.find("\nxref\n"), std::string::npos) << c.bg;
        EXPECT_EQ(tail.find("/XRef"), std::string::npos) << c.bg;
        // its /Prev is the section the background's startxref names
        const size_t sx = bg.rfind("startxref");
        ASSERT_NE(sx, std::string::npos);
        EXPECT_NE(tail.find("/Prev " + std::to_string(std::atoll(bg.c_str() + sx + 9))),
                  std::string::npos)
            << c.bg;
        std::string log;
        EXPECT_EQ(vt::run_cmd("qpdf --check '" + out + "' >/dev/null 2>&1", &log), 0) << c.bg;
        // every page shows the stamp: its own content between the two new streams, and
        // the form among its resources; the objects of the object streams still read
        std::string seen;
        vt::run_cmd("/usr/bin/python3 -c 'import pikepdf\n"
                    "f = pikepdf.open(\"" + out + "\")\n"
                    "ok = all(len(p.obj.Contents) >= 3 and \"/Fg\" in p.Resources.XObject\n"
                    "         for p in f.pages)\n"
                    "print(len(f.pages), ok, f.pages[0].Resources.get(\"/Font\", {}).get(\"/F1\", {})"
                    ".get(\"/BaseFont\"))' 2>&1",
                    &seen);
        // (page 1 of each names Helvetica as /F1; in the generated file it lies in the
        // object stream)
        EXPECT_EQ(seen, std::to_string(c.pages) + " True /Helvetica\n") << c.bg;
        // every object the background reaches is kept as it was, the pages stamped
        std::string verdict;
        vt::run_cmd(std::string("/usr/bin/python3 ") + VELLIX_SOURCE_DIR +
                        "/tests/docmode_check.py '" + c.bg + "' '" + out + "' all",
                    &verdict);
        EXPECT_EQ(verdict, "ok\n") << c.bg;
        // and the increment reads back through our own lazy load
        doc d{};
        load_status st{};
        ASSERT_EQ(doc_load(out.c_str(), &d, &st, load_lazy), 0) << c.bg;
        EXPECT_EQ(d.xref_trusted, 1) << c.bg;
        const pdf_obj* page = obj_fetch(&d, d.pages.items[0].num);
        const pdf_val* contents = page ? val_get(&page->v, "Contents") : nullptr;
        ASSERT_TRUE(contents && contents->kind == val_array) << c.bg;
        EXPECT_GE(contents->count, 3) << c.bg;
        doc_free(&d);
    }
    EXPECT_EQ(cases.size() > 1 || vt::run_cmd("test -d '" VELLIX_CORPUS_DIR "'") != 0, true)
        << "the corpus is there, but not qpdf-good17.pdf";
}

// A stream that lost its end and an object stream that cannot be read give
// the warnings the scanning load gives, once the job has looked them up: the
// same file with its cross-reference data sound and with it damaged (read
// by the scan), as the background and as the foreground.
TEST(Lazy, LostStreamsGiveTheScansWarnings)
{
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    obj_list no_end = concat(small_plain, small_fonts);
    no_end[3].second = "<< /Filter /FlateDecode >>\nstream\n0 0 m 1 l";  // object 6
    // (a number above it: the scan's table then still reaches past 6, as
    // the data's does, and both count the page's reference to it as missing)
    no_end.push_back({9, "(unused)"});
    struct lost_case {
        const char* what;
        std::string pdf;
        const char* warning;
    };
    const lost_case cases[] = {
        {"a stream without its end", xref_pdf(no_end, {}, xk_table),
         "1 stream left out: its end could not be found"},
        {"an object stream that cannot be read",
         replace(xref_pdf(small_plain, small_fonts, xk_stream), "/Type /ObjStm /N 2",
                 "/Type /ObjStm /N 0"),
         "1 object stream could not be read: the objects in it are missing"},
    };
    for (const auto& c : cases) {
        loaded_doc sound(c.pdf, load_lazy);
        ASSERT_EQ(sound.rc, 0) << c.what;
        EXPECT_EQ(sound.d.xref_trusted, 1) << c.what;
        const std::string scanned = replace(c.pdf, "startxref", "startxrex");
        for (int32_t fg : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (fg ? " (foreground)" : " (background)"));
            std::vector<std::string> said[2];
            for (int k = 0; k < 2; ++k) {
                const std::string& pdf = k ? scanned : c.pdf;
                vt::mem_job j(fg ? vt::fuzz_fixed_pdf() : pdf, fg ? pdf : vt::fuzz_fixed_pdf());
                j.d.document = 1;
                j.d.stamp = 1;
                ASSERT_FALSE(j.run().empty()) << j.r.message;
                said[k] = j.warnings();
                std::sort(said[k].begin(), said[k].end());
            }
            EXPECT_EQ(said[0], said[1]);
            const std::string want = std::string(fg ? "fg: " : "bg: ") + c.warning;
            EXPECT_NE(std::find(said[0].begin(), said[0].end(), want), said[0].end()) << want;
            // a strict job fails for it
            vt::mem_job s(fg ? vt::fuzz_fixed_pdf() : c.pdf, fg ? c.pdf : vt::fuzz_fixed_pdf());
            s.d.document = s.d.stamp = s.d.strict = 1;
            EXPECT_TRUE(s.run().empty());
        }
    }
}

// A cross-reference stream whose 8-byte offset field lies past INT64_MAX
// names no object: the lazy load gives way to the scan, and the soundness
// check that then reads the stream again finds it unsound (without an
// overflow, which the sanitizers would catch).
TEST(Lazy, OffsetFieldPastTheLargestNumber)
{
    std::string out = "%PDF-1.5\n";
    std::vector<int64_t> offs;
    for (const auto& o : small_plain) {
        offs.push_back(static_cast<int64_t>(out.size()));
        out += std::to_string(o.first) + " 0 obj\n" + o.second + "\nendobj\n";
    }
    const int64_t xoff = static_cast<int64_t>(out.size());
    // rows for 0 .. 7: free 0, the objects at their offsets, 3 at 2^64 - 1
    std::string rows = be(0, 1) + be(0, 8);
    for (int64_t n = 1; n <= 7; ++n) {
        int64_t off = -1;
        for (size_t k = 0; k < small_plain.size(); ++k)
            if (small_plain[k].first == n)
                off = offs[k];
        if (n == 7)
            off = xoff;
        rows += n == 3 ? be(1, 1) + be(~uint64_t(0), 8)
                       : (off < 0 ? be(0, 1) + be(0, 8) : be(1, 1) + be(static_cast<uint64_t>(off), 8));
    }
    out += "7 0 obj\n<< /Type /XRef /Size 8 /W [1 8 0] /Root 1 0 R /Length " +
           std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" +
           std::to_string(xoff) + "\n%%EOF\n";
    loaded_doc l(out, load_lazy);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.d.xref_trusted, 0);
    EXPECT_EQ(l.d.pages.count, 1);
    int32_t gen_nonzero = 0;
    EXPECT_EQ(doc_xref_sound(&l.d, &gen_nonzero), 0);
}

// A named pipe given by its path is opened once: opened again after the
// first opening found no file to map, the load would wait for a writer that
// is gone (this one opens the pipe and closes it again at once), and the
// job would never return.  A pipe tells no size, so the load then fails as
// an empty input.
TEST(Lazy, NamedPipeIsOpenedOnce)
{
    vt::temp_dir dir;
    const std::string fifo = dir.file("in.pdf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (int32_t flags : {static_cast<int32_t>(load_lazy), 0}) {
        std::thread writer([&] {
            const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0)
                close(fd);
        });
        std::atomic<int> rc{-2};
        doc d{};
        load_status st{};
        std::thread reader([&] { rc = doc_load(fifo.c_str(), &d, &st, flags, nullptr); });
        for (int k = 0; k < 1000 && rc == -2; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int release = -1;
        if (rc == -2) {
            ADD_FAILURE() << "the load opened the pipe again and waits for a writer (flags "
                          << flags << ")";
            release = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        }
        reader.join();
        writer.join();
        if (release >= 0)
            close(release);
        EXPECT_NE(rc, 0) << flags;
        EXPECT_EQ(st.error, load_empty) << flags;
        doc_free(&d);
    }
}

// A load asked for the first page only walks the page tree to it and no
// further, where the file is read through its cross-reference data: the
// pages past it stay unread (never looked up), and whether any were left
// is told.  A file that needs the scan, or a load not asked, walks them all.
TEST(Lazy, FirstPageOnly)
{
    // pages 3 and 4 under node 7, page 5 beside it
    const obj_list three = {
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [7 0 R 5 0 R] /Count 3 >>"},
        {7, "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R 4 0 R] /Count 2 >>"},
        {3, "<< /Type /Page /Parent 7 0 R /MediaBox [0 0 200 300] /Contents 6 0 R >>"},
        {4, "<< /Type /Page /Parent 7 0 R /MediaBox [0 0 400 400] >>"},
        {5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 500 500] >>"},
        {6, "<< /Length 9 >>\nstream\n0 0 m 1 l\nendstream"},
    };
    obj_list broken = three;  // the second page names an object that is not there
    broken[4] = {4, "<< /Type /Pages /Parent 7 0 R /Kids [99 0 R] /Count 1 >>"};
    const std::string good = xref_pdf(three, {}, xk_table);
    std::string shifted = good;  // object 5's offset a byte late: the scan
    {
        const size_t at5 = good.find("5 0 obj");
        char was[32], now[32];
        std::snprintf(was, sizeof was, "%010zu 00000 n", at5);
        std::snprintf(now, sizeof now, "%010zu 00000 n", at5 + 1);
        shifted.replace(shifted.find(was), std::strlen(was), now);
    }
    const int32_t first = load_lazy | load_first_page;
    struct walk_case {
        const char* what;
        std::string pdf;
        int32_t flags;
        int rc;          // the load's result
        int32_t pages;   // pages found
        int32_t cut;     // pages_cut
        bool unread;     // objects 4 and 5 never looked up
        int64_t parent;  // the first page's /Parent, as walked
        double height;   // and its box's height
    };
    const walk_case cases[] = {
        {"three pages, the first asked", good, first, 0, 1, 1, true, 7, 300},
        {"three pages, all asked", good, load_lazy, 0, 3, 0, false, 7, 300},
        {"one page, the first asked", xref_pdf(small_plain, {}, xk_table), first, 0, 1, 0, false,
         2, 200},
        {"damage past the first page, the first asked", xref_pdf(broken, {}, xk_table), first,
         0, 1, 1, true, 7, 300},
        {"damage past the first page, all asked", xref_pdf(broken, {}, xk_table), load_lazy, -1,
         0, 0, false, 0, 0},
        {"data that needs the scan, the first asked", shifted, first, 0, 3, 0, false, 7, 300},
    };
    for (const auto& c : cases) {
        loaded_doc l(c.pdf, c.flags);
        ASSERT_EQ(l.rc, c.rc) << c.what;
        if (c.rc != 0)
            continue;
        ASSERT_EQ(l.d.pages.count, c.pages) << c.what;
        EXPECT_EQ(l.d.pages_cut, c.cut) << c.what;
        EXPECT_EQ(l.d.pages.items[0].num, 3) << c.what;
        EXPECT_EQ(l.d.pages.items[0].parent_num, c.parent) << c.what;
        EXPECT_EQ(l.d.pages.items[0].box_h, c.height) << c.what;
        if (c.unread) {
            EXPECT_TRUE(pending(&l.d, 4)) << c.what;
            EXPECT_TRUE(pending(&l.d, 5)) << c.what;
        }
        if (c.pages == 3) {
            EXPECT_EQ(l.d.pages.items[2].num, 5) << c.what;
        }
    }
}
