// The "id" member of the texts that name a device (creation and online check).
#ifndef VQ_P2P_AGENT_DEVICE_ID_TEXT_H
#define VQ_P2P_AGENT_DEVICE_ID_TEXT_H

#include <string>

#include <json/json.h>

namespace vq_p2p_agent {

// True when `text` is a JSON object with a string member "id"; `root` is then the parsed
// object and `id` its "id". A null text, one that does not parse, another root or an "id"
// that is missing or not a string give false.
bool read_device_id(const char* text, Json::Value& root, std::string& id);

} // namespace vq_p2p_agent

#endif
