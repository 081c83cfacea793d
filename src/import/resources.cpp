// The resource dictionary that applies to a page: its own /Resources, else
// the one it inherits through its /Parent chain.
#include <cstdlib>

#include "import/import.h"
#include "reader/model.h"

namespace vellix {

constexpr int max_parent_steps = 32;

void res_memo_free(res_memo* m)
{
    idx_free(&m->index);
    std::free(m->nodes);
    *m = res_memo{};
}

// What one level of the lookup finds in object e: its own usable resources
// and its parent.  *failed is set to 1 when memory ran short.
static res_node look_at(const doc* d, const obj_entry* e, int32_t* failed)
{
    res_node n{e->num, span{}, -1, 0};
    span own = obj_dict(d, e, dict_as_written);
    if (!own.t)
        return n;
    n.has_dict = 1;
    // a value that is no usable dictionary moves the lookup to the parent
    span v = key_value(own, "Resources");
    if (dict_open_at(v.t, v.pos, v.end)) {
        const int64_t close = sound_dict_end(v.t, v.end, v.pos);
        n.res = close < 0 ? span{} : span{v.t, v.pos, close};
    } else if (v.t && v.pos < v.end && is_digit_b(v.t[v.pos])) {
        int64_t at = v.pos;
        const int64_t num = parse_int_at(v.t, v.end, &at);
        n.res = obj_dict(d, num > 0 ? doc_find(d, num) : nullptr, dict_checked);
    }
    if (!n.res.t) {
        // a reference, or a bare number as damaged files write it ('/Parent 2')
        const pdf_obj* o = obj_fetch(d, e->num);
        if (!o)
            *failed = 1;
        const pdf_val* p = o ? val_get(&o->v, "Parent") : nullptr;
        const int64_t pn = p && (p->kind == val_ref || p->kind == val_int) ? p->num : -1;
        n.parent = pn > 0 && doc_find(d, pn) ? pn : -1;
    }
    return n;
}

// Keeps n as what node num holds; nothing happens when memory is short.
static void memo_put(res_memo* m, const res_node& n)
{
    if (m->count == m->cap) {
        int64_t cap = m->cap ? m->cap * 2 : 16;
        if (cap > INT32_MAX)
            return;
        num_index grown{};
        void* p = std::realloc(m->nodes, static_cast<size_t>(cap) * sizeof(res_node));
        if (!p)
            return;
        m->nodes = static_cast<res_node*>(p);
        if (idx_init(&grown, static_cast<uint64_t>(cap)) != 0)
            return;
        for (int64_t k = 0; k < m->count; ++k)
            idx_put(&grown, m->nodes[k].num, static_cast<int32_t>(k));
        idx_free(&m->index);
        m->index = grown;
        m->cap = cap;
    }
    m->nodes[m->count] = n;
    idx_put(&m->index, n.num, static_cast<int32_t>(m->count));
    ++m->count;
}

span page_resources_dict_deep(const doc* d, const obj_entry* e, res_memo* memo)
{
    int32_t unused = 0;
    int32_t* failed = memo ? &memo->failed : &unused;
    res_node n = look_at(d, e, failed);
    for (int step = 0;; ++step) {
        if (!n.has_dict)
            return span{};
        if (n.res.t)
            return n.res;
        if (step == max_parent_steps || n.parent < 0)
            return span{};
        const int64_t pn = n.parent;
        int32_t k = memo ? idx_get(&memo->index, pn) : -1;
        if (k >= 0) {
            n = memo->nodes[k];
        } else {
            n = look_at(d, doc_find(d, pn), failed);
            if (memo)
                memo_put(memo, n);
        }
    }
}

}  // namespace vellix
