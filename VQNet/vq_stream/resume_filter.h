// Which frame a reopened stream takes first: after a resume of a playback or a download
// the device starts again a little before where the stream stopped, and the frames the
// owner already has are dropped until the first one that continues the stream.
#pragma once

#include <cstdint>

#include "vq_stream/client_wrapper.h"

namespace vq {

enum class resume_verdict {
    accept,       // continues the stream: delivered, and the stream is in sync again
    drop,         // already delivered (or not a frame to restart on)
    drop_unknown, // a client kind that has no resume: dropped with an error line
};

// The verdict for a frame of `type`, `time` (microseconds) and number `number` while the
// stream is not in sync. `direction` below 0 is a reverse playback.
resume_verdict resume_filter(stream_kind kind, const resume_state& state, char type, std::uint64_t time,
                             std::uint32_t number, int direction);

} // namespace vq
