// The library's two process-wide TLS client contexts: the HTTP client's (TLS 1.2 only)
// and the connection layer's (TLS 1.2 and 1.3). Both verify the server through the
// trust check of tls_trust.h; each stream is prepared with prepare_tls_stream.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace vq {

// The HTTP client's context, made on first use.
boost::asio::ssl::context& ssl_context_g();

} // namespace vq

namespace vqnet {

class ssl_context_manager {
public:
    // The connection layer's context, made on first use.
    static boost::asio::ssl::context& instance();

    // Sets the connection layer's options and trust check on `context`. The host and CA
    // text are not used: the trust comes from the system store and VQNet.ini.
    static void init_ssl_context(boost::asio::ssl::context& context, const std::string& host, const char* ca_text,
                                 std::size_t ca_len);
};

} // namespace vqnet
