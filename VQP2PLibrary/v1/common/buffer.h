// The second generation's pooled byte buffer: the shared storage plus the fields that
// travel with a frame (datagram endpoint, a description a writer logs).
#pragma once

#include <string>
#include <utility>

#include "core/common/frame_buffer.h"
#include "v1/common/buffer_pool.h"

namespace vq_p2p_v1 {

// The description: a move copies it (the source keeps its own), and a copy that cannot be
// made leaves it empty.
class buffer_fields {
public:
    const std::string& desc() const { return desc_; }
    void set_desc(std::string desc) { desc_ = std::move(desc); }

protected:
    void take_extra(buffer_fields& from) noexcept
    {
        try {
            desc_ = from.desc_;
        } catch (...) {
            desc_.clear();
        }
    }
    void swap_extra(buffer_fields& other) noexcept { desc_.swap(other.desc_); }
    void copy_extra(buffer_fields& out) const { out.desc_ = desc_; }

private:
    std::string desc_;
};

class buffer : public vq_p2p::frame_buffer<buffer_pool, buffer_fields> {
};

} // namespace vq_p2p_v1
