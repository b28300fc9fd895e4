// Two network namespaces joined by a veth pair, made and removed by a test, so that LAN
// broadcasts never touch the host's network: 10.99.0.1/24 in the first (a LAN host with
// its default route through the pair), 10.99.0.2/24 in the second (where devices answer).
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "media_fixture.h"

namespace vqnettest {

inline bool RunIp(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = -1;
    vqtest::RunCapture(argv, &status);
    return status == 0;
}

// Removed (with the pair) when the object ends. Names carry the process id, so that test
// programs running side by side make pairs of their own.
class NamespacePair {
public:
    NamespacePair()
        : m_a("vqlan" + std::to_string(getpid()) + "a"),
          m_b("vqlan" + std::to_string(getpid()) + "b"),
          m_vb("vqlb" + std::to_string(getpid()))
    {
        const std::string va = "vqla" + std::to_string(getpid());
        m_ok = RunIp({"netns", "add", m_a}) && RunIp({"netns", "add", m_b}) &&
               RunIp({"link", "add", va, "netns", m_a, "type", "veth", "peer", "name", m_vb, "netns", m_b}) &&
               RunIp({"-n", m_a, "addr", "add", "10.99.0.1/24", "dev", va}) &&
               RunIp({"-n", m_b, "addr", "add", "10.99.0.2/24", "dev", m_vb}) &&
               RunIp({"-n", m_a, "link", "set", va, "up"}) && RunIp({"-n", m_b, "link", "set", m_vb, "up"}) &&
               RunIp({"-n", m_a, "route", "add", "default", "dev", va});
    }
    ~NamespacePair()
    {
        RunIp({"netns", "del", m_a});
        RunIp({"netns", "del", m_b});
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    bool ok() const { return m_ok; }
    const std::string& a() const { return m_a; }
    const std::string& b() const { return m_b; }
    // The second namespace's end of the pair.
    const std::string& b_link() const { return m_vb; }

private:
    std::string m_a, m_b, m_vb;
    bool m_ok = false;
};

// What namespace tests need, or the reason to skip.
inline std::string MissingForNamespaces(bool capture)
{
    if (geteuid() != 0)
        return "needs root (network namespaces)";
    if (!vqtest::HaveProgram("ip"))
        return "needs iproute2's ip";
    if (capture && !vqtest::HaveProgram("tshark"))
        return "needs tshark";
    return std::string();
}

} // namespace vqnettest
