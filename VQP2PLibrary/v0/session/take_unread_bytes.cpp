/*
 * Hands unread bytes on without letting a few of them carry a large block along.
 */
#include "v0/session/take_unread_bytes.h"

#include "vq_p2p_error_code.h"

namespace vq_p2p {

int take_unread_bytes(buffer& in, buffer& out)
{
    const std::uint64_t unread = in.readable_bytes();
    // For a capacity of 4096, 1000 unread bytes are copied and 1024 move the block.
    if (unread * 4 < in.capacity()) {
        buffer copy;
        const int ret = copy.append(in.read_begin(), unread);
        if (ret != vq_p2p_success)
            return ret;
        in.update_read_index(unread);
        out = std::move(copy);
        return vq_p2p_success;
    }
    out = std::move(in);
    return vq_p2p_success;
}

} // namespace vq_p2p
