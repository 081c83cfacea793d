// The document information kept in the output: the background's /Info
// dictionary and its catalog's XMP /Metadata stream.  Read once, mapped
// onto the output's objects, written by either way of writing.
#ifndef VELLIX_JOB_KEPT_INFO_H
#define VELLIX_JOB_KEPT_INFO_H

#include <cstdint>

#include "import/import.h"
#include "reader/doc.h"
#include "reader/model.h"
#include "support/buf.h"

namespace vellix {

// What the background gives of its document information.  Valid when
// zeroed (then nothing is kept: set both numbers to -1 for "none").
struct kept_info {
    int64_t info_num;      // its /Info dictionary; -1: none
    span dict;             // a new document: that dictionary's text in the document's
                           // memory; zeroed in document mode
    int64_t metadata_num;  // a new document: its catalog's /Metadata stream; -1: none (document
                           // mode keeps the catalog, and the stream with it)
};

// Reads the document information of d for a new document: the /Info the
// reader found, when it is a dictionary, and the catalog's /Metadata when it
// names a stream.  Never fails.
void info_read(const doc* d, kept_info* out);

// Reads it for document mode: the /Info the reader found, else the one the
// last trailer names (trailer; null: none), when the model reads a
// dictionary there.  The /Metadata stays in the kept catalog.
void info_read_document(doc* d, const pdf_val* trailer, kept_info* out);

// Maps a new document's information onto its copies: what the dictionary
// refers to, then the /Metadata stream, added to the end of m (d's copy
// list).  0, or -1 when memory ran short.
int info_map(const kept_info* ki, renumber_map* m);

// Appends the new document's information object num: the background's
// entries, references renumbered through m, with vellix as its /Producer.
void info_put(const kept_info* ki, const renumber_map* m, int64_t num, obj_out* o);

// Appends " /Metadata N 0 R" to a new document's catalog when the stream
// is kept (m: its copy list, numbered).
void info_put_catalog(const kept_info* ki, const renumber_map* m, buf* out);

// Appends the trailer's " /Info N 0 R" for the information object num (no
// entry when num < 1).
void info_put_trailer(int64_t num, buf* out);

}  // namespace vellix

#endif
