// inflate_decompress and inflate_append against zlib's own inflate
// (inflate_decompress_zlib): the same result and the same bytes for every
// input and every capacity.  The inputs are deflate streams written bit by
// bit here to break one rule each, streams from zlib's deflate at every level
// and strategy, every truncation of some of them and single-bit flips.
// Inputs and outputs sit in heap blocks of exactly their size, so that a
// read or write past either end is caught under AddressSanitizer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "ref/zlib_ref.h"
#include "load_util.h"
#include "reader/attrs.h"
#include "reader/doc.h"
#include "reader/phases.h"
#include "reader/view.h"
#include "support/buf.h"
#include "testutil.h"

using namespace vellix;

namespace {

// ---------------------------------------------------------------- helpers

// A heap copy of exactly s.size() bytes (at least one, never read then).
struct exact_block {
    uint8_t* p;
    explicit exact_block(const std::string& s)
        : p(static_cast<uint8_t*>(std::malloc(s.size() ? s.size() : 1)))
    {
        if (!s.empty())
            std::memcpy(p, s.data(), s.size());
    }
    explicit exact_block(size_t n) : p(static_cast<uint8_t*>(std::malloc(n ? n : 1))) {}
    ~exact_block() { std::free(p); }
    exact_block(const exact_block&) = delete;
    exact_block& operator=(const exact_block&) = delete;
};

// One decoding's outcome: the result and, for 0, the bytes.
struct outcome {
    int rc;
    std::string bytes;
    bool operator==(const outcome& o) const { return rc == o.rc && bytes == o.bytes; }
};

std::string show(const outcome& o)
{
    return "rc " + std::to_string(o.rc) + ", " + std::to_string(o.bytes.size()) + " bytes";
}

// Plenty of room for every stream here: the capacity given when the room
// is not what a case is about, always in a real block of that size.
constexpr uint64_t big_cap = 1 << 18;

// The byte that fills output blocks before a decoding, so that output read
// before it is written (a match copy that runs ahead of itself) does not
// find the right bytes left there by an earlier decoding.
constexpr uint8_t stale = 0xa5;

outcome run_fixed(bool zlib_ref, const std::string& src, uint64_t cap)
{
    exact_block in(src);
    exact_block out(static_cast<size_t>(cap));
    std::memset(out.p, stale, static_cast<size_t>(cap));
    uint64_t n = 12345;
    int rc = zlib_ref ? inflate_decompress_zlib(in.p, src.size(), out.p, cap, &n)
                      : inflate_decompress(in.p, src.size(), out.p, cap, &n);
    outcome o{rc, ""};
    if (rc == 0)
        o.bytes.assign(reinterpret_cast<char*>(out.p), static_cast<size_t>(n));
    else
        EXPECT_EQ(n, 0u) << "a failure leaves the count at 0";
    return o;
}

outcome zlib_ref(const std::string& src, uint64_t cap = big_cap)
{
    return run_fixed(true, src, cap);
}
outcome ours_fixed(const std::string& src, uint64_t cap = big_cap)
{
    return run_fixed(false, src, cap);
}

// inflate_append onto a buffer that already holds `prefix`; checks that the
// prefix survives, that out->len is as promised and that a NUL follows.
outcome appended(const std::string& src, uint64_t max_out, const std::string& prefix)
{
    exact_block in(src);
    buf_owner b;
    buf_bytes(&b.b, prefix.data(), prefix.size());
    std::memset(b.b.data + b.b.len + 1, stale, b.b.cap - b.b.len - 1);
    int rc = inflate_append(in.p, src.size(), &b.b, prefix.size() + max_out);
    outcome o{rc, ""};
    EXPECT_FALSE(b.b.failed);
    EXPECT_GE(b.b.len, prefix.size());
    if (b.b.data) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b.b.data), prefix.size()), prefix);
        EXPECT_EQ(b.b.data[b.b.len], 0) << "no NUL after the data";
        EXPECT_LT(b.b.len, b.b.cap);
    }
    if (rc == 0)
        o.bytes.assign(reinterpret_cast<char*>(b.b.data) + prefix.size(), b.b.len - prefix.size());
    else
        EXPECT_EQ(b.b.len, prefix.size()) << "a failure leaves the length as it was";
    return o;
}

// Ours against zlib's at one capacity, through both entry points.
void expect_same(const std::string& src, uint64_t cap, const std::string& what)
{
    const outcome want = zlib_ref(src, cap);
    const outcome got = ours_fixed(src, cap);
    EXPECT_TRUE(got == want) << what << ", cap " << cap << ": ours " << show(got) << ", zlib "
                             << show(want);
    const outcome app = appended(src, cap, cap % 2 ? "" : "kept");
    EXPECT_TRUE(app == want) << what << ", append, max " << cap << ": " << show(app) << ", zlib "
                             << show(want);
}

// The capacities that matter for a stream: none, one byte, one short of its
// output, exactly its output, one more, and plenty.
void expect_same_caps(const std::string& src, const std::string& what)
{
    const outcome full = zlib_ref(src);
    const uint64_t n = full.bytes.size();
    for (uint64_t cap : {uint64_t{0}, uint64_t{1}, n ? n - 1 : 0, n, n + 1, big_cap})
        expect_same(src, cap, what);
}

// The zlib header that the streams here carry (method 8, 32K window, no
// dictionary, check bits right).
const std::string zhead = "\x78\x9c";

// ---------------------------------------------------------------- bit writer

// Writes a deflate bit stream: values least significant bit first,
// Huffman codewords most significant bit first.
struct bit_writer {
    std::string out;
    uint64_t acc = 0;
    int n = 0;

    void put(uint32_t v, int bits)
    {
        acc |= static_cast<uint64_t>(v) << n;
        n += bits;
        while (n >= 8) {
            out.push_back(static_cast<char>(acc & 0xff));
            acc >>= 8;
            n -= 8;
        }
    }
    void code(uint32_t c, int len)
    {
        for (int i = len - 1; i >= 0; --i)
            put((c >> i) & 1, 1);
    }
    void align()
    {
        if (n % 8)
            put(0, 8 - n % 8);
    }
    // the bytes so far, the last partial byte padded with zero bits
    std::string bytes() const
    {
        std::string s = out;
        if (n)
            s.push_back(static_cast<char>(acc & 0xff));
        return s;
    }
};

// Canonical codewords for the lengths (RFC 1951, 3.2.2); 0 for length 0.
std::vector<uint32_t> canonical(const std::vector<int>& lens)
{
    int count[16] = {};
    for (int l : lens)
        ++count[l];
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t c = 0;
    for (int l = 1; l < 16; ++l) {
        c = (c + count[l - 1]) << 1;
        next[l] = c;
    }
    std::vector<uint32_t> codes(lens.size());
    for (size_t s = 0; s < lens.size(); ++s)
        if (lens[s])
            codes[s] = next[lens[s]]++;
    return codes;
}

// A Huffman code given by lengths, for writing symbols.
struct huff {
    std::vector<int> lens;
    std::vector<uint32_t> codes;
    explicit huff(std::vector<int> l) : lens(std::move(l)), codes(canonical(lens)) {}
    void put(bit_writer* w, int sym) const { w->code(codes[sym], lens[sym]); }
};

huff fixed_ll()
{
    std::vector<int> l(288);
    for (int i = 0; i < 288; ++i)
        l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return huff(l);
}
huff fixed_dist()
{
    return huff(std::vector<int>(32, 5));
}

// The length symbol and extra bits for a match length (3..258), and the
// same for a distance (1..32768).
struct sym_extra {
    int sym, extra_bits;
    uint32_t extra;
};
sym_extra length_sym(int len)
{
    static const int base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int bits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    int i = 28;
    while (base[i] > len)
        --i;
    return {257 + i, bits[i], static_cast<uint32_t>(len - base[i])};
}
sym_extra dist_sym(int d)
{
    int i = 29;
    static const int base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                 33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    while (base[i] > d)
        --i;
    return {i, i < 4 ? 0 : i / 2 - 1, static_cast<uint32_t>(d - base[i])};
}

void put_match(bit_writer* w, const huff& ll, const huff& dc, int len, int dist)
{
    sym_extra l = length_sym(len);
    ll.put(w, l.sym);
    w->put(l.extra, l.extra_bits);
    sym_extra d = dist_sym(dist);
    dc.put(w, d.sym);
    w->put(d.extra, d.extra_bits);
}

// The code length code used by dynamic_header: every symbol present, so
// that any sequence of lengths and repeats can be written (16 and 17: 3 bits,
// 18: 2 bits, 0..15: 5 bits; complete).
huff pre_code()
{
    std::vector<int> l(19, 5);
    l[16] = l[17] = 3;
    l[18] = 2;
    return huff(l);
}
const int pre_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// One code length code symbol: a length 0..15, or 16/17/18 with its repeat
// count's extra bits.
struct cl_sym {
    int sym;
    uint32_t extra;
};

// A dynamic block header with the counts written as given (hlit is the
// number of literal/length codes, 257..288, hdist 1..32), the code length
// code's lengths `pre` (by symbol; hclen of them are written, in the
// format's order) and the code length symbols `seq`.
void dynamic_header(bit_writer* w, bool last, int hlit, int hdist, const std::vector<int>& pre,
                    int hclen, const std::vector<cl_sym>& seq)
{
    w->put(last, 1);
    w->put(2, 2);
    w->put(static_cast<uint32_t>(hlit - 257), 5);
    w->put(static_cast<uint32_t>(hdist - 1), 5);
    w->put(static_cast<uint32_t>(hclen - 4), 4);
    for (int i = 0; i < hclen; ++i)
        w->put(static_cast<uint32_t>(pre[pre_order[i]]), 3);
    huff pc(pre);
    for (const cl_sym& c : seq) {
        pc.put(w, c.sym);
        if (c.sym == 16)
            w->put(c.extra, 2);
        else if (c.sym == 17)
            w->put(c.extra, 3);
        else if (c.sym == 18)
            w->put(c.extra, 7);
    }
}

// The code length symbols for lengths, zero runs as 17/18 and other runs as
// 16 after their first length.
std::vector<cl_sym> lengths_seq(const std::vector<int>& lens)
{
    std::vector<cl_sym> seq;
    for (size_t i = 0; i < lens.size();) {
        size_t run = 1;
        while (i + run < lens.size() && lens[i + run] == lens[i])
            ++run;
        if (lens[i] == 0 && run >= 3) {
            size_t k = run < 138 ? run : 138;
            if (k >= 11)
                seq.push_back({18, static_cast<uint32_t>(k - 11)});
            else
                seq.push_back({17, static_cast<uint32_t>(k - 3)});
            i += k;
        } else if (lens[i] != 0 && run >= 4) {
            seq.push_back({lens[i], 0});
            size_t k = run - 1 < 6 ? run - 1 : 6;
            seq.push_back({16, static_cast<uint32_t>(k - 3)});
            i += 1 + k;
        } else {
            seq.push_back({lens[i], 0});
            ++i;
        }
    }
    return seq;
}

// A full dynamic header for the literal/length lengths ll and distance
// lengths dl, written with pre_code().
void dynamic_codes(bit_writer* w, bool last, const std::vector<int>& ll, const std::vector<int>& dl)
{
    std::vector<int> all = ll;
    all.insert(all.end(), dl.begin(), dl.end());
    dynamic_header(w, last, static_cast<int>(ll.size()), static_cast<int>(dl.size()),
                   pre_code().lens, 19, lengths_seq(all));
}

// A complete literal/length code of 259 symbols: 'a'..'f' of 3 bits, 'g'
// and 'h' of 4, 'i', end of block and the lengths 3 and 4 (257, 258) of 5.
std::vector<int> small_ll()
{
    std::vector<int> l(259, 0);
    for (int c = 'a'; c <= 'f'; ++c)
        l[c] = 3;
    l['g'] = l['h'] = 4;
    l['i'] = l[256] = l[257] = l[258] = 5;
    return l;
}

// ---------------------------------------------------------------- hand-made cases

// A stored block of data (up to 65535 bytes), after what w holds.
void put_stored(bit_writer* w, bool last, const std::string& data)
{
    w->put(last, 1);
    w->put(0, 2);
    w->align();
    w->put(static_cast<uint32_t>(data.size()), 16);
    w->put(static_cast<uint32_t>(~data.size() & 0xffff), 16);
    for (unsigned char c : data)
        w->put(c, 8);
}

std::string stored_block(bool last, const std::string& data)
{
    bit_writer w;
    put_stored(&w, last, data);
    return w.bytes();
}

// A fixed-code block with the literals of text, then (with `end`) its end.
void fixed_literals(bit_writer* w, bool last, const std::string& text, bool end = true)
{
    huff ll = fixed_ll();
    w->put(last, 1);
    w->put(1, 2);
    for (unsigned char c : text)
        ll.put(w, c);
    if (end)
        ll.put(w, 256);
}

struct hand_case {
    const char* what;
    std::string raw; // deflate data after the zlib header
    int rc;          // zlib's result with plenty of room
    std::string out; // and its output
};

std::vector<hand_case> hand_cases()
{
    std::vector<hand_case> cases;
    const huff fll = fixed_ll(), fdc = fixed_dist();
    auto add = [&](const char* what, const std::string& raw, int rc, const std::string& out) {
        cases.push_back({what, raw, rc, out});
    };

    add("stored block", stored_block(true, "hello"), 0, "hello");
    add("empty stored block", stored_block(true, ""), 0, "");
    add("stored blocks, then bytes after the final one",
        stored_block(false, "ab") + stored_block(true, "cd") + "trailing", 0, "abcd");
    {
        std::string s = stored_block(true, "hello");
        s[3] ^= 1; // NLEN no longer LEN's complement
        add("stored length check", s, 0, "");
        add("stored length check after a block", stored_block(false, "xy") + s, 0, "xy");
    }
    {
        bit_writer w;
        w.put(1, 1);
        w.put(3, 2);
        add("block type 3", w.bytes(), 0, "");
        bit_writer v;
        fixed_literals(&v, false, "abc");
        v.put(1, 1);
        v.put(3, 2);
        add("block type 3 after a fixed block", v.bytes(), 0, "abc");
    }
    {
        bit_writer w;
        fixed_literals(&w, true, "");
        add("empty fixed block", w.bytes(), 0, "");
    }
    {
        bit_writer w;
        fixed_literals(&w, true, "abc", false);
        put_match(&w, fll, fdc, 10, 3);  // period 3
        put_match(&w, fll, fdc, 258, 1); // a run
        put_match(&w, fll, fdc, 40, 13); // period 13, word copies that meet their own output
        put_match(&w, fll, fdc, 20, 20);
        fll.put(&w, 256);
        std::string want = "abc";
        auto copy = [&](int len, int dist) {
            for (int i = 0; i < len; ++i)
                want.push_back(want[want.size() - dist]);
        };
        copy(10, 3);
        copy(258, 1);
        copy(40, 13);
        copy(20, 20);
        add("fixed block with matches", w.bytes(), 0, want);
        // every distance from 1 to 40, each with a length of 3 to 40 and one
        // of 50 to 89, after 40 different bytes
        bit_writer v;
        std::string text;
        for (int i = 0; i < 40; ++i)
            text.push_back(static_cast<char>('0' + i));
        fixed_literals(&v, true, text, false);
        want = text;
        for (int d = 1; d <= 40; ++d)
            for (int len : {3 + d * 7 % 38, 49 + d}) {
                put_match(&v, fll, fdc, len, d);
                copy(len, d);
            }
        fll.put(&v, 256);
        add("fixed block with every short distance", v.bytes(), 0, want);
    }
    for (int sym : {286, 287}) {
        bit_writer w;
        fixed_literals(&w, false, "ab", false);
        fll.put(&w, sym);
        fixed_literals(&w, true, "zz"); // read as the next block if the code ended the block
        add(sym == 286 ? "fixed literal/length code 286" : "fixed literal/length code 287",
            w.bytes(), 0, "ab");
    }
    for (int d : {30, 31}) {
        bit_writer w;
        fixed_literals(&w, true, "abcd", false);
        fll.put(&w, 257);
        fdc.put(&w, d);
        fll.put(&w, 256);
        add(d == 30 ? "fixed distance code 30" : "fixed distance code 31", w.bytes(), 0, "abcd");
    }
    {
        bit_writer w;
        fixed_literals(&w, true, "", false);
        put_match(&w, fll, fdc, 3, 1);
        fll.put(&w, 256);
        add("distance back before the output: first symbol", w.bytes(), 0, "");
        bit_writer v;
        fixed_literals(&v, true, "ab", false);
        put_match(&v, fll, fdc, 5, 3);
        fll.put(&v, 256);
        add("distance back before the output: one too far", v.bytes(), 0, "ab");
        bit_writer u;
        fixed_literals(&u, true, "ab", false);
        put_match(&u, fll, fdc, 5, 2);
        fll.put(&u, 256);
        add("distance back to the first byte", u.bytes(), 0, "abababa");
        // the fault in the second block: the window is the whole output
        bit_writer t;
        fixed_literals(&t, false, "xyz");
        fixed_literals(&t, true, "", false);
        put_match(&t, fll, fdc, 3, 3);
        put_match(&t, fll, fdc, 3, 7);
        fll.put(&t, 256);
        add("distance too far in a later block", t.bytes(), 0, "xyzxyz");
    }

    // ---- dynamic blocks
    const std::vector<int> pre = pre_code().lens;
    std::vector<int> ll = small_ll();
    std::vector<int> dl = {1, 1}; // distances 1 and 2
    {
        bit_writer w;
        dynamic_codes(&w, true, ll, dl);
        huff h(ll), d(dl);
        for (char c : std::string("abcdefghi"))
            h.put(&w, static_cast<unsigned char>(c));
        put_match(&w, h, d, 4, 2);
        h.put(&w, 256);
        add("dynamic block", w.bytes(), 0, "abcdefghihihi");
    }
    {
        // code length code over-subscribed: three lengths of 1
        std::vector<int> p(19, 0);
        p[0] = p[1] = p[2] = 1;
        bit_writer w;
        fixed_literals(&w, false, "ok");
        dynamic_header(&w, true, 257, 1, p, 19, {});
        add("code length code over-subscribed", w.bytes(), 0, "ok");
    }
    {
        // code length code incomplete: one length of 1
        std::vector<int> p(19, 0);
        p[0] = 1;
        bit_writer w;
        dynamic_header(&w, true, 257, 1, p, 4, {});
        w.put(0, 16);
        add("code length code of one symbol", w.bytes(), 0, "");
    }
    {
        // code length code empty: every length reads one bit as 0, and then
        // the end-of-block code is missing
        std::vector<int> p(19, 0);
        bit_writer w;
        fixed_literals(&w, false, "ok");
        dynamic_header(&w, true, 257, 1, p, 4, {});
        for (int i = 0; i < 17; ++i)
            w.put(0xffff, 16); // 272 bits, more than the 258 lengths read
        add("code length code empty", w.bytes(), 0, "ok");
    }
    for (int hlit : {287, 288}) {
        bit_writer w;
        fixed_literals(&w, false, "ok");
        dynamic_header(&w, true, hlit, 1, pre, 19, {});
        w.put(0, 32);
        add(hlit == 287 ? "287 literal/length codes" : "288 literal/length codes", w.bytes(), 0,
            "ok");
    }
    for (int hdist : {31, 32}) {
        bit_writer w;
        dynamic_header(&w, true, 257, hdist, pre, 19, {});
        w.put(0, 32);
        add(hdist == 31 ? "31 distance codes" : "32 distance codes", w.bytes(), 0, "");
    }
    {
        // a valid header but for the first symbol, a repeat: read as three
        // zeros it would pass
        std::vector<int> all = ll;
        all.insert(all.end(), dl.begin(), dl.end());
        std::vector<cl_sym> seq = {{16, 0}};
        for (cl_sym c : lengths_seq(std::vector<int>(all.begin() + 3, all.end())))
            seq.push_back(c);
        bit_writer w;
        fixed_literals(&w, false, "ok");
        dynamic_header(&w, true, 259, 2, pre, 19, seq);
        huff h(ll);
        h.put(&w, 'a');
        h.put(&w, 256);
        add("repeat of the previous length with none before it", w.bytes(), 0, "ok");
    }
    {
        // zeros repeated one past the last length: the distance lengths 1 1
        // 0 0 would be a usable code
        std::vector<cl_sym> seq = lengths_seq(ll);
        for (cl_sym c : std::vector<cl_sym>{{1, 0}, {1, 0}, {17, 0}})
            seq.push_back(c);
        bit_writer w;
        fixed_literals(&w, false, "ok");
        dynamic_header(&w, true, 259, 4, pre, 19, seq);
        huff h(ll);
        h.put(&w, 'a');
        h.put(&w, 256);
        add("zeros repeated one past the last length", w.bytes(), 0, "ok");
    }
    {
        // 257 + 1 lengths: 256 zeros, then 18 asks for 11 more
        bit_writer w;
        dynamic_header(&w, true, 257, 1, pre, 19, {{18, 127}, {18, 106}, {18, 0}});
        w.put(0, 32);
        add("repeat past the last length", w.bytes(), 0, "");
        bit_writer v;
        dynamic_header(&v, true, 257, 1, pre, 19, {{18, 127}, {18, 106}, {2, 0}, {16, 3}});
        v.put(0, 32);
        add("repeat of a length past the last length", v.bytes(), 0, "");
    }
    {
        // end of block has no code
        std::vector<int> l = ll;
        l[256] = 0;
        l.push_back(5); // 259 takes its place in the code
        bit_writer w;
        fixed_literals(&w, false, "ok");
        dynamic_codes(&w, true, l, dl);
        w.put(0, 32);
        add("no end-of-block code", w.bytes(), 0, "ok");
    }
    {
        std::vector<int> l = ll;
        l['j'] = 3; // one too many
        bit_writer w;
        dynamic_codes(&w, true, l, dl);
        w.put(0, 32);
        add("literal/length code over-subscribed", w.bytes(), 0, "");
        std::vector<int> m = ll;
        m['h'] = 0; // a gap
        bit_writer v;
        dynamic_codes(&v, true, m, dl);
        v.put(0, 32);
        add("literal/length code incomplete", v.bytes(), 0, "");
    }
    {
        // the only literal/length code is end of block, one bit: code 0 ends
        // the block, code 1 is invalid
        std::vector<int> l(257, 0);
        l[256] = 1;
        bit_writer w;
        dynamic_codes(&w, false, l, {1});
        w.put(0, 1);
        fixed_literals(&w, true, "after");
        add("literal/length code of one symbol", w.bytes(), 0, "after");
        bit_writer v;
        fixed_literals(&v, false, "ok");
        dynamic_codes(&v, true, l, {1});
        v.put(1, 1);
        v.put(0, 16);
        add("literal/length code of one symbol, other code", v.bytes(), 0, "ok");
    }
    {
        // no distance codes at all: literals decode; a length's distance
        // code is invalid after one bit
        std::vector<int> d = {0};
        bit_writer w;
        dynamic_codes(&w, true, ll, d);
        huff h(ll);
        for (char c : std::string("abc"))
            h.put(&w, static_cast<unsigned char>(c));
        h.put(&w, 256);
        add("empty distance code, literals only", w.bytes(), 0, "abc");
        bit_writer v;
        dynamic_codes(&v, true, ll, d);
        for (char c : std::string("abc"))
            h.put(&v, static_cast<unsigned char>(c));
        h.put(&v, 257);
        v.put(0, 1);
        h.put(&v, 256);
        add("empty distance code, a match", v.bytes(), 0, "abc");
    }
    {
        // one distance code of one bit: code 0 is distance 2, code 1 invalid
        std::vector<int> d = {0, 1};
        huff h(ll), hd(d);
        bit_writer w;
        dynamic_codes(&w, true, ll, d);
        h.put(&w, 'a');
        h.put(&w, 'b');
        put_match(&w, h, hd, 3, 2);
        h.put(&w, 257);
        w.put(1, 1);
        h.put(&w, 256);
        add("distance code of one symbol", w.bytes(), 0, "ababa");
    }
    {
        std::vector<int> d = {1, 2}; // incomplete and not a single code
        bit_writer w;
        fixed_literals(&w, false, "ok");
        dynamic_codes(&w, true, ll, d);
        w.put(0, 32);
        add("distance code incomplete", w.bytes(), 0, "ok");
        std::vector<int> e = {1, 1, 1}; // over-subscribed
        bit_writer v;
        dynamic_codes(&v, true, ll, e);
        v.put(0, 32);
        add("distance code over-subscribed", v.bytes(), 0, "");
        std::vector<int> f = {2}; // a single code, but of 2 bits
        bit_writer u;
        dynamic_codes(&u, true, ll, f);
        u.put(0, 32);
        add("distance code of one symbol of 2 bits", u.bytes(), 0, "");
    }
    {
        // A repeat runs from the literal/length lengths into the distance
        // lengths: the length of symbol 257 (4) is repeated three times, for
        // 258 and the first two distance codes.  Literal/length code: 'a'..'l',
        // end of block, 257 and 258 of 4 bits, 'y' and 'z' of 5; distance
        // code: 4 4 1 2 4 4.
        std::vector<int> l(259, 0);
        for (int c = 'a'; c <= 'l'; ++c)
            l[c] = 4;
        l['y'] = l['z'] = 5;
        l[256] = l[257] = l[258] = 4;
        const std::vector<int> d = {4, 4, 1, 2, 4, 4};
        std::vector<cl_sym> seq = lengths_seq(std::vector<int>(l.begin(), l.begin() + 257));
        for (cl_sym c : std::vector<cl_sym>{{4, 0}, {16, 0}, {1, 0}, {2, 0}, {4, 0}, {4, 0}})
            seq.push_back(c);
        bit_writer w;
        dynamic_header(&w, true, 259, 6, pre, 19, seq);
        huff h(l), hd(d);
        for (char c : std::string("abcz"))
            h.put(&w, static_cast<unsigned char>(c));
        put_match(&w, h, hd, 3, 4); // distance code 3, two bits
        h.put(&w, 256);
        add("repeat across the two codes", w.bytes(), 0, "abczabc");
    }
    {
        // codes of up to 15 bits, so that both tables need subtables: the
        // literal/length lengths 1, 2, ..., 14, 15, 15 for 'a'.. and end of
        // block, the same shape for 16 distance codes
        std::vector<int> l(257, 0);
        const std::string sym_chars = "abcdefghijklmno";
        for (int i = 0; i < 15; ++i)
            l[static_cast<unsigned char>(sym_chars[i])] = i + 1;
        l[256] = 15;
        // this code has no lengths; the second block uses the distances
        bit_writer w;
        std::vector<int> d(16, 0);
        for (int i = 0; i < 15; ++i)
            d[i] = i + 1;
        d[15] = 15;
        dynamic_codes(&w, false, l, d);
        huff h(l);
        std::string want;
        for (int k = 0; k < 3; ++k)
            for (char c : sym_chars) {
                h.put(&w, static_cast<unsigned char>(c));
                want.push_back(c);
            }
        h.put(&w, 256);
        // second block: the same distance code, a literal/length code with
        // lengths, and matches at distances whose codes are 9 to 15 bits
        std::vector<int> l2(286, 0);
        l2['x'] = 1;
        l2[256] = 2;
        l2[257] = 3; // length 3
        l2[285] = 3; // length 258
        huff h2(l2), hd(d);
        dynamic_codes(&w, true, l2, d);
        for (int i = 0; i < 300; ++i) {
            h2.put(&w, 'x');
            want.push_back('x');
        }
        for (int dsym = 8; dsym < 16; ++dsym) {
            // distance symbol dsym, smallest distance of it
            static const int base[16] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193};
            h2.put(&w, 257);
            hd.put(&w, dsym);
            int extra = dsym < 4 ? 0 : dsym / 2 - 1;
            w.put(0, extra);
            for (int i = 0; i < 3; ++i)
                want.push_back(want[want.size() - base[dsym]]);
        }
        h2.put(&w, 285);
        hd.put(&w, 0);
        want.append(258, want.back());
        h2.put(&w, 256);
        add("codes of up to 15 bits", w.bytes(), 0, want);
    }
    return cases;
}

// The kind of outcome, for checking that a sweep met each of them.
int kind_of(const outcome& o, size_t full)
{
    if (o.rc != 0)
        return o.rc == -1 ? 0 : 1;
    return o.bytes.size() == full ? 2 : 3;
}

}  // namespace

// ---------------------------------------------------------------- tests

TEST(InflateZlib, HeaderAndArguments)
{
    const std::string stored = zhead + stored_block(true, "12345");
    struct arg_case {
        const char* what;
        std::string src;
        uint64_t cap;
        int rc;
        const char* out;
    };
    const arg_case cases[] = {
        {"empty", "", 64, -1, ""},
        {"one byte", "\x78", 64, -1, ""},
        {"header only", "\x78\x9c", 64, -1, ""},
        {"method 9", "\x79\x9c" + stored.substr(2), 64, -1, ""},
        {"method 7", "\x77\x9c" + stored.substr(2), 64, -1, ""},
        {"preset dictionary", "\x78\xbc" + stored.substr(2), 64, -1, ""},
        {"wrong check bits, 64K window: accepted", std::string("\xf8\x00", 2) + stored.substr(2),
         64, 0, "12345"},
        {"the stream", stored, 64, 0, "12345"},
        {"capacity exactly the output", stored, 5, 0, "12345"},
        {"capacity one short", stored, 4, -2, ""},
        {"capacity 0", stored, 0, -2, ""},
    };
    for (const auto& c : cases) {
        const outcome want{c.rc, c.out};
        EXPECT_TRUE(zlib_ref(c.src, c.cap) == want) << c.what << " (reference)";
        EXPECT_TRUE(ours_fixed(c.src, c.cap) == want) << c.what;
        EXPECT_TRUE(appended(c.src, c.cap, "pre") == want) << c.what << " (append)";
    }
    // more than 1 GiB is refused before anything is read or written
    uint8_t one[1] = {0x5a};
    uint64_t n = 7;
    EXPECT_EQ(inflate_decompress(vt::bytes(stored), stored.size(), one, max_decoded + 1, &n), -1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(one[0], 0x5a);
    // inflate_append's limit is on the buffer's whole length: one below what
    // the buffer holds leaves no room at all
    buf_owner b;
    EXPECT_EQ(inflate_append(vt::bytes(stored), stored.size(), &b.b, max_decoded + 1), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.b.data), b.b.len), "12345");
    EXPECT_EQ(inflate_append(vt::bytes(stored), stored.size(), &b.b, 4), dec_limit);
    EXPECT_EQ(inflate_append(vt::bytes(stored), stored.size(), &b.b, 9), dec_limit);
    EXPECT_EQ(b.b.len, 5u);
    EXPECT_EQ(inflate_append(vt::bytes(stored), stored.size(), &b.b, 10), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.b.data), b.b.len), "1234512345");
}

// Each rule, checked first against zlib's verdict (so that the case shows
// what it claims), then ours against zlib's at every capacity that matters,
// cut at every length, and at a few capacities for each cut.
TEST(InflateZlib, HandMadeCases)
{
    for (const hand_case& c : hand_cases()) {
        const std::string src = zhead + c.raw;
        const outcome want{c.rc, c.out};
        const outcome zr = zlib_ref(src);
        ASSERT_TRUE(zr == want) << c.what << ": zlib gives " << show(zr);
        expect_same_caps(src, c.what);
        // with input to spare after it, a fault is met by the decoder's fast
        // loop, which runs only while 24 bytes or more are left
        expect_same_caps(src + std::string(40, '\x5a'), std::string(c.what) + ", padded");
        for (size_t k = 0; k < src.size(); ++k) {
            const std::string cut = src.substr(0, k);
            expect_same(cut, big_cap, std::string(c.what) + ", cut at " + std::to_string(k));
            expect_same(cut, c.out.size(), std::string(c.what) + ", cut at " + std::to_string(k));
        }
    }
}

// The code length code empty: zlib reads each length as one bit, so the
// fault (no end-of-block code) needs one bit for each of the 258 lengths;
// with fewer the data are cut short.
TEST(InflateZlib, EmptyCodeLengthCodeNeedsABitPerLength)
{
    const std::vector<int> p(19, 0);
    bit_writer w;
    dynamic_header(&w, true, 257, 1, p, 4, {}); // 3 + 14 + 4 * 3 = 29 bits
    const std::string head = w.bytes();
    for (size_t k = 28; k <= 36; ++k) {
        const std::string s = zhead + head + std::string(k, '\xff');
        const outcome zr = zlib_ref(s);
        EXPECT_TRUE(zr == ours_fixed(s)) << k;
        EXPECT_EQ(zr.rc, (head.size() + k) * 8 >= 29 + 258 ? 0 : -1) << k;
    }
}

// zlib's deflate at every level and strategy, on data of several kinds and
// sizes, windows of 512 bytes and 32K: ours gives the same at every
// capacity that matters.
TEST(InflateZlib, ZlibStreams)
{
    std::mt19937 rng(7);
    auto text = [&](size_t n) {
        static const char* words[] = {"BT ",
                                      "/F1 12 Tf ",
                                      "72 720 Td ",
                                      "(Hello) Tj ",
                                      "ET\n",
                                      "0 0 1 rg ",
                                      "q 1 0 0 1 0 0 cm ",
                                      "Q\n",
                                      "1.5 w ",
                                      "100 200 m 300 400 l S\n"};
        std::string s;
        while (s.size() < n)
            s += words[rng() % 10];
        s.resize(n);
        return s;
    };
    auto random_bytes = [&](size_t n, int alphabet) {
        std::string s(n, '\0');
        for (auto& c : s)
            c = static_cast<char>(alphabet == 256 ? rng() : 'a' + rng() % alphabet);
        return s;
    };
    std::string mixed = text(30000);
    for (int i = 0; i < 60; ++i)
        mixed.insert(rng() % mixed.size(), random_bytes(rng() % 300, 256));
    std::string runs;
    while (runs.size() < 40000)
        runs.append(1 + rng() % 700, static_cast<char>(rng() % 4));
    const std::string datas[] = {"",
                                 "a",
                                 "abcabcabc",
                                 text(300),
                                 text(20000),
                                 random_bytes(20000, 256),
                                 random_bytes(20000, 12),
                                 std::string(70000, '\0'),
                                 mixed,
                                 runs};
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    int streams = 0;
    for (const std::string& d : datas)
        for (int level = 0; level <= 9; ++level)
            for (int strategy : strategies)
                for (int wbits : {9, 15}) {
                    if (wbits == 9 && (level % 3 != 0 || d.size() < 1000))
                        continue;
                    z_stream zs{};
                    ASSERT_EQ(deflateInit2(&zs, level, Z_DEFLATED, wbits, 8, strategy), Z_OK);
                    std::string z(deflateBound(&zs, d.size()) + 16, '\0');
                    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.data()));
                    zs.avail_in = static_cast<uInt>(d.size());
                    zs.next_out = reinterpret_cast<Bytef*>(z.data());
                    zs.avail_out = static_cast<uInt>(z.size());
                    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
                    z.resize(zs.total_out);
                    deflateEnd(&zs);
                    const std::string what =
                        "level " + std::to_string(level) + " strategy " + std::to_string(strategy) +
                        " wbits " + std::to_string(wbits) + " size " + std::to_string(d.size());
                    ASSERT_TRUE(ours_fixed(z, d.size()) == (outcome{0, d})) << what;
                    expect_same_caps(z, what);
                    ++streams;
                }
    EXPECT_GT(streams, 400);
}

// Every truncation of a few streams that exercise different paths (a
// dynamic block that turns into stored blocks, fixed codes, short streams),
// compared at plenty of room and at exactly the full output.
TEST(InflateZlib, EveryTruncation)
{
    std::mt19937 rng(11);
    std::string text;
    while (text.size() < 6000)
        text += "BT /F" + std::to_string(rng() % 3) + " 9 Tf " + std::to_string(rng() % 500) +
                " 700 Td (invoice total) Tj ET\n";
    std::string noise(700, '\0');
    for (auto& c : noise)
        c = static_cast<char>(rng());
    const std::string inputs[] = {vt::deflate_bytes(text.substr(0, 4000) + noise + text),
                                  vt::deflate_bytes(text.substr(0, 200)),
                                  vt::deflate_bytes(std::string(5000, 'z'))};
    int kinds[4] = {};
    for (const std::string& z : inputs) {
        const outcome full = zlib_ref(z);
        ASSERT_EQ(full.rc, 0);
        for (size_t k = 0; k <= z.size(); ++k) {
            const std::string cut = z.substr(0, k);
            const std::string what =
                "cut at " + std::to_string(k) + " of " + std::to_string(z.size());
            expect_same(cut, big_cap, what);
            expect_same(cut, full.bytes.size(), what);
            ++kinds[kind_of(zlib_ref(cut), full.bytes.size())];
        }
    }
    EXPECT_GT(kinds[0], 0) << "no cut was short";
    EXPECT_GT(kinds[2], 0) << "no cut kept the whole output (the trailer is not needed)";
}

// Single-bit flips: every bit of the first 300 bytes (headers and code
// tables) and random bits after them, of a dynamic and a fixed stream, at
// plenty of room, at the intact output's size and at half of it.  The flips
// must reach every kind of outcome, damaged output with a shorter prefix
// included.
TEST(InflateZlib, BitFlips)
{
    std::mt19937 rng(5);
    std::string text;
    while (text.size() < 8000)
        text += "q 1 0 0 1 " + std::to_string(rng() % 600) + " " + std::to_string(rng() % 800) +
                " cm /Im" + std::to_string(rng() % 9) + " Do Q\n";
    z_stream zs{};
    ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15, 8, Z_FIXED), Z_OK);
    std::string fixed(deflateBound(&zs, 1000), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(text.data());
    zs.avail_in = 1000;
    zs.next_out = reinterpret_cast<Bytef*>(fixed.data());
    zs.avail_out = static_cast<uInt>(fixed.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    fixed.resize(zs.total_out);
    deflateEnd(&zs);
    const std::string inputs[] = {vt::deflate_bytes(text), fixed};
    int kinds[4] = {};
    for (const std::string& z : inputs) {
        const size_t n = zlib_ref(z).bytes.size();
        std::vector<size_t> bits;
        for (size_t b = 16; b < 8 * std::min<size_t>(z.size(), 300); ++b)
            bits.push_back(b);
        for (int i = 0; i < 1500; ++i)
            bits.push_back(16 + rng() % (8 * z.size() - 16));
        for (size_t b : bits) {
            std::string y = z;
            y[b / 8] = static_cast<char>(y[b / 8] ^ (1 << (b % 8)));
            const std::string what = "bit " + std::to_string(b) + " of " + std::to_string(z.size());
            expect_same(y, big_cap, what);
            expect_same(y, n, what);
            expect_same(y, n / 2, what);
            ++kinds[kind_of(zlib_ref(y), n)];
            kinds[1] += zlib_ref(y, n).rc == -2;
        }
    }
    EXPECT_GT(kinds[0], 0) << "no flip made the data end too soon";
    EXPECT_GT(kinds[1], 0) << "no flip made the output too large";
    EXPECT_GT(kinds[3], 0) << "no flip gave damaged data with a shorter output";
}

// inflate_append grows the buffer from nothing, and from a buffer that is
// already large, up to its limit and not past it.
TEST(InflateZlib, AppendGrowsAndKeepsToItsLimit)
{
    std::string big;
    std::mt19937 rng(3);
    while (big.size() < (3u << 20))
        big += "0 0 1 rg " + std::to_string(rng() % 1000) + " 72 Td (" + std::to_string(rng()) +
               ") Tj\n";
    big += std::string(2u << 20, ' ');
    const std::string z = vt::deflate_bytes(big);
    ASSERT_LT(z.size() * 4 + 4096, big.size()) << "the first reservation must not be enough";
    {
        buf_owner b;
        ASSERT_EQ(inflate_append(vt::bytes(z), z.size(), &b.b, max_decoded), 0);
        ASSERT_EQ(b.b.len, big.size());
        EXPECT_TRUE(std::memcmp(b.b.data, big.data(), big.size()) == 0);
        EXPECT_EQ(b.b.data[b.b.len], 0);
        // again onto what is there
        ASSERT_EQ(inflate_append(vt::bytes(z), z.size(), &b.b, 2 * big.size()), 0);
        ASSERT_EQ(b.b.len, 2 * big.size());
        EXPECT_TRUE(std::memcmp(b.b.data + big.size(), big.data(), big.size()) == 0);
        // one byte short of the limit: -2, and the buffer as it was
        ASSERT_EQ(inflate_append(vt::bytes(z), z.size(), &b.b, 3 * big.size() - 1), -2);
        EXPECT_EQ(b.b.len, 2 * big.size());
        EXPECT_EQ(b.b.data[b.b.len], 0);
    }
    for (uint64_t limit : {big.size(), big.size() - 1, big.size() / 2, uint64_t{300}}) {
        buf_owner b;
        const outcome got = appended(z, limit, "");
        const outcome want = zlib_ref(z, limit);
        EXPECT_TRUE(got == want) << limit << ": " << show(got) << ", zlib " << show(want);
    }
    // a megabyte from a few kilobytes of fixed codes, then a stored block
    // that no longer fits in the room the buffer has grown to
    {
        const huff fll = fixed_ll(), fdc = fixed_dist();
        bit_writer w;
        fixed_literals(&w, false, "r", false);
        for (int i = 0; i < 4000; ++i)
            put_match(&w, fll, fdc, 258, 1);
        fll.put(&w, 256);
        std::string data(60000, '\0');
        for (auto& c : data)
            c = static_cast<char>(rng());
        put_stored(&w, true, data);
        const std::string src = zhead + w.bytes();
        const std::string want = std::string(1 + 4000 * 258, 'r') + data;
        const outcome got = appended(src, max_decoded, "");
        EXPECT_TRUE(got == (outcome{0, want})) << show(got);
        for (uint64_t limit : {want.size(), want.size() - 1}) {
            const outcome app = appended(src, limit, "");
            EXPECT_TRUE(app == zlib_ref(src, limit)) << limit;
        }
    }
    // a buffer that has already failed stays failed
    buf_owner f;
    f.b.failed = 1;
    EXPECT_EQ(inflate_append(vt::bytes(z), z.size(), &f.b, max_decoded), -2);
    EXPECT_EQ(f.b.len, 0u);
}

// Every /FlateDecode stream of the real-world corpus (producers of all
// kinds, damaged files among them), at the content stream reader's
// capacity, at exactly the output and one byte less.
TEST(InflateZlib, CorpusStreams)
{
    const std::vector<std::string> files = vt::corpus_files();
    if (files.empty())
        GTEST_SKIP() << "no corpus folder";
    int streams = 0;
    for (const std::string& path : files) {
        doc d{};
        if (vt::load_doc(path.c_str(), &d) != 0)
            continue;
        for (int32_t i = 0; i < d.objs.count; ++i) {
            const obj_entry& e = d.objs.items[i];
            if (!e.is_stream || e.in_objstm || e.dict_start < 0 || e.data_start < 0 ||
                e.data_end < e.data_start ||
                find_name(d.data, d.len, e.dict_start, e.stream_kw, "FlateDecode") < 0)
                continue;
            const std::string z(reinterpret_cast<char*>(d.data) + e.data_start,
                                static_cast<size_t>(e.data_end - e.data_start));
            const std::string what = path + " object " + std::to_string(e.num);
            const uint64_t cap = z.size() * 20 + 4096;
            expect_same(z, cap, what);
            const outcome full = zlib_ref(z, cap);
            if (full.rc == 0 && !full.bytes.empty()) {
                expect_same(z, full.bytes.size(), what);
                expect_same(z, full.bytes.size() - 1, what);
            }
            ++streams;
        }
        doc_free(&d);
    }
    EXPECT_GT(streams, 1000);
}

// Flate streams joined as they are stored, with text before the first and
// after the last held in stored blocks: zlib decodes the result to the head,
// the parts with their separators and the tail, and checks its Adler-32.
// Parts compressed at several levels end at every bit position of a byte;
// a tail longer than one stored block takes several.
TEST(FlateJoin, FramedDecodesToHeadPartsAndTail)
{
    std::mt19937 rng(7);
    std::vector<std::string> texts;
    for (int k = 0; k < 24; ++k) {
        std::string t;
        const size_t n = 1 + rng() % 3000;
        for (size_t i = 0; i < n; ++i)
            t += static_cast<char>("0 1 rg re f q Q\n"[rng() % 16]);
        texts.push_back(t);
    }
    std::string long_tail(70000, 'x');
    for (size_t i = 0; i < long_tail.size(); i += 7)
        long_tail[i] = '\n';
    struct frame_case {
        std::string head, tail;
        size_t parts;
    };
    const frame_case cases[] = {
        {"", "", 3},  // flate_join's own bytes
        {"q\n", "\nQ\nq 1 0 0 1 5 5 cm /vlxAn1 Do Q\n", 1},
        {"q\n", "\nQ\n", 5},
        {"", long_tail, 2},
        {long_tail, "", 2},
        {"q\n", long_tail, 24},
    };
    for (const frame_case& c : cases) {
        std::vector<std::string> stored;
        std::vector<flate_part> parts;
        std::string want = c.head;
        for (size_t k = 0; k < c.parts; ++k) {
            const std::string& t = texts[k];
            uLongf n = compressBound(t.size());
            std::string z(n, '\0');
            compress2(reinterpret_cast<Bytef*>(z.data()), &n,
                      reinterpret_cast<const Bytef*>(t.data()), t.size(),
                      static_cast<int>(1 + k % 9));
            z.resize(n);
            stored.push_back(z);
            want += (k ? "\n" : "") + t;
        }
        want += c.tail;
        for (const std::string& z : stored) {
            buf_owner out;
            deflate_ends ends{0, 0};
            ASSERT_EQ(inflate_append_ends(vt::bytes(z), z.size(), &out.b, max_decoded, &ends),
                      dec_ok);
            parts.push_back(flate_part{vt::bytes(z), vt::len(z), ends});
        }
        const uint32_t adler = static_cast<uint32_t>(
            adler32_z(1, reinterpret_cast<const Bytef*>(want.data()), want.size()));
        buf_owner joined;
        ASSERT_EQ(flate_join_framed(parts.data(), static_cast<int64_t>(parts.size()), '\n',
                                    vt::bytes(c.head), vt::len(c.head), vt::bytes(c.tail),
                                    vt::len(c.tail), adler, &joined.b),
                  dec_ok);
        std::string got(want.size() + 16, '\0');
        uLongf n = got.size();
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(got.data()), &n, joined.b.data,
                             joined.b.len),
                  Z_OK)
            << c.head.size() << " " << c.tail.size() << " " << c.parts;
        got.resize(n);
        EXPECT_TRUE(got == want) << c.head.size() << " " << c.tail.size() << " " << c.parts;
        if (c.head.empty() && c.tail.empty()) {
            buf_owner plain;
            ASSERT_EQ(flate_join(parts.data(), static_cast<int64_t>(parts.size()), '\n', adler,
                                 &plain.b),
                      dec_ok);
            EXPECT_TRUE(plain.b.len == joined.b.len &&
                        std::memcmp(plain.b.data, joined.b.data, plain.b.len) == 0);
        }
    }
}
