// The fonts of text stamps: the 14 standard fonts (metrics generated from the
// URW AFM files at build time), font files opened with HarfBuzz, and the PDF
// objects that describe them: simple fonts for the standard ones, Type0 /
// CIDFontType2 fonts with a subset made by hb-subset for the files.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>

#include "decode/decode.h"
#include "import/text.h"

#ifndef VELLIX_URW_DIR
// Taken only when the build sets no directory of its own. put_std_program reads the .t1 files from
// here at run time, so embedding a standard font needs them installed on the machine that runs the
// program.
#define VELLIX_URW_DIR "/usr/share/fonts/type1/urw-base35"
#endif

namespace vellix {

// One standard font's metrics, in 1/1000 em.
struct std_font_metrics {
    const char* name; // the standard name, e.g. "Helvetica"
    const char* urw;  // its URW clone, e.g. "NimbusSans-Regular"
    int32_t symbolic; // 1: the font's own encoding (Symbol, ZapfDingbats)
    int32_t ascent;   // top of 'd'
    int32_t descent;  // bottom of 'p'
    int32_t cap_height;
    int32_t bbox[4];     // FontBBox
    double italic;       // ItalicAngle
    int32_t flags;       // FontDescriptor /Flags
    int16_t widths[256]; // per code, -1 where there is no glyph
};

#include "std_metrics.inc"

// Unicode of WinAnsi codes 128 .. 159 (0: no character there).
static const uint16_t g_win_80[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The WinAnsi code of cp, or -1.
static int32_t win_code(uint32_t cp)
{
    // In these two ranges WinAnsi and Unicode agree, so the code point is the code: 0xE9 gives
    // 233. 127 and 128 to 159 fall through to the table.
    if ((cp >= 32 && cp <= 126) || (cp >= 160 && cp <= 255))
        return static_cast<int32_t>(cp);
    // The index is the code less 128: U+2022 sits at index 21 and gives 149. The test for 0 keeps
    // code point 0 from matching one of the table's holes.
    for (int32_t k = 0; k < 32; ++k)
        if (g_win_80[k] != 0 && g_win_80[k] == cp)
            return 128 + k;
    return -1;
}

// The match is exact, case included. font_open takes -1 to mean that the name is the path of a
// font file.
int32_t std_font_find(const char* name)
{
    for (int32_t k = 0; k < 14; ++k)
        if (std::strcmp(g_std_fonts[k].name, name) == 0)
            return k;
    return -1;
}

// -1 stands both for an index or code out of range and for a code without a glyph, so a caller
// must test for it before adding widths up.
int32_t std_font_width(int32_t std_index, int32_t c)
{
    if (std_index < 0 || std_index >= 14 || c < 0 || c > 255)
        return -1;
    return g_std_fonts[std_index].widths[c];
}

// The number returned depends on the kind of font: a character code (0 to 255) for a standard
// font, a glyph index for a font file. Either way it is below glyph_count and so can index
// f->used; -1 means the font cannot show cp.
int32_t text_font_glyph(const text_font* f, uint32_t cp)
{
    if (f->kind == 1) {
        const std_font_metrics& m = g_std_fonts[f->std_index];
        // A symbolic font has no Unicode mapping here: cp itself is taken as the code in the
        // font's own encoding, so 'a' selects whatever glyph sits at code 97.
        const int32_t c = m.symbolic ? (cp < 256 ? static_cast<int32_t>(cp) : -1) : win_code(cp);
        return c >= 0 && m.widths[c] >= 0 ? c : -1;
    }
    if (f->kind == 2) {
        hb_codepoint_t g = 0;
        // Glyph 0 is .notdef, so a font that maps a character to it counts as not having that
        // character.
        if (hb_font_get_nominal_glyph(f->font, cp, &g) && g != 0)
            return static_cast<int32_t>(g);
    }
    return -1;
}

// A big-endian 16-bit signed value of the table at off, 0 past its end.
static int32_t be_i16(const char* t, unsigned len, unsigned off)
{
    // A short or absent table yields 0 instead of a read past its end, so a font with a truncated
    // head table still opens, with zeros in its box.
    if (off + 2 > len)
        return 0;
    // The bytes pass through uint8_t because char may be signed, and the int16_t cast restores the
    // sign of the whole: FF 38 is 0xFF38, which becomes -200.
    return static_cast<int16_t>((static_cast<uint8_t>(t[off]) << 8) |
                                static_cast<uint8_t>(t[off + 1]));
}

// Also works on a font that font_open left half filled: members not yet set are null, which the
// HarfBuzz destroy calls and free accept. Zeroing the struct at the end leaves no stale pointer
// behind.
static void font_free(text_font* f)
{
    // HarfBuzz objects are reference counted. The font holds its face and the face its blob, so
    // these three calls give up only the references this struct owns.
    hb_font_destroy(f->font);
    hb_face_destroy(f->face);
    hb_blob_destroy(f->blob);
    std::free(f->used);
    std::free(f->uni_at);
    std::free(f->uni_len);
    buf_free(&f->uni_text);
    *f = text_font{};
}

void text_fonts_free(text_fonts* s)
{
    // Goes over the whole array, not just the first count entries; slots never opened are still
    // zeroed and cost nothing.
    for (auto& f : s->f)
        font_free(&f);
    *s = text_fonts{};
}

// Opens one font into *f (zeroed): 0, or -1 with err set.
static int font_open(text_font* f, const char* name, int32_t embed_std, text_error* err)
{
    // A long name is cut here to fit. The lookup and the file open below use the full name; the
    // stored copy serves later error messages.
    std::snprintf(f->name, sizeof f->name, "%s", name);
    const int32_t k = std_font_find(name);
    // Standard names win over files: "Helvetica" is never looked for on disk, even if a file of
    // that name exists.
    if (k >= 0) {
        const std_font_metrics& m = g_std_fonts[k];
        f->kind = 1;
        f->std_index = k;
        f->embed = embed_std;
        f->units_per_em = 1000;
        // A standard font's glyph numbers are its character codes, hence 256 of them and as many
        // flags in used.
        f->glyph_count = 256;
        f->ascent = m.ascent;
        f->descent = m.descent;
        for (int i = 0; i < 4; ++i)
            f->bbox[i] = m.bbox[i];
        f->used = heap_array<uint8_t>(256);
        if (!f->used) {
            text_fail(err, "out of memory opening font %.200s", name);
            return -1;
        }
        return 0;
    }
    // From here on a failure returns with some members already set; text_fonts_open then releases
    // them through text_fonts_free.
    f->kind = 2;
    f->blob = hb_blob_create_from_file_or_fail(name);
    if (!f->blob) {
        text_fail(err, "cannot open font file %.200s", name);
        return -1;
    }
    f->face = hb_face_create(f->blob, 0);
    f->glyph_count = static_cast<int32_t>(hb_face_get_glyph_count(f->face));
    // hb_face_create does not report bad data: it returns a face without glyphs. The glyph count
    // is therefore the test of whether the file is a font at all.
    if (f->glyph_count <= 0) {
        text_fail(err, "%.200s is not a TrueType or OpenType font", name);
        return -1;
    }
    f->units_per_em = static_cast<int32_t>(hb_face_get_upem(f->face));
    f->font = hb_font_create(f->face);
    // With the scale equal to the units per em, HarfBuzz reports extents and advances in font
    // units, and multiplying by 1000 / units_per_em turns them into the 1/1000 em a PDF uses. At
    // 2048 units, an ascender of 1900 becomes about 927.7.
    hb_font_set_scale(f->font, f->units_per_em, f->units_per_em);
    // A missing table comes back as an empty blob, so its length tells CFF outlines from TrueType
    // ones. put_file_font picks the font subtype and the kind of program stream by this flag.
    hb_blob_t* cff = hb_face_reference_table(f->face, HB_TAG('C', 'F', 'F', ' '));
    f->cff = hb_blob_get_length(cff) > 0;
    hb_blob_destroy(cff);
    const double per = 1000.0 / f->units_per_em;
    hb_font_extents_t ext{};
    hb_font_get_h_extents(f->font, &ext);
    f->ascent = ext.ascender * per;
    f->descent = ext.descender * per;
    // Fonts with no usable ascender or descender, or with the wrong sign, get plausible values
    // instead.
    if (f->ascent <= 0)
        f->ascent = 800;
    if (f->descent >= 0)
        f->descent = -200;
    hb_blob_t* head = hb_face_reference_table(f->face, HB_TAG('h', 'e', 'a', 'd'));
    unsigned hlen = 0;
    const char* h = hb_blob_get_data(head, &hlen);
    // The head table holds the box as four 16-bit values in a row, at offsets 36, 38, 40 and 42.
    for (int i = 0; i < 4; ++i)
        f->bbox[i] = be_i16(h, hlen, 36 + 2 * i) * per; // xMin yMin xMax yMax
    hb_blob_destroy(head);
    // The three arrays are indexed by glyph: used marks the glyphs to keep, while uni_at and
    // uni_len give the start and length of a glyph's text in uni_text, counted in code points.
    const uint64_t n = static_cast<uint64_t>(f->glyph_count);
    f->used = heap_array<uint8_t>(n);
    f->uni_at = heap_array<uint32_t>(n);
    f->uni_len = heap_array<uint8_t>(n);
    if (!f->used || !f->uni_at || !f->uni_len) {
        text_fail(err, "out of memory opening font %.200s", name);
        return -1;
    }
    return 0;
}

// Either all the fonts open or none stay open: on failure *s is released and zeroed. After success
// the caller owns the fonts and must call text_fonts_free.
int text_fonts_open(text_fonts* s, const char* const* names, int32_t count, int32_t embed_std,
                    text_error* err)
{
    *s = text_fonts{};
    if (count < 1 || count > text_max_fonts) {
        text_fail(err, "a text stamp takes 1 to %d fonts", static_cast<int>(text_max_fonts));
        return -1;
    }
    for (int32_t j = 0; j < count; ++j) {
        s->count = j + 1;
        if (font_open(&s->f[j], names[j], embed_std, err) != 0) {
            text_fonts_free(s);
            return -1;
        }
    }
    return 0;
}

// The counts per font must equal the number of objects that put_file_font and put_std_font add. A
// font file, an embedded standard font and one that is not embedded make 6 + 3 + 1 = 10.
int64_t text_font_object_count(const text_fonts* s)
{
    int64_t n = 0;
    for (int32_t j = 0; j < s->count; ++j)
        n += s->f[j].kind == 2 ? 6 : (s->f[j].embed ? 3 : 1);
    return n;
}

// Gives the number of font j's main dictionary, the first of its objects. With font_first 20, a
// font file and then an embedded standard font, fonts 0, 1 and 2 start at 20, 26 and 29. The
// counts per font are the same as in text_font_object_count and must change with them.
int64_t text_font_num(const text_fonts* s, int64_t font_first, int32_t j)
{
    int64_t n = font_first;
    for (int32_t i = 0; i < j && i < s->count; ++i)
        n += s->f[i].kind == 2 ? 6 : (s->f[i].embed ? 3 : 1);
    return n;
}

static void put_ref(buf* b, const char* key, int64_t num)
{
    buf_str(b, key);
    buf_byte(b, ' ');
    buf_int(b, num);
    buf_str(b, " 0 R");
}

static void put_bbox(buf* b, const double* box)
{
    buf_str(b, "/FontBBox[");
    for (int i = 0; i < 4; ++i) {
        if (i)
            buf_byte(b, ' ');
        // The cast cuts toward zero, so half is added or subtracted by sign to round to the
        // nearest integer: -210.6 becomes -211.1 and then -211.
        buf_int(b, static_cast<int64_t>(box[i] < 0 ? box[i] - 0.5 : box[i] + 0.5));
    }
    buf_byte(b, ']');
}

// A stream object of data, Flate-compressed, with `keys` before /Length.
static int put_stream(text_objs* out, const char* keys, const uint8_t* data, int64_t n)
{
    // The object is added before anything else can fail, and its position in out decides its
    // number, so calls must come in the order of the numbers already handed out.
    text_obj* o = text_objs_add(out);
    if (!o)
        return -1;
    o->is_stream = 1;
    if (deflate_append(data, n, 6, &o->stream) != dec_ok)
        return -1;
    buf_str(&o->dict, "<<");
    buf_str(&o->dict, keys);
    buf_str(&o->dict, "/Length ");
    // /Length is the compressed size, which is known only now; sizes before compression, such as
    // /Length1, come in through keys.
    buf_int(&o->dict, static_cast<int64_t>(o->stream.len));
    buf_str(&o->dict, "/Filter/FlateDecode>>");
    return o->dict.failed || o->stream.failed ? -1 : 0;
}

// The URW clone's Type 1 program as a /FontFile stream: the cleartext part,
// the binary eexec part and the trailer of zeros.  0, or -1 with err set.
static int put_std_program(text_objs* out, const std_font_metrics& m, text_error* err)
{
    char path[512];
    std::snprintf(path, sizeof path, "%s/%s.t1", VELLIX_URW_DIR, m.urw);
    // HarfBuzz serves only to load the file here; the Type 1 program is split by hand below.
    hb_blob_t* blob = hb_blob_create_from_file_or_fail(path);
    if (!blob) {
        text_fail(err, "cannot open font file %.200s", path);
        return -1;
    }
    unsigned len = 0;
    const char* t = hb_blob_get_data(blob, &len);
    // "currentfile eexec\r" then binary, then 512 '0's and "cleartomark"
    int64_t len1 = -1, len3_at = -1;
    const int64_t n = len;
    // The first "eexec" ends the cleartext. n is signed, so a file shorter than five bytes skips
    // the loop and leaves len1 at -1.
    for (int64_t i = 0; i + 5 <= n; ++i)
        if (std::memcmp(t + i, "eexec", 5) == 0) {
            len1 = i + 5;
            // The line break after the word belongs to the cleartext part, so the binary part
            // starts at its first data byte.
            while (len1 < n && (t[len1] == '\r' || t[len1] == '\n'))
                ++len1;
            break;
        }
    // Searched from the end, since the trailer closes the file. The loop does not run when no
    // "eexec" was found or the file is too short.
    for (int64_t i = n - 11; i >= 0 && len1 >= 0; --i)
        if (std::memcmp(t + i, "cleartomark", 11) == 0) {
            len3_at = i;
            // Steps back over the zeros and line breaks so that the trailer begins at its first
            // zero, but never into the cleartext.
            while (len3_at > len1 && (t[len3_at - 1] == '0' || is_ascii_ws(t[len3_at - 1])))
                --len3_at;
            break;
        }
    // A missing "cleartomark" leaves len3_at at -1, which is below any valid len1, so the second
    // test covers that too.
    if (len1 < 0 || len3_at < len1) {
        hb_blob_destroy(blob);
        text_fail(err, "%.200s is not a Type 1 font program", path);
        return -1;
    }
    buf_owner keys;
    // The three lengths describe the uncompressed program and add up to n. With len1 1500, len3_at
    // 30000 and n 30532 they are 1500, 28500 and 532.
    buf_str(&keys.b, "/Length1 ");
    buf_int(&keys.b, len1);
    buf_str(&keys.b, "/Length2 ");
    buf_int(&keys.b, len3_at - len1);
    buf_str(&keys.b, "/Length3 ");
    buf_int(&keys.b, n - len3_at);
    const int r = put_stream(out, reinterpret_cast<const char*>(keys.b.data),
                             reinterpret_cast<const uint8_t*>(t), n);
    hb_blob_destroy(blob);
    return r;
}

// The objects of a standard font at num: its dictionary, and when embedded
// its descriptor (num + 1) and program (num + 2).
static int put_std_font(text_objs* out, const text_font* f, int64_t num, text_error* err)
{
    const std_font_metrics& m = g_std_fonts[f->std_index];
    text_obj* o = text_objs_add(out);
    if (!o)
        return -1;
    buf* b = &o->dict;
    buf_str(b, "<</Type/Font/Subtype/Type1/BaseFont/");
    // When embedded, the name must be that of the program actually supplied, and the same as the
    // descriptor's /FontName. Otherwise the standard name lets the reader use its own font.
    buf_str(b, f->embed ? m.urw : m.name);
    // A symbolic font keeps its built-in encoding, which is what text_font_glyph assumes when it
    // takes the code point as the code.
    if (!m.symbolic)
        buf_str(b, "/Encoding/WinAnsiEncoding");
    if (f->embed) {
        buf_str(b, "/FirstChar 32/LastChar 255/Widths[");
        // /Widths needs an entry for each code from /FirstChar to /LastChar, 224 in all, so codes
        // without a glyph get 0 instead of being skipped.
        for (int c = 32; c < 256; ++c) {
            buf_int(b, m.widths[c] < 0 ? 0 : m.widths[c]);
            buf_byte(b, c % 16 == 15 ? '\n' : ' ');
        }
        buf_byte(b, ']');
        put_ref(b, "/FontDescriptor", num + 1);
    }
    buf_str(b, ">>");
    if (!f->embed)
        return b->failed ? -1 : 0;
    o = text_objs_add(out);
    if (!o)
        return -1;
    b = &o->dict;
    buf_str(b, "<</Type/FontDescriptor/FontName/");
    buf_str(b, m.urw);
    buf_str(b, "/Flags ");
    buf_int(b, m.flags);
    double box[4] = {1.0 * m.bbox[0], 1.0 * m.bbox[1], 1.0 * m.bbox[2], 1.0 * m.bbox[3]};
    put_bbox(b, box);
    buf_str(b, "/ItalicAngle ");
    buf_num(b, m.italic);
    buf_str(b, "/Ascent ");
    buf_int(b, m.ascent);
    buf_str(b, "/Descent ");
    buf_int(b, m.descent);
    buf_str(b, "/CapHeight ");
    buf_int(b, m.cap_height);
    buf_str(b, "/StemV 80");
    put_ref(b, "/FontFile", num + 2);
    buf_str(b, ">>");
    if (b->failed)
        return -1;
    return put_std_program(out, m, err);
}

// The /ToUnicode CMap of font f: every used glyph with known text.
static void make_cmap(const text_font* f, buf* b)
{
    buf_str(b, "/CIDInit/ProcSet findresource begin\n12 dict begin\nbegincmap\n"
               "/CIDSystemInfo<</Registry(Adobe)/Ordering(UCS)/Supplement 0>>def\n"
               "/CMapName/Adobe-Identity-UCS def\n/CMapType 2 def\n"
               "1 begincodespacerange\n<0000><FFFF>\nendcodespacerange\n");
    // uni_text is a byte buffer that holds 32-bit code points; uni_at counts in these, not in
    // bytes.
    const uint32_t* text = reinterpret_cast<const uint32_t*>(f->uni_text.data);
    int32_t g = 0;
    while (g < f->glyph_count) {
        // A bfchar block may hold at most 100 entries and states its count first, so each block is
        // collected before it is written. 250 glyphs with text make blocks of 100, 100 and 50.
        int32_t batch[100];
        int n = 0;
        for (; g < f->glyph_count && n < 100; ++g)
            if (f->used[g] && f->uni_len[g] > 0)
                batch[n++] = g;
        // Reached when the glyphs that remain are unused or have no text; it avoids writing an
        // empty block.
        if (n == 0)
            break;
        buf_int(b, n);
        buf_str(b, " beginbfchar\n");
        for (int i = 0; i < n; ++i) {
            char h[8];
            std::snprintf(h, sizeof h, "<%04X>", batch[i]);
            buf_str(b, h);
            buf_byte(b, '<');
            // One glyph can stand for several characters, as a ligature does, so all its code
            // points go into the same entry.
            for (int k = 0; k < f->uni_len[batch[i]]; ++k)
                text_utf16_hex(b, text[f->uni_at[batch[i]] + k]);
            buf_str(b, ">\n");
        }
        buf_str(b, "endbfchar\n");
    }
    buf_str(b, "endcmap\nCMapName currentdict/CMap defineresource pop\nend\nend\n");
}

// The subset tag: six capitals made from the set of glyphs used.
static void subset_tag(const text_font* f, char tag[8])
{
    // The used glyph numbers are mixed into a hash in rising order, so the same set of glyphs
    // gives the same tag in every run.
    uint64_t h = 1469598103934665603ull;
    for (int32_t g = 0; g < f->glyph_count; ++g)
        if (f->used[g]) {
            h ^= static_cast<uint64_t>(g);
            h *= 1099511628211ull;
        }
    for (int i = 0; i < 6; ++i) {
        // Takes the hash's lowest base-26 digit, 0 to 25, as 'A' to 'Z', then drops it for the
        // next round.
        tag[i] = static_cast<char>('A' + h % 26);
        h /= 26;
    }
    tag[6] = '+';
    tag[7] = 0;
}

// The font's PostScript name with only the characters a PDF name may hold
// unescaped; "Font" when it has none.
static void ps_name(const text_font* f, char* out, unsigned cap)
{
    char raw[96];
    unsigned n = sizeof raw;
    // n goes in as the size of raw, but the value returned is the full length of the name, which
    // may be larger. The loop therefore also stops at the terminating zero, which keeps it inside
    // raw.
    n = hb_ot_name_get_utf8(f->face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &n, raw);
    unsigned k = 0;
    for (unsigned i = 0; i < n && raw[i] && k + 1 < cap; ++i) {
        const uint8_t c = static_cast<uint8_t>(raw[i]);
        // Other characters are dropped, not escaped: "My Font#2" becomes "MyFont2".
        if (is_alnum_b(c) || c == '-' || c == '_')
            out[k++] = static_cast<char>(c);
    }
    if (k == 0)
        std::snprintf(out, cap, "Font");
    else
        out[k] = 0;
}

// The six objects of font file f at num: Type0 font, CIDFont (num + 1),
// descriptor (num + 2), the subset program (num + 3), ToUnicode (num + 4),
// CIDSet (num + 5), the glyphs the subset holds, which PDF/A-1 asks of a
// subset CID font.
static int put_file_font(text_objs* out, text_font* f, int64_t num, text_error* err)
{
    // Must come before anything is derived from used: the subset, the tag, /W and the CIDSet all
    // read these flags and have to agree.
    f->used[0] = 1; // .notdef stays, as readers expect
    hb_subset_input_t* in = hb_subset_input_create_or_fail();
    if (!in) {
        text_fail(err, "out of memory subsetting font %.200s", f->name);
        return -1;
    }
    // The set belongs to the subset input and goes away with it, so it is not destroyed here.
    hb_set_t* gids = hb_subset_input_glyph_set(in);
    for (int32_t g = 0; g < f->glyph_count; ++g)
        if (f->used[g])
            hb_set_add(gids, static_cast<hb_codepoint_t>(g));
    // keep the glyph numbers, so the content laid out before the subset
    // was made stays right; the layout tables are not needed in a PDF
    hb_subset_input_set_flags(in, HB_SUBSET_FLAGS_RETAIN_GIDS | HB_SUBSET_FLAGS_NO_HINTING);
    hb_set_t* drop = hb_subset_input_set(in, HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (hb_tag_t t : {HB_TAG('G', 'S', 'U', 'B'), HB_TAG('G', 'P', 'O', 'S'),
                       HB_TAG('G', 'D', 'E', 'F'), HB_TAG('k', 'e', 'r', 'n')})
        hb_set_add(drop, t);
    hb_face_t* sub = hb_subset_or_fail(f->face, in);
    hb_subset_input_destroy(in);
    if (!sub) {
        text_fail(err, "cannot make a subset of font %.200s", f->name);
        return -1;
    }
    // The blob keeps the subset's bytes alive after its face is gone. pdata points into it, so it
    // is released only after put_stream has compressed the data, or on an early return.
    hb_blob_t* prog = hb_face_reference_blob(sub);
    hb_face_destroy(sub);
    unsigned plen = 0;
    const char* pdata = hb_blob_get_data(prog, &plen);

    char tag[8], name[80];
    subset_tag(f, tag);
    ps_name(f, name, sizeof name);
    const double per = 1000.0 / f->units_per_em;

    // The dictionaries refer to each other by number before the objects exist, so the six must be
    // added in exactly the order num to num + 5.
    text_obj* o = text_objs_add(out);
    if (!o) {
        hb_blob_destroy(prog);
        return -1;
    }
    buf* b = &o->dict;
    buf_str(b, "<</Type/Font/Subtype/Type0/BaseFont/");
    buf_str(b, tag);
    buf_str(b, name);
    buf_str(b, "/Encoding/Identity-H");
    buf_str(b, "/DescendantFonts[");
    buf_int(b, num + 1);
    buf_str(b, " 0 R]");
    put_ref(b, "/ToUnicode", num + 4);
    buf_str(b, ">>");

    o = text_objs_add(out);
    if (!o) {
        hb_blob_destroy(prog);
        return -1;
    }
    b = &o->dict;
    // CFF outlines need CIDFontType0 and TrueType outlines CIDFontType2. Only the latter takes a
    // /CIDToGIDMap, which is the identity because the subset keeps its glyph numbers.
    buf_str(b, f->cff ? "<</Type/Font/Subtype/CIDFontType0/BaseFont/"
                      : "<</Type/Font/Subtype/CIDFontType2/BaseFont/");
    buf_str(b, tag);
    buf_str(b, name);
    buf_str(b, "/CIDSystemInfo<</Registry(Adobe)/Ordering(Identity)/Supplement 0>>");
    put_ref(b, "/FontDescriptor", num + 2);
    if (!f->cff)
        buf_str(b, "/CIDToGIDMap/Identity");
    // /W: runs of consecutive used glyphs, "first [w w w]"
    buf_str(b, "/DW 0/W[");
    // Used glyphs 0, 36, 37 and 40 give three runs, starting at 0, 36 and 40, the second with two
    // widths. Glyphs left out fall under /DW 0.
    for (int32_t g = 0; g < f->glyph_count;) {
        if (!f->used[g]) {
            ++g;
            continue;
        }
        buf_int(b, g);
        buf_byte(b, '[');
        int32_t k = g;
        for (; k < f->glyph_count && f->used[k]; ++k) {
            // Widths come from the original font, not the subset; the glyph numbers are the same
            // in both.
            const double w = hb_font_get_glyph_h_advance(f->font, static_cast<hb_codepoint_t>(k));
            if (k > g)
                buf_byte(b, ' ');
            // Rounds to two decimals: an advance of 1139 at 2048 units per em is 556.152..., which
            // is written as 556.15.
            buf_num(b, static_cast<double>(static_cast<int64_t>(w * per * 100 + 0.5)) / 100);
        }
        g = k;
        buf_str(b, "]\n");
    }
    buf_str(b, "]>>");

    o = text_objs_add(out);
    if (!o) {
        hb_blob_destroy(prog);
        return -1;
    }
    b = &o->dict;
    buf_str(b, "<</Type/FontDescriptor/FontName/");
    buf_str(b, tag);
    buf_str(b, name);
    // 4 is the Symbolic flag: the codes are glyph numbers, not characters of a standard Latin set.
    buf_str(b, "/Flags 4");
    put_bbox(b, f->bbox);
    buf_str(b, "/ItalicAngle 0/Ascent ");
    buf_int(b, static_cast<int64_t>(f->ascent));
    buf_str(b, "/Descent ");
    buf_int(b, static_cast<int64_t>(f->descent));
    buf_str(b, "/CapHeight ");
    // No cap height is read from the font file, so the ascent is used in its place.
    buf_int(b, static_cast<int64_t>(f->ascent));
    buf_str(b, "/StemV 80");
    put_ref(b, f->cff ? "/FontFile3" : "/FontFile2", num + 3);
    put_ref(b, "/CIDSet", num + 5);
    buf_str(b, ">>");

    buf_owner keys;
    if (f->cff) {
        // The subset is a whole OpenType file, not a bare CFF table, and /FontFile3 has to say so.
        buf_str(&keys.b, "/Subtype/OpenType");
    } else {
        buf_str(&keys.b, "/Length1 ");
        buf_int(&keys.b, plen);
    }
    const int r = keys.b.failed ? -1
                                : put_stream(out, reinterpret_cast<const char*>(keys.b.data),
                                             reinterpret_cast<const uint8_t*>(pdata), plen);
    hb_blob_destroy(prog);
    if (r != 0)
        return -1;

    buf_owner cmap;
    make_cmap(f, &cmap.b);
    if (cmap.b.failed || put_stream(out, "", cmap.b.data, static_cast<int64_t>(cmap.b.len)) != 0)
        return -1;
    // one bit per CID up to the last one used, the first CID in the high bit
    int32_t last = 0;
    // used[0] was set above, so there is at least one used glyph and the bit string is never
    // empty.
    for (int32_t g = 0; g < f->glyph_count; ++g)
        if (f->used[g])
            last = g;
    buf_owner bits;
    // With glyphs 0, 3 and 9 used, last is 9 and two bytes result: 0x80 | 0x10 = 0x90 for glyphs 0
    // to 7, then 0x40 for glyph 9. Bits past last stay 0.
    for (int32_t g = 0; g <= last; g += 8) {
        uint8_t byte = 0;
        for (int32_t k = 0; k < 8 && g + k <= last; ++k)
            if (f->used[g + k])
                byte |= static_cast<uint8_t>(0x80 >> k);
        buf_byte(&bits.b, byte);
    }
    if (bits.b.failed)
        return -1;
    return put_stream(out, "", bits.b.data, static_cast<int64_t>(bits.b.len));
}

// Call it once the text is laid out, since the subset is made from the glyphs marked by then. The
// first object added here must be the one numbered font_first, because the references are computed
// from that.
int text_font_objects(text_fonts* s, int64_t font_first, text_objs* out, text_error* err)
{
    for (int32_t j = 0; j < s->count; ++j) {
        const int64_t num = text_font_num(s, font_first, j);
        text_font* f = &s->f[j];
        const int r =
            f->kind == 2 ? put_file_font(out, f, num, err) : put_std_font(out, f, num, err);
        if (r != 0) {
            // Failures for lack of memory often return without a message, so a general one is
            // supplied here. An existing message is more exact and is kept, which means err must
            // come in empty.
            if (err && !err->msg[0])
                text_fail(err, "out of memory writing font %.200s", f->name);
            return -1;
        }
    }
    return 0;
}

} // namespace vellix
