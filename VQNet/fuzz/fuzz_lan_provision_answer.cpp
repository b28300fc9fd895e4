// Feeds any datagram to the provisioning tool's answer handling, as its client does (the
// reply's body, when the datagram is a provisioning reply, and the raw bytes as a body):
// the answer is always a JSON object of at most the four known keys, with a dotted "ip"
// and, when present, a "mac addr" of six hexadecimal pairs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>

#include <json/json.h>

#include "vq_lan/lan_datagrams.h"
#include "vq_lan/provision_answer.h"

namespace {

void check(const std::uint8_t* body, std::size_t length)
{
    static const std::regex ip(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
    static const std::regex mac(R"([0-9a-f]{2}(:[0-9a-f]{2}){5})");
    const std::string json = vqnet::provision_answer_json(body, length);
    Json::Value parsed;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(json.data(), json.data() + json.size(), &parsed, &errors) || !parsed.isObject() ||
        !parsed["ip"].isString() || !std::regex_match(parsed["ip"].asString(), ip))
        __builtin_trap();
    for (const std::string& key : parsed.getMemberNames())
        if (key != "ip" && key != "mac addr" && key != "device type" && key != "device version")
            __builtin_trap();
    if (parsed.isMember("mac addr") && !std::regex_match(parsed["mac addr"].asString(), mac))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (const auto reply = vqnet::read_lan_reply(data, size, vqnet::kProvisionCode))
        check(reply->body, reply->length);
    check(data, size);
    return 0;
}
