/*
 * Builds two network namespaces joined by a veth pair by running the ip tool, moves the calling
 * thread into the first and wraps commands to run in the second. EnterWithHosts also gives the
 * thread its own mounts with a replaced hosts file. Linux keeps these namespaces per thread, so
 * Enter, Leave and the destructor belong on the same thread, and threads started after Enter
 * inherit its place. The names depend on the process id alone, so a process may hold only one pair
 * at a time.
 */
#include "netns_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "media_fixture.h"

namespace p2ptest {

namespace {
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNetnsPrefix = "vqp2p";

// Pairs that an earlier run left behind (a test program killed before its destructors
// ran) are removed by name: "vqp2p<pid>a" and "vqp2p<pid>b" of a process that is gone.
void RemoveLeftPairs()
{
    std::error_code ec;
    // With the error code passed in, a missing directory gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec)) {
        const std::string name = entry.path().filename().string();
        const std::size_t prefix = std::char_traits<char>::length(kNetnsPrefix);
        if (name.size() < prefix + 2 || name.compare(0, prefix, kNetnsPrefix) != 0 ||
            (name.back() != 'a' && name.back() != 'b'))
            continue;
        // Cuts out what lies between the prefix and the last letter: "vqp2p12a" has 8 characters
        // and a prefix of 5, so 8 - 5 - 1 = 2 characters remain, "12".
        const std::string digits = name.substr(prefix, name.size() - prefix - 1);
        // At most nine digits are accepted, so the number fits a 32-bit pid and std::stol cannot
        // overflow.
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        // Signal 0 delivers nothing and only tests whether the process exists. Just ESRCH proves
        // that it is gone; a failure such as EPERM means it still runs, so its namespaces are left
        // alone.
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        int status = -1;
        vqtest::RunCapture({kIp, "netns", "del", name}, &status);
    }
}
} // namespace

bool NetnsPair::Ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {kIp};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = -1;
    const std::string out = vqtest::RunCapture(argv, &status);
    // Builds the reason as the command line followed by its output, such as "ip netns add NAME:
    // ...". The word "ip" is added only while why_ is empty, and later failures are appended to
    // the same text.
    if (status != 0 && why_.empty())
        why_ = "ip";
    if (status != 0)
        for (const auto& a : args)
            why_ += " " + a;
    if (status != 0)
        why_ += ": " + out;
    return status == 0;
}

NetnsPair::NetnsPair()
{
    // Returning here leaves the names empty, which tells the destructor that there is nothing to
    // delete.
    if (::geteuid() != 0 || ::access(kIp, X_OK) != 0) {
        why_ = "needs root and iproute2";
        return;
    }
    RemoveLeftPairs();
    const std::string tag = std::to_string(::getpid());
    ns_a_ = kNetnsPrefix + tag + "a";
    ns_b_ = kNetnsPrefix + tag + "b";
    // Linux allows 15 characters for an interface name; "vq", a pid of up to seven digits and one
    // letter make at most 10.
    veth_a_ = "vq" + tag + "a";
    veth_b_ = "vq" + tag + "b";
    const std::string addr_a = std::string(kAddrA) + "/24";
    const std::string addr_b = std::string(kAddrB) + "/24";
    // The chain stops at the first failure, and its order matters: the namespaces must exist
    // before the link is placed in them, and a device must be up before a route can use it.
    ok_ = Ip({"netns", "add", ns_a_}) && Ip({"netns", "add", ns_b_}) &&
          Ip({"link", "add", veth_a_, "netns", ns_a_, "type", "veth", "peer", "name", veth_b_, "netns", ns_b_}) &&
          Ip({"-n", ns_a_, "link", "set", "lo", "up"}) && Ip({"-n", ns_b_, "link", "set", "lo", "up"}) &&
          Ip({"-n", ns_a_, "addr", "add", addr_a, "broadcast", kSubnetBroadcast, "dev", veth_a_}) &&
          Ip({"-n", ns_b_, "addr", "add", addr_b, "broadcast", kSubnetBroadcast, "dev", veth_b_}) &&
          Ip({"-n", ns_a_, "link", "set", veth_a_, "up"}) && Ip({"-n", ns_b_, "link", "set", veth_b_, "up"}) &&
          Ip({"-n", ns_a_, "route", "add", "default", "dev", veth_a_}) &&
          Ip({"-n", ns_b_, "route", "add", "default", "dev", veth_b_});
}

NetnsPair::~NetnsPair()
{
    // Takes the thread out of the first namespace before that namespace is deleted.
    Leave();
    if (!ns_a_.empty()) {
        // Deleting a namespace removes its end of the veth pair, and with it the other end.
        // The names are mounts of the home mount namespace: they are removed there.
        int status = -1;
        // These commands still need home_mnt_fd_, so it is closed only after them.
        vqtest::RunCapture(InHomeMounts({kIp, "netns", "del", ns_a_}), &status);
        vqtest::RunCapture(InHomeMounts({kIp, "netns", "del", ns_b_}), &status);
    }
    if (home_mnt_fd_ >= 0)
        ::close(home_mnt_fd_);
    if (!hosts_dir_.empty()) {
        ::unlink((hosts_dir_ + "/hosts").c_str());
        ::rmdir(hosts_dir_.c_str());
    }
}

bool NetnsPair::AddAddressB(const std::string& address)
{
    return ok_ && Ip({"-n", ns_b_, "addr", "add", address + "/24", "dev", veth_b_});
}

std::vector<std::string> NetnsPair::InHomeMounts(const std::vector<std::string>& argv) const
{
    if (home_mnt_fd_ < 0)
        return argv;
    // The descriptor is close-on-exec and does not reach the child, so nsenter opens it through
    // this process's /proc entry, for example "--mount=/proc/1234/fd/7". This process must keep it
    // open while the command runs.
    std::vector<std::string> all = {"/usr/bin/nsenter",
                                    "--mount=/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(home_mnt_fd_)};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

bool NetnsPair::EnterWithHosts(const std::vector<std::pair<std::string, std::string>>& hosts)
{
    if (!Enter())
        return false;
    // The mounts are copied once: a later call keeps the first hosts file and does not use its own
    // list.
    if (home_mnt_fd_ >= 0)
        return true;
    char dir_template[] = "/tmp/vqp2p_hosts_XXXXXX";
    if (!::mkdtemp(dir_template)) {
        why_ = "mkdtemp failed";
        return false;
    }
    hosts_dir_ = dir_template;
    const std::string hosts_file = hosts_dir_ + "/hosts";
    {
        // The end of this block closes the stream, so the whole text is in the file before it is
        // mounted over /etc/hosts.
        std::ofstream out(hosts_file);
        out << "127.0.0.1\tlocalhost\n";
        for (const auto& entry : hosts)
            out << entry.first << '\t' << entry.second << '\n';
        if (!out)
            return why_ = "hosts file not written", false;
    }
    // Must be opened before unshare, since afterwards the same path names the new mount namespace.
    home_mnt_fd_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    // A slave copy of the mounts: changes made here stay here, while the home namespace
    // keeps its own.
    if (home_mnt_fd_ < 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
        ::mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        why_ = "mount namespace for the hosts file failed";
        return false;
    }
    return true;
}

bool NetnsPair::Enter()
{
    // Answers true when the thread is already inside and false when the pair was never built; in
    // both cases nothing is opened.
    if (!ok_ || entered_)
        return entered_;
    // The way back is opened before setns, because afterwards this path would name the namespace
    // just entered.
    home_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/var/run/netns/" + ns_a_).c_str(), O_RDONLY | O_CLOEXEC);
    if (home_fd_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        why_ = "setns failed";
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    entered_ = true;
    return true;
}

void NetnsPair::Leave()
{
    // Restores the network namespace only; the mounts made by EnterWithHosts stay with the thread.
    // Calling it again, or without Enter, does nothing.
    if (entered_ && home_fd_ >= 0)
        ::setns(home_fd_, CLONE_NEWNET);
    if (home_fd_ >= 0)
        ::close(home_fd_);
    home_fd_ = -1;
    entered_ = false;
}

std::vector<std::string> NetnsPair::InB(const std::vector<std::string>& argv) const
{
    // Only builds the command line and runs nothing. The namespace is given by name, so the result
    // is the same whether or not the thread has entered the first one.
    std::vector<std::string> all = {kIp, "netns", "exec", ns_b_};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

} // namespace p2ptest
