#include "support/https_list_server.h"

#include <strings.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace p2ptest {

HttpsListServer::HttpsListServer(const std::string& cert, const std::string& key,
                                 const std::vector<std::string>& prefix, const std::string& bind, int port)
{
    Serve(200, "{}");
    std::vector<std::string> argv = prefix;
    const std::vector<std::string> own = {"/usr/bin/python3", std::string(VQ_P2P_PEERS_DIR) + "/https_list_server.py",
                                          "--cert", cert, "--key", key, "--bind", bind, "--port", std::to_string(port),
                                          "--control", dir_.file("control.json"), "--record", dir_.file("record.jsonl"),
                                          "--lifetime", "120"};
    argv.insert(argv.end(), own.begin(), own.end());
    process_ = std::make_unique<vq_p2p_test::child_process>(argv);
    std::string line;
    if (process_->started() && process_->read_line(line, 10000))
        port_ = std::atoi(line.c_str());
}

void HttpsListServer::WriteControl(const Json::Value& control)
{
    // Written whole and renamed, so the server never reads half a file.
    const std::string temp = dir_.file("control.tmp");
    {
        std::ofstream out(temp);
        out << Json::writeString(Json::StreamWriterBuilder(), control);
    }
    std::rename(temp.c_str(), dir_.file("control.json").c_str());
}

void HttpsListServer::Serve(int status, const std::string& body, double delay_s)
{
    Json::Value control;
    control["mode"] = "body";
    control["status"] = status;
    control["body"] = body;
    control["delay"] = delay_s;
    WriteControl(control);
}

void HttpsListServer::SetMode(const std::string& mode, long long size)
{
    Json::Value control;
    control["mode"] = mode;
    if (size > 0)
        control["size"] = Json::Int64(size);
    WriteControl(control);
}

std::vector<Json::Value> HttpsListServer::Records() const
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

std::vector<Json::Value> HttpsListServer::Requests() const
{
    std::vector<Json::Value> requests;
    for (const Json::Value& r : Records())
        if (r["event"].asString() == "request")
            requests.push_back(r);
    return requests;
}

int HttpsListServer::Connects() const
{
    int count = 0;
    for (const Json::Value& r : Records())
        count += r["event"].asString() == "connect";
    return count;
}

std::string HttpsListServer::Header(const Json::Value& request, const std::string& name)
{
    for (const Json::Value& h : request["headers"])
        if (h.size() == 2 && strcasecmp(h[0].asCString(), name.c_str()) == 0)
            return h[1].asString();
    return std::string();
}

bool HttpsListServer::HasHeader(const Json::Value& request, const std::string& name)
{
    for (const Json::Value& h : request["headers"])
        if (h.size() == 2 && strcasecmp(h[0].asCString(), name.c_str()) == 0)
            return true;
    return false;
}

} // namespace p2ptest
