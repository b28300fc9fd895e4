// MP4 files made by ffmpeg read through our reader: fragmented files through the
// demuxer, plain foreign files through the fallback reader; counts, sizes, key flags
// and times compared with ffprobe -show_packets. The sample tables of long plain files
// are compared sample by sample with ffprobe's packets too.
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <sstream>

#include <map>
#include <set>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "VQMP4RecordFile.h"
#include "ffmpeg_load.h"
#include "mp4/atom_sample_table.h"
#include "mp4_test_util.h"

namespace {

using namespace mp4test;

// One packet as ffprobe lists it, prepared for comparison: the time is turned into microseconds,
// the unit of VQFrameHead::Time, while the duration stays in ticks, the unit of the track's
// time-to-sample runs.
struct ProbePacket {
    int stream;
    uint64_t timeUs;
    uint32_t size;
    bool key;
    // Byte offset of the packet in the file, or 0 when ffprobe prints N/A; checked against the
    // offsets of the sample table.
    uint64_t pos;
    uint64_t duration; // in the stream's time base
};

// Splits one line of ffprobe's compact output at the bars and each item at its first equals sign.
// "stream_index=0|pts=512|flags=K__" gives three entries. An item without an equals sign is
// dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> Fields(const std::string& line)
{
    std::map<std::string, std::string> kv;
    size_t pos = 0;
    // The last item has no bar after it, so bar becomes line.size() and pos ends one past that,
    // which stops the loop. An empty line makes one pass and yields an empty map.
    while (pos <= line.size()) {
        size_t bar = line.find('|', pos);
        if (bar == std::string::npos)
            bar = line.size();
        const std::string item = line.substr(pos, bar - pos);
        const size_t eq = item.find('=');
        if (eq != std::string::npos)
            kv[item.substr(0, eq)] = item.substr(eq + 1);
        pos = bar + 1;
    }
    return kv;
}

// What ffprobe says of one file. Both maps are keyed by ffprobe's stream index, the number
// ProbePacket::stream carries; packets holds all streams mixed, in the order printed.
struct Probe {
    std::map<int, std::string> kind;   // stream index -> video/audio
    std::map<int, AVRational> timeBase;
    std::vector<ProbePacket> packets;
};

// Runs ffprobe twice, first for the streams and then for the packets, because a packet's time can
// be converted only once its stream's time base is known. A number missing from the output makes
// std::stoi and its kin throw, so the calling test fails instead of comparing made-up values.
Probe RunProbe(const std::string& path)
{
    Probe p;
    const std::string streams = vqtest::RunCapture(
        {"ffprobe", "-v", "error", "-show_entries", "stream=index,codec_type,time_base", "-of", "compact=p=0", path});
    for (const std::string& line : Lines(streams)) {
        auto kv = Fields(line);
        const int idx = std::stoi(kv["index"]);
        p.kind[idx] = kv["codec_type"];
        const std::string tb = kv["time_base"];
        // The time base is printed as a fraction: "1/12800" becomes the numerator 1 and the
        // denominator 12800.
        p.timeBase[idx] = AVRational{std::stoi(tb.substr(0, tb.find('/'))), std::stoi(tb.substr(tb.find('/') + 1))};
    }
    const std::string packets = vqtest::RunCapture({"ffprobe", "-v", "error", "-show_entries",
                                                    "packet=stream_index,pts,dts,size,flags,pos,duration", "-of",
                                                    "compact=p=0", path});
    for (const std::string& line : Lines(packets)) {
        auto kv = Fields(line);
        ProbePacket pk;
        pk.stream = std::stoi(kv["stream_index"]);
        // The presentation time is preferred, with the decoding time standing in when ffprobe has
        // none; a packet with neither counts as time 0.
        const std::string ts = kv["pts"] != "N/A" ? kv["pts"] : kv["dts"];
        const int64_t t = ts == "N/A" ? 0 : std::stoll(ts);
        // Times before zero are clamped to 0, since the result is unsigned. With a time base of
        // 1/12800, a pts of 512 becomes 512 * 1000000 / 12800 = 40000 microseconds.
        pk.timeUs = t < 0 ? 0 : uint64_t(av_rescale_q(t, p.timeBase[pk.stream], AVRational{1, 1000000}));
        pk.size = uint32_t(std::stoul(kv["size"]));
        pk.key = kv["flags"].find('K') != std::string::npos;
        pk.pos = kv["pos"] == "N/A" ? 0 : std::stoull(kv["pos"]);
        pk.duration = kv["duration"] == "N/A" ? 0 : std::stoull(kv["duration"]);
        p.packets.push_back(pk);
    }
    return p;
}

// Sets the process-wide flag that says whether the ffmpeg libraries are loaded, for the length of
// a scope, and puts the former value back at the end. The old value is saved in the initialiser,
// before the body overwrites it. Without the restore, one test's choice would leak into the next.
struct CodecsReady {
    explicit CodecsReady(bool ready) : was(ffmpeg_load::s_ffmpeg_init_success.load())
    {
        ffmpeg_load::s_ffmpeg_init_success = ready;
    }
    ~CodecsReady() { ffmpeg_load::s_ffmpeg_init_success = was; }
    bool was;
};

// Reads from the current position until ReadFrame returns non-zero and keeps each frame whole,
// head and payload. The reader is left at its end, so a test that wants to read more must seek
// first.
std::vector<vqtest::MediaFrame> ReadAllFrames(CBaseRecordFile& rf)
{
    std::vector<vqtest::MediaFrame> out;
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    // The bound turns a reader that never reports its end into a failed frame count instead of a
    // hang.
    for (int guard = 0; guard < 100000; ++guard) {
        // size goes in as the room in the buffer and comes back as the length of the frame, so it
        // has to be reset before each call; otherwise a short frame would shrink the room offered
        // to the next one.
        int size = int(buf.size());
        if (rf.ReadFrame(buf.data(), size) != 0)
            break;
        vqtest::MediaFrame f;
        f.bytes.assign(buf.begin(), buf.begin() + size);
        out.push_back(std::move(f));
    }
    return out;
}

// Compares our frames with ffprobe's packets, stream by stream, in order.
// `keyGrows`: key frames of a foreign file carry the parameter sets in front as well.
void ExpectMatchesProbe(const std::vector<vqtest::MediaFrame>& frames, const Probe& probe, uint32_t audioPrefix,
                        bool keyGrows = false)
{
    // Both sides are split into pictures and sound before comparing, so the way the two are
    // interleaved is not checked, only the order within each kind. Any stream that is not video is
    // counted as sound.
    std::vector<ProbePacket> video, audio;
    for (const ProbePacket& p : probe.packets) {
        auto it = probe.kind.find(p.stream);
        if (it == probe.kind.end())
            continue;
        (it->second == "video" ? video : audio).push_back(p);
    }
    std::vector<const vqtest::MediaFrame*> ourVideo, ourAudio;
    for (const auto& f : frames)
        (f.head().FrameType == 'A' ? ourAudio : ourVideo).push_back(&f);
    // The counts must agree before the loops, which index our list by ffprobe's positions. A
    // failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_EQ(ourVideo.size(), video.size());
    ASSERT_EQ(ourAudio.size(), audio.size());
    for (size_t i = 0; i < video.size(); ++i) {
        // When keyGrows is set, a key frame need only be larger than its packet, as the length of
        // the added parameter sets is not known here. Other pictures must match to the byte.
        const VQFrameHead& h = ourVideo[i]->head();
        if (keyGrows && h.FrameType == 'I')
            EXPECT_GT(h.FrameSize, video[i].size) << "video " << i;
        else
            EXPECT_EQ(h.FrameSize, video[i].size) << "video " << i;
        EXPECT_EQ(h.FrameType == 'I', video[i].key) << "video " << i;
        EXPECT_EQ(h.Time, video[i].timeUs) << "video " << i;
    }
    for (size_t i = 0; i < audio.size(); ++i) {
        const VQFrameHead& h = ourAudio[i]->head();
        // Sound frames carry a fixed prefix ahead of the packet's bytes: with audioPrefix 7, the
        // length of an ADTS header without checksum, a 200-byte packet must come back as 207
        // bytes.
        EXPECT_EQ(h.FrameSize, audio[i].size + audioPrefix) << "audio " << i;
        EXPECT_EQ(h.Time, audio[i].timeUs) << "audio " << i;
    }
}

// Sample rate ffprobe reads from the ADTS headers of our AAC frames.
std::string AdtsRate(const std::vector<vqtest::MediaFrame>& frames, const std::string& path)
{
    // Joins the payloads of the sound frames into a bare ADTS stream, so ffprobe has nothing but
    // our headers to take the rate from.
    Bytes aac;
    for (const auto& f : frames)
        if (f.head().FrameType == 'A')
            aac.insert(aac.end(), f.payload(), f.payload() + f.head().FrameSize);
    WriteAll(path, aac);
    // Forcing the aac format keeps ffprobe from guessing the container, and the output options
    // print the bare value. The line break stays in the result, which is why the caller adds one
    // to the rate it expects.
    return vqtest::RunCapture({"ffprobe", "-v", "error", "-f", "aac", "-show_entries", "stream=sample_rate", "-of",
                               "default=nw=1:nk=1", path});
}

// One way of fragmenting a file. The flags go between ffmpeg's input and output, and audio does
// double duty: it picks the sound and, after its first four characters, spells the sample rate
// expected back.
struct FragCase {
    const char* name;
    const char* audio;
    std::vector<std::string> flags;
    bool bframes = false; // libx264's default B-frames: presentation times differ from decoding times
};

class FragmentedFromFfmpeg : public ::testing::TestWithParam<FragCase> {};

// Repackages a clip into fragments with stream copy, so the coded packets stay as they are, then
// reads it with the demuxer and holds every frame against ffprobe's view of the same fragmented
// file. After that it checks the frame heads, the key frame count, the time range and a seek.
TEST_P(FragmentedFromFfmpeg, PacketsEqualFfprobes)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg tools missing";
    const FragCase c = GetParam();
    const std::string src =
        c.bframes ? vqtest::FfmpegFixture(std::string("frag_source_bframes_") + c.audio + ".mp4",
                                          {"-f", "lavfi", "-i", "testsrc2=size=352x288:rate=25:duration=3", "-f",
                                           "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=3", "-c:v",
                                           "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac"})
                  : vqtest::MediaFixture("h264", c.audio, "mp4", 3);
    ASSERT_FALSE(src.empty());
    vqtest::TempDir dir;
    const std::string frag = dir.file("frag.mp4");
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-i", src, "-c", "copy"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(frag);
    int st = -1;
    vqtest::RunCapture(args, &st);
    ASSERT_EQ(st, 0);

    CodecsReady off(false); // the demuxer alone, no fallback
    CVQMP4RecordFile r;
    ASSERT_EQ(r.Open(frag.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0), 0);
    ASSERT_FALSE(r.UsesFallback());
    const auto frames = ReadAllFrames(r);
    ExpectMatchesProbe(frames, RunProbe(frag), 7, true);
    // lastTime is the time of the last picture in reading order, which the frame rate check below
    // divides by. 75 pictures with the last one at 2960000 give 75000000 / 2960000 = 25.3, cut to
    // 25.
    uint64_t videoCount = 0, lastTime = 0;
    for (const auto& f : frames)
        if (f.head().FrameType != 'A') {
            ++videoCount;
            lastTime = f.head().Time;
        }
    for (const auto& f : frames)
        if (f.head().FrameType != 'A') {
            EXPECT_EQ(f.head().Codec, VQ_CODEC_H264);
            EXPECT_EQ(f.head().VideoHead.Width, 352);
            // Frames per second as the frame count over the last frame's time.
            EXPECT_EQ(f.head().VideoHead.FrameRate, uint8_t(videoCount * 1000000 / lastTime));
        }
    // Drops the leading "aac_", so "aac_44100" leaves "44100".
    const std::string rate = std::string(c.audio).substr(4);
    EXPECT_EQ(AdtsRate(frames, dir.file("x.aac")), rate + "\n");

    // Key frames, range and seeking in the fragment lists.
    int keys = 0;
    // A maximum is needed here, not the last value read: with B-frames a picture can be stored
    // after one that is shown later, so the last stored picture need not be the latest.
    uint64_t last = 0;
    std::vector<uint64_t> keyTimes;
    for (const auto& f : frames)
        if (f.head().FrameType != 'A') {
            last = std::max<uint64_t>(last, f.head().Time); // the latest picture
            if (f.head().FrameType == 'I') {
                ++keys;
                keyTimes.push_back(f.head().Time);
            }
        }
    EXPECT_EQ(r.GetKeyFrameCount(), keys);
    // The start values are wrong on purpose, so a call that returns 0 without filling them in
    // fails the checks below.
    unsigned long long b = 1, e = 0;
    ASSERT_EQ(r.GetTimeRange(b, e), 0);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(e, last);
    ASSERT_GE(keyTimes.size(), 2u);
    // Asking for 10 microseconds past the second key frame shows that the seek goes back to the
    // key frame at or before the time; with the exact time, rounding forward would pass as well.
    ASSERT_EQ(r.SeekByTime(keyTimes[1] + 10), 0);
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    int size = int(buf.size());
    ASSERT_EQ(r.ReadFrame(buf.data(), size), 0);
    // h points into buf, so each further ReadFrame changes what it shows. The loop below relies on
    // this: it ends at the first frame that is not sound, or when a read fails, and the checks
    // after it look at that frame.
    const auto* h = reinterpret_cast<const VQFrameHead*>(buf.data());
    if (h->FrameType == 'A') { // sound stored ahead of the key frame comes first
        size = int(buf.size());
        while (h->FrameType == 'A' && r.ReadFrame(buf.data(), size) == 0)
            size = int(buf.size());
    }
    EXPECT_EQ(h->Time, keyTimes[1]);
    EXPECT_EQ(h->FrameType, 'I');
}

// The first three cases pair different fragment layouts with different sample rates.
// default_base_moof makes data offsets count from the moof box rather than from a stored file
// position, and frag_duration cuts every 500000 microseconds, so a fragment need not begin with a
// key frame.
INSTANTIATE_TEST_SUITE_P(
    Flags, FragmentedFromFfmpeg,
    ::testing::Values(FragCase{"keyframe_empty_moov", "aac_16000", {"-movflags", "frag_keyframe+empty_moov"}},
                      FragCase{"default_base_moof", "aac_44100",
                               {"-movflags", "frag_keyframe+empty_moov+default_base_moof"}},
                      FragCase{"frag_duration", "aac_48000",
                               {"-movflags", "empty_moov", "-frag_duration", "500000"}},
                      // Video frames carry their presentation times (decoding time and
                      // composition offset), as ffprobe reads them.
                      FragCase{"bframes", "aac_16000", {"-movflags", "frag_keyframe+empty_moov"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A composition offset of a version-0 track run beyond a signed 32-bit field (as a damaged
// or hostile file holds) is read as none: the picture keeps its decoding time, never a
// time hours away.
TEST(FragmentedHostile, ACompositionOffsetBeyondItsFieldIsReadAsNone)
{
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg tools missing";
    // One second at 25 pictures a second with a key frame interval of 25 puts all 25 samples into
    // a single run, and libx264's default B-frames make ffmpeg write composition offsets into it.
    const std::string src = vqtest::FfmpegFixture(
        "frag_hostile_cts.mp4", {"-f", "lavfi", "-i", "testsrc2=size=352x288:rate=25:duration=1", "-c:v", "libx264",
                                 "-g", "25", "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov"});
    ASSERT_FALSE(src.empty());
    Bytes file = ReadAll(src);
    // The first run: version 0, with data offset, first-sample flags, sizes and offsets.
    const Bytes tag{'t', 'r', 'u', 'n'};
    // With an empty moov the fragment's boxes come before its sample data, so the first match is
    // the box type and not a chance hit in coded bytes. The 4 added below steps over the type to
    // the version and flags.
    const auto at = std::search(file.begin(), file.end(), tag.begin(), tag.end());
    ASSERT_NE(at, file.end());
    const size_t run = size_t(at - file.begin()) + 4;
    // Pins the layout the byte arithmetic below depends on: 0x001 data offset, 0x004 first-sample
    // flags, 0x200 sizes and 0x800 composition offsets add up to 0xA05. If ffmpeg wrote per-sample
    // durations or flags too, each entry would be longer than 8 bytes and the patch would hit
    // another field.
    ASSERT_EQ(BE(&file[run], 4), 0x00000A05u);
    // version+flags, count, data offset, first-sample flags, then each sample's size and
    // composition offset: the second sample's offset becomes 0xFFFFFFFF.
    const size_t secondOffset = run + 4 + 4 + 4 + 4 + 8 + 4;
    // Overwrites bytes 28 to 31 of the run: 16 bytes of header, 8 for the first sample, 4 for the
    // second one's size. In version 0 the field is unsigned and reads as 4294967295; in version 1
    // the same bytes would mean -1.
    for (int i = 0; i < 4; ++i)
        file[secondOffset + size_t(i)] = 0xFF;
    vqtest::TempDir dir;
    const std::string path = dir.file("hostile.mp4");
    WriteAll(path, file);

    CodecsReady off(false); // the demuxer alone
    CVQMP4RecordFile r;
    ASSERT_EQ(r.Open(path.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0), 0);
    const auto frames = ReadAllFrames(r);
    ASSERT_EQ(frames.size(), 25u);
    // The untouched source supplies the expected times. Frames 0 and 2 must still match it, which
    // shows that only the patched sample loses its offset; frame 1 falls back to its decoding
    // time, one picture after the start, 1000000 / 25 = 40000.
    const Probe probe = RunProbe(src);
    EXPECT_EQ(frames[0].head().Time, probe.packets[0].timeUs);
    EXPECT_EQ(frames[1].head().Time, 40000u) << "its decoding time";
    EXPECT_EQ(frames[2].head().Time, probe.packets[2].timeUs);
}

// A plain file and what the reader should make of its sound: audioPrefix is the number of bytes
// put ahead of each packet, and adtsIndex the sampling rate index expected in the ADTS header.
struct ForeignCase {
    const char* video;
    const char* audio;
    bool mov; // A-law needs the QuickTime flavour of the container
    uint32_t audioPrefix;
    int adtsIndex; // -1: not AAC
};

class ForeignThroughFallback : public ::testing::TestWithParam<ForeignCase> {};

// Opens the same file first with the libraries marked as not ready, where Open must fail, and then
// as ready, where the fallback must take over. The frames are then checked against ffprobe and,
// for H.264 and H.265, by decoding them.
TEST_P(ForeignThroughFallback, FramesAndTimesEqualFfprobes)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg tools missing";
    const ForeignCase c = GetParam();
    vqtest::TempDir dir;
    std::string path;
    if (c.mov) {
        // The path ends in .mp4, so the format has to be forced to mov; otherwise ffmpeg would
        // choose the container from the extension.
        const std::string mkv = vqtest::MediaFixture(c.video, c.audio, "mkv", 2);
        path = dir.file("foreign.mp4");
        int st = -1;
        vqtest::RunCapture({"ffmpeg", "-nostdin", "-v", "error", "-i", mkv, "-c", "copy", "-f", "mov", path}, &st);
        ASSERT_EQ(st, 0);
    } else {
        path = vqtest::MediaFixture(c.video, c.audio, "mp4", 2);
    }
    ASSERT_FALSE(path.empty());

    {
        // The block ends before the flag is set again below, so the first reader is gone and the
        // old value restored by then.
        CodecsReady off(false); // not ready: the fallback is not used
        CVQMP4RecordFile r;
        EXPECT_EQ(r.Open(path.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0), -1);
    }
    CodecsReady on(true);
    CVQMP4RecordFile r;
    ASSERT_EQ(r.Open(path.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0), 0);
    ASSERT_TRUE(r.UsesFallback());
    // Through the fallback no key frames are counted, even though the file has some; callers
    // cannot use the count to tell whether a file holds pictures.
    EXPECT_EQ(r.GetKeyFrameCount(), 0);
    unsigned long long b = 1, e = 0;
    EXPECT_EQ(r.GetTimeRange(b, e), 0);
    EXPECT_EQ(b, 0u);
    // A lower bound only: the clip runs for two seconds, and the end of the range is not tied here
    // to the time of the last picture.
    EXPECT_GT(e, 1900000u);
    const auto frames = ReadAllFrames(r);
    // Motion JPEG has no parameter sets, so its key frames must keep the exact packet size and the
    // start-code checks do not apply to it.
    const bool parameterSets = std::string(c.video) != "mjpeg";
    ExpectMatchesProbe(frames, RunProbe(path), c.audioPrefix, parameterSets);
    if (parameterSets) {
        // The video frames alone, in start-code form, decode to the pictures of the file.
        const std::string raw = dir.file(std::string("video.") + (std::string(c.video) == "h265" ? "hevc" : "h264"));
        {
            // The inner block closes the stream, which flushes the file before PictureSums reads
            // it back.
            std::ofstream out(raw, std::ios::binary);
            for (const auto& f : frames)
                if (f.head().FrameType != 'A')
                    out.write(reinterpret_cast<const char*>(f.payload()), f.head().FrameSize);
        }
        const std::vector<std::string> want = vqtest::PictureSums(path);
        // Guards the comparison after it: two empty lists would be equal and prove nothing.
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(vqtest::PictureSums(raw), want);
    }
    // Pictures and sound are numbered separately, each from 1, hence the increment before each
    // comparison.
    uint32_t videoNo = 0, audioNo = 0;
    for (const auto& f : frames) {
        const VQFrameHead& h = f.head();
        if (h.FrameType == 'A') {
            EXPECT_EQ(h.FrameNo, ++audioNo);
            if (c.adtsIndex >= 0) {
                // The rate index sits in bits 2 to 5 of the third ADTS byte: 0x60 >> 2 is 0x18,
                // and masking with 0x0F leaves 8, the index for 16000 Hz.
                EXPECT_EQ((f.payload()[2] >> 2) & 0x0F, c.adtsIndex);
            } else {
                EXPECT_EQ(f.payload()[0], 0x00);
                EXPECT_EQ(f.payload()[1], 0x01);
            }
        } else {
            EXPECT_EQ(h.FrameNo, ++videoNo);
            EXPECT_EQ(h.VideoHead.FrameRate, 25) << "the stream's own rate";
            if (vq_video_coding(h.Codec) != VQ_CODING_MJPEG) {
                // A unit behind a four-byte start code, 0 0 0 1, has 1 in this place; a unit still
                // in the container's length-prefixed form would have the low byte of its length
                // there.
                EXPECT_EQ(f.payload()[3], 1) << "start-code form";
            }
        }
    }
    // A second open of the same object is refused.
    EXPECT_EQ(r.Close(), 0);
    // Close does not make the object usable again; each open needs a new CVQMP4RecordFile.
    EXPECT_EQ(r.Open(path.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0), -1);
}

// The last number of each AAC case is the standard ADTS index of its rate: 11 for 8000, 8 for
// 16000, 4 for 44100 and 3 for 48000.
INSTANTIATE_TEST_SUITE_P(Streams, ForeignThroughFallback,
                         ::testing::Values(ForeignCase{"h264", "aac_8000", false, 7, 11},
                                           ForeignCase{"h264", "aac_16000", false, 7, 8},
                                           ForeignCase{"h265", "aac_44100", false, 7, 4},
                                           ForeignCase{"mjpeg", "aac_48000", false, 7, 3},
                                           ForeignCase{"h264", "alaw", true, 4, -1}),
                         [](const auto& info) { return std::string(info.param.video) + "_" + info.param.audio; });

// At 5 pictures a second and a timescale of 5, one tick lasts a whole picture, 200000
// microseconds. Two seconds give ten frames, the last at 9 * 200000 = 1800000, and a seek to one
// second has to be accepted.
TEST(ForeignFallback, CoarseTimeBaseDoesNotBreakReading)
{
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    const std::string mkv = vqtest::MediaFixture("h264", "none", "mkv", 2, "176x144", 5);
    vqtest::TempDir dir;
    const std::string path = dir.file("coarse.mp4");
    int st = -1;
    vqtest::RunCapture(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", mkv, "-c", "copy", "-video_track_timescale", "5", path}, &st);
    ASSERT_EQ(st, 0);
    CodecsReady on(true);
    CVQMP4RecordFile r;
    ASSERT_EQ(r.Open(path.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0), 0);
    const auto frames = ReadAllFrames(r);
    ASSERT_EQ(frames.size(), 10u);
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].head().Time, i * 200000) << i;
    EXPECT_EQ(r.SeekByTime(1000000), 0);
}

} // namespace

namespace {

// Thousands of fragments (one per key frame, every frame a key frame): every packet
// ffprobe lists comes back, and seeks land on the frame at or before the time.
TEST(FragmentedFromFfmpegMany, ThreeThousandFragmentsOpenReadAndSeek)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg tools missing";
    vqtest::TempDir dir;
    const std::string frag = dir.file("many.mp4");
    int st = -1;
    // 60 seconds at 50 pictures a second make 3000 pictures, 20000 microseconds apart, and -g 1
    // turns each into a key frame and so into a fragment. The last one starts at 2999 * 20000 =
    // 59980000, the end of the range expected below.
    vqtest::RunCapture({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=96x64:rate=50",
                        "-t", "60", "-c:v", "libx264", "-preset", "ultrafast", "-g", "1", "-movflags",
                        "frag_keyframe+empty_moov", frag},
                       &st);
    ASSERT_EQ(st, 0);
    ASSERT_GE(BoxesOf(ReadAll(frag), "moof").size(), 3000u);
    CodecsReady off(false);
    CVQMP4RecordFile r;
    ASSERT_EQ(r.Open(frag.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0), 0);
    ASSERT_FALSE(r.UsesFallback());
    EXPECT_EQ(r.GetKeyFrameCount(), 3000);
    unsigned long long b = 1, e = 0;
    ASSERT_EQ(r.GetTimeRange(b, e), 0);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(e, 59980000u);
    const auto frames = ReadAllFrames(r);
    ExpectMatchesProbe(frames, RunProbe(frag), 7, true);
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    // Dividing and multiplying by 20000 rounds down to the start of a picture: 1234567 becomes 61
    // * 20000 = 1220000. The last time lies past the final picture's start and must land on that
    // picture, 59980000.
    for (unsigned long long t : {0ull, 1234567ull, 30000000ull, 59999999ull}) {
        ASSERT_EQ(r.SeekByTime(t), 0) << t;
        int size = int(buf.size());
        ASSERT_EQ(r.ReadFrame(buf.data(), size), 0) << t;
        EXPECT_EQ(reinterpret_cast<const VQFrameHead*>(buf.data())->Time, t / 20000 * 20000) << t;
    }
    // Key frame indexes count from 0, so 2999 is the last of the 3000.
    ASSERT_EQ(r.SeekByKeyFrameIndex(2999), 0);
    int size = int(buf.size());
    ASSERT_EQ(r.ReadFrame(buf.data(), size), 0);
    EXPECT_EQ(reinterpret_cast<const VQFrameHead*>(buf.data())->Time, 59980000u);
}

} // namespace

namespace {

// Each sample's duration, from the track's time-to-sample runs.
std::vector<uint64_t> Durations(atom_trak& t)
{
    // Unrolls pairs of count and duration into one value per sample: runs of 3 times 512 and 1
    // time 256 give 512, 512, 512, 256. The track must have an stts atom, as the result of the
    // lookup is used directly.
    std::vector<uint64_t> d;
    for (const auto& run : static_cast<atom_stts*>(t.find_child_atom("stts"))->entries)
        d.insert(d.end(), run.first, run.second);
    return d;
}

// The first sample where a track's table and ffprobe's packets of its stream differ, or
// empty when they agree on every sample.
std::string FirstDifference(atom_trak& t, const std::vector<ProbePacket>& packets)
{
    // The sizes are compared first because the loop below looks up both sides by the packet's
    // index.
    if (t.table.size() != packets.size())
        return "samples " + std::to_string(t.table.size()) + " packets " + std::to_string(packets.size());
    // A track without an stss atom has only key samples, so a null here means every sample counts
    // as a key below.
    auto* stss = static_cast<atom_stss*>(t.find_child_atom("stss"));
    std::set<uint32_t> keys;
    if (stss)
        keys.insert(stss->numbers.begin(), stss->numbers.end());
    // In the clip with varying durations, pictures start at 0, 14, 20 and 34 on a clock of 1000
    // ticks a second, so durations alternate between 14 and 6 and almost every sample needs a run
    // of its own.
    const std::vector<uint64_t> durations = Durations(t);
    for (size_t i = 0; i < packets.size(); ++i) {
        const ProbePacket& p = packets[i];
        // Sample numbers in stss start at 1, while i starts at 0.
        const bool key = !stss || keys.count(uint32_t(i + 1));
        // A sample beyond the end of the runs gets 0, so a table that is too short shows up as a
        // difference in duration instead of an access out of range.
        const uint64_t duration = i < durations.size() ? durations[i] : 0;
        if (t.table.offset(i) != p.pos || t.table.sample_size(i) != p.size || key != p.key || duration != p.duration) {
            std::ostringstream s;
            // Each pair in the message gives our value first and ffprobe's after the slash.
            s << "sample " << i << ": offset " << t.table.offset(i) << "/" << p.pos << " size "
              << t.table.sample_size(i) << "/" << p.size << " key " << key << "/" << p.key << " duration "
              << duration << "/" << p.duration;
            return s.str();
        }
    }
    return "";
}

struct TableCase {
    const char* name;
    std::vector<std::string> args; // ffmpeg's, before the output file
};

// googletest finds this by the argument's type when it prints a parameter; without it, the struct
// would appear as a dump of its raw bytes.
void PrintTo(const TableCase& c, std::ostream* os)
{
    *os << c.name;
}

class LongPlainFromFfmpeg : public ::testing::TestWithParam<TableCase> {};

// The tables are read a piece at a time: these run to tens of kilobytes each.
TEST_P(LongPlainFromFfmpeg, SampleTablesEqualFfprobesPackets)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg tools missing";
    const TableCase& c = GetParam();
    const std::string path = vqtest::FfmpegFixture(std::string("long_tables_") + c.name + ".mp4", c.args);
    ASSERT_FALSE(path.empty());
    const Probe probe = RunProbe(path);

    // Works on the atoms directly instead of through CVQMP4RecordFile: it parses the whole file
    // into a tree under root, then builds and compares the table of each track.
    mp4file file(path.c_str(), true);
    atom_basic root(file, nullptr);
    ASSERT_EQ(mp4_read_children(&root, file, file.stat_size(), nullptr), 0);
    std::vector<atom_basic*> traks;
    root.find_all_child_atom("trak", traks);
    // The loop uses a track's position as ffprobe's stream index, so both sides must list the same
    // number of tracks.
    ASSERT_EQ(traks.size(), probe.kind.size());
    for (size_t k = 0; k < traks.size(); ++k) {
        SCOPED_TRACE("track " + std::to_string(k));
        std::vector<ProbePacket> packets;
        for (const ProbePacket& p : probe.packets)
            if (p.stream == int(k))
                packets.push_back(p);
        auto* t = static_cast<atom_trak*>(traks[k]);
        // Fills t->table, which the checks after it read, so it has to come first.
        ASSERT_EQ(t->build_chunks_read(UINT32_MAX), 0);
        // Makes sure the clip is long enough to matter: two minutes hold 12000 pictures at 100 a
        // second, and 48000 * 120 / 1024 = 5625 AAC packets of sound.
        EXPECT_GT(t->table.size(), 5000u);
        EXPECT_EQ(FirstDifference(*t, packets), "");
    }
}

// Appends the shared encoder settings. They must follow the inputs already in args, because ffmpeg
// applies an option to the next file named, here the output path added last.
std::vector<std::string> LowResVideo(std::vector<std::string> args)
{
    for (const char* a : {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"})
        args.push_back(a);
    return args;
}

// Two minutes at 100 pictures a second. With sound, ffmpeg puts it between runs of
// pictures of varying length, so the chunk runs change often and a key picture comes
// every second one; without, the pictures' durations alternate.
INSTANTIATE_TEST_SUITE_P(
    Clips, LongPlainFromFfmpeg,
    ::testing::Values(TableCase{"interleaved_sound",
                                LowResVideo({"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=100", "-f", "lavfi", "-i",
                                             "sine=f=440:sample_rate=48000", "-t", "120", "-g", "2", "-c:a", "aac",
                                             "-b:a", "24k"})},
                      TableCase{"varying_durations",
                                LowResVideo({"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=100", "-t", "120", "-vf",
                                             "setpts=(N*10+mod(N\\,2)*4)/1000/TB", "-fps_mode", "passthrough",
                                             "-video_track_timescale", "1000", "-g", "5", "-bf", "0"})}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
