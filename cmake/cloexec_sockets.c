/* Every socket the network libraries open is close-on-exec, so that a program the
 * application starts holds none of them (a bound port or a connection would otherwise
 * live on in the child after the library closed its end). Boost.Asio opens its sockets
 * with plain socket() and accept(), also where a connect opens one by itself; the
 * libraries are linked with --wrap=socket and --wrap=accept (cmake/VQSockets.cmake), which
 * sends those calls of their objects here. Hidden: nothing is added to the export tables. */
#define _GNU_SOURCE
#include <sys/socket.h>

int __real_socket(int domain, int type, int protocol);

__attribute__((visibility("hidden"))) int __wrap_socket(int domain, int type, int protocol)
{
    return __real_socket(domain, type | SOCK_CLOEXEC, protocol);
}

__attribute__((visibility("hidden"))) int __wrap_accept(int fd, struct sockaddr* addr, socklen_t* addr_len)
{
    return accept4(fd, addr, addr_len, SOCK_CLOEXEC);
}
