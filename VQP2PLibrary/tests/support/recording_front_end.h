// The session front end of the relay and punch managers' tests: records every report
// (on the io thread) and answers success reports as scripted, so that the paths where the
// front end refuses a path run too.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "recording_client_net.h"
#include "v1/net/client_base.h"
#include "v1/session/path_report.h"
#include "v1/session/port_map_status.h"

namespace p2ptest {

class RecordingFrontEnd : public vq_p2p_v1::client_base, public vq_p2p_v1::port_map_listener {
public:
    RecordingFrontEnd() : client_base(V1Loop(), "front", "session_p2p", {}, 0, false) {}
    struct Report {
        bool is_turn;
        std::uint32_t status;
        std::string msg;
        std::uint64_t conn_id;
        std::uint32_t black_time;
        std::string uuid;
        std::uint16_t dev, matched;
        bool easy_failed;
        std::uint32_t mng_id;
    };
    int answer_success = 0;
    int handle_port_map_status(vq_p2p_v1::notify_status_info info) override
    {
        EXPECT_TRUE(V1Loop().running_in_this_thread());
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back({info.is_turn, info.status, info.msg, info.conn_id, info.black_time, info.uuid,
                            info.dev_protocol, info.matched_protocol, info.is_easy_stun_failed, info.mng_id});
        return info.status == vq_p2p_v1::notify_success ? answer_success : 0;
    }
    std::vector<Report> reports() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

} // namespace p2ptest
