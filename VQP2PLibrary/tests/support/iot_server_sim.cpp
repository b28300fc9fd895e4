#include "support/iot_server_sim.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/p2p_test_util.h"

namespace p2ptest {

IotServerSim::IotServerSim(const std::string& cert, const std::string& key, const std::vector<std::string>& prefix,
                           const std::string& bind, int port)
{
    Json::Value control;
    control["mode"] = "normal";
    SetControl(control);
    std::vector<std::string> argv = prefix;
    const std::vector<std::string> own = {"/usr/bin/python3", "-B", std::string(VQ_P2P_PEERS_DIR) + "/iot_server.py",
                                          "--cert", cert, "--key", key, "--bind", bind, "--port", std::to_string(port),
                                          "--control", dir_.file("control.json"), "--record", dir_.file("record.jsonl"),
                                          "--lifetime", "120"};
    argv.insert(argv.end(), own.begin(), own.end());
    process_ = std::make_unique<vq_p2p_test::child_process>(argv);
    std::string line;
    if (process_->started() && process_->read_line(line, 10000))
        port_ = std::atoi(line.c_str());
}

void IotServerSim::SetControl(const Json::Value& control)
{
    control_ = control;
    // Written whole and renamed, so the server never reads half a file.
    const std::string temp = dir_.file("control.tmp");
    {
        std::ofstream out(temp);
        out << Json::writeString(Json::StreamWriterBuilder(), control);
    }
    std::rename(temp.c_str(), dir_.file("control.json").c_str());
}

void IotServerSim::Push(const Json::Value& frame)
{
    Json::Value control = control_;
    control["push"].append(frame);
    SetControl(control);
}

std::vector<Json::Value> IotServerSim::Records() const
{
    std::vector<Json::Value> records;
    std::ifstream in(dir_.file("record.jsonl"));
    std::string line;
    Json::CharReaderBuilder builder;
    while (std::getline(in, line)) {
        Json::Value value;
        std::istringstream text(line);
        std::string errors;
        if (Json::parseFromStream(builder, text, &value, &errors))
            records.push_back(value);
    }
    return records;
}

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
    return WaitFor([&] { return FramesOf(to, type).size() >= count; }, limit);
}

int IotServerSim::Connects() const
{
    int count = 0;
    for (const Json::Value& r : Records())
        count += r["event"].asString() == "connect";
    return count;
}

int IotServerSim::Closed() const
{
    int count = 0;
    for (const Json::Value& r : Records())
        count += r["event"].asString() == "closed";
    return count;
}

} // namespace p2ptest
