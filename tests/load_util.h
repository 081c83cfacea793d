// Loading documents in tests as the job does: a failure's message is
// recorded in the error text.
#ifndef VELLIX_TESTS_LOAD_UTIL_H
#define VELLIX_TESTS_LOAD_UTIL_H

#include <cstdint>

#include "job/job.h"
#include "reader/doc.h"

namespace vt {

inline int load_doc(const char* path, vellix::doc* d)
{
    vellix::load_status st{};
    int rc = vellix::doc_load(path, d, &st);
    if (rc != 0)
        vellix::set_load_error(&st, path);
    return rc;
}

// doc_load_bytes; name stands for the path in the message.
inline int load_doc_bytes(uint8_t* data, int64_t len, const char* name, vellix::doc* d)
{
    vellix::load_status st{};
    int rc = vellix::doc_load_bytes(data, len, d, &st);
    if (rc != 0)
        vellix::set_load_error(&st, name);
    return rc;
}

}  // namespace vt

#endif
