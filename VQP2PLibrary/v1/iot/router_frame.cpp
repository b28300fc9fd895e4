/*
 * Peels whole frames off the front of a stream buffer, working out each size from its head before
 * handing the frame on.
 */
#include "v1/iot/router_frame.h"

#include "v1/common/v1_frame.h"
#include "v1/iot/call_param.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

int cut_router_frames(buffer& buf, const std::function<int(const net_head&)>& dispatch)
{
    while (buf.readable_bytes() >= kRouterFrameHeadSize) {
        const unsigned char* p = buf.read_begin();
        const std::uint64_t total =
            std::uint64_t(kRouterFrameHeadSize) + read_u16le(p + 2) + std::uint64_t(read_u32le(p + 4));
        if (total > kRouterFrameLimit)
            return vq_p2p_body_size_bigger_than_16m;
        if (buf.readable_bytes() < total)
            return vq_p2p_success;
        // The net_head points straight into buf, so dispatch must copy whatever it wants to keep
        // after the frame is consumed.
        const int ret = dispatch(net_head{p, static_cast<std::size_t>(total)});
        if (ret != vq_p2p_success)
            return ret;
        buf.update_read_index(total);
    }
    return vq_p2p_success;
}

} // namespace vq_p2p_v1
