// Feeds any datagram to the LAN client's reply reading (as an answer to each code it may
// wait for) and any text to the provisioning settings: a reply's body must lie inside the
// datagram and within its head's announcement, and its record stays 452 bytes; any
// provisioning answer becomes a JSON object with its "ip"; settings are read only from a
// text within the bounds of a peer's answer, counted on the value the text builds (not by
// the library's own count).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <json/json.h>

#include "fuzz_json_built.h"
#include "vq_common/peer_json.h"
#include "vq_lan/lan_datagrams.h"
#include "vq_lan/provision_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for (const std::uint16_t code : {std::uint16_t{11}, std::uint16_t{618}, vqnet::kProvisionCode}) {
        const auto reply = vqnet::read_lan_reply(data, size, code);
        if (!reply)
            continue;
        if (size < 16 || reply->body != data + 16 || reply->length > size - 16)
            __builtin_trap();
        const vqnet::search_record record = vqnet::make_search_record(*reply);
        for (std::size_t i = reply->length; i < record.size(); ++i)
            if (record[i] != 0)
                __builtin_trap();
    }
    const vqnet::provision_settings settings =
        vqnet::read_provision_settings(std::string_view(reinterpret_cast<const char*>(data), size));
    if (settings.interval_ms <= 0)
        __builtin_trap();
    const bool taken = !settings.ssid.empty() || !settings.password.empty() ||
                       settings.interval_ms != vqnet::provision_settings().interval_ms;
    if (taken && fuzzjson::over_bounds(std::string_view(reinterpret_cast<const char*>(data), size),
                                       vqnet::kPeerJsonDefaultBounds))
        __builtin_trap();
    const std::string json = vqnet::provision_answer_json(data, size);
    Json::Value parsed;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(json.data(), json.data() + json.size(), &parsed, &errors) || !parsed.isObject() ||
        !parsed["ip"].isString())
        __builtin_trap();
    return 0;
}
