// Table finalisation (one definition per object number) and the choice of
// the catalog and the page tree root.
#include <cstdlib>

#include "job/job.h"
#include "reader/doc.h"
#include "support/buf.h"

namespace vellix {

int finalise_table(doc* d, const char* path)
{
    objvec* v = &d->objs;
    objvec out{};
    num_index direct{}, instm{};
    int64_t max_key = 0;
    for (int32_t k = 0; k < v->count; ++k)
        if (v->items[k].num <= max_obj_num && v->items[k].num > max_key)
            max_key = v->items[k].num;
    bool maps = idx_init(&direct, static_cast<uint64_t>(v->count), max_key) == 0 &&
                idx_init(&instm, static_cast<uint64_t>(v->count), max_key) == 0;
    if (maps) {
        for (int32_t k = 0; k < v->count; ++k) {
            const obj_entry* e = &v->items[k];
            if (e->num > max_obj_num)
                continue;
            if (e->in_objstm)
                idx_set(&instm, e->num, k);
            else if (!is_objstm(d, e))
                idx_set(&direct, e->num, k);
        }
    }
    for (int32_t k = 0; k < v->count; ++k) {
        const obj_entry* e = &v->items[k];
        if (e->num > max_obj_num)
            continue;
        bool keep;
        if (maps) {
            if (e->in_objstm)
                keep = idx_get(&direct, e->num) < 0 && idx_get(&instm, e->num) == k;
            else
                keep = !is_objstm(d, e) && idx_get(&direct, e->num) == k;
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
        if (objvec_push(&out, e) != 0) {
            d->oom = 1;
            continue;
        }
        if (e->num > d->max_num)
            d->max_num = e->num;
    }
    idx_free(&direct);
    idx_free(&instm);
    std::free(v->items);
    *v = out;
    if (v->count == 0) {
        set_error("no PDF objects found \xE2\x80\x94 not a PDF: %s", path);
        return -1;
    }
    if (d->encrypted) {
        set_error("encrypted PDFs are not supported: %s", path);
        return -1;
    }
    if (idx_build_objs(&d->index, v) != 0) {
        set_error("out of memory");
        return -1;
    }
    return 0;
}

// The catalog's object number.
static int64_t choose_catalog(const doc* d)
{
    if (d->root_num >= 0 && doc_find(d, d->root_num))
        return d->root_num;
    for (int32_t k = 0; k < d->objs.count; ++k) {
        const obj_entry* e = &d->objs.items[k];
        if (e->in_objstm) {
            if (e->objstm_data && e->objstm_len > 7 &&
                find_name(e->objstm_data, e->objstm_len, 0, e->objstm_len, "Catalog") >= 0)
                return e->num;
        } else if (e->dict_start >= 0) {
            int64_t end = e->endobj_pos > 0 ? e->endobj_pos : d->len;
            if (find_name(d->data, d->len, e->dict_start, end, "Catalog") >= 0)
                return e->num;
        }
    }
    return 1;
}

int64_t find_page_tree_root(doc* d)
{
    int64_t cat = choose_catalog(d);
    const obj_entry* e = doc_find(d, cat);
    if (!e) {
        set_error("catalog (obj %lld) has no /Pages reference", static_cast<long long>(cat));
        return -1;
    }
    int t = obj_type(d, e);
    if (t == 1 || t == 2)
        return cat;
    const uint8_t* text;
    int64_t s, w;
    if (e->in_objstm) {
        text = e->objstm_data;
        s = 0;
        w = text ? e->objstm_len : 0;
    } else if (e->dict_start >= 0) {
        text = d->data;
        s = e->dict_start;
        w = e->endobj_pos > 0 ? e->endobj_pos : d->len;
    } else {
        text = nullptr;
        s = w = 0;
    }
    if (text) {
        key_scan sc{s, 0};
        for (int64_t p = find_key(text, w, w, &sc, "Pages"); p >= 0;
             p = find_key(text, w, w, &sc, "Pages")) {
            int64_t q = skip_ws(text, p + 6, w);
            int64_t v = parse_int_at(text, w, &q);
            if (v > 0)
                return v;
        }
    }
    set_error("catalog (obj %lld) has no /Pages reference", static_cast<long long>(cat));
    return -1;
}

}  // namespace vellix
