// The message protocol of the recorders' HTTP-API streams over the stream transport: the
// two-step opening, heartbeats, request-more flow control, JSON heads and bodies with
// bodies and frame prefixes sealed by AES-256-GCM under the stream key (version 0) or
// all in the clear (version 1), frames handed to the owner, and JSON status texts.
//
// Message: "MPTg", u32 head length, u32 body length, u32 length of all after these 16
// bytes; the JSON head, the JSON body, the payload (all little-endian).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <json/value.h>

#include "vq_common/json_bounds.h"
#include "vq_stream/client_wrapper.h"
#include "vq_stream/net_error_code.h"
#include "vq_stream/tcp_client.h"

namespace vq {

// The parts of a message that decide what to do with it.
struct mptg_parsed {
    int msg_type = -1;
    int result = 200;
    std::uint32_t encrypt_length = 0;
    bool has_encrypt_length = false; // the body gave "encrypt_length" (even 0)
};

// The status text of a device result: 400 to 416 give the texts of kinds 11 to 27 (407
// none); null for any other result.
const char* result_status_text(int result);
// The text of a status kind of handle_connect_status, or null for kinds without one.
const char* status_kind_text(int kind);
// The JSON text form every head and body goes out in: styled, one tab, " : ".
std::string styled_json(const Json::Value& value);

// A message's head is one small object ({"msg_type":8,"result":200}); its body the open
// answer (result, check id, session id) or a frame's seal length and time: each well
// under 1 KiB, even indented. A larger text is dropped unparsed, never built into a tree.
constexpr vqnet::json_bounds kMptgHeadJsonBounds{4 * 1024, 256, 8};
constexpr vqnet::json_bounds kMptgBodyJsonBounds{64 * 1024, 1024, 16};

class stream_client : public tcp_client {
public:
    static constexpr std::uint32_t kMaxMessage = 0xFFFFFF;       // with its 16-byte head
    static constexpr std::uint32_t kMaxFramePayload = 16777216;  // FrameSize
    static constexpr std::uint32_t kUnlimited = 2147483647;

    stream_client(io_context& io, int log_module, base_client_wrapper* wrapper, stream_kind kind);

    // The flow-control step: with a request-more pending and the consumer not full (or
    // forced), one request-more goes out.
    void handle_request_more(bool forced);
    // Posts handle_request_more(true) to the io thread; false when it cannot run.
    bool request_more_from_outside();
    // Io thread: the owner goes away; nothing of it is touched any more.
    void detach() { m_wrapper = nullptr; }

    stream_kind kind() const { return m_kind; }
    // Whether this connection may send data messages: the device has said how their
    // payloads are sealed (a sealed session), or the stream is open (a clear one). Until
    // then a block could only go out in the clear.
    bool seal_known() const { return m_sealKnown; }
    // Tests: the result of the last unpacker failure (0: none yet).
    std::atomic<int> last_unpack_error{0};
    // Tests: frames dropped while re-synchronising on this connection.
    std::uint32_t drop_count() const { return m_dropCount; }

protected:
    // The client's "msg_type" in the stream request's head, and its fields in the body.
    virtual void packer_msg_type(Json::Value& head) = 0;
    virtual void packer_json_body(Json::Value& body) = 0;
    // Whether "network frame arrieved" goes out at type 11 instead of the first frame.
    bool first_frame_status_at_start = false;
    base_client_wrapper* wrapper() const { return m_wrapper; }

    int packer(send_item& out) override;
    int unpacker(buffer& in) override;
    int packer_heart_beat(send_item& out) override;
    void handle_connect_status(int kind) override;
    void clear_counters() override;
    int send_data(buffer& data) override;

    int send_small_msg(send_item& out, int type, const std::uint8_t* payload, std::size_t length);

private:
    int packer_first(send_item& out);
    int packer_second(send_item& out);
    // Appends one message: JSON texts, payload with its first `sealed` bytes sealed.
    int append_message(buffer& out, const std::string& head, const std::string& body, const std::uint8_t* payload,
                       std::size_t length, std::size_t sealed);
    int dispatch_msg(std::uint8_t* message, std::uint32_t head_len, std::uint32_t body_len, std::uint32_t rest);
    int parse_json(const char* text, std::size_t length, const vqnet::json_bounds& bounds, mptg_parsed& parsed);
    int handle_frame(std::uint8_t* frame, std::size_t length, std::uint32_t encrypt_length);
    void handle_end(int type);
    void report_open(int result);
    void deliver(const std::uint8_t* data, unsigned length);
    const char* prefix_format() const;

    base_client_wrapper* m_wrapper;
    const stream_kind m_kind;
    std::uint32_t m_seq;
    bool m_firstSent = false;
    bool m_openReported = false;
    bool m_firstFrame = false;
    bool m_sendLogged = false;
    bool m_requestMorePending = false;
    bool m_requestMoreForced = false;
    bool m_consumerFull = false;
    std::uint32_t m_dropCount = 0;
    std::uint32_t m_encryptLimit = 0;
    std::atomic<bool> m_sealKnown{false};
};

// The io context every stream client runs on (the library's network pool).
io_context& stream_io();

// Hands `c` to its handle `w` as the handle's client, gives it the session's server and
// starts it; when it cannot start, the handle is left without a client and false returned.
bool install_stream_client(base_client_wrapper& w, const std::shared_ptr<stream_client>& c, bool auto_reconnect);

// The start step every stream handle shares: makes its client (`Client`, constructed with
// the io context, the handle and `args`) and installs it. The client, or null when it
// could not be made or started.
template <class Client, class... Args>
std::shared_ptr<Client> start_stream_client(base_client_wrapper& w, bool auto_reconnect, Args&&... args)
{
    std::shared_ptr<Client> c;
    try {
        c = std::make_shared<Client>(stream_io(), &w, std::forward<Args>(args)...);
    } catch (...) {
        return nullptr;
    }
    return install_stream_client(w, c, auto_reconnect) ? c : nullptr;
}

} // namespace vq
