// The 16-byte message head of the device protocol, its limits and the main codes that
// the transport itself interprets. Every unit on the wire is head, extension, body.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vqnet {

constexpr std::size_t kMsgHeadSize = 16;
// No receiver takes a message (head, extension and body) longer than this.
constexpr std::uint64_t kMaxMessageSize = 0x1000000;
// Bodies up to this size stay inline in the blocking receiver's buffer.
constexpr std::size_t kMsgBufInlineBody = 102400;

// Flags byte: bits 0-1 the wire protection of this message, bits 2-7 the extension length.
constexpr std::uint8_t kFlagsProtectionMask = 0x03;
constexpr std::uint8_t kFlagsScrambled = 0x02;
constexpr std::uint8_t kFlagsExtensionMask = 0xFC;

// Main codes the transport interprets.
constexpr std::uint16_t kMainHeartBeat = 32;
constexpr std::uint16_t kMainTerminalInfo = 439;
constexpr std::uint16_t kMainAlarmReport = 890;
constexpr std::uint16_t kMainAlarmReport2 = 891;
constexpr std::uint16_t kMainSrp = 10000;
constexpr std::uint16_t kSubSrpStart = 10001;
constexpr std::uint16_t kSubSrpProof = 10002;
constexpr std::uint16_t kMainEnvelope = 10003;

// Reply acks of the login.
constexpr std::uint16_t kAckSrpRequired = 10000;
constexpr std::uint16_t kAckSrpProofFailed = 10002;

// Protection mode of a connection.
enum EnctiptDecriptDigestReqType : int {
    VQ_PROTECT_PLAIN = 0,
    VQ_PROTECT_SCRAMBLE = 1,
    VQ_PROTECT_AES128_OFB = 2,
    VQ_PROTECT_INVALID = 3,
    VQ_PROTECT_AES256_GCM = 4,
};

// True for the modes a device may announce (0, 1, 2, 4).
inline bool is_known_protection_mode(std::uint32_t mode)
{
    return mode == 0 || mode == 1 || mode == 2 || mode == 4;
}

struct MsgHeadWrap {
    std::uint8_t flags = 0;
    std::uint8_t reserved = 0;
    std::uint16_t ack = 0;
    std::uint16_t main = 0;
    std::uint16_t sub = 0;
    std::uint32_t size = 0; // body bytes, the extension not counted
    std::uint32_t seq = 0;

    std::size_t extension_length() const { return flags & kFlagsExtensionMask; }
    // Head, extension and body, in 64-bit arithmetic.
    std::uint64_t total_length() const { return kMsgHeadSize + extension_length() + std::uint64_t{size}; }
    bool scrambled() const { return (flags & kFlagsProtectionMask) == kFlagsScrambled; }
    // The mode a message's own head asks for: 1 when bits 0-1 are set, else 0.
    int head_protection_mode() const { return (flags & kFlagsProtectionMask) ? VQ_PROTECT_SCRAMBLE : VQ_PROTECT_PLAIN; }

    static MsgHeadWrap read(const std::uint8_t* p);
    void write(std::uint8_t* p) const;
};

// True when the whole message fits the protocol's limit.
inline bool message_length_allowed(const MsgHeadWrap& head)
{
    return head.total_length() <= kMaxMessageSize;
}

// Login-class main codes: the blocking socket's, and the media connection's two more.
bool is_login_main(std::uint16_t main);
bool is_media_login_main(std::uint16_t main);

} // namespace vqnet
