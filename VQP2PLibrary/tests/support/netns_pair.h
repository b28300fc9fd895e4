// Two network namespaces joined by a veth pair, made by a test and always removed by it:
// "A" (10.77.0.1/24, the side the test's own thread enters, with a default route over the
// veth so that limited broadcast has a way out) and "B" (10.77.0.2/24, where the test runs
// its peers with `ip netns exec`). Loopback is up in both. Needs root and iproute2; ok()
// is false otherwise and the test skips.
//
// Enter() moves the calling thread into A; threads it creates afterwards (the io pool's)
// are born there. Leave() moves it back. Names carry the process id, so parallel tests
// never meet.
//
// EnterWithHosts() also gives the calling thread a mount namespace of its own in which a
// generated hosts file lies over /etc/hosts, so that real names (such as
// "lists.p2p.test") resolve to addresses in B for this thread, the threads it creates
// afterwards and the programs it starts. Fixed ports (443) are free in A and B alike.
// A thread cannot leave a mount namespace once it shares it with threads it created, so
// the namespace lasts until the process ends (each test case runs in its own process);
// the network namespaces are removed from the mount namespace the test began in.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace p2ptest {

class NetnsPair {
public:
    NetnsPair();
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    bool Enter();
    void Leave();
    // Enter() plus the hosts file: each pair is (address, name).
    bool EnterWithHosts(const std::vector<std::pair<std::string, std::string>>& hosts);

    // One more address (a /24 one) on B's end of the veth pair; before EnterWithHosts.
    bool AddAddressB(const std::string& address);
    // B's end of the veth pair, for capturing its traffic there.
    const std::string& veth_b() const { return veth_b_; }

    // argv prefixed with `ip netns exec B`.
    std::vector<std::string> InB(const std::vector<std::string>& argv) const;

    static constexpr const char* kAddrA = "10.77.0.1";
    static constexpr const char* kAddrB = "10.77.0.2";
    static constexpr const char* kSubnetBroadcast = "10.77.0.255";

private:
    bool Ip(const std::vector<std::string>& args);
    // argv run in the mount namespace the process began in.
    std::vector<std::string> InHomeMounts(const std::vector<std::string>& argv) const;

    std::string ns_a_, ns_b_, veth_a_, veth_b_;
    int home_fd_ = -1;
    int home_mnt_fd_ = -1;
    std::string hosts_dir_;
    bool entered_ = false;
    bool ok_ = false;
    std::string why_;
};

} // namespace p2ptest
