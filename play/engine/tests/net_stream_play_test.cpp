// Intake of the stream player: the checks a frame passes, the queue and its overflow
// drop, control frames, the status messages, and start, stop and reset. Decoding runs on
// a task runner that the test drains by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "cipher/AesCbcCipher.h"
#include "util/Base64.h"
#include "core/Clock.h"
#include "decode/FFmpegDecoder.h"
#include "stream/NetStreamPlay.h"
#include "testing/SimClock.h"
#include "media_fixture.h"
#include "media_frames.h"
#include "stream_test_util.h"
#include "test_wait.h"

namespace {

using vqtest::MediaFrame;
using vqtest::MessageLog;

// The stream player with the switches a test needs: another kind, a group, a shortage.
class TestPlayer : public CNetStreamPlay {
public:
    // Writes the inherited field directly, so a test can change the kind after construction. The
    // message test needs this to compare network files with network streams.
    void SetKind(int kind) { m_nKind = kind; }
    void JoinGroup(CPlayInstance* group) { m_pSyncPlayInstance = group; }
    // Raises the count that intake looks at. The next input call meets the shortage, and no
    // allocation has to fail for it.
    void InjectShortage() { ++m_shortageCount; }
};

// Builds a 48-byte record by default: a 40-byte header and 8 payload bytes, a four-byte start
// code, 0x65 and filler. The start code already has its long form, so queued sizes stay 40 + size.
// P and V frames carry the same payload; only the type letter differs.
MediaFrame Video(char type, uint32_t no, uint64_t timeUs = 1700000000000000ULL, size_t size = 8)
{
    std::vector<unsigned char> payload(size, 0x11);
    // A payload under five bytes keeps only the filler, because the copy would otherwise write
    // past its end.
    if (size >= 5)
        std::memcpy(payload.data(), "\0\0\0\1\x65", 5);
    MediaFrame f = vqtest::MakeFrame(type, 2, timeUs, payload);
    f.head().FrameNo = no;
    f.head().VideoHead.Width = 352;
    f.head().VideoHead.Height = 288;
    return f;
}

// The payload size and PackLen are set independently, so a test can make them disagree: 328 with
// 164 is two whole packs, while 330 with 160 leaves 10 bytes over.
MediaFrame Sound(uint32_t size, uint16_t packLen)
{
    MediaFrame f = vqtest::MakeFrame('A', 1, 1700000000000000ULL, std::vector<unsigned char>(size, 0xD5));
    f.head().AudioHead.PackLen = packLen;
    return f;
}

MediaFrame Control(uint32_t number)
{
    MediaFrame f = vqtest::MakeFrame('I', 2, 0, {});
    f.head().FrameNo = number;
    return f;
}

// Passes the record in place, without a copy, so a caller can compare its bytes afterwards. Any
// negative length means the record's own length and never reaches the player as such.
int Input(CNetStreamPlay& p, MediaFrame& f, int length = -1)
{
    return p.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), length < 0 ? f.length() : length);
}

struct IntakeCase {
    const char* name;
    MediaFrame frame;
    int length; // -1: the record's own length
    int result;
    size_t queued;
};

// Malformed input answers -1: a length other than the record's 48 bytes (47 and 49 are one off
// either way), 39 as one less than a header, or sound that does not split into packs. A
// well-formed frame that is not queued, such as an unknown type or a K frame without a key,
// answers 0.
TEST(StreamIntake, ChecksEachFrameAsATable)
{
    MediaFrame unknown = Video('X', 1);
    MediaFrame big = Video('I', 0);
    std::vector<IntakeCase> cases = {
        {"I frame", Video('I', 0), -1, 0, 1},
        {"P frame after it", Video('P', 1), -1, 0, 1},
        {"V frame", Video('V', 9), -1, 0, 1},
        {"sound with whole packs", Sound(328, 164), -1, 0, 1},
        {"unknown type dropped", Video('X', 1), -1, 0, 0},
        {"length shorter than the record", Video('I', 0), 47, -1, 0},
        {"length longer than the record", Video('I', 0), 49, -1, 0},
        {"length below a header", Video('I', 0), 39, -1, 0},
        {"length 0", Video('I', 0), 0, -1, 0},
        {"sound with PackLen 0", Sound(320, 0), -1, -1, 0},
        {"sound with packs not dividing", Sound(330, 160), -1, -1, 0},
        {"control frame", Control(7), -1, 0, 0},
        {"encrypted key frame without a key", Video('K', 0, 1700000000000000ULL, 64), -1, 0, 0},
    };
    // Each row gets a new player, so the frame number or key-frame state left by one row cannot
    // decide the next.
    for (IntakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlayer p;
        if (c.frame.head().FrameType == 'P') {
            MediaFrame first = Video('I', 0);
            ASSERT_EQ(Input(p, first), 0);
        }
        const uint64_t before = p.QueueCount();
        const std::vector<unsigned char> caller = c.frame.bytes;
        EXPECT_EQ(Input(p, c.frame, c.length), c.result);
        EXPECT_EQ(p.QueueCount() - before, c.queued);
        EXPECT_EQ(c.frame.bytes, caller) << "the caller keeps its frame unchanged";
    }
}

// The payload is 0xFFFFFF + 1 = 16777216 bytes. Such a frame counts as dropped, not as an error,
// so the answer is 0 and the queue stays empty.
TEST(StreamIntake, OversizeFrameIsDroppedWithoutCopy)
{
    TestPlayer p;
    MediaFrame f = Video('I', 0, 1700000000000000ULL, 0xFFFFFF + 1);
    EXPECT_EQ(Input(p, f), 0);
    EXPECT_EQ(p.QueueCount(), 0u);
}

// P 7 is dropped because 6 never came. P 8 follows 7 in number but is dropped too, since the
// picture it builds on was not queued. I 9 starts afresh, and P 10 is taken again.
TEST(StreamIntake, PFramesAfterAGapWaitForTheNextKeyFrame)
{
    TestPlayer p;
    const struct {
        char type;
        uint32_t no;
        size_t queued; // total after the frame
    } steps[] = {{'I', 4, 1}, {'P', 5, 2}, {'P', 7, 2}, {'P', 8, 2}, {'I', 9, 3}, {'P', 10, 4}};
    for (const auto& s : steps) {
        MediaFrame f = Video(s.type, s.no);
        EXPECT_EQ(Input(p, f), 0);
        EXPECT_EQ(p.QueueCount(), s.queued) << s.type << s.no;
    }
}

TEST(StreamIntake, ShortStartCodesAreQueuedNormalised)
{
    TestPlayer p;
    vqtest::ManualRunner runner;
    vqtest::ScopedRunner scoped(&runner);
    MediaFrame f = vqtest::MakeFrame('I', 2, 1700000000000000ULL, {0, 0, 1, 0x65, 0x88, 0x84});
    ASSERT_EQ(Input(p, f), 0);
    // The three-byte start code grows to four, so the 6 payload bytes become 7 behind the 40-byte
    // header.
    EXPECT_EQ(p.CachedBytes(), 40 + 7);
    __VQ_FRAME_S__* got = nullptr;
    p.StartPlay();
    // GetFrame takes the entry out of the queue and hands its block to the caller, who releases it
    // with free.
    p.GetFrame(got);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->frame_head.FrameSize, 7u);
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<uint8_t*>(got) + 40, "\0\0\0\1\x65\x88\x84", 7));
    std::free(got);
}

// Control frame 0 (a seek on the device): frames older than what is shown (here, without
// a window, the last queued frame's time) are dropped until one reaches it; sound too.
TEST(StreamIntake, ControlFrame0SkipsFramesOlderThanThePosition)
{
    TestPlayer p;
    const uint64_t t0 = 1700000000000000ULL;
    MediaFrame shown = Video('I', 0, t0 + 5000000);
    Input(p, shown);
    // There is no window here, so queueing alone moved the position to 5 s past t0, the mark that
    // the control frame then uses.
    ASSERT_EQ(p.Position(), t0 + 5000000);
    MediaFrame ctl = Control(0);
    EXPECT_EQ(Input(p, ctl), 0);
    MediaFrame older = Video('I', 1, t0 + 1000000);
    MediaFrame olderSound = Sound(160, 160);
    olderSound.head().Time = t0 + 2000000;
    // The time equals the position exactly, which is enough to count as reaching it.
    MediaFrame reached = Video('I', 2, t0 + 5000000);
    // Older than the position again, yet taken: once a frame has reached the mark, times are no
    // longer compared.
    MediaFrame after = Video('I', 3, t0 + 1000000);
    EXPECT_EQ(Input(p, older), 0);
    EXPECT_EQ(Input(p, olderSound), 0);
    EXPECT_EQ(p.QueueCount(), 1u) << "older frames dropped";
    EXPECT_EQ(Input(p, reached), 0);
    EXPECT_EQ(Input(p, after), 0);
    EXPECT_EQ(p.QueueCount(), 3u) << "the first frame that reaches it ends the skipping";
}

// The payload is 1000 units of 5 bytes, 5000 in all. Each three-byte start code gains one byte,
// giving 6000, so the block must be sized from the number of start codes and not from a fixed
// reserve.
TEST(StreamIntake, ManyShortStartCodesGetABlockLargeEnough)
{
    TestPlayer p;
    std::vector<unsigned char> payload;
    for (int i = 0; i < 1000; ++i)
        payload.insert(payload.end(), {0, 0, 1, 0x41, 0x9A});
    MediaFrame f = vqtest::MakeFrame('I', 8, 1700000000000000ULL, payload);
    ASSERT_EQ(Input(p, f), 0);
    EXPECT_EQ(p.CachedBytes(), 40 + 6000) << "one byte more per start code, far past the 64 spare bytes";
}

TEST(StreamIntake, EncryptedFramesAreDecryptedWithTheFrameKey)
{
    TestPlayer p;
    // 32 key bytes, 8 IV bytes, as the window record's Base64 text carries them.
    std::string keyText(40, 0);
    // The values run from 1 to 118, so they are all different and fit a signed char.
    for (int i = 0; i < 40; ++i)
        keyText[i] = static_cast<char>(i * 3 + 1);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    // Encodes three bytes at a time into four characters. The 40 bytes make 13 full groups and one
    // single byte, so the text has 56 characters and ends in two '='.
    for (size_t i = 0; i < keyText.size(); i += 3) {
        // Bytes missing from the last group count as zero. The value stays below 2^24, so the
        // shift by 18 leaves an alphabet index of at most 63.
        const uint32_t v = (uint8_t)keyText[i] << 16 | (i + 1 < keyText.size() ? (uint8_t)keyText[i + 1] << 8 : 0) |
                           (i + 2 < keyText.size() ? (uint8_t)keyText[i + 2] : 0);
        b64 += alphabet[v >> 18];
        b64 += alphabet[(v >> 12) & 63];
        b64 += i + 1 < keyText.size() ? alphabet[(v >> 6) & 63] : '=';
        b64 += i + 2 < keyText.size() ? alphabet[v & 63] : '=';
    }
    // Checks the text encoded above before it is used, so a later mismatch points at the
    // decryption and not at the key.
    ASSERT_EQ(vq::Base64Decode(b64.c_str()), keyText);
    p.SetFrameKey(b64.c_str());

    MediaFrame plain = Video('I', 0, 1700000000000000ULL, 64);
    MediaFrame sent = plain;
    sent.head().FrameType = 'K';
    CAesCbcCipher enc(keyText, 32, 1);
    // Encrypts the payload in place. At 64 bytes the whole payload is the encrypted span, and the
    // frame's Time is half of the IV, so it has to be the same Time that the header carries to the
    // player.
    ASSERT_TRUE(enc.Crypt(sent.payload(), 64, sent.bytes.data() + 40, sent.head().Time));
    const std::vector<unsigned char> caller = sent.bytes;
    ASSERT_EQ(Input(p, sent), 0);
    EXPECT_EQ(sent.bytes, caller);
    ASSERT_EQ(p.QueuedTypes(), "I");

    vqtest::ManualRunner runner;
    vqtest::ScopedRunner scoped(&runner);
    p.StartPlay();
    __VQ_FRAME_S__* got = nullptr;
    p.GetFrame(got);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<uint8_t*>(got) + 40, plain.payload(), 64));
    std::free(got);
}

// A number below the present limit is accepted with 0 but has no effect: 100 leaves 250 in place,
// 300 replaces it.
TEST(StreamQueue, BufferNumberOnlyGrowsTheLimit)
{
    TestPlayer p;
    EXPECT_EQ(p.QueueLimit(), 250u);
    EXPECT_EQ(p.SetNetPlayBufNum(100), 0);
    EXPECT_EQ(p.QueueLimit(), 250u);
    EXPECT_EQ(p.SetNetPlayBufNum(300), 0);
    EXPECT_EQ(p.QueueLimit(), 300u);
}

// The first 201 frames answer 0. The 202nd finds 201 waiting and answers -1, which tells the
// sender to slow down and does not mean the frame was lost. The limit of 250 is not reached, so
// nothing is dropped.
TEST(StreamQueue, MoreThan200WaitingAnswersMinusOne)
{
    TestPlayer p;
    int last = 0;
    for (uint32_t i = 0; i < 202; ++i) {
        MediaFrame f = Video(i == 0 ? 'I' : 'P', i);
        last = Input(p, f);
        if (i < 201)
            ASSERT_EQ(last, 0) << i;
    }
    EXPECT_EQ(last, -1);
    EXPECT_TRUE(p.OverflowFlag());
    EXPECT_EQ(p.QueueCount(), 202u) << "the frame is still taken";
}

TEST(StreamQueue, OverflowKeepsHalfAndRestartsAtTheMarkedKeyFrame)
{
    TestPlayer p;
    // 250 entries: I at 1, P frames, the 126th entry a V frame, P frames after it.
    uint32_t no = 0;
    for (int i = 1; i <= 250; ++i) {
        const char type = i == 1 ? 'I' : i == 126 ? 'V' : 'P';
        if (type != 'P')
            no += 100; // a new sequence: P numbers follow it
        else
            ++no;
        MediaFrame f = Video(type, no, 1700000000000000ULL + i * 40000ULL);
        // The result is left unchecked because frames after the 201st answer -1 although they are
        // queued.
        Input(p, f);
    }
    ASSERT_EQ(p.QueueCount(), 250u);
    // The drop is reported on standard output, so the capture has to begin before the frame that
    // overflows the queue.
    testing::internal::CaptureStdout();
    MediaFrame next = Video('P', no + 1);
    EXPECT_EQ(Input(p, next), 0);
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string types = p.QueuedTypes();
    ASSERT_EQ(types.size(), 1u + 125u + 1u) << "marked I, the 125 kept entries, the new frame";
    EXPECT_EQ(types.substr(0, 3), "IVP");
    EXPECT_EQ(p.FrontFlags() & VQ_FRAME_FLAG_REFERENCE_ONLY, VQ_FRAME_FLAG_REFERENCE_ONLY);
    EXPECT_EQ(p.CachedBytes(), 127 * (40 + 8));
    size_t lines = 0;
    for (size_t pos = 0; (pos = out.find("===tolvan drop frame", pos)) != std::string::npos; ++pos)
        ++lines;
    EXPECT_EQ(lines, 1u);
    EXPECT_NE(out.find("frame_size(before, current):(250, 126), max:250"), std::string::npos) << out;
    EXPECT_NE(out.find("max_cache_size:419430400"), std::string::npos);
}

TEST(StreamQueue, OverflowWithoutAVFrameRestartsAtTheNextKeyFrame)
{
    TestPlayer p;
    uint32_t no = 0;
    for (int i = 1; i <= 250; ++i) {
        const char type = (i == 1 || i == 140) ? 'I' : (i % 10 == 0 ? 'A' : 'P');
        if (type == 'I')
            no += 100;
        else if (type == 'P')
            ++no;
        MediaFrame f = type == 'A' ? Sound(160, 160) : Video(type, no);
        Input(p, f);
    }
    testing::internal::CaptureStdout();
    MediaFrame next = Video('P', no + 1);
    Input(p, next);
    testing::internal::GetCapturedStdout();
    const std::string types = p.QueuedTypes();
    EXPECT_EQ(types[0], 'I');
    EXPECT_EQ(p.FrontFlags() & VQ_FRAME_FLAG_REFERENCE_ONLY, 0);
    EXPECT_EQ(types.size(), (250u - 139u) + 1u);
}

// Control frame 3 sets the overflow flag by itself, with one frame queued. Taking that frame
// clears the flag for both kinds, but only the network file is told about it.
TEST(StreamMessages, ControlFrame3SendsMessage1OnlyForNetworkFiles)
{
    for (int kind : {VQPLAY_KIND_NET_FILE, VQPLAY_KIND_NET_STREAM}) {
        SCOPED_TRACE(kind);
        TestPlayer p;
        p.SetKind(kind);
        MessageLog m;
        p.SetCallbackMessageEx(&MessageLog::Callback, &m);
        MediaFrame first = Video('I', 0);
        Input(p, first);
        MediaFrame ctl = Control(3);
        EXPECT_EQ(Input(p, ctl), 0);
        EXPECT_TRUE(p.OverflowFlag());
        __VQ_FRAME_S__* f = nullptr;
        EXPECT_TRUE(p.GetFrame(f));
        std::free(f);
        EXPECT_FALSE(p.OverflowFlag());
        EXPECT_EQ(m.Count(VQPLAY_MSG_QUEUE_LOW_AGAIN), kind == VQPLAY_KIND_NET_FILE ? 1 : 0);
    }
}

TEST(StreamMessages, WindowTargetSilencesTheCallback)
{
    TestPlayer p;
    MessageLog m;
    p.SetCallbackMessageEx(&MessageLog::Callback, &m);
    // Only the address matters: any non-null window pointer turns the messages away from the
    // callback.
    int window = 0;
    p.SetCallbackMessage(&window, 1024, &m);
    p.SendMsgToPlayWnd(11);
    EXPECT_TRUE(m.got.empty());
    p.SetCallbackMessage(nullptr, 0, &m);
    p.SendMsgToPlayWnd(11);
    // Exactly one message: the callback stayed registered while the window was set, and the
    // silenced message is not delivered later.
    EXPECT_EQ(m.got, std::vector<unsigned>{11});
}

TEST(StreamMessages, ShortageRefusesInputAndSends21OnceUntilCleared)
{
    TestPlayer p;
    MessageLog m;
    p.SetCallbackMessageEx(&MessageLog::Callback, &m);
    p.InjectShortage();
    for (uint32_t i = 0; i < 3; ++i) {
        MediaFrame f = Video('I', i);
        EXPECT_EQ(Input(p, f), 0);
    }
    EXPECT_EQ(p.QueueCount(), 0u);
    EXPECT_EQ(m.Count(VQPLAY_MSG_RESOURCE_SHORTAGE), 1);
    // Clearing the flag opens the intake again and also rearms the message, so the second shortage
    // is reported once more.
    p.ClearFlag(VQPLAY_FLAG_RESOURCE_SHORTAGE);
    MediaFrame f = Video('I', 9);
    EXPECT_EQ(Input(p, f), 0);
    EXPECT_EQ(p.QueueCount(), 1u);
    p.InjectShortage();
    Input(p, f);
    EXPECT_EQ(m.Count(VQPLAY_MSG_RESOURCE_SHORTAGE), 2);
}

TEST(StreamMessages, EndOfStreamReachingDecodingSends11)
{
    // The runner and the target are declared before the player, so they are still alive when the
    // player is destroyed.
    vqtest::ManualRunner runner;
    vqtest::ScopedRunner scoped(&runner);
    vqtest::CountingTarget target;
    TestPlayer p;
    MessageLog m;
    p.SetCallbackMessageEx(&MessageLog::Callback, &m);
    p.SetRenderTarget(&target);
    p.StartPlay();
    // A null frame of length 0 marks the end of the stream. It waits in the queue like a frame,
    // and the message goes out when the decode task reaches it during the drain.
    EXPECT_EQ(p.InputNetFrame(nullptr, 0), 0);
    runner.Drain();
    EXPECT_EQ(m.Count(VQPLAY_MSG_END_OF_STREAM), 1);
    p.StopPlay();
}

// An ordinary frame is refused and not queued. The end marker gets the same -2 yet is queued, so
// the result alone does not tell whether something was kept.
TEST(StreamLife, GroupMemberNotStartedRefusesWithMinus2)
{
    TestPlayer p;
    TestPlayer group;
    p.JoinGroup(&group);
    MediaFrame f = Video('I', 0);
    EXPECT_EQ(Input(p, f), -2);
    EXPECT_EQ(p.QueueCount(), 0u);
    EXPECT_EQ(p.InputNetFrame(nullptr, 0), -2);
    EXPECT_EQ(p.QueueCount(), 1u) << "the end marker is queued";
}

TEST(StreamLife, WithoutWindowFramesOnlyQueueAndMoveThePosition)
{
    vqtest::ManualRunner runner;
    vqtest::ScopedRunner scoped(&runner);
    TestPlayer p;
    p.StartPlay();
    MediaFrame f = Video('I', 0, 1700000000123456ULL);
    Input(p, f);
    EXPECT_EQ(runner.posted, 0);
    EXPECT_EQ(p.Position(), 1700000000123456ULL);
    p.ClearTime();
    EXPECT_EQ(p.Position(), 0u);
}

// The posted count is a running total of tasks accepted, not of tasks waiting. Each step therefore
// compares it with the previous total to see whether decoding was started.
TEST(StreamLife, StartStopClearAndReset)
{
    vqtest::ManualRunner runner;
    vqtest::ScopedRunner scoped(&runner);
    vqtest::CountingTarget target;
    TestPlayer p;
    p.SetRenderTarget(&target);
    MediaFrame f = Video('I', 0);
    Input(p, f);
    EXPECT_EQ(runner.posted, 0) << "not started: nothing decodes";
    p.StartPlay();
    EXPECT_EQ(runner.posted, 1) << "start begins decoding what is queued";
    runner.Drain();
    EXPECT_EQ(p.QueueCount(), 0u);

    p.LostPlay(nullptr);
    MediaFrame g = Video('I', 1);
    Input(p, g);
    EXPECT_EQ(runner.posted, 1) << "paused after the view was lost";
    p.ResetPlay(nullptr);
    EXPECT_EQ(runner.posted, 2) << "a new view resumes decoding";
    runner.Drain();

    Input(p, g);
    p.ClearFrameBuffer();
    EXPECT_EQ(p.QueueCount(), 0u);
    EXPECT_EQ(p.CachedBytes(), 0);
    runner.Drain(); // the decode task posted for it finds nothing

    p.SetRenderTarget(nullptr); // without a window frames only queue
    Input(p, g);
    EXPECT_EQ(p.QueueCount(), 1u);
    p.StopPlay();
    EXPECT_EQ(p.QueueCount(), 0u);
    EXPECT_EQ(p.CachedBytes(), 0);
    EXPECT_EQ(p.StopPlay(), 0) << "stopping twice is harmless";
}

// After a refused post the player must not go on believing that a decode task is under way.
// Otherwise the next frame would wait for a task that never runs, and the queue would never drain.
TEST(StreamLife, RefusedTaskLeavesDecodingFreeToStartLater)
{
    vqtest::ManualRunner runner;
    vqtest::ScopedRunner scoped(&runner);
    vqtest::CountingTarget target;
    TestPlayer p;
    p.SetRenderTarget(&target);
    p.StartPlay();
    runner.refuse = true;
    MediaFrame f = Video('I', 0);
    Input(p, f);
    EXPECT_EQ(runner.posted, 0);
    runner.refuse = false;
    MediaFrame g = Video('P', 1);
    Input(p, g);
    EXPECT_EQ(runner.posted, 1);
    runner.Drain();
    p.StopPlay();
}

TEST(StreamCushion, NetworkStreamAdaptsItsCushionOnTheEngineClock)
{
    vq::SimClock clock(1000000);
    // The simulated clock goes in before the player is made, so that arrival times come from it
    // alone.
    vq::IClock* previous = vq::SetDefaultClock(&clock);
    TestPlayer p;
    EXPECT_TRUE(p.RealTime());
    p.SetCushionRange(1, 0);
    EXPECT_FALSE(p.RealTime());
    p.SetNetPlayBufNum(1000);
    // 200 frames at 40 ms cover 8 s, longer than the estimator's window of 5 s. Gaps of 40 ms
    // count as 150, and three times that is 450.
    for (uint32_t i = 0; i < 200; ++i) {
        MediaFrame f = Video(i == 0 ? 'I' : 'P', i);
        Input(p, f);
        clock.Advance(40);
    }
    EXPECT_EQ(p.CushionMs(), 450);
    // With the 40 ms added after the last frame, the gap is 6040 ms. That is past the 5 s bound,
    // so it is ignored as a pause.
    clock.Advance(6000);
    MediaFrame late = Video('P', 200);
    Input(p, late);
    EXPECT_EQ(p.CushionMs(), 450);
    // The clock is a local of this test, so the former one must be back before it goes out of
    // scope. The checks above do not leave the test when they fail, so this call is still reached.
    vq::SetDefaultClock(previous);
}

} // namespace

namespace {

// On the real worker pool: frames fed from the test thread, pictures taken from another
// thread while decode tasks run; every picture arrives, in order, and stopping waits for
// the tasks.
class TakingTarget final : public vq::IStreamRenderTarget {
public:
    // Only counts. The counter is atomic because decode tasks on pool threads raise it while the
    // test thread owns the target.
    void OnPictureDecoded(CNetStreamPlay&) override { announced.fetch_add(1); }
    std::atomic<int> announced{0};
};

TEST(StreamPool, DecodesOnTheWorkerPoolWhileAnotherThreadTakesPictures)
{
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "no ffmpeg";
    CFFmpegDecoderBase::LoadDll(nullptr);
    std::vector<MediaFrame> frames;
    ASSERT_TRUE(vqtest::LoadMediaFrames(vqtest::MediaFixture("h264", "none", "mkv", 2, "352x288"), frames));
    TakingTarget target;
    CNetStreamPlay player;
    player.SetRenderTarget(&target);
    player.StartPlay();
    std::atomic<bool> feeding{true};
    std::vector<uint64_t> times;
    std::thread taker([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Goes on after feeding ends until every picture has been taken. The 30 s deadline turns a
        // lost picture into a failed count instead of an endless wait.
        while (std::chrono::steady_clock::now() < deadline && (feeding || times.size() < frames.size())) {
            if (__VQ_PICTURE_S__* p = player.TakeDecodedPicture()) {
                times.push_back(p->head.Time);
                // A taken picture belongs to the taker, so its time is noted before it is freed.
                ZKFreePicture(p);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    for (MediaFrame& f : frames) {
        // Keep below the overflow mark, as a paced feeder would.
        ASSERT_TRUE(vqtest::WaitUntil([&] { return player.QueueCount() < 100; }, 10000));
        ASSERT_EQ(player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length()), 0);
    }
    feeding = false;
    // The vector of times has no lock; the join is what makes it right to read it from this
    // thread.
    taker.join();
    player.StopPlay();
    ASSERT_EQ(times.size(), frames.size());
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_EQ(times[i], frames[i].head().Time) << i;
    EXPECT_EQ(target.announced.load(), static_cast<int>(frames.size()));
}

} // namespace
