// Jobs over the real-world corpus in every mode: each corpus file as the
// background of a small generated foreground, each as the foreground of a
// small generated background, and a fixed set of corpus x corpus pairs.
//
// A job must succeed exactly when the reader loads both inputs, and fail
// with the reader's message otherwise.  Every output is checked with tools
// that share no code with the library: `qpdf --check` must accept it, and
// its page count and every page's /MediaBox, read back with `qpdf --json`,
// must be what the inputs call for, worked out from qpdf's own reading of
// the inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "reader/attrs.h"
#include "reader/doc.h"
#include "reader/phases.h"
#include "reader/view.h"
#include "job_util.h"
#include "jsonread.h"
#include "load_util.h"
#include "testutil.h"
#include "vellix.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELLIX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELLIX_TEST_SANITIZED 1
#endif
#endif
#ifndef VELLIX_TEST_SANITIZED
#define VELLIX_TEST_SANITIZED 0
#endif

using vt::jval;
using vt::json_get;
using vt::json_parse;
using vt::qpdf_view;
using vt::qpdf_view_parse;

namespace {

// ---------------------------------------------------------------------------
// What qpdf reads in a file: its pages and their dictionaries.

// v, or the value of the object it names when it is a reference ("4 0 R").
const jval* deref_value(const qpdf_view* q, const jval* v)
{
    if (v && v->kind == jval::str_v) {
        auto it = q->values.find(v->str);
        return it == q->values.end() ? v : it->second;
    }
    return v;
}

// A page box: an array of at least four numbers, given directly or by
// reference, its numbers too; its corners in either order, the rectangle
// they span of some area.  As x, y, width and height.
bool read_box(const qpdf_view* q, const jval* d, const char* key, double box[4])
{
    const jval* a = deref_value(q, json_get(d, key));
    if (!a || a->kind != jval::arr_v || a->items.size() < 4)
        return false;
    double c[4];
    for (int i = 0; i < 4; ++i) {
        const jval* n = deref_value(q, &a->items[i]);
        if (n->kind != jval::num_v)
            return false;
        c[i] = n->num;
    }
    box[0] = std::min(c[0], c[2]);
    box[1] = std::min(c[1], c[3]);
    box[2] = std::fabs(c[2] - c[0]);
    box[3] = std::fabs(c[3] - c[1]);
    return box[2] > 0 && box[3] > 0;
}

// A node's own /Rotate reduced to 0..359, or -1 when it has none that
// counts: a non-negative integer, or a negative multiple of 90.
int own_rotation(const jval* d)
{
    const jval* r = json_get(d, "/Rotate");
    if (!r || r->kind != jval::num_v || !r->is_int)
        return -1;
    long long v = static_cast<long long>(r->num);
    if (v < 0 && v % 90 != 0)
        return -1;
    return static_cast<int>(((v % 360) + 360) % 360);
}

struct page_size {
    double w, h;  // the output page a page asks for: its box, turned by its rotation
};

// The size of a page's output page: its box is its /CropBox, else its
// /MediaBox, each its own or else that of the nearest ancestor (along
// /Parent) that has one, else 595 x 842; its rotation is its own, else the
// nearest ancestor's, else 0.  A quarter turn swaps width and height.
page_size page_output_size(const qpdf_view* v, const jval* page)
{
    double crop[4], media[4];
    bool have_crop = false, have_media = false;
    int rot = -1;
    std::set<const jval*> seen;
    for (const jval* d = page; d && seen.insert(d).second;) {
        if (!have_crop)
            have_crop = read_box(v, d, "/CropBox", crop);
        if (!have_media)
            have_media = read_box(v, d, "/MediaBox", media);
        if (rot < 0)
            rot = own_rotation(d);
        const jval* parent = json_get(d, "/Parent");
        auto it = parent && parent->kind == jval::str_v ? v->dicts.find(parent->str)
                                                        : v->dicts.end();
        d = it == v->dicts.end() ? nullptr : it->second;
    }
    const double a4[4] = {0, 0, 595, 842};
    const double* box = have_crop ? crop : have_media ? media : a4;
    double w = box[2], h = box[3];
    if (rot > 0 && rot % 180 != 0)
        return {h, w};
    return {w, h};
}

// ---------------------------------------------------------------------------
// The inputs, each read once by the reader and by qpdf.

struct input_info {
    std::string load_msg;           // "" when doc_load reads the file, else its message
    bool qpdf_reads = false;        // qpdf --json read the file and found pages
    int check_rc = -1;              // exit status of qpdf --check on the file
    std::vector<page_size> sizes;   // per page, as qpdf reads the file
};

std::string shell_quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs `qpdf --check` and `qpdf --json` on every file of `paths`, four at a
// time, leaving for paths[i] the files qI.chk (what --check printed), qI.rc
// (its exit status) and qI.json (the --json output) in dir.
void qpdf_batch(const std::vector<std::string>& paths, const std::string& dir)
{
    std::string list;
    for (size_t i = 0; i < paths.size(); ++i)
        list += std::to_string(i) + " " + paths[i] + "\n";
    vt::write_file(dir + "/list.txt", list);
    std::string script =
        "while read -r n f; do printf '%s\\0%s\\0' \"$n\" \"$f\"; done < list.txt | "
        "xargs -0 -r -n 2 -P 4 sh -c '"
        "qpdf --check \"$1\" > q$0.chk 2>&1; echo $? > q$0.rc; "
        "qpdf --json=2 --json-key=pages --json-key=qpdf --json-stream-data=none \"$1\" "
        "> q$0.json 2>/dev/null'";
    vt::run_cmd("cd " + shell_quote(dir) + " && " + script);
}

struct qpdf_result {
    int check_rc = -1;       // exit status of qpdf --check
    std::string check_text;  // what it printed
    bool have_view = false;  // the JSON could be read
    qpdf_view view;
};

void qpdf_result_read(const std::string& dir, size_t i, qpdf_result* r)
{
    std::string n = dir + "/q" + std::to_string(i);
    std::string rc = vt::read_file(n + ".rc");
    r->check_rc = rc.empty() ? -1 : std::atoi(rc.c_str());
    r->check_text = vt::read_file(n + ".chk");
    std::string json = vt::read_file(n + ".json");
    r->have_view = !json.empty() && qpdf_view_parse(json, &r->view);
}

// A small PDF with one page per entry of page_keys (its box and rotation
// keys), each drawing a few marks through a content stream that uses one
// shared resource, compressed when `flate` is set.
std::string fixture_pdf(const std::vector<std::string>& page_keys, bool flate)
{
    std::vector<std::string> objs;
    std::string kids;
    int n = static_cast<int>(page_keys.size());
    for (int i = 0; i < n; ++i)
        kids += std::to_string(4 + 2 * i) + " 0 R ";
    objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
    objs.push_back("<< /Type /ExtGState /ca 0.8 >>");
    for (int i = 0; i < n; ++i) {
        objs.push_back("<< /Type /Page /Parent 2 0 R " + page_keys[i] +
                       " /Resources << /ExtGState << /G1 3 0 R >> >> /Contents " +
                       std::to_string(5 + 2 * i) + " 0 R >>");
        std::string content =
            "/G1 gs 0.9 0.2 0.1 rg 10 10 40 40 re f 0 0 1 RG 4 w 20 20 m 80 60 l S\n";
        objs.push_back(flate ? vt::stream_obj("/Filter /FlateDecode", vt::deflate_bytes(content))
                             : vt::stream_obj("", content));
    }
    return vt::make_pdf(objs);
}

// The jobs' kinds: the four of the C functions, and two through the job
// core keeping annotations, links, outline and document information, with
// compressed output.
struct job_kind {
    const char* name;
    int stamp;      // 1: vellix_stamp
    int mode;       // 0 foreground on top, 1 underlay
    float opacity;  // below 1: vellix_merge_opacity
    int keep;       // 1: the core, everything kept
};

const job_kind job_kinds[] = {
    {"merge", 0, 0, 1.0f, 0},
    {"underlay", 0, 1, 1.0f, 0},
    {"stamp", 1, 0, 1.0f, 0},
    {"opacity 0.5", 0, 0, 0.5f, 0},
    {"merge keeping all", 0, 0, 1.0f, 1},
    {"stamp keeping all", 1, 0, 1.0f, 1},
};
constexpr int first_keeping = 4;

// Runs a job of kind k; its result, with the message in *msg.
int run_job(const job_kind& k, const std::string& bg, const std::string& fg,
            const std::string& out, std::string* msg)
{
    int rc;
    if (k.keep) {
        vellix::job_desc d = vellix::job_defaults();
        d.bg.path = bg.c_str();
        d.fg.path = fg.c_str();
        d.out_path = out.c_str();
        d.stamp = k.stamp;
        d.mode = k.mode;
        d.compress = 1;
        vt::keep_all(&d, true);
        vellix::job_result r{};
        rc = vellix::run_job(&d, &r);
        *msg = r.message;
        vellix::job_result_free(&r);
        return rc;
    }
    if (k.stamp)
        rc = vellix_stamp(bg.c_str(), fg.c_str(), out.c_str(), k.mode);
    else if (k.opacity < 1.0f)
        rc = vellix_merge_opacity(bg.c_str(), fg.c_str(), out.c_str(), k.mode, k.opacity);
    else
        rc = vellix_merge(bg.c_str(), fg.c_str(), out.c_str(), k.mode);
    *msg = vellix_last_error();
    return rc;
}

std::string base_name(const std::string& path)
{
    size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

// Warnings that `qpdf --check` may give on an output when an input is itself
// defective: the library copies dictionaries as text and stream data byte for
// byte, so a duplicated key or a stream whose data do not decode reaches the
// output unchanged.  Nothing else is accepted.
const char* const passthrough_warnings[] = {
    "dictionary has duplicated key",
    "error decoding stream data for object",
    "stream will be re-processed without filtering to avoid data loss",
};

// Why an output's `qpdf --check` result is not acceptable, or "".
//
// The rule: exit 0 always passes.  Exit 3 (warnings only) passes when at
// least one input does not pass `qpdf --check` cleanly itself (exit other
// than 0) and every WARNING line is one of the pass-through kinds above.
// Any other exit status fails, and so does any mention of "reconstruct":
// the output's own cross-reference table must always be sound.
std::string check_verdict(const qpdf_result& r, bool inputs_clean)
{
    std::string lower;
    for (char c : r.check_text)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.find("reconstruct") != std::string::npos)
        return "qpdf reconstructed the xref";
    if (r.check_rc == 0)
        return "";
    if (r.check_rc != 3)
        return "qpdf --check exit " + std::to_string(r.check_rc);
    if (inputs_clean)
        return "qpdf --check warnings although both inputs check clean";
    size_t pos = 0;
    while ((pos = r.check_text.find("WARNING:", pos)) != std::string::npos) {
        size_t eol = r.check_text.find('\n', pos);
        std::string line = r.check_text.substr(pos, eol == std::string::npos ? eol : eol - pos);
        bool known = false;
        for (const char* w : passthrough_warnings)
            known = known || line.find(w) != std::string::npos;
        if (!known)
            return "unexpected warning: " + line;
        pos += 8;
    }
    return "";
}

struct job_spec {
    std::string bg, fg;  // input paths
    int kind;            // index into job_kinds
};

struct sweep_totals {
    int jobs = 0, succeeded = 0, clean = 0, passthrough = 0;
    int64_t pages_checked = 0, pages_unchecked = 0;
    std::map<std::string, int> failures;  // message (paths shown as <bg>, <fg>) -> jobs
    std::vector<std::string> problems;
};

// Everything the sweeps share, built on first use: the corpus, two small
// generated partners and what the reader and qpdf make of each file.
struct corpus_state {
    vt::temp_dir dir;
    std::vector<std::string> files;  // corpus files
    std::string small_fg;            // 2 pages: 200 x 100, then a turned page with a crop box
    std::string small_bg;            // 1 page with a crop box off the origin, turned 270
    std::map<std::string, input_info> inputs;
    bool ready = false;  // the fields above are filled
};

corpus_state* corpus()
{
    static corpus_state state;  // its folder goes when the program ends
    corpus_state* s = &state;
    if (s->ready)
        return s;
    s->ready = true;
    s->files = vt::corpus_files();
    s->small_fg = s->dir.file("small-fg.pdf");
    s->small_bg = s->dir.file("small-bg.pdf");
    vt::write_file(s->small_fg,
                   fixture_pdf({"/MediaBox [0 0 200 100]",
                                "/MediaBox [0 0 300 400] /CropBox [10 20 210 320] /Rotate 90"},
                               true));
    vt::write_file(s->small_bg,
                   fixture_pdf({"/MediaBox [0 0 612 792] /CropBox [50 60 550 700] /Rotate 270"},
                               false));
    std::vector<std::string> all = s->files;
    all.push_back(s->small_fg);
    all.push_back(s->small_bg);
    std::string qdir = s->dir.file("inputs");
    vt::run_cmd("mkdir -p " + shell_quote(qdir));
    qpdf_batch(all, qdir);
    for (size_t i = 0; i < all.size(); ++i) {
        input_info& in = s->inputs[all[i]];
        vellix::doc d{};
        if (vt::load_doc(all[i].c_str(), &d) == 0)
            vellix::doc_free(&d);
        else
            in.load_msg = vellix_last_error();
        qpdf_result r;
        qpdf_result_read(qdir, i, &r);
        in.check_rc = r.check_rc;
        in.qpdf_reads = r.have_view && !r.view.pages.empty();
        if (in.qpdf_reads)
            for (const jval* p : r.view.pages)
                in.sizes.push_back(p ? page_output_size(&r.view, p) : page_size{0, 0});
    }
    return s;
}

std::string message_shape(std::string msg, const job_spec& j)
{
    for (const auto& [path, tag] : {std::pair{j.bg, "<bg>"}, std::pair{j.fg, "<fg>"}}) {
        size_t p = msg.find(path);
        if (p != std::string::npos)
            msg.replace(p, path.size(), tag);
    }
    return msg;
}

// Checks one output against what its inputs call for.
void check_output(const job_spec& j, const qpdf_result& r, sweep_totals* t)
{
    const input_info& bi = corpus()->inputs[j.bg];
    const input_info& fi = corpus()->inputs[j.fg];
    const job_kind& k = job_kinds[j.kind];
    std::string what = std::string(k.name) + " " + base_name(j.bg) + " + " + base_name(j.fg);
    std::string v = check_verdict(r, bi.check_rc == 0 && fi.check_rc == 0);
    if (!v.empty()) {
        t->problems.push_back(what + ": " + v);
        return;
    }
    if (r.check_rc == 0)
        ++t->clean;
    else
        ++t->passthrough;
    if (!r.have_view) {
        t->problems.push_back(what + ": qpdf --json of the output unreadable");
        return;
    }
    const int64_t out_pages = static_cast<int64_t>(r.view.pages.size());
    if (!bi.qpdf_reads || !fi.qpdf_reads) {
        // qpdf cannot read an input, so nothing independent says what the
        // output should hold; it was still checked above
        t->pages_unchecked += out_pages;
        return;
    }
    const int64_t b = static_cast<int64_t>(bi.sizes.size());
    const int64_t f = static_cast<int64_t>(fi.sizes.size());
    const int64_t want = k.stamp ? b : std::max(b, f);
    if (out_pages != want) {
        t->problems.push_back(what + ": " + std::to_string(out_pages) + " pages, expected " +
                              std::to_string(want) + " (background " + std::to_string(b) +
                              ", foreground " + std::to_string(f) + ")");
        return;
    }
    int reported = 0;
    for (int64_t i = 0; i < out_pages; ++i) {
        page_size e = i < b ? bi.sizes[i] : fi.sizes[i];
        double box[4] = {-1, -1, -1, -1};
        bool ok = read_box(&r.view, r.view.pages[i], "/MediaBox", box) && box[0] == 0 && box[1] == 0 &&
                  std::fabs(box[2] - e.w) < 1e-3 && std::fabs(box[3] - e.h) < 1e-3;
        ++t->pages_checked;
        if (!ok && reported++ < 3) {
            char line[256];
            std::snprintf(line, sizeof line,
                          ": page %lld /MediaBox [%g %g %g %g], expected [0 0 %g %g] from %s "
                          "page %lld",
                          static_cast<long long>(i + 1), box[0], box[1], box[2], box[3], e.w, e.h,
                          i < b ? "background" : "foreground", static_cast<long long>(i + 1));
            t->problems.push_back(what + line);
        }
    }
}

// Runs the jobs in batches, checks every output and prints a summary.
sweep_totals run_sweep(const char* title, const std::vector<job_spec>& jobs)
{
    sweep_totals t;
    const size_t batch = 64;
    for (size_t first = 0; first < jobs.size(); first += batch) {
        vt::temp_dir out;
        std::vector<std::string> outputs;
        std::vector<size_t> which;
        for (size_t i = first; i < jobs.size() && i < first + batch; ++i) {
            const job_spec& j = jobs[i];
            const input_info& bi = corpus()->inputs[j.bg];
            const input_info& fi = corpus()->inputs[j.fg];
            std::string path = out.file("out" + std::to_string(i) + ".pdf");
            std::string msg;
            int rc = run_job(job_kinds[j.kind], j.bg, j.fg, path, &msg);
            ++t.jobs;
            std::string what = std::string(job_kinds[j.kind].name) + " " + base_name(j.bg) +
                               " + " + base_name(j.fg);
            // a job fails exactly when an input does not load, with that
            // input's message (the background is loaded first)
            std::string want_msg = !bi.load_msg.empty() ? bi.load_msg : fi.load_msg;
            if (rc == 1) {
                ++t.succeeded;
                if (!want_msg.empty())
                    t.problems.push_back(what + ": succeeded, expected \"" + want_msg + "\"");
                if (!msg.empty())
                    t.problems.push_back(what + ": succeeded with error text \"" + msg + "\"");
                outputs.push_back(path);
                which.push_back(i);
            } else {
                ++t.failures[message_shape(msg, j)];
                if (rc != 0 || msg != want_msg)
                    t.problems.push_back(what + ": result " + std::to_string(rc) + " \"" + msg +
                                         "\", expected " +
                                         (want_msg.empty() ? "success" : "\"" + want_msg + "\""));
                if (vt::file_exists(path))
                    t.problems.push_back(what + ": failed job left an output file");
            }
        }
        qpdf_batch(outputs, out.path);
        for (size_t n = 0; n < outputs.size(); ++n) {
            qpdf_result r;
            qpdf_result_read(out.path, n, &r);
            check_output(jobs[which[n]], r, &t);
        }
    }
    std::printf("%s: %d jobs, %d succeeded (%d check clean, %d with warnings passed through "
                "from defective inputs), %d failed\n",
                title, t.jobs, t.succeeded, t.clean, t.passthrough, t.jobs - t.succeeded);
    for (const auto& f : t.failures)
        std::printf("  %4d x %s\n", f.second, f.first.c_str());
    std::printf("  pages checked: %lld, pages without an independent reading of an input: %lld\n",
                static_cast<long long>(t.pages_checked),
                static_cast<long long>(t.pages_unchecked));
    for (const std::string& p : t.problems)
        std::printf("  PROBLEM %s\n", p.c_str());
    return t;
}

// A sweep in which some jobs succeeded, pages were checked and nothing was
// found wrong.
void expect_sound(const sweep_totals& t)
{
    EXPECT_GT(t.succeeded, 0);
    EXPECT_GT(t.pages_checked, 0);
    EXPECT_TRUE(t.problems.empty()) << t.problems.size() << " problems, first: "
                                    << t.problems.front();
}

bool corpus_ready(std::string* why)
{
    if (vt::corpus_files().empty()) {
        *why = std::string("no corpus at ") + VELLIX_CORPUS_DIR;
        return false;
    }
    if (!vt::have_tool("qpdf")) {
        *why = "qpdf is not installed";
        return false;
    }
    return true;
}

}  // namespace

TEST(CorpusJob, JsonReader)
{
    jval v;
    ASSERT_TRUE(json_parse(R"({"a": [1, -2.5, "x\"y", null, true], "b": {"c": 3e2}})", &v));
    const jval* a = json_get(&v, "a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->items.size(), 5u);
    EXPECT_TRUE(a->items[0].is_int);
    EXPECT_EQ(a->items[1].num, -2.5);
    EXPECT_FALSE(a->items[1].is_int);
    EXPECT_EQ(a->items[2].str, "x\"y");
    EXPECT_EQ(json_get(json_get(&v, "b"), "c")->num, 300);
    EXPECT_FALSE(json_parse("{\"a\": [1, 2}", &v));
}

// The oracle's geometry rules on qpdf's reading of a generated file.
TEST(CorpusJob, OracleReadsBoxesAndRotations)
{
    if (!vt::have_tool("qpdf"))
        GTEST_SKIP() << "qpdf is not installed";
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 5 0 R 8 0 R] /Count 4 /MediaBox [0 0 500 400] /Rotate 90 >>",
        "<< /Type /Page /Parent 2 0 R >>",  // inherits box and rotation
        "[0 0 100 100]",
        "<< /Type /Pages /Parent 2 0 R /Kids [6 0 R 7 0 R] /Count 2 /CropBox [10 20 110 70] >>",
        // the crop inherited from 5 over the own media box (by reference);
        // a -45 rotation does not count
        "<< /Type /Page /Parent 5 0 R /MediaBox 4 0 R /Rotate -45 >>",
        "<< /Type /Page /Parent 5 0 R /MediaBox [0 0 300 200] /Rotate -90 >>",
        "<< /Type /Pages /Parent 2 0 R /Kids [9 0 R] /Count 1 >>",
        // corners the other way round, numbers by reference
        "<< /Type /Page /Parent 8 0 R /MediaBox [300 10 0 10 0 R] >>",
        "250",
    };
    vt::temp_dir d;
    vt::write_file(d.file("in.pdf"), vt::make_pdf(objs));
    qpdf_batch({d.file("in.pdf")}, d.path);
    qpdf_result r;
    qpdf_result_read(d.path, 0, &r);
    ASSERT_TRUE(r.have_view) << r.check_text;
    ASSERT_EQ(r.view.pages.size(), 4u);
    struct want { double w, h; };
    const want wants[] = {{400, 500}, {50, 100}, {50, 100}, {240, 300}};
    for (size_t i = 0; i < 4; ++i) {
        page_size s = page_output_size(&r.view, r.view.pages[i]);
        EXPECT_EQ(s.w, wants[i].w) << "page " << i + 1;
        EXPECT_EQ(s.h, wants[i].h) << "page " << i + 1;
    }
}

TEST(CorpusJob, CheckVerdictRule)
{
    qpdf_result r;
    r.check_rc = 0;
    EXPECT_EQ(check_verdict(r, true), "");
    r.check_text = "WARNING: x: Attempting to reconstruct cross-reference table\n";
    EXPECT_NE(check_verdict(r, false), "");
    r.check_rc = 3;
    r.check_text = "WARNING: o.pdf (object 7 0, offset 844): dictionary has duplicated key /A\n";
    EXPECT_NE(check_verdict(r, true), "");
    EXPECT_EQ(check_verdict(r, false), "");
    r.check_text += "WARNING: o.pdf (offset 12): expected endobj\n";
    EXPECT_NE(check_verdict(r, false), "");
    r.check_rc = 2;
    r.check_text = "";
    EXPECT_NE(check_verdict(r, false), "");
}

// Every corpus file as the background of a small two-page foreground, in
// every mode: one-page backgrounds give merge outputs whose second page
// takes the turned, cropped foreground page's own size.  Under the
// sanitizers each file runs in two of the modes, alternately merge and
// stamp, and underlay and opacity.
TEST(CorpusJob, EachFileAsBackground)
{
    std::string why;
    if (!corpus_ready(&why))
        GTEST_SKIP() << why;
    corpus_state* s = corpus();
    std::vector<job_spec> jobs;
    for (size_t i = 0; i < s->files.size(); ++i)
        for (int k = 0; k < 4; ++k)
            if (!VELLIX_TEST_SANITIZED || static_cast<size_t>(k) % 2 == i % 2)
                jobs.push_back({s->files[i], s->small_fg, k});
    sweep_totals t = run_sweep("corpus files as background", jobs);
    expect_sound(t);
}

// Every corpus file as the foreground of a one-page background that is
// turned 270 and cropped off the origin: in merge mode every page after the
// first takes the corpus page's own size.  Under the sanitizers each file
// runs in one mode, the modes taken in turn.
TEST(CorpusJob, EachFileAsForeground)
{
    std::string why;
    if (!corpus_ready(&why))
        GTEST_SKIP() << why;
    corpus_state* s = corpus();
    std::vector<job_spec> jobs;
    for (size_t i = 0; i < s->files.size(); ++i)
        for (int k = 0; k < 4; ++k)
            if (!VELLIX_TEST_SANITIZED || static_cast<size_t>(k) == i % 4)
                jobs.push_back({s->small_bg, s->files[i], k});
    sweep_totals t = run_sweep("corpus files as foreground", jobs);
    expect_sound(t);
}

// A fixed, spread-out set of corpus x corpus pairs, the modes taken in turn.
TEST(CorpusJob, CorpusPairs)
{
    std::string why;
    if (!corpus_ready(&why))
        GTEST_SKIP() << why;
    corpus_state* s = corpus();
    // pairs among the files the reader loads, so that the jobs run through
    std::vector<std::string> ok;
    for (const std::string& f : s->files)
        if (s->inputs[f].load_msg.empty())
            ok.push_back(f);
    ASSERT_GT(ok.size(), 1u);
    const size_t n = ok.size(), pairs = VELLIX_TEST_SANITIZED ? 24 : 96;
    std::vector<job_spec> jobs;
    for (size_t k = 0; k < pairs; ++k) {
        size_t b = (k * 37 + 5) % n, f = (k * 61 + 17) % n;
        if (f == b)
            f = (f + 1) % n;
        jobs.push_back({ok[b], ok[f], static_cast<int>(k % 4)});
    }
    sweep_totals t = run_sweep("corpus pairs", jobs);
    EXPECT_EQ(t.succeeded, t.jobs);
    EXPECT_GT(t.pages_checked, 0);
    EXPECT_TRUE(t.problems.empty()) << t.problems.size() << " problems, first: "
                                    << t.problems.front();
}

// Every corpus file as the background of the small foreground, and as the
// foreground of the small background, through the job core keeping
// annotations, links, outline and document information: each output must
// pass the same checks.  Under the sanitizers each file runs once, in one
// of the two roles and kinds.
TEST(CorpusJob, EachFileKeepingAnnotations)
{
    std::string why;
    if (!corpus_ready(&why))
        GTEST_SKIP() << why;
    corpus_state* s = corpus();
    std::vector<job_spec> jobs;
    for (size_t i = 0; i < s->files.size(); ++i)
        for (int k = first_keeping; k < first_keeping + 2; ++k)
            for (int role = 0; role < 2; ++role)
                if (!VELLIX_TEST_SANITIZED ||
                    static_cast<size_t>(2 * (k - first_keeping) + role) == i % 4)
                    jobs.push_back(role == 0 ? job_spec{s->files[i], s->small_fg, k}
                                             : job_spec{s->small_bg, s->files[i], k});
    sweep_totals t = run_sweep("corpus files, everything kept", jobs);
    expect_sound(t);
}

// A report written by pdfTeX with hyperref, stamped: its 118 link
// annotations, its outline of 40 items, each still leading to a page, and
// the 10 entries of its document information are all in the output.
TEST(CorpusJob, ReportKeepsLinksOutlineAndInfo)
{
    std::string why;
    if (!corpus_ready(&why))
        GTEST_SKIP() << why;
    const std::string report = vt::corpus_dir() + "/tex-pdflatex-article-40p.pdf";
    if (!vt::file_exists(report))
        GTEST_SKIP() << report << " is not in the corpus";
    vt::temp_dir dir;
    const std::string out = dir.file("out.pdf");
    std::string msg;
    ASSERT_EQ(run_job(job_kinds[first_keeping + 1], report, corpus()->small_fg, out, &msg), 1)
        << msg;
    std::string log;
    EXPECT_EQ(vt::run_cmd("qpdf --check " + shell_quote(out), &log), 0) << log;
    std::string text;
    ASSERT_EQ(vt::run_cmd("qpdf --json=2 --json-key=pages --json-key=qpdf --json-key=outlines "
                          "--json-stream-data=none " + shell_quote(out) + " 2>/dev/null",
                          &text),
              0);
    qpdf_view v;
    ASSERT_TRUE(qpdf_view_parse(text, &v));
    size_t annots = 0;
    for (const jval* p : v.pages) {
        const jval* a = json_get(p, "/Annots");
        annots += a ? a->items.size() : 0;
    }
    EXPECT_EQ(annots, 118u);
    // every item, each with its page
    struct counter {
        static void count(const jval* list, int* items, int* with_page)
        {
            for (const jval& it : list ? list->items : std::vector<jval>{}) {
                ++*items;
                const jval* p = json_get(&it, "destpageposfrom1");
                *with_page += p && p->kind == jval::num_v;
                count(json_get(&it, "kids"), items, with_page);
            }
        }
    };
    int items = 0, with_page = 0;
    counter::count(json_get(&v.root, "outlines"), &items, &with_page);
    EXPECT_EQ(items, 40);
    EXPECT_EQ(with_page, 40);
    const jval* objs = &json_get(&v.root, "qpdf")->items[1];
    const jval* info = vt::qpdf_deref(&v, json_get(json_get(json_get(objs, "trailer"), "value"),
                                                   "/Info"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->keys.size(), 10u);
    const jval* producer = json_get(info, "/Producer");
    ASSERT_NE(producer, nullptr);
    EXPECT_EQ(producer->str, "u:vellix " VELLIX_VERSION_STRING);
}
