// The bytes waiting across all local connections of one port mapping, against a cap the
// connections share. Each live connection has an account charged with what its queues
// hold. While the sum is at or over the cap, the budget holds back only the connections
// whose own charge is above their fair share of it (the cap over the live connections,
// never less than min_share): a program on the mapped port that opens many connections and
// never reads then holds its own connections back, while every other connection, and
// every connection's opening bytes, keep moving.
//
// A connection held back registers a wake (wait_released); it runs once, when the budget
// no longer holds that account (the sum fell under the cap, the connection's own charge
// fell to its share, another connection left so the share grew) or the account closed.
// Any thread: wakes run on the thread that made the change, outside the lock, so each
// owner hands them to its own io thread when it needs to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vq_p2p {

inline constexpr std::uint64_t kMappingByteCap = 64ull << 20;
// The least share of a connection: one connection's own queue mark.
inline constexpr std::uint64_t kMappingMinShare = 1ull << 20;

class mapping_budget {
public:
    using account = std::uint64_t;

    explicit mapping_budget(std::uint64_t cap = kMappingByteCap, std::uint64_t min_share = kMappingMinShare)
        : cap_(cap), min_share_(min_share)
    {
    }

    void set_cap(std::uint64_t cap)
    {
        changed([&] { cap_ = cap; });
    }
    void set_min_share(std::uint64_t min_share)
    {
        changed([&] { min_share_ = min_share; });
    }

    // A live connection joins with nothing charged.
    account open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const account id = ++last_account_;
        charges_.emplace(id, 0);
        return id;
    }
    // The connection leaves: its charge leaves the sum, its waiters run, and the others'
    // share grows. Charges to a closed account change nothing.
    void close(account id)
    {
        changed([&] {
            auto it = charges_.find(id);
            if (it == charges_.end())
                return;
            bytes_ -= std::min(it->second, bytes_);
            charges_.erase(it);
        });
    }

    // Sets one connection's charge.
    void recharge(account id, std::uint64_t after)
    {
        changed([&] {
            auto it = charges_.find(id);
            if (it == charges_.end() || it->second == after)
                return;
            bytes_ = bytes_ - std::min(it->second, bytes_) + after;
            it->second = after;
        });
    }
    void add(account id, std::uint64_t n)
    {
        changed([&] {
            auto it = charges_.find(id);
            if (it == charges_.end())
                return;
            it->second += n;
            bytes_ += n;
        });
    }
    void remove(account id, std::uint64_t n)
    {
        changed([&] {
            auto it = charges_.find(id);
            if (it == charges_.end())
                return;
            const std::uint64_t taken = std::min(n, it->second);
            it->second -= taken;
            bytes_ -= std::min(taken, bytes_);
        });
    }

    // The connection's charge is above its share while the sum is at the cap.
    bool holds(account id) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return holds_locked(id);
    }
    bool over() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_ >= cap_;
    }
    std::uint64_t share() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return share_locked();
    }
    std::uint64_t bytes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    std::size_t live() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return charges_.size();
    }

    // True: the budget holds the account back and `wake` is kept until it no longer does
    // (or the account closed). False: not held, nothing kept.
    bool wait_released(account id, std::function<void()> wake)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!holds_locked(id))
            return false;
        waiters_.emplace_back(id, std::move(wake));
        return true;
    }

private:
    std::uint64_t share_locked() const
    {
        const std::uint64_t live = std::max<std::uint64_t>(charges_.size(), 1);
        return std::max(cap_ / live, min_share_);
    }
    bool holds_locked(account id) const
    {
        if (bytes_ < cap_)
            return false;
        auto it = charges_.find(id);
        return it != charges_.end() && it->second > share_locked();
    }
    template <class Change>
    void changed(Change&& change)
    {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            change();
            for (auto it = waiters_.begin(); it != waiters_.end();) {
                if (holds_locked(it->first)) {
                    ++it;
                    continue;
                }
                due.push_back(std::move(it->second));
                it = waiters_.erase(it);
            }
        }
        for (auto& wake : due)
            wake();
    }

    mutable std::mutex mutex_;
    std::uint64_t cap_;
    std::uint64_t min_share_;
    std::uint64_t bytes_ = 0;
    account last_account_ = 0;
    std::unordered_map<account, std::uint64_t> charges_;
    std::vector<std::pair<account, std::function<void()>>> waiters_;
};

} // namespace vq_p2p
