// The page tree walk.  It keeps its own stack of nodes instead of
// recursing, so that no depth of tree can exhaust the call stack; the order
// and the results are those of a depth-first walk.
#include <cstdlib>

#include "reader/attrs.h"
#include "reader/phases.h"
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

// Fills the kid list of the node e: 1 when it has kids, 0 when it has no
// usable /Kids, -2 for an inline dictionary in /Kids, -3 out of memory.
static int read_kids(const doc* d, const obj_entry* e, node_frame* f)
{
    span win = dict_window(d, e);
    if (!win.t)
        return 0;
    // the list holds at most one kid per four bytes of the node, and 4096 more
    obj_view v = view_obj(d, e);
    int64_t cap = v.end > v.head ? (v.end - v.head) / 4 + kids_min_cap : kids_min_cap;
    // the first /Kids that holds an array
    key_scan sc{win.pos, 0};
    span kids{};
    while (next_key_value(win, &sc, "Kids", &kids) >= 0 && !(kids.pos < kids.end && kids.t[kids.pos] == '['))
        kids = span{};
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
        if (c == '<' && i + 1 < w && t[i + 1] == '<')
            return -2;
        if (c == '%') {
            // a comment, to its line end: '3 0 R % was 4 0 R'
            while (i < w && t[i] != '\r' && t[i] != '\n')
                ++i;
            continue;
        }
        if (!is_digit_b(c)) {
            ++i;
            continue;
        }
        int64_t k;
        i = read_ref_item(t, i, w, &k);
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
                      const page_boxes* inh, int64_t inh_rot)
{
    if (e->num >= 0 && e->num <= d->max_num) {
        if (visited[e->num])
            return -1;
        visited[e->num] = 1;
    }
    *f = node_frame{};
    f->num = e->num;
    int rc = read_kids(d, e, f);
    if (rc <= 0)
        return rc;
    int64_t own = obj_rotate_own(d, e);
    f->rot = own >= 0 ? own : inh_rot;
    f->boxes = own_boxes(d, e, inh);
    return 1;
}

int64_t resolve_pages(doc* d, int64_t node, uint8_t* visited)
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
        int rc = enter_node(d, ne, &f, visited, inh, rot);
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

int32_t load_pages(doc* d, int64_t root)
{
    // what the tree's root says it holds, to be checked against the pages found
    const obj_entry* re = doc_find(d, root);
    d->tree_count = re && obj_type(d, re) == 2 ? span_int(key_value(dict_window(d, re), "Count")) : -1;
    uint8_t* visited = heap_array<uint8_t>(static_cast<uint64_t>(d->max_num) + 1);
    if (!visited)
        return load_no_memory;
    int64_t r = resolve_pages(d, root, visited);
    std::free(visited);
    if (r > 0)
        return load_ok;
    if (r == -2)
        return load_inline_kids;
    if (r == -3)
        return load_no_memory;
    if (r < 0)
        return load_broken_tree;
    return load_no_pages;
}

}  // namespace vellix
