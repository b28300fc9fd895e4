// How the library's TLS streams trust a server: the chain against the system trust store
// (and an optional CA file), the name or address checked, and first-contact pinning of
// recorders whose certificates do not verify (most are self-signed).
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>

#include <functional>

#include <string>
#include <vector>

namespace vqnet {

// The trust switches of VQNet.ini.
struct tls_trust_settings {
    std::string ca_file;             // PEM file of further trusted CAs; empty: none
    bool verify = true;              // false: every certificate is accepted (test benches)
    bool first_contact_trust = true; // an unverifiable certificate is pinned on first contact
    bool srp_downgrade_guard = true; // a device that did an SRP-6 login never gets a plain one again
};

void set_tls_trust_settings(const tls_trust_settings& settings);
tls_trust_settings get_tls_trust_settings();

// Makes every handshake of streams of `ctx` run the trust check above (peer verification
// on, chain checked by this library).
void install_tls_verification(SSL_CTX* ctx);

// Prepares one stream for its handshake with `host`: server name for DNS names only, the
// name or address the certificate must carry, and the device its key is pinned under
// (`pin_id`; empty: host and port). False when the stream cannot be prepared.
bool prepare_tls_stream(SSL* ssl, const std::string& host, unsigned port, const std::string& pin_id);
// The same, with further names of the recorder (other spellings, the addresses the login's
// name resolved to, with its port): a pin under any of them holds for the handshake; the
// key is pinned under the pin name alone.
bool prepare_tls_stream(SSL* ssl, const std::string& host, unsigned port, const std::string& pin_id,
                        const std::vector<std::string>& also_names);

// The name a device's key is pinned under: `pin_id` (the device id through the agent), or
// host and port when it is empty, in the one form of pin_names.h.
std::string tls_pin_key(const std::string& host, unsigned port, const std::string& pin_id);

// After a handshake of a stream prepared above, before anything is sent on it: a key
// trusted on first contact is only trusted for the handshake until the pin file, looked at
// again under its lock off the network thread, shows no other key pinned meanwhile (by
// another process or thread) under any of the recorder's names; then the pin is written.
// `done(true)` goes on (at once, for a stream that needs no such check), `done(false)`
// fails as a refused handshake does (one log line); `done` runs on `executor`. When another
// program holds the lock, the pin is kept in memory and the stream goes on after a bounded
// wait (one log line).
void confirm_first_contact(SSL* ssl, const boost::asio::any_io_executor& executor, std::function<void(bool ok)> done);

// After a handshake of a stream prepared above: the key it showed, when pinned, is pinned
// under `name` too (the address and port a login named, when TLS ran on another port), so
// that the recorder counts as pinned for a later login naming it so. False (one log line)
// when `name` holds another key, or holds a pin while this handshake pinned none, or the
// pin file cannot be read.
bool pin_under_name_too(SSL* ssl, const std::string& name);

// The key's pin: SHA-256 of the certificate's public key (DER), in hexadecimal.
std::string public_key_hash(X509* cert);

} // namespace vqnet
