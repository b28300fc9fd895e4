// The picture of one channel over a device's HTTP API: the request step on the capture's
// own HTTP client with the login's session values, the channel's name, the reply's
// "img_data" decoded and written to the caller's file.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/string_body.hpp>

#include "vq_picture/capture_reply.h"
#include "vq_http/client_info.h"
#include "vq_http/http_client.h"

namespace vqnet {

class DevConnection;

// The HTTP client of the jobs that ask a device's HTTP API: JSON text in, text out.
using api_client = vq::http_client<boost::beast::http::string_body, boost::beast::http::string_body>;

// Binds `client` to the login's HTTP-API session (address, port, log tag, own
// peer-to-peer flag, cookie and token) and sets the request's https flag. False, the
// client untouched, when the cookie, the token or the address is missing, when called on
// the io thread (the request would wait for itself) or when the client runs already.
bool bind_http_api_session(DevConnection* conn, api_client& client, vq::client_info& request);

// Runs the request on a bound client and waits; then stops the client with the target
// as the reason. `status` is the HTTP status of a reply that came without error (0 when
// none came), `reply` its body.
void run_http_api_request(api_client& client, vq::client_info&& request, unsigned& status, std::string& reply);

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
