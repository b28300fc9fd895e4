// The cache files: the reader takes regular files only, never follows a link, never
// blocks, and refuses what fills its cap; the writer replaces a file whole through a
// temporary name, mode 0600, and leaves nothing behind on failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "media_fixture.h"
#include "support/p2p_test_util.h"
#include "v1/common/cache_file.h"
#include "v1/common/p2p_dir.h"

namespace {

using vq_p2p_v1::cache_read_result;
using vq_p2p_v1::read_cache_file;
using vq_p2p_v1::write_cache_file;

// The tests build real files, folders, links and pipes in a temporary folder, run the cache
// reader, the cache writer and the directory walker on them, and compare results, errno values and
// what is left on disk. Raw files are written here with plain system calls, so the reader is
// tested without relying on the writer. Reads of odd file kinds go through a helper with a time
// limit, and the writer's leftovers are found by listing the folder with the same walker that the
// last test examines by itself.
void WriteRaw(const std::string& path, const std::string& content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
    ::close(fd);
}

// Runs the read on its own thread and gives up waiting after two seconds, so a reader
// that blocks fails the test instead of hanging it.
cache_read_result ReadBounded(const std::string& path, std::string& out, bool& finished)
{
    // The promise is shared and the path copied because the detached thread may outlive this call:
    // after a timeout it can still be stuck in the read, and must not touch locals that are gone.
    auto done = std::make_shared<std::promise<std::pair<cache_read_result, std::string>>>();
    std::future<std::pair<cache_read_result, std::string>> result = done->get_future();
    std::thread([done, path] {
        std::string content;
        const cache_read_result r = read_cache_file(path, content);
        done->set_value({r, content});
    }).detach();
    finished = result.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!finished)
        return cache_read_result::read_failed;
    auto value = result.get();
    out = value.second;
    return value.first;
}

TEST(CacheFileRead, KindsAndSizes)
{
    vqtest::TempDir dir;
    WriteRaw(dir.file("ok.txt"), "{\"ip_list\":[]}");
    // The two sizes around the cap: 4095 bytes are still read whole, while 4096 already count as
    // too large.
    WriteRaw(dir.file("max.txt"), std::string(4095, 'x'));
    WriteRaw(dir.file("full.txt"), std::string(4096, 'x'));
    WriteRaw(dir.file("big.txt"), std::string(100000, 'x'));
    WriteRaw(dir.file("empty.txt"), "");
    ASSERT_EQ(::mkdir(dir.file("folder.txt").c_str(), 0700), 0);
    // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a plain
    // blocking open would hang.
    ASSERT_EQ(::mkfifo(dir.file("fifo.txt").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(dir.file("ok.txt").c_str(), dir.file("link.txt").c_str()), 0);
    // An endless device behind a link. Both links must fail at the open itself, even the one whose
    // target is a good regular file.
    ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.txt").c_str()), 0);

    struct Case {
        const char* name;
        cache_read_result expected;
        std::size_t size;
    } cases[] = {
        {"ok.txt", cache_read_result::ok, 14},
        {"max.txt", cache_read_result::ok, 4095},
        {"full.txt", cache_read_result::too_large, 0},
        {"big.txt", cache_read_result::too_large, 0},
        {"empty.txt", cache_read_result::empty, 0},
        {"folder.txt", cache_read_result::not_regular, 0},
        {"fifo.txt", cache_read_result::not_regular, 0},
        {"link.txt", cache_read_result::open_failed, 0},
        {"zero.txt", cache_read_result::open_failed, 0},
        {"missing.txt", cache_read_result::open_failed, 0},
    };
    for (const Case& c : cases) {
        // ReadBounded replaces this text only when the read finishes in time. After a timeout its
        // 9 bytes remain, which match no expected size.
        std::string content = "left over";
        bool finished = false;
        EXPECT_EQ(ReadBounded(dir.file(c.name), content, finished), c.expected) << c.name;
        EXPECT_TRUE(finished) << c.name << " blocked";
        EXPECT_EQ(content.size(), c.size) << c.name;
    }
}

// Lists everything that is not a folder, links and stray temporary files included. A folder that
// cannot be opened gives an empty list, just like one with no files. The order is whatever the
// walk yields, so compare more than one name only after sorting.
std::vector<std::string> Names(const std::string& path)
{
    std::vector<std::string> names;
    vq_p2p_v1::p2p_dir_t dir;
    if (vq_p2p_v1::p2p_dir_open(&dir, path.c_str()) != 0)
        return names;
    for (; dir.has_next; vq_p2p_v1::p2p_dir_next(&dir)) {
        vq_p2p_v1::p2p_file_t file;
        if (vq_p2p_v1::p2p_dir_read_file(&dir, &file) == 0 && !file.is_dir)
            names.push_back(file.name);
    }
    vq_p2p_v1::p2p_dir_close(&dir);
    return names;
}

TEST(CacheFileWrite, ReplacesWholeWithOwnerOnlyMode)
{
    vqtest::TempDir dir;
    // With the mask cleared, the mode seen is the one the writer asked for. Under a mask of 077, a
    // file created with 0666 would also end up as 0600 and hide the mistake. The mask belongs to
    // the whole process, hence the restore after the second write.
    const mode_t old_mask = ::umask(0);
    ASSERT_TRUE(write_cache_file(dir.path(), "a.txt", "first"));
    struct stat first {};
    ASSERT_EQ(::stat(dir.file("a.txt").c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 07777, mode_t(0600));
    // The folder is given with a trailing slash this time, and must lead to the same file.
    ASSERT_TRUE(write_cache_file(dir.path() + "/", "a.txt", "second, longer"));
    ::umask(old_mask);
    struct stat second {};
    ASSERT_EQ(::stat(dir.file("a.txt").c_str(), &second), 0);
    EXPECT_EQ(second.st_mode & 07777, mode_t(0600));
    // A new file renamed into place, not the old one rewritten.
    EXPECT_NE(first.st_ino, second.st_ino);
    EXPECT_EQ(p2ptest::ReadFile(dir.file("a.txt")), "second, longer");
    // A single name also proves that no temporary file stayed behind after two writes.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"a.txt"});
}

TEST(CacheFileWrite, FailuresLeaveNothing)
{
    vqtest::TempDir dir;
    std::string step;
    // The folder does not exist, so the temporary file cannot even be created, and the reported
    // step says so.
    EXPECT_FALSE(write_cache_file(dir.file("missing"), "a.txt", "x", &step));
    EXPECT_EQ(step, "create");
    EXPECT_FALSE(write_cache_file(dir.path(), "", "x", &step));
    // A name holding a path would place the file outside the given folder.
    EXPECT_FALSE(write_cache_file(dir.path(), "../a.txt", "x", &step));
    EXPECT_FALSE(write_cache_file("", "a.txt", "x", &step));
    // The final name is a folder: the rename fails and the temporary file goes.
    ASSERT_EQ(::mkdir(dir.file("taken.txt").c_str(), 0700), 0);
    EXPECT_FALSE(write_cache_file(dir.path(), "taken.txt", "x", &step));
    EXPECT_EQ(step, "rename");
    // Names skips folders, so taken.txt does not count here; a forgotten temporary file would.
    EXPECT_TRUE(Names(dir.path()).empty());
}

// A reader running beside a writer that alternates two contents of different lengths
// sees one of them whole every time.
TEST(CacheFileWrite, AReaderNeverSeesAPart)
{
    vqtest::TempDir dir;
    const std::string a(3000, 'a'), b(1000, 'b');
    // Written before the thread starts, so the reader has a file to find from its first pass.
    ASSERT_TRUE(write_cache_file(dir.path(), "list.txt", a));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 400 && !stop; ++i)
            write_cache_file(dir.path(), "list.txt", (i % 2) ? a : b);
        stop = true;
    });
    int reads = 0, torn = 0;
    while (!stop) {
        std::string content;
        // Only successful reads are judged. Rewriting in place could show a cut-off text or,
        // without truncation, 1000 b's followed by 2000 a's; comparing with both full texts
        // catches either.
        if (read_cache_file(dir.file("list.txt"), content) == cache_read_result::ok) {
            ++reads;
            if (content != a && content != b)
                ++torn;
        }
    }
    writer.join();
    // Without at least one successful read, the zero below would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0);
}

TEST(P2pDir, OpenAndReadEntries)
{
    using namespace vq_p2p_v1;
    p2p_dir_t dir;
    // Cleared so that a value left by an earlier call cannot pass for the one expected here.
    errno = 0;
    EXPECT_EQ(p2p_dir_open(&dir, ""), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(p2p_dir_open(&dir, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    const std::string long_path(1024, 'a');
    EXPECT_EQ(p2p_dir_open(&dir, long_path.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    vqtest::TempDir temp;
    WriteRaw(temp.file("x.list.txt"), "1");
    WriteRaw(temp.file("noext"), "1");
    ASSERT_EQ(::mkdir(temp.file("sub").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(temp.file("sub").c_str(), temp.file("sub.link").c_str()), 0);
    ASSERT_EQ(p2p_dir_open(&dir, (temp.path() + "/").c_str()), 0);
    // The trailing slash is dropped from the stored path, otherwise the entry paths checked below
    // would contain a double slash.
    EXPECT_EQ(std::string(dir.path), temp.path());
    // Keyed by name because a directory walk promises no order.
    std::map<std::string, p2p_file_t> seen;
    for (; dir.has_next; p2p_dir_next(&dir)) {
        p2p_file_t file;
        ASSERT_EQ(p2p_dir_read_file(&dir, &file), 0);
        EXPECT_EQ(std::string(file.path), temp.path() + "/" + file.name);
        seen[file.name] = file;
    }
    // The loop ended with has_next false; reading past the last entry must fail with ENOENT rather
    // than return the previous entry again.
    p2p_file_t none;
    errno = 0;
    EXPECT_EQ(p2p_dir_read_file(&dir, &none), -1);
    EXPECT_EQ(errno, ENOENT);
    p2p_dir_close(&dir);
    ASSERT_EQ(seen.size(), 6u); // with "." and ".."
    // The extension starts after the last dot, so x.list.txt gives txt, not list.txt.
    EXPECT_STREQ(seen["x.list.txt"].extension, "txt");
    EXPECT_TRUE(seen["x.list.txt"].is_reg);
    EXPECT_STREQ(seen["noext"].extension, "");
    EXPECT_TRUE(seen["sub"].is_dir);
    // A link is seen as a link: neither a folder nor a regular file.
    EXPECT_FALSE(seen["sub.link"].is_dir);
    EXPECT_FALSE(seen["sub.link"].is_reg);
    EXPECT_STREQ(seen["sub.link"].extension, "link");

    // The root folder keeps its single '/'.
    ASSERT_EQ(p2p_dir_open(&dir, "/"), 0);
    p2p_file_t root_entry;
    ASSERT_EQ(p2p_dir_read_file(&dir, &root_entry), 0);
    // Joining with a slash as for other folders would give "//." for the entry "."; the expected
    // path is "/.".
    EXPECT_EQ(std::string(root_entry.path), std::string("/") + root_entry.name);
    p2p_dir_close(&dir);
}

} // namespace
