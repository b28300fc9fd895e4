/*
 * Prepares OpenSSL client contexts that accept a peer only when its chain verifies against the
 * trust store and, where a host is given, its certificate matches that host.
 * prepare_client_context installs check_host, which runs later, while a handshake verifies the
 * chain. The server name is set separately, on each connection.
 */
#include "core/common/tls_trust.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <openssl/x509v3.h>

namespace vq_p2p {
namespace {

// The host check, called by OpenSSL for each certificate of the peer's chain.
bool check_host(const std::string& host, bool preverified, boost::asio::ssl::verify_context& ctx)
{
    if (!preverified)
        return false;
    X509_STORE_CTX* store_ctx = ctx.native_handle();
    // Depth 0 is the peer's own certificate, the one that must name the host: in a chain of three,
    // depths 2 and 1 pass here.
    if (X509_STORE_CTX_get_error_depth(store_ctx) > 0)
        return true;
    X509* cert = X509_STORE_CTX_get_current_cert(store_ctx);
    if (!cert)
        return false;
    if (is_ip_address(host))
        return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
    char* matched = nullptr;
    const bool ok = X509_check_host(cert, host.data(), host.size(), 0, &matched) == 1;
    OPENSSL_free(matched);
    return ok;
}

} // namespace

X509_STORE* load_default_trust_store()
{
    X509_STORE* store = X509_STORE_new();
    if (!store)
        return nullptr;
    if (X509_STORE_set_default_paths(store) != 1) {
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

X509_STORE* shared_trust_store()
{
    // Initialised once, even under concurrent first calls; a failed load stays null and is not
    // retried.
    static X509_STORE* s_store = load_default_trust_store();
    return s_store;
}

bool is_ip_address(const std::string& host)
{
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !host.empty() && !ec;
}

bool prepare_client_context(boost::asio::ssl::context& ctx, const std::string& host, X509_STORE* store)
{
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_options(native, (SSL_OP_ALL & ~SSL_OP_LEGACY_SERVER_CONNECT) | SSL_OP_NO_COMPRESSION |
                                    SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    // Setting options only adds bits, so a flag on by default must be cleared.
    SSL_CTX_clear_options(native, SSL_OP_LEGACY_SERVER_CONNECT);
    bool ok = SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) == 1;
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    // Without a store of our own the context trusts nothing: an empty store, never none.
    X509_STORE* trust = store;
    if (trust) {
        // The context takes over one reference and drops it when freed; without this the shared
        // store would go with it.
        X509_STORE_up_ref(trust);
    } else {
        trust = X509_STORE_new();
        ok = false;
    }
    SSL_CTX_set_cert_store(native, trust);
    if (!host.empty()) {
        boost::system::error_code ec;
        // Must follow SSL_CTX_set_verify, whose null callback would replace this one.
        ctx.set_verify_callback(
            [host](bool preverified, boost::asio::ssl::verify_context& vctx) {
                return check_host(host, preverified, vctx);
            },
            ec);
        if (ec)
            ok = false;
    }
    return ok;
}

bool set_server_name(SSL* ssl, const std::string& host)
{
    if (!ssl || host.empty() || is_ip_address(host))
        return false;
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

} // namespace vq_p2p
