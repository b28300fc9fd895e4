/*
 * Keeps one client context for the process and prepares others in the same way against the shared
 * trust store.
 */
#include "v1/common/ssl_context_manager.h"

#include "core/common/tls_trust.h"

namespace vq_p2p_v1 {

ssl_context_manager& ssl_context_manager::instance()
{
    // Built on first use; concurrent first callers wait.
    static ssl_context_manager s_ctx;
    return s_ctx;
}

ssl_context_manager::ssl_context_manager() : ctx_(boost::asio::ssl::context::tls_client)
{
    init_ssl_context(ctx_, std::string());
}

bool ssl_context_manager::init_ssl_context(boost::asio::ssl::context& ctx, const std::string& host)
{
    return vq_p2p::prepare_client_context(ctx, host, vq_p2p::shared_trust_store());
}

} // namespace vq_p2p_v1
