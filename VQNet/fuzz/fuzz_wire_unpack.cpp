// Feeds arbitrary bytes to everything that reads the device protocol from the wire: the
// message opener in each protection mode, the V1 frame opener, the pack and datagram
// checks, the announced mode and the SRP-6 reply readers with the client step they feed.
// The first byte picks the reader; the rest sits in a heap block of exactly its size,
// so any read past it shows.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "srp6/srp6_msg.h"
#include "srp6/vq_srp6_client.h"
#include "vq_common/vq_envelope.h"
#include "vq_common/vq_login_msg.h"
#include "vq_common/vq_media_pack.h"
#include "vq_common/vq_scramble.h"

namespace {

std::uint8_t g_key[1024];
std::uint8_t g_iv[1024];

const vqnet::envelope_keys& Keys()
{
    static const vqnet::envelope_keys keys = [] {
        for (int i = 0; i < 1024; ++i) {
            g_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
            g_iv[i] = static_cast<std::uint8_t>(i * 3 + 2);
        }
        return vqnet::envelope_keys{g_key, sizeof g_key, g_iv, sizeof g_iv};
    }();
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t selector = data[0];
    const std::size_t len = size - 1;
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[len]);
    std::memcpy(buf.get(), data + 1, len);
    switch (selector % 8) {
    case 0:
    case 1:
    case 2:
    case 3: {
        static const int modes[] = {0, 1, 2, 4};
        const std::size_t dest = (selector >> 3) & 1 ? len / 2 : vqnet::kMaxMessageSize;
        vqnet::open_message(modes[selector % 4], buf.get(), len, Keys(), dest);
        break;
    }
    case 4: {
        if (len < vqnet::kMsgHeadSize)
            break;
        vqnet::FrameBuf frame;
        const std::size_t body = len - vqnet::kMsgHeadSize;
        if (!frame.reserve(body))
            break;
        std::memcpy(frame.data.get(), buf.get() + vqnet::kMsgHeadSize, body);
        // The receiver reads exactly the head's size; keep what the head claims inside.
        std::uint8_t head[vqnet::kMsgHeadSize];
        std::memcpy(head, buf.get(), sizeof head);
        vqnet::MsgHeadWrap h = vqnet::MsgHeadWrap::read(head);
        if (h.size > body) {
            h.size = static_cast<std::uint32_t>(body);
            h.write(head);
        }
        vqnet::open_frame_msg_v1(head, frame, Keys());
        break;
    }
    case 5: {
        vqnet::v0_datagram_consistent(buf.get(), len);
        if (len >= vqnet::kPackHeadSize)
            vqnet::v0_pack_acceptable(vqnet::PackHead::read(buf.get()));
        std::uint32_t mode = 0;
        vqnet::read_announced_mode(buf.get(), len, &mode);
        if (len >= vqnet::kMsgHeadSize)
            vqnet::peek_scrambled_head(buf.get());
        break;
    }
    case 6: {
        std::string B, salt;
        if (!vqnet::parse_srp_start_reply(buf.get(), len, &B, &salt))
            break;
        // Only short texts go on to the (costly) client step.
        if (B.size() > 300 || salt.size() > 64)
            break;
        static vq_srp6_client client;
        static const bool started = [] {
            static const std::uint8_t a[32] = {1, 2, 3};
            return client.init_user_password_with_a("FUZZ", "pw", "1024", a, sizeof a);
        }();
        string_piece M1;
        if (started)
            client.get_M1(string_piece(B.data(), static_cast<std::uint32_t>(B.size())),
                          string_piece(salt.data(), static_cast<std::uint32_t>(salt.size())), M1);
        break;
    }
    default: {
        std::string M2;
        if (vqnet::parse_srp_proof_reply(buf.get(), len, &M2)) {
            vq_srp6_client client;
            client.authenticated(string_piece(M2.data(), static_cast<std::uint32_t>(M2.size())));
        }
        break;
    }
    }
    return 0;
}
