/*
 * Speaks the device's message protocol on a TCP connection for live view, playback, download and
 * talk. Each message is a 16-byte head, a JSON head, a JSON body and an optional payload; unless
 * the session version is 1, the body is sealed with AES-GCM. packer sends the opening, the reply
 * gives the check_id, packer then sends the real request, and the device's result opens the
 * stream. Incoming bytes pass from unpacker through dispatch_msg and parse_json to handle_frame,
 * which hands media to the wrapper's data callback. Session ids, resume position and callbacks
 * live in the wrapper and outlast a connection, while the m_ flags describe one connection and are
 * reset by clear_counters.
 */
#include "vq_stream/stream_client.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include "vq_common/aes_256_gcm.h"
#include "vq_common/json_bounds.h"
#include "vq_common/net_pool.h"
#include "vq_common/vq_net_log.h"
#include "vq_stream/resume_filter.h"
#include "VQNetStream.h"

namespace vq {

namespace {

using gcm = pj::crypto::aes_256_gcm;

// Message head: 4 magic bytes, then three little-endian 32-bit lengths at offsets 4, 8 and 12:
// JSON head, JSON body, and everything after these 16 bytes.
constexpr std::uint32_t kHead = 16;
// Media frame head as handle_frame reads it: tag at 0, type character at 4, frame number at 8,
// payload size at 12, 64-bit time in microseconds at 16.
constexpr std::size_t kFrameHead = 40;
const char kMagic[4] = {'M', 'P', 'T', 'g'};
const char kP2PMagic[8] = {'V', 'Q', 'P', '2', 'P', 'M', 'S', 'G'};
// Gives clients different starting points for their message numbers. Each then counts on its own,
// so the ranges overlap: the client that draws 0 sends 1, 2, 3 and the next one 2, 3, 4.
std::atomic<std::uint32_t> g_stream_seq{0};

// Builds the value byte by byte, so the pointer needs no alignment and the host's byte order does
// not matter: 10 01 00 00 (hex) gives 272.
std::uint32_t stream_get32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t stream_get64(const std::uint8_t* p)
{
    return static_cast<std::uint64_t>(stream_get32(p)) | static_cast<std::uint64_t>(stream_get32(p + 4)) << 32;
}

void put32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Takes microseconds since the Unix epoch and cuts the fraction: 1500000 becomes "1970-01-01
// 00:00:01". A time that gmtime_r cannot convert gives the all-zero text.
std::string stream_utc_text(std::uint64_t micros)
{
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    char text[32] = "0000-00-00 00:00:00";
    if (gmtime_r(&seconds, &tm))
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

} // namespace

// Works only inside stream_client methods, as it uses `this` and member calls. The format must be
// a string literal, because the prefix is joined to it at compile time.
#define SC_LOG(level, fmt, ...)                                                                                        \
    vqnet_log_module(level, static_cast<unsigned>(log_module()), "[%s ch:%d this:%p] " fmt, log_name().c_str(),       \
                     static_cast<int>(channel()), static_cast<const void*>(this), ##__VA_ARGS__)

// Null means the kind has no text; handle_connect_status then reports nothing and
// result_status_text treats the result as unmapped. Kinds 11 to 13 share one text.
const char* status_kind_text(int kind)
{
    switch (kind) {
    case 2: return VQ_NET_STREAM_STATUS_START_OPEN;
    case 4: return VQ_NET_STREAM_STATUS_NETWORK_CLOSED;
    case 6: return VQ_NET_STREAM_STATUS_OPEN_SUCCESS;
    case 7: return VQ_NET_STREAM_STATUS_OPEN_FAILED;
    case 8: return VQ_NET_STREAM_STATUS_FRAME_ARRIVED;
    case 9: return VQ_NET_STREAM_STATUS_FILE_END;
    case 10: return VQ_NET_STREAM_STATUS_NO_DATA;
    case 11:
    case 12:
    case 13: return VQ_NET_STREAM_STATUS_ID_NOT_FOUND;
    case 14: return VQ_NET_STREAM_STATUS_JSON_INVALID;
    case 15: return VQ_NET_STREAM_STATUS_GET_FRAME_ERROR;
    case 16: return VQ_NET_STREAM_STATUS_DECRYPT_FAILED;
    case 17: return VQ_NET_STREAM_STATUS_MSG_TYPE_ERROR;
    case 19: return VQ_NET_STREAM_STATUS_NO_AUTHORITY;
    case 20: return VQ_NET_STREAM_STATUS_NO_RESOURCE;
    case 21: return VQ_NET_STREAM_STATUS_CLOSE_DIRECT;
    case 22: return VQ_NET_STREAM_STATUS_TALK_BUSY;
    case 23: return VQ_NET_STREAM_STATUS_TALK_FAIL;
    case 24: return VQ_NET_STREAM_STATUS_NO_BANDWIDTH;
    case 25: return VQ_NET_STREAM_STATUS_DEVICE_PLAYBACK;
    case 26: return VQ_NET_STREAM_STATUS_FOUR_EYE_FAILED;
    case 27: return VQ_NET_STREAM_STATUS_ECO_MODE;
    default: return nullptr;
    }
}

// Device results 400 to 416 lie 389 above the status kinds: 404 gives kind 15 and 416 gives kind
// 27. 407 would be kind 18, which has no text. dispatch_msg repeats the subtraction, so both must
// change together.
const char* result_status_text(int result)
{
    if (result < 400 || result > 416 || result == 407)
        return nullptr;
    return status_kind_text(result - 389);
}

std::string styled_json(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "\t";
    builder["commentStyle"] = "None";
    return Json::writeString(builder, value);
}

// The wrapper comes in as a plain pointer and is not owned here. Methods read m_wrapper afresh and
// test it for null, since a callback may lead to the client being detached.
stream_client::stream_client(io_context& io, int log_module, base_client_wrapper* wrapper, stream_kind kind)
    : tcp_client(io, log_module), m_wrapper(wrapper), m_kind(kind), m_seq(g_stream_seq.fetch_add(1))
{
}

// Each format takes one %d, the channel. packer_first prints it into 64 bytes; the longest text
// here needs 33 with the widest int and the final zero.
const char* stream_client::prefix_format() const
{
    switch (m_kind) {
    case stream_kind::live: return "[stream] preview_ch_%d";
    case stream_kind::remote_playback: return "[stream] playback_ch_%d";
    case stream_kind::download: return "[stream] download_ch_%d";
    case stream_kind::talk: return "[stream] talk_ch_%d";
    default: return "unknown_%d";
    }
}

// Writes one whole message at the end of `out`. `sealed` is how many leading payload bytes are
// encrypted; the remaining `length - sealed` follow in clear. The write index moves only at the
// end, so an error on the way leaves no partial message among the readable bytes.
int stream_client::append_message(buffer& out, const std::string& head, const std::string& body,
                                  const std::uint8_t* payload, std::size_t length, std::size_t sealed)
{
    base_client_wrapper* w = m_wrapper;
    if (!w)
        return net_fail;
    const bool plain = w->session.version == 1;
    // A version 1 session encrypts nothing, so a request to seal payload is refused rather than
    // sent in clear.
    if (sealed > 0 && plain)
        return net_device_version_error;
    // The sealed sizes are needed before anything is encrypted, because they go into the message
    // head. Sealing adds gcm::overhead (IV and tag) once for the body and once more for a sealed
    // payload prefix.
    const std::uint64_t body_len = plain ? body.size() : gcm::encrypt_out_len(body.size());
    const std::uint64_t payload_len = length + (sealed > 0 ? gcm::overhead : 0);
    const std::uint64_t rest = head.size() + body_len + payload_len;
    // The sum is 64-bit, so an oversized payload is caught here before the lengths are narrowed to
    // 32 bits.
    if (rest + kHead > kMaxMessage)
        return net_head_size_too_big;
    if (out.ensure_writeable_bytes(kHead + rest) != 0)
        return net_buffer_resize_error;
    std::uint8_t* at = out.write_ptr();
    std::memcpy(at, kMagic, 4);
    put32(at + 4, static_cast<std::uint32_t>(head.size()));
    put32(at + 8, static_cast<std::uint32_t>(body_len));
    put32(at + 12, static_cast<std::uint32_t>(rest));
    std::memcpy(at + kHead, head.data(), head.size());
    std::uint8_t* body_at = at + kHead + head.size();
    // The JSON head travels in clear but is authenticated with both the body and the sealed
    // payload. It must be the exact text copied above: a change of a single byte makes decryption
    // fail at the other end.
    const gcm::aad aad{head.data(), head.size()};
    const std::vector<std::uint8_t>& key = w->session.key;
    if (plain) {
        std::memcpy(body_at, body.data(), body.size());
    } else if (gcm::encrypt(key.data(), key.size(), reinterpret_cast<const std::uint8_t*>(body.data()), body.size(),
                            body_at, body_len, {aad}) != body_len) {
        return net_encript_error;
    }
    std::uint8_t* payload_at = body_at + body_len;
    // With length 1000 and sealed 300, the encrypted part takes 300 + overhead bytes and the last
    // 700 are copied behind it unchanged.
    if (sealed > 0) {
        if (gcm::encrypt(key.data(), key.size(), payload, sealed, payload_at, sealed + gcm::overhead, {aad}) !=
            sealed + gcm::overhead)
            return net_encript_error;
        payload_at += sealed + gcm::overhead;
    }
    if (length > sealed)
        std::memcpy(payload_at, payload + sealed, length - sealed);
    out.update_write_index(kHead + rest);
    return net_success;
}

// The first call on a connection builds the opening. dispatch_msg calls again when the opening is
// answered, and m_firstSent then selects the real request.
int stream_client::packer(send_item& out)
{
    return m_firstSent ? packer_second(out) : packer_first(out);
}

// Builds the opening message (msg_type 10) and decides whether the coming frames must be matched
// against the last position.
int stream_client::packer_first(send_item& out)
{
    base_client_wrapper* w = m_wrapper;
    if (!w)
        return net_fail;
    m_firstSent = true;
    m_dropCount = 0;
    resume_state& r = w->resume;
    const bool resumable = m_kind == stream_kind::remote_playback || m_kind == stream_kind::download;
    // Playback and download resume if an earlier connection left a frame number and a key frame
    // time. in_sync false then makes handle_frame run frames through resume_filter. In every other
    // case the position is cleared and frames are delivered from the first one on.
    if (resumable && r.last_frame_no != 0 && r.last_key_time != 0) {
        r.in_sync = false;
    } else {
        r.in_sync = true;
        r.last_type = '0';
        r.last_frame_time = 0;
        r.last_frame_no = 0;
    }
    if (w->session_id.empty() && w->session.key_id.empty()) {
        SC_LOG(VQNET_LOG_ERR, "<packer> first err, id or session_id is empty\n");
        return net_fail;
    }
    // A session id from an earlier reply takes precedence over the stream key id, so a reconnect
    // names the session it already has.
    const bool use_session = !w->session_id.empty();
    Json::Value head(Json::objectValue), body(Json::objectValue);
    if (use_session)
        head["session_id"] = w->session_id;
    else
        head["key_id"] = w->session.key_id;
    head["msg_type"] = 10;
    body["seq"] = ++m_seq;
    const std::string head_text = styled_json(head), body_text = styled_json(body);
    if (head_text.empty() || body_text.empty()) {
        SC_LOG(VQNET_LOG_ERR, "<packer> first err, json_head or json_body is empty\n");
        return net_fail;
    }
    // Through our own peer-to-peer login the connection starts with a preamble ahead of the first
    // message: magic, 32-bit length, text. The length includes the final zero: "[stream]
    // preview_ch_3" has 21 characters, so 22 is sent.
    if (w->session.own_p2p) {
        char text[64];
        const int n = std::snprintf(text, sizeof text, prefix_format(), static_cast<int>(w->session.channel));
        const std::uint32_t size = static_cast<std::uint32_t>(n) + 1;
        std::uint8_t count[4];
        put32(count, size);
        if (out.bytes.append(kP2PMagic, sizeof kP2PMagic) != 0 || out.bytes.append(count, 4) != 0 ||
            out.bytes.append(text, size) != 0)
            return net_buffer_append_error;
    }
    const int rc = append_message(out.bytes, head_text, body_text, nullptr, 0, 0);
    if (rc != net_success) {
        SC_LOG(VQNET_LOG_ERR, "<packer> first err, %s, use_session_id:%d, version:%d\n", net_error_text(rc),
               use_session ? 1 : 0, static_cast<int>(w->session.version));
        return rc;
    }
    SC_LOG(VQNET_LOG_INFO, "<packer> first success, use_session_id:%d, version:%d\n", use_session ? 1 : 0,
           static_cast<int>(w->session.version));
    return net_success;
}

// Builds the request for the stream itself. It needs the session_id and check_id that parse_json
// stored from the reply to the opening; packer_msg_type and packer_json_body complete the parts
// specific to the stream.
int stream_client::packer_second(send_item& out)
{
    base_client_wrapper* w = m_wrapper;
    if (!w)
        return net_fail;
    if (w->session_id.empty() || w->check_id.empty()) {
        SC_LOG(VQNET_LOG_ERR, "<packer> second err, session_id or check_id is empty\n");
        return net_fail;
    }
    Json::Value head(Json::objectValue), body(Json::objectValue);
    head["session_id"] = w->session_id;
    packer_msg_type(head);
    body["check_id"] = w->check_id;
    body["seq"] = ++m_seq;
    packer_json_body(body);
    const int rc = append_message(out.bytes, styled_json(head), styled_json(body), nullptr, 0, 0);
    if (rc != net_success) {
        SC_LOG(VQNET_LOG_ERR, "<packer> second err, %s\n", net_error_text(rc));
        return rc;
    }
    SC_LOG(VQNET_LOG_INFO, "<packer> second success\n");
    return net_success;
}

// Builds a message for the open stream: heartbeat (9), data (8) or request for more (5). Success
// with an empty item means it was too early to send, so callers cannot take success as proof that
// bytes went out.
int stream_client::send_small_msg(send_item& out, int type, const std::uint8_t* payload, std::size_t length)
{
    // Nothing but the opening goes out before the device has opened the stream, and no
    // payload before the device said how to seal it (a device may answer the request and
    // give the sealing in two messages).
    if (!m_openReported || (payload && length > 0 && !m_sealKnown))
        return net_success;
    base_client_wrapper* w = m_wrapper;
    if (!w)
        return net_fail;
    if (w->session_id.empty() || w->check_id.empty()) {
        SC_LOG(VQNET_LOG_ERR, "<send_small_msg> err, session_id or check_id is empty\n");
        return net_fail;
    }
    Json::Value head(Json::objectValue), body(Json::objectValue);
    head["session_id"] = w->session_id;
    head["msg_type"] = type;
    body["check_id"] = w->check_id;
    body["seq"] = ++m_seq;
    std::size_t sealed = 0;
    if (payload && length > 0) {
        // Seals the smaller of the payload length and the limit: with a limit of 100, a payload of
        // 320 has 100 bytes sealed and 220 clear. A limit of 0 sends it all in clear.
        sealed = m_encryptLimit == 0 ? 0 : (length < m_encryptLimit ? length : m_encryptLimit);
        // Counts the sealed bytes as they lie on the wire, IV and tag included, which is how
        // dispatch_msg reads the same member on incoming data.
        body["encrypt_length"] = static_cast<Json::UInt64>(sealed == 0 ? 0 : sealed + gcm::overhead);
        if (!m_sendLogged) {
            m_sendLogged = true;
            SC_LOG(VQNET_LOG_INFO, "<send_from_out> %d\n", m_encryptLimit != 0 ? 1 : 0);
            std::printf("[%s ch:%d this:%p] <send_from_out> %d\n", log_name().c_str(), static_cast<int>(channel()),
                        static_cast<const void*>(this), m_encryptLimit != 0 ? 1 : 0);
        }
    }
    const std::string head_text = styled_json(head), body_text = styled_json(body);
    const int rc = append_message(out.bytes, head_text, body_text, payload, payload ? length : 0, sealed);
    if (rc != net_success) {
        SC_LOG(VQNET_LOG_ERR, "<send_small_msg> err, %s\n", net_error_text(rc));
        // send_data and handle_request_more pass the item on without looking at the result, so it
        // must be empty after a failure. The exact error is only in the log; callers get net_fail.
        out.bytes = buffer();
        return net_fail;
    }
    // Heartbeats are the one type sent here that is marked as awaiting a reply.
    if (type == 9) {
        out.awaits_reply = true;
        if (gEnableHttpStreamHeartBeatStatus)
            SC_LOG(VQNET_LOG_INFO, "<send_heat_beat>, type:%d, head size:%d, body size:%d\n", type,
                   static_cast<int>(head_text.size()), static_cast<int>(body_text.size()));
    }
    return net_success;
}

// Before the stream is open the item stays empty and is not marked as awaiting a reply, because
// send_small_msg returns early.
int stream_client::packer_heart_beat(send_item& out)
{
    return send_small_msg(out, 9, nullptr, 0);
}

// Sends the readable bytes of `data` as one message of type 8 without moving its read index, so
// the caller still has to consume them. An empty buffer gives a message without payload once the
// stream is open.
int stream_client::send_data(buffer& data)
{
    send_item item;
    const int rc = send_small_msg(item, 8, data.read_ptr(), static_cast<std::size_t>(data.readable_bytes()));
    send_in_loop(std::move(item));
    return rc;
}

// Returns the flags to their state before the opening, so the next packer call starts with
// packer_first. The sequence number and the wrapper's ids and resume position are kept for the
// reconnect.
void stream_client::clear_counters()
{
    m_encryptLimit = 0;
    m_sealKnown = false;
    m_firstSent = m_openReported = m_firstFrame = m_sendLogged = false;
    m_requestMorePending = m_requestMoreForced = m_consumerFull = false;
}

// Handles each complete message in `in` and leaves an incomplete one there for the next call. The
// stop flag is tested on every round because a callback run by dispatch_msg may have asked for a
// stop.
int stream_client::unpacker(buffer& in)
{
    while (in.readable_bytes() >= kHead && !stop_requested()) {
        std::uint8_t* at = in.read_ptr();
        const std::uint32_t head_len = stream_get32(at + 4);
        const std::uint32_t body_len = stream_get32(at + 8);
        const std::uint32_t rest = stream_get32(at + 12);
        int rc = net_success;
        // Impossible lengths are refused before waiting for more data, so a bad head fails at
        // once. With head 60, body 100 and rest 500 the payload is 340 bytes, and the message is
        // handled once 516 bytes are in.
        if (static_cast<std::uint64_t>(rest) + kHead > kMaxMessage)
            rc = net_head_size_too_big;
        else if (head_len == 0 || body_len == 0 || rest < static_cast<std::uint64_t>(head_len) + body_len)
            rc = net_frame_head_size_incorrect;
        else if (in.readable_bytes() < static_cast<std::uint64_t>(rest) + kHead)
            return net_success; // the rest is still on its way
        else
            rc = dispatch_msg(at, head_len, body_len, rest);
        if (rc != net_success) {
            last_unpack_error = rc;
            SC_LOG(VQNET_LOG_ERR, "<unpacker> err, %s\n", net_error_text(rc));
            return rc;
        }
        // Consumed only after dispatch, since decryption works inside this buffer and the
        // callbacks are given pointers into it.
        in.update_read_index(static_cast<std::uint64_t>(rest) + kHead);
    }
    return net_success;
}

// Opens and handles one complete message. The order matters: size limits, body decryption, both
// JSON texts, payload decryption, then the result, and only then the action for the message type.
// An error return also ends the loop in unpacker.
int stream_client::dispatch_msg(std::uint8_t* message, std::uint32_t head_len, std::uint32_t body_len,
                                std::uint32_t rest)
{
    base_client_wrapper* w = m_wrapper;
    if (!w)
        return net_fail;
    const char* head = reinterpret_cast<const char*>(message + kHead);
    std::uint8_t* body = message + kHead + head_len;
    std::uint8_t* payload = body + body_len;
    // Cannot wrap, because unpacker has checked that `rest` covers head and body.
    std::size_t payload_len = rest - head_len - body_len;
    const std::vector<std::uint8_t>& key = w->session.key;
    const gcm::aad aad{head, head_len};

    // Texts larger than any real one are dropped before any decryption or parsing; the
    // stream goes on with the next message.
    if (head_len > kMptgHeadJsonBounds.max_bytes ||
        body_len > kMptgBodyJsonBounds.max_bytes + (w->session.version != 1 ? gcm::overhead : 0)) {
        SC_LOG(VQNET_LOG_ERR, "<dispatch_msg> message dropped, json head %u or body %u bytes over %zu, %zu\n",
               head_len, body_len, kMptgHeadJsonBounds.max_bytes, kMptgBodyJsonBounds.max_bytes);
        return net_success;
    }

    std::size_t plain_len = body_len;
    if (w->session.version != 1) {
        // Too short to hold IV and tag and a byte: a decryption failure, never a wrap.
        if (body_len <= gcm::overhead)
            return net_decript_error;
        // Decrypts in place: the clear text replaces the sealed body in the receive buffer, so a
        // message can be opened only once.
        plain_len = gcm::decrypt(key.data(), key.size(), body, body_len, body, body_len, {aad});
        if (plain_len == 0)
            return net_decript_error;
    }
    // Filled by both texts in turn: the head gives the message type, then the body may add the
    // sealing length and overwrite the result.
    mptg_parsed parsed;
    int rc = parse_json(head, head_len, kMptgHeadJsonBounds, parsed);
    if (rc != net_success)
        return rc;
    rc = parse_json(reinterpret_cast<const char*>(body), plain_len, kMptgBodyJsonBounds, parsed);
    if (rc != net_success)
        return rc;

    std::uint8_t* frame = payload;
    std::size_t frame_len = payload_len;
    if (parsed.msg_type == 8 && parsed.encrypt_length != 0) {
        const std::uint32_t n = parsed.encrypt_length;
        if (w->session.version == 1)
            return net_device_version_error;
        // The sealed prefix holds IV, tag and at least one byte, inside the payload.
        if (n <= gcm::overhead || n > payload_len)
            return net_frame_body_size_error;
        const std::size_t opened = gcm::decrypt(key.data(), key.size(), payload, n, payload, n, {aad});
        if (opened == 0)
            return net_decript_error;
        // Decryption leaves the clear bytes at the start of the payload, with a gap of
        // gcm::overhead before the unsealed tail. Moving them up by that amount joins the two
        // without copying the tail. With payload 1000 and n 300, the moved part ends at offset
        // 300, where the tail starts, and the frame is 1000 - overhead long.
        if (n < payload_len) {
            std::memmove(payload + gcm::overhead, payload, opened);
            frame = payload + gcm::overhead;
            frame_len = payload_len - gcm::overhead;
        } else {
            frame_len = opened;
        }
    }

    // A refusal ends the connection's unpacking with net_fail. Results with a known text are
    // reported first, so the application learns the reason; 404, for instance, is reported as kind
    // 15. A refused talk stream also has its automatic reconnect switched off.
    if (parsed.result != 200) {
        if (result_status_text(parsed.result))
            handle_connect_status(parsed.result - 389);
        SC_LOG(VQNET_LOG_ERR, "<parse_json> err, result(%d) is not equal to 200\n", parsed.result);
        if (m_kind == stream_kind::talk)
            set_auto_reconnect(false);
        return net_fail;
    }

    switch (parsed.msg_type) {
    case 4:
        // Type 4 asks whether to go on. The request stays pending if the consumer is full, until
        // request_more_from_outside releases it.
        m_requestMorePending = true;
        handle_request_more(false);
        break;
    case 6:
    case 7:
        handle_end(parsed.msg_type);
        break;
    case 8:
        rc = handle_frame(frame, frame_len, parsed.encrypt_length);
        if (rc != net_success)
            return rc;
        break;
    case 9:
        handle_request_more(false);
        break;
    case 10: {
        send_item second;
        // parse_json has already stored the check_id from this reply, so packer can now build the
        // second request.
        rc = packer(second);
        if (rc != net_success)
            return rc;
        send_in_loop(std::move(second));
        break;
    }
    case 11:
        // A non-zero encrypt_length means our own payloads are to be sealed, zero that they go in
        // clear. Until the member has been seen, m_sealKnown holds payloads back in
        // send_small_msg, except in a version 1 session.
        m_encryptLimit = parsed.encrypt_length != 0 ? kUnlimited : 0;
        if (parsed.has_encrypt_length)
            m_sealKnown = true;
        // Reports the frame status at the request's reply instead of at the first frame;
        // handle_frame tests the same switch and then leaves it out.
        if (first_frame_status_at_start && !m_firstFrame)
            handle_connect_status(8);
        break;
    default:
        break;
    }
    // Data messages are left out of the log and heartbeats need a switch, as both recur throughout
    // a stream.
    if (parsed.msg_type == 9) {
        if (gEnableHttpStreamHeartBeatStatus)
            SC_LOG(VQNET_LOG_INFO, "<recv_heat_beat>, type:%d, head size:%d, body size:%d, result:%d\n",
                   parsed.msg_type, static_cast<int>(head_len), static_cast<int>(body_len), parsed.result);
    } else if (parsed.msg_type != 8) {
        SC_LOG(VQNET_LOG_INFO, "<dispatch_msg>, type:%d, head size:%d, body size:%d, result:%d\n", parsed.msg_type,
               static_cast<int>(head_len), static_cast<int>(body_len), parsed.result);
    }
    return net_success;
}

// Reads either JSON text of a message. The first member found decides how it is read: msg_type,
// then encrypt_length (or index_time for live view), then check_id, then a bare result. Members of
// a later group are mostly ignored, and a text with none of them is an error.
int stream_client::parse_json(const char* text, std::size_t length, const vqnet::json_bounds& bounds,
                              mptg_parsed& parsed)
{
    base_client_wrapper* w = m_wrapper;
    std::string problem;
    const std::optional<Json::Value> value = vqnet::parse_bounded_json(std::string_view(text, length), bounds, &problem);
    if (!w || !value || !value->isObject()) {
        if (!value)
            SC_LOG(VQNET_LOG_ERR, "<parse_json> err, %s\n", problem.c_str());
        return net_parse_json_error;
    }
    const Json::Value& v = *value;
    // Members of the wrong type read as a text that does not parse.
    const auto bad_int = [&](const char* name) { return v.isMember(name) && !v[name].isInt(); };
    const auto bad_string = [&](const char* name) { return v.isMember(name) && !v[name].isString(); };
    // All type checks come before anything is stored, so a malformed text leaves `parsed` and the
    // wrapper as they were.
    if (bad_int("msg_type") || bad_int("result") || bad_string("check_id") || bad_string("session_id"))
        return net_parse_json_error;
    if (v.isMember("encrypt_length") && !v["encrypt_length"].isUInt())
        return net_parse_json_error;
    if (v.isMember("index_time") && !v["index_time"].isUInt64())
        return net_parse_json_error;

    if (v.isMember("msg_type")) {
        parsed.msg_type = v["msg_type"].asInt();
        parsed.result = v.get("result", 200).asInt();
        return net_success;
    }
    // The reply to the stream request. A missing result counts as 200 for dispatch_msg, but only a
    // result actually present reports the stream as open.
    if (v.isMember("encrypt_length") || (m_kind == stream_kind::live && v.isMember("index_time"))) {
        if (v.isMember("encrypt_length")) {
            parsed.encrypt_length = v["encrypt_length"].asUInt();
            parsed.has_encrypt_length = true;
        }
        if (m_kind == stream_kind::live && v.isMember("index_time"))
            w->index_time = v["index_time"].asUInt64();
        parsed.result = v.get("result", 200).asInt();
        if (v.isMember("result"))
            report_open(parsed.result);
        return net_success;
    }
    // The reply to the opening. A session_id is optional here; without one the wrapper keeps the
    // id it had.
    if (v.isMember("check_id")) {
        w->check_id = v["check_id"].asString();
        if (v.isMember("session_id"))
            w->session_id = v["session_id"].asString();
        parsed.result = 200;
        return net_success;
    }
    if (v.isMember("result")) {
        parsed.result = v["result"].asInt();
        report_open(parsed.result);
        return net_success;
    }
    SC_LOG(VQNET_LOG_ERR, "<parse_json> err, not found \"msg_type\" or \"check_id\" or \"result\"\n");
    return net_fail;
}

// Reports success or failure of the opening once per connection. Both flags are set before the
// status callback runs, so in a version 1 session data sent from within that callback already
// passes the checks in send_small_msg.
void stream_client::report_open(int result)
{
    if (m_openReported)
        return;
    m_openReported = true;
    // A clear session seals nothing, whatever the device says later.
    base_client_wrapper* w = m_wrapper;
    if (result == 200 && w && w->session.version == 1)
        m_sealKnown = true;
    handle_connect_status(result == 200 ? 6 : 7);
}

void stream_client::deliver(const std::uint8_t* data, unsigned length)
{
    base_client_wrapper* w = m_wrapper;
    if (!w || !w->data_callback)
        return;
    // A zero return means the consumer is full. That holds back further type 5 messages until
    // request_more_from_outside forces one or the connection's flags are reset.
    if (!w->data_callback(reinterpret_cast<const char*>(data), length, w->user_data))
        m_consumerFull = true;
}

// Checks one media frame, announces the first, filters while resuming, records the position and
// delivers the frame.
int stream_client::handle_frame(std::uint8_t* frame, std::size_t length, std::uint32_t encrypt_length)
{
    base_client_wrapper* w = m_wrapper;
    // An arriving frame cancels a pending request for more.
    m_requestMorePending = false;
    if (!w)
        return net_fail;
    // At least one byte must follow the frame head; the check also keeps the fixed offsets read
    // below within the payload.
    if (length < kFrameHead + 1)
        return net_frame_body_size_error;
    const std::uint32_t frame_size = stream_get32(frame + 12);
    if (std::memcmp(frame, "ZKFm", 4) != 0 || frame_size > kMaxFramePayload)
        return net_frame_tag_error_or_size_too_big;
    // A frame_size of 1000 needs a length of at least 1040. Surplus bytes are accepted but not
    // delivered, as frame_len counts only head and declared payload.
    if (kFrameHead + static_cast<std::uint64_t>(frame_size) > length)
        return net_frame_body_size_error;
    const char type = static_cast<char>(frame[4]);
    const std::uint32_t number = stream_get32(frame + 8);
    const std::uint64_t time = stream_get64(frame + 16);
    const unsigned frame_len = static_cast<unsigned>(kFrameHead + frame_size);

    if (!m_firstFrame) {
        m_firstFrame = true;
        if (!first_frame_status_at_start)
            handle_connect_status(8);
        const std::string when = stream_utc_text(time);
        SC_LOG(VQNET_LOG_INFO, "<dispatch_msg> first frame, type:%c, time:%s, no:%u, encrypt:%d\n", type,
               when.c_str(), number, encrypt_length != 0 ? 1 : 0);
        std::printf("[%s ch:%d this:%p] <dispatch_msg> first frame, type:%c, time:%s, no:%u, encrypt:%d\n",
                    log_name().c_str(), static_cast<int>(channel()), static_cast<const void*>(this), type,
                    when.c_str(), number, encrypt_length != 0 ? 1 : 0);
        // Before the first frame the consumer gets a bare 40-byte head with length 0. The field at
        // offset 8 tells the cases apart: 0 for notice_a, 1 for notice_b, 2 for neither. The first
        // two also copy the frame's first 8 bytes, and their flags are cleared so that they apply
        // once.
        std::uint8_t notice[kFrameHead] = {};
        if (w->notice_a) {
            std::memcpy(notice, frame, 8);
            notice[7] &= 0x81;
            w->notice_a = 0;
        } else if (w->notice_b) {
            std::memcpy(notice, frame, 8);
            notice[7] &= 0x81;
            put32(notice + 8, 1);
            w->notice_b = 0;
        } else {
            put32(notice + 8, 2);
        }
        deliver(notice, 0);
        // The callback may have stopped or detached the client, in which case the wrapper must not
        // be used again.
        if (stop_requested() || !m_wrapper)
            return net_success;
    }

    resume_state& r = w->resume;
    // After a reconnect, frames are dropped until resume_filter accepts one. The count is raised
    // before the verdict and lowered again for the accepted frame: five drops and then a match log
    // drop:5.
    if (!r.in_sync) {
        ++m_dropCount;
        const resume_verdict verdict = resume_filter(m_kind, r, type, time, number, w->play_direction);
        if (verdict == resume_verdict::drop_unknown) {
            SC_LOG(VQNET_LOG_ERR, "<dispatch_msg> err, need check last frame but type is not right\n");
            return net_success;
        }
        if (verdict == resume_verdict::drop)
            return net_success;
        r.in_sync = true;
        --m_dropCount;
        const std::string cur = stream_utc_text(time), last = stream_utc_text(r.last_frame_time);
        SC_LOG(VQNET_LOG_INFO,
               "<dispatch_msg>, receive right cur_type:%c, cur_time:%s, cur_no:%d, last_type:%c, last_time:%s, "
               "last_no:%d, drop:%d\n",
               type, cur.c_str(), static_cast<int>(number), r.last_type, last.c_str(),
               static_cast<int>(r.last_frame_no), static_cast<int>(m_dropCount));
    }
    // Frames of type 'A' do not move the resume position, and 'P' moves it without changing the
    // key time. After 'I' number 7 at time 1000, 'P' number 8 at 1040 and an 'A', the position is
    // number 8 with key time 1000.
    if (type != 'A') {
        r.last_type = type;
        r.last_frame_time = time;
        r.last_frame_no = number;
        if (type != 'P')
            r.last_key_time = time;
    }
    deliver(frame, frame_len);
    return net_success;
}

// Ends the stream for the consumer: type 6 is reported as no data, type 7 as end of file. If no
// frame ever came, a bare head with 1 at offset 8 goes first.
void stream_client::handle_end(int type)
{
    base_client_wrapper* w = m_wrapper;
    if (!w)
        return;
    if (!m_firstFrame) {
        std::uint8_t notice[kFrameHead] = {};
        put32(notice + 8, 1);
        deliver(notice, 0);
    }
    handle_connect_status(type == 6 ? 10 : 9);
    // The status callback may have detached the client, so the wrapper is checked again before it
    // is written to.
    if (!m_wrapper)
        return;
    // With the frame number at 0, the next opening starts afresh instead of looking for a position
    // in a finished stream.
    w->resume.last_frame_time = 0;
    w->resume.last_frame_no = 0;
    // Null data with length 0 marks the end, unlike the first-frame notice, which has length 0 but
    // a valid pointer.
    deliver(nullptr, 0);
}

// Sends type 5 if the device is waiting for it and the consumer has room or has asked. A forced
// call with nothing pending is remembered, so the next type 4 is answered at once even if the
// consumer is marked full.
void stream_client::handle_request_more(bool forced)
{
    if (forced)
        m_requestMoreForced = true;
    if (!m_requestMorePending || !(m_requestMoreForced || !m_consumerFull))
        return;
    send_item item;
    const int rc = send_small_msg(item, 5, nullptr, 0);
    SC_LOG(VQNET_LOG_INFO, "<handle_request_more>, result:%s\n", net_error_text(rc));
    send_in_loop(std::move(item));
    m_requestMorePending = m_requestMoreForced = m_consumerFull = false;
}

bool stream_client::request_more_from_outside()
{
    // The work is posted to the client's loop, where it runs apart from the caller. The captured
    // shared pointer keeps the client alive until then, and a stop in the meantime turns the call
    // into nothing.
    auto self = std::static_pointer_cast<stream_client>(shared_from_this());
    return io().post_while_running([self] {
        if (!self->stop_requested())
            self->handle_request_more(true);
    });
}

// Turns a status kind into JSON for the application. A kind without text, or a connected status
// with local port 0, is dropped without a callback. Session index 0 means none and is left out:
// port 50000 with index 3 gives {"local_tcp_port":50000,"session_index":3}.
void stream_client::handle_connect_status(int kind)
{
    base_client_wrapper* w = m_wrapper;
    if (!w || !w->status_callback)
        return;
    char text[128];
    const unsigned index = w->session.session_index;
    if (kind == status_connected) {
        const std::uint16_t port = local_port();
        if (port == 0)
            return;
        if (index != 0)
            std::snprintf(text, sizeof text, "{\"local_tcp_port\":%u,\"session_index\":%u}", port, index);
        else
            std::snprintf(text, sizeof text, "{\"local_tcp_port\":%u}", port);
    } else {
        const char* status = status_kind_text(kind);
        if (!status)
            return;
        // Whole texts: each one parses as JSON.
        if (index != 0)
            std::snprintf(text, sizeof text, "{\"status\":\"%s\",\"session_index\":%u}", status, index);
        else
            std::snprintf(text, sizeof text, "{\"status\":\"%s\"}", status);
    }
    // The text is a local buffer, so the receiver must copy it to keep it. The wrapper is not used
    // after this call.
    w->status_callback(text, w->user_data);
    SC_LOG(VQNET_LOG_INFO, "<handle_connect_status>, %s\n", text);
}

io_context& stream_io()
{
    return vqnet::net_pool().get_io_context();
}

// Puts a new client into the wrapper and starts it. Address, port and channel are read from the
// session here, so the session must be filled first.
bool install_stream_client(base_client_wrapper& w, const std::shared_ptr<stream_client>& c, bool auto_reconnect)
{
    w.client = c;
    c->set_server(w.session.address, w.session.log_name, static_cast<std::uint32_t>(w.session.port),
                  w.session.channel, auto_reconnect);
    if (!c->start()) {
        // A failed start leaves the wrapper without a client; detaching comes before the wrapper's
        // reference is dropped.
        c->detach();
        w.client.reset();
        return false;
    }
    return true;
}

} // namespace vq
