// A small JSON reader, for what qpdf --json prints: objects, arrays,
// strings (\u escapes read as '?'), numbers, true, false and null.
#ifndef VELLIX_TESTS_JSONREAD_H
#define VELLIX_TESTS_JSONREAD_H

#include <string>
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

}  // namespace vt

#endif
