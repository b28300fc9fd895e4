// Arbitrary bytes as a run of frame records handed to a decoding stream player: every
// record length, header field and payload byte comes from the input. Intake checks, the
// start-code rewrite, the overflow drop, the cipher and the decoder must stay inside
// their buffers and never crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decode/FFmpegDecoder.h"
#include "stream/NetStreamPlay.h"
#include "core/TaskRunner.h"

namespace {

// Runs the decode task inline, on the feeding thread, so one input is one deterministic run.
class InlineRunner final : public vq::ITaskRunner {
public:
    int Post(jw_task_proc_t callback, void* arg) override
    {
        pending.push_back({callback, arg});
        return 0;
    }
    void Drain()
    {
        while (!pending.empty()) {
            Task t = pending.back();
            pending.pop_back();
            t.callback(t.arg);
        }
    }
    struct Task {
        jw_task_proc_t callback;
        void* arg;
    };
    std::vector<Task> pending;
};

class Sink final : public vq::IStreamRenderTarget {
public:
    void OnPictureDecoded(CNetStreamPlay&) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static InlineRunner runner;
    static bool ready = [] {
        vq::SetDefaultTaskRunner(&runner);
        CFFmpegDecoderBase::LoadDll(nullptr);
        return true;
    }();
    (void)ready;

    Sink sink;
    CNetStreamPlay player;
    player.SetRenderTarget(&sink);
    player.SetNetPlayBufNum(260);
    player.SetFrameKey("MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWZpdml2aXZpdg==");
    player.StartPlay();

    // Each record: a 2-byte claimed length, then that many bytes (as far as they go).
    size_t pos = 0;
    int rounds = 0;
    while (pos + 2 <= size && rounds++ < 64) {
        const int claimed = data[pos] | (data[pos + 1] << 8);
        pos += 2;
        const size_t avail = size - pos;
        const size_t take = static_cast<size_t>(claimed) < avail ? static_cast<size_t>(claimed) : avail;
        std::vector<uint8_t> record(std::max<size_t>(take, VQ_FRAME_HEAD_SIZE), 0);
        std::memcpy(record.data(), data + pos, take);
        pos += take;
        // Mostly well-formed lengths, so that decoding is reached; sometimes the raw claim.
        int length = claimed & 1 ? claimed : static_cast<int>(record.size());
        if (length > static_cast<int>(record.size()))
            length = static_cast<int>(record.size());
        auto* frame = reinterpret_cast<__VQ_FRAME_S__*>(record.data());
        if (!(claimed & 1))
            frame->frame_head.FrameSize = static_cast<uint32_t>(record.size() - VQ_FRAME_HEAD_SIZE);
        if (claimed & 2) {
            // A plain frame of a video codec, so that the decoder is reached.
            static const uint8_t codecs[] = {2, 8, 4, 9, 10};
            std::memcpy(frame->frame_head.Magic, VQ_FRAME_MAGIC_PLAIN, 4);
            frame->frame_head.Codec = codecs[frame->frame_head.Codec % sizeof codecs];
        }
        player.InputNetFrame(frame, length);
        runner.Drain();
        while (__VQ_PICTURE_S__* picture = player.TakeDecodedPicture()) {
            ZKFreePicture(picture);
            runner.Drain();
        }
    }
    player.InputNetFrame(nullptr, 0);
    runner.Drain();
    player.StopPlay();
    return 0;
}
