// The second generation's pooled byte buffer: the shared storage plus the fields that
// travel with a frame (datagram endpoint, a description a writer logs).
#pragma once

#include <string>

#include <boost/asio/ip/udp.hpp>

#include "core/common/basic_buffer.h"
#include "v1/common/buffer_pool.h"

namespace vq_p2p_v1 {

class buffer : public vq_p2p::basic_buffer<buffer_pool> {
public:
    buffer() = default;

    // Takes the block, both positions, the capacity and the endpoint over and copies the
    // description; the source is left without a block and with positions and capacity 0,
    // so a moved-from buffer never claims bytes it no longer has.
    buffer(buffer&& other) noexcept : basic_buffer(std::move(other)) { take_fields(other); }
    buffer& operator=(buffer&& other) noexcept
    {
        if (this != &other) {
            take_storage(other);
            take_fields(other);
        }
        return *this;
    }

    void take_over(buffer& other) noexcept { *this = std::move(other); }

    void swap(buffer& other) noexcept
    {
        swap_storage(other);
        std::swap(endpoint_, other.endpoint_);
        desc_.swap(other.desc_);
    }

    int copy_to(buffer& out) const
    {
        const int ret = out.copy_storage_from(*this);
        if (ret == vq_p2p_success) {
            out.endpoint_ = endpoint_;
            out.desc_ = desc_;
        }
        return ret;
    }

    const boost::asio::ip::udp::endpoint& endpoint() const { return endpoint_; }
    void set_endpoint(const boost::asio::ip::udp::endpoint& ep) { endpoint_ = ep; }
    const std::string& desc() const { return desc_; }
    void set_desc(std::string desc) { desc_ = std::move(desc); }

private:
    void take_fields(buffer& other) noexcept
    {
        endpoint_ = other.endpoint_;
        try {
            desc_ = other.desc_;
        } catch (...) {
            desc_.clear();
        }
    }

    boost::asio::ip::udp::endpoint endpoint_{boost::asio::ip::address_v4::any(), 0};
    std::string desc_;
};

} // namespace vq_p2p_v1
