// The document reader: one input PDF file loaded into a `doc`, its object
// table of byte offsets and its page list.  Other layers read objects through
// the object view (reader/view.h) and the page attributes (reader/attrs.h).
#ifndef VELLIX_READER_DOC_H
#define VELLIX_READER_DOC_H

#include <cstdint>

#include "reader/vec.h"

namespace vellix {

// Larger object numbers are dropped.
constexpr int64_t max_obj_num = 8388607;

// One definition of an indirect object.  Positions are offsets into the
// document's data; -1 means none.
struct obj_entry {
    int64_t num;          // object number, > 0
    int64_t gen;          // generation as written; 0 for an object-stream object
    int64_t start;        // first digit of the header; -1 in an object stream
    int64_t dict_start;   // the "<" that opens the dictionary right after "obj"; -1 when none
    int64_t stream_kw;    // the "stream" keyword after the dictionary; -1 when no stream
    int64_t data_start;   // first byte of stream data; -1 when no stream
    int64_t data_end;     // one past the last byte of stream data; -1 when unknown
    int64_t endobj_pos;   // the "endobj" keyword; -1 when none
    int32_t is_stream;    // 1 when the dictionary is followed by "stream"
    int32_t in_objstm;    // 1 when the text lies in a decoded object stream
    const uint8_t* objstm_data;  // the object's text in an arena block; not owned
    int64_t objstm_len;          // bytes of that text
    // An entry taken from the cross-reference data (a load with load_lazy)
    // is examined when it is first looked up (doc_find):
    int32_t pending;      // 1 until then: only num, gen, start (in the file) or
                          // stm_num and stm_index (in an object stream) are set.  Read
                          // and written atomically: loaded documents are read on threads
    int64_t stm_num;      // the object stream that holds it, as the data says; 0 when none
    int64_t stm_index;    // its place in that stream, as the data says
};

// One page of the document.
struct page_entry {
    int64_t num;               // object number of the page object
    int64_t parent_num;        // the /Pages node that listed it; -1 when the root is the page
    int64_t inherited_rotate;  // rotation inherited from the ancestors, 0..359
    double box_x, box_y;       // lower-left corner of the page box
    double box_w, box_h;       // size of the page box, both > 0
    int64_t rotate;            // effective rotation, set by the job
};

struct pdf_obj;
struct doc_crypt;
struct lazy_table;

// Arenas of a document's own for the threads that fetch its objects at
// once (obj_fetch_many, reader/model.h).
constexpr int32_t doc_fetch_arenas = 16;

// One loaded input file.  Valid when zeroed.
struct doc {
    uint8_t* data;     // the whole file; owned unless borrowed (never written to then)
    int64_t len;       // bytes in data
    int64_t root_num;  // object named by /Root; -1 when none
    int32_t encrypted; // 1 once a trailer names /Encrypt
    int64_t encrypt_trailer;  // the "<<" of the newest trailer (or cross-reference stream
                              // dictionary) that names /Encrypt; -1 when none
    int32_t keep_encrypted;   // 1 when the load was asked to keep an encrypted file
    objvec objs;       // during loading every definition; afterwards one per number
    vellix::arena arena;  // decoded object streams
    pagevec pages;     // pages in document order
    int64_t max_num;   // largest object number in the final table
    num_index index;   // object number -> first index in objs, for the final table
    int32_t oom;       // 1 once an allocation failed in a way that loses objects
    int32_t borrowed;  // 1 when data belongs to the caller (doc_load_view)
    // What loading had to leave out, for the job's warnings:
    int64_t lost_streams;  // streams whose end could not be found (no usable /Length, no
                           // endstream before the end of the file), not inside other data
    int64_t lost_objstms;  // object streams that could not be decoded or read
                           // (both, with xref_trusted: those that lookups found so far;
                           // lost_streams is added to atomically, lost_objstms under
                           // the lock that examining object streams' entries takes)
    int64_t tree_count;    // the /Count of the page tree's root; -1 when it has none
    int64_t info_num;      // object named by the trailer's /Info; -1 when none
    int64_t catalog_num;   // the catalog the page tree was found from; -1 when none
    int32_t pages_recovered;  // a page_recovery: how the pages were found
    int64_t pages_root;    // the page tree's root that the pages were read from; -1 when none
    int64_t page_limit;    // > 0: the page tree is walked up to this many pages only
    int32_t pages_cut;     // 1 when the walk stopped at page_limit with pages left unread
    // The object model (reader/model.h):
    pdf_obj* fetched;       // fetched[num] for 0 <= num <= max_num, once obj_fetch ran; owned
    val_arena values;       // what fetched values hold
    val_arena fetch_vals[doc_fetch_arenas];  // what obj_fetch_many's threads fetched
    int32_t fetch_lock;     // 1 while a thread makes fetched or grows values (obj_fetch)
    doc_crypt* crypt;       // how strings and streams are decrypted when fetched (a load
                            // with load_decrypt of an encrypted file makes it); null: they
                            // are used as stored; owned
    // A load with load_lazy (reader/xref.cpp):
    int32_t mapped;         // 1 when data is the file mapped into memory (munmap'ed by doc_free)
    int32_t xref_trusted;   // 1 when the table is the file's cross-reference data, read
                            // without scanning: its entries are examined when looked up
    int32_t xref_gen_nonzero;  // with xref_trusted: 1 when an object in use has a
                               // generation other than 0
    int32_t xref_last_stream;  // with xref_trusted: 1 when the last section is a
                               // cross-reference stream (0 for a table, hybrid or not)
    lazy_table* lazy;       // what examining the entries needs; null unless xref_trusted; owned
};

// How a document's pages were found.  Only a load asked to recover pages
// gives anything but pages_walked.
enum page_recovery : int32_t {
    pages_walked = 0,       // by walking the page tree
    recovered_inline = 1,   // the tree walked with its inline page dictionaries as pages
    recovered_by_type = 2,  // the tree could not be walked: the objects of /Type /Page,
                            // in the order of the file
};

// Why a load failed.  The job turns each into its message (job/job.h).
enum load_error : int32_t {
    load_ok = 0,
    load_null_path,     // no path
    load_cannot_open,   // the file cannot be opened (os_error tells why)
    load_empty,         // the file is empty, or its size cannot be found
    load_read_error,    // it cannot be read whole (a directory, a short read, no memory)
    load_no_objects,    // no object header anywhere: not a PDF
    load_encrypted,     // a trailer names /Encrypt
    load_no_pages_ref,  // the catalog (num) names no page tree
    load_inline_kids,   // the root's /Kids holds a dictionary instead of references
    load_broken_tree,   // the page tree at num cannot be walked
    load_no_pages,      // the page tree holds no page
    load_no_memory,     // memory ran out where objects would be lost
    load_crypt,         // load_decrypt: the file could not be opened (crypt, crypt_v,
                        // crypt_r, crypt_handler and crypt_filter tell why)
};

// The outcome of a load.
struct load_status {
    int32_t error;     // a load_error
    int32_t os_error;  // errno of a failed open or read; 0 when none
    int64_t num;       // the object a message names (catalog, tree root); -1 when none
    // load_crypt: the security handler's outcome (reader/security.h)
    int32_t crypt = 0;          // a crypt_result
    int32_t crypt_v = 0;        // the /Encrypt dictionary's /V and /R, as read
    int32_t crypt_r = 0;
    int32_t crypt_handler = 0;  // a crypt_handler
    char crypt_filter[32] = {}; // its /Filter name, NUL-terminated
};

// What a load may do beyond the default (the flags of doc_load).
// load_keep_encrypted: an encrypted file loads instead of failing with
// load_encrypted; its strings and streams stay as stored (encrypted), so an
// object stream in it is not read (it counts in lost_objstms), and the
// security handler (reader/security.h) reads its /Encrypt dictionary.
constexpr int32_t load_keep_encrypted = 1;
// load_recover_pages: a page tree that cannot be walked (load_broken_tree,
// load_inline_kids) gives its pages all the same (d->pages_recovered says
// how) instead of failing the load.
constexpr int32_t load_recover_pages = 2;
// load_decrypt: an encrypted file is opened with the standard security
// handler (the empty user password first, then the password given as the
// user or the owner password): d->crypt is made, object streams are
// decrypted before they are read, and obj_fetch decrypts every string and
// stream it hands out.  A file that cannot be opened fails with load_crypt.
constexpr int32_t load_decrypt = 4;
// load_lazy: the file is mapped instead of read (where it can be), and when
// its cross-reference data is sound (from the last startxref, every table
// and stream section through /Prev and /XRefStm reads, and every object in
// use is "N G obj" at the offset it gives) the table is taken from it: no
// scan of the file, each object examined when it is first looked up, an
// object stream decoded when one of its objects is.  Damaged data, or a
// catalog or page tree that cannot be read from it, gives the scanning load
// instead (d->xref_trusted 0).  load_recover_pages is honoured by that load.
constexpr int32_t load_lazy = 8;
// load_threads: with load_lazy, a large file's object headers are checked
// on up to load_header_threads threads beside the caller's.
constexpr int32_t load_threads = 16;
constexpr int32_t load_header_threads = 3;
// load_first_page: with load_lazy, the page tree of a file read through its
// cross-reference data (and not encrypted) is walked to its first page only
// (d->pages_cut says whether more were left unread): for a foreground of which
// only that page is drawn.  The scanning load walks every page.
constexpr int32_t load_first_page = 32;

// Loads path into d (whose previous contents are overwritten, not released).
// Returns 0 on success; -1 on failure with *st telling why, and d then owns
// nothing.  st may be null; flags is 0 or any of load_keep_encrypted,
// load_recover_pages and load_decrypt; password (NUL-terminated UTF-8, or
// null for none) is tried with load_decrypt.
int doc_load(const char* path, doc* d, load_status* st, int32_t flags = 0,
             const char* password = nullptr);

// Loads a document from bytes already in memory.  Takes ownership of data
// (len > 0 bytes, from malloc) whatever the result.  Results as doc_load.
int doc_load_bytes(uint8_t* data, int64_t len, doc* d, load_status* st, int32_t flags = 0,
                   const char* password = nullptr);

// Loads a document from bytes that stay the caller's: they must stay as they
// are until doc_free.  Results as doc_load.
int doc_load_view(const uint8_t* data, int64_t len, doc* d, load_status* st,
                  int32_t flags = 0, const char* password = nullptr);

// The document d (loaded with load_decrypt, its crypt set) written again
// as a PDF file without encryption: every object of its table with its
// number and generation, strings and streams decrypted, object streams'
// objects as objects of their own, a classic cross-reference table and a
// trailer with d's /Root, /Info and /ID.  *out receives a malloc'ed block of
// *out_len bytes that the caller frees.  0, or -1 when memory ran short.
int doc_plain_copy(doc* d, uint8_t** out, int64_t* out_len);

// Releases all that d owns and zeroes it.  Safe on a zeroed or released record.
void doc_free(doc* d);

// The entry of the final table with this number, or null.  An entry still
// pending (a lazy load) is examined first; one that turns out to have no
// text (in an object stream that does not read, or a stream whose end
// cannot be found, which the scanning load leaves out) is then null.  Safe
// on several threads at once.
const obj_entry* doc_find(const doc* d, int64_t num);

}  // namespace vellix

#endif
