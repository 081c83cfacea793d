// Text stamps: the values a stamp is given as text: colours, and the
// variables filled per page.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "import/text.h"

namespace vellix {

// ---- small helpers ----

void text_fail(text_error* err, const char* fmt, ...)
{
    if (!err)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err->msg, sizeof err->msg, fmt, ap);
    va_end(ap);
}

// Changes only the ASCII letters, whatever the C locale; bytes of 0x80 and above pass unchanged,
// so UTF-8 text is left intact.
static uint8_t lower_b(uint8_t c)
{
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

// ASCII-case-insensitive comparison of a[0, n) with the whole of b.
static bool same_word(const char* a, int64_t n, const char* b)
{
    // a needs no NUL at n, so a name can be compared in place inside a longer string. The loop
    // also stops at b's NUL, so b is not read past its end.
    int64_t i = 0;
    for (; i < n && b[i]; ++i)
        if (lower_b(static_cast<uint8_t>(a[i])) != lower_b(static_cast<uint8_t>(b[i])))
            return false;
    // Both must end together: "page" against "pages" leaves the loop with i at 4 but b[4] still
    // 's', so it does not match.
    return i == n && b[i] == 0;
}

// A decimal number at t[*pos, end): digits, a point, digits (one digit at
// least), whatever the C locale says.  0 with *pos past it, or -1.
static int parse_dec(const char* t, int64_t* pos, int64_t end, double* v)
{
    // Works on a copy of the position, so *pos and *v keep their old values when there is no
    // number.
    int64_t p = *pos;
    double x = 0;
    int digits = 0;
    while (p < end && is_digit_b(static_cast<uint8_t>(t[p]))) {
        x = x * 10 + (t[p++] - '0');
        ++digits;
    }
    if (p < end && t[p] == '.') {
        ++p;
        // Each digit after the point counts a tenth of the one before: "0.25" adds 2 * 0.1, then 5
        // * 0.01.
        double scale = 0.1;
        while (p < end && is_digit_b(static_cast<uint8_t>(t[p]))) {
            x += (t[p++] - '0') * scale;
            scale /= 10;
            ++digits;
        }
    }
    // "5." and ".5" are accepted, a lone "." is not. Signs and exponents are not read, so a parsed
    // value is never negative.
    if (digits == 0)
        return -1;
    *v = x;
    *pos = p;
    return 0;
}

static int hex_val(uint8_t c)
{
    c = lower_b(c);
    if (is_digit_b(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// ---- colours ----

// CSS colour names and their RGB values.
struct named_color {
    const char* name;
    uint32_t rgb;
};
// Searched from the top with same_word, so the order is free and case does not matter.
static const named_color g_colors[] = {
    {"black", 0x000000},     {"white", 0xffffff},     {"red", 0xff0000},
    {"green", 0x008000},     {"blue", 0x0000ff},      {"yellow", 0xffff00},
    {"cyan", 0x00ffff},      {"magenta", 0xff00ff},   {"gray", 0x808080},
    {"grey", 0x808080},      {"silver", 0xc0c0c0},    {"maroon", 0x800000},
    {"olive", 0x808000},     {"lime", 0x00ff00},      {"aqua", 0x00ffff},
    {"teal", 0x008080},      {"navy", 0x000080},      {"fuchsia", 0xff00ff},
    {"purple", 0x800080},    {"orange", 0xffa500},    {"pink", 0xffc0cb},
    {"brown", 0xa52a2a},     {"gold", 0xffd700},      {"darkred", 0x8b0000},
    {"darkgreen", 0x006400}, {"darkblue", 0x00008b},  {"darkgray", 0xa9a9a9},
    {"darkgrey", 0xa9a9a9},  {"lightgray", 0xd3d3d3}, {"lightgrey", 0xd3d3d3},
};

static void set_rgb(text_color* c, uint32_t rgb)
{
    c->space = 3;
    // Takes 0xRRGGBB apart from the top byte down: 0xffa500 gives 1, 165/255 (about 0.647) and 0.
    c->v[0] = ((rgb >> 16) & 255) / 255.0;
    c->v[1] = ((rgb >> 8) & 255) / 255.0;
    c->v[2] = (rgb & 255) / 255.0;
    c->v[3] = 0;
}

// n components 0..1 separated by commas, filling t[pos, end): 0 or -1.
static int parse_parts(const char* t, int64_t pos, int64_t end, int n, double* v)
{
    for (int k = 0; k < n; ++k) {
        if (k > 0) {
            if (pos >= end || t[pos] != ',')
                return -1;
            ++pos;
        }
        // Only the upper bound needs a test, because parse_dec cannot return a negative number.
        if (parse_dec(t, &pos, end, &v[k]) != 0 || v[k] > 1)
            return -1;
    }
    // Anything left over is an error, so "0.5x", a trailing space or one component too many is
    // refused.
    return pos == end ? 0 : -1;
}

int parse_color(const char* text, text_color* out, text_error* err)
{
    const int64_t n = static_cast<int64_t>(std::strlen(text));
    // The colour is built here and copied to *out only on success, so a bad text leaves the
    // caller's colour alone.
    text_color c{};
    bool ok = false;
    if (n > 0 && text[0] == '#' && (n == 7 || n == 4)) {
        uint32_t rgb = 0;
        ok = true;
        for (int64_t i = 1; i < n; ++i) {
            const int h = hex_val(static_cast<uint8_t>(text[i]));
            // The loop runs on after a bad digit; rgb is then meaningless, but it is used only
            // while ok holds.
            if (h < 0)
                ok = false;
            // The short form doubles each digit, since h * 17 is the byte hh: "#f80" gives 255,
            // 136 and 0, the same as "#ff8800".
            rgb = n == 7 ? rgb << 4 | static_cast<uint32_t>(h)
                         : rgb << 8 | static_cast<uint32_t>(h * 17);
        }
        if (ok)
            set_rgb(&c, rgb);
    } else if (n > 2 && same_word(text, 2, "g:")) {
        // The length test before this asks for at least one character after the prefix, so a bare
        // "g:" ends up in the name search and fails there.
        c.space = 1;
        ok = parse_parts(text, 2, n, 1, c.v) == 0;
    } else if (n > 4 && same_word(text, 4, "rgb:")) {
        c.space = 3;
        ok = parse_parts(text, 4, n, 3, c.v) == 0;
    } else if (n > 5 && same_word(text, 5, "cmyk:")) {
        c.space = 4;
        ok = parse_parts(text, 5, n, 4, c.v) == 0;
    } else if (n > 0 && (is_digit_b(static_cast<uint8_t>(text[0])) || text[0] == '.')) {
        // A bare number is a grey without its prefix: "0.5" gives the same colour as "g:0.5".
        c.space = 1;
        ok = parse_parts(text, 0, n, 1, c.v) == 0;
    } else {
        for (const auto& nc : g_colors)
            if (same_word(text, n, nc.name)) {
                set_rgb(&c, nc.rgb);
                ok = true;
            }
    }
    if (!ok) {
        text_fail(err,
                  "bad colour '%.60s': give a name (red), #rrggbb, a grey g:0.5, rgb:1,0,0 or "
                  "cmyk:0,0,0,1 (components 0 to 1)",
                  text);
        return -1;
    }
    *out = c;
    return 0;
}

// ---- variables ----

static const char* const g_months[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
// Starts with Sunday to match the numbers weekday returns.
static const char* const g_days[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

// 0 (Sunday) .. 6 for a date of the Gregorian calendar.
static int weekday(int y, int m, int d)
{
    // Month offsets for a year counted from March, so a leap day falls at its end; January and
    // February therefore use the year before. For 2027-01-01, y becomes 2026 and 2026 + 506 - 20 +
    // 5 + 0 + 1 = 2518, which leaves 5: Friday.
    static const int t[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (m < 3)
        y -= 1;
    const int w = (y + y / 4 - y / 100 + y / 400 + t[(m + 11) % 12] + d) % 7;
    // The remainder keeps the sign of the sum in C++. A zeroed date, taken as January of year 0,
    // sums to -1 and becomes 6, so the index into g_days stays in range.
    return w < 0 ? w + 7 : w;
}

static int day_of_year(int y, int m, int d)
{
    static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The table holds the days before each month of a common year; the leap day is added from
    // March on. 1 March 2028 is 59 + 1 + 1 = 61.
    return before[(m + 11) % 12] + d + (leap && m > 2 ? 1 : 0);
}

// Appends value with at least width digits, padded with pad.
static void put_padded(buf* out, int64_t value, int width, char pad)
{
    // Room for any 64-bit value, which takes at most 20 characters with its sign, and the NUL.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
    // width is a minimum: a longer number is written whole, so 12345 with width 3 stays 12345.
    for (int k = static_cast<int>(std::strlen(digits)); k < width; ++k)
        buf_byte(out, static_cast<uint8_t>(pad));
    buf_str(out, digits);
}

// The date in format f[0, n): 0, or -1 with err set.
static int put_date(buf* out, const text_date* d, const char* f, int64_t n, text_error* err)
{
    // The month indexes g_months, so one outside 1 to 12 is shown as January. A zeroed date in the
    // default format gives "0000-01-00".
    const int month = d->month >= 1 && d->month <= 12 ? d->month : 1;
    for (int64_t i = 0; i < n; ++i) {
        if (f[i] != '%') {
            buf_byte(out, static_cast<uint8_t>(f[i]));
            continue;
        }
        // Steps to the field letter after the percent sign; a format that ends first has no letter
        // to read.
        if (++i >= n) {
            text_fail(err, "date format ends with %%");
            return -1;
        }
        const int wd = weekday(d->year, month, d->day);
        switch (f[i]) {
        case 'Y':
            put_padded(out, d->year, 4, '0');
            break;
        case 'y':
            put_padded(out, d->year % 100, 2, '0');
            break;
        case 'm':
            put_padded(out, month, 2, '0');
            break;
        case 'd':
            put_padded(out, d->day, 2, '0');
            break;
        case 'e':
            put_padded(out, d->day, 2, ' ');
            break;
        case 'H':
            put_padded(out, d->hour, 2, '0');
            break;
        case 'I':
            // Hours 0 and 12 both show as 12 and 13 shows as 01; %p tells the halves of the day
            // apart.
            put_padded(out, d->hour % 12 == 0 ? 12 : d->hour % 12, 2, '0');
            break;
        case 'M':
            put_padded(out, d->minute, 2, '0');
            break;
        case 'S':
            put_padded(out, d->second, 2, '0');
            break;
        case 'p':
            buf_str(out, d->hour < 12 ? "AM" : "PM");
            break;
        case 'j':
            put_padded(out, day_of_year(d->year, month, d->day), 3, '0');
            break;
        case 'B':
            buf_str(out, g_months[month - 1]);
            break;
        case 'b':
            // The short name is the first three bytes of the full one, so each entry of g_months
            // needs at least three; g_days is used the same way.
            buf_bytes(out, g_months[month - 1], 3);
            break;
        case 'A':
            buf_str(out, g_days[wd]);
            break;
        case 'a':
            buf_bytes(out, g_days[wd], 3);
            break;
        case '%':
            buf_byte(out, '%');
            break;
        default:
            text_fail(err,
                      "unknown date field %%%c in the text (known: %%Y %%y %%m %%d %%e %%H %%I "
                      "%%M %%S %%p %%j %%B %%b %%A %%a %%%%)",
                      f[i]);
            return -1;
        }
    }
    return 0;
}

// A number variable with its format f[0, n) ("", "06", "6"): 0 or -1.
static int put_number(buf* out, int64_t value, const char* f, int64_t n)
{
    char pad = ' ';
    int64_t i = 0;
    // A leading zero selects the padding and is not part of the width: 42 with "06" gives
    // "000042", with "6" four spaces and "42".
    if (i < n && f[i] == '0') {
        pad = '0';
        ++i;
    }
    // Refuses "0" alone, which names a padding but no width. An empty format passes and writes the
    // plain number.
    if (i == n && n > 0)
        return -1;
    int width = 0;
    for (; i < n; ++i) {
        // Stopping once width is above 2 keeps it at 29 or less however long the format is; 21 to
        // 29 are refused after the loop.
        if (!is_digit_b(static_cast<uint8_t>(f[i])) || width > 2)
            return -1;
        width = width * 10 + (f[i] - '0');
    }
    if (width > 20)
        return -1;
    put_padded(out, value, width, pad);
    return 0;
}

int text_expand(const char* tmpl, const text_vars* v, buf* out, text_error* err)
{
    const int64_t n = static_cast<int64_t>(std::strlen(tmpl));
    for (int64_t i = 0; i < n; ++i) {
        const char c = tmpl[i];
        // A single closing brace fails this test and is copied as it is by the next one; only a
        // pair is folded into one.
        if (c == '}' && i + 1 < n && tmpl[i + 1] == '}') {
            buf_byte(out, '}');
            ++i;
            continue;
        }
        if (c != '{') {
            buf_byte(out, static_cast<uint8_t>(c));
            continue;
        }
        if (i + 1 < n && tmpl[i + 1] == '{') {
            buf_byte(out, '{');
            ++i;
            continue;
        }
        // The first closing brace ends the variable, so a date format cannot contain one.
        int64_t close = i + 1;
        while (close < n && tmpl[close] != '}')
            ++close;
        if (close >= n) {
            text_fail(err, "unclosed { in the text (write {{ for a brace)");
            return -1;
        }
        // {name} or {name:format}
        const char* name = tmpl + i + 1;
        // The name ends at the first colon; later ones belong to the format, so {date:%H:%M} has
        // the format "%H:%M".
        int64_t name_len = 0;
        while (i + 1 + name_len < close && name[name_len] != ':')
            ++name_len;
        // Skips the colon when there is one; otherwise f points at the closing brace and f_len is
        // 0.
        const char* f = name + name_len + (i + 1 + name_len < close ? 1 : 0);
        const int64_t f_len = tmpl + close - f;
        // Tells {date} from {date:}, whose empty format writes nothing instead of the default
        // date.
        const bool has_f = i + 1 + name_len < close;
        int r = 0;
        if (same_word(name, name_len, "page")) {
            // With first_number 100, page 3 shows 102.
            const int64_t shown = v->first_number > 0 ? v->first_number + v->page - 1 : v->page;
            r = put_number(out, shown, f, f_len);
        } else if (same_word(name, name_len, "pages")) {
            r = put_number(out, v->pages, f, f_len);
        } else if (same_word(name, name_len, "date")) {
            if (has_f) {
                if (put_date(out, &v->date, f, f_len, err) != 0)
                    return -1;
            } else {
                // 8 is the length of the format. Its fields are all known ones, so the result
                // needs no check.
                put_date(out, &v->date, "%Y-%m-%d", 8, err);
            }
        } else if (same_word(name, name_len, "file") && !has_f) {
            // The name is appended without being scanned again, so braces in it are not taken as
            // variables. {file} with a format counts as an unknown variable.
            if (v->file)
                buf_str(out, v->file);
        } else {
            // Shows what stands between the braces, format included, cut to 40 bytes.
            text_fail(err,
                      "unknown variable {%.*s} in the text (known: {page} {page:06} {pages} "
                      "{date} {date:%%d.%%m.%%Y} {file}; {{ for a brace)",
                      static_cast<int>(close - i - 1 > 40 ? 40 : close - i - 1), name);
            return -1;
        }
        if (r != 0) {
            text_fail(err, "bad number format in {%.*s}: write {page:06} for six digits",
                      static_cast<int>(close - i - 1 > 40 ? 40 : close - i - 1), name);
            return -1;
        }
        // Leaves i on the closing brace; the loop's own step moves past it.
        i = close;
    }
    // The appends are not checked one by one; the buffer's failed flag is tested once here.
    return out->failed ? -1 : 0;
}

void text_utf16_hex(buf* b, uint32_t cp)
{
    char h[12];
    if (cp >= 0x10000) {
        // A surrogate pair carries the 20 bits left after this subtraction, ten in each half:
        // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower bits 0x200 give DE00.
        cp -= 0x10000;
        std::snprintf(h, sizeof h, "%04X%04X", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
        std::snprintf(h, sizeof h, "%04X", cp);
    }
    buf_str(b, h);
}

} // namespace vellix
