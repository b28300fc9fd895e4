// The containers' file-access object: positions inside the window onto an embedded
// recording, reads past the window's end, open errors by cause, a lost write that
// makes the close of a writer fail, and positional files patched in place.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "media_fixture.h"
#include "toolkit/vq_file_access.h"

namespace {

using vqtest::TempDir;

std::string WriteDigits(const TempDir& dir)
{
    const std::string path = dir.file("digits.bin");
    std::ofstream(path, std::ios::binary) << "0123456789abcdefghij"; // 20 bytes
    return path;
}

TEST(FileAccess, WindowCountsPositionsFromTheRecordingsStart)
{
    TempDir dir;
    vq::FileAccess file;
    ASSERT_EQ(file.Open(WriteDigits(dir).c_str(), true), 0);
    file.SetWindow(5, 10); // bytes "56789abcde"
    ASSERT_TRUE(file.Seek(0, SEEK_SET));
    EXPECT_EQ(file.Tell(), 0);
    char got[4] = {};
    ASSERT_TRUE(file.Read(got, 3));
    EXPECT_EQ(std::string(got, 3), "567");
    ASSERT_TRUE(file.Seek(-2, SEEK_END)); // the window's end, not the file's
    ASSERT_TRUE(file.Read(got, 2));
    EXPECT_EQ(std::string(got, 2), "de");
    EXPECT_EQ(file.Tell(), 10);
    EXPECT_FALSE(file.Read(got, 1)) << "a read from the window's end";
    EXPECT_EQ(file.Size(), 20) << "the whole file";
    EXPECT_EQ(file.Tell(), 10) << "Size leaves the position alone";

    // A window without a length runs to the end of the file.
    file.SetWindow(15, 0);
    ASSERT_TRUE(file.Seek(-1, SEEK_END));
    EXPECT_EQ(file.Tell(), 4);
    ASSERT_TRUE(file.Read(got, 1));
    EXPECT_EQ(got[0], 'j');

    file.ClearWindow();
    ASSERT_TRUE(file.Seek(1, SEEK_SET));
    ASSERT_TRUE(file.Read(got, 1));
    EXPECT_EQ(got[0], '1');
}

TEST(FileAccess, OpenErrorsByCause)
{
    TempDir dir;
    vq::FileAccess file;
    EXPECT_EQ(file.Open(nullptr, true), -1);
    EXPECT_EQ(file.Open(dir.file("missing").c_str(), true), -2);
    ASSERT_EQ(file.Open(WriteDigits(dir).c_str(), true), 0);
    EXPECT_EQ(file.Open(dir.file("digits.bin").c_str(), true), -1) << "already open";
    EXPECT_TRUE(file.Close());
    EXPECT_TRUE(file.Close()) << "closing a closed file";
}

TEST(FileAccess, LostWriteFailsTheClose)
{
    vq::FileAccess file;
    ASSERT_EQ(file.Open("/dev/full", false), 0);
    const std::string block(1 << 16, 'x'); // larger than the stream's buffer
    EXPECT_FALSE(file.Write(block.data(), block.size()));
    EXPECT_TRUE(file.Failed());
    EXPECT_FALSE(file.Close());
    EXPECT_TRUE(file.Failed()) << "still known after the close";

    TempDir dir;
    ASSERT_EQ(file.Open(dir.file("out.bin").c_str(), false), 0);
    EXPECT_FALSE(file.Failed()) << "a new file starts clean";
    EXPECT_TRUE(file.Write("ok", 2));
    EXPECT_TRUE(file.Close());
}

TEST(FileAccess, PositionalFilesArePatchedInPlace)
{
    TempDir dir;
    vq::FileAccess file;
    using P = vq::FileAccess::Positional;
    EXPECT_EQ(file.OpenPositional(dir.file("missing").c_str(), P::Update), -2) << "Update needs the file";
    EXPECT_EQ(file.OpenPositional(dir.path().c_str(), P::Read), -1) << "a directory is not a file";

    // Create keeps what is there and is readable by its owner only when it makes the file.
    const std::string path = WriteDigits(dir);
    ASSERT_EQ(file.OpenPositional(path.c_str(), P::Create), 0);
    EXPECT_EQ(file.StatSize(), 20);
    ASSERT_TRUE(file.WriteAt(2, "XY", 2));
    ASSERT_TRUE(file.WriteAt(24, "end", 3)) << "past the end leaves a hole";
    ASSERT_TRUE(file.Truncate(26));
    char got[26] = {};
    ASSERT_TRUE(file.ReadAt(0, got, 26));
    EXPECT_EQ(std::string(got, 4), "01XY");
    EXPECT_EQ(std::string(got + 20, 6), std::string("\0\0\0\0en", 6));
    EXPECT_FALSE(file.ReadAt(20, got, 7)) << "a read past the end";
    EXPECT_TRUE(file.Close());

    const std::string made = dir.file("made.bin");
    ASSERT_EQ(file.OpenPositional(made.c_str(), P::Create), 0);
    EXPECT_TRUE(file.Close());
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A read-only file takes no write; the window moves positional calls as well.
    ASSERT_EQ(file.OpenPositional(path.c_str(), P::Read), 0);
    EXPECT_FALSE(file.WriteAt(0, "z", 1));
    EXPECT_FALSE(file.Truncate(0));
    file.SetWindow(10, 0);
    ASSERT_TRUE(file.ReadAt(0, got, 3));
    EXPECT_EQ(std::string(got, 3), "abc");
    file.ClearWindow();
    EXPECT_TRUE(file.Close());
    EXPECT_FALSE(file.ReadAt(0, got, 1)) << "a closed file";

    // A positional write that fails is the caller's to judge; it does not fail the close.
    ASSERT_EQ(file.OpenPositional("/dev/full", P::Create), 0);
    EXPECT_FALSE(file.WriteAt(0, "x", 1));
    EXPECT_FALSE(file.Failed());
    EXPECT_TRUE(file.Close());
}

} // namespace
