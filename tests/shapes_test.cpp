// The generated file shapes of shapes.h: every family is a file that qpdf
// and pdfinfo accept with the pages it should have, that the reader loads
// with those pages, and that every job turns into a file qpdf accepts.
#include <gtest/gtest.h>

#include <string>

#include "job/job.h"
#include "shapes.h"
#include "testutil.h"
#include "vellix.h"

namespace {

// Gives -1 when the load fails, so a file that can't be read shows up as a count mismatch in the
// caller's EXPECT_EQ.
int64_t loaded_pages(const std::string& path)
{
    vellix::doc d{};
    if (vellix::doc_load(path.c_str(), &d, nullptr) != 0)
        return -1;
    // The count is copied out first because the document is released before the return.
    int64_t n = d.pages.count;
    vellix::doc_free(&d);
    return n;
}

// qpdf --check's exit status and pdfinfo's page count; "" when both agree
// with `pages`, else what they said.
std::string tools_disagree(const std::string& path, int64_t pages)
{
    std::string out, info;
    if (vt::run_cmd("qpdf --check '" + path + "'", &out) != 0)
        return out;
    if (vt::run_cmd("pdfinfo '" + path + "'", &info) != 0)
        return info;
    std::string want = "Pages:";
    size_t p = info.find(want);
    if (p == std::string::npos)
        return info;
    // stoll skips the padding after the label and stops at the line's end, so "Pages:           8"
    // followed by more lines gives 8.
    if (std::stoll(info.substr(p + want.size())) != pages)
        return info;
    return "";
}

}  // namespace

TEST(Shapes, TheReaderLoadsEveryFamilyWithItsPages)
{
    vt::temp_dir dir;
    for (const vt::shape_info& s : vt::shape_list()) {
        // The doubled size checks that the page count still follows shape_pages as n grows, not
        // just at one size; the second file overwrites the first.
        for (int64_t n : {s.check_n, 2 * s.check_n}) {
            std::string path = dir.file(std::string(s.name) + ".pdf");
            vt::write_file(path, vt::make_shape(s.kind, n));
            EXPECT_EQ(loaded_pages(path), vt::shape_pages(s.kind, n))
                << s.name << " n=" << n << ": " << vellix_last_error();
        }
    }
}

TEST(Shapes, EveryJobOnEveryFamilyWritesItsPages)
{
    vt::temp_dir dir;
    std::string one = dir.file("one.pdf"), out = dir.file("out.pdf");
    vt::write_file(one, vt::one_page_pdf());
    // Without both tools this test still runs, relying on the reader's page count alone.
    bool tools = vt::have_tool("qpdf") && vt::have_tool("pdfinfo");
    for (const vt::shape_info& s : vt::shape_list()) {
        std::string path = dir.file(std::string(s.name) + ".pdf");
        vt::write_file(path, vt::make_shape(s.kind, s.check_n));
        int64_t pages = vt::shape_pages(s.kind, s.check_n);
        struct job_case {
            const char* role;
            int (*run)(const char*, const char*, const char*, int);
            std::string bg, fg;
        };
        // The expected count is the family's in all three cases, even where the one-page file is
        // the background.
        const job_case jobs[] = {
            {"background of a merge", vellix_merge, path, one},
            {"background of a stamp", vellix_stamp, path, one},
            {"foreground of a merge", vellix_merge, one, path},
        };
        for (const job_case& j : jobs) {
            // Removes the previous job's output, so a job that writes nothing can't pass on a
            // stale file.
            std::remove(out.c_str());
            // Jobs return 1 on success, whereas doc_load returns 0. ASSERT ends the whole test
            // here, since the checks below need the output.
            ASSERT_EQ(j.run(j.bg.c_str(), j.fg.c_str(), out.c_str(), 0), 1)
                << s.name << " as " << j.role << ": " << vellix_last_error();
            EXPECT_EQ(loaded_pages(out), pages) << s.name << " as " << j.role;
            if (tools) {
                EXPECT_EQ(tools_disagree(out, pages), "") << s.name << " as " << j.role;
            }
        }
    }
}

TEST(Shapes, QpdfAndPdfinfoAcceptEveryFamily)
{
    if (!vt::have_tool("qpdf") || !vt::have_tool("pdfinfo"))
        GTEST_SKIP() << "qpdf or pdfinfo is not installed";
    vt::temp_dir dir;
    for (const vt::shape_info& s : vt::shape_list()) {
        std::string path = dir.file(std::string(s.name) + ".pdf");
        vt::write_file(path, vt::make_shape(s.kind, s.check_n));
        // No vellix code runs here, so a failure points to the generator or the tools rather than
        // to the reader or a job.
        EXPECT_EQ(tools_disagree(path, vt::shape_pages(s.kind, s.check_n)), "") << s.name;
    }
}
