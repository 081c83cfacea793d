// A small JSON reader, for what qpdf --json prints: objects, arrays,
// strings (\u escapes read as '?'), numbers, true, false and null.
#ifndef VELLIX_TESTS_JSONREAD_H
#define VELLIX_TESTS_JSONREAD_H

#include <string>
#include <unordered_map>
#include <vector>

namespace vt {

struct jval {
    enum kind_t { null_v, bool_v, num_v, str_v, arr_v, obj_v } kind = null_v;
    double num = 0;              // num_v
    bool is_int = false;         // num_v written without '.' or exponent
    bool truth = false;          // bool_v
    std::string str;             // str_v
    std::vector<jval> items;     // arr_v: the elements; obj_v: the member values
    std::vector<std::string> keys;  // obj_v: the member names, parallel to items
};

// Reads the whole of text into *out; false when it is no JSON value.
bool json_parse(const std::string& text, jval* out);

// The member `key` of object o, or null (also when o is null or no object).
const jval* json_get(const jval* o, const std::string& key);

// What qpdf reads in a file, from its `qpdf --json=2` output with the
// "pages" and "qpdf" keys.  The pointers lead into root, so a view is never
// copied.
struct qpdf_view {
    jval root;                                           // the whole --json output
    std::unordered_map<std::string, const jval*> dicts;  // "12 0 R" -> object dictionary
    std::unordered_map<std::string, const jval*> values; // "12 0 R" -> value of a non-stream
    std::vector<const jval*> pages;                      // page dictionaries, in order
    std::vector<std::string> page_refs;                  // their objects: "3 0 R"
    qpdf_view() = default;
    qpdf_view(const qpdf_view&) = delete;
    qpdf_view& operator=(const qpdf_view&) = delete;
};

// Reads `qpdf --json=2` output into v.  False when it is not such output.
bool qpdf_view_parse(const std::string& text, qpdf_view* v);

// The dictionary that v stands for: v itself, or the object a reference
// ("12 0 R") names; null when neither.
const jval* qpdf_deref(const qpdf_view* q, const jval* v);

}  // namespace vt

#endif
