// What a job leaves at its output path: the output written over one of its
// own inputs, through a symbolic link, to /dev/stdout, by two jobs at once,
// and on a full file system, where an existing output must stay as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testutil.h"
#include "vellix.h"

namespace fs = std::filesystem;

namespace {

// A document of n pages, each with its own content stream of `pad` bytes, so
// that its output is as large as needed.
std::string pages_pdf(int n, const std::string& label, size_t pad = 0)
{
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int i = 0; i < n; ++i) {
        int page = 3 + 2 * i;
        kids += std::to_string(page) + " 0 R ";
        objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " +
                       std::to_string(page + 1) + " 0 R >>");
        objs.push_back(vt::stream_obj("", "% " + label + " " + std::to_string(i) + "\n" +
                                              std::string(pad, 'x') + "\n0 0 1 rg 0 0 9 9 re f"));
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
    return vt::make_pdf(objs);
}

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir))
        v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// The output of a merge of bg and fg, written to a path of its own.
std::string merged(const std::string& bg, const std::string& fg, const std::string& where)
{
    EXPECT_EQ(vellix_merge(bg.c_str(), fg.c_str(), where.c_str(), 0), 1) << vellix_last_error();
    return vt::read_file(where);
}

}  // namespace

// The output path may name one of the inputs: the inputs are read whole
// before the output replaces the file.
TEST(Output, OverItsOwnInput)
{
    vt::temp_dir dir;
    const std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf");
    vt::write_file(bg, pages_pdf(3, "bg"));
    vt::write_file(fg, pages_pdf(1, "fg"));
    const std::string want_stamp = [&] {
        EXPECT_EQ(vellix_stamp(bg.c_str(), fg.c_str(), dir.file("ref.pdf").c_str(), 0), 1);
        return vt::read_file(dir.file("ref.pdf"));
    }();
    const std::string want_merge = merged(bg, fg, dir.file("ref.pdf"));
    const std::string bg_bytes = vt::read_file(bg), fg_bytes = vt::read_file(fg);

    ASSERT_EQ(vellix_stamp(bg.c_str(), fg.c_str(), bg.c_str(), 0), 1) << vellix_last_error();
    EXPECT_TRUE(vt::read_file(bg) == want_stamp);
    EXPECT_TRUE(vt::read_file(fg) == fg_bytes);
    vt::write_file(bg, bg_bytes);
    ASSERT_EQ(vellix_merge(bg.c_str(), fg.c_str(), fg.c_str(), 0), 1) << vellix_last_error();
    EXPECT_TRUE(vt::read_file(fg) == want_merge);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"bg.pdf", "fg.pdf", "ref.pdf"}));
}

// An output path that is a symbolic link: the file it points to is
// replaced, the link stays, and its bits are kept.
TEST(Output, ThroughASymbolicLink)
{
    vt::temp_dir dir;
    const std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf");
    vt::write_file(bg, pages_pdf(2, "bg"));
    vt::write_file(fg, pages_pdf(2, "fg"));
    const std::string want = merged(bg, fg, dir.file("ref.pdf"));
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    const std::string target = dir.file("sub/target.pdf"), link = dir.file("link.pdf");
    vt::write_file(target, "old");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink("sub/target.pdf", link.c_str()), 0);
    ASSERT_EQ(vellix_merge(bg.c_str(), fg.c_str(), link.c_str(), 0), 1) << vellix_last_error();
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(vt::read_file(target) == want);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(dir.file("sub")), std::vector<std::string>{"target.pdf"});
}

// /dev/stdout is written directly, whatever standard output is: a pipe or a
// file.
TEST(Output, DevStdout)
{
    vt::temp_dir dir;
    const std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf");
    vt::write_file(bg, pages_pdf(2, "bg"));
    vt::write_file(fg, pages_pdf(1, "fg"));
    const std::string want = merged(bg, fg, dir.file("ref.pdf"));
    for (bool to_pipe : {true, false}) {
        const std::string got_path = dir.file("got.pdf");
        int fds[2] = {-1, -1};
        if (to_pipe) {
            ASSERT_EQ(pipe(fds), 0);
        }
        std::fflush(stdout);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fd = to_pipe ? fds[1] : open(got_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0)
                _exit(3);
            if (to_pipe)
                close(fds[0]);
            _exit(vellix_merge(bg.c_str(), fg.c_str(), "/dev/stdout", 0) == 1 ? 0 : 1);
        }
        std::string got;
        if (to_pipe) {
            close(fds[1]);
            char b[65536];
            ssize_t n;
            while ((n = read(fds[0], b, sizeof b)) > 0)
                got.append(b, static_cast<size_t>(n));
            close(fds[0]);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << to_pipe;
        if (!to_pipe)
            got = vt::read_file(got_path);
        EXPECT_TRUE(got == want) << to_pipe;
    }
}

// Two processes writing one output at once, over and over: every job
// succeeds, the file is at every moment one whole output (the earlier
// content, or the output of either job), and no temporary file remains.
TEST(Output, TwoJobsWritingOnePath)
{
    vt::temp_dir dir;
    const std::string a_bg = dir.file("a_bg.pdf"), b_bg = dir.file("b_bg.pdf");
    const std::string fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    vt::write_file(a_bg, pages_pdf(30, "a", 20000));
    vt::write_file(b_bg, pages_pdf(25, "b", 30000));
    vt::write_file(fg, pages_pdf(1, "fg"));
    const std::string want_a = merged(a_bg, fg, dir.file("ref.pdf"));
    const std::string want_b = merged(b_bg, fg, dir.file("ref.pdf"));
    fs::remove(dir.file("ref.pdf"));
    ASSERT_GT(want_a.size(), 500000u);
    const std::string earlier = "an earlier output";
    vt::write_file(out, earlier);
    const std::vector<std::string> files = names_in(dir.path);

    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        std::fflush(stdout);
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            const std::string& bg = k == 0 ? a_bg : b_bg;
            for (int i = 0; i < 25; ++i)
                if (vellix_merge(bg.c_str(), fg.c_str(), out.c_str(), 0) != 1)
                    _exit(1);
            _exit(0);
        }
    }
    // read the file while they write it
    int torn = 0, reads = 0;
    for (;;) {
        int status;
        bool running = waitpid(kids[0], &status, WNOHANG) == 0 ||
                       waitpid(kids[1], &status, WNOHANG) == 0;
        std::string now = vt::read_file(out);
        ++reads;
        if (now != earlier && now != want_a && now != want_b)
            ++torn;
        if (!running)
            break;
    }
    for (pid_t kid : kids) {
        int status = 0;
        waitpid(kid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    const std::string last = vt::read_file(out);
    EXPECT_TRUE(last == want_a || last == want_b);
    EXPECT_EQ(names_in(dir.path), files);
}

// On a file system too small for the output the job fails, an existing
// output stays byte for byte, and no temporary file is left behind; once
// the output fits, it is written.
TEST(Output, FullFileSystem)
{
    if (!vt::private_mounts())
        GTEST_SKIP() << "this process may not have mounts of its own: " << strerror(errno);
    vt::temp_dir dir;
    const std::string bg = dir.file("bg.pdf"), fg = dir.file("fg.pdf");
    vt::write_file(bg, pages_pdf(40, "bg", 20000));  // an output of about 800 KB
    vt::write_file(fg, pages_pdf(1, "fg"));
    const std::string m = dir.file("m");
    ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
    vt::mounts mnt;
    if (!mnt.add("tmpfs", m, "tmpfs", 0, "size=512k"))
        GTEST_SKIP() << "cannot mount tmpfs: " << strerror(errno);
    const std::string out = m + "/out.pdf";
    const std::string earlier(100000, 'e');
    vt::write_file(out, earlier);
    for (auto job : {vellix_merge, vellix_stamp}) {
        EXPECT_EQ(job(bg.c_str(), fg.c_str(), out.c_str(), 0), 0);
        EXPECT_EQ(std::string(vellix_last_error()), "write error on " + out);
        EXPECT_TRUE(vt::read_file(out) == earlier);
        EXPECT_EQ(names_in(m), std::vector<std::string>{"out.pdf"});
    }
    // a smaller output fits in the space the failed ones gave back
    vt::write_file(bg, pages_pdf(3, "bg", 20000));
    ASSERT_EQ(vellix_merge(bg.c_str(), fg.c_str(), out.c_str(), 0), 1) << vellix_last_error();
    EXPECT_TRUE(vt::read_file(out) == merged(bg, fg, dir.file("ref.pdf")));
    EXPECT_EQ(names_in(m), std::vector<std::string>{"out.pdf"});
}

// A job that fails before it writes creates nothing at the output path.
TEST(Output, FailureBeforeWritingCreatesNothing)
{
    vt::temp_dir dir;
    const std::string fg = dir.file("fg.pdf"), out = dir.file("out.pdf");
    vt::write_file(fg, pages_pdf(1, "fg"));
    vt::write_file(dir.file("bad.pdf"), "not a pdf at all");
    for (const std::string& bg : {dir.file("missing.pdf"), dir.file("bad.pdf")}) {
        EXPECT_EQ(vellix_merge(bg.c_str(), fg.c_str(), out.c_str(), 0), 0);
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"bad.pdf", "fg.pdf"}));
    }
}
