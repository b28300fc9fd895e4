#pragma once
// For fuzz targets that run in a network namespace of their own: brings its loopback
// interface up (a new namespace starts with it down). Exits the process when it cannot.
#include <net/if.h>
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

} // namespace fuzz_netns
