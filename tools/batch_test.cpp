// `vellix batch`: the manifest parser on its own (good and bad lines, the
// files of the jobs checked against each other), then the tool run as a
// user runs it: failing jobs among good ones, the report, --resume, the
// progress line on a terminal only, a manifest from standard input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "jsonread.h"
#include "manifest.h"
#include "reader/doc.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

// ---- the parser ----

// A manifest's text in a block from the C heap, as manifest_parse takes it.
char* heap_text(const std::string& s)
{
    // The request is one byte longer than the text, so an empty text still asks for a nonzero
    // size; malloc(0) may return null. That last byte is left unwritten, so the block has no
    // terminator and its length has to go to the parser beside it.
    auto* p = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(p, s.data(), s.size());
    return p;
}

// Ties one parse to a scope: the constructor parses, the destructor frees the manifest, after a
// failed parse as well, so the test bodies can return early through ASSERT. Keep a parsed where it
// was built: a copy would hand the same manifest to manifest_free a second time. Rows and their
// strings are to be read while the object lives.
struct parsed {
    // Both structs start zeroed by their braces, so the manifest holds defined values before the
    // parser touches it, whatever the parser then leaves alone.
    vellix::manifest m{};
    vellix::manifest_error err{};
    int rc = 0;
    parsed(const std::string& text, const char* base = "")
    {
        // The text's block is passed straight in and freed nowhere in these tests, so ownership
        // goes with the call. The length comes from the string's size, which is what lets a test
        // put a NUL byte in the middle of a manifest.
        rc = vellix::manifest_parse(heap_text(text), static_cast<int64_t>(text.size()), base, &m,
                                    &err);
    }
    // Runs whatever rc is, so manifest_free must accept a manifest whose parse was refused; every
    // case of BadManifests goes through here that way.
    ~parsed() { vellix::manifest_free(&m); }
};

// What a row should hold, as text: "L3 stamp doc=1 inc=0 over 1 pages=- fg=- rep=0 fit=1 z=1
// strict=0 bg|fg|out".
std::string describe(const vellix::batch_row& r)
{
    // One string per row lets a single comparison cover the fields, and a mismatch prints the
    // whole row. A null page list becomes "-" because adding a null pointer to a std::string is
    // undefined; it also tells "no list given" from a list.
    const vellix::job_desc& d = r.desc;
    char op[32];
    // %g drops trailing zeros and keeps six significant digits, so the rounding of a float does
    // not show: the manifest's 5e-1 comes out as 0.5, and the default as 1 rather than 1.000000.
    std::snprintf(op, sizeof op, "%g", static_cast<double>(d.opacity));
    return "L" + std::to_string(r.line) + (d.stamp ? " stamp" : " merge") +
           " doc=" + std::to_string(d.document) + " inc=" + std::to_string(d.incremental) +
           (d.mode ? " under " : " over ") + op + " pages=" + (d.pages ? d.pages : "-") +
           " fg=" + (d.fg_pages ? d.fg_pages : "-") + " rep=" + std::to_string(d.repeat) +
           " fit=" + std::to_string(d.fit) + " z=" + std::to_string(d.compress) +
           " strict=" + std::to_string(d.strict) + " " + d.bg.path + "|" + d.fg.path + "|" +
           d.out_path;
}

// Each case gives a manifest, the base folder for its relative names and the rows it must yield.
// The line number at the start of a row is that of the manifest's physical line, so it also checks
// that skipped lines are counted.
TEST(Manifest, GoodManifests)
{
    struct good_case {
        const char* label;
        std::string text;
        const char* base;
        std::vector<std::string> want;  // describe() of each row
    };
    // the defaults as a row holds them: document mode, shrunk to fit, compressed
    const std::string dflt = " doc=1 inc=0 over 1 pages=- fg=- rep=0 fit=1 z=1 strict=0 ";
    const good_case cases[] = {
        {"the four columns", "job,bg,fg,out\nstamp,a.pdf,b.pdf,c.pdf\n", "",
         {"L2 stamp" + dflt + "a.pdf|b.pdf|c.pdf"}},
        {"no final line feed", "job,bg,fg,out\nmerge,a.pdf,b.pdf,c.pdf", "",
         {"L2 merge" + dflt + "a.pdf|b.pdf|c.pdf"}},
        {"columns in any order", "out,fg,job,bg\nc.pdf,b.pdf,merge,a.pdf\n", "",
         {"L2 merge" + dflt + "a.pdf|b.pdf|c.pdf"}},
        {"every option",
         "job,bg,fg,out,document,incremental,underlay,opacity,pages,fg_pages,repeat,fit,compress,"
         "strict\n"
         "merge,a.pdf,b.pdf,c.pdf,0,0,1,0.25,1-3,z-1,yes,none,no,TRUE\n"
         "stamp,a.pdf,b.pdf,d.pdf,yes,1,false,5e-1,\"2,4\",3,0,both,1,0\n",
         "",
         {"L2 merge doc=0 inc=0 under 0.25 pages=1-3 fg=z-1 rep=1 fit=0 z=0 strict=1 "
          "a.pdf|b.pdf|c.pdf",
          "L3 stamp doc=1 inc=1 over 0.5 pages=2,4 fg=3 rep=0 fit=2 z=1 strict=0 "
          "a.pdf|b.pdf|d.pdf"}},
        {"empty fields give the defaults",
         "job,bg,fg,out,document,incremental,underlay,opacity,pages,fg_pages,repeat,fit,compress,"
         "strict\n"
         "stamp,a.pdf,b.pdf,c.pdf,,,,,,,,,,\n",
         "", {"L2 stamp" + dflt + "a.pdf|b.pdf|c.pdf"}},
        {"tabs: commas are part of the names",
         "job\tbg\tfg\tout\nstamp\ta,1.pdf\tb.pdf\tc.pdf\n", "",
         {"L2 stamp" + dflt + "a,1.pdf|b.pdf|c.pdf"}},
        {"tabs with quoting",
         "job\tbg\tfg\tout\nstamp\t\"a\tb.pdf\"\t\"say \"\"hi\"\".pdf\"\tc.pdf\n", "",
         {"L2 stamp" + dflt + "a\tb.pdf|say \"hi\".pdf|c.pdf"}},
        {"quoted commas and quotes", "job,bg,fg,out\nstamp,\"a, b.pdf\",\"\"\"q\"\".pdf\",c.pdf\n",
         "", {"L2 stamp" + dflt + "a, b.pdf|\"q\".pdf|c.pdf"}},
        {"blanks around fields dropped, kept inside quotes",
         "job, bg , fg,out\n stamp , a.pdf ,\" b.pdf \", c d.pdf \n", "",
         {"L2 stamp" + dflt + "a.pdf| b.pdf |c d.pdf"}},
        {"CR LF, blank lines, comments, a byte order mark",
         "\xEF\xBB\xBF# the day's letters\r\n\r\njob,bg,fg,out\r\n# none yet\r\n  \r\n"
         "stamp,a.pdf,b.pdf,c.pdf\r\n",
         "", {"L6 stamp" + dflt + "a.pdf|b.pdf|c.pdf"}},
        {"relative paths joined, absolute ones kept",
         "job,bg,fg,out\nstamp,in/a.pdf,/abs/b.pdf,out/c.pdf\n", "/data/jobs",
         {"L2 stamp" + dflt + "/data/jobs/in/a.pdf|/abs/b.pdf|/data/jobs/out/c.pdf"}},
        {"a base with its slash", "job,bg,fg,out\nstamp,a.pdf,b.pdf,c.pdf\n", "d/",
         {"L2 stamp" + dflt + "d/a.pdf|d/b.pdf|d/c.pdf"}},
        {"repeat off on a stamp", "job,bg,fg,out,repeat\nstamp,a.pdf,b.pdf,c.pdf,no\n", "",
         {"L2 stamp" + dflt + "a.pdf|b.pdf|c.pdf"}},
        {"opacity 0 and 1", "job,bg,fg,out,opacity\nstamp,a,b,c,0\nstamp,a,b,d,1\n", "",
         {"L2 stamp doc=1 inc=0 over 0 pages=- fg=- rep=0 fit=1 z=1 strict=0 a|b|c",
          "L3 stamp" + dflt + "a|b|d"}},
        {"a header alone: no jobs", "job,bg,fg,out\n", "", {}},
    };
    for (const auto& c : cases) {
        parsed p(c.text, c.base);
        // These two checks are ASSERTs because the loop below indexes rows: after a failed parse
        // or with a wrong count it would read rows that are not there.
        ASSERT_EQ(p.rc, 0) << c.label << ": " << p.err.text;
        ASSERT_EQ(p.m.n_rows, static_cast<int64_t>(c.want.size())) << c.label;
        for (size_t i = 0; i < c.want.size(); ++i)
            EXPECT_EQ(describe(p.m.rows[i]), c.want[i]) << c.label;
    }
}

// Document mode, and the annotations, links, outline and information, are
// kept unless a column says 0, as on the command line; the outline and the
// information can be left out of a new document only.
TEST(Manifest, WhatIsKept)
{
    // The rows are chosen so that outline and info are 0 only where document is 0 or false, since
    // document mode refuses that. Annotations and links carry no such limit: the last row turns
    // both off with document=1. Each spelling used, 0, 1, no, yes, true and false, must end as a
    // plain 0 or 1.
    const std::string text = "job,bg,fg,out,document,annotations,links,outline,info\n"
                             "stamp,a,b,c,,,,,\n"
                             "stamp,a,b,d,0,0,1,no,yes\n"
                             "merge,a,b,e,false,1,false,true,0\n"
                             "merge,a,b,f,1,0,0,1,yes\n";
    // One line per row, in the order document, annotations, links, outline, info, the same as the
    // header above and the array got below. The second row's 0,0,1,no,yes thus becomes 0, 0, 1, 0,
    // 1; the first row's empty fields all give 1.
    const int32_t want[4][5] = {
        {1, 1, 1, 1, 1}, {0, 0, 1, 0, 1}, {0, 1, 0, 1, 0}, {1, 0, 0, 1, 1}};
    parsed p(text);
    ASSERT_EQ(p.rc, 0) << p.err.text;
    ASSERT_EQ(p.m.n_rows, 4);
    for (int i = 0; i < 4; ++i) {
        const vellix::job_desc& d = p.m.rows[i].desc;
        const int32_t got[5] = {d.document, d.annotations, d.links, d.outline, d.info};
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(got[k], want[i][k]) << "row " << i << " column " << k;
    }
    // Here the optional columns are absent from the header altogether, a different path from a
    // column that is present with an empty field. Both must give the same defaults: five flags of
    // 1, which add up to 5, and no incremental update.
    parsed four("job,bg,fg,out\nstamp,a,b,c\n");
    ASSERT_EQ(four.rc, 0) << four.err.text;
    const vellix::job_desc& d = four.m.rows[0].desc;
    EXPECT_EQ(d.document + d.annotations + d.links + d.outline + d.info, 5);
    EXPECT_EQ(d.incremental, 0);
}

// The columns of the text and image stamps, after the others.
#define LAYER_COLUMNS                                                                       \
    "text, font, font_size, color, text_outline, align, first_number, image, position, "   \
    "offset, rotate, diagonal, scale, width, height, tile, blend"
// Every option column, in the table's order.
#define OPTION_COLUMNS                                                                      \
    "document, incremental, underlay, opacity, pages, fg_pages, repeat, fit, compress, "   \
    "recover_pages, encrypted, password, fg_password, decrypt, strict, annotations, "      \
    "links, outline, info, optional_content, "                                             \
    LAYER_COLUMNS

TEST(Manifest, BadManifests)
{
    // Left without its line feed on purpose, so a case can add columns to the header first, as in
    // head + ",fit\n...", or end it at once with "\n".
    const std::string head = "job,bg,fg,out";
    struct bad_case {
        std::string text;
        // The message is compared to its last character, so a change of wording in the parser, or
        // a new column in its table, has to be made here or in the column macros too.
        const char* want;  // the whole message
    };
    // The number in a message counts blank and comment lines: in the case of fit with 'big', the
    // header is 1, a good row 2, a blank 3, a comment 4, and the bad row 5. The NUL byte is built
    // with std::string(1, '\0') because a literal added to a string would end at it. A good row
    // with an 80-character name stands before one bad row to show that a long name alone is no
    // error, while a long bad value is cut in the message.
    const bad_case cases[] = {
        {"", "manifest: no header line (such as job,bg,fg,out)"},
        {"# only a comment\n\n", "manifest: no header line (such as job,bg,fg,out)"},
        {"job,bg,fg\nstamp,a,b\n", "manifest line 1: no column out (job, bg, fg and out are "
                                   "required)"},
        {"bg,fg,out\n", "manifest line 1: no column job (job, bg, fg and out are required)"},
        {"job,bg,fg,out,colour\n", "manifest line 1, column colour: unknown column (the columns "
                                   "are job, bg, fg, out, " OPTION_COLUMNS ")"},
        {"job,bg,fg,out,\n", "manifest line 1, column '': unknown column (the columns are job, "
                             "bg, fg, out, " OPTION_COLUMNS ")"},
        {"job,bg,fg,out,fg-pages\n", "manifest line 1, column fg-pages: unknown column (the "
                                     "columns are job, bg, fg, out, " OPTION_COLUMNS ")"},
        {"job,bg,fg,out,fit,fit\n", "manifest line 1, column fit: named twice"},
        {head + "\nstamp,a,b,c\nstamp,a,b\n", "manifest line 3: 3 fields; the header has 4"},
        {head + "\nstamp,a,b,c,d\n", "manifest line 2: 5 fields; the header has 4"},
        {head + "\nstamp\n", "manifest line 2: 1 field; the header has 4"},
        {head + "\npaint,a,b,c\n", "manifest line 2, column job: 'paint' is not merge or stamp"},
        {head + "\nStamp,a,b,c\n", "manifest line 2, column job: 'Stamp' is not merge or stamp"},
        {head + "\n,a,b,c\n", "manifest line 2, column job: '' is not merge or stamp"},
        {head + "\nstamp,,b,c\n", "manifest line 2, column bg: no file named"},
        {head + "\nstamp,a,\"\",c\n", "manifest line 2, column fg: no file named"},
        {head + "\nstamp,a,b, \n", "manifest line 2, column out: no file named"},
        {head + "\nstamp,-,b,c\n", "manifest line 2, column bg: '-' (standard input) cannot be "
                                   "used in a batch"},
        {head + "\nstamp,a,b,-\n", "manifest line 2, column out: '-' (standard output) cannot "
                                   "be used in a batch"},
        {head + ",fit\nstamp,a,b,c,none\n\n# x\nstamp,a,b,d,big\n",
         "manifest line 5, column fit: 'big' is not none, shrink or both"},
        {head + ",fit\nstamp,a,b,c,Shrink\n",
         "manifest line 2, column fit: 'Shrink' is not none, shrink or both"},
        {head + ",opacity\nstamp,a,b,c,1.5\n",
         "manifest line 2, column opacity: '1.5' is not a number from 0 to 1"},
        {head + ",opacity\nstamp,a,b,c,-0.1\n",
         "manifest line 2, column opacity: '-0.1' is not a number from 0 to 1"},
        {head + ",opacity\nstamp,a,b,c,nan\n",
         "manifest line 2, column opacity: 'nan' is not a number from 0 to 1"},
        {head + ",opacity\nstamp,a,b,c,0.5x\n",
         "manifest line 2, column opacity: '0.5x' is not a number from 0 to 1"},
        {head + ",opacity\nstamp,a,b,c,1e999\n",
         "manifest line 2, column opacity: '1e999' is not a number from 0 to 1"},
        {head + ",pages\nstamp,a,b,c,1-x\n",
         "manifest line 2, column pages: '1-x': the range's end is not a page number"},
        {head + ",fg_pages\nstamp,a,b,c,\"1,,2\"\n",
         "manifest line 2, column fg_pages: '1,,2': an empty item"},
        {head + ",text,font\nstamp,a,,c,x,\"a.ttf,,b.ttf\"\n",
         "manifest line 2, column font: an empty name"},
        {head + ",pages\nstamp,a,b,c,0\n",
         "manifest line 2, column pages: '0': pages are counted from 1"},
        {head + ",underlay\nstamp,a,b,c,maybe\n",
         "manifest line 2, column underlay: 'maybe' is not 1, 0, true, false, yes or no"},
        {head + ",strict\nstamp,a,b,c,2\n",
         "manifest line 2, column strict: '2' is not 1, 0, true, false, yes or no"},
        {head + ",compress\nstamp,a,b,c,on\n",
         "manifest line 2, column compress: 'on' is not 1, 0, true, false, yes or no"},
        {"job,bg,fg,out,annotations\nstamp,a,b,c,off\n",
         "manifest line 2, column annotations: 'off' is not 1, 0, true, false, yes or no"},
        {head + ",repeat\nmerge,a,b,c,1\nstamp,a,b,d,yes\n",
         "manifest line 3, column repeat: works with merge only; a stamp draws one foreground "
         "page on every page"},
        // what document mode and a new document refuse
        {head + ",document,incremental\nstamp,a,b,c,1,1\nstamp,a,b,d,0,1\n",
         "manifest line 3, column incremental: works in document mode only, not with a new "
         "document"},
        {head + ",outline\nstamp,a,b,c,0\n",
         "manifest line 2, column outline: can be turned off with a new document only; document "
         "mode keeps all that the background holds"},
        {head + ",info,document\nmerge,a,b,c,no,yes\n",
         "manifest line 2, column info: can be turned off with a new document only; document "
         "mode keeps all that the background holds"},
        {head + ",document\nstamp,a,b,c,new\n",
         "manifest line 2, column document: 'new' is not 1, 0, true, false, yes or no"},
        {head + "\nstamp,\"a,b,c\n", "manifest line 2: a quoted field has no closing quote"},
        {head + "\nstamp,\"a\"x,b,c\n", "manifest line 2: text after a quoted field's closing "
                                        "quote"},
        {"job,\"bg,fg,out\n", "manifest line 1: a quoted field has no closing quote"},
        {head + "\nstamp,a,b,c" + std::string(1, '\0') + "\n", "manifest line 2: holds a NUL "
                                                               "byte"},
        {head + "\nstamp," + std::string(80, 'x') + ",b,c\n" + "paint,a,b,c\n",
         "manifest line 3, column job: 'paint' is not merge or stamp"},
        {head + "\n" + std::string(70, 'j') + ",a,b,c\n",
         "manifest line 2, column job: 'jjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjj...'"
         " is not merge or stamp"},
        // a tab in the header makes tab the separator: the commas are text
        {"job\tbg\tfg\tout\nstamp,a,b,c\n", "manifest line 2: 1 field; the header has 4"},
    };
    for (const auto& c : cases) {
        parsed p(c.text);
        EXPECT_EQ(p.rc, -1) << c.text;
        EXPECT_STREQ(p.err.text, c.want) << c.text;
        EXPECT_EQ(p.m.n_rows, 0) << c.text;
    }
}

// Every cut of a manifest parses or fails cleanly: under the sanitizers no
// read passes the text's end, and a cut inside a quote is an error.
TEST(Manifest, EveryTruncation)
{
    // The text packs into two rows the places where a cut is awkward: doubled quotes, a tab inside
    // quotes, a CR before its LF, blanks round a name and empty fields at the end.
    const std::string text =
        "job\tbg\tfg\tout\tpages\topacity\n"
        "stamp\t\"a \"\"b\"\".pdf\"\tc.pdf\t\"d\te.pdf\"\t1-2\t0.5\r\n"
        "merge\t x.pdf \ty.pdf\tz.pdf\t\t\n";
    // The bound is inclusive, so the empty text and the whole one are tried as well. Whether a
    // given cut parses is left open, since one that falls just after a row is a valid shorter
    // manifest; what is fixed is that a failure brings a message.
    for (size_t n = 0; n <= text.size(); ++n) {
        parsed p(text.substr(0, n));
        if (p.rc != 0) {
            EXPECT_NE(p.err.text[0], '\0') << n;
        }
    }
    // The whole text shows that the cuts were taken from a valid manifest. The doubled quotes
    // become single ones, the quoted tab stays part of the name instead of splitting the field,
    // and the blanks round x.pdf, being outside quotes, are dropped.
    parsed whole(text);
    ASSERT_EQ(whole.rc, 0) << whole.err.text;
    ASSERT_EQ(whole.m.n_rows, 2);
    EXPECT_STREQ(whole.m.rows[0].bg_path, "a \"b\".pdf");
    EXPECT_STREQ(whole.m.rows[0].out_path, "d\te.pdf");
    EXPECT_STREQ(whole.m.rows[1].bg_path, "x.pdf");
}

TEST(Manifest, FilesCheckedAgainstEachOther)
{
    vt::temp_dir dir;
    fs::create_directory(dir.file("sub"));
    // Two kinds of link are needed: this one leads to a folder, so the same file has two paths
    // that differ in the middle; the next is itself the last part of a path. Its target is
    // relative, which the system resolves from the link's own folder, here to sub/target.pdf.
    fs::create_symlink(dir.file("sub"), dir.file("link"));
    fs::create_symlink("sub/target.pdf", dir.file("file-link.pdf"));  // dangling: not yet written
    const std::string head = "job,bg,fg,out\n";
    // Describes one set of rows and the outcome of checking them. The order of the rows matters:
    // the later of two clashing lines is the one reported, and it names the earlier.
    struct path_case {
        const char* label;
        std::string rows;
        const char* report;  // relative to the folder, or null
        const char* want;    // "" when the files agree
        const char* manifest = "jobs.csv";  // the manifest's file, relative to the folder
    };
    const path_case cases[] = {
        {"distinct outputs, shared inputs",
         "stamp,a.pdf,mark.pdf,out/1.pdf\nstamp,b.pdf,mark.pdf,out/2.pdf\n", "report.tsv", ""},
        {"the same input for bg and fg", "merge,a.pdf,a.pdf,o.pdf\n", nullptr, ""},
        {"two rows, one output", "stamp,a,m,o.pdf\nstamp,b,m,x.pdf\nstamp,c,m,o.pdf\n",
         nullptr, "manifest line 4, column out: line 2 writes this file too"},
        {"the same output through '..' and '.'",
         "stamp,a,m,sub/o.pdf\nstamp,b,m,./sub/../sub/o.pdf\n", nullptr,
         "manifest line 3, column out: line 2 writes this file too"},
        {"the same output through a symbolic link", "stamp,a,m,sub/o.pdf\nstamp,b,m,link/o.pdf\n",
         nullptr, "manifest line 3, column out: line 2 writes this file too"},
        {"the same output through a link to a file", "stamp,a,m,file-link.pdf\nstamp,b,m,"
         "sub/target.pdf\n", nullptr, "manifest line 3, column out: line 2 writes this file too"},
        {"an input that is a link to an output", "stamp,a,m,sub/target.pdf\nstamp,"
         "file-link.pdf,m,o.pdf\n", nullptr,
         "manifest line 3, column bg: line 2 writes this file, and jobs run in any order"},
        {"an output that a later row reads", "stamp,a,m,o.pdf\nstamp,o.pdf,m,p.pdf\n", nullptr,
         "manifest line 3, column bg: line 2 writes this file, and jobs run in any order"},
        {"an output that an earlier row reads", "stamp,a,o.pdf,p.pdf\nstamp,b,m,o.pdf\n",
         nullptr,
         "manifest line 3, column out: line 2 reads this file (column fg), and jobs run in any "
         "order"},
        {"a row that writes its own input", "stamp,a,m,x\nstamp,letter.pdf,m,./letter.pdf\n",
         nullptr,
         "manifest line 3, column out: the same file as column bg: a job in a batch cannot "
         "write one of its inputs"},
        {"the earliest clash is the one named",
         "stamp,z,m,q.pdf\nstamp,a,m,b.pdf\nstamp,c,m,b.pdf\nstamp,y,m,q.pdf\n", nullptr,
         "manifest line 4, column out: line 3 writes this file too"},
        {"the report is an output", "stamp,a,m,o.pdf\nstamp,b,m,r.tsv\n", "r.tsv",
         "manifest line 3, column out: the report (--report) is this file"},
        {"the report is an input", "stamp,a,m,o.pdf\nstamp,r.tsv,m,p.pdf\n", "./r.tsv",
         "manifest line 3, column bg: the report (--report) is this file"},
        // the manifest is read before any job runs: it may be read, never written
        {"the report is the manifest", "stamp,a,m,o.pdf\n", "sub/../jobs.csv",
         "manifest: the report (--report) is the manifest itself"},
        {"an output is the manifest", "stamp,a,m,o.pdf\nstamp,b,m,./jobs.csv\n", nullptr,
         "manifest line 3, column out: the manifest is this file"},
        {"an output is the manifest through a link", "stamp,a,m,link/m.tsv\n", nullptr,
         "manifest line 2, column out: the manifest is this file", "sub/m.tsv"},
        {"an input is the manifest", "stamp,jobs.csv,m,o.pdf\n", "r.tsv", ""},
    };
    for (const auto& c : cases) {
        // The temporary folder is the base, so the parser joins it to the relative names. The
        // report and the manifest get the same folder below, and the paths can then be compared
        // with each other.
        parsed p(head + c.rows, dir.path.c_str());
        ASSERT_EQ(p.rc, 0) << c.label << ": " << p.err.text;
        const std::string report = c.report ? dir.file(c.report) : "";
        vellix::manifest_error err;
        const std::string manifest = dir.file(c.manifest);
        // A null report means that none was asked for, which differs from an empty name. This step
        // is separate from the parse, which has no knowledge of the report or of the manifest's
        // own path; the parse must have succeeded first.
        int rc = vellix::manifest_check_paths(&p.m, c.report ? report.c_str() : nullptr,
                                              manifest.c_str(), &err);
        // An empty want stands for success: the result must then be 0 and the message empty,
        // otherwise -1 and the exact text.
        EXPECT_EQ(rc, *c.want ? -1 : 0) << c.label;
        EXPECT_STREQ(err.text, c.want) << c.label;
    }
}

// ---- the tool ----

std::string shell_quote(const std::string& s)
{
    // Inside single quotes the shell takes each character as it is, except the quote itself. That
    // one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An
    // empty string gives '', still one argument.
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// What a run left behind. The two streams are kept apart because several tests compare the whole
// of stderr while stdout must stay empty.
struct run_result {
    int status;       // exit status
    std::string out;  // stdout
    std::string err;  // stderr
};

// Runs `vellix ARGS` in folder dir with stdin from `in` (a redirection or
// pipe text put before it, "" for </dev/null); stdout and stderr are files.
run_result run_tool(const vt::temp_dir& dir, const std::string& args,
                    const std::string& in = "</dev/null", const std::string& wd = "")
{
    // The capture files lie in dir even when the tool runs in another folder wd, so they are named
    // by dir's path in the command, after its cd.
    const std::string out = dir.file(".stdout"), err = dir.file(".stderr");
    // The pieces args and in are put into the command unquoted, so the shell splits the arguments
    // and obeys redirections in them; a caller must quote names with blanks itself. The braces
    // keep the echo of $? behind a successful cd, and the status goes to a file because it is the
    // tool's status that is wanted, not that of the shell.
    std::string cmd = "cd " + shell_quote(wd.empty() ? dir.path : wd) + " && { " +
                      shell_quote(VELLIX_CLI) + " " + args + " " + in + " >" + shell_quote(out) +
                      " 2>" + shell_quote(err) + "; echo $? >" + shell_quote(dir.file(".rc")) +
                      "; }";
    vt::run_cmd(cmd);
    run_result r;
    const std::string rc = vt::read_file(dir.file(".rc"));
    // An empty status file would make stoi throw and end the test with an exception, so it is
    // turned into -1, which is no exit status a process can have. The line feed that echo adds is
    // ignored by stoi.
    r.status = rc.empty() ? -1 : std::stoi(rc);
    r.out = vt::read_file(out);
    r.err = vt::read_file(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

using vt::lines_of;

// A document of n pages, each with a small content stream of its own; count
// is the page tree's /Count (-1: n), another count giving a warning.
std::string pages_pdf(int n, int count = -1)
{
    // Object 1 is the catalog and object 2 the page tree, left empty until the list of kids is
    // known. The order in this vector gives the object numbers, so nothing may be inserted before
    // the pages without changing the arithmetic below.
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int i = 0; i < n; ++i) {
        // Each page takes two numbers, itself and then its content stream: with n = 2 the pages
        // are objects 3 and 5 and their contents 4 and 6. The two push_back calls must stay in
        // that order.
        int page = 3 + 2 * i;
        kids += std::to_string(page) + " 0 R ";
        objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                       std::to_string(page + 1) + " 0 R /Resources << >> >>");
        // The rectangle's x is 10 for the first page, 20 for the second and so on, so that pages
        // differ in content and a wrong page in an output changes its bytes.
        objs.push_back(vt::stream_obj("", "0 0 1 rg " + std::to_string(10 * (i + 1)) +
                                              " 10 50 50 re f\n"));
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " +
              std::to_string(count < 0 ? n : count) + " >>";
    return vt::make_pdf(objs);
}

// The page count of an output, as the library's own reader finds it (the
// compressed outputs keep their page objects in object streams); -1 when it
// cannot read it.
int64_t pdf_pages(const std::string& pdf)
{
    // The document is loaded as a view of the string's bytes, so the string has to outlive it;
    // here it does, as d is freed before the function returns. The count is taken out before
    // doc_free, after which d must not be read.
    vellix::doc d{};
    vellix::load_status st{};
    if (vellix::doc_load_view(reinterpret_cast<const uint8_t*>(pdf.data()),
                              static_cast<int64_t>(pdf.size()), &d, &st) != 0)
        return -1;
    const int64_t n = d.pages.count;
    vellix::doc_free(&d);
    return n;
}

// The folder with the inputs most tests use: bg1.pdf (1 page), bg3.pdf (3
// pages), fg2.pdf (2 pages), warn.pdf (2 pages, a page tree that says 5).
void write_inputs(const vt::temp_dir& dir)
{
    // The folder out is made here too, so a test that calls this gets a place for its outputs and
    // can later list it to see exactly what a batch wrote. A test that calls this must not create
    // out again before removing it.
    vt::write_file(dir.file("bg1.pdf"), pages_pdf(1));
    vt::write_file(dir.file("bg3.pdf"), pages_pdf(3));
    vt::write_file(dir.file("fg2.pdf"), pages_pdf(2));
    vt::write_file(dir.file("warn.pdf"), pages_pdf(2, 5));
    fs::create_directory(dir.file("out"));
}

// A report's lines, split into their fields.
std::vector<std::vector<std::string>> report_rows(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : lines_of(text)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(line.substr(start, tab - start));
        f.push_back(line.substr(start));
        rows.push_back(f);
    }
    return rows;
}

// Failing jobs among good ones: the others are written, each as the
// single-job command writes it; the failures and warnings are on stderr
// with their lines, the report has one line per job in manifest order.
TEST(Batch, FailuresInTheMiddle)
{
    vt::temp_dir dir;
    write_inputs(dir);
    fs::create_directory(dir.file("locked"));
    // A plain file where a folder is needed makes the creation of file.txt/x fail with "Not a
    // directory". Unlike a folder without write permission, this fails for root as well.
    vt::write_file(dir.file("file.txt"), "not a folder");
    const std::string manifest =
        "job,bg,fg,out,pages,opacity\n"
        "stamp,bg3.pdf,fg2.pdf,out/1.pdf,,\n"
        "merge,missing.pdf,fg2.pdf,out/2.pdf,,\n"           // no such input
        "merge,bg3.pdf,fg2.pdf,file.txt/x/3.pdf,,\n"        // its folder cannot be made
        "# a comment line\n"
        "merge,bg3.pdf,fg2.pdf,out/5.pdf,1-9,\n"            // a page past the last
        "merge,bg3.pdf,warn.pdf,out/6.pdf,,0.5\n"           // written, with a warning
        "stamp,bg1.pdf,fg2.pdf,out/7.pdf,,\n"
        "stamp,bg3.pdf,fg2.pdf,out,,\n";                    // the output is a folder
    vt::write_file(dir.file("jobs.csv"), manifest);
    // One thread runs the jobs in turn, three share them out, and 16 are more than the seven jobs,
    // so some find nothing to do. The folder out is made anew each round; otherwise outputs from
    // the round before could hide a job that wrote nothing.
    for (const char* threads : {"1", "3", "16"}) {
        fs::remove_all(dir.file("out"));
        fs::create_directory(dir.file("out"));
        run_result r = run_tool(dir, std::string("batch jobs.csv --report report.tsv -j ") +
                                         threads);
        EXPECT_EQ(r.status, 1) << threads << r.err;
        EXPECT_EQ(r.out, "");
        // each failure once, with its line and the system's reason; the order of the
        // lines depends on the threads
        const std::vector<std::string> want_err = {
            "vellix: line 3: cannot open missing.pdf: No such file or directory",
            "vellix: line 4: cannot make folder file.txt/x: Not a directory",
            "vellix: line 6: pages: '1-9': the background has 3 pages; page 9 does not exist",
            "vellix: warning: line 7: warn.pdf: the page tree counts 5 pages, but 2 were found",
            "vellix: line 9: cannot open out for writing: Is a directory",
        };
        std::vector<std::string> got = lines_of(r.err);
        ASSERT_FALSE(got.empty());
        // The summary must be the last line whatever the threads do, so it is looked up from the
        // back. Its time varies from run to run, hence a pattern that fixes only the form, with
        // one decimal.
        EXPECT_TRUE(std::regex_match(got.back(),
                                     std::regex("vellix: 3 of 7 jobs written, 4 failed, "
                                                "[0-9]+\\.[0-9] s")))
            << got.back();
        for (const auto& w : want_err)
            EXPECT_EQ(std::count(got.begin(), got.end(), w), 1) << threads << ": " << w << "\n"
                                                                << r.err;
        EXPECT_EQ(got.size(), 6u) << r.err;  // the five above and the summary
        EXPECT_EQ(r.err.find('\r'), std::string::npos);  // no progress without a terminal

        auto rows = report_rows(vt::read_file(dir.file("report.tsv")));
        // One header line and seven jobs. The report is compared by position, unlike the error
        // output above: its order must be the manifest's even when job 9 ends before job 2.
        ASSERT_EQ(rows.size(), 8u);
        EXPECT_EQ(rows[0], (std::vector<std::string>{"line", "status", "message", "warnings"}));
        const std::vector<std::vector<std::string>> want = {
            {"2", "ok", "", ""},
            {"3", "failed", "cannot open missing.pdf: No such file or directory", ""},
            {"4", "failed", "cannot make folder file.txt/x: Not a directory", ""},
            {"6", "failed", "pages: '1-9': the background has 3 pages; page 9 does not exist",
             ""},
            {"7", "ok", "", "warn.pdf: the page tree counts 5 pages, but 2 were found"},
            {"8", "ok", "", ""},
        };
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(rows[i + 1], want[i]) << threads << " row " << i;
        EXPECT_EQ(rows[7], (std::vector<std::string>{
                               "9", "failed", "cannot open out for writing: Is a directory", ""}));

        // the outputs, byte for byte those of the single-job command
        struct single { const char* out; const char* args; int64_t pages; };
        // A pair of a batch output and the command that should give the same bytes. The merge of
        // bg3.pdf with warn.pdf has 3 pages, those of the background, although the foreground
        // holds only 2. The command has -q so that the warning does not matter here.
        const single singles[] = {{"out/1.pdf", "stamp bg3.pdf fg2.pdf", 3},
                                  {"out/6.pdf", "-q --opacity 0.5 merge bg3.pdf warn.pdf", 3},
                                  {"out/7.pdf", "stamp bg1.pdf fg2.pdf", 1}};
        for (const auto& s : singles) {
            // The file single.pdf is written beside out, not in it, so that the listing of out
            // further down still shows the batch's own files only. It is overwritten for each
            // entry.
            run_result one = run_tool(dir, std::string(s.args) + " single.pdf");
            ASSERT_EQ(one.status, 0) << one.err;
            const std::string got_pdf = vt::read_file(dir.file(s.out));
            EXPECT_EQ(got_pdf, vt::read_file(dir.file("single.pdf"))) << s.out;
            EXPECT_EQ(pdf_pages(got_pdf), s.pages) << s.out;
        }
        EXPECT_FALSE(vt::file_exists(dir.file("out/2.pdf")));
        EXPECT_FALSE(vt::file_exists(dir.file("out/5.pdf")));
        // nothing but the outputs and the report: no temporary file left
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.file("out")))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"1.pdf", "6.pdf", "7.pdf"}));
    }
    // -q drops the warning, not the failures
    run_result q = run_tool(dir, "batch -q jobs.csv");
    EXPECT_EQ(q.status, 1);
    EXPECT_EQ(q.err.find("warning"), std::string::npos) << q.err;
    // Four failures and the summary: -q takes away one line of the six seen above. The report is
    // not asked for in this run, so it plays no part in the count.
    EXPECT_EQ(lines_of(q.err).size(), 5u) << q.err;
}

// Each failure of a row says what failed, in the error output and in the
// report: a full disk with the system's reason, a strict job's content
// stream that does not decode, a page limit.
TEST(Batch, FailuresSayWhatFailed)
{
    vt::temp_dir dir;
    write_inputs(dir);
    // The stream claims Flate compression but holds plain text, so decoding must fail. Without
    // strict that is only a warning; the manifest below sets strict to 1 for this row, which turns
    // it into a failure.
    vt::write_file(dir.file("bad.pdf"),
                   vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                 "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 99 99] "
                                 "/Contents 4 0 R >>",
                                 vt::stream_obj("/Filter /FlateDecode", "not deflate data")}));
    // A million and one references to the same page object: one above the limit, yet the file
    // stays small, since the page itself is stored once. The limit applies to the pages of the
    // output, and a stamp has as many as its background.
    std::string kids;
    for (int i = 0; i < 1000001; ++i)
        kids += "3 0 R ";
    vt::write_file(dir.file("million.pdf"),
                   vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                 "<< /Type /Pages /Kids [" + kids + "] /Count 1000001 >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 99 99] >>"}));
    std::string manifest = "job,bg,fg,out,strict\n"
                           "stamp,bad.pdf,fg2.pdf,out/1.pdf,1\n"
                           "stamp,million.pdf,fg2.pdf,out/2.pdf,0\n";
    // On Linux /dev/full accepts an open and fails each write with "No space left on device",
    // which gives a full disk without filling one. Other systems may lack it, so the row and its
    // expected result are added together, both only when the device exists.
    const bool full = vt::file_exists("/dev/full");
    if (full)
        manifest += "stamp,bg1.pdf,fg2.pdf,/dev/full,0\n";
    vt::write_file(dir.file("jobs.csv"), manifest);
    run_result r = run_tool(dir, "batch -q jobs.csv --report report.tsv -j 1");
    EXPECT_EQ(r.status, 1) << r.err;
    // The first row's last field is filled although the run has -q: the option silences the
    // warning on stderr, while the report still carries it. A row can thus hold both the message
    // of its failure and its warnings.
    std::vector<std::vector<std::string>> want = {
        {"2", "failed",
         "strict: bad.pdf: content stream 4 of page 1 cannot be decoded: its compressed data is "
         "damaged",
         "bad.pdf: 1 content stream could not be decoded: the save and restore around its page "
         "take it for balanced"},
        {"3", "failed", "the output would have 1000001 pages: vellix writes at most 1000000", ""},
    };
    if (full)
        want.push_back({"4", "failed", "write error on /dev/full: No space left on device", ""});
    auto rows = report_rows(vt::read_file(dir.file("report.tsv")));
    ASSERT_EQ(rows.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(rows[i + 1], want[i]) << "row " << i;
        EXPECT_NE(r.err.find("vellix: line " + want[i][0] + ": " + want[i][2] + "\n"),
                  std::string::npos)
            << r.err;
    }
}

// The column document: a row without it is document mode (the background
// comes back as itself, its form field still in its /AcroForm), document=0
// a new document, incremental=1 the background's bytes and an update; each
// row's output is the single-job command's.
TEST(Batch, DocumentColumn)
{
    if (!vt::have_tool("qpdf"))
        GTEST_SKIP() << "qpdf is missing";
    vt::temp_dir dir;
    write_inputs(dir);
    // Object 5 is a form field and its widget in one. It hangs both in the first page's /Annots
    // and in the catalog's /AcroForm, so a run that keeps only pages and annotations can be told
    // from one that keeps the form.
    const std::string form = vt::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] >> >>",
         "<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Annots [5 0 R] "
         ">>",
         vt::stream_obj("", "0 0 1 rg 10 10 50 50 re f\n"),
         "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Jane Doe) "
         "/Rect [100 700 300 724] /P 3 0 R >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>"});
    vt::write_file(dir.file("form.pdf"), form);
    vt::write_file(dir.file("jobs.csv"), "job,bg,fg,out,document,incremental,pages\n"
                                         "stamp,form.pdf,fg2.pdf,out/doc.pdf,,,2\n"
                                         "stamp,form.pdf,fg2.pdf,out/new.pdf,0,,2\n"
                                         "merge,form.pdf,fg2.pdf,out/inc.pdf,1,1,\n");
    run_result r = run_tool(dir, "batch -j 2 jobs.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    struct row { const char* out; const char* args; int64_t pages; bool field; };
    // The column pages means different things in the two modes, and the page counts show it. With
    // pages = 2 document mode marks the second page and still keeps both, so 2; a new document
    // holds only the page that was picked, so 1, and has no /AcroForm.
    const row rows[] = {
        {"out/doc.pdf", "--pages 2 stamp form.pdf fg2.pdf", 2, true},
        {"out/new.pdf", "--new-document --pages 2 stamp form.pdf fg2.pdf", 1, false},
        {"out/inc.pdf", "--incremental merge form.pdf fg2.pdf", 2, true},
    };
    for (const row& w : rows) {
        run_result one = run_tool(dir, std::string(w.args) + " single.pdf");
        ASSERT_EQ(one.status, 0) << one.err;
        const std::string pdf = vt::read_file(dir.file(w.out));
        // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print both PDF files
        // in full on a mismatch; the name of the output is enough.
        EXPECT_TRUE(pdf == vt::read_file(dir.file("single.pdf"))) << w.out;
        EXPECT_EQ(pdf_pages(pdf), w.pages) << w.out;
        std::string json;
        ASSERT_EQ(vt::run_cmd("qpdf --check " + shell_quote(dir.file(w.out)), &json), 0) << json;
        // In version 2 of qpdf's JSON the key qpdf holds an array of two: a header with the
        // versions and then the map of objects, where the trailer is. That is why items[1] is
        // taken below.
        ASSERT_EQ(vt::run_cmd("qpdf --json=2 --json-key=pages --json-key=qpdf " +
                                  shell_quote(dir.file(w.out)) + " 2>/dev/null",
                              &json),
                  0);
        vt::qpdf_view v;
        ASSERT_TRUE(vt::qpdf_view_parse(json, &v)) << w.out;
        const vt::jval* trailer =
            vt::json_get(vt::json_get(&vt::json_get(&v.root, "qpdf")->items[1], "trailer"),
                         "value");
        // The trailer's /Root is a reference, as an indirect object usually is, so it has to be
        // followed to reach the catalog's dictionary. Its absence ends the test, as the lookups
        // below start from it.
        const vt::jval* catalog = vt::qpdf_deref(&v, vt::json_get(trailer, "/Root"));
        ASSERT_NE(catalog, nullptr) << w.out;
        // For out/new.pdf the key is absent and the result has to be null; that is the expected
        // outcome there, not an error. Only the rows that keep the form go on to look at the
        // field.
        const vt::jval* acro = vt::qpdf_deref(&v, vt::json_get(catalog, "/AcroForm"));
        EXPECT_EQ(acro != nullptr, w.field) << w.out;
        if (acro) {
            const vt::jval* f = vt::qpdf_deref(&v, &vt::json_get(acro, "/Fields")->items.at(0));
            ASSERT_NE(f, nullptr) << w.out;
            // In this JSON format qpdf puts u: before a text string, so the prefix belongs to the
            // notation and not to the field's value.
            EXPECT_EQ(vt::json_get(f, "/V")->str, "u:Jane Doe") << w.out;
        }
    }
    // An incremental update only adds to the end of the file. So the first form.size() bytes of
    // the output must be the background's own, unchanged; a rewritten file would differ even if it
    // showed the same pages.
    EXPECT_TRUE(vt::read_file(dir.file("out/inc.pdf")).compare(0, form.size(), form) == 0);
    // a row that asks for an update of a new document stops the batch before any job
    vt::write_file(dir.file("bad.csv"), "job,bg,fg,out,document,incremental\n"
                                        "stamp,form.pdf,fg2.pdf,out/x.pdf,0,1\n");
    run_result bad = run_tool(dir, "batch bad.csv");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("manifest line 2, column incremental: works in document mode only, "
                           "not with a new document"),
              std::string::npos)
        << bad.err;
    EXPECT_FALSE(vt::file_exists(dir.file("out/x.pdf")));
}

// A cell of the font column names several fonts, separated by commas: the
// later ones are fallbacks, as --font given again makes them.  Devanagari,
// which DejaVu Sans lacks, comes from Lohit Devanagari; the job writes what
// the command line writes.
TEST(Batch, FontsInOneCell)
{
    const char* dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const char* lohit = "/usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf";
    if (!vt::have_tool("pdftotext") || !vt::have_tool("pdffonts") || !vt::file_exists(dejavu) ||
        !vt::file_exists(lohit))
        GTEST_SKIP() << "poppler's tools or the fonts are missing";
    vt::temp_dir dir;
    write_inputs(dir);
    const std::string text = "Hello \u0928\u092e\u0938\u094d\u0924\u0947";
    // The field fg is empty, which a row with text may have; without the text column it would be
    // refused as "no file named". The font cell is quoted because its names are parted by a comma,
    // the manifest's own separator, and the blanks inside the quotes show that they are trimmed
    // from each name.
    vt::write_file(dir.file("jobs.csv"), "job,bg,fg,out,text,font\n"
                                         "stamp,bg1.pdf,,out.pdf," + text + ",\" " + dejavu +
                                             " , " + lohit + "\"\n");
    run_result r = run_tool(dir, "batch -q jobs.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    // On the command line the order of the --font options is the order of the fallbacks, so the
    // two fonts must be given as in the cell. The text is put in single quotes because it holds a
    // blank.
    run_result one = run_tool(dir, "stamp bg1.pdf --text '" + text + "' --font " + dejavu +
                                       " --font " + lohit + " single.pdf");
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(vt::read_file(dir.file("out.pdf")) == vt::read_file(dir.file("single.pdf")));
    std::string got;
    ASSERT_EQ(vt::run_cmd("pdftotext -l 1 " + shell_quote(dir.file("out.pdf")) + " -", &got), 0);
    EXPECT_NE(got.find(text), std::string::npos) << got;
    ASSERT_EQ(vt::run_cmd("pdffonts " + shell_quote(dir.file("out.pdf")), &got), 0);
    // An embedded subset of a font is named with a tag of six capitals and a plus sign before the
    // name. Looking for the plus shows that both fonts were put in as subsets; a font that was
    // merely referred to would have no tag.
    EXPECT_NE(got.find("+DejaVuSans"), std::string::npos) << got;
    EXPECT_NE(got.find("+Lohit-Devanagari"), std::string::npos) << got;
}

// Missing output folders are made, as mkdir -p makes them, each once; a
// folder that cannot be made fails the jobs that write into it, named, and
// the others run.
TEST(Batch, MakesMissingFolders)
{
    vt::temp_dir dir;
    write_inputs(dir);
    vt::write_file(dir.file("plain"), "a file, not a folder");
    vt::write_file(dir.file("jobs.csv"),
                   "job,bg,fg,out\n"
                   "stamp,bg3.pdf,fg2.pdf,new/deep/1.pdf\n"
                   "stamp,bg3.pdf,fg2.pdf,plain/sub/2.pdf\n"
                   "stamp,bg1.pdf,fg2.pdf,new/deep/3.pdf\n"
                   "stamp,bg1.pdf,fg2.pdf,new/other/4.pdf\n"
                   "stamp,bg1.pdf,fg2.pdf,plain/sub/5.pdf\n");
    run_result r = run_tool(dir, "batch jobs.csv --report r.tsv");
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char* f : {"new/deep/1.pdf", "new/deep/3.pdf", "new/other/4.pdf"})
        EXPECT_GT(pdf_pages(vt::read_file(dir.file(f))), 0) << f;
    const std::vector<std::string> got = lines_of(r.err);
    ASSERT_EQ(got.size(), 3u) << r.err;
    // These two are compared by position though no -j is given, so the failures over folders must
    // be reported in the manifest's order, whatever the number of threads.
    EXPECT_EQ(got[0], "vellix: line 3: cannot make folder plain/sub: Not a directory");
    EXPECT_EQ(got[1], "vellix: line 6: cannot make folder plain/sub: Not a directory");
    auto rows = report_rows(vt::read_file(dir.file("r.tsv")));
    ASSERT_EQ(rows.size(), 6u);
    // Rows 2 to 6 of the manifest. Rows 4 and 5 come after a failed row and still succeed, one in
    // a folder shared with row 2, the other in a sibling of it.
    const char* const status[] = {"ok", "failed", "ok", "ok", "failed"};
    for (size_t i = 0; i < 5; ++i) {  // in manifest order
        EXPECT_EQ(rows[i + 1][0], std::to_string(i + 2));
        EXPECT_EQ(rows[i + 1][1], status[i]) << i;
    }
}

// A manifest is never written: neither a row's output nor the report may
// be the manifest itself.
TEST(Batch, TheManifestIsNeverWritten)
{
    vt::temp_dir dir;
    write_inputs(dir);
    // The good row stands first on purpose: if jobs started before all rows were checked,
    // out/1.pdf would appear, which the last check of the test rules out. The bad row writes the
    // name with ./ in front, so a plain comparison of names would miss it.
    const std::string manifest = "job,bg,fg,out\nstamp,bg1.pdf,fg2.pdf,out/1.pdf\n"
                                 "stamp,bg1.pdf,fg2.pdf,./jobs.csv\n";
    vt::write_file(dir.file("jobs.csv"), manifest);
    run_result r = run_tool(dir, "batch jobs.csv");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vellix: manifest line 3, column out: the manifest is this file\n");
    vt::write_file(dir.file("m2.csv"), "job,bg,fg,out\nstamp,bg1.pdf,fg2.pdf,out/1.pdf\n");
    run_result rep = run_tool(dir, "batch m2.csv --report out/../m2.csv");
    EXPECT_EQ(rep.status, 2);
    EXPECT_EQ(rep.err, "vellix: manifest: the report (--report) is the manifest itself\n");
    // The exit status alone would not show that the files survived: a report opened before the
    // check would already have emptied m2.csv. So both manifests are read back and compared.
    EXPECT_EQ(vt::read_file(dir.file("jobs.csv")), manifest);
    EXPECT_EQ(vt::read_file(dir.file("m2.csv")),
              "job,bg,fg,out\nstamp,bg1.pdf,fg2.pdf,out/1.pdf\n");
    EXPECT_FALSE(vt::file_exists(dir.file("out/1.pdf")));
}

// The files a manifest names are relative to its folder, or to the current
// folder when it comes from standard input.
TEST(Batch, RelativePathsAndStandardInput)
{
    vt::temp_dir dir;
    fs::create_directories(dir.file("jobs/in"));
    fs::create_directory(dir.file("jobs/out"));
    vt::write_file(dir.file("jobs/in/a.pdf"), pages_pdf(2));
    vt::write_file(dir.file("jobs/in/m.pdf"), pages_pdf(1));
    // The same lines serve all three runs. Only the folder from which in/a.pdf is resolved
    // changes, and with it whether the job can find its files.
    const std::string rows = "job\tbg\tfg\tout\nstamp\tin/a.pdf\tin/m.pdf\tout/a.pdf\n";
    vt::write_file(dir.file("jobs/list.tsv"), rows);

    run_result r = run_tool(dir, "batch jobs/list.tsv");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pdf_pages(vt::read_file(dir.file("jobs/out/a.pdf"))), 2);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("vellix: 1 of 1 jobs written, 0 failed, "
                                                   "[0-9.]+ s\n")))
        << r.err;
    // The output is removed after each successful run, as the next check would otherwise be met by
    // the file of the run before.
    fs::remove(dir.file("jobs/out/a.pdf"));

    // from standard input the same lines are the current folder's: run in jobs/
    r = run_tool(dir, "batch -", "<" + shell_quote(dir.file("jobs/list.tsv")), dir.file("jobs"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pdf_pages(vt::read_file(dir.file("jobs/out/a.pdf"))), 2);
    fs::remove(dir.file("jobs/out/a.pdf"));
    // and through a pipe, from the folder above, where in/a.pdf does not exist
    r = run_tool(dir, "batch - --report rep.tsv <" + shell_quote(dir.file("jobs/list.tsv")), "");
    // The status is 1, not 2: the manifest itself is in order, and the wrong folder shows only
    // when the job opens its input. Here the redirection is part of the arguments and the last
    // parameter is empty, because the default would redirect standard input a second time, to
    // /dev/null.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("vellix: line 2: cannot open in/a.pdf: No such file or directory"),
              std::string::npos)
        << r.err;
    // Read whole rather than split, to fix the form of the file: tabs between four fields, and a
    // tab at the end of the row where the warnings are empty.
    EXPECT_EQ(vt::read_file(dir.file("rep.tsv")),
              "line\tstatus\tmessage\twarnings\n"
              "2\tfailed\tcannot open in/a.pdf: No such file or directory\t\n");
}

// A manifest with a bad line, or with outputs that clash, runs no job at
// all: exit 2, the message naming the line and column, no file written.
TEST(Batch, RefusedManifestsRunNothing)
{
    vt::temp_dir dir;
    write_inputs(dir);
    struct refused { std::string manifest; std::string args; std::string want; };
    // In the cases with a fault in a later row, the rows before it could run as they are. An empty
    // out afterwards therefore shows that the whole manifest is read and checked before the first
    // job starts.
    const refused cases[] = {
        {"job,bg,fg,out,fit\nstamp,bg1.pdf,fg2.pdf,out/a.pdf,\nstamp,bg1.pdf,fg2.pdf,out/b.pdf,"
         "big\n",
         "", "vellix: manifest line 3, column fit: 'big' is not none, shrink or both\n"},
        {"job,bg,fg,out\nstamp,bg1.pdf,fg2.pdf,out/a.pdf\nmerge,bg3.pdf,fg2.pdf,out/../out/a.pdf\n",
         "", "vellix: manifest line 3, column out: line 2 writes this file too\n"},
        {"job,bg,fg,out\nstamp,bg1.pdf,fg2.pdf,out/a.pdf\nstamp,out/a.pdf,fg2.pdf,out/b.pdf\n",
         "", "vellix: manifest line 3, column bg: line 2 writes this file, and jobs run in any "
             "order\n"},
        {"job,bg,fg,out\nstamp,bg1.pdf,fg2.pdf,out/a.pdf\n", "--report out/a.pdf",
         "vellix: manifest line 2, column out: the report (--report) is this file\n"},
        {"job,bg,fg,out,opacity\nstamp,bg1.pdf,fg2.pdf,out/a.pdf,2\n", "",
         "vellix: manifest line 2, column opacity: '2' is not a number from 0 to 1\n"},
        {"job,bg,fg\n", "", "vellix: manifest line 1: no column out (job, bg, fg and out are "
                            "required)\n"},
    };
    for (const auto& c : cases) {
        vt::write_file(dir.file("m.csv"), c.manifest);
        // Cases without arguments of their own get a report, so that the check below can show that
        // a refused manifest does not even create one. The case about the report brings its own,
        // since the clash is what it tests.
        run_result r = run_tool(dir, "batch m.csv " + (c.args.empty() ? "--report r.tsv" : c.args));
        EXPECT_EQ(r.status, 2) << c.manifest;
        EXPECT_EQ(r.err, c.want) << c.manifest;
        EXPECT_TRUE(fs::is_empty(dir.file("out"))) << c.manifest;
        EXPECT_FALSE(vt::file_exists(dir.file("r.tsv")));
        // the same through standard input
        r = run_tool(dir, "batch - " + c.args, "<m.csv");
        EXPECT_EQ(r.status, 2) << c.manifest;
        EXPECT_EQ(r.err, c.want) << c.manifest;
        EXPECT_TRUE(fs::is_empty(dir.file("out"))) << c.manifest;
    }
}

TEST(Batch, UsageErrors)
{
    vt::temp_dir dir;
    // A header and no rows is a valid manifest, so the runs below that should succeed have no work
    // to do, and a usage error cannot be confused with a failed job.
    vt::write_file(dir.file("m.csv"), "job,bg,fg,out\n");
    struct usage_case { const char* args; const char* reason; };
    const usage_case cases[] = {
        {"batch", "batch needs a MANIFEST"},
        {"batch m.csv m.csv", "batch takes one MANIFEST, got 2"},
        {"batch m.csv --jobs 0", "jobs: '0' is not a whole number from 1 to 1024"},
        {"batch m.csv -j x", "jobs: 'x' is not a whole number from 1 to 1024"},
        {"batch m.csv --jobs=2000", "jobs: '2000' is not a whole number from 1 to 1024"},
        {"batch m.csv --jobs", "--jobs needs a value"},
        {"batch m.csv --report", "--report needs a value"},
        {"batch m.csv --report=", "report: a file name is needed"},
        {"batch m.csv --fit none", "--fit is no option of batch: a manifest gives it as the "
                                   "column fit"},
        {"--no-links batch m.csv", "--no-links is no option of batch: a manifest gives it as "
                                   "the column links"},
        {"batch m.csv --exact", "--exact works with merge and stamp only"},
        {"batch m.csv --resume=1", "unknown option '--resume=1'"},
        {"--jobs 2 merge a.pdf b.pdf c.pdf", "--jobs works with batch only"},
    };
    for (const auto& c : cases) {
        run_result r = run_tool(dir, c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        // A usage error is the reason and one line that points to the help. The errors further
        // down, about files that cannot be read or opened, have the same status 2 but come without
        // that second line.
        EXPECT_EQ(r.err, "vellix: " + std::string(c.reason) + "\ntry 'vellix --help'\n")
            << c.args;
    }
    // options anywhere: before the command too
    for (const char* args : {"-q batch m.csv", "--quiet -j 2 batch m.csv --resume"}) {
        run_result r = run_tool(dir, args);
        EXPECT_EQ(r.status, 0) << args << r.err;
    }
    run_result missing = run_tool(dir, "batch nothing.csv");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "vellix: cannot read manifest nothing.csv: No such file or directory\n");
    run_result folder = run_tool(dir, "batch .");
    EXPECT_EQ(folder.status, 2);
    EXPECT_EQ(folder.err, "vellix: cannot read manifest .: Is a directory\n");
    // The report is opened before any job runs, and a report that cannot be opened refuses the
    // batch with 2. If it were opened at the end, all the work would be done before the failure
    // was seen.
    run_result report = run_tool(dir, "batch m.csv --report nofolder/r.tsv");
    EXPECT_EQ(report.status, 2);
    EXPECT_EQ(report.err,
              "vellix: cannot open report nofolder/r.tsv for writing: No such file or directory\n");

    run_result help = run_tool(dir, "batch --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // The search by rfind from position 0 can match at the start only, so this tests what the help
    // begins with, where find would accept the text anywhere.
    EXPECT_EQ(help.out.rfind("usage: vellix batch MANIFEST", 0), 0u);
    for (const char* o : {"--jobs", "--resume", "--report", "--quiet", "--help", "-j", "-q"})
        EXPECT_NE(help.out.find(std::string(" ") + o), std::string::npos) << o;
    run_result main_help = run_tool(dir, "--help");
    EXPECT_NE(main_help.out.find("batch MANIFEST"), std::string::npos);

    // the man page and the completion know every option of batch
    const std::string page = vt::read_file(VELLIX_MAN_PAGE);
    EXPECT_NE(page.find(".SH BATCH"), std::string::npos);
    std::string completion = vt::read_file(VELLIX_COMPLETION);
    const size_t at = completion.find("_vellix_batch_options='");
    ASSERT_NE(at, std::string::npos);
    // The number 23 is the length of the marker searched for above, its opening quote included, so
    // the cut runs from just after that quote to the next one. A blank is added at both ends so
    // that each option, the first and the last too, can be sought with a blank on either side; -j
    // is then not found inside another word.
    completion = " " + completion.substr(at + 23, completion.find('\'', at + 23) - at - 23) + " ";
    for (const char* o : {"--jobs", "-j", "--resume", "--report", "--quiet", "-q", "--help", "-h"}) {
        EXPECT_NE(help.out.find(std::string(" ") + o), std::string::npos) << o;
        EXPECT_NE(completion.find(std::string(" ") + o + " "), std::string::npos) << o;
        // In the source of a man page a hyphen that is to be printed as a minus is written with a
        // backslash before it, so the option is translated sign by sign before the search.
        std::string roff;  // "\-\-jobs" in the page's source
        for (const char* c = o; *c; ++c)
            roff += *c == '-' ? std::string("\\-") : std::string(1, *c);
        EXPECT_NE(page.find(roff), std::string::npos) << o;
    }

    // an empty manifest is a batch of no jobs
    run_result none = run_tool(dir, "batch m.csv");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.err, "vellix: 0 of 0 jobs written, 0 failed, 0.0 s\n");
}

void set_mtime(const std::string& path, int64_t seconds_ago)
{
    // The time is taken from the clock of file_time_type itself, whose epoch may differ from that
    // of system_clock, so no conversion is needed. A larger number makes an older file; 0 makes it
    // as new as now.
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago);
    fs::last_write_time(path, when);
}

// --resume skips the jobs whose output is newer than both inputs, and
// writes the others again.
TEST(Batch, Resume)
{
    vt::temp_dir dir;
    write_inputs(dir);
    vt::write_file(dir.file("m.tsv"),
                   "job\tbg\tfg\tout\n"
                   "stamp\tbg1.pdf\tfg2.pdf\tout/a.pdf\n"
                   "stamp\tbg3.pdf\tfg2.pdf\tout/b.pdf\n"
                   "merge\tbg3.pdf\tbg1.pdf\tout/c.pdf\n"
                   "merge\tbg3.pdf\tfg2.pdf\tout/d.pdf\n"
                   "stamp\tmissing.pdf\tfg2.pdf\tout/e.pdf\n");
    // The inputs are made 1000 seconds old so that the outputs of the first run are newer by a
    // wide margin. Without this, inputs and outputs could get times too close to tell apart on a
    // file system with coarse time stamps.
    for (const char* f : {"bg1.pdf", "bg3.pdf", "fg2.pdf"})
        set_mtime(dir.file(f), 1000);
    run_result first = run_tool(dir, "batch m.tsv");
    EXPECT_EQ(first.status, 1) << first.err;
    // a.pdf: older than its inputs now; b.pdf: as new as bg3.pdf only; c.pdf:
    // stays newer; d.pdf: removed
    for (const char* f : {"out/a.pdf", "out/b.pdf", "out/c.pdf"})
        vt::write_file(dir.file(f), std::string("old ") + f);
    // Set against inputs 1000 seconds old: a.pdf at 2000 is older and must be written again, while
    // c.pdf at 10 is newer and is skipped. The text "old ..." put into the files just before shows
    // afterwards which of them were replaced.
    set_mtime(dir.file("out/a.pdf"), 2000);
    // The time is copied, not computed, to get exact equality. Equal does not count as newer, so
    // this job runs: an output must be later than both its inputs to be skipped.
    fs::last_write_time(dir.file("out/b.pdf"), fs::last_write_time(dir.file("bg3.pdf")));
    set_mtime(dir.file("out/c.pdf"), 10);
    fs::remove(dir.file("out/d.pdf"));

    run_result r = run_tool(dir, "batch m.tsv --resume --report r.tsv");
    EXPECT_EQ(r.status, 1) << r.err;
    // Of the five jobs a, b and d are written, c is skipped and e fails, since its background does
    // not exist. A job with a missing input is not skipped by --resume, and its failure still
    // makes the status 1.
    EXPECT_TRUE(std::regex_match(lines_of(r.err).back(),
                                 std::regex("vellix: 3 of 5 jobs written, 1 skipped, 1 failed, "
                                            "[0-9.]+ s")))
        << r.err;
    EXPECT_EQ(vt::read_file(dir.file("out/c.pdf")), "old out/c.pdf");  // not rewritten
    EXPECT_EQ(pdf_pages(vt::read_file(dir.file("out/a.pdf"))), 1);
    EXPECT_EQ(pdf_pages(vt::read_file(dir.file("out/b.pdf"))), 3);
    EXPECT_EQ(pdf_pages(vt::read_file(dir.file("out/d.pdf"))), 3);
    EXPECT_EQ(vt::read_file(dir.file("r.tsv")),
              "line\tstatus\tmessage\twarnings\n"
              "2\tok\t\t\n"
              "3\tok\t\t\n"
              "4\tskipped\tout/c.pdf is newer than its inputs\t\n"
              "5\tok\t\t\n"
              "6\tfailed\tcannot open missing.pdf: No such file or directory\t\n");

    // all written now but e: a second resume skips those four; an input
    // changed later brings its jobs back
    set_mtime(dir.file("bg1.pdf"), 0);
    // Touching bg1.pdf makes it newer than a.pdf, which has it as background, and than c.pdf,
    // which has it as foreground. So both inputs are looked at; b and d do not use it and stay
    // skipped.
    run_result again = run_tool(dir, "batch m.tsv --resume --report r.tsv");
    EXPECT_EQ(again.status, 1);
    auto rows = report_rows(vt::read_file(dir.file("r.tsv")));
    ASSERT_EQ(rows.size(), 6u);
    const char* want[] = {"ok", "skipped", "ok", "skipped", "failed"};  // bg1.pdf in a and c
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(rows[i + 1][1], want[i]) << i;
    // without --resume every job runs
    run_result all = run_tool(dir, "batch m.tsv --report r.tsv");
    // The four outputs are up to date by now and are written all the same. The summary of a run
    // without --resume has no count of skipped jobs, whereas the runs with it above show one.
    EXPECT_TRUE(std::regex_match(lines_of(all.err).back(),
                                 std::regex("vellix: 4 of 5 jobs written, 1 failed, [0-9.]+ s")))
        << all.err;
    // a batch with only skipped jobs succeeds
    vt::write_file(dir.file("ok.tsv"), "job\tbg\tfg\tout\nstamp\tbg1.pdf\tfg2.pdf\tout/a.pdf\n");
    run_result skipped = run_tool(dir, "batch ok.tsv --resume");
    // Skipped counts as done: no job was written and none failed, so the status is 0, and a batch
    // can be repeated with --resume until nothing is left.
    EXPECT_EQ(skipped.status, 0);
    EXPECT_TRUE(std::regex_match(skipped.err, std::regex("vellix: 0 of 1 jobs written, 1 "
                                                         "skipped, 0 failed, [0-9.]+ s\n")))
        << skipped.err;
}

// The progress line is drawn, with carriage returns, only when stderr is a
// terminal; the summary line ends both.
TEST(Batch, ProgressOnlyOnATerminal)
{
    if (!vt::have_tool("script"))
        GTEST_SKIP() << "script (util-linux) is missing";
    vt::temp_dir dir;
    write_inputs(dir);
    std::string manifest = "job,bg,fg,out\n";
    for (int i = 0; i < 40; ++i)
        manifest += "merge,bg3.pdf,fg2.pdf,out/" + std::to_string(i) + ".pdf\n";
    manifest += "merge,missing.pdf,fg2.pdf,out/x.pdf\n";
    vt::write_file(dir.file("m.csv"), manifest);

    // under script(1) the tool's stderr is a pseudo-terminal
    const std::string cmd = shell_quote(VELLIX_CLI) + " batch -j 2 m.csv";
    std::string tty;
    // The options of script make it quiet, pass on the exit status of the command and run that
    // command instead of a shell. The recording goes to /dev/null, as the same output is caught
    // from script's stdout.
    vt::run_cmd("cd " + shell_quote(dir.path) + " && script -q -e -c " + shell_quote(cmd) +
                    " /dev/null </dev/null",
                &tty);
    // Each drawing begins with a carriage return and the sequence that clears to the end of the
    // line, so a shorter text leaves no rest of a longer one. The count of failures can be 0 or 1
    // only, as one of the 41 jobs fails.
    const std::regex progress("\r\033\\[Kvellix: [0-9]+ of 41 jobs done, [01] failed, "
                              "[0-9.]+ jobs/s");
    EXPECT_TRUE(std::regex_search(tty, progress)) << tty;
    EXPECT_NE(tty.find("vellix: line 42: cannot open missing.pdf"), std::string::npos) << tty;
    // the summary comes after the line is cleared
    EXPECT_TRUE(std::regex_search(tty, std::regex("(\n|\r\033\\[K)vellix: 40 of 41 jobs written, 1 "
                                                  "failed, [0-9.]+ s\r?\n$")))
        << tty;

    run_result pipe = run_tool(dir, "batch -j 2 m.csv");
    EXPECT_EQ(pipe.status, 1);
    EXPECT_EQ(pipe.err.find('\r'), std::string::npos) << pipe.err;
    EXPECT_EQ(pipe.err.find("\033"), std::string::npos) << pipe.err;
    // The failure and the summary, nothing else. With 41 jobs done, a progress line that leaked
    // into a pipe would show here as well as in the two checks for control characters.
    EXPECT_EQ(lines_of(pipe.err).size(), 2u) << pipe.err;
}

// Many jobs on many threads: every output as a job on its own writes it.
TEST(Batch, ManyJobsManyThreads)
{
    vt::temp_dir dir;
    write_inputs(dir);
    std::string manifest = "job,bg,fg,out,underlay,fit,opacity\n";
    const char* fits[] = {"none", "shrink", "both"};
    // The kind changes with i % 2, underlay and fit with i % 3 and the opacity with i % 4, so the
    // settings repeat every 12 jobs. Job 0 is a merge, under, none, 0.5; job 7 is a stamp, over,
    // shrink, with the opacity field empty. Neighbouring jobs thus differ, and state shared
    // between threads would show in the output.
    for (int i = 0; i < 120; ++i)
        manifest += std::string(i % 2 ? "stamp" : "merge") + ",bg3.pdf,fg2.pdf,out/" +
                    std::to_string(i) + ".pdf," + std::to_string(i % 3 == 0) + "," +
                    fits[i % 3] + "," + (i % 4 ? "" : "0.5") + "\n";
    vt::write_file(dir.file("m.csv"), manifest);
    run_result r = run_tool(dir, "batch -j 8 m.csv");
    EXPECT_EQ(r.status, 0) << r.err;
    // Only a sample is run again, as each comparison costs a process. The step 7 has no factor in
    // common with the cycle of 12, so the 18 samples from 0 to 119 still meet all 12 combinations;
    // a step of 6 would meet just two.
    for (int i = 0; i < 120; i += 7) {
        // These conditions repeat those that built the manifest and have to change with them, or
        // the single command would be compared with a job that has other settings.
        std::string args = std::string(i % 3 == 0 ? "--underlay " : "") + "--fit " + fits[i % 3] +
                           (i % 4 ? "" : " --opacity 0.5") + (i % 2 ? " stamp" : " merge") +
                           " bg3.pdf fg2.pdf single.pdf";
        run_result one = run_tool(dir, args);
        ASSERT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(vt::read_file(dir.file("out/" + std::to_string(i) + ".pdf")),
                  vt::read_file(dir.file("single.pdf")))
            << i;
    }
}

// SIGTERM stops a batch: no new job starts, the report names the jobs that
// did not run, and the tool ends by the signal.
TEST(Batch, StoppedBySignal)
{
    vt::temp_dir dir;
    // Size and number are chosen for time: with one thread and 400 merges of 400 pages, the signal
    // arrives while most of the work is still to come.
    vt::write_file(dir.file("big.pdf"), pages_pdf(400));
    fs::create_directory(dir.file("out"));
    std::string manifest = "job,bg,fg,out\n";
    for (int i = 0; i < 400; ++i)
        manifest += "merge,big.pdf,big.pdf,out/" + std::to_string(i) + ".pdf\n";
    vt::write_file(dir.file("m.csv"), manifest);
    std::string log;
    // The tool runs in the background so that the shell knows its process number. The loop also
    // ends when kill -0 finds the process gone, since a tool that failed early would otherwise be
    // waited for without end. The wait then yields the tool's own status, which echo prints last.
    const std::string cmd = "cd " + shell_quote(dir.path) + " && { " + shell_quote(VELLIX_CLI) +
                            " batch -j 1 m.csv --report r.tsv 2>err.txt & pid=$!; "
                            // the first output shows that the jobs have started, and
                            // so that the tool's handler is in place
                            "while [ ! -e out/0.pdf ] && kill -0 $pid 2>/dev/null; do sleep 0.01; "
                            "done; kill -TERM $pid; wait $pid; echo $?; }";
    vt::run_cmd(cmd, &log);
    // 128 + SIGTERM (the shell may say "Terminated" first)
    EXPECT_TRUE(log.size() >= 4 && log.compare(log.size() - 4, 4, "143\n") == 0) << log;
    auto rows = report_rows(vt::read_file(dir.file("r.tsv")));
    // The header and all 400 jobs: a job that did not get its turn still has its row, so the
    // report accounts for the whole manifest after a stop.
    ASSERT_EQ(rows.size(), 401u);
    int64_t ok = 0, stopped = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        if (rows[i][1] == "ok")
            ++ok;
        else if (rows[i][2].rfind("not run: the batch was stopped", 0) == 0)
            ++stopped;
    }
    // Each job is either written or marked as not run; a third outcome, such as a job broken off
    // and reported as some other failure, would make the sum fall short of 400.
    EXPECT_EQ(ok + stopped, 400);
    // Shows that the signal came in time. If the batch had finished first, the sum above would
    // hold as well and the test would prove nothing about stopping.
    EXPECT_GT(stopped, 0);
    int64_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.file("out"))) {
        EXPECT_EQ(e.path().extension(), ".pdf") << e.path();  // no temporary file left
        ++files;
    }
    // As many files as rows with ok: a stop leaves no output without its row and no row without
    // its output.
    EXPECT_EQ(files, ok);
    const std::string err = vt::read_file(dir.file("err.txt"));
    EXPECT_NE(err.find("failed (stopped by a signal)"), std::string::npos) << err;
}

}  // namespace
