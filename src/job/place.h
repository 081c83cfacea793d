// Placement of a stamp (a PDF page, a text or an image) on a page: the
// option values read from text, and the matrices that put the stamp where
// they say, measured on the page as it is displayed.
//
// The order of the steps, all on the displayed page (W x H, its box turned by
// the page's /Rotate, origin at its lower left corner as it shows):
//   1. size: the stamp's natural size w x h times the scale (see place_size);
//   2. turn: by rotate degrees, counter-clockwise, about the stamp's centre, or
//      along the diagonal (atan2(H, W));
//   3. position: the turned stamp's bounding box goes to the left, centre or
//      right and top, middle or bottom of the page, so that a stamp in a
//      corner touches both edges whatever its angle;
//   4. offset: then moves it by X to the right and Y up (negative: left,
//      down); % is of the page's width for X, of its height for Y;
//   5. tile: copies of that stamp repeat from it in both directions at a
//      spacing of the bounding box plus the gap, as many as touch the page.
// The result maps the stamp's own space into the page's user space (the space
// of its content stream, before /Rotate), so a layer draws with
// "q a b c d e f cm ... Q".
//
// With the fit modes: when no scale, width or height is given (size_fit) the
// size is the one the job's fit mode gives today (fit_scale: fit_none the
// natural size, fit_shrink scaled down to fit the page, fit_both scaled to
// fit it); a scale, width or height replaces the fit mode.  Position,
// offset, turn and tiles then apply to whichever size that is.  With none of
// them given, a PDF page stamp lands exactly where compose.cpp centres it.
#ifndef VELLIX_JOB_PLACE_H
#define VELLIX_JOB_PLACE_H

#include <cstdint>

#include "reader/doc.h"

namespace vellix
{

// The most copies of a tiled stamp on one page.
constexpr int64_t max_tiles = 10000;

// Units of a length.
enum place_unit : int32_t {
    unit_pt = 0, // points, 1/72 inch; a number without a unit
    unit_mm = 1,
    unit_cm = 2,
    unit_in = 3,
    unit_pct = 4, // per cent of the page's width (X, width) or height (Y, height)
};

// A length as given: a number and its unit.  Zero when zeroed.
struct place_len {
    double v;     // the number
    int32_t unit; // a place_unit
};

// How the stamp's size is chosen.
enum place_size : int32_t {
    size_fit = 0,  // by the fit mode (fit_none: its natural size), as stamps were drawn so far
    size_page = 1, // scale is a share of the page: the largest size, proportions kept, that
                   // fits inside scale*W x scale*H ("50%": its larger side, measured against
                   // the page, is half the page; "100%" as fit_both)
    size_own = 2,  // scale times its natural size ("0.5x")
    size_abs = 3,  // width and/or height: one of them keeps the proportions, both stretch
};

// The 16 blend modes; the ExtGState /BM name is blend_name's.
enum blend_mode : int32_t {
    blend_normal = 0,
    blend_multiply,
    blend_screen,
    blend_overlay,
    blend_darken,
    blend_lighten,
    blend_color_dodge,
    blend_color_burn,
    blend_hard_light,
    blend_soft_light,
    blend_difference,
    blend_exclusion,
    blend_hue,
    blend_saturation,
    blend_color,
    blend_luminosity,
    blend_count,
};

// Where and how a stamp goes.  Zeroed: centred, at the size the fit mode
// fit_none gives (its own), upright, once, blend Normal.
struct place_opts {
    int32_t h_align;         // -1 left, 0 centre, 1 right
    int32_t v_align;         // -1 bottom, 0 middle, 1 top
    place_len off_x, off_y;  // the offset; positive X right, positive Y up
    double rotate;           // degrees counter-clockwise about the stamp's centre
    int32_t diagonal;        // 1: turned along the page's diagonal, bottom left to top right
    int32_t size;            // a place_size
    double scale;            // size_page: the share (0.5 for "50%"); size_own: the factor
    int32_t has_width;       // size_abs: 1 when width is given
    int32_t has_height;      // size_abs: 1 when height is given
    place_len width, height; // size_abs: the size to draw at (% of the page's)
    int32_t fit;             // size_fit: a fit_mode (fit_none, fit_shrink, fit_both)
    int32_t tile;            // 1: repeated across the page
    place_len gap_x, gap_y;  // tile: space between copies (% of the page's width, height)
    int32_t blend;           // a blend_mode, for the ExtGState that draws the stamp
};

// What the stamp's own space is, which the matrices map.
enum stamp_space : int32_t {
    space_box = 0,  // the stamp fills [0, w] x [0, h] (a text's form)
    space_unit = 1, // the unit square, as an image XObject is drawn
    space_page = 2, // a PDF page drawn through its form: the page's own space, its box
                    // turned by its /Rotate as compose.cpp turns a foreground page
};

// The stamp to place.
struct place_stamp {
    double w, h;            // natural size in points as it is displayed, both > 0
    int32_t space;          // a stamp_space
    const page_entry* page; // space_page: the page; not owned
    double unit;            // space_page: its /UserUnit over the target page's; 0: 1 (the
                            // same); w and h stay in the page's own units
};

// The matrices of one stamp on one page.  Reused from page to page (its
// storage grows and stays).  Valid when zeroed; place_out_free releases it.
struct place_out {
    double* m;       // count matrices, 6 numbers each [a b c d e f]; owned (C heap)
    int64_t count;   // matrices: 1, or the copies of a tiled stamp (0 when none touches
                     // the page)
    int64_t cap;     // matrices m has room for
    int64_t base;    // the index in m of the copy the options place, from which tiles
                     // repeat; -1 when it touches no part of the page
    double clip[4];  // x, y, width, height of the page's box in user space: a tiled
                     // stamp is drawn inside "x y w h re W n"
    int32_t clipped; // 1 when the stamp is tiled and so is drawn clipped
    double angle;    // the turn applied, degrees counter-clockwise
    double draw_w;   // the stamp's width as drawn, before it is turned
    double draw_h;   // its height as drawn
};

// The stamp of a PDF page p: its displayed size, its own space.
place_stamp stamp_of_page(const page_entry* p);

// The matrices that put the stamp st on page pg (its box and /Rotate as the
// job has them; the displayed page is pg's box turned by pg->rotate) under o.
// In the case of today's stamps (size_fit, centred, no offset, upright, not
// tiled) on an upright page whose box starts at 0 0, the matrix of a
// space_page stamp is page_placement(st->page, W, H, fit_scale(st->page, W, H,
// o->fit)) exactly.  Returns 0; -1 with msg (cap bytes) set when the options
// cannot be met: a size that is not positive and finite, a tile spacing not
// above 0, more than max_tiles copies, no memory.
int place_compute(const page_entry* pg, const place_stamp* st, const place_opts* o, place_out* out,
                  char* msg, int64_t cap);

// Releases the matrices and zeroes out.  Safe on a zeroed record.
void place_out_free(place_out* out);

// Length in points of l on a page side of `side` points (for %).
double place_len_pt(const place_len* l, double side);

// ---- option values from text ----
// Each returns 0 and fills its part of o, or -1 with msg set (cap bytes) to
// "OPTION: 'TEXT' is not ..." naming what is accepted; o is then unchanged.
// Words are read without regard to case.

// "top-left", "top left", "top_left", "left-top", "centre", "center",
// "middle", "top" (top centre), "right" (middle right), "bottom-center", ...:
// one or two words from left, centre/center, right, top, middle, bottom,
// joined by '-', '_' or spaces; centre and middle fill whichever side the
// other word leaves.
int parse_position(const char* text, place_opts* o, char* msg, int64_t cap);

// "X,Y" (or "X Y"): two lengths, each a number with pt (default), mm, cm, in
// or %: "10mm,-5mm", "5%,0", "12,8".
int parse_offset(const char* text, place_opts* o, char* msg, int64_t cap);

// A number of degrees, counter-clockwise: "45", "-30.5".
int parse_rotate(const char* text, place_opts* o, char* msg, int64_t cap);

// "50%" (size_page, 0 < share <= 1000%) or "0.5x" (size_own, 0 < factor <= 1000).
int parse_scale(const char* text, place_opts* o, char* msg, int64_t cap);

// A length above 0 for the width (which 0: "width") or height (1: "height"):
// "120mm", "2in", "50%", "300".
int parse_size(const char* text, int which, place_opts* o, char* msg, int64_t cap);

// The gap of a tiled stamp, and tile set: "" (none), "10mm", "10mm,5mm".
int parse_tile(const char* text, place_opts* o, char* msg, int64_t cap);

// A blend mode: "multiply", "Multiply", "color-dodge", "ColorDodge",
// "colour_dodge", "hard light", ...
int parse_blend(const char* text, place_opts* o, char* msg, int64_t cap);

// The ExtGState /BM name of blend mode b without its slash ("Multiply",
// "ColorDodge"); "Normal" for a value out of range.
const char* blend_name(int32_t b);

// Checks that the options go together: rotate and diagonal are not both
// given.  Returns 0, or -1 with msg set.
int place_check(const place_opts* o, char* msg, int64_t cap);

}  // namespace vellix

#endif
