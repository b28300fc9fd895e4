// Fixture of the second generation's HTTPS tests: the library's holders and pools (as
// P2PLibraryFixture starts them), a test CA made once per process and trusted through
// SSL_CERT_FILE before the first TLS context, with a certificate for "lists.p2p.test";
// and a collector of session outcomes.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p_library_fixture.h"
#include "support/netns_pair.h"
#include "support/test_ca.h"
#include "v1/net/session_https.h"

namespace p2ptest {

// The list host of the namespace tests and its certificate's name in the CA.
inline constexpr const char* kListHost = "lists.p2p.test";
inline constexpr const char* kListCert = "lists";

// Counts a session's callbacks and keeps the last outcome.
class HttpsOutcome {
public:
    vq_p2p_v1::session_https::callback_type callback();
    bool WaitCalled(std::chrono::milliseconds limit) const;
    int calls() const;
    int code() const;
    std::string text() const;

private:
    struct State {
        mutable std::mutex mutex;
        int calls = 0;
        int code = -1;
        std::string text;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace p2ptest

class HttpsFixture : public P2PLibraryFixture {
public:
    // For a program that also holds suites of other fixtures: makes and trusts the test CA
    // before the program's first case, whichever suite runs first. The library loads its
    // trust store once per process, at its first TLS context, and such a suite may make one
    // (a region's list fetch) before this fixture's suite set-up would name the CA. Call it
    // at namespace scope; returns true.
    static bool TrustTestCaBeforeAnyCase();

protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // Skips the case unless the network namespaces `ns` could be made and this is the first
    // case that `cases` (the fixture's own count) sees in this process: the io threads are
    // born in the first case's namespaces, so each case needs a process of its own, as
    // CTest runs them. The caller goes on only when !IsSkipped().
    static void SkipUnlessFirstCaseIn(const p2ptest::NetnsPair& ns, int& cases);

    // The start of a case that runs in network namespaces of its own (`ns`): skipped unless
    // they could be made and this is the process's first such case (as above); enters them with the hosts file `hosts` before any thread of the
    // library exists, sets the fixture up and signs certificate `cert` for the name
    // `host`. The caller goes on only when neither IsSkipped() nor HasFatalFailure().
    void SetUpInNamespaces(p2ptest::NetnsPair& ns, const std::vector<std::pair<std::string, std::string>>& hosts,
                           const std::string& cert, const std::string& host);

    static p2ptest::TestCa* ca_;

private:
    class TestCaFirst;
};
