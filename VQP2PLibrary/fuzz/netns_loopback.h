#pragma once
// For fuzz targets that run in a network namespace of their own: enters a new one and
// brings its loopback interface up (a new namespace starts with it down). Exits the
// process when it cannot.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz_netns {

inline void bring_loopback_up()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
        std::perror("lo flags");
        std::exit(1);
    }
    req.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) {
        std::perror("lo up");
        std::exit(1);
    }
    ::close(fd);
}

// Call before any thread exists, so every thread lives in the new namespace.
inline void enter_own_network(const char* target)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "%s needs a network namespace of its own (run as root): ", target);
        std::perror("unshare");
        std::exit(1);
    }
    bring_loopback_up();
}

} // namespace fuzz_netns
