// Fault injection: every allocation of a whole job is made to fail in turn,
// then each write of the output, its close and its rename.  Each failure
// must end the job with one of its messages and leave an existing output
// file alone with no temporary file beside it, or be absorbed with the very
// output of a run without it; nothing may leak or crash.  The output file
// primitive (support/outfile.h) gets short and interrupted writes, and a
// failing write, close and rename.
//
// The library's references to malloc, calloc, realloc, write, close and
// rename are bound to the __wrap_ functions below by the
// linker (--wrap), so the library itself is tested unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "load_util.h"
#include "job/run.h"
#include "reader/attrs.h"
#include "reader/doc.h"
#include "reader/phases.h"
#include "reader/view.h"
#include "support/outfile.h"
#include "testutil.h"
#include "vellix.h"

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t s);
void* __real_realloc(void* p, size_t n);
ssize_t __real_write(int fd, const void* p, size_t n);
int __real_close(int fd);
int __real_rename(const char* from, const char* to);
}

namespace {

bool g_armed = false;
long g_calls = 0;      // allocations seen while armed
long g_fail_at = 0;    // the allocation to fail (1-based); 0: none
bool g_fired = false;

// Faults of write, close and rename, applied while `armed` only (so that
// nothing but the code under test sees them).
struct io_faults {
    bool armed;          // faults apply
    bool choppy;         // every other write fails with EINTR, the others write <= 7919 bytes
    long writes;         // write calls seen while armed
    long write_fail_at;  // the write call to fail (1-based); 0: none
    int write_errno;     // its errno
    int close_errno;     // 0: close works
    int rename_errno;    // 0: rename works
};
io_faults g_io{};

bool should_fail()
{
    if (!g_armed)
        return false;
    if (++g_calls == g_fail_at) {
        g_fired = true;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {
// A failing allocation sets errno as the C library's does.
void* __wrap_malloc(size_t n)
{
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(n);
}
void* __wrap_calloc(size_t n, size_t s)
{
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(n, s);
}
void* __wrap_realloc(void* p, size_t n)
{
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_realloc(p, n);
}
ssize_t __wrap_write(int fd, const void* p, size_t n)
{
    if (g_io.armed) {
        ++g_io.writes;
        if (g_io.writes == g_io.write_fail_at) {
            errno = g_io.write_errno;
            return -1;
        }
        if (g_io.choppy && g_io.writes % 2 == 1) {
            errno = EINTR;
            return -1;
        }
        if (g_io.choppy)
            n = std::min<size_t>(n, 7919);
    }
    return __real_write(fd, p, n);
}
int __wrap_close(int fd)
{
    int rc = __real_close(fd);  // the descriptor is gone either way, as on Linux
    if (g_io.armed && g_io.close_errno) {
        errno = g_io.close_errno;
        return -1;
    }
    return rc;
}
int __wrap_rename(const char* from, const char* to)
{
    if (g_io.armed && g_io.rename_errno) {
        errno = g_io.rename_errno;
        return -1;
    }
    return __real_rename(from, to);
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

// The names of the files in a directory, sorted.
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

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
    long total_runs = 0, absorbed = 0;
    for (job_kind k : {merge, underlay, stamp, opacity}) {
        const int64_t want_pages = k == stamp ? 2 : 3;
        // a run without faults counts the allocations and gives the output
        g_calls = 0;
        g_fail_at = 0;
        g_armed = true;
        ASSERT_EQ(run(k, bg, fg, out), 1) << vellix_last_error();
        g_armed = false;
        const long n = g_calls;
        ASSERT_GT(n, 10);
        ASSERT_EQ(pages_of(out), want_pages);
        const std::string want = vt::read_file(out);
        const std::vector<std::string> files = names_in(dir.path);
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
            EXPECT_EQ(names_in(dir.path), files) << "job " << k << ", allocation " << at;
            if (rc == 0) {
                EXPECT_TRUE(allowed.count(vellix_last_error())) << "job " << k << ", allocation "
                                                                << at << ": " << vellix_last_error();
                EXPECT_EQ(vt::read_file(out), sentinel) << "job " << k << ", allocation " << at;
                continue;
            }
            // absorbed: the output must be the one a run without the fault gives
            ++absorbed;
            EXPECT_STREQ(vellix_last_error(), "");
            EXPECT_TRUE(vt::read_file(out) == want) << "job " << k << ", allocation " << at;
        }
    }
    std::printf("fault injection: %ld failing runs, %ld absorbed with the same output\n",
                total_runs, absorbed);
}

// Pages enough for the forms to be made on worker threads: Flate content in
// arrays, a stream that every page shares, and on one page a stream that
// does not decode.
std::string many_pages(int n, const char* text)
{
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    const int shared = 3 + 2 * n, font = shared + 1, broken = shared + 2;
    for (int i = 0; i < n; ++i) {
        const int page = 3 + 2 * i;
        kids += std::to_string(page) + " 0 R ";
        std::string contents = "[" + std::to_string(page + 1) + " 0 R " + std::to_string(shared) +
                               " 0 R" + (i == 4 ? " " + std::to_string(broken) + " 0 R]" : "]");
        objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents " + contents +
                       " /Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> >>");
        objs.push_back(vt::stream_obj(
            "/Filter /FlateDecode",
            vt::deflate_bytes("BT /F1 12 Tf 20 20 Td (" + std::string(text) + " " +
                              std::to_string(i + 1) + ") Tj ET")));
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
    objs.push_back(vt::stream_obj("", "0 0 1 RG 5 5 290 390 re S"));
    objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    objs.push_back(vt::stream_obj("/Filter /FlateDecode", "not deflate data at all"));
    return vt::make_pdf(objs);
}

TEST(FaultInjection, EveryAllocationOfAJobWithWorkerThreads)
{
    vt::temp_dir dir;
    const std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    vt::write_file(bg, many_pages(12, "back"));
    vt::write_file(fg, many_pages(10, "front"));
    const std::string sentinel = "an earlier file that a failed job must leave alone";
    std::set<std::string> allowed = {"out of memory", "read error on " + bg, "read error on " + fg};
    for (int p = 1; p <= 12; ++p) {
        allowed.insert("failed to build form XObject for background page " + std::to_string(p));
        allowed.insert("failed to build form XObject for foreground page " + std::to_string(p));
    }
    long total_runs = 0, absorbed = 0, fired = 0;
    for (int compress : {0, 1}) {
        vellix::job_desc d = vellix::job_defaults();
        d.bg.path = bg.c_str();
        d.fg.path = fg.c_str();
        d.out_path = out.c_str();
        d.compress = compress;
        d.threads = 4;  // the inputs load side by side and three workers make the forms
        vellix::job_result r{};
        g_calls = 0;
        g_fail_at = 0;
        g_armed = true;
        ASSERT_EQ(vellix::run_job(&d, &r), 1) << r.message;
        g_armed = false;
        const long n = g_calls;
        ASSERT_EQ(r.warning_count, 2);  // the broken stream of each input
        const std::string want = vt::read_file(out);
        ASSERT_EQ(pages_of(out), 12);
        const std::vector<std::string> files = names_in(dir.path);
        for (long at = 1; at <= n; ++at) {
            vt::write_file(out, sentinel);
            g_calls = 0;
            g_fail_at = at;
            g_fired = false;
            g_armed = true;
            int rc = vellix::run_job(&d, &r);
            g_armed = false;
            ++total_runs;
            // the allocations come in another order from run to run, and
            // their number varies a little (which worker's buffers and
            // cache a form finds), so the last ones may not be reached
            fired += g_fired ? 1 : 0;
            EXPECT_EQ(names_in(dir.path), files) << "compress " << compress << ", allocation " << at;
            if (rc == 0) {
                // the C functions' text, and a message of the job's own that
                // says what ran short
                const std::string c_text = r.c_message[0] ? r.c_message : r.message;
                EXPECT_TRUE(allowed.count(c_text)) << "allocation " << at << ": " << c_text;
                if (r.fault == vellix::fault_memory)
                    EXPECT_EQ(std::string(r.message).rfind("out of memory while ", 0), 0u)
                        << r.message;
                else
                    EXPECT_EQ(std::string(r.message), c_text);
                EXPECT_EQ(vt::read_file(out), sentinel) << "allocation " << at;
                continue;
            }
            ++absorbed;
            EXPECT_TRUE(vt::read_file(out) == want) << "compress " << compress << ", allocation " << at;
        }
        vellix::job_result_free(&r);
    }
    EXPECT_GE(fired, total_runs * 9 / 10);
    std::printf("fault injection with workers: %ld runs, %ld with a failing allocation, %ld absorbed "
                "with the same output\n",
                total_runs, fired, absorbed);
}

TEST(FaultInjection, WriteCloseAndRenameOfTheOutput)
{
    vt::temp_dir dir;
    const std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    vt::write_file(bg, background());
    vt::write_file(fg, foreground());
    const std::string sentinel = "an earlier file that a failed job must leave alone";
    vt::write_file(out, sentinel);
    const std::vector<std::string> files = names_in(dir.path);
    // the writes of a run without faults
    g_io = io_faults{};
    g_io.armed = true;
    ASSERT_EQ(vellix_merge(bg.c_str(), fg.c_str(), out.c_str(), 0), 1);
    g_io.armed = false;
    const long writes = g_io.writes;
    ASSERT_GE(writes, 1);
    const std::string want = vt::read_file(out);
    struct io_case {
        long write_fail_at;
        int write_errno, close_errno, rename_errno;
    };
    std::vector<io_case> cases;
    for (long w = 1; w <= writes; ++w)
        cases.push_back({w, ENOSPC, 0, 0});
    cases.push_back({0, 0, EIO, 0});
    cases.push_back({0, 0, EDQUOT, 0});
    cases.push_back({0, 0, 0, EXDEV});
    for (const io_case& c : cases) {
        vt::write_file(out, sentinel);
        g_io = io_faults{};
        g_io.write_fail_at = c.write_fail_at;
        g_io.write_errno = c.write_errno;
        g_io.close_errno = c.close_errno;
        g_io.rename_errno = c.rename_errno;
        g_io.armed = true;
        int rc = vellix_merge(bg.c_str(), fg.c_str(), out.c_str(), 0);
        g_io.armed = false;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(std::string(vellix_last_error()), "write error on " + out);
        EXPECT_EQ(vt::read_file(out), sentinel);
        EXPECT_EQ(names_in(dir.path), files);
    }
    // choppy writes all along: the same file
    g_io = io_faults{};
    g_io.choppy = true;
    g_io.armed = true;
    EXPECT_EQ(vellix_merge(bg.c_str(), fg.c_str(), out.c_str(), 0), 1);
    g_io.armed = false;
    EXPECT_TRUE(vt::read_file(out) == want);
    EXPECT_EQ(names_in(dir.path), files);
}

// Writes `data` in pieces of 300000 bytes (more than one write call each
// when choppy) to a fresh output over an earlier file, the faults armed from
// the first write to the end of the commit.  Returns the commit's result;
// f->err tells why it failed.
static int write_output_file(vellix::out_file* f, const std::string& path,
                             const std::string& data, io_faults faults)
{
    if (vellix::out_open(f, path.c_str()) != 0)
        return -2;
    g_io = faults;
    g_io.armed = true;
    for (size_t at = 0; at < data.size(); at += 300000) {
        const int64_t n = static_cast<int64_t>(std::min<size_t>(300000, data.size() - at));
        if (vellix::out_write(f, data.data() + at, n) != 0)
            break;  // the commit reports it
    }
    int rc = vellix::out_commit(f);
    g_io.armed = false;
    return rc;
}

TEST(FaultInjection, OutputFileSystemCalls)
{
    vt::temp_dir dir;
    const std::string out = dir.file("out.pdf");
    const std::string earlier = "an earlier output that a failed write must leave alone";
    std::string data(3 * vellix::out_buf_size + 12345, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 4093);
    auto names = [&] {
        std::vector<std::string> v;
        for (const auto& e : std::filesystem::directory_iterator(dir.path))
            v.push_back(e.path().filename().string());
        return v;
    };

    // short and interrupted writes all along: the same bytes in the end
    vt::write_file(out, earlier);
    vellix::out_file f{};
    io_faults choppy{};
    choppy.choppy = true;
    EXPECT_EQ(write_output_file(&f, out, data, choppy), 0) << strerror(f.err);
    EXPECT_GT(g_io.writes, 2 * static_cast<long>(data.size() / 7919));
    EXPECT_TRUE(vt::read_file(out) == data);

    // a clean run counts the write calls; then each fails in turn
    ASSERT_EQ(write_output_file(&f, out, data, io_faults{}), 0);
    const long writes = g_io.writes;
    ASSERT_GE(writes, 4);
    struct fault_case {
        const char* label;
        long write_at;
        int write_errno, close_errno, rename_errno;
    };
    std::vector<fault_case> cases;
    for (long at = 1; at <= writes; ++at)
        cases.push_back({"write", at, at % 2 ? ENOSPC : EIO, 0, 0});
    cases.push_back({"close", 0, 0, EIO, 0});
    cases.push_back({"close", 0, 0, EDQUOT, 0});
    cases.push_back({"rename", 0, 0, 0, EXDEV});
    cases.push_back({"rename", 0, 0, 0, EACCES});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.write_at));
        vt::write_file(out, earlier);
        io_faults faults{};
        faults.write_fail_at = c.write_at;
        faults.write_errno = c.write_errno;
        faults.close_errno = c.close_errno;
        faults.rename_errno = c.rename_errno;
        EXPECT_EQ(write_output_file(&f, out, data, faults), -1);
        // one errno of the three is set: the one reported
        EXPECT_EQ(f.err, c.write_errno + c.close_errno + c.rename_errno) << strerror(f.err);
        EXPECT_EQ(vt::read_file(out), earlier);
        EXPECT_EQ(names(), std::vector<std::string>{"out.pdf"});
    }
}
