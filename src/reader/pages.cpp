// The page tree walk.  It keeps its own stack of nodes instead of
// recursing, so that no depth of tree can exhaust the call stack; the order
// and the results are those of a depth-first walk.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "reader/attrs.h"
#include "reader/model.h"
#include "reader/phases.h"
#include "reader/values.h"
#include "reader/view.h"
#include "support/buf.h"
#include "support/work.h"

namespace vellix {

constexpr int64_t kids_min_cap = 4096;

static int64_t reduce_rotation(int64_t r)
{
    return ((r % 360) + 360) % 360;
}

// The boxes a node passes down: each of /CropBox and /MediaBox is
// inherited on its own, so that a crop set on a /Pages node holds for a
// page that has a /MediaBox of its own.
struct page_boxes {
    double crop[4];     // x, y, width, height
    double media[4];
    int32_t has_crop;   // crop is set
    int32_t has_media;  // media is set
};

// The boxes of the object e: its own, else those it inherits (from).
static page_boxes own_boxes(const doc* d, const obj_entry* e, const page_boxes* from)
{
    page_boxes b = *from;
    if (obj_box_of(d, e, "CropBox", b.crop))
        b.has_crop = 1;
    if (obj_box_of(d, e, "MediaBox", b.media))
        b.has_media = 1;
    return b;
}

// One /Pages node being walked.
struct node_frame {
    int64_t num;       // the node's object number
    int64_t* kids;     // its kid numbers; owned
    int64_t nkids;
    int64_t next;      // the next kid to visit
    page_boxes boxes;  // the boxes its kids inherit
    int64_t rot;       // the rotation its kids inherit, not reduced
};

// The page dictionaries written inline in /Kids, made entries of the table
// for a tree that is recovered: where each one's text starts, in order of
// those addresses; the entry for at[k] is object first_num + k.
struct inline_kids {
    const uint8_t** at;  // owned
    int64_t count;
    int64_t first_num;
};

// The object number given to the inline dictionary at p; -1 when it has none.
static int64_t inline_num(const inline_kids* ik, const uint8_t* p)
{
    int64_t lo = 0, hi = ik->count;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (ik->at[mid] < p)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < ik->count && ik->at[lo] == p ? ik->first_num + lo : -1;
}

// The /Kids array of the node whose dictionary window is win: the first
// /Kids that holds an array; zeroed when there is none.
static span kids_array(span win)
{
    if (!win.t)
        return span{};
    key_scan sc{win.pos, 0};
    span kids;
    while ((kids = key_value(win, "Kids", &sc)).t &&
           !(kids.pos < kids.end && kids.t[kids.pos] == '['))
        ;
    return kids;
}

// Fills the kid list of the node e: 1 when it has kids, 0 when it has no
// usable /Kids, -2 for an inline dictionary in /Kids, -3 out of memory.
// With ik (a tree being recovered), an inline dictionary that ik holds is
// a kid like any other.
static int read_kids(const doc* d, const obj_entry* e, node_frame* f, const inline_kids* ik)
{
    const span win = obj_dict(d, e, dict_window);
    if (!win.t)
        return 0;
    // the list holds at most one kid per four bytes of the node, and 4096 more
    const obj_view v = view_obj(d, e);
    int64_t cap = v.end > v.head ? (v.end - v.head) / 4 + kids_min_cap : kids_min_cap;
    span kids = kids_array(win);
    if (!kids.t)
        return 0;
    const uint8_t* t = kids.t;
    const int64_t w = kids.end;
    int64_t i = skip_ws(t, kids.pos + 1, w);
    if (i >= w)
        return 0;
    int64_t room = 0;
    while (i < w) {
        uint8_t c = t[i];
        if (c == ']')
            break;
        int64_t k = -1;
        if (c == '<' && i + 1 < w && t[i + 1] == '<') {
            k = ik ? inline_num(ik, t + i) : -1;
            const int64_t ve = k > 0 ? value_end(t, i, w) : -1;
            if (ve < 0)
                return -2;
            i = ve;
        } else if (c == '%') {
            // a comment, to its line end: '3 0 R % was 4 0 R'
            i = skip_ws_comments(t, i, w);
            continue;
        } else if (!is_digit_b(c)) {
            ++i;
            continue;
        } else {
            i = read_ref_item(t, i, w, &k);
        }
        if (k > 0 && f->nkids < cap) {
            if (f->nkids == room) {
                int64_t nr = room ? room * 2 : 16;
                void* p = std::realloc(f->kids, static_cast<size_t>(nr) * sizeof(int64_t));
                if (!p)
                    return -3;
                f->kids = static_cast<int64_t*>(p);
                room = nr;
            }
            f->kids[f->nkids++] = k;
        }
    }
    work_add(i - kids.pos);
    return f->nkids > 0 ? 1 : 0;
}

int64_t node_kids(const doc* d, int64_t num, int64_t** out)
{
    *out = nullptr;
    const obj_entry* e = doc_find(d, num);
    if (!e)
        return -1;
    node_frame f{};
    if (read_kids(d, e, &f, nullptr) <= 0) {
        std::free(f.kids);
        return -1;
    }
    *out = f.kids;
    return f.nkids;
}

// Appends the page e with what it inherits: its box is its crop box (its
// own or inherited), else its media box, else A4.
static int add_page(doc* d, int64_t num, int64_t parent, int64_t rot, const obj_entry* e,
                    const page_boxes* inh)
{
    page_entry pg{};
    pg.num = num;
    pg.parent_num = parent;
    pg.inherited_rotate = reduce_rotation(rot);
    const page_boxes b = own_boxes(d, e, inh);
    const double a4[4] = {0, 0, 595, 842};
    const double* box = b.has_crop ? b.crop : b.has_media ? b.media : a4;
    pg.box_x = box[0];
    pg.box_y = box[1];
    pg.box_w = box[2];
    pg.box_h = box[3];
    return pagevec_push(&d->pages, &pg) == 0 ? 0 : -3;
}

// Enters the /Pages node e into frame f: visited test, kids, own rotation and
// box.  Returns 1 to walk its kids, 0 when it has none, or a failure.
static int enter_node(const doc* d, const obj_entry* e, node_frame* f, uint8_t* visited,
                      const page_boxes* inh, int64_t inh_rot, const inline_kids* ik)
{
    if (e->num >= 0 && e->num <= d->max_num) {
        if (visited[e->num])
            return -1;
        visited[e->num] = 1;
    }
    *f = node_frame{};
    f->num = e->num;
    int rc = read_kids(d, e, f, ik);
    if (rc <= 0)
        return rc;
    int64_t own = obj_rotate_own(d, e);
    f->rot = own >= 0 ? own : inh_rot;
    f->boxes = own_boxes(d, e, inh);
    return 1;
}

// resolve_pages, with the inline dictionaries ik (null: none) as kids.
static int64_t walk_tree(doc* d, int64_t node, uint8_t* visited, const inline_kids* ik)
{
    const obj_entry* e = doc_find(d, node);
    if (!e)
        return -1;
    int t = obj_type(d, e);
    const page_boxes none{};
    if (t == 1) {
        if (add_page(d, node, -1, 0, e, &none) != 0)
            return -3;
        return d->pages.count;
    }
    if (t != 2)
        return -1;

    node_frame* stack = nullptr;
    int64_t depth = 0, room = 0;
    int64_t result = 0;

    // Pushes a frame for node e; returns 1 when pushed, else the node's result.
    auto push = [&](const obj_entry* ne, const page_boxes* inh, int64_t rot) -> int {
        if (depth == room) {
            int64_t nr = room ? room * 2 : 16;
            void* p = std::realloc(stack, static_cast<size_t>(nr) * sizeof(node_frame));
            if (!p)
                return -3;
            stack = static_cast<node_frame*>(p);
            room = nr;
        }
        node_frame f{};
        int rc = enter_node(d, ne, &f, visited, inh, rot, ik);
        if (rc <= 0) {
            std::free(f.kids);
            return rc;
        }
        stack[depth++] = f;
        return 1;
    };

    int rc = push(e, &none, 0);
    if (rc <= 0) {
        std::free(stack);
        return rc;
    }
    while (depth > 0) {
        node_frame* f = &stack[depth - 1];
        if (f->next >= f->nkids) {
            std::free(f->kids);
            --depth;
            continue;
        }
        int64_t kid = f->kids[f->next++];
        const obj_entry* ke = doc_find(d, kid);
        int kt = ke ? obj_type(d, ke) : 0;
        if (kt == 1) {
            if (add_page(d, kid, f->num, f->rot, ke, &f->boxes) != 0) {
                result = -3;
                break;
            }
            if (d->page_limit > 0 && d->pages.count >= d->page_limit) {
                // the caller wants no more: were there more?
                for (int64_t i = 0; i < depth && !d->pages_cut; ++i)
                    d->pages_cut = stack[i].next < stack[i].nkids ? 1 : 0;
                break;
            }
        } else if (kt == 2) {
            // copies: the push may move the stack
            const page_boxes boxes = f->boxes;
            const int64_t rot = f->rot;
            int crc = push(ke, &boxes, rot);
            if (crc < 0) {
                // a failed subtree fails its parents: the inline-dictionary
                // result is kept only for the root's own /Kids
                result = crc == -3 ? -3 : -1;
                break;
            }
        } else {
            result = -1;
            break;
        }
    }
    for (int64_t i = 0; i < depth; ++i)
        std::free(stack[i].kids);
    std::free(stack);
    if (result < 0)
        return result;
    return d->pages.count;
}

int64_t resolve_pages(doc* d, int64_t node, uint8_t* visited)
{
    return walk_tree(d, node, visited, nullptr);
}

// Gives every dictionary written inline in the /Kids of a /Pages node an
// entry of the table (its text, viewed where it lies, as an object stream's
// objects are), numbered from d->max_num + 1 on, and lists them in *ik.
// 0, or -1 when memory ran short.
static int add_inline_kids(doc* d, inline_kids* ik)
{
    *ik = inline_kids{nullptr, 0, d->max_num + 1};
    int64_t room = 0;
    const int32_t n = d->objs.count;
    bool full = false;  // no object numbers left for more
    for (int32_t k = 0; k < n && !full; ++k) {
        // (a copy: the table may move as it grows)
        const obj_entry node = d->objs.items[k];
        if (obj_type(d, &node) != 2)
            continue;
        span kids = kids_array(obj_dict(d, &node, dict_window));
        const uint8_t* t = kids.t;
        const int64_t w = kids.end;
        for (int64_t i = kids.t ? kids.pos + 1 : w; i < w && t[i] != ']';) {
            if (t[i] == '%') {
                i = skip_ws_comments(t, i, w);
                continue;
            }
            const bool open = t[i] == '<' && i + 1 < w && t[i + 1] == '<';
            const int64_t ve = open ? value_end(t, i, w) : -1;
            if (ve < 0) {
                ++i;
                continue;
            }
            if (ik->first_num + ik->count > max_obj_num) {
                full = true;  // the dictionaries after it stay unread
                break;
            }
            if (ik->count == room) {
                int64_t nr = room ? room * 2 : 16;
                void* p = std::realloc(ik->at, static_cast<size_t>(nr) * sizeof(*ik->at));
                if (!p)
                    return -1;
                ik->at = static_cast<const uint8_t**>(p);
                room = nr;
            }
            obj_entry e{};
            e.num = ik->first_num + ik->count;
            e.start = e.dict_start = e.stream_kw = e.data_start = e.data_end = e.endobj_pos = -1;
            e.in_objstm = 1;
            e.objstm_data = t + i;
            e.objstm_len = ve - i;
            if (objvec_push(&d->objs, &e) != 0)
                return -1;
            ik->at[ik->count++] = t + i;
            i = ve;
        }
    }
    if (ik->count == 0)
        return 0;
    // numbered in the order of their addresses, for inline_num; the entries
    // n, n + 1, ... were appended in the order of ik->at
    heap_ptr<int64_t> order(heap_array<int64_t>(static_cast<uint64_t>(ik->count)));
    if (!order)
        return -1;
    for (int64_t k = 0; k < ik->count; ++k)
        order.get()[k] = k;
    const uint8_t* const* at = ik->at;
    std::sort(order.get(), order.get() + ik->count,
              [at](int64_t a, int64_t b) { return at[a] < at[b]; });
    for (int64_t k = 0; k < ik->count; ++k)
        d->objs.items[n + order.get()[k]].num = ik->first_num + k;
    std::sort(ik->at, ik->at + ik->count);
    d->max_num = ik->first_num + ik->count - 1;
    // the model's records were sized by the old table (a crypt opened
    // before the tree was recovered): fetched again from the grown one
    std::free(d->fetched);
    d->fetched = nullptr;
    idx_free(&d->index);
    return idx_build_objs(&d->index, &d->objs) == 0 ? 0 : -1;
}

// Up to this many /Parent links are followed for what a page found
// outside its tree inherits.
constexpr int max_parent_hops = 64;

// The pages of d when its tree cannot be walked: every object of /Type
// /Page, in the order of the file (those of object streams after the
// others, by number), each with what its /Parent chain passes down.
// load_ok, load_no_pages or load_no_memory.
static int32_t pages_by_type(doc* d)
{
    d->pages.count = 0;
    heap_ptr<const obj_entry*> found(heap_array<const obj_entry*>(
        static_cast<uint64_t>(d->objs.count) + 1));
    if (!found)
        return load_no_memory;
    int64_t n = 0;
    for (int32_t k = 0; k < d->objs.count; ++k)
        if (obj_type(d, &d->objs.items[k]) == 1)
            found.get()[n++] = &d->objs.items[k];
    std::sort(found.get(), found.get() + n, [](const obj_entry* a, const obj_entry* b) {
        if ((a->start < 0) != (b->start < 0))
            return b->start < 0;
        return a->start >= 0 ? a->start < b->start : a->num < b->num;
    });
    for (int64_t k = 0; k < n; ++k) {
        const obj_entry* e = found.get()[k];
        // the boxes and rotation its ancestors pass down, nearest first
        page_boxes inh{};
        int64_t rot = -1;
        const obj_entry* up = e;
        for (int hop = 0; hop < max_parent_hops; ++hop) {
            const pdf_obj* uo = obj_fetch(d, up->num);
            const pdf_val* pv = uo ? val_get(&uo->v, "Parent") : nullptr;
            const int64_t pn = pv && pv->kind == val_ref ? pv->num : -1;
            up = pn > 0 ? doc_find(d, pn) : nullptr;
            if (!up || up == e || obj_type(d, up) != 2)
                break;
            double b[4];
            if (!inh.has_crop && obj_box_of(d, up, "CropBox", b)) {
                std::memcpy(inh.crop, b, sizeof b);
                inh.has_crop = 1;
            }
            if (!inh.has_media && obj_box_of(d, up, "MediaBox", b)) {
                std::memcpy(inh.media, b, sizeof b);
                inh.has_media = 1;
            }
            if (rot < 0)
                rot = obj_rotate_own(d, up);
        }
        if (add_page(d, e->num, -1, rot < 0 ? 0 : rot, e, &inh) != 0)
            return load_no_memory;
    }
    return n > 0 ? load_ok : load_no_pages;
}

int32_t load_pages(doc* d, int64_t root, int32_t recover)
{
    // what the tree's root says it holds, to be checked against the pages found
    const obj_entry* re = doc_find(d, root);
    const pdf_obj* ro = re && obj_type(d, re) == 2 ? obj_fetch(d, root) : nullptr;
    const pdf_val* count = ro ? val_resolve(d, val_get(&ro->v, "Count")) : nullptr;
    d->tree_count = count && count->kind == val_int ? count->num : -1;
    uint8_t* visited = heap_array<uint8_t>(static_cast<uint64_t>(d->max_num) + 1);
    if (!visited)
        return load_no_memory;
    int64_t r = resolve_pages(d, root, visited);
    std::free(visited);
    if (r > 0)
        return load_ok;
    if (recover && (r == -1 || r == -2)) {
        // pages written inline in /Kids are taken as they stand; a tree
        // that still cannot be walked gives way to its objects of /Type /Page
        d->pages.count = 0;
        inline_kids ik{};
        int rc = add_inline_kids(d, &ik);
        if (rc == 0 && ik.count > 0) {
            visited = heap_array<uint8_t>(static_cast<uint64_t>(d->max_num) + 1);
            r = visited ? walk_tree(d, root, visited, &ik) : -3;
            std::free(visited);
        }
        std::free(ik.at);
        if (rc != 0 || r == -3)
            return load_no_memory;
        if (r > 0) {
            d->pages_recovered = recovered_inline;
            return load_ok;
        }
        const int64_t walked = r;
        int32_t by_type = pages_by_type(d);
        if (by_type == load_ok)
            d->pages_recovered = recovered_by_type;
        if (by_type != load_no_pages)
            return by_type;
        r = walked;  // nothing found: the tree's own failure
    }
    if (r == -2)
        return load_inline_kids;
    if (r == -3)
        return load_no_memory;
    if (r < 0)
        return load_broken_tree;
    return load_no_pages;
}

}  // namespace vellix
