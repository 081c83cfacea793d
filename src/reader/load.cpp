// Loading a document: reading the file and the reading phases in order.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reader/doc.h"
#include "reader/model.h"
#include "reader/phases.h"
#include "support/buf.h"

namespace vellix {

const obj_entry* doc_find(const doc* d, int64_t num)
{
    int32_t k = idx_get(&d->index, num);
    return k < 0 ? nullptr : &d->objs.items[k];
}

// ---- loading ----

void doc_free(doc* d)
{
    if (!d->borrowed)
        std::free(d->data);
    arena_free(&d->arena);
    std::free(d->objs.items);
    std::free(d->pages.items);
    idx_free(&d->index);
    std::free(d->fetched);
    std::free(d->crypt);
    val_arena_free(&d->values);
    *d = doc{};
}

// Records a failure in *st (when given) and releases d: all zero, or, for a
// file that was never read, reset as a load starts it.
static int fail(doc* d, load_status* st, int32_t error, int32_t os_error = 0, int64_t num = -1)
{
    if (st)
        *st = load_status{error, os_error, num};
    doc_free(d);
    if (error == load_null_path || error == load_cannot_open || error == load_empty ||
        error == load_read_error) {
        d->root_num = -1;
        d->info_num = -1;
        d->catalog_num = -1;
        d->encrypt_trailer = -1;
        d->pages_root = -1;
    }
    return -1;
}

// The reading phases over d->data, which is set.
static int load_phases(doc* d, load_status* st, int32_t flags, const char* password);

int doc_load_bytes(uint8_t* data, int64_t len, doc* d, load_status* st, int32_t flags,
                   const char* password)
{
    *d = doc{};
    d->root_num = -1;
    d->info_num = -1;
    d->catalog_num = -1;
    d->encrypt_trailer = -1;
    d->pages_root = -1;
    d->data = data;
    d->len = len;
    return load_phases(d, st, flags, password);
}

int doc_load_view(const uint8_t* data, int64_t len, doc* d, load_status* st, int32_t flags,
                  const char* password)
{
    *d = doc{};
    d->root_num = -1;
    d->info_num = -1;
    d->catalog_num = -1;
    d->encrypt_trailer = -1;
    d->pages_root = -1;
    if (!data || len < 1)
        return fail(d, st, len < 1 ? load_empty : load_null_path);
    d->data = const_cast<uint8_t*>(data);
    d->len = len;
    d->borrowed = 1;
    return load_phases(d, st, flags, password);
}

static int load_phases(doc* d, load_status* st, int32_t flags, const char* password)
{
    d->keep_encrypted = (flags & load_keep_encrypted) != 0;
    if (st)
        *st = load_status{load_ok, 0, -1};
    read_trailer(d);
    discover_objects(d);
    if (d->encrypted && (flags & load_decrypt)) {
        // the key first: object streams are decrypted before they are read
        load_status cs{load_ok, 0, -1};
        if (open_crypt(d, password, &cs) != 0) {
            if (d->oom)
                return fail(d, st, load_no_memory);
            if (st)
                *st = cs;
            doc_free(d);
            return -1;
        }
    }
    expand_object_streams(d);
    // objects would be missing: a wrong document is worse than none
    if (d->oom)
        return fail(d, st, load_no_memory);
    int32_t rc = finalise_table(d);
    if (rc != load_ok)
        return fail(d, st, rc);
    if (d->oom)
        return fail(d, st, load_no_memory);
    load_status found{load_ok, 0, -1};
    int64_t root = find_page_tree_root(d, &found);
    if (root < 0)
        return fail(d, st, load_no_pages_ref, 0, found.num);
    // the catalog's own keys (/Outlines, /Names, /AcroForm) are read from here
    d->catalog_num = found.num > 0 && doc_find(d, found.num) ? found.num : -1;
    d->pages_root = root;
    rc = load_pages(d, root, (flags & load_recover_pages) != 0);
    if (rc != load_ok)
        return fail(d, st, rc, 0, root);
    return 0;
}

int doc_load(const char* path, doc* d, load_status* st, int32_t flags, const char* password)
{
    *d = doc{};
    d->root_num = -1;
    d->info_num = -1;
    d->catalog_num = -1;
    d->encrypt_trailer = -1;
    d->pages_root = -1;
    if (!path)
        return fail(d, st, load_null_path);
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return fail(d, st, load_cannot_open, errno);
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    if (size < 1 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return fail(d, st, load_empty);
    }
    // A directory opens and reports a size of LONG_MAX on some file systems;
    // read one byte before reserving that much
    errno = 0;
    if (std::fgetc(f) == EOF || std::fseek(f, 0, SEEK_SET) != 0) {
        int err = errno;
        std::fclose(f);
        return fail(d, st, load_read_error, err);
    }
    uint8_t* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (data)
        advise_huge(data, static_cast<uint64_t>(size));
    errno = 0;
    if (!data || std::fread(data, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
        int err = data ? errno : ENOMEM;
        std::fclose(f);
        std::free(data);
        return fail(d, st, load_read_error, err);
    }
    std::fclose(f);
    return doc_load_bytes(data, size, d, st, flags, password);
}

}  // namespace vellix
