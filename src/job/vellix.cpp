// The six exported functions: the C interface over the job core, with the
// process-wide error text that vellix_last_error returns.
#include <cstdio>
#include <cstring>

#include "job/job.h"
#include "job/run.h"
#include "vellix.h"

namespace vellix {

// The error text of the last job run through the C interface.
char g_err[1024];

// The argument checks the C interface makes before it touches a file, then
// the job, with its message kept for vellix_last_error.
static int c_job(const char* bg, const char* fg, const char* out, int mode, int stamp,
                 float opacity)
{
    if (!bg || !fg || !out) {
        std::snprintf(g_err, sizeof g_err, "NULL path argument");
        return 0;
    }
    job_desc d = job_defaults();
    d.bg.path = bg;
    d.fg.path = fg;
    d.out_path = out;
    d.mode = mode;
    d.stamp = stamp;
    d.opacity = opacity;
    job_result r{};
    int ok = run_job(&d, &r);
    // the C interface keeps its own fixed texts where the job's message says more
    if (r.c_message[0])
        std::snprintf(g_err, sizeof g_err, "%s", r.c_message);
    else
        std::memcpy(g_err, r.message, sizeof g_err);
    g_err[sizeof g_err - 1] = 0;
    if (ok)
        g_err[0] = 0;
    job_result_free(&r);
    return ok;
}

}  // namespace vellix

extern "C" {

VELLIX_API int vellix_init(void)
{
    vellix::g_err[0] = 0;
    return 1;
}

VELLIX_API void vellix_cleanup(void)
{
    vellix::g_err[0] = 0;
}

VELLIX_API int vellix_merge(const char* bg_path, const char* fg_path, const char* out_path,
                            int mode)
{
    return vellix::c_job(bg_path, fg_path, out_path, mode, 0, 1.0f);
}

VELLIX_API int vellix_stamp(const char* bg_path, const char* fg_path, const char* out_path,
                            int mode)
{
    return vellix::c_job(bg_path, fg_path, out_path, mode, 1, 1.0f);
}

VELLIX_API int vellix_merge_opacity(const char* bg_path, const char* fg_path,
                                    const char* out_path, int mode, float opacity)
{
    return vellix::c_job(bg_path, fg_path, out_path, mode, 0, opacity);
}

VELLIX_API const char* vellix_last_error(void)
{
    return vellix::g_err;
}

}  // extern "C"
