// A simulated TLS server of the peers folder run as a child process: started with its
// certificate, address, control file and record file, it prints its port; the test
// steers it by rewriting the control file and reads back what it recorded, one JSON
// object a line. Stopped with its owner.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "media_fixture.h"
#include "support/child_process.h"

namespace p2ptest {

class TlsPeerProcess {
public:
    // `script` is a file of the peers folder, `interpreter` its first words (python3 and
    // its options); `prefix` runs it elsewhere (for example `ip netns exec B`); `bind` and
    // `port` are its address (port 0: chosen by the system). `control` is in place before
    // the server starts.
    TlsPeerProcess(const std::vector<std::string>& interpreter, const std::string& script, const std::string& cert,
                   const std::string& key, const std::vector<std::string>& prefix, const std::string& bind, int port,
                   const Json::Value& control);

    int port() const { return port_; }
    // Written whole and renamed, so the server never reads half a file.
    void WriteControl(const Json::Value& control);
    std::vector<Json::Value> Records() const;
    // How many records carry this "event".
    int CountEvents(const std::string& event) const;

private:
    vqtest::TempDir dir_;
    std::unique_ptr<vq_p2p_test::child_process> process_;
    int port_ = 0;
};

} // namespace p2ptest
