// Loading a document: reading the file and the reading phases in order.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "reader/doc.h"
#include "reader/model.h"
#include "reader/phases.h"
#include "support/buf.h"
#include "support/spin.h"

namespace vellix {

// ---- entries examined when looked up (a lazy load) ----

void settle_file_entry(doc* d, obj_entry* e)
{
    std::atomic_ref<int32_t> pending(e->pending);
    int32_t want = 1;
    if (pending.compare_exchange_strong(want, 2, std::memory_order_acquire)) {
        settle_in_file(d, e);
        return;
    }
    while (pending.load(std::memory_order_acquire) == 2)
        std::this_thread::yield();  // another thread examines it
}

// Examines the pending entry e of d: one in the file on its own
// (settle_file_entry), one in an object stream under d's lock.  A lookup
// made while such an entry is examined (a filter's parameters by reference,
// the stream of an object stream) comes from the thread that holds the
// lock: it examines what it needs without waiting for itself.
static void settle(const doc* d, obj_entry* e)
{
    if (!e->in_objstm) {
        // what examining changes is the table's, not the file's
        settle_file_entry(const_cast<doc*>(d), e);
        return;
    }
    lazy_table* lt = d->lazy;
    const std::thread::id me = std::this_thread::get_id();
    std::atomic_ref<std::thread::id> owner(lt->owner);
    const bool take = owner.load(std::memory_order_acquire) != me;
    if (take) {
        spin_take(&lt->lock);
        owner.store(me, std::memory_order_relaxed);
    }
    // another thread may have examined it meanwhile
    if (e->pending)
        settle_in_stream(const_cast<doc*>(d), e);
    if (take) {
        owner.store(std::thread::id(), std::memory_order_relaxed);
        spin_give(&lt->lock);
    }
}

const obj_entry* doc_find(const doc* d, int64_t num)
{
    // an object stream that entries name is no object of the document's,
    // as the scanning load has it
    if (d->lazy && num >= 0 && num <= d->max_num && d->lazy->is_stm[num])
        return nullptr;
    return lazy_find(d, num);
}

const obj_entry* lazy_find(const doc* d, int64_t num)
{
    int32_t k = idx_get(&d->index, num);
    if (k < 0)
        return nullptr;
    obj_entry* e = &d->objs.items[k];
    if (!d->lazy)
        return e;
    if (std::atomic_ref<int32_t>(e->pending).load(std::memory_order_acquire) != 0) {
        settle(d, e);
        if (std::atomic_ref<int32_t>(e->pending).load(std::memory_order_acquire) != 0)
            return nullptr;  // an encrypted file's object stream, before its crypt is made
    }
    // (nor one whose stream data is lost, which the scanning load leaves out)
    if (e->in_objstm ? !e->objstm_data : e->is_stream && e->data_end < 0)
        return nullptr;
    return e;
}

obj_entry* lazy_entry(const doc* d, int64_t num)
{
    const int32_t k = idx_get(&d->index, num);
    return k < 0 ? nullptr : &d->objs.items[k];
}

int lazy_table_init(doc* d, const int64_t* sections, int32_t n)
{
    lazy_table* lt = static_cast<lazy_table*>(std::calloc(1, sizeof(lazy_table)));
    if (!lt)
        return -1;
    d->lazy = lt;
    const uint64_t nb = static_cast<uint64_t>(d->objs.count) + static_cast<uint64_t>(n) + 1;
    lt->bounds = heap_array<int64_t>(nb);
    lt->is_stm = heap_array<uint8_t>(static_cast<uint64_t>(d->max_num) + 1);
    lt->stm_read = heap_array<uint8_t>(static_cast<uint64_t>(d->max_num) + 1);
    if (!lt->bounds || !lt->is_stm || !lt->stm_read)
        return -1;
    int64_t m = 0;
    for (int32_t k = 0; k < d->objs.count; ++k) {
        const obj_entry* e = &d->objs.items[k];
        if (!e->in_objstm)
            lt->bounds[m++] = e->start;
        else if (e->stm_num <= d->max_num)
            lt->is_stm[e->stm_num] = 1;
    }
    for (int32_t k = 0; k < n; ++k)
        lt->bounds[m++] = sections[k];
    lt->bounds[m++] = d->len;
    std::sort(lt->bounds, lt->bounds + m);
    lt->nbounds = std::unique(lt->bounds, lt->bounds + m) - lt->bounds;
    return 0;
}

void lazy_table_free(doc* d)
{
    if (!d->lazy)
        return;
    std::free(d->lazy->bounds);
    std::free(d->lazy->is_stm);
    std::free(d->lazy->stm_read);
    std::free(d->lazy);
    d->lazy = nullptr;
}

int64_t lazy_bound(const doc* d, int64_t start)
{
    const lazy_table* lt = d->lazy;
    const int64_t* b = std::upper_bound(lt->bounds, lt->bounds + lt->nbounds, start);
    return b < lt->bounds + lt->nbounds && *b < d->len ? *b : d->len;
}

// ---- loading ----

void doc_free(doc* d)
{
    if (d->mapped)
        munmap(d->data, static_cast<size_t>(d->len));
    else if (!d->borrowed)
        std::free(d->data);
    lazy_table_free(d);
    arena_free(&d->arena);
    std::free(d->objs.items);
    std::free(d->pages.items);
    idx_free(&d->index);
    std::free(d->fetched);
    std::free(d->crypt);
    val_arena_free(&d->values);
    for (val_arena& a : d->fetch_vals)
        val_arena_free(&a);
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

// The bytes of d kept, all else released and reset as a load starts it:
// what a lazy load made gives way to the scanning load.
static void keep_bytes_only(doc* d)
{
    doc kept{};
    kept.data = d->data;
    kept.len = d->len;
    kept.mapped = d->mapped;
    kept.borrowed = d->borrowed;
    kept.keep_encrypted = d->keep_encrypted;
    d->mapped = 0;
    d->borrowed = 1;  // doc_free leaves the bytes
    doc_free(d);
    *d = kept;
    d->root_num = -1;
    d->info_num = -1;
    d->catalog_num = -1;
    d->encrypt_trailer = -1;
    d->pages_root = -1;
}

// The lazy load over d->data: the table from the cross-reference data, the
// crypt, the catalog and the page tree read through it.  0 when loaded; -1
// when the load failed (*st set, d released); 1 when the data is not sound
// or what it gives cannot be read as it stands (no catalog, a page tree
// that does not walk, a crypt that does not open): d then holds its bytes
// only, for the scanning load, which finds what there is and says why a
// file fails.
static int load_from_xref(doc* d, load_status* st, int32_t flags, const char* password)
{
    const int rc = xref_load(d, (flags & load_threads) ? load_header_threads : 0);
    if (rc == -2 || d->oom)
        return fail(d, st, load_no_memory);
    bool usable = rc == 0;
    if (usable && d->encrypted && (flags & load_decrypt)) {
        load_status cs{load_ok, 0, -1};
        usable = open_crypt(d, password, &cs) == 0;
        if (d->oom)
            return fail(d, st, load_no_memory);
    }
    if (usable && d->encrypted && !d->keep_encrypted && !d->crypt)
        return fail(d, st, load_encrypted);
    load_status found{load_ok, 0, -1};
    const int64_t root = usable && d->root_num > 0 && doc_find(d, d->root_num)
                             ? find_page_tree_root(d, &found)
                             : -1;
    usable = root > 0 && !d->oom;
    if (usable) {
        d->catalog_num = found.num > 0 && doc_find(d, found.num) ? found.num : -1;
        d->pages_root = root;
        // (an encrypted file's pages are counted again once it is decrypted)
        if ((flags & load_first_page) && !d->encrypted)
            d->page_limit = 1;
        usable = load_pages(d, root, 0) == load_ok;
    }
    if (d->oom)
        return fail(d, st, load_no_memory);
    if (usable)
        return 0;
    keep_bytes_only(d);
    return 1;
}

static int load_phases(doc* d, load_status* st, int32_t flags, const char* password)
{
    d->keep_encrypted = (flags & load_keep_encrypted) != 0;
    if (st)
        *st = load_status{load_ok, 0, -1};
    if (flags & load_lazy) {
        const int rc = load_from_xref(d, st, flags, password);
        if (rc <= 0)
            return rc;
    }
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
    // a value the page walk read through the object model, lost for want of memory
    if (d->oom)
        return fail(d, st, load_no_memory);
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
    FILE* f = nullptr;
    if (flags & load_lazy) {
        // a regular file is mapped: only what the load and the job read of
        // it is brought in (an increment copies the rest in the kernel)
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return fail(d, st, load_cannot_open, errno);
        struct stat sb;
        if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0) {
            void* m = mmap(nullptr, static_cast<size_t>(sb.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (m != MAP_FAILED) {
                close(fd);
                d->data = static_cast<uint8_t*>(m);
                d->len = sb.st_size;
                d->mapped = 1;
                return load_phases(d, st, flags, password);
            }
        }
        // not mapped (a pipe, an empty file, no support): read as below,
        // through the descriptor open already, since a named pipe that is
        // opened again waits for a writer that may be gone
        f = fdopen(fd, "rb");
        if (!f) {
            const int err = errno;
            close(fd);
            return fail(d, st, load_cannot_open, err);
        }
    } else {
        f = std::fopen(path, "rb");
    }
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
