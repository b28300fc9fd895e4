// Full TLS handshakes per second with a context prepared by the peer-to-peer library
// (verifying against the trust store, host check, SNI) against `openssl s_time -new` on
// the same openssl s_server, in the same run. The test CA is made at start.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/common/tls_trust.h"
#include "p2p_test_util.h"
#include "test_ca.h"
#include "v0/common/ssl_context_manager.h"

namespace {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
// Length of each of the two runs: the library loop's deadline and the -time argument of s_time, so
// both rates cover a similar window.
constexpr int kSeconds = 3;

// Makes blocking connections one after another on the calling thread, so io never has to be run.
// The context is set up once before the clock starts; each pass then needs its own stream, because
// a stream carries one TLS session.
double LibraryHandshakesPerSecond(int port)
{
    boost::asio::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    vq_p2p::ssl_context_manager::init_ssl_context(ctx, "localhost");
    int count = 0, failed = 0;
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::seconds(kSeconds);
    while (std::chrono::steady_clock::now() < end) {
        ssl::stream<tcp::socket> stream(io, ctx);
        // The server name travels in the ClientHello, so it has to be set before the handshake
        // begins.
        vq_p2p::set_server_name(stream.native_handle(), "localhost");
        boost::system::error_code ec;
        stream.lowest_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
        // A failed connect leaves ec set and skips the handshake, so an attempt is counted once,
        // as failed or as done.
        if (!ec)
            stream.handshake(ssl::stream_base::client, ec);
        if (ec)
            ++failed;
        else
            ++count;
    }
    // The last handshake can end after the deadline, so the real elapsed time is the divisor: 3000
    // handshakes in 3.01 s give about 997 per second, not 1000.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (failed)
        std::printf("  (%d handshakes failed)\n", failed);
    return count / secs;
}

double STimeHandshakesPerSecond(int port)
{
    int status = -1;
    const std::string out = vqtest::RunCapture({"openssl", "s_time", "-new", "-connect",
                                                "127.0.0.1:" + std::to_string(port), "-time",
                                                std::to_string(kSeconds)},
                                               &status);
    std::smatch m;
    // Only the wall-clock summary line fits this pattern, not the one for user CPU time. "3000
    // connections in 4 real seconds" yields 750; with no such line the result is 0, which main
    // takes as no reference.
    if (!std::regex_search(out, m, std::regex("(\\d+) connections in (\\d+) real seconds")))
        return 0;
    return std::stod(m[1]) / std::stod(m[2]);
}

} // namespace

int main()
{
    p2ptest::TestCa ca;
    if (!ca.ok()) {
        std::printf("could not make the test CA\n");
        return 1;
    }
    ::setenv("SSL_CERT_FILE", ca.ca_cert().c_str(), 1);
    const int port = p2ptest::FreeTcpPort();
    p2ptest::Process server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                             ca.cert("dns"), "-key", ca.key("dns"), "-www", "-quiet"},
                            ca.file("s_server.log"));
    // Gives s_server time to start listening before the first client connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double reference = STimeHandshakesPerSecond(port);
    const double library = LibraryHandshakesPerSecond(port);
    std::printf("full handshakes per second on the same s_server (TLS 1.3, P-256):\n");
    std::printf("  openssl s_time -new   %8.0f\n", reference);
    std::printf("  library context       %8.0f  (%.2fx the reference)\n", library,
                reference > 0 ? library / reference : 0.0);
    return 0;
}
