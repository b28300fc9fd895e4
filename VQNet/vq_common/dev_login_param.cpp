/*
 * Translates the numeric choices of a connection request into the texts and JSON the connection
 * layer works with. build_login_json ties the helpers together: the login type picks the server
 * address, the protocol text is settled next, and both decide the port, which goes into the JSON
 * and the log tag alike.
 */
#include "vq_common/dev_login_param.h"

#include <cstdio>

#include <json/writer.h>
#include <openssl/evp.h>

#include "vq_common/customer_codes.h"

namespace vqnet {

namespace {

const char kLogMsg[] = "sdk_new";

std::string text_or_empty(const char* text)
{
    // Constructing a std::string from a null pointer is undefined, so null request fields become
    // empty texts.
    return text ? std::string(text) : std::string();
}

} // namespace

const char* p2p_type_text(int login_type)
{
    switch (login_type) {
    case 0:
        return "ip";
    case 1:
        return "id";
    case 2:
    case 22:
        return "falq";
    case 4:
        return customer::kServiceAgent;
    case 7:
        return "vqxj";
    case 9:
        return "morvai v2";
    case 10:
        return customer::kServiceDirectoryTcp;
    case 11:
        return customer::kServiceDirectoryHttp;
    case 23:
        return "ddns";
    case 24:
        return "vq";
    default:
        // Covers 5 and 12 to 21; numbers not listed, such as 3 or 6, fall back to "ip".
        if (login_type == 5 || (login_type >= 12 && login_type <= 21))
            return "xj";
        return "ip";
    }
}

bool needs_id_server(int login_type)
{
    return login_type == 1 || login_type == 10 || login_type == 11;
}

bool sends_port_zero(int login_type, const std::string& protocol)
{
    // For type 24, protocol choice 8 gives "65000" and keeps the port, while choice 2 gives "http"
    // and sends 0.
    return needs_id_server(login_type) || (login_type == 24 && protocol != "65000");
}

const char* oem_text(unsigned oem_type)
{
    // The two arrays are matched by index, so they must stay in step: type 11 is at index 6 and
    // gives "cxg", while type 5 is absent and gives "default".
    for (std::size_t i = 0; i < customer::kOemTextCount; ++i)
        if (customer::kOemTypes[i] == oem_type)
            return customer::kOemTexts[i];
    return "default";
}

const char* protocol_text(unsigned protocol_choice, bool http_api)
{
    // Matches exact values, not bits: 3 is not "media" plus "http" but falls to "auto".
    switch (protocol_choice) {
    case 0:
        return http_api ? "auto" : "media";
    case 1:
        return "media";
    case 2:
        return "http";
    case 4:
        return "https";
    case 8:
        return "65000";
    default:
        return "auto";
    }
}

std::string login_log_tag(const char* address, int port)
{
    // Formatted whole, then cut: an address of any length gives a bounded tag.
    const int n = std::snprintf(nullptr, 0, "[%s:%d]", address ? address : "", port);
    if (n <= 0)
        return std::string();
    std::string tag(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(&tag[0], tag.size(), "[%s:%d]", address ? address : "", port);
    tag.resize(static_cast<std::size_t>(n));
    if (tag.size() > kLogTagMax)
        tag.resize(kLogTagMax);
    return tag;
}

std::string identity_hash(const std::string& register_uid, const std::string& address, int port,
                          const std::string& user)
{
    if (register_uid.empty() || address.empty())
        return std::string();
    const std::string joined = register_uid + address + std::to_string(port) + user;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
        return std::string();
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        // High half first, so byte 0xA3 becomes "a3".
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

std::optional<std::string> build_login_json(const VQNetConnectionParamV1& r)
{
    const int type = r.login_type;
    std::string server;
    if (needs_id_server(type)) {
        // Only a null address is refused; an empty one passes and is sent as it is.
        if (!r.id_server_address)
            return std::nullopt;
        server = r.id_server_address;
    } else if (type == 23) {
        // For type 23 the request's address fills both "ip or id" and the server field.
        server = text_or_empty(r.address);
    }
    const std::string protocol = protocol_text(r.protocol_choice, r.http_api != 0);
    // Needs the protocol text first, because type 24 depends on it.
    const int port = sends_port_zero(type, protocol) ? 0 : r.port;

    Json::Value p(Json::objectValue);
    p["ip or id"] = text_or_empty(r.address);
    p["ddns id server addr"] = server;
    p["p2p alone"] = 0;
    p["log_msg"] = kLogMsg;
    p["remote_terminal_info"] = text_or_empty(r.remote_terminal_info);
    p["register_uid"] = text_or_empty(r.register_uid);
    p["enable_http_api_version_check"] = static_cast<int>(r.enable_http_api_version_check);
    p["enable_new_cgi_check"] = static_cast<int>(r.enable_new_cgi_check);
    p["support_new_schedule"] = static_cast<int>(r.support_new_schedule);
    p["p2p type"] = p2p_type_text(type);
    p["oem type int"] = Json::UInt(r.oem_type);
    p["login type int"] = Json::UInt(static_cast<unsigned>(type));
    p["port"] = Json::UInt(static_cast<unsigned>(port));
    p["protocol"] = protocol;
    p["has_real_protocol"] = r.has_real_protocol ? 1 : 0;
    // Shows the port that is sent, so a type 10 login is tagged with port 0.
    p["log_dev"] = login_log_tag(r.address, port);
    Json::StreamWriterBuilder writer;
    return Json::writeString(writer, p);
}

} // namespace vqnet
