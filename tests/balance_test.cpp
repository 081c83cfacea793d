// The q/Q balance of content (content_balance) against a reference that
// reads the content as tokens, one after another: a table of the cases that
// trip a scan, generated streams, and every page content stream and form of
// the corpus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "load_util.h"
#include "reader/model.h"
#include "support/buf.h"
#include "testutil.h"

using namespace vellix;
using vt::bytes;
using vt::len;

namespace {

// The end of the data of an inline image whose ID keyword ends at id_end:
// past an "EI" with whitespace before it and whitespace, a delimiter or the
// end after it.
int64_t ref_image_end(const uint8_t* t, int64_t id_end, int64_t len)
{
    for (int64_t i = id_end + 1; i + 1 < len; ++i)
        if (t[i] == 'E' && t[i + 1] == 'I' && is_pdf_ws(t[i - 1]) &&
            (i + 2 == len || is_pdf_ws(t[i + 2]) || is_pdf_delim(t[i + 2])))
            return i + 2;
    return len;
}

// The reference count: every token read in turn (next_token for strings,
// hex strings and dictionaries, and for the inline image's dictionary up to
// ID); a one-byte keyword token q or Q counts.
void ref_balance(const uint8_t* t, int64_t len, int64_t* net, int64_t* low)
{
    int64_t n = 0, lo = 0;
    int64_t pos = 0;
    while (pos < len) {
        const uint8_t c = t[pos];
        if (is_pdf_ws(c)) {
            ++pos;
        } else if (c == '/') {
            ++pos;
            while (pos < len && is_pdf_regular(t[pos]))
                ++pos;
        } else if (c == '%') {
            while (pos < len && t[pos] != '\n' && t[pos] != '\r')
                ++pos;
        } else if (c == '(' || c == '<') {
            token tk;
            pos = next_token(t, pos, len, &tk);
        } else if (is_pdf_delim(c)) {
            ++pos;
        } else {
            const int64_t s0 = pos;
            while (pos < len && is_pdf_regular(t[pos]))
                ++pos;
            const int64_t w = pos - s0;
            if (w == 1 && c == 'q') {
                ++n;
            } else if (w == 1 && c == 'Q') {
                if (--n < lo)
                    lo = n;
            } else if (w == 2 && c == 'B' && t[s0 + 1] == 'I') {
                token tk;
                for (;;) {
                    pos = next_token(t, pos, len, &tk);
                    if (tk.kind == tok_end || tok_is(t, &tk, "ID"))
                        break;
                }
                if (tk.kind != tok_end)
                    pos = ref_image_end(t, tk.end, len);
            }
        }
    }
    *net = n;
    *low = lo;
}

// The text as a heap block of exactly its size, so that the sanitizers see
// a read past its end.
struct exact_copy {
    uint8_t* p;
    explicit exact_copy(const std::string& s)
        : p(static_cast<uint8_t*>(std::malloc(s.size() ? s.size() : 1)))
    {
        std::memcpy(p, s.data(), s.size());
    }
    ~exact_copy() { std::free(p); }
    exact_copy(const exact_copy&) = delete;
    exact_copy& operator=(const exact_copy&) = delete;
};

// "" when content_balance and the reference agree on t[0, n), else both
// results.
std::string disagreement(const uint8_t* t, int64_t n)
{
    int64_t a = 0, al = 0, b = 0, bl = 0;
    content_balance(t, n, &a, &al);
    ref_balance(t, n, &b, &bl);
    if (a == b && al == bl)
        return "";
    return "scan " + std::to_string(a) + "/" + std::to_string(al) + ", tokens " +
           std::to_string(b) + "/" + std::to_string(bl);
}

// The text with its control bytes shown, for a failure's message.
std::string shown(const std::string& s)
{
    std::string o;
    for (unsigned char c : s) {
        if (c >= 32 && c < 127) {
            o += static_cast<char>(c);
        } else {
            char h[8];
            std::snprintf(h, sizeof h, "\\x%02x", c);
            o += h;
        }
    }
    return o;
}

}  // namespace

TEST(Balance, TrickyCasesCountAsTokens)
{
    struct bal_case {
        std::string text;
        int64_t net, low;
    };
    const bal_case cases[] = {
        {"", 0, 0},
        {"q Q", 0, 0},
        {"Q q", 0, -1},
        {"q q 1 0 0 1 0 0 cm Q", 1, 0},
        {"Q Q q", -1, -2},
        {"/q q /Q", 1, 0},                 // names are no operators
        {"//q Q", -1, -1},                 // "/" then "/q"
        {"qq Q eq Qq", -1, -1},            // only whole tokens count
        {"q(Q)Q", 0, 0},                   // delimiters end tokens
        {"q[Q]{q}Q", 0, 0},
        {"q)Q>q", 1, 0},                   // stray delimiters
        {"(a\\) Q) q", 1, 0},              // an escaped parenthesis
        {"(a (Q) b) q", 1, 0},             // nested parentheses
        {"(a \\\\) Q", -1, -1},            // an escaped backslash ends nothing
        {"(unclosed Q q", 0, 0},
        {"(ends in \\", 0, 0},
        {"% Q Q\nq", 1, 0},                // a comment ends at its line's end
        {"% header\r\nq", 1, 0},
        {"%Q\rQ", -1, -1},
        {"q%comment", 1, 0},
        {"<51 51> q", 1, 0},               // a hex string
        {"<Q q", 0, 0},                    // not closed
        {"<</Q 1 /q (Q)>> q", 1, 0},       // a dictionary
        {"<<q>>", 1, 0},
        {"<<<Q>q", 1, 0},                  // '<<' then a hex string
        {std::string("q\0Q", 3), 0, 0},    // NUL is whitespace
        {"q\fQ\tq\nQ\rq", 1, 0},
        {"Q\x80q", 0, 0},                  // a byte above 127 is regular
        {"q\\ Q", -1, -1},
        {"BI /W 1 /H 1 /BPC 8 /CS /G ID Q\nEI Q", -1, -1},  // the image's data
        {"BI /W 1 ID QQ EIQ EI q", 1, 0},  // EIQ does not end the data
        {"BI ID aEI Q EI q", 1, 0},        // nor does an EI after a regular byte
        {"BI /F (ID) ID Q EI Q", -1, -1},  // ID inside a string is no keyword
        {"BI /W 1 Q q", 0, 0},             // no ID: the rest is its dictionary
        {"BI /W 1 ID Q", 0, 0},            // no EI: the rest is its data
        {"BI % ID\n/W 1 ID Q EI Q", -1, -1},
        {"BI ID Q EI/q Q", -1, -1},        // EI ended by a delimiter
        {"BIq Q /BI q BI", 0, -1},         // BI only as a whole token
        {"q BT /F1 12 Tf (Q) Tj ET Q Q", -1, -1},
    };
    for (const auto& c : cases) {
        exact_copy t(c.text);
        int64_t net = 99, low = 99;
        content_balance(t.p, len(c.text), &net, &low);
        EXPECT_EQ(net, c.net) << shown(c.text);
        EXPECT_EQ(low, c.low) << shown(c.text);
        // and every cut of it, as the reference reads the cut
        for (int64_t n = 0; n <= len(c.text); ++n) {
            exact_copy cut(c.text.substr(0, static_cast<size_t>(n)));
            EXPECT_EQ(disagreement(cut.p, n), "") << shown(c.text.substr(0, n));
        }
    }
}

// Streams put together from the pieces that matter to the count, joined
// with and without whitespace, and streams of random bytes from the
// characters that matter.
TEST(Balance, GeneratedStreamsCountAsTokens)
{
    static const char* const pieces[] = {
        "q", "Q", "q", "Q", "BI", "ID", "EI", "/q", "/Q", "/BI", "(", ")", "\\", "\\(",
        "<", ">", "<<", ">>", "%", "\n", "\r", " ", "\t", "[", "]", "{", "}", "cm", "1",
        "-0.5", "BT", "ET", "(x\\)Q)", "<71>", "% q\n", "EIq", "B", "I", "E", "qQ", "/",
        "BI /W 1 ID ", " EI ",
    };
    const int npieces = static_cast<int>(sizeof pieces / sizeof pieces[0]);
    static const char alphabet[] = "qQBIDE()<>%/\\[] \n\r" "\0" "xa1\x80";
    std::mt19937 rng(22);
    int64_t disagreed = 0, total = 0, counted = 0;
    for (int k = 0; k < 40000; ++k) {
        std::string s;
        const int parts = static_cast<int>(rng() % 40);
        for (int p = 0; p < parts; ++p) {
            if (k % 4 == 3) {
                s += alphabet[rng() % (sizeof alphabet - 1)];
                continue;
            }
            s += pieces[rng() % npieces];
            const unsigned sep = rng() % 6;
            if (sep < 3)
                s += " \n\r\t"[sep];
            else if (sep == 3)
                s += static_cast<char>(rng() % 256);
        }
        exact_copy t(s);
        const std::string why = disagreement(t.p, len(s));
        ++total;
        int64_t net, low;
        ref_balance(t.p, len(s), &net, &low);
        counted += net != 0 || low != 0;
        if (!why.empty() && ++disagreed <= 10)
            ADD_FAILURE() << shown(s) << ": " << why;
    }
    EXPECT_EQ(disagreed, 0) << "of " << total;
    // the streams are worth comparing: many leave the count off balance
    EXPECT_GT(counted, total / 5);
}

// Every page's content streams and every form of the corpus files.
TEST(Balance, CorpusContentCountsAsTokens)
{
    const std::vector<std::string> files = vt::corpus_files();
    if (files.empty())
        GTEST_SKIP() << "no corpus at " << VELLIX_CORPUS_DIR;
    int64_t streams = 0, bytes_seen = 0;
    for (const std::string& path : files) {
        doc d{};
        load_status st{};
        if (doc_load(path.c_str(), &d, &st) != 0) {
            doc_free(&d);
            continue;  // damaged past loading, or it needs a password
        }
        std::vector<uint8_t> content(static_cast<size_t>(d.max_num) + 1);
        for (int64_t p = 0; p < d.pages.count; ++p) {
            const pdf_obj* po = obj_fetch(&d, d.pages.items[p].num);
            const pdf_val* cv = po ? val_get(&po->v, "Contents") : nullptr;
            if (cv && cv->kind == val_ref && cv->num <= d.max_num)
                content[cv->num] = 1;
            const pdf_val* arr = cv ? val_resolve(&d, cv) : nullptr;
            for (int64_t k = 0; arr && arr->kind == val_array && k < arr->count; ++k)
                if (arr->items[k].kind == val_ref && arr->items[k].num <= d.max_num)
                    content[arr->items[k].num] = 1;
        }
        for (int64_t num = 1; num <= d.max_num; ++num) {
            const pdf_obj* o = obj_fetch(&d, num);
            if (!o || !o->is_stream)
                continue;
            if (!content[num] && !val_is_name(val_get(&o->v, "Subtype"), "Form"))
                continue;
            buf_owner out;
            const int rc = obj_stream_decode(&d, o, &out.b, uint64_t(1) << 28);
            const uint8_t* t = rc == dec_ok ? out.b.data : o->data;
            const int64_t n = rc == dec_ok ? static_cast<int64_t>(out.b.len) : o->data_len;
            if ((rc != dec_ok && rc != dec_none) || !t)
                continue;
            ++streams;
            bytes_seen += n;
            EXPECT_EQ(disagreement(t, n), "") << path << " object " << num;
        }
        doc_free(&d);
    }
    std::printf("  %lld content streams, %lld bytes\n", static_cast<long long>(streams),
                static_cast<long long>(bytes_seen));
    EXPECT_GT(streams, 1000);
}
