// Page selections: "1-3,7,10-z", page numbers from 1, z for the last page,
// each range ascending or descending.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "job/job.h"
#include "job/run.h"

namespace vellix {

// One item of a selection: its text [a, b) and the two ends it names
// (z: -1; a single page: first == last).
struct range_item {
    const char* a;
    const char* b;
    int64_t first;
    int64_t last;
};

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Reads a page number or 'z' at *p (before end): the number (>= 1), -1 for
// z, -2 for the number 0, or 0 when there is none (a number too long for a
// page counts as none).
static int64_t read_page(const char** p, const char* end)
{
    const char* s = *p;
    if (s < end && (*s == 'z' || *s == 'Z')) {
        *p = s + 1;
        return -1;
    }
    int64_t v = 0;
    const char* q = s;
    while (q < end && *q >= '0' && *q <= '9') {
        if (v > max_output_pages * 10)
            return 0;
        v = v * 10 + (*q - '0');
        ++q;
    }
    if (q == s)
        return 0;
    *p = q;
    return v == 0 ? -2 : v;
}

// Formats why[size] from the item's text.
static void item_error(char* why, int64_t size, const range_item& it, const char* what)
{
    if (size > 0)
        std::snprintf(why, static_cast<size_t>(size), "'%.*s': %s",
                      static_cast<int>(it.b - it.a), it.a, what);
}

// Reads the item [a, b) into *it; false with why set when it is no item.
static bool read_item(const char* a, const char* b, range_item* it, char* why, int64_t size)
{
    while (a < b && is_blank(*a))
        ++a;
    while (b > a && is_blank(b[-1]))
        --b;
    *it = range_item{a, b, 0, 0};
    if (a == b) {
        if (size > 0)
            std::snprintf(why, static_cast<size_t>(size), "an empty item");
        return false;
    }
    const char* p = a;
    it->first = read_page(&p, b);
    if (it->first == 0 || it->first == -2) {
        item_error(why, size, *it, it->first ? "pages are counted from 1" : "not a page number");
        return false;
    }
    while (p < b && is_blank(*p))
        ++p;
    if (p == b) {
        it->last = it->first;
        return true;
    }
    if (*p != '-') {
        item_error(why, size, *it, "not a page number or a range");
        return false;
    }
    ++p;
    while (p < b && is_blank(*p))
        ++p;
    if (p == b) {
        item_error(why, size, *it, "the range has no end");
        return false;
    }
    it->last = read_page(&p, b);
    if (it->last == -2) {
        item_error(why, size, *it, "pages are counted from 1");
        return false;
    }
    if (it->last == 0 || p != b) {
        item_error(why, size, *it, "the range's end is not a page number");
        return false;
    }
    return true;
}

// Calls f(item) for each item of text; false (why set) at the first bad one.
template <class F>
static bool each_item(const char* text, char* why, int64_t size, F f)
{
    const char* end = text + std::strlen(text);
    const char* a = text;
    for (;;) {
        const char* comma = static_cast<const char*>(std::memchr(a, ',', end - a));
        const char* b = comma ? comma : end;
        range_item it;
        if (!read_item(a, b, &it, why, size) || !f(it))
            return false;
        if (!comma)
            return true;
        a = comma + 1;
    }
}

int check_ranges(const char* text, char* why, int64_t size)
{
    if (!text)
        return 1;
    return each_item(text, why, size, [](const range_item&) { return true; }) ? 1 : 0;
}

int parse_ranges(const char* text, int64_t count, const char* doc, int64_t** out, int64_t* n,
                 char* why, int64_t size)
{
    *out = nullptr;
    *n = 0;
    // the pages named, counted first so that one block holds them
    int64_t total = 0;
    auto in_doc = [&](const range_item&, int64_t page) {
        if (page > count) {
            if (size > 0)
                std::snprintf(why, static_cast<size_t>(size),
                              "%s has %ld page%s; page %ld does not exist", doc,
                              static_cast<long>(count), count == 1 ? "" : "s",
                              static_cast<long>(page));
            return false;
        }
        return true;
    };
    bool ok = each_item(text, why, size, [&](const range_item& it) {
        int64_t f = it.first < 0 ? count : it.first, l = it.last < 0 ? count : it.last;
        if (!in_doc(it, f) || !in_doc(it, l))
            return false;
        total += (f <= l ? l - f : f - l) + 1;
        if (total > max_output_pages) {
            item_error(why, size, it, "the selection names more than 1000000 pages");
            return false;
        }
        return true;
    });
    if (!ok)
        return -1;
    int64_t* pages = static_cast<int64_t*>(std::malloc(static_cast<size_t>(total ? total : 1) *
                                                       sizeof(int64_t)));
    if (!pages) {
        if (size > 0)
            std::snprintf(why, static_cast<size_t>(size), "out of memory");
        return -1;
    }
    int64_t k = 0;
    each_item(text, why, size, [&](const range_item& it) {
        int64_t f = it.first < 0 ? count : it.first, l = it.last < 0 ? count : it.last;
        for (int64_t p = f;; p += f <= l ? 1 : -1) {
            pages[k++] = p - 1;
            if (p == l)
                break;
        }
        return true;
    });
    *out = pages;
    *n = total;
    return 0;
}

}  // namespace vellix
