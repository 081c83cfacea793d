// Fault injection: every allocation of a whole job is made to fail in turn,
// then the output's write and close.  Each failure must end the job with one
// of its messages and leave an existing output file alone, or be absorbed
// with a complete, valid output; nothing may leak or crash.
//
// The library's references to malloc, calloc, realloc, fwrite and fclose are
// bound to the __wrap_ functions below by the linker (--wrap), so the library
// itself is tested unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "reader/attrs.h"
#include "reader/doc.h"
#include "reader/phases.h"
#include "reader/view.h"
#include "load_util.h"
#include "testutil.h"
#include "vellix.h"

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t s);
void* __real_realloc(void* p, size_t n);
size_t __real_fwrite(const void* p, size_t s, size_t n, FILE* f);
int __real_fclose(FILE* f);
}

namespace {

bool g_armed = false;
long g_calls = 0;      // allocations seen while armed
long g_fail_at = 0;    // the allocation to fail (1-based); 0: none
bool g_fired = false;
bool g_fail_write = false;
bool g_fail_close = false;

bool should_fail()
{
    if (!g_armed)
        return false;
    ++g_calls;
    if (g_calls == g_fail_at) {
        g_fired = true;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {
void* __wrap_malloc(size_t n)
{
    return should_fail() ? nullptr : __real_malloc(n);
}
void* __wrap_calloc(size_t n, size_t s)
{
    return should_fail() ? nullptr : __real_calloc(n, s);
}
void* __wrap_realloc(void* p, size_t n)
{
    return should_fail() ? nullptr : __real_realloc(p, n);
}
size_t __wrap_fwrite(const void* p, size_t s, size_t n, FILE* f)
{
    if (g_armed && g_fail_write)
        return n / 2;  // a short write, as on a full disk
    return __real_fwrite(p, s, n, f);
}
int __wrap_fclose(FILE* f)
{
    int rc = __real_fclose(f);
    return g_armed && g_fail_close ? EOF : rc;
}
}

namespace {

// The inputs: object streams (compressed), Flate content in arrays, shared
// resources, an image, inherited resources and a page turned by 90.
std::string background()
{
    std::string objstm = vt::objstm_body(
        {{3, "<< /Type /Page /Parent 2 0 R /Contents [5 0 R 6 0 R] /Resources 4 0 R >>"},
         {4, "<< /Font << /F1 7 0 R >> /XObject << /Im 8 0 R >> >>"},
         {7, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
         {9, "<< /Type /Page /Parent 2 0 R /Rotate 90 /Contents 10 0 R >>"}},
        true);
    return vt::make_pdf_objs(
        {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
         {2, "<< /Type /Pages /Kids [3 0 R 9 0 R] /Count 2 /MediaBox [0 0 612 792] "
             "/Resources 4 0 R >>"},
         {5, vt::stream_obj("/Filter /FlateDecode", vt::deflate_bytes("q 0 0 1 rg 0 0 100 100 re f Q"))},
         {6, vt::stream_obj("", "BT /F1 12 Tf 72 700 Td (letterhead) Tj ET /Im Do")},
         {8, vt::stream_obj("/Type /XObject /Subtype /Image /Width 2 /Height 1 /ColorSpace "
                            "/DeviceRGB /BitsPerComponent 8",
                            std::string("\xff\x00\x00\x00\xff\x00", 6))},
         {10, vt::stream_obj("/Filter /FlateDecode", vt::deflate_bytes("0 1 0 rg 10 10 50 50 re f"))},
         {11, objstm}},
        "/Root 1 0 R");
}

std::string foreground()
{
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 "
                                     "/Resources << /Font << /F1 7 0 R >> >> >>"};
    for (int i = 0; i < 3; ++i)
        objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
                       std::to_string(6 + (i == 2 ? 2 : 0)) + " 0 R >>");
    objs.push_back(vt::stream_obj("/Filter /FlateDecode", vt::deflate_bytes("BT /F1 10 Tf (text) Tj ET")));
    objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>");
    objs.push_back(vt::stream_obj("", "0.5 g 0 0 10 10 re f"));
    return vt::make_pdf(objs);
}

enum job_kind { merge, underlay, stamp, opacity };

int run(job_kind k, const std::string& bg, const std::string& fg, const std::string& out)
{
    switch (k) {
    case merge:
        return vellix_merge(bg.c_str(), fg.c_str(), out.c_str(), 0);
    case underlay:
        return vellix_merge(bg.c_str(), fg.c_str(), out.c_str(), 1);
    case stamp:
        return vellix_stamp(bg.c_str(), fg.c_str(), out.c_str(), 0);
    case opacity:
        return vellix_merge_opacity(bg.c_str(), fg.c_str(), out.c_str(), 0, 0.5f);
    }
    return 0;
}

// Pages of a written output, read back by our own reader; -1 when it fails.
int64_t pages_of(const std::string& path)
{
    vellix::doc d{};
    if (vt::load_doc(path.c_str(), &d) != 0)
        return -1;
    int64_t n = d.pages.count;
    vellix::doc_free(&d);
    return n;
}

}  // namespace

TEST(FaultInjection, EveryAllocationOfAJob)
{
    vt::temp_dir dir;
    const std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    vt::write_file(bg, background());
    vt::write_file(fg, foreground());
    const std::string sentinel = "an earlier file that a failed job must leave alone";
    std::set<std::string> allowed = {"out of memory", "read error on " + bg, "read error on " + fg,
                                     "failed to build stamp form XObject"};
    for (int p = 1; p <= 3; ++p) {
        allowed.insert("failed to build form XObject for background page " + std::to_string(p));
        allowed.insert("failed to build form XObject for foreground page " + std::to_string(p));
    }
    const bool qpdf = vt::have_tool("qpdf");
    long total_runs = 0, absorbed = 0;
    for (job_kind k : {merge, underlay, stamp, opacity}) {
        const int64_t want_pages = k == stamp ? 2 : 3;
        // a run without faults counts the allocations
        g_calls = 0;
        g_fail_at = 0;
        g_armed = true;
        ASSERT_EQ(run(k, bg, fg, out), 1) << vellix_last_error();
        g_armed = false;
        const long n = g_calls;
        ASSERT_GT(n, 10);
        ASSERT_EQ(pages_of(out), want_pages);
        for (long at = 1; at <= n; ++at) {
            vt::write_file(out, sentinel);
            g_calls = 0;
            g_fail_at = at;
            g_fired = false;
            g_armed = true;
            int rc = run(k, bg, fg, out);
            g_armed = false;
            ++total_runs;
            ASSERT_TRUE(g_fired) << "allocation " << at << " of " << n << " was not reached";
            if (rc == 0) {
                EXPECT_TRUE(allowed.count(vellix_last_error())) << "job " << k << ", allocation "
                                                                << at << ": " << vellix_last_error();
                EXPECT_EQ(vt::read_file(out), sentinel) << "job " << k << ", allocation " << at;
                continue;
            }
            // absorbed: the output must be whole and valid
            ++absorbed;
            EXPECT_STREQ(vellix_last_error(), "");
            EXPECT_EQ(pages_of(out), want_pages) << "job " << k << ", allocation " << at;
            if (qpdf) {
                std::string log;
                EXPECT_EQ(vt::run_cmd("qpdf --check '" + out + "' 2>&1", &log), 0)
                    << "job " << k << ", allocation " << at << "\n" << log;
            }
        }
    }
    std::printf("fault injection: %ld failing runs, %ld absorbed with a valid output\n", total_runs,
                absorbed);
}

TEST(FaultInjection, WriteAndCloseOfTheOutput)
{
    vt::temp_dir dir;
    const std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    vt::write_file(bg, background());
    vt::write_file(fg, foreground());
    for (bool write_fails : {true, false}) {
        g_fail_at = 0;
        g_fail_write = write_fails;
        g_fail_close = !write_fails;
        g_armed = true;
        int rc = vellix_merge(bg.c_str(), fg.c_str(), out.c_str(), 0);
        g_armed = false;
        g_fail_write = g_fail_close = false;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(std::string(vellix_last_error()), "write error on " + out);
    }
    EXPECT_EQ(vellix_merge(bg.c_str(), fg.c_str(), out.c_str(), 0), 1);
    EXPECT_STREQ(vellix_last_error(), "");
}
