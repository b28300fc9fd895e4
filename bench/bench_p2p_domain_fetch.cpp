// 200 sequential HTTPS GETs of a server list, each on a fresh TLS connection: the second
// generation's HTTPS session against curl making the same 200 requests with
// "Connection: close" (one curl run, -K list), on the same Python HTTPS server in the same
// run. The test CA is made at start and trusted through SSL_CERT_FILE.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "media_fixture.h"
#include "support/https_list_server.h"
#include "test_ca.h"
#include "v1/common/io_context_pool.h"
#include "v1/net/session_https.h"

namespace {

// Times two ways of fetching one small JSON list over HTTPS and prints the ratio of the two times.
// main makes the certificates, starts the server and the io_context pool, then runs CurlRun and
// LibraryRun one after the other, so they do not compete for the server. Both return seconds, or
// -1 on failure, and main turns the two results into the exit code. The sessions of LibraryRun
// work on the pool's first loop, so the pool has to be running before that call.
constexpr int kFetches = 200;
const char kBody[] = R"({"ip_list":["10.0.0.1","10.0.0.2","10.0.0.3"],"port":443})";

using clock_type = std::chrono::steady_clock;

// Seconds for kFetches sessions one after the other; -1 when one failed.
double LibraryRun(int port)
{
    auto& pool = vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance();
    const auto begin = clock_type::now();
    for (int i = 0; i < kFetches; ++i) {
        std::mutex mutex;
        std::condition_variable done;
        // Stays -1 until the callback runs, so a session that reports nothing within the 10 s wait
        // fails the check for 200 below.
        int code = -1;
        std::size_t size = 0;
        auto session = std::make_shared<vq_p2p_v1::session_https>(pool.first());
        session->start(
            "localhost", unsigned(port), "/list",
            [&](const std::shared_ptr<vq_p2p_v1::session_https>&, int c, std::string_view text) {
                std::lock_guard<std::mutex> lock(mutex);
                code = c;
                size = text.size();
                done.notify_one();
            },
            0);
        // The callback shares code and size with this thread under the mutex. The predicate also
        // covers a reply that came before the wait began, whose notify would otherwise be missed.
        std::unique_lock<std::mutex> lock(mutex);
        done.wait_for(lock, std::chrono::seconds(10), [&] { return code >= 0; });
        session->stop();
        // sizeof kBody counts the closing NUL, so the array is 58 bytes and the expected body 57.
        if (code != 200 || size != sizeof kBody - 1) {
            std::printf("fetch %d failed: %d\n", i, code);
            return -1;
        }
    }
    return std::chrono::duration<double>(clock_type::now() - begin).count();
}

double CurlRun(int port, const p2ptest::TestCa& ca)
{
    const std::string config = ca.file("curl.cfg");
    {
        // The inner block closes the file, and so flushes it, before curl reads it. An output
        // option applies to one URL, which is why the pair is repeated for each fetch.
        std::ofstream out(config);
        for (int i = 0; i < kFetches; ++i)
            out << "url = \"https://localhost:" << port << "/list\"\noutput = \"/dev/null\"\n";
    }
    const auto begin = clock_type::now();
    int status = -1;
    vqtest::RunCapture({"curl", "-s", "-f", "--cacert", ca.ca_cert(), "-H", "Connection: close", "-K", config}, &status);
    const double secs = std::chrono::duration<double>(clock_type::now() - begin).count();
    return status == 0 ? secs : -1;
}

} // namespace

int main()
{
    p2ptest::TestCa ca;
    if (!ca.ok() || !vqtest::HaveProgram("curl")) {
        std::printf("needs openssl and curl\n");
        return 1;
    }
    ::setenv("SSL_CERT_FILE", ca.ca_cert().c_str(), 1);
    p2ptest::HttpsListServer server(ca.cert("dns"), ca.key("dns"));
    if (!server.ok()) {
        std::printf("could not start the HTTPS server\n");
        return 1;
    }
    server.Serve(200, kBody);
    auto& pool = vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance();
    pool.start();
    const double reference = CurlRun(server.port(), ca);
    const double library = LibraryRun(server.port());
    pool.stop();
    std::printf("%d sequential fetches, a fresh TLS connection each, same Python HTTPS server:\n", kFetches);
    std::printf("  curl -K, Connection: close   %7.3f s\n", reference);
    // A failed run has -1 as its time, and the ratio is then printed as 0.00. With 1.5 s here and
    // 1.0 s for curl it is 1.50x.
    std::printf("  session_https                %7.3f s  (%.2fx the reference's time)\n", library,
                reference > 0 && library > 0 ? library / reference : 0.0);
    return reference > 0 && library > 0 ? 0 : 1;
}
