// Which accept failures a listener of either generation rides out: it pauses and accepts
// again instead of closing.
#pragma once

#include <boost/system/error_code.hpp>

namespace vq_p2p {

// The descriptor table or memory is short for a moment, or the peer gave up before the
// accept; any other error ends the listener.
bool transient_accept_error(const boost::system::error_code& ec);

} // namespace vq_p2p
