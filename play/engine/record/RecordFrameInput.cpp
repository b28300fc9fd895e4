#include "record/RecordFrameInput.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <vector>

#include "cipher/AesCbcCipher.h"
#include "decode/StandardFrame.h"
#include "toolkit/vq_bitstream.h"

namespace vq {

namespace {

bool IsEncrypted(uint8_t type)
{
    return type == VQ_FRAME_J || type == VQ_FRAME_K || type == VQ_FRAME_B || type == VQ_FRAME_C;
}

int WriterResult(int rc)
{
    return rc == VQ_RF_OK || rc == VQ_RF_CROSSED_MIDNIGHT ? rc : VQ_RF_FAIL;
}

// H.264 / H.265 payloads are stored in start-code form: the MP4 writer finds its units by
// them and other programs decode AVI chunks by them. A payload that does not begin with a
// start code but whose 4-byte unit lengths add up exactly (an MP4 sample as it is) is
// rewritten in place; one with no start code at all has no unit to find and is refused.
bool ToStartCodeForm(__VQ_FRAME_S__* frame)
{
    const VQFrameHead& head = frame->frame_head;
    const VQVideoCoding coding = vq_video_coding(head.Codec);
    if (!vq_is_video_frame(head.FrameType) || (coding != VQ_CODING_H264 && coding != VQ_CODING_H265) ||
        head.FrameSize == 0)
        return true;
    uint8_t* payload = reinterpret_cast<uint8_t*>(frame) + VQ_FRAME_HEAD_SIZE;
    const uint8_t* end = payload + head.FrameSize;
    if (mp4_avc_find_startcode(payload, end) == payload || vq_find_startcode_with_zero(payload, end) == payload)
        return true;
    if (head.FrameSize <= uint32_t(INT32_MAX) && vq_write_mp4_to_annexb(payload, int(head.FrameSize)) == 0)
        return true;
    if (mp4_avc_find_startcode(payload, end) < end)
        return true;
    // A source of such frames sends many: the first refusal is logged, then every 1000th.
    static std::atomic<unsigned> refused{0};
    const unsigned count = refused.fetch_add(1) + 1;
    if (count % 1000 == 1)
        std::printf("[RecordFrameInput] frame %u (%c, %u bytes) holds no H.264/H.265 unit a container can carry: "
                    "refused (%u so far)\n",
                    head.FrameNo, head.FrameType, head.FrameSize, count);
    return false;
}

} // namespace

int InputRecordFileFrame(CBaseRecordFile* file, __VQ_FRAME_S__* frame, int* length)
{
    if (!file)
        return VQ_RF_FAIL;
    if (!frame) {
        int none = 0;
        return WriterResult(file->WriteFrame(nullptr, none, nullptr));
    }
    if (!length || *length < VQ_FRAME_HEAD_SIZE ||
        static_cast<uint64_t>(frame->frame_head.FrameSize) > static_cast<uint64_t>(*length) - VQ_FRAME_HEAD_SIZE)
        return VQ_RF_FAIL;

    if (IsEncrypted(frame->frame_head.FrameType))
        DecryptFrame(frame, file->StreamKey());
    // A frame that could not be decrypted is not stored in a form no reader can play.
    if (IsEncrypted(frame->frame_head.FrameType))
        return VQ_RF_FAIL;

    if (!ToStartCodeForm(frame))
        return VQ_RF_FAIL;
    // Normalise into the file's scratch buffer; a frame larger than it (frames may reach
    // 16 MiB) is normalised into a buffer of its own size instead.
    const uint64_t needed = VQ_FRAME_HEAD_SIZE + StandardPayloadSize(frame);
    std::vector<uint8_t> large;
    uint8_t* scratch = nullptr;
    size_t scratchSize = 0;
    try {
        if (needed <= static_cast<uint64_t>(kRecordFileBufferCapacity)) {
            scratch = file->ScratchBuffer();
            scratchSize = static_cast<size_t>(kRecordFileBufferCapacity);
        } else if (needed > VQ_FRAME_HEAD_SIZE + static_cast<uint64_t>(frame->frame_head.FrameSize)) {
            large.resize(static_cast<size_t>(needed));
            scratch = large.data();
            scratchSize = large.size();
        }
    } catch (const std::bad_alloc&) {
        return VQ_RF_FAIL;
    }
    __VQ_FRAME_S__* out = frame;
    int size = static_cast<int>(VQ_FRAME_HEAD_SIZE + static_cast<uint64_t>(frame->frame_head.FrameSize));
    if (scratch) {
        out = convert_to_standard_frame(scratch, scratchSize, frame, false);
        if (!out)
            return VQ_RF_FAIL;
        if (out != frame) {
            size = static_cast<int>(VQ_FRAME_HEAD_SIZE + static_cast<uint64_t>(out->frame_head.FrameSize));
            *length = size;
        }
    }
    return WriterResult(file->WriteFrame(out, size, nullptr));
}

} // namespace vq
