// The one way frames enter a record file from the recorder and from outside callers:
// frames a device encrypted are decrypted with the file's stream key, H.264 / H.265
// start codes are normalised to 4 bytes (length-prefixed units are rewritten into start
// codes; a payload with neither is refused), then the writer takes the frame (every writer
// leaves out the leading pictures that cannot be decoded from its first key picture).
#pragma once

#include "BaseRecordFile.h"

namespace vq {

// `length` is the record's length (40 + FrameSize) on entry; when the frame had to be
// rewritten it becomes the rewritten record's length. Returns the writer's result: 0, 2
// (written, the recording crossed midnight) or -1 (no file, a record that does not fit
// its length, a frame that stays encrypted, an H.264 / H.265 payload without units, no
// memory, or the writer refused it). A null
// frame is handed to the writer as it is. An encrypted frame is decrypted in place.
int InputRecordFileFrame(CBaseRecordFile* file, __VQ_FRAME_S__* frame, int* length);

} // namespace vq
