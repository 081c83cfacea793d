// References between objects: finding them in text, collecting everything a
// page's resources reach, and rewriting them to the output's numbers.
#include <cstdio>
#include <cstring>

#include "import/import.h"
#include "support/work.h"

namespace vellix {

int numvec_push(numvec* v, int64_t num)
{
    if (v->count == v->cap) {
        int64_t nc = v->cap ? v->cap * 2 : 64;
        void* p = std::realloc(v->items, static_cast<size_t>(nc) * sizeof(int64_t));
        if (!p)
            return -1;
        v->items = static_cast<int64_t*>(p);
        v->cap = nc;
    }
    v->items[v->count++] = num;
    return 0;
}

void numvec_free(numvec* v)
{
    std::free(v->items);
    *v = numvec{};
}

void renumber_free(renumber_map* m)
{
    numvec_free(&m->old_nums);
    idx_free(&m->pos);
    *m = renumber_map{};
}

int64_t renumber_at(const renumber_map* m, int64_t k)
{
    if (m->late_new > 0 && k >= m->early)
        return m->late_new + (k - m->early);
    return m->first_new + k;
}

int64_t renumber_get(const renumber_map* m, int64_t old)
{
    int32_t k = idx_get(&m->pos, old);
    return k < 0 ? -1 : renumber_at(m, k);
}

// Position of the first digit at or after p; end when none.
static int64_t next_digit(const uint8_t* t, int64_t p, int64_t end)
{
    while (p < end && !is_digit_b(t[p]))
        ++p;
    return p;
}

int64_t collect_text_refs(const uint8_t* t, int64_t len, int64_t* out, int64_t cap)
{
    if (cap <= 0 || len <= 0)
        return 0;
    work_add(len);
    int64_t n = 0;
    int64_t p = next_digit(t, 0, len);
    while (p < len && n < cap) {
        int64_t num, after;
        if (ref_at(t, p, len, &num, &after))
            out[n++] = num;
        p = next_digit(t, after, len);
    }
    return n;
}

// Keeps the index at most half full.
int renumber_add(renumber_map* m, int64_t num)
{
    if (idx_get(&m->pos, num) >= 0)
        return 0;
    if (m->old_nums.count >= INT32_MAX)
        return -1;
    if (static_cast<uint64_t>(m->old_nums.count + 1) * 2 > m->pos.mask) {
        num_index grown{};
        if (idx_init(&grown, static_cast<uint64_t>(m->old_nums.count + 1) * 2) != 0)
            return -1;
        for (int64_t k = 0; k < m->old_nums.count; ++k)
            idx_put(&grown, m->old_nums.items[k], static_cast<int32_t>(k));
        idx_free(&m->pos);
        m->pos = grown;
    }
    if (numvec_push(&m->old_nums, num) != 0)
        return -1;
    idx_put(&m->pos, num, static_cast<int32_t>(m->old_nums.count - 1));
    return 0;
}

int collect_refs_new(const uint8_t* t, int64_t len, renumber_map* m)
{
    work_add(len);
    int64_t p = next_digit(t, 0, len);
    while (p < len) {
        int64_t num, after;
        if (ref_at(t, p, len, &num, &after) && renumber_add(m, num) != 0)
            return -1;
        p = next_digit(t, after, len);
    }
    return 0;
}

// The text of e that is searched for references: the dictionary window of an
// object that has one (so never a stream's data), else the whole text of a
// direct object from its header to its endobj.  0 when there is none.
static int scan_window(const doc* d, const obj_entry* e, span* w)
{
    *w = obj_dict(d, e, dict_window);
    if (!w->t) {
        const obj_view v = view_obj(d, e);
        *w = span{v.t, v.head, v.end};
    }
    return w->t && w->end > w->pos;
}

int collect_resources(const doc* d, renumber_map* m, int64_t from)
{
    // the list is its own queue: what an entry adds is scanned after every
    // entry before it, so the order is that of a pass-by-pass expansion
    for (int64_t k = from < 0 ? 0 : from; k < m->old_nums.count; ++k) {
        const obj_entry* e = doc_find(d, m->old_nums.items[k]);
        span w;
        if (!e || !scan_window(d, e, &w))
            continue;
        if (collect_refs_new(w.t + w.pos, w.end - w.pos, m) != 0)
            return -1;
    }
    return 0;
}

// Where the text being copied stands: outside strings and comments, or
// inside one of them.
enum copy_state { in_text, in_literal, in_hex, in_comment };

void remap_append(buf* out, const uint8_t* t, int64_t len, const renumber_map* m)
{
    work_add(len);
    int64_t copied = 0;  // t[0, copied) is in out
    copy_state st = in_text;
    int64_t depth = 0;  // parentheses open in a literal string
    int64_t i = 0;
    while (i < len) {
        const uint8_t c = t[i];
        if (is_digit_b(c)) {
            int64_t num, after, nn;
            if (ref_at(t, i, len, &num, &after) && (nn = renumber_get(m, num)) > 0) {
                buf_bytes(out, t + copied, static_cast<uint64_t>(i - copied));
                buf_int(out, nn);
                buf_str(out, " 0 R");
                copied = after;
            }
            // the reference pattern spans line ends ('5\n0 R'), which end a comment
            if (st == in_comment)
                for (int64_t k = i; k < after; ++k)
                    if (t[k] == '\n' || t[k] == '\r')
                        st = in_text;
            i = after;
            continue;
        }
        int64_t h;
        if (c == 'o' && kw_at(t, i, len, "obj") && (h = header_start(t, i)) >= 0) {
            if (st == in_literal) {
                // '(see 12 0 obj)' becomes '(see 12 0 ob\152)'
                buf_bytes(out, t + copied, static_cast<uint64_t>(i + 2 - copied));
                buf_str(out, "\\152");
            } else {
                // the header's text is left out ('% 12 0 obj' becomes '% ')
                if (h < copied)
                    h = copied;
                buf_bytes(out, t + copied, static_cast<uint64_t>(h - copied));
            }
            copied = i + 3;
            i += 3;
            continue;
        }
        switch (st) {
        case in_text:
            if (c == '(') {
                st = in_literal;
                depth = 1;
            } else if (c == '%') {
                st = in_comment;
            } else if (c == '<') {
                if (i + 1 < len && t[i + 1] == '<')
                    ++i;
                else
                    st = in_hex;
            }
            break;
        case in_literal:
            if (c == '\\' && i + 1 < len &&
                (t[i + 1] == '(' || t[i + 1] == ')' || t[i + 1] == '\\'))
                ++i;  // an escaped parenthesis or backslash does not count
            else if (c == '(')
                ++depth;
            else if (c == ')' && --depth == 0)
                st = in_text;
            break;
        case in_hex:
            if (c == '>')
                st = in_text;
            break;
        case in_comment:
            if (c == '\n' || c == '\r')
                st = in_text;
            break;
        }
        ++i;
    }
    buf_bytes(out, t + copied, static_cast<uint64_t>(len - copied));
}

}  // namespace vellix
