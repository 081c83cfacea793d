// The job: entry points, the error text, page composition and the writer.
#ifndef VELLIX_JOB_JOB_H
#define VELLIX_JOB_JOB_H

#include <cstdint>

namespace vellix {

// The process-wide error text returned by vellix_last_error.
extern char g_err[1024];

// Records a failure: formats into g_err, cut at 1023 bytes.
void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void clear_error();

// The job behind the three merge functions.  1 on success, 0 on failure with
// the error text set.
int overlay_exec(const char* bg_path, const char* fg_path, const char* out_path, int mode,
                 int stamp, float opacity);

}  // namespace vellix

#endif
