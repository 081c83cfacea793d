// Text stamps: the layout of lines in runs of one font and one script
// (shaped with HarfBuzz), and the Form XObject that draws a page's block.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <hb.h>

#include "decode/decode.h"
#include "import/text.h"

namespace vellix {

// ---- layout ----

// One glyph placed on a line.
struct placed {
    int32_t font;  // index in the fonts
    uint32_t gid;  // glyph number (a standard font: its code)
    double x, y;   // origin relative to the line's start on its baseline, points
    int32_t group; // its cluster's index in the line's groups
};

// A cluster: glyphs that together stand for the characters [cs, ce).
struct group {
    int32_t cs, ce; // characters, as indices into the line's code points
    int32_t actual; // 1: written inside an /ActualText span
    int32_t rtl;    // 1: in a right-to-left run
};

// One run of characters with one font and one script.
struct run {
    int32_t start, len; // characters
    int32_t font;       // index in the fonts
    int32_t level;      // bidi embedding level: odd is right to left
    int32_t num;        // 1: digits inside right-to-left text
    hb_script_t script; // its script, HB_SCRIPT_COMMON until a letter says
};

// Growable arrays of one line's layout.  Valid when zeroed; line_free
// releases them.
struct line_work {
    uint32_t* cps; // code points of the line; owned
    int32_t ncp, cap_cp;
    run* runs; // in visual order once order_runs is done; owned
    int32_t nrun, cap_run;
    placed* glyphs; // in visual order; owned
    int32_t nglyph, cap_glyph;
    group* groups; // owned
    int32_t ngroup, cap_group;
    double width; // the line's advance, points
};

static void line_free(line_work* w)
{
    std::free(w->cps);
    std::free(w->runs);
    std::free(w->glyphs);
    std::free(w->groups);
    *w = line_work{};
}

// Makes room for one more element of arr (n used, cap allocated): 0 or -1.
template <class T> static int grow(T** arr, int32_t n, int32_t* cap)
{
    if (n < *cap)
        return 0;
    const int32_t c = *cap ? *cap * 2 : 64;
    void* p = std::realloc(*arr, static_cast<size_t>(c) * sizeof(T));
    if (!p)
        return -1;
    *arr = static_cast<T*>(p);
    *cap = c;
    return 0;
}

// Decodes the UTF-8 of t[0, n) into w->cps; an invalid byte becomes U+FFFD.
static int decode_utf8(const uint8_t* t, int64_t n, line_work* w)
{
    w->ncp = 0;
    for (int64_t i = 0; i < n;) {
        uint32_t cp = 0xFFFD;
        const uint8_t c = t[i];
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 1) {
            cp = c;
        } else if (len > 1 && i + len <= n) {
            cp = c & (0x7F >> len);
            for (int k = 1; k < len; ++k) {
                if ((t[i + k] & 0xC0) != 0x80) {
                    len = k;
                    cp = 0xFFFD;
                    break;
                }
                cp = cp << 6 | (t[i + k] & 0x3F);
            }
            // overlong forms, surrogates and values past U+10FFFF are invalid
            static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp != 0xFFFD && (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)))
                cp = 0xFFFD;
        } else {
            len = 1;
        }
        i += len;
        if (cp == '\r')
            continue;
        if (cp == '\t')
            cp = ' ';
        if (grow(&w->cps, w->ncp, &w->cap_cp) != 0)
            return -1;
        w->cps[w->ncp++] = cp;
    }
    return 0;
}

// A mark, joiner or variation selector, which stays in its base's font.
static bool clings(hb_unicode_funcs_t* uf, uint32_t cp)
{
    const hb_unicode_general_category_t gc = hb_unicode_general_category(uf, cp);
    return gc == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK ||
           gc == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK ||
           gc == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK || cp == 0x200C || cp == 0x200D ||
           (cp >= 0xFE00 && cp <= 0xFE0F);
}

// Splits the line into runs of one font and one script; digits inside
// right-to-left text are runs of their own.  0, or -1 with err set.
static int itemize(const text_fonts* s, line_work* w, text_error* err)
{
    hb_unicode_funcs_t* uf = hb_unicode_funcs_get_default();
    w->nrun = 0;
    int32_t out = 0; // code points kept (those no font has are dropped when invalid)
    for (int32_t i = 0; i < w->ncp; ++i) {
        const uint32_t cp = w->cps[i];
        int32_t font = -1;
        if (clings(uf, cp) && w->nrun > 0 &&
            text_font_glyph(&s->f[w->runs[w->nrun - 1].font], cp) >= 0)
            font = w->runs[w->nrun - 1].font;
        for (int32_t j = 0; font < 0 && j < s->count; ++j)
            if (text_font_glyph(&s->f[j], cp) >= 0)
                font = j;
        if (font < 0) {
            if (cp == 0xFFFD)
                continue; // an invalid byte no font can show
            // joiners and selectors need no glyph: HarfBuzz hides them
            if (hb_unicode_general_category(uf, cp) == HB_UNICODE_GENERAL_CATEGORY_FORMAT ||
                (cp >= 0xFE00 && cp <= 0xFE0F)) {
                font = w->nrun > 0 ? w->runs[w->nrun - 1].font : 0;
            } else if (s->count == 1) {
                text_fail(err, "font %.120s has no glyph for U+%04X and no fallback font is named",
                          s->f[0].name, cp);
                return -1;
            } else {
                text_fail(err, "no font has a glyph for U+%04X (first font %.120s, %d fallbacks)",
                          cp, s->f[0].name, static_cast<int>(s->count - 1));
                return -1;
            }
        }
        w->cps[out] = cp;
        const hb_script_t sc = hb_unicode_script(uf, cp);
        const bool real =
            sc != HB_SCRIPT_COMMON && sc != HB_SCRIPT_INHERITED && sc != HB_SCRIPT_UNKNOWN;
        const bool digit =
            hb_unicode_general_category(uf, cp) == HB_UNICODE_GENERAL_CATEGORY_DECIMAL_NUMBER;
        run* r = w->nrun > 0 ? &w->runs[w->nrun - 1] : nullptr;
        // right to left around here: the last run's script, or for digits the run before
        bool rtl_ctx = false;
        for (int32_t k = w->nrun - 1; k >= 0; --k)
            if (!w->runs[k].num && w->runs[k].script != HB_SCRIPT_COMMON) {
                rtl_ctx = hb_script_get_horizontal_direction(w->runs[k].script) == HB_DIRECTION_RTL;
                break;
            }
        const int32_t num = digit && rtl_ctx ? 1 : 0;
        if (r && r->font == font && r->num == num &&
            (num || !real || r->script == HB_SCRIPT_COMMON || r->script == sc)) {
            if (real && !num)
                r->script = sc;
            ++r->len;
        } else {
            if (grow(&w->runs, w->nrun, &w->cap_run) != 0) {
                text_fail(err, "out of memory laying out text");
                return -1;
            }
            w->runs[w->nrun++] = run{out, 1, font, 0, num, real && !num ? sc : HB_SCRIPT_COMMON};
        }
        ++out;
    }
    w->ncp = out;
    return 0;
}

// The bidi levels of the runs and their visual order (a reduced form of the
// Unicode algorithm: runs, not characters, are ordered): the paragraph takes
// the direction of its first letter; right-to-left runs sit one level up in
// left-to-right text, left-to-right runs and digits one up in right-to-left
// text, digits in right-to-left text inside left-to-right text two up.
static void order_runs(line_work* w)
{
    int32_t base = 0;
    for (int32_t k = 0; k < w->nrun; ++k)
        if (!w->runs[k].num && w->runs[k].script != HB_SCRIPT_COMMON) {
            base = hb_script_get_horizontal_direction(w->runs[k].script) == HB_DIRECTION_RTL;
            break;
        }
    int32_t top = base;
    for (int32_t k = 0; k < w->nrun; ++k) {
        run* r = &w->runs[k];
        const bool rtl = r->script != HB_SCRIPT_COMMON &&
                         hb_script_get_horizontal_direction(r->script) == HB_DIRECTION_RTL;
        if (r->num)
            r->level = 2;
        else if (r->script == HB_SCRIPT_COMMON)
            r->level = base;
        else
            r->level = base == 0 ? (rtl ? 1 : 0) : (rtl ? 1 : 2);
        if (r->level > top)
            top = r->level;
    }
    // from the highest level down to the lowest odd one, reverse every
    // stretch of runs at that level or higher
    for (int32_t lev = top; lev >= 1; --lev)
        for (int32_t a = 0; a < w->nrun;) {
            if (w->runs[a].level < lev) {
                ++a;
                continue;
            }
            int32_t b = a;
            while (b < w->nrun && w->runs[b].level >= lev)
                ++b;
            for (int32_t i = a, j = b - 1; i < j; ++i, --j) {
                const run t = w->runs[i];
                w->runs[i] = w->runs[j];
                w->runs[j] = t;
            }
            a = b;
        }
}

// The width of glyph g of font f as written in the font's /W or /Widths,
// in 1/1000 em (two decimals for a font file).
static double glyph_width(const text_font* f, uint32_t g)
{
    if (f->kind == 1)
        return std_font_width(f->std_index, static_cast<int32_t>(g));
    const double w = hb_font_get_glyph_h_advance(f->font, g) * 1000.0 / f->units_per_em;
    return static_cast<double>(static_cast<int64_t>(w * 100 + 0.5)) / 100;
}

// Notes the text of glyph g (of font file f) as the code points cps[0, n)
// unless it has some already.  0 or -1.
static int note_text(text_font* f, uint32_t g, const uint32_t* cps, int32_t n)
{
    if (f->kind != 2 || f->uni_len[g] != 0 || n <= 0 || n > 255)
        return 0;
    if (f->uni_text.len / 4 > UINT32_MAX - 256)
        return 0;
    f->uni_at[g] = static_cast<uint32_t>(f->uni_text.len / 4);
    f->uni_len[g] = static_cast<uint8_t>(n);
    buf_bytes(&f->uni_text, cps, static_cast<uint64_t>(n) * 4);
    return f->uni_text.failed ? -1 : 0;
}

// Adds one cluster of glyphs info/pos[a, b) of run r, standing for the
// characters [cs, ce), to the line at pen position *pen.
static int add_group(text_fonts* s, line_work* w, const run* r, const hb_glyph_info_t* info,
                     const hb_glyph_position_t* pos, uint32_t a, uint32_t b, int32_t cs, int32_t ce,
                     double k, int32_t record, hb_direction_t dir, double* pen)
{
    text_font* f = &s->f[r->font];
    if (grow(&w->groups, w->ngroup, &w->cap_group) != 0)
        return -1;
    group* gr = &w->groups[w->ngroup];
    *gr = group{cs, ce, 0, HB_DIRECTION_IS_BACKWARD(dir) ? 1 : 0};
    for (uint32_t i = a; i < b; ++i) {
        const uint32_t g = info[i].codepoint;
        if (g >= static_cast<uint32_t>(f->glyph_count))
            continue;
        if (record)
            f->used[g] = 1;
        // the glyph's own character when it is the plain glyph of one of
        // the cluster's, else the cluster's text for its first glyph
        bool own = false;
        for (int32_t c = cs; c < ce && !own; ++c)
            if (text_font_glyph(f, w->cps[c]) == static_cast<int32_t>(g)) {
                own = true;
                if (note_text(f, g, &w->cps[c], 1) != 0)
                    return -1;
            }
        if (!own && (i == a || b - a == 1) && note_text(f, g, &w->cps[cs], ce - cs) != 0)
            return -1;
        if (grow(&w->glyphs, w->nglyph, &w->cap_glyph) != 0)
            return -1;
        w->glyphs[w->nglyph++] =
            placed{r->font, g, *pen + pos[i].x_offset * k, pos[i].y_offset * k, w->ngroup};
        *pen += pos[i].x_advance * k;
    }
    // a cluster that is not one glyph for one character whose /ToUnicode
    // says that character is written with its text beside it
    if (f->kind == 2) {
        const uint32_t g = b - a == 1 ? info[a].codepoint : 0;
        gr->actual =
            !(b - a == 1 && ce - cs == 1 && g < static_cast<uint32_t>(f->glyph_count) &&
              f->uni_len[g] == 1 &&
              reinterpret_cast<const uint32_t*>(f->uni_text.data)[f->uni_at[g]] == w->cps[cs]);
    }
    ++w->ngroup;
    return 0;
}

// Shapes the line's runs in visual order into w->glyphs.  0 or -1.
static int shape_line(text_fonts* s, line_work* w, double size, int32_t record)
{
    w->nglyph = 0;
    w->ngroup = 0;
    double pen = 0;
    hb_buffer_t* hb = nullptr;
    for (int32_t k = 0; k < w->nrun; ++k) {
        const run* r = &w->runs[k];
        text_font* f = &s->f[r->font];
        if (f->kind == 1) {
            const double scale = size / 1000.0;
            for (int32_t c = r->start; c < r->start + r->len; ++c) {
                const int32_t code = text_font_glyph(f, w->cps[c]);
                if (code < 0)
                    continue;
                hb_glyph_info_t info{};
                info.codepoint = static_cast<uint32_t>(code);
                hb_glyph_position_t pos{};
                pos.x_advance = std_font_width(f->std_index, code);
                if (add_group(s, w, r, &info, &pos, 0, 1, c, c + 1, scale, record, HB_DIRECTION_LTR,
                              &pen) != 0) {
                    hb_buffer_destroy(hb);
                    return -1;
                }
            }
            continue;
        }
        if (!hb)
            hb = hb_buffer_create();
        hb_buffer_clear_contents(hb);
        hb_buffer_add_utf32(hb, w->cps, w->ncp, static_cast<unsigned>(r->start), r->len);
        if (r->num)
            hb_buffer_set_direction(hb, HB_DIRECTION_LTR);
        hb_buffer_guess_segment_properties(hb);
        hb_shape(f->font, hb, nullptr, 0);
        unsigned n = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(hb, &n);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(hb, nullptr);
        if (!hb_buffer_allocation_successful(hb)) {
            hb_buffer_destroy(hb);
            return -1;
        }
        const bool rtl = HB_DIRECTION_IS_BACKWARD(hb_buffer_get_direction(hb));
        const double scale = size / f->units_per_em;
        // clusters come in ascending order left to right, descending right
        // to left; a cluster's characters run up to the next larger value
        int32_t prev_cl = r->start + r->len; // right to left: the group to the left's start
        for (unsigned a = 0; a < n;) {
            unsigned b = a + 1;
            while (b < n && info[b].cluster == info[a].cluster)
                ++b;
            const int32_t cs = static_cast<int32_t>(info[a].cluster);
            int32_t ce = r->start + r->len;
            if (!rtl && b < n)
                ce = static_cast<int32_t>(info[b].cluster);
            if (rtl)
                ce = prev_cl;
            prev_cl = cs;
            if (add_group(s, w, r, info, pos, a, b, cs, ce, scale, record,
                          hb_buffer_get_direction(hb), &pen) != 0) {
                hb_buffer_destroy(hb);
                return -1;
            }
            a = b;
        }
    }
    hb_buffer_destroy(hb);
    w->width = pen;
    return 0;
}

void text_block_free(text_block* b)
{
    buf_free(&b->content);
    *b = text_block{};
}

// The emitter's state while a line's glyphs are written.
struct emit_state {
    int32_t font; // font set with Tf, -1 none
    bool in_tj;   // a TJ array is open
    bool placed;  // x, y hold the text position
    double x, y;  // where the next glyph would be drawn
};

static void close_tj(buf* b, emit_state* e)
{
    if (e->in_tj)
        buf_str(b, "]TJ\n");
    e->in_tj = false;
}

// Writes the glyphs of one line whose start is at (x0, y0).
static void emit_line(const text_fonts* s, const line_work* w, double x0, double y0, double size,
                      buf* b, emit_state* e)
{
    int32_t open_group = -1;
    for (int32_t i = 0; i < w->nglyph; ++i) {
        const placed& p = w->glyphs[i];
        const group& gr = w->groups[p.group];
        if (p.group != open_group && open_group >= 0) {
            close_tj(b, e);
            buf_str(b, "EMC\n");
            open_group = -1;
        }
        if (gr.actual && open_group != p.group) {
            close_tj(b, e);
            // Readers that find text by position (poppler's pdftotext) lay a
            // span's characters out left to right over its glyphs and then
            // read right-to-left text from the right: in such a run the
            // characters go in the order they are seen, so that "لا" drawn as
            // one lam-alef glyph reads back as lam, alef.
            buf_str(b, "/Span<</ActualText<FEFF");
            for (int32_t c = gr.cs; c < gr.ce; ++c)
                text_utf16_hex(b, w->cps[gr.rtl ? gr.ce - 1 - (c - gr.cs) : c]);
            buf_str(b, ">>>BDC\n");
            open_group = p.group;
        }
        const text_font* f = &s->f[p.font];
        if (p.font != e->font) {
            close_tj(b, e);
            buf_str(b, "/F");
            buf_int(b, p.font);
            buf_byte(b, ' ');
            buf_num(b, size);
            buf_str(b, " Tf\n");
            e->font = p.font;
        }
        const double want_x = x0 + p.x, want_y = y0 + p.y;
        if (!e->placed || std::fabs(want_y - e->y) > 1e-4) {
            close_tj(b, e);
            buf_str(b, "1 0 0 1 ");
            buf_num(b, want_x);
            buf_byte(b, ' ');
            buf_num(b, want_y);
            buf_str(b, " Tm\n");
            e->placed = true;
            e->x = want_x;
            e->y = want_y;
        }
        if (!e->in_tj) {
            buf_byte(b, '[');
            e->in_tj = true;
        }
        if (std::fabs(want_x - e->x) > 1e-3)
            buf_num(b, -(want_x - e->x) * 1000.0 / size);
        char hex[8];
        std::snprintf(hex, sizeof hex, f->kind == 1 ? "<%02X>" : "<%04X>", p.gid);
        buf_str(b, hex);
        e->x = want_x + glyph_width(f, p.gid) * size / 1000.0;
    }
    if (open_group >= 0) {
        close_tj(b, e);
        buf_str(b, "EMC\n");
    }
}

// The colour operators: fill, or stroke when outline.
static void put_color(buf* b, const text_color* c, int32_t outline)
{
    const int n = c->space == 3 ? 3 : c->space == 4 ? 4 : 1;
    for (int k = 0; k < n; ++k) {
        buf_num(b, std::round(c->v[k] * 10000) / 10000);
        buf_byte(b, ' ');
    }
    static const char* const fill[5] = {"g", "g", "", "rg", "k"};
    static const char* const stroke[5] = {"G", "G", "", "RG", "K"};
    buf_str(b, (outline ? stroke : fill)[n]);
    buf_byte(b, '\n');
}

int text_layout(text_fonts* s, const text_style* st, const char* text, int32_t record,
                text_block* out, text_error* err)
{
    *out = text_block{};
    if (s->count < 1) {
        text_fail(err, "no font given for the text");
        return -1;
    }
    const double size = st->size > 0 ? st->size : 12;
    const double spacing = (st->line_spacing > 0 ? st->line_spacing : 1.2) * size;
    const double lw = st->outline ? (st->line_width > 0 ? st->line_width : size / 25) : 0;

    // lay out every line first: the block's width is the widest line's
    const int64_t n = static_cast<int64_t>(std::strlen(text));
    int32_t nlines = 1;
    for (int64_t i = 0; i < n; ++i)
        nlines += text[i] == '\n';
    heap_ptr<line_work> lines_mem(heap_array<line_work>(static_cast<uint64_t>(nlines)));
    if (!lines_mem) {
        text_fail(err, "out of memory laying out text");
        return -1;
    }
    line_work* lines = lines_mem.get(); // zeroed: an empty line each
    struct lines_guard {
        line_work* l;
        int32_t n;
        ~lines_guard()
        {
            for (int32_t k = 0; k < n; ++k)
                line_free(&l[k]);
        }
    } guard{lines, nlines};
    double width = 0;
    uint32_t used = 0;
    int64_t at = 0;
    for (int32_t k = 0; k < nlines; ++k) {
        int64_t end = at;
        while (end < n && text[end] != '\n')
            ++end;
        line_work* w = &lines[k];
        if (decode_utf8(reinterpret_cast<const uint8_t*>(text) + at, end - at, w) != 0 ||
            itemize(s, w, err) != 0)
            goto failed;
        order_runs(w);
        if (shape_line(s, w, size, record) != 0)
            goto failed;
        for (int32_t r = 0; r < w->nrun; ++r)
            used |= 1u << w->runs[r].font;
        if (w->width > width)
            width = w->width;
        at = end + 1;
    }
    {
        // line metrics: the highest ascent and lowest descent of the fonts used
        double asc = 0, desc = 0, top = 0, bottom = 0;
        for (int32_t j = 0; j < s->count; ++j)
            if ((used & (1u << j)) || (used == 0 && j == 0)) {
                asc = std::fmax(asc, s->f[j].ascent);
                desc = std::fmin(desc, s->f[j].descent);
                top = std::fmax(top, s->f[j].bbox[3]);
                bottom = std::fmin(bottom, s->f[j].bbox[1]);
            }
        const double ascent = asc * size / 1000, descent = desc * size / 1000;
        out->width = width;
        out->height = ascent + (nlines - 1) * spacing - descent;
        out->lines = nlines;
        out->fonts_used = used;
        const double first_base = out->height - ascent;
        const double last_base = first_base - (nlines - 1) * spacing;
        out->bbox[0] = -size / 2 - lw;
        out->bbox[1] = std::fmin(0.0, last_base + bottom * size / 1000) - lw;
        out->bbox[2] = width + size / 2 + lw;
        out->bbox[3] = std::fmax(out->height, first_base + top * size / 1000) + lw;

        buf* b = &out->content;
        put_color(b, &st->color, st->outline);
        if (st->outline) {
            buf_num(b, lw);
            buf_str(b, " w\n");
        }
        buf_str(b, "BT\n");
        if (st->outline)
            buf_str(b, "1 Tr\n");
        emit_state e{-1, false, false, 0, 0};
        for (int32_t k = 0; k < nlines; ++k) {
            const double x0 = st->align == 1   ? (width - lines[k].width) / 2
                              : st->align == 2 ? width - lines[k].width
                                               : 0;
            emit_line(s, &lines[k], x0, first_base - k * spacing, size, b, &e);
        }
        close_tj(b, &e);
        buf_str(b, "ET\n");
        if (b->failed) {
            text_fail(err, "out of memory laying out text");
            text_block_free(out);
            return -1;
        }
    }
    return 0;
failed:
    if (err && !err->msg[0])
        text_fail(err, "out of memory laying out text");
    text_block_free(out);
    return -1;
}

int text_measure(text_fonts* s, const text_style* st, const char* text, double* width,
                 double* height, text_error* err)
{
    text_block b{};
    if (text_layout(s, st, text, 0, &b, err) != 0)
        return -1;
    *width = b.width;
    *height = b.height;
    text_block_free(&b);
    return 0;
}

// ---- objects ----

void text_objs_free(text_objs* o)
{
    for (int64_t k = 0; k < o->count; ++k) {
        buf_free(&o->items[k].dict);
        buf_free(&o->items[k].stream);
    }
    std::free(o->items);
    *o = text_objs{};
}

text_obj* text_objs_add(text_objs* o)
{
    if (o->count == o->cap) {
        const int64_t cap = o->cap ? o->cap * 2 : 16;
        void* p = std::realloc(o->items, static_cast<size_t>(cap) * sizeof(text_obj));
        if (!p)
            return nullptr;
        o->items = static_cast<text_obj*>(p);
        o->cap = cap;
    }
    text_obj* r = &o->items[o->count++];
    *r = text_obj{};
    return r;
}

int text_form_object(const text_fonts* s, const text_block* b, int64_t font_first, text_objs* out)
{
    text_obj* o = text_objs_add(out);
    if (!o)
        return -1;
    o->is_stream = 1;
    buf* d = &o->dict;
    buf_str(d, "<</Type/XObject/Subtype/Form/BBox[");
    for (int i = 0; i < 4; ++i) {
        if (i)
            buf_byte(d, ' ');
        buf_num(d, std::round(b->bbox[i] * 1000) / 1000);
    }
    buf_str(d, "]/Resources<</Font<<");
    for (int32_t j = 0; j < s->count; ++j)
        if (b->fonts_used & (1u << j)) {
            buf_str(d, "/F");
            buf_int(d, j);
            buf_byte(d, ' ');
            buf_int(d, text_font_num(s, font_first, j));
            buf_str(d, " 0 R");
        }
    buf_str(d, ">>>>");
    // compressed only when that saves bytes: a short "{page}" stamp does
    // not, and is not worth starting zlib for
    constexpr uint64_t pack_from = 256;
    if (b->content.len >= pack_from &&
        deflate_append(b->content.data, static_cast<int64_t>(b->content.len), 6, &o->stream) !=
            dec_ok)
        return -1;
    const bool packed = b->content.len >= pack_from && o->stream.len + 20 < b->content.len;
    if (!packed) {
        buf_free(&o->stream);
        buf_bytes(&o->stream, b->content.data, b->content.len);
    }
    buf_str(d, "/Length ");
    buf_int(d, static_cast<int64_t>(o->stream.len));
    if (packed)
        buf_str(d, "/Filter/FlateDecode");
    buf_str(d, ">>");
    return d->failed || o->stream.failed ? -1 : 0;
}

} // namespace vellix
