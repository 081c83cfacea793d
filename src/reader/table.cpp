// Table finalisation (one definition per object number) and the choice of
// the catalog and the page tree root.
#include <cstdlib>

#include "reader/attrs.h"
#include "reader/phases.h"
#include "reader/view.h"
#include "support/buf.h"

namespace vellix {

int32_t finalise_table(doc* d)
{
    objvec* v = &d->objs;
    objvec out{};
    num_index direct{}, instm{};
    int64_t max_key = 0;
    for (int32_t k = 0; k < v->count; ++k)
        if (v->items[k].num <= max_obj_num && v->items[k].num > max_key)
            max_key = v->items[k].num;
    // whether each entry is an object stream, looked at once: both passes need it
    heap_ptr<uint8_t> objstm(heap_array<uint8_t>(static_cast<uint64_t>(v->count) + 1));
    bool maps = objstm && idx_init(&direct, static_cast<uint64_t>(v->count), max_key) == 0 &&
                idx_init(&instm, static_cast<uint64_t>(v->count), max_key) == 0;
    if (maps) {
        for (int32_t k = 0; k < v->count; ++k) {
            const obj_entry* e = &v->items[k];
            objstm.get()[k] = !e->in_objstm && e->num <= max_obj_num && is_objstm(d, e);
            if (e->num > max_obj_num)
                continue;
            if (e->in_objstm)
                idx_set(&instm, e->num, k);
            else if (!objstm.get()[k])
                idx_set(&direct, e->num, k);
        }
    }
    // with the maps each entry is decided on its own, so the table is
    // compacted in place instead of copied (a second table at its largest
    // would be the peak of the load)
    int32_t kept = 0;
    for (int32_t k = 0; k < v->count; ++k) {
        const obj_entry* e = &v->items[k];
        if (e->num > max_obj_num)
            continue;
        bool keep;
        if (maps) {
            if (e->in_objstm)
                keep = idx_get(&direct, e->num) < 0 && idx_get(&instm, e->num) == k;
            else
                keep = !objstm.get()[k] && idx_get(&direct, e->num) == k;
        } else if (e->in_objstm) {
            // short of memory: the pairwise test
            keep = true;
            for (int32_t j = 0; j < v->count && keep; ++j)
                if (!v->items[j].in_objstm && v->items[j].num == e->num)
                    keep = false;
        } else {
            keep = !is_objstm(d, e);
        }
        if (!keep)
            continue;
        if (e->num > d->max_num)
            d->max_num = e->num;
        if (maps) {
            v->items[kept++] = *e;  // kept <= k: nothing undecided is overwritten
        } else if (objvec_push(&out, e) != 0) {
            d->oom = 1;  // (max_num is recomputed below over what was kept)
        }
    }
    idx_free(&direct);
    idx_free(&instm);
    if (maps) {
        v->count = kept;
        if (kept > 0 && kept < v->cap) {
            void* p = std::realloc(v->items, static_cast<size_t>(kept) * sizeof(obj_entry));
            if (p) {
                v->items = static_cast<obj_entry*>(p);
                v->cap = kept;
            }
        }
    } else {
        std::free(v->items);
        *v = out;
        d->max_num = 0;
        for (int32_t k = 0; k < v->count; ++k)
            if (v->items[k].num > d->max_num)
                d->max_num = v->items[k].num;
    }
    if (v->count == 0)
        return load_no_objects;
    if (d->encrypted && !d->keep_encrypted && !d->crypt)
        return load_encrypted;
    if (idx_build_objs(&d->index, v) != 0)
        return load_no_memory;
    return load_ok;
}

// The catalog's object number: /Root when it names an object, else the first
// object whose text names /Catalog, else 1.
static int64_t choose_catalog(const doc* d)
{
    if (d->root_num >= 0 && doc_find(d, d->root_num))
        return d->root_num;
    for (int32_t k = 0; k < d->objs.count; ++k) {
        // from the dictionary to endobj: a stream's data counts too
        const obj_view v = view_obj(d, &d->objs.items[k]);
        const span w = v.t ? obj_dict(d, &d->objs.items[k], dict_window) : span{};
        if (w.t && find_name(v.t, v.end, w.pos, v.end, "Catalog") >= 0)
            return d->objs.items[k].num;
    }
    return 1;
}

int64_t find_page_tree_root(doc* d, load_status* st)
{
    int64_t cat = choose_catalog(d);
    st->num = cat;
    const obj_entry* e = doc_find(d, cat);
    if (!e)
        return -1;
    int t = obj_type(d, e);
    if (t == 1 || t == 2)
        return cat;
    // the first /Pages key with a positive number, searched to endobj
    const obj_view v = view_obj(d, e);
    const span dw = v.t ? obj_dict(d, e, dict_window) : span{};
    if (dw.t) {
        span w{v.t, dw.pos, v.end};
        key_scan sc{w.pos, 0};
        span val;
        while ((val = key_value(w, "Pages", &sc)).t) {
            int64_t at = val.pos;
            int64_t n = parse_int_at(val.t, val.end, &at);
            if (n > 0)
                return n;
        }
    }
    return -1;
}

}  // namespace vellix
