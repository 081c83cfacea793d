// The reading phases of a load, in the order doc_load runs them (one file
// each), and what they share.  Internal to the reader.
#ifndef VELLIX_READER_PHASES_H
#define VELLIX_READER_PHASES_H

#include <atomic>
#include <cstdint>
#include <thread>

#include "reader/doc.h"
#include "support/buf.h"

namespace vellix {

// Sets d->root_num, d->info_num, d->encrypted and d->encrypt_trailer from
// the trailers (xref.cpp).
void read_trailer(doc* d);

// ---- a lazy load (load_lazy) ----

// Takes d's table from its cross-reference data (xref.cpp): one pending
// entry per object in use, d->max_num, d->index, d->lazy, d->root_num,
// d->info_num, d->encrypted, d->encrypt_trailer, d->xref_gen_nonzero and
// d->xref_last_stream, with d->xref_trusted set.  0; -1 when the data is not
// sound (d may then hold part of a table, which the caller releases); -2 when
// memory ran short.
// The objects' headers are checked on up to `threads` threads beside the
// caller's (0: on the caller's alone).
int xref_load(doc* d, int32_t threads);

// What examining pending entries needs (load.cpp).
struct lazy_table {
    int32_t lock;       // 1 while a thread examines entries; used through std::atomic_ref
    std::thread::id owner;  // the thread that holds the lock, else none; std::atomic_ref
    int64_t* bounds;    // ascending and distinct: the start of every object in the file
                        // and of every section, then the file's length; owned
    int64_t nbounds;
    uint8_t* is_stm;    // per object number 0 .. max_num: 1 for an object stream that
                        // entries name (such an entry is never handed out); owned; not
                        // written after the load
    uint8_t* stm_read;  // per object number: for an object stream, 0 until it is read,
                        // 1 once read, 2 when it cannot be; written under the lock; owned
};
// Makes d->lazy from d's pending entries and the positions of the
// sections[0, n) of its chain.  0, or -1 when memory ran short.
int lazy_table_init(doc* d, const int64_t* sections, int32_t n);
// Releases d->lazy; null then.
void lazy_table_free(doc* d);
// The end of the text of the object that starts at start: the next start
// of an object or section after it, else the file's length.
int64_t lazy_bound(const doc* d, int64_t start);
// The entry of number num, pending or not, or null.
obj_entry* lazy_entry(const doc* d, int64_t num);
// As doc_find, object streams included.
const obj_entry* lazy_find(const doc* d, int64_t num);

// Examines the pending entry e of an object in the file (objects.cpp): its
// dictionary, stream keyword and data, "endobj", as discover_objects would,
// within the object's text (lazy_bound), then clears e->pending.  It reads
// no other entry's examined fields, so that entries of the file are
// examined on several threads at once: the caller has claimed e
// (settle_file_entry).
void settle_in_file(doc* d, obj_entry* e);
// Examines e, an entry of an object in the file, unless it is examined
// already: the thread that moves its pending from 1 to 2 examines it, any
// other waits for it (load.cpp).
void settle_file_entry(doc* d, obj_entry* e);
// Examines the pending entry e of an object in an object stream
// (objstm.cpp): the stream is read when one of its objects is first looked
// up, and every entry it holds is settled then.  e stays pending when the
// stream cannot be read yet (an encrypted file whose crypt is not made);
// else it is settled (its pending cleared), with no text (objstm_data null)
// when the stream or the object cannot be read.  The caller holds the lock.
void settle_in_stream(doc* d, obj_entry* e);
// Marks e examined: its fields are final, for every thread that then reads
// e->pending as 0.
inline void entry_settled(obj_entry* e)
{
    std::atomic_ref<int32_t>(e->pending).store(0, std::memory_order_release);
}

// ---- the scanning load ----

// Fills d->objs with every object header found, settles stream extents and
// prunes what lies inside stream data (objects.cpp).
void discover_objects(doc* d);
// The integer value of the direct object whose header starts at t->start
// ('8 0 obj 120 endobj' gives 120); -1 when there is none.
int64_t read_obj_int(const uint8_t* data, int64_t len, const obj_entry* t);

// Opens the encrypted d (its objects discovered) with the standard security
// handler and password (null: none), setting d->crypt (decrypt.cpp).  0, or
// -1 with *st set to load_crypt and why (d->oom set when memory ran short).
int open_crypt(doc* d, const char* password, load_status* st);
// Decrypts the data src[0, n) of the object stream num, generation gen, of
// d (whose crypt is set), appending it to out.  0, or -1 when it cannot be.
int objstm_decrypt(const doc* d, int64_t num, int64_t gen, const uint8_t* src, int64_t n,
                   buf* out);

// True when e is a stream whose dictionary's /Type is /ObjStm (objstm.cpp).
bool is_objstm(const doc* d, const obj_entry* e);
// Appends one entry for each object kept in an object stream.
void expand_object_streams(doc* d);

// Keeps one definition per object number (table.cpp).  load_ok, or the
// failure of an empty file or of an encrypted one (unless d->keep_encrypted) (load_no_memory when the index
// cannot be built).
int32_t finalise_table(doc* d);
// The page tree root of d, or -1 with st set (load_no_pages_ref).
int64_t find_page_tree_root(doc* d, load_status* st);

// Fills d->pages from the tree at root (pages.cpp); load_ok or the failure.
// With recover set, a tree that cannot be walked (a broken tree, pages
// inline in /Kids) gives its pages all the same, d->pages_recovered telling
// how they were found.
int32_t load_pages(doc* d, int64_t root, int32_t recover);
// Walks the page tree at node: >0 pages in the list, 0 no usable /Kids, -1
// broken tree, -2 an inline dictionary in the root's /Kids, -3 out of memory.
int64_t resolve_pages(doc* d, int64_t node, uint8_t* visited);

}  // namespace vellix

#endif
