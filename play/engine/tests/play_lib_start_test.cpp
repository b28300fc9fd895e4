// The library start is what lets the record files fall back to FFmpeg for files that
// other programs wrote; the release takes that back.
#include <gtest/gtest.h>

#include <memory>

#include "BaseRecordFile.h"
#include "VQPlay.h"
#include "media_fixture.h"

namespace {

int OpenForeign(const std::string& path)
{
    std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(path.c_str()));
    if (!file)
        return -100;
    return file->Open(path.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0);
}

TEST(PlayLibStart, ForeignFilesOpenOnlyWhileStarted)
{
    const std::string avi = vqtest::MediaFixture("mjpeg", "mulaw", "avi", 1);
    ASSERT_FALSE(avi.empty());
    ASSERT_EQ(VQPlayInitPlayLib(0, 0, nullptr), 0);
    EXPECT_EQ(OpenForeign(avi), 0);
    ASSERT_EQ(VQPlayDeinitPlayLib(), 0);
    EXPECT_NE(OpenForeign(avi), 0);
    ASSERT_EQ(VQPlayInitPlayLib(0, 0, nullptr), 0) << "a start after a release works again";
    EXPECT_EQ(OpenForeign(avi), 0);
    VQPlayDeinitPlayLib();
}

} // namespace
