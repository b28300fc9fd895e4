// A test certificate authority made at test time with the openssl command line (the
// expired certificate with python3-cryptography), in a folder removed afterwards. No key
// is kept in the tree.
#pragma once

#include <string>

#include "media_fixture.h"

namespace p2ptest {

class TestCa {
public:
    TestCa();
    bool ok() const { return ok_; }
    std::string ca_cert() const { return dir_.file("ca.pem"); }
    // Certificates made by the constructor, each with its key "<name>.key":
    //   "dns"       signed by the CA, DNS name localhost
    //   "ip"        signed by the CA, IP address 127.0.0.1
    //   "ip_in_dns" signed by the CA, "127.0.0.1" as a DNS name only
    //   "other"     signed by the CA, DNS name other.example
    //   "self"      self-signed, DNS name localhost
    //   "expired"   signed by the CA, DNS name localhost, expired yesterday
    std::string cert(const std::string& name) const { return dir_.file(name + ".pem"); }
    std::string key(const std::string& name) const { return dir_.file(name + ".key"); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // One more certificate signed by the CA, with `san` as its subjectAltName
    // ("DNS:lists.p2p.test"), as cert(name) and key(name).
    bool MakeSigned(const std::string& name, const std::string& san);

private:
    bool Run(const std::vector<std::string>& argv);

    vqtest::TempDir dir_;
    bool ok_ = false;
};

} // namespace p2ptest
