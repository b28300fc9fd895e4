// The online-check text of the C interface with no rendezvous service: every text ends at
// once with a result code (never success) and no temporary session stays behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/session_registry.h"
#include "agent_fuzz_library.h"
#include "v0/top/p2p_session_wrapper.h"
#include "vq_p2p_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    start_agent_fuzz_library();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int r = vq_p2p_agent_check_device_online(text.c_str());
    if (r >= 0 || r < vq_p2p_protocol_err)
        std::abort();
    if (vq_p2p_agent::v1_session_count() != 0 || vq_p2p::p2p_session_wrapper::instance().session_count() != 0)
        std::abort();
    return 0;
}
