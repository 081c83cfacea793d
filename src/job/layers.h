// The text and image layers of document mode: a stamp made of text (its
// fonts shared by every page, each page's own text a small form of its own)
// or of an image (one image object for every page), placed on each page as
// it is displayed, and the placement of the foreground PDF page by the same
// options.
//
// The use in run_document, in order:
//   1. layers_open once the background is loaded (its PDF/A part known);
//   2. layers_begin once the writer has started: the fonts' and the image's
//      numbers, the image's objects;
//   3. per stamped page: layers_form (the page's text form), then the
//      resources name them, then layers_draw the page's drawing;
//   4. layers_finish: the font objects, whose subsets cover every page.
#ifndef VELLIX_JOB_LAYERS_H
#define VELLIX_JOB_LAYERS_H

#include <cstdint>

#include "import/image.h"
#include "import/text.h"
#include "job/job.h"
#include "job/place.h"

namespace vellix {

// The stamp layers of one job.  Valid when zeroed (no layer); layers_free
// releases it.
struct layer_stamp {
    int32_t has_text;      // 1: a text layer
    int32_t has_image;     // 1: an image layer
    int32_t placed;        // 1: a placement option was given (the PDF page follows it too)
    int32_t translucent;   // 1: drawn through an ExtGState with /ca and /CA
    int32_t per_page;      // 1: the text has variables, so each page has its own form
    float opacity;         // 0 .. 1
    place_opts place;      // where the stamps go
    text_fonts fonts;      // the text's fonts
    text_style style;      // the text's look
    const char* tmpl;      // the text, variables unfilled; not owned
    const char* file;      // {file}; not owned
    text_date date;        // {date}: the job's start
    int64_t first_number;  // {page} of the first page stamped; 0: 1
    int64_t pages;         // {pages}
    const char* image_path;  // not owned
    image_stamp image;     // the image's objects
    int64_t font_first;    // the number of the first font object
    int64_t form_first;    // a new document: the first text form's number (layers_number)
    int64_t form_num;      // the text form of the page last prepared
    double form_w, form_h; // its box
    int64_t shared_form;   // a text without variables: its one form; -1 before it is made
    buf text;              // scratch: the page's filled text
    place_out po;          // scratch: the page's matrices
};

// Reads the job's text and image options into s (none given: s stays
// without layers; the caller checks has_text | has_image).  pdfa is the
// part of PDF/A the background declares (0: none): the standard fonts are
// then embedded, and PDF/A-1 refuses opacity and blend modes.  file names
// the background ({file} shows it without its folders); pages is the count {pages} shows.  0, or -1
// with r's failure set.
int layers_open(layer_stamp* s, const job_desc* jd, float opacity, int32_t pdfa,
                const char* file, int64_t pages, job_result* r);

// Takes the layers' object numbers from w and writes the image's objects.
// 0, or -1 with r's failure set.
int layers_begin(layer_stamp* s, obj_writer* w, job_result* r);

// Lays out the text of the stamped page with index `index` (0 for the first
// stamped) and writes its form, numbered from w, unless the text is the same
// on every page and its form was made already.  *form gets its number (-1:
// no text layer).  0, or -1 with r's failure set.
int layers_form(layer_stamp* s, obj_writer* w, int64_t index, int64_t* form, job_result* r);

// A new document's layers, whose numbers are planned before it is written
// (job.h's number_plan), in this order: the fonts, the text forms (one, or
// one per output page when the text has variables), the image's three.
//
// The objects the layers of a new document of `pages` output pages take
// (`pages` as layers_open was given).
int64_t layers_count(const layer_stamp* s, int64_t pages);
// Numbers the layers from first on and reads the image.  0, or -1 with r's
// failure set.
int layers_number(layer_stamp* s, int64_t first, job_result* r);
// The number of output page index's text form; -1 when there is no text.
int64_t layers_form_num(const layer_stamp* s, int64_t index);
// Appends the image's objects to o.
void layers_put_image(const layer_stamp* s, obj_out* o);
// Lays out the text of output page index and appends its form to o (a text
// without variables: once).  0, or -1 with r's failure set.
int layers_form_out(layer_stamp* s, obj_out* o, int64_t index, job_result* r);
// Appends the font objects to o, after every page's form.  0, or -1 with
// r's failure set.
int layers_finish_out(layer_stamp* s, obj_out* o, job_result* r);

// Appends the drawing of the layers on page pg (its box and /Rotate as the
// job has them) in its own user space: the text form named tname, the image
// named iname, through the ExtGState gname (null: none).  0, or -1 with r's
// failure set.
int layers_draw(layer_stamp* s, const page_entry* pg, const char* tname, const char* iname,
                const char* gname, buf* out, job_result* r);

// Appends the drawing of foreground page fgp's form (named name, through
// the ExtGState gname, null: none) placed on page pg by s's options, in pg's
// own user space; unit is fgp's /UserUnit over pg's (its physical size
// kept).  0, or -1 with r's failure set.
int draw_fg_placed(layer_stamp* s, const page_entry* pg, const page_entry* fgp, double unit,
                   const char* name, const char* gname, buf* out, job_result* r);

// The matrix in m that draw_fg_placed draws foreground page fgp's form
// with on page pg (before the form's own /Matrix), or of tiles the copy
// that the options place, from which the others repeat: 1 then; 0 when
// that copy is not drawn (m unchanged); -1 with r's failure set when the
// options cannot be met.
int fg_placed_matrix(layer_stamp* s, const page_entry* pg, const page_entry* fgp, double unit,
                     double m[6], job_result* r);

// Appends what draw_fg_placed draws for an untiled foreground, from the
// matrix fg_placed_matrix put in its layer y: "q [/gname gs ]a b c d e f cm
// /Name Do Q".
void draw_fg_planned(const page_layer* y, const char* gname, buf* out);

// The /UserUnit of page dictionary pd; 1 when it has none or a bad one.
double user_unit(doc* d, const pdf_val* pd);

// Appends the ExtGState dictionary of the layers (opacity, blend mode) to out.
void layers_gs_dict(const layer_stamp* s, buf* out);

// 1 when the layers need an ExtGState.
int32_t layers_need_gs(const layer_stamp* s);

// Writes the font objects.  0, or -1 with r's failure set.
int layers_finish(layer_stamp* s, obj_writer* w, job_result* r);

// Releases what s owns and zeroes it.
void layers_free(layer_stamp* s);

// The part of PDF/A (1, 2, 3, ...) that the XMP metadata of catalog cat
// declares (pdfaid:part), 0 when it declares none.
int32_t pdfa_part(doc* d, const pdf_val* cat);

// The width and height in points of the text stamp that jd's text, fonts,
// font size and alignment describe (its variables filled as on page 1 of 1).
// 0, or -1 with msg (cap bytes) saying why.
int measure_text(const job_desc* jd, double* w, double* h, char* msg, int64_t cap);

// 1 when the job gives a placement option (position, offset, rotate,
// diagonal, scale, width, height, tile, blend).
int32_t layers_placed(const job_desc* jd);

// 1 when the job draws a text or an image.
int32_t layers_wanted(const job_desc* jd);

// The foreground of a text or image stamp given without a foreground PDF:
// an empty page, which the layers stand in for (layers_fg_absent).
job_input layers_blank_fg();

// 1 when jd's foreground is layers_blank_fg's.
int32_t layers_fg_absent(const job_desc* jd);

}  // namespace vellix

#endif
