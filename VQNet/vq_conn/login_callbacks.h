// The application's callbacks kept in the login record, the login messages the connection
// layer sends through them, and the record that goes with a path-mode message.
#pragma once

#include <cstdint>

namespace vqnet {

using raw_data_callback = void (*)(unsigned short code, const char* data, unsigned length, void* user);
using message_callback_fn = void (*)(unsigned code, void* user);
using login_text_callback_fn = void (*)(unsigned code, const char* device_info, const char* reply, void* user);
using message_callback_ex_fn = void (*)(unsigned code, void* data, void* user);

namespace login_msg {
constexpr unsigned lost = 2;
constexpr unsigned failed = 3;
constexpr unsigned media_login = 101;
constexpr unsigned auth_refused = 104;
constexpr unsigned http_failed = 105;
constexpr unsigned path_p2p = 121;
constexpr unsigned path_relay = 122;
constexpr unsigned path_lan = 127;
constexpr unsigned http_login = 151;
constexpr unsigned https_login = 152;
constexpr unsigned login_blocked = 153;
constexpr unsigned not_activated = 154;
constexpr unsigned illegal_param = 155;
constexpr unsigned direct_address = 156;
constexpr unsigned path_unknown = 157;
constexpr unsigned api_version = 158;
constexpr unsigned have_login = 159;
constexpr unsigned media_refused = 160;
constexpr unsigned not_found = 161;
constexpr unsigned black_ip = 162;
constexpr unsigned device_reboot = 163;
constexpr unsigned double_check = 164;
constexpr unsigned short event_check = 65502;
constexpr unsigned short switch_event_check = 65503;
constexpr unsigned short login_range = 65504;
} // namespace login_msg

// Goes with messages 121, 122 and 127; the text pointers live only during the call.
struct VQNetP2PModeInfo {
    std::uint32_t size;
    std::uint32_t port;
    std::uint16_t vid;
    std::uint16_t pid;
    std::uint16_t gid;
    std::uint16_t zero;
    const char* region_list;
    const char* current_region;
    std::uint8_t reserved[112];
};
static_assert(sizeof(VQNetP2PModeInfo) == 144, "the path-mode record is 144 bytes");

} // namespace vqnet
