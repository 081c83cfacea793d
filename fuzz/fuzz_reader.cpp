// The whole reader on arbitrary bytes: doc_load_bytes, then the invariants a
// successful load promises.
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "job/job.h"
#include "load_util.h"
#include "reader/attrs.h"
#include "reader/doc.h"
#include "reader/model.h"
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

    // the lazy load: the table from the cross-reference data when it is
    // sound, each object examined as it is looked up
    copy = static_cast<uint8_t*>(std::malloc(size));
    if (!copy)
        return 0;
    std::memcpy(copy, data, size);
    vellix::doc l{};
    vellix::load_status st{};
    const int lrc = vellix::doc_load_bytes(copy, static_cast<int64_t>(size), &l, &st,
                                           vellix::load_lazy);
    FUZZ_CHECK(lrc == 0 || lrc == -1);
    if (lrc == 0) {
        FUZZ_CHECK(l.pages.count > 0 && l.max_num >= 1 && l.max_num <= vellix::max_obj_num);
        FUZZ_CHECK(!l.xref_trusted || l.lazy);
        for (int64_t num = 1; num <= l.max_num; ++num) {
            const vellix::obj_entry* e = vellix::doc_find(&l, num);
            if (!e)
                continue;
            FUZZ_CHECK(e->num == num && !e->pending);
            if (e->in_objstm) {
                FUZZ_CHECK(e->objstm_data != nullptr && e->objstm_len >= 1);
            } else {
                FUZZ_CHECK(e->start >= 0 && e->start < l.len);
                FUZZ_CHECK(e->endobj_pos > e->start && e->endobj_pos <= l.len);
                if (e->is_stream && e->data_end >= 0)
                    FUZZ_CHECK(e->data_start <= e->data_end && e->data_end <= l.len);
            }
            // every value parses and writes back; every stream's data lies in the file
            const vellix::pdf_obj* o = vellix::obj_fetch(&l, num);
            if (o && o->state == 1) {
                vellix::buf b{};
                vellix::val_write(&b, &o->v);
                vellix::buf_free(&b);
                if (o->data)
                    FUZZ_CHECK(o->data >= l.data && o->data + o->data_len <= l.data + l.len);
            }
        }
        int32_t gen_nonzero = 0;
        vellix::doc_xref_sound(&l, &gen_nonzero);
    } else {
        FUZZ_CHECK(l.data == nullptr && l.objs.items == nullptr && l.lazy == nullptr);
    }
    vellix::doc_free(&l);
    return 0;
}
