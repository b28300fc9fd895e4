// The live view: a stream client whose request names the channel, the stream ("Mainstream",
// "Substream", ...) and, when the device gave one, the index time to continue from; and
// the handle that owns it.
#pragma once

#include "vq_stream/stream_client.h"

namespace vq {

class live_client : public stream_client {
public:
    live_client(io_context& io, base_client_wrapper* wrapper);

protected:
    void packer_msg_type(Json::Value& head) override;
    void packer_json_body(Json::Value& body) override;
};

class vq_live_client_wrapper : public base_client_wrapper {
public:
    ~vq_live_client_wrapper() override;
    int update_session_info(const char* json) override;
    // Makes a live client for this handle and starts it: 0, or -1 when it cannot start.
    int start_client(bool auto_reconnect, const char* what);
};

} // namespace vq
