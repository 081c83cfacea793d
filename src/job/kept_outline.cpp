// The document outline (bookmarks): its tree walked once, without
// recursion, each item read for what the output's outline keeps, then
// written with its destinations on the output pages.
#include "job/kept_outline.h"

#include <cstdlib>
#include <cstring>

#include "job/job.h"
#include "job/kept_links.h"
#include "reader/values.h"

namespace vellix {

void outline_plan_free(outline_plan* p)
{
    std::free(p->items);
    *p = outline_plan{};
}

// The object that /key of dict refers to; -1 when it names none.
static int64_t ref_of(span dict, const char* key)
{
    span v = dict_find(dict, key);
    if (!v.t)
        return -1;
    int64_t after;
    return read_full_ref(v.t, skip_ws(v.t, v.pos, v.end), v.end, &after);
}

// Reads what item i keeps of its dictionary it.
static void read_item(const doc* d, span it, nav_index* nav, outline_item* i)
{
    i->title = string_text(dict_value(d, it, "Title"));
    const span cv = dict_value(d, it, "Count");
    int64_t at = cv.pos;
    const int64_t count = parse_int_at(cv.t, cv.end, &at);
    // parse_int_at gives -1 for a negative count, which is closed as well
    i->open = count > 0 ? 1 : 0;
    span c = dict_value(d, it, "C");
    // three numbers, each within max_coordinate as a /Rect's are: a run of
    // forty digits is damage, which readers of the output would warn of
    double rgb[3];
    bool bounded = array_numbers(c, rgb, 3) == 3;
    for (int k = 0; bounded && k < 3; ++k)
        bounded = rgb[k] >= -max_coordinate && rgb[k] <= max_coordinate;
    if (bounded) {
        const int64_t p = skip_ws(c.t, c.pos, c.end);
        const int64_t e = value_end(c.t, p, c.end);
        if (e > p)
            i->color = span{c.t, p, e};
    }
    span f = dict_value(d, it, "F");
    at = f.pos;
    i->flags = f.t ? parse_int_at(f.t, f.end, &at) : -1;
    span dv = dict_find(it, "Dest");
    span act = dv.t ? span{} : value_dict(d, dict_find(it, "A"));
    if (act.t) {
        span s = dict_value(d, act, "S");
        if (name_is(s, "GoTo"))
            dv = dict_find(act, "D");
        else if (name_is(s, "URI"))
            i->uri = string_text(dict_value(d, act, "URI"));
    }
    if (dv.t && read_dest(d, dv, nav, &i->dest) == dest_ok)
        i->has_dest = 1;
}

// Adds an item under parent to p, linked in as its last child; its index,
// or -1 when memory ran short.
static int64_t add_item(outline_plan* p, int64_t parent)
{
    if (heap_grow(reinterpret_cast<void**>(&p->items), p->count, &p->cap, 1,
                  sizeof(outline_item)) != 0)
        return -1;
    const int64_t k = p->count++;
    outline_item* it = &p->items[k];
    *it = outline_item{};
    it->parent = parent;
    it->first = it->last = it->prev = it->next = -1;
    it->flags = -1;
    if (parent >= 0) {
        outline_item* up = &p->items[parent];
        if (up->last >= 0) {
            p->items[up->last].next = k;
            it->prev = up->last;
        } else {
            up->first = k;
        }
        up->last = k;
    }
    return k;
}

// The /Count of every item: the descendants shown when it is open (a
// closed child counts itself alone), negative when it is closed.  Children
// follow their parents in the list, so one pass from the end sums them.
static void set_counts(outline_plan* p)
{
    for (int64_t k = 0; k < p->count; ++k)
        p->items[k].count = 0;
    for (int64_t k = p->count - 1; k > 0; --k) {
        outline_item* it = &p->items[k];
        const int64_t shown = it->open ? it->count : 0;
        p->items[it->parent].count += 1 + shown;
        if (!it->open)
            it->count = -it->count;
    }
}

int outline_read(const doc* d, nav_index* nav, outline_plan* out)
{
    outline_plan_free(out);
    // the catalog and the outline's root are only read; the items' titles
    // and colours are copied as written, so the items are read as text
    const pdf_val* c = catalog_val(d);
    if (c->kind != val_dict)
        return 0;
    out->use_outlines = val_is_name(val_resolve(d, val_get(c, "PageMode")), "UseOutlines") ? 1 : 0;
    const pdf_val* rv = val_get(c, "Outlines");
    const pdf_val* root = val_resolve(d, rv);
    if (root->kind != val_dict)
        return 0;
    heap_ptr<uint8_t> seen(heap_array<uint8_t>(static_cast<uint64_t>(d->max_num) + 1));
    if (!seen || add_item(out, -1) < 0)
        return -1;
    const int64_t root_num = rv->kind == val_ref ? rv->num : -1;
    if (root_num > 0 && root_num <= d->max_num)
        seen.get()[root_num] = 1;
    // the siblings still to read after a subtree: (next item, its parent)
    struct pending {
        int64_t num;
        int64_t parent;
    };
    heap_ptr<pending> stack;
    int64_t depth = 0, room = 0;
    const pdf_val* first = val_get(root, "First");
    int64_t cur = first && first->kind == val_ref ? first->num : -1, parent = 0;
    for (;;) {
        while (cur > 0 && cur <= d->max_num && !seen.get()[cur]) {
            seen.get()[cur] = 1;
            span it = obj_dict(d, doc_find(d, cur), dict_checked);
            if (!it.t)
                break;
            const int64_t k = add_item(out, parent);
            if (k < 0)
                return -1;
            read_item(d, it, nav, &out->items[k]);
            const int64_t next = ref_of(it, "Next"), first = ref_of(it, "First");
            if (first > 0) {
                if (depth == room) {
                    const int64_t grown = room ? room * 2 : 64;
                    void* q = std::realloc(stack.get(),
                                           static_cast<size_t>(grown) * sizeof(pending));
                    if (!q)
                        return -1;
                    stack.release();
                    stack.reset(static_cast<pending*>(q));
                    room = grown;
                }
                stack.get()[depth++] = pending{next, parent};
                parent = k;
                cur = first;
            } else {
                cur = next;
            }
        }
        if (depth == 0)
            break;
        --depth;
        cur = stack.get()[depth].num;
        parent = stack.get()[depth].parent;
    }
    out->items[0].open = 1;
    set_counts(out);
    return 0;
}

void outline_map(outline_plan* p, const int64_t* first_out, int64_t first_num)
{
    p->first_num = first_num;
    // an item whose page is not in the output keeps its title alone
    for (int64_t k = 1; k < p->count; ++k)
        if (p->items[k].has_dest && first_out[p->items[k].dest.page] < 0)
            p->items[k].has_dest = 0;
}

// " /Key N 0 R" for outline item k, when k names one.
static void put_item_ref(buf* out, const char* key, const outline_plan* p, int64_t k)
{
    if (k < 0)
        return;
    buf_str(out, key);
    buf_int(out, p->first_num + k);
    buf_str(out, " 0 R");
}

void outline_put(const outline_plan* op, const job_plan* pl, int64_t from, int64_t to,
                 obj_out* o)
{
    buf* out = &o->b;
    for (int64_t k = from; k < to && k < op->count; ++k) {
        const outline_item* it = &op->items[k];
        put_obj_begin(o, op->first_num + k);
        if (k == 0) {
            buf_str(out, "<< /Type /Outlines");
        } else {
            buf_str(out, "<< /Title ");
            if (it->title.t)
                put_copied_text(out, it->title);
            else
                buf_str(out, "()");
            put_item_ref(out, " /Parent ", op, it->parent);
            put_item_ref(out, " /Prev ", op, it->prev);
            put_item_ref(out, " /Next ", op, it->next);
        }
        put_item_ref(out, " /First ", op, it->first);
        put_item_ref(out, " /Last ", op, it->last);
        if (it->first >= 0) {
            buf_str(out, " /Count ");
            buf_int(out, it->count);
        }
        if (k > 0) {
            if (it->color.t) {
                buf_str(out, " /C ");
                put_copied_text(out, it->color);
            }
            if (it->flags > 0 && (it->flags & 3) != 0) {
                buf_str(out, " /F ");  // italic 1, bold 2
                buf_int(out, it->flags & 3);
            }
            if (it->has_dest)
                put_dest(pl, 0, it->dest, out);
            else if (it->uri.t)
                put_uri(it->uri, out);
        }
        buf_str(out, " >>\n");
        put_obj_end(o);
    }
}


void outline_put_catalog(const outline_plan* p, buf* out)
{
    buf_str(out, " /Outlines ");
    buf_int(out, p->first_num);
    buf_str(out, " 0 R");
    if (p->use_outlines)
        buf_str(out, " /PageMode /UseOutlines");
}

}  // namespace vellix
