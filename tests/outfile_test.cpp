// The output file: new and replaced files with their permission bits, a
// failure at each step leaving the path alone, symbolic links, devices,
// FIFOs and pipes written directly, concurrent writers, and full, read-only
// and bind-mounted file systems (those where this process may mount).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/outfile.h"
#include "testutil.h"

using namespace vellix;
namespace fs = std::filesystem;

namespace {

using names = std::vector<std::string>;

// n bytes that differ from those of any other seed at every offset and
// repeat only every 251 * 256 bytes, so a mix of two outputs or a shifted
// copy is never equal to either.
std::string pattern(int seed, int64_t n)
{
    std::string s(static_cast<size_t>(n), '\0');
    for (int64_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i % 251) * 3 + (i / 251) % 256 + seed * 101);
    return s;
}

// Names in a folder, sorted; with `deep` those of subfolders too, as paths
// relative to it.
names names_in(const std::string& dir, bool deep = false)
{
    names v;
    std::error_code ec;
    if (deep) {
        // links are listed, never followed (a loop of links is a fixture)
        fs::recursive_directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec))
            v.push_back(it->path().lexically_relative(dir).string());
    } else {
        for (const auto& e : fs::directory_iterator(dir, ec))
            v.push_back(e.path().filename().string());
    }
    std::sort(v.begin(), v.end());
    return v;
}

int mode_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The bits fopen(path, "wb") gives a new file in dir under the current umask.
int fopen_bits(const std::string& dir)
{
    const std::string p = dir + "/fopen-probe";
    FILE* fp = std::fopen(p.c_str(), "wb");
    if (!fp)
        return -1;
    std::fclose(fp);
    int m = mode_of(p);
    unlink(p.c_str());
    return m;
}

// Writes `data` to an open output in pieces of the given sizes (the last
// piece repeated until data is used up; all of it at once when empty);
// out_tell must follow.  Returns the first failing out_write's result.
int write_pieces(out_file* f, const std::string& data, const std::vector<int64_t>& pieces)
{
    int64_t at = 0;
    size_t i = 0;
    while (at < static_cast<int64_t>(data.size())) {
        int64_t n = pieces.empty() ? static_cast<int64_t>(data.size())
                                   : pieces[std::min(i++, pieces.size() - 1)];
        n = std::min<int64_t>(n, static_cast<int64_t>(data.size()) - at);
        if (out_write(f, data.data() + at, n) != 0)
            return -1;
        at += n;
        EXPECT_EQ(out_tell(f), at);
    }
    return 0;
}

// The process's umask, set for a scope.
struct umask_scope {
    mode_t old;
    explicit umask_scope(mode_t m) : old(umask(m)) {}
    ~umask_scope() { umask(old); }
};

// A limit on the size of files this process writes (writes past it fail
// with EFBIG, SIGXFSZ ignored), for a scope.
struct fsize_limit {
    struct rlimit old {};
    void (*old_handler)(int) = nullptr;
    explicit fsize_limit(rlim_t n)
    {
        getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit l = old;
        l.rlim_cur = n;
        setrlimit(RLIMIT_FSIZE, &l);
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~fsize_limit()
    {
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
    }
};

// Sets or clears the immutable attribute; false where the file system or
// our privileges do not allow it.
bool set_immutable(const std::string& path, bool on)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

const std::string old_bytes = "%PDF-1.4\nthe earlier output, which a failed job must leave alone\n";

}  // namespace

TEST(OutFile, NewAndReplacedFiles)
{
    const int64_t b = out_buf_size;
    struct file_case {
        const char* label;
        int old_mode;  // bits of the earlier file; -1: none
        mode_t mask;   // the umask while writing
        int64_t size;
        std::vector<int64_t> pieces;
    };
    static const file_case cases[] = {
        {"new, empty", -1, 022, 0, {}},
        {"new, umask 022", -1, 022, 5, {}},
        {"new, umask 077", -1, 077, 100, {}},
        {"new, umask 0", -1, 0, 100, {}},
        {"new, umask 027, buffer filled exactly then one byte", -1, 027, b + 1, {1, b - 1, 1}},
        {"new, one block of the buffer's size", -1, 022, b, {}},
        {"new, small, large, small", -1, 022, 3 * b + 10, {3, 3 * b, 7}},
        {"new, 3000 pieces of 1000", -1, 022, 3000000, {1000}},
        {"replaces 0640", 0640, 022, 70000, {}},
        {"replaces 0604", 0604, 077, 70000, {333}},
        {"replaces 0600 under umask 0", 0600, 0, 10, {}},
        {"replaces 0755", 0755, 022, 2 * b + 1, {b / 2 + 3}},
        {"replaces 0666 under umask 022", 0666, 022, 10, {}},
        {"replaces with nothing", 0640, 022, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vt::temp_dir dir;
        const std::string out = dir.file("out.pdf");
        umask_scope um(c.mask);
        if (c.old_mode >= 0) {
            vt::write_file(out, old_bytes);
            ASSERT_EQ(chmod(out.c_str(), static_cast<mode_t>(c.old_mode)), 0);
        }
        const int want_mode = c.old_mode >= 0 ? c.old_mode : fopen_bits(dir.path);
        ASSERT_GE(want_mode, 0);
        const std::string data = pattern(1, c.size);

        out_file_owner o;
        ASSERT_EQ(out_open(&o.f, out.c_str()), 0) << strerror(o.f.err);
        EXPECT_EQ(o.f.mode, out_mode_temp);
        ASSERT_EQ(write_pieces(&o.f, data, c.pieces), 0) << strerror(o.f.err);
        // until the commit the path is untouched; the data are in one
        // hidden file beside it
        names during = names_in(dir.path);
        ASSERT_EQ(during.size(), c.old_mode >= 0 ? 2u : 1u);
        EXPECT_EQ(during[0].rfind(".out.pdf.", 0), 0u) << during[0];
        EXPECT_EQ(during[0].size(), std::string(".out.pdf.").size() + 8);
        EXPECT_EQ(vt::file_exists(out), c.old_mode >= 0);
        if (c.old_mode >= 0) {
            EXPECT_EQ(vt::read_file(out), old_bytes);
        }

        ASSERT_EQ(out_commit(&o.f), 0) << strerror(o.f.err);
        EXPECT_EQ(o.f.err, 0);
        EXPECT_EQ(o.f.is_open, 0);
        EXPECT_EQ(vt::read_file(out), data);
        EXPECT_EQ(mode_of(out), want_mode);
        EXPECT_EQ(names_in(dir.path), names{"out.pdf"});
        EXPECT_EQ(out_tell(&o.f), c.size);
        // a second commit has nothing to finish; the file stays
        EXPECT_EQ(out_commit(&o.f), -1);
        EXPECT_EQ(o.f.err, EBADF);
        EXPECT_EQ(vt::read_file(out), data);
    }
}

TEST(OutFile, FailureAtEachStepLeavesThePathAlone)
{
    enum step { caller_aborts, owner_drops, write_fails, rename_onto_dir, rename_onto_immutable };
    struct step_case {
        const char* label;
        step at;
        bool existing;  // an earlier output is at the path
        int want_err;   // f.err afterwards
        int want_step;  // f.step afterwards: the call that failed
    };
    static const step_case cases[] = {
        {"caller aborts after writing, earlier file", caller_aborts, true, 0, out_step_none},
        {"caller aborts after writing, no file", caller_aborts, false, 0, out_step_none},
        {"owner goes out of scope, earlier file", owner_drops, true, 0, out_step_none},
        {"owner goes out of scope, no file", owner_drops, false, 0, out_step_none},
        {"write past the file size limit, earlier file", write_fails, true, EFBIG,
         out_step_write},
        {"write past the file size limit, no file", write_fails, false, EFBIG, out_step_write},
        // a real rename failure: the path turned into a directory meanwhile
        {"rename onto a directory", rename_onto_dir, false, EISDIR, out_step_rename},
        // and one with the old bytes at the path (needs the immutable attribute)
        {"rename onto an immutable file", rename_onto_immutable, true, EPERM, out_step_rename},
    };
    const std::string data = pattern(2, 3 * out_buf_size + 17);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vt::temp_dir dir;
        const std::string out = dir.file("out.pdf");
        if (c.existing)
            vt::write_file(out, old_bytes);
        const names before = names_in(dir.path, true);
        names want_after = before;

        if (c.at == owner_drops) {
            out_file_owner o;
            ASSERT_EQ(out_open(&o.f, out.c_str()), 0);
            ASSERT_EQ(write_pieces(&o.f, data, {4096}), 0);
            ASSERT_EQ(names_in(dir.path).size(), before.size() + 1);
        } else {
            out_file f{};
            ASSERT_EQ(out_open(&f, out.c_str()), 0);
            ASSERT_EQ(f.mode, out_mode_temp);
            int rc = 0;
            if (c.at == write_fails) {
                fsize_limit lim(100000);
                EXPECT_EQ(out_write(&f, data.data(), 50000), 0);  // gathered only
                EXPECT_EQ(out_write(&f, data.data() + 50000, out_buf_size), -1);
                EXPECT_EQ(f.err, EFBIG);
                // later writes are dropped and the first errno is kept
                EXPECT_EQ(out_write(&f, "x", 1), -1);
                EXPECT_EQ(f.err, EFBIG);
                EXPECT_EQ(out_tell(&f), 50000);
            } else {
                ASSERT_EQ(write_pieces(&f, data, {100000}), 0);
            }
            ASSERT_EQ(names_in(dir.path).size(), before.size() + 1);
            if (c.at == rename_onto_dir) {
                ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
                vt::write_file(out + "/inside", "a file in the directory now at the path");
                want_after = {"out.pdf", "out.pdf/inside"};
            }
            if (c.at == rename_onto_immutable && !set_immutable(out, true)) {
                out_abort(&f);
                std::printf("skipped \"%s\": cannot set the immutable attribute here\n", c.label);
                continue;
            }
            if (c.at == caller_aborts)
                out_abort(&f);
            else
                rc = out_commit(&f);
            if (c.at == rename_onto_immutable)
                set_immutable(out, false);
            EXPECT_EQ(rc, c.at == caller_aborts ? 0 : -1);
            EXPECT_EQ(f.err, c.want_err) << strerror(f.err);
            EXPECT_EQ(f.step, c.want_step);
            EXPECT_EQ(f.is_open, 0);
            EXPECT_EQ(f.tmp_path, nullptr);
            EXPECT_EQ(f.buf, nullptr);
            out_abort(&f);  // again: nothing happens
        }
        EXPECT_EQ(names_in(dir.path, true), want_after);
        if (c.existing) {
            EXPECT_EQ(vt::read_file(out), old_bytes);
        }
        if (c.at == rename_onto_dir) {
            EXPECT_EQ(vt::read_file(out + "/inside"), "a file in the directory now at the path");
        }
    }
}

TEST(OutFile, OpenFailuresCreateNothing)
{
    enum setup { none, file_at_file, dir_at_path, link_loop, link_into_missing_dir, file_0444,
                 dir_0555, file_immutable };
    struct open_case {
        const char* label;
        setup s;
        const char* name;  // the output, in the test's folder; null: the empty path
        int want_err;
        bool needs_unprivileged;  // permission checks do not apply to root
    };
    static const open_case cases[] = {
        {"empty path", none, nullptr, ENOENT, false},
        {"folder missing", none, "missing/out.pdf", ENOENT, false},
        {"a file where a folder should be", file_at_file, "f/out.pdf", ENOTDIR, false},
        {"path is a folder", dir_at_path, "d", EISDIR, false},
        {"new name ending in a slash", none, "new/", EISDIR, false},
        {"symbolic link loop", link_loop, "l1", ELOOP, false},
        {"dangling link into a missing folder", link_into_missing_dir, "l", ENOENT, false},
        {"earlier file not writable", file_0444, "ro.pdf", EACCES, true},
        {"folder not writable, no earlier file", dir_0555, "d/out.pdf", EACCES, true},
        // root too may not write it (needs the attribute, so root in practice)
        {"earlier file immutable", file_immutable, "imm.pdf", EPERM, false},
    };
    const bool root = geteuid() == 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_unprivileged && root) {
            std::printf("skipped \"%s\": running as root\n", c.label);
            continue;
        }
        vt::temp_dir dir;
        switch (c.s) {
        case none:
            break;
        case file_at_file:
            vt::write_file(dir.file("f"), "x");
            break;
        case dir_at_path:
            ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
            break;
        case link_loop:
            ASSERT_EQ(symlink("l2", dir.file("l1").c_str()), 0);
            ASSERT_EQ(symlink("l1", dir.file("l2").c_str()), 0);
            break;
        case link_into_missing_dir:
            ASSERT_EQ(symlink("missing/t.pdf", dir.file("l").c_str()), 0);
            break;
        case file_0444:
            vt::write_file(dir.file("ro.pdf"), old_bytes);
            ASSERT_EQ(chmod(dir.file("ro.pdf").c_str(), 0444), 0);
            break;
        case dir_0555:
            ASSERT_EQ(mkdir(dir.file("d").c_str(), 0555), 0);
            break;
        case file_immutable:
            vt::write_file(dir.file("imm.pdf"), old_bytes);
            if (!set_immutable(dir.file("imm.pdf"), true)) {
                std::printf("skipped \"%s\": cannot set the immutable attribute here\n", c.label);
                continue;
            }
            break;
        }
        const names before = names_in(dir.path, true);
        const std::string path = c.name ? dir.file(c.name) : "";
        out_file f{};
        EXPECT_EQ(out_open(&f, path.c_str()), -1);
        EXPECT_EQ(f.err, c.want_err) << strerror(f.err);
        EXPECT_EQ(f.step, out_step_open);
        EXPECT_EQ(f.is_open, 0);
        EXPECT_EQ(f.mode, out_mode_none);
        EXPECT_EQ(f.tmp_path, nullptr);
        EXPECT_EQ(f.dest_path, nullptr);
        EXPECT_EQ(out_write(&f, "x", 1), -1);
        EXPECT_EQ(out_commit(&f), -1);
        EXPECT_EQ(f.err, c.want_err);  // the first failure is the one kept
        EXPECT_EQ(f.step, out_step_open);
        EXPECT_EQ(names_in(dir.path, true), before);
        if (c.s == file_0444) {
            EXPECT_EQ(vt::read_file(dir.file("ro.pdf")), old_bytes);
        }
        if (c.s == file_immutable) {
            set_immutable(dir.file("imm.pdf"), false);
            EXPECT_EQ(vt::read_file(dir.file("imm.pdf")), old_bytes);
        }
        chmod(dir.file("d").c_str(), 0755);  // so that the folder can be removed
    }
}

TEST(OutFile, SymbolicLinksReplaceTheirTarget)
{
    enum link_kind { absolute, relative, chain, dangling };
    struct link_case {
        const char* label;
        link_kind kind;
    };
    static const link_case cases[] = {
        {"absolute link", absolute},
        {"relative link into another folder", relative},
        {"chain of three links", chain},
        {"dangling link: its target is created", dangling},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vt::temp_dir dir;
        ASSERT_EQ(mkdir(dir.file("a").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("b").c_str(), 0755), 0);
        const std::string target = dir.file("b/t.pdf"), link = dir.file("a/out.pdf");
        if (c.kind != dangling) {
            vt::write_file(target, old_bytes);
            ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        }
        // every link and its text, to check that none of them changes
        std::vector<std::pair<std::string, std::string>> links;
        switch (c.kind) {
        case absolute:
            links = {{link, target}};
            break;
        case relative:
        case dangling:
            links = {{link, "../b/t.pdf"}};
            break;
        case chain:
            links = {{link, "l2"}, {dir.file("a/l2"), "../b/l3"}, {dir.file("b/l3"), "t.pdf"}};
            break;
        }
        for (const auto& l : links)
            ASSERT_EQ(symlink(l.second.c_str(), l.first.c_str()), 0);
        const names a_before = names_in(dir.file("a")), b_before = names_in(dir.file("b"));
        const int want_mode = c.kind == dangling ? fopen_bits(dir.path) : 0640;
        const std::string data = pattern(3, 200000);

        out_file_owner o;
        ASSERT_EQ(out_open(&o.f, link.c_str()), 0) << strerror(o.f.err);
        EXPECT_EQ(o.f.mode, out_mode_temp);
        ASSERT_EQ(out_write(&o.f, data.data(), vt::len(data)), 0);
        // the temporary file is beside the target, not the link
        EXPECT_EQ(names_in(dir.file("a")), a_before);
        EXPECT_EQ(names_in(dir.file("b")).size(), b_before.size() + 1);
        ASSERT_EQ(out_commit(&o.f), 0) << strerror(o.f.err);

        for (const auto& l : links) {
            std::error_code ec;
            EXPECT_TRUE(fs::is_symlink(l.first, ec)) << l.first;
            EXPECT_EQ(fs::read_symlink(l.first, ec).string(), l.second);
        }
        EXPECT_EQ(vt::read_file(target), data);
        EXPECT_EQ(mode_of(target), want_mode);
        EXPECT_EQ(names_in(dir.file("a")), a_before);
        names b_want = b_before;
        if (c.kind == dangling)
            b_want = {"t.pdf"};
        EXPECT_EQ(names_in(dir.file("b")), b_want);
    }
}

TEST(OutFile, DevicesAndFifosAreWrittenDirectly)
{
    enum kind { device, fifo };
    struct direct_case {
        const char* label;
        kind k;
        const char* path;  // the device; for the FIFO, its name in the test's folder
        int minor;         // of the device (major 1, the memory devices)
        int want_err;      // of the commit
    };
    static const direct_case cases[] = {
        {"/dev/null", device, "/dev/null", 3, 0},
        {"/dev/full", device, "/dev/full", 7, ENOSPC},
        {"a FIFO with a reader", fifo, "fifo", 0, 0},
    };
    const std::string data = pattern(4, 3 * out_buf_size + 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vt::temp_dir dir;
        std::string path = c.path;
        struct stat st;
        if (c.k == device && geteuid() == 0) {
            // Root could replace the real /dev/null if this code went wrong:
            // root writes a device node of its own instead.
            path = dir.file(c.path + 5);
            if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, c.minor)) != 0) {
                std::printf("skipped \"%s\": mknod: %s\n", c.label, strerror(errno));
                continue;
            }
        }
        if (c.k == device && (lstat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))) {
            std::printf("skipped \"%s\": no such device here\n", c.label);
            continue;
        }
        int rfd = -1;
        if (c.k == fifo) {
            path = dir.file(c.path);
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            // a reader that is there before the writer opens, so no one blocks
            rfd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(rfd, 0);
        }

        out_file f{};
        int orc = out_open(&f, path.c_str());
        EXPECT_EQ(orc, 0) << strerror(f.err);
        if (orc != 0) {
            if (rfd >= 0)
                close(rfd);
            continue;
        }
        EXPECT_EQ(f.mode, out_mode_direct);
        std::string got;
        std::thread reader;
        if (rfd >= 0) {
            fcntl(rfd, F_SETFL, 0);  // blocking reads from here: EOF only after the commit
            reader = std::thread([&] {
                char b[65536];
                ssize_t n;
                while ((n = read(rfd, b, sizeof b)) > 0)
                    got.append(b, static_cast<size_t>(n));
            });
        }
        write_pieces(&f, data, {out_buf_size / 3, 100, 2 * out_buf_size});
        EXPECT_EQ(out_commit(&f), c.want_err ? -1 : 0);
        EXPECT_EQ(f.err, c.want_err) << strerror(f.err);
        EXPECT_EQ(f.step, c.want_err ? out_step_write : out_step_none);
        if (reader.joinable())
            reader.join();
        if (rfd >= 0)
            close(rfd);
        if (c.k == fifo) {
            EXPECT_EQ(got.size(), data.size());
            EXPECT_TRUE(got == data);
            EXPECT_EQ(names_in(dir.path), names{"fifo"});
        } else {
            EXPECT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode));
            const std::string dev_dir = fs::path(path).parent_path().string();
            const std::string tmp_prefix = "." + fs::path(path).filename().string() + ".";
            for (const auto& n : names_in(dev_dir)) {
                EXPECT_NE(n.rfind(tmp_prefix, 0), 0u) << n;
            }
        }
    }
}

TEST(OutFile, DevStdout)
{
    enum kind { pipe_out, regular_file, deleted_file };
    struct stdout_case {
        const char* label;
        kind k;
        int want_mode;
    };
    static const stdout_case cases[] = {
        {"stdout is a pipe", pipe_out, out_mode_direct},
        // /proc/self/fd/1 names the file: it is replaced like any other
        {"stdout is a regular file", regular_file, out_mode_temp},
        // the name leads nowhere ("... (deleted)"): written through the descriptor
        {"stdout is a deleted file", deleted_file, out_mode_direct},
    };
    const std::string data = pattern(5, 300000);  // more than a pipe holds
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vt::temp_dir dir;
        const std::string file = dir.file("out.pdf");
        int fds[2] = {-1, -1};  // [0] read by the test, [1] the child's stdout
        if (c.k == pipe_out) {
            ASSERT_EQ(pipe(fds), 0);
        } else {
            vt::write_file(file, old_bytes);
            fds[1] = open(file.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fds[1], 0);
            if (c.k == deleted_file) {
                ASSERT_EQ(unlink(file.c_str()), 0);
            }
        }
        std::fflush(stdout);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // the child: exit status the mode, or 100 + errno
            if (dup2(fds[1], 1) < 0)
                _exit(99);
            out_file f{};
            if (out_open(&f, "/dev/stdout") != 0)
                _exit(100 + f.err);
            out_write(&f, data.data(), vt::len(data));
            if (out_commit(&f) != 0)
                _exit(100 + f.err);
            _exit(f.mode);
        }
        std::string got;
        if (c.k == pipe_out) {
            close(fds[1]);
            char b[65536];
            ssize_t n;
            while ((n = read(fds[0], b, sizeof b)) > 0)
                got.append(b, static_cast<size_t>(n));
            close(fds[0]);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.want_mode)
            << (WEXITSTATUS(status) > 100 ? strerror(WEXITSTATUS(status) - 100) : "");
        if (c.k == regular_file) {
            got = vt::read_file(file);
            EXPECT_EQ(names_in(dir.path), names{"out.pdf"});
        }
        if (c.k == deleted_file) {
            got.resize(data.size() + 1);
            ssize_t n = pread(fds[1], got.data(), got.size(), 0);
            got.resize(n > 0 ? static_cast<size_t>(n) : 0);
            EXPECT_EQ(names_in(dir.path), names{});
        }
        if (c.k != pipe_out)
            close(fds[1]);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
    }
}

// Without root: a folder without write permission holding a writable file.
// As root the same case is made with a read-only mount in
// OnMountedFileSystems.
TEST(OutFile, FolderTakingNoNewFileFallsBackToDirect)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permission bits do not stop root; see OnMountedFileSystems";
    vt::temp_dir dir;
    const std::string d = dir.file("d"), out = d + "/out.pdf";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    vt::write_file(out, old_bytes);
    struct stat before;
    ASSERT_EQ(stat(out.c_str(), &before), 0);
    ASSERT_EQ(chmod(d.c_str(), 0555), 0);
    const std::string data = pattern(6, 100000);
    out_file f{};
    EXPECT_EQ(out_open(&f, out.c_str()), 0) << strerror(f.err);
    EXPECT_EQ(f.mode, out_mode_direct);
    EXPECT_EQ(out_write(&f, data.data(), vt::len(data)), 0);
    EXPECT_EQ(out_commit(&f), 0) << strerror(f.err);
    chmod(d.c_str(), 0755);
    struct stat after;
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // written in place
    EXPECT_EQ(vt::read_file(out), data);
    EXPECT_EQ(names_in(d), names{"out.pdf"});
}

TEST(OutFile, ConcurrentWritersLeaveOneWholeFile)
{
    vt::temp_dir dir;
    const std::string out = dir.file("out.pdf");
    vt::write_file(out, old_bytes);
    const std::string contents[2] = {pattern(7, 1500000), pattern(8, 1200000)};
    constexpr int rounds = 40;
    std::fflush(stdout);
    pid_t pids[2];
    for (int w = 0; w < 2; ++w) {
        pids[w] = fork();
        ASSERT_GE(pids[w], 0);
        if (pids[w] == 0) {
            for (int r = 0; r < rounds; ++r) {
                out_file f{};
                if (out_open(&f, out.c_str()) != 0 ||
                    write_pieces(&f, contents[w], {100000}) != 0 || out_commit(&f) != 0)
                    _exit(1);
            }
            _exit(0);
        }
    }
    // meanwhile every read sees one whole file
    int64_t reads = 0, torn = 0;
    int running = 2, status[2] = {-1, -1};
    while (running > 0) {
        std::string s = vt::read_file(out);
        ++reads;
        if (s != old_bytes && s != contents[0] && s != contents[1])
            ++torn;
        for (int w = 0; w < 2; ++w)
            if (status[w] == -1 && waitpid(pids[w], &status[w], WNOHANG) == pids[w])
                --running;
    }
    for (int w = 0; w < 2; ++w) {
        EXPECT_TRUE(WIFEXITED(status[w]) && WEXITSTATUS(status[w]) == 0) << "writer " << w;
    }
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    const std::string last = vt::read_file(out);
    EXPECT_TRUE(last == contents[0] || last == contents[1]) << last.size() << " bytes";
    EXPECT_EQ(names_in(dir.path), names{"out.pdf"});
}

TEST(OutFile, OnMountedFileSystems)
{
    if (!vt::private_mounts())
        GTEST_SKIP() << "this process may not have mounts of its own: " << strerror(errno);
    enum kind { full, full_buffered, no_inode, bind_same_fs, bind_other_fs, ro_dir_rw_file,
                ro_fs };
    struct mount_case {
        const char* label;
        kind k;
        int64_t size;   // bytes written
        int want_mode;  // after out_open; out_mode_none: out_open fails
        int want_err;   // afterwards
    };
    static const mount_case cases[] = {
        // 256 KiB of tmpfs holding a 100 KB output
        {"disk full, on a write", full, 2 << 20, out_mode_temp, ENOSPC},
        {"disk full, on the commit", full_buffered, 1000000, out_mode_temp, ENOSPC},
        // the folder and the output use up the inodes: the old file must not
        // be truncated and written instead
        {"no inode left for the temporary file", no_inode, 10000, out_mode_none, ENOSPC},
        // renaming over a mount point fails: the old file stays
        {"output bind-mounted from the same file system", bind_same_fs, 10000, out_mode_temp,
         EBUSY},
        // a rename could not cross file systems: the mounted file is written
        {"output bind-mounted from another file system", bind_other_fs, 10000, out_mode_direct, 0},
        {"read-only folder holding a writable file", ro_dir_rw_file, 10000, out_mode_direct, 0},
        {"read-only file system", ro_fs, 10000, out_mode_none, EROFS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vt::temp_dir dir;
        const std::string m = dir.file("m");
        ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
        vt::mounts mnt;
        if (!mnt.add("tmpfs", m, "tmpfs", 0,
                     c.k == no_inode ? "size=256k,nr_inodes=2" : "size=256k")) {
            std::printf("skipped \"%s\": cannot mount tmpfs: %s\n", c.label, strerror(errno));
            continue;
        }
        const std::string earlier = pattern(9, 100000);
        std::string out = m + "/out.pdf", written = out;  // the path, the file that changes
        vt::write_file(out, earlier);
        ASSERT_EQ(vt::read_file(out), earlier);
        bool ok = true;
        switch (c.k) {
        case full:
        case full_buffered:
        case no_inode:
            break;
        case bind_same_fs:
            ok = mnt.add(out.c_str(), out, nullptr, MS_BIND, nullptr);
            break;
        case bind_other_fs:
            out = dir.file("out.pdf");
            vt::write_file(out, "the mount point");
            ok = mnt.add(written.c_str(), out, nullptr, MS_BIND, nullptr);
            break;
        case ro_dir_rw_file:
            ok = mnt.add(out.c_str(), out, nullptr, MS_BIND, nullptr) &&
                 mnt.add(nullptr, m, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
            break;
        case ro_fs:
            ok = mnt.add(nullptr, m, nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
            break;
        }
        ASSERT_TRUE(ok) << strerror(errno);
        const std::string out_dir = fs::path(out).parent_path().string();
        const names before = names_in(m), out_dir_before = names_in(out_dir);
        const std::string data = pattern(10, c.size);

        out_file f{};
        int orc = out_open(&f, out.c_str());
        EXPECT_EQ(f.mode, c.want_mode) << strerror(f.err);
        if (orc == 0) {
            // a block as large as the buffer or more goes to the file at once
            EXPECT_EQ(write_pieces(&f, data, {}), c.k == full ? -1 : 0);
            EXPECT_EQ(out_commit(&f), c.want_err ? -1 : 0);
        }
        EXPECT_EQ(f.err, c.want_err) << strerror(f.err);
        EXPECT_EQ(names_in(m), before);
        EXPECT_EQ(names_in(out_dir), out_dir_before);
        EXPECT_TRUE(vt::read_file(written) == (c.want_err ? earlier : data));
        if (c.k == full || c.k == full_buffered) {
            // the space of the removed temporary file is free again
            const std::string small = pattern(11, 50000);
            ASSERT_EQ(out_open(&f, out.c_str()), 0);
            EXPECT_EQ(out_write(&f, small.data(), vt::len(small)), 0);
            EXPECT_EQ(out_commit(&f), 0) << strerror(f.err);
            EXPECT_TRUE(vt::read_file(out) == small);
        }
    }
}
