#include "RecordFileInput.h"

namespace vq {

int InputRecordFileFrame(CBaseRecordFile* file, __VQ_FRAME_S__* frame, int length)
{
    if (!file || !frame || length < VQ_FRAME_HEAD_SIZE)
        return -1;
    const VQFrameHead& head = frame->frame_head;
    if (static_cast<uint64_t>(head.FrameSize) > static_cast<uint64_t>(length) - VQ_FRAME_HEAD_SIZE)
        return -1;
    // Frames encrypted by the device must be decrypted with the stream key before they
    // are stored; until the frame cipher is built in they are refused rather than
    // written in a form no reader can play.
    switch (head.FrameType) {
    case VQ_FRAME_J: case VQ_FRAME_K: case VQ_FRAME_B: case VQ_FRAME_C:
        return -1;
    default:
        break;
    }
    int size = VQ_FRAME_HEAD_SIZE + static_cast<int>(head.FrameSize);
    const int rc = file->WriteFrame(frame, size, nullptr);
    return rc == VQ_RF_OK || rc == VQ_RF_CROSSED_MIDNIGHT ? 0 : -1;
}

} // namespace vq
