// What the LAN tests share: a session that records the connect notices a search gives it,
// a bounded reader of a peer's output lines, and the library fixture run inside a pair of
// network namespaces (the io pool's threads are born in A; skipped without root).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "netns_pair.h"
#include "p2p_library_fixture.h"
#include "support/idle_session.h"

namespace p2ptest {

struct Notice {
    int code;
    unsigned origin;
    vq_p2p::map_info info;
};

class AskingSession : public p2ptest::IdleSession {
public:
    void connect_notify(vq_p2p_error_code code, unsigned int origin, vq_p2p::map_info&& info) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        notices_.push_back({code, origin, std::move(info)});
    }

    std::vector<Notice> notices()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_;
    }

private:
    std::mutex mutex_;
    std::vector<Notice> notices_;
};

// Reads the peer's lines until one starts with `prefix` (bounded by `ms`); that line in
// `line` when given.
inline bool ReadUntil(vq_p2p_test::child_process& peer, const std::string& prefix, std::string* line, int ms = 5000,
                      int slice_ms = 100)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!peer.read_line(got, slice_ms))
            continue;
        if (got.rfind(prefix, 0) == 0) {
            if (line)
                *line = got;
            return true;
        }
    }
    return false;
}

} // namespace p2ptest

// The library started by a thread that entered namespace A first; StopInNamespace runs
// before the library's tear-down, while the thread is still there.
class NetnsLibraryFixture : public P2PLibraryFixture {
protected:
    void SetUp() override
    {
        pair_ = std::make_unique<p2ptest::NetnsPair>();
        if (!pair_->ok())
            GTEST_SKIP() << "no namespace pair: " << pair_->why();
        // The io thread is made by the fixture's start: entering first puts it in A.
        ASSERT_TRUE(pair_->Enter()) << pair_->why();
        P2PLibraryFixture::SetUp();
    }
    void TearDown() override
    {
        if (pair_ && pair_->ok()) {
            StopInNamespace();
            P2PLibraryFixture::TearDown();
            pair_->Leave();
        }
        pair_.reset();
    }
    virtual void StopInNamespace() {}

    std::unique_ptr<p2ptest::NetnsPair> pair_;
};
