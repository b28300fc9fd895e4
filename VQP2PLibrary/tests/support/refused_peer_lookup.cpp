/*
 * Swaps the library's diagnostics exchange for one of two canned functions while a guard object
 * lives. One fails the call itself through errno, the other succeeds and hands back an error
 * message. The destructors set nullptr rather than what was installed before, so guards must not
 * be nested.
 */
#include "support/refused_peer_lookup.h"

#include <linux/netlink.h>

#include <cerrno>
#include <cstring>

#include "core/common/peer_reading.h"

namespace p2ptest {

namespace {

ssize_t Refuse(const void*, std::size_t, void*, std::size_t)
{
    errno = EPERM;
    return -1;
}

// What the kernel answers a request it has no handler for: an error message carrying
// -ENOENT and the request's own head.
ssize_t NoSuchSocket(const void* request, std::size_t size, void* answer, std::size_t room)
{
    const std::size_t length = NLMSG_LENGTH(sizeof(nlmsgerr));
    // Both sizes are checked before either buffer is touched: the answer needs room for the whole
    // error message, and the request must hold at least the header copied from it below.
    if (room < length || size < sizeof(nlmsghdr))
        return -1;
    std::memset(answer, 0, length);
    auto* head = static_cast<nlmsghdr*>(answer);
    head->nlmsg_len = static_cast<std::uint32_t>(length);
    head->nlmsg_type = NLMSG_ERROR;
    auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(head));
    error->error = -ENOENT;
    std::memcpy(&error->msg, request, sizeof(nlmsghdr));
    return static_cast<ssize_t>(length);
}

} // namespace

RefusedPeerLookup::RefusedPeerLookup(bool refuse) : refuse_(refuse)
{
    if (refuse_)
        vq_p2p::set_diag_exchange(&Refuse);
}

RefusedPeerLookup::~RefusedPeerLookup()
{
    if (refuse_)
        vq_p2p::set_diag_exchange(nullptr);
}

NoTcpDiagnostics::NoTcpDiagnostics()
{
    vq_p2p::set_diag_exchange(&NoSuchSocket);
}

NoTcpDiagnostics::~NoTcpDiagnostics()
{
    vq_p2p::set_diag_exchange(nullptr);
}

} // namespace p2ptest
