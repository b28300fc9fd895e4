// Certificates made for one test with `openssl req`, and `openssl s_server` run on them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net_peer_process.h"

namespace vqnettest {

// A test CA with three certificates it signed ("localhost" with 127.0.0.1, "other.example",
// and "expired", for localhost but out of date), and two self-signed "localhost"
// certificates with different keys. Files "<name>.pem" and "<name>.key" in `dir`: ca,
// localhost, other, expired, self_a, self_b.
bool MakeTestCertificates(const std::string& dir);

// Self-signed certificates that first-contact trust must judge by more than their issuer:
// "self_rsa512" and "self_rsa1024" for "localhost" with keys below the usual security level
// (a server needs `-cipher DEFAULT:@SECLEVEL=0` to offer them, and TLS 1.2 for the 512-bit
// one), "self_expired" for "localhost" but out of date, and "self_other" for
// "other.example" only. Files "<name>.pem" and "<name>.key" in `dir`.
bool MakeSelfSignedCertificatesToJudge(const std::string& dir);

// The pin the library keeps for the certificate in the PEM file at `path` (the hash of its
// public key); empty when the file holds none.
std::string PinOfCertificate(const std::string& path);

// What the library's pin file holds for `device`: its pin, nothing when it holds none, or
// kPinFileUnreadable when the file cannot be read.
extern const char kPinFileUnreadable[];
std::optional<std::string> PinFound(const std::string& device);

// `openssl s_server -trace -www` on port 0 with one certificate.
class TlsServer {
public:
    TlsServer(const std::string& dir, const std::string& cert_name, const std::vector<std::string>& extra = {},
              unsigned port = 0);
    unsigned port() const { return m_port; }
    void stop() { m_process->stop(); }
    std::string output() const { return m_process->output(); }

private:
    std::unique_ptr<PeerProcess> m_process;
    unsigned m_port = 0;
};

} // namespace vqnettest
