// The six exported functions and the error text.
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "job/job.h"
#include "vellix.h"

namespace vellix {

char g_err[1024];

void set_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_err, sizeof g_err, fmt, ap);
    va_end(ap);
}

void clear_error()
{
    g_err[0] = 0;
}

void set_load_error(const load_status* st, const char* path)
{
    const long num = static_cast<long>(st->num);
    switch (st->error) {
    case load_null_path:
        set_error("NULL path argument");
        break;
    case load_cannot_open:
        set_error("cannot open %s", path);
        break;
    case load_empty:
        set_error("empty input file: %s", path);
        break;
    case load_read_error:
        set_error("read error on %s", path);
        break;
    case load_no_objects:
        set_error("no PDF objects found \xE2\x80\x94 not a PDF: %s", path);
        break;
    case load_encrypted:
        set_error("encrypted PDFs are not supported: %s", path);
        break;
    case load_no_pages_ref:
        set_error("catalog (obj %ld) has no /Pages reference", num);
        break;
    case load_inline_kids:
        set_error("page tree uses inline page dictionaries in /Kids \xE2\x80\x94 pages must be "
                  "indirect objects");
        break;
    case load_broken_tree:
        set_error("could not resolve the page tree (obj %ld is not a /Pages or /Page object, "
                  "or tree is broken)",
                  num);
        break;
    case load_no_pages:
        set_error("document has no pages");
        break;
    default:
        set_error("out of memory");
        break;
    }
}

// The argument checks every job makes before it touches a file.
static int run_job(const char* bg, const char* fg, const char* out, int mode, int stamp,
                   float opacity)
{
    if (!bg || !fg || !out) {
        set_error("NULL path argument");
        return 0;
    }
    if (static_cast<unsigned>(mode) > 1u) {
        set_error("invalid mode %d: must be 0 (foreground on top) or 1 (underlay)", mode);
        return 0;
    }
    if (std::isnan(opacity))
        opacity = 1.0f;
    else if (opacity < 0.0f)
        opacity = 0.0f;
    else if (opacity > 1.0f)
        opacity = 1.0f;
    try {
        return overlay_exec(bg, fg, out, mode, stamp, opacity);
    } catch (...) {
        // nothing on the job's path throws; this keeps the C boundary sound
        set_error("out of memory");
        return 0;
    }
}

}  // namespace vellix

extern "C" {

VELLIX_API int vellix_init(void)
{
    vellix::clear_error();
    return 1;
}

VELLIX_API void vellix_cleanup(void)
{
    vellix::clear_error();
}

VELLIX_API int vellix_merge(const char* bg_path, const char* fg_path, const char* out_path,
                            int mode)
{
    return vellix::run_job(bg_path, fg_path, out_path, mode, 0, 1.0f);
}

VELLIX_API int vellix_stamp(const char* bg_path, const char* fg_path, const char* out_path,
                            int mode)
{
    return vellix::run_job(bg_path, fg_path, out_path, mode, 1, 1.0f);
}

VELLIX_API int vellix_merge_opacity(const char* bg_path, const char* fg_path,
                                    const char* out_path, int mode, float opacity)
{
    return vellix::run_job(bg_path, fg_path, out_path, mode, 0, opacity);
}

VELLIX_API const char* vellix_last_error(void)
{
    return vellix::g_err;
}

}  // extern "C"
