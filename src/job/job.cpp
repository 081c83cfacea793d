// The overlay job: loads both documents, plans the output and has it written.
#include "job/job.h"
#include "reader/attrs.h"

namespace vellix {

// Fixes each page's effective rotation: its own /Rotate, else the inherited one.
static void set_rotations(doc* d)
{
    for (int32_t i = 0; i < d->pages.count; ++i) {
        page_entry* p = &d->pages.items[i];
        const obj_entry* e = doc_find(d, p->num);
        int64_t own = e ? obj_rotate_own(d, e) : -1;
        if (own >= 0) {
            p->rotate = own % 360;
        } else {
            int64_t r = p->inherited_rotate % 360;
            p->rotate = r < 0 ? r + 360 : r;
        }
    }
}

// Collects what the resources of pages [0, n) of d reach.  0, or -1 when
// memory ran short.
static int collect_pages(const doc* d, int64_t n, renumber_map* m, res_memo* memo)
{
    for (int64_t i = 0; i < n; ++i) {
        const obj_entry* e = doc_find(d, d->pages.items[i].num);
        if (!e)
            continue;
        span res = page_resources_dict_deep(d, e, memo);
        if (res.t && collect_refs_new(res.t + res.pos, res.end - res.pos, m) != 0)
            return -1;
    }
    return collect_resources(d, m);
}

number_plan plan_numbers(int64_t t, int64_t b, int64_t f, int32_t stamp, int64_t rb, int64_t rf)
{
    number_plan p{};
    p.first_page = 3;
    p.first_content = p.first_page + t;
    p.bg_form_first = p.first_content + t;
    p.fg_form_first = p.bg_form_first + b;
    p.bg_copy_first = p.fg_form_first + (stamp ? 1 : f);
    p.fg_copy_first = p.bg_copy_first + rb;
    p.xref_size = p.fg_copy_first + rf;
    return p;
}

// Owns what the job holds, released on every path.
struct job_state {
    doc bg{}, fg{};
    renumber_map bg_map{}, fg_map{};
    res_memo bg_memo{}, fg_memo{};
    job_state() = default;
    job_state(const job_state&) = delete;
    job_state& operator=(const job_state&) = delete;
    ~job_state()
    {
        renumber_free(&bg_map);
        renumber_free(&fg_map);
        res_memo_free(&bg_memo);
        res_memo_free(&fg_memo);
        doc_free(&bg);
        doc_free(&fg);
    }
};

int overlay_exec(const char* bg_path, const char* fg_path, const char* out_path, int mode,
                 int stamp, float opacity)
{
    job_state js;
    load_status st{};
    if (doc_load(bg_path, &js.bg, &st) != 0) {
        set_load_error(&st, bg_path);
        return 0;
    }
    if (doc_load(fg_path, &js.fg, &st) != 0) {
        set_load_error(&st, fg_path);
        return 0;
    }
    const int64_t b = js.bg.pages.count, f = js.fg.pages.count;
    if (b < 1) {
        set_error("background PDF has no pages");
        return 0;
    }
    if (f < 1) {
        set_error("foreground PDF has no pages");
        return 0;
    }
    const int64_t t = stamp ? b : (b > f ? b : f);
    if (t - 1 > max_output_pages - 1) {
        set_error("invalid total page count: %ld", static_cast<long>(t));
        return 0;
    }
    set_rotations(&js.bg);
    set_rotations(&js.fg);
    if (collect_pages(&js.bg, b, &js.bg_map, &js.bg_memo) != 0 ||
        collect_pages(&js.fg, stamp ? 1 : f, &js.fg_map, &js.fg_memo) != 0) {
        set_error("out of memory");
        return 0;
    }

    job_plan pl{};
    pl.bg = &js.bg;
    pl.fg = &js.fg;
    pl.t = t;
    pl.b = b;
    pl.f = f;
    pl.mode = mode;
    pl.stamp = stamp;
    pl.opacity = opacity;
    pl.nums = plan_numbers(t, b, f, stamp, js.bg_map.old_nums.count, js.fg_map.old_nums.count);
    js.bg_map.first_new = pl.nums.bg_copy_first;
    js.fg_map.first_new = pl.nums.fg_copy_first;
    pl.bg_map = &js.bg_map;
    pl.fg_map = &js.fg_map;
    pl.bg_memo = &js.bg_memo;
    pl.fg_memo = &js.fg_memo;
    if (!write_output(&pl, out_path))
        return 0;
    clear_error();
    return 1;
}

}  // namespace vellix
