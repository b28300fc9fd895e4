/*
 * Turns a region's server-list text into a version and an address map, and takes that same text
 * out of the initial list that carries one per region. What initial_region_text returns is itself
 * JSON, so it still has to go through parse_region_reply.
 */
#include "v0/server/region_reply.h"

#include <json/json.h>

#include "core/common/limited_json.h"

namespace vq_p2p {

namespace {

bool parse_json(std::string_view text, Json::Value& root)
{
    return parse_limited_json(text, kRegionListLimits, root);
}

} // namespace

bool parse_region_reply(std::string_view text, region_reply& out)
{
    out = region_reply();
    Json::Value root;
    if (!parse_json(text, root) || !root.isObject())
        return false;
    // The version is read first, so every entry carries the list's own version whatever
    // its name sorts as.
    const Json::Value& id = root["id"];
    // A negative, fractional or too large id leaves 0, which region_reply_acceptable refuses.
    if (id.isUInt())
        out.id = id.asUInt();
    for (const std::string& name : root.getMemberNames()) {
        if (name == "id")
            continue;
        const Json::Value& value = root[name];
        if (value.isString())
            out.servers[name] = value.asString();
    }
    return true;
}

std::string initial_region_text(std::string_view list, char region)
{
    Json::Value root;
    if (!parse_json(list, root) || !root.isObject())
        return std::string();
    const Json::Value& lists = root["server_list"];
    if (!lists.isObject())
        return std::string();
    // The unsigned char step keeps the key positive for characters above 127 where char is signed.
    const Json::Value& text = lists[std::to_string(static_cast<int>(static_cast<unsigned char>(region)))];
    return text.isString() ? text.asString() : std::string();
}

} // namespace vq_p2p
