// How a job's work grows with the shape of its input: for every family of
// file shapes (tests/shapes.h) at n and 4n, in each role, the bytes that the
// job's scans and decoders examine per byte of input and output may not
// grow by more than 15%.  The library here is the copy built to count that
// work (support/work.h), so the test measures no time and cannot flake.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "job_util.h"
#include "shapes.h"
#include "support/work.h"
#include "testutil.h"
#include "vellix.h"

namespace {

enum role { bg_merge, bg_stamp, fg_merge };
const char* const role_names[] = {"bg_merge", "bg_stamp", "fg_merge"};

// Bytes examined per byte of input and output for one job on the family's
// file at size n; 0 when the job failed.  With keep the job runs through
// the core keeping annotations, links, outline and document information,
// its output compressed; with document, in document mode (the background
// written as itself, the foreground added to its pages).
double examined_per_byte(const vt::shape_info& s, int64_t n, role r, const vt::temp_dir& dir,
                         bool keep = false, bool document = false)
{
    const std::string shape = dir.file("shape.pdf"), one = dir.file("one.pdf"),
                      out = dir.file("out.pdf");
    const std::string pdf = vt::make_shape(s.kind, n), small = vt::one_page_pdf();
    vt::write_file(shape, pdf);
    vt::write_file(one, small);
    vellix::job_desc d = vellix::job_defaults();
    d.bg.path = r == fg_merge ? one.c_str() : shape.c_str();
    d.fg.path = r == fg_merge ? shape.c_str() : one.c_str();
    d.out_path = out.c_str();
    d.stamp = r == bg_stamp;
    d.compress = 1;
    vt::keep_all(&d, true);
    d.document = document;
    keep = keep || document;
    vellix::job_result res{};
    vellix::work_reset();
    int ok = keep              ? vellix::run_job(&d, &res)
             : r == bg_merge   ? vellix_merge(shape.c_str(), one.c_str(), out.c_str(), 0)
             : r == bg_stamp ? vellix_stamp(shape.c_str(), one.c_str(), out.c_str(), 0)
                             : vellix_merge(one.c_str(), shape.c_str(), out.c_str(), 0);
    const double work = static_cast<double>(vellix::work_counted());
    EXPECT_EQ(ok, 1) << s.name << " n=" << n << " " << role_names[r] << ": "
                     << (keep ? res.message : vellix_last_error());
    vellix::job_result_free(&res);
    const double bytes = static_cast<double>(pdf.size() + small.size() + vt::read_file(out).size());
    return ok ? work / bytes : 0;
}

// Runs every family in every role at n and 4n and requires the work per
// byte to stay within 15%.
void check_flat(bool keep, bool document = false)
{
    vt::temp_dir dir;
    for (const vt::shape_info& s : vt::shape_list()) {
        // a size at which the linear work of a job dwarfs its fixed cost,
        // well below the benchmark's
        const int64_t n = s.bench_n / 20 > 50 ? s.bench_n / 20 : 50;
        for (role r : {bg_merge, bg_stamp, fg_merge}) {
            const double a = examined_per_byte(s, n, r, dir, keep, document);
            const double b = examined_per_byte(s, 4 * n, r, dir, keep, document);
            std::printf("  %-20s %-9s n=%-7lld %7.2f  4n %7.2f  ratio %.3f\n", s.name,
                        role_names[r], static_cast<long long>(n), a, b, a > 0 ? b / a : 0.0);
            EXPECT_GT(a, 0) << s.name << " " << role_names[r];
            EXPECT_LE(b, 1.15 * a) << s.name << " " << role_names[r] << ": " << a << " bytes "
                                   << "examined per byte at n=" << n << ", " << b << " at 4n";
        }
    }
}
}  // namespace

TEST(Complexity, WorkPerByteStaysFlatInEveryShape)
{
    check_flat(false);
}

// The same with annotations, links, outline and document information kept:
// every page's annotations and the named destinations read once.
TEST(Complexity, WorkPerByteStaysFlatKeepingAnnotations)
{
    check_flat(true);
}

// Document mode: every object the background reaches parsed, kept and
// written, the stamped pages' content balance counted.
TEST(Complexity, WorkPerByteStaysFlatInDocumentMode)
{
    check_flat(false, true);
}
