// Writes one frame handed in from outside (VQPlayInputRecordFile) into a record file.
#pragma once

#include "BaseRecordFile.h"

namespace vq {

// 0 written; -1 for a missing file or frame, a length that does not hold the frame
// (40 + FrameSize bytes), an encrypted frame the file's stream key does not open, a frame
// the writer cannot take, or a failed write. An encrypted frame is decrypted in place.
int InputRecordFileFrame(CBaseRecordFile* file, __VQ_FRAME_S__* frame, int length);

} // namespace vq
