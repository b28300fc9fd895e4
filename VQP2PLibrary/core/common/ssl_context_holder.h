// The TLS context holder of one generation: one process-wide object per `Generation` (a
// tag type) with its own prepared client context, and the preparation of the contexts
// the socket clients own (core/common/tls_trust.h). Both generations share this code,
// each keeping a holder of its own.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

#include "core/common/tls_trust.h"

namespace vq_p2p {

template <class Generation>
class ssl_context_holder {
public:
    static ssl_context_holder& instance()
    {
        static ssl_context_holder s_ctx;
        return s_ctx;
    }

    // Prepares a client context: always verifying against the shared system store, TLS
    // 1.2 at least, with the host check when `host` is not empty. False when a step failed.
    static bool init_ssl_context(boost::asio::ssl::context& ctx, const std::string& host)
    {
        return prepare_client_context(ctx, host, shared_trust_store());
    }

    // The holder's own context (verifying, no host check).
    boost::asio::ssl::context& context() { return ctx_; }

    ssl_context_holder(const ssl_context_holder&) = delete;
    ssl_context_holder& operator=(const ssl_context_holder&) = delete;

private:
    ssl_context_holder() : ctx_(boost::asio::ssl::context::tls_client) { init_ssl_context(ctx_, std::string()); }

    boost::asio::ssl::context ctx_;
};

} // namespace vq_p2p
