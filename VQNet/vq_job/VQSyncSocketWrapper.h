// The blocking message socket of the device jobs: one connection speaking the binary
// protocol in request/response order on the job's thread, with its protection mode,
// envelope counter, SRP-6 client and the device connection whose credentials it borrows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "srp6/vq_srp6_client.h"
#include "vq_common/SyncSocket.h"
#include "vq_common/vq_envelope.h"
#include "vq_common/vq_media_pack.h"
#include "vq_common/vq_msg_head.h"

namespace vqnet {
class DevConnection;
}
struct VQFrameHead; // 40-byte frame header, payload right after it

// One received message. The body lies inline after the extension when extension and
// body fit the 102400-byte area, else at the start of the large-body block.
struct MsgBuf {
    static constexpr std::size_t kDataSize = vqnet::kMsgBufInlineBody;

    MsgBuf() = default;
    MsgBuf(const MsgBuf&) = delete;
    MsgBuf& operator=(const MsgBuf&) = delete;

    vqnet::MsgHeadWrap head;
    // The head's 16 wire bytes, then the data area (extension, inline body).
    std::uint8_t raw[vqnet::kMsgHeadSize + kDataSize] = {};
    std::unique_ptr<std::uint8_t[]> large;
    std::uint32_t large_size = 0;

    std::uint8_t* data() { return raw + vqnet::kMsgHeadSize; }
    const std::uint8_t* body() const { return large ? large.get() : raw + vqnet::kMsgHeadSize + head.extension_length(); }
    void release_large()
    {
        large.reset();
        large_size = 0;
    }
};

class VQSyncSocketWrapper : public SyncSocket {
public:
    VQSyncSocketWrapper(vqnet::DevConnection* connection, const char* name);
    ~VQSyncSocketWrapper() override;

    // Frames, protects and sends one message. `payload` holds the extension (as long as
    // the head's flags say) followed by the body (head.size bytes). With `chunk` and
    // `pause_ms` both non-zero the bytes go out `chunk` at a time with a pause between.
    bool SendMsg(const vqnet::MsgHeadWrap& head, const void* payload, bool trailer, int chunk, int pause_ms,
                 bool prefix, const char* prefix_text);
    // Receives one message and removes its protection.
    bool RecvMsg(MsgBuf& buf, bool* device_flag);
    // One request and its reply, with the SRP-6 login where the device asks for it.
    bool SendAndRecvMsg(const vqnet::MsgHeadWrap& head, const void* payload, MsgBuf& reply, bool login, bool prefix,
                        const char* prefix_text, bool* device_flag);

    // A frame (header and FrameSize payload bytes, contiguous) as V0 packs, one send each.
    bool SendFrame(const VQFrameHead& frame);
    // One V0 pack (stream or datagram), checked.
    bool RecvPack(vqnet::PackBuf& pack);
    // A frame as one V1 frame message, sealed with the session key when `encrypt`.
    bool SendFrameV1(const VQFrameHead& frame, bool encrypt);
    // One V1 frame message over a stream; the frame then lies at buf.frame_offset.
    // `cipher_length` is 0 for a clear frame; `head_out`, when set, gets the inner main
    // code in its u16 at offset 4.
    bool RecvFrameV1(vqnet::FrameBuf& buf, void* head_out, unsigned& cipher_length);
    // Two pieces back to back in one stream send, without framing or protection.
    bool SendRaw(const void* head, unsigned head_length, const void* body, unsigned body_length);

    int mode() const { return m_mode; }
    std::uint32_t message_counter() const { return m_counter; }

protected:
    // For a subclass that knows the session's mode without a login (tools, fuzzing).
    void SetMode(int mode) { m_mode = mode; }

private:
    bool SendBytes(const std::uint8_t* data, std::size_t length, int chunk, int pause_ms);
    bool RecvStream(MsgBuf& buf);
    bool RecvDatagram(MsgBuf& buf);
    bool OpenEnvelope(MsgBuf& buf, bool* device_flag);
    vqnet::envelope_keys Keys(std::uint8_t* key_copy, std::uint8_t* iv_copy) const;
    // The exchange after the probe (or instead of it); `announced` is the mode it ends in.
    bool SrpExchange(const vqnet::MsgHeadWrap& head, const void* payload, MsgBuf& reply, int announced,
                     bool* device_flag);

    std::uint32_t m_counter = 0;
    vqnet::DevConnection* m_connection = nullptr;
    int m_mode = vqnet::VQ_PROTECT_SCRAMBLE;
    vq_srp6_client m_srp;
};
