// Text stamp benchmark (not a test): lays out a "{page}" stamp in an
// embedded font on N pages, makes the subset font once, and writes a whole
// N-page file of the stamps on blank pages with a minimal writer, printing
// the time of each step.
//   text_bench [--pages N] [--font FONT] [--embed] [--text TEXT] OUT
// (--embed: a standard font is embedded from its URW clone)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "import/text.h"

using namespace vellix;

// Lays out the text of each page in memory, then makes the font objects, and only then writes the
// PDF, reading the clock between the steps. One text_fonts passes through every layout and form
// before text_font_objects builds from it, so that order matters. Object numbers are fixed in
// advance from the page count, which lets pages and forms refer to objects written later. put_obj
// records each object's offset for the cross-reference table at the end.
static double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Writes one object, noting where it starts.
static void put_obj(FILE* f, std::vector<long>* at, int64_t num, const std::string& text,
                    const buf* stream)
{
    // The table is indexed by object number and grows on demand: number 5 makes it 6 long. Slot 0
    // is left for the free entry that heads the cross-reference table.
    if (static_cast<int64_t>(at->size()) <= num)
        at->resize(static_cast<size_t>(num) + 1, 0);
    (*at)[static_cast<size_t>(num)] = std::ftell(f);
    std::fprintf(f, "%lld 0 obj\n", static_cast<long long>(num));
    std::fwrite(text.data(), 1, text.size(), f);
    // The caller's dictionary must already carry the stream's length. The line break before
    // endstream is not part of that length.
    if (stream) {
        std::fputs("\nstream\n", f);
        std::fwrite(stream->data, 1, stream->len, f);
        std::fputs("\nendstream", f);
    }
    std::fputs("\nendobj\n", f);
}

static std::string str(const buf& b)
{
    return std::string(reinterpret_cast<const char*>(b.data), b.len);
}

int main(int argc, char** argv)
{
    int64_t pages = 10000;
    const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const char* tmpl = "Page {page} of {pages}";
    const char* out_path = nullptr;
    int32_t embed = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--pages") && i + 1 < argc)
            pages = std::atoll(argv[++i]);
        else if (!std::strcmp(argv[i], "--font") && i + 1 < argc)
            font = argv[++i];
        else if (!std::strcmp(argv[i], "--embed"))
            embed = 1;
        else if (!std::strcmp(argv[i], "--text") && i + 1 < argc)
            tmpl = argv[++i];
        else
            out_path = argv[i];
    }
    if (!out_path || pages < 1) {
        std::fprintf(stderr,
                     "usage: text_bench [--pages N] [--font FONT] [--embed] [--text TEXT] OUT\n");
        return 2;
    }
    const double t0 = now_ms();
    text_fonts s{};
    text_error err{};
    if (text_fonts_open(&s, &font, 1, embed, &err) != 0) {
        std::fprintf(stderr, "text_bench: %s\n", err.msg);
        return 1;
    }
    // objects: 1 catalog, 2 pages, per page k: page 3+k, content 3+n+k,
    // form 3+2n+k; then the fonts
    const int64_t n = pages, form_first = 3 + 2 * n, font_first = 3 + 3 * n;
    text_objs forms{}, fonts{};
    text_style st{};
    st.size = 11;
    std::vector<double> widths(static_cast<size_t>(n));
    const double t1 = now_ms();
    for (int64_t k = 0; k < n; ++k) {
        text_vars v{};
        v.page = k + 1;
        v.pages = n;
        buf text{};
        text_block b{};
        // Each call feeds the next: the expanded text goes to the layout, and the laid-out block
        // to the form. forms gathers the results in page order, which the numbering form_first + k
        // relies on.
        if (text_expand(tmpl, &v, &text, &err) != 0 ||
            text_layout(&s, &st, reinterpret_cast<const char*>(text.data), 1, &b, &err) != 0 ||
            text_form_object(&s, &b, font_first, &forms) != 0) {
            // text_form_object takes no err, so an empty message here is reported as lack of
            // memory.
            std::fprintf(stderr, "text_bench: %s\n", err.msg[0] ? err.msg : "out of memory");
            return 1;
        }
        // Kept because the block is freed below, while the width is needed again when the page
        // contents are written.
        widths[static_cast<size_t>(k)] = b.width;
        buf_free(&text);
        text_block_free(&b);
    }
    const double t2 = now_ms();
    if (text_font_objects(&s, font_first, &fonts, &err) != 0) {
        std::fprintf(stderr, "text_bench: %s\n", err.msg);
        return 1;
    }
    const double t3 = now_ms();
    FILE* f = std::fopen(out_path, "wb");
    if (!f) {
        std::fprintf(stderr, "text_bench: cannot write %s\n", out_path);
        return 1;
    }
    std::vector<long> at;
    std::fputs("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", f);
    put_obj(f, &at, 1, "<</Type/Catalog/Pages 2 0 R>>", nullptr);
    std::string kids = "<</Type/Pages/Count " + std::to_string(n) + "/Kids[";
    for (int64_t k = 0; k < n; ++k)
        kids += std::to_string(3 + k) + " 0 R ";
    put_obj(f, &at, 2, kids + "]>>", nullptr);
    for (int64_t k = 0; k < n; ++k) {
        put_obj(f, &at, 3 + k,
                "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents " +
                    std::to_string(3 + n + k) + " 0 R/Resources<</XObject<</S " +
                    std::to_string(form_first + k) + " 0 R>>>>>>",
                nullptr);
        // bottom right, as a page number goes
        char cm[96];
        // Places the form so that its right edge is 36 points from the page's: a width of 100
        // gives x = 476. The returned length serves both as /Length and as the number of bytes
        // written.
        const int len = std::snprintf(cm, sizeof cm, "q 1 0 0 1 %.2f 36 cm /S Do Q",
                                      612 - 36 - widths[static_cast<size_t>(k)]);
        buf content{};
        buf_bytes(&content, cm, static_cast<uint64_t>(len));
        put_obj(f, &at, 3 + n + k, "<</Length " + std::to_string(len) + ">>", &content);
        buf_free(&content);
    }
    for (int64_t k = 0; k < forms.count; ++k)
        put_obj(f, &at, form_first + k, str(forms.items[k].dict), &forms.items[k].stream);
    // Some font objects may be plain dictionaries; a null stream makes put_obj write those without
    // a stream part.
    for (int64_t k = 0; k < fonts.count; ++k)
        put_obj(f, &at, font_first + k, str(fonts.items[k].dict),
                fonts.items[k].is_stream ? &fonts.items[k].stream : nullptr);
    // Taken before the table is written, since startxref must give the offset of the xref keyword
    // itself.
    const long xref = std::ftell(f);
    std::fprintf(f, "xref\n0 %zu\n0000000000 65535 f \n", at.size());
    // A cross-reference entry must be exactly 20 bytes, so the space before the line break is
    // required: 10 + 1 + 5 + 1 + 1 + 1 + 1.
    for (size_t k = 1; k < at.size(); ++k)
        std::fprintf(f, "%010ld 00000 n \n", at[k]);
    std::fprintf(f, "trailer\n<</Size %zu/Root 1 0 R>>\nstartxref\n%ld\n%%%%EOF\n", at.size(),
                 xref);
    const long size = std::ftell(f);
    std::fclose(f);
    // Read after fclose, so the write time includes flushing what stdio still held.
    const double t4 = now_ms();
    std::printf("text stamp \"%s\" in %s on %lld pages\n", tmpl, font, static_cast<long long>(n));
    std::printf("  open font        %8.2f ms\n", t1 - t0);
    std::printf("  layout + forms   %8.2f ms  (%.2f us/page)\n", t2 - t1, (t2 - t1) * 1000 / n);
    std::printf("  subset + fonts   %8.2f ms\n", t3 - t2);
    std::printf("  write file       %8.2f ms  (%ld bytes)\n", t4 - t3, size);
    std::printf("  total            %8.2f ms\n", t4 - t0);
    text_objs_free(&forms);
    text_objs_free(&fonts);
    text_fonts_free(&s);
    return 0;
}
