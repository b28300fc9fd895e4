// The reachability checks against the simulated directory and DDNS name, lighttpd and
// Python's http.server: directory addresses and ports, DDNS answers, each mediaport
// outcome, the login-range probe, and the probes' order in time.
#include <gtest/gtest.h>

#include <thread>

#include "media_fixture.h"
#include "net_owner_fixture.h"
#include "net_probe_fixture.h"
#include "net_test_util.h"
#include "net_tls_fixture.h"
#include "net_web_fixture.h"
#include "simrec_process.h"
#include "vq_common/cert_pins.h"
#include "vq_resolve/check_cgi.h"
#include "vq_resolve/check_ddns.h"
#include "vq_resolve/check_id.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::CgiReport;
using vqnettest::IpReport;
using vqnettest::NetIo;
using vqnettest::ProbeOwner;

// The checks' 1-second pauses, lengthened: an HTTPS probe that decides "at once" must
// stay clearly before the pause also on a loaded machine under a sanitizer, where one TLS
// handshake was seen to take 1.6 s.
const auto kDelay = 3000ms;

// Each test gets its own temporary folder for certificates and pins, and a freshly started
// library. The two Run helpers set m_started and Since() measures from it, so a time is meaningful
// only for the latest run.
class NetCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        vqnettest::ResetNetLibrary();
        ASSERT_TRUE(vqnettest::MakeTestCertificates(m_dir.path()));
        // The pin path sits in an instance shared by the whole process, so TearDown has to replace
        // it too; otherwise later tests would go on using this test's folder.
        vqnet::cert_pins::instance().set_path(m_dir.file("VQNet.pins"));
        ASSERT_EQ(vqnet::start_library(m_dir.path()), 1);
    }
    void TearDown() override
    {
        vqnettest::ResetNetLibrary();
        vqnet::cert_pins::instance().set_path(std::string());
    }

    // Runs one directory lookup from start to stop and returns what the owner had received when
    // the first report came. The simulated directory lives as long as this call, so each run can
    // have its own table.
    std::vector<IpReport> RunCheckId(const std::string& table, bool tcp, const char* device = "DEV1")
    {
        vqnettest::SimPeer directory(m_dir.path(), "directory.py", {tcp ? "tcp" : "http", table});
        EXPECT_NE(directory.port(), 0u);
        ProbeOwner owner;
        std::shared_ptr<vqnet::check_id> check;
        // Taken before the check exists, so a measured time is never shorter than the check's own
        // wait. Lower bounds therefore hold on a slow machine, while upper bounds also have to
        // absorb the start-up.
        m_started = std::chrono::steady_clock::now();
        // The check is created, set up and started in one call on the I/O loop, so the shortened
        // or lengthened times are in place before the first step runs. The lambda may capture
        // locals by reference because the call is synchronous.
        EXPECT_TRUE(NetIo().sync_call([&] {
            check = std::make_shared<vqnet::check_id>(&owner, NetIo());
            check->remote_delay = kDelay;
            check->step_timeout = 2s;
            if (tcp) {
                check->tcp_directory_port = directory.port();
                // The TCP directory takes a text request: a command line, an ID line, then two
                // empty lines. The HTTP form below carries the same device name in the query
                // string.
                check->start("127.0.0.1", directory.port(),
                             (std::string("DIRGETSVRINFO BMSP/0.3\r\nID:") + device + "\r\n\r\n\r\n").c_str());
            } else {
                check->start("127.0.0.1", directory.port(), (std::string("/queryinfo.php?DevID=") + device).c_str());
            }
        }));
        std::vector<IpReport> reports = owner.ip.wait(1);
        // A second report would come late, if at all. The 200 ms leave room for one before the
        // count below is checked.
        std::this_thread::sleep_for(200ms);
        // The check holds a pointer to the local owner, so it is stopped on its own loop before
        // the owner goes out of scope.
        NetIo().sync_call([&] { check->stop(); });
        EXPECT_EQ(owner.ip.items().size(), 1u); // reported once
        return reports;
    }

    // Runs one mediaport check with a lengthened pause and 2-second steps. The owner belongs to
    // the caller and has to outlive the call, since the check reports to it until stop() has run.
    std::vector<CgiReport> RunCheckCgi(ProbeOwner& owner, unsigned web_port, unsigned media_port, bool directory,
                                       bool api_check, bool new_cgi)
    {
        std::shared_ptr<vqnet::check_cgi> check;
        m_started = std::chrono::steady_clock::now();
        EXPECT_TRUE(NetIo().sync_call([&] {
            check = std::make_shared<vqnet::check_cgi>(&owner, NetIo());
            check->probe_delay = kDelay;
            check->step_timeout = 2s;
            // The literal 1 is the OEM type. MediaProbeDecidesOnlyForADeviceReply varies that
            // argument and therefore starts its checks itself.
            check->start(false, directory, api_check, "127.0.0.1", web_port, media_port, 1, new_cgi);
        }));
        std::vector<CgiReport> reports = owner.cgi.wait(1);
        NetIo().sync_call([&] { check->stop(); });
        return reports;
    }

    // Fractions of a millisecond are cut off: 2999.9 ms counts as 2999 and is still before a 3000
    // ms pause, while 3000.0 ms counts as after it.
    std::chrono::milliseconds Since(std::chrono::steady_clock::time_point at) const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - m_started);
    }

    vqtest::TempDir m_dir;
    std::chrono::steady_clock::time_point m_started;
};

} // namespace

TEST_F(NetCheck, DirectoryAnswersTable)
{
    // Something to connect to on 127.0.0.1 only: 127.0.0.2 on the same port refuses.
    vqnettest::SimPeer web(m_dir.path(), "answer_http.py");
    // The port is known only at run time, so it is spliced as text into the raw JSON strings
    // below.
    const std::string p = std::to_string(web.port());
    // Besides the expected address, after_delay says on which side of the 3000 ms pause the report
    // must arrive. That tells an immediate decision from one made by the second probe.
    struct Case {
        const char* name;
        bool tcp;
        std::string table;
        std::string host;
        unsigned port, media;
        bool after_delay;
    };
    const Case cases[] = {
        {"local answers at once", false,
         R"({"DEV1": {"LocalIP": "127.0.0.1", "RemoteIP": "127.0.0.2", "HttpPort": )" + p + R"(, "MediaPort": 9000}})",
         "127.0.0.1", web.port(), 9000, false},
        {"remote after the pause when the local one refuses", false,
         R"({"DEV1": {"LocalIP": "127.0.0.2", "RemoteIP": "127.0.0.1", "HttpPort": )" + p + R"(, "MediaPort": 9000}})",
         "127.0.0.1", web.port(), 9000, true},
        {"neither answers", false,
         R"({"DEV1": {"LocalIP": "127.0.0.2", "RemoteIP": "127.0.0.3", "HttpPort": )" + p + "}}", "", web.port(), 0,
         true},
        {"remote alone", false, R"({"DEV1": {"RemoteIP": "127.0.0.9", "HttpPort": 8080, "MediaPort": 9000}})",
         "127.0.0.9", 8080, 9000, false},
        {"no HttpPort clears both ports", false, R"({"DEV1": {"LocalIP": "127.0.0.1", "MediaPort": 9000}})",
         "127.0.0.1", 0, 0, false},
        {"a port outside 1-65535 is none", false, R"({"DEV1": {"LocalIP": "127.0.0.1", "HttpPort": 70000}})",
         "127.0.0.1", 0, 0, false},
        {"a local address that is not numeric counts as absent", false,
         R"({"DEV1": {"LocalIP": "host.example", "RemoteIP": "127.0.0.9", "HttpPort": 81}})", "127.0.0.9", 81, 0,
         false},
        {"unknown device", false, R"({})", "", 0, 0, false},
        {"tcp directory", true, R"({"DEV1": {"LocalIP": "127.0.0.7", "HttpPort": 88, "MediaPort": 9001}})",
         "127.0.0.7", 88, 9001, false},
        {"tcp directory without web port", true, R"({"DEV1": {"LocalIP": "127.0.0.7", "MediaPort": 9001}})",
         "127.0.0.7", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // RunCheckId restarts the clock, so every row is timed from its own start while the web
        // peer above serves them all.
        const std::vector<IpReport> reports = RunCheckId(c.table, c.tcp);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].host, c.host);
        EXPECT_EQ(reports[0].port, c.port);
        EXPECT_EQ(reports[0].media_port, c.media);
        if (c.after_delay)
            EXPECT_GE(Since(reports[0].at), kDelay);
        else
            EXPECT_LT(Since(reports[0].at), kDelay);
    }
}

TEST_F(NetCheck, DdnsAnswersTable)
{
    struct Case {
        std::vector<std::string> mode;
        std::string host;
        unsigned port;
    };
    const Case cases[] = {
        {{"200"}, "127.0.0.1", 8000},
        {{"302", "http://127.0.0.5:8080/index.html"}, "127.0.0.5", 8080},
        {{"302", "http://127.0.0.5/index.html"}, "127.0.0.5", 8000},
        {{"302", "http://127.0.0.5"}, "127.0.0.5", 8000},
        {{"302", "https://127.0.0.5:8443/"}, "", 0},
        {{"302", "http://127.0.0.5:99999/"}, "", 0},
        {{"302", "http://bad host/"}, "", 0},
    };
    for (const Case& c : cases) {
        // The last argument labels the row: the redirect target where there is one, otherwise the
        // status code.
        SCOPED_TRACE(c.mode.back());
        vqnettest::SimPeer ddns(m_dir.path(), "ddns.py", c.mode);
        ASSERT_NE(ddns.port(), 0u);
        ProbeOwner owner;
        std::shared_ptr<vqnet::check_ddns> check;
        ASSERT_TRUE(NetIo().sync_call([&] {
            check = std::make_shared<vqnet::check_ddns>(&owner, NetIo());
            check->start("127.0.0.1", ddns.port(), "/", 8000);
        }));
        const std::vector<IpReport> reports = owner.ip.wait(1);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].host, c.host);
        EXPECT_EQ(reports[0].port, c.port);
        EXPECT_EQ(reports[0].media_port, 0u);
        // Shows that the request reached the simulated server, so an empty result in the rejected
        // rows comes from the answer and not from a failed connection.
        EXPECT_FALSE(ddns.wait_for("req / 127.0.0.1").empty());
    }
    // A name that cannot be reached gives nothing.
    ProbeOwner owner;
    std::shared_ptr<vqnet::check_ddns> check;
    ASSERT_TRUE(NetIo().sync_call([&] {
        check = std::make_shared<vqnet::check_ddns>(&owner, NetIo());
        // Nothing listens on the free port, so the connection is refused. The check must still
        // report once, with empty values, or its owner would wait for an answer that never comes.
        check->start("127.0.0.1", vqnettest::FreePort(), "/", 8000);
    }));
    const std::vector<IpReport> reports = owner.ip.wait(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].host, "");
    EXPECT_EQ(reports[0].port, 0u);
}

TEST_F(NetCheck, MediaportOutcomesTable)
{
    // The pattern is anchored at both ends, so only the old mediaport path is redirected. The code
    // is set explicitly because lighttpd redirects with 301 by default.
    const std::string redirect307 = "url.redirect = (\"^/cgi-bin/mediaport.cgi$\" => \"http://127.0.0.1:8088/x\")\n"
                                    "url.redirect-code = 307\n";
    const std::string redirect307Https =
        "url.redirect = (\"^/cgi-bin/mediaport.cgi$\" => \"https://127.0.0.1/x\")\nurl.redirect-code = 307\n";
    // In media, 1 means the media port was chosen, 0 means HTTP or HTTPS, and -1 means nothing was
    // decided, which goes with protocol "auto". The learned flag is true only where the port was
    // read from the server's answer.
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string config;
        bool https_port; // probe the HTTPS port (else the HTTP port)
        bool new_cgi;
        std::string protocol;
        int media;
        unsigned port; // 0: the web port
        bool learned;
    };
    // The port counts only inside its tags: "<port>9000</port>" gives media port 9000, while "port
    // 9000" leaves the check undecided. A 404 also decides: the server speaks HTTP or HTTPS but
    // has no mediaport page, so the web port itself is reported and not marked as learned.
    const Case cases[] = {
        {"200 with a port", {{"cgi-bin/mediaport.cgi", "<port>9000</port>"}}, "", false, false, "media", 1, 9000, true},
        {"200 without a port decides nothing", {{"cgi-bin/mediaport.cgi", "port 9000"}}, "", false, false, "auto", -1,
         0, false},
        {"307 to http", {}, redirect307, false, false, "http", 0, 8088, true},
        {"307 to https, default port", {}, redirect307Https, false, false, "https", 0, 443, true},
        {"404 over http without new cgi", {}, "", false, false, "http", 0, 0, false},
        {"404 over https without new cgi", {}, "", true, false, "https", 0, 0, false},
        {"404 from both http paths with new cgi", {}, "", false, true, "http", 0, 0, false},
        {"new cgi path with a port", {{"new-cgi-bin/mediaport.cgi", "<port>9100</port>"}}, "", false, true, "media", 1,
         9100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new site folder for each row keeps a mediaport file of one row from being served in
        // the next.
        vqtest::TempDir site;
        vqnettest::Lighttpd web(site.path(), m_dir.path(), c.files, c.config);
        ASSERT_TRUE(web.running());
        const unsigned webPort = c.https_port ? web.https_port() : web.http_port();
        ProbeOwner owner;
        // The media port is passed as 0, so a non-zero port in the report comes either from the
        // server's answer or from webPort.
        const std::vector<CgiReport> reports = RunCheckCgi(owner, webPort, 0, false, false, c.new_cgi);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].protocol, c.protocol);
        EXPECT_EQ(reports[0].media, c.media);
        // An undecided check reports port 0, a row with its own port expects that one, and the
        // rest expect the port probed. "404 over https" has port 0 in the table, so it expects
        // web.https_port().
        EXPECT_EQ(reports[0].port, c.protocol == "auto" ? 0u : (c.port != 0 ? c.port : webPort));
        EXPECT_EQ(reports[0].port_learned, c.learned);
        EXPECT_TRUE(reports[0].from_check);
        // With new cgi, a 404 decides only once the old path answered too: after the pause.
        if (c.new_cgi && c.protocol == "http")
            EXPECT_GE(Since(reports[0].at), kDelay);
        else if (c.protocol != "auto")
            EXPECT_LT(Since(reports[0].at), kDelay);
    }
}

// With the directory and API flags set, an HTTP or HTTPS decision is not final: the login range is
// asked next, and its reply either confirms the web protocol or turns the result to the media port
// passed in.
TEST_F(NetCheck, LoginRangeFollowsAnHttpDecisionInDirectoryMode)
{
    // POST over HTTP: Python's server answers the login range with a version.
    vqnettest::SimPeer web(m_dir.path(), "answer_http.py");
    ProbeOwner owner;
    // Media port 9200 is handed in but must not be reported here: the version in the login-range
    // reply confirms HTTP, so the web port stays.
    std::vector<CgiReport> reports = RunCheckCgi(owner, web.port(), 9200, true, true, false);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].protocol, "http");
    EXPECT_EQ(reports[0].media, 0);
    EXPECT_EQ(reports[0].port, web.port());
    // Both requests are in one string, so the log must show the login range directly after the
    // mediaport request.
    EXPECT_FALSE(web.wait_for("req GET /cgi-bin/mediaport.cgi\nreq POST /API/Login/Range").empty()) << web.output();

    // GET over HTTPS: lighttpd's login range without a version means the media port.
    vqtest::TempDir site;
    // The site has no mediaport page, so the first answer is a 404 that points to HTTPS. The login
    // range then returns JSON without a version, which changes the result to media on 9200. That
    // port came from the caller, so it is not marked as learned.
    vqnettest::Lighttpd tls(site.path(), m_dir.path(), {{"API/Login/Range", "{\"data\": {}}"}});
    ASSERT_TRUE(tls.running());
    ProbeOwner owner2;
    reports = RunCheckCgi(owner2, tls.https_port(), 9200, true, true, false);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].protocol, "media");
    EXPECT_EQ(reports[0].media, 1);
    EXPECT_EQ(reports[0].port, 9200u);
    EXPECT_FALSE(reports[0].port_learned);
}

TEST_F(NetCheck, ProbesKeepTheirOrderInTime)
{
    // New cgi first, the old path after the pause.
    vqnettest::SimPeer web(m_dir.path(), "answer_http.py");
    ProbeOwner owner;
    const std::vector<CgiReport> reports = RunCheckCgi(owner, web.port(), 0, true, false, true);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].protocol, "http");
    // The old path is asked only after the pause, and the HTTP decision needs its answer as well,
    // so no report can come before 3000 ms.
    EXPECT_GE(Since(reports[0].at), kDelay);
    const std::string log = web.output();
    // The two searches cannot match each other's line, because the slash right after "GET " is
    // followed by "new-cgi-bin" in one and "cgi-bin" in the other.
    const auto newAt = log.find("req GET /new-cgi-bin/mediaport.cgi");
    const auto oldAt = log.find("req GET /cgi-bin/mediaport.cgi");
    ASSERT_NE(newAt, std::string::npos) << log;
    ASSERT_NE(oldAt, std::string::npos) << log;
    EXPECT_LT(newAt, oldAt);
}

TEST_F(NetCheck, MediaProbeDecidesOnlyForADeviceReply)
{
    vqnettest::SimRec recorder;
    ASSERT_TRUE(recorder.Start(Json::Value(Json::objectValue)));
    vqtest::TempDir site;
    vqnettest::Lighttpd web(site.path(), m_dir.path(), {});
    ASSERT_TRUE(web.running());
    // A port without a listener stands in for the web server in all three rows, which takes the
    // web probes out of the decision.
    const unsigned closed = vqnettest::FreePort();
    struct Case {
        const char* name;
        unsigned media_port;
        unsigned oem_type;
        int media;
    };
    // A reply counts only if it is a device's. Lighttpd also answers the binary probe, but with an
    // HTTP error, so its row expects -1, "auto" and port 0 although the connection itself worked.
    const Case cases[] = {
        {"the recorder answers the scrambled login probe", static_cast<unsigned>(recorder.port()), 1, 1},
        {"the recorder answers for another OEM type's main code", static_cast<unsigned>(recorder.port()), 7, 1},
        {"lighttpd's 400 to the binary probe decides nothing", web.http_port(), 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeOwner owner;
        std::shared_ptr<vqnet::check_cgi> check;
        ASSERT_TRUE(NetIo().sync_call([&] {
            check = std::make_shared<vqnet::check_cgi>(&owner, NetIo());
            check->probe_delay = kDelay;
            check->step_timeout = 2s;
            // The web port refuses, so only the media probe can decide.
            check->start(false, false, false, "127.0.0.1", closed, c.media_port, c.oem_type, false);
        }));
        const std::vector<CgiReport> reports = owner.cgi.wait(1);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].media, c.media);
        EXPECT_EQ(reports[0].protocol, c.media == 1 ? "media" : "auto");
        EXPECT_EQ(reports[0].port, c.media == 1 ? c.media_port : 0u);
        EXPECT_FALSE(reports[0].port_learned);
        NetIo().sync_call([&] { check->stop(); });
    }
    // The recorder saw a scrambled login request with the trailer and no credentials.
    bool sawProbe = false;
    // The raw bytes are kept as hex text, and rfind with position 0 tests only the beginning, so
    // the message must start with byte 02. One matching entry from the whole run is enough.
    for (const Json::Value& entry : recorder.WireLog())
        sawProbe = sawProbe || (entry["dir"].asString() == "in" && entry["main"].asInt() == 617 &&
                                entry["size"].asInt() == 352 && entry["raw"].asString().rfind("02", 0) == 0);
    EXPECT_TRUE(sawProbe);
    recorder.Stop();
}
