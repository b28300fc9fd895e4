// The creation text of the C interface: whatever the text, creation gives a handle that
// destroys with 0 or no handle at all, and a second destroy finds nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent_fuzz_library.h"
#include "vq_p2p_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    start_agent_fuzz_library();
    const std::string text(reinterpret_cast<const char*>(data), size);
    vq_p2p_session_handle h = vq_p2p_agent_create_session(text.c_str());
    if (h != nullptr) {
        if (vq_p2p_agent_destroy_session(h) != 0)
            std::abort();
        if (vq_p2p_agent_destroy_session(h) != vq_p2p_session_not_found)
            std::abort();
    }
    return 0;
}
