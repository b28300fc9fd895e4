/*
 * Sorts batch indexes by conversation id, leaving out null and empty entries.
 */
#include "core/ptcp/segment_batch.h"

#include "core/ptcp/ptcp_segment.h"

namespace vq_ptcp {

segment_groups group_by_conv(const segment_list& batch) {
    segment_groups groups;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].first == nullptr || batch[i].second == 0)
            continue;
        // A non-empty segment shorter than 4 bytes lands in group 0.
        groups[peek_conv(batch[i].first, batch[i].second)].push_back(i);
    }
    return groups;
}

} // namespace vq_ptcp
