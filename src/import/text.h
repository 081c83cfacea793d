// Text stamps: fonts (the 14 standard fonts by name, or a TrueType/OpenType
// file shaped with HarfBuzz and embedded as a subset), the layout of a stamp's
// lines, the variables filled per page, and the PDF objects that draw it.
//
// The use in a job, in order:
//   1. text_fonts_open: the fonts named for the stamp (the first, then the
//      fallbacks), once per job.
//   2. For every page: text_expand fills the variables, text_layout lays the
//      text out and records the glyphs it uses (the content it makes uses the
//      fonts' final glyph numbers, so it can be kept or written at once).
//   3. text_font_objects, once, after every page is laid out: the font
//      objects, whose subsets cover every glyph any page used.
//   4. text_form_object per page: the page's Form XObject.
// Objects refer to each other by numbers the caller chooses: the font objects
// take font_first + k for k = 0 .. text_font_object_count - 1, so a page's
// form can be made before the fonts are (text_font_num gives font j's number).
#ifndef VELLIX_IMPORT_TEXT_H
#define VELLIX_IMPORT_TEXT_H

#include <cstdint>

#include "support/buf.h"

struct hb_blob_t;
struct hb_face_t;
struct hb_font_t;

namespace vellix {

// A message for the user when a text step fails.  Valid when zeroed (empty).
struct text_error {
    char msg[256]; // NUL-terminated; empty while nothing failed
};

// Sets err's message, printf-style (cut to fit); nothing when err is null.
void text_fail(text_error* err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Appends code point cp as UTF-16BE hex digits ("0627", "D83DDE00").
void text_utf16_hex(buf* b, uint32_t cp);

// ---- colours ----

// A colour for the text.  Valid when zeroed: black in DeviceGray.
struct text_color {
    int32_t space; // components: 1 DeviceGray, 3 DeviceRGB, 4 DeviceCMYK; 0 as 1
    double v[4];   // the components, each 0..1 (grey: 0 black, 1 white)
};

// Parses a colour, ASCII case ignored:
//   a name:            black white red green blue yellow cyan magenta ... (CSS names)
//   #rrggbb or #rgb:   DeviceRGB
//   g:G or a number G: DeviceGray, 0 (black) .. 1 (white), e.g. "g:0.5", "0.5"
//   rgb:R,G,B:         DeviceRGB, each 0..1
//   cmyk:C,M,Y,K:      DeviceCMYK, each 0..1, e.g. "cmyk:0,0,0,1"
// Returns 0 with *out set, or -1 with err set ("bad colour 'x': ...").
int parse_color(const char* text, text_color* out, text_error* err);

// ---- fonts ----

constexpr int32_t text_max_fonts = 4; // the first font and up to three fallbacks

// One open font.  Valid when zeroed (no font).
struct text_font {
    int32_t kind;         // 0 none, 1 a standard font, 2 a font file
    int32_t std_index;    // kind 1: its entry in the standard font table
    int32_t embed;        // kind 1: 1 to embed its URW clone (for PDF/A)
    int32_t cff;          // kind 2: 1 when the outlines are CFF (written as CIDFontType0)
    hb_blob_t* blob;      // kind 2: the file's bytes; owned
    hb_face_t* face;      // kind 2: owned
    hb_font_t* font;      // kind 2: scaled to units_per_em; owned
    int32_t units_per_em; // kind 2: the design units of an em; kind 1: 1000
    int32_t glyph_count;  // kind 2: glyphs in the font; kind 1: 256 codes
    double ascent;        // baseline to the top of the line, in 1/1000 em (> 0)
    double descent;       // baseline to the bottom of the line, in 1/1000 em (< 0)
    double bbox[4];       // the font's bounding box, in 1/1000 em
    char name[128];       // the name given: a standard name or the file's path
    uint8_t* used;        // glyph_count flags: 1 when a page drew that glyph; owned
    uint32_t* uni_at;     // kind 2: per glyph, start of its text in uni_text; owned
    uint8_t* uni_len;     // kind 2: per glyph, code points of its text (0: none yet); owned
    buf uni_text;         // kind 2: the glyphs' text, UTF-32 code points in host order
};

// The fonts of one job's text stamp, in order of preference.  Valid when
// zeroed; released with text_fonts_free.
struct text_fonts {
    text_font f[text_max_fonts]; // f[0] first, the rest fallbacks
    int32_t count;               // fonts open
};

// Opens count fonts (1 .. text_max_fonts).  Each name is one of the 14
// standard fonts (Times-Roman, Times-Bold, Times-Italic, Times-BoldItalic,
// Helvetica, Helvetica-Bold, Helvetica-Oblique, Helvetica-BoldOblique,
// Courier, Courier-Bold, Courier-Oblique, Courier-BoldOblique, Symbol,
// ZapfDingbats; case as written) or the path of a TrueType/OpenType file.
// A standard font is written unembedded unless embed_std is 1, when its URW
// clone is embedded whole.  Returns 0, or -1 with err set ("cannot open font
// file PATH", "PATH is not a TrueType or OpenType font") and s owning nothing.
int text_fonts_open(text_fonts* s, const char* const* names, int32_t count, int32_t embed_std,
                    text_error* err);

// Releases everything s owns and zeroes it.  Safe on a zeroed record.
void text_fonts_free(text_fonts* s);

// The standard font's metrics as generated from its AFM file: the width of
// WinAnsi code c (for Symbol and ZapfDingbats: of the font's own code c) in
// 1/1000 em, or -1 when the font has no glyph there; -1 for a bad index.
int32_t std_font_width(int32_t std_index, int32_t c);
// The index of standard font `name` in the table, or -1 when it is not one.
int32_t std_font_find(const char* name);

// The glyph of code point cp in font f: for a font file its glyph number,
// for a standard font its code (WinAnsi; Symbol and ZapfDingbats: cp itself
// when below 256); -1 when the font has none.
int32_t text_font_glyph(const text_font* f, uint32_t cp);

// ---- variables ----

// The date and time that {date} shows.  Valid when zeroed (year 0).
struct text_date {
    int32_t year, month, day;     // e.g. 2027, 1 .. 12, 1 .. 31
    int32_t hour, minute, second; // 0 .. 23, 0 .. 59, 0 .. 60
};

// The values of the variables for one page.  Valid when zeroed.
struct text_vars {
    int64_t page;         // the page's position in the job, from 1
    int64_t pages;        // pages in the job
    int64_t first_number; // {page} shows first_number + page - 1 when first_number > 0
    const char* file;     // {file}: the background's name; null shows nothing
    text_date date;       // {date}
};

// Fills the variables of tmpl into out (appended):
//   {page}  the page number (from first_number when set: Bates numbering)
//   {page:0N} / {page:N}  the same, zero / space padded to N digits (N <= 20)
//   {pages} {pages:0N}  the page count
//   {date}  the date as %Y-%m-%d;  {date:FORMAT} with %Y %y %m %d %e %H %M %S
//           %j %B %b %A %a %p %I %% (English names, whatever the C locale)
//   {file}  the background's name
//   {{ and }} a brace
// Returns 0, or -1 with err set ("unknown variable {x} in the text", ...).
int text_expand(const char* tmpl, const text_vars* v, buf* out, text_error* err);

// ---- layout ----

// How a stamp's text looks.  Valid when zeroed, with the defaults noted.
struct text_style {
    double size;         // font size in points; 0: 12
    text_color color;    // fill colour, or the outline's colour when outline is 1
    int32_t outline;     // 1: the glyphs' outlines are stroked (text render mode 1)
    double line_width;   // outline stroke width in points; 0: size / 25
    int32_t align;       // lines within the block: 0 left, 1 centre, 2 right
    double line_spacing; // baseline distance in units of the size; 0: 1.2
};

// One page's laid-out stamp.  Valid when zeroed; released with text_block_free.
// The block's box runs from (0, 0) to (width, height): the first line's
// ascent at the top, the last line's descent at the bottom, the widest line
// across.  bbox is the box widened by room for glyphs that reach beyond the
// ascent and descent (accents) and for the outline's stroke.
struct text_block {
    buf content;          // the content stream, uncompressed
    double width, height; // the box, in points
    double bbox[4];       // the form's /BBox: x0 y0 x1 y1
    uint32_t fonts_used;  // bit j set: the content uses font j as /Fj
    int32_t lines;        // lines of text
};
void text_block_free(text_block* b);

// Lays out text (UTF-8; "\n" separates lines, "\r" and invalid bytes are
// dropped or shown as U+FFFD) in s's fonts: each character takes the first
// font that has it (a combining mark or joiner stays with the character
// before it), runs of one font and one script are shaped with HarfBuzz in
// their own direction, and a line whose first strong character is
// right-to-left orders its runs from the right.  When record is 1, the glyphs
// used are noted in s for the subsets (measuring passes 0); either way a
// glyph seen for the first time gets its text for the /ToUnicode map.  A
// cluster that is not one glyph for one character (a ligature, a conjunct, a
// base with its marks) is written inside a /Span with /ActualText; in a
// right-to-left run that text lists the characters in the order they are
// drawn, left to right, which is how pdftotext reads it back.  Returns 0 with
// *out filled, or -1 with err set ("no font has a glyph for U+0916 ...") and
// *out empty.
int text_layout(text_fonts* s, const text_style* st, const char* text, int32_t record,
                text_block* out, text_error* err);

// The size of text's block, as text_layout lays it out: 0, or -1 with err set.
int text_measure(text_fonts* s, const text_style* st, const char* text, double* width,
                 double* height, text_error* err);

// ---- objects ----

// One object for a writer to number and write: `dict` is its whole text (a
// dictionary, with /Length and /Filter when it is a stream), `stream` the
// stream's data, exactly as written between "stream\n" and "\nendstream".
// References to other objects are written "N 0 R".  Valid when zeroed.
struct text_obj {
    buf dict;          // the object's text
    buf stream;        // the stream data (already compressed when /Filter says so)
    int32_t is_stream; // 1 when stream holds the object's data
};

// A list of objects, numbered first + k by whoever wrote them.
struct text_objs {
    text_obj* items; // owned
    int64_t count;   // objects held
    int64_t cap;     // room allocated
};
void text_objs_free(text_objs* o);
// A new zeroed object at the end of o, or null when memory ran short.
text_obj* text_objs_add(text_objs* o);

// Objects the fonts take: a standard font 1 (3 when embedded: font,
// descriptor, font file), a font file 6 (Type0 font, CIDFont, descriptor,
// font file, ToUnicode CMap, CIDSet).
int64_t text_font_object_count(const text_fonts* s);

// The number of font j's font dictionary when the font objects start at
// font_first.
int64_t text_font_num(const text_fonts* s, int64_t font_first, int32_t j);

// Appends the font objects to out, numbered font_first + k in order.  A font
// file is subset (hb-subset, glyph numbers kept) to the glyphs the recorded
// layouts used, and named with a tag made from that set (e.g. ABCDEF+DejaVuSans);
// a font no page used is still written, with only glyph 0.  Call once, after
// every page is laid out.  Returns 0, or -1 with err set.
int text_font_objects(text_fonts* s, int64_t font_first, text_objs* out, text_error* err);

// Appends block b's Form XObject to out: /BBox from b, /Resources naming the
// fonts /Fj it uses as text_font_num(s, font_first, j), its content
// Flate-compressed when that makes it smaller.  0, or -1 when memory ran short.
int text_form_object(const text_fonts* s, const text_block* b, int64_t font_first, text_objs* out);

} // namespace vellix

#endif
