// The network library's io context pool, reached by every part of the library that runs
// on the network io thread; starting and releasing it is the start code's business.
#pragma once

#include "vq_common/io_context.h"

namespace vqnet {

// The network library's io context pool; its thread is the network io thread.
inline vq::io_context_pool<vq::net_context_tag>& net_pool()
{
    return vq::io_context_pool<vq::net_context_tag>::instance();
}

} // namespace vqnet
