// The two TLS client contexts against `openssl s_server -trace`: what the ClientHello
// offers, chain and name checks with a CA named in VQNet.ini, first-contact pinning, and
// verification turned off.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "media_fixture.h"
#include "net_test_util.h"
#include "net_tls_fixture.h"
#include "vq_common/cert_pins.h"
#include "vq_common/ssl_context_manager.h"
#include "vq_common/tls_trust.h"
#include "vq_common/vq_net_log.h"
#include "vq_entries/vq_net_start.h"

namespace {

using boost::asio::ip::tcp;

// One client handshake with `ctx`, checked as the library's streams are.
bool Handshake(boost::asio::ssl::context& ctx, const std::string& host, unsigned port)
{
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    boost::asio::ssl::stream<tcp::socket> stream(io, ctx);
    boost::system::error_code ec;
    const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (ec)
        return false;
    boost::asio::connect(stream.next_layer(), endpoints, ec);
    if (ec || !vqnet::prepare_tls_stream(stream.native_handle(), host, port, std::string()))
        return false;
    stream.handshake(boost::asio::ssl::stream_base::client, ec);
    return !ec;
}

// The ClientHello as the server's trace shows it.
std::string ClientHello(const std::string& trace)
{
    const std::string::size_type begin = trace.find("ClientHello");
    if (begin == std::string::npos)
        return std::string();
    const std::string::size_type end = trace.find("ServerHello", begin);
    return trace.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

class NetTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        vqnettest::ResetNetLibrary();
        ASSERT_TRUE(vqnettest::MakeTestCertificates(m_dir.path()));
        vqnet::cert_pins::instance().set_path(m_dir.file("VQNet.pins"));
        vqnet::set_tls_trust_settings(vqnet::tls_trust_settings());
        vqnet::log_file_open(m_dir.file("net.log"));
    }
    void TearDown() override
    {
        vqnet::log_file_close();
        vqnet::cert_pins::instance().set_path(std::string());
        vqnet::set_tls_trust_settings(vqnet::tls_trust_settings());
        vqnettest::ResetNetLibrary();
    }

    // Applies VQNet.ini's trust section through the library's start.
    void StartWithIni(const std::string& cert_section)
    {
        vqnettest::WriteFile(m_dir.file("VQNet.ini"), "[VQNetCert]\n" + cert_section);
        ASSERT_EQ(vqnet::start_library(m_dir.path()), 1);
    }

    bool Connect(boost::asio::ssl::context& ctx, const std::string& cert, const std::string& host = "localhost",
                 const std::vector<std::string>& extra = {})
    {
        vqnettest::TlsServer server(m_dir.path(), cert, extra);
        EXPECT_NE(server.port(), 0u);
        return server.port() != 0 && Handshake(ctx, host, server.port());
    }

    vqtest::TempDir m_dir;
};

} // namespace

TEST_F(NetTls, ClientHelloNamesDnsHostsOnlyAndOffersTls12AtLeast)
{
    struct Case {
        const char* host;
        boost::asio::ssl::context* ctx;
        bool named;
    };
    const Case cases[] = {
        {"localhost", &vqnet::ssl_context_manager::instance(), true},
        {"127.0.0.1", &vqnet::ssl_context_manager::instance(), false},
        {"localhost", &vq::ssl_context_g(), true},
        {"127.0.0.1", &vq::ssl_context_g(), false},
    };
    vqnet::set_tls_trust_settings({m_dir.file("ca.pem"), true, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.ctx == &vq::ssl_context_g() ? " http client" : " connection layer"));
        vqnettest::TlsServer server(m_dir.path(), "localhost");
        ASSERT_NE(server.port(), 0u);
        EXPECT_TRUE(Handshake(*c.ctx, c.host, server.port()));
        const std::string hello = ClientHello(server.output());
        ASSERT_FALSE(hello.empty());
        EXPECT_EQ(hello.find("server_name(0)") != std::string::npos, c.named);
        EXPECT_NE(hello.find("client_version=0x303"), std::string::npos);
        EXPECT_EQ(hello.find("TLS 1.1 (770)"), std::string::npos);
        EXPECT_EQ(hello.find("TLS 1.0 (769)"), std::string::npos);
        // No renegotiation of the insecure kind: the client announces secure renegotiation.
        EXPECT_NE(hello.find("EMPTY_RENEGOTIATION_INFO_SCSV"), std::string::npos);
    }
}

TEST_F(NetTls, HttpClientStaysOnTls12WhileTheConnectionLayerReachesTls13)
{
    vqnet::set_tls_trust_settings({std::string(), false, false});
    EXPECT_FALSE(Connect(vq::ssl_context_g(), "self_a", "localhost", {"-tls1_3"}));
    EXPECT_TRUE(Connect(vqnet::ssl_context_manager::instance(), "self_a", "localhost", {"-tls1_3"}));
    EXPECT_TRUE(Connect(vq::ssl_context_g(), "self_a", "localhost", {"-tls1_2"}));
    EXPECT_FALSE(Connect(vqnet::ssl_context_manager::instance(), "self_a", "localhost", {"-tls1_1"}));
}

TEST_F(NetTls, CaNamedInTheIniVerifiesTheNameWhenFirstContactTrustIsOff)
{
    StartWithIni("ca_file=" + m_dir.file("ca.pem") + "\nfirst_contact_trust=false\n");
    boost::asio::ssl::context& ctx = vqnet::ssl_context_manager::instance();
    EXPECT_TRUE(Connect(ctx, "localhost", "localhost"));
    EXPECT_TRUE(Connect(ctx, "localhost", "127.0.0.1"));
    EXPECT_FALSE(Connect(ctx, "other", "localhost"));  // signed by the CA, for another name
    EXPECT_FALSE(Connect(ctx, "self_a", "localhost")); // not signed by a trusted CA
    EXPECT_FALSE(Connect(vq::ssl_context_g(), "other", "localhost"));
    EXPECT_FALSE(vqnet::cert_pins::instance().find("localhost:0"));
    const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
    EXPECT_NE(log.find("[cert    ] refused localhost"), std::string::npos) << log;
}

TEST_F(NetTls, SelfSignedKeyIsPinnedOnFirstContactAndAnotherKeyRefused)
{
    StartWithIni("");
    boost::asio::ssl::context& ctx = vqnet::ssl_context_manager::instance();
    // One port for every server of this test, so that the pin is the same device's.
    vqnettest::TlsServer first(m_dir.path(), "self_a");
    const unsigned port = first.port();
    ASSERT_NE(port, 0u);
    EXPECT_TRUE(Handshake(ctx, "localhost", port));
    EXPECT_TRUE(Handshake(ctx, "localhost", port)); // the pinned key again

    const std::string pins = vqnettest::ReadFile(m_dir.file("VQNet.pins"));
    EXPECT_NE(pins.find("localhost:" + std::to_string(port) + "\t"), std::string::npos) << pins;
    struct stat info {};
    ASSERT_EQ(stat(m_dir.file("VQNet.pins").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Another device (another port) with the second key is pinned on its own.
    EXPECT_TRUE(Connect(ctx, "self_b"));
    // The second key on the first device's address is refused, through the library's
    // HTTP client context as well.
    first.stop();
    vqnettest::TlsServer second(m_dir.path(), "self_b", {}, port);
    ASSERT_EQ(second.port(), port);
    EXPECT_FALSE(Handshake(ctx, "localhost", port));
    EXPECT_FALSE(Handshake(vq::ssl_context_g(), "localhost", port));
    const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
    EXPECT_NE(log.find("[cert    ] pinned localhost:" + std::to_string(port)), std::string::npos) << log;
    EXPECT_NE(log.find("[cert    ] refused localhost:" + std::to_string(port) + ": key"), std::string::npos) << log;
}

TEST_F(NetTls, VerificationOffAcceptsEveryCertificate)
{
    StartWithIni("verify_peer=false\nfirst_contact_trust=false\n");
    for (const char* cert : {"self_a", "other", "localhost"}) {
        SCOPED_TRACE(cert);
        EXPECT_TRUE(Connect(vqnet::ssl_context_manager::instance(), cert));
        EXPECT_TRUE(Connect(vq::ssl_context_g(), cert, "127.0.0.1"));
    }
    EXPECT_EQ(vqnettest::ReadFile(m_dir.file("VQNet.pins")), "");
}

// First-contact trust covers an unknown issuer only: a certificate from a trusted CA that
// fails for another reason is refused and leaves no pin; one that verifies needs none.
TEST_F(NetTls, FirstContactPinsOnlyAnUnknownIssuer)
{
    struct Case {
        const char* cert;
        bool accepted;
        bool pinned;
    };
    const Case cases[] = {
        {"self_a", true, true},     // unknown issuer: pinned
        {"other", false, false},    // trusted CA, another name
        {"expired", false, false},  // trusted CA, out of date
        {"localhost", true, false}, // verifies: nothing to pin
    };
    StartWithIni("ca_file=" + m_dir.file("ca.pem") + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        vqnettest::TlsServer server(m_dir.path(), c.cert);
        ASSERT_NE(server.port(), 0u);
        const std::string device = "localhost:" + std::to_string(server.port());
        EXPECT_EQ(Handshake(vqnet::ssl_context_manager::instance(), "localhost", server.port()), c.accepted);
        EXPECT_EQ(Handshake(vq::ssl_context_g(), "localhost", server.port()), c.accepted);
        EXPECT_EQ(vqnet::cert_pins::instance().find(device).has_value(), c.pinned);
        const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
        if (!c.accepted)
            EXPECT_NE(log.find("[cert    ] refused " + device + ", not pinned"), std::string::npos) << log;
    }
}

// First contact judges the key as well as the issuer: a key below the connection's
// security level is refused and not pinned (`openssl s_client` calls it too weak), while
// the dates and names of a self-signed certificate decide nothing, its pinned key being its
// identity. A CA-signed certificate gets every check, whether its CA is trusted or unknown.
TEST_F(NetTls, FirstContactJudgesTheKeyButNotTheDatesOrNameOfASelfSignedCertificate)
{
    ASSERT_TRUE(vqnettest::MakeSelfSignedCertificatesToJudge(m_dir.path()));
    for (boost::asio::ssl::context* ctx : {&vqnet::ssl_context_manager::instance(), &vq::ssl_context_g()})
        ASSERT_GE(SSL_CTX_get_security_level(ctx->native_handle()), 2); // RSA-1024 is below it
    const std::vector<std::string> weak = {"-cipher", "DEFAULT:@SECLEVEL=0"};
    const std::vector<std::string> weak_tls12 = {"-cipher", "DEFAULT:@SECLEVEL=0", "-tls1_2"};
    struct Case {
        const char* cert;
        const char* host;
        std::vector<std::string> extra;
        bool accepted; // and pinned
        const char* refusal;
    };
    const Case cases[] = {
        {"self_rsa512", "localhost", weak_tls12, false, "EE certificate key too weak"},
        {"self_rsa1024", "localhost", weak, false, "EE certificate key too weak"},
        {"self_rsa1024", "127.0.0.1", weak, false, "EE certificate key too weak"},
        {"self_expired", "localhost", {}, true, nullptr},
        {"self_other", "localhost", {}, true, nullptr},
        {"self_other", "127.0.0.1", {}, true, nullptr},
        {"self_a", "localhost", {}, true, nullptr},
        {"expired", "localhost", {}, false, "certificate has expired"}, // signed by the test CA
        {"other", "localhost", {}, false, "hostname mismatch"},
        {"other", "127.0.0.1", {}, false, "IP address mismatch"},
    };
    int row = 0;
    for (const bool ca_trusted : {true, false}) {
        vqnet::set_tls_trust_settings({ca_trusted ? m_dir.file("ca.pem") : std::string(), true, true});
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.cert) + " as " + c.host + (ca_trusted ? ", test CA trusted" : ", test CA unknown"));
            // A pin file per row: a port the system gives again finds no pin of an earlier row.
            vqnet::cert_pins::instance().set_path(m_dir.file("pins_" + std::to_string(++row)));
            vqnettest::TlsServer server(m_dir.path(), c.cert, c.extra);
            ASSERT_NE(server.port(), 0u);
            const std::string device = std::string(c.host) + ":" + std::to_string(server.port());
            EXPECT_EQ(Handshake(vqnet::ssl_context_manager::instance(), c.host, server.port()), c.accepted);
            EXPECT_EQ(Handshake(vq::ssl_context_g(), c.host, server.port()), c.accepted);
            const std::optional<std::string> pin = vqnet::cert_pins::instance().find(device);
            EXPECT_EQ(pin.has_value(), c.accepted);
            if (c.accepted)
                EXPECT_EQ(pin, vqnettest::PinOfCertificate(m_dir.file(std::string(c.cert) + ".pem")));
            if (c.refusal) {
                const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
                EXPECT_NE(log.find("[cert    ] refused " + device + ", not pinned: " + c.refusal), std::string::npos)
                    << log;
            }
        }
    }
}

// A weak key found pinned (kept before keys were judged) is refused all the same, and its
// pin stays.
TEST_F(NetTls, PinnedWeakKeyIsRefused)
{
    ASSERT_TRUE(vqnettest::MakeSelfSignedCertificatesToJudge(m_dir.path()));
    StartWithIni("");
    vqnettest::TlsServer server(m_dir.path(), "self_rsa1024", {"-cipher", "DEFAULT:@SECLEVEL=0"});
    ASSERT_NE(server.port(), 0u);
    const std::string device = "localhost:" + std::to_string(server.port());
    const std::string pin = vqnettest::PinOfCertificate(m_dir.file("self_rsa1024.pem"));
    ASSERT_TRUE(vqnet::cert_pins::instance().store(device, pin));
    EXPECT_FALSE(Handshake(vqnet::ssl_context_manager::instance(), "localhost", server.port()));
    EXPECT_FALSE(Handshake(vq::ssl_context_g(), "localhost", server.port()));
    EXPECT_EQ(vqnet::cert_pins::instance().find(device), pin);
    const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
    EXPECT_NE(log.find("[cert    ] refused " + device + ": EE certificate key too weak"), std::string::npos) << log;
}

// A pinned device keeps its pin: a new key is refused even when a trusted CA signed it,
// while the pinned key still passes.
TEST_F(NetTls, PinnedDeviceRefusesANewKeyThatChainsToATrustedRoot)
{
    StartWithIni("ca_file=" + m_dir.file("ca.pem") + "\n");
    boost::asio::ssl::context& ctx = vqnet::ssl_context_manager::instance();
    vqnettest::TlsServer first(m_dir.path(), "self_a");
    const unsigned port = first.port();
    ASSERT_NE(port, 0u);
    ASSERT_TRUE(Handshake(ctx, "localhost", port));
    const std::string device = "localhost:" + std::to_string(port);
    const std::optional<std::string> pin = vqnet::cert_pins::instance().find(device);
    ASSERT_TRUE(pin.has_value());
    first.stop();

    {
        vqnettest::TlsServer trusted(m_dir.path(), "localhost", {}, port);
        ASSERT_EQ(trusted.port(), port);
        EXPECT_FALSE(Handshake(ctx, "localhost", port));
        EXPECT_FALSE(Handshake(vq::ssl_context_g(), "localhost", port));
        trusted.stop();
    }
    EXPECT_EQ(vqnet::cert_pins::instance().find(device), pin);
    const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
    EXPECT_NE(log.find("[cert    ] refused " + device + ": key"), std::string::npos) << log;

    vqnettest::TlsServer again(m_dir.path(), "self_a", {}, port);
    ASSERT_EQ(again.port(), port);
    EXPECT_TRUE(Handshake(ctx, "localhost", port));
}

// A pin file that is not a regular file, or holds anything but pin lines, is neither read
// nor overwritten: unverifiable recorders are refused with a log line, verified ones pass.
TEST_F(NetTls, UnreadablePinFileIsRefusedNotOverwritten)
{
    struct Case {
        const char* name;
        bool folder;
        std::string text;
    };
    const std::string hash(64, 'a');
    const Case cases[] = {
        {"folder", true, ""},
        {"binary", false, std::string("\x00\xff\x13\n\x01", 5)},
        {"no_tab", false, "127.0.0.1:443 " + hash + "\n"},
        {"bad_value", false, "127.0.0.1:443\tnot-a-hash\n"},
        {"good_then_bad", false, "127.0.0.1:443\t" + hash + "\n\t" + hash + "\n"},
    };
    StartWithIni("ca_file=" + m_dir.file("ca.pem") + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir.file(std::string("pins_") + c.name);
        if (c.folder)
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        else
            vqnettest::WriteFile(path, c.text);
        vqnet::cert_pins::instance().set_path(path);

        EXPECT_FALSE(Connect(vqnet::ssl_context_manager::instance(), "self_a"));
        EXPECT_FALSE(Connect(vq::ssl_context_g(), "self_a", "127.0.0.1"));
        EXPECT_TRUE(Connect(vqnet::ssl_context_manager::instance(), "localhost"));
        EXPECT_FALSE(vqnet::cert_pins::instance().store("127.0.0.1:1", hash));

        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(S_ISDIR(info.st_mode), c.folder);
        if (!c.folder)
            EXPECT_EQ(vqnettest::ReadFile(path), c.text);
        const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
        EXPECT_NE(log.find("[cert    ] pin file " + path + " refused: "), std::string::npos) << log;
    }
}

// Where the pin file goes when no path is set.
TEST(NetTlsPinFile, BesideTheProgramWhenWritableElseInTheStateFolder)
{
    vqtest::TempDir dir;
    const std::string missing = dir.file("no_such_folder");
    struct Case {
        std::string program;
        const char* state_home;
        const char* home;
        std::string expected;
    };
    const Case cases[] = {
        {dir.path(), "/state", "/home/u", dir.file("VQNet.pins")},
        {missing, "/state", "/home/u", "/state/VQNet/VQNet.pins"},
        {missing, "/state/", "/home/u", "/state/VQNet/VQNet.pins"},
        {"", "/state", "/home/u", "/state/VQNet/VQNet.pins"},
        {missing, nullptr, "/home/u", "/home/u/.local/state/VQNet/VQNet.pins"},
        {missing, "", "/home/u", "/home/u/.local/state/VQNet/VQNet.pins"},
        {missing, "relative/state", "/home/u", "/home/u/.local/state/VQNet/VQNet.pins"},
        {missing, nullptr, nullptr, ""},
        {missing, nullptr, "relative", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " | " + (c.state_home ? c.state_home : "(unset)") + " | " +
                     (c.home ? c.home : "(unset)"));
        EXPECT_EQ(vqnet::choose_pin_file(c.program, c.state_home, c.home), c.expected);
    }
}

namespace {

const char kReadOnlyProgramChildVariable[] = "VQNET_READ_ONLY_PROGRAM_CHILD";

} // namespace

// Runs inside the mount namespace that NetTlsReadOnlyProgram.PinsGoToTheStateFolder makes,
// where the program's folder is mounted read-only. Skipped when run any other way.
TEST(NetTlsReadOnlyProgramChild, SelfSignedRecorderIsPinnedInTheStateFolder)
{
    const char* state_home = std::getenv("XDG_STATE_HOME");
    if (!std::getenv(kReadOnlyProgramChildVariable) || !state_home)
        GTEST_SKIP() << "runs only as the child of NetTlsReadOnlyProgram.PinsGoToTheStateFolder";
    vqnettest::ResetNetLibrary();
    vqtest::TempDir dir;
    ASSERT_TRUE(vqnettest::MakeTestCertificates(dir.path()));
    vqnet::cert_pins::instance().set_path(std::string());
    vqnet::set_tls_trust_settings(vqnet::tls_trust_settings());
    vqnet::log_file_open(dir.file("net.log"));
    ASSERT_EQ(vqnet::start_library(dir.path()), 1);

    const std::string expected = std::string(state_home) + "/VQNet/VQNet.pins";
    vqnettest::TlsServer server(dir.path(), "self_a");
    ASSERT_NE(server.port(), 0u);
    EXPECT_TRUE(Handshake(vqnet::ssl_context_manager::instance(), "localhost", server.port()));
    EXPECT_TRUE(Handshake(vq::ssl_context_g(), "localhost", server.port()));
    EXPECT_EQ(vqnet::cert_pins::instance().path(), expected);
    const std::string pins = vqnettest::ReadFile(expected);
    EXPECT_NE(pins.find("localhost:" + std::to_string(server.port()) + "\t"), std::string::npos) << pins;
    struct stat info {};
    ASSERT_EQ(stat((std::string(state_home) + "/VQNet").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    vqnet::log_file_close();
    const std::string log = vqnettest::ReadFile(dir.file("net.log"));
    const std::string choice = "[cert    ] pin file " + expected + " (program folder ";
    const std::string::size_type first = log.find(choice);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(choice, first + 1), std::string::npos) << log; // logged once
    vqnettest::ResetNetLibrary();
}

// An install in a read-only folder still reaches self-signed recorders: the child test
// runs with the program's folder mounted read-only in a mount namespace of its own.
TEST(NetTlsReadOnlyProgram, PinsGoToTheStateFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a mount namespace needs root";
    vqtest::TempDir dir;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string program(self);
    const std::string folder = program.substr(0, program.rfind('/'));
    int status = -1;
    const std::string out = vqtest::RunCapture(
        {"timeout", "60", "unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount --bind -o ro \"$0\" \"$0\" && exec env " + std::string(kReadOnlyProgramChildVariable) +
             "=1 XDG_STATE_HOME=\"$1\" \"$2\" --gtest_filter=NetTlsReadOnlyProgramChild.*",
         folder, dir.file("state"), program},
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
}
