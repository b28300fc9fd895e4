// The port-mapping text of the C interface on a second-generation session that is already
// stopping: the text is read whole (protocol, ports, their types and ranges) and the call
// ends with a parse or parameter result or, for a valid text, with -23; nothing listens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent_fuzz_library.h"
#include "vq_p2p_agent.h"

namespace {

vq_p2p_session_handle stopping_session()
{
    static vq_p2p_session_handle h = [] {
        start_agent_fuzz_library();
        vq_p2p_session_handle made = vq_p2p_agent_create_session("{\"id\":\"ABC123\"}");
        if (made == nullptr || vq_p2p_agent_stop_connect(made, nullptr) != 0)
            std::abort();
        return made;
    }();
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    vq_p2p_session_handle h = stopping_session();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int r = vq_p2p_agent_start_port_mapping(h, text.c_str());
    if (r != vq_p2p_parse_json_err && r != vq_p2p_param_err && r != vq_p2p_app_stopped)
        std::abort();
    return 0;
}
