/*
 * Steers an HTTPS server that runs as a separate Python process. Each setting is one JSON object
 * written through the process object, and what the server saw comes back as events that are
 * filtered here. Every control is built from scratch, so a later Serve or SetMode carries over no
 * field of the one before. The readers ask the process again at each call.
 */
#include "support/https_list_server.h"

#include <strings.h>

namespace p2ptest {

namespace {
Json::Value BodyControl(int status, const std::string& body, double delay_s)
{
    Json::Value control;
    control["mode"] = "body";
    control["status"] = status;
    control["body"] = body;
    control["delay"] = delay_s;
    return control;
}
} // namespace

// The process is created with a control of status 200, body "{}" and no delay, so an answer is
// defined before the first Serve.
HttpsListServer::HttpsListServer(const std::string& cert, const std::string& key,
                                 const std::vector<std::string>& prefix, const std::string& bind, int port)
    : process_(std::make_unique<TlsPeerProcess>(std::vector<std::string>{"/usr/bin/python3"}, "https_list_server.py",
                                                cert, key, prefix, bind, port, BodyControl(200, "{}", 0.0)))
{
}

void HttpsListServer::WriteControl(const Json::Value& control) { process_->WriteControl(control); }

void HttpsListServer::Serve(int status, const std::string& body, double delay_s)
{
    WriteControl(BodyControl(status, body, delay_s));
}

void HttpsListServer::SetMode(const std::string& mode, long long size)
{
    Json::Value control;
    control["mode"] = mode;
    // A size of zero or less leaves the key out of the control instead of sending it as 0.
    if (size > 0)
        control["size"] = Json::Int64(size);
    WriteControl(control);
}

std::vector<Json::Value> HttpsListServer::Records() const { return process_->Records(); }

std::vector<Json::Value> HttpsListServer::Requests() const
{
    std::vector<Json::Value> requests;
    for (const Json::Value& r : Records())
        if (r["event"].asString() == "request")
            requests.push_back(r);
    return requests;
}

int HttpsListServer::Connects() const { return process_->CountEvents("connect"); }

std::string HttpsListServer::Header(const Json::Value& request, const std::string& name)
{
    // Names are compared without regard to case, as HTTP requires. Entries that are not a pair of
    // name and value are skipped. An empty value and a missing header both give "", and HasHeader
    // tells them apart.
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
