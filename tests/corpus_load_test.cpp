// Loads every PDF of the real-world corpus: each one loads, or fails with one
// of the reader's own messages; none crashes.  Page counts are printed and,
// when qpdf is installed, compared with `qpdf --show-npages`.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "job/job.h"
#include "load_util.h"
#include "reader/attrs.h"
#include "reader/doc.h"
#include "reader/phases.h"
#include "reader/view.h"
#include "testutil.h"

using namespace vellix;

namespace {

// Every message the reader can leave after a failed load.  "%s" stands for
// the path as given, "%d" for an object number.  The test ReaderMessagesAreAll
// checks this list against the reader's sources.
const char* const reader_messages[] = {
    "NULL path argument",
    "cannot open %s",
    "empty input file: %s",
    "read error on %s",
    "no PDF objects found \xE2\x80\x94 not a PDF: %s",
    "encrypted PDFs are not supported: %s",
    "out of memory",
    "catalog (obj %d) has no /Pages reference",
    "page tree uses inline page dictionaries in /Kids \xE2\x80\x94 pages must be indirect objects",
    "could not resolve the page tree (obj %d is not a /Pages or /Page object, or tree is broken)",
    "document has no pages",
};

// True when msg is fmt with %s replaced by path and %d by a decimal integer.
bool message_matches(const std::string& msg, const char* fmt, const std::string& path)
{
    // m is the position in msg and f the one in fmt. They advance together, and m moves past only
    // what has matched, so it never exceeds msg.size() and the compare below stays in range.
    size_t m = 0;
    for (const char* f = fmt; *f; ++f) {
        if (f[0] == '%' && f[1] == 's') {
            // The path is compared as literal text, so a message naming another path, or one cut
            // off inside the path, does not match.
            if (msg.compare(m, path.size(), path) != 0)
                return false;
            m += path.size();
            ++f;
        } else if (f[0] == '%' && f[1] == 'd') {
            // b marks where the number starts. An optional minus and then digits are taken; no
            // characters at all, or a minus alone, is no number. For "(obj 12)" m moves two
            // places, for "(obj )" it stays at b and the match fails.
            size_t b = m;
            if (m < msg.size() && msg[m] == '-')
                ++m;
            while (m < msg.size() && msg[m] >= '0' && msg[m] <= '9')
                ++m;
            if (m == b || (m == b + 1 && msg[b] == '-'))
                return false;
            ++f;
        } else {
            if (m >= msg.size() || msg[m] != *f)
                return false;
            ++m;
        }
    }
    // Text left over in msg is a mismatch too: "cannot open /a/b.pdf!" uses up the format with one
    // character remaining.
    return m == msg.size();
}

// path must be the very string handed to the loader, not its base name, because the messages quote
// it as given.
bool is_reader_message(const std::string& msg, const std::string& path)
{
    for (const char* fmt : reader_messages)
        if (message_matches(msg, fmt, path))
            return true;
    return false;
}

// The format strings of every job_fail call in job_fail_load, which turns
// each failure of a load into its message, adjacent literals joined, escapes
// decoded, integer conversions as "%d".
std::set<std::string> reader_source_formats()
{
    std::set<std::string> out;
    {
        std::string src = vt::read_file(std::string(VELLIX_SOURCE_DIR) + "/src/job/job.cpp");
        size_t from = src.find("void job_fail_load(");
        // ASSERT_NE cannot be used in a function that returns a value, so the check is followed by
        // an explicit return. The empty set then fails the comparison in the caller as well.
        EXPECT_NE(from, std::string::npos);
        if (from == std::string::npos)
            return out;
        // The function's text ends at the first closing brace that stands alone in the first
        // column. This relies on the source's layout: inner braces must be indented.
        src = src.substr(from, src.find("\n}\n", from) - from);
        // a failure for want of memory has the C functions' fixed text
        if (src.find("job_fail_memory(r, ") != std::string::npos)
            out.insert("out of memory");
        // The search also hits longer names such as job_fail_load and job_fail_memory. The two
        // compares below include the opening parenthesis and first argument, so those hits fall to
        // the continue.
        for (size_t at = src.find("job_fail"); at != std::string::npos;
             at = src.find("job_fail", at + 1)) {
            // past the kind and the errno arguments
            size_t i;
            // i lands just after the comma before the format: one argument is skipped for
            // job_fail, two for job_fail_as. Commas are counted as plain text, so a skipped
            // argument must not contain one itself.
            if (src.compare(at, 12, "job_fail(r, ") == 0)
                i = src.find(',', at + 12) + 1;
            else if (src.compare(at, 15, "job_fail_as(r, ") == 0)
                i = src.find(',', src.find(',', at + 15) + 1) + 1;
            else
                continue;
            std::string fmt;
            // Each round takes one string literal. After its closing quote only white space may
            // come before the next one; a comma or parenthesis ends the format.
            for (;;) {
                while (i < src.size() && std::isspace(static_cast<unsigned char>(src[i])))
                    ++i;
                if (i >= src.size() || src[i] != '"')
                    break;
                for (++i; i < src.size() && src[i] != '"'; ++i) {
                    if (src[i] != '\\') {
                        fmt += src[i];
                    } else if (src[i + 1] == 'x') {
                        // Exactly two hex digits are read: \xE2 becomes the single byte 0xE2.
                        // Adding 3 leaves i on the second digit, and the loop's own step moves
                        // past it.
                        fmt += static_cast<char>(std::stoi(src.substr(i + 2, 2), nullptr, 16));
                        i += 3;
                    } else {
                        fmt += src[++i];
                    }
                }
                ++i;
            }
            // The replacement "%d" contains neither pattern, so each search comes to an end.
            for (const char* conv : {"%lld", "%ld"})
                for (size_t c = fmt.find(conv); c != std::string::npos; c = fmt.find(conv))
                    fmt.replace(c, std::strlen(conv), "%d");
            // A call whose format is not a string literal leaves fmt empty and adds nothing.
            if (!fmt.empty())
                out.insert(fmt);
        }
    }
    return out;
}

// Files where the reader's count differs from qpdf's by one of its rules.
const std::map<std::string, const char*> known_differences = {
    {"qpdf-deep-pages.pdf", "the page tree is a cycle (object 110 lists itself) and its page is "
                            "not in it; a /Pages node reached twice fails the walk"},
    {"qpdf-direct-pages.pdf", "/Kids holds page dictionaries, not references"},
    {"qpdf-page-api-2.pdf", "a page listed twice in /Kids is two pages"},
    {"qpdf-pages-is-page.pdf", "the catalog's /Pages names a page: that page is the document"},
    {"dmg-no-endstream-cairo.pdf", "a /Length is trusted only when \"endstream\" follows it; the "
                                   "search runs to the next stream's endstream and everything "
                                   "in between, the page included, lies in stream data"},
    {"pdfjs-issue15590.pdf", "the catalog's /Pages names a JavaScript action"},
    {"pdfjs-brotli-prototype-filea.pdf", "the page tree lies in a Brotli object stream"},
    {"qpdf-issue-1503.pdf", "a stream without endstream runs to the end of the file and takes "
                            "the page tree with it"},
};

std::string base_name(const std::string& path)
{
    size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

}  // namespace

TEST(CorpusLoad, MessageMatcher)
{
    EXPECT_TRUE(message_matches("cannot open /a/b.pdf", "cannot open %s", "/a/b.pdf"));
    EXPECT_FALSE(message_matches("cannot open /a/c.pdf", "cannot open %s", "/a/b.pdf"));
    EXPECT_FALSE(message_matches("cannot open /a/b.pdf!", "cannot open %s", "/a/b.pdf"));
    EXPECT_TRUE(message_matches("catalog (obj 12) has no /Pages reference",
                                "catalog (obj %d) has no /Pages reference", ""));
    EXPECT_FALSE(message_matches("catalog (obj ) has no /Pages reference",
                                 "catalog (obj %d) has no /Pages reference", ""));
    // A message from outside the list must be refused, or the corpus test would accept any
    // failure.
    EXPECT_FALSE(is_reader_message("page composition is not available", "x"));
}

TEST(CorpusLoad, ReaderMessagesAreAll)
{
    // Comparing whole sets catches both directions: a message in the sources that the list lacks,
    // and a listed one that the sources no longer have.
    std::set<std::string> listed(std::begin(reader_messages), std::end(reader_messages));
    EXPECT_EQ(reader_source_formats(), listed);
}

TEST(CorpusLoad, EveryFileLoadsOrFailsWithAReaderMessage)
{
    std::vector<std::string> files = vt::corpus_files();
    if (files.empty())
        GTEST_SKIP() << "no corpus at " << VELLIX_CORPUS_DIR;

    // qpdf's page counts: exit status 0 reads cleanly, 3 with warnings
    std::map<std::string, long> qpdf_pages, qpdf_warned;
    if (vt::have_tool("qpdf")) {
        std::string out;
        // Running inside the corpus directory makes qpdf's lines carry bare file names, the same
        // keys base_name gives. Four processes run at once, so lines come in any order, which the
        // maps do not mind. A line reads like "0 12 a.pdf": exit status, pages, name.
        vt::run_cmd("cd '" + vt::corpus_dir() +
                        "' && ls *.pdf | xargs -P4 -I{} sh -c "
                        "'n=$(qpdf --show-npages \"{}\" 2>/dev/null); echo \"$? $n {}\"'",
                    &out);
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            int rc = -1;
            long n = -1;
            char name[512];
            // The last field takes the rest of the line, so names with spaces survive; 511
            // characters leave room for the terminator. A line without a page count does not yield
            // three fields and is dropped.
            if (std::sscanf(line.c_str(), "%d %ld %511[^\n]", &rc, &n, name) != 3)
                continue;
            if (rc == 0)
                qpdf_pages[name] = n;
            else if (rc == 3)
                qpdf_warned[name] = n;
        }
    }

    int loaded = 0;
    std::map<std::string, int> failures;  // message -> files
    std::vector<std::string> disagree, disagree_warned;
    for (const std::string& path : files) {
        std::string name = base_name(path);
        doc d{};
        int rc = vt::load_doc(path.c_str(), &d);
        if (rc == 0) {
            ++loaded;
            EXPECT_GT(d.pages.count, 0) << name;
            std::printf("  %-48s %d pages\n", name.c_str(), d.pages.count);
            // A file is in at most one of the two maps, since its exit status chose one, so it is
            // compared at most once.
            for (auto* m : {&qpdf_pages, &qpdf_warned}) {
                auto q = m->find(name);
                if (q != m->end() && q->second != d.pages.count)
                    (m == &qpdf_pages ? disagree : disagree_warned)
                        .push_back(name + ": reader " + std::to_string(d.pages.count) +
                                   ", qpdf " + std::to_string(q->second));
            }
            doc_free(&d);
        } else {
            std::string msg = g_err;
            EXPECT_TRUE(is_reader_message(msg, path)) << name << ": " << msg;
            // doc_free is not called on this branch, so a failed load must itself have left these
            // pointers null.
            EXPECT_EQ(d.data, nullptr) << name;
            EXPECT_EQ(d.objs.items, nullptr) << name;
            // In the listed messages the path comes last, so cutting there loses nothing, and
            // files failing alike share one key in failures.
            size_t at = msg.find(path);
            std::string shown = at == std::string::npos ? msg : msg.substr(0, at) + "<path>";
            std::printf("  %-48s fails: %s\n", name.c_str(), shown.c_str());
            ++failures[shown];
            for (auto* m : {&qpdf_pages, &qpdf_warned}) {
                auto q = m->find(name);
                if (q != m->end())
                    (m == &qpdf_pages ? disagree : disagree_warned)
                        .push_back(name + ": reader fails, qpdf " + std::to_string(q->second) +
                                   (msg.compare(0, 9, "encrypted") == 0 ? " -- encrypted" : ""));
            }
        }
    }
    std::printf("loaded %d of %zu files\n", loaded, files.size());
    for (const auto& f : failures)
        std::printf("  %3d x %s\n", f.second, f.first.c_str());
    // Differences are only printed, never failed on. An entry starts with the file name and a
    // colon, so the text before the colon finds the known reason, if there is one.
    auto print_list = [](const char* title, size_t of, const std::vector<std::string>& v) {
        std::printf("page counts differing from qpdf (%zu files %s):\n", of, title);
        for (const auto& s : v) {
            auto k = known_differences.find(s.substr(0, s.find(':')));
            std::printf("  %s%s%s\n", s.c_str(), k == known_differences.end() ? "" : " -- ",
                        k == known_differences.end() ? "" : k->second);
        }
    };
    // Without qpdf both maps are empty and neither list is printed.
    if (!qpdf_pages.empty()) {
        print_list("qpdf reads cleanly", qpdf_pages.size(), disagree);
        print_list("qpdf reads with warnings", qpdf_warned.size(), disagree_warned);
    }
}
