/*
 * Lays out the login request in a caller's buffer, builds the control message as a string and
 * reads the mode word out of a reply. build_login_msg checks the room for the whole message once,
 * then writes head, credentials, value and flags word, and has write_login_trailer add the trailer
 * straight after the 80-byte body. No state is kept between calls.
 */
#include "vq_common/vq_login_msg.h"

#include <cstring>

#include "vq_common/vq_bytes.h"
#include "vq_common/vq_msg_head.h"
#include "vq_common/vq_net_log.h"

namespace vqnet {

namespace {

// Indexed by OEM type minus one: type 3 reads entry 2, which is 619.
constexpr std::uint16_t kLoginMainByOem[16] = {617, 31, 619, 622, 31, 624, 627, 629,
                                               31,  31, 637, 638, 641, 642, 645, 647};
constexpr std::uint16_t kDefaultLoginMain = 31;
constexpr char kControlMagic[] = "VQP2PMSG";
constexpr std::size_t kControlHead = 12; // magic and length word
constexpr char kTrailerMarker[] = "TEDD";
constexpr std::uint32_t kTrailerVersion = 7;

// Copies at most 35 bytes of a credential into its 36-byte field; true when cut.
bool copy_field(std::uint8_t* field, const char* text, std::size_t len)
{
    // Clearing all 36 bytes first keeps old buffer content out of the message and, with at most 35
    // copied, leaves a closing NUL.
    std::memset(field, 0, kLoginFieldSize);
    if (!text)
        return false;
    const std::size_t n = len < kLoginFieldCopyMax ? len : kLoginFieldCopyMax;
    std::memcpy(field, text, n);
    return len > kLoginFieldCopyMax;
}

} // namespace

std::uint16_t login_main_for_oem(int oem_type)
{
    if (oem_type >= 1 && oem_type <= 16)
        return kLoginMainByOem[oem_type - 1];
    return kDefaultLoginMain;
}

std::size_t build_login_msg(std::uint8_t* out, std::size_t out_cap, std::uint32_t value, int oem_type,
                            std::uint8_t high_byte, const char* user, std::size_t user_len, const char* password,
                            std::size_t password_len, bool with_trailer)
{
    const std::size_t total = with_trailer ? kLoginMsgWithTrailerSize : kLoginMsgSize;
    if (!out || out_cap < total)
        return 0;
    MsgHeadWrap head;
    head.main = login_main_for_oem(oem_type);
    // The size counts only what follows the head: 80, or 352 with the trailer.
    head.size = static_cast<std::uint32_t>(total - kMsgHeadSize);
    head.write(out);
    std::uint8_t* body = out + kMsgHeadSize;
    // Both fields are filled before either result is tested, so a cut user name cannot skip the
    // password.
    const bool cut_user = copy_field(body, user, user_len);
    const bool cut_password = copy_field(body + kLoginFieldSize, password, password_len);
    if (cut_user || cut_password)
        vqnet_log_module(VQNET_LOG_WARN, VQNET_MOD_IMPORTANT,
                         "login request: a credential longer than %zu bytes was cut to fit its field",
                         kLoginFieldCopyMax);
    store_u32(body + 72, value);
    const std::uint32_t low_bits = oem_type == 2 ? 7u : 5u;
    // Widening before the shift keeps a high byte of 0x80 or more out of an int's sign bit; type 2
    // with high byte 1 gives 0x01000007.
    store_u32(body + 76, low_bits | (static_cast<std::uint32_t>(high_byte) << 24));
    if (with_trailer)
        write_login_trailer(body + kLoginBodySize);
    return total;
}

void write_login_trailer(std::uint8_t out[kLoginTrailerSize])
{
    std::memset(out, 0, kLoginTrailerSize);
    store_u32(out, kLoginTrailerSize);
    std::memcpy(out + 4, kTrailerMarker, 4);
    store_u32(out + 8, kTrailerVersion);
}

std::string build_p2p_control_msg(const std::string& text)
{
    std::string out(kControlMagic, 8);
    std::uint8_t len[4];
    // The NUL is counted but the 12 bytes in front are not: "hello" gives 6 in an 18-byte message.
    store_u32(len, static_cast<std::uint32_t>(text.size() + 1));
    out.append(reinterpret_cast<const char*>(len), 4);
    out.append(text);
    out.push_back('\0');
    return out;
}

bool p2p_control_fits_prefix(const std::string& text)
{
    return !text.empty() && text.size() + 1 + kControlHead <= kControlPrefixRoom;
}

bool read_announced_mode(const std::uint8_t* body, std::size_t body_len, std::uint32_t* mode)
{
    if (!body || body_len < 8 || !mode)
        return false;
    *mode = load_u32(body + 4);
    return true;
}

} // namespace vqnet
