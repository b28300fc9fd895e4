#include "https_fixture.h"

#include <cstdlib>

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

void HttpsFixture::SetUpTestSuite()
{
    if (!vqtest::HaveProgram("openssl"))
        return;
    ca_ = new p2ptest::TestCa();
    if (ca_->ok())
        ca_->MakeSigned(p2ptest::kListCert, std::string("DNS:") + p2ptest::kListHost);
    // Before the first context is made: the store is loaded once per process.
    ::setenv("SSL_CERT_FILE", ca_->ca_cert().c_str(), 1);
    ::setenv("SSL_CERT_DIR", ca_->file("no_such_dir").c_str(), 1);
}

void HttpsFixture::TearDownTestSuite()
{
    delete ca_;
    ca_ = nullptr;
}

void HttpsFixture::SetUp()
{
    if (!ca_)
        GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(ca_->ok());
    P2PLibraryFixture::SetUp();
}
