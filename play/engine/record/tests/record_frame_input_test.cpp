// The record-file frame input: frames a device encrypted are decrypted with the file's
// stream key before they are stored, refused without it, lengths are checked, and the
// writer's midnight news comes through as 2.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cipher/AesCbcCipher.h"
#include "BaseRecordFile.h"
#include "record/RecordFrameInput.h"
#include "media_fixture.h"
#include "media_frames.h"
#include "record_test_util.h"

namespace {

using vqtest::MediaFrame;

// Returns 40 distinct characters, 0x30 to 0x57 ('0' to 'W'), the same on every call. That is what
// lets EncryptedKeyFrame and SetStreamKey work with one key without sharing a variable.
std::string KeyText()
{
    std::string text(40, '\0');
    for (int i = 0; i < 40; ++i)
        text[i] = static_cast<char>(0x30 + i);
    return text;
}

// The size must be at least 5, because the start code is copied in without a check. The filler
// runs from 0x40 to 0xA0 and repeats, so it holds no zero byte and cannot form a second start code
// by chance.
std::vector<unsigned char> PlainPayload(size_t size)
{
    std::vector<unsigned char> payload(size);
    for (size_t i = 0; i < size; ++i)
        payload[i] = static_cast<unsigned char>(0x40 + i % 97);
    // The start code already has four bytes, so normalising has nothing to lengthen and a stored
    // payload can be compared with this one at the same size.
    const unsigned char start[] = {0, 0, 0, 1, 0x65};
    std::memcpy(payload.data(), start, sizeof start);
    return payload;
}

// A 'J' frame as a device sends it: the payload's encrypted span made with the key.
MediaFrame EncryptedKeyFrame(const std::vector<unsigned char>& plain, uint64_t time)
{
    MediaFrame f = vqtest::MakeFrame('J', 2, time, plain);
    // The span counts from the start of the payload, so the frame header size is added below to
    // reach it in the whole frame.
    const vq::CipherSpan span = vq::EncryptedSpan(VQ_FRAME_J, static_cast<uint32_t>(plain.size()));
    // An empty span would leave the frame in plain bytes and make the tests that use it
    // meaningless. EXPECT is used because ASSERT does not compile in a function that returns a
    // value.
    EXPECT_GT(span.length, 0u);
    CAesCbcCipher cipher(KeyText(), 16, 1);
    unsigned char* p = f.bytes.data() + VQ_FRAME_HEAD_SIZE + span.offset;
    // Encrypts in place, with input and output at the same address. The time passed here is the
    // one in the frame's header, which travels with the frame.
    EXPECT_TRUE(cipher.Crypt(p, span.length, p, time));
    return f;
}

// Creates a writer for the path's container and opens it. The caller owns the result; a name
// without a container and a failed open both give null, so one ASSERT_TRUE covers both.
std::unique_ptr<CBaseRecordFile> Writer(const std::string& path)
{
    std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(path.c_str()));
    if (file && file->Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0) != VQ_RF_OK)
        file.reset();
    return file;
}

TEST(RecordFrameInput, EncryptedFramesAreStoredDecryptedWithTheStreamKey)
{
    vqtest::TempDir dir;
    const std::vector<unsigned char> plain = PlainPayload(512);
    const std::string path = dir.file("key.vy");
    auto file = Writer(path);
    ASSERT_TRUE(file);
    file->SetStreamKey(KeyText());
    MediaFrame f = EncryptedKeyFrame(plain, vqtest::kStartUs);
    // Proves that the input really is encrypted; otherwise a version that stored frames untouched
    // would pass as well.
    ASSERT_NE(std::memcmp(f.payload(), plain.data(), plain.size()), 0);
    int length = f.length();
    EXPECT_EQ(vq::InputRecordFileFrame(file.get(), reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), &length), 0);
    // The length is passed by pointer and may be changed by the call. Here it stays the same:
    // decrypting keeps the size and no start code grows.
    EXPECT_EQ(length, f.length());
    ASSERT_EQ(file->Close(), VQ_RF_OK);
    const std::vector<MediaFrame> back = vqtest::ReadRecording(path);
    // The 'J' frame comes back as 'I': once decrypted, it is stored as an ordinary key frame.
    ASSERT_EQ(vqtest::Types(back), "I");
    // Stops the test on a wrong size, so that the memcmp below cannot read past the stored
    // payload.
    ASSERT_EQ(back[0].head().FrameSize, plain.size());
    EXPECT_EQ(std::memcmp(back[0].payload(), plain.data(), plain.size()), 0);
}

TEST(RecordFrameInput, RefusesWhatCannotBeStored)
{
    vqtest::TempDir dir;
    auto file = Writer(dir.file("refused.vy"));
    ASSERT_TRUE(file);
    MediaFrame encrypted = EncryptedKeyFrame(PlainPayload(512), vqtest::kStartUs);
    auto* frame = reinterpret_cast<__VQ_FRAME_S__*>(encrypted.bytes.data());
    int length = encrypted.length();
    EXPECT_EQ(vq::InputRecordFileFrame(file.get(), frame, &length), -1) << "no stream key";
    // A refused frame keeps its encrypted type, so the caller is not left with a frame marked as
    // plain whose bytes are still encrypted.
    EXPECT_EQ(frame->frame_head.FrameType, VQ_FRAME_J);

    MediaFrame plain = vqtest::SyntheticVideo('I', 1, vqtest::kStartUs, 100);
    frame = reinterpret_cast<__VQ_FRAME_S__*>(plain.bytes.data());
    length = plain.length() - 1;
    EXPECT_EQ(vq::InputRecordFileFrame(file.get(), frame, &length), -1) << "length shorter than the record";
    length = 12;
    EXPECT_EQ(vq::InputRecordFileFrame(file.get(), frame, &length), -1) << "shorter than a header";
    EXPECT_EQ(vq::InputRecordFileFrame(file.get(), frame, nullptr), -1);
    length = plain.length();
    EXPECT_EQ(vq::InputRecordFileFrame(nullptr, frame, &length), -1);
    EXPECT_EQ(vq::InputRecordFileFrame(file.get(), nullptr, &length), -1);
    // The same frame with its true length is accepted, which shows that the refusals above came
    // from the arguments and left the writer usable.
    EXPECT_EQ(vq::InputRecordFileFrame(file.get(), frame, &length), 0);
    EXPECT_EQ(file->Close(), VQ_RF_OK);
}

// Short start codes are rewritten into the scratch buffer: the caller's frame stays as
// it was and the length grows by one byte per code.
TEST(RecordFrameInput, ShortStartCodesAreNormalisedWithoutTouchingTheCallersFrame)
{
    vqtest::TempDir dir;
    const std::string path = dir.file("short.vy");
    auto file = Writer(path);
    ASSERT_TRUE(file);
    // Two units behind 3-byte codes, 13 bytes in all; with both codes widened the stored payload
    // has 15.
    std::vector<unsigned char> payload = {0, 0, 1, 0x65, 1, 2, 3, 0, 0, 1, 0x41, 4, 5};
    MediaFrame f = vqtest::MakeFrame('I', 2, vqtest::kStartUs, payload);
    const std::vector<unsigned char> before = f.bytes;
    int length = f.length();
    EXPECT_EQ(vq::InputRecordFileFrame(file.get(), reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), &length), 0);
    // f is unchanged, so f.length() still counts the 13-byte payload, while the returned length
    // describes the 15-byte form that was written.
    EXPECT_EQ(length, f.length() + 2);
    EXPECT_EQ(f.bytes, before);
    ASSERT_EQ(file->Close(), VQ_RF_OK);
    const std::vector<MediaFrame> back = vqtest::ReadRecording(path);
    ASSERT_EQ(back.size(), 1u);
    const std::vector<unsigned char> expected = {0, 0, 0, 1, 0x65, 1, 2, 3, 0, 0, 0, 1, 0x41, 4, 5};
    EXPECT_EQ(std::vector<unsigned char>(back[0].payload(), back[0].payload() + back[0].head().FrameSize), expected);
}

TEST(RecordFrameInput, CrossingMidnightGivesTwo)
{
    vqtest::TempDir dir;
    auto file = Writer(dir.file("night.vy"));
    ASSERT_TRUE(file);
    const uint64_t midnight = 1700006400ULL * 1000000ULL; // 2023-11-15 00:00:00 UTC
    int twos = 0;
    // Key frames one second apart, from 12 s before midnight to 11 s after it, numbered 1 to 24.
    // For negative s the sum wraps in unsigned arithmetic and still gives the earlier time.
    for (int s = -12; s < 12; ++s) {
        MediaFrame f = vqtest::SyntheticVideo('I', static_cast<uint32_t>(s + 13), midnight + s * 1000000LL, 64);
        int length = f.length();
        const int rc = vq::InputRecordFileFrame(file.get(), reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), &length);
        // A result of 2 is a success too, so callers must not treat every nonzero value as a
        // failure.
        ASSERT_TRUE(rc == 0 || rc == 2) << rc;
        twos += rc == 2;
    }
    // The news comes once per crossing, not with every later frame of the new day. Which frame
    // brings it is not fixed here.
    EXPECT_EQ(twos, 1);
    EXPECT_EQ(file->Close(), VQ_RF_OK);
}

// H.264 and H.265 frames reach every writer in start-code form: length-prefixed units (an
// MP4 sample as it is) are rewritten, bytes with no unit in them are refused, for key and
// other frames alike, into every container.
TEST(RecordFrameInput, FramesWithoutStartCodes)
{
    // Two units with 4-byte big-endian lengths, 3 and 2. A length and a start code take the same
    // space, so the rewritten payload below is also 13 bytes long.
    const unsigned char units[] = {0, 0, 0, 3, 0x65, 0x88, 0x84, 0, 0, 0, 2, 0x06, 0x05};
    const unsigned char annexB[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x06, 0x05};
    vqtest::TempDir dir;
    for (const char* ext : {"vy", "avi", "mp4"}) {
        for (uint8_t codec : {uint8_t(VQ_CODEC_H264), uint8_t(VQ_CODEC_H265)}) {
            SCOPED_TRACE(std::string(ext) + " codec " + std::to_string(codec));
            const std::string path = dir.file(std::string("units_") + std::to_string(codec) + "." + ext);
            auto file = Writer(path);
            ASSERT_TRUE(file);
            int n = 0;
            for (char type : {'I', 'P', 'P'}) {
                MediaFrame f = vqtest::MakeFrame(type, codec, vqtest::kStartUs + 40000ULL * n++,
                                                 std::vector<unsigned char>(units, units + sizeof units));
                f.head().VideoHead = {64, 48, 25, 0, 0};
                int length = f.length();
                EXPECT_EQ(vq::InputRecordFileFrame(file.get(), reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()),
                                                   &length),
                          0);
                // n has already moved on, so this frame is 40 ms later than the one just stored.
                // Its bytes hold no start code, and read as a length they give 0x5A5A5A5A, far
                // beyond the 24 bytes there are.
                MediaFrame bare = vqtest::MakeFrame(type, codec, vqtest::kStartUs + 40000ULL * n,
                                                    std::vector<unsigned char>(24, 0x5A));
                length = bare.length();
                EXPECT_EQ(vq::InputRecordFileFrame(file.get(), reinterpret_cast<__VQ_FRAME_S__*>(bare.bytes.data()),
                                                   &length),
                          -1);
            }
            ASSERT_EQ(file->Close(), VQ_RF_OK);
            const std::vector<MediaFrame> back = vqtest::ReadRecording(path);
            // Three good and three refused frames went in by turns; exactly three come back, so a
            // refusal leaves nothing in the file.
            ASSERT_EQ(back.size(), 3u);
            for (const MediaFrame& f : back)
                EXPECT_EQ(std::vector<unsigned char>(f.payload(), f.payload() + f.head().FrameSize),
                          std::vector<unsigned char>(annexB, annexB + sizeof annexB));
        }
    }
}

// A recording of AAC sound into AVI (the frames as a playing MP4 hands them to the
// recorder): other programs read AAC and decode it whole.
TEST(RecordFrameInput, AacRecordedIntoAviIsDecodable)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    std::vector<MediaFrame> frames;
    ASSERT_TRUE(vqtest::LoadMediaFrames(vqtest::MediaFixture("h264", "aac", "mp4", 2), frames));
    vqtest::TempDir dir;
    const std::string path = dir.file("recorded.avi");
    auto file = Writer(path);
    ASSERT_TRUE(file);
    size_t sound = 0; // kept: from the first key frame on
    bool keySeen = false;
    for (MediaFrame& f : frames) {
        int length = f.length();
        // Zero or more is accepted because sound ahead of the first key frame is not an error,
        // though it is left out of the count below.
        ASSERT_GE(vq::InputRecordFileFrame(file.get(), reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), &length), 0);
        keySeen = keySeen || f.head().FrameType == VQ_FRAME_I;
        sound += keySeen && f.head().FrameType == VQ_FRAME_A;
    }
    ASSERT_EQ(file->Close(), VQ_RF_OK);
    ASSERT_GT(sound, 0u);
    // With -count_packets ffprobe reads through the stream and counts what it finds, so the number
    // does not rest on a header field.
    const std::string probe = vqtest::RunCapture({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "a:0",
                                                  "-show_entries", "stream=codec_name,nb_read_packets", "-of",
                                                  "default=nw=1", path});
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    // Each kept sound frame must have become one packet, neither merged with another nor lost.
    EXPECT_NE(probe.find("nb_read_packets=" + std::to_string(sound)), std::string::npos) << probe;
    EXPECT_EQ(vqtest::FfmpegDecodeComplaints(path), "");
}

} // namespace
