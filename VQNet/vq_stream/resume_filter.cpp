/*
 * Decides, from the last delivered frame's type, times and number, whether an incoming frame
 * continues a reopened stream. It changes no state; the caller acts on the verdict.
 */
#include "vq_stream/resume_filter.h"

namespace vq {

resume_verdict resume_filter(stream_kind kind, const resume_state& state, char type, std::uint64_t time,
                             std::uint32_t number, int direction)
{
    // Nothing delivered before: whatever comes first starts the stream.
    if (state.last_type == '0' || (state.last_frame_time == 0 && state.last_frame_no == 0))
        return resume_verdict::accept;
    switch (kind) {
    case stream_kind::remote_playback:
        if (type != 'V' && type != 'I')
            return resume_verdict::drop;
        // Strict comparisons drop the last frame itself when it is resent: after 5000000, forward
        // play takes 5040000 and reverse play 4960000.
        if (direction < 0)
            return time < state.last_frame_time ? resume_verdict::accept : resume_verdict::drop;
        return time > state.last_frame_time ? resume_verdict::accept : resume_verdict::drop;
    case stream_kind::download:
        if (type != 'I' && type != 'P' && type != 'V')
            return resume_verdict::drop;
        // Both must hold: after number 120 and key time 8000000, frame 121 at 8040000 passes.
        return number > state.last_frame_no && time > state.last_key_time ? resume_verdict::accept
                                                                           : resume_verdict::drop;
    default:
        return resume_verdict::drop_unknown;
    }
}

} // namespace vq
