/*
 * Encodes protobuf messages into length-prefixed frames and cuts a received byte stream back into
 * such frames. Writing measures both messages, reserves the room, encodes in place and moves the
 * write index last, so a failed frame never becomes readable. Reading alternates between awaiting
 * a header and awaiting the body that header announced. That state lives in the caller's pending
 * header, which has to be passed unchanged to the next call for the same stream.
 */
#include "v0/iot_frame.h"

#include <climits>
#include <cstdio>
#include <ctime>

#include "v0/common/buffer.h"
#include "v0/common/net_log.h"
#include "vq_p2p_agent.h"
#include "vq_p2p_error_code.h"

#include "v0/proto/iot.pb.h"
#include "v0/proto_fields.h"

namespace vq_p2p {

namespace {

constexpr int kFrameHeadSizeIncorrect = vq_p2p_frame_head_size_incorrect;
constexpr int kHeadSizeTooBig = vq_p2p_head_size_too_big;
constexpr int kProtoSerializeFail = vq_p2p_proto_serialize_fail;
constexpr int kProtoParseFail = vq_p2p_proto_parse_fail;

std::string clock_text()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own tm, so threads logging at the same time do not share a
    // result.
    localtime_r(&now, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// The casts through unsigned char matter where char is signed: a byte such as 0xC8 would otherwise
// be sign-extended and spoil the length. Bytes 0x2C 0x01 give 0x2C + 0x01 * 256 = 300.
std::size_t read_header_len(const char* prefix)
{
    return static_cast<std::size_t>(static_cast<unsigned char>(prefix[1])) |
           (static_cast<std::size_t>(static_cast<unsigned char>(prefix[2])) << 8);
}

// Fills `out` from the header bytes; false when they do not parse (a `to` that is not
// UTF-8 makes the runtime refuse the whole header).
bool parse_header(const char* bytes, std::size_t size, vq_iot_header& out)
{
    iot::header header;
    if (!header.ParseFromArray(bytes, static_cast<int>(size)))
        return false;
    out.index = header.index_size() > 0 ? u32_from_le_element(header.index(0)) : 0;
    out.to = header.to();
    out.type = header.type();
    out.body_len = header.body_len();
    return true;
}

}  // namespace

// The sizes must come from iot_frame_sizes for the same, unchanged messages. A header of 300 bytes
// is announced as 0x2C 0x01, and the body follows directly after the header.
int iot_frame_encode(std::uint8_t frame_type, const google::protobuf::MessageLite& header,
                     std::size_t header_size, const google::protobuf::MessageLite* body,
                     std::size_t body_size, char* out)
{
    out[0] = static_cast<char>(frame_type);
    out[1] = static_cast<char>(header_size & 0xFF);
    out[2] = static_cast<char>((header_size >> 8) & 0xFF);
    char* at = out + iot_frame_prefix_size;
    // Each encode is given exactly the size taken before it: a message whose size changed
    // in between, or that cannot be encoded, fails instead of writing past its room.
    if (!header.SerializeToArray(at, static_cast<int>(header_size)))
        return kProtoSerializeFail;
    if (body != nullptr && !body->SerializeToArray(at + header_size, static_cast<int>(body_size)))
        return kProtoSerializeFail;
    return 0;
}

int iot_frame_sizes(const google::protobuf::MessageLite& header,
                    const google::protobuf::MessageLite* body, std::size_t& header_size,
                    std::size_t& body_size)
{
    header_size = header.ByteSizeLong();
    // The body is held to INT_MAX below because SerializeToArray takes its size as an int.
    body_size = body != nullptr ? body->ByteSizeLong() : 0;
    // A header longer than the u16 length field would be announced with a wrong length
    // and corrupt the stream for the peer.
    if (header_size > iot_frame_max_header_len || body_size > static_cast<std::size_t>(INT_MAX))
        return kProtoSerializeFail;
    return 0;
}

// A nonzero pending.body_len is the whole state between calls. Take a 10-byte header announcing 20
// body bytes, with 18 bytes received: the header is taken, consumed is 13 and the 5 body bytes
// stay. The next call must therefore start at the first body byte, and it dispatches once all 20
// are there.
int iot_read_frames(const char* data, std::size_t size, std::size_t& consumed,
                    vq_iot_header& pending, const iot_frame_dispatch& dispatch)
{
    consumed = 0;
    for (;;) {
        const char* at = data + consumed;
        const std::size_t left = size - consumed;
        if (pending.body_len > 0) {
            // The header came earlier; its body is dispatched only once it is all here.
            if (left < pending.body_len)
                return 0;
            // The body pointer leads into the caller's data and is not copied here. If dispatch
            // fails, this body is not counted in consumed, though the frames before it are.
            const int rc = dispatch(pending, at, pending.body_len);
            if (rc != 0) {
                pending.clear();
                return rc;
            }
            consumed += pending.body_len;
            pending.clear();
            continue;
        }
        if (left < iot_frame_prefix_size)
            return 0;
        const std::size_t header_len = read_header_len(at);
        if (header_len == 0) {
            pending.clear();
            return kFrameHeadSizeIncorrect;
        }
        // The check above guarantees at least 3 bytes, so this subtraction cannot wrap. Nothing is
        // consumed while the header is incomplete; it is read again from its prefix when more
        // bytes arrive.
        if (left - iot_frame_prefix_size < header_len)
            return 0;
        pending.clear();
        if (!parse_header(at + iot_frame_prefix_size, header_len, pending)) {
            pending.clear();
            return kProtoParseFail;
        }
        // Checked before the header is consumed, so the reader never starts waiting for a body of
        // refused size. Exactly 0xFFFFFF still passes.
        if (pending.body_len > iot_frame_max_body_len) {
            pending.clear();
            return kHeadSizeTooBig;
        }
        // A frame without a body is complete here. Otherwise the header stays pending and the next
        // turn of the loop waits for the body.
        if (pending.body_len == 0) {
            const int rc = dispatch(pending, nullptr, 0);
            if (rc != 0) {
                pending.clear();
                return rc;
            }
        }
        // Only the prefix and the header are counted; a body is added when it is dispatched.
        consumed += iot_frame_prefix_size + header_len;
    }
}

int iot_pack_msg(std::uint8_t frame_type, const google::protobuf::MessageLite& header,
                 const google::protobuf::MessageLite* body, buffer& buf, bool heartbeat,
                 const frame_log_owner& owner)
{
    std::size_t header_size = 0;
    std::size_t body_size = 0;
    int rc = iot_frame_sizes(header, body, header_size, body_size);
    // Computed even when the sizes were refused, but used only while rc is 0.
    const std::uint64_t frame_size = iot_frame_prefix_size + std::uint64_t{header_size} + body_size;
    if (rc == 0)
        rc = buf.ensure_writeable_bytes(frame_size);
    if (rc == 0)
        rc = iot_frame_encode(frame_type, header, header_size, body, body_size,
                              reinterpret_cast<char*>(buf.write_begin()));
    if (rc != 0) {
        net_log::instance().log(kV0Module, spdlog::level::err,
                                "[this:{} id:{} type:{} {}] <packer_msg> err, {}", owner.self,
                                owner.id, owner.type, clock_text(),
                                vq_p2p_agent_error_code_message(rc));
        return rc;
    }
    // The write index moves only after both messages are encoded, so bytes of a half-written frame
    // stay outside the readable part.
    buf.update_write_index(frame_size);
    buf.set_heart_beat(heartbeat);
    return 0;
}

int iot_unpack(buffer& buf, vq_iot_header& pending, const iot_frame_dispatch& dispatch,
               const frame_log_owner& owner)
{
    std::size_t consumed = 0;
    // The reader works on a raw pointer into buf for the whole call, so the dispatcher must not
    // change buf.
    const int rc = iot_read_frames(reinterpret_cast<const char*>(buf.read_begin()),
                                   static_cast<std::size_t>(buf.readable_bytes()), consumed,
                                   pending, dispatch);
    // Done before rc is looked at: frames dispatched ahead of a failing one are taken off the
    // buffer and are not dispatched twice.
    buf.update_read_index(consumed);
    if (rc != 0)
        net_log::instance().log(kV0Module, spdlog::level::err,
                                "[this:{} id:{} type:{} {}] <unpacker> err:{}", owner.self,
                                owner.id, owner.type, clock_text(),
                                vq_p2p_agent_error_code_message(rc));
    return rc;
}

}  // namespace vq_p2p
