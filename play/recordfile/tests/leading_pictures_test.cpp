// Every writer leaves out the leading pictures that cannot be decoded from its first key
// picture (LeadingPictures.h), whoever hands it the frames: the recorder, a conversion or a
// download.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BaseRecordFile.h"
#include "media_fixture.h"
#include "media_frames.h"

namespace {

using vqtest::MediaFrame;

class WriterLeadingPictures : public ::testing::TestWithParam<const char*> {};

// The leading pictures after a file's first key picture that refer to pictures before it
// (H.265 RASL, both kinds) are left out; those after its second key picture, trailing
// pictures, and H.264 pictures whose unit header reads like one are kept; a file object
// opened again for a new file leaves them out again.
TEST_P(WriterLeadingPictures, ThatCannotBeDecodedAreLeftOut)
{
    // A picture of one unit: its two-byte H.265 header (type << 1, layer 0, temporal id 1).
    auto picture = [](char type, uint8_t codec, uint8_t unitType, uint64_t time) {
        std::vector<unsigned char> payload{0, 0, 0, 1, static_cast<unsigned char>(unitType << 1), 1};
        payload.resize(64, 0x5A);
        return vqtest::MakeFrame(type, codec, time, payload);
    };
    constexpr uint8_t kH265 = 8, kH264 = 2;
    constexpr uint8_t kCra = 21, kRaslN = 8, kRaslR = 9, kTrail = 1;
    const struct {
        char type;
        uint8_t codec;
        uint8_t unit;
        bool kept;
    } frames[] = {
        {'P', kH265, kRaslN, false}, // before the first key picture: the writer's to drop
        {'I', kH265, kCra, true},    {'P', kH265, kRaslN, false}, {'P', kH265, kRaslR, false},
        {'P', kH264, kRaslN, true},  {'P', kH265, kTrail, true},  {'I', kH265, kCra, true},
        {'P', kH265, kRaslN, true},  {'P', kH265, kRaslR, true},
    };
    const std::string ext = GetParam();
    vqtest::TempDir dir;
    std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(dir.file("first." + ext).c_str()));
    ASSERT_TRUE(file);
    for (const char* name : {"first.", "second."}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name + ext);
        ASSERT_EQ(file->Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0), VQ_RF_OK);
        std::vector<uint64_t> want;
        uint64_t time = 1700000000000000ULL;
        for (const auto& f : frames) {
            time += 40000;
            MediaFrame frame = picture(f.type, f.codec, f.unit, time);
            frame.head().VideoHead.Width = 320;
            frame.head().VideoHead.Height = 240;
            int length = frame.length();
            ASSERT_EQ(file->WriteFrame(frame.bytes.data(), length, nullptr), VQ_RF_OK);
            if (f.kept)
                want.push_back(time);
        }
        ASSERT_EQ(file->Close(), VQ_RF_OK);
        std::vector<uint64_t> got;
        for (const MediaFrame& f : vqtest::ReadRecording(path))
            got.push_back(f.head().Time);
        EXPECT_EQ(got, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterLeadingPictures, ::testing::Values("vy", "avi", "mp4"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
