#include "record/RecordFrameInput.h"

#include <new>
#include <vector>

#include "cipher/AesCbcCipher.h"
#include "decode/StandardFrame.h"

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
