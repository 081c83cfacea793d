// Whole reads and writes on a descriptor for the benchmark programs, which
// pass their children's reports back through pipes.
#ifndef VELLIX_BENCH_FD_IO_H
#define VELLIX_BENCH_FD_IO_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vb {

// Writes p[0, n) to fd, again after an interruption; stops at an error.
inline void write_all(int fd, const void* p, size_t n)
{
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        c += w;
        n -= static_cast<size_t>(w);
    }
}

// Reads up to n bytes from fd into p, to its end or an error; how many.
inline size_t read_all(int fd, void* p, size_t n)
{
    char* c = static_cast<char*>(p);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, c + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

}  // namespace vb

#endif
