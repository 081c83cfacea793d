// The JSON reader of the tests.
#include "jsonread.h"

#include <cstdlib>
#include <cstring>

namespace vt {

namespace {
// Reads JSON text by recursive descent and indexes qpdf's output by object reference. One jparser
// cursor is shared by the readers, each moving p past what it accepted and returning false at the
// first error, with p left there. The parsed tree is owned by the caller's root value. The index
// holds bare pointers into that tree, so it is built only after parsing ends, and the tree must
// not change or move afterwards.
struct jparser {
    const char* p;
    const char* end;
    bool ok;
};
}  // namespace

static void json_ws(jparser* j)
{
    while (j->p < j->end && (*j->p == ' ' || *j->p == '\n' || *j->p == '\r' || *j->p == '\t'))
        ++j->p;
}

static bool json_string(jparser* j, std::string* out)
{
    if (j->p >= j->end || *j->p != '"')
        return false;
    ++j->p;
    while (j->p < j->end && *j->p != '"') {
        char c = *j->p++;
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (j->p >= j->end)
            return false;
        char e = *j->p++;
        switch (e) {
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case 'r': out->push_back('\r'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'u':
            // only names, numbers and references are looked at: any other
            // character stands as '?'
            if (j->end - j->p < 4)
                return false;
            j->p += 4;
            out->push_back('?');
            break;
        // A quote, backslash or slash after the backslash stands for itself.
        default: out->push_back(e); break;
        }
    }
    // The loop also ends when the text runs out, which means the closing quote never came.
    if (j->p >= j->end)
        return false;
    ++j->p;
    return true;
}

static bool json_value(jparser* j, jval* v, int depth)
{
    // The outermost value has depth 0, so the limit bounds the recursion on deeply nested input.
    json_ws(j);
    if (j->p >= j->end || depth > 512)
        return false;
    char c = *j->p;
    if (c == '{' || c == '[') {
        v->kind = c == '{' ? jval::obj_v : jval::arr_v;
        char close = c == '{' ? '}' : ']';
        ++j->p;
        json_ws(j);
        // An empty container is settled here because the loop below demands a value first; that is
        // also why "[1,]" fails.
        if (j->p < j->end && *j->p == close) {
            ++j->p;
            return true;
        }
        for (;;) {
            if (v->kind == jval::obj_v) {
                json_ws(j);
                v->keys.emplace_back();
                if (!json_string(j, &v->keys.back()))
                    return false;
                json_ws(j);
                if (j->p >= j->end || *j->p != ':')
                    return false;
                ++j->p;
            }
            v->items.emplace_back();
            // The reference to the new last item stays valid during the call, which appends only
            // to that item's own vectors.
            if (!json_value(j, &v->items.back(), depth + 1))
                return false;
            json_ws(j);
            if (j->p >= j->end)
                return false;
            if (*j->p == ',') {
                ++j->p;
                continue;
            }
            if (*j->p != close)
                return false;
            ++j->p;
            return true;
        }
    }
    if (c == '"') {
        v->kind = jval::str_v;
        return json_string(j, &v->str);
    }
    auto word = [&](const char* w) {
        size_t n = std::char_traits<char>::length(w);
        if (static_cast<size_t>(j->end - j->p) < n || std::string(j->p, n) != w)
            return false;
        j->p += n;
        return true;
    };
    // Nothing is stored: a new jval is null_v already.
    if (word("null"))
        return true;
    if (word("true") || word("false")) {
        v->kind = jval::bool_v;
        v->truth = j->p[-1] == 'e' && j->p[-2] == 'u';  // "true", not "false"
        return true;
    }
    const char* s = j->p;
    while (j->p < j->end && (std::strchr("+-0123456789.eE", *j->p) != nullptr))
        ++j->p;
    if (j->p == s)
        return false;
    std::string t(s, j->p);
    v->kind = jval::num_v;
    v->num = std::strtod(t.c_str(), nullptr);
    // "12" counts as an integer, "12.0" and "1e3" do not.
    v->is_int = t.find_first_of(".eE") == std::string::npos;
    return true;
}

bool json_parse(const std::string& text, jval* out)
{
    jparser j{text.data(), text.data() + text.size(), true};
    if (!json_value(&j, out, 0))
        return false;
    json_ws(&j);
    // Anything but whitespace after the value makes the text invalid.
    return j.p == j.end;
}

const jval* json_get(const jval* o, const std::string& key)
{
    if (!o || o->kind != jval::obj_v)
        return nullptr;
    // With duplicate names the first member wins.
    for (size_t i = 0; i < o->keys.size(); ++i)
        if (o->keys[i] == key)
            return &o->items[i];
    return nullptr;
}

bool qpdf_view_parse(const std::string& text, qpdf_view* v)
{
    if (!json_parse(text, &v->root))
        return false;
    const jval* q = json_get(&v->root, "qpdf");
    const jval* pages = json_get(&v->root, "pages");
    if (!q || q->kind != jval::arr_v || q->items.size() < 2 || !pages ||
        pages->kind != jval::arr_v)
        return false;
    const jval& objs = q->items[1];
    for (size_t i = 0; i < objs.keys.size(); ++i) {
        const std::string& k = objs.keys[i];
        // "obj:12 0 R" is stored under "12 0 R", the form references take; other keys, such as the
        // trailer's, are passed over.
        if (k.compare(0, 4, "obj:") != 0)
            continue;
        const jval* d = json_get(&objs.items[i], "value");
        if (d)
            v->values[k.substr(4)] = d;
        // A stream has no "value"; its dictionary goes into dicts but not into values. json_get
        // passes a null on, so a missing "stream" is harmless.
        if (!d)
            d = json_get(json_get(&objs.items[i], "stream"), "dict");
        if (d && d->kind == jval::obj_v)
            v->dicts[k.substr(4)] = d;
    }
    for (const jval& p : pages->items) {
        const jval* ref = json_get(&p, "object");
        auto it = ref && ref->kind == jval::str_v ? v->dicts.find(ref->str) : v->dicts.end();
        // A page that cannot be resolved still gets an entry, keeping pages and page_refs
        // parallel.
        v->pages.push_back(it == v->dicts.end() ? nullptr : it->second);
        v->page_refs.push_back(ref && ref->kind == jval::str_v ? ref->str : "");
    }
    return true;
}

// Follows one reference only: dicts holds nothing but dictionaries, so an object that is an array
// or another reference gives null.
const jval* qpdf_deref(const qpdf_view* q, const jval* v)
{
    if (v && v->kind == jval::str_v) {
        auto it = q->dicts.find(v->str);
        return it == q->dicts.end() ? nullptr : it->second;
    }
    return v && v->kind == jval::obj_v ? v : nullptr;
}

}  // namespace vt
