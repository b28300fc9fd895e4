// The first generation's pooled byte buffer: the shared storage plus the fields that
// travel with a frame (heartbeat mark, datagram endpoint).
#pragma once

#include <utility>

#include "core/common/frame_buffer.h"
#include "v0/common/buffer_pool.h"

namespace vq_p2p {

// The heartbeat mark: a move takes it over and leaves the source without it.
class buffer_fields {
public:
    bool heart_beat() const { return heart_beat_; }
    void set_heart_beat(bool on) { heart_beat_ = on; }

protected:
    void take_extra(buffer_fields& from) noexcept { heart_beat_ = std::exchange(from.heart_beat_, false); }
    void swap_extra(buffer_fields& other) noexcept { std::swap(heart_beat_, other.heart_beat_); }
    void copy_extra(buffer_fields& out) const { out.heart_beat_ = heart_beat_; }

private:
    bool heart_beat_ = false;
};

class buffer : public frame_buffer<buffer_pool, buffer_fields> {
};

} // namespace vq_p2p
