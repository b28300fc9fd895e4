#include "record/RecordFileInput.h"

#include "record/RecordFrameInput.h"

namespace vq {

int InputRecordFileFrame(CBaseRecordFile* file, __VQ_FRAME_S__* frame, int length)
{
    if (!file || !frame || length <= 0)
        return -1;
    // Decryption with the file's stream key, start-code normalisation and the write are
    // the recorder's own frame input.
    int size = length;
    return InputRecordFileFrame(file, frame, &size) == VQ_RF_FAIL ? -1 : 0;
}

} // namespace vq
