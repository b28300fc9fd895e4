#include "v0/iot_frame.h"

#include <climits>

#include "v0/proto/iot.pb.h"
#include "v0/proto_fields.h"

namespace vq_p2p {

namespace {

constexpr int kAllocError = -5;
constexpr int kFrameHeadSizeIncorrect = -12;
constexpr int kHeadSizeTooBig = -13;
constexpr int kProtoSerializeFail = -14;
constexpr int kProtoParseFail = -15;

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
    body_size = body != nullptr ? body->ByteSizeLong() : 0;
    // A header longer than the u16 length field would be announced with a wrong length
    // and corrupt the stream for the peer.
    if (header_size > iot_frame_max_header_len || body_size > static_cast<std::size_t>(INT_MAX))
        return kProtoSerializeFail;
    return 0;
}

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
        if (left - iot_frame_prefix_size < header_len)
            return 0;
        pending.clear();
        if (!parse_header(at + iot_frame_prefix_size, header_len, pending)) {
            pending.clear();
            return kProtoParseFail;
        }
        if (pending.body_len > iot_frame_max_body_len) {
            pending.clear();
            return kHeadSizeTooBig;
        }
        if (pending.body_len == 0) {
            const int rc = dispatch(pending, nullptr, 0);
            if (rc != 0) {
                pending.clear();
                return rc;
            }
        }
        consumed += iot_frame_prefix_size + header_len;
    }
}

}  // namespace vq_p2p
