// What the command line's parts share: exit statuses and the report of a
// usage error.
#ifndef VELLIX_TOOLS_USAGE_H
#define VELLIX_TOOLS_USAGE_H

#include <cstdarg>
#include <cstdio>

enum exit_code { exit_ok = 0, exit_job_failed = 1, exit_usage = 2 };

// Reports a usage error on stderr: "vellix: REASON", a blank line, then
// usage.  Returns exit_usage.
inline int report_usage_error(const char* usage, const char* fmt, va_list ap)
{
    std::fputs("vellix: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputs("\n\n", stderr);
    std::fputs(usage, stderr);
    return exit_usage;
}

#endif
