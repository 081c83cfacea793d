// The growable lists a document owns and the index from object numbers to
// table entries.
#ifndef VELLIX_READER_VEC_H
#define VELLIX_READER_VEC_H

#include <cstdint>

namespace vellix {

struct obj_entry;
struct page_entry;

struct objvec {
    obj_entry* items;  // owned
    int32_t count;     // entries in use
    int32_t cap;       // entries allocated
};

struct pagevec {
    page_entry* items;  // owned
    int32_t count;      // entries in use
    int32_t cap;        // entries allocated
};

// Heap blocks owned by a document (decoded object streams).
struct arena {
    void** blocks;  // owned list of owned blocks
    int32_t count;  // blocks held
    int32_t cap;    // room in the list
};

// A bump allocator over blocks owned by an arena: the storage of parsed
// values (reader/model.h).  Valid when zeroed.
struct val_arena {
    vellix::arena blocks;  // the blocks, owned
    uint8_t* cur;          // free room in the current block
    uint64_t left;         // bytes left there
};

// Maps an object number to a table index.  Open addressing over a
// power-of-two table of slots; valid when zeroed (empty).  When the keys are
// dense (object numbers mostly are) the index is a plain array indexed by the
// key instead: `dense` is then its length.
struct num_index {
    int64_t* keys;   // owned; slot keys (null in a dense index)
    int32_t* vals;   // owned; slot values, -1 = empty slot
    uint64_t mask;   // slot count - 1; 0 when there are no slots
    uint64_t dense;  // a dense index's length (keys 0 .. dense - 1); else 0
};

// Appends a copy of e; 0, or -1 when the list could not grow (it then keeps
// its earlier contents).  First capacities 128 and 64, doubling.
int objvec_push(objvec* v, const obj_entry* e);
int pagevec_push(pagevec* v, const page_entry* e);

// Allocates size bytes owned by the arena; null when memory is short (nothing
// is then kept).
void* arena_alloc(arena* a, uint64_t size);
// Hands an existing heap block over to the arena; -1 (block released) when
// the list could not grow.
int arena_adopt(arena* a, void* block);
// Releases every block and the list; the arena is then zeroed.
void arena_free(arena* a);

// idx_init reserves room for n keys; -1 when memory is short.  With max_key
// given (every key to come lies in 0 .. max_key) and not much larger than n,
// the index is dense.
int idx_init(num_index* x, uint64_t n, int64_t max_key = -1);
// Sets key -> val unless the key has a value already (the first one stays).
void idx_put(num_index* x, int64_t key, int32_t val);
// Sets key -> val, replacing an earlier value.
void idx_set(num_index* x, int64_t key, int32_t val);
// The value of key; -1 when absent.
int32_t idx_get(const num_index* x, int64_t key);
// Releases the index and zeroes it.  Safe on a zeroed index.
void idx_free(num_index* x);
// Builds x over the entries of v: num -> index of its first entry.  0, or -1
// when memory is short.
int idx_build_objs(num_index* x, const objvec* v);

}  // namespace vellix

#endif
