// Helpers shared by the fuzz targets: a check that stops the run with a
// message, the invariants of a loaded document, and file reading and writing
// that report failure.  The fixed inputs come from the tests' helpers
// (tests/testutil.h), so that the tests replay findings on the same bytes.
#ifndef VELLIX_FUZZ_FUZZ_UTIL_H
#define VELLIX_FUZZ_FUZZ_UTIL_H

#include <cstdint>
#include <string>

#include "reader/attrs.h"
#include "reader/doc.h"
#include "reader/view.h"

namespace vfz
{

// Prints what failed and aborts, which libFuzzer records as a crash.
[[noreturn]] void fail(const char* what, const char* file, int line);

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::vfz::fail(#cond, __FILE__, __LINE__);                                                \
    } while (0)

// Checks what a successful load promises about d: object numbers in range
// and unique, positions inside the file, at least one page, every page in
// the table with a usable box and rotation.  Reads every byte an entry
// points at, so that a range past its block shows up under the sanitizer.
// Also runs the attribute readers on every object.
void check_loaded(const vellix::doc* d);

// Checks that every /FlateDecode stream of our own output d decodes with
// zlib's uncompress, Adler-32 included.
void check_flate_streams(const vellix::doc* d, bool document = false);

// Writes bytes to path; false when that fails.
bool write_file(const std::string& path, const uint8_t* data, size_t n);
std::string read_file(const std::string& path);

} // namespace vfz

#endif
