// The second generation's TLS context holder: its own prepared client context, and the
// preparation of the contexts the socket clients own (v0/common/tls_trust.h).
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

namespace vq_p2p_v1 {

class ssl_context_manager {
public:
    static ssl_context_manager& instance();

    // Prepares a client context: always verifying against the shared system store, TLS
    // 1.2 at least, with the host check when `host` is not empty. False when a step failed.
    static bool init_ssl_context(boost::asio::ssl::context& ctx, const std::string& host);

    // The manager's own context (verifying, no host check).
    boost::asio::ssl::context& context() { return ctx_; }

    ssl_context_manager(const ssl_context_manager&) = delete;
    ssl_context_manager& operator=(const ssl_context_manager&) = delete;

private:
    ssl_context_manager();

    boost::asio::ssl::context ctx_;
};

} // namespace vq_p2p_v1
