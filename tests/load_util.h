// Loading documents in tests as the job does: a failure's message is
// recorded in the C interface's error text.
#ifndef VELLIX_TESTS_LOAD_UTIL_H
#define VELLIX_TESTS_LOAD_UTIL_H

#include <cstdint>
#include <cstring>

#include "job/job.h"
#include "reader/doc.h"

namespace vellix {
extern char g_err[1024];
}

namespace vt {

// The message of a failed load of `name`, put in the error text.
inline void note_load_failure(const vellix::load_status& st, const char* name)
{
    vellix::job_result r{};
    vellix::job_fail_load(&r, &st, name);
    // as the C functions report it: their own text where it is a fixed one
    std::memcpy(vellix::g_err, r.c_message[0] ? r.c_message : r.message,
                r.c_message[0] ? sizeof r.c_message : sizeof vellix::g_err);
}

inline int load_doc(const char* path, vellix::doc* d)
{
    vellix::load_status st{};
    int rc = vellix::doc_load(path, d, &st);
    if (rc != 0)
        note_load_failure(st, path);
    return rc;
}

// doc_load_bytes; name stands for the path in the message.
inline int load_doc_bytes(uint8_t* data, int64_t len, const char* name, vellix::doc* d)
{
    vellix::load_status st{};
    int rc = vellix::doc_load_bytes(data, len, d, &st);
    if (rc != 0)
        note_load_failure(st, name);
    return rc;
}

}  // namespace vt

#endif
