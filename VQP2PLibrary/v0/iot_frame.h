#pragma once
// Frames of the first-generation IoT server link:
//   [u8 frame type][u16 little-endian header length][header message][body message]
// with the body's length carried in the header. The writer appends frames to a send
// buffer; the stream reader takes whole frames off the receive buffer and hands each to
// the session's dispatcher, keeping the header of a frame whose body is still on its way.
// The UDP punching frames share the layout and the writer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace google::protobuf {
class MessageLite;
}

namespace vq_p2p {

class buffer;

// Frame type of every frame of the IoT server link, both directions.
constexpr std::uint8_t iot_link_frame_type = 1;
// Frame type byte and the u16 header length.
constexpr std::size_t iot_frame_prefix_size = 3;
// Largest body a received header may announce.
constexpr std::uint32_t iot_frame_max_body_len = 0xFFFFFF;
// Largest header the u16 length can announce.
constexpr std::size_t iot_frame_max_header_len = 0xFFFF;

// The parsed iot.header: the requester index from the first four bytes of the first
// `index` element (0 without one), the destination, the message type and the body length.
struct vq_iot_header {
    std::uint32_t index = 0;
    std::string to;
    std::uint32_t type = 0;
    std::uint32_t body_len = 0;

    void clear()
    {
        index = 0;
        to.clear();
        type = 0;
        body_len = 0;
    }
};

// Writing a frame, in two steps: the encoded sizes of header and body (0 without a body;
// -14 for a header over 65535 bytes, whose length would not fit the frame), then the
// frame into `out`, which has room for 3 + header_size + body_size bytes (-14 when a
// message does not encode into the size taken for it; the caller fills the header's body
// length first, and it is not checked).
int iot_frame_sizes(const google::protobuf::MessageLite& header,
                    const google::protobuf::MessageLite* body, std::size_t& header_size,
                    std::size_t& body_size);
int iot_frame_encode(std::uint8_t frame_type, const google::protobuf::MessageLite& header,
                     std::size_t header_size, const google::protobuf::MessageLite* body,
                     std::size_t body_size, char* out);

// Receives one complete frame: its header, and its body (header.body_len bytes), or null
// for a header-only frame. 0 goes on; anything else ends reading with that code.
using iot_frame_dispatch =
    std::function<int(const vq_iot_header& header, const char* body, std::size_t body_len)>;

// The stream reader over the bytes [data, data + size): dispatches every complete frame in
// order, sets `consumed` to the bytes taken (frames dispatched and headers now pending)
// and returns 0 when the rest is an incomplete frame; -12 for a header length of 0, -15
// for a header that does not parse (its `to` not UTF-8 included), -13 for a body length
// above 0xFFFFFF, or the code of a failed dispatch. `pending` is the session's pending
// header; it is cleared after a failure. Never reads outside the given bytes.
int iot_read_frames(const char* data, std::size_t size, std::size_t& consumed,
                    vq_iot_header& pending, const iot_frame_dispatch& dispatch);

// The object the failure lines of the writer and the reader name, as every object line
// does: "[this:{} id:{} type:{} {}] " with its address, id text, type tag and the time.
struct frame_log_owner {
    const void* self = nullptr;
    const char* id = "";
    const char* type = "";
};

// Appends one frame (header and body, or header only when body is null) to buf and sets
// buf's heartbeat mark to `heartbeat`; the caller fills the header's body length first.
// 0, -5 when the buffer cannot grow, -14 when a message does not encode (a header over
// 65535 bytes included). A failure leaves buf as it was and is logged at error level as
// "<packer_msg> err, " and the code's text.
int iot_pack_msg(std::uint8_t frame_type, const google::protobuf::MessageLite& header,
                 const google::protobuf::MessageLite* body, buffer& buf, bool heartbeat,
                 const frame_log_owner& owner = {});

// The stream reader over the readable bytes of the receive buffer, consuming what it
// took; a failure is logged at error level as "<unpacker> err:" and the code's text.
int iot_unpack(buffer& buf, vq_iot_header& pending, const iot_frame_dispatch& dispatch,
               const frame_log_owner& owner = {});

}  // namespace vq_p2p
