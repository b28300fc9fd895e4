// The client side of the NAT lab (tools/nat_lab.py): in the client LAN it starts the
// first generation as the library does, aims the IoT manager at the simulated IoT server
// in the WAN, makes one session through the wrapper, connects and maps one port, and
// prints one JSON line with the results and the status record. The mapping then stays up
// until standard input ends (or --hold-s passes); then everything is stopped.
//
// Usage: v0_lab_client --iot IP:PORT --id ID --protocol NAME --local-port N --dir DIR
//                      [--timeout MS] [--hold-s S]
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <json/json.h>

#include "v0/common/io_service_pool.h"
#include "v0/common/net_log.h"
#include "v0/common/timeout_log.h"
#include "v0/lan/client_manager_multicast.h"
#include "v0/server/client_manager_iot.h"
#include "v0/server/session_iot_region.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "session_v0/p2p_session_wrapper.h"
#include "vq_p2p_status.h"

namespace {

std::string Arg(int argc, char** argv, const char* name, const char* fallback = "")
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return fallback;
}

// Waits until standard input ends or `limit` passes.
void Hold(std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[256];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 200) > 0 && read(0, buf, sizeof buf) <= 0)
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::string iot = Arg(argc, argv, "--iot");
    const std::string id = Arg(argc, argv, "--id");
    const std::string protocol = Arg(argc, argv, "--protocol", "auto");
    const int local_port = std::atoi(Arg(argc, argv, "--local-port", "0").c_str());
    const std::string dir = Arg(argc, argv, "--dir", "/tmp");
    const int timeout = std::atoi(Arg(argc, argv, "--timeout", "10000").c_str());
    const int hold = std::atoi(Arg(argc, argv, "--hold-s", "300").c_str());
    const auto colon = iot.rfind(':');
    if (iot.empty() || colon == std::string::npos || id.empty() || local_port <= 0) {
        std::fprintf(stderr, "usage: v0_lab_client --iot IP:PORT --id ID --protocol NAME --local-port N --dir DIR\n");
        return 2;
    }

    vq_p2p::net_log::instance().start(dir + "/p2p_v0.log");
    vq_p2p::net_log::instance().enable_console(false);
    vq_p2p::net_log::instance().set_level("info");
    vq_p2p::timeout_log::instance().start(dir + "/p2p_timeout.log");
    if (vq_p2p::io_service_pool::instance().start() != 0)
        return 3;

    auto factory = std::make_shared<vq_p2p::session_iot_factory>();
    factory->port = std::atoi(iot.substr(colon + 1).c_str());
    auto manager = std::make_shared<vq_p2p::client_manager_iot>(factory);
    // The region's list fetch goes to a closed port on loopback and fails at once; the
    // server then comes from the initial list.
    manager->configure_region = [](vq_p2p::session_iot_region& r) {
        r.list_host = "127.0.0.1";
        r.list_port = 1;
        r.tick_period = std::chrono::milliseconds(20);
        r.request_interval = std::chrono::milliseconds(200);
    };
    Json::Value servers(Json::objectValue);
    servers["id"] = 7;
    servers[id.substr(0, 2)] = iot.substr(0, colon);
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    Json::Value list;
    list["server_list"]["65"] = Json::writeString(compact, servers);
    manager->set_iot_server_list(Json::writeString(compact, list));

    vq_p2p::p2p_session_wrapper wrapper;
    wrapper.start(manager, std::make_shared<vq_p2p::client_manager_multicast>());
    const std::uint32_t handle = wrapper.create_session("{}");
    auto session = wrapper.find_session(handle);
    Json::Value out(Json::objectValue);
    out["handle"] = handle;
    if (session) {
        const std::string connect = "{\"id\":\"" + id + "\",\"timeout\":" + std::to_string(timeout) + "}";
        const auto t0 = std::chrono::steady_clock::now();
        out["connect"] = session->start_connect(connect.c_str());
        const auto t1 = std::chrono::steady_clock::now();
        const std::string map =
            "{\"protocol\":\"" + protocol + "\",\"local_port\":" + std::to_string(local_port) + "}";
        out["map"] = session->start_port_mapping(map.c_str());
        const auto t2 = std::chrono::steady_clock::now();
        out["connect_ms"] = static_cast<Json::Int64>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count());
        out["map_ms"] = static_cast<Json::Int64>(std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1).count());
        _VQ_P2P_STATUS_ st;
        std::memset(&st, 0, sizeof st);
        st.size = sizeof st;
        st.proxy = 0xFF;
        out["status"] = session->status(&st);
        out["proxy"] = st.proxy;
        out["support"] = st.support;
        out["find"] = st.find;
        out["app"] = st.app;
    }
    std::printf("%s\n", Json::writeString(compact, out).c_str());
    std::fflush(stdout);

    Hold(std::chrono::seconds(hold));
    if (session) {
        session->stop_port_mapping(nullptr);
        session->stop_connect(nullptr);
    }
    session.reset();
    wrapper.remove_session(handle);
    wrapper.stop();
    manager.reset();
    vq_p2p::io_service_pool::instance().stop();
    vq_p2p::timeout_log::instance().stop();
    vq_p2p::net_log::instance().release();
    return 0;
}
