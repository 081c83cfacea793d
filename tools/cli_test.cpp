// The vellix command line tool, run as a user runs it: exit status, what
// lands on stdout and stderr, and the file it writes.  The output's pages are
// read back with qpdf (page dictionaries, decoded content), pdftotext (which
// input pages each output page draws) and pdftoppm (how it renders); tests
// that need one of them skip without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "job/options.h"
#include "job/run.h"
#include "jsonread.h"
#include "testutil.h"
#include "vellix.h"

namespace {

namespace fs = std::filesystem;

struct run_result {
    int status;       // exit status; 128 + the signal when a signal ended the tool
    std::string out;  // everything written to stdout (when it was captured)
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

// How the tool's standard streams are connected, as shell text.
struct run_io {
    std::string before;             // put before the tool: a feeding pipe ("cat 'x' | ")
    std::string in = "</dev/null";  // stdin's redirection
    std::string out;                // stdout's redirection or pipe; "": captured in the result
    std::string wrap;               // a program the tool runs under ("setpriv ... --")
};

// The usual connections with one part changed.
run_io with_in(const std::string& in)
{
    run_io io;
    io.in = in;
    return io;
}
run_io with_out(const std::string& out)
{
    run_io io;
    io.out = out;
    return io;
}
run_io with_pipe_in(const std::string& before, const std::string& out = "")
{
    run_io io;
    io.before = before;
    io.in = "";
    io.out = out;
    return io;
}
run_io with_wrap(const std::string& wrap)
{
    run_io io;
    io.wrap = wrap;
    return io;
}

run_result run_vellix(const vt::temp_dir& dir, const std::vector<std::string>& args,
                      const run_io& io = {})
{
    std::string out_file = dir.file("stdout.txt"), err_file = dir.file("stderr.txt");
    std::string status_file = dir.file("status.txt");
    std::remove(out_file.c_str());
    std::string tool = io.wrap + " " + shell_quote(VELLIX_CLI);
    for (const auto& a : args)
        tool += " " + shell_quote(a);
    // the tool's own status, also when a pipe follows it; braces, because
    // run_cmd appends its own 2>&1 to the whole command
    std::string cmd = "{ " + io.before + "{ " + tool + " " + io.in + " 2>" +
                      shell_quote(err_file) + "; echo $? >" + shell_quote(status_file) + "; } " +
                      (io.out.empty() ? ">" + shell_quote(out_file) : io.out) + "; }";
    vt::run_cmd(cmd);
    run_result r;
    std::string status = vt::read_file(status_file);
    r.status = status.empty() ? -1 : std::stoi(status);
    r.out = vt::read_file(out_file);
    r.err = vt::read_file(err_file);
    return r;
}

// The arguments with the test folder's prefix cut, for labels.
std::string label_of(const vt::temp_dir& dir, const std::vector<std::string>& args)
{
    std::string label;
    for (const auto& a : args)
        label += (a.rfind(dir.path, 0) == 0 ? a.substr(dir.path.size() + 1) : a) + " ";
    return label;
}

// A document of n pages of w x h points, each with its own small content
// stream, so that the pages of the output can be told apart.  count is the
// page tree's /Count; -1: n.
std::string pages_pdf(int n, int w, int h, int count = -1)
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
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " +
              std::to_string(count < 0 ? n : count) + " >>";
    return vt::make_pdf(objs);
}

// A document of n pages of 612 x 792 points; page i (from 1) shows the text
// label + i at height y, so that pdftotext tells which pages an output page
// draws.
std::string labelled_pdf(const std::string& label, int n, int y)
{
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (int i = 0; i < n; ++i) {
        int page = 4 + 2 * i;
        kids += std::to_string(page) + " 0 R ";
        objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                       std::to_string(page + 1) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        objs.push_back(vt::stream_obj("", "BT /F1 24 Tf 72 " + std::to_string(y) + " Td (" +
                                              label + std::to_string(i + 1) + ") Tj ET\n"));
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
    return vt::make_pdf(objs);
}

// A one-page document whose content stream says it is Flate but is not.
std::string bad_flate_pdf()
{
    return vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                         "/Resources << >> >>",
                         vt::stream_obj("/Filter /FlateDecode",
                                        "these bytes are no deflate data")});
}

// The labels ("BG3", "FG1") on each page of a PDF file, sorted and joined
// by blanks, as pdftotext finds them.
std::vector<std::string> page_labels(const std::string& pdf)
{
    std::string text;
    EXPECT_EQ(vt::run_cmd("pdftotext -q " + shell_quote(pdf) + " -", &text), 0) << text;
    std::vector<std::string> pages;
    size_t start = 0;
    for (size_t ff; (ff = text.find('\f', start)) != std::string::npos; start = ff + 1) {
        std::string page = text.substr(start, ff - start);
        std::vector<std::string> labels;
        static const std::regex label_re("[BF]G[0-9]+");
        for (std::sregex_iterator it(page.begin(), page.end(), label_re), end; it != end; ++it)
            labels.push_back(it->str());
        std::sort(labels.begin(), labels.end());
        std::string joined;
        for (const auto& l : labels)
            joined += (joined.empty() ? "" : " ") + l;
        pages.push_back(joined);
    }
    return pages;
}

// qpdf's stdout for these arguments; a failure of qpdf fails the test.
std::string qpdf_out(const std::string& args)
{
    std::string out;
    int rc = vt::run_cmd("qpdf " + args, &out);
    EXPECT_EQ(rc, 0) << "qpdf " << args << "\n" << out;
    return out;
}

bool qpdf_check(const std::string& pdf, std::string* log)
{
    return vt::run_cmd("qpdf --check " + shell_quote(pdf), log) == 0;
}

// The page count qpdf finds in a file, also through warnings; -1 when it
// finds none.
int64_t qpdf_npages(const std::string& pdf)
{
    std::string out;
    int rc = vt::run_cmd("qpdf --show-npages " + shell_quote(pdf), &out);
    if (rc != 0 && rc != 3)  // 3: succeeded with warnings
        return -1;
    std::smatch m;
    static const std::regex count_re("(^|\n)([0-9]+)\n");
    return std::regex_search(out, m, count_re) ? std::stoll(m[2].str()) : -1;
}

// One page of an output file as qpdf reads it.
struct out_page {
    std::string dict;                        // the page dictionary, as qpdf prints it
    std::string content;                     // its content, decoded and joined
    std::vector<std::string> stream_dicts;   // the dictionaries of its content streams and forms
};

std::vector<out_page> read_pages(const std::string& pdf)
{
    const std::string q = shell_quote(pdf);
    std::string listing = qpdf_out("--show-pages " + q);
    // "page 1: 3 0 R\n  content:\n    5 0 R\n"
    std::vector<out_page> pages;
    static const std::regex page_re("^page [0-9]+: ([0-9]+) 0 R$"), ref_re("^ +([0-9]+) 0 R$");
    size_t start = 0;
    while (start < listing.size()) {
        size_t nl = listing.find('\n', start);
        std::string line = listing.substr(start, nl == std::string::npos ? nl : nl - start);
        start = nl == std::string::npos ? listing.size() : nl + 1;
        std::smatch m;
        if (std::regex_match(line, m, page_re)) {
            out_page p;
            p.dict = qpdf_out("--show-object=" + m[1].str() + " " + q);
            static const std::regex form_re("/[BF]g ([0-9]+) 0 R");
            for (std::sregex_iterator it(p.dict.begin(), p.dict.end(), form_re), end; it != end;
                 ++it)
                p.stream_dicts.push_back(qpdf_out("--show-object=" + (*it)[1].str() + " " + q));
            pages.push_back(p);
        } else if (std::regex_match(line, m, ref_re) && !pages.empty()) {
            const std::string obj = "--show-object=" + m[1].str() + " ";
            pages.back().stream_dicts.push_back(qpdf_out(obj + q));
            pages.back().content += qpdf_out(obj + "--filtered-stream-data " + q);
        }
    }
    return pages;
}

// The pages of a PDF file rendered by pdftoppm at a low resolution.
std::string render(const std::string& pdf)
{
    std::string image;
    EXPECT_EQ(vt::run_cmd("pdftoppm -r 24 " + shell_quote(pdf), &image), 0) << image;
    return image;
}

// The job core's own answer on whether it compresses yet: a job with
// compress set, run in this process, writes a Flate stream.
bool core_compresses()
{
    std::string pdf = pages_pdf(1, 612, 792);
    vellix::job_desc d = vellix::job_defaults();
    d.bg.data = d.fg.data = vt::bytes(pdf);
    d.bg.len = d.fg.len = vt::len(pdf);
    d.compress = 1;
    vellix::job_result r{};
    bool flate = vellix::run_job(&d, &r) &&
                 std::string(reinterpret_cast<char*>(r.out), static_cast<size_t>(r.out_len))
                         .find("/FlateDecode") != std::string::npos;
    vellix::job_result_free(&r);
    return flate;
}

// The number of warnings the job core reports for a merge of pdf over a
// clean page, run in this process.
int64_t core_warnings(const std::string& pdf)
{
    std::string clean = pages_pdf(1, 612, 792);
    vellix::job_desc d = vellix::job_defaults();
    d.bg.data = vt::bytes(pdf);
    d.bg.len = vt::len(pdf);
    d.fg.data = vt::bytes(clean);
    d.fg.len = vt::len(clean);
    vellix::job_result r{};
    vellix::run_job(&d, &r);
    int64_t n = r.warning_count;
    vellix::job_result_free(&r);
    return n;
}

using vt::lines_of;

// Every name in the folder, sorted.
std::vector<std::string> names_in(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const std::string usage_head = "usage: vellix";

// The options a help text lists: the names that head its entries ("  -q,
// --quiet  ...", "  --opacity X  ..."), sorted.
std::vector<std::string> help_options(const std::string& help)
{
    std::vector<std::string> names;
    const std::regex entry("^  (-[^ ,]+(, -[^ ,]+)*)");
    for (const std::string& line : lines_of(help)) {
        std::smatch m;
        if (!std::regex_search(line, m, entry))
            continue;
        std::string list = m[1];
        for (size_t at = 0; at <= list.size();) {
            size_t comma = list.find(", ", at);
            names.push_back(list.substr(at, comma == std::string::npos ? comma : comma - at));
            at = comma == std::string::npos ? list.size() + 1 : comma + 2;
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The names of the table's options that `where` takes, and "--", sorted.
std::vector<std::string> table_options(uint32_t where)
{
    std::vector<std::string> names = {"--"};
    if (where == vellix::where_batch)
        names.clear();
    for (int32_t i = 0; i < vellix::option_count_all; ++i) {
        const vellix::option_def& o = vellix::option_table[i];
        for (const char* n : {o.cli, o.cli_off, o.cli_short}) {
            if (n && (o.where & where))
                names.push_back(n);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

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
        // the options the help lists are the table's, every one of them
        EXPECT_EQ(help_options(r.out), table_options(vellix::where_job)) << r.out;
        // the safe output is promised where users look
        EXPECT_NE(r.out.find("OUT may name BG or FG"), std::string::npos);
    }
    EXPECT_FALSE(vt::file_exists(out));
    // batch's help lists batch's options, wherever --help stands
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"batch", "--help"}, {"-h", "batch", "m.csv"}}) {
        run_result b = run_vellix(dir, args);
        EXPECT_EQ(b.status, 0);
        EXPECT_EQ(help_options(b.out), table_options(vellix::where_batch)) << b.out;
        // and every column a manifest may have
        for (int32_t i = 0; i < vellix::option_count_all; ++i) {
            if (vellix::option_table[i].where & vellix::where_manifest) {
                EXPECT_NE(b.out.find(vellix::option_table[i].name), std::string::npos);
            }
        }
    }
    // what the help says the output is by default
    run_result h = run_vellix(dir, {"--help"});
    EXPECT_NE(h.out.find("PDF 1.5, its content compressed"), std::string::npos) << h.out;
    const std::string flat = std::regex_replace(h.out, std::regex("\\s+"), " ");
    EXPECT_NE(flat.find("By default OUT is the document BG itself"), std::string::npos) << h.out;
    EXPECT_NE(flat.find("the other pages stay in place, but a new document has only the pages "
                        "selected, in this order"),
              std::string::npos)
        << h.out;
    EXPECT_EQ(h.out.find("PDF 1.4 file"), std::string::npos) << h.out;

    run_result v = run_vellix(dir, {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "vellix " VELLIX_VERSION "\n");
    EXPECT_EQ(v.err, "");

    // a stdout that takes nothing is a failure with the reason
    if (vt::file_exists("/dev/full")) {
        for (const char* a : {"--help", "--version"}) {
            run_result f = run_vellix(dir, {a}, with_out(">/dev/full"));
            EXPECT_EQ(f.status, 1) << a;
            EXPECT_EQ(f.err, "vellix: cannot write to standard output: No space left on device\n")
                << a;
        }
    }
}

TEST(Cli, UsageErrorsExitTwoWithOneLineAndAPointerToTheHelp)
{
    vt::temp_dir dir;
    std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    vt::write_file(bg, pages_pdf(1, 612, 792));
    vt::write_file(fg, pages_pdf(1, 612, 792));
    const std::string exact_tail = ": the C functions have no such output";
    struct usage_case {
        std::vector<std::string> args;
        std::string message;  // the first line on stderr, after "vellix: "
    };
    const usage_case cases[] = {
        {{}, "missing command (merge, stamp or batch)"},
        {{"--underlay"}, "missing command (merge, stamp or batch)"},
        {{"overlay", bg, fg, out}, "unknown command 'overlay'"},
        {{"MERGE", bg, fg, out}, "unknown command 'MERGE'"},
        {{"merge", bg, fg}, "merge needs 3 files (BG FG OUT), got 2"},
        {{"stamp", bg, fg, out, out}, "stamp needs 3 files (BG FG OUT), got 4"},
        {{"merge"}, "merge needs 3 files (BG FG OUT), got 0"},
        {{"--bogus", "merge", bg, fg, out}, "unknown option '--bogus'"},
        {{"merge", bg, fg, out, "-u"}, "unknown option '-u'"},
        {{"--underlay=1", "merge", bg, fg, out}, "unknown option '--underlay=1'"},
        {{"--quiet=yes", "merge", bg, fg, out}, "unknown option '--quiet=yes'"},
        {{"-qq", "merge", bg, fg, out}, "unknown option '-qq'"},
        {{"--page", "1", "merge", bg, fg, out}, "unknown option '--page'"},  // no abbreviations
        {{"--no-strict", "merge", bg, fg, out}, "unknown option '--no-strict'"},
        {{"merge", bg, fg, out, "--opacity"}, "--opacity needs a value"},
        {{"merge", bg, fg, out, "--pages"}, "--pages needs a value"},
        {{"merge", bg, fg, out, "--fg-pages"}, "--fg-pages needs a value"},
        {{"merge", bg, fg, out, "--fit"}, "--fit needs a value"},
        {{"--opacity", "abc", "merge", bg, fg, out},
         "opacity: 'abc' is not a number from 0 to 1"},
        {{"--opacity=", "merge", bg, fg, out}, "opacity: '' is not a number from 0 to 1"},
        {{"--opacity", "0.5x", "merge", bg, fg, out},
         "opacity: '0.5x' is not a number from 0 to 1"},
        {{"--opacity", "nan", "merge", bg, fg, out},
         "opacity: 'nan' is not a number from 0 to 1"},
        {{"--opacity", "inf", "merge", bg, fg, out},
         "opacity: 'inf' is not a number from 0 to 1"},
        {{"--opacity", "1.5", "merge", bg, fg, out},
         "opacity: '1.5' is not a number from 0 to 1"},
        {{"--opacity", "-0.1", "stamp", bg, fg, out},
         "opacity: '-0.1' is not a number from 0 to 1"},
        // range syntax, named item by item as the core's check names it
        {{"--pages", "1-x", "merge", bg, fg, out},
         "pages: '1-x': the range's end is not a page number"},
        {{"--pages=0", "merge", bg, fg, out},
         "pages: '0': pages are counted from 1"},
        {{"--pages", "2-0", "stamp", bg, fg, out},
         "pages: '2-0': pages are counted from 1"},
        {{"--pages=", "merge", bg, fg, out}, "pages: an empty item"},
        {{"--pages", "1,,2", "merge", bg, fg, out}, "pages: '1,,2': an empty item"},
        {{"--pages", "x", "merge", bg, fg, out}, "pages: 'x': not a page number"},
        {{"merge", bg, fg, out, "--fg-pages", "3-"},
         "fg_pages: '3-': the range has no end"},
        {{"merge", bg, fg, out, "--fg-pages=1-2-3"},
         "fg_pages: '1-2-3': the range's end is not a page number"},
        {{"--fit", "fill", "merge", bg, fg, out},
         "fit: 'fill' is not none, shrink or both"},
        {{"--fit=", "merge", bg, fg, out}, "fit: '' is not none, shrink or both"},
        {{"--fit", "SHRINK", "merge", bg, fg, out},
         "fit: 'SHRINK' is not none, shrink or both"},
        {{"--repeat", "stamp", bg, fg, out},
         "repeat: works with merge only; a stamp draws one foreground page on every page"},
        {{"merge", "-", "-", out}, "BG and FG cannot both be '-': there is one standard input"},
        {{"stamp", "-", "-", "-"}, "BG and FG cannot both be '-': there is one standard input"},
        {{"--exact", "--pages", "1", "merge", bg, fg, out},
         "--exact cannot be used with --pages" + exact_tail},
        {{"--exact", "--fg-pages=1", "stamp", bg, fg, out},
         "--exact cannot be used with --fg-pages" + exact_tail},
        {{"merge", "--repeat", bg, fg, out, "--exact"},
         "--exact cannot be used with --repeat" + exact_tail},
        {{"--exact", "--fit", "none", "merge", bg, fg, out},
         "--exact cannot be used with --fit" + exact_tail},
        {{"--exact", "--compress", "merge", bg, fg, out},
         "--exact cannot be used with --compress" + exact_tail},
        {{"--exact", "--no-compress", "--compress", "merge", bg, fg, out},
         "--exact cannot be used with --compress" + exact_tail},
        {{"--exact", "--opacity", "0.5", "stamp", bg, fg, out},
         "--exact cannot be used with --opacity on stamp" + exact_tail},
        // --exact is a new document; an incremental update needs document mode
        {{"--exact", "--document", "merge", bg, fg, out},
         "--exact cannot be used with --document" + exact_tail},
        {{"--incremental", "--new-document", "stamp", bg, fg, out},
         "--incremental works in document mode only, not with --new-document"},
        {{"stamp", bg, fg, out, "--new-document", "--incremental"},
         "--incremental works in document mode only, not with --new-document"},
        {{"--exact", "--incremental", "merge", bg, fg, out},
         "--incremental works in document mode only, not with --exact"},
        {{"--document", "--incremental", "--new-document", "merge", bg, fg, out},
         "--incremental works in document mode only, not with --new-document"},
        // document mode keeps the background's outline and information as they are
        {{"--no-outline", "stamp", bg, fg, out},
         "--no-outline works with --new-document only: document mode keeps all that the "
         "background holds"},
        {{"--new-document", "--no-info", "--document", "merge", bg, fg, out},
         "--no-info works with --new-document only: document mode keeps all that the "
         "background holds"},
    };
    for (const auto& c : cases) {
        std::string label = "case: " + c.message;
        run_result r = run_vellix(dir, c.args);
        EXPECT_EQ(r.status, 2) << label;
        EXPECT_EQ(r.out, "") << label;
        // one line naming the problem, one pointing to the help
        EXPECT_EQ(r.err, "vellix: " + c.message + "\ntry 'vellix --help'\n") << label;
        EXPECT_FALSE(vt::file_exists(out)) << label;
    }
}

// Arguments the tool accepts reach the core, which then fails on the
// missing background: exit 1 and exactly the core's message with the
// system's reason.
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
        {"--opacity", "0.5", "stamp", missing, fg, out},  // a stamp may be translucent
        {"stamp", missing, fg, out, "--opacity=1"},
        {"--pages", "1-3,7,10-z", "merge", missing, fg, out},
        {"--pages= 2 - 1 , z ", "stamp", missing, fg, out},  // blanks around items
        {"merge", missing, fg, out, "--fg-pages", "z-1"},
        {"--fg-pages=Z", "stamp", missing, fg, out},
        {"--repeat", "merge", missing, fg, out},
        {"--fit", "none", "merge", missing, fg, out},
        {"--fit=shrink", "stamp", missing, fg, out},
        {"merge", missing, fg, out, "--fit", "both"},
        {"--compress", "merge", missing, fg, out},
        {"--no-compress", "stamp", missing, fg, out},
        {"--strict", "merge", missing, fg, out},
        {"-q", "merge", missing, fg, out},  // quiet silences warnings, not failures
        {"merge", missing, fg, out, "--quiet", "--strict"},
        {"--exact", "merge", missing, fg, out},
        {"--exact", "--opacity", "0.5", "--underlay", "merge", missing, fg, out},
        {"--exact", "--no-compress", "--strict", "-q", "stamp", missing, fg, out},
        {"--exact", "--new-document", "--no-outline", "merge", missing, fg, out},
        {"--new-document", "merge", missing, fg, out},
        {"--new-document", "--no-outline", "--no-info", "stamp", missing, fg, out},
        {"--document", "--no-annotations", "--no-links", "stamp", missing, fg, out},
        {"--incremental", "stamp", missing, fg, out},
        {"--new-document", "--document", "--incremental", "merge", missing, fg, out},
        {"--", "merge", missing, fg, out},
        {"merge", missing, fg, "--", out},
        {"merge", missing, "-", out},  // standard input is read, then the background fails
    };
    for (const auto& args : cases) {
        std::string label = label_of(dir, args);
        run_result r = run_vellix(dir, args);
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err, "vellix: cannot open " + missing + ": No such file or directory\n")
            << label;
        EXPECT_FALSE(vt::file_exists(out)) << label;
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
    EXPECT_EQ(r.err, "vellix: cannot open " + dashed + ": No such file or directory\n");

    r = run_vellix(dir, {"stamp", good, text, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vellix: no PDF objects found \xE2\x80\x94 not a PDF: " + text + "\n");
    EXPECT_EQ(r.out, "");

    // a failed job leaves an existing output file as it was
    EXPECT_EQ(vt::read_file(out), "precious");
}

// The system's reason follows the core's message wherever there is one.
TEST(Cli, FailuresCarryTheSystemsReason)
{
    vt::temp_dir dir;
    std::string good = dir.file("good.pdf"), folder = dir.file("folder");
    vt::write_file(good, pages_pdf(1, 612, 792));
    fs::create_directory(folder);
    vt::write_file(folder + "/inside.pdf", "x");  // a folder of some size on every file system
    struct reason_case {
        std::vector<std::string> args;
        std::string err;
    };
    const reason_case cases[] = {
        {{"merge", dir.file("nope.pdf"), good, dir.file("o.pdf")},
         "vellix: cannot open " + dir.file("nope.pdf") + ": No such file or directory\n"},
        {{"stamp", good, dir.file("nope.pdf"), dir.file("o.pdf")},
         "vellix: cannot open " + dir.file("nope.pdf") + ": No such file or directory\n"},
        {{"merge", good, good, dir.file("no/such/folder/o.pdf")},
         "vellix: cannot open " + dir.file("no/such/folder/o.pdf") +
             " for writing: No such file or directory\n"},
        {{"merge", folder, good, dir.file("o.pdf")},
         "vellix: read error on " + folder + ": Is a directory\n"},
        {{"stamp", good, good, folder},
         "vellix: cannot open " + folder + " for writing: Is a directory\n"},
        // a file where a folder should be
        {{"merge", good, good, good + "/o.pdf"},
         "vellix: cannot open " + good + "/o.pdf for writing: Not a directory\n"},
    };
    for (const auto& c : cases) {
        run_result r = run_vellix(dir, c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(vt::file_exists(dir.file("o.pdf")));
    // messages without a system reason carry none
    vt::write_file(dir.file("empty.pdf"), "");
    run_result r = run_vellix(dir, {"merge", dir.file("empty.pdf"), good, dir.file("o.pdf")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vellix: empty input file: " + dir.file("empty.pdf") + "\n");
}

// A one-page PDF whose page draws content stream 4, of the dictionary
// entries and data given.
std::string page_with_content(const std::string& dict, const std::string& data)
{
    return vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
                         vt::stream_obj(dict, data)});
}

// The last line of a tool's error output: its failure, after its warnings.
std::string last_line(const std::string& err)
{
    const std::string text = !err.empty() && err.back() == '\n' ? err.substr(0, err.size() - 1)
                                                                 : err;
    const size_t from = text.rfind('\n');
    return from == std::string::npos ? text : text.substr(from + 1);
}

// Each failure says what failed: the message of the job, with the system's
// reason where there is one (the C functions' own texts for the same files
// are Job.FailuresSayWhatFailed's).
TEST(Cli, FailuresSayWhatFailed)
{
    vt::temp_dir dir;
    const std::string good = dir.file("good.pdf"), bad = dir.file("bad.pdf");
    const std::string odd = dir.file("odd.pdf"), million = dir.file("million.pdf");
    const std::string out = dir.file("out.pdf");
    vt::write_file(good, pages_pdf(1, 612, 792));
    vt::write_file(bad, page_with_content("/Filter /FlateDecode", "not deflate data"));
    vt::write_file(odd, page_with_content("/Filter /FooDecode", "0 0 9 9 re f"));
    // a page tree that lists one page 1,000,001 times
    std::string kids;
    for (int i = 0; i < 1000001; ++i)
        kids += "3 0 R ";
    vt::write_file(million,
                   vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                 "<< /Type /Pages /Kids [" + kids + "] /Count 1000001 >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 99 99] >>"}));
    struct fail_case {
        std::vector<std::string> args;
        std::string err;  // the last line
    };
    std::vector<fail_case> cases = {
        {{"stamp", million, good, out},
         "vellix: the output would have 1000001 pages: vellix writes at most 1000000"},
        {{"--new-document", "merge", good, million, out},
         "vellix: the output would have 1000001 pages: vellix writes at most 1000000"},
        {{"--strict", "stamp", bad, good, out},
         "vellix: strict: " + bad +
             ": content stream 4 of page 1 cannot be decoded: its compressed data is damaged"},
        {{"--strict", "stamp", good, bad, out},
         "vellix: strict: " + bad +
             ": content stream 4 of page 1 cannot be decoded: its compressed data is damaged"},
        {{"--strict", "--new-document", "stamp", odd, good, out},
         "vellix: strict: " + odd +
             ": content stream 4 of page 1 cannot be decoded: it uses a filter that vellix "
             "does not decode"},
        {{"--incremental", "stamp", good, good, good},
         "vellix: an incremental update cannot be written over the background itself: " + good},
    };
    if (vt::file_exists("/dev/full"))
        for (const char* mode : {"--document", "--new-document"})
            cases.push_back({{mode, "stamp", good, good, "/dev/full"},
                             "vellix: write error on /dev/full: No space left on device"});
    for (const fail_case& c : cases) {
        run_result r = run_vellix(dir, c.args);
        EXPECT_EQ(r.status, 1) << label_of(dir, c.args);
        EXPECT_EQ(last_line(r.err), c.err) << label_of(dir, c.args);
        EXPECT_FALSE(vt::file_exists(out)) << label_of(dir, c.args);
    }
}

// The output's folder removed while the job writes into it: the file made
// beside the output cannot be renamed over it, and the message says so.
// The job is held with its output open: the image it stamps comes through a
// FIFO, read once the output is open.
TEST(Cli, OutputFolderThatVanishes)
{
    vt::temp_dir dir;
    const std::string good = dir.file("good.pdf"), fifo = dir.file("dot.png");
    const std::string folder = dir.file("gone"), out = folder + "/out.pdf";
    vt::write_file(good, pages_pdf(1, 612, 792));
    fs::create_directory(folder);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    run_result r;
    std::thread job([&] { r = run_vellix(dir, {"stamp", good, out, "--image", fifo}); });
    // the temporary file appears beside the output once it is open
    bool open = false;
    for (int k = 0; k < 3000 && !open; ++k) {
        for (const auto& e : fs::directory_iterator(folder))
            open = open || e.path().filename().string().rfind(".out.pdf.", 0) == 0;
        if (!open)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(open) << "the output was not open while the image was awaited";
    fs::remove_all(folder);
    // a 1 x 1 grey PNG, which lets the job go on; written once the job opens
    // the FIFO (never, when it failed before that: then the test gives up)
    int fd = -1;
    for (int k = 0; k < 3000 && fd < 0; ++k) {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) {
        job.join();  // no job waits on the FIFO: it has ended
        FAIL() << "the job never read its image: " << r.err;
    }
    fcntl(fd, F_SETFL, 0);
    const std::string png(
        "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\0\0\0\0"
        "\x3a\x7e\x9b\x55\0\0\0\x0aIDAT\x78\x9c\x63\x68\0\0\0\x82\0"
        "\x81\x77\xcd\x72\xb6\0\0\0\0IEND\xae\x42\x60\x82",
        67);
    EXPECT_EQ(::write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
    ::close(fd);
    job.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vellix: the finished output could not be renamed to " + out +
                         ": No such file or directory\n");
    EXPECT_FALSE(vt::file_exists(folder));
}

// Permission denied, on an input and on the output's folder.  As root the
// tool runs as an unprivileged user, or the test skips.
TEST(Cli, PermissionDeniedIsReported)
{
    std::string wrap;
    if (geteuid() == 0) {
        if (!vt::have_tool("setpriv"))
            GTEST_SKIP() << "root ignores permissions, and setpriv is missing";
        wrap = "setpriv --reuid=65534 --regid=65534 --clear-groups --";
    }
    vt::temp_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    std::string good = dir.file("good.pdf"), locked = dir.file("locked.pdf");
    std::string ro = dir.file("ro");
    vt::write_file(good, pages_pdf(1, 612, 792));
    vt::write_file(locked, pages_pdf(1, 612, 792));
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    fs::create_directory(ro);
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    // the tool must reach its own binary and the test folder as that user
    run_result probe = run_vellix(dir, {"--version"}, with_wrap(wrap));
    if (probe.status != 0)
        GTEST_SKIP() << "the tool cannot run as an unprivileged user here: " << probe.err;
    run_result r = run_vellix(dir, {"merge", locked, good, dir.file("o.pdf")}, with_wrap(wrap));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vellix: cannot open " + locked + ": Permission denied\n");
    r = run_vellix(dir, {"stamp", good, good, ro + "/o.pdf"}, with_wrap(wrap));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vellix: cannot open " + ro + "/o.pdf for writing: Permission denied\n");
    EXPECT_EQ(names_in(ro), std::vector<std::string>{});
}

// The tool's options pick the core's job and mode: the order of the two
// drawing lines on the first page of a new document and the transparency
// state show which.  Uncompressed, so that the lines are there to be found
// in the file.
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
        {{"--opacity", "0.5", "stamp", bg, fg, out}, 2, false, true},
        {{"--underlay", "stamp", "--opacity=0.5", bg, fg, out}, 2, true, true},
        {{"--repeat", "merge", bg, fg, out}, 3, false, false},
    };
    const bool have_qpdf = vt::have_tool("qpdf");
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--no-compress", "--new-document"});
        std::string label = label_of(dir, args);
        std::remove(out.c_str());
        run_result r = run_vellix(dir, args);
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
            EXPECT_TRUE(qpdf_check(out, &log)) << label << log;
            EXPECT_EQ(vt::run_cmd("qpdf --show-npages " + shell_quote(out), &log), 0);
            EXPECT_EQ(log, std::to_string(c.pages) + "\n") << label;
        }
    }
}

// A background that holds each thing the tool keeps besides the pages'
// content: a filled-in field drawn by its appearance, a link to a web
// address, an outline and a title.
std::string kept_pdf()
{
    return vt::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R /Outlines 6 0 R >>",
         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
         " /Annots [5 0 R 8 0 R] >>",
         vt::stream_obj("", "0 0 1 rg 10 10 5 5 re f\n"),
         "<< /Type /Annot /Subtype /Widget /FT /Tx /Rect [100 700 300 724] /AP << /N 9 0 R >> >>",
         "<< /Type /Outlines /First 7 0 R /Last 7 0 R /Count 1 >>",
         "<< /Title (Page one) /Parent 6 0 R /Dest [3 0 R /Fit] >>",
         "<< /Type /Annot /Subtype /Link /Rect [72 600 300 620]"
         " /A << /S /URI /URI (https://example.com/) >> >>",
         vt::stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 200 24]",
                        "0 1 0 rg 0 0 200 24 re f"),
         "<< /Title (A filled form) >>"},
        1, "/Info 10 0 R");
}

// What a new document keeps besides the pages by default, and the switches
// that turn each off; --exact keeps none, as the C functions.
TEST(Cli, KeptBesidesThePages)
{
    vt::temp_dir dir;
    std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    std::string want = dir.file("want.pdf");
    vt::write_file(bg, kept_pdf());
    vt::write_file(fg, pages_pdf(1, 612, 792));
    // what each switch leaves out, as the uncompressed output holds it
    struct kept {
        const char* off;   // the switch
        const char* text;  // what it takes away
    };
    const kept all[] = {
        {"--no-annotations", "/vlxAn1 Do"},
        {"--no-links", "/URI (https://example.com/)"},
        {"--no-outline", "/Title (Page one)"},
        {"--no-info", "/Title (A filled form)"},
    };
    for (const kept* off = all; off <= all + 4; ++off) {
        std::vector<std::string> args = {"--new-document", "--no-compress", "stamp", bg, fg, out};
        if (off < all + 4)
            args.insert(args.begin(), off->off);
        std::string label = label_of(dir, args);
        std::remove(out.c_str());
        run_result r = run_vellix(dir, args);
        ASSERT_EQ(r.status, 0) << label << "\n" << r.err;
        EXPECT_EQ(r.err, "") << label;
        const std::string pdf = vt::read_file(out);
        for (const kept& k : all)
            EXPECT_EQ(pdf.find(k.text) != std::string::npos, &k != off) << label << k.text;
        std::string log;
        if (vt::have_tool("qpdf")) {
            EXPECT_TRUE(qpdf_check(out, &log)) << label << log;
        }
    }
    ASSERT_EQ(vellix_stamp(bg.c_str(), fg.c_str(), want.c_str(), 0), 1);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--exact", "stamp", bg, fg, out},
          std::vector<std::string>{"--exact", "--no-links", "--no-info", "stamp", bg, fg, out}}) {
        std::remove(out.c_str());
        run_result r = run_vellix(dir, args);
        ASSERT_EQ(r.status, 0) << label_of(dir, args) << r.err;
        EXPECT_TRUE(vt::read_file(out) == vt::read_file(want)) << label_of(dir, args);
    }
}

// A translucent stamp in the default (compressed) output, in document mode
// and in a new document: every page draws the stamp through a state with
// /ca and /CA at the opacity asked for, in its resources.
TEST(Cli, StampWithOpacity)
{
    if (!vt::have_tool("qpdf"))
        GTEST_SKIP() << "qpdf is missing";
    vt::temp_dir dir;
    std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    vt::write_file(bg, pages_pdf(3, 612, 792));
    vt::write_file(fg, pages_pdf(2, 612, 792));
    struct opacity_case {
        const char* opacity;
        const char* written;  // as the ExtGState holds it; null: drawn opaque
    };
    const opacity_case cases[] = {
        {"0.5", "0.5000"}, {"0", "0"}, {"0.25", "0.2500"}, {"1", nullptr}};
    for (const auto& c : cases) {
        for (const char* mode : {"--new-document", "--document"}) {
            const std::string label = std::string(c.opacity) + " " + mode;
            std::remove(out.c_str());
            run_result r = run_vellix(dir, {"stamp", mode, "--opacity", c.opacity, bg, fg, out});
            ASSERT_EQ(r.status, 0) << label << r.err;
            std::string log;
            EXPECT_TRUE(qpdf_check(out, &log)) << log;
            std::vector<out_page> pages = read_pages(out);
            ASSERT_EQ(pages.size(), 3u);
            for (const auto& p : pages) {
                // the resources, in the page or (document mode) an object of their own
                std::string res = p.dict;
                std::smatch m;
                static const std::regex res_re("/Resources ([0-9]+) 0 R");
                if (std::regex_search(p.dict, m, res_re))
                    res = qpdf_out("--show-object=" + m[1].str() + " " + shell_quote(out));
                if (c.written) {
                    EXPECT_NE(res.find(std::string("/ca ") + c.written), std::string::npos)
                        << label << res;
                    EXPECT_NE(res.find(std::string("/CA ") + c.written), std::string::npos)
                        << label << res;
                    EXPECT_NE(p.content.find("q /GSovl gs "), std::string::npos) << p.content;
                } else {
                    EXPECT_EQ(res.find("/ExtGState"), std::string::npos) << label << res;
                    EXPECT_EQ(p.content.find("/GSovl"), std::string::npos) << p.content;
                }
            }
        }
    }
}

// --pages and --fg-pages choose the pages that meet, --repeat cycles the
// foreground: the labels pdftotext finds on each output page tell which
// input pages it draws.  In a new document the selection is the output's
// pages, in its order; in document mode (the default) it names the
// background pages that get the foreground, and every page stays in its
// place, foreground pages past the selection added after the last.
TEST(Cli, PageSelectionAndRepeat)
{
    if (!vt::have_tool("pdftotext"))
        GTEST_SKIP() << "pdftotext is missing";
    vt::temp_dir dir;
    std::string bg3 = dir.file("bg3.pdf"), bg5 = dir.file("bg5.pdf"), fg2 = dir.file("fg2.pdf");
    std::string fg3 = dir.file("fg3.pdf"), out = dir.file("out.pdf");
    vt::write_file(bg3, labelled_pdf("BG", 3, 700));
    vt::write_file(bg5, labelled_pdf("BG", 5, 700));
    vt::write_file(fg2, labelled_pdf("FG", 2, 500));
    vt::write_file(fg3, labelled_pdf("FG", 3, 500));
    struct select_case {
        std::vector<std::string> args;  // before BG FG OUT
        std::string bg, fg;
        std::vector<std::string> pages;  // the labels on each page of a new document
        std::vector<std::string> doc;    // and in document mode
    };
    const select_case cases[] = {
        {{"merge"}, bg3, fg3, {"BG1 FG1", "BG2 FG2", "BG3 FG3"}, {"BG1 FG1", "BG2 FG2", "BG3 FG3"}},
        {{"merge", "--pages", "3-1"},
         bg3,
         fg3,
         {"BG3 FG1", "BG2 FG2", "BG1 FG3"},
         {"BG1 FG3", "BG2 FG2", "BG3 FG1"}},
        {{"merge", "--pages=z-1"},
         bg3,
         fg3,
         {"BG3 FG1", "BG2 FG2", "BG1 FG3"},
         {"BG1 FG3", "BG2 FG2", "BG3 FG1"}},
        // two background pages against three: the third foreground page alone
        {{"merge", "--pages", "2-z"},
         bg3,
         fg3,
         {"BG2 FG1", "BG3 FG2", "FG3"},
         {"BG1", "BG2 FG1", "BG3 FG2", "FG3"}},
        {{"merge", "--pages", "1, 3"},
         bg3,
         fg3,
         {"BG1 FG1", "BG3 FG2", "FG3"},
         {"BG1 FG1", "BG2", "BG3 FG2", "FG3"}},
        {{"merge", "--fg-pages", "z-1"},
         bg3,
         fg3,
         {"BG1 FG3", "BG2 FG2", "BG3 FG1"},
         {"BG1 FG3", "BG2 FG2", "BG3 FG1"}},
        {{"merge", "--fg-pages", "2"},
         bg3,
         fg3,
         {"BG1 FG2", "BG2", "BG3"},
         {"BG1 FG2", "BG2", "BG3"}},
        // a page named twice gets the foreground page of its first place
        {{"merge", "--pages", "2,2", "--fg-pages", "3,1,2"},
         bg3,
         fg3,
         {"BG2 FG3", "BG2 FG1", "FG2"},
         {"BG1", "BG2 FG3", "BG3", "FG2"}},
        {{"stamp", "--pages", "z"}, bg3, fg3, {"BG3 FG1"}, {"BG1", "BG2", "BG3 FG1"}},
        {{"stamp", "--fg-pages", "3-2"},
         bg3,
         fg3,
         {"BG1 FG3", "BG2 FG3", "BG3 FG3"},
         {"BG1 FG3", "BG2 FG3", "BG3 FG3"}},
        {{"stamp", "--pages=1,1,1", "--fg-pages=z"},
         bg3,
         fg2,
         {"BG1 FG2", "BG1 FG2", "BG1 FG2"},
         {"BG1 FG2", "BG2", "BG3"}},
        // two foreground pages over five background pages
        {{"merge"},
         bg5,
         fg2,
         {"BG1 FG1", "BG2 FG2", "BG3", "BG4", "BG5"},
         {"BG1 FG1", "BG2 FG2", "BG3", "BG4", "BG5"}},
        {{"merge", "--repeat"},
         bg5,
         fg2,
         {"BG1 FG1", "BG2 FG2", "BG3 FG1", "BG4 FG2", "BG5 FG1"},
         {"BG1 FG1", "BG2 FG2", "BG3 FG1", "BG4 FG2", "BG5 FG1"}},
        {{"merge", "--repeat", "--fg-pages", "2-1"},
         bg5,
         fg2,
         {"BG1 FG2", "BG2 FG1", "BG3 FG2", "BG4 FG1", "BG5 FG2"},
         {"BG1 FG2", "BG2 FG1", "BG3 FG2", "BG4 FG1", "BG5 FG2"}},
        {{"merge", "--repeat", "--fg-pages", "2"},
         bg5,
         fg2,
         {"BG1 FG2", "BG2 FG2", "BG3 FG2", "BG4 FG2", "BG5 FG2"},
         {"BG1 FG2", "BG2 FG2", "BG3 FG2", "BG4 FG2", "BG5 FG2"}},
        {{"merge", "--repeat", "--pages", "5-3"},
         bg5,
         fg2,
         {"BG5 FG1", "BG4 FG2", "BG3 FG1"},
         {"BG1", "BG2", "BG3 FG1", "BG4 FG2", "BG5 FG1"}},
        // the foreground longer: repeating changes nothing, the background runs out
        {{"merge", "--repeat"},
         fg2,
         bg3,
         {"BG1 FG1", "BG2 FG2", "BG3"},
         {"BG1 FG1", "BG2 FG2", "BG3"}},
    };
    const bool have_qpdf = vt::have_tool("qpdf");
    for (const auto& c : cases) {
        for (bool new_document : {true, false}) {
            std::vector<std::string> args = c.args;
            if (new_document)
                args.push_back("--new-document");
            args.insert(args.end(), {c.bg, c.fg, out});
            std::string label = label_of(dir, args);
            std::remove(out.c_str());
            run_result r = run_vellix(dir, args);
            ASSERT_EQ(r.status, 0) << label << "\n" << r.err;
            EXPECT_EQ(r.err, "") << label;
            EXPECT_EQ(page_labels(out), new_document ? c.pages : c.doc) << label;
            std::string log;
            if (have_qpdf) {
                EXPECT_TRUE(qpdf_check(out, &log)) << label << log;
            }
        }
    }
}

// A selection that names a page past the end fails the job with the core's
// message; the syntax was fine, so it is no usage error.
TEST(Cli, RangePastTheLastPageFailsTheJob)
{
    vt::temp_dir dir;
    std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    vt::write_file(bg, pages_pdf(3, 612, 792));
    vt::write_file(fg, pages_pdf(2, 612, 792));
    vt::write_file(out, "precious");
    struct past_case {
        std::vector<std::string> args;
        std::string err;
    };
    const past_case cases[] = {
        {{"merge", "--pages", "1-9", bg, fg, out},
         "vellix: pages: '1-9': the background has 3 pages; page 9 does not exist\n"},
        {{"stamp", "--pages", "4", bg, fg, out},
         "vellix: pages: '4': the background has 3 pages; page 4 does not exist\n"},
        {{"merge", "--fg-pages", "z,3", bg, fg, out},
         "vellix: fg_pages: 'z,3': the foreground has 2 pages; page 3 does not exist\n"},
        {{"stamp", "--fg-pages=3-1", bg, fg, out},
         "vellix: fg_pages: '3-1': the foreground has 2 pages; page 3 does not exist\n"},
    };
    for (const auto& c : cases) {
        run_result r = run_vellix(dir, c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(vt::read_file(out), "precious");
    }
}

// --fit scales the foreground on its page, shrink by default: the scale of
// its cm line, the same in a new document and in document mode (where it
// follows the page's own content), and a file qpdf accepts.  The background
// is 612 x 792.
TEST(Cli, FitScalesTheForeground)
{
    if (!vt::have_tool("qpdf"))
        GTEST_SKIP() << "qpdf is missing";
    vt::temp_dir dir;
    std::string bg = dir.file("bg.pdf"), out = dir.file("out.pdf");
    vt::write_file(bg, pages_pdf(1, 612, 792));
    struct fit_case {
        const char* fit;  // null: no --fit
        int w, h;         // the foreground page
        std::string fg_line;
    };
    const fit_case cases[] = {
        {nullptr, 1224, 1584, "q 0.5000 0 0 0.5000 0 0 cm /Fg Do Q"},  // shrink
        {nullptr, 306, 396, "q 1 0 0 1 153 198 cm /Fg Do Q"},           // never made larger
        {"none", 1224, 1584, "q 1 0 0 1 -306 -396 cm /Fg Do Q"},
        {"shrink", 1224, 1584, "q 0.5000 0 0 0.5000 0 0 cm /Fg Do Q"},
        {"shrink", 1224, 792, "q 0.5000 0 0 0.5000 0 198 cm /Fg Do Q"},   // the width decides
        {"shrink", 306, 396, "q 1 0 0 1 153 198 cm /Fg Do Q"},            // fits: kept
        {"both", 306, 396, "q 2 0 0 2 0 0 cm /Fg Do Q"},                  // made larger
        {"both", 1224, 1584, "q 0.5000 0 0 0.5000 0 0 cm /Fg Do Q"},
        {"both", 612, 792, "q 1 0 0 1 0 0 cm /Fg Do Q"},
    };
    for (const auto& c : cases) {
        std::string fg = dir.file("fg.pdf");
        vt::write_file(fg, pages_pdf(1, c.w, c.h));
        for (int k = 0; k < 4; ++k) {
            const char* job = k & 1 ? "stamp" : "merge";
            const bool new_document = k < 2;
            std::vector<std::string> args = {job, bg, fg, out};
            if (c.fit)
                args.push_back(std::string("--fit=") + c.fit);
            if (new_document)
                args.push_back("--new-document");
            std::string label = label_of(dir, args) + std::to_string(c.w) + "x" +
                                std::to_string(c.h);
            std::remove(out.c_str());
            run_result r = run_vellix(dir, args);
            ASSERT_EQ(r.status, 0) << label << r.err;
            std::string log;
            EXPECT_TRUE(qpdf_check(out, &log)) << label << log;
            std::vector<out_page> pages = read_pages(out);
            ASSERT_EQ(pages.size(), 1u) << label;
            // a new document draws the background as a form; document mode keeps its content
            EXPECT_EQ(pages[0].content.find("q 1 0 0 1 0 0 cm /Bg Do Q\n") != std::string::npos,
                      new_document)
                << label << pages[0].content;
            EXPECT_EQ(pages[0].content.find("0 0 1 rg 10 10 50 50 re f\n") != std::string::npos,
                      !new_document)
                << label << pages[0].content;
            EXPECT_NE(pages[0].content.find(c.fg_line + "\n"), std::string::npos)
                << label << pages[0].content;
            EXPECT_NE(pages[0].dict.find("/MediaBox [ 0 0 612 792 ]"), std::string::npos)
                << label << pages[0].dict;
        }
    }
}

// --exact writes the C functions' output byte for byte.
TEST(Cli, ExactIsTheCFunctionsOutput)
{
    vt::temp_dir dir;
    std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), fg_flate = dir.file("ff.pdf");
    std::string out = dir.file("out.pdf"), want = dir.file("want.pdf");
    vt::write_file(bg, pages_pdf(2, 612, 792));
    vt::write_file(fg, pages_pdf(3, 595, 842));
    // a foreground whose content the job must decode
    vt::write_file(fg_flate,
                   vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                 "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 "
                                 "0 R /Resources << >> >>",
                                 vt::stream_obj("/Filter /FlateDecode",
                                                vt::deflate_bytes(
                                                    "1 0 0 rg 0 0 100 100 re f\n"))}));
    const std::string letter = std::string(VELLIX_SOURCE_DIR) + "/samples/letter.pdf";
    const std::string letterhead = std::string(VELLIX_SOURCE_DIR) + "/samples/letterhead.pdf";
    struct exact_case {
        std::vector<std::string> options;  // besides --exact and the command
        const char* command;
        int mode;
        float opacity;  // NaN: the function without opacity
        std::string bg, fg;
    };
    const float none = NAN;
    const exact_case cases[] = {
        {{}, "merge", 0, none, bg, fg},
        {{"--underlay"}, "merge", 1, none, bg, fg},
        {{"--opacity", "0.5"}, "merge", 0, 0.5f, bg, fg},
        {{"--opacity=0.3", "--underlay"}, "merge", 1, 0.3f, fg, bg},
        {{}, "stamp", 0, none, bg, fg},
        {{"--underlay"}, "stamp", 1, none, bg, fg_flate},
        {{"--strict", "-q", "--no-compress"}, "merge", 0, none, fg_flate, bg},
        {{}, "merge", 0, none, letterhead, letter},
        {{"--underlay"}, "stamp", 1, none, letter, letterhead},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--exact", c.command, c.bg, c.fg, out});
        std::string label = label_of(dir, args);
        std::remove(out.c_str());
        std::remove(want.c_str());
        int ok;
        if (std::string(c.command) == "stamp")
            ok = vellix_stamp(c.bg.c_str(), c.fg.c_str(), want.c_str(), c.mode);
        else if (std::isnan(c.opacity))
            ok = vellix_merge(c.bg.c_str(), c.fg.c_str(), want.c_str(), c.mode);
        else
            ok = vellix_merge_opacity(c.bg.c_str(), c.fg.c_str(), want.c_str(), c.mode,
                                      c.opacity);
        ASSERT_EQ(ok, 1) << label << vellix_last_error();
        run_result r = run_vellix(dir, args);
        ASSERT_EQ(r.status, 0) << label << r.err;
        EXPECT_EQ(r.err, "") << label;
        const std::string want_bytes = vt::read_file(want);
        EXPECT_TRUE(vt::read_file(out) == want_bytes) << label;
        // and to standard output
        args.back() = "-";
        r = run_vellix(dir, args);
        ASSERT_EQ(r.status, 0) << label << r.err;
        EXPECT_TRUE(r.out == want_bytes) << label;
        // a new document, placed as the C functions place it, uncompressed, gives the
        // same bytes (these inputs have nothing else that a new document keeps)
        args = c.options;
        args.erase(std::remove(args.begin(), args.end(), "--no-compress"), args.end());
        args.insert(args.end(),
                    {"--new-document", "--fit=none", "--no-compress", c.command, c.bg, c.fg, out});
        std::remove(out.c_str());
        r = run_vellix(dir, args);
        ASSERT_EQ(r.status, 0) << label << r.err;
        EXPECT_TRUE(vt::read_file(out) == want_bytes)
            << label << " with --new-document --fit=none --no-compress";
    }
}

// Compression, on by default: in a new document the page contents and forms
// are Flate streams, decode to the uncompressed output's contents and render
// the same; in document mode the streams the job adds are Flate streams
// and the background's own stay as they are stored.
TEST(Cli, CompressedOutputByDefault)
{
    if (!vt::have_tool("qpdf") || !vt::have_tool("pdftoppm"))
        GTEST_SKIP() << "qpdf or pdftoppm is missing";
    ASSERT_TRUE(core_compresses());
    vt::temp_dir dir;
    std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf");
    std::string plain = dir.file("plain.pdf"), packed = dir.file("packed.pdf");
    std::string dflt = dir.file("default.pdf");
    vt::write_file(bg, labelled_pdf("BG", 3, 700));
    vt::write_file(fg, pages_pdf(2, 595, 842));
    const std::vector<std::vector<std::string>> jobs = {
        {"merge"}, {"--underlay", "merge"}, {"--opacity", "0.4", "stamp"}, {"--fit=both", "merge"}};
    for (const auto& job : jobs) {
        for (bool new_document : {true, false}) {
            std::string label = label_of(dir, job) + (new_document ? "--new-document" : "");
            auto run_to = [&](const std::string& out, const char* flag) {
                std::vector<std::string> args = job;
                if (flag)
                    args.push_back(flag);
                if (new_document)
                    args.push_back("--new-document");
                args.insert(args.end(), {bg, fg, out});
                run_result r = run_vellix(dir, args);
                EXPECT_EQ(r.status, 0) << label << r.err;
                EXPECT_EQ(r.err, "") << label;
            };
            run_to(plain, "--no-compress");
            run_to(packed, "--compress");
            run_to(dflt, nullptr);
            EXPECT_TRUE(vt::read_file(dflt) == vt::read_file(packed))
                << label << ": not the default";
            std::string log;
            EXPECT_TRUE(qpdf_check(packed, &log)) << label << log;
            std::vector<out_page> p = read_pages(plain), c = read_pages(packed);
            ASSERT_EQ(p.size(), c.size()) << label;
            for (size_t i = 0; i < c.size(); ++i) {
                ASSERT_FALSE(c[i].stream_dicts.empty());
                // document mode: a stamped page's contents are [save, its own stream
                // (stored plain), restore and draw]; the third page of a merge has no
                // foreground page and keeps its own stream alone
                const size_t n = c[i].stream_dicts.size();
                const bool stamped = job.back() == "stamp" || i < 2;
                if (!new_document) {
                    EXPECT_EQ(n, stamped ? 3u : 1u) << label << " page " << i + 1;
                }
                for (size_t k = 0; k < n; ++k) {
                    const bool added = new_document || (stamped && (k == 0 || k + 1 == n));
                    const std::string& d = c[i].stream_dicts[k];
                    EXPECT_EQ(d.find("/Filter /FlateDecode") != std::string::npos, added)
                        << label << d;
                }
                for (const auto& d : p[i].stream_dicts)
                    EXPECT_EQ(d.find("/Filter"), std::string::npos) << label << d;
                EXPECT_EQ(c[i].content, p[i].content) << label << " page " << i + 1;
            }
            EXPECT_TRUE(render(packed) == render(plain)) << label << ": renders differently";
        }
    }
}

// A background of five pages, each with a content stream of its own, whose
// third page holds a filled-in text field of the catalog's /AcroForm; it
// has page labels too.
std::string form_pdf5()
{
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [13 0 R] >> "
        "/PageLabels << /Nums [0 << /S /r >>] >> >>",
        "<< /Type /Pages /Kids [3 0 R 5 0 R 7 0 R 9 0 R 11 0 R] /Count 5 >>"};
    for (int i = 0; i < 5; ++i) {
        const int page = 3 + 2 * i;
        objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                       std::to_string(page + 1) + " 0 R /Resources << >>" +
                       (i == 2 ? " /Annots [13 0 R]" : "") + " >>");
        objs.push_back(vt::stream_obj("", "0 0 1 rg " + std::to_string(10 * (i + 1)) +
                                              " 10 50 50 re f\n"));
    }
    objs.push_back("<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Jane Doe) "
                   "/Rect [100 700 300 724] /P 7 0 R >>");
    return vt::make_pdf(objs);
}

// What qpdf reads in a file, into *v; false (failing the test) when it cannot.
bool qpdf_read(const std::string& pdf, vt::qpdf_view* v)
{
    const std::string json = qpdf_out("--json=2 --json-key=pages --json-key=qpdf " +
                                      shell_quote(pdf));
    const bool ok = vt::qpdf_view_parse(json, v);
    EXPECT_TRUE(ok) << pdf << json.substr(0, 200);
    return ok;
}

// The references of a page's /Contents as qpdf writes them ("4 0 R"), one
// or an array of them.
std::vector<std::string> contents_of(const vt::jval* page)
{
    std::vector<std::string> refs;
    const vt::jval* c = vt::json_get(page, "/Contents");
    if (c && c->kind == vt::jval::str_v)
        refs.push_back(c->str);
    for (size_t i = 0; c && c->kind == vt::jval::arr_v && i < c->items.size(); ++i)
        refs.push_back(c->items[i].str);
    return refs;
}

// The default is document mode: the output is the background itself, every
// page in its place with its own objects, the field still a field of the
// form with its value; --pages names the pages that get the foreground, and
// only their /Contents change, to [save, their own streams, restore and
// draw].  qpdf reads both files; pikepdf, where it is installed, compares
// every object the background reaches.
TEST(Cli, DocumentModeByDefault)
{
    if (!vt::have_tool("qpdf"))
        GTEST_SKIP() << "qpdf is missing";
    vt::temp_dir dir;
    std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    vt::write_file(bg, form_pdf5());
    vt::write_file(fg, pages_pdf(1, 300, 300));
    run_result r = run_vellix(dir, {"--pages", "2-4", "stamp", bg, fg, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string log;
    EXPECT_TRUE(qpdf_check(out, &log)) << log;
    EXPECT_EQ(qpdf_npages(out), 5);

    vt::qpdf_view in, got;
    ASSERT_TRUE(qpdf_read(bg, &in));
    ASSERT_TRUE(qpdf_read(out, &got));
    const vt::jval* trailer =
        vt::json_get(vt::json_get(&vt::json_get(&got.root, "qpdf")->items[1], "trailer"),
                     "value");
    const vt::jval* catalog = vt::qpdf_deref(&got, vt::json_get(trailer, "/Root"));
    ASSERT_NE(catalog, nullptr);
    EXPECT_NE(vt::json_get(catalog, "/PageLabels"), nullptr);
    const vt::jval* fields =
        vt::json_get(vt::qpdf_deref(&got, vt::json_get(catalog, "/AcroForm")), "/Fields");
    ASSERT_TRUE(fields && fields->kind == vt::jval::arr_v && fields->items.size() == 1u);
    EXPECT_EQ(fields->items[0].str, "13 0 R");
    const vt::jval* field = vt::qpdf_deref(&got, &fields->items[0]);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(vt::json_get(field, "/V")->str, "u:Jane Doe");

    ASSERT_EQ(got.pages.size(), 5u);
    EXPECT_EQ(got.page_refs, in.page_refs);  // the same page objects, in the same order
    for (size_t i = 0; i < 5; ++i) {
        const std::vector<std::string> own = contents_of(in.pages[i]);
        const std::vector<std::string> now = contents_of(got.pages[i]);
        ASSERT_EQ(own.size(), 1u);
        if (i >= 1 && i <= 3) {
            ASSERT_EQ(now.size(), 3u) << "page " << i + 1;
            EXPECT_EQ(now[1], own[0]) << "page " << i + 1;
            EXPECT_NE(now[0], own[0]);
            EXPECT_NE(now[2], own[0]);
        } else {
            EXPECT_EQ(now, own) << "page " << i + 1 << ": not stamped, kept as it was";
        }
    }
    const vt::jval* annots = vt::json_get(got.pages[2], "/Annots");
    ASSERT_TRUE(annots && annots->kind == vt::jval::arr_v && annots->items.size() == 1u);
    EXPECT_EQ(annots->items[0].str, "13 0 R");

    // every object the background reaches is in the output as it was, but
    // the three stamped pages
    const std::string py = "/usr/bin/python3";
    if (vt::run_cmd(py + " -c 'import pikepdf' 2>/dev/null") == 0) {
        std::string verdict;
        vt::run_cmd(py + " " + VELLIX_SOURCE_DIR + "/tests/docmode_check.py " + shell_quote(bg) +
                        " " + shell_quote(out) + " 2,3,4",
                    &verdict);
        EXPECT_EQ(verdict, "ok\n");
    }
    // --document says the same, and --new-document gives the selected pages alone
    std::string doc = dir.file("doc.pdf"), fresh = dir.file("new.pdf");
    ASSERT_EQ(run_vellix(dir, {"--document", "--pages", "2-4", "stamp", bg, fg, doc}).status, 0);
    EXPECT_TRUE(vt::read_file(doc) == vt::read_file(out));
    ASSERT_EQ(run_vellix(dir, {"--new-document", "--pages", "2-4", "stamp", bg, fg, fresh}).status,
              0);
    EXPECT_EQ(qpdf_npages(fresh), 3);
    EXPECT_EQ(vt::read_file(fresh).find("/AcroForm"), std::string::npos);
}

// --incremental: the output is the background's bytes, unchanged, then an
// update that a reader takes as the file's newest revision; it cannot be
// written over the background itself.
TEST(Cli, IncrementalUpdate)
{
    if (!vt::have_tool("qpdf"))
        GTEST_SKIP() << "qpdf is missing";
    vt::temp_dir dir;
    std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    const std::string bg_bytes = form_pdf5();
    vt::write_file(bg, bg_bytes);
    vt::write_file(fg, pages_pdf(1, 300, 300));
    for (const char* job : {"stamp", "merge"}) {
        std::remove(out.c_str());
        run_result r = run_vellix(dir, {"--incremental", job, bg, fg, out});
        ASSERT_EQ(r.status, 0) << job << r.err;
        EXPECT_EQ(r.err, "") << job;
        const std::string pdf = vt::read_file(out);
        ASSERT_GT(pdf.size(), bg_bytes.size()) << job;
        EXPECT_TRUE(pdf.compare(0, bg_bytes.size(), bg_bytes) == 0) << job;
        EXPECT_NE(pdf.find("/Prev ", bg_bytes.size()), std::string::npos) << job;
        std::string log;
        EXPECT_TRUE(qpdf_check(out, &log)) << job << log;
        EXPECT_EQ(qpdf_npages(out), 5) << job;
        // the newest revision's first page draws the foreground after its own content
        vt::qpdf_view got;
        ASSERT_TRUE(qpdf_read(out, &got));
        EXPECT_EQ(contents_of(got.pages[0]).size(), 3u) << job;
        EXPECT_EQ(contents_of(got.pages[1]).size(), std::string(job) == "stamp" ? 3u : 1u)
            << job;
    }
    // standard output takes it too
    run_result piped = run_vellix(dir, {"--incremental", "stamp", bg, fg, "-"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out.compare(0, bg_bytes.size(), bg_bytes) == 0);
    // over the background itself it is refused, and the background is left as it was
    run_result self = run_vellix(dir, {"--incremental", "stamp", bg, fg, bg});
    EXPECT_EQ(self.status, 1);
    EXPECT_EQ(self.err, "vellix: an incremental update cannot be written over the background "
                        "itself: " + bg + "\n");
    EXPECT_TRUE(vt::read_file(bg) == bg_bytes);
}

// Standard input for BG or FG and standard output for OUT give the bytes of
// the same job done with files; through redirections and through pipes.
TEST(Cli, StandardInputAndOutput)
{
    vt::temp_dir dir;
    std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    std::string piped = dir.file("piped.pdf");
    vt::write_file(bg, pages_pdf(2, 612, 792));
    vt::write_file(fg, pages_pdf(3, 595, 842));
    const std::string in_bg = "<" + shell_quote(bg), in_fg = "<" + shell_quote(fg);
    const std::string cat_bg = "cat " + shell_quote(bg) + " | ";
    const std::string cat_fg = "cat " + shell_quote(fg) + " | ";
    const std::string to_piped = "| cat >" + shell_quote(piped);
    struct io_case {
        std::vector<std::string> job;  // the command and options
        std::string b, f, o;           // the operands
        run_io io;
        bool to_stdout;                // the output lands in stdout (or in piped)
    };
    const io_case cases[] = {
        {{"merge"}, "-", fg, out, with_in(in_bg), false},
        {{"merge"}, bg, "-", out, with_in(in_fg), false},
        {{"stamp", "--underlay"}, "-", fg, out, with_in(in_bg), false},
        {{"merge"}, bg, fg, "-", {}, true},
        {{"stamp"}, bg, "-", "-", with_in(in_fg), true},
        {{"merge", "--opacity=0.5"}, "-", fg, "-", with_pipe_in(cat_bg, to_piped), true},
        {{"stamp"}, bg, "-", "-", with_pipe_in(cat_fg, to_piped), true},
        {{"merge"}, bg, "-", out, with_pipe_in(cat_fg), false},
        {{"merge", "--"}, bg, fg, "-", with_out(to_piped), true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.job;
        args.insert(args.end(), {c.b, c.f, c.o});
        std::string label = label_of(dir, args) + c.io.before + c.io.in + c.io.out;
        // the same job with files
        std::vector<std::string> file_args = c.job;
        file_args.insert(file_args.end(), {bg, fg, dir.file("want.pdf")});
        run_result w = run_vellix(dir, file_args);
        ASSERT_EQ(w.status, 0) << w.err;
        const std::string want = vt::read_file(dir.file("want.pdf"));
        std::remove(out.c_str());
        std::remove(piped.c_str());
        run_result r = run_vellix(dir, args, c.io);
        ASSERT_EQ(r.status, 0) << label << "\n" << r.err;
        EXPECT_EQ(r.err, "") << label;
        std::string got = !c.to_stdout ? vt::read_file(out)
                          : c.io.out.empty() ? r.out
                                             : vt::read_file(piped);
        EXPECT_FALSE(got.empty()) << label;
        EXPECT_TRUE(got == want) << label;
        if (!c.to_stdout) {
            EXPECT_EQ(r.out, "") << label;
        }
        // no file named '-' appears
        EXPECT_FALSE(vt::file_exists(dir.file("-"))) << label;
    }
}

// Standard input and output that fail: each a job failure with the reason.
TEST(Cli, StandardStreamsThatFail)
{
    vt::temp_dir dir;
    std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), text = dir.file("notes.txt");
    vt::write_file(bg, pages_pdf(2, 612, 792));
    vt::write_file(fg, pages_pdf(1, 612, 792));
    vt::write_file(text, "no PDF here\n");
    struct stream_case {
        std::vector<std::string> args;
        run_io io;
        std::string err;
    };
    std::vector<stream_case> cases = {
        {{"merge", "-", fg, dir.file("o.pdf")}, {}, "vellix: empty input file: -\n"},
        {{"stamp", bg, "-", dir.file("o.pdf")},
         with_in("<" + shell_quote(text)),
         "vellix: no PDF objects found \xE2\x80\x94 not a PDF: -\n"},
        {{"merge", "-", fg, dir.file("o.pdf")},
         with_in("<" + shell_quote(dir.path)),
         "vellix: cannot read standard input: Is a directory\n"},
        {{"merge", bg, fg, "-"},
         with_out(">&-"),
         "vellix: cannot write to standard output: Bad file descriptor\n"},
        // a failing job writes nothing to stdout
        {{"merge", "--pages", "7", bg, fg, "-"},
         {},
         "vellix: pages: '7': the background has 2 pages; page 7 does not exist\n"},
    };
    if (vt::file_exists("/dev/full"))
        cases.push_back({{"stamp", bg, fg, "-"},
                         with_out(">/dev/full"),
                         "vellix: cannot write to standard output: No space left on device\n"});
    for (const auto& c : cases) {
        std::string label = label_of(dir, c.args) + c.io.in + c.io.out;
        run_result r = run_vellix(dir, c.args, c.io);
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_FALSE(vt::file_exists(dir.file("o.pdf"))) << label;
    }

    // a reader that goes away: an output larger than any pipe's buffer
    // cannot all be written, and the tool says so instead of dying quietly
    std::string big = dir.file("big.pdf"), line = "0 0 m 100 100 l S\n", content;
    while (content.size() < (4u << 20))
        content += line;
    vt::write_file(big, vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                                      "/Contents 4 0 R /Resources << >> >>",
                                      vt::stream_obj("", content)}));
    run_result r = run_vellix(dir, {"--no-compress", "merge", big, fg, "-"}, with_out("| true"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vellix: cannot write to standard output: Broken pipe\n");
}

// The output path may name an input: the job reads its inputs whole, then
// replaces the file with the complete output; a failing job leaves it.
TEST(Cli, OutputMayBeAnInput)
{
    vt::temp_dir dir;
    const std::string bg_pdf = pages_pdf(3, 612, 792), fg_pdf = pages_pdf(2, 595, 842);
    std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf"), want = dir.file("want.pdf");
    struct same_case {
        std::vector<std::string> job;
        bool out_is_bg;  // else the foreground
    };
    const same_case cases[] = {
        {{"stamp"}, true},
        {{"merge"}, false},
        {{"--underlay", "merge", "--fg-pages", "2-1"}, true},
        {{"stamp", "--pages", "z-1", "--no-compress"}, false},
    };
    for (const auto& c : cases) {
        vt::write_file(bg, bg_pdf);
        vt::write_file(fg, fg_pdf);
        std::vector<std::string> args = c.job;
        args.insert(args.end(), {bg, fg, want});
        run_result r = run_vellix(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        args.back() = c.out_is_bg ? bg : fg;
        std::string label = label_of(dir, args);
        r = run_vellix(dir, args);
        ASSERT_EQ(r.status, 0) << label << r.err;
        EXPECT_EQ(r.err, "") << label;
        EXPECT_TRUE(vt::read_file(args.back()) == vt::read_file(want)) << label;
        // the other input is untouched, and no temporary file is left behind
        EXPECT_TRUE(vt::read_file(c.out_is_bg ? fg : bg) == (c.out_is_bg ? fg_pdf : bg_pdf))
            << label;
        EXPECT_EQ(names_in(dir.path),
                  (std::vector<std::string>{"bg.pdf", "fg.pdf", "status.txt", "stderr.txt",
                                            "stdout.txt", "want.pdf"}))
            << label;
    }
    // a job that fails after reading leaves the input as it was
    vt::write_file(bg, bg_pdf);
    vt::write_file(fg, fg_pdf);
    run_result r = run_vellix(dir, {"merge", "--fg-pages", "3", bg, fg, bg});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vellix: fg_pages: '3': the foreground has 2 pages; page 3 does not exist\n");
    EXPECT_TRUE(vt::read_file(bg) == bg_pdf);
}

// Clean inputs give no warnings, so --strict changes nothing.
TEST(Cli, CleanInputsGiveNoWarnings)
{
    vt::temp_dir dir;
    std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf");
    vt::write_file(bg, pages_pdf(2, 612, 792));
    vt::write_file(fg, labelled_pdf("FG", 2, 500));
    const std::string letter = std::string(VELLIX_SOURCE_DIR) + "/samples/letter.pdf";
    for (const auto& inputs : {std::vector<std::string>{bg, fg},
                               std::vector<std::string>{letter, bg}}) {
        run_result plain = run_vellix(dir, {"merge", inputs[0], inputs[1], dir.file("a.pdf")});
        run_result strict =
            run_vellix(dir, {"--strict", "merge", inputs[0], inputs[1], dir.file("b.pdf")});
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(strict.status, 0) << strict.err;
        EXPECT_EQ(plain.err, "");
        EXPECT_EQ(strict.err, "");
        EXPECT_TRUE(vt::read_file(dir.file("a.pdf")) == vt::read_file(dir.file("b.pdf")));
    }
}

// Damaged inputs: one warning line each on stderr, naming the input as it
// was given; --quiet silences them and changes no byte of the output;
// --strict fails the job and leaves the output path alone.  Waits for the
// core to report warnings (job_result::warnings).
TEST(Cli, DamagedInputsWarn)
{
    struct damage_case {
        const char* what;
        std::string pdf;
        bool kept;      // document mode keeps the damage of a background as it is
        bool past_one;  // the damage lies past the first page, which is all that a stamp
                        // reads of its foreground: as a stamp's foreground it goes unseen
    };
    const damage_case cases[] = {
        {"a page tree that counts more pages than it holds", pages_pdf(2, 612, 792, 5), false,
         true},
        {"a content stream that does not decode", bad_flate_pdf(), true, false},
    };
    int warned = 0;
    for (const auto& c : cases)
        warned += core_warnings(c.pdf) > 0;
    ASSERT_EQ(warned, 2);  // each fixture is damaged the way it says
    const bool have_qpdf = vt::have_tool("qpdf");
    vt::temp_dir dir;
    std::string good = dir.file("good.pdf"), damaged = dir.file("damaged.pdf");
    std::string out = dir.file("out.pdf"), quiet_out = dir.file("quiet.pdf");
    vt::write_file(good, pages_pdf(2, 612, 792));
    struct role {
        std::vector<std::string> operands;  // BG FG, with damaged standing for the damaged one
        std::string name;                   // how the warnings name it
        bool from_stdin;
    };
    const role roles[] = {
        {{damaged, good}, damaged, false},
        {{good, damaged}, damaged, false},
        {{"-", good}, "-", true},
        {{good, "-"}, "-", true},
    };
    for (const auto& c : cases) {
        EXPECT_GT(core_warnings(c.pdf), 0) << c.what << ": the core gives no warning";
        vt::write_file(damaged, c.pdf);
        for (const auto& ro : roles) {
            for (const char* job : {"merge", "stamp"}) {
                std::string label = std::string(c.what) + ": " + job + " " +
                                    label_of(dir, ro.operands);
                run_io io;
                if (ro.from_stdin)
                    io.in = "<" + shell_quote(damaged);
                auto args_with = [&](std::vector<std::string> options, const std::string& o) {
                    options.push_back(job);
                    options.insert(options.end(), ro.operands.begin(), ro.operands.end());
                    options.push_back(o);
                    return options;
                };
                std::remove(out.c_str());
                run_result r = run_vellix(dir, args_with({}, out), io);
                EXPECT_EQ(r.status, 0) << label << r.err;
                if (c.past_one && std::string(job) == "stamp" && ro.operands[1] != good) {
                    // nothing to warn about, nor to fail a strict job for
                    EXPECT_EQ(r.err, "") << label;
                    run_result s = run_vellix(dir, args_with({"--strict"}, out), io);
                    EXPECT_EQ(s.status, 0) << label << s.err;
                    EXPECT_EQ(s.err, "") << label;
                    continue;
                }
                std::vector<std::string> lines = lines_of(r.err);
                EXPECT_FALSE(lines.empty()) << label;
                const std::string head = "vellix: warning: " + ro.name + ": ";
                for (const auto& l : lines)
                    EXPECT_TRUE(l.rfind(head, 0) == 0 && l.size() > head.size())
                        << label << "\n" << l;
                if (have_qpdf) {
                    // the background's own undecodable stream stays in the document,
                    // where qpdf finds it as it finds it in the input
                    const bool kept = c.kept && ro.operands[0] != good;
                    std::string log;
                    EXPECT_EQ(qpdf_check(out, &log), !kept) << label << log;
                    if (kept) {
                        EXPECT_NE(log.find("errors while decoding content stream"),
                                  std::string::npos)
                            << label << log;
                    }
                }

                run_result q = run_vellix(dir, args_with({"--quiet"}, quiet_out), io);
                EXPECT_EQ(q.status, 0) << label;
                EXPECT_EQ(q.err, "") << label;
                EXPECT_TRUE(vt::read_file(quiet_out) == vt::read_file(out)) << label;

                vt::write_file(out, "precious");
                for (bool quiet : {false, true}) {
                    std::vector<std::string> opts = {"--strict"};
                    if (quiet)
                        opts.push_back("-q");
                    run_result s = run_vellix(dir, args_with(opts, out), io);
                    EXPECT_EQ(s.status, 1) << label;
                    std::vector<std::string> sl = lines_of(s.err);
                    ASSERT_FALSE(sl.empty()) << label;
                    // the failure comes last, as the core words it; only
                    // warnings before it, and none with --quiet
                    EXPECT_EQ(sl.back().rfind("vellix: ", 0), 0u) << label << s.err;
                    EXPECT_NE(sl.back().rfind("vellix: warning: ", 0), 0u) << label << s.err;
                    EXPECT_GT(sl.back().size(), std::string("vellix: ").size()) << label;
                    if (quiet) {
                        EXPECT_EQ(sl.size(), 1u) << label << s.err;
                    }
                    for (size_t i = 0; i + 1 < sl.size(); ++i)
                        EXPECT_EQ(sl[i].rfind(head, 0), 0u) << label << s.err;
                    EXPECT_EQ(vt::read_file(out), "precious") << label;
                }
            }
        }
    }
}

// The man page: groff finds nothing to warn about, and it names every
// option and the safe output.
TEST(Cli, ManPage)
{
    const std::string page = vt::read_file(VELLIX_MAN_PAGE);
    ASSERT_FALSE(page.empty());
    for (const char* section : {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH OPTIONS",
                                ".SH EXIT STATUS", ".SH EXAMPLES", ".SH NOTES", ".SH SEE ALSO"})
        EXPECT_NE(page.find(section), std::string::npos) << section;
    if (!vt::have_tool("groff"))
        GTEST_SKIP() << "groff is missing";
    const std::string q = shell_quote(VELLIX_MAN_PAGE);
    std::string log;
    EXPECT_EQ(vt::run_cmd("groff -man -Tutf8 -ww -z " + q, &log), 0);
    EXPECT_EQ(log, "");
    // as plain text: no overstriking, no underlining
    std::string text;
    ASSERT_EQ(vt::run_cmd("groff -man -Tascii -P-c -P-b -P-u " + q, &text), 0) << text;
    const size_t options = text.find("\nOPTIONS\n"), exit_status = text.find("\nEXIT STATUS\n");
    ASSERT_NE(options, std::string::npos);
    ASSERT_NE(exit_status, std::string::npos);
    const std::string listed = text.substr(options, exit_status - options);
    for (const std::string& o : table_options(vellix::where_job)) {
        // each option heads an entry: "       --fit mode", "       -q, --quiet"
        const std::regex entry("\n {7}(-[a-z], )?" + o + "[ ,\n]");
        EXPECT_TRUE(std::regex_search(listed, entry)) << o;
    }
    // what the page says the output is by default
    const std::string flat = std::regex_replace(text, std::regex("\\s+"), " ");
    EXPECT_NE(flat.find("By default out is the document bg itself"), std::string::npos);
    EXPECT_NE(flat.find("With --new-document out is a new PDF file"), std::string::npos);
    EXPECT_NE(flat.find("It is PDF 1.5"), std::string::npos);
    EXPECT_NE(flat.find("--pages names, in document mode, the background pages that get the "
                        "foreground: every other page stays as it is, in its place"),
              std::string::npos);
    EXPECT_EQ(flat.find("PDF 1.4 file"), std::string::npos);
    EXPECT_NE(text.find("renamed over"), std::string::npos);
    EXPECT_NE(text.find("may name one of the inputs"), std::string::npos);
}

// The bash completion, sourced into a plain bash and asked what it offers.
TEST(Cli, BashCompletion)
{
    if (!vt::have_tool("bash"))
        GTEST_SKIP() << "bash is missing";
    vt::temp_dir dir;
    for (const char* f : {"a.pdf", "b.PDF", "notes.txt", "-odd.pdf", "jobs.csv", "work.TSV"})
        vt::write_file(dir.file(f), "");
    fs::create_directory(dir.file("sub"));
    struct comp_case {
        std::vector<std::string> words;  // after "vellix"; the last is being completed
        std::string want;                // the offers, sorted, one per line
    };
    const comp_case cases[] = {
        {{""}, "batch\nmerge\nstamp\n"},
        {{"b"}, "batch\n"},
        {{"st"}, "stamp\n"},
        {{"--underlay", ""}, "merge\nstamp\n"},
        {{"--fit", "both", ""}, "merge\nstamp\n"},    // an option's value is no command
        {{"--fit", "=", "both", ""}, "merge\nstamp\n"},
        {{"--pages", "1-3", "m"}, "merge\n"},
        {{"--f"}, "--fg-pages\n--fg-password\n--first-number\n--fit\n--font\n--font-size\n"},
        {{"merge", "--no"},
         "--no-annotations\n--no-compress\n--no-encrypted\n--no-info\n--no-links\n"
         "--no-optional-content\n"
         "--no-outline\n--no-recover-pages\n"},
        {{"merge", "--no-c"}, "--no-compress\n"},
        {{"-"}, ""},  // '-' alone: standard input, nothing to add
        {{"--fit", ""}, "both\nnone\nshrink\n"},
        {{"--fit", "s"}, "shrink\n"},
        {{"merge", "a.pdf", "--fit", "=", ""}, "both\nnone\nshrink\n"},  // "--fit=" split by bash
        {{"merge", "--fit", "=", "n"}, "none\n"},
        {{"--fit=b"}, "--fit=both\n"},  // '=' not a word break
        {{"--pages", ""}, ""},
        {{"--opacity", ""}, ""},
        {{"merge", ""}, "a.pdf\nb.PDF\nsub\n"},   // PDF files and folders; no option-like names
        {{"stamp", "a.pdf", ""}, "a.pdf\nb.PDF\nsub\n"},
        {{"merge", "--pages", "2", "a.pdf", "-", ""}, "a.pdf\nb.PDF\nsub\n"},
        {{"merge", "n"}, "notes.txt\n"},          // any file when no PDF matches
        {{"merge", "a.pdf", "a.pdf", "a.pdf", ""}, ""},  // all three given
        {{"merge", "--", "-"}, "-odd.pdf\n"},     // after "--", names, not options
        {{"--", "-"}, ""},
        // batch: its options, a manifest (CSV and TSV first), files for --report
        {{"batch", ""}, "jobs.csv\nsub\nwork.TSV\n"},
        {{"batch", "--re"}, "--report\n--resume\n"},
        {{"batch", "--"}, "--\n--help\n--jobs\n--quiet\n--report\n--resume\n"},
        {{"batch", "-"}, ""},  // standard input: nothing to add
        {{"batch", "--jobs", ""}, ""},
        {{"batch", "-j", "4", ""}, "jobs.csv\nsub\nwork.TSV\n"},
        {{"batch", "--report", "n"}, "notes.txt\n"},
        {{"batch", "--report", "=", "n"}, "notes.txt\n"},
        {{"batch", "--report=n"}, "--report=notes.txt\n"},
        {{"batch", "jobs.csv", ""}, ""},                  // one manifest
        {{"batch", "jobs.csv", "--q"}, "--quiet\n"},
        {{"batch", "n"}, "notes.txt\n"},                 // any file when none matches
        {{"--underlay", "b"}, ""},                        // no option of batch
        {{"-q", "b"}, "batch\n"},                         // options anywhere
        {{"-q", "batch", "--jobs", "2", ""}, "jobs.csv\nsub\nwork.TSV\n"},
        {{"-q", "batch", "jobs.csv", "--re"}, "--report\n--resume\n"},
    };
    for (const auto& c : cases) {
        std::string words = "vellix";
        std::string label = "vellix";
        for (const auto& w : c.words) {
            words += " " + shell_quote(w);
            label += " [" + w + "]";
        }
        std::string script = "cd " + shell_quote(dir.path) + " && source " +
                             shell_quote(VELLIX_COMPLETION) + " && COMP_WORDS=(" + words +
                             ") && COMP_CWORD=" + std::to_string(c.words.size()) +
                             " && _vellix && { [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\\n' "
                             "\"${COMPREPLY[@]}\" | LC_ALL=C sort; }";
        std::string got;
        EXPECT_EQ(vt::run_cmd("bash -c " + shell_quote(script), &got), 0) << label << got;
        EXPECT_EQ(got, c.want) << label;
    }
    // the function is registered for the command
    std::string got;
    vt::run_cmd("bash -c " + shell_quote("source " + shell_quote(VELLIX_COMPLETION) +
                                         " && complete -p vellix"),
                &got);
    EXPECT_EQ(got, "complete -F _vellix vellix\n");
    // every option is offered
    std::string script = "source " + shell_quote(VELLIX_COMPLETION) + " && echo $_vellix_options";
    vt::run_cmd("bash -c " + shell_quote(script), &got);
    std::replace(got.begin(), got.end(), '\n', ' ');
    for (const std::string& o : table_options(vellix::where_job))
        EXPECT_NE((" " + got + " ").find(" " + o + " "), std::string::npos) << o;
}

// The generated blocks (the man page's options, the completion's, the
// README's table, the Python signatures) are checked against the table:
// a copy of the files with a block changed fails the check, naming the
// file, until `write` has brought it back.
TEST(Cli, GeneratedBlocksFollowTheTable)
{
    vt::temp_dir dir;
    const char* const files[] = {"tools/vellix.1", "tools/vellix.bash", "README.md",
                                 "python/vellix/__init__.py", "python/vellix/_vellix.pyi"};
    for (const char* f : files) {
        fs::create_directories(fs::path(dir.file(f)).parent_path());
        vt::write_file(dir.file(f), vt::read_file(std::string(VELLIX_SOURCE_DIR) + "/" + f));
    }
    const std::string gen = shell_quote(VELLIX_GEN_OPTIONS);
    std::string log;
    EXPECT_EQ(vt::run_cmd(gen + " check " + shell_quote(dir.path), &log), 0) << log;
    for (const char* f : files) {
        const std::string original = vt::read_file(dir.file(f));
        // an option's entry edited by hand, inside the block
        std::string edited = original;
        const size_t at = edited.find("BEGIN GENERATED");
        ASSERT_NE(at, std::string::npos) << f;
        const size_t line = edited.find('\n', at) + 1;
        edited.insert(line, "--frobnicate\n");
        vt::write_file(dir.file(f), edited);
        EXPECT_NE(vt::run_cmd(gen + " check " + shell_quote(dir.path), &log), 0) << f;
        EXPECT_NE(log.find(f), std::string::npos) << log;
        EXPECT_NE(log.find("out of date"), std::string::npos) << log;
        EXPECT_EQ(vt::run_cmd(gen + " write " + shell_quote(dir.path), &log), 0) << log;
        EXPECT_EQ(vt::read_file(dir.file(f)), original) << f;
        EXPECT_EQ(vt::run_cmd(gen + " check " + shell_quote(dir.path), &log), 0) << log;
    }
}

// Real-world files through the tool's default, compressed path: each corpus
// file stamped with the sample letterhead, read from standard input.
TEST(Cli, CorpusThroughStandardInput)
{
    std::vector<std::string> files = vt::corpus_files();
    if (files.empty())
        GTEST_SKIP() << "no corpus";
    if (!vt::have_tool("qpdf"))
        GTEST_SKIP() << "qpdf is missing";
    vt::temp_dir dir;
    const std::string letterhead = std::string(VELLIX_SOURCE_DIR) + "/samples/letterhead.pdf";
    std::string out = dir.file("out.pdf");
    int written = 0;
    for (size_t i = 0; i < files.size(); i += 8) {  // every eighth file keeps the test short
        std::remove(out.c_str());
        run_result r = run_vellix(dir, {"-q", "--underlay", "stamp", "-", letterhead, out},
                                  with_in("<" + shell_quote(files[i])));
        // some corpus files are meant to fail (encrypted, broken); never a crash
        ASSERT_TRUE(r.status == 0 || r.status == 1) << files[i] << r.err;
        if (r.status != 0) {
            EXPECT_EQ(lines_of(r.err).size(), 1u) << files[i] << r.err;
            continue;
        }
        ++written;
        std::string log, in_log;
        // an input that qpdf finds damaged may pass its damage on in the
        // resources copied as written (a recovered page tree's pages)
        EXPECT_TRUE(qpdf_check(out, &log) || !qpdf_check(files[i], &in_log)) << files[i] << log;
        // as many pages as qpdf finds in the input, where it finds any
        int64_t in_pages = qpdf_npages(files[i]);
        if (in_pages > 0) {
            EXPECT_EQ(qpdf_npages(out), in_pages) << files[i];
        }
    }
    EXPECT_GT(written, 0);
}

}  // namespace
