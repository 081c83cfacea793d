// Hostile input: files built to exhaust the stack, loop, allocate without
// bound or read past an end.  Every case runs in a child process with a time
// limit, so that a hang fails the test instead of stalling it, and the
// child's peak memory is measured from the outside.  Each case must end with
// a result and a message: the loader's message when the file can't be used,
// success when it is valid however odd.  The regression inputs that fuzzing
// found are replayed at the end.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "load_util.h"
#include "reader/attrs.h"
#include "reader/doc.h"
#include "reader/phases.h"
#include "reader/view.h"
#include "support/buf.h"
#include "shapes.h"
#include "testutil.h"
#include "vellix.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELLIX_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELLIX_TEST_LSAN 1
#endif
#endif
#ifdef VELLIX_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

using namespace vellix;

namespace
{

// ---- running a case in a child process ----

struct bounded {
    std::string text; // what the case reported; empty when the child died
    bool timed_out;
    int status;       // the child's wait status
    double secs;      // wall time of the child
    int64_t grew_mib; // peak resident memory of the child above the parent's at the fork
};

int64_t resident_mib()
{
    long pages = 0, res = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &res) != 2)
            res = 0;
        std::fclose(f);
    }
    return static_cast<int64_t>(res) * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// Runs body in a child process and returns what it reported.  The child is
// killed after limit_secs.  Under the leak checker the child checks for
// leaks before it exits and reports them as part of its text.
bounded run_bounded(const std::function<std::string()>& body, int limit_secs)
{
    bounded r{};
    int fds[2];
    if (pipe(fds) != 0)
        std::abort();
    std::fflush(nullptr);
    const int64_t base = resident_mib();
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0)
        std::abort();
    if (pid == 0) {
        close(fds[0]);
        std::string text = body();
#ifdef VELLIX_TEST_LSAN
        if (__lsan_do_recoverable_leak_check() != 0)
            text += " [leaks]";
#endif
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = write(fds[1], text.data() + off, text.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    // read while waiting, so that a long report can't fill the pipe
    std::string text;
    struct rusage ru {
    };
    int status = 0;
    for (;;) {
        char b[4096];
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fds[0], &rd);
        timeval tv{0, 20000};
        if (select(fds[0] + 1, &rd, nullptr, nullptr, &tv) > 0) {
            ssize_t n = read(fds[0], b, sizeof b);
            if (n > 0) {
                text.append(b, static_cast<size_t>(n));
                continue;
            }
            // end of the pipe: the child is exiting
            wait4(pid, &status, 0, &ru);
            break;
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (secs > limit_secs) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &ru);
            r.timed_out = true;
            break;
        }
    }
    close(fds[0]);
    r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.status = status;
    r.grew_mib = ru.ru_maxrss / 1024 - base;
    if (r.grew_mib < 0)
        r.grew_mib = 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !r.timed_out)
        r.text = text;
    return r;
}

// Fails the test unless the case ended in time, within max_mib of memory,
// with the reported text `want`.
void expect_bounded(const bounded& r, const std::string& want, double max_secs, int64_t max_mib,
                    const std::string& what)
{
    EXPECT_FALSE(r.timed_out) << what << ": no result after " << r.secs << " s";
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << what << ": the child ended with status " << r.status;
    EXPECT_EQ(r.text, want) << what;
    EXPECT_LE(r.secs, max_secs) << what;
    EXPECT_LE(r.grew_mib, max_mib) << what;
    std::printf("[ %-44s ] %7.2f s %6lld MiB\n", what.c_str(), r.secs,
                static_cast<long long>(r.grew_mib));
}

// ---- what a case reports ----

// "load 0 pages N" or "load -1 <message>".
std::string load_summary(const std::string& path)
{
    doc d{};
    int rc = vt::load_doc(path.c_str(), &d);
    std::string s = "load " + std::to_string(rc);
    s += rc == 0 ? " pages " + std::to_string(d.pages.count)
                 : " " + std::string(vellix_last_error());
    doc_free(&d);
    return s;
}

enum job_kind { job_merge, job_stamp, job_opacity };

const char k_sentinel[] = "an earlier file at the output path\n";

// Runs one job with out already holding a sentinel.  "job 1 pages T" when it
// succeeded and its output loads (T its page count), "job 0 <message>" when
// it failed and left the sentinel in place; anything else says what broke.
std::string job_summary(job_kind k, const std::string& bg, const std::string& fg,
                        const std::string& out)
{
    vt::write_file(out, k_sentinel);
    int rc = k == job_merge   ? vellix_merge(bg.c_str(), fg.c_str(), out.c_str(), 0)
             : k == job_stamp ? vellix_stamp(bg.c_str(), fg.c_str(), out.c_str(), 1)
                              : vellix_merge_opacity(bg.c_str(), fg.c_str(), out.c_str(), 0, 0.5f);
    std::string msg = vellix_last_error();
    if (rc == 0) {
        std::string s = "job 0 " + msg;
        if (vt::read_file(out) != k_sentinel)
            s += " [output touched]";
        return s;
    }
    if (rc != 1)
        return "job returned " + std::to_string(rc);
    if (!msg.empty())
        return "job 1 with message " + msg;
    doc o{};
    if (vt::load_doc(out.c_str(), &o) != 0)
        return "job 1 unreadable output: " + std::string(vellix_last_error());
    std::string s = "job 1 pages " + std::to_string(o.pages.count);
    doc_free(&o);
    return s;
}

// A valid two-page document, the other input of the jobs.
std::string small_pdf()
{
    return vt::make_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 200 300] >>",
        "<< /Type /Page /Parent 2 0 R /Contents 5 0 R /Resources << /Font << /F1 6 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>",
        vt::stream_obj("", "BT /F1 12 Tf (small) Tj ET\n"),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    });
}

// A temporary folder with the small document and a path for the output.
struct job_dir {
    vt::temp_dir dir;
    std::string small = dir.file("small.pdf");
    std::string out = dir.file("out.pdf");
    job_dir() { vt::write_file(small, small_pdf()); }
    std::string put(const std::string& name, const std::string& content) const
    {
        std::string p = dir.file(name);
        vt::write_file(p, content);
        return p;
    }
};

std::string tree_message(int64_t root)
{
    return "could not resolve the page tree (obj " + std::to_string(root) +
           " is not a /Pages or /Page object, or tree is broken)";
}

// zlib data of n zero bytes, compressed as tightly as zlib goes (about 1030
// to 1), made in slices so that the zeros never exist at once.
std::string deflate_zeros(uint64_t n)
{
    z_stream zs{};
    if (deflateInit(&zs, 9) != Z_OK)
        std::abort();
    std::vector<uint8_t> zeros(1 << 20, 0);
    std::string out;
    std::vector<uint8_t> chunk(1 << 16);
    uint64_t left = n;
    int flush = Z_NO_FLUSH;
    do {
        uInt take = left < zeros.size() ? static_cast<uInt>(left) : static_cast<uInt>(zeros.size());
        zs.next_in = zeros.data();
        zs.avail_in = take;
        left -= take;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = chunk.data();
            zs.avail_out = static_cast<uInt>(chunk.size());
            deflate(&zs, flush);
            out.append(reinterpret_cast<char*>(chunk.data()), chunk.size() - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&zs);
    return out;
}

// Limits for the cases: generous, so that the sanitizer builds pass, yet far
// below what an unbounded loop or allocation would take.
constexpr double quick_secs = 60;
constexpr int64_t small_mib = 256;
// A bomb may be decoded up to the 1 GiB limit; a buffer that grows may hold
// its old and its new storage at once for a moment, and the sanitizers add
// their share on top.  Twice the limit and a margin, and not more.
constexpr int64_t bomb_mib = static_cast<int64_t>(max_decoded >> 20) * 2 + 512;

} // namespace

// ---------------------------------------------------------------- page trees

TEST(Hostile, FlatTreeOfTwoHundredThousandPagesWithResourcesAfterKids)
{
    // one /Pages node lists every page; the /Resources all of them inherit
    // stand after its /Kids, so that a lookup that searched the node again
    // for each page would read it 200,000 times
    const int64_t pages = 200000;
    job_dir j;
    std::string flat = j.put("flat.pdf", vt::make_shape(vt::shape_kind::flat_res_last, pages));
    bounded r = run_bounded(
        [&] {
            return load_summary(flat) + "; " + job_summary(job_merge, flat, j.small, j.out) +
                   "; " + job_summary(job_stamp, flat, j.small, j.out) + "; " +
                   job_summary(job_merge, j.small, flat, j.out);
        },
        300);
    const std::string n = std::to_string(pages);
    expect_bounded(r, "load 0 pages " + n + "; job 1 pages " + n + "; job 1 pages " + n +
                          "; job 1 pages " + n,
                   quick_secs, 2 * small_mib, "200,000-page flat tree, resources after /Kids");
}

TEST(Hostile, PageTreeOfHundredThousandLevels)
{
    // 2 -> 3 -> ... -> 100001, each a /Pages node with one kid, and the page
    // 100002 at the bottom: valid, just deep
    const int64_t depth = 100000;
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>"};
    for (int64_t n = 2; n < depth + 2; ++n)
        objs.push_back("<< /Type /Pages /Kids [" + std::to_string(n + 1) + " 0 R] /Count 1 >>");
    objs.push_back("<< /Type /Page /MediaBox [0 0 100 100] >>");
    job_dir j;
    std::string deep = j.put("deep.pdf", vt::make_pdf(objs));
    objs.clear();
    bounded r = run_bounded(
        [&] {
            return load_summary(deep) + "; " + job_summary(job_merge, deep, j.small, j.out) + "; " +
                   job_summary(job_stamp, j.small, deep, j.out);
        },
        300);
    expect_bounded(r, "load 0 pages 1; job 1 pages 2; job 1 pages 2", quick_secs, small_mib,
                   "100,000-level page tree");
}

TEST(Hostile, PagesCycleAndParentLoop)
{
    struct tree_case {
        const char* what;
        std::vector<std::string> objs; // objects 2, 3, ... (1 is the catalog)
        std::string want;              // load summary, then the merge's summary
    };
    const std::string pg = "<< /Type /Page /MediaBox [0 0 50 50] ";
    const tree_case cases[] = {
        {"/Pages cycle of two",
         {"<< /Type /Pages /Kids [3 0 R] >>", "<< /Type /Pages /Kids [4 0 R 2 0 R] >>", pg + ">>"},
         "load -1 " + tree_message(2)},
        {"/Pages node listing itself",
         {"<< /Type /Pages /Kids [3 0 R 2 0 R] >>", pg + ">>"},
         "load -1 " + tree_message(2)},
        {"/Pages node under two parents",
         {"<< /Type /Pages /Kids [3 0 R 4 0 R] >>", "<< /Type /Pages /Kids [4 0 R] >>",
          "<< /Type /Pages /Kids [5 0 R] >>", pg + ">>"},
         "load -1 " + tree_message(2)},
        // /Parent is not how the tree is walked; it is followed only for
        // inherited resources, which these loops must not turn into a hang
        {"/Parent loop among pages",
         {"<< /Type /Pages /Kids [3 0 R 4 0 R] >>", pg + "/Parent 4 0 R >>",
          pg + "/Parent 3 0 R >>"},
         "load 0 pages 2"},
        {"/Parent pointing at the page itself",
         {"<< /Type /Pages /Kids [3 0 R] >>", pg + "/Parent 3 0 R >>"},
         "load 0 pages 1"},
        {"/Parent loop above the page",
         {"<< /Type /Pages /Kids [3 0 R] /Parent 4 0 R >>", pg + "/Parent 2 0 R >>",
          "<< /Type /Pages /Parent 2 0 R >>"},
         "load 0 pages 1"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>"};
        objs.insert(objs.end(), c.objs.begin(), c.objs.end());
        job_dir j;
        std::string path = j.put("tree.pdf", vt::make_pdf(objs));
        bounded r = run_bounded(
            [&] {
                return load_summary(path) + "; " + job_summary(job_merge, path, j.small, j.out) +
                       "; " + job_summary(job_opacity, j.small, path, j.out);
            },
            120);
        std::string want = c.want;
        if (want.rfind("load 0", 0) == 0)
            want += "; job 1 pages 2; job 1 pages 2";
        else
            want += "; job 0 " + c.want.substr(8) + "; job 0 " + c.want.substr(8);
        expect_bounded(r, want, quick_secs, small_mib, c.what);
    }
}

// ---------------------------------------------------------------- object streams

TEST(Hostile, ObjectStreamWithHundredThousandGarbageEntries)
{
    // /N 100000 with header pairs whose offsets are out of order, negative,
    // far past the data or overflowing; the tree itself is direct
    std::string header;
    uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < 100000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        int64_t num = static_cast<int64_t>(x % 9000000);
        switch (x >> 60) {
        case 0:
            header += std::to_string(num) + " -" + std::to_string(x % 1000) + " ";
            break;
        case 1:
            header += std::to_string(num) + " 99999999999999999999999 ";
            break;
        case 2:
            header += std::to_string(num) + " " + std::to_string(x) + " ";
            break;
        default:
            header += std::to_string(num) + " " + std::to_string(x % 5000) + " ";
            break;
        }
    }
    std::string data = header + "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>\n";
    struct stm_case {
        const char* what;
        std::string dict;
        std::string data;
    };
    const stm_case cases[] = {
        {"/N 100000, garbage offsets, stored",
         "/Type /ObjStm /N 100000 /First " + std::to_string(header.size()), data},
        {"/N 100000, garbage offsets, Flate",
         "/Type /ObjStm /N 100000 /First " + std::to_string(header.size()) +
             " /Filter /FlateDecode",
         vt::deflate_bytes(data)},
        {"/N 100000 but only a few pairs", "/Type /ObjStm /N 100000 /First 12",
         "3 0 4 5 6 10 << /A 1 >>"},
        {"/N 100000, /First past the data", "/Type /ObjStm /N 100000 /First 999999999", data},
    };
    for (const auto& c : cases) {
        job_dir j;
        std::string path = j.put(
            "objstm.pdf", vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                        "<< /Type /Page /MediaBox [0 0 100 100] /Contents 4 0 R "
                                        "/Resources << /Font << /F1 6 0 R >> >> >>",
                                        vt::stream_obj("", "BT /F1 9 Tf (objstm) Tj ET"),
                                        vt::stream_obj(c.dict, c.data)}));
        bounded r = run_bounded(
            [&] {
                return load_summary(path) + "; " + job_summary(job_merge, path, j.small, j.out);
            },
            120);
        expect_bounded(r, "load 0 pages 1; job 1 pages 2", quick_secs, small_mib, c.what);
    }
}

// ---------------------------------------------------------------- stream lengths

TEST(Hostile, StreamLengthsOutOfRange)
{
    // the page's content stream, and an object stream holding the font, with
    // a /Length that can't be right; "endstream" is where the data end
    struct len_case {
        const char* what;
        std::string length; // "" for the value just past the end of the file
        bool content_kept;  // the search for "endstream" finds the data
    };
    // a length that is no number the reader can use ('-1', one past 2^63-1)
    // is no length: the search finds the data all the same
    const len_case cases[] = {
        {"/Length -1", "-1", true},
        {"/Length 2^63-1", "9223372036854775807", true},
        {"/Length 2^63", "9223372036854775808", true},
        {"/Length just past the end", "", true},
    };
    for (const auto& c : cases) {
        const std::string content = "BT /F1 9 Tf (length marker) Tj ET";
        const std::string objstm =
            vt::objstm_body({{6, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"}}, true);
        auto build = [&](const std::string& len_text) {
            return vt::make_pdf(
                {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Page /MediaBox [0 0 100 100] /Contents 4 0 R "
                 "/Resources << /Font << /F1 6 0 R >> >> >>",
                 "<< /Length " + len_text + " >>\nstream\n" + content + "\nendstream", objstm});
        };
        std::string text;
        if (c.length.empty()) {
            // a fixed-width number, so that the file's size doesn't depend on it
            text = build("0000000000");
            int64_t data_start = static_cast<int64_t>(text.find("stream\n" + content)) + 7;
            char num[32];
            std::snprintf(num, sizeof num, "%010lld",
                          static_cast<long long>(vt::len(text) - data_start + 1));
            text = build(num);
        } else {
            text = build(c.length);
        }
        job_dir j;
        std::string path = j.put("length.pdf", text);
        bounded r = run_bounded(
            [&] {
                std::string s =
                    load_summary(path) + "; " + job_summary(job_merge, path, j.small, j.out);
                if (vt::read_file(j.out).find("(length marker) Tj") != std::string::npos)
                    s += "; content kept";
                return s;
            },
            120);
        expect_bounded(r,
                       std::string("load 0 pages 1; job 1 pages 2") +
                           (c.content_kept ? "; content kept" : ""),
                       quick_secs, small_mib, c.what);
    }
}

// ---------------------------------------------------------------- object numbers

TEST(Hostile, LargestObjectNumbers)
{
    // 8,388,607 is the largest number kept; 8,388,608 is dropped, so a page
    // or a resource with that number is missing
    const int64_t top = 8388607;
    struct num_case {
        const char* what;
        int64_t page, font;
        std::string want;
    };
    const num_case cases[] = {
        {"page and font numbered 8,388,607", top, top - 1, "load 0 pages 1"},
        {"font numbered 8,388,608", 3, top + 1, "load 0 pages 1"},
        {"page numbered 8,388,608", top + 1, 4, "load -1 " + tree_message(2)},
    };
    for (const auto& c : cases) {
        std::string page = std::to_string(c.page), font = std::to_string(c.font);
        std::string text =
            vt::make_pdf_objs({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                               {2, "<< /Type /Pages /Kids [" + page + " 0 R] /Count 1 >>"},
                               {c.page, "<< /Type /Page /MediaBox [0 0 100 100] /Contents 5 0 R "
                                        "/Resources << /Font << /F1 " +
                                            font + " 0 R >> >> >>"},
                               {5, vt::stream_obj("", "BT /F1 9 Tf (numbers) Tj ET")},
                               {c.font, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"}},
                              "/Root 1 0 R");
        job_dir j;
        std::string path = j.put("numbers.pdf", text);
        bounded r = run_bounded(
            [&] {
                return load_summary(path) + "; " + job_summary(job_merge, path, j.small, j.out) +
                       "; " + job_summary(job_stamp, j.small, path, j.out);
            },
            120);
        std::string want = c.want;
        if (want.rfind("load 0", 0) == 0)
            want += "; job 1 pages 2; job 1 pages 2";
        else
            want += "; job 0 " + c.want.substr(8) + "; job 0 " + c.want.substr(8);
        expect_bounded(r, want, quick_secs, small_mib, c.what);
    }
}

// ---------------------------------------------------------------- inflation bombs

TEST(Hostile, FlateBombAsPageContent)
{
    // a content stream of about 1 MiB that inflates to 1.1 GiB: decoding
    // must stop at the limit, the page keeps no content, and the job
    // succeeds
    const std::string bomb = deflate_zeros((1ULL << 30) + (100ULL << 20));
    ASSERT_GT(bomb.size(), 1000000u);
    job_dir j;
    std::string path =
        j.put("bomb.pdf", vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                        "<< /Type /Page /MediaBox [0 0 100 100] /Contents 4 0 R >>",
                                        vt::stream_obj("/Filter /FlateDecode", bomb)}));
    bounded r = run_bounded(
        [&] {
            std::string s = job_summary(job_merge, path, j.small, j.out);
            // the zeros are not copied out, not even the first GiB of them
            std::error_code ec;
            uintmax_t size = std::filesystem::file_size(j.out, ec);
            if (ec || size > (1u << 20))
                s += "; output of " + std::to_string(size) + " bytes";
            return s + "; " + job_summary(job_stamp, j.small, path, j.out);
        },
        600);
    expect_bounded(r, "job 1 pages 2; job 1 pages 2", 300, bomb_mib, "Flate bomb as page content");
}

TEST(Hostile, FlateBombAsObjectStream)
{
    // an object stream whose data inflate to 1.1 GiB: its objects are lost,
    // the rest of the file loads
    const std::string bomb = deflate_zeros((1ULL << 30) + (100ULL << 20));
    job_dir j;
    std::string path =
        j.put("objstm-bomb.pdf",
              vt::make_pdf(
                  {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                   "<< /Type /Page /MediaBox [0 0 100 100] >>",
                   vt::stream_obj("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode", bomb)}));
    bounded r = run_bounded([&] { return load_summary(path); }, 600);
    expect_bounded(r, "load 0 pages 1", 300, bomb_mib, "Flate bomb as object stream");
}

// ---------------------------------------------------------------- noise

TEST(Hostile, HundredMegabytesOfHeaderNoise)
{
    // "0 0 obj" is no object (numbers start at 1) and "endobj" closes
    // nothing: 100 MB of them hold no object at all.  The same noise with
    // object 1 makes seven million definitions of one object, each an entry
    // until the table keeps the last: memory grows with the file, not more.
    struct noise_case {
        const char* what;
        std::string unit;
        std::string want;
        int64_t max_mib;
    };
    const noise_case cases[] = {
        {"100 MB of 0 0 obj / endobj", "0 0 obj\nendobj\n",
         "load -1 no PDF objects found \xE2\x80\x94 not a PDF: noise.pdf", 512},
        {"100 MB of 1 0 obj / endobj", "1 0 obj\nendobj\n",
         "load -1 catalog (obj 1) has no /Pages reference", 1536},
    };
    const size_t n = 100u << 20;
    for (const auto& c : cases) {
        bounded r = run_bounded(
            [&] {
                uint8_t* data = static_cast<uint8_t*>(std::malloc(n));
                for (size_t i = 0; i < n; ++i)
                    data[i] = static_cast<uint8_t>(c.unit[i % c.unit.size()]);
                doc d{};
                int rc = vt::load_doc_bytes(data, static_cast<int64_t>(n), "noise.pdf", &d);
                std::string s = "load " + std::to_string(rc) + " " + vellix_last_error();
                doc_free(&d);
                return s;
            },
            600);
        expect_bounded(r, c.want, 120, c.max_mib, c.what);
    }
}

// ---------------------------------------------------------------- truncation

TEST(Hostile, TruncatedFilesThroughJobs)
{
    // a classic file, a file with object streams and a cross-reference
    // stream, and one with a nested tree and inherited resources, each cut at
    // every sixteenth of its length, as background and as foreground
    const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    std::string classic = vt::make_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R "
        "/Resources << /Font << /F1 6 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Rotate 90 /Contents [5 0 R 5 0 R] "
        ">>",
        vt::stream_obj("/Filter /FlateDecode", vt::deflate_bytes("BT /F1 12 Tf (cut) Tj ET\n")),
        font,
    });
    std::string objstm = "%PDF-1.5\n";
    objstm += "8 0 obj\n" +
              vt::objstm_body({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                               {2, "<< /Type /Pages /Kids [3 0 R] >>"},
                               {3, "<< /Type /Page /MediaBox [0 0 90 90] /Contents 4 0 R "
                                   "/Resources << /Font << /F1 6 0 R >> >> >>"},
                               {6, font}},
                              true) +
              "\nendobj\n";
    objstm += "4 0 obj\n<< /Length 5 0 R >>\nstream\nq Q\nendstream\nendobj\n5 0 obj\n3\nendobj\n";
    size_t xs = objstm.size();
    objstm += "9 0 obj\n" + vt::stream_obj("/Type /XRef /Root 1 0 R /Size 10", "xxxx") +
              "\nendobj\nstartxref\n" + std::to_string(xs) + "\n%%EOF\n";
    std::string nested = vt::make_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 /MediaBox [0 0 200 200] "
        "/Resources << /Font << /F1 7 0 R >> >> >>",
        "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2 /Rotate 180 >>",
        "<< /Type /Page /Parent 2 0 R /Contents 8 0 R >>",
        "<< /Type /Page /Parent 3 0 R /Contents 8 0 R /CropBox [10 10 100 100] >>",
        "<< /Type /Page /Parent 3 0 R /Contents 8 0 R >>",
        font,
        vt::stream_obj("", "BT /F1 10 Tf (nested) Tj ET\n"),
    });
    struct fixture {
        const char* name;
        const std::string* text;
    };
    const fixture fixtures[] = {{"classic", &classic}, {"objstm", &objstm}, {"nested", &nested}};
    job_dir j;
    int64_t small_pages = 2;
    for (const auto& f : fixtures) {
        for (int k = 1; k <= 16; ++k) {
            std::string cut = f.text->substr(0, f.text->size() * k / 16);
            std::string path = j.put("cut.pdf", cut);
            const std::string what = std::string(f.name) + " cut at " + std::to_string(k) + "/16";
            bounded r = run_bounded(
                [&] {
                    std::string l = load_summary(path);
                    return l + "; " + job_summary(job_kind(k % 3), path, j.small, j.out) + "; " +
                           job_summary(job_kind((k + 1) % 3), j.small, path, j.out);
                },
                120);
            // what the job must say follows from what the loader makes of the cut
            std::string want;
            {
                doc d{};
                if (vt::load_doc(path.c_str(), &d) == 0) {
                    int64_t p = d.pages.count;
                    auto pages = [&](job_kind jk, int64_t b, int64_t fg) {
                        return jk == job_stamp ? b : (b > fg ? b : fg);
                    };
                    want = "load 0 pages " + std::to_string(p) + "; job 1 pages " +
                           std::to_string(pages(job_kind(k % 3), p, small_pages)) +
                           "; job 1 pages " +
                           std::to_string(pages(job_kind((k + 1) % 3), small_pages, p));
                } else {
                    std::string m = vellix_last_error();
                    want = "load -1 " + m + "; job 0 " + m + "; job 0 " + m;
                }
                doc_free(&d);
            }
            ASSERT_NO_FATAL_FAILURE(expect_bounded(r, want, quick_secs, small_mib, what));
        }
    }
}

// ---------------------------------------------------------------- damage copied out

TEST(Hostile, CopiedObjectWithoutEndobj)
{
    // The font has lost its "endobj", so its text runs on to the next one
    // and takes in the header of an object the input never uses, numbered 2:
    // the number of the output's page tree.  Copied as it stands, that header
    // would define object 2 a second time in the output, after the real one.
    std::string text =
        vt::make_pdf_objs({{1, "<< /Type /Catalog /Pages 12 0 R >>"},
                           {12, "<< /Type /Pages /Kids [13 0 R] /Count 1 >>"},
                           {13, "<< /Type /Page /MediaBox [0 0 100 100] /Contents 15 0 R "
                                "/Resources << /Font << /F1 14 0 R >> >> >>"},
                           {15, vt::stream_obj("", "BT /F1 9 Tf (damaged) Tj ET")}},
                          "/Root 1 0 R");
    size_t at = text.find("xref");
    text.insert(at, "14 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\n"
                    "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n");
    job_dir j;
    std::string path = j.put("no-endobj.pdf", text);
    bounded r = run_bounded(
        [&] {
            std::string s = load_summary(path) + "; " +
                            job_summary(job_merge, path, j.small, j.out) + "; " +
                            job_summary(job_stamp, j.small, path, j.out);
            // no object header may appear inside another object of the output
            std::string out = vt::read_file(j.out);
            if (out.find("2 0 obj\n<< /Type /Pages /Kids []") != std::string::npos)
                s += "; a header of the input copied out";
            return s;
        },
        120);
    expect_bounded(r, "load 0 pages 1; job 1 pages 2; job 1 pages 2", quick_secs, small_mib,
                   "copied object without endobj");
}

// ---------------------------------------------------------------- fuzz findings

// The inputs that fuzzing found, in tests/fixtures/fuzz/<target>/, each with
// the rule it broke.  Their format is the fuzz target's: see fuzz/.
TEST(Hostile, FuzzRegressions)
{
    const std::string dir = std::string(VELLIX_SOURCE_DIR) + "/tests/fixtures/fuzz/";
    {
        // a predictor whose first PNG row is damaged reserved storage and
        // returned without the NUL that must follow the (empty) data; the
        // storage is fresh from malloc, which the sanitizer builds fill with
        // junk, so there the check is sure to catch the fault
        std::string in = vt::read_file(dir + "decode/decode-reserved-buf-no-nul.bin");
        ASSERT_EQ(in.size(), 8u);
        predictor_parms p;
        p.predictor = 11;
        p.columns = 45;
        buf_owner out;
        EXPECT_EQ(predictor_decode(vt::bytes(in) + 7, 1, &p, &out.b, 1 << 20), dec_damaged);
        EXPECT_EQ(out.b.len, 0u);
        if (out.b.data) {
            EXPECT_EQ(out.b.data[0], 0) << "buffer with storage but no NUL after its data";
        }
    }
    {
        // a zlib header with nothing after it, into a buffer of capacity 0:
        // the input ends before the final block, which is -1, not -2 (the
        // result that asks for a larger buffer)
        std::string in = vt::read_file(dir + "decode/decode-inflate-truncated-at-cap.bin");
        ASSERT_EQ(in.size(), 9u);
        uint8_t dst[1];
        uint64_t got = 7;
        EXPECT_EQ(inflate_decompress(vt::bytes(in) + 7, 2, dst, 0, &got), -1);
        EXPECT_EQ(got, 0u);
        // the same cut with room: also -1
        EXPECT_EQ(inflate_decompress(vt::bytes(in) + 7, 2, dst, 1, &got), -1);
    }
    {
        // a zlib stream cut nine bytes before its end, into 1 MiB: the input
        // ends before the final block, -1, and in no time (an inflate once
        // looped here for ever)
        std::string in = vt::read_file(dir + "decode/decode-inflate-truncated-hangs.bin");
        ASSERT_EQ(in.size(), 67u);
        bounded r = run_bounded(
            [&] {
                std::vector<uint8_t> dst(1 << 20);
                uint64_t got = 7;
                int rc = inflate_decompress(vt::bytes(in) + 7, in.size() - 7, dst.data(),
                                            dst.size(), &got);
                return std::to_string(rc) + " " + std::to_string(got);
            },
            60);
        expect_bounded(r, "-1 0", 10, small_mib, "inflate of a cut stream");
    }
    // Job inputs: the fuzzed file, then the control byte (bits 0-1: merge,
    // stamp, opacity, merge); job-bg-* fuzzed the background, job-fg-* the
    // foreground, the other input being the targets' fixed two-page file.
    // Whenever the file loads, the job must succeed and its output must load
    // again with the right number of pages.
    int replayed = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir + "job")) {
        const std::string name = e.path().filename().string();
        std::string in = vt::read_file(e.path().string());
        ASSERT_FALSE(in.empty()) << name;
        const int fn = static_cast<uint8_t>(in.back()) & 3;
        const job_kind k = fn == 1 ? job_stamp : (fn == 2 ? job_opacity : job_merge);
        in.pop_back();
        const bool fuzzed_bg = name.rfind("job-bg-", 0) == 0;
        job_dir j;
        vt::write_file(j.small, vt::fuzz_fixed_pdf());
        std::string path = j.put("fuzzed.pdf", in);
        bounded r = run_bounded(
            [&] {
                return load_summary(path) + "; " +
                       (fuzzed_bg ? job_summary(k, path, j.small, j.out)
                                  : job_summary(k, j.small, path, j.out));
            },
            120);
        std::string want;
        doc d{};
        if (vt::load_doc(path.c_str(), &d) == 0) {
            int64_t p = d.pages.count, b = fuzzed_bg ? p : 2, f = fuzzed_bg ? 2 : p;
            want = "load 0 pages " + std::to_string(p) + "; job 1 pages " +
                   std::to_string(k == job_stamp ? b : (b > f ? b : f));
        } else {
            std::string m = vellix_last_error();
            want = "load -1 " + m + "; job 0 " + m;
        }
        doc_free(&d);
        expect_bounded(r, want, quick_secs, small_mib, name);
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}
