#include "support/refused_peer_lookup.h"

#include <cerrno>

#include "core/common/peer_reading.h"

namespace p2ptest {

namespace {
int Refuse()
{
    errno = EPERM;
    return -1;
}
} // namespace

RefusedPeerLookup::RefusedPeerLookup(bool refuse) : refuse_(refuse)
{
    if (refuse_)
        vq_p2p::set_diag_socket_opener(&Refuse);
}

RefusedPeerLookup::~RefusedPeerLookup()
{
    if (refuse_)
        vq_p2p::set_diag_socket_opener(nullptr);
}

} // namespace p2ptest
