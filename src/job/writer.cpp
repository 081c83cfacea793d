// The output file: laid out whole in one buffer, then written with one write.
#include <cstdio>
#include <cstring>

#include "job/job.h"

namespace vellix {

struct form_owner {
    form_work w{};
    form_owner() = default;
    form_owner(const form_owner&) = delete;
    form_owner& operator=(const form_owner&) = delete;
    ~form_owner() { form_work_free(&w); }
};

static void put_num(buf* out, double v)
{
    char f[64];
    fmt_f(f, sizeof f, v);
    buf_str(out, f);
}

// The output page i: its background and foreground pages, either may be null.
static void pages_of(const job_plan* pl, int64_t i, const page_entry** bgp,
                     const page_entry** fgp)
{
    *bgp = i < pl->b ? &pl->bg->pages.items[i] : nullptr;
    if (pl->stamp)
        *fgp = &pl->fg->pages.items[0];
    else
        *fgp = i < pl->f ? &pl->fg->pages.items[i] : nullptr;
}

static void output_size(const job_plan* pl, int64_t i, double* w, double* h)
{
    const page_entry *bgp, *fgp;
    pages_of(pl, i, &bgp, &fgp);
    page_size(bgp ? bgp : fgp, w, h);
}

static void write_page_objects(const job_plan* pl, buf* out, int64_t* offsets)
{
    const int64_t t = pl->t;
    const bool translucent = pl->opacity < opaque_from;
    char op[32];
    fmt_f(op, sizeof op, pl->opacity);
    for (int64_t i = 0; i < t; ++i) {
        const page_entry *bgp, *fgp;
        pages_of(pl, i, &bgp, &fgp);
        double w, h;
        page_size(bgp ? bgp : fgp, &w, &h);
        put_obj_head(out, offsets, pl->nums.first_page + i);
        buf_str(out, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ");
        put_num(out, w);
        buf_byte(out, ' ');
        put_num(out, h);
        buf_str(out, "] /Contents ");
        buf_int(out, pl->nums.first_content + i);
        buf_str(out, " 0 R\n   /Resources <<\n     /XObject <<");
        if (bgp) {
            buf_str(out, " /Bg ");
            buf_int(out, pl->nums.bg_form_first + i);
            buf_str(out, " 0 R");
        }
        if (fgp) {
            buf_str(out, " /Fg ");
            buf_int(out, pl->nums.fg_form_first + (pl->stamp ? 0 : i));
            buf_str(out, " 0 R >>\n");
            if (translucent) {
                buf_str(out, "     /ExtGState << /GSovl << /Type /ExtGState /ca ");
                buf_str(out, op);
                buf_str(out, " /CA ");
                buf_str(out, op);
                buf_str(out, " >> >>\n");
            }
        } else {
            buf_str(out, " >>\n");
        }
        buf_str(out, "   >>\n>>\nendobj\n");
    }
}

static void write_contents(const job_plan* pl, buf* out, int64_t* offsets)
{
    buf_owner text;
    for (int64_t i = 0; i < pl->t; ++i) {
        const page_entry *bgp, *fgp;
        pages_of(pl, i, &bgp, &fgp);
        double w, h;
        output_size(pl, i, &w, &h);
        text.b.len = 0;
        compose_page(&text.b, bgp, fgp, w, h, pl->mode, pl->opacity);
        if (text.b.failed) {
            out->failed = 1;  // the page's lines are lost: the file must not be written
            return;
        }
        stream_parts sp{};
        sp.head = reinterpret_cast<const uint8_t*>("<< /Length ");
        sp.head_len = 11;
        sp.length = static_cast<int64_t>(text.b.len);
        sp.tail = reinterpret_cast<const uint8_t*>(" >>");
        sp.tail_len = 3;
        sp.before_stream = '\n';
        sp.data = text.b.data;
        sp.data_len = static_cast<int64_t>(text.b.len);
        sp.eol_before_end = 0;  // the text's own last line feed ends the data
        put_stream_obj(out, offsets, pl->nums.first_content + i, &sp);
    }
}

// Appends the form of page i of d as object num; 0, or -1 when memory ran short.
static int write_form(const doc* d, int64_t i, const renumber_map* m, int64_t num, form_work* w,
                      buf* out, int64_t* offsets)
{
    const page_entry* pg = &d->pages.items[i];
    // the page tree lists only pages whose objects exist; a missing one
    // would give an empty form
    if (build_form_xobject(d, doc_find(d, pg->num), pg, m, w, out, offsets, num) != 0)
        return -1;
    return out->failed ? -1 : 0;
}

static void write_xref_trailer(const job_plan* pl, buf* out, const int64_t* offsets)
{
    uint64_t xref_pos = out->len;
    buf_str(out, "xref\n0 ");
    buf_int(out, pl->nums.xref_size);
    buf_str(out, "\n0000000000 65535 f \n");
    if (!out->failed && buf_reserve(out, static_cast<uint64_t>(pl->nums.xref_size) * 20) == 0) {
        char* p = reinterpret_cast<char*>(out->data + out->len);
        for (int64_t n = 1; n < pl->nums.xref_size; ++n) {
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
        out->len += static_cast<uint64_t>(pl->nums.xref_size - 1) * 20;
        out->data[out->len] = 0;
    }
    buf_str(out, "trailer\n<< /Size ");
    buf_int(out, pl->nums.xref_size);
    buf_str(out, " /Root 1 0 R >>\nstartxref\n");
    buf_int(out, static_cast<int64_t>(xref_pos));
    buf_str(out, "\n%%EOF\n");
}

int write_output(const job_plan* pl, const char* path)
{
    const int64_t t = pl->t;
    heap_ptr<int64_t> offsets_owner(heap_array<int64_t>(static_cast<uint64_t>(pl->nums.xref_size)));
    int64_t* offsets = offsets_owner.get();
    if (!offsets) {
        set_error("out of memory");
        return 0;
    }
    for (int64_t n = 0; n < pl->nums.xref_size; ++n)
        offsets[n] = -1;

    buf_owner out_owner;
    buf* out = &out_owner.b;
    // the inputs' size is a fair first guess at the output's
    uint64_t guess = static_cast<uint64_t>(pl->bg->len + pl->fg->len) +
                     static_cast<uint64_t>(t) * 512 + 4096;
    if (buf_reserve(out, guess) != 0 && buf_reserve(out, 1 << 20) != 0) {
        set_error("out of memory");
        return 0;
    }
    buf_str(out, "%PDF-1.4\n");
    static const uint8_t binary_mark[6] = {0x25, 0xE2, 0xE3, 0xCF, 0xD3, 0x0A};
    buf_bytes(out, binary_mark, sizeof binary_mark);
    put_obj_head(out, offsets, 1);
    buf_str(out, "<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
    put_obj_head(out, offsets, 2);
    buf_str(out, "<< /Type /Pages /Kids [");
    for (int64_t i = 0; i < t; ++i) {
        buf_int(out, pl->nums.first_page + i);
        buf_str(out, " 0 R ");
    }
    buf_str(out, "] /Count ");
    buf_int(out, t);
    buf_str(out, " >>\nendobj\n");
    write_page_objects(pl, out, offsets);
    write_contents(pl, out, offsets);
    if (out->failed) {
        set_error("out of memory");
        return 0;
    }

    // the forms of one document share the work (and its cache), released
    // when that document is done
    form_owner work;
    for (int64_t i = 0; i < pl->b; ++i) {
        if (write_form(pl->bg, i, pl->bg_map, pl->nums.bg_form_first + i, &work.w, out,
                       offsets) != 0) {
            set_error("failed to build form XObject for background page %ld",
                      static_cast<long>(i + 1));
            return 0;
        }
    }
    form_work_free(&work.w);
    if (pl->stamp) {
        if (write_form(pl->fg, 0, pl->fg_map, pl->nums.fg_form_first, &work.w, out, offsets) != 0) {
            set_error("failed to build stamp form XObject");
            return 0;
        }
    } else {
        for (int64_t i = 0; i < pl->f; ++i) {
            if (write_form(pl->fg, i, pl->fg_map, pl->nums.fg_form_first + i, &work.w, out,
                           offsets) != 0) {
                set_error("failed to build form XObject for foreground page %ld",
                          static_cast<long>(i + 1));
                return 0;
            }
        }
    }
    form_work_free(&work.w);

    buf_owner scratch;
    for (const renumber_map* m : {pl->bg_map, pl->fg_map}) {
        const doc* d = m == pl->bg_map ? pl->bg : pl->fg;
        for (int64_t k = 0; k < m->old_nums.count; ++k)
            emit_resource_obj(d, m->old_nums.items[k], m->first_new + k, m, out, offsets,
                              &scratch.b);
    }
    write_xref_trailer(pl, out, offsets);
    if (out->failed) {
        set_error("out of memory");
        return 0;
    }

    std::FILE* f = std::fopen(path, "wb");
    if (!f) {
        set_error("cannot open %s for writing", path);
        return 0;
    }
    size_t n = std::fwrite(out->data, 1, static_cast<size_t>(out->len), f);
    int closed = std::fclose(f);
    if (n != out->len || closed != 0) {
        set_error("write error on %s", path);
        return 0;
    }
    return 1;
}

}  // namespace vellix
