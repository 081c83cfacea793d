// Generated PDF files of one shape each, at any size: the families of
// files on which a reader that finds objects by scanning may do work that
// grows faster than the file (wide page tree nodes, deep trees, long
// reference chains, many object streams, many revisions, padded
// dictionaries).  Shared by the tests, which check every family at a small
// size, and by bench/shape_bench, which times the jobs as the size grows.
#ifndef VELLIX_TESTS_SHAPES_H
#define VELLIX_TESTS_SHAPES_H

#include <cstdint>
#include <span>
#include <string>

namespace vt {

enum class shape_kind : int32_t {
    flat_inherit_first,  // one /Pages node; /Resources /MediaBox /CropBox /Rotate before /Kids
    flat_inherit_last,   // the same four keys after /Kids
    flat_res_last,       // only /Resources inherited, after /Kids; pages have their own box
    flat_box_last,       // /MediaBox /CropBox /Rotate inherited after /Kids; own /Resources
    flat_own,            // nothing inherited: every page has its own keys
    flat_bare,           // no /Resources and no box anywhere
    two_level_last,      // about sqrt(n) nodes of sqrt(n) pages; /Resources after /Kids at the root
    two_level_first,     // the same with the root's keys before its /Kids
    deep_chain,          // a chain of n /Pages nodes, one page on each; keys at the root only
    kids_comments,       // flat tree whose /Kids array has a comment line between references
    many_contents,       // 8 pages with a /Contents array of n streams each
    shared_contents,     // one page whose /Contents array names one stream n times
    huge_resources,      // one page whose resource dictionary names n fonts and forms
    ref_chain,           // one page; its form refers to a dictionary that refers to a form ...
    shared_resources,    // n pages, each with /Resources naming one dictionary of 50 fonts
    indirect_lengths,    // n pages, each with a content stream and a form whose /Length follows
    many_objstm,         // n objects in object streams of 10, a cross-reference stream
    flat_objstm,         // the same with all n / 2 pages on the root, whose /Kids is in a stream
    many_xref_sections,  // n pages, each added by its own classic xref section and trailer
    many_xref_streams,   // the same with a cross-reference stream for each section
    many_updates,        // 4 pages, then n updates that redefine the same 3 objects
    padded_dicts,        // n pages whose dictionaries carry long strings, hex strings, comments
    header_strings,      // n pages, each with a string holding "3 0 obj << ... >> endobj" text
    many_annots,         // 10 pages with n annotations in all
    kept_navigation,     // n pages, each with an annotation drawn by its appearance, a link to
                         // a named destination (a name tree of two levels), an outline item
    deep_outline,        // one page and an outline of n items, each the child of the one before,
                         // every one leading to a destination named in /Dests
};

// One family: its name on the benchmark's lines and what its size counts.
struct shape_info {
    shape_kind kind;
    const char* name;  // short, unique, [a-z_]
    const char* unit;  // what n counts: "pages", "streams", "objects", ...
    int64_t bench_n;   // the benchmark's smallest size by default
    int64_t check_n;   // a size small enough for qpdf and pdfinfo in the tests
};

// Every family, in the order of shape_kind.
std::span<const shape_info> shape_list();

// The family's file at size n (n >= 1): a complete PDF with a correct
// classic xref table or cross-reference stream for every section.
std::string make_shape(shape_kind k, int64_t n);

// The number of pages of make_shape(k, n).
int64_t shape_pages(shape_kind k, int64_t n);

// A one-page letter-size document with one font and one content stream: the
// other side of every benchmarked job.
std::string one_page_pdf();

}  // namespace vt

#endif
