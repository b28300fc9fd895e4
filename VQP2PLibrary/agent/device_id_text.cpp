// Reading the device id out of a caller's text.
#include "agent/device_id_text.h"

#include "v1/common/json_util.h"

namespace vq_p2p_agent {

bool read_device_id(const char* text, Json::Value& root, std::string& id)
{
    if (text == nullptr || !vq_p2p_v1::parse_json(text, root) || !root.isObject())
        return false;
    const auto member = vq_p2p_v1::json_string(root, "id");
    if (!member)
        return false;
    id = *member;
    return true;
}

} // namespace vq_p2p_agent
