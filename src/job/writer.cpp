// The output file, written as it is produced: the objects gather in a
// buffer that goes to the file whenever it holds a megabyte, so that a job
// holds the two inputs and what one page needs, not the whole output.  The
// file is a temporary one beside the output, renamed over it once complete
// (support/outfile.h): a job that fails leaves an existing output as it was.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "job/ahead.h"
#include "job/job.h"
#include "job/kept_annots.h"
#include "job/kept_info.h"
#include "job/kept_links.h"
#include "job/kept_outline.h"
#include "job/layers.h"
#include "support/outfile.h"

namespace vellix {

using form_owner = owner<form_work, form_work_free>;
using deflater_owner = owner<deflater, deflater_free>;
using pack_owner = owner<obj_pack, obj_pack_free>;

static void obj_out_free(obj_out* o)
{
    buf_free(&o->b);
    *o = obj_out{};
}
using out_owner = owner<obj_out, obj_out_free>;

// Bytes gathered before they go to the file.
constexpr uint64_t drain_at = 1 << 20;

// Cross-reference entries formatted at a time.
constexpr int64_t xref_batch = 1 << 16;

// Outline items written between two drains.
constexpr int64_t outline_batch = 1 << 12;

// Sends the gathered bytes to the file once there are drain_at of them (all
// of them when `all`): 0, or -1 when the write failed.  An output that goes
// to memory (f null) stays gathered.
static int drain(obj_out* o, out_file* f, bool all)
{
    // an encrypted output's objects are encrypted as they are gathered, so
    // that each is read back once
    if (o->seal && !o->open && !o->b.failed)
        obj_seal_pending(o->seal, o);
    // an object that gathers for an object stream must stay in the buffer
    if (!f || o->b.failed || o->b.len == 0 || o->open || (!all && o->b.len < drain_at))
        return 0;
    if (out_write(f, o->b.data, static_cast<int64_t>(o->b.len)) != 0)
        return -1;
    o->base += static_cast<int64_t>(o->b.len);
    o->b.len = 0;
    o->b.data[0] = 0;
    if (o->seal)
        o->seal->sealed_to = 0;
    return 0;
}

// Before the cross-reference data, which is never encrypted: the objects
// gathered are encrypted, then the /Encrypt dictionary is written as it is
// (outside object streams), and encryption ends.
static void end_seal(const job_plan* pl, obj_out* o)
{
    if (!o->seal)
        return;
    obj_seal_pending(o->seal, o);
    o->seal = nullptr;
    put_obj_head(o, pl->encrypt_num);
    buf_bytes(&o->b, pl->encrypt_text->data, pl->encrypt_text->len);
    buf_str(&o->b, "\nendobj\n");
}

// The output page i: its background and foreground pages, either may be null.
static void pages_of(const job_plan* pl, int64_t i, const page_entry** bgp,
                     const page_entry** fgp)
{
    const int64_t b = pl->pages->bg_page[i], f = pl->pages->fg_page[i];
    *bgp = b >= 0 ? &pl->bg->pages.items[b] : nullptr;
    *fgp = f >= 0 ? &pl->fg->pages.items[f] : nullptr;
}

// The page objects; 0, or -1 when a write failed.
static int write_page_objects(const job_plan* pl, obj_out* o, out_file* file)
{
    buf* out = &o->b;
    const int64_t t = pl->t;
    layer_stamp* ls = pl->layers;
    const bool placed = ls && ls->placed;
    // a placed foreground is drawn through the stamps' opacity and blend mode
    const bool translucent =
        pl->opacity < opaque_from || (placed && ls->place.blend != blend_normal);
    const bool layer_gs = ls && (ls->has_text || ls->has_image) && layers_need_gs(ls);
    char op[32];
    fmt_f(op, sizeof op, pl->opacity);
    int64_t next_link = pl->nums.link_first;
    const bool links = pl->bg_links || pl->fg_links;
    for (int64_t i = 0; i < t; ++i) {
        const page_entry *bgp, *fgp;
        pages_of(pl, i, &bgp, &fgp);
        const page_layout* lay = &pl->layouts[i];
        put_obj_begin(o, pl->nums.first_page + i);
        buf_str(out, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ");
        buf_num(out, lay->w);
        buf_byte(out, ' ');
        buf_num(out, lay->h);
        buf_str(out, "] /Contents ");
        buf_int(out, pl->nums.first_content + i);
        buf_str(out, " 0 R\n   /Resources <<\n     /XObject <<");
        if (bgp) {
            buf_str(out, " /Bg ");
            buf_int(out, pl->nums.bg_form_first + pl->pages->bg_form[pl->pages->bg_page[i]]);
            buf_str(out, " 0 R");
        }
        if (fgp) {
            buf_str(out, " /Fg ");
            buf_int(out, pl->nums.fg_form_first + pl->pages->fg_form[pl->pages->fg_page[i]]);
            buf_str(out, " 0 R");
        }
        if (ls && ls->has_text) {
            buf_str(out, " /Tx ");
            buf_int(out, layers_form_num(ls, i));
            buf_str(out, " 0 R");
        }
        if (ls && ls->has_image) {
            buf_str(out, " /Im ");
            buf_int(out, ls->image.first_num);
            buf_str(out, " 0 R");
        }
        buf_str(out, " >>\n");
        if ((fgp && translucent) || layer_gs) {
            buf_str(out, "     /ExtGState <<");
            if (fgp && translucent && placed) {
                buf_str(out, " /GSovl ");
                layers_gs_dict(ls, out);
            } else if (fgp && translucent) {
                buf_str(out, " /GSovl << /Type /ExtGState /ca ");
                buf_str(out, op);
                buf_str(out, " /CA ");
                buf_str(out, op);
                buf_str(out, " >>");
            }
            if (layer_gs) {
                buf_str(out, " /GSly ");
                layers_gs_dict(ls, out);
            }
            buf_str(out, " >>\n");
        }
        buf_str(out, "   >>\n");
        if (links)
            links_put_entry(pl, i, next_link, out);
        buf_str(out, ">>\n");
        put_obj_end(o);
        if (links)
            links_put(pl, i, &next_link, o);
        if (drain(o, file, false) != 0)
            return -1;
    }
    return 0;
}

// Appends the drawing of output page i's layers lay (its foreground page fgp)
// when the job has stamp layers or placement options: the stamps and a
// placed foreground by s's options on the upright output page, the rest as
// draw_layers does.  0, or -1 with r's failure set.
static int draw_stamped(const job_plan* pl, int64_t i, const page_layout* lay,
                        const page_entry* fgp, buf* out, job_result* r)
{
    layer_stamp* ls = pl->layers;
    // the output page as the placement reads it: its box from 0 0, upright
    page_entry upright{};
    upright.box_w = lay->w;
    upright.box_h = lay->h;
    const bool translucent =
        pl->opacity < opaque_from || (ls->placed && ls->place.blend != blend_normal);
    for (int32_t k = 0; k < lay->count; ++k) {
        const page_layer* y = &lay->layers[k];
        if (y->kind == layer_stamps) {
            if (layers_draw(ls, &upright, "Tx", "Im", layers_need_gs(ls) ? "GSly" : nullptr,
                            out, r) != 0)
                return -1;
        } else if (y->kind == layer_fg_page && ls->placed && !ls->place.tile) {
            // drawn once, where the plan stage placed it
            draw_fg_planned(y, translucent ? "GSovl" : nullptr, out);
        } else if (y->kind == layer_fg_page && ls->placed) {
            if (draw_fg_placed(ls, &upright, fgp, pl->fg_unit ? pl->fg_unit[i] : 1, "Fg",
                               translucent ? "GSovl" : nullptr, out, r) != 0)
                return -1;
        } else {
            draw_layer(out, y);
        }
    }
    return 0;
}

// The pages' content streams, and the text forms of a text stamp: 0, -1
// when a write failed, or -2 with r's failure set.
static int write_contents(const job_plan* pl, obj_out* o, out_file* file, job_result* r)
{
    buf_owner text, packed;
    deflater_owner z;
    for (int64_t i = 0; i < pl->t; ++i) {
        const page_entry *bgp, *fgp;
        pages_of(pl, i, &bgp, &fgp);
        text.b.len = 0;
        const page_layout* lay = &pl->layouts[i];
        if (!pl->layers) {
            draw_layers(&text.b, lay);
        } else {
            if (layers_form_out(pl->layers, o, i, r) != 0 ||
                draw_stamped(pl, i, lay, fgp, &text.b, r) != 0)
                return -2;
        }
        if (text.b.failed) {
            o->b.failed = 1;  // the page's lines are lost: the file must not be written
            return 0;
        }
        stream_parts sp{};
        sp.head = reinterpret_cast<const uint8_t*>("<< /Length ");
        sp.head_len = 11;
        sp.before_stream = '\n';
        if (pl->compress) {
            packed.b.len = 0;
            if (deflater_append(&z.v, text.b.data, static_cast<int64_t>(text.b.len),
                                compress_level, &packed.b) != dec_ok) {
                o->b.failed = 1;
                return 0;
            }
            sp.length = static_cast<int64_t>(packed.b.len);
            sp.tail = reinterpret_cast<const uint8_t*>(" /Filter /FlateDecode >>");
            sp.tail_len = 24;
            sp.data = packed.b.data;
            sp.data_len = static_cast<int64_t>(packed.b.len);
            sp.eol_before_end = 1;
        } else {
            sp.length = static_cast<int64_t>(text.b.len);
            sp.tail = reinterpret_cast<const uint8_t*>(" >>");
            sp.tail_len = 3;
            sp.data = text.b.data;
            sp.data_len = static_cast<int64_t>(text.b.len);
            sp.eol_before_end = 0;  // the text's own last line feed ends the data
        }
        put_stream_obj(o, pl->nums.first_content + i, &sp);
        if (drain(o, file, false) != 0)
            return -1;
    }
    return 0;
}

// Why writing stopped (wf_layer: the stamp layers set the failure).
enum write_failure { wf_none, wf_memory, wf_write, wf_form, wf_strict, wf_layer };

// Appends the form of page i of d as object num, drawing the appearances
// draws[0, ndraws) after its content, and sends what is gathered on to the
// file.
static write_failure write_form(const doc* d, int64_t i, const renumber_map* m, int64_t num,
                                const annot_draw* draws, int64_t ndraws, form_work* w,
                                obj_out* o, out_file* file)
{
    const page_entry* pg = &d->pages.items[i];
    // the page tree lists only pages whose objects exist; a missing one
    // would give an empty form
    if (build_form_xobject(d, doc_find(d, pg->num), pg, m, w, o, num, draws, ndraws) != 0 ||
        o->b.failed)
        return wf_form;
    return drain(o, file, false) == 0 ? wf_none : wf_write;
}

// The same with the content a worker made.
static write_failure write_made_form(const doc* d, int64_t i, const renumber_map* m, int64_t num,
                                     const ahead_form* made, const annot_draw* draws,
                                     int64_t ndraws, form_work* w, obj_out* o, out_file* file)
{
    for (int64_t k = 0; k < made->nfailed; ++k)
        if (renumber_add(&w->failed, made->failed[k]) != 0)
            return wf_form;
    const page_entry* pg = &d->pages.items[i];
    if (put_form_xobject(d, doc_find(d, pg->num), pg, m, made->c, draws, ndraws, w, o, num) != 0 ||
        o->b.failed)
        return wf_form;
    return drain(o, file, false) == 0 ? wf_none : wf_write;
}

// " /Root 1 0 R", and the document information when there is one: the
// trailer's entries, in the table's trailer or the cross-reference stream.
static void put_root_info(const job_plan* pl, buf* out)
{
    buf_str(out, " /Root 1 0 R");
    info_put_trailer(pl->nums.info, out);
    if (pl->crypt) {
        // the first /ID is the one the file key was made with (empty when the
        // background had none)
        buf_str(out, " /Encrypt ");
        buf_int(out, pl->encrypt_num);
        pdf_val id{};
        id.kind = val_string;
        id.hex = 1;
        id.bytes = pl->crypt->p.id0;
        id.len = pl->crypt->p.id0_len;
        buf_str(out, " 0 R /ID [");
        val_write(out, &id);
        buf_byte(out, ' ');
        val_write(out, &id);
        buf_byte(out, ']');
    }
}

// The cross-reference table and the trailer; 0, or -1 when a write failed.
static int write_xref_trailer(const job_plan* pl, obj_out* o, out_file* file)
{
    buf* out = &o->b;
    end_seal(pl, o);
    const int64_t* offsets = o->offsets;
    const int64_t xref_pos = o->base + static_cast<int64_t>(out->len);
    buf_str(out, "xref\n0 ");
    buf_int(out, pl->nums.xref_size);
    buf_str(out, "\n0000000000 65535 f \n");
    for (int64_t from = 1; from < pl->nums.xref_size && !out->failed; from += xref_batch) {
        const int64_t to = from + xref_batch < pl->nums.xref_size ? from + xref_batch
                                                                 : pl->nums.xref_size;
        if (buf_reserve(out, static_cast<uint64_t>(to - from) * 20) != 0)
            break;
        char* p = reinterpret_cast<char*>(out->data + out->len);
        for (int64_t n = from; n < to; ++n) {
            int64_t off = offsets[n];
            if (off >= 0) {
                // "%010ld 00000 n \n"
                char* q = p + 10;
                for (int k = 0; k < 10; ++k) {
                    *--q = static_cast<char>('0' + off % 10);
                    off /= 10;
                }
                std::memcpy(p + 10, " 00000 n \n", 10);
            } else {
                std::memcpy(p, "0000000000 00000 f \n", 20);
            }
            p += 20;
        }
        out->len += static_cast<uint64_t>(to - from) * 20;
        out->data[out->len] = 0;
        if (drain(o, file, false) != 0)
            return -1;
    }
    buf_str(out, "trailer\n<< /Size ");
    buf_int(out, pl->nums.xref_size);
    put_root_info(pl, out);
    buf_str(out, " >>\nstartxref\n");
    buf_int(out, xref_pos);
    buf_str(out, "\n%%EOF\n");
    return 0;
}

// With object streams: the last of them, then the cross-reference stream
// and the end of the file; 0, or -1 when a write failed.
static int write_xref_stream(const job_plan* pl, obj_out* o, out_file* file)
{
    obj_pack* p = o->pack;
    pack_flush(o);
    end_seal(pl, o);
    if (drain(o, file, false) != 0)
        return -1;
    if (o->b.failed)
        return 0;  // the caller sees it
    const int64_t self = p->first_num + p->streams;  // this stream's number
    const int64_t size = self + 1;
    const int64_t xref_pos = o->base + static_cast<int64_t>(o->b.len);
    // the widest field: the largest offset or stream number
    int w = 1;
    while (w < 8 && (xref_pos >> (8 * w)) != 0)
        ++w;
    // rows of 1 + w + 2 bytes: type, offset or stream, generation or index
    buf_owner rows, packed;
    const uint64_t row = static_cast<uint64_t>(w) + 3;
    if (buf_reserve(&rows.b, row * static_cast<uint64_t>(size)) != 0) {
        o->b.failed = 1;
        return 0;
    }
    uint8_t* q = rows.b.data;
    for (int64_t n = 0; n < size; ++n) {
        int type;
        int64_t f2, f3;
        if (n == 0) {
            type = 0, f2 = 0, f3 = 65535;
        } else if (n == self) {
            type = 1, f2 = xref_pos, f3 = 0;
        } else if (n >= p->first_num) {
            type = 1, f2 = p->stream_offsets[n - p->first_num], f3 = 0;
        } else if (p->where[n] >= 0) {
            type = 2, f2 = p->first_num + p->where[n] / 65536, f3 = p->where[n] % 65536;
        } else if (o->offsets[n] >= 0) {
            type = 1, f2 = o->offsets[n], f3 = 0;
        } else {
            type = 0, f2 = 0, f3 = 0;
        }
        *q++ = static_cast<uint8_t>(type);
        for (int k = w - 1; k >= 0; --k)
            *q++ = static_cast<uint8_t>(f2 >> (8 * k));
        *q++ = static_cast<uint8_t>(f3 >> 8);
        *q++ = static_cast<uint8_t>(f3);
    }
    rows.b.len = row * static_cast<uint64_t>(size);
    if (deflater_append(&p->z, rows.b.data, static_cast<int64_t>(rows.b.len), compress_level,
                        &packed.b) != dec_ok) {
        o->b.failed = 1;
        return 0;
    }
    buf* out = &o->b;
    put_obj_head(o, self);
    buf_str(out, "<< /Type /XRef /Size ");
    buf_int(out, size);
    buf_str(out, " /W [1 ");
    buf_int(out, w);
    buf_str(out, " 2]");
    put_root_info(pl, out);
    buf_str(out, " /Filter /FlateDecode /Length ");
    buf_int(out, static_cast<int64_t>(packed.b.len));
    buf_str(out, " >>\nstream\n");
    buf_bytes(out, packed.b.data, packed.b.len);
    buf_str(out, "\nendstream\nendobj\nstartxref\n");
    buf_int(out, xref_pos);
    buf_str(out, "\n%%EOF\n");
    return 0;
}

// Where writing stopped, for its message.
struct write_stop {
    int32_t input;                // the input whose form failed: 0 the background, 1 the
                                  // foreground
    int64_t page;                 // its page (0-based)
    int64_t stream;               // wf_strict: the first content stream that did not decode
};

// Writes everything after the header into o and on to the file.  When a
// form fails, or a strict job meets a content stream that does not decode,
// *stop tells whose.
static write_failure write_body(const job_plan* pl, obj_out* o, out_file* file, write_stop* stop,
                                job_result* r)
{
    buf* out = &o->b;
    const int64_t t = pl->t;
    put_obj_begin(o, 1);
    buf_str(out, "<< /Type /Catalog /Pages 2 0 R");
    if (pl->outline)
        outline_put_catalog(pl->outline, out);
    info_put_catalog(pl->info, pl->bg_map, out);
    if (pl->optional_content)
        buf_bytes(out, pl->optional_content->data, pl->optional_content->len);
    buf_str(out, " >>\n");
    put_obj_end(o);
    put_obj_begin(o, 2);
    buf_str(out, "<< /Type /Pages /Kids [");
    for (int64_t i = 0; i < t; ++i) {
        buf_int(out, pl->nums.first_page + i);
        buf_str(out, " 0 R ");
        // (an encrypted output encrypts whole objects: this one stays gathered)
        if (!o->seal && drain(o, file, false) != 0)
            return wf_write;
    }
    buf_str(out, "] /Count ");
    buf_int(out, t);
    buf_str(out, " >>\n");
    put_obj_end(o);
    if (write_page_objects(pl, o, file) != 0)
        return wf_write;
    const int crc = write_contents(pl, o, file, r);
    if (crc == -2)
        return wf_layer;
    if (crc != 0)
        return wf_write;
    if (out->failed)
        return wf_memory;
    // the stamp's image, and its fonts, whose subsets cover every page's text
    if (pl->layers) {
        layers_put_image(pl->layers, o);
        if (layers_finish_out(pl->layers, o, r) != 0)
            return wf_layer;
        if (drain(o, file, false) != 0)
            return wf_write;
    }

    // the forms of one document share the work (and its cache), released
    // when that document is done; then its content streams that did not
    // decode are known
    for (int32_t input = 0; input < 2; ++input) {
        const doc* d = input == 0 ? pl->bg : pl->fg;
        const int64_t* used = input == 0 ? pl->pages->bg_used : pl->pages->fg_used;
        const int64_t nused = input == 0 ? pl->pages->nbg_used : pl->pages->nfg_used;
        const int64_t first = input == 0 ? pl->nums.bg_form_first : pl->nums.fg_form_first;
        const annot_plan* ap = input == 0 ? pl->bg_annots : pl->fg_annots;
        form_owner work;
        work.v.memo = input == 0 ? pl->bg_memo : pl->fg_memo;
        work.v.compress = pl->compress;
        const renumber_map* m = input == 0 ? pl->bg_map : pl->fg_map;
        ahead_owner ahead;
        if (pl->form_workers[input] > 0)
            ahead.a = ahead_start(d, used, nused, pl->compress, ap, pl->form_workers[input]);
        for (int64_t k = 0; k < nused; ++k) {
            stop->input = input;
            stop->page = used[k];
            const page_annots* pa = ap ? &ap->pages[k] : nullptr;
            const annot_draw* draws = pa ? ap->draws + pa->first_draw : nullptr;
            const int64_t ndraws = pa ? pa->ndraws : 0;
            const ahead_form* made = ahead.a ? ahead_next(ahead.a) : nullptr;
            write_failure wf;
            if (made && made->rc == 0)
                wf = write_made_form(d, used[k], m, first + k, made, draws, ndraws, &work.v, o,
                                     file);
            else
                wf = write_form(d, used[k], m, first + k, draws, ndraws, &work.v, o, file);
            if (wf != wf_none)
                return wf;
            if (pl->strict && work.v.failed.old_nums.count > 0)
                break;
        }
        const int64_t bad = work.v.failed.old_nums.count;
        if (bad > 0) {
            job_warn(r, input,
                     "%ld content stream%s could not be decoded: the pages that use %s lack %s "
                     "content",
                     static_cast<long>(bad), bad == 1 ? "" : "s", bad == 1 ? "it" : "them",
                     bad == 1 ? "its" : "their");
            if (pl->strict) {
                // the form whose content failed is the one just made
                stop->stream = work.v.failed.old_nums.items[0];
                return wf_strict;
            }
        }
    }

    buf_owner scratch;
    for (const renumber_map* m : {pl->bg_map, pl->fg_map}) {
        const doc* d = m == pl->bg_map ? pl->bg : pl->fg;
        const annot_plan* ap = m == pl->bg_map ? pl->bg_annots : pl->fg_annots;
        for (int64_t k = 0; k < m->old_nums.count; ++k) {
            const int64_t old = m->old_nums.items[k];
            // an appearance that names no /Subtype is a form all the same
            const char* add = annots_copy_keys(ap, old);
            emit_resource_obj(d, old, renumber_at(m, k), m, o, &scratch.b, add);
            if (drain(o, file, false) != 0)
                return wf_write;
        }
    }
    for (int64_t k = 0; pl->outline && k < pl->outline->count; k += outline_batch) {
        outline_put(pl->outline, pl, k, k + outline_batch, o);
        if (drain(o, file, false) != 0)
            return wf_write;
    }
    if (pl->nums.info > 0)
        info_put(pl->info, pl->bg_map, pl->nums.info, o);
    if ((o->pack ? write_xref_stream(pl, o, file) : write_xref_trailer(pl, o, file)) != 0)
        return wf_write;
    if (out->failed)
        return wf_memory;
    return drain(o, file, true) == 0 ? wf_none : wf_write;
}

int form_stream_result(const doc* d, int64_t num)
{
    const obj_entry* e = doc_find(d, num);
    if (!e || !e->is_stream || e->dict_start < 0 || e->data_start < 0)
        return dec_damaged;
    buf_owner scratch;
    return decode_stream(d, d->data + e->dict_start, e->stream_kw - e->dict_start,
                         d->data + e->data_start, e->data_end - e->data_start, &scratch.b,
                         max_decoded);
}

job_step write_output(const job_plan* pl, out_file* file, const char* name, buf* bytes,
                      job_result* r)
{
    heap_ptr<int64_t> offsets_owner(heap_array<int64_t>(static_cast<uint64_t>(pl->nums.xref_size)));
    int64_t* offsets = offsets_owner.get();
    if (!offsets) {
        job_fail_memory(r, "starting the output's cross-reference table");
        return job_step::failed;
    }
    for (int64_t n = 0; n < pl->nums.xref_size; ++n)
        offsets[n] = -1;

    out_owner gathered;
    obj_out& o = gathered.v;
    o.offsets = offsets;
    // compressed output gathers the objects that are not streams into
    // object streams (PDF 1.5), with a cross-reference stream
    pack_owner pack;
    heap_ptr<int64_t> where_owner;
    if (pl->compress) {
        where_owner.reset(heap_array<int64_t>(static_cast<uint64_t>(pl->nums.xref_size)));
        if (!where_owner) {
            job_fail_memory(r, "starting the output's object streams");
            return job_step::failed;
        }
        for (int64_t n = 0; n < pl->nums.xref_size; ++n)
            where_owner.get()[n] = -1;
        pack.v.first_num = pl->nums.xref_size;
        pack.v.where = where_owner.get();
        o.pack = &pack.v;
    }
    buf_str(&o.b, pl->compress ? "%PDF-1.5\n" : "%PDF-1.4\n");
    static const uint8_t binary_mark[6] = {0x25, 0xE2, 0xE3, 0xCF, 0xD3, 0x0A};
    buf_bytes(&o.b, binary_mark, sizeof binary_mark);
    if (o.b.failed) {
        job_fail_memory(r, "starting the output");
        return job_step::failed;
    }

    // an encrypted background's protection is kept: its objects are
    // encrypted from here on, after the header
    owner<obj_seal, obj_seal_free> seal;
    if (pl->crypt) {
        seal.v.crypt = pl->crypt;
        seal.v.cap = pl->nums.xref_size;
        seal.v.sealed_to = o.b.len;
        o.seal = &seal.v;
    }
    write_stop stop{};
    switch (write_body(pl, &o, file, &stop, r)) {
    case wf_none:
        break;
    case wf_strict:
        job_fail_undecodable(r, pl->names, stop.input, stop.stream, stop.page,
                             form_stream_result(stop.input == 0 ? pl->bg : pl->fg, stop.stream));
        return job_step::failed;
    case wf_layer:
        return job_step::failed;
    case wf_memory:
        job_fail_memory(r, "writing the output");
        return job_step::failed;
    case wf_write:
        job_fail_output(r, file, name);
        return job_step::failed;
    case wf_form:
        // making a form fails only for want of memory
        job_fail_as(r, fault_memory, 0, "out of memory while making the form of %s page %ld",
                    stop.input == 0 ? "background" : "foreground",
                    static_cast<long>(stop.page + 1));
        if (stop.input == 0)
            job_c_message(r, "failed to build form XObject for background page %ld",
                          static_cast<long>(stop.page + 1));
        else if (pl->stamp)
            job_c_message(r, "failed to build stamp form XObject");
        else
            job_c_message(r, "failed to build form XObject for foreground page %ld",
                          static_cast<long>(stop.page + 1));
        return job_step::failed;
    }
    if (!file) {
        buf_free(bytes);
        *bytes = o.b;
        o.b = buf{};
    }
    return job_step::ok;
}

}  // namespace vellix
