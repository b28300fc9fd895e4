/*
 * Builds the test certificates by running openssl and a Python script in a temporary folder. The
 * constructor makes the CA first, since the signed certificates need its key, and chains the steps
 * with &&, so the first failure skips the rest and leaves ok() false.
 */
#include "test_ca.h"

#include <fstream>

namespace p2ptest {

bool TestCa::Run(const std::vector<std::string>& argv)
{
    // Starts as a failure, so a run that sets no status does not pass for success.
    int status = -1;
    vqtest::RunCapture(argv, &status);
    return status == 0;
}

bool TestCa::MakeSigned(const std::string& name, const std::string& san)
{
    {
        std::ofstream ext(dir_.file(name + ".ext"));
        ext << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
    }
    // The first command makes the key and request, the second signs the request. The serial comes
    // from the name: "dns" gives 1000 + 21 + 100 = 1121. Names of equal length and first letter
    // would share one.
    return Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                key(name), "-out", dir_.file(name + ".csr"), "-subj", "/CN=" + name}) &&
           Run({"openssl", "x509", "-req", "-in", dir_.file(name + ".csr"), "-CA", ca_cert(), "-CAkey",
                dir_.file("ca.key"), "-set_serial", std::to_string(1000 + name.size() * 7 + name[0]), "-days", "2",
                "-extfile", dir_.file(name + ".ext"), "-out", cert(name)});
}

TestCa::TestCa()
{
    ok_ = Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", dir_.file("ca.key"), "-out", ca_cert(), "-days", "2", "-subj", "/CN=VQ P2P Test CA",
               "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
          MakeSigned("dns", "DNS:localhost") && MakeSigned("ip", "IP:127.0.0.1") &&
          MakeSigned("ip_in_dns", "DNS:127.0.0.1") && MakeSigned("other", "DNS:other.example") &&
          Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", key("self"), "-out", cert("self"), "-days", "2", "-subj", "/CN=localhost", "-addext",
               "subjectAltName=DNS:localhost"}) &&
          Run({"/usr/bin/python3", std::string(VQ_P2P_PEERS_DIR) + "/make_expired_cert.py", ca_cert(),
               dir_.file("ca.key"), cert("expired"), key("expired")});
}

} // namespace p2ptest
