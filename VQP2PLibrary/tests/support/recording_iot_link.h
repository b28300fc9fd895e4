// Recording doubles of the region's IoT server sessions: every call a region makes is
// kept as one line ("online ABdev 7", "turn ...", "stun ... port", "remove_base 7",
// "report_turn ...", "stop 12"), readiness and the punch time are set by the test, and
// the factory keeps every session it was asked to start with its arguments. Safe to read
// from the test's thread while the region runs on its io thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "v0/server/iot_link.h"

namespace p2ptest {

class RecordingIotLink : public vq_p2p::iot_link {
public:
    bool is_ready() const override;
    int get_id_online(vq_p2p::_info_base_&& request) override;
    int get_turn_server_addr(vq_p2p::_info_turn_&& request) override;
    int get_stun_server_addr(vq_p2p::_info_stun_&& request) override;
    void remove_session_base(std::uint32_t index) override;
    void remove_session_turn(std::uint32_t index) override;
    void remove_session_stun(std::uint32_t index) override;
    void report_stun_log(iot_punch::PunchState&& state) override;
    void report_turn_log(iot_turn::ReportLog&& log) override;
    std::uint32_t punch_time_ms() const override;
    void stop(unsigned int reason) override;

    void set_ready(bool ready);
    void set_punch_time(std::uint32_t ms);
    std::vector<std::string> calls() const;
    // The online requests handed over, with their requester kept alive or not.
    std::vector<vq_p2p::_info_base_> online_requests() const;

    // Set by the factory.
    std::string log_id, host, oem;
    // How long `stop` takes (the region's stop waits for it).
    std::atomic<int> stop_delay_ms{0};
    std::uint32_t sid = 0;

private:
    void record(std::string line);

    mutable std::mutex mutex_;
    bool ready_ = false;
    std::uint32_t punch_time_ = 2000;
    std::vector<std::string> calls_;
    std::vector<vq_p2p::_info_base_> online_;
};

class RecordingIotFactory : public vq_p2p::iot_link_factory {
public:
    std::shared_ptr<vq_p2p::iot_link> start_iot(vq_p2p::io_service& io,
                                                const std::shared_ptr<vq_p2p::session_iot_region>& region,
                                                std::string log_id, const std::string& host, const std::string& oem,
                                                std::uint32_t sid) override;

    std::vector<std::shared_ptr<RecordingIotLink>> started() const;
    // The last session started for `oem`, or null.
    std::shared_ptr<RecordingIotLink> last(const std::string& oem) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<RecordingIotLink>> started_;
};

} // namespace p2ptest
