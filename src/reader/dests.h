// Destinations inside a document, as links and bookmarks name them: an
// explicit destination ([page /XYZ left top zoom]), or a name looked up in
// the catalog's /Dests dictionary or its /Names /Dests name tree, which are
// indexed once, on the first lookup.
#ifndef VELLIX_READER_DESTS_H
#define VELLIX_READER_DESTS_H

#include <cstdint>

#include "reader/doc.h"
#include "reader/values.h"

namespace vellix {

// How a destination shows its page.
enum dest_kind : int32_t {
    dest_xyz = 0,   // [page /XYZ left top zoom]
    dest_fit = 1,   // [page /Fit]
    dest_fith = 2,  // [page /FitH top]
    dest_fitv = 3,  // [page /FitV left]
    dest_fitr = 4,  // [page /FitR left bottom right top]
    dest_fitb = 5,  // [page /FitB]
    dest_fitbh = 6, // [page /FitBH top]
    dest_fitbv = 7, // [page /FitBV left]
};

// The largest coordinate a destination or an annotation may give; a larger
// one (or one that is no finite number) is damage and is not used.
constexpr double max_coordinate = 1e9;

// A destination read: its page and view.
struct dest_view {
    int64_t page;       // index into the document's pages
    int32_t kind;       // a dest_kind
    int32_t nargs;      // the view's numbers: 3 for XYZ, 1 for FitH/FitV/FitBH/FitBV, 4 for FitR
    double args[4];     // in the order written
    int32_t has[4];     // 1 where the number is given, 0 where it is null (keep the current)
                        // or unusable (beyond max_coordinate)
};

// The document's named destinations: name (its bytes) -> its value.
struct dest_name {
    uint64_t hash;     // of the name's bytes
    int64_t key;       // where the name's bytes start in keys
    int64_t key_len;
    span value;        // the destination: an array, or a dictionary whose /D holds it
};
struct dest_names {
    buf keys;           // every name's bytes, one after the other
    dest_name* items;   // owned
    int64_t count;
    int64_t cap;
    int32_t* slots;     // open addressing over items: -1 empty; owned
    uint64_t mask;      // slots - 1
};
void dest_names_free(dest_names* n);

// What reading destinations of one document needs, built as it is first
// needed.  Valid when zeroed; nav_free releases it.
struct nav_index {
    num_index pages;     // page object number -> index into the pages
    int32_t pages_built; // 1 once pages is built
    dest_names names;    // the named destinations
    int32_t names_built; // 1 once names is built (even when it failed part-way)
};
void nav_free(nav_index* x);

// What read_dest found.
enum dest_result : int32_t {
    dest_ok = 1,       // *out is set
    dest_none = 0,     // the value names no destination in this document (another file's
                       // page number, an empty array, a page object that is not one of the
                       // document's pages)
    dest_missing = -1, // a name that no /Dests entry defines, or a value that cannot be read
};

// Reads the destination that the value v of a /Dest key or of a GoTo
// action's /D names in d: an explicit array, a name or a string (looked up
// in the named destinations, whose value may be an array or a dictionary
// with /D), references followed.  An integer where the page should be is
// taken as a page index, as viewers do.  x holds the indexes; they are built
// on first use (memory short: lookups then find nothing).
int32_t read_dest(const doc* d, span v, nav_index* x, dest_view* out);

// The index into d's pages of page object num, or -1.
int64_t page_index_of(const doc* d, nav_index* x, int64_t num);

}  // namespace vellix

#endif
