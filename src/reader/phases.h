// The reading phases of a load, in the order doc_load runs them (one file
// each), and what they share.  Internal to the reader.
#ifndef VELLIX_READER_PHASES_H
#define VELLIX_READER_PHASES_H

#include <cstdint>

#include "reader/doc.h"
#include "support/buf.h"

namespace vellix {

// Sets d->root_num, d->info_num, d->encrypted and d->encrypt_trailer from
// the trailers (xref.cpp).
void read_trailer(doc* d);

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

// True when e is a stream whose dictionary names /ObjStm (objstm.cpp).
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
