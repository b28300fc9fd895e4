/*
 * Builds the two shared TLS client contexts, each once, on the first call of its accessor. Both
 * get a protocol range, the common options and the verification callback before any caller sees
 * them; they differ in the highest protocol version allowed.
 */
#include "vq_common/ssl_context_manager.h"

#include <openssl/ssl.h>

#include "vq_common/tls_trust.h"

namespace {

// Workarounds and no compression; never legacy renegotiation or a connection to a
// server that cannot do secure renegotiation.
void set_common_options(SSL_CTX* ctx)
{
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 |
                                 SSL_OP_NO_TLSv1_1 | SSL_OP_NO_RENEGOTIATION);
    // Some OpenSSL versions enable legacy server connect in every new context, so it has to be
    // cleared, not just left unset.
    SSL_CTX_clear_options(ctx, SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
}

} // namespace

namespace vq {

boost::asio::ssl::context& ssl_context_g()
{
    // A local static is initialized once even when several threads call at the same time; later
    // calls return the same object.
    static boost::asio::ssl::context context = [] {
        boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
        SSL_CTX* native = ctx.native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
        set_common_options(native);
        vqnet::install_tls_verification(native);
        return ctx;
    }();
    return context;
}

} // namespace vq

namespace vqnet {

boost::asio::ssl::context& ssl_context_manager::instance()
{
    static boost::asio::ssl::context context = [] {
        boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
        init_ssl_context(ctx, std::string(), nullptr, 0);
        return ctx;
    }();
    return context;
}

void ssl_context_manager::init_ssl_context(boost::asio::ssl::context& context, const std::string&, const char*,
                                           std::size_t)
{
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, 0); // the highest this OpenSSL knows
    set_common_options(native);
    // While verification is on, the callback refuses a stream that prepare_tls_stream has not
    // prepared.
    install_tls_verification(native);
}

} // namespace vqnet
