// Recording requesters of the IoT side: a top-level session that keeps every connect
// notification (and one that keeps every path report), and relay and punching managers that keep every reply they are handed.
// Safe to read from the test's thread while the io thread calls them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/idle_session.h"
#include "v0/server/iot_link.h"

namespace p2ptest {

// Keeps notices in the order they arrive, repeats included.
class RecordingSession : public p2ptest::IdleSession {
public:
    struct Notice {
        int code;
        unsigned int origin;
    };
    // The map info is left unnamed and untouched; only the code and origin are kept.
    void connect_notify(vq_p2p_error_code code, unsigned int origin, vq_p2p::map_info&&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        notices_.push_back({code, origin});
    }

    std::vector<Notice> notices() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Notice> notices_;
};

// A top-level session that keeps every path report.
class RecordingMapSession : public RecordingSession {
public:
    struct Report {
        int code;
        unsigned int origin;
        vq_p2p::map_info info;
    };
    // Takes over the whole info by move, so the caller's object should not be relied on
    // afterwards.
    void map_notify(vq_p2p_error_code code, unsigned int origin, vq_p2p::map_info&& info) override
    {
        std::lock_guard<std::mutex> lock(map_mutex_);
        reports_.push_back({code, origin, std::move(info)});
    }
    std::vector<Report> reports() const
    {
        std::lock_guard<std::mutex> lock(map_mutex_);
        return reports_;
    }

private:
    // The base class keeps its mutex private, so reports have their own. Notices and reports are
    // therefore two separate snapshots, with no recorded order between them.
    mutable std::mutex map_mutex_;
    std::vector<Report> reports_;
};

// Stands in for a relay manager: it gives its index and stores each reply without acting on it.
class RecordingTurnRequester : public vq_p2p::iot_turn_requester {
public:
    explicit RecordingTurnRequester(std::uint32_t index) : index_(index) {}
    std::uint32_t iot_index() const override { return index_; }
    void handle_iot_response(iot_turn::TurnInfo&& info) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_.push_back(std::move(info));
    }
    // Returns a copy as of this moment; replies that come later need another call.
    std::vector<iot_turn::TurnInfo> replies() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return replies_;
    }

private:
    // Fixed at construction, which is why iot_index() can read it without the lock.
    const std::uint32_t index_;
    mutable std::mutex mutex_;
    std::vector<iot_turn::TurnInfo> replies_;
};

// Receives two kinds of reply through overloads chosen by argument type. Each kind keeps its own
// arrival order, but the order between a PunchRep and a CandRep is not recorded.
class RecordingPunchRequester : public vq_p2p::iot_punch_requester {
public:
    explicit RecordingPunchRequester(std::uint32_t index) : index_(index) {}
    std::uint32_t iot_index() const override { return index_; }
    void handle_iot_response(iot_punch::PunchRep&& reply) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        punch_.push_back(std::move(reply));
    }
    void handle_iot_response(iot_punch::CandRep&& candidates) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cands_.push_back(std::move(candidates));
    }
    // Only the punch replies; candidate replies are read through cands().
    std::vector<iot_punch::PunchRep> punch() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return punch_;
    }
    std::vector<iot_punch::CandRep> cands() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return cands_;
    }

private:
    const std::uint32_t index_;
    mutable std::mutex mutex_;
    std::vector<iot_punch::PunchRep> punch_;
    std::vector<iot_punch::CandRep> cands_;
};

} // namespace p2ptest
