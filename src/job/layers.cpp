// The text and image layers of document mode (layers.h).
#include "job/layers.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vellix {

// The foreground that stands in when a text or image stamp has none: one
// empty page, its cross-reference table exact.
static const char blank_pdf[] =
    "%PDF-1.4\n"
    "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
    "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1] >>\nendobj\n"
    "xref\n0 4\n"
    "0000000000 65535 f \n"
    "0000000009 00000 n \n"
    "0000000058 00000 n \n"
    "0000000115 00000 n \n"
    "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n182\n%%EOF\n";

// The input borrows the static bytes, so nothing has to be released. Its length leaves out the
// string's closing zero byte, and its data pointer is the mark layers_fg_absent looks for: a copy
// of these bytes elsewhere would count as a real foreground.
job_input layers_blank_fg()
{
    job_input in{};
    in.data = reinterpret_cast<const uint8_t*>(blank_pdf);
    in.len = static_cast<int64_t>(sizeof blank_pdf - 1);
    in.name = "(no foreground)";
    return in;
}

// Compares addresses, not contents: 1 only while fg still points at the array that layers_blank_fg
// handed out.
int32_t layers_fg_absent(const job_desc* jd)
{
    return jd->fg.data == reinterpret_cast<const uint8_t*>(blank_pdf) ? 1 : 0;
}

// The texts are tested as pointers, so an option given as an empty string still counts as placed.
// The fit setting is not among them, here or in the placed flag that layers_open sets.
int32_t layers_placed(const job_desc* jd)
{
    return jd->position || jd->offset || jd->rotate || jd->diagonal || jd->scale || jd->width ||
                   jd->height || jd->tile || jd->blend
               ? 1
               : 0;
}

// Unlike layers_placed, an empty text or image path counts as not given; layers_open sets has_text
// and has_image by the same test.
int32_t layers_wanted(const job_desc* jd)
{
    return (jd->text && *jd->text) || (jd->image && *jd->image) ? 1 : 0;
}

// Searches the catalog's metadata stream as plain bytes rather than parsing it as XML. 0 stands
// for no part found: no metadata reference, an object that is not a loaded stream, a decoding
// failure, or no digit near the key.
int32_t pdfa_part(doc* d, const pdf_val* cat)
{
    const pdf_val* mv = cat ? val_get(cat, "Metadata") : nullptr;
    if (!mv || mv->kind != val_ref)
        return 0;
    const pdf_obj* o = obj_fetch(d, mv->num);
    if (!o || o->state != 1 || !o->is_stream)
        return 0;
    buf_owner x;
    const uint8_t* p = o->data;
    int64_t n = o->data_len;
    // After dec_none, p and n keep pointing at the stream's bytes as stored, and those are
    // searched instead. Any other failure gives up, since half-decoded data could mislead.
    const int rc = obj_stream_decode(d, o, &x.b, 1 << 24);
    if (rc == dec_ok) {
        p = x.b.data;
        n = static_cast<int64_t>(x.b.len);
    } else if (rc != dec_none) {
        return 0;
    }
    static const char key[] = "pdfaid:part";
    const int64_t k = static_cast<int64_t>(sizeof key - 1);
    for (int64_t i = 0; i + k < n; ++i) {
        if (std::memcmp(p + i, key, static_cast<size_t>(k)) != 0)
            continue;
        // pdfaid:part="1" or <pdfaid:part>1</pdfaid:part>
        for (int64_t j = i + k; j < n && j < i + k + 8; ++j)
            if (p[j] >= '1' && p[j] <= '9')
                return p[j] - '0';
    }
    return 0;
}

// Copies the text with "\n" (a backslash and n) made a line break, as a
// shell passes it.
static void unescape_lines(const char* t, buf* out)
{
    for (; *t; ++t) {
        // Other backslashes are copied, a last one too, as t[1] is then the closing zero. There is
        // no escape for the pair itself: of two backslashes and an n, the first is copied and the
        // rest becomes a break.
        if (t[0] == '\\' && t[1] == 'n') {
            buf_byte(out, '\n');
            ++t;
        } else {
            buf_byte(out, static_cast<uint8_t>(*t));
        }
    }
}

// Overwrites s without releasing it, so s must own nothing on entry. After a failure s may hold
// fonts or text already opened, which layers_free releases. Numbers come next, from layers_begin
// for an obj_writer or layers_number for a new document; forms and drawing rely on them.
int layers_open(layer_stamp* s, const job_desc* jd, float opacity, int32_t pdfa,
                const char* file, int64_t pages, job_result* r)
{
    *s = layer_stamp{};
    s->shared_form = -1;
    s->form_num = -1;
    s->opacity = opacity;
    // An opacity from opaque_from up counts as fully opaque: it needs no graphics state of its own
    // and passes the PDF/A-1 check below.
    s->translucent = opacity < opaque_from ? 1 : 0;
    char msg[512];
    // the placement: each text was checked as it was given; read again here
    const struct {
        const char* text;
        int which;
    } given[] = {{jd->position, 0}, {jd->offset, 1}, {jd->rotate, 2}, {jd->scale, 3},
                 {jd->width, 4},    {jd->height, 5}, {jd->tile, 6},   {jd->blend, 7}};
    // Each option adds its part to the same s->place, and the first one that cannot be read ends
    // the opening with its message.
    for (const auto& g : given) {
        if (!g.text)
            continue;
        int rc = 0;
        switch (g.which) {
        case 0: rc = parse_position(g.text, &s->place, msg, sizeof msg); break;
        case 1: rc = parse_offset(g.text, &s->place, msg, sizeof msg); break;
        case 2: rc = parse_rotate(g.text, &s->place, msg, sizeof msg); break;
        case 3: rc = parse_scale(g.text, &s->place, msg, sizeof msg); break;
        case 4: rc = parse_size(g.text, 0, &s->place, msg, sizeof msg); break;
        case 5: rc = parse_size(g.text, 1, &s->place, msg, sizeof msg); break;
        case 6: rc = parse_tile(g.text, &s->place, msg, sizeof msg); break;
        default: rc = parse_blend(g.text, &s->place, msg, sizeof msg); break;
        }
        if (rc != 0) {
            job_fail(r, 0, "%s", msg);
            return -1;
        }
        s->placed = 1;
    }
    s->place.diagonal = jd->diagonal ? 1 : 0;
    s->placed |= s->place.diagonal;
    s->place.fit = jd->fit;
    // Comes after every option, the diagonal flag and fit are in place, because it judges them
    // together.
    if (place_check(&s->place, msg, sizeof msg) != 0) {
        job_fail(r, 0, "%s", msg);
        return -1;
    }
    // Only part 1 is refused: later parts of PDF/A permit transparency, and 0 means that pdfa_part
    // found no claim.
    if (pdfa == 1 && (s->translucent || s->place.blend != blend_normal)) {
        job_fail(r, 0,
                 "the background is PDF/A-1, which allows no transparency: %s cannot be used "
                 "on it",
                 s->translucent ? "an opacity below 1" : "a blend mode");
        return -1;
    }
    s->has_text = jd->text && *jd->text ? 1 : 0;
    s->has_image = jd->image && *jd->image ? 1 : 0;
    if (s->has_text && s->has_image) {
        job_fail(r, 0, "give --text or --image, not both: a stamp is one of them");
        return -1;
    }
    if (s->has_text) {
        unescape_lines(jd->text, &s->text);
        // The closing zero is needed because tmpl is read as a C string from here on. The appends
        // are not checked one by one; the buffer's failed flag is tested once after the last.
        buf_byte(&s->text, 0);
        if (s->text.failed) {
            job_fail_memory(r, "reading the stamp's text");
            return -1;
        }
        // The template takes over the buffer's storage and layers_free releases it. s->text is
        // then free to serve as the scratch buffer into which make_form expands the template.
        s->tmpl = reinterpret_cast<const char*>(buf_take(&s->text));
        // A brace anywhere gives each page its own form, even when the expansion would not differ,
        // as with {file}. Without one, a single shared form serves all pages.
        s->per_page = std::strchr(s->tmpl, '{') != nullptr;
        const char* names[text_max_fonts] = {"Helvetica"};
        int32_t count = 1;
        if (jd->fonts.count > 0) {
            // Names past text_max_fonts are not used. Helvetica stands in only when the job names
            // no font at all.
            count = jd->fonts.count > text_max_fonts ? text_max_fonts : jd->fonts.count;
            for (int32_t k = 0; k < count; ++k)
                names[k] = jd->fonts.items[k];
        }
        text_error e{};
        if (text_fonts_open(&s->fonts, names, count, pdfa > 0 ? 1 : 0, &e) != 0) {
            job_fail(r, 0, "%s", e.msg);
            return -1;
        }
        s->style.size = jd->font_size > 0 ? jd->font_size : 12;
        if (jd->color && parse_color(jd->color, &s->style.color, &e) != 0) {
            job_fail(r, 0, "color: %s", e.msg);
            return -1;
        }
        s->style.outline = jd->text_outline ? 1 : 0;
        // The job's 1 becomes 0, its 2 stays 2, and everything else, an unset 0 included, becomes
        // 1.
        s->style.align = jd->align == 1 ? 0 : (jd->align == 2 ? 2 : 1);
        // {file}: the background's name without its folders
        const char* slash = file ? std::strrchr(file, '/') : nullptr;
        // Points into the caller's string, which must outlive the stamp: "in/a.pdf" gives "a.pdf",
        // a name without a slash is taken whole, and null stays null.
        s->file = slash ? slash + 1 : file;
        s->pages = pages;
        if (jd->first_number)
            s->first_number = std::strtoll(jd->first_number, nullptr, 10);
        // The clock is read once, here, so that all pages carry the same date and time however
        // long the job runs.
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        // struct tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 0 becomes
        // year 2025, month 1.
        s->date = text_date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour,        tm.tm_min,     tm.tm_sec};
    }
    s->image_path = s->has_image ? jd->image : nullptr;
    return 0;
}

// Reserves the fonts' numbers before any form is made, because the forms refer to fonts by number
// while the font objects themselves are written by layers_finish.
int layers_begin(layer_stamp* s, obj_writer* w, job_result* r)
{
    if (s->has_text) {
        s->font_first = obj_writer_nums(w, text_font_object_count(&s->fonts));
        if (s->font_first < 0) {
            job_fail_memory(r, "numbering the stamp's fonts");
            return -1;
        }
    }
    if (s->has_image) {
        const int64_t first = obj_writer_nums(w, image_object_numbers);
        char msg[512];
        if (first < 0) {
            job_fail_memory(r, "numbering the stamp's image");
            return -1;
        }
        if (image_load(s->image_path, first, &s->image, msg, sizeof msg) != image_ok) {
            job_fail(r, 0, "%s", msg);
            return -1;
        }
        // Record k takes number first + k and the profile always first + 2, even when there is
        // only one record. image_load was given the same first, so these offsets must agree with
        // the references it makes.
        for (int32_t k = 0; k < s->image.count; ++k) {
            const pdf_record* rec = &s->image.rec[k];
            obj_writer_stream_text(w, first + k, rec->dict.data,
                                   static_cast<int64_t>(rec->dict.len), rec->data.data,
                                   static_cast<int64_t>(rec->data.len));
        }
        const pdf_record* icc = &s->image.icc;
        if (icc->dict.len > 0)
            obj_writer_stream_text(w, first + 2, icc->dict.data,
                                   static_cast<int64_t>(icc->dict.len), icc->data.data,
                                   static_cast<int64_t>(icc->data.len));
        // a number an image leaves unused (no mask, no profile) is a free entry
    }
    return 0;
}

// Writes the objects of o from number first on.
static void put_objs(obj_writer* w, const text_objs* o, int64_t first)
{
    // The numbers must run on from first without a gap and be reserved beforehand; nothing here
    // asks the writer for one.
    for (int64_t k = 0; k < o->count; ++k) {
        const text_obj* t = &o->items[k];
        if (t->is_stream)
            obj_writer_stream_text(w, first + k, t->dict.data, static_cast<int64_t>(t->dict.len),
                                   t->stream.data, static_cast<int64_t>(t->stream.len));
        else
            obj_writer_text(w, first + k, t->dict.data, static_cast<int64_t>(t->dict.len));
    }
}

// Writes the objects of o from number first on into a new document's bytes.
static void put_objs_out(obj_out* out, const text_objs* o, int64_t first)
{
    for (int64_t k = 0; k < o->count; ++k) {
        const text_obj* t = &o->items[k];
        if (t->is_stream) {
            put_obj_head(out, first + k);
            buf_bytes(&out->b, t->dict.data, t->dict.len);
            buf_str(&out->b, "\nstream\n");
            buf_bytes(&out->b, t->stream.data, t->stream.len);
            buf_str(&out->b, "\nendstream\nendobj\n");
        } else {
            put_obj_begin(out, first + k);
            buf_bytes(&out->b, t->dict.data, t->dict.len);
            buf_byte(&out->b, '\n');
            put_obj_end(out);
        }
    }
}

// Lays out the text of the stamped page with index `index` and makes its
// form into objs (the form's box kept in s).  0, or -1 with r's failure set.
static int make_form(layer_stamp* s, int64_t index, text_objs* objs, job_result* r)
{
    text_error e{};
    // Only the length is reset, so the storage is reused from page to page. The text expanded here
    // is valid until the next call.
    s->text.len = 0;
    text_vars v{};
    // The index counts from 0 and the shown page from 1: index 0 is page 1.
    v.page = index + 1;
    v.pages = s->pages;
    v.first_number = s->first_number;
    v.file = s->file;
    v.date = s->date;
    if (text_expand(s->tmpl, &v, &s->text, &e) != 0) {
        job_fail(r, 0, "%s", e.msg);
        return -1;
    }
    buf_byte(&s->text, 0);
    text_block b{};
    if (text_layout(&s->fonts, &s->style, reinterpret_cast<const char*>(s->text.data), 1, &b,
                    &e) != 0) {
        job_fail(r, 0, "%s", e.msg);
        return -1;
    }
    // The form names its fonts by numbers counted from font_first, so layers_begin or
    // layers_number must have run before.
    const int rc = text_form_object(&s->fonts, &b, s->font_first, objs);
    // Kept because the block is released next and layers_draw needs the box to place the form.
    // With a form per page, a page must therefore be drawn before the form of another one is made.
    s->form_w = b.width;
    s->form_h = b.height;
    text_block_free(&b);
    if (rc != 0 || s->text.failed) {
        job_fail_memory(r, "making the stamp's text form");
        return -1;
    }
    return 0;
}

int layers_form(layer_stamp* s, obj_writer* w, int64_t index, int64_t* form, job_result* r)
{
    *form = -1;
    if (!s->has_text)
        return 0;
    // A text without braces is laid out once, on the first call, whatever its index; later calls
    // hand back the same number, and form_w and form_h still describe it.
    if (!s->per_page && s->shared_form > 0) {
        *form = s->shared_form;
        return 0;
    }
    text_objs objs{};
    const int rc = make_form(s, index, &objs, r);
    // One number is taken for each form, just as layers_count reckons one object per form.
    const int64_t num = rc == 0 ? obj_writer_num(w) : -1;
    if (num < 0) {
        text_objs_free(&objs);
        if (rc == 0)
            job_fail_memory(r, "numbering the stamp's text form");
        return -1;
    }
    put_objs(w, &objs, num);
    text_objs_free(&objs);
    s->form_num = num;
    if (!s->per_page)
        s->shared_form = num;
    *form = num;
    return 0;
}

// Must agree with the ranges layers_number lays out, with the same page count as s->pages. With 4
// font objects and 10 pages, a text with braces needs 4 + 10 = 14 numbers and one without needs 4
// + 1 = 5.
int64_t layers_count(const layer_stamp* s, int64_t pages)
{
    int64_t n = s->has_image ? image_object_numbers : 0;
    if (s->has_text)
        n += text_font_object_count(&s->fonts) + (s->per_page ? pages : 1);
    return n;
}

// Lays the numbers out as fonts, then forms, then image, and loads the image with its own. With
// first 20 and 4 font objects the forms start at 24, and the per-page form of index 3 is 27.
int layers_number(layer_stamp* s, int64_t first, job_result* r)
{
    s->font_first = first;
    s->form_first = first + (s->has_text ? text_font_object_count(&s->fonts) : 0);
    if (!s->has_image)
        return 0;
    char msg[512];
    const int64_t at = s->form_first + (s->has_text ? (s->per_page ? s->pages : 1) : 0);
    if (image_load(s->image_path, at, &s->image, msg, sizeof msg) != image_ok) {
        job_fail(r, 0, "%s", msg);
        return -1;
    }
    return 0;
}

// Follows from the index alone, so a page can refer to its form before layers_form_out has written
// it. Without braces every index gives form_first.
int64_t layers_form_num(const layer_stamp* s, int64_t index)
{
    if (!s->has_text)
        return -1;
    return s->form_first + (s->per_page ? index : 0);
}

void layers_put_image(const layer_stamp* s, obj_out* o)
{
    for (int32_t k = 0; s->has_image && k < 3; ++k) {
        // Steps 0 and 1 are the image's records and step 2 its colour profile, at the offsets
        // layers_begin uses too. A skipped one leaves its number without an object.
        const pdf_record* rec = k < 2 ? &s->image.rec[k] : &s->image.icc;
        if ((k < 2 && k >= s->image.count) || rec->dict.len == 0)
            continue;
        put_obj_head(o, s->image.first_num + k);
        buf_bytes(&o->b, rec->dict.data, rec->dict.len);
        buf_str(&o->b, "\nstream\n");
        buf_bytes(&o->b, rec->data.data, rec->data.len);
        buf_str(&o->b, "\nendstream\nendobj\n");
    }
}

// The new document's counterpart of layers_form. It hands back no number, since layers_form_num
// gives it, and a shared form is written by the first call alone.
int layers_form_out(layer_stamp* s, obj_out* o, int64_t index, job_result* r)
{
    if (!s->has_text || (!s->per_page && s->shared_form > 0))
        return 0;
    text_objs objs{};
    if (make_form(s, index, &objs, r) != 0) {
        text_objs_free(&objs);
        return -1;
    }
    const int64_t num = layers_form_num(s, index);
    put_objs_out(o, &objs, num);
    text_objs_free(&objs);
    s->form_num = num;
    if (!s->per_page)
        s->shared_form = num;
    return 0;
}

// The objects of the stamp's fonts into *objs: 0, or -1 with r's failure
// set (objs then released).
static int font_objects(layer_stamp* s, text_objs* objs, job_result* r)
{
    text_error e{};
    if (text_font_objects(&s->fonts, s->font_first, objs, &e) != 0) {
        text_objs_free(objs);
        job_fail(r, 0, "%s", e.msg);
        return -1;
    }
    return 0;
}

// Writes the fonts at the numbers the forms already name. On failure font_objects has released
// objs, so returning is enough.
int layers_finish_out(layer_stamp* s, obj_out* o, job_result* r)
{
    if (!s->has_text)
        return 0;
    text_objs objs{};
    if (font_objects(s, &objs, r) != 0)
        return -1;
    put_objs_out(o, &objs, s->font_first);
    text_objs_free(&objs);
    return 0;
}

// True exactly when layers_gs_dict would write an entry besides /Type, so an opaque stamp in
// normal blending can be drawn without a graphics state.
int32_t layers_need_gs(const layer_stamp* s)
{
    return s->translucent || s->place.blend != blend_normal ? 1 : 0;
}

void layers_gs_dict(const layer_stamp* s, buf* out)
{
    buf_str(out, "<< /Type /ExtGState");
    if (s->translucent) {
        // /ca governs fills and images, /CA strokes; both get the same value so that outlined text
        // fades evenly.
        buf_str(out, " /ca ");
        buf_num(out, s->opacity);
        buf_str(out, " /CA ");
        buf_num(out, s->opacity);
    }
    if (s->place.blend != blend_normal) {
        buf_str(out, " /BM /");
        buf_str(out, blend_name(s->place.blend));
    }
    buf_str(out, " >>");
}

// Makes each matrix m of po "a, then m": the stamp's own space first goes
// through a.
static void apply_first(place_out* po, const double a[6])
{
    for (int64_t k = 0; k < po->count; ++k) {
        double* m = po->m + 6 * k;
        // The old values are copied first because m is overwritten while they are still needed.
        // Example: a shifts by 5 in x, and m is [2 0 0 2 10 20]; the new m[4] is 5 * 2 + 10 = 20,
        // so the shift is scaled along with the stamp.
        const double c[6] = {m[0], m[1], m[2], m[3], m[4], m[5]};
        m[0] = a[0] * c[0] + a[1] * c[2];
        m[1] = a[0] * c[1] + a[1] * c[3];
        m[2] = a[2] * c[0] + a[3] * c[2];
        m[3] = a[2] * c[1] + a[3] * c[3];
        m[4] = a[4] * c[0] + a[5] * c[2] + c[4];
        m[5] = a[4] * c[1] + a[5] * c[3] + c[5];
    }
}

// Appends "q [/gname gs ]a b c d e f cm /name Do Q" for each matrix of po,
// inside the page's box when they are tiles.
static void draw_placed(const place_out* po, const char* name, const char* gname, buf* out)
{
    if (po->count < 1)
        return;
    // The clip lies in an outer q ... Q around all copies, so it ends with them. "W n" makes the
    // rectangle the clip without painting it.
    if (po->clipped) {
        buf_str(out, "q ");
        for (int k = 0; k < 4; ++k) {
            buf_num(out, po->clip[k]);
            buf_byte(out, ' ');
        }
        buf_str(out, "re W n\n");
    }
    for (int64_t k = 0; k < po->count; ++k) {
        const double* m = po->m + 6 * k;
        // Each copy has its own q and Q: cm multiplies onto the current matrix, so without them
        // every tile would be placed relative to the one before.
        buf_str(out, "q ");
        if (gname) {
            buf_byte(out, '/');
            buf_str(out, gname);
            buf_str(out, " gs ");
        }
        for (int q = 0; q < 6; ++q) {
            buf_num(out, m[q]);
            buf_byte(out, ' ');
        }
        buf_str(out, "cm /");
        buf_str(out, name);
        buf_str(out, " Do Q\n");
    }
    if (po->clipped)
        buf_str(out, "Q\n");
}

// For a text, the page's form must have been made first, as its box comes from form_w and form_h.
// A box without width or height draws nothing and is no failure.
int layers_draw(layer_stamp* s, const page_entry* pg, const char* tname, const char* iname,
                const char* gname, buf* out, job_result* r)
{
    char msg[512];
    if (s->has_text && s->form_w > 0 && s->form_h > 0) {
        place_stamp st{};
        st.w = s->form_w;
        st.h = s->form_h;
        st.space = space_box;
        if (place_compute(pg, &st, &s->place, &s->po, msg, sizeof msg) != 0) {
            job_fail(r, 0, "%s", msg);
            return -1;
        }
        draw_placed(&s->po, tname, gname, out);
    }
    if (s->has_image) {
        place_stamp st{};
        st.w = s->image.w;
        st.h = s->image.h;
        // An image is painted into the unit square whatever its pixel size, whereas a text form is
        // drawn in the units of its own box; space tells place_compute which of the two its
        // matrices start from.
        st.space = space_unit;
        if (place_compute(pg, &st, &s->place, &s->po, msg, sizeof msg) != 0) {
            job_fail(r, 0, "%s", msg);
            return -1;
        }
        // a photo's EXIF orientation: its stored pixels turned upright
        if (s->image.orientation > 1) {
            // Orientation 1 is already upright. The turn goes in front of the placement, so it
            // happens within the image's own square and leaves the place on the page to the
            // matrices.
            double o[6];
            image_orient(&s->image, o);
            apply_first(&s->po, o);
        }
        draw_placed(&s->po, iname, gname, out);
    }
    return 0;
}

double user_unit(doc* d, const pdf_val* pd)
{
    int ok;
    const double u = val_number(val_resolve(d, val_get(pd, "UserUnit") ? val_get(pd, "UserUnit")
                                                                        : nullptr),
                                &ok);
    // A missing, non-numeric, zero, negative or infinite value falls back to 1, the PDF default,
    // so callers can scale by the result.
    return ok && u > 0 && std::isfinite(u) ? u : 1;
}

// Sets s->po to the matrices that draw foreground page fgp's form on page
// pg by s's options (unit as draw_fg_placed's): the placement, after the
// inverse of the form's /Matrix, which the form applies itself.  0; 1 when
// the form's /Matrix cannot be inverted (nothing is drawn); -1 with r's
// failure set.
static int place_fg(layer_stamp* s, const page_entry* pg, const page_entry* fgp, double unit,
                    job_result* r)
{
    char msg[512];
    place_stamp st = stamp_of_page(fgp);
    st.unit = unit;
    if (place_compute(pg, &st, &s->place, &s->po, msg, sizeof msg) != 0) {
        job_fail(r, 0, "%s", msg);
        return -1;
    }
    double f[6];
    form_matrix(fgp, f);
    const double det = f[0] * f[3] - f[1] * f[2];
    // Also catches a determinant that is infinite or not a number, which would spoil every entry
    // of the inverse.
    if (det == 0 || !std::isfinite(det))
        return 1;
    // Example: a quarter turn f = [0 1 -1 0 100 0] has determinant 1 and the inverse [0 -1 1 0 0
    // 100]; f takes (0, 0) to (100, 0), and the inverse takes that back to (0, 0).
    const double inv[6] = {f[3] / det,
                           -f[1] / det,
                           -f[2] / det,
                           f[0] / det,
                           (f[2] * f[5] - f[3] * f[4]) / det,
                           (f[1] * f[4] - f[0] * f[5]) / det};
    apply_first(&s->po, inv);
    return 0;
}

int draw_fg_placed(layer_stamp* s, const page_entry* pg, const page_entry* fgp, double unit,
                   const char* name, const char* gname, buf* out, job_result* r)
{
    const int rc = place_fg(s, pg, fgp, unit, r);
    // A form whose /Matrix cannot be inverted counts as success with nothing appended.
    if (rc != 0)
        return rc < 0 ? -1 : 0;
    draw_placed(&s->po, name, gname, out);
    return 0;
}

void draw_fg_planned(const page_layer* y, const char* gname, buf* out)
{
    double m[6];
    // Copied because place_out wants a pointer it may write through, while y is const. The
    // temporary owns nothing, so it must not go to place_out_free, and its zeroed clipped flag
    // means no clip is drawn.
    for (int q = 0; q < 6; ++q)
        m[q] = y->m[q];
    place_out one{};
    one.m = m;
    one.count = 1;
    draw_placed(&one, y->name, gname, out);
}

// Returns 1 with m set, 0 with m untouched when there is no base copy or the form's /Matrix has no
// inverse, and -1 on failure. Where the page is drawn several times, po.base picks the copy that
// counts: base 2 reads numbers 12 to 17.
int fg_placed_matrix(layer_stamp* s, const page_entry* pg, const page_entry* fgp, double unit,
                     double m[6], job_result* r)
{
    const int rc = place_fg(s, pg, fgp, unit, r);
    if (rc != 0 || s->po.base < 0)
        return rc < 0 ? -1 : 0;
    for (int q = 0; q < 6; ++q)
        m[q] = s->po.m[6 * s->po.base + q];
    return 1;
}

// The obj_writer's counterpart of layers_finish_out; font_first must come from layers_begin on the
// same writer.
int layers_finish(layer_stamp* s, obj_writer* w, job_result* r)
{
    if (!s->has_text)
        return 0;
    text_objs objs{};
    if (font_objects(s, &objs, r) != 0)
        return -1;
    put_objs(w, &objs, s->font_first);
    text_objs_free(&objs);
    return 0;
}

// Measures through a throwaway stamp opened like a real one, so a faulty placement option fails
// here as well. The text is expanded as page 1 of 1, and w and h come from text_measure alone.
int measure_text(const job_desc* jd, double* w, double* h, char* msg, int64_t cap)
{
    layer_stamp s{};
    job_result r{};
    job_desc only = *jd;
    // Only the copy of the job loses its image; otherwise a job with both a text and an image
    // would be refused by layers_open.
    only.image = nullptr;
    int rc = layers_open(&s, &only, 1.0f, 0, "", 1, &r);
    if (rc == 0 && !s.has_text) {
        job_fail(&r, 0, "no text to measure");
        rc = -1;
    }
    text_error e{};
    if (rc == 0) {
        text_vars v{};
        v.page = 1;
        v.pages = 1;
        v.first_number = s.first_number;
        v.date = s.date;
        rc = text_expand(s.tmpl, &v, &s.text, &e);
        buf_byte(&s.text, 0);
        if (rc == 0)
            rc = text_measure(&s.fonts, &s.style, reinterpret_cast<const char*>(s.text.data), w,
                              h, &e);
        if (rc != 0)
            job_fail(&r, 0, "%s", e.msg);
    }
    // The message must be copied out before r is released below. It is cut to cap bytes, and msg
    // is left alone on success.
    if (rc != 0 && cap > 0)
        std::snprintf(msg, static_cast<size_t>(cap), "%s", r.message);
    layers_free(&s);
    job_result_free(&r);
    return rc == 0 ? 0 : -1;
}

// Works on a stamp whose opening failed too, as measure_text relies on. The file name and image
// path are borrowed from the caller and stay; tmpl is released with free because it was taken from
// a buffer.
void layers_free(layer_stamp* s)
{
    text_fonts_free(&s->fonts);
    image_free(&s->image);
    buf_free(&s->text);
    place_out_free(&s->po);
    std::free(const_cast<char*>(s->tmpl));
    *s = layer_stamp{};
}

}  // namespace vellix
