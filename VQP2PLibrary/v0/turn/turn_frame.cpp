/*
 * Builds and recognizes the length-prefixed frames of the relay handshake, and picks the protocol
 * name a mapping uses. Packing writes head and body straight into the buffer's free space and
 * moves the write index last; scanning only inspects bytes and reports a size, so consuming them
 * is left to the caller. Nothing is kept between calls.
 */
#include "v0/turn/turn_frame.h"

#include "vq_p2p_error_code.h"

namespace vq_p2p {

int pack_turn_frame(unsigned int tag, const google::protobuf::MessageLite& message, buffer& out)
{
    const std::size_t size = message.ByteSizeLong();
    if (size > kTurnMessageLimit)
        return vq_p2p_proto_serialize_fail;
    // Room is secured before write_begin() is taken, because head and body go through that raw
    // pointer.
    int ret = out.ensure_writeable_bytes(size + kTurnFrameHead);
    if (ret != vq_p2p_success)
        return ret;
    unsigned char* head = out.write_begin();
    head[0] = static_cast<unsigned char>(tag);
    head[1] = static_cast<unsigned char>(size & 0xFF);
    head[2] = static_cast<unsigned char>((size >> 8) & 0xFF);
    // A failure here returns before the write index moves, so the partial frame is not counted as
    // written.
    if (!message.SerializeToArray(head + kTurnFrameHead, static_cast<int>(size)))
        return vq_p2p_proto_serialize_fail;
    out.update_write_index(size + kTurnFrameHead);
    out.set_heart_beat(false);
    return vq_p2p_success;
}

turn_frame_scan scan_turn_frame(const unsigned char* data, std::size_t n)
{
    turn_frame_scan scan;
    if (n < kTurnFrameHead)
        return scan;
    // Bytes 6, 0x2C, 0x01 give a length of 300 and a frame of 303 bytes. The head is judged before
    // the body has arrived, so a bad tag is reported from three bytes on.
    const std::size_t length = data[1] | (static_cast<std::size_t>(data[2]) << 8);
    if (length == 0 || data[0] != kTurnTagFromRelay) {
        scan.result = turn_frame_scan::bad_head;
        return scan;
    }
    if (n < length + kTurnFrameHead)
        return scan;
    scan.result = turn_frame_scan::frame;
    scan.size = length + kTurnFrameHead;
    return scan;
}

std::string choose_turn_protocol(const std::vector<std::string>& offered, const std::string& app)
{
    auto has = [&](const char* name) {
        for (const std::string& p : offered)
            if (p == name)
                return true;
        return false;
    };
    if (offered.empty())
        return "empty";
    if (app == "auto") {
        for (const char* preferred : {"https", "http", "media"})
            if (has(preferred))
                return preferred;
        return "empty";
    }
    // Only "auto" falls through a preference list; a named protocol that is not offered gives
    // "empty", not a substitute.
    return has(app.c_str()) ? app : "empty";
}

} // namespace vq_p2p
