// The first generation's pooled byte buffer: the shared storage plus the fields that
// travel with a frame (heartbeat mark, datagram endpoint).
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "core/common/basic_buffer.h"
#include "v0/common/buffer_pool.h"

namespace vq_p2p {

class buffer : public basic_buffer<buffer_pool> {
public:
    buffer() = default;

    // Takes the block, both positions, the capacity, the endpoint and the mark over; the
    // source is left without a block, with positions and capacity 0 and no mark.
    buffer(buffer&& other) noexcept : basic_buffer(std::move(other)) { take_fields(other); }
    buffer& operator=(buffer&& other) noexcept
    {
        if (this != &other) {
            take_storage(other);
            take_fields(other);
        }
        return *this;
    }

    // Takes `other`'s storage and fields over, leaving it empty (the same as a move).
    void take_over(buffer& other) noexcept { *this = std::move(other); }

    void swap(buffer& other) noexcept
    {
        swap_storage(other);
        std::swap(heart_beat_, other.heart_beat_);
        std::swap(endpoint_, other.endpoint_);
    }

    // A new buffer holding a copy of the unread bytes (and the endpoint and mark) in
    // `out`; -5 when no block could be had, `out` unchanged.
    int copy_to(buffer& out) const
    {
        const int ret = out.copy_storage_from(*this);
        if (ret == vq_p2p_success) {
            out.heart_beat_ = heart_beat_;
            out.endpoint_ = endpoint_;
        }
        return ret;
    }

    bool heart_beat() const { return heart_beat_; }
    void set_heart_beat(bool on) { heart_beat_ = on; }
    const boost::asio::ip::udp::endpoint& endpoint() const { return endpoint_; }
    void set_endpoint(const boost::asio::ip::udp::endpoint& ep) { endpoint_ = ep; }

private:
    void take_fields(buffer& other) noexcept
    {
        heart_beat_ = std::exchange(other.heart_beat_, false);
        endpoint_ = other.endpoint_;
    }

    bool heart_beat_ = false;
    boost::asio::ip::udp::endpoint endpoint_{boost::asio::ip::address_v4::any(), 0};
};

} // namespace vq_p2p
