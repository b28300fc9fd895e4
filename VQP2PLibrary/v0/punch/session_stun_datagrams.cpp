/*
 * Builds the datagrams sent to the device and to the STUN servers. A builder fills a protobuf
 * message and serializes it, then makes the header, which states the body's size, and packer_msg
 * joins both behind the three-byte prefix. SYNs and STUN messages also get their destination here,
 * while ACKs and heartbeats leave without one set. The builders return 0 or an error code, and
 * after an error the buffer must not be sent, as it may be partly filled.
 */
#include "v0/punch/session_stun.h"

#include <algorithm>
#include <cstring>

#include "core/common/datagram_batch.h"
#include "v0/common/traced_post.h"
#include "v0/proto/client_device.pb.h"
#include "v0/proto/client_stun.pb.h"
#include "v0/proto_fields.h"
#include "v0/server/client_manager_iot.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "v0/session/protocol_bits.h"
#include "vq_p2p_agent.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p {

// ---- building datagrams ----

int session_stun::packer_msg(std::uint8_t type, const std::string& header, const std::string& body, buffer& buf,
                             bool heart_beat)
{
    // The prefix holds the header length in 16 bits; a longer header would have its length cut.
    if (header.size() > 0xFFFF) {
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(vq_p2p_proto_serialize_fail));
        return vq_p2p_proto_serialize_fail;
    }
    // Room for all three parts is reserved at once. A 40-byte header and a 20-byte body need 63
    // bytes, and the length bytes are then 28 00 in hex.
    int ret = buf.ensure_writeable_bytes(kPrefixSize + header.size() + body.size());
    if (ret == 0) {
        const unsigned char prefix[kPrefixSize] = {type, static_cast<unsigned char>(header.size() & 0xFF),
                                                   static_cast<unsigned char>(header.size() >> 8)};
        ret = buf.append(prefix, kPrefixSize);
        if (ret == 0)
            ret = buf.append(header.data(), header.size());
        if (ret == 0)
            ret = buf.append(body.data(), body.size());
    }
    if (ret != 0) {
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(ret));
        return ret;
    }
    buf.set_heart_beat(heart_beat);
    return 0;
}

// Fills the datagram with zeros up to mtu_, counting prefix and header too: at an MTU of 1400, 63
// bytes get 1337 zeros. A longer datagram is left whole, and the early return also keeps the
// unsigned subtraction from wrapping. The body size in the header tells the body from the padding.
int session_stun::pad_to_mtu(buffer& buf)
{
    if (buf.readable_bytes() >= mtu_)
        return 0;
    const int ret = buf.append_zeros(mtu_ - buf.readable_bytes());
    if (ret != 0)
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(ret));
    return ret;
}

namespace {

// A device message with its header (uuid, body size), or false when it cannot be encoded.
bool device_frame(const std::string& uuid, const client_device::Client2Device& message, std::string& header,
                  std::string& body)
{
    // The body has to be serialized before the header, which records its size.
    if (!message.SerializeToString(&body))
        return false;
    client_device::Header h;
    h.set_uuid(uuid);
    h.set_body_size(static_cast<std::uint32_t>(body.size()));
    return h.SerializeToString(&header);
}

// Unlike the device header, this one holds only the body length; the uuid travels in the body. The
// parameter is the protobuf base type, so that both kinds of STUN message can use it.
bool stun_frame(const google::protobuf::MessageLite& message, std::string& header, std::string& body)
{
    if (!message.SerializeToString(&body))
        return false;
    client_stun::Header h;
    h.set_body_len(static_cast<std::uint32_t>(body.size()));
    return h.SerializeToString(&header);
}

} // namespace

// The SYN names the address it is sent to, without the port, so it has to be built anew for each
// target address. Padding makes it try the path at full datagram size.
int session_stun::packer_syn(buffer& buf, const udp::endpoint& target)
{
    client_device::Client2Device message;
    message.mutable_syn()->set_ip(target.address().to_string());
    std::string header, body;
    if (!device_frame(uuid_, message, header, body)) {
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(vq_p2p_proto_serialize_fail));
        return vq_p2p_proto_serialize_fail;
    }
    int ret = packer_msg(kToDevice, header, body, buf, false);
    if (ret == 0)
        ret = pad_to_mtu(buf);
    if (ret == 0)
        buf.set_endpoint(target);
    return ret;
}

int session_stun::packer_ack(buffer& buf, bool padded)
{
    client_device::Client2Device message;
    // The ACK has no fields to fill. Calling the mutable accessor is what marks it as present;
    // without this line the message would serialize as empty.
    message.mutable_ack();
    std::string header, body;
    if (!device_frame(uuid_, message, header, body)) {
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(vq_p2p_proto_serialize_fail));
        return vq_p2p_proto_serialize_fail;
    }
    int ret = packer_msg(kToDevice, header, body, buf, false);
    if (ret == 0 && padded)
        ret = pad_to_mtu(buf);
    return ret;
}

// Asks a STUN server for candidates. The uuid and the punch data identify the request, and it goes
// out unpadded.
int session_stun::packer_stun(buffer& buf, const udp::endpoint& target)
{
    client_stun::Client2Stun message;
    message.mutable_candidate()->set_uuid(uuid_);
    message.mutable_candidate()->set_punch_data(punch_data_);
    std::string header, body;
    if (!stun_frame(message, header, body)) {
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(vq_p2p_proto_serialize_fail));
        return vq_p2p_proto_serialize_fail;
    }
    const int ret = packer_msg(kToStun, header, body, buf, false);
    if (ret == 0)
        buf.set_endpoint(target);
    return ret;
}

// Confirms a STUN server's message with the same uuid. It uses the Stun2Client message kind, but
// the frame type is still 9, as for everything sent to a STUN server.
int session_stun::packer_stun_ack(buffer& buf, const udp::endpoint& target)
{
    client_stun::Stun2Client message;
    message.mutable_ack()->set_uuid(uuid_);
    message.mutable_ack()->set_success(true);
    std::string header, body;
    if (!stun_frame(message, header, body)) {
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(vq_p2p_proto_serialize_fail));
        return vq_p2p_proto_serialize_fail;
    }
    const int ret = packer_msg(kToStun, header, body, buf, false);
    if (ret == 0)
        buf.set_endpoint(target);
    return ret;
}

int session_stun::packer_heart_beat(buffer& buf)
{
    // Before the handshake there is nothing to keep alive. Returning 0 with `buf` untouched means
    // there is no heartbeat to send, not that building one failed.
    if (!had_recv_syn_ack_)
        return 0;
    client_device::Client2Device message;
    message.mutable_heartbeat();
    std::string header, body;
    if (!device_frame(uuid_, message, header, body)) {
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(vq_p2p_proto_serialize_fail));
        return vq_p2p_proto_serialize_fail;
    }
    // The last argument marks the buffer as a heartbeat; the other builders here pass false.
    return packer_msg(kToDevice, header, body, buf, true);
}

} // namespace vq_p2p
