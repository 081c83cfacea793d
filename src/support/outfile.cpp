#include "outfile.h"

#include "buf.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellix {

// Bytes handed to one write call: well below SSIZE_MAX and Linux's own cap
// of 0x7ffff000 bytes per call.
constexpr int64_t out_max_chunk = int64_t(1) << 30;

// Random characters in a temporary file's name.
constexpr int out_suffix_len = 8;

// Longest file name most file systems take (NAME_MAX); the output's name is
// cut in the temporary file's name so that ".<name>.XXXXXXXX" fits.
constexpr int64_t out_name_max = 255;

static char* dup_bytes(const char* s, int64_t n)
{
    char* p = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (!p) {
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(p, s, static_cast<size_t>(n));
    p[n] = 0;
    return p;
}

// Length of the directory part of path, the '/' excluded: "a/b/c" 3, "/c" 0
// (the root, see stat_dir_of), "c" -1 (no directory part).
static int64_t dir_len(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash - path : -1;
}

// The contents of symbolic link `path`, NUL-terminated, from the C heap
// (the caller frees); null with errno set on failure.
static char* read_link(const char* path)
{
    int64_t cap = 256;
    for (;;) {
        char* p = static_cast<char*>(std::malloc(static_cast<size_t>(cap)));
        if (!p) {
            errno = ENOMEM;
            return nullptr;
        }
        ssize_t n = readlink(path, p, static_cast<size_t>(cap));
        if (n < 0) {
            int e = errno;
            std::free(p);
            errno = e;
            return nullptr;
        }
        if (n < cap) {
            p[n] = 0;
            return p;
        }
        // cut short: the link may be longer than cap
        std::free(p);
        if (cap >= (int64_t(1) << 20)) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        cap *= 2;
    }
}

// The file that writing `path` would reach: path itself, or the end of its
// chain of symbolic links.  A relative link is read from the directory that
// holds it ("d/l" -> "../t" gives "d/../t").  The result may not exist (a new
// file, a dangling link).  From the C heap (the caller frees); null with
// errno set when an lstat fails other than with ENOENT, a link cannot be
// read, memory is short or the chain is longer than out_max_links (ELOOP).
static char* resolve_links(const char* path)
{
    char* cur = dup_bytes(path, static_cast<int64_t>(std::strlen(path)));
    if (!cur)
        return nullptr;
    for (int32_t hops = 0;; ++hops) {
        struct stat st;
        if (lstat(cur, &st) != 0) {
            if (errno == ENOENT)
                return cur;
            int e = errno;
            std::free(cur);
            errno = e;
            return nullptr;
        }
        if (!S_ISLNK(st.st_mode))
            return cur;
        if (hops == out_max_links) {
            std::free(cur);
            errno = ELOOP;
            return nullptr;
        }
        char* target = read_link(cur);
        if (!target) {
            int e = errno;
            std::free(cur);
            errno = e;
            return nullptr;
        }
        const int64_t dl = dir_len(cur);
        if (target[0] == '/' || dl < 0) {
            std::free(cur);
            cur = target;
            continue;
        }
        const int64_t tl = static_cast<int64_t>(std::strlen(target));
        char* next = static_cast<char*>(std::malloc(static_cast<size_t>(dl + 1 + tl + 1)));
        if (!next) {
            std::free(target);
            std::free(cur);
            errno = ENOMEM;
            return nullptr;
        }
        std::memcpy(next, cur, static_cast<size_t>(dl + 1));  // "d/"
        std::memcpy(next + dl + 1, target, static_cast<size_t>(tl + 1));
        std::free(target);
        std::free(cur);
        cur = next;
    }
}

// lstat of the directory holding `path` ("d/." so that a directory reached
// through a link is the one seen).  0, or -1 with errno set.
static int stat_dir_of(const char* path, struct stat* st)
{
    const int64_t dl = dir_len(path);
    if (dl < 0)
        return lstat(".", st);
    char* d = static_cast<char*>(std::malloc(static_cast<size_t>(dl + 3)));
    if (!d) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(d, path, static_cast<size_t>(dl));
    std::memcpy(d + dl, "/.", 3);  // the root: "/."
    int rc = lstat(d, st);
    int e = errno;
    std::free(d);
    errno = e;
    return rc;
}

static int open_retry(const char* path, int flags, mode_t mode)
{
    for (;;) {
        int fd = open(path, flags, mode);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

// stat of what opening `path` would reach, links and /proc's own links
// followed.  O_PATH reaches a FIFO or a device without opening it for I/O,
// so nothing blocks and no device acts.  0, or -1 with errno set.
static int stat_path(const char* path, struct stat* st)
{
#ifdef O_PATH
    int fd = open_retry(path, O_PATH | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc = fstat(fd, st);
    int e = errno;
    close(fd);
    errno = e;
    return rc;
#else
    return stat(path, st);
#endif
}

static void unlink_retry(const char* path)
{
    while (unlink(path) != 0 && errno == EINTR) {
    }
}

// A 64-bit value that differs between processes, threads and calls: the
// pid, the clock, a counter and a stack address, mixed (splitmix64's
// finaliser).  Names only need to be hard to guess and rarely taken; O_EXCL
// settles the rest.
static uint64_t name_random()
{
    static std::atomic<uint64_t> counter{0};
    struct timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    int local = 0;
    uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
                 (static_cast<uint64_t>(getpid()) << 40) ^
                 (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull) ^
                 reinterpret_cast<uintptr_t>(&local);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// Creates the temporary file beside `dest` with the permission bits `perm`
// (the umask applies).  Returns the descriptor and stores the path (C heap,
// the caller frees) at *tmp_out; or -1 with errno set and nothing created.
static int create_temp(const char* dest, mode_t perm, char** tmp_out)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const int64_t dl = dir_len(dest);
    const char* name = dest + dl + 1;
    int64_t nl = static_cast<int64_t>(std::strlen(name));
    if (nl > out_name_max - 2 - out_suffix_len)
        nl = out_name_max - 2 - out_suffix_len;
    // "<dir>/" "." name "." suffix NUL
    const int64_t size = (dl + 1) + 1 + nl + 1 + out_suffix_len + 1;
    char* tmp = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    if (!tmp) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(tmp, dest, static_cast<size_t>(dl + 1));
    char* p = tmp + dl + 1;
    *p++ = '.';
    std::memcpy(p, name, static_cast<size_t>(nl));
    p += nl;
    *p++ = '.';
    for (int32_t tries = 0; tries < out_name_tries; ++tries) {
        uint64_t r = name_random();
        for (int i = 0; i < out_suffix_len; ++i) {
            p[i] = alphabet[r % 62];
            r /= 62;
        }
        p[out_suffix_len] = 0;
        int fd = open_retry(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
        if (fd >= 0) {
            *tmp_out = tmp;
            return fd;
        }
        if (errno != EEXIST)
            break;
    }
    int e = errno;
    std::free(tmp);
    errno = e;
    return -1;
}

// Writes all n bytes at data to fd, retrying short writes and EINTR.
// 0, or -1 with errno set.
static int write_all(int fd, const uint8_t* data, int64_t n)
{
    while (n > 0) {
        const int64_t chunk = n < out_max_chunk ? n : out_max_chunk;
        ssize_t w = write(fd, data, static_cast<size_t>(chunk));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (w == 0) {
            errno = EIO;  // no progress and no reason given
            return -1;
        }
        data += w;
        n -= w;
    }
    return 0;
}

// Records the first failure's errno; returns -1.
static int fail(out_file* f, int e)
{
    if (f->err == 0)
        f->err = e;
    return -1;
}

// Opens `path` for writing as fopen(path, "wb") does, creating nothing
// (the caller knows it exists).  0 with f set up, or -1 with f->err set.
static int open_direct(out_file* f, const char* path)
{
    int fd = open_retry(path, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0)
        return fail(f, errno);
    f->dest_path = dup_bytes(path, static_cast<int64_t>(std::strlen(path)));
    if (!f->dest_path) {
        close(fd);
        return fail(f, ENOMEM);
    }
    f->fd = fd;
    f->is_open = 1;
    f->mode = out_mode_direct;
    return 0;
}

// out_open's work; out_open notes the step of its failure.
static int open_output(out_file* f, const char* path)
{
    out_abort(f);
    *f = out_file{};
    if (!path || !*path)
        return fail(f, ENOENT);

    heap_ptr<char> dest(resolve_links(path));
    if (!dest)
        return fail(f, errno);
    const char* d = dest.get();
    struct stat st;
    const bool exists = lstat(d, &st) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode))
            return fail(f, EISDIR);
        if (!S_ISREG(st.st_mode))
            return open_direct(f, path);  // a FIFO, a device, a socket
    } else if (errno != ENOENT) {
        return fail(f, errno);
    } else {
        // No file by that name, yet opening the path may reach one: a /proc
        // link names a pipe "pipe:[123]" and a deleted file "/d/f (deleted)".
        struct stat ps;
        if (stat_path(path, &ps) == 0)
            return S_ISDIR(ps.st_mode) ? fail(f, EISDIR) : open_direct(f, path);
        if (errno != ENOENT)
            return fail(f, errno);
    }
    if (d[std::strlen(d) - 1] == '/')
        return fail(f, EISDIR);  // "new/" names no file to create
    if (exists) {
        // A file mounted from another file system: a file made beside it
        // could not be renamed over it.
        struct stat dir;
        if (stat_dir_of(d, &dir) != 0)
            return fail(f, errno);
        if (dir.st_dev != st.st_dev)
            return open_direct(f, path);
        // fopen would fail on a file we may not write (EACCES, EROFS, EPERM
        // for an immutable file, ETXTBSY): so does this, rather than
        // replacing it
        int wfd = open_retry(d, O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (wfd < 0)
            return fail(f, errno);
        close(wfd);
    }

    // An old file's bits are set below; until then only we may open the new
    // one, so no one holds a descriptor that the final bits would not allow.
    char* tmp = nullptr;
    int fd = create_temp(d, exists ? 0600 : 0666, &tmp);
    if (fd < 0) {
        // The directory takes no new file but the file can be written.  Not
        // on ENOSPC or EDQUOT: truncating the old file there would lose it.
        const int e = errno;
        if (exists && (e == EACCES || e == EPERM || e == EROFS))
            return open_direct(f, path);
        return fail(f, e);
    }
    if (exists && fchmod(fd, st.st_mode & 07777) != 0) {
        const int e = errno;
        close(fd);
        unlink_retry(tmp);
        std::free(tmp);
        return fail(f, e);
    }
    f->fd = fd;
    f->is_open = 1;
    f->mode = out_mode_temp;
    f->tmp_path = tmp;
    f->dest_path = dest.release();
    return 0;
}

int out_open(out_file* f, const char* path)
{
    if (open_output(f, path) == 0)
        return 0;
    f->step = out_step_open;
    return -1;
}

// Notes the step of the first failure, once there is one; returns rc.
static int note_step(out_file* f, int32_t step, int rc)
{
    if (rc != 0 && f->step == out_step_none)
        f->step = step;
    return rc;
}

// Writes the gathered bytes.  0, or -1 with f->err set.
static int flush_buf(out_file* f)
{
    if (f->buf_len == 0)
        return 0;
    int rc = write_all(f->fd, f->buf, f->buf_len);
    f->buf_len = 0;
    return rc == 0 ? 0 : fail(f, errno);
}

// out_write's work.
static int write_output(out_file* f, const void* data, int64_t n)
{
    if (f->err)
        return -1;
    if (!f->is_open)
        return fail(f, EBADF);
    if (n < 0 || (n > 0 && !data))
        return fail(f, EINVAL);
    if (n == 0)
        return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (n < out_buf_size && !f->buf)
        f->buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(out_buf_size)));
    if (f->buf && n < out_buf_size) {
        if (n > out_buf_size - f->buf_len && flush_buf(f) != 0)
            return -1;
        std::memcpy(f->buf + f->buf_len, p, static_cast<size_t>(n));
        f->buf_len += n;
    } else {
        // a large block, or no buffer to be had: straight to the file
        if (flush_buf(f) != 0)
            return -1;
        if (write_all(f->fd, p, n) != 0)
            return fail(f, errno);
    }
    f->total += n;
    return 0;
}

int out_write(out_file* f, const void* data, int64_t n)
{
    return note_step(f, out_step_write, write_output(f, data, n));
}

// out_copy_file's work.
static int copy_output(out_file* f, const char* src, const void* data, int64_t n)
{
    if (f->err)
        return -1;
    if (!f->is_open)
        return fail(f, EBADF);
    if (flush_buf(f) != 0)
        return -1;
    int64_t done = 0;
    const int in = src ? open_retry(src, O_RDONLY | O_CLOEXEC, 0) : -1;
    if (in >= 0) {
        // the kernel copies the bytes (or shares their blocks) without
        // passing them through this process; it may copy fewer than asked
        loff_t from = 0;
        while (done < n) {
            const ssize_t k = copy_file_range(in, &from, f->fd, nullptr,
                                              static_cast<size_t>(n - done), 0);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                break;
            done += k;
        }
        close(in);
    }
    f->total += done;
    // what the kernel did not copy (another file system, no support) is written
    return done < n ? out_write(f, static_cast<const uint8_t*>(data) + done, n - done) : 0;
}

int out_copy_file(out_file* f, const char* src, const void* data, int64_t n)
{
    return note_step(f, out_step_write, copy_output(f, src, data, n));
}

int64_t out_tell(const out_file* f)
{
    return f->total;
}

int out_commit(out_file* f)
{
    if (!f->is_open) {
        note_step(f, out_step_write, fail(f, EBADF));
        out_abort(f);
        return -1;
    }
    if (f->err || flush_buf(f) != 0) {
        note_step(f, out_step_write, -1);  // an earlier write's failure, or this one's
        out_abort(f);
        return -1;
    }
    // the descriptor is gone whatever close says, EINTR included: never
    // closed twice
    f->is_open = 0;
    if (close(f->fd) != 0) {
        note_step(f, out_step_close, fail(f, errno));
        out_abort(f);
        return -1;
    }
    if (f->mode == out_mode_temp) {
        int rc;
        while ((rc = rename(f->tmp_path, f->dest_path)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            note_step(f, out_step_rename, fail(f, errno));
            out_abort(f);
            return -1;
        }
        std::free(f->tmp_path);
        f->tmp_path = nullptr;  // renamed: nothing left to remove
    }
    out_abort(f);
    return 0;
}

void out_abort(out_file* f)
{
    if (f->is_open)
        close(f->fd);
    f->is_open = 0;
    f->fd = 0;
    if (f->tmp_path)
        unlink_retry(f->tmp_path);
    std::free(f->tmp_path);
    std::free(f->dest_path);
    std::free(f->buf);
    f->tmp_path = nullptr;
    f->dest_path = nullptr;
    f->buf = nullptr;
    f->buf_len = 0;
}

}  // namespace vellix
