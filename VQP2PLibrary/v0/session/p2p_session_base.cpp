/*
 * Numbers sessions from one atomic counter, so concurrent constructions draw different values
 * until 32 bits wrap.
 */
#include "v0/session/p2p_session_base.h"

#include <atomic>

namespace vq_p2p {

namespace {

std::uint32_t next_session_number()
{
    static std::atomic<std::uint32_t> counter{1};
    return counter.fetch_add(1);
}

} // namespace

p2p_session_base::p2p_session_base() : session_number_(next_session_number()) {}

} // namespace vq_p2p
