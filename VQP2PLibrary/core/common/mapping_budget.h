// The bytes waiting across all local connections of one port mapping, against a cap the
// connections share: each connection charges what its queues hold; while the sum is at or
// over the cap the readers feeding those queues pause, and each registered wake runs once
// when the sum has fallen under it. A program on the mapped port that opens many
// connections and never reads can then hold at most the cap, not the cap of one connection
// times their number. Any thread: wakes run on the thread that lowered the sum, outside
// the lock, so each owner hands them to its own io thread when it needs to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vq_p2p {

inline constexpr std::uint64_t kMappingByteCap = 64ull << 20;

class mapping_budget {
public:
    explicit mapping_budget(std::uint64_t cap = kMappingByteCap) : cap_(cap) {}

    void set_cap(std::uint64_t cap)
    {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cap_ = cap;
            take_due(due);
        }
        run(due);
    }

    // Moves one connection's charge from `before` to `after` bytes.
    void recharge(std::uint64_t before, std::uint64_t after)
    {
        if (before == after)
            return;
        std::vector<std::function<void()>> due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_ = bytes_ - std::min(before, bytes_) + after;
            take_due(due);
        }
        run(due);
    }

    void add(std::uint64_t n) { recharge(0, n); }
    void remove(std::uint64_t n) { recharge(n, 0); }

    bool over() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_ >= cap_;
    }

    std::uint64_t bytes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

    // True: the sum is at or over the cap and `wake` is kept until it has fallen under.
    // False: under the cap already, nothing kept.
    bool wait_under(std::function<void()> wake)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bytes_ < cap_)
            return false;
        waiters_.push_back(std::move(wake));
        return true;
    }

private:
    void take_due(std::vector<std::function<void()>>& due)
    {
        if (bytes_ < cap_)
            due.swap(waiters_);
    }
    static void run(std::vector<std::function<void()>>& due)
    {
        for (auto& wake : due)
            wake();
    }

    mutable std::mutex mutex_;
    std::uint64_t cap_;
    std::uint64_t bytes_ = 0;
    std::vector<std::function<void()>> waiters_;
};

} // namespace vq_p2p
