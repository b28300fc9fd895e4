#include "vq_common/tls_trust.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "vq_common/cert_pins.h"
#include "vq_common/pin_names.h"
#include "vq_common/vq_net_log.h"

namespace vqnet {

namespace {

// How long a first contact waits for the pin file's lock that another process holds (its
// rewrite of a full file takes far less) before its pin is kept in memory instead.
constexpr std::chrono::milliseconds kFirstContactLockWait{1000};

// What one stream is checked against, kept in the stream's ex-data.
struct tls_peer {
    std::string host;
    std::string pin_id;
    std::vector<std::string> also; // further names of the recorder, looked up, never pinned
    // Trusted on first contact, not confirmed yet: the key's hash and why its chain failed.
    std::string provisional;
    std::string first_contact_reason;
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

// Dates and names: what a self-signed certificate may fail, since its pinned key is its
// identity; every other certificate is refused for them.
bool dates_or_name(int error)
{
    switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return true;
    default:
        return false;
    }
}

// What one check of a chain found. The check runs past the failures above so that every
// other check (the key against the connection's security level among them) still runs.
struct chain_findings {
    int first = X509_V_OK;         // the first failure of any kind, for the log
    bool issuer_unknown = false;
    bool self_signed = false;      // the certificate alone, signed by its own key
    int dates_or_name = X509_V_OK; // the first such failure
    int other = X509_V_OK;         // any other failure: the check stops there

    bool verified() const { return first == X509_V_OK; }
    // Acceptable for first contact: the issuer unknown and nothing else wrong but, for a
    // self-signed certificate, its dates or name.
    bool trustable_on_first_contact() const
    {
        return issuer_unknown && other == X509_V_OK && (self_signed || dates_or_name == X509_V_OK);
    }
};

int collect_failure(int ok, X509_STORE_CTX* ctx)
{
    if (ok)
        return 1;
    auto* found = static_cast<chain_findings*>(X509_STORE_CTX_get_app_data(ctx));
    const int error = X509_STORE_CTX_get_error(ctx);
    if (!found)
        return 0;
    if (found->first == X509_V_OK)
        found->first = error;
    if (issuer_unknown(error)) {
        found->issuer_unknown = true;
        found->self_signed = found->self_signed || error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
        return 1;
    }
    if (dates_or_name(error)) {
        if (found->dates_or_name == X509_V_OK)
            found->dates_or_name = error;
        return 1;
    }
    found->other = error;
    return 0;
}

// The chain against our store at the connection's security level, with the name or
// address check.
chain_findings check_chain(X509_STORE* store, X509_STORE_CTX* handshake, SSL* ssl, const std::string& host)
{
    chain_findings found;
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (!ctx || X509_STORE_CTX_init(ctx, store, X509_STORE_CTX_get0_cert(handshake),
                                    X509_STORE_CTX_get0_untrusted(handshake)) != 1) {
        X509_STORE_CTX_free(ctx);
        found.first = found.other = X509_V_ERR_UNSPECIFIED;
        return found;
    }
    X509_STORE_CTX_set_default(ctx, "ssl_server");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_auth_level(param, SSL_get_security_level(ssl));
    const bool named = is_ip_address(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                           : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
    X509_STORE_CTX_set_app_data(ctx, &found);
    X509_STORE_CTX_set_verify_cb(ctx, collect_failure);
    if (!named || X509_verify_cert(ctx) != 1) {
        if (found.other == X509_V_OK) {
            const int error = X509_STORE_CTX_get_error(ctx);
            found.other = error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error;
        }
        if (found.first == X509_V_OK)
            found.first = found.other;
    }
    X509_STORE_CTX_free(ctx);
    return found;
}

int refuse(X509_STORE_CTX* handshake, int error)
{
    X509_STORE_CTX_set_error(handshake, error);
    return 0;
}

void log_other_key(const std::string& device, const std::string& hash, const std::string& pin)
{
    vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "refused %s: key %s differs from pin %s\n", device.c_str(),
                     hash.c_str(), pin.c_str());
}

int refuse_other_key(X509_STORE_CTX* handshake, const std::string& device, const std::string& hash,
                     const std::string& pin)
{
    log_other_key(device, hash, pin);
    return refuse(handshake, X509_V_ERR_CERT_REJECTED);
}

// The pin of the recorder a stream reaches, under its pin name or any further name of it
// (another spelling, the address its name resolved to): a pin under any of them holds, and
// one that another key holds is what the check meets first.
pin_lookup pin_of_peer(const tls_peer& peer, const std::string& hash)
{
    pin_lookup first = cert_pins::instance().find(peer.pin_id);
    if (first.unreadable() || (first.pinned() && first.value != hash))
        return first;
    for (const std::string& name : peer.also) {
        pin_lookup other = cert_pins::instance().find(name);
        if (other.unreadable() || (other.pinned() && other.value != hash))
            return other;
        if (!first.pinned())
            first = other;
    }
    return first;
}

// Replaces OpenSSL's chain check for every stream of the library's contexts. A pinned
// device must show its pinned key whoever signed the new one; an unpinned one passes by
// its chain, or on first contact when only its issuer is unknown (and, for a self-signed
// certificate, its dates or name). A key below the connection's security level, or any
// other failure, is refused in every case.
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
    const pin_lookup pinned = pin_of_peer(*peer, hash);
    if (pinned.unreadable()) {
        // No key can be checked against the pins, nor pinned: nothing is trusted.
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "refused %s: %s\n", peer->pin_id.c_str(),
                         pinned.problem.c_str());
        return refuse(handshake, X509_V_ERR_APPLICATION_VERIFICATION);
    }
    if (pinned.pinned() && (hash.empty() || pinned.value != hash))
        return refuse_other_key(handshake, peer->pin_id, hash, pinned.value);
    const chain_findings found = check_chain(store.get(), handshake, ssl, peer->host);
    if (found.verified())
        return 1;
    const int error = found.first;
    if (!settings.first_contact_trust) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "refused %s: %s\n", peer->host.c_str(),
                         X509_verify_cert_error_string(error));
        return refuse(handshake, error);
    }
    if (pinned.pinned()) {
        if (found.other == X509_V_OK)
            return 1; // the pinned key again: its dates and names decide nothing
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "refused %s: %s\n", peer->pin_id.c_str(),
                         X509_verify_cert_error_string(found.other));
        return refuse(handshake, found.other);
    }
    if (!found.trustable_on_first_contact()) {
        const int reason = found.other != X509_V_OK ? found.other
                           : found.dates_or_name != X509_V_OK ? found.dates_or_name
                                                               : error;
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "refused %s, not pinned: %s\n", peer->pin_id.c_str(),
                         X509_verify_cert_error_string(reason));
        return refuse(handshake, reason);
    }
    if (hash.empty()) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "pin of %s not kept, refused: no key\n", peer->pin_id.c_str());
        return refuse(handshake, X509_V_ERR_APPLICATION_VERIFICATION);
    }
    // Another thread or process may pin the device meanwhile: the stream is trusted for its
    // handshake alone, and confirm_first_contact looks at the file again under its lock
    // before anything is sent on it.
    auto* marked = static_cast<tls_peer*>(SSL_get_ex_data(ssl, peer_index()));
    marked->provisional = hash;
    marked->first_contact_reason = X509_verify_cert_error_string(error);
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
    return pin_id.empty() ? pin_name(host, port) : pin_id;
}

bool prepare_tls_stream(SSL* ssl, const std::string& host, unsigned port, const std::string& pin_id)
{
    return prepare_tls_stream(ssl, host, port, pin_id, std::vector<std::string>());
}

bool prepare_tls_stream(SSL* ssl, const std::string& host, unsigned port, const std::string& pin_id,
                        const std::vector<std::string>& also_names)
{
    if (!ssl || host.empty())
        return false;
    if (!is_ip_address(host) && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        return false;
    auto peer = std::make_unique<tls_peer>();
    peer->host = host;
    peer->pin_id = tls_pin_key(host, port, pin_id);
    for (const std::string& name : also_names)
        if (!name.empty() && name != peer->pin_id)
            peer->also.push_back(name);
    delete static_cast<tls_peer*>(SSL_get_ex_data(ssl, peer_index()));
    if (SSL_set_ex_data(ssl, peer_index(), peer.get()) != 1)
        return false;
    peer.release();
    return true;
}

bool pin_under_name_too(SSL* ssl, const std::string& name)
{
    const tls_peer* peer = ssl ? static_cast<const tls_peer*>(SSL_get_ex_data(ssl, peer_index())) : nullptr;
    if (name.empty() || !peer || peer->pin_id == canonical_pin_name(name) || !get_tls_trust_settings().verify)
        return true;
    const pin_lookup pinned = cert_pins::instance().find(peer->pin_id);
    pin_lookup named = cert_pins::instance().find(name);
    if (pinned.unreadable() || named.unreadable()) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "refused %s: %s\n", peer->pin_id.c_str(),
                         (pinned.unreadable() ? pinned : named).problem.c_str());
        return false;
    }
    if (!pinned.pinned())
        return !named.pinned(); // verified by its chain; a recorder pinned under the name must show that key
    if (!named.pinned()) {
        std::string problem;
        switch (cert_pins::instance().keep_if_new(name, pinned.value, &named.value, &problem)) {
        case cert_pins::first_pin::kept:
            vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_CERT, "pinned %s under %s too: %s\n", peer->pin_id.c_str(),
                             name.c_str(), pinned.value.c_str());
            return true;
        case cert_pins::first_pin::failed:
            vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "pin of %s not kept under %s, refused: %s\n",
                             peer->pin_id.c_str(), name.c_str(), problem.c_str());
            return false;
        case cert_pins::first_pin::found:
            break; // pinned under the name meanwhile: that key decides
        }
    }
    if (named.value == pinned.value)
        return true;
    vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "refused %s: key %s differs from pin %s of %s\n",
                     peer->pin_id.c_str(), pinned.value.c_str(), named.value.c_str(), name.c_str());
    return false;
}

void confirm_first_contact(SSL* ssl, const boost::asio::any_io_executor& executor, std::function<void(bool)> done)
{
    auto* peer = ssl ? static_cast<tls_peer*>(SSL_get_ex_data(ssl, peer_index())) : nullptr;
    if (!peer || peer->provisional.empty())
        return done(true);
    std::vector<std::string> names{peer->pin_id};
    names.insert(names.end(), peer->also.begin(), peer->also.end());
    const std::string device = peer->pin_id, hash = peer->provisional, reason = peer->first_contact_reason;
    peer->provisional.clear();
    cert_pins::instance().confirm_first(
        names, hash,
        [executor, done = std::move(done), device, hash, reason](cert_pins::first_pin result, const std::string& pinned,
                                                                 const std::string& problem) mutable {
            bool ok = false;
            if (result == cert_pins::first_pin::failed)
                vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "pin of %s not kept, refused: %s\n", device.c_str(),
                                 problem.c_str());
            else if (result == cert_pins::first_pin::found && pinned != hash)
                log_other_key(device, hash, pinned); // pinned meanwhile by another thread or process
            else
                ok = true;
            if (ok && result == cert_pins::first_pin::kept)
                vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_CERT, "pinned %s on first contact (%s): %s\n",
                                 device.c_str(), reason.c_str(), hash.c_str());
            boost::asio::post(executor, [done = std::move(done), ok] { done(ok); });
        },
        kFirstContactLockWait);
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
