// Values read as PDF tokens (reader/values.h) and destinations
// (reader/dests.h): where a value ends, dictionary entries, numbers, names
// and strings, explicit and named destinations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "load_util.h"
#include "reader/dests.h"
#include "reader/model.h"
#include "reader/values.h"
#include "testutil.h"

using namespace vellix;
using vt::bytes;
using vt::len;

namespace {

span text_span(const std::string& s)
{
    return span{bytes(s), 0, len(s)};
}

std::string text_of(span v)
{
    return v.t ? std::string(reinterpret_cast<const char*>(v.t + v.pos), v.end - v.pos) : "<none>";
}

struct loaded {
    doc d{};
    bool ok = false;
    explicit loaded(const std::string& pdf)
    {
        auto* p = static_cast<uint8_t*>(std::malloc(pdf.size()));
        std::memcpy(p, pdf.data(), pdf.size());
        ok = vt::load_doc_bytes(p, len(pdf), "test.pdf", &d) == 0;
    }
    ~loaded() { doc_free(&d); }
    loaded(const loaded&) = delete;
    loaded& operator=(const loaded&) = delete;
};

}  // namespace

TEST(Values, WhereAValueEnds)
{
    struct end_case {
        const char* text;
        int64_t want;  // from position 0; -1: no value there
    };
    const end_case cases[] = {
        {"12 0 R /Next", 6},              // a reference is one value
        {"12 0 /Next", 2},                // two numbers are not
        {"12 0 RG", 2},                   // nor is an operator
        {"-3.5]", 4},
        {"/Name/Other", 5},
        {"/A#20B ", 6},
        {"(a (nested) \\) string) x", 22},
        {"(unclosed", -1},
        {"<414243> x", 8},
        {"<< /K [1 2 << /L (>>) >>] % >> in a comment\n >> tail", 47},
        {"[1 [2 3] (]) <5d>] x", 18},
        {"[1 >> 2]", -1},                 // a close of something else
        {"<< /A [1 2 >> ]", -1},
        {"[[[]]] x", 6},
        {"true false", 4},
        {"null", 4},
        {"]", -1},
        {"", -1},
    };
    for (const end_case& c : cases) {
        const std::string t = c.text;
        EXPECT_EQ(value_end(bytes(t), 0, len(t)), c.want) << c.text;
    }
    // nesting: 512 levels are a value, more are damage
    const std::string deep = std::string(512, '[') + std::string(512, ']');
    EXPECT_EQ(value_end(bytes(deep), 0, len(deep)), len(deep));
    const std::string deeper = "[" + deep + "]";
    EXPECT_EQ(value_end(bytes(deeper), 0, len(deeper)), -1);
}

TEST(Values, DictionaryEntriesAreReadAsTokens)
{
    const std::string d = "<< /S /URI /URI (http://x/) /A#42 1 /Sub << /S 2 >> % c\n /T [/S] >>";
    span dict = text_span(d);
    // the entries in order, values whole
    std::vector<std::string> seen;
    int64_t at = 2;
    span k, v;
    while (dict_next(dict, &at, &k, &v))
        seen.push_back(text_of(k) + "=" + text_of(v));
    EXPECT_EQ(seen, (std::vector<std::string>{"/S=/URI", "/URI=(http://x/)", "/A#42=1",
                                              "/Sub=<< /S 2 >>", "/T=[/S]"}));
    struct find_case {
        const char* key;
        const char* want;
    };
    const find_case cases[] = {
        {"URI", "(http://x/)"},  // not the /URI that is the value of /S
        {"S", "/URI"},           // not the /S of the inner dictionary
        {"AB", "1"},             // '#42' is 'B'
        {"T", "[/S]"},
        {"Missing", "<none>"},
    };
    for (const find_case& c : cases)
        EXPECT_EQ(text_of(dict_find(dict, c.key)), c.want) << c.key;
    // entries that cannot be read: the key is looked for by the depth-1 rule
    const std::string bad = "<< /A 1 ) /B 2 >>";
    EXPECT_EQ(text_of(dict_find(text_span(bad), "A")), "1");
    EXPECT_EQ(text_of(dict_find(text_span(bad), "B")), "2 >>");
}

// A key that a dictionary gives again keeps its first value, in a small
// dictionary (checked as each key comes) and in a large one (checked once it
// is read); the other entries keep their order, and nested dictionaries
// their own keys.
TEST(Values, RepeatedKeysKeepTheFirstValue)
{
    for (int n : {3, 15, 16, 17, 40, 2000}) {
        std::string text = "<< ";
        std::vector<std::string> want;
        for (int k = 0; k < n; ++k) {
            text += "/K" + std::to_string(k % 7 == 6 ? k - 3 : k) + " " + std::to_string(k) + " ";
            if (k % 7 != 6)
                want.push_back("K" + std::to_string(k) + "=" + std::to_string(k));
        }
        text += "/Sub << /K0 9 /K0 10 >> /K1 (again) >>";
        want.push_back("Sub");
        val_arena a{};
        pdf_val v{};
        ASSERT_GT(parse_val(bytes(text), 0, len(text), &a, &v), 0) << n;
        ASSERT_EQ(v.kind, val_dict) << n;
        std::vector<std::string> seen;
        for (int64_t k = 0; k < v.count; ++k) {
            const val_pair& e = v.pairs[k];
            std::string key(reinterpret_cast<const char*>(e.key.bytes), e.key.len);
            int ok = 0;
            const double num = val_number(&e.val, &ok);
            seen.push_back(ok ? key + "=" + std::to_string(static_cast<int64_t>(num)) : key);
        }
        EXPECT_EQ(seen, want) << n;
        const pdf_val* sub = val_get(&v, "Sub");
        ASSERT_NE(sub, nullptr);
        ASSERT_EQ(sub->count, 1);
        int ok = 0;
        EXPECT_EQ(val_number(val_get(sub, "K0"), &ok), 9);
        val_arena_free(&a);
    }
}

TEST(Values, NumbersNamesAndStrings)
{
    struct num_case {
        const char* text;
        int64_t count;
        std::vector<double> want;
    };
    const num_case nums[] = {
        {"[0 0 612 792]", 4, {0, 0, 612, 792}},
        {"[ -1.5 +2 .25 3. ]", 4, {-1.5, 2, 0.25, 3}},
        {"[1 2 3 4 5 6 7]", 7, {1, 2, 3, 4}},  // counted, four kept
        {"[]", 0, {}},
        {"[1 0 R]", -1, {}},      // a reference is no number
        {"[1 null 2]", -1, {}},
        {"[1 2", -1, {}},         // no close
        {"[1.2.3]", -1, {}},
        {"12", -1, {}},
    };
    for (const num_case& c : nums) {
        double out[4] = {-9, -9, -9, -9};
        const std::string t = c.text;
        EXPECT_EQ(array_numbers(text_span(t), out, 4), c.count) << c.text;
        for (size_t i = 0; i < c.want.size(); ++i)
            EXPECT_EQ(out[i], c.want[i]) << c.text << " item " << i;
    }
    char name[8];
    EXPECT_EQ(read_name(text_span("/Off"), name, sizeof name), 3);
    EXPECT_STREQ(name, "Off");
    EXPECT_EQ(read_name(text_span("/A#2fB#"), name, sizeof name), 4);
    EXPECT_STREQ(name, "A/B#");
    EXPECT_EQ(read_name(text_span("/TooLongForIt"), name, sizeof name), -1);
    EXPECT_EQ(read_name(text_span("(Off)"), name, sizeof name), -1);
    EXPECT_TRUE(name_is(text_span("/Yes "), "Yes"));
    EXPECT_FALSE(name_is(text_span("/Yess"), "Yes"));

    struct str_case {
        const char* text;
        std::string want;  // "<none>": no string
    };
    const str_case strs[] = {
        {"(plain)", "plain"},
        {"(a \\(b\\) \\\\ \\n\\101\\7x)", std::string("a (b) \\ \nA\7x")},
        {"(nested (parens) kept)", "nested (parens) kept"},
        {"(line\r\nend)", "line\nend"},
        {"(cont\\\ninued)", "continued"},
        {"<4a 61 6E>", "Jan"},
        {"<4a6>", "J`"},
        {"(100% (sure)", "100% (sure)"},  // unterminated: up to the bound; '%' is no comment
        {"<4a 6", "J`"},
        {"/Name", "<none>"},
        {"<< /A 1 >>", "<none>"},
    };
    for (const str_case& c : strs) {
        buf_owner out;
        const std::string t = c.text;
        const int rc = read_string(text_span(t), &out.b);
        const std::string got = rc == 0 ? std::string(reinterpret_cast<char*>(out.b.data),
                                                      static_cast<size_t>(out.b.len))
                                        : "<none>";
        EXPECT_EQ(got, c.want) << c.text;
    }
}

// A document with three pages, named destinations in the catalog's /Dests
// and in a name tree of two levels (one kid listed twice, one leading back
// to the root), and the destinations read from every form they take.
TEST(Dests, ExplicitAndNamed)
{
    const std::string pdf = vt::make_pdf({
        "<< /Type /Catalog /Pages 2 0 R /Dests 6 0 R /Names << /Dests 7 0 R >> >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
        "<< /old [5 0 R /Fit] /Wrapped << /D [4 0 R /FitH 700] >> /Sp#20ace [3 0 R /Fit] >>",
        "<< /Kids [8 0 R 9 0 R 8 0 R 7 0 R] >>",
        "<< /Limits [(a) (b)] /Names [(alpha) [3 0 R /XYZ 10 null 2] (beta) 10 0 R] >>",
        "<< /Names [<67616d6d61> [5 0 R /FitR 1 2 3 4] (old) [3 0 R /Fit]] >>",
        "[4 0 R /FitBV 5]",
    });
    loaded l(pdf);
    ASSERT_TRUE(l.ok);
    nav_index x{};
    struct dest_case {
        const char* value;
        int32_t result;
        int64_t page;
        int32_t kind;
        std::vector<double> args;  // the numbers given; NaN for null
    };
    const double null_v = NAN;
    const dest_case cases[] = {
        {"[4 0 R /XYZ 10 20 0]", dest_ok, 1, dest_xyz, {10, 20, 0}},
        {"[5 0 R /FitH]", dest_ok, 2, dest_fith, {null_v}},
        {"[3 0 R]", dest_ok, 0, dest_xyz, {null_v, null_v, null_v}},
        {"[1 /Fit]", dest_ok, 1, dest_fit, {}},       // a page index where the page should be
        {"[7 /Fit]", dest_none, -1, 0, {}},           // past the last page
        {"[2 0 R /Fit]", dest_none, -1, 0, {}},       // the page tree, not a page
        {"[]", dest_none, -1, 0, {}},
        {"(alpha)", dest_ok, 0, dest_xyz, {10, null_v, 2}},
        {"<616c706861>", dest_ok, 0, dest_xyz, {10, null_v, 2}},
        {"(beta)", dest_ok, 1, dest_fitbv, {5}},      // the value by reference
        {"(gamma)", dest_ok, 2, dest_fitr, {1, 2, 3, 4}},
        {"/Wrapped", dest_ok, 1, dest_fith, {700}},   // a dictionary's /D
        {"/old", dest_ok, 2, dest_fit, {}},           // /Dests, the first definition
        {"(old)", dest_ok, 2, dest_fit, {}},
        {"/Sp#20ace", dest_ok, 0, dest_fit, {}},
        {"(nowhere)", dest_missing, -1, 0, {}},
        {"12", dest_missing, -1, 0, {}},
    };
    for (const dest_case& c : cases) {
        dest_view dv{};
        dv.page = -1;
        const std::string t = c.value;
        EXPECT_EQ(read_dest(&l.d, text_span(t), &x, &dv), c.result) << c.value;
        if (c.result != dest_ok)
            continue;
        EXPECT_EQ(dv.page, c.page) << c.value;
        EXPECT_EQ(dv.kind, c.kind) << c.value;
        ASSERT_EQ(dv.nargs, static_cast<int32_t>(c.args.size())) << c.value;
        for (size_t i = 0; i < c.args.size(); ++i) {
            EXPECT_EQ(dv.has[i], !std::isnan(c.args[i])) << c.value << " " << i;
            if (dv.has[i]) {
                EXPECT_EQ(dv.args[i], c.args[i]) << c.value << " " << i;
            }
        }
    }
    EXPECT_EQ(x.names.count, 6);  // old, Wrapped, Sp ace, alpha, beta, gamma
    nav_free(&x);
}
