// 1000 sequential POSTs of the HTTP client over one keep-alive connection to lighttpd
// (plain and TLS, with and without Digest), requests per second as a ratio to curl
// sending the same 1000 requests in one invocation (`-K` with 1000 URLs) to the same
// server in the same run.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "net_tls_fixture.h"
#include "net_web_fixture.h"
#include "vq_common/cert_pins.h"
#include "vq_common/tls_trust.h"
#include "vq_http/http_digest_hash.h"
#include "vq_entries/vq_net_start.h"

namespace {

// Used for both the client loop and the number of URLs in the curl configuration, so the two rates
// cover equal work.
constexpr int kRequests = 1000;
// The same name and password go into the server's htdigest file, the client's login and curl's
// configuration; they have to agree or the Digest rounds fail.
const char kUser[] = "admin";
const char kPwd[] = "secret";

// Takes no Digest flag: the client holds the login in each round, and the target path decides
// whether the server asks for it. Returns -1 at the first request that does not end in exactly one
// outcome with status 200.
double ClientRequestsPerSecond(unsigned port, bool tls, const std::string& target)
{
    auto client = std::make_shared<vq::http_post_client>("bench");
    if (!client->set_login_param(vqnettest::Server("127.0.0.1", port, kUser, kPwd)))
        return -1;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        // A new recorder per request makes the size check below apply to this request alone.
        vqnettest::HttpRecorder rec;
        client->post(vqnettest::Request(target, tls, 5, 5), rec.callback<vq::http_post_client>(), false);
        // The outcomes are read right after post() with no wait in between, so a request whose
        // callback had not yet run by then would count as failed.
        const auto got = rec.outcomes();
        if (got.size() != 1 || got[0].status != 200)
            return -1;
    }
    // The clock is read before stop(), which keeps the closing of the client out of the figure.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    client->stop("bench", false);
    return kRequests / seconds;
}

// Writes one curl configuration holding the common options and then kRequests URLs, and times a
// single curl process working through it. Returns -1 when curl exits with an error.
double CurlRequestsPerSecond(const vqtest::TempDir& dir, unsigned port, bool tls, const std::string& target,
                             bool digest)
{
    // The empty data entry turns the requests into POSTs without a body, and http1.1 stops curl
    // from negotiating HTTP/2 over TLS.
    std::string config = "silent\nhttp1.1\ndata = \"\"\n";
    if (digest)
        config += std::string("digest\nuser = \"") + kUser + ":" + kPwd + "\"\n";
    // The server certificate is signed by the test CA, which curl's default store does not hold.
    if (tls)
        config += "cacert = \"" + dir.file("ca.pem") + "\"\n";
    const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + target;
    // An output entry pairs with one URL, so it is repeated for each; otherwise the remaining
    // bodies would go to standard output and into the captured text.
    for (int i = 0; i < kRequests; ++i)
        config += "url = \"" + url + "\"\noutput = \"/dev/null\"\n";
    // Written before the clock starts; curl's own start and its reading of these lines do count.
    vqnettest::WriteFile(dir.file("curl.cfg"), config);
    int status = -1;
    const auto start = std::chrono::steady_clock::now();
    vqtest::RunCapture({"curl", "-K", dir.file("curl.cfg"), "-w", "%{http_code}\\n"}, &status);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return status == 0 ? kRequests / seconds : -1;
}

} // namespace

int main()
{
    vqtest::TempDir dir;
    if (!vqnettest::MakeTestCertificates(dir.path())) {
        std::fprintf(stderr, "certificates could not be made\n");
        return 1;
    }
    // User and realm. The realm "vq" must equal the one in auth.require below, because it is part
    // of the hash.
    const std::string base = std::string(kUser) + ":vq";
    // An htdigest line is user:realm:hash, where the hash is the MD5 of user:realm:password. Here
    // that is "admin:vq:" followed by the MD5 of "admin:vq:secret".
    vqnettest::WriteFile(dir.file("htdigest"), base + ":" + parse_details::md5(base + ":" + kPwd) + "\n");
    vqnettest::Lighttpd server(dir.path(), dir.path(), {{"open/a.txt", "open"}, {"md5/a.txt", "digest"}},
                               "server.modules += (\"mod_auth\", \"mod_authn_file\")\n"
                               "auth.backend = \"htdigest\"\n"
                               "auth.backend.htdigest.userfile = \"" + dir.file("htdigest") + "\"\n"
                               "auth.require = (\"/md5/\" => (\"method\" => \"digest\", \"algorithm\" => \"MD5\", "
                               "\"realm\" => \"vq\", \"require\" => \"valid-user\"))\n");
    if (!server.running()) {
        std::fprintf(stderr, "lighttpd did not start\n");
        return 1;
    }
    vqnet::cert_pins::instance().set_path(dir.file("VQNet.pins"));
    vqnet::start_library(dir.path());
    // The test CA has to be set as trusted before the first TLS round, or the client would have no
    // ground to accept the server's certificate.
    vqnet::tls_trust_settings trust;
    trust.ca_file = dir.file("ca.pem");
    vqnet::set_tls_trust_settings(trust);
    int failed = 0;
    // Four rounds: plain, plain with Digest, TLS, TLS with Digest. In each the client runs first
    // and curl after it, against the same port and path.
    for (bool tls : {false, true}) {
        for (bool digest : {false, true}) {
            const unsigned port = tls ? server.https_port() : server.http_port();
            const std::string target = digest ? "/md5/a.txt" : "/open/a.txt";
            const double library = ClientRequestsPerSecond(port, tls, target);
            const double reference = CurlRequestsPerSecond(dir, port, tls, target, digest);
            // A failed round is counted and the others still run; the exit code reports it at the
            // end.
            if (library <= 0 || reference <= 0) {
                std::fprintf(stderr, "%s%s: a run failed (client %.1f/s, curl %.1f/s)\n", tls ? "TLS" : "plain",
                             digest ? " Digest" : "", library, reference);
                ++failed;
                continue;
            }
            std::printf("%d POSTs, %s%s: client %.1f/s; curl -K: %.1f/s; ratio %.2f\n", kRequests,
                        tls ? "TLS" : "plain", digest ? ", Digest" : "", library, reference, library / reference);
        }
    }
    vqnettest::ResetNetLibrary();
    return failed == 0 ? 0 : 1;
}
