// The HTTPS test server of the second generation's fetches (peers/https_list_server.py),
// started by a test and stopped by its destructor. What it answers is set through its
// control file; what it received is read back from its record file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "support/tls_peer_process.h"

namespace p2ptest {

class HttpsListServer {
public:
    // `prefix` runs the server elsewhere (for example `ip netns exec B`); `bind` and `port`
    // are its address (port 0: chosen by the system).
    HttpsListServer(const std::string& cert, const std::string& key, const std::vector<std::string>& prefix = {},
                    const std::string& bind = "127.0.0.1", int port = 0);

    bool ok() const { return process_->port() > 0; }
    int port() const { return process_->port(); }

    // Answers from the next connection on.
    void Serve(int status, const std::string& body, double delay_s = 0.0);
    void SetMode(const std::string& mode, long long size = 0);

    // Every recorded event ({"event": "connect"} or "request" with "line", "headers",
    // "sni", "body").
    std::vector<Json::Value> Records() const;
    std::vector<Json::Value> Requests() const;
    int Connects() const;
    // The value of the first header of that name in a request, "" when none.
    static std::string Header(const Json::Value& request, const std::string& name);
    static bool HasHeader(const Json::Value& request, const std::string& name);

private:
    void WriteControl(const Json::Value& control);

    std::unique_ptr<TlsPeerProcess> process_;
};

} // namespace p2ptest
