// Page attributes read from an object's own dictionary window: its page
// type, its box and its rotation.  Inheritance is the page tree walk's.
#ifndef VELLIX_READER_ATTRS_H
#define VELLIX_READER_ATTRS_H

#include <cstdint>

#include "reader/doc.h"

namespace vellix {

// 1 for /Type /Page, 2 for /Type /Pages, 0 otherwise.
int obj_type(const doc* d, const obj_entry* e);
// The kids of the page-tree node num as the tree walk reads its /Kids (the
// first /Kids that holds an array, its references read leniently: '[3 R]',
// '[3[ 0 R]'): their count, with *out a malloc'ed array of their numbers
// that the caller frees; -1 (*out null) when num names no object, it has no
// usable /Kids, one of them is an inline dictionary, or memory ran short.
int64_t node_kids(const doc* d, int64_t num, int64_t** out);
// The object's own box under key ("CropBox", "MediaBox"): the first of its
// values that is a usable box (an array of four numbers, or a reference to
// one; its numbers may be references; corners either way round).  1 with
// out set to x, y of the lower-left corner, width and height (both > 0),
// else 0 with out untouched.
int obj_box_of(const doc* d, const obj_entry* e, const char* key, double out[4]);
// The object's own /CropBox, else /MediaBox, as obj_box_of reads them: 1
// with the box written, else 0 with the outputs untouched.
int obj_box(const doc* d, const obj_entry* e, double* x, double* y, double* w, double* h);
// The object's own /Rotate: the value as written when >= 0; a negative
// multiple of 90 normalised into 0..359; -1 when absent or unusable.
int64_t obj_rotate_own(const doc* d, const obj_entry* e);

}  // namespace vellix

#endif
