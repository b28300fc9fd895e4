// TLS contexts of both generations against openssl s_server on 127.0.0.1, with a test CA
// made at test time and trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/common/tls_trust.h"
#include "p2p_test_util.h"
#include "test_ca.h"
#include "v0/common/ssl_context_manager.h"
#include "v1/common/ssl_context_manager.h"

namespace {

using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Set once for the P2PTls suite and read by every SServer, which uses it without a null check. It
// stays null when openssl is not installed, and SetUp then skips the test.
p2ptest::TestCa* g_ca = nullptr;

bool CanConnect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// openssl s_server with a certificate of the test CA; extra arguments choose the protocol.
class SServer {
public:
    // Blocks until the port accepts a connection or 10 s pass. A server that did not start shows
    // only in ready(), so tests check that before a handshake.
    SServer(const std::string& cert, const std::vector<std::string>& extra, const std::string& log)
        : port_(p2ptest::FreeTcpPort())
    {
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                         "-cert", g_ca->cert(cert), "-key", g_ca->key(cert), "-www"};
        // The extra arguments come last, after the fixed address, certificate and key.
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<p2ptest::Process>(argv, log);
        ready_ = p2ptest::WaitFor([this] { return CanConnect(port_); }, 10s);
    }
    int port() const { return port_; }
    bool ready() const { return ready_; }
    void stop() { process_->stop(); }

private:
    int port_;
    bool ready_ = false;
    std::unique_ptr<p2ptest::Process> process_;
};

// v0 and v1 go through each generation's own init_ssl_context; store takes a trust store picked by
// the caller, which lets a test hand in an empty one or none.
enum class TlsPrepare { v0, v1, store };

// One client handshake with a context prepared as the library prepares it; true when it
// completed. `store` is used with TlsPrepare::store only.
bool Handshake(int port, const std::string& host, TlsPrepare how = TlsPrepare::v0, X509_STORE* store = nullptr)
{
    boost::asio::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    // The result is not acted on: the handshake runs even after a failed preparation, so the tests
    // also show whether such a context can complete one.
    bool prepared = false;
    switch (how) {
    case TlsPrepare::v0:
        prepared = vq_p2p::ssl_context_manager::init_ssl_context(ctx, host);
        break;
    case TlsPrepare::v1:
        prepared = vq_p2p_v1::ssl_context_manager::init_ssl_context(ctx, host);
        break;
    case TlsPrepare::store:
        prepared = vq_p2p::prepare_client_context(ctx, host, store);
        break;
    }
    (void)prepared;
    // The stream takes over the context's settings when it is made, so the context has to be
    // prepared before this line.
    ssl::stream<tcp::socket> stream(io, ctx);
    // The server name travels in the ClientHello, so it must be set before the handshake starts.
    vq_p2p::set_server_name(stream.native_handle(), host);
    boost::system::error_code ec;
    stream.lowest_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec)
        return false;
    // Preset to a failure, so a run in which the handshake handler is never called returns false.
    boost::system::error_code result = boost::asio::error::timed_out;
    bool done = false;
    boost::asio::steady_timer timer(io, 5s);
    stream.async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& e) {
        result = e;
        done = true;
        // Without the cancel, io would still have the timer's wait as work and run on until the 5
        // s were over.
        timer.cancel();
    });
    timer.async_wait([&](const boost::system::error_code& e) {
        // A cancelled wait arrives with an error and is ignored; `done` covers a timer that had
        // already expired when the handshake ended. Closing the socket makes a stuck handshake
        // finish with an error.
        if (!e && !done)
            stream.lowest_layer().close();
    });
    // Returns as soon as both handlers have run; the 10 s are an outer limit beyond the timer's 5
    // s.
    io.run_for(10s);
    return done && !result;
}

} // namespace

class P2PTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!vqtest::HaveProgram("openssl"))
            return;
        // Both variables replace OpenSSL's default places. The directory is given a name that is
        // not meant to exist, so the system's own certificates stay out and the test CA is the
        // root that counts.
        g_ca = new p2ptest::TestCa();
        // Before the first context is made: the store is loaded once per process.
        ::setenv("SSL_CERT_FILE", g_ca->ca_cert().c_str(), 1);
        ::setenv("SSL_CERT_DIR", g_ca->file("no_such_dir").c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete g_ca;
        g_ca = nullptr;
    }
    void SetUp() override
    {
        if (!g_ca)
            GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(g_ca->ok());
    }
};

TEST_F(P2PTls, HandshakeTable)
{
    struct Row {
        const char* cert;
        std::vector<std::string> server_args;
        const char* host;
        bool pass;
    };
    const Row rows[] = {
        {"dns", {}, "localhost", true},
        {"ip", {}, "127.0.0.1", true},
        {"dns", {"-tls1_2"}, "localhost", true},
        {"dns", {"-tls1_3"}, "localhost", true},
        {"ip_in_dns", {}, "127.0.0.1", false},
        {"other", {}, "localhost", false},
        {"dns", {}, "other.example", false},
        {"ip", {}, "127.0.0.2", false},
        {"self", {}, "localhost", false},
        {"expired", {}, "localhost", false},
        {"dns", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "localhost", false},
    };
    vqtest::TempDir logs;
    int index = 0;
    for (const Row& row : rows) {
        // Certificates repeat between rows, so the log name takes a running number. The server
        // lives for one pass and serves both generations.
        SServer server(row.cert, row.server_args, logs.file("s_server_" + std::to_string(index++) + ".log"));
        ASSERT_TRUE(server.ready()) << row.cert;
        for (TlsPrepare how : {TlsPrepare::v0, TlsPrepare::v1})
            EXPECT_EQ(Handshake(server.port(), row.host, how), row.pass)
                << row.cert << " " << row.host << " " << (row.server_args.empty() ? "" : row.server_args[0])
                << (how == TlsPrepare::v0 ? " v0" : " v1");
    }
}

TEST_F(P2PTls, ServerNameIsSentForNamesOnly)
{
    vqtest::TempDir logs;
    {
        // With -trace s_server writes the decoded handshake messages to its log, which the checks
        // below search.
        SServer server("dns", {"-trace"}, logs.file("name.log"));
        ASSERT_TRUE(server.ready());
        EXPECT_TRUE(Handshake(server.port(), "localhost"));
        // Gives the server a moment to write its trace before it is stopped; the log is read only
        // after that.
        std::this_thread::sleep_for(100ms);
        server.stop();
    }
    {
        SServer server("ip", {"-trace"}, logs.file("ip.log"));
        ASSERT_TRUE(server.ready());
        EXPECT_TRUE(Handshake(server.port(), "127.0.0.1"));
        std::this_thread::sleep_for(100ms);
        server.stop();
    }
    const std::string with_name = p2ptest::ReadFile(logs.file("name.log"));
    const std::string with_ip = p2ptest::ReadFile(logs.file("ip.log"));
    // Both logs must hold a ClientHello first; otherwise the search for a missing extension at the
    // end would also succeed on an empty log.
    ASSERT_NE(with_name.find("ClientHello"), std::string::npos) << with_name.substr(0, 2000);
    ASSERT_NE(with_ip.find("ClientHello"), std::string::npos);
    EXPECT_NE(with_name.find("extension_type=server_name"), std::string::npos);
    EXPECT_NE(with_name.find("localhost"), std::string::npos);
    // The server_name extension is defined for host names and does not allow literal IP addresses.
    EXPECT_EQ(with_ip.find("extension_type=server_name"), std::string::npos);
}

TEST_F(P2PTls, EveryContextVerifiesTheManagersOwnIncluded)
{
    SServer self_signed("self", {}, g_ca->file("self_server.log"));
    SServer good("dns", {}, g_ca->file("good_server.log"));
    ASSERT_TRUE(self_signed.ready());
    ASSERT_TRUE(good.ready());
    // Without a host text the chain is still verified.
    EXPECT_FALSE(Handshake(self_signed.port(), ""));
    // The counterpart with a trusted chain: with no host to match, the chain alone decides, so the
    // refusal above is due to the self-signed certificate.
    EXPECT_TRUE(Handshake(good.port(), ""));
    for (ssl::context* own : {&vq_p2p::ssl_context_manager::instance().context(),
                              &vq_p2p_v1::ssl_context_manager::instance().context()}) {
        EXPECT_EQ(SSL_CTX_get_verify_mode(own->native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(own->native_handle()), TLS1_2_VERSION);
        // This option allows servers without secure renegotiation. OpenSSL before 3.0 sets it by
        // default, so there it has to be cleared explicitly.
        EXPECT_EQ(SSL_CTX_get_options(own->native_handle()) & SSL_OP_LEGACY_SERVER_CONNECT, 0u);
        boost::asio::io_context io;
        ssl::stream<tcp::socket> stream(io, *own);
        boost::system::error_code ec;
        // This overload throws when the connect fails, so an error in `ec` can only come from the
        // handshake.
        stream.lowest_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), self_signed.port()));
        stream.handshake(ssl::stream_base::client, ec);
        EXPECT_TRUE(ec) << "the manager's own context accepted a self-signed server";
    }
}

TEST_F(P2PTls, AMissingOrEmptyStoreFailsEveryHandshake)
{
    SServer server("dns", {}, g_ca->file("store_server.log"));
    ASSERT_TRUE(server.ready());
    // Opening the stream below creates the file with no content, so one pass has a file without
    // certificates and the other has no file at all.
    const std::string empty = g_ca->file("empty.pem");
    { std::ofstream(empty).flush(); }
    for (const std::string& file : {empty, g_ca->file("missing.pem")}) {
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
        // Loaded anew on each pass, after the variable has changed, and handed straight to
        // Handshake.
        X509_STORE* store = vq_p2p::load_default_trust_store();
        EXPECT_FALSE(Handshake(server.port(), "localhost", TlsPrepare::store, store)) << file;
        // The test holds the returned reference and drops it only after Handshake has destroyed
        // its context.
        if (store)
            X509_STORE_free(store);
    }
    // With no store at all the handshake must fail too, and not fall back to some other set of
    // roots.
    EXPECT_FALSE(Handshake(server.port(), "localhost", TlsPrepare::store, nullptr));
    ::setenv("SSL_CERT_FILE", g_ca->ca_cert().c_str(), 1);
    // With the CA file back in place the same server is accepted through the same path, so the
    // failures above come from the stores. Later tests also find the variable as the suite set it.
    X509_STORE* store = vq_p2p::load_default_trust_store();
    EXPECT_TRUE(Handshake(server.port(), "localhost", TlsPrepare::store, store));
    X509_STORE_free(store);
}

TEST_F(P2PTls, RandomBytesForAClientHelloGiveAHandshakeError)
{
    p2ptest::Peer peer("garbage");
    ASSERT_TRUE(peer.ok());
    // Each generation meets the reply once, v0 with a name and v1 with an address as host.
    EXPECT_FALSE(Handshake(peer.port(), "localhost"));
    EXPECT_FALSE(Handshake(peer.port(), "127.0.0.1", TlsPrepare::v1));
}

TEST(P2PTlsHost, IpTextsAreRecognised)
{
    EXPECT_TRUE(vq_p2p::is_ip_address("127.0.0.1"));
    EXPECT_TRUE(vq_p2p::is_ip_address("192.168.1.10"));
    // IPv6 texts count as addresses too, here without brackets.
    EXPECT_TRUE(vq_p2p::is_ip_address("::1"));
    EXPECT_FALSE(vq_p2p::is_ip_address("localhost"));
    EXPECT_FALSE(vq_p2p::is_ip_address("p2pa.example.com"));
    EXPECT_FALSE(vq_p2p::is_ip_address(""));
    // The whole text must be an address; one that merely begins like an address is a name.
    EXPECT_FALSE(vq_p2p::is_ip_address("127.0.0.1.example"));
}
