// The scanning primitives, case tables over small byte strings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "reader/attrs.h"
#include "reader/doc.h"
#include "reader/phases.h"
#include "reader/view.h"
#include "testutil.h"

using namespace vellix;
using vt::bytes;
using vt::len;

// Pins down the byte scanners of the reader: keywords, names, dictionary keys, object headers,
// integers and the extent of dictionaries. The tables pair a short text with the expected
// zero-based offset or value, and a loop feeds them to the function with an explicit length. The
// checks are EXPECT, so one failing case does not hide the next, and the text is printed to
// identify it. Much of what is tested is what must not match: words inside longer words, strings,
// comments or nested dictionaries.
TEST(Lex, FindKw)
{
    struct kw_case {
        std::string text;
        int64_t start;
        const char* kw;
        int64_t want;
    };
    const kw_case cases[] = {
        {"endobj", 0, "obj", -1},      // a letter before the keyword
        {"objx", 0, "obj", -1},        // a letter after it
        {"1 0 obj<<", 0, "obj", 4},
        {"xobj", 1, "obj", -1},        // the byte before start still counts
        {"obj", 0, "obj", 0},          // at both ends of the text
        {"a obj obj", 3, "obj", 6},
        {"", 0, "obj", -1},
        {"obj", -5, "obj", 0},         // a negative start counts from 0
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_kw(bytes(c.text), len(c.text), c.start, c.kw), c.want) << c.text;
    std::string t = "stream";
    // kw_at answers for one position only and does not search. At 1, "tream" matches byte for byte
    // but the 's' before it rules it out; a negative position is a plain no.
    EXPECT_EQ(kw_at(bytes(t), 0, len(t), "stream"), 1);
    EXPECT_EQ(kw_at(bytes(t), 1, len(t), "tream"), 0);
    EXPECT_EQ(kw_at(bytes(t), -1, len(t), "stream"), 0);
    EXPECT_EQ(kw_at(bytes(t), 1, len(t), "stream"), 0);
}

// The name is passed without its slash, while the result is the offset of the slash.
TEST(Lex, FindName)
{
    struct name_case {
        std::string text;
        int64_t bound;
        int64_t want;
    };
    // A letter, '_', '-' or '+' after the name makes it a longer name; '.', a space, a slash or a
    // byte above ASCII ends it. With bound 5, "/Type" fills bytes 0 to 4 and the 's' at 5 is out
    // of sight, so it matches. The bound may also lie beyond the text, as 100 does.
    const name_case cases[] = {
        {"/Type/Page", 100, 0},   {"/Type ", 100, 0},   {"/Type.", 100, 0},
        {"/Types", 100, -1},      {"/Type_1", 100, -1}, {"/Type-2", 100, -1},
        {"/Type+", 100, -1},      {"/Types", 5, 0},     // ends exactly at the bound
        {"x/Type", 100, 1},       {"/Typ", 100, -1},    {"/Type\xc3", 100, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_name(bytes(c.text), len(c.text), 0, c.bound, "Type"), c.want) << c.text;
}

// Only names directly in the outer dictionary count. In the first case the /Type at 9 is one level
// down, so the answer is 21. An unterminated string swallows the rest of the text, which leaves
// nothing to find.
TEST(Lex, FindNameTop)
{
    struct top_case {
        std::string text;
        int64_t want;
    };
    const top_case cases[] = {
        {"<< /A << /Type /X >> /Type /Page >>", 21},
        {"<< /A (/Type) /Type /Page >>", 14},
        {"<< /A <2F54797065> /Type /Page >>", 19},
        {"<< % /Type\n/Type /Page >>", 11},
        {"<< /A (a\\) /Type) /Type /P >>", 18},  // an escaped parenthesis does not end it
        {"<< /A (open /Type /Page >>", -1},      // unterminated string
        {"<< /A <abc /Type /Page >>", -1},       // unterminated hex string
        {"<< /Types /Type >>", 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_name_top(bytes(c.text), len(c.text), 0, len(c.text)), c.want) << c.text;
}

// Hits are judged by depth and whole name, not by role: in "<< /A /Kids >> /Kids" the value at 6
// is reported, and the later one, outside the dictionary, is not.
TEST(Lex, FindKeyAtDepthOne)
{
    struct key_case {
        std::string text;
        std::vector<int64_t> want;  // every hit, in order
    };
    const key_case cases[] = {
        {"<< /Kids [1 0 R] >>", {3}},
        {"<< /A << /Kids [] >> /Kids [] >>", {21}},
        {"<< /Kids 9 0 R /X << /Kids [3 0 R] >> >>", {3}},  // nested one never counts
        {"<< /K (/Kids) /Kids 1 >>", {14}},
        {"<< /Kidsx 1 /Kids 2 >>", {12}},
        {"<< /A /Kids >> /Kids", {6}},  // after the dictionary closes, depth 0
        {"<< %/Kids\n/Kids >>", {10}},
    };
    for (const auto& c : cases) {
        // The scan state lives across the calls of one case, so a call goes on after the previous
        // hit; resetting it inside the loop would find the first hit again without end. A new case
        // needs a new state.
        key_scan sc{0, 0};
        std::vector<int64_t> got;
        for (int64_t p = find_key(bytes(c.text), len(c.text), len(c.text), &sc, "Kids"); p >= 0;
             p = find_key(bytes(c.text), len(c.text), len(c.text), &sc, "Kids"))
            got.push_back(p);
        EXPECT_EQ(got, c.want) << c.text;
    }
}

// The result is the offset of the object number: in "<< /A 1 >> 12 0 obj" that is 11, where "12"
// starts. The scanner has to tell "<<" from the "<" of a hex string, or the headers after a
// dictionary would be lost.
TEST(Lex, HeaderOutsideStrings)
{
    struct header_case {
        std::string text;
        int64_t want;  // -1: none (the text's length)
    };
    const header_case cases[] = {
        {"<< /A 1 >>", -1},
        {"<< /A 1 >> 12 0 obj", 11},
        {"<< /A (12 0 obj) >> 5 0 obj", 20},
        {"<< /A (x (12 0 obj) y) >>", -1},  // nested parentheses
        {"<< /A (x\\) 12 0 obj) >>", -1},   // an escaped ')' does not close
        {"% 12 0 obj\n", -1},
        {"% x\n12 0 obj", 4},             // the comment ends at the line end
        {"<3132 0 obj>", -1},               // in a hex string
        {"<< /A <01> >> 7 0 obj", 14},
        {"(never closes 12 0 obj", -1},
        {"12 obj 5 0 objx", -1},            // no generation; no keyword
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_header_outside_strings(bytes(c.text), len(c.text), 0),
                  c.want < 0 ? len(c.text) : c.want)
            << c.text;
}

// A dictionary's text is copied as it stands only when every reader of the
// output would close it at the same ">>" and no object header lies inside.
TEST(Lex, SoundDictEnd)
{
    struct sound_case {
        std::string text;
        int64_t pos;
        int64_t want;  // -1: not copied as it stands
    };
    const sound_case cases[] = {
        {"<< /A 1 >> tail", 0, 10},
        {"<< /A (>>) /B << /C 2 >> >>", 0, 27},  // a close inside a string does not count
        {"<< /A (5 0 obj) >>", 0, 18},           // nor a header inside one
        {"<< /A <ab>>>", 0, -1},                 // a hex string's '>' read as half a close
        {"<< /A 1 % >>\n >>", 0, -1},           // a close inside a comment
        {"<< /A 1 5 0 obj << /B 2 >> >>", 0, -1},  // runs on into another object
        {"<< /A 1", 0, -1},                      // never closes
        {"<< /A 1 >>", 1, -1},                   // no "<<" at pos
        {"x << >>", 2, 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sound_dict_end(bytes(c.text), len(c.text), c.pos), c.want) << c.text;
    struct open_case {
        std::string text;
        int64_t pos;
        bool want;
    };
    const open_case opens[] = {
        {"<<", 0, true}, {" <<", 0, false}, {"<a>", 0, false}, {"<<", 1, false}, {"", 0, false},
    };
    for (const auto& c : opens)
        EXPECT_EQ(dict_open_at(bytes(c.text), c.pos, len(c.text)), c.want) << c.text;
    EXPECT_FALSE(dict_open_at(nullptr, 0, 2));
}

// A failed read returns -1 and leaves the position where it was. The position is what separates
// failure from a real -1: "-1" moves it to 2, "abc" leaves it at 0. A leading '+' is refused.
TEST(Lex, ParseInt)
{
    struct int_case {
        std::string text;
        int64_t want;
        int64_t pos_after;
    };
    const int_case cases[] = {
        {"  -12x", -12, 5},
        {"+5", -1, 0},
        {"- 5", -1, 0},
        {"abc", -1, 0},
        {"-1", -1, 2},
        {"9223372036854775807", INT64_MAX, 19},
        {"9223372036854775808", -1, 0},  // one past: the read fails
        {"99999999999999999999999 ", -1, 0},
        {"", -1, 0},
        {"   ", -1, 0},
        {"-", -1, 0},
    };
    for (const auto& c : cases) {
        int64_t pos = 0;
        EXPECT_EQ(parse_int_at(bytes(c.text), len(c.text), &pos), c.want) << c.text;
        EXPECT_EQ(pos, c.pos_after) << c.text;
    }
}

// Unlike parse_int_at, this reader takes a '+' and may move on when it fails: past one stray byte,
// past blanks or past a number too large to hold. At "R" it stays put, so a caller can still see
// that letter.
TEST(Lex, ReadIntAdv)
{
    struct adv_case {
        std::string text;
        int64_t want;
        int64_t pos_after;
    };
    const adv_case cases[] = {
        {"+7", 7, 2},       {"x", -1, 1},  {"R", -1, 0},   {"   ", -1, 3},
        {"12 34", 12, 2},   {"-", -1, 1},  {"5", 5, 1},
        {"99999999999999999999 1", -1, 20},  // the whole run is stepped over
    };
    for (const auto& c : cases) {
        int64_t pos = 0;
        EXPECT_EQ(read_int_adv(bytes(c.text), len(c.text), &pos), c.want) << c.text;
        EXPECT_EQ(pos, c.pos_after) << c.text;
    }
}

TEST(Lex, Dictionaries)
{
    // The results are the offset of the keyword: the dictionary fills bytes 0 to 14, the line end
    // is 15, and "stream" starts at 16. In the third text the ">>" inside the parentheses must not
    // close the dictionary.
    std::string a = "<< /Length 5 >>\nstream";
    EXPECT_EQ(dict_stream_kw(bytes(a), len(a), 0), 16);
    std::string b = "<< >>streamx";
    EXPECT_EQ(dict_stream_kw(bytes(b), len(b), 0), -1);
    std::string c = "<< /T (a>>b) >>\nstream\n";
    EXPECT_EQ(dict_stream_kw(bytes(c), len(c), 0), 16);

    struct text_case {
        std::string text;
        const char* want;  // null: no dictionary
    };
    const text_case cases[] = {
        {"<< /A << /B 1 >> >> tail", "<< /A << /B 1 >> >>"},
        {"<< /T (x)>>", "<< /T (x)>>"},
        {"< /A 1 >>", nullptr},
        {"<< /A 1 >", nullptr},
        {"<< /A (unterminated >>", nullptr},
        {"<<", nullptr},
        {"<< /H <ab>>> x", "<< /H <ab>>"},  // hex strings are not recognised: one byte early
    };
    for (const auto& t : cases) {
        // The copy runs from the opening "<<" through its matching ">>", without the tail, and
        // belongs to the caller.
        char* got = dict_text_at(bytes(t.text), len(t.text), 0);
        // EXPECT_STREQ compares the characters and reports a null result as a failure instead of
        // reading through it.
        if (t.want)
            EXPECT_STREQ(got, t.want) << t.text;
        else
            EXPECT_EQ(got, nullptr) << t.text;
        // Also reached with null, for which free does nothing.
        std::free(got);
    }
}
