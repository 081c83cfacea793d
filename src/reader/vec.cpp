// The growable lists of a document and the index from object numbers to
// table entries.
#include <cstdlib>
#include <cstring>

#include "reader/doc.h"
#include "reader/vec.h"
#include "support/buf.h"

namespace vellix {

// Doubles cap (from `first`) until it holds count + 1 elements of `size`
// bytes; returns the new array or null, leaving the old one intact.
static void* grow_array(void* items, int32_t count, int32_t* cap, int32_t first, size_t size)
{
    // With room left the same array comes back, so callers can store the result without asking
    // whether it moved.
    if (count < *cap)
        return items;
    // A list that starts at 128 goes to 256, then 512; count equals cap whenever this line is
    // reached after the first allocation.
    int64_t want = *cap == 0 ? first : static_cast<int64_t>(count) * 2;
    if (want > INT32_MAX)
        want = INT32_MAX;
    // Only a list already holding INT32_MAX elements gets here with want no larger than count; it
    // is refused before the 32-bit count can overflow.
    if (want <= count)
        return nullptr;
    void* p = std::realloc(items, static_cast<size_t>(want) * size);
    // A failed realloc leaves the old block valid, and cap is raised only after success, so the
    // list still describes what it owns.
    if (!p)
        return nullptr;
    *cap = static_cast<int32_t>(want);
    return p;
}

// e must not point into v's own array: growing may move that array before the copy is taken.
int objvec_push(objvec* v, const obj_entry* e)
{
    void* p = grow_array(v->items, v->count, &v->cap, 128, sizeof(obj_entry));
    if (!p)
        return -1;
    v->items = static_cast<obj_entry*>(p);
    v->items[v->count++] = *e;
    return 0;
}

int pagevec_push(pagevec* v, const page_entry* e)
{
    void* p = grow_array(v->items, v->count, &v->cap, 64, sizeof(page_entry));
    if (!p)
        return -1;
    v->items = static_cast<page_entry*>(p);
    v->items[v->count++] = *e;
    return 0;
}

int arena_adopt(arena* a, void* block)
{
    void* p = grow_array(a->blocks, a->count, &a->cap, 4, sizeof(void*));
    if (!p) {
        // The block is released on failure too, so after either result the caller no longer owns
        // it.
        std::free(block);
        return -1;
    }
    a->blocks = static_cast<void**>(p);
    a->blocks[a->count++] = block;
    return 0;
}

void arena_free(arena* a)
{
    for (int32_t i = 0; i < a->count; ++i)
        std::free(a->blocks[i]);
    std::free(a->blocks);
    *a = arena{};
}

void* arena_alloc(arena* a, uint64_t size)
{
    if (size > SIZE_MAX)
        return nullptr;
    // malloc(0) may return null, which would read as a lack of memory; one byte keeps an empty
    // request distinct.
    void* block = std::malloc(size ? static_cast<size_t>(size) : 1);
    if (!block)
        return nullptr;
    // When adoption fails the block is already freed, hence null and no second free.
    return arena_adopt(a, block) == 0 ? block : nullptr;
}

// ---- index: open addressing with linear probing ----

static uint64_t mix64(int64_t k)
{
    // Unsigned, so that the shifts bring in zeros and the product wraps. The high bits are folded
    // down because the mask keeps only the low ones.
    uint64_t x = static_cast<uint64_t>(k);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

int idx_init(num_index* x, uint64_t n, int64_t max_key)
{
    // Any earlier index is released first, so x must be zeroed or hold a valid index on entry.
    idx_free(x);
    // For n = 100 the limit is 4496: a max_key of 4496 gives a plain array of 4497 values, 4497
    // gives the hashed form. The default of -1 is hashed as well.
    if (max_key >= 0 && static_cast<uint64_t>(max_key) <= n * 4 + 4096) {
        uint64_t size = static_cast<uint64_t>(max_key) + 1;
        x->vals = static_cast<int32_t*>(std::malloc(size * sizeof(int32_t)));
        if (!x->vals)
            return -1;
        // Bytes of 0xff make each int32_t -1, the mark of an empty slot; stored values must
        // therefore be 0 or more.
        std::memset(x->vals, 0xff, size * sizeof(int32_t));
        x->dense = size;
        return 0;
    }
    // At least two slots for each of the n keys (n = 10 gives 32). The probing loops have no other
    // bound than meeting the key or an empty slot, so no more than n distinct keys may be added.
    uint64_t slots = 16;
    while (slots < n * 2)
        slots *= 2;
    x->keys = heap_array<int64_t>(slots);
    x->vals = static_cast<int32_t*>(std::malloc(slots * sizeof(int32_t)));
    if (!x->keys || !x->vals) {
        idx_free(x);
        return -1;
    }
    std::memset(x->vals, 0xff, slots * sizeof(int32_t));
    x->mask = slots - 1;
    return 0;
}

void idx_put(num_index* x, int64_t key, int32_t val)
{
    if (!x->vals)
        return;
    if (x->dense) {
        // A key outside the array is dropped silently, which is why max_key has to cover the keys
        // to come.
        if (key >= 0 && static_cast<uint64_t>(key) < x->dense && x->vals[key] < 0)
            x->vals[key] = val;
        return;
    }
    for (uint64_t i = mix64(key) & x->mask;; i = (i + 1) & x->mask) {
        if (x->vals[i] < 0) {
            x->keys[i] = key;
            x->vals[i] = val;
            return;
        }
        if (x->keys[i] == key)
            return;  // the first value given for a key stays
    }
}

void idx_set(num_index* x, int64_t key, int32_t val)
{
    if (!x->vals)
        return;
    if (x->dense) {
        if (key >= 0 && static_cast<uint64_t>(key) < x->dense)
            x->vals[key] = val;
        return;
    }
    for (uint64_t i = mix64(key) & x->mask;; i = (i + 1) & x->mask) {
        // An empty slot ends the search as surely as the key does, since keys are not removed one
        // by one.
        if (x->vals[i] < 0 || x->keys[i] == key) {
            x->keys[i] = key;
            x->vals[i] = val;
            return;
        }
    }
}

int32_t idx_get(const num_index* x, int64_t key)
{
    if (!x->vals)
        return -1;
    if (x->dense)
        return key >= 0 && static_cast<uint64_t>(key) < x->dense ? x->vals[key] : -1;
    for (uint64_t i = mix64(key) & x->mask;; i = (i + 1) & x->mask) {
        if (x->vals[i] < 0)
            return -1;
        if (x->keys[i] == key)
            return x->vals[i];
    }
}

void idx_free(num_index* x)
{
    std::free(x->keys);
    std::free(x->vals);
    *x = num_index{};
}

int idx_build_objs(num_index* x, const objvec* v)
{
    int64_t max_key = 0;
    for (int32_t k = 0; k < v->count; ++k)
        if (v->items[k].num > max_key)
            max_key = v->items[k].num;
    if (idx_init(x, static_cast<uint64_t>(v->count), max_key) != 0)
        return -1;
    // Ascending order together with idx_put makes the lowest index win when a number occurs twice.
    for (int32_t k = 0; k < v->count; ++k)
        idx_put(x, v->items[k].num, k);
    return 0;
}

}  // namespace vellix
