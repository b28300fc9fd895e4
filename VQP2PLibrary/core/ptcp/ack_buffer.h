#pragma once
// The pool of blocks that bare acknowledgements go out in, shared by both engine
// generations.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/ptcp/shared_buffer.h"

namespace vq_ptcp {

// Blocks for bare acknowledgements, reused instead of allocated per packet. Blocks handed
// out may outlive the engine: they then free themselves.
class ack_buffer {
public:
    ack_buffer(uint32_t conv, uint32_t head_size);
    ~ack_buffer();
    ack_buffer(const ack_buffer&) = delete;
    ack_buffer& operator=(const ack_buffer&) = delete;

    void set_head_size(uint32_t head_size);
    pj::shared_buffer get();
    std::size_t free_count() const;
    std::size_t handed_out() const;

private:
    struct pool;
    std::shared_ptr<pool> pool_;
};

} // namespace vq_ptcp
