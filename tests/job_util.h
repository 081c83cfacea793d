// A job of the core over two documents in memory, its output in memory,
// for the tests that run the core directly.
#ifndef VELLIX_TESTS_JOB_UTIL_H
#define VELLIX_TESTS_JOB_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "job/run.h"
#include "testutil.h"

namespace vt {

// A job over two documents in memory, its output in memory.
struct mem_job {
    std::string bg, fg;
    vellix::job_desc d = vellix::job_defaults();
    vellix::job_result r{};
    mem_job(std::string bg_pdf, std::string fg_pdf) : bg(std::move(bg_pdf)), fg(std::move(fg_pdf))
    {
        d.bg.data = reinterpret_cast<const uint8_t*>(bg.data());
        d.bg.len = len(bg);
        d.bg.name = "bg.pdf";
        d.fg.data = reinterpret_cast<const uint8_t*>(fg.data());
        d.fg.len = len(fg);
        d.fg.name = "fg.pdf";
    }
    ~mem_job() { vellix::job_result_free(&r); }
    mem_job(const mem_job&) = delete;
    mem_job& operator=(const mem_job&) = delete;
    // Runs the job; the output, or "" when it failed.
    std::string run()
    {
        if (!vellix::run_job(&d, &r))
            return "";
        return std::string(reinterpret_cast<const char*>(r.out), static_cast<size_t>(r.out_len));
    }
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> v;
        for (int64_t i = 0; i < r.warning_count; ++i)
            v.push_back(std::string(r.warnings[i].input ? "fg: " : "bg: ") + r.warnings[i].text);
        return v;
    }
};

// Sets what d keeps besides the pages: annotations, links, outline and
// document information all on (keep) or all off.
inline void keep_all(vellix::job_desc* d, bool keep)
{
    d->annotations = d->links = d->outline = d->info = d->optional_content = keep ? 1 : 0;
}

}  // namespace vt

#endif
