/*
 * Makes short-lived certificates with the openssl program, serves one of them with s_server and
 * reads pins for comparison. The helpers build argument lists, and Run turns the exit status into
 * success or failure. Files are tied together only by folder and base name: whatever signs with
 * the CA needs ca.pem and ca.key written first, and TlsServer takes the same base name to find its
 * certificate and key. PinOfCertificate gives the pin to expect, PinFound the one the library
 * holds.
 */
#include "net_tls_fixture.h"

#include "media_fixture.h"

#include <cstdio>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "vq_common/cert_pins.h"
#include "vq_common/tls_trust.h"

namespace vqnettest {

namespace {

// The status starts at -1, so a run that never sets it counts as failed. The program's output is
// dropped.
bool Run(const std::vector<std::string>& argv)
{
    int status = -1;
    vqtest::RunCapture(argv, &status);
    return status == 0;
}

// The arguments for a self-signed P-256 certificate valid for two days; callers append extensions
// or a signing CA before running them. With -nodes the key is stored unencrypted, so that no
// passphrase is asked for.
std::vector<std::string> NewKeyRequest(const std::string& dir, const std::string& name, const std::string& subject)
{
    return {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj", subject};
}

bool MakeSigned(const std::string& dir, const std::string& name, const std::string& cn, const std::string& alt)
{
    std::vector<std::string> argv = NewKeyRequest(dir, name, "/CN=" + cn);
    // With -CA and -CAkey, the request is issued by the test CA instead of being signed with its
    // own new key.
    argv.insert(argv.end(), {"-addext", "subjectAltName=" + alt, "-addext", "basicConstraints=CA:FALSE", "-CA",
                             dir + "/ca.pem", "-CAkey", dir + "/ca.key"});
    return Run(argv);
}

// `name`.pem for "localhost" with the `extensions` given, its validity ended a day before it
// began (`openssl req -x509` takes no negative day count, `openssl x509 -req` does), signed
// as `signer` says ("-CA" and "-CAkey", or "-key").
bool MakeExpiredLocalhost(const std::string& dir, const std::string& name, const char* extensions,
                          const std::vector<std::string>& signer)
{
    // The extensions go through a file because `openssl x509 -req` does not take them over from
    // the request by default.
    const std::string ext = dir + "/" + name + ".ext";
    if (FILE* f = std::fopen(ext.c_str(), "w")) {
        std::fputs(extensions, f);
        std::fclose(f);
    } else {
        return false;
    }
    const std::string csr = dir + "/" + name + ".csr";
    std::vector<std::string> sign = {"openssl", "x509", "-req", "-in", csr};
    sign.insert(sign.end(), signer.begin(), signer.end());
    sign.insert(sign.end(), {"-days", "-1", "-extfile", ext, "-out", dir + "/" + name + ".pem"});
    // The request has to run first: it writes the CSR that the signing reads and, for a
    // self-signed certificate, also the key named in `signer`.
    return Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                dir + "/" + name + ".key", "-out", csr, "-subj", "/CN=localhost"}) &&
           Run(sign);
}

// Signed by the CA for "localhost" and 127.0.0.1, out of date.
bool MakeExpired(const std::string& dir)
{
    return MakeExpiredLocalhost(dir, "expired", "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n",
                                {"-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key"});
}

bool MakeSelfSigned(const std::string& dir, const std::string& name)
{
    std::vector<std::string> argv = NewKeyRequest(dir, name, "/CN=localhost");
    argv.insert(argv.end(), {"-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    return Run(argv);
}

bool MakeSelfSignedRsa(const std::string& dir, const std::string& name, unsigned bits)
{
    return Run({"openssl", "req", "-x509", "-newkey", "rsa:" + std::to_string(bits), "-nodes", "-keyout",
                dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
}

bool MakeSelfSignedForOtherName(const std::string& dir)
{
    std::vector<std::string> argv = NewKeyRequest(dir, "self_other", "/CN=other.example");
    argv.insert(argv.end(), {"-addext", "subjectAltName=DNS:other.example"});
    return Run(argv);
}

// Self-signed (`openssl x509 -req -key`) for "localhost" and 127.0.0.1, out of date.
bool MakeSelfSignedExpired(const std::string& dir)
{
    // This key does not exist yet when the list is built; MakeExpiredLocalhost writes it under the
    // same name before it signs.
    return MakeExpiredLocalhost(dir, "self_expired", "subjectAltName=DNS:localhost,IP:127.0.0.1\n",
                                {"-key", dir + "/self_expired.key"});
}

} // namespace

// The CA comes first because the three signed certificates need its files; the chain stops at the
// first failure. Each call makes a new key, which is why self_a and self_b differ although their
// names are the same.
bool MakeTestCertificates(const std::string& dir)
{
    std::vector<std::string> ca = NewKeyRequest(dir, "ca", "/CN=VQ test CA");
    ca.insert(ca.end(), {"-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    return Run(ca) && MakeSigned(dir, "localhost", "localhost", "DNS:localhost,IP:127.0.0.1") &&
           MakeSigned(dir, "other", "other.example", "DNS:other.example") && MakeExpired(dir) && MakeSelfSigned(dir, "self_a") &&
           MakeSelfSigned(dir, "self_b");
}

// Needs no CA files, so it does not depend on MakeTestCertificates having run.
bool MakeSelfSignedCertificatesToJudge(const std::string& dir)
{
    return MakeSelfSignedRsa(dir, "self_rsa512", 512) && MakeSelfSignedRsa(dir, "self_rsa1024", 1024) &&
           MakeSelfSignedExpired(dir) && MakeSelfSignedForOtherName(dir);
}

// Returns once the server accepts connections or the wait has ended without that; port() is then
// 0, which callers check before connecting. The -trace output is what tests search for handshake
// messages.
TlsServer::TlsServer(const std::string& dir, const std::string& cert_name, const std::vector<std::string>& extra,
                     unsigned port)
{
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(port), "-cert", dir + "/" + cert_name + ".pem",
                                     "-key", dir + "/" + cert_name + ".key", "-trace", "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Numbers the output files, so that servers started one after another in the same folder do
    // not share one.
    static int serial = 0;
    m_process = std::make_unique<PeerProcess>(argv, dir + "/s_server_" + std::to_string(++serial) + ".txt");
    // With a port given, s_server only says "ACCEPT".
    if (port != 0) {
        m_port = m_process->wait_for("ACCEPT").empty() ? 0 : port;
        return;
    }
    const std::string found = m_process->wait_for(R"(ACCEPT \S*:(\d+))");
    m_port = found.empty() ? 0 : static_cast<unsigned>(std::stoul(found));
}

std::string PinOfCertificate(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return std::string();
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert)
        return std::string();
    // The hash is taken before the certificate is freed, since PEM_read_X509 hands its ownership
    // to this function.
    const std::string hash = vqnet::public_key_hash(cert);
    X509_free(cert);
    return hash;
}

// Cannot be mistaken for a pin, which consists of hexadecimal digits only.
const char kPinFileUnreadable[] = "(pin file unreadable)";

std::optional<std::string> PinFound(const std::string& device)
{
    const vqnet::pin_lookup found = vqnet::cert_pins::instance().find(device);
    // Asked before pinned(), because an unreadable file must not pass for a missing pin or an
    // ordinary one. An empty string is a different answer from nullopt: the device has a line in
    // the file, but is pinned to no key.
    if (found.unreadable())
        return std::string(kPinFileUnreadable);
    if (!found.pinned())
        return std::nullopt;
    return found.value;
}

} // namespace vqnettest
