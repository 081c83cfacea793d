// A whole job with one fuzzed input and one fixed, small, valid input.
// Built twice: FUZZ_BACKGROUND 1 fuzzes the background, 0 the foreground.
//
// Input: the PDF bytes, then one control byte (last, so that a plain PDF
// file is a usable seed): bits 0-1 choose vellix_merge (0), vellix_stamp
// (1), vellix_merge_opacity (2) or the job core with compressed output, fit,
// repeat and everything kept (annotations, links, outline, information)
// (3), which also opens encrypted inputs (with the password "user" for
// either) and with bit 5 set writes in document mode; bit 2 is the mode;
// bits 3-7 the opacity,
// spread over [-0.25, 1.25]
// so that the clamp is crossed on both sides.  A compressed
// output's Flate streams must decode with zlib itself, checksums included.
//
// What the job must do with it: when the fuzzed file loads, the job succeeds
// and writes a file that loads again with the right page count; when it does
// not load, the job fails with the loader's message and leaves an existing
// output file untouched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "testutil.h"
#include "reader/attrs.h"
#include "reader/doc.h"
#include "reader/phases.h"
#include "reader/view.h"
#include "load_util.h"
#include "job/run.h"
#include "vellix.h"

#ifndef FUZZ_BACKGROUND
#error "define FUZZ_BACKGROUND to 1 or 0"
#endif

static std::string g_dir, g_in, g_fixed, g_out;
static int64_t g_fixed_pages;

static const char k_sentinel[] = "an earlier file at the output path\n";

static void cleanup()
{
    unlink(g_in.c_str());
    unlink(g_fixed.c_str());
    unlink(g_out.c_str());
    rmdir(g_dir.c_str());
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vellix-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_dir = tmpl;
    g_in = g_dir + "/in.pdf";
    g_fixed = g_dir + "/fixed.pdf";
    g_out = g_dir + "/out.pdf";
    std::atexit(cleanup);
    std::string f = vt::fuzz_fixed_pdf();
    FUZZ_CHECK(vfz::write_file(g_fixed, reinterpret_cast<const uint8_t*>(f.data()), f.size()));
    vellix::doc d{};
    FUZZ_CHECK(vt::load_doc(g_fixed.c_str(), &d) == 0);
    g_fixed_pages = d.pages.count;
    vellix::doc_free(&d);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t ctl = data[size - 1];
    const size_t n = size - 1;
    FUZZ_CHECK(vfz::write_file(g_in, data, n));
    FUZZ_CHECK(vfz::write_file(g_out, reinterpret_cast<const uint8_t*>(k_sentinel),
                               sizeof k_sentinel - 1));

    const int fn = ctl & 3;
    // What the reader makes of the fuzzed file on its own (the core opens
    // encrypted files; document mode loads its inputs through their
    // cross-reference data where it is sound, which may read a damaged file
    // that the scan cannot, or read it otherwise)
    const bool lazy = fn == 3 && ((ctl >> 5) & 1);
    vellix::doc d{};
    const bool loads =
        fn == 3 ? vellix::doc_load(g_in.c_str(), &d, nullptr,
                                   vellix::load_decrypt | (lazy ? vellix::load_lazy : 0),
                                   "user") == 0
                : vt::load_doc(g_in.c_str(), &d) == 0;
    const int64_t fuzzed_pages = loads ? d.pages.count : 0;
    // an encrypted input is read again through its copy without encryption,
    // written from the object model, which damage can leave without a page
    // tree the first reading found: such a job may fail, with a message
    const bool encrypted = loads && d.crypt;
    const std::string load_msg = vellix_last_error();
    vellix::doc_free(&d);

    const bool bg_fuzzed = FUZZ_BACKGROUND != 0;
    const char* bg = bg_fuzzed ? g_in.c_str() : g_fixed.c_str();
    const char* fg = bg_fuzzed ? g_fixed.c_str() : g_in.c_str();
    const int mode = (ctl >> 2) & 1;
    const float opacity = static_cast<float>(ctl >> 3) / 31.0f * 1.5f - 0.25f;
    int rc;
    std::string msg;
    // document mode: a background whose page tree's root cannot be read
    // takes no merge pages past its last, and says so
    bool extra_left_out = false;
    if (fn == 3) {
        vellix::job_desc jd = vellix::job_defaults();
        jd.bg.path = bg;
        jd.fg.path = fg;
        jd.out_path = g_out.c_str();
        jd.mode = mode;
        jd.opacity = opacity;
        jd.compress = 1;
        jd.repeat = 1;
        jd.fit = (ctl >> 3) % 3;
        jd.annotations = jd.links = jd.outline = jd.info = 1;
        jd.open_encrypted = 1;
        jd.password = jd.fg_password = "user";
        // bit 5: document mode, the background written as itself
        jd.document = (ctl >> 5) & 1;
        vellix::job_result r{};
        rc = vellix::run_job(&jd, &r);
        msg = r.message;
        for (int64_t k = 0; k < r.warning_count; ++k)
            extra_left_out |= std::strstr(r.warnings[k].text, "the page tree's root cannot be "
                                                              "read: the ") != nullptr;
        vellix::job_result_free(&r);
    } else {
        if (fn == 1)
            rc = vellix_stamp(bg, fg, g_out.c_str(), mode);
        else if (fn == 2)
            rc = vellix_merge_opacity(bg, fg, g_out.c_str(), mode, opacity);
        else
            rc = vellix_merge(bg, fg, g_out.c_str(), mode);
        msg = vellix_last_error();
    }

    FUZZ_CHECK(rc == 0 || rc == 1);
    if (!loads) {
        FUZZ_CHECK(rc == 0);
        // the loader's message, untouched by the job (the core's own for encryption)
        FUZZ_CHECK(fn == 3 || msg == load_msg);
    }
    if (rc == 0) {
        FUZZ_CHECK(!msg.empty());
        FUZZ_CHECK(vfz::read_file(g_out) == k_sentinel);
        if (loads && !encrypted) {
            std::fprintf(stderr, "job failed on loadable input: %s\n", msg.c_str());
            FUZZ_CHECK(!"a job whose inputs load must succeed");
        }
    } else {
        FUZZ_CHECK(msg.empty());
        const int64_t b = bg_fuzzed ? fuzzed_pages : g_fixed_pages;
        const int64_t f = bg_fuzzed ? g_fixed_pages : fuzzed_pages;
        const int64_t want = fn == 1 || extra_left_out ? b : (b > f ? b : f);
        const std::string out = vfz::read_file(g_out);
        // compressed output keeps its objects in object streams: PDF 1.5
        const bool document = fn == 3 && ((ctl >> 5) & 1);
        if (!document)
            FUZZ_CHECK(out.compare(0, 9, fn == 3 ? "%PDF-1.5\n" : "%PDF-1.4\n") == 0);
        else
            FUZZ_CHECK(out.compare(0, 5, "%PDF-") == 0);
        vellix::doc o{};
        FUZZ_CHECK(vellix::doc_load(g_out.c_str(), &o, nullptr,
                                    fn == 3 ? vellix::load_decrypt : 0, "user") == 0);
        if (o.pages.count != want)
            std::fprintf(stderr, "output pages %lld, expected %lld (%lld and %lld)\n",
                         static_cast<long long>(o.pages.count), static_cast<long long>(want),
                         static_cast<long long>(b), static_cast<long long>(f));
        FUZZ_CHECK(o.pages.count == want);
        vfz::check_loaded(&o);
        // both ways of writing keep the background's protection, never the
        // foreground's
        FUZZ_CHECK((o.crypt != nullptr) == (fn == 3 && bg_fuzzed && encrypted));
        // (the stored bytes of an encrypted output's streams are no Flate
        // data, and a document-mode output keeps the fuzzed background's
        // streams as they were)
        if (fn == 3 && !o.crypt && !(document && bg_fuzzed))
            vfz::check_flate_streams(&o, document);
        vellix::doc_free(&o);
    }
    unlink(g_out.c_str());
    return 0;
}
