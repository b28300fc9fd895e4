/*
 * Builds the login request that recognises a media port and judges the reply by its message head
 * alone.
 */
#include "vq_resolve/media_probe.h"

#include <cstdint>

#include "vq_common/vq_login_msg.h"
#include "vq_common/vq_msg_head.h"
#include "vq_common/vq_scramble.h"

namespace vqnet {

std::string build_media_probe(unsigned oem_type)
{
    std::uint8_t message[kLoginMsgWithTrailerSize] = {};
    const std::size_t length = build_login_msg(message, sizeof(message), 0, static_cast<int>(oem_type), 0, nullptr, 0,
                                               nullptr, 0, true);
    if (length != kLoginMsgWithTrailerSize)
        return std::string();
    // The protection bits are replaced first, so the head announces the scrambling that follows;
    // the other flag bits stay.
    message[0] = static_cast<std::uint8_t>((message[0] & ~kFlagsProtectionMask) | kFlagsScrambled);
    if (!scramble_message(message, length))
        return std::string();
    return std::string(reinterpret_cast<const char*>(message), length);
}

bool is_media_probe_reply(std::string_view answer, unsigned oem_type)
{
    // With fewer bytes than a head, the read below would run past the end of the answer.
    if (answer.size() < kMsgHeadSize)
        return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer.data());
    MsgHeadWrap head = MsgHeadWrap::read(bytes);
    if (head.scrambled())
        head = peek_scrambled_head(bytes);
    return head.main == login_main_for_oem(static_cast<int>(oem_type)) && message_length_allowed(head);
}

} // namespace vqnet
