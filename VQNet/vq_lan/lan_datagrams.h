// The datagrams of the LAN search and of the Wi-Fi provisioning on UDP port 9333: the
// requests the broadcast client sends and the reading of the devices' replies. Requests
// are plain messages of the device protocol (16-byte head, body); replies come from any
// host on the network and are read with every length checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vqnet {

constexpr std::uint16_t kLanPort = 9333;
constexpr std::size_t kLanDatagramCapacity = 1500;

constexpr std::size_t kLanSearchRequestSize = 760;
constexpr std::size_t kLanSearchBodySize = 744;
// The record a search reports per reply: the reply's body cut or zero-padded to it.
constexpr std::size_t kLanSearchRecordSize = 452;
constexpr std::uint16_t kLanSearchCodeOther = 11;

constexpr std::size_t kProvisionRequestSize = 92;
constexpr std::size_t kProvisionBodySize = 76;
constexpr std::uint16_t kProvisionCode = 0xC001;
constexpr std::size_t kWifiFieldSize = 36;
// A provisioning interval that is missing, zero or negative: one datagram a second.
constexpr int kDefaultProvisionIntervalMs = 1000;

using search_request_bytes = std::array<std::uint8_t, kLanSearchRequestSize>;
using provision_request_bytes = std::array<std::uint8_t, kProvisionRequestSize>;
using search_record = std::array<std::uint8_t, kLanSearchRecordSize>;

// The main code of a search for the request's type byte.
std::uint16_t search_code(std::uint8_t kind);

// The search request with the local time zone and the local time of `now`.
search_request_bytes build_search_request(std::uint16_t code, std::time_t now);

// The provisioning request with sequence 0; a name or password of 1 to 36 bytes is
// copied, any other stays zero.
provision_request_bytes build_provision_request(const std::string& ssid, const std::string& password);
void set_request_sequence(std::uint8_t* request, std::uint32_t sequence);

// What the provisioning tool's JSON text asks for.
struct provision_settings {
    std::string ssid;
    std::string password;
    int interval_ms = kDefaultProvisionIntervalMs;
};
provision_settings read_provision_settings(std::string_view json);

// The body of a reply to a request with main code `code`: a datagram of at least 16
// bytes whose head carries that main code and sub code 0; the body is the bytes after
// the head, no more than the head announces. None for any other datagram.
struct lan_reply {
    const std::uint8_t* body = nullptr;
    std::size_t length = 0;
};
std::optional<lan_reply> read_lan_reply(const std::uint8_t* data, std::size_t size, std::uint16_t code);

// The search record of a reply: its body cut to 452 bytes, zero-padded when shorter.
search_record make_search_record(const lan_reply& reply);

// The record of an answer to the search request with `code` and `sequence`; none for
// every other datagram.
std::optional<search_record> read_search_answer(const std::uint8_t* data, std::size_t size, std::uint16_t code,
                                                std::uint32_t sequence);

// The device's identity text in a search record (452 bytes): from byte 240 to its NUL, or
// to the record's end when there is none.
std::string search_record_identity(const std::uint8_t* record);

// What a settings-change sender makes of one datagram: none unless it is the answer to its
// message (`main`, `sequence`) of the device whose key (a text at the body's start) is
// `key`; then 0 for result 0 in the head, -1 for any other result.
std::optional<int> read_modify_answer(const std::uint8_t* data, std::size_t size, std::uint16_t main,
                                      std::uint32_t sequence, std::string_view key);

// True for addresses a range search does not send to: last octet 0, 1 or 255 (host
// byte order).
bool lan_range_skips(std::uint32_t address);

} // namespace vqnet
