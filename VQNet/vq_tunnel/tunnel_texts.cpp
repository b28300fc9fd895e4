/*
 * Builds the JSON texts that the tunnel adapter passes to the agent for its start, a session, a
 * port mapping and an online check. It also turns protocol bits into words, either the single
 * protocol a mapping asks for or a readable list for the log. The functions keep no state between
 * calls.
 */
#include "vq_tunnel/tunnel_texts.h"

#include <algorithm>
#include <cstring>

#include <json/value.h>
#include <json/writer.h>

#include "vq_tunnel/tunnel_records.h"

namespace vqnet {

namespace {

std::string WriteTunnelJson(const Json::Value& value)
{
    return Json::writeString(Json::StreamWriterBuilder(), value);
}

} // namespace

std::string TunnelAgentConfigText(const std::string& log_dir, const std::string& iot_router,
                                  const std::string& iot_router_v1, const std::string& cache_directory)
{
    std::string log_name;
    if (!log_dir.empty()) {
        log_name = log_dir;
        std::replace(log_name.begin(), log_name.end(), '\\', '/');
        // The folder is stored with its closing separator; none is added here.
        log_name += "VQP2PLibrary.txt";
    }
    Json::Value config(Json::objectValue);
    // log_name is written even when empty, while the other keys are left out when they have no
    // value.
    config["log_name"] = log_name;
    if (!iot_router.empty())
        config["vq iot router"] = iot_router;
    if (!iot_router_v1.empty())
        config["vq iot router v1"] = iot_router_v1;
    if (!cache_directory.empty())
        config["cache_directory"] = cache_directory;
    return WriteTunnelJson(config);
}

std::string TunnelSessionText(const std::string& id)
{
    Json::Value text(Json::objectValue);
    text["id"] = id;
    return WriteTunnelJson(text);
}

const char* TunnelMappingProtocol(std::uint32_t protocols)
{
    const char* chosen = nullptr;
    const std::pair<std::uint32_t, const char*> order[] = {
        {kTunnelProtoHttps, "https"}, {kTunnelProtoHttp, "http"}, {kTunnelProtoMedia, "media"},
        {kTunnelProto65000, "65000"}};
    // One matching bit gives its own name, and a second match turns the choice into "auto" for
    // good. For example, 8 gives "https", 10 (https and http) gives "auto", and 128 matches
    // nothing here and gives "auto" too.
    for (const auto& [bit, name] : order) {
        if ((protocols & bit) != 0)
            chosen = chosen == nullptr ? name : "auto";
    }
    return chosen == nullptr ? "auto" : chosen;
}

std::string TunnelMappingText(const char* protocol, unsigned local_port, unsigned remote_port)
{
    Json::Value text(Json::objectValue);
    text["protocol"] = protocol;
    text["local_port"] = local_port;
    // For the other protocols the caller's remote port is dropped.
    if (std::strcmp(protocol, "65000") == 0)
        text["remote_port"] = remote_port;
    return WriteTunnelJson(text);
}

std::string TunnelOnlineText(const std::string& id, int timeout)
{
    Json::Value text(Json::objectValue);
    text["id"] = id;
    text["timeout"] = timeout;
    return WriteTunnelJson(text);
}

std::string TunnelProtocolNames(std::uint32_t protocols)
{
    static const std::pair<std::uint32_t, const char*> kNames[] = {
        {kTunnelProtoAuto, "auto"},         {kTunnelProtoHttp, "http"},       {kTunnelProtoHttps, "https"},
        {kTunnelProtoTelnet, "telnet"},     {kTunnelProtoMedia, "media"},     {kTunnelProtoHttpOnly, "http_only"},
        {kTunnelProtoHttpsOnly, "https_only"}, {kTunnelProtoSsh, "ssh"},      {kTunnelProto65000, "65000"}};
    std::string names;
    for (const auto& [bit, name] : kNames) {
        if ((protocols & bit) != 0) {
            names += name;
            names += ", ";
        }
    }
    // Cuts the last separator: 66 builds "http, media, " and returns "http, media". Without the
    // check, 0 bits would make size() - 2 wrap around to a huge length.
    if (!names.empty())
        names.resize(names.size() - 2);
    return names;
}

} // namespace vqnet
