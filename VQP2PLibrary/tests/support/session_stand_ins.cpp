#include "session_stand_ins.h"

#include <cstring>

#include "p2p_test_util.h"
#include "recording_client_net.h"

namespace p2ptest {

using namespace vq_p2p_v1;

StandInPathBase::StandInPathBase(std::uint32_t id, const char* type) : client_base(V1Loop(), "did", type, {}, id, false)
{
}

std::vector<std::string> StandInPathBase::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

bool StandInPathBase::called(const std::string& call) const
{
    // Walks the copy that calls() returns, so the lock is already released here; taking mutex_ in
    // this method as well would deadlock.
    for (const std::string& c : calls())
        if (c == call)
            return true;
    return false;
}

std::string StandInPathBase::bytes(std::uint64_t conn) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = bytes_.find(conn);
    // An unknown connection and one that received nothing both read as an empty string.
    return it == bytes_.end() ? std::string() : it->second;
}

std::vector<task_info> StandInPathBase::tasks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_;
}

void StandInPathBase::note(const std::string& call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
}

// Appends the payload of each buffer to the connection's string. With `framed`, a buffer must hold
// whole frames, since no partial frame is carried over to the next buffer.
void StandInPathBase::take(std::uint64_t conn, const buffer_queue& frames, bool framed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string& out = bytes_[conn];
    for (const buffer& b : frames) {
        const auto* p = reinterpret_cast<const char*>(b.read_begin());
        std::size_t n = b.readable_bytes();
        if (!framed) {
            out.append(p, n);
            continue;
        }
        // Data frames: type 0x01, 32-bit little-endian length, payload.
        while (n >= 5) {
            std::uint32_t len;
            // memcpy because the length sits at an unaligned offset, one byte into the frame.
            std::memcpy(&len, p + 1, 4);
            // The marker lands in the recorded bytes, where a comparison in a test will show it,
            // and the remaining buffers are dropped.
            if (p[0] != 0x01 || n < 5 + len) {
                out += "<bad frame>";
                return;
            }
            out.append(p + 5, len);
            p += 5 + len;
            n -= 5 + len;
        }
        // Fewer than five bytes are left, too few for a header. For example, 12 bytes with a
        // length of 3 use up 8 and leave 4, which adds the marker.
        if (n != 0)
            out += "<bad frame>";
    }
}

void StandInPathBase::business(const task_info& task, bool framed)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(task);
        calls_.push_back("business " + std::to_string(task.conn_id));
    }
    // A task without a client is still recorded, but has no cached bytes to take.
    if (task.client) {
        std::string text;
        buffer_queue first = task.client->steal_first_cached_msg(text);
        take(task.conn_id, first, framed);
    }
}

void StandInTurn::start_business(const char*, const task_info& task)
{
    // send_frame() gets no connection id, so later frames are credited to the connection started
    // last. It must be set before those frames arrive.
    conn_ = task.conn_id;
    business(task, true);
}

void StandInTurn::send_frame(buffer_queue&& frames)
{
    take(conn_, frames, true);
}

void StandInTurn::send_end(std::uint32_t ptcp_id, const std::string& end_uuid)
{
    note("end " + std::to_string(ptcp_id) + " " + end_uuid);
}

void StandInStun::start_business(const char*, const task_info& task, const char* uuid)
{
    if (uuid) {
        // A switch: the channel takes no cached bytes.
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(task);
        calls_.push_back("switch " + std::to_string(task.conn_id) + " " + uuid);
        return;
    }
    if (hold_channels) {
        // Only the hold is noted: the task enters tasks_ and its cached bytes are taken once
        // open_channels() passes it to business().
        note("held " + std::to_string(task.conn_id));
        held_.push_back(task);
        return;
    }
    business(task, false);
}

void StandInStun::open_channels()
{
    // Cleared first, so a connection started from now on goes straight to business(). The list is
    // moved out before the loop, so held_ is already empty while the tasks run.
    hold_channels = false;
    auto held = std::move(held_);
    held_.clear();
    for (const task_info& task : held)
        business(task, false);
}

void StandInStun::stop_channel(const char*, std::uint64_t conn_id)
{
    note("channel_stop " + std::to_string(conn_id));
}

void StandInStun::send_frame(buffer_queue&& frames, std::uint64_t conn_id)
{
    take(conn_id, frames, false);
}

void StandInStun::stop_cache_msg(std::uint64_t conn_id)
{
    note("cache_stop " + std::to_string(conn_id));
}

bool StandInStun::can_add_stream() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only reports whether there is room; add_stream_count() counts past max_streams without
    // refusing.
    return streams_ < max_streams;
}

void StandInStun::add_stream_count(std::uint32_t id, const char*)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++streams_;
    }
    note("add " + std::to_string(id));
}

void StandInStun::del_stream_count(std::uint32_t id, const char*)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count is unsigned, so a surplus removal must stop at zero instead of wrapping round;
        // the call is noted either way.
        if (streams_ > 0)
            --streams_;
    }
    note("del " + std::to_string(id));
}

int RecordingRendezvous::subscribe_did(const std::string&, std::uint32_t, std::weak_ptr<online_listener>)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted whatever subscribe_answer is, so refused attempts show up in subscribes() too.
    ++subscribes_;
    return subscribe_answer;
}

int RecordingRendezvous::unsubscribe_did(const std::string&, std::uint32_t)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++unsubscribes_;
    return 0;
}

void RecordingRendezvous::add_complex_stun(std::uint32_t, std::shared_ptr<complex_punch_listener>)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++complex_;
}

void RecordingRendezvous::get_regions_list_and_current_region(const std::string& did, std::string& list,
                                                              std::string& current)
{
    auto it = regions.find(did);
    // An unknown did leaves both output strings as the caller passed them.
    if (it == regions.end())
        return;
    list = it->second.first;
    current = it->second.second;
}

int RecordingRendezvous::subscribes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return subscribes_;
}

int RecordingRendezvous::unsubscribes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return unsubscribes_;
}

int RecordingRendezvous::complex_requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return complex_;
}

void StandInPaths::install(session_p2p& session)
{
    session.make_turn = [this](std::uint32_t id) {
        auto t = std::make_shared<StandInTurn>(id);
        std::lock_guard<std::mutex> lock(mutex);
        turns[id] = t;
        return std::static_pointer_cast<turn_path>(t);
    };
    session.make_stun = [this](std::uint32_t id, std::uint32_t, bool easy) {
        auto s = std::make_shared<StandInStun>(id, easy);
        std::lock_guard<std::mutex> lock(mutex);
        stuns[id] = s;
        return std::static_pointer_cast<stun_path>(s);
    };
}

std::shared_ptr<StandInTurn> StandInPaths::turn(std::size_t index)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The index follows ascending ids, not the order of creation: with ids 7 and then 3 made,
    // turn(0) is the one with id 3. An index past the end gives nullptr.
    auto it = turns.begin();
    for (std::size_t i = 0; i < index && it != turns.end(); ++i)
        ++it;
    return it == turns.end() ? nullptr : it->second;
}

std::shared_ptr<StandInStun> StandInPaths::stun(std::size_t index)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = stuns.begin();
    for (std::size_t i = 0; i < index && it != stuns.end(); ++i)
        ++it;
    return it == stuns.end() ? nullptr : it->second;
}

std::size_t StandInPaths::turn_count()
{
    std::lock_guard<std::mutex> lock(mutex);
    return turns.size();
}

std::size_t StandInPaths::stun_count()
{
    std::lock_guard<std::mutex> lock(mutex);
    return stuns.size();
}

} // namespace p2ptest
