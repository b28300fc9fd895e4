// The two TLS client contexts against `openssl s_server -trace`: what the ClientHello
// offers, chain and name checks with a CA named in VQNet.ini, first-contact pinning, the
// pin file as people leave it, as it cannot be read and as processes share it, and
// verification turned off.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "net_tls_fixture.h"
#include "net_web_fixture.h"
#include "vq_common/cert_pins.h"
#include "vq_common/net_pool.h"
#include "vq_common/ssl_context_manager.h"
#include "vq_common/tls_trust.h"
#include "vq_common/vq_net_log.h"
#include "vq_entries/vq_net_start.h"
#include "vq_http/http_client.h"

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
    if (ec)
        return false;
    // As the library's streams do: a first contact is confirmed before anything is sent.
    bool confirmed = false;
    auto work = boost::asio::make_work_guard(io);
    vqnet::confirm_first_contact(stream.native_handle(), io.get_executor(), [&confirmed, &work](bool ok) {
        confirmed = ok;
        work.reset();
    });
    io.restart();
    io.run_for(std::chrono::seconds(10));
    return confirmed;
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
    EXPECT_FALSE(vqnettest::PinFound("localhost:0"));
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

    vqnet::cert_pins::instance().flush(); // written off the network thread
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
        EXPECT_EQ(vqnettest::PinFound(device).has_value(), c.pinned);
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
            const std::optional<std::string> pin = vqnettest::PinFound(device);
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
    EXPECT_EQ(vqnettest::PinFound(device), pin);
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
    const std::optional<std::string> pin = vqnettest::PinFound(device);
    ASSERT_TRUE(pin.has_value());
    first.stop();

    {
        vqnettest::TlsServer trusted(m_dir.path(), "localhost", {}, port);
        ASSERT_EQ(trusted.port(), port);
        EXPECT_FALSE(Handshake(ctx, "localhost", port));
        EXPECT_FALSE(Handshake(vq::ssl_context_g(), "localhost", port));
        trusted.stop();
    }
    EXPECT_EQ(vqnettest::PinFound(device), pin);
    const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
    EXPECT_NE(log.find("[cert    ] refused " + device + ": key"), std::string::npos) << log;

    vqnettest::TlsServer again(m_dir.path(), "self_a", {}, port);
    ASSERT_EQ(again.port(), port);
    EXPECT_TRUE(Handshake(ctx, "localhost", port));
}

// The pin file as people and other tools leave it is read line by line: blank lines, CRLF
// line ends, comments, hexadecimal digits of either case, blanks around a name or value
// (a space for the tab) and a byte-order mark are read; a line that is no pin is told in
// one log line however often the file is read: a name followed by anything but one value
// is pinned to no key, so that no edit gone wrong unpins a recorder, and a line without a
// usable name is skipped; the other lines still pin. A new pin keeps every line as it was.
TEST_F(NetTls, PinFileIsReadLeniently)
{
    const std::string lower = "ab" + std::string(62, 'c');
    const std::string upper = "AB" + std::string(62, 'C');
    const std::string long_name(600, 'n');
    struct Case {
        const char* name;
        std::string text;
        const char* skipped; // the log line's account of the lines not read as pins; null: none
        std::optional<std::string> x; // what "x" is pinned to ("": no key)
    };
    const Case cases[] = {
        {"blank_line_at_end", "dev\t" + lower + "\n\n", nullptr, std::nullopt},
        {"blank_lines_between", "\n  \nother\tsrp6\n\t\ndev\t" + lower + "\n", nullptr, std::nullopt},
        {"crlf", "other\tsrp6\r\ndev\t" + lower + "\r\n", nullptr, std::nullopt},
        {"crlf_last_line_open", "dev\t" + lower + "\r", nullptr, std::nullopt},
        {"comment", "# pins of the lab\ndev\t" + lower + "\n", nullptr, std::nullopt},
        {"upper_case_hex", "dev\t" + upper + "\n", nullptr, std::nullopt},
        {"name_of_600_bytes", long_name + "\t" + lower + "\ndev\t" + lower + "\n", "line 1 skipped, not pins",
         std::nullopt},
        {"bad_lines", "no tab here\ndev\t" + lower + "\n\tnoname\nx\tshort\nx\t" + lower + " \n",
         "lines 1, 3, 4 unreadable, their names pinned to no key", lower},
        {"cut_short", "dev\t" + lower + "\nx\tab12", "line 2 unreadable, its name pinned to no key", ""},
        {"control_character", "dev\t" + lower + "\nbad\x01name\t" + lower + "\n", "line 2 skipped, not pins",
         std::nullopt},
        {"trailing_space", "dev\t" + lower + "\nx\t" + lower + " \n", nullptr, lower},
        {"trailing_tab", "dev\t" + lower + "\nx\t" + lower + "\t\n", nullptr, lower},
        {"space_for_tab", "dev\t" + lower + "\nx " + upper + "\n", nullptr, lower},
        {"spaces_for_tab", "dev\t" + lower + "\nx  \t  " + lower + "\n", nullptr, lower},
        {"leading_space", "dev\t" + lower + "\n  x\t" + lower + "\n", nullptr, lower},
        {"space_before_tab", "dev\t" + lower + "\nx \t" + lower + "\n", nullptr, lower},
        {"byte_order_mark", "\xEF\xBB\xBFx\t" + lower + "\ndev\t" + lower + "\n", nullptr, lower},
        {"byte_order_mark_crlf", "\xEF\xBB\xBFx\t" + lower + "\r\ndev\t" + lower + "\r\n", nullptr, lower},
        {"not_hex", "dev\t" + lower + "\nx\t" + std::string(64, 'z') + "\n",
         "line 2 unreadable, its name pinned to no key", ""},
        {"name_alone", "x\ndev\t" + lower + "\n", "line 1 unreadable, its name pinned to no key", ""},
        {"two_values", "dev\t" + lower + "\nx\t" + lower + " " + lower + "\n",
         "line 2 unreadable, its name pinned to no key", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir.file(std::string("pins_") + c.name);
        vqnettest::WriteFile(path, c.text);
        vqnet::cert_pins::instance().set_path(path);
        for (int read = 0; read < 3; ++read)
            EXPECT_EQ(vqnettest::PinFound("dev"), lower);
        EXPECT_EQ(vqnettest::PinFound(long_name), std::nullopt);
        EXPECT_EQ(vqnettest::PinFound("x"), c.x);

        std::string problem;
        ASSERT_TRUE(vqnet::cert_pins::instance().store("new", upper, &problem)) << problem;
        const std::string after = vqnettest::ReadFile(path);
        const std::string kept = c.text.empty() || c.text.back() == '\n' ? c.text : c.text + "\n";
        EXPECT_EQ(after, kept + "new\t" + lower + "\n");
        EXPECT_EQ(vqnettest::PinFound("new"), lower);
        EXPECT_EQ(vqnettest::PinFound("dev"), lower);

        const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
        const std::string line = "[cert    ] pin file " + path + ": ";
        EXPECT_EQ(vqnettest::Occurrences(log, line), c.skipped ? 1 : 0) << log;
        if (c.skipped)
            EXPECT_NE(log.find(line + c.skipped + "\n"), std::string::npos) << log;
    }
}

// A pin file read leniently pins through the handshake: the pinned key (written in
// upper case, with CRLF line ends and a comment) passes, another key is refused.
TEST_F(NetTls, HandEditedPinFilePinsTheRecorder)
{
    StartWithIni("");
    vqnettest::TlsServer first(m_dir.path(), "self_a");
    const unsigned port = first.port();
    ASSERT_NE(port, 0u);
    std::string pin = vqnettest::PinOfCertificate(m_dir.file("self_a.pem"));
    for (char& ch : pin)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string text = "# recorders of the lab\r\nlocalhost:" + std::to_string(port) + "\t" + pin + "\r\n\r\n";
    vqnettest::WriteFile(m_dir.file("VQNet.pins"), text);
    boost::asio::ssl::context& ctx = vqnet::ssl_context_manager::instance();
    EXPECT_TRUE(Handshake(ctx, "localhost", port));
    EXPECT_EQ(vqnettest::ReadFile(m_dir.file("VQNet.pins")), text) << "passed by its pin, not pinned again";
    first.stop();
    vqnettest::TlsServer second(m_dir.path(), "self_b", {}, port);
    ASSERT_EQ(second.port(), port);
    EXPECT_FALSE(Handshake(ctx, "localhost", port));
    const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
    EXPECT_NE(log.find("[cert    ] refused localhost:" + std::to_string(port) + ": key"), std::string::npos) << log;
}

// A pin file that exists but cannot be read at all is never read as empty: every device
// counts as pinned to a key none shows, so each handshake is refused with a line naming the
// file (a certificate from a trusted CA too, as for a pinned recorder), nothing is pinned,
// and the file is left as it was.
TEST_F(NetTls, UnreadablePinFileFailsClosed)
{
    const std::string hash(64, 'a');
    const std::string pin_line = "127.0.0.1:1\t" + hash + "\n";
    std::string over_cap;
    while (over_cap.size() <= 4u * 1024 * 1024)
        over_cap += pin_line;
    enum class Kind { folder, symbolic_link, over_cap, fifo };
    struct Case {
        const char* name;
        Kind kind;
        const char* reason;
    };
    const Case cases[] = {
        {"folder", Kind::folder, "not a regular file"},
        {"symbolic_link", Kind::symbolic_link, "a symbolic link"},
        {"over_cap", Kind::over_cap, "larger than 4194304 bytes"},
        {"fifo", Kind::fifo, "not a regular file"},
    };
    StartWithIni("ca_file=" + m_dir.file("ca.pem") + "\n");
    const std::string target = m_dir.file("pins_target");
    vqnettest::WriteFile(target, pin_line);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir.file(std::string("pins_") + c.name);
        switch (c.kind) {
        case Kind::folder:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            break;
        case Kind::symbolic_link:
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            break;
        case Kind::over_cap:
            vqnettest::WriteFile(path, over_cap);
            break;
        case Kind::fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        }
        vqnet::cert_pins::instance().set_path(path);

        vqnettest::TlsServer self_signed(m_dir.path(), "self_a");
        vqnettest::TlsServer ca_signed(m_dir.path(), "localhost");
        ASSERT_NE(self_signed.port(), 0u);
        ASSERT_NE(ca_signed.port(), 0u);
        EXPECT_FALSE(Handshake(vqnet::ssl_context_manager::instance(), "localhost", self_signed.port()));
        EXPECT_FALSE(Handshake(vq::ssl_context_g(), "127.0.0.1", self_signed.port()));
        EXPECT_FALSE(Handshake(vqnet::ssl_context_manager::instance(), "localhost", ca_signed.port()));
        EXPECT_EQ(vqnettest::PinFound("127.0.0.1:1"), std::string(vqnettest::kPinFileUnreadable));
        std::string problem;
        EXPECT_FALSE(vqnet::cert_pins::instance().store("127.0.0.1:2", hash, &problem));
        EXPECT_EQ(problem, "pin file " + path + " cannot be read: " + c.reason);

        struct stat info {};
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_EQ(S_ISDIR(info.st_mode), c.kind == Kind::folder);
        EXPECT_EQ(S_ISLNK(info.st_mode), c.kind == Kind::symbolic_link);
        EXPECT_EQ(S_ISFIFO(info.st_mode), c.kind == Kind::fifo);
        if (c.kind == Kind::over_cap)
            EXPECT_EQ(vqnettest::ReadFile(path), over_cap);
        EXPECT_EQ(vqnettest::ReadFile(target), pin_line);
        const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
        const std::string refusal = ": pin file " + path + " cannot be read: " + c.reason;
        EXPECT_EQ(vqnettest::Occurrences(log, "[cert    ] refused localhost:" + std::to_string(self_signed.port()) +
                                                  refusal),
                  1)
            << log;
        EXPECT_EQ(vqnettest::Occurrences(log, "[cert    ] refused 127.0.0.1:" + std::to_string(self_signed.port()) +
                                                  refusal),
                  1)
            << log;
        EXPECT_EQ(vqnettest::Occurrences(log, "pinned"), 0) << log;
    }
}

// The library never writes a pin file it would not read back: at the size cap a new pin
// is refused (the handshake of a first contact with one log line) and the file stays as it
// was and readable, while a pin that keeps the size still changes.
TEST_F(NetTls, FullPinFileRefusesANewPinAndStaysReadable)
{
    const std::string hash(64, 'a');
    const std::string line = "127.0.0.1:9\t" + hash + "\n";
    // One byte short of the cap once a pin for "localhost:<port>" is added: 4,194,287 bytes
    // and a 81-byte line, as a program of this library could once reach.
    std::string text = "# " + std::string(4194287 - 2 - 1 - line.size(), '#') + "\n" + line;
    ASSERT_EQ(text.size(), 4194287u);
    const std::string path = m_dir.file("VQNet.pins");
    vqnettest::WriteFile(path, text);
    StartWithIni("");

    vqnettest::TlsServer server(m_dir.path(), "self_a");
    ASSERT_NE(server.port(), 0u);
    const std::string device = "localhost:" + std::to_string(server.port());
    ASSERT_GT(text.size() + device.size() + 1 + 64 + 1, 4194304u);
    EXPECT_FALSE(Handshake(vqnet::ssl_context_manager::instance(), "localhost", server.port()));
    EXPECT_EQ(vqnettest::ReadFile(path), text);
    EXPECT_EQ(vqnettest::PinFound("127.0.0.1:9"), hash);
    EXPECT_EQ(vqnettest::PinFound(device), std::nullopt);
    const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
    EXPECT_EQ(vqnettest::Occurrences(log, "[cert    ] pin of " + device + " not kept, refused: pin file " + path +
                                              " full: the pin would take it past 4194304 bytes"),
              1)
        << log;

    const std::string other(64, 'b');
    std::string problem;
    EXPECT_TRUE(vqnet::cert_pins::instance().store("127.0.0.1:9", other, &problem)) << problem;
    EXPECT_EQ(vqnettest::PinFound("127.0.0.1:9"), other);
    EXPECT_EQ(vqnettest::ReadFile(path).size(), text.size());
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
    vqnet::cert_pins::instance().flush(); // pins are written off the network thread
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

// Processes of one program that share the pin file keep each other's pins. Another process
// may pin a recorder between this one's lookup and its first-contact pin: the pin is looked
// for again under the file's lock, and the key found there decides.
TEST(NetTlsPinFile, FirstContactLooksAgainUnderTheLock)
{
    vqtest::TempDir dir;
    const std::string path = dir.file("VQNet.pins");
    vqnet::cert_pins& pins = vqnet::cert_pins::instance();
    pins.set_path(path);
    const std::string ours(64, 'a'), theirs(64, 'b');
    EXPECT_FALSE(pins.find("localhost:1").pinned());
    // The other process's rewrite, between the lookup and the pin.
    vqnettest::WriteFile(path, "localhost:1\t" + theirs + "\n");
    std::string found, problem;
    EXPECT_EQ(pins.pin_if_new("localhost:1", ours, &found, &problem), vqnet::cert_pins::first_pin::found);
    EXPECT_EQ(found, theirs);
    EXPECT_EQ(vqnettest::ReadFile(path), "localhost:1\t" + theirs + "\n");
    EXPECT_EQ(pins.pin_if_new("localhost:2", ours, &found, &problem), vqnet::cert_pins::first_pin::kept) << problem;
    EXPECT_EQ(vqnettest::PinFound("localhost:2"), ours);
    pins.set_path(std::string());
}

// A rewrite waits while another process rewrites the file (a slow disk), and goes on once
// that one is done; a lock held past the bound fails the pin with the reason, and the file
// stays as it was.
TEST(NetTlsPinFile, ARewriteWaitsForAnotherWithinItsBound)
{
    vqtest::TempDir dir;
    const std::string path = dir.file("VQNet.pins");
    const std::string hash(64, 'a');
    vqnettest::WriteFile(path, "first\t" + hash + "\n");
    vqnet::cert_pins& pins = vqnet::cert_pins::instance();
    pins.set_path(path);

    // The other process: its own open file, locked as the library locks it.
    int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    std::atomic<bool> released{false};
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        released = true;
        close(other);
    });
    std::string problem;
    EXPECT_TRUE(pins.store("second", hash, &problem)) << problem;
    EXPECT_TRUE(released.load()) << "the rewrite went on while the other held the lock";
    holder.join();
    const std::string both = "first\t" + hash + "\nsecond\t" + hash + "\n";
    EXPECT_EQ(vqnettest::ReadFile(path), both);

    other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    EXPECT_FALSE(pins.store("third", hash, &problem));
    EXPECT_EQ(problem, "pin file " + path + " not locked: another process held it for 5000 ms");
    close(other);
    EXPECT_EQ(vqnettest::ReadFile(path), both);
    pins.set_path(std::string());
}

namespace {

const char kSharedPinsChildVariable[] = "VQNET_SHARED_PINS_CHILD";
constexpr int kSharedPinsRecorders = 20;
constexpr int kSharedPinsRounds = 3;

std::string ChildSetting(const char* name)
{
    const char* value = std::getenv((std::string(kSharedPinsChildVariable) + "_" + name).c_str());
    return value ? value : "";
}

// Waits (bounded) until `path` exists.
bool WaitFile(const std::string& path, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (struct stat info {}; stat(path.c_str(), &info) != 0;) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

// One of the processes of NetTlsSharedPins.TwoProcessesKeepEachOthersPins: first-contact
// handshakes to every recorder at once, once the parent says go. Skipped when run any
// other way.
TEST(NetTlsSharedPinsChild, FirstContactWithEveryRecorderAtOnce)
{
    if (!std::getenv(kSharedPinsChildVariable))
        GTEST_SKIP() << "runs only as a child of NetTlsSharedPins.TwoProcessesKeepEachOthersPins";
    vqnettest::ResetNetLibrary();
    vqnet::cert_pins::instance().set_path(ChildSetting("FILE"));
    vqnet::set_tls_trust_settings(vqnet::tls_trust_settings());
    ASSERT_TRUE(vqnet::log_file_open(ChildSetting("LOG")));
    std::vector<unsigned> ports;
    std::istringstream list(ChildSetting("PORTS"));
    for (unsigned port = 0; list >> port;)
        ports.push_back(port);
    ASSERT_EQ(ports.size(), static_cast<std::size_t>(kSharedPinsRecorders));

    vqnettest::WriteFile(ChildSetting("READY"), "");
    ASSERT_TRUE(WaitFile(ChildSetting("GO"), std::chrono::seconds(60)));
    std::atomic<int> passed{0};
    std::vector<std::thread> logins;
    for (unsigned port : ports)
        logins.emplace_back([&passed, port] {
            if (Handshake(vqnet::ssl_context_manager::instance(), "localhost", port))
                ++passed;
        });
    for (std::thread& login : logins)
        login.join();
    EXPECT_EQ(passed.load(), kSharedPinsRecorders);
    vqnet::log_file_close();
    vqnettest::ResetNetLibrary();
}

// Two processes of one program make first-contact logins to the same recorders at once:
// every handshake passes and the file keeps every recorder's pin once (each process's
// writer merges what the other wrote under the lock).
TEST(NetTlsSharedPins, TwoProcessesKeepEachOthersPins)
{
    vqtest::TempDir dir;
    ASSERT_TRUE(vqnettest::MakeTestCertificates(dir.path()));
    vqnettest::SimPeer recorders(dir.path(), "tls_ports.py",
                                 {dir.file("self_a.pem"), dir.file("self_a.key"), std::to_string(kSharedPinsRecorders)});
    ASSERT_FALSE(recorders.wait_for("(ready)", vqnettest::kPeerStartLimit).empty());
    std::vector<unsigned> ports;
    std::string port_list;
    std::istringstream lines(recorders.output());
    for (std::string word; lines >> word;)
        if (word == "port" && lines >> word) {
            ports.push_back(static_cast<unsigned>(std::stoul(word)));
            port_list += word + " ";
        }
    ASSERT_EQ(ports.size(), static_cast<std::size_t>(kSharedPinsRecorders));
    const std::string pin = vqnettest::PinOfCertificate(dir.file("self_a.pem"));
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);

    for (int round = 0; round < kSharedPinsRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string prefix = dir.file("round" + std::to_string(round) + "_");
        const std::string pins = prefix + "VQNet.pins";
        const auto child = [&](int n) {
            const std::string name = std::string(kSharedPinsChildVariable) + "_";
            int status = -1;
            const std::string out = vqtest::RunCapture(
                {"timeout", "120", "env", std::string(kSharedPinsChildVariable) + "=1", name + "FILE=" + pins,
                 name + "PORTS=" + port_list, name + "LOG=" + prefix + "log" + std::to_string(n),
                 name + "READY=" + prefix + "ready" + std::to_string(n), name + "GO=" + prefix + "go", self,
                 "--gtest_filter=NetTlsSharedPinsChild.*"},
                &status);
            return std::make_pair(status, out);
        };
        auto first = std::async(std::launch::async, child, 1);
        auto second = std::async(std::launch::async, child, 2);
        // Both at once: the go is given once both have started.
        EXPECT_TRUE(WaitFile(prefix + "ready1", std::chrono::seconds(90)));
        EXPECT_TRUE(WaitFile(prefix + "ready2", std::chrono::seconds(90)));
        vqnettest::WriteFile(prefix + "go", "");
        for (auto* result : {&first, &second}) {
            const auto [status, out] = result->get();
            EXPECT_EQ(status, 0) << out;
            EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        }

        const std::string text = vqnettest::ReadFile(pins);
        const std::string logs = vqnettest::ReadFile(prefix + "log1") + vqnettest::ReadFile(prefix + "log2");
        for (unsigned port : ports) {
            const std::string device = "localhost:" + std::to_string(port);
            EXPECT_EQ(vqnettest::Occurrences(text, device + "\t" + pin + "\n"), 1) << device << "\n" << text;
            // Each first contact is confirmed under the lock off the network thread: one
            // process pins the key, the other finds it pinned; none is trusted twice.
            EXPECT_EQ(vqnettest::Occurrences(logs, "pinned " + device + " on first contact"), 1) << device << "\n"
                                                                                                << logs;
        }
        EXPECT_EQ(vqnettest::Occurrences(logs, "not kept"), 0) << logs;
    }
    recorders.stop();
}

namespace {

// The one port of a tls_ports.py recorder.
std::string PortOf(const vqnettest::SimPeer& peer)
{
    return peer.wait_for(R"(port (\d+))");
}

// A first contact over the library's HTTP client (a login's request with its credential),
// answered later on `rec`.
std::shared_ptr<vq::http_post_client> FirstContactRequest(const std::string& port, vqnettest::HttpRecorder& rec)
{
    auto client = std::make_shared<vq::http_post_client>("first contact");
    EXPECT_TRUE(client->set_login_param(vqnettest::Server("127.0.0.1", std::stoul(port), "admin", "secret")));
    client->async_post(vqnettest::Request("/cgi-bin/login", true, 5, 5), rec.callback<vq::http_post_client>());
    return client;
}

} // namespace

// Two processes make first contact with one recorder at once, one of them reaching a man in
// the middle with another key: the other process (here a program that writes the pin file
// as the library does) pins the recorder's key under the lock while this process's
// handshake with the other key has passed provisionally. The key pinned meanwhile decides:
// the stream is refused as a pin mismatch before anything, request or credential, is sent.
TEST_F(NetTls, AKeyPinnedByAnotherProcessDuringAFirstContactIsRefusedBeforeAnyRequest)
{
    StartWithIni("");
    vqnettest::SimPeer mitm(m_dir.path(), "tls_ports.py", {m_dir.file("self_b.pem"), m_dir.file("self_b.key"), "1"});
    ASSERT_FALSE(mitm.wait_for("(ready)").empty());
    const std::string port = PortOf(mitm);
    const std::string device = "127.0.0.1:" + port;
    const std::string recorder_key = vqnettest::PinOfCertificate(m_dir.file("self_a.pem"));
    const std::string mitm_key = vqnettest::PinOfCertificate(m_dir.file("self_b.pem"));
    const std::string path = m_dir.file("VQNet.pins");
    vqnettest::PeerProcess other({vqnettest::Python(), vqnettest::SimnetDir() + "/lock_holder.py", path,
                                  device + "\t" + recorder_key, m_dir.file("go")},
                                 m_dir.file("other.txt"));
    ASSERT_EQ(other.wait_for("(locked)"), "locked");

    vqnettest::HttpRecorder rec;
    auto client = FirstContactRequest(port, rec);
    // The handshake is through; its confirmation waits for the lock the other process holds.
    ASSERT_FALSE(mitm.wait_for("(handshake " + port + ")").empty());
    vqnettest::WriteFile(m_dir.file("go"), "");
    EXPECT_EQ(other.wait_for("(written)"), "written");
    const auto got = rec.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, "handshake_err");
    client->stop("test end", true);
    mitm.stop();
    const std::string seen = mitm.output();
    EXPECT_EQ(seen.find("request " + port), std::string::npos) << seen;
    EXPECT_EQ(seen.find("authorization"), std::string::npos) << seen;
    const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
    EXPECT_NE(log.find("refused " + device + ": key " + mitm_key + " differs from pin " + recorder_key),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("pinned " + device + " on first contact"), std::string::npos) << log;
    const std::string text = vqnettest::ReadFile(path);
    EXPECT_EQ(vqnettest::Occurrences(text, device + "\t"), 1) << text;
    EXPECT_EQ(vqnettest::PinFound(device), std::optional<std::string>(recorder_key));
    other.stop();
}

// Another program holds the lock for good: a first contact waits for it within its bound
// and goes on (its pin held in memory at once, one line), the network thread meanwhile
// serving everything else; the pin reaches the file once the lock frees.
TEST_F(NetTls, AFirstContactWhileAnotherProgramHoldsTheLockGoesOnAfterItsBound)
{
    StartWithIni("");
    vqnettest::SimPeer recorder(m_dir.path(), "tls_ports.py", {m_dir.file("self_a.pem"), m_dir.file("self_a.key"), "1"});
    ASSERT_FALSE(recorder.wait_for("(ready)").empty());
    const std::string port = PortOf(recorder);
    const std::string device = "127.0.0.1:" + port;
    const std::string key = vqnettest::PinOfCertificate(m_dir.file("self_a.pem"));
    const std::string path = m_dir.file("VQNet.pins");
    auto holder = std::make_unique<vqnettest::PeerProcess>(
        std::vector<std::string>{vqnettest::Python(), vqnettest::SimnetDir() + "/lock_holder.py", path},
        m_dir.file("holder.txt"));
    ASSERT_EQ(holder->wait_for("(locked)"), "locked");

    vqnettest::HttpRecorder rec;
    const auto begin = std::chrono::steady_clock::now();
    auto client = FirstContactRequest(port, rec);
    ASSERT_FALSE(recorder.wait_for("(handshake " + port + ")").empty());
    // The network thread is free while the first contact waits for the lock.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(vqnet::net_pool().get_io_context().sync_call([] {}));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
    EXPECT_FALSE(recorder.wait_for("(request " + port + ")", std::chrono::seconds(5)).empty());
    // The lock's bound for a first contact is 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500));
    client->stop("test end", true);
    EXPECT_EQ(vqnettest::WaitCountIn(m_dir.file("net.log"), "first contact of " + device + " decided from memory", 1),
              1);
    EXPECT_EQ(vqnettest::PinFound(device), std::optional<std::string>(key));
    EXPECT_EQ(vqnettest::ReadFile(path).find(device), std::string::npos) << "written while the lock was held";

    holder->stop();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (vqnettest::ReadFile(path).find(device + "\t" + key + "\n") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(vqnettest::ReadFile(path).find(device + "\t" + key + "\n"), std::string::npos) << vqnettest::ReadFile(path);
    recorder.stop();
}

// Another process changes the pin file between two lookups made on the network thread:
// the file is read again by the writer thread, never on the network thread, and the
// lookups soon answer from what it holds; a file that became unreadable fails them closed.
TEST_F(NetTls, AFileChangedByAnotherProcessIsReadAgainOffTheNetworkThread)
{
    StartWithIni("");
    const std::string path = m_dir.file("VQNet.pins");
    const std::string device = "127.0.0.1:70";
    const std::string key = vqnettest::PinOfCertificate(m_dir.file("self_a.pem"));
    std::mutex mutex;
    std::vector<std::thread::id> readers;
    vqnet::cert_pins::set_read_observer([&](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        readers.push_back(std::this_thread::get_id());
    });
    vq::io_context& io = vqnet::net_pool().get_io_context();
    std::thread::id io_thread;
    ASSERT_TRUE(io.sync_call([&] { io_thread = std::this_thread::get_id(); }));
    const auto lookup = [&io](const std::string& name) {
        vqnet::pin_lookup found;
        EXPECT_TRUE(io.sync_call([&] { found = vqnet::cert_pins::instance().find(name); }));
        return found;
    };
    const auto soon = [](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    EXPECT_FALSE(lookup(device).pinned());

    ASSERT_EQ(vqtest::RunCapture({vqnettest::Python(), "-c",
                                  "import sys; open(sys.argv[1], 'a').write(sys.argv[2] + '\\n')", path,
                                  device + "\t" + key}),
              "");
    EXPECT_TRUE(soon([&] { return lookup(device).value == key; })) << vqnettest::ReadFile(path);

    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_TRUE(soon([&] { return lookup(device).unreadable(); }));
    EXPECT_TRUE(lookup("127.0.0.1:71").unreadable());

    vqnet::cert_pins::set_read_observer(nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(readers.empty());
    for (const std::thread::id& reader : readers)
        EXPECT_NE(reader, io_thread);
    rmdir(path.c_str());
}
