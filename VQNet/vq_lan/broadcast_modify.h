// The change of a device's network settings by broadcast: the caller's 744-byte record
// (and, unless both of its texts are long, a 116-byte short form of it) goes to UDP port
// 9333 from every local IPv4 address at once, one sender thread per address and form;
// the device that recognises its key in it answers. The records carry device
// credentials: they are never logged and every copy is cleared once sent.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VQNetLan.h"

namespace vqnet {

constexpr std::size_t kModifyLongSize = 744;
constexpr std::size_t kModifyShortSize = 116;
constexpr std::size_t kModifyOldSize = 120;
constexpr std::uint16_t kModifyLongCode = 13;
constexpr std::uint16_t kModifyShortCode = 12;

using modify_long_form = std::array<std::uint8_t, kModifyLongSize>;
using modify_short_form = std::array<std::uint8_t, kModifyShortSize>;

// The short form built from the long one.
modify_short_form modify_short_from_long(const std::uint8_t* record);
// The older request widened into a zeroed long form (byte 227 stays 0: always broadcast).
modify_long_form modify_long_from_old(const std::uint8_t* old_request);
// True unless the text at 16 is longer than 9 and the text at 80 longer than 13.
bool modify_sends_short_form(const std::uint8_t* record);

// What the tests change; the defaults are what the devices listen for.
struct modify_settings {
    std::uint16_t port = VQNET_LAN_PORT;
    std::string broadcast_address = "255.255.255.255";
    // The local addresses (network byte order); none: the host's interfaces.
    std::optional<std::vector<std::uint32_t>> local_addresses;
    std::chrono::milliseconds send_timeout{5000};
    // The wait for each answer, and the most a sender waits after its send in all.
    std::chrono::milliseconds receive_timeout{VQNET_SET_DEV_INFO_WAIT_MS};
    std::chrono::milliseconds give_up{VQNET_SET_DEV_INFO_WAIT_MS};
};

// Sends `record` (744 bytes) and waits for the senders: VQNET_SET_DEV_INFO_ACCEPTED when
// any got a matching answer with result 0, else VQNET_SET_DEV_INFO_NOT_ACCEPTED.
int broadcast_modify(const std::uint8_t* record, const modify_settings& settings);

} // namespace vqnet
