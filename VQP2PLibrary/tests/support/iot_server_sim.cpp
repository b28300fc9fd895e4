/*
 * Keeps a copy of the control object beside the simulator process, so that one frame can be added
 * without the caller repeating the rest. Received frames are read back from the record and
 * narrowed by connection, destination and type. RelayedControl builds a control with online
 * devices and a relay server, and MakeIotManager builds a client manager that is pointed at the
 * simulator's port.
 */
#include "support/iot_server_sim.h"

#include "support/p2p_test_util.h"
#include "v0/server/client_manager_iot.h"
#include "v0/server/session_iot_region.h"

namespace p2ptest {

namespace {
Json::Value NormalControl()
{
    Json::Value control;
    control["mode"] = "normal";
    return control;
}
} // namespace

// control_ starts out equal to what the process is given, so a Push before any SetControl extends
// the normal control and not an empty one.
IotServerSim::IotServerSim(const std::string& cert, const std::string& key, const std::vector<std::string>& prefix,
                           const std::string& bind, int port)
    : process_(std::make_unique<TlsPeerProcess>(std::vector<std::string>{"/usr/bin/python3", "-B"}, "iot_server.py",
                                                cert, key, prefix, bind, port, NormalControl())),
      control_(NormalControl())
{
}

void IotServerSim::SetControl(const Json::Value& control)
{
    control_ = control;
    process_->WriteControl(control);
}

void IotServerSim::Push(const Json::Value& frame)
{
    // The extended copy is stored again by SetControl, so pushes add up: after two calls "push"
    // holds both frames in order. A later SetControl replaces the whole object, and with it this
    // list.
    Json::Value control = control_;
    control["push"].append(frame);
    SetControl(control);
}

std::vector<Json::Value> IotServerSim::Records() const { return process_->Records(); }

std::vector<Json::Value> IotServerSim::Frames(int conn) const
{
    std::vector<Json::Value> frames;
    for (const Json::Value& r : Records())
        if (r["event"].asString() == "frame" && (conn == 0 || r["conn"].asInt() == conn))
            frames.push_back(r);
    return frames;
}

std::vector<Json::Value> IotServerSim::FramesOf(const std::string& to, int type) const
{
    std::vector<Json::Value> frames;
    for (const Json::Value& f : Frames())
        if (f["to"].asString() == to && f["type"].asInt() == type)
            frames.push_back(f);
    return frames;
}

bool IotServerSim::WaitFrames(const std::string& to, int type, std::size_t count,
                              std::chrono::milliseconds limit) const
{
    // Each check reads the record afresh. More than `count` matching frames also satisfy it.
    return WaitFor([&] { return FramesOf(to, type).size() >= count; }, limit);
}

std::shared_ptr<vq_p2p::client_manager_iot> MakeIotManager(const IotServerSim& sim,
                                                           const std::vector<std::string>& prefixes)
{
    auto factory = std::make_shared<vq_p2p::session_iot_factory>();
    // The port is copied here, so the simulator must already have reported it: check sim.ok()
    // before calling this.
    factory->port = sim.port();
    auto manager = std::make_shared<vq_p2p::client_manager_iot>(factory);
    // The region list is asked for again every 200 ms all through a case, at a port that
    // must stay closed that long.
    auto closed = std::make_shared<ClosedTcpPort>();
    // The callback holds the reserved port by shared pointer, so the reservation lasts as long as
    // the callback is kept, well after this function has returned.
    manager->configure_region = [closed](vq_p2p::session_iot_region& r) {
        r.list_host = "127.0.0.1";
        r.list_port = static_cast<unsigned short>(closed->port());
        r.tick_period = std::chrono::milliseconds(20);
        r.request_interval = std::chrono::milliseconds(200);
    };
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    Json::Value servers(Json::objectValue);
    servers["id"] = 7;
    for (const std::string& prefix : prefixes)
        servers[prefix] = "127.0.0.1";
    Json::Value list;
    // The region's entry is itself JSON text stored as a string, not a nested object, which is why
    // the writer runs once for it and once for the list around it.
    list["server_list"]["65"] = Json::writeString(compact, servers);
    manager->set_iot_server_list(Json::writeString(compact, list));
    return manager;
}

int IotServerSim::Connects() const { return process_->CountEvents("connect"); }

int IotServerSim::Closed() const { return process_->CountEvents("closed"); }

Json::Value RelayedControl(int relay_port, const std::vector<std::string>& ids, const std::string& ticket_hex)
{
    Json::Value control;
    control["mode"] = "normal";
    for (const std::string& id : ids)
        control["devices"][id] = true;
    // A server is an array of address, port and a third value, 0 here. "servers" is a list of such
    // arrays and gets exactly one.
    Json::Value server(Json::arrayValue);
    server.append("127.0.0.1");
    server.append(relay_port);
    server.append(0);
    control["turn"]["servers"].append(server);
    control["turn"]["uuid_hex"] = ticket_hex;
    control["turn"]["report_log"] = false;
    return control;
}

} // namespace p2ptest
