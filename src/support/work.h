// Work counting, for the tests and benchmarks that show how a job's cost
// grows with its input: the bytes that the scanning primitives examine and
// that the decoders read and write, summed per thread.  It exists only in
// builds that define VELLIX_COUNT_WORK (a copy of the library built for
// those tests); in the library itself work_add is empty and work_counted
// gives 0, and both vanish.
#ifndef VELLIX_SUPPORT_WORK_H
#define VELLIX_SUPPORT_WORK_H

#include <cstdint>

namespace vellix {

#ifdef VELLIX_COUNT_WORK
// Bytes examined by this thread since it started or since the last work_reset.
extern thread_local uint64_t g_work;
// Adds n to g_work.  Out of line: GCC 12 at -O2 with -fsanitize=undefined,
// inlining the thread-local's update into its callers, tests the wrong
// register in the null check of its address and reports a null that is not
// there.
void work_add(int64_t n);
inline uint64_t work_counted()
{
    return g_work;
}
inline void work_reset()
{
    g_work = 0;
}
#else
inline void work_add(int64_t) {}
// Nothing is counted: a thread that hands its count on hands on 0.
inline uint64_t work_counted()
{
    return 0;
}
#endif

}  // namespace vellix

#endif
