#include "https_fixture.h"

#include <cstdlib>
#include <memory>

#include "support/p2p_test_util.h"

namespace p2ptest {

vq_p2p_v1::session_https::callback_type HttpsOutcome::callback()
{
    std::shared_ptr<State> state = state_;
    return [state](const std::shared_ptr<vq_p2p_v1::session_https>&, int code, std::string_view text) {
        std::lock_guard<std::mutex> lock(state->mutex);
        ++state->calls;
        state->code = code;
        state->text = std::string(text);
    };
}

bool HttpsOutcome::WaitCalled(std::chrono::milliseconds limit) const
{
    return WaitFor([this] { return calls() > 0; }, limit);
}

int HttpsOutcome::calls() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls;
}

int HttpsOutcome::code() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->code;
}

std::string HttpsOutcome::text() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->text;
}

} // namespace p2ptest

p2ptest::TestCa* HttpsFixture::ca_ = nullptr;

// One test CA for the whole process: the library's TLS contexts load the trust store once
// per process (from SSL_CERT_FILE), so a second suite with a CA of its own would find its
// servers' chains refused whenever several suites run in one process.
void HttpsFixture::SetUpTestSuite()
{
    if (ca_ || !vqtest::HaveProgram("openssl"))
        return;
    static std::unique_ptr<p2ptest::TestCa> process_ca = std::make_unique<p2ptest::TestCa>();
    ca_ = process_ca.get();
    if (ca_->ok())
        ca_->MakeSigned(p2ptest::kListCert, std::string("DNS:") + p2ptest::kListHost);
    // Before the first context is made.
    ::setenv("SSL_CERT_FILE", ca_->ca_cert().c_str(), 1);
    ::setenv("SSL_CERT_DIR", ca_->file("no_such_dir").c_str(), 1);
}

void HttpsFixture::TearDownTestSuite() {}

// Runs before the first case of the program (GoogleTest owns it once added).
class HttpsFixture::TestCaFirst : public ::testing::Environment {
public:
    void SetUp() override { HttpsFixture::SetUpTestSuite(); }
};

bool HttpsFixture::TrustTestCaBeforeAnyCase()
{
    ::testing::AddGlobalTestEnvironment(new TestCaFirst);
    return true;
}

void HttpsFixture::SetUp()
{
    if (!ca_)
        GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(ca_->ok());
    P2PLibraryFixture::SetUp();
}

void HttpsFixture::SkipUnlessFirstCaseIn(const p2ptest::NetnsPair& ns, int& cases)
{
    if (!ns.ok())
        GTEST_SKIP() << ns.why();
    if (cases++ > 0)
        GTEST_SKIP() << "runs alone in its process (run it through ctest or with --gtest_filter)";
}

void HttpsFixture::SetUpInNamespaces(p2ptest::NetnsPair& ns,
                                     const std::vector<std::pair<std::string, std::string>>& hosts,
                                     const std::string& cert, const std::string& host)
{
    static int s_cases = 0;
    SkipUnlessFirstCaseIn(ns, s_cases);
    if (IsSkipped())
        return;
    ASSERT_TRUE(ns.EnterWithHosts(hosts)) << ns.why();
    HttpsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(ca_->MakeSigned(cert, "DNS:" + host));
}
