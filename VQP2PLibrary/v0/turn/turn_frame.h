// The relay (TURN) link's framing and the rules its handshake applies: each frame is a tag
// byte (5 towards the relay, 6 from it), the message length L (16 bits, little endian) and
// L bytes of one client_turn message. After the handshake the link carries raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "v0/common/buffer.h"

namespace vq_p2p {

inline constexpr unsigned int kTurnTagToRelay = 5;
inline constexpr unsigned int kTurnTagFromRelay = 6;
inline constexpr std::size_t kTurnFrameHead = 3;
inline constexpr std::size_t kTurnMessageLimit = 65535;

// Appends one frame to `out`: 0, -14 when the message does not serialize or is longer than
// a frame can say (never framed with a cut length), or the buffer's error.
int pack_turn_frame(unsigned int tag, const google::protobuf::MessageLite& message, buffer& out);

// The handshake reader's view of the unread bytes at the front of a link.
struct turn_frame_scan {
    enum kind {
        need_more,  // fewer than a whole frame
        frame,      // one whole frame of `size` bytes (head included)
        bad_head,   // L = 0, or a tag other than 6: the link ends with -12
    };
    kind result = need_more;
    std::size_t size = 0;
};
turn_frame_scan scan_turn_frame(const unsigned char* data, std::size_t n);

// The protocol a mapping uses on the device: for "auto" the first of "https", "http",
// "media" that the device offers, else `app` itself when offered; exact, case-sensitive
// comparisons. "empty" when nothing fits. `offered` holds no empty entries.
std::string choose_turn_protocol(const std::vector<std::string>& offered, const std::string& app);

} // namespace vq_p2p
