// A kernel that refuses to show a local reader's counts, as a sandbox that denies netlink
// sockets does: while an object lives (and was made with `refuse`), every look at a peer
// opens no netlink socket and fails with EPERM (core/common/peer_reading.h).
#pragma once

namespace p2ptest {

class RefusedPeerLookup {
public:
    explicit RefusedPeerLookup(bool refuse = true);
    ~RefusedPeerLookup();
    RefusedPeerLookup(const RefusedPeerLookup&) = delete;
    RefusedPeerLookup& operator=(const RefusedPeerLookup&) = delete;

private:
    bool refuse_;
};

} // namespace p2ptest
