// The whole reader on arbitrary bytes: doc_load_bytes, then the invariants a
// successful load promises.
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "job/job.h"
#include "load_util.h"
#include "reader/attrs.h"
#include "reader/doc.h"
#include "reader/phases.h"
#include "reader/view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0; // doc_load refuses an empty file before the reader runs
    // doc_load_bytes takes a malloc'd block of exactly the file's size, so an
    // access one byte past the end is caught
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
    if (!copy)
        return 0;
    std::memcpy(copy, data, size);
    vellix::g_err[0] = 0;
    vellix::doc d{};
    int rc = vt::load_doc_bytes(copy, static_cast<int64_t>(size), "fuzz.pdf", &d);
    if (rc == 0) {
        vfz::check_loaded(&d);
        vellix::doc_free(&d);
    } else {
        FUZZ_CHECK(rc == -1);
        FUZZ_CHECK(vellix::g_err[0] != 0); // every failed load says why
        // a failed load owns nothing
        FUZZ_CHECK(d.data == nullptr && d.objs.items == nullptr && d.pages.items == nullptr &&
                   d.arena.blocks == nullptr);
    }
    vellix::doc_free(&d); // harmless on a released record
    return 0;
}
