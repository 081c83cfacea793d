// The six exported functions: argument checks, their order, the error text
// and the loading failures a job reports.  Nothing here depends on a job
// that succeeds.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include "testutil.h"
#include "vellix.h"

namespace {

using job_fn = int (*)(const char*, const char*, const char*, int);

// Adapts the five-argument function to job_fn so that the jobs table can run it beside the other
// two. The opacity is fixed at 1.0f, so tests of other opacities call vellix_merge_opacity
// directly.
int merge_opacity_one(const char* bg, const char* fg, const char* out, int mode)
{
    return vellix_merge_opacity(bg, fg, out, mode, 1.0f);
}

// Lets one loop put the same arguments through each job; name only labels a failed expectation.
struct named_job {
    const char* name;
    job_fn run;
};
const named_job jobs[] = {
    {"vellix_merge", vellix_merge},
    {"vellix_stamp", vellix_stamp},
    {"vellix_merge_opacity", merge_opacity_one},
};

// Builds the expected text with the rejected number in it, so a comparison also checks how the
// number is printed: -1 gives "invalid mode -1: must be 0 ...".
std::string mode_message(int mode)
{
    return "invalid mode " + std::to_string(mode) +
           ": must be 0 (foreground on top) or 1 (underlay)";
}

// A small readable document: catalog, page tree, one page.
std::string one_page_pdf()
{
    // The strings become objects 1, 2 and 3 in list order, so reordering them breaks the 2 0 R and
    // 3 0 R references.
    return vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>"});
}

}  // namespace

TEST(Api, InitAndCleanupClearTheErrorText)
{
    // Taken before any job has run and compared again at the end: the text must change in place,
    // so a caller may keep the pointer across jobs, init and cleanup.
    const char* p = vellix_last_error();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(vellix_merge(nullptr, "a", "b", 0), 0);
    EXPECT_STREQ(vellix_last_error(), "NULL path argument");
    EXPECT_EQ(vellix_init(), 1);
    EXPECT_STREQ(vellix_last_error(), "");
    EXPECT_EQ(vellix_init(), 1);  // on every call

    // Mode 9 is refused, which leaves a message for vellix_cleanup to clear; without it the check
    // after the cleanup would prove nothing.
    EXPECT_EQ(vellix_stamp("a", "b", "c", 9), 0);
    EXPECT_STRNE(vellix_last_error(), "");
    vellix_cleanup();
    EXPECT_STREQ(vellix_last_error(), "");
    vellix_cleanup();  // at any time
    EXPECT_EQ(vellix_last_error(), p);  // always the same text
}

TEST(Api, NullPathsAreRefusedFirst)
{
    vt::temp_dir t;
    std::string out = t.file("out.pdf");
    for (const auto& j : jobs) {
        // Each row has a null in one position only, so a job that skipped the check for one
        // argument would fail on that row.
        const char* args[3][3] = {
            {nullptr, "fg.pdf", out.c_str()},
            {"bg.pdf", nullptr, out.c_str()},
            {"bg.pdf", "fg.pdf", nullptr},
        };
        for (const auto& a : args) {
            // Clears the text first, so a message left by the previous round cannot satisfy the
            // comparison below.
            vellix_init();
            EXPECT_EQ(j.run(a[0], a[1], a[2], 0), 0) << j.name;
            EXPECT_STREQ(vellix_last_error(), "NULL path argument") << j.name;
        }
        // the null check comes before the mode check
        EXPECT_EQ(j.run("bg.pdf", nullptr, out.c_str(), 7), 0);
        EXPECT_STREQ(vellix_last_error(), "NULL path argument") << j.name;
    }
    // Null paths, a bad mode and a NaN opacity at once: the null paths still decide the message.
    EXPECT_EQ(vellix_merge_opacity(nullptr, nullptr, nullptr, -1, NAN), 0);
    EXPECT_STREQ(vellix_last_error(), "NULL path argument");
    EXPECT_FALSE(vt::file_exists(out));
}

TEST(Api, InvalidModeIsRefusedBeforeAnyFileIsOpened)
{
    vt::temp_dir t;
    std::string bg = t.file("bg.pdf");  // exists and is readable
    vt::write_file(bg, one_page_pdf());
    std::string out = t.file("out.pdf");
    // 2 and -1 lie just outside the valid 0 and 1; INT_MIN and INT_MAX try the ends of the type,
    // sign and all digits included.
    const int modes[] = {2, -1, 7, INT_MIN, INT_MAX};
    for (const auto& j : jobs) {
        for (int m : modes) {
            vellix_init();
            // The background can be read, so a job that loaded files before checking the mode
            // would get as far as the foreground and report that instead.
            EXPECT_EQ(j.run(bg.c_str(), "missing.pdf", out.c_str(), m), 0);
            EXPECT_EQ(vellix_last_error(), mode_message(m)) << j.name << " " << m;
            // the paths are not looked at: a missing file is not reported
            EXPECT_EQ(j.run("missing.pdf", "missing.pdf", out.c_str(), m), 0);
            EXPECT_EQ(vellix_last_error(), mode_message(m)) << j.name << " " << m;
        }
    }
    EXPECT_EQ(vellix_merge_opacity(bg.c_str(), bg.c_str(), out.c_str(), 2, 0.5f), 0);
    EXPECT_EQ(vellix_last_error(), mode_message(2));
    EXPECT_FALSE(vt::file_exists(out));
}

TEST(Api, ValidArgumentsReachLoading)
{
    vt::temp_dir t;
    std::string bg = t.file("no-such-bg.pdf");
    std::string out = t.file("out.pdf");
    for (const auto& j : jobs) {
        for (int m : {0, 1}) {
            vellix_init();
            // Neither input is there to load, and the message names the background: both argument
            // checks passed, and the background is loaded before the foreground.
            EXPECT_EQ(j.run(bg.c_str(), "fg.pdf", out.c_str(), m), 0);
            EXPECT_EQ(vellix_last_error(), "cannot open " + bg) << j.name << " " << m;
        }
    }
    // an empty path passes the checks; opening it fails
    EXPECT_EQ(vellix_merge("", "fg.pdf", out.c_str(), 0), 0);
    // The path is appended as given, so an empty one leaves the message ending in the space.
    EXPECT_STREQ(vellix_last_error(), "cannot open ");
    EXPECT_FALSE(vt::file_exists(out));
}

TEST(Api, EveryOpacityPassesTheClamp)
{
    // The clamp turns every value into one in [0, 1]; none is refused, so
    // each job goes on to load the background.
    vt::temp_dir t;
    std::string bg = t.file("no-such-bg.pdf");
    const float values[] = {
        std::numeric_limits<float>::quiet_NaN(),
        -0.5f,
        1.5f,
        0.9995f,
        -0.0f,
        0.0f,
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::denorm_min(),
    };
    for (float v : values) {
        vellix_init();
        // The temporary string from t.file lives until the end of the full expression, so its
        // c_str() stays valid throughout the call.
        EXPECT_EQ(vellix_merge_opacity(bg.c_str(), "fg.pdf", t.file("o.pdf").c_str(), 1, v), 0);
        EXPECT_EQ(vellix_last_error(), "cannot open " + bg) << v;
    }
    // a bad mode is still refused whatever the opacity
    EXPECT_EQ(vellix_merge_opacity(bg.c_str(), "fg.pdf", "o.pdf", 3, NAN), 0);
    EXPECT_EQ(vellix_last_error(), mode_message(3));
}

TEST(Api, LongMessagesAreCutAt1023Bytes)
{
    // The path has 17 + 3000 + 4 = 3021 bytes. With the 12 of "cannot open " the message would
    // take 3033, so the cut falls among the p's and drops the extension.
    std::string path = "/nonexistent-dir/" + std::string(3000, 'p') + ".pdf";
    EXPECT_EQ(vellix_merge(path.c_str(), "fg.pdf", "out.pdf", 0), 0);
    std::string want = ("cannot open " + path).substr(0, 1023);
    EXPECT_EQ(std::string(vellix_last_error()), want);
    EXPECT_EQ(std::string(vellix_last_error()).size(), 1023u);

    // one that fits exactly is kept whole
    std::string fits = "/nonexistent-dir/" + std::string(1023 - 12 - 17, 'q');
    // 12 for the prefix, 17 for the directory and 994 q's make exactly 1023 bytes, the longest
    // message that loses nothing. Together with the case above this pins the limit from both
    // sides.
    EXPECT_EQ(vellix_stamp(fits.c_str(), "fg.pdf", "out.pdf", 1), 0);
    EXPECT_EQ(std::string(vellix_last_error()), "cannot open " + fits);
}

TEST(Api, ForegroundFailureAfterAGoodBackground)
{
    vt::temp_dir t;
    std::string bg = t.file("bg.pdf");
    vt::write_file(bg, one_page_pdf());
    std::string empty = t.file("empty.pdf");
    vt::write_file(empty, "");
    std::string junk = t.file("junk.pdf");
    vt::write_file(junk, "this is plain text, not a PDF file\n");
    std::string enc = t.file("enc.pdf");
    // Object 4 is the encryption dictionary that /Encrypt refers to. It holds nothing but its
    // /Filter, and that is enough for the file to be refused as encrypted.
    vt::write_file(enc, vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R >>", "<< /Filter /Standard >>"},
                                     1, " /Encrypt 4 0 R"));
    std::string nopages = t.file("nopages.pdf");
    // Well formed, but with an empty page tree, so it gets past the checks that stop the other
    // files; its message carries no path.
    vt::write_file(nopages, vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                          "<< /Type /Pages /Kids [] /Count 0 >>"}));
    std::string missing = t.file("missing.pdf");
    std::string out = t.file("out.pdf");

    struct fg_case {
        std::string path;
        std::string want;
    };
    // The escapes \xE2\x80\x94 are the UTF-8 bytes of a dash. A hex escape takes in every hex
    // digit that follows, so the space after \x94 is also what ends it.
    const fg_case cases[] = {
        {missing, "cannot open " + missing},
        {empty, "empty input file: " + empty},
        {junk, "no PDF objects found \xE2\x80\x94 not a PDF: " + junk},
        {enc, "encrypted PDFs are not supported: " + enc},
        {nopages, "document has no pages"},
    };
    for (const auto& j : jobs) {
        for (const auto& c : cases) {
            vellix_init();
            EXPECT_EQ(j.run(bg.c_str(), c.path.c_str(), out.c_str(), 0), 0);
            EXPECT_EQ(vellix_last_error(), c.want) << j.name;
        }
        // with both inputs bad, the background is reported
        EXPECT_EQ(j.run(junk.c_str(), missing.c_str(), out.c_str(), 1), 0);
        // Had the foreground been loaded first, the text would be "cannot open " and the missing
        // path.
        EXPECT_EQ(vellix_last_error(),
                  "no PDF objects found \xE2\x80\x94 not a PDF: " + junk) << j.name;
    }
    // Covers every run above, including those whose background loaded: a failed foreground leaves
    // no output file behind.
    EXPECT_FALSE(vt::file_exists(out));
}

// Runs three failures in a row, a null path, a bad mode and a file that cannot be opened, with no
// vellix_init between them, so each must replace the text by itself. The last message is shorter
// than the one before it, so leftover characters would show.
TEST(Api, AFailingJobOverwritesThePreviousMessage)
{
    EXPECT_EQ(vellix_merge(nullptr, nullptr, nullptr, 0), 0);
    EXPECT_STREQ(vellix_last_error(), "NULL path argument");
    EXPECT_EQ(vellix_merge("a", "b", "c", 5), 0);
    EXPECT_EQ(vellix_last_error(), mode_message(5));
    EXPECT_EQ(vellix_merge("", "b", "c", 0), 0);
    EXPECT_STREQ(vellix_last_error(), "cannot open ");
}
