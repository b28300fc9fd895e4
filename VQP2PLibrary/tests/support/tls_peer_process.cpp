/*
 * Runs a scripted TLS server as a child process and talks to it through two files in a temporary
 * directory. The constructor writes the control file, builds the command line, starts the child
 * and takes the port from the first line it prints. After that the test writes control.json and
 * reads record.jsonl. Each call of Records() reads the record file again from its start, and
 * CountEvents() builds on it, so a test can poll either one.
 */
#include "support/tls_peer_process.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace p2ptest {

TlsPeerProcess::TlsPeerProcess(const std::vector<std::string>& interpreter, const std::string& script,
                               const std::string& cert, const std::string& key,
                               const std::vector<std::string>& prefix, const std::string& bind, int port,
                               const Json::Value& control)
{
    WriteControl(control);
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), interpreter.begin(), interpreter.end());
    const std::vector<std::string> own = {std::string(VQ_P2P_PEERS_DIR) + "/" + script,
                                          "--cert", cert, "--key", key, "--bind", bind, "--port", std::to_string(port),
                                          "--control", dir_.file("control.json"), "--record", dir_.file("record.jsonl"),
                                          "--lifetime", "120"};
    argv.insert(argv.end(), own.begin(), own.end());
    process_ = std::make_unique<vq_p2p_test::child_process>(argv);
    std::string line;
    // The port stays 0 when the child did not start or printed no line in time, and atoi also
    // gives 0 for a line that does not begin with a number.
    if (process_->started() && process_->read_line(line, 10000))
        port_ = std::atoi(line.c_str());
}

void TlsPeerProcess::WriteControl(const Json::Value& control)
{
    const std::string temp = dir_.file("control.tmp");
    {
        // The inner scope closes and so flushes the stream before the rename puts the file in
        // place.
        std::ofstream out(temp);
        out << Json::writeString(Json::StreamWriterBuilder(), control);
    }
    std::rename(temp.c_str(), dir_.file("control.json").c_str());
}

std::vector<Json::Value> TlsPeerProcess::Records() const
{
    std::vector<Json::Value> records;
    std::ifstream in(dir_.file("record.jsonl"));
    std::string line;
    Json::CharReaderBuilder builder;
    while (std::getline(in, line)) {
        Json::Value value;
        std::istringstream text(line);
        std::string errors;
        // A line that does not parse, such as one still being written, is left out; a later call
        // can read it whole.
        if (Json::parseFromStream(builder, text, &value, &errors))
            records.push_back(value);
    }
    return records;
}

int TlsPeerProcess::CountEvents(const std::string& event) const
{
    int count = 0;
    for (const Json::Value& r : Records())
        count += r["event"].asString() == event;
    return count;
}

} // namespace p2ptest
