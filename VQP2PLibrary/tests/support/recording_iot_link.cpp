/*
 * Turns each call made on a test double of a server session into one line of text, and hands those
 * lines back to the test. Nothing is ever answered: online requests are also kept whole, while the
 * other requests and reports leave only their line. The calls, setters and accessors of one link
 * meet at its mutex, and accessors return copies, so a reader holds nothing that a later call
 * could change. The factory fills a link's plain fields first and lists it under its own lock
 * afterwards, so started() and last() hand out links whose arguments are already set.
 */
#include "support/recording_iot_link.h"

#include <chrono>
#include <thread>

namespace p2ptest {

bool RecordingIotLink::is_ready() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
}

int RecordingIotLink::get_id_online(vq_p2p::_info_base_&& request)
{
    // The line is built before the request is moved from below. record() takes and releases the
    // same non-recursive mutex, so it has to run before the lock here. Id "ABdev", index 7 and
    // option 0 give "online ABdev 7 0".
    record("online " + request.id + " " + std::to_string(request.index) + " " + std::to_string(request.option));
    std::lock_guard<std::mutex> lock(mutex_);
    online_.push_back(std::move(request));
    return 0;
}

int RecordingIotLink::get_turn_server_addr(vq_p2p::_info_turn_&& request)
{
    record("turn " + request.id + " " + std::to_string(request.index));
    return 0;
}

int RecordingIotLink::get_stun_server_addr(vq_p2p::_info_stun_&& request)
{
    record("stun " + request.id + " " + std::to_string(request.index) + " " + std::to_string(request.port));
    return 0;
}

void RecordingIotLink::remove_session_base(std::uint32_t index) { record("remove_base " + std::to_string(index)); }
void RecordingIotLink::remove_session_turn(std::uint32_t index) { record("remove_turn " + std::to_string(index)); }
void RecordingIotLink::remove_session_stun(std::uint32_t index) { record("remove_stun " + std::to_string(index)); }

void RecordingIotLink::report_stun_log(iot_punch::PunchState&& state) { record("report_stun " + state.uuid()); }
void RecordingIotLink::report_turn_log(iot_turn::ReportLog&& log) { record("report_turn " + log.iotid()); }

std::uint32_t RecordingIotLink::punch_time_ms() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return punch_time_;
}

void RecordingIotLink::stop(unsigned int reason)
{
    // Sleeps with no lock held, so the accessors stay usable during the delay. The "stop" line
    // appears only once the delay is over.
    if (const int ms = stop_delay_ms.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    record("stop " + std::to_string(reason));
}

void RecordingIotLink::set_ready(bool ready)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ready_ = ready;
}

void RecordingIotLink::set_punch_time(std::uint32_t ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    punch_time_ = ms;
}

std::vector<std::string> RecordingIotLink::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<vq_p2p::_info_base_> RecordingIotLink::online_requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return online_;
}

void RecordingIotLink::record(std::string line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(line));
}

std::shared_ptr<vq_p2p::iot_link> RecordingIotFactory::start_iot(vq_p2p::io_service&,
                                                                 const std::shared_ptr<vq_p2p::session_iot_region>&,
                                                                 std::string log_id, const std::string& host,
                                                                 const std::string& oem, std::uint32_t sid)
{
    auto link = std::make_shared<RecordingIotLink>();
    link->log_id = std::move(log_id);
    link->host = host;
    link->oem = oem;
    link->sid = sid;
    std::lock_guard<std::mutex> lock(mutex_);
    // Shared ownership keeps the link, and its recorded calls, readable after the caller has let
    // go of it.
    started_.push_back(link);
    return link;
}

std::vector<std::shared_ptr<RecordingIotLink>> RecordingIotFactory::started() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

std::shared_ptr<RecordingIotLink> RecordingIotFactory::last(const std::string& oem) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Searches from the newest: after starts for "a", "b" and "a", last("a") is the third link.
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
        if ((*it)->oem == oem)
            return *it;
    }
    return nullptr;
}

} // namespace p2ptest
