#pragma once
// A batch of received segments as the owner hands it in (one per receive), and how a
// multiplexer splits it by conversation and feeds each conversation's share to its
// engine, so that only the last segment of a share makes the engine send when no
// acknowledgement is due.

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace vq_ptcp {

// One received segment, without the owner's framing; the bytes are read during the call.
using segment_list = std::vector<std::pair<const uint8_t*, std::size_t>>;

// Indexes into a batch, per conversation id, in arrival order.
using segment_groups = std::map<uint32_t, std::vector<std::size_t>>;

// Indexes of the batch's non-empty segments by the id their header carries.
segment_groups group_by_conv(const segment_list& batch);

// Hands `batch[idx[from..]]` to conversation `c` (its `engine()` and `notify_packet`),
// telling the engine whether more of the batch follows each one.
template <class Conversation>
void deliver_share(Conversation& c, const segment_list& batch, const std::vector<std::size_t>& idx,
                   std::size_t from = 0) {
    for (std::size_t k = from; k < idx.size(); ++k) {
        c.engine().set_more_in_batch(k + 1 < idx.size());
        c.notify_packet(batch[idx[k]].first, batch[idx[k]].second);
    }
    c.engine().set_more_in_batch(false);
}

} // namespace vq_ptcp
