/*
 * Takes one message or pack off a socket per call and turns it into a pointer and length into the
 * caller's FrameBuf, without copying the payload. Each step function clears its out struct first,
 * then branches on v1: a V1 message brings its frame in one receive, while V0 packs go through
 * FrameBuf::AddPack until that reports a frame. The caller therefore keeps passing the same buf
 * and uses the result before the next call. A failed receive ends the stream; an unwanted or
 * incomplete item only yields an empty step.
 */
#include "vq_job/binary_stream_steps.h"

#include "vq_common/vq_bytes.h"
#include "vq_common/vq_msg_head.h"
#include "vq_job/VQSyncSocketWrapper.h"

namespace vqnet {

namespace {

constexpr std::uint8_t kStepAlarmFrameType = 'I';
constexpr std::size_t kStepAlarmKindOffset = 32;
constexpr unsigned kStepTalkHeartbeatMain = 6;
constexpr std::uint8_t kStepTalkHeartbeatPack = 6;
constexpr unsigned kStepInnerFrame = 0;

} // namespace

bool alarm_stream_step(VQSyncSocketWrapper& socket, bool v1, FrameBuf& buf, PackBuf& pack, alarm_stream_frame& out)
{
    out = alarm_stream_frame();
    const std::uint8_t* frame = nullptr;
    std::size_t length = 0;
    if (v1) {
        std::uint8_t inner[kMsgHeadSize] = {};
        unsigned cipher_length = 0;
        if (!socket.RecvFrameV1(buf, inner, cipher_length))
            return false;
        // RecvFrameV1 leaves the inner main code in the u16 at offset 4; a message of another kind
        // is skipped, with true telling the caller to go on receiving.
        if (load_u16(inner + 4) != kStepInnerFrame)
            return true;
        frame = buf.data.get() + buf.frame_offset;
        length = buf.frame_length;
    } else {
        if (!socket.RecvPack(pack))
            return false;
        if (!FrameBuf::AddPack(buf, pack, false))
            return true;
        frame = buf.data.get();
        length = buf.frame_length;
    }
    // Keeps the reads at offsets 4, 12 and 32 below inside the received header; a frame of header
    // alone is skipped too.
    if (length <= kFrameHeadSize)
        return true;
    // Only what the header announces, never past what arrived.
    const std::uint64_t announced = kFrameHeadSize + std::uint64_t{load_u32(frame + 12)};
    // The sum is 64-bit so that a huge length field can't wrap: 0xFFFFFFFF plus 40 would be 39 in
    // 32 bits and pass this test.
    if (announced > length || frame[4] != kStepAlarmFrameType)
        return true;
    out.kind = load_u32(frame + kStepAlarmKindOffset);
    out.body = frame + kFrameHeadSize;
    out.length = static_cast<unsigned>(announced - kFrameHeadSize);
    return true;
}

bool talk_frame_length(const void* frame, unsigned length, std::size_t& whole)
{
    if (!frame || length < kFrameHeadSize)
        return false;
    // With length 100, a payload field of 60 needs exactly 100 and passes, while 61 needs 101 and
    // is refused, leaving whole untouched.
    const std::uint64_t need = kFrameHeadSize + std::uint64_t{load_u32(static_cast<const std::uint8_t*>(frame) + 12)};
    if (need > length)
        return false;
    whole = static_cast<std::size_t>(need);
    return true;
}

talk_step talk_receive_step(VQSyncSocketWrapper& socket, bool v1, bool half, FrameBuf& buf, PackBuf& pack,
                            talk_received& out)
{
    out = talk_received();
    const std::uint8_t* frame = nullptr;
    std::size_t length = 0;
    if (v1) {
        std::uint8_t inner[kMsgHeadSize] = {};
        if (!socket.RecvFrameV1(buf, inner, out.cipher_length))
            return talk_step::ended;
        const unsigned kind = load_u16(inner + 4);
        // The message has been taken off the socket by now, so half duplex keeps draining the
        // stream while its frames go nowhere.
        if (half)
            return kind == kStepTalkHeartbeatMain ? talk_step::heartbeat : talk_step::nothing;
        if (kind != kStepInnerFrame)
            return talk_step::nothing;
        // Set before the length check, so a frame dropped there still reports v1_frame and
        // cipher_length with talk_step::nothing.
        out.v1_frame = true;
        frame = buf.data.get() + buf.frame_offset;
        length = buf.frame_length;
    } else {
        if (!socket.RecvPack(pack))
            return talk_step::ended;
        // Returns ahead of AddPack, so packs received in half duplex never enter the frame being
        // assembled in buf.
        if (half)
            return PackHead::read(pack.data).pack_type == kStepTalkHeartbeatPack ? talk_step::heartbeat
                                                                                 : talk_step::nothing;
        if (!FrameBuf::AddPack(buf, pack, false))
            return talk_step::nothing;
        frame = buf.data.get();
        length = buf.frame_length;
    }
    // A frame shorter than its header says is dropped.
    if (!talk_frame_length(frame, static_cast<unsigned>(length), out.whole))
        return talk_step::nothing;
    out.frame = frame;
    return talk_step::frame;
}

bool play_receive_step(VQSyncSocketWrapper& socket, bool v1, FrameBuf& buf, PackBuf& pack, play_received& out)
{
    out = play_received();
    if (v1) {
        std::uint8_t inner[kMsgHeadSize] = {};
        if (!socket.RecvFrameV1(buf, inner, out.cipher_length))
            return false;
        // Stored for every kind, so the worker sees a notice even though frame stays null.
        out.kind = load_u16(inner + 4);
        if (out.kind == kPlayKindFrame) {
            out.v1_frame = true;
            out.frame = buf.data.get() + buf.frame_offset;
            out.length = buf.frame_length;
        }
        return true;
    }
    if (!socket.RecvPack(pack))
        return false;
    out.kind = PackHead::read(pack.data).pack_type;
    if (FrameBuf::AddPack(buf, pack, true)) {
        out.frame = buf.data.get();
        out.length = kFrameHeadSize + std::size_t{load_u32(out.frame + 12)};
    }
    return true;
}

bool download_receive_step(VQSyncSocketWrapper& socket, bool v1, FrameBuf& buf, PackBuf& pack,
                           download_received& out)
{
    out = download_received();
    const std::uint8_t* frame = nullptr;
    std::size_t length = 0, assembled = 0;
    if (v1) {
        std::uint8_t inner[kMsgHeadSize] = {};
        if (!socket.RecvFrameV1(buf, inner, out.cipher_length))
            return false;
        const unsigned kind = load_u16(inner + 4);
        if (kind == kDownloadEndMark) {
            out.end = true;
        } else if (kind == kStepInnerFrame) {
            out.v1_frame = true;
            frame = buf.data.get() + buf.frame_offset;
            length = buf.frame_length;
            assembled = length;
        }
    } else {
        if (!socket.RecvPack(pack))
            return false;
        if (PackHead::read(pack.data).pack_type == kDownloadEndMark) {
            // The end pack is not given to AddPack, and with frame still null the check below adds
            // nothing to out.
            out.end = true;
        } else if (FrameBuf::AddPack(buf, pack, true)) {
            frame = buf.data.get();
            length = kFrameHeadSize + std::size_t{load_u32(frame + 12)};
            assembled = buf.frame_length;
        }
    }
    if (frame && length >= kFrameHeadSize && length <= assembled + kFrameHeadSize) {
        out.frame = frame;
        out.length = length;
        out.assembled = assembled;
    }
    return true;
}

} // namespace vqnet
