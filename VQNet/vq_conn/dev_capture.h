// The picture of one channel over a device's HTTP API: the request step on the capture's
// own HTTP client with the login's session values, the channel's name, the reply's
// "img_data" decoded and written to the caller's file.
#pragma once

#include <string>
#include <string_view>

#include "vq_conn/capture_reply.h"
#include "vq_http/client_info.h"

namespace vqnet {

class DevConnection;

class DevCapture {
public:
    explicit DevCapture(DevConnection* conn) : m_conn(conn) {}

    // Runs `request` (its https flag set from the session) and waits; true with the body
    // of a 200 reply that is not empty. False at once, sending nothing, when the session
    // cookie, token or device address is missing.
    bool HttpAPIRequest(vq::client_info&& request, std::string& reply);

private:
    DevConnection* m_conn;
};

// The HTTP-API capture of the C entry: 1 when the picture was written.
int capture_http(DevConnection* conn, unsigned channel, const char* path);

} // namespace vqnet
