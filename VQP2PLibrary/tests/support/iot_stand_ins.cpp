/*
 * Stores the arguments of each call so that a test can compare them later. The session and the
 * manager guard their lists with a mutex and hand out copies, so reports may come from another
 * thread while the test reads. The link keeps its calls in public fields without a lock, so the
 * test must not read them while the link is in use elsewhere. LinkFactoryScope collects the links
 * made while it is installed.
 */
#include "support/iot_stand_ins.h"

namespace p2ptest {

void RecordingLink::send_in_loop(vq_p2p_v1::buffer&& frame)
{
    // An empty frame is stored as an empty string without touching its read pointer. It still gets
    // an entry, so sent[i] and sent_desc[i] belong to the same frame.
    sent.emplace_back(frame.empty() ? std::string()
                                    : std::string(reinterpret_cast<const char*>(frame.read_begin()),
                                                  frame.readable_bytes()));
    sent_desc.push_back(frame.desc());
}

LinkFactoryScope::LinkFactoryScope(bool fail)
{
    // The factory captures the shared state and not `this`, so a call that is still running when
    // the scope ends writes to a list that exists.
    std::shared_ptr<State> state = state_;
    vq_p2p_v1::set_iot_link_factory(
        [state, fail](vq_p2p_v1::io_context&, const std::string& code) -> std::shared_ptr<vq_p2p_v1::iot_link> {
            if (fail)
                return nullptr;
            auto link = std::make_shared<RecordingLink>(code);
            std::lock_guard<std::mutex> lock(state->mutex);
            state->links.push_back(link);
            return link;
        });
}

LinkFactoryScope::~LinkFactoryScope()
{
    // The factory is process-wide, so two scopes must not overlap: the end of one would take away
    // the factory of the other.
    vq_p2p_v1::set_iot_link_factory(nullptr);
}

std::vector<std::shared_ptr<RecordingLink>> LinkFactoryScope::links() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->links;
}

std::shared_ptr<RecordingLink> LinkFactoryScope::last() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Null until a first link has been made, and also when the scope was told to fail.
    return state_->links.empty() ? nullptr : state_->links.back();
}

void RecordingSession::handle_id_online_status(int code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The missing values are filled with zeros, so this report compares equal to one made with
    // count 0 and record id 0.
    reports_.push_back({code, 0, 0});
}

void RecordingSession::handle_id_online_status(int code, std::uint32_t count, std::uint32_t record_id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({code, count, record_id});
}

std::vector<OnlineReport> RecordingSession::reports() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

void RecordingManager::start_check_online(const vq_p2p_v1::online_query& query, const std::vector<std::string>& codes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Copies the values out of the query, so the record stays valid after the caller's query is
    // gone.
    checks_.push_back({query.did, query.session_id, codes});
}

void RecordingManager::set_sub_three(const std::string& did, const std::string& code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sub_three_.emplace_back(did, code);
}

void RecordingManager::update_stun_parallel_count(std::uint32_t easy, std::uint32_t interval)
{
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.emplace_back(easy, interval);
}

std::vector<RecordingManager::Check> RecordingManager::checks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return checks_;
}

std::vector<std::pair<std::string, std::string>> RecordingManager::sub_three() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sub_three_;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> RecordingManager::counts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

} // namespace p2ptest
