// The output file: written to a new temporary file beside it and renamed over
// it when complete, so that a job that fails part-way, a full disk or two
// processes writing the same output at once never leave a cut-short or mixed
// file at the path.  An output that was there before stays byte for byte as
// it was until the rename, which replaces it whole.
//
// Not a guarantee against power loss: nothing is synced to the disk, so after
// a crash of the machine the file system may hold an empty or partial file.
//
// Where a temporary file cannot be used the path is written directly, as
// fopen(path, "wb") would: an existing non-regular file (a device such as
// /dev/null, a FIFO, a pipe behind /dev/stdout), a /proc link that names no
// file ("pipe:[123]", "/d/f (deleted)"), a file mounted from another file
// system, or a directory that cannot take a new file (EACCES, EPERM, EROFS)
// while the existing file can be written.  A failure in direct mode leaves
// what was written so far.
//
// The replacing file gets the old file's permission bits, or, for a new file,
// the ones fopen would give (0666 less the umask, or a default ACL).  Owner,
// group, ACLs and extended attributes of an old file are not carried over,
// and a file with other hard links is replaced under this name only.  An old
// file that cannot be opened for writing is not replaced (the open fails as
// fopen would).  The system calls that can fail are open, write, close,
// rename, unlink, fstat, lstat, fchmod and readlink (the names also use
// clock_gettime and getpid).
#ifndef VELLIX_SUPPORT_OUTFILE_H
#define VELLIX_SUPPORT_OUTFILE_H

#include <cstdint>

namespace vellix {

// How an open output is written.
enum out_mode : int32_t {
    out_mode_none = 0,    // never opened, or out_open failed
    out_mode_temp = 1,    // into a temporary file renamed over the path by out_commit
    out_mode_direct = 2,  // straight into the path, truncated by out_open
};

// Which call of an output's life failed first (out_file's step).
enum out_step : int32_t {
    out_step_none = 0,    // none failed
    out_step_open = 1,    // out_open: the file could not be created or opened
    out_step_write = 2,   // out_write, out_copy_file, or the last bytes out_commit wrote
    out_step_close = 3,   // out_commit's close (a delayed write error, a quota)
    out_step_rename = 4,  // out_commit's rename over the path: the file was written whole,
                          // but could not be put in place (its folder was removed, say)
};

// Bytes gathered before a write to the file; a block at least this large
// goes to the file without being copied.
constexpr int64_t out_buf_size = int64_t(1) << 20;

// Attempts to create a temporary file name before giving up (each with a new
// random suffix; only a name already taken leads to another attempt).
constexpr int32_t out_name_tries = 100;

// Symbolic links followed from the output path to the file replaced (the
// kernel's own limit for one path is 40).
constexpr int32_t out_max_links = 40;

// An output file being written.  Valid when zeroed.  Between a successful
// out_open and out_commit or out_abort it owns a descriptor, the temporary
// file (in temp mode) and heap blocks; afterwards it owns nothing, but `mode`,
// `err` and `total` keep their values until the next out_open.
struct out_file {
    int32_t fd;         // descriptor written to; meaningful only while `is_open` is 1
    int32_t is_open;    // 1 from a successful out_open until out_commit or out_abort
    int32_t mode;       // an out_mode, set by out_open
    int32_t err;        // errno of the first failure, 0 while there was none
    int32_t step;       // the out_step of that failure; out_step_none while there was none
    char* tmp_path;     // C heap: the temporary file's path, null in direct mode; owned
    char* dest_path;    // C heap: the file written or renamed over, links resolved; owned
    uint8_t* buf;       // C heap, out_buf_size bytes: data not yet written; null until
                        // the first small write, and when it could not be allocated
                        // (writes then go straight to the file); owned
    int64_t buf_len;    // bytes waiting at buf
    int64_t total;      // bytes accepted by out_write calls that returned 0
};

// Opens the output `path` for writing.  `f` is zeroed or was used before
// (an output still open in it is abandoned first, as by out_abort).
// In temp mode creates a new file `.<name>.XXXXXXXX` (a random suffix; taken
// names are skipped) in the directory of the file replaced: `path` itself,
// or, when `path` is a symbolic link, the file at the end of its chain of
// links (relative links read from the link's directory; a dangling link
// names the file to create).  The temporary file is created exclusively and
// never through a symbolic link.  In direct mode opens `path` for writing and
// truncates it.
// Returns 0 with f->is_open = 1 and f->mode set; or -1 with f->err = errno
// and f->step = out_step_open, nothing created: ENOENT (a directory on the
// way is missing, or path is ""), EISDIR (a directory, or a name ending in '/'), EACCES, EPERM (an
// immutable file), EROFS, ENOSPC or EDQUOT (no room for the temporary file;
// the old file is then left alone, not truncated), ELOOP, ENOTDIR, ENOMEM
// and the other errors of open.
int out_open(out_file* f, const char* path);

// Appends n bytes from data (n >= 0; data may be null when n is 0).  Small
// blocks are gathered in f->buf; short writes and EINTR are retried.
// Returns 0; or -1 with f->err set (and f->step, out_step_write when this
// call failed first), when writing failed now or before (the
// first failure is kept and later writes are dropped), n < 0 (EINVAL) or
// the output is not open (EBADF).  A failure does not remove the temporary
// file: out_commit or out_abort does.
int out_write(out_file* f, const void* data, int64_t n);

// Appends the n bytes data[0, n), which are the first n bytes of the file
// src: the kernel copies them from src (copy_file_range) where it can, and
// what it does not copy is written from data.  src may be null (data is
// then written).  Returns as out_write.
int out_copy_file(out_file* f, const char* src, const void* data, int64_t n);

// Bytes accepted so far: the offset in the file of the next byte written.
// 0 on a zeroed record.
int64_t out_tell(const out_file* f);

// Finishes the output: writes what is gathered and closes the file; in temp
// mode then renames the temporary file over the destination, which is
// replaced at once (a concurrent writer's output is either wholly kept or
// wholly replaced).  Afterwards f owns nothing.
// Returns 0; or -1 with f->err set (an earlier failure's errno, or the one of
// write, close or rename; EBADF when the output is not open) and f->step
// saying which of them (out_step_write, _close, _rename).  On failure in
// temp mode the temporary file is removed and the path left exactly as it
// was: absent, or holding its old bytes.
int out_commit(out_file* f);

// Abandons the output: closes it and, in temp mode, removes the temporary
// file (it stays only where unlink fails, as in a folder made read-only
// since out_open); the path is left as it was.  In direct mode what was
// written stays (it cannot be undone).  Releases what f owns and keeps mode, err and
// total.  Safe on a zeroed, committed or aborted record.
void out_abort(out_file* f);

// An out_file abandoned when it goes out of scope unless it was committed.
struct out_file_owner {
    out_file f{};
    out_file_owner() = default;
    out_file_owner(const out_file_owner&) = delete;
    out_file_owner& operator=(const out_file_owner&) = delete;
    ~out_file_owner() { out_abort(&f); }
};

}  // namespace vellix

#endif
