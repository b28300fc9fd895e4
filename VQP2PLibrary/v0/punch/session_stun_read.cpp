/*
 * Takes datagrams from the read buffer, singly in unpacker or as a batch in unpacker_buffers, and
 * drives the punch handshake with them. check_prefix must pass first; dispatch_msg then parses by
 * the type byte and hands device messages to handle_device and STUN answers to handle_stun. Both
 * may learn an endpoint through add_new_syn and answer it with a SYN. handle_syn_ack completes the
 * handshake by setting remote_endpoint_ and had_recv_syn_ack_, which from then on decide whether
 * data segments are accepted. Only the two protocol mismatch codes reach the caller; other
 * failures are counted and dropped.
 */
#include "v0/punch/session_stun.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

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

namespace {

// The last element of the repeated field counts, so three elements yield the third. An empty field
// yields 0.
std::uint32_t last_index(const google::protobuf::RepeatedPtrField<std::string>& index)
{
    return index.empty() ? 0 : u32_from_le_element(index[index.size() - 1]);
}

const char* device_case_text(int c)
{
    switch (c) {
    case client_device::Device2Client::kNull: return "kNull";
    case client_device::Device2Client::kSynAck: return "kSynAck";
    case client_device::Device2Client::kHeartbeat: return "kHeartbeat";
    default: return "BODY_NOT_SET";
    }
}

template <class Message>
bool parse_bytes(Message& message, const std::string& bytes)
{
    return message.ParseFromString(bytes);
}

} // namespace

// ---- reading ----

int session_stun::check_prefix(const unsigned char* data, std::size_t length, std::uint16_t& header_len) const
{
    // Tested first, because the reads of data[1] and data[2] and the subtraction below rely on it:
    // a shorter length would wrap around as unsigned.
    if (length < kPrefixSize)
        return vq_p2p_udp_recv_error;
    // The header length is little-endian: bytes 0x2C 0x01 give 0x2C + 256 = 300. It must fit in
    // what follows the prefix, so the body may be empty but never negative in length.
    header_len = static_cast<std::uint16_t>(data[1] | (data[2] << 8));
    if (header_len > length - kPrefixSize)
        return vq_p2p_extend_size_error;
    return 0;
}

// Counts and logs a datagram that is given up. The code serves only the log text, and the session
// goes on.
void session_stun::drop(const char* what, int code)
{
    ++dropped_;
    log(spdlog::level::warn, "<unpacker> {} dropped: {}", what, vq_p2p_agent_error_code_message(code));
}

int session_stun::unpacker(buffer& buf, udp::endpoint& sender)
{
    const std::size_t n = static_cast<std::size_t>(buf.readable_bytes());
    // The bytes are copied and the buffer is marked as read before dispatching, so a datagram is
    // consumed even when it turns out to be malformed.
    std::vector<unsigned char> copy(buf.read_begin(), buf.read_begin() + n);
    buf.update_read_index(n);
    std::uint16_t header_len = 0;
    int ret = check_prefix(copy.data(), copy.size(), header_len);
    if (ret != 0) {
        drop("datagram", ret);
        return 0;
    }
    ret = dispatch_msg(copy.data(), copy.size(), header_len, sender);
    // handle_syn_ack returns these two when the device shares no protocol with this side. Punching
    // on would not help, so the LAN and STUN endpoints are forgotten and the caller gets the code.
    // A bad datagram, in contrast, returns 0 and leaves the session running.
    if (ret == vq_p2p_protocol_empty || ret == vq_p2p_protocol_not_find) {
        lan_map_.clear();
        stun_map_.clear();
        log(spdlog::level::err, "<unpacker> err:{}", vq_p2p_agent_error_code_message(ret));
        return ret;
    }
    if (ret != 0)
        drop("datagram", ret);
    return 0;
}

int session_stun::unpacker_buffers(buffer& buf)
{
    // Copy the batch out: dispatching may send, which must not disturb the records read.
    const std::size_t total = static_cast<std::size_t>(buf.readable_bytes());
    std::vector<unsigned char> bytes(buf.read_begin(), buf.read_begin() + total);
    buf.update_read_index(total);
    vq_ptcp_v0::segment_list segments;
    std::size_t segment_bytes = 0;
    std::size_t pos = 0;
    int result = 0;
    while (pos < bytes.size()) {
        batch_record record;
        std::size_t used = 0;
        // A record that can't be read ends the loop, since the start of the next one is then
        // unknown. Records read before it still count.
        if (!read_batch_record(bytes.data() + pos, bytes.size() - pos, record, used))
            break;
        pos += used;
        std::uint16_t header_len = 0;
        const int ret = check_prefix(record.data, record.size, header_len);
        if (ret != 0) {
            drop("datagram", ret);
            continue;
        }
        // Segments are gathered and passed to ptcp_ in one call after the loop. The sender is
        // compared at this moment, so a SYN-ACK earlier in the same batch already lets the
        // segments behind it through.
        if (record.data[0] == kSegmentFromDevice) {
            if (record.sender != remote_endpoint_) {
                drop("segment from another sender", -1);
                continue;
            }
            const std::size_t skip = kPrefixSize + header_len;
            segments.emplace_back(record.data + skip, record.size - skip);
            segment_bytes += record.size - skip;
            continue;
        }
        // After a protocol mismatch the remaining control messages are skipped, so the first such
        // code is the one returned. Segments are still collected above.
        if (result != 0)
            continue;
        const int r = dispatch_msg(record.data, record.size, header_len, record.sender);
        if (r == vq_p2p_protocol_empty || r == vq_p2p_protocol_not_find)
            result = r;
        else if (r != 0)
            drop("datagram", r);
    }
    if (!segments.empty()) {
        // Checked after the loop, when a SYN-ACK from this batch has taken effect. Without a
        // handshake or a ptcp_ the whole collection is dropped and counted once, however many
        // segments it holds.
        if (had_recv_syn_ack_ && ptcp_) {
            ptcp_->notify_packet(segments);
            log(spdlog::level::debug, "send <udp::recvfrom> data to ptcp, size:{}", segment_bytes);
        } else {
            drop("segments before the handshake", -1);
        }
    }
    if (result != 0) {
        lan_map_.clear();
        stun_map_.clear();
        log(spdlog::level::err, "<unpacker> err:{}", vq_p2p_agent_error_code_message(result));
    }
    return result;
}

// Expects lengths already checked by check_prefix. A nonzero result tells the caller to drop the
// datagram or, for a protocol mismatch, to end the attempt; an unknown type is only logged and
// returns 0.
int session_stun::dispatch_msg(const unsigned char* data, std::size_t length, std::uint16_t header_len,
                               const udp::endpoint& sender)
{
    const std::uint8_t type = data[0];
    const unsigned char* rest = data + kPrefixSize;
    const std::size_t rest_len = length - kPrefixSize;
    // unpacker_buffers sorts out segments before dispatching, so this branch serves unpacker. The
    // payload starts behind the header, whose content is not looked at here.
    if (type == kSegmentFromDevice) {
        if (!had_recv_syn_ack_ || !ptcp_ || sender != remote_endpoint_) {
            log(spdlog::level::err, "<unpacker> ptcp_ is null or !had_recv_syn_ack_:{}", had_recv_syn_ack_);
            return -1;
        }
        const std::size_t n = rest_len - header_len;
        vq_ptcp_v0::segment_list one{{rest + header_len, n}};
        ptcp_->notify_packet(one);
        log(spdlog::level::debug, "send <udp::recvfrom> data to ptcp, size:{}", n);
        return 0;
    }
    if (type != kFromDevice && type != kFromStun) {
        log(spdlog::level::info, "recv unknown_tag:{}", type);
        return 0;
    }
    const bool device = type == kFromDevice;
    std::string header(reinterpret_cast<const char*>(rest), header_len);
    std::string body;
    // With a header, the body has the size the header states; without one, everything after the
    // prefix is the body.
    if (header_len > 0) {
        std::uint32_t body_len = 0;
        if (device) {
            client_device::Header h;
            if (!parse_bytes(h, header)) {
                log(spdlog::level::err, "client_device no header");
                return vq_p2p_proto_parse_fail;
            }
            body_len = h.body_size();
        } else {
            client_stun::Header h;
            if (!parse_bytes(h, header)) {
                log(spdlog::level::err, "client_stun no header");
                return vq_p2p_proto_parse_fail;
            }
            body_len = h.body_len();
        }
        // With rest_len 50 and header_len 10, a stated body of 40 is accepted and 41 is refused. A
        // smaller value is accepted too, and the bytes behind the body are ignored.
        if (body_len > rest_len - header_len) {
            if (device)
                log(spdlog::level::err, "client_device header size error");
            else
                log(spdlog::level::err, "client_stun header size error");
            return vq_p2p_frame_head_size_incorrect;
        }
        body.assign(reinterpret_cast<const char*>(rest + header_len), body_len);
    } else {
        body.assign(reinterpret_cast<const char*>(rest), rest_len);
    }
    return device ? handle_device(header, body, sender) : handle_stun(header, body, sender);
}

int session_stun::handle_device(const std::string& header_bytes, const std::string& body, const udp::endpoint& sender)
{
    client_device::Header header;
    // The result needs no check: dispatch_msg has already parsed these same bytes. Without a
    // header the message keeps its defaults, so its uuid is empty in the comparison below.
    if (!header_bytes.empty())
        parse_bytes(header, header_bytes);
    client_device::Device2Client message;
    if (!parse_bytes(message, body))
        return vq_p2p_proto_parse_fail;
    if (header.uuid() != uuid_) {
        log(spdlog::level::warn, "<dispatch_msg> DEV-uuid not equal");
        return 0;
    }
    const auto body_case = message.body_case();
    // After the handshake a late SYN or SYN-ACK must not restart it or move remote_endpoint_. Only
    // a SYN-ACK from the chosen endpoint is answered, with another ACK, in case the device missed
    // the first. Heartbeats pass on to the switch.
    if (had_recv_syn_ack_ &&
        (body_case == client_device::Device2Client::kNull || body_case == client_device::Device2Client::kSynAck)) {
        const bool again = sender == remote_endpoint_ && body_case == client_device::Device2Client::kSynAck;
        int ret = 0;
        if (again) {
            buffer ack;
            ret = packer_ack(ack, true);
            if (ret == 0)
                send_in_loop(std::move(ack));
        }
        log(spdlog::level::info, "recv DEV-type:{} again, send_ack_again:{}", device_case_text(body_case), again);
        return ret;
    }
    switch (body_case) {
    case client_device::Device2Client::kHeartbeat:
        log(spdlog::level::info, "recv DEV-kHeartbeat");
        return 0;
    case client_device::Device2Client::kNull: {
        // A SYN is sent back only when add_new_syn reports a new or changed endpoint. Repeated
        // SYNs from a known endpoint therefore cause no further traffic from here.
        const bool added = sendable(sender) && add_new_syn(last_index(header.candidate_ids()), sender, elapsed_ms());
        int ret = 0;
        if (added) {
            buffer syn;
            ret = packer_syn(syn, sender);
            if (ret == 0)
                send_in_loop(std::move(syn));
        }
        log(spdlog::level::info, "recv DEV-kNull, add:{}, send_success:{}", added, added && ret == 0);
        return ret;
    }
    case client_device::Device2Client::kSynAck: {
        std::vector<std::string> support;
        for (const auto& p : message.syn_ack().support_protocol())
            support.push_back(p);
        return handle_syn_ack(support, sender);
    }
    default:
        log(spdlog::level::info, "recv DEV-unknown_msg:{}", static_cast<int>(body_case));
        return 0;
    }
}

// Settles the path and the protocol on the first SYN-ACK; handle_device keeps later ones away.
// Empty names in the device's list are ignored, so a list holding nothing else counts as empty.
int session_stun::handle_syn_ack(const std::vector<std::string>& all, const udp::endpoint& sender)
{
    const std::uint32_t now = elapsed_ms();
    auto mark = [&](entry_map& map) {
        for (auto& [id, e] : map)
            if (e.endpoint == sender) {
                e.state = recv_syn_ack;
                e.end_time = now;
                return true;
            }
        return false;
    };
    // An endpoint is marked in one map only, LAN first, and only at its first match. A sender
    // found in neither map still becomes the remote endpoint.
    if (!mark(lan_map_))
        mark(remote_map_);
    remote_endpoint_ = sender;
    had_recv_syn_ack_ = true;
    batch_recv_ = true;
    // The handshake ends the STUN batches as well as the SYN batches.
    if (stun_timer_armed_) {
        stun_timer_.cancel();
        stun_timer_armed_ = false;
    }

    std::vector<std::string> support;
    for (const auto& p : all)
        if (!p.empty())
            support.push_back(p);
    std::string find = "empty";
    std::string text;
    int result = 0;
    if (support.empty()) {
        text = fmt::format("support:empty, find:empty, app:{}", protocol_);
        result = vq_p2p_protocol_empty;
    } else {
        auto holds = [&](const char* name) { return std::find(support.begin(), support.end(), name) != support.end(); };
        // With "auto" the order of preference is fixed here, not by the device: a device offering
        // media and http gets http. A named protocol must match exactly, with no fallback to
        // another.
        if (protocol_ == "auto") {
            if (holds("https"))
                find = "https";
            else if (holds("http"))
                find = "http";
            else if (holds("media"))
                find = "media";
        } else if (holds(protocol_.c_str())) {
            find = protocol_;
        }
        text = fmt::format("support:{}, find:{}, app:{}", fmt::join(support, ", "), find, protocol_);
        if (find == "empty")
            result = vq_p2p_protocol_not_find;
    }
    log(spdlog::level::info, "recv DEV-kSynAck, {}", text);
    // The chosen protocol is stored before the ACK is built and before the ready status is
    // signalled, so code run by either finds it set. On a mismatch neither happens.
    if (result == 0) {
        match_protocol_ = find;
        support_protocols_ = support;
        buffer ack;
        const int built = packer_ack(ack, false);
        if (built == 0)
            send_in_loop(std::move(ack));
        process_connect_status(net_send_ready);
        result = built;
    }
    // Done once per session, because serialize_log appends to log_ itself and a second pass would
    // list every endpoint twice. It also runs before the unpackers clear the maps on a mismatch,
    // so the report still shows the LAN and STUN endpoints.
    if (!log_reported_) {
        log_reported_ = true;
        Json::Value entry(Json::objectValue);
        entry["start_time"] = Json::UInt(now);
        entry["state"] = fmt::format("recv <DEV-kSynAck>, result:{}", vq_p2p_agent_error_code_message(result));
        entry["this"] = fmt::format("{}", static_cast<const void*>(this));
        log_.append(entry);
        serialize_log(log_);
        produce_report(log_);
    }
    return result;
}

// Turns a STUN server's answer into SYNs for the device's candidate addresses. An answer for
// another uuid is ignored silently; a matching one from an unknown sender is returned as an error
// and dropped.
int session_stun::handle_stun(const std::string& header_bytes, const std::string& body, const udp::endpoint& sender)
{
    client_stun::Header header;
    if (!header_bytes.empty())
        parse_bytes(header, header_bytes);
    client_stun::Stun2Client message;
    if (!parse_bytes(message, body))
        return vq_p2p_proto_parse_fail;
    const auto body_case = message.body_case();
    if (body_case != client_stun::Stun2Client::kCandidate && body_case != client_stun::Stun2Client::kAck) {
        log(spdlog::level::info, "recv STUN-unknown_msg:{}", static_cast<int>(body_case));
        return 0;
    }
    const std::string& uuid =
        body_case == client_stun::Stun2Client::kCandidate ? message.candidate().uuid() : message.ack().uuid();
    if (uuid != uuid_)
        return 0;
    // Answers count only from a STUN server of the reply.
    auto server = std::find_if(stun_map_.begin(), stun_map_.end(),
                               [&](const auto& kv) { return kv.second.endpoint == sender; });
    if (server == stun_map_.end()) {
        log(spdlog::level::warn, "<dispatch_msg> STUN answer from {} is not from a STUN server, ignored",
            sender.address().to_string());
        return vq_p2p_proto_parse_fail;
    }
    if (had_recv_syn_ack_)
        log(spdlog::level::info, "recv STUN-MSG again");
    buffer ack;
    // The server is acknowledged even after the handshake. Past that point the answer changes
    // nothing else, since the path is already chosen.
    if (packer_stun_ack(ack, sender) == 0)
        send_in_loop(std::move(ack));
    if (had_recv_syn_ack_)
        return 0;
    // Either kind of answer, from any one of the servers, ends the STUN sending.
    stun_done_ = true;
    if (stun_timer_armed_) {
        stun_timer_.cancel();
        stun_timer_armed_ = false;
    }
    server->second.end_time = elapsed_ms();
    if (body_case == client_stun::Stun2Client::kAck) {
        log(spdlog::level::info, "recv STUN-kAck");
        server->second.state = recv_ack;
        return 0;
    }
    log(spdlog::level::info, "recv STUN-kCandidate");
    server->second.state = recv_candidate;
    const std::uint32_t index = last_index(header.index());
    std::deque<buffer> queue;
    // Unusable addresses are skipped one by one, so a bad element does not cost the others. The
    // SYNs are collected first and sent as one queue.
    for (const auto& element : message.candidate().address()) {
        if (element.empty()) {
            log(spdlog::level::err, "recv STUN-kCandidate, but_candidate_is_empty");
            continue;
        }
        const udp::endpoint ep = candidate_endpoint(element);
        if (!sendable(ep))
            continue;
        if (add_new_syn(index, ep, elapsed_ms())) {
            buffer syn;
            if (packer_syn(syn, ep) == 0)
                queue.push_back(std::move(syn));
        }
    }
    if (!queue.empty())
        send_in_loop_queue(std::move(queue));
    return 0;
}

// Returns true when the endpoint should get a SYN: it is new, or a known index has moved to it. If
// index 7 holds endpoint A, A again gives false, while B replaces A in that entry and gives true.
// An unknown index with an endpoint already held gives false. The LAN map is searched before the
// remote one, and a moved entry keeps its state and times.
bool session_stun::add_new_syn(std::uint32_t index, const udp::endpoint& endpoint, std::uint32_t time)
{
    auto by_id = [&](entry_map& map, bool& changed) {
        auto it = map.find(index);
        if (it == map.end())
            return false;
        changed = it->second.endpoint != endpoint;
        if (changed)
            it->second.endpoint = endpoint;
        return true;
    };
    auto holds = [&](const entry_map& map) {
        return std::any_of(map.begin(), map.end(), [&](const auto& kv) { return kv.second.endpoint == endpoint; });
    };
    bool changed = false;
    if (by_id(lan_map_, changed))
        return changed;
    if (holds(lan_map_))
        return false;
    if (by_id(remote_map_, changed))
        return changed;
    if (holds(remote_map_))
        return false;
    // The limit bounds the entries that peers can add to remote_map_. Known indexes can still move
    // to another endpoint when it is full.
    if (remote_map_.size() >= kMaxLearned) {
        log(spdlog::level::warn, "<add_new_syn> {} learned endpoints held, the new one is ignored", kMaxLearned);
        return false;
    }
    punch_entry entry;
    entry.endpoint = endpoint;
    entry.state = wait_syn_ack;
    entry.start_time = time;
    // The key comes from the session's own counter, not from the received index: with next_id_ at
    // 3 the entry is stored under 4.
    remote_map_[++next_id_] = entry;
    return true;
}

std::uint16_t session_stun::bound_port() const
{
    boost::system::error_code ec;
    // The error_code overload does not throw; a socket without a local endpoint gives port 0.
    const auto local = socket_.local_endpoint(ec);
    return ec ? 0 : local.port();
}

} // namespace vq_p2p
