// A kernel that will not show a local reader's counts (core/common/peer_reading.h), while an
// object lives:
// - RefusedPeerLookup (made with `refuse`): every look fails, as in a sandbox that denies
//   netlink sockets (EPERM);
// - NoTcpDiagnostics: every look is answered "no such socket" (ENOENT), as by a kernel with
//   socket diagnostics but without its TCP part.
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

class NoTcpDiagnostics {
public:
    NoTcpDiagnostics();
    ~NoTcpDiagnostics();
    NoTcpDiagnostics(const NoTcpDiagnostics&) = delete;
    NoTcpDiagnostics& operator=(const NoTcpDiagnostics&) = delete;
};

} // namespace p2ptest
