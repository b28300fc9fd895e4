// Two-way talk with a recorder: a stream client whose request names the channel (or none,
// for talk with the device as a whole) and which carries the caller's audio blocks to the
// device as data messages; and the handle that owns it.
#pragma once

#include <cstddef>

#include "vq_stream/stream_client.h"

namespace vq {

class talk_client : public stream_client {
public:
    // With `half_duplex` the talk counts as flowing once the device accepted the request,
    // instead of at the device's first audio frame.
    talk_client(io_context& io, base_client_wrapper* wrapper, bool half_duplex);

protected:
    void packer_msg_type(Json::Value& head) override;
    void packer_json_body(Json::Value& body) override;
};

class vq_talk_client_wrapper : public base_client_wrapper {
public:
    ~vq_talk_client_wrapper() override;
    int update_session_info(const char* json) override;
    // Makes a talk client for this handle and starts it: 0, or -1 when it cannot start.
    int start_client(bool auto_reconnect, const char* what);
    // Hands one block of audio to the running client (copied before it returns): 0
    // queued; -1 without a client, for a null or empty block, a client stopping or not
    // connected, or before the device said how to seal blocks; -2 when the copy failed.
    int send(const void* data, std::size_t length);

    bool half_duplex = false;
};

} // namespace vq
