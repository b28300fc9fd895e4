// How every TLS client context of the library is prepared, both generations alike:
// - trust is the system store through OpenSSL's default verify paths (so SSL_CERT_FILE
//   and SSL_CERT_DIR are honoured), loaded once into one store the contexts share; a
//   missing or empty store fails every handshake;
// - the peer is always verified, TLS 1.2 at least, named SSL_OP_* flags, no legacy
//   renegotiation with unpatched servers, no compression;
// - a known host text is always checked: an IP address against the certificate's IP
//   addresses, any other text against its DNS names;
// - the server name (SNI) is sent for names only, never for an IP address.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vq_p2p {

// A new store filled from OpenSSL's default verify paths, or null. The caller owns it.
X509_STORE* load_default_trust_store();

// The store loaded once for the whole process (null when it could not be made).
X509_STORE* shared_trust_store();

// Prepares a client context as above, with `store` as its trust (shared: its reference
// count is raised). An empty `host` adds no host check. Returns false when a step failed;
// the context then verifies against nothing and fails every handshake.
bool prepare_client_context(boost::asio::ssl::context& ctx, const std::string& host, X509_STORE* store);

// Sets the server name of a connection when `host` is a name (not an IP address, not
// empty). Returns whether one was set.
bool set_server_name(SSL* ssl, const std::string& host);

// Whether the text is an IPv4 or IPv6 address.
bool is_ip_address(const std::string& host);

} // namespace vq_p2p
