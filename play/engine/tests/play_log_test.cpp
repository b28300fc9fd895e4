// The play-library log: nothing before VQPlayInitLog, timestamped lines, the 1023-byte
// line limit, one newline per line, and the open / close cycle of init and deinit.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "core/PlayLog.h"
#include "VQPlay.h"
#include "media_fixture.h"

namespace {

// The tests write through the public log calls and judge the result by reading the file back. The
// log is one state for the whole process, so the fixture releases the library before and after
// each test, which closes any log left open. Files are read while the log is still open, so a line
// has to be in the file by the time PlayLogPrintf returns. A file that cannot be opened reads as
// an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class PlayLog : public ::testing::Test {
protected:
    void SetUp() override { VQPlayDeinitPlayLib(); }
    void TearDown() override { VQPlayDeinitPlayLib(); }
    vqtest::TempDir m_dir;
};

const std::regex kLine(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] hello 5\n)");
// The date takes 10 characters, the space 1 and the time 12; two brackets and the closing space
// bring that to 26.
constexpr size_t kPrefix = 26; // "[YYYY-MM-DD HH:MM:SS.mmm] "

TEST_F(PlayLog, NothingIsWrittenBeforeInitLog)
{
    PlayLogPrintf("dropped %d", 1);
    EXPECT_FALSE(vq::PlayLogIsOpen());
    // An empty or null path is ignored and leaves the log closed.
    VQPlayInitLog("");
    VQPlayInitLog(nullptr);
    EXPECT_FALSE(vq::PlayLogIsOpen());
}

TEST_F(PlayLog, LineHasTheTimestampPrefixAndOneNewline)
{
    const std::string path = m_dir.file("play.log");
    VQPlayInitLog(path.c_str());
    ASSERT_TRUE(vq::PlayLogIsOpen());
    PlayLogPrintf("hello %d", 5);
    PlayLogPrintf("hello %d\n", 5);
    const std::string text = ReadFile(path);
    // With no newline in the text, npos + 1 wraps to 0, the first part is empty and the match
    // below fails.
    const size_t split = text.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(text.substr(0, split), kLine)) << text;
    EXPECT_TRUE(std::regex_match(text.substr(split), kLine)) << text;
}

TEST_F(PlayLog, LongMessageIsCutToOneLineOf1023Bytes)
{
    const std::string path = m_dir.file("long.log");
    VQPlayInitLog(path.c_str());
    // Of the 2000 characters 996 survive: 26 for the prefix, 996 and the newline make 1023.
    PlayLogPrintf("%s", std::string(2000, 'x').c_str());
    const std::string text = ReadFile(path);
    ASSERT_EQ(text.size(), 1023u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), 1022u);
}

TEST_F(PlayLog, LineLimitBoundaries)
{
    struct Case {
        size_t messageLength;
        bool endsWithNewline;
        size_t lineLength;
        bool cut;
    };
    const Case cases[] = {
        {1022 - kPrefix, false, 1023, false}, // fills the line exactly with its newline
        {1023 - kPrefix, false, 1023, true},  // one more character: cut
        {1022 - kPrefix, true, 1022, false},  // own newline kept, none added
        {0, false, kPrefix + 1, false},       // empty message: prefix and newline
    };
    int index = 0;
    for (const Case& c : cases) {
        // The log has to be closed before each case, because VQPlayInitLog does nothing while one
        // is open and all cases would land in the first file.
        std::string message(c.messageLength, 'm');
        if (c.endsWithNewline)
            message.back() = '\n';
        // Each case is written through the public writer into a file of its own.
        vq::PlayLogClose();
        const std::string path = m_dir.file("case" + std::to_string(index++) + ".log");
        VQPlayInitLog(path.c_str());
        PlayLogPrintf("%s", message.c_str());
        const std::string text = ReadFile(path);
        EXPECT_EQ(text.size(), c.lineLength) << c.messageLength;
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('\n'), text.size() - 1);
        const size_t kept = text.size() - kPrefix - 1;
        // The message's own newline is not counted as text. In the third case 995 characters are
        // wanted and 1022 - 26 - 1 = 995 are kept, so nothing was cut.
        const size_t wanted = message.size() - (c.endsWithNewline ? 1 : 0);
        EXPECT_EQ(kept < wanted, c.cut) << c.messageLength;
        EXPECT_EQ(text.substr(kPrefix, kept), message.substr(0, kept));
    }
}

TEST_F(PlayLog, SecondInitLogWhileOpenDoesNothing)
{
    const std::string first = m_dir.file("first.log");
    const std::string second = m_dir.file("second.log");
    VQPlayInitLog(first.c_str());
    VQPlayInitLog(second.c_str());
    PlayLogPrintf("hello %d", 5);
    EXPECT_FALSE(ReadFile(first).empty());
    // Opening for reading creates no file, so a failed open shows that the second path was never
    // touched.
    std::ifstream probe(second);
    EXPECT_FALSE(probe.good());
}

TEST_F(PlayLog, DeinitClosesAndALaterInitLogOpensAgainForAppending)
{
    const std::string path = m_dir.file("again.log");
    VQPlayInitLog(path.c_str());
    PlayLogPrintf("hello %d", 5);
    VQPlayDeinitPlayLib();
    EXPECT_FALSE(vq::PlayLogIsOpen());
    PlayLogPrintf("dropped");
    VQPlayInitLog(path.c_str());
    PlayLogPrintf("hello %d", 5);
    const std::string text = ReadFile(path);
    // Two lines mean that the second open kept the first line instead of truncating the file.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
}

} // namespace
