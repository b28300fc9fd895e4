/*
 * Builds a loopback world of simulated peers around the real rendezvous manager, scripts the
 * router's answers for it and takes it down again. Setup starts the case's own service first, then
 * the router, relay, STUN servers and device, and the manager last, when its peers are already up.
 * The reply helpers read ports from relay_ and stuns_, and scripting goes through router_, so both
 * need a setup that succeeded. Teardown stops the manager and the library before the peers they
 * talk to.
 */
#include "v1_path_world.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "support/byte_pattern.h"
#include "p2p_test_util.h"

#include "v1/common/global_config.h"
#include "v1/iot/session_iot_mng.h"
#include "v1/iot/rendezvous_port.h"

namespace p2ptest {

bool SetNamespaceTcpBuffers(const std::string& rmem, const std::string& wmem)
{
    std::ofstream r("/proc/sys/net/ipv4/tcp_rmem"), w("/proc/sys/net/ipv4/tcp_wmem");
    r << rmem << "\n";
    w << wmem << "\n";
    // The streams buffer the text, so a value the kernel refuses shows up only when it is flushed.
    // Closing before the check catches that, and a file that could not be opened has failed
    // already.
    r.close();
    w.close();
    return !r.fail() && !w.fail();
}

std::string Sha256Of(const std::string& path)
{
    const std::string out = vqtest::RunCapture({"sha256sum", path});
    // sha256sum prints the digest first and the file name after it. With no output at all,
    // substr(0, 64) of the empty string is still valid and gives an empty result.
    return out.substr(0, 64);
}

LighttpdFixture::LighttpdFixture(std::uint64_t size)
{
    {
        // The inner scope closes the stream, so the whole file is written out before the server
        // starts.
        std::ofstream out(file(), std::ios::binary);
        vq_p2p_test::byte_pattern pattern(3);
        std::vector<std::uint8_t> block(1 << 20);
        for (std::uint64_t done = 0; done < size; done += block.size()) {
            // The last block may be short: 2,500,000 bytes go out as 1,048,576 twice and then
            // 402,848. A size of 0 leaves an empty file.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
            pattern.fill(block.data(), n);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        }
    }
    port_ = FreeTcpPort();
    const std::string conf = dir_.file("lighttpd.conf");
    {
        std::ofstream c(conf);
        c << "server.document-root = \"" << dir_.path() << "\"\n"
          << "server.bind = \"127.0.0.1\"\nserver.port = " << port_ << "\n"
          << "server.errorlog = \"" << dir_.file("error.log") << "\"\n";
    }
    // -D keeps lighttpd in the foreground, so the process held by web_ is the server itself and
    // not a parent that exits at once.
    web_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", conf},
                                     dir_.file("lighttpd.out"));
}

} // namespace p2ptest

using p2ptest::IotRouter;
using p2ptest::PathSimulator;
using p2ptest::PeersScript;
using vq_p2p_v1::global_config;
using vq_p2p_v1::session_iot_mng;

void V1PathWorld::SetUpWorld(const std::function<std::string()>& service)
{
    // The router runs beside the test in namespace A: it reaches the simulated device's
    // control socket there.
    SetUpInNamespaces(ns_, {{p2ptest::NetnsPair::kAddrA, p2ptest::kWorldRouterHost}}, "routers",
                      p2ptest::kWorldRouterHost);
    // A fatal assertion or a skip inside a helper returns only from that helper, so it has to be
    // looked for here.
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string where = service();
    ASSERT_FALSE(where.empty()) << "the device's service did not start";
    cache_ = std::make_unique<vqtest::TempDir>();
    global_config::instance().set_cache_directory(cache_->path());
    router_ = std::make_unique<IotRouter>(ca_->cert("routers"), ca_->key("routers"), std::vector<std::string>{},
                                          "0.0.0.0", 443, std::vector<std::string>{p2ptest::NetnsPair::kAddrA},
                                          sim_lifetime_s);
    const std::string lifetime = std::to_string(sim_lifetime_s);
    ASSERT_TRUE(router_->ok());
    ASSERT_TRUE(router_->Device(p2ptest::kWorldDid, 1));
    relay_ = std::make_unique<PathSimulator>(
        std::vector<std::string>{"/usr/bin/python3", PeersScript("v1_relay.py"), "--lifetime", lifetime});
    ASSERT_TRUE(relay_->ok()) << relay_->errors();
    for (const char* host : {"127.0.0.2", "127.0.0.3"}) {
        stuns_.push_back(std::make_unique<PathSimulator>(
            std::vector<std::string>{"/usr/bin/python3", PeersScript("v1_stun.py"), "--host", host, "--lifetime",
                                     lifetime}));
        ASSERT_TRUE(stuns_.back()->ok());
    }
    // No random, relay id or STUN servers of its own: the router hands them over.
    std::vector<std::string> device{"/usr/bin/python3", PeersScript("v1_device.py"), "--protocols",
                                    std::to_string(device_protocols), "--punch-host", "127.0.0.4", "--service",
                                    "1=" + where, "--lifetime", lifetime};
    // Read only after `service` has run, so entries added by that callback are included.
    for (const std::string& service : device_services)
        device.insert(device.end(), {"--service", service});
    device_ = std::make_unique<PathSimulator>(device);
    ASSERT_TRUE(device_->ok());
    // The control port comes from the running device, so the router can be told of it only now,
    // yet still before the manager starts.
    ASSERT_TRUE(router_->DeviceSim(p2ptest::kWorldDid, "127.0.0.1:" + std::to_string(device_->control_port())));

    global_config::instance().take_punch_ports();
    global_config::instance().set_operator_plmn(nullptr);
    global_config::instance().set_local_ip("127.0.0.1");
    ASSERT_EQ(session_iot_mng::instance().start("test", {{"", p2ptest::kWorldDomain}}), 0);
}

void V1PathWorld::SetUpWebWorld(std::uint64_t file_size)
{
    // An empty address makes the assertion in SetUpWorld fail. The server is kept in a member
    // because it must outlive this callback.
    SetUpWorld([this, file_size] {
        web_ = std::make_unique<p2ptest::LighttpdFixture>(file_size);
        return web_->ok() ? "127.0.0.1:" + std::to_string(web_->port()) : std::string();
    });
}

void V1PathWorld::TearDownWorld()
{
    session_iot_mng::instance().stop("test", false);
    vq_p2p_v1::set_rendezvous_port(nullptr);
    P2PLibraryFixture::TearDown();
    global_config::instance().take_punch_ports();
    // Resetting an empty pointer does nothing, so these lines also hold when setup returned early.
    device_.reset();
    stuns_.clear();
    relay_.reset();
    router_.reset();
    cache_.reset();
}

bool V1PathWorld::Script(const std::string& path, const std::string& body)
{
    Json::Value replies(Json::arrayValue);
    Json::Value r;
    r["ret"] = "ok";
    r["body"] = body;
    replies.append(r);
    return router_->Script(path, replies);
}

std::string V1PathWorld::PunchReply(const std::string& uuid, bool report_log) const
{
    return p2ptest::PunchReplyBody({{"127.0.0.2", stuns_[0]->port()}, {"127.0.0.3", stuns_[1]->port()}}, uuid,
                                   p2ptest::kWorldRandom, report_log);
}

bool V1PathWorld::ScriptRun(const std::string& tag, int run, double delay_s)
{
    // Tag "a" and run 2 give "punch-uuid-a-2" and "relay-uuid-a-2", and the punch random ends in
    // 8A instead of 88. The relay reply keeps the same random in every run.
    const std::string suffix = tag + "-" + std::to_string(run);
    for (const char* path : {"/iot/p2p/punch", "/iot/p2p/relay"}) {
        const bool punch = std::string(path) == "/iot/p2p/punch";
        Json::Value reply;
        reply["ret"] = "ok";
        reply["delay"] = delay_s;
        reply["body"] = punch ? p2ptest::PunchReplyBody({{"127.0.0.2", stuns_[0]->port()},
                                                         {"127.0.0.3", stuns_[1]->port()}},
                                                        "punch-uuid-" + suffix, p2ptest::kWorldRandom + run, true)
                              : RelayReply("relay-uuid-" + suffix, p2ptest::kWorldDid, true);
        Json::Value replies(Json::arrayValue);
        replies.append(reply);
        // The punch path is scripted first, so it may already be in place when the relay path
        // fails.
        if (!router_->Script(path, replies))
            return false;
    }
    return true;
}

std::string V1PathWorld::RelayReply(const std::string& uuid, const std::string& id, bool report_log) const
{
    return p2ptest::RelayReplyBody({{relay_->port(), 0}}, uuid, p2ptest::kWorldRandom, id, report_log);
}
