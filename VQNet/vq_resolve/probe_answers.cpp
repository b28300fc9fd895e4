/*
 * Extracts addresses, ports, redirects and agent settings from answer texts. The directory readers
 * update a caller's directory_answer in place, while the others return their result. between()
 * cuts fields out of plain text, and parse_json_object() opens the JSON answers.
 * probe_answer_text() and read_mediaport_redirect() form a pair: one writes the location prefix
 * that the other looks for, so their delimiters must change together.
 */
#include "vq_resolve/probe_answers.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "vq_common/peer_json.h"
#include "vq_common/port_text.h"

namespace vqnet {

namespace {

// The text between `open` and the next `close` after it.
std::optional<std::string_view> between(std::string_view text, std::string_view open, std::string_view close)
{
    const std::string_view::size_type begin = text.find(open);
    if (begin == std::string_view::npos)
        return std::nullopt;
    const std::string_view::size_type from = begin + open.size();
    // The search starts after the opening mark, so an earlier closing mark is ignored. An empty
    // field gives an empty view, not nullopt.
    const std::string_view::size_type end = text.find(close, from);
    if (end == std::string_view::npos)
        return std::nullopt;
    return text.substr(from, end - from);
}

// An absent field leaves the old value, but one that is present and not numeric empties it, so a
// host name does not pass as an address.
void take_address(std::optional<std::string_view> value, std::string& field)
{
    if (!value)
        return;
    const std::string text(*value);
    field = is_numeric_address(text) ? text : std::string();
}

// Absent keeps the port; present but unreadable sets it to 0, the mark for no port.
void take_port(std::optional<std::string_view> value, unsigned& field)
{
    if (value)
        field = read_port(*value).value_or(0);
}

std::uint8_t path_mode_of(const std::optional<std::string>& mode)
{
    if (mode == "relay")
        return 1;
    if (mode == "lan")
        return 2;
    return 0;
}

} // namespace

bool is_numeric_address(const std::string& text)
{
    boost::system::error_code ec;
    boost::asio::ip::make_address(text, ec);
    return !text.empty() && !ec;
}

void read_directory_http(std::string_view text, directory_answer& answer)
{
    take_address(between(text, "<LocalIP>", "</LocalIP>"), answer.local_ip);
    take_port(between(text, "<HttpPort>", "</HttpPort>"), answer.http_port);
    take_port(between(text, "<MediaPort>", "</MediaPort>"), answer.media_port);
    take_address(between(text, "<RemoteIP>", "</RemoteIP>"), answer.remote_ip);
}

// remote_ip is not touched, so a check_id that asked over TCP has at most a local address and
// reports it without a connect test.
void read_directory_tcp(std::string_view text, directory_answer& answer)
{
    take_address(between(text, "IP: ", "\r\n"), answer.local_ip);
    take_port(between(text, "WEB_PORT: ", "\r\n"), answer.http_port);
    take_port(between(text, "STREAM_PORT: ", "\r\n"), answer.media_port);
}

std::optional<location_target> read_ddns_location(std::string_view text)
{
    const char kField[] = "Location:";
    std::string_view::size_type at = text.find(kField);
    if (at == std::string_view::npos)
        at = text.find("location:");
    if (at == std::string_view::npos)
        return std::nullopt;
    // sizeof counts the terminating NUL, so 10 - 1 = 9 characters are skipped; the lower-case
    // spelling has the same length.
    std::string_view line = text.substr(at + sizeof(kField) - 1);
    const std::string_view::size_type end = line.find("\r\n");
    if (end != std::string_view::npos)
        line = line.substr(0, end);
    const std::string_view::size_type scheme = line.find("http://");
    if (scheme == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = line.substr(scheme + 7);
    location_target target;
    const std::string_view::size_type colon = rest.find(':');
    if (colon != std::string_view::npos) {
        target.host = std::string(rest.substr(0, colon));
        const std::string_view afterColon = rest.substr(colon + 1);
        const std::string_view::size_type portEnd = afterColon.find('/');
        if (portEnd != std::string_view::npos) {
            const std::optional<unsigned> port = read_port(afterColon.substr(0, portEnd));
            if (!port)
                return std::nullopt;
            target.port = *port;
        }
    } else {
        target.host = std::string(rest.substr(0, rest.find('/')));
    }
    // The host must make a URL: "http://" + host parses with this very host.
    const std::string rebuilt = "http://" + target.host + "/"; // the parsed view points into it
    const auto url = boost::urls::parse_uri(rebuilt);
    // The comparison catches separators left in the host: "cam/a:b" is cut at the colon into
    // "cam/a", the rebuilt URL has the host "cam", and nothing is returned.
    if (target.host.empty() || !url || url->encoded_host() != target.host)
        return std::nullopt;
    return target;
}

std::optional<unsigned> read_mediaport_port(std::string_view text)
{
    const std::optional<std::string_view> value = between(text, "<port>", "</port>");
    if (!value)
        return std::nullopt;
    return read_port(*value);
}

// Without a location the text is the bare body. Otherwise a blank line closes the URL, which is
// where read_mediaport_redirect() stops.
std::string probe_answer_text(std::string_view location, std::string_view body)
{
    if (location.empty())
        return std::string(body);
    std::string text = "location: ";
    text.append(location).append("\r\n\r\n").append(body);
    return text;
}

std::optional<mediaport_redirect> read_mediaport_redirect(std::string_view text)
{
    const std::optional<std::string_view> value = between(text, "location: ", "\r\n\r\n");
    if (!value)
        return std::nullopt;
    const auto url = boost::urls::parse_uri(*value);
    if (!url || !url->has_authority() || url->encoded_host().empty())
        return std::nullopt;
    mediaport_redirect redirect;
    redirect.url = std::string(*value);
    const bool http = url->scheme() == "http";
    redirect.protocol = http ? "http" : "https";
    if (url->has_port()) {
        const std::optional<unsigned> port = read_port(url->port());
        if (!port)
            return std::nullopt;
        redirect.port = *port;
    } else {
        redirect.port = http ? 80 : 443;
    }
    return redirect;
}

login_range_answer read_login_range(std::string_view body)
{
    const std::optional<Json::Value> object = parse_json_object(body);
    if (!object)
        return login_range_answer::undecided;
    const Json::Value* data = object->find("data", "data" + 4);
    if (!data || data->isNull())
        return login_range_answer::undecided;
    // JsonCpp's find() needs an object or null, so a "data" that is a number or a list is sorted
    // out before the member lookup.
    if (!data->isObject())
        return login_range_answer::without_version;
    const Json::Value* version = data->find("http_api_version", "http_api_version" + 16);
    return version && !version->isNull() ? login_range_answer::with_version : login_range_answer::without_version;
}

// Nothing is returned only when the body is no JSON object; missing numbers become 0. A port of 0,
// also put in place of one above 65535, makes session_p2p::handle_ip_callback() fail the attempt.
std::optional<agent_start_answer> read_agent_start(std::string_view body)
{
    const std::optional<Json::Value> object = parse_json_object(body);
    if (!object)
        return std::nullopt;
    agent_start_answer answer;
    answer.p2p_seq = json_int64(*object, "p2p_seq").value_or(0);
    answer.port = json_unsigned(*object, "port").value_or(0);
    if (answer.port > 65535)
        answer.port = 0;
    const std::optional<std::string> protocol = json_string(*object, "protocol");
    // An unknown or missing protocol leaves the bits at 0, and the session then keeps the protocol
    // it has.
    if (protocol == "https")
        answer.protocol_bits = 0x8;
    else if (protocol == "http")
        answer.protocol_bits = 0x2;
    else if (protocol == "media")
        answer.protocol_bits = 0x40;
    else if (protocol == "65000")
        answer.protocol_bits = 0x100;
    answer.path_mode = path_mode_of(json_string(*object, "p2p_mode"));
    answer.vid = static_cast<std::uint16_t>(json_unsigned(*object, "vid").value_or(0));
    answer.pid = static_cast<std::uint16_t>(json_unsigned(*object, "pid").value_or(0));
    answer.gid = static_cast<std::uint16_t>(json_unsigned(*object, "gid").value_or(0));
    return answer;
}

std::optional<agent_status_answer> read_agent_status(std::string_view body)
{
    const std::optional<Json::Value> object = parse_json_object(body);
    if (!object)
        return std::nullopt;
    // A missing or too large port voids the whole report, where read_agent_start() would carry on
    // with port 0.
    const std::optional<std::uint32_t> port = json_unsigned(*object, "local_tcp_port");
    if (!port || *port > 65535)
        return std::nullopt;
    agent_status_answer answer;
    answer.port = *port;
    answer.path_mode = path_mode_of(json_string(*object, "p2p_mode"));
    answer.regions_list = json_string(*object, "regions_list").value_or(std::string());
    answer.current_region = json_string(*object, "current_region").value_or(std::string());
    return answer;
}

} // namespace vqnet
