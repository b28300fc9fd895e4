#include "vq_common/tls_trust.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

#include "vq_common/cert_pins.h"
#include "vq_common/vq_net_log.h"

namespace vqnet {

namespace {

// What one stream is checked against, kept in the stream's ex-data.
struct tls_peer {
    std::string host;
    std::string pin_id;
};

struct store_deleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using store_ptr = std::shared_ptr<X509_STORE>;

struct trust_state {
    std::mutex mutex;
    tls_trust_settings settings;
    store_ptr store; // built on first use after the settings change
};

trust_state& state()
{
    static trust_state s;
    return s;
}

// The system trust store through OpenSSL's default paths, plus the configured CA file.
store_ptr build_store(const tls_trust_settings& settings)
{
    store_ptr store(X509_STORE_new(), store_deleter());
    if (!store)
        return store;
    X509_STORE_set_default_paths(store.get());
    if (!settings.ca_file.empty() && X509_STORE_load_file(store.get(), settings.ca_file.c_str()) != 1)
        vqnet_log_module(VQNET_LOG_WARN, VQNET_MOD_CERT, "ca file %s not loaded\n", settings.ca_file.c_str());
    return store;
}

void snapshot(tls_trust_settings& settings, store_ptr& store)
{
    trust_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.store)
        s.store = build_store(s.settings);
    settings = s.settings;
    store = s.store;
}

int peer_index()
{
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<tls_peer*>(ptr);
        });
    return index;
}

bool is_ip_address(const std::string& host)
{
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    if (!ip)
        return false;
    ASN1_OCTET_STRING_free(ip);
    return true;
}

// The chain against our store, with the name or address check.
bool chain_verifies(X509_STORE* store, X509_STORE_CTX* handshake, const std::string& host, int& error)
{
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (!ctx)
        return false;
    bool ok = false;
    if (X509_STORE_CTX_init(ctx, store, X509_STORE_CTX_get0_cert(handshake), X509_STORE_CTX_get0_untrusted(handshake)) == 1) {
        X509_STORE_CTX_set_default(ctx, "ssl_server");
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        const bool named = is_ip_address(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                               : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
        ok = named && X509_verify_cert(ctx) == 1;
        error = X509_STORE_CTX_get_error(ctx);
    }
    X509_STORE_CTX_free(ctx);
    return ok;
}

// The chain failed only because its issuer is unknown (a self-signed recorder, or a CA
// nobody here trusts): the one failure first-contact trust may overlook.
bool issuer_unknown(int error)
{
    switch (error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return true;
    default:
        return false;
    }
}

int refuse(X509_STORE_CTX* handshake, int error)
{
    X509_STORE_CTX_set_error(handshake, error);
    return 0;
}

// Replaces OpenSSL's chain check for every stream of the library's contexts. A pinned
// device must show its pinned key whoever signed the new one; an unpinned one passes by
// its chain, or on first contact when only its issuer is unknown.
int verify_server(X509_STORE_CTX* handshake, void*)
{
    tls_trust_settings settings;
    store_ptr store;
    snapshot(settings, store);
    if (!settings.verify)
        return 1;

    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(handshake, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const tls_peer* peer = ssl ? static_cast<const tls_peer*>(SSL_get_ex_data(ssl, peer_index())) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(handshake);
    if (!peer || !leaf || !store)
        return refuse(handshake, X509_V_ERR_UNSPECIFIED);

    const std::string hash = public_key_hash(leaf);
    const std::optional<std::string> pinned = cert_pins::instance().find(peer->pin_id);
    if (pinned && (hash.empty() || *pinned != hash)) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "refused %s: key %s differs from pin %s\n",
                         peer->pin_id.c_str(), hash.c_str(), pinned->c_str());
        return refuse(handshake, X509_V_ERR_CERT_REJECTED);
    }
    int error = X509_V_OK;
    if (chain_verifies(store.get(), handshake, peer->host, error))
        return 1;
    if (!settings.first_contact_trust) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "refused %s: %s\n", peer->host.c_str(),
                         X509_verify_cert_error_string(error));
        return refuse(handshake, error);
    }
    if (pinned)
        return 1; // the pinned key again
    if (!issuer_unknown(error)) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "refused %s, not pinned: %s\n", peer->pin_id.c_str(),
                         X509_verify_cert_error_string(error));
        return refuse(handshake, error);
    }
    if (hash.empty() || !cert_pins::instance().store(peer->pin_id, hash)) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "pin of %s not kept, refused\n", peer->pin_id.c_str());
        return refuse(handshake, X509_V_ERR_APPLICATION_VERIFICATION);
    }
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_CERT, "pinned %s on first contact (%s): %s\n", peer->pin_id.c_str(),
                     X509_verify_cert_error_string(error), hash.c_str());
    return 1;
}

} // namespace

void set_tls_trust_settings(const tls_trust_settings& settings)
{
    trust_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.settings = settings;
    s.store.reset();
}

tls_trust_settings get_tls_trust_settings()
{
    trust_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.settings;
}

void install_tls_verification(SSL_CTX* ctx)
{
    peer_index();
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_server, nullptr);
}

std::string tls_pin_key(const std::string& host, unsigned port, const std::string& pin_id)
{
    return pin_id.empty() ? host + ':' + std::to_string(port) : pin_id;
}

bool prepare_tls_stream(SSL* ssl, const std::string& host, unsigned port, const std::string& pin_id)
{
    if (!ssl || host.empty())
        return false;
    if (!is_ip_address(host) && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        return false;
    auto peer = std::make_unique<tls_peer>();
    peer->host = host;
    peer->pin_id = tls_pin_key(host, port, pin_id);
    delete static_cast<tls_peer*>(SSL_get_ex_data(ssl, peer_index()));
    if (SSL_set_ex_data(ssl, peer_index(), peer.get()) != 1)
        return false;
    peer.release();
    return true;
}

bool pin_under_name_too(SSL* ssl, const std::string& name)
{
    const tls_peer* peer = ssl ? static_cast<const tls_peer*>(SSL_get_ex_data(ssl, peer_index())) : nullptr;
    if (name.empty() || !peer || peer->pin_id == name || !get_tls_trust_settings().verify)
        return true;
    const std::optional<std::string> pinned = cert_pins::instance().find(peer->pin_id);
    const std::optional<std::string> named = cert_pins::instance().find(name);
    if (!pinned)
        return !named; // verified by its chain; a recorder pinned under the name must show that key
    if (named) {
        if (*named == *pinned)
            return true;
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "refused %s: key %s differs from pin %s of %s\n",
                         peer->pin_id.c_str(), pinned->c_str(), named->c_str(), name.c_str());
        return false;
    }
    if (!cert_pins::instance().store(name, *pinned)) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "pin of %s not kept under %s, refused\n",
                         peer->pin_id.c_str(), name.c_str());
        return false;
    }
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_CERT, "pinned %s under %s too: %s\n", peer->pin_id.c_str(),
                     name.c_str(), pinned->c_str());
    return true;
}

std::string public_key_hash(X509* cert)
{
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    if (length <= 0)
        return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool ok = EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok)
        return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < digestLength; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

} // namespace vqnet
