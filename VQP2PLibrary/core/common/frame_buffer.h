// A pooled byte buffer with the fields that travel with a frame: the datagram endpoint,
// and the generation's own fields in `Fields`. `Fields` is a class with the accessors the
// generation offers and three protected steps the buffer calls as it moves, swaps and
// copies: take_extra(Fields& from) noexcept, swap_extra(Fields& other) noexcept and
// copy_extra(Fields& out) const.
#pragma once

#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "core/common/basic_buffer.h"

namespace vq_p2p {

template <class Pool, class Fields>
class frame_buffer : public basic_buffer<Pool>, public Fields {
public:
    frame_buffer() = default;

    // Takes the block, both positions, the capacity, the endpoint and the generation's
    // fields over; the source is left without a block and with positions and capacity 0,
    // so a moved-from buffer never claims bytes it no longer has.
    frame_buffer(frame_buffer&& other) noexcept : basic_buffer<Pool>(std::move(other)) { take_fields(other); }
    frame_buffer& operator=(frame_buffer&& other) noexcept
    {
        if (this != &other) {
            this->take_storage(other);
            take_fields(other);
        }
        return *this;
    }

    // Takes `other`'s storage and fields over, leaving it empty (the same as a move).
    void take_over(frame_buffer& other) noexcept { *this = std::move(other); }

    void swap(frame_buffer& other) noexcept
    {
        this->swap_storage(other);
        Fields::swap_extra(other);
        std::swap(endpoint_, other.endpoint_);
    }

    // A new buffer holding a copy of the unread bytes (and the endpoint and the fields) in
    // `out`; -5 when no block could be had, `out` unchanged.
    int copy_to(frame_buffer& out) const
    {
        const int ret = out.copy_storage_from(*this);
        if (ret == vq_p2p_success) {
            out.endpoint_ = endpoint_;
            Fields::copy_extra(out);
        }
        return ret;
    }

    const boost::asio::ip::udp::endpoint& endpoint() const { return endpoint_; }
    void set_endpoint(const boost::asio::ip::udp::endpoint& ep) { endpoint_ = ep; }

private:
    void take_fields(frame_buffer& other) noexcept
    {
        endpoint_ = other.endpoint_;
        Fields::take_extra(other);
    }

    boost::asio::ip::udp::endpoint endpoint_{boost::asio::ip::address_v4::any(), 0};
};

} // namespace vq_p2p
