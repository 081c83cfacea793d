// The optional content of a new document: the background's /OCProperties
// written again in the output's catalog, its references renumbered to the
// copies of the objects, with the foreground's groups joined to it so that
// the layers each input hides stay hidden.
#include "job/job.h"

namespace vellix {

// What one input's optional content holds, its values resolved; a part is
// null when the input has none (or it is no value of its kind).
struct oc_side {
    const pdf_val* props;  // the catalog's /OCProperties dictionary
    const pdf_val* ocgs;   // its /OCGs array
    const pdf_val* dflt;   // its default configuration (/D)
    const pdf_val* on;     // that configuration's /ON array
    const pdf_val* off;    // its /OFF array
    const pdf_val* order;  // its /Order array
    bool base_off;         // its /BaseState is /OFF: the groups it does not turn on are off
};

// Where the walk of the output's /OCProperties goes: into text, or (out
// null) into the copy lists of the inputs, so that both see the same values.
struct oc_sink {
    buf* out;                // the text; null: collect the references instead
    renumber_map* maps[2];   // the inputs' copy lists, collected into
    num_index index[2];      // the inputs' old numbers -> the output's, for the text
};

// The value of v, resolved in d, when it is of the kind wanted; else null.
static const pdf_val* resolved(doc* d, const pdf_val* v, int32_t kind)
{
    if (!v)
        return nullptr;
    const pdf_val* r = val_resolve(d, v);
    return r->kind == kind ? r : nullptr;
}

// Reads the optional content of d's catalog into *s (zeroed when it has none).
static void read_side(doc* d, oc_side* s)
{
    *s = oc_side{};
    const int64_t cat_num = d->catalog_num > 0 ? d->catalog_num : d->root_num;
    const pdf_obj* cat = cat_num > 0 ? obj_fetch(d, cat_num) : nullptr;
    s->props = cat ? resolved(d, val_get(&cat->v, "OCProperties"), val_dict) : nullptr;
    if (!s->props)
        return;
    s->ocgs = resolved(d, val_get(s->props, "OCGs"), val_array);
    s->dflt = resolved(d, val_get(s->props, "D"), val_dict);
    if (!s->dflt)
        return;
    s->on = resolved(d, val_get(s->dflt, "ON"), val_array);
    s->off = resolved(d, val_get(s->dflt, "OFF"), val_array);
    s->order = resolved(d, val_get(s->dflt, "Order"), val_array);
    const pdf_val* base = resolved(d, val_get(s->dflt, "BaseState"), val_name);
    s->base_off = base && val_is_name(base, "OFF");
}

// Adds the references of v, however deep, to m; 0, or -1 when memory ran short.
static int collect_val(const pdf_val* v, renumber_map* m)
{
    if (v->kind == val_ref)
        return v->num > 0 ? renumber_add(m, v->num) : 0;
    if (v->kind == val_array)
        for (int64_t k = 0; k < v->count; ++k)
            if (collect_val(&v->items[k], m) != 0)
                return -1;
    if (v->kind == val_dict)
        for (int64_t k = 0; k < v->count; ++k)
            if (collect_val(&v->pairs[k].val, m) != 0)
                return -1;
    return 0;
}

// Text of the output, when the sink writes.
static void put_text(oc_sink* s, const char* text)
{
    if (s->out)
        buf_str(s->out, text);
}

// " VALUE" of input `input`, or its references collected; 0, or -1.
static int put_value(oc_sink* s, int input, const pdf_val* v)
{
    if (!s->out)
        return collect_val(v, s->maps[input]);
    buf_byte(s->out, ' ');
    val_write(s->out, v, &s->index[input]);
    return 0;
}

// 1 when the array a holds a reference to the object v refers to.
static bool holds(const pdf_val* a, const pdf_val* v)
{
    for (int64_t k = 0; a && v->kind == val_ref && k < a->count; ++k)
        if (a->items[k].kind == val_ref && a->items[k].num == v->num)
            return true;
    return false;
}

// The items of a (null: none) of input `input`, each as put_value gives it.
static int put_items(oc_sink* s, int input, const pdf_val* a)
{
    for (int64_t k = 0; a && k < a->count; ++k)
        if (put_value(s, input, &a->items[k]) != 0)
            return -1;
    return 0;
}

// The groups of side f that its default configuration turns off (off true)
// or leaves on, each as put_value gives it.
static int put_groups(oc_sink* s, const oc_side* f, bool off)
{
    if (off && !f->base_off)
        return put_items(s, 1, f->off);
    if (!off && f->base_off)
        return put_items(s, 1, f->on);
    // the base state's groups: those the configuration does not name otherwise
    const pdf_val* named = off ? f->on : f->off;
    for (int64_t k = 0; f->ocgs && k < f->ocgs->count; ++k)
        if (!holds(named, &f->ocgs->items[k]) && put_value(s, 1, &f->ocgs->items[k]) != 0)
            return -1;
    return 0;
}

// 1 when side f has groups its default configuration turns off (off true)
// or leaves on.
static bool has_groups(const oc_side* f, bool off)
{
    if (off && !f->base_off)
        return f->off && f->off->count > 0;
    if (!off && f->base_off)
        return f->on && f->on->count > 0;
    const pdf_val* named = off ? f->on : f->off;
    for (int64_t k = 0; f->ocgs && k < f->ocgs->count; ++k)
        if (!holds(named, &f->ocgs->items[k]))
            return true;
    return false;
}

// The entries of dictionary v of input `input` but those named in skip[0, n).
static int put_entries(oc_sink* s, int input, const pdf_val* v, const char* const* skip, int n)
{
    for (int64_t k = 0; v && k < v->count; ++k) {
        const val_pair& e = v->pairs[k];
        bool skipped = false;
        for (int i = 0; i < n && !skipped; ++i)
            skipped = val_is_name(&e.key, skip[i]);
        if (skipped)
            continue;
        if (s->out) {
            buf_byte(s->out, ' ');
            name_write(s->out, e.key.bytes, e.key.len);
        }
        if (put_value(s, input, &e.val) != 0)
            return -1;
    }
    return 0;
}

// The output's " /OCProperties <<...>>" through the sink: the background's
// entries, with the foreground's groups added to /OCGs, to the default
// configuration's /ON or /OFF (as the background's base state needs, so
// that each group starts as its own input had it) and to its /Order when
// the foreground orders its groups.  Nothing when neither input has
// groups to give.  0, or -1 when memory ran short.
static int walk(oc_sink* s, const oc_side* b, const oc_side* f)
{
    const bool fg_groups = f->ocgs && f->ocgs->count > 0;
    if (!b->props && !fg_groups)
        return 0;
    put_text(s, " /OCProperties << /OCGs [");
    if (put_items(s, 0, b->ocgs) != 0 || (fg_groups && put_items(s, 1, f->ocgs) != 0))
        return -1;
    put_text(s, " ] /D <<");
    static const char* const d_own[] = {"ON", "OFF", "Order"};
    if (put_entries(s, 0, b->dflt, d_own, 3) != 0)
        return -1;
    // the background's base state decides where the foreground's groups go
    const bool fg_on = fg_groups && b->base_off && has_groups(f, false);
    const bool fg_off = fg_groups && !b->base_off && has_groups(f, true);
    if (b->on || fg_on) {
        put_text(s, " /ON [");
        if (put_items(s, 0, b->on) != 0 || (fg_on && put_groups(s, f, false) != 0))
            return -1;
        put_text(s, " ]");
    }
    if (b->off || fg_off) {
        put_text(s, " /OFF [");
        if (put_items(s, 0, b->off) != 0 || (fg_off && put_groups(s, f, true) != 0))
            return -1;
        put_text(s, " ]");
    }
    const bool fg_order = fg_groups && f->order;
    if (b->order || fg_order) {
        // a background that orders none of its groups has them listed
        // before the foreground's, so that every group is shown
        put_text(s, " /Order [");
        if (put_items(s, 0, b->order ? b->order : b->ocgs) != 0 ||
            (fg_order && put_items(s, 1, f->order) != 0))
            return -1;
        put_text(s, " ]");
    }
    put_text(s, " >>");
    static const char* const props_own[] = {"OCGs", "D"};
    if (put_entries(s, 0, b->props, props_own, 2) != 0)
        return -1;
    put_text(s, " >>");
    return 0;
}

int collect_optional_content(doc* bg, doc* fg, renumber_map* bm, renumber_map* fm)
{
    oc_side b, f;
    read_side(bg, &b);
    read_side(fg, &f);
    oc_sink s{};
    s.maps[0] = bm;
    s.maps[1] = fm;
    return walk(&s, &b, &f);
}

// Builds x: each object m collected -> its number in the output; 0, or -1.
static int index_map(const renumber_map* m, num_index* x)
{
    if (idx_init(x, static_cast<uint64_t>(m->old_nums.count) + 1) != 0)
        return -1;
    for (int64_t k = 0; k < m->old_nums.count; ++k)
        idx_put(x, m->old_nums.items[k], static_cast<int32_t>(renumber_at(m, k)));
    return 0;
}

int put_optional_content(doc* bg, doc* fg, const renumber_map* bm, const renumber_map* fm,
                         buf* out)
{
    oc_side b, f;
    read_side(bg, &b);
    read_side(fg, &f);
    oc_sink s{};
    s.out = out;
    int rc = -1;
    if (index_map(bm, &s.index[0]) == 0 && index_map(fm, &s.index[1]) == 0)
        rc = walk(&s, &b, &f);
    idx_free(&s.index[0]);
    idx_free(&s.index[1]);
    return rc == 0 && !out->failed ? 0 : -1;
}

}  // namespace vellix
