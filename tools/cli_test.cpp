// The vellix command line tool, run as a user runs it: exit status, what
// lands on stdout and stderr, and the file it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

struct run_result {
    int status;       // exit status, -1 when the tool did not exit normally
    std::string out;  // everything written to stdout
    std::string err;  // everything written to stderr
};

// 'it'\''s' style quoting, so any argument reaches the tool unchanged.
std::string shell_quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

run_result run_vellix(const vt::temp_dir& dir, const std::vector<std::string>& args)
{
    // braces, because run_cmd appends its own 2>&1 to the whole command
    std::string cmd = "{ " + shell_quote(VELLIX_CLI);
    for (const auto& a : args)
        cmd += " " + shell_quote(a);
    std::string out_file = dir.file("stdout.txt"), err_file = dir.file("stderr.txt");
    cmd += " >" + shell_quote(out_file) + " 2>" + shell_quote(err_file) + " </dev/null; }";
    run_result r;
    r.status = vt::run_cmd(cmd);
    r.out = vt::read_file(out_file);
    r.err = vt::read_file(err_file);
    return r;
}

// A document of n pages of w x h points, each with its own small content
// stream, so that the pages of the output can be told apart.
std::string pages_pdf(int n, int w, int h)
{
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int i = 0; i < n; ++i) {
        int page = 3 + 2 * i;
        kids += std::to_string(page) + " 0 R ";
        objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " +
                       std::to_string(h) + "] /Contents " + std::to_string(page + 1) +
                       " 0 R /Resources << >> >>");
        objs.push_back(vt::stream_obj("", "0 0 1 rg " + std::to_string(10 * (i + 1)) +
                                              " 10 50 50 re f\n"));
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
    return vt::make_pdf(objs);
}

const std::string usage_head = "usage: vellix";

TEST(Cli, HelpAndVersionGoToStdout)
{
    vt::temp_dir dir;
    std::string out = dir.file("c.pdf");
    const std::vector<std::vector<std::string>> helps = {
        {"--help"}, {"-h"}, {"merge", dir.file("a.pdf"), dir.file("b.pdf"), out, "--help"}};
    for (const auto& args : helps) {
        run_result r = run_vellix(dir, args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out.rfind(usage_head, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--opacity X"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(vt::file_exists(out));

    run_result v = run_vellix(dir, {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "vellix " VELLIX_VERSION "\n");
    EXPECT_EQ(v.err, "");
}

TEST(Cli, UsageErrorsExitTwoWithUsageOnStderr)
{
    vt::temp_dir dir;
    std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    vt::write_file(bg, pages_pdf(1, 612, 792));
    vt::write_file(fg, pages_pdf(1, 612, 792));
    struct usage_case {
        std::vector<std::string> args;
        std::string message;  // the first line on stderr, after "vellix: "
    };
    const usage_case cases[] = {
        {{}, "missing command (merge or stamp)"},
        {{"--underlay"}, "missing command (merge or stamp)"},
        {{"overlay", bg, fg, out}, "unknown command 'overlay'"},
        {{"MERGE", bg, fg, out}, "unknown command 'MERGE'"},
        {{"merge", bg, fg}, "merge needs 3 files (BG FG OUT), got 2"},
        {{"stamp", bg, fg, out, out}, "stamp needs 3 files (BG FG OUT), got 4"},
        {{"merge"}, "merge needs 3 files (BG FG OUT), got 0"},
        {{"--bogus", "merge", bg, fg, out}, "unknown option '--bogus'"},
        {{"merge", bg, fg, out, "-u"}, "unknown option '-u'"},
        {{"--underlay=1", "merge", bg, fg, out}, "unknown option '--underlay=1'"},
        {{"merge", bg, fg, out, "--opacity"}, "--opacity needs a value"},
        {{"--opacity", "abc", "merge", bg, fg, out},
         "invalid opacity 'abc': must be a number from 0 to 1"},
        {{"--opacity=", "merge", bg, fg, out}, "invalid opacity '': must be a number from 0 to 1"},
        {{"--opacity", "0.5x", "merge", bg, fg, out},
         "invalid opacity '0.5x': must be a number from 0 to 1"},
        {{"--opacity", "nan", "merge", bg, fg, out},
         "invalid opacity 'nan': must be a number from 0 to 1"},
        {{"--opacity", "inf", "merge", bg, fg, out},
         "invalid opacity 'inf': must be a number from 0 to 1"},
        {{"--opacity", "1.5", "merge", bg, fg, out},
         "invalid opacity '1.5': must be a number from 0 to 1"},
        {{"--opacity", "-0.1", "merge", bg, fg, out},
         "invalid opacity '-0.1': must be a number from 0 to 1"},
        {{"--opacity", "0.5", "stamp", bg, fg, out},
         "--opacity works with merge only; stamp draws FG opaque"},
        {{"stamp", bg, fg, out, "--opacity=1"},
         "--opacity works with merge only; stamp draws FG opaque"},
    };
    for (const auto& c : cases) {
        std::string label = "case: " + c.message;
        run_result r = run_vellix(dir, c.args);
        EXPECT_EQ(r.status, 2) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err.rfind("vellix: " + c.message + "\n", 0), 0u) << label << "\n" << r.err;
        EXPECT_NE(r.err.find("\n" + usage_head), std::string::npos) << label;
        EXPECT_FALSE(vt::file_exists(out)) << label;
    }
}

// Arguments the tool accepts reach the library, which then fails on the
// missing background: exit 1 and exactly the library's message.
TEST(Cli, AcceptedArgumentsReachTheLibrary)
{
    vt::temp_dir dir;
    std::string missing = dir.file("missing.pdf"), fg = dir.file("fg.pdf");
    std::string out = dir.file("out.pdf");
    vt::write_file(fg, pages_pdf(1, 612, 792));
    const std::vector<std::vector<std::string>> cases = {
        {"merge", missing, fg, out},
        {"stamp", missing, fg, out},
        {"--underlay", "merge", missing, fg, out},
        {"merge", missing, "--underlay", fg, out},  // options may come anywhere
        {"stamp", missing, fg, out, "--underlay"},
        {"--opacity", "0", "merge", missing, fg, out},
        {"--opacity", "1", "merge", missing, fg, out},
        {"--opacity=0.25", "merge", missing, fg, out},
        {"--opacity", "5e-1", "--underlay", "merge", missing, fg, out},
        {"--", "merge", missing, fg, out},
    };
    for (const auto& args : cases) {
        run_result r = run_vellix(dir, args);
        EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vellix: cannot open " + missing + "\n") << args[0] << " " << args[1];
        EXPECT_FALSE(vt::file_exists(out));
    }
}

TEST(Cli, JobFailuresExitOneWithTheLibraryMessage)
{
    vt::temp_dir dir;
    std::string good = dir.file("good.pdf"), text = dir.file("notes.txt");
    std::string dashed = dir.file("-fg.pdf"), out = dir.file("out.pdf");
    vt::write_file(good, pages_pdf(1, 612, 792));
    vt::write_file(text, "just some words, no PDF here\n");
    vt::write_file(out, "precious");

    // after "--" a name starting with '-' is a file, not an option
    run_result r = run_vellix(dir, {"merge", "--", good, dashed, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vellix: cannot open " + dashed + "\n");

    r = run_vellix(dir, {"stamp", good, text, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vellix: no PDF objects found \xE2\x80\x94 not a PDF: " + text + "\n");
    EXPECT_EQ(r.out, "");

    // a failed job leaves an existing output file as it was
    EXPECT_EQ(vt::read_file(out), "precious");
}

// The tool's options pick the library's job and mode: the order of the two
// drawing lines on the first page and the transparency state show which.
// Needs a working job.
TEST(Cli, OptionsShapeTheOutput)
{
    vt::temp_dir dir;
    std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    vt::write_file(bg, pages_pdf(2, 612, 792));
    vt::write_file(fg, pages_pdf(3, 595, 842));
    struct shape_case {
        std::vector<std::string> args;
        int pages;
        bool fg_first;    // the foreground is drawn before the background
        bool translucent; // the foreground goes through /GSovl with /ca 0.5000
    };
    const shape_case cases[] = {
        {{"merge", bg, fg, out}, 3, false, false},
        {{"--underlay", "merge", bg, fg, out}, 3, true, false},
        {{"--opacity", "0.5", "merge", bg, fg, out}, 3, false, true},
        {{"merge", bg, fg, out, "--underlay", "--opacity=0.5"}, 3, true, true},
        {{"stamp", bg, fg, out}, 2, false, false},
        {{"--underlay", "stamp", bg, fg, out}, 2, true, false},
    };
    const bool have_qpdf = vt::have_tool("qpdf");
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args)
            label += a.rfind(dir.path, 0) == 0 ? a.substr(dir.path.size() + 1) + " " : a + " ";
        std::remove(out.c_str());
        run_result r = run_vellix(dir, c.args);
        ASSERT_EQ(r.status, 0) << label << "\n" << r.err;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err, "") << label;
        std::string pdf = vt::read_file(out);
        EXPECT_EQ(pdf.rfind("%PDF-1.4\n", 0), 0u) << label;
        EXPECT_NE(pdf.find("/Count " + std::to_string(c.pages) + " "), std::string::npos)
            << label;
        size_t bg_at = pdf.find("/Bg Do"), fg_at = pdf.find("/Fg Do");
        ASSERT_NE(bg_at, std::string::npos) << label;
        ASSERT_NE(fg_at, std::string::npos) << label;
        EXPECT_EQ(fg_at < bg_at, c.fg_first) << label;
        EXPECT_EQ(pdf.find("/GSovl gs") != std::string::npos, c.translucent) << label;
        EXPECT_EQ(pdf.find("/ca 0.5000 /CA 0.5000") != std::string::npos, c.translucent)
            << label;
        if (have_qpdf) {
            std::string log;
            EXPECT_EQ(vt::run_cmd("qpdf --check " + shell_quote(out), &log), 0) << label << log;
            EXPECT_EQ(vt::run_cmd("qpdf --show-npages " + shell_quote(out), &log), 0);
            EXPECT_EQ(log, std::to_string(c.pages) + "\n") << label;
        }
    }
}

}  // namespace
