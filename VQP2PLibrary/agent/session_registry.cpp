// The second generation's handle records and their counter.
#include "agent/session_registry.h"

#include <map>

namespace vq_p2p_agent {

// Second-generation handles lie above 2^32: they need a pointer of 64 bits.
static_assert(sizeof(vq_p2p_session_handle) == sizeof(std::uint64_t), "handles are 64-bit values");

namespace {

// The mutex covers both the map and the counter, so a number is drawn and entered as one step.
struct registry_state {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<session_p2p_handle>> records;
    std::uint64_t next = kFirstSecondGenerationHandle;
};

registry_state& registry()
{
    // Built on first use, with initialisation that C++ makes thread-safe, so no caller depends on
    // the order of static objects.
    static registry_state s_registry;
    return s_registry;
}

} // namespace

void session_p2p_handle::set(std::shared_ptr<vq_p2p_v1::session_p2p> session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sess_ = std::move(session);
}

std::shared_ptr<vq_p2p_v1::session_p2p> session_p2p_handle::session() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sess_;
}

std::shared_ptr<vq_p2p_v1::session_p2p> session_p2p_handle::take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The move leaves `sess_` null, so a second take, or a later `session()`, returns null. Copies
    // given out earlier keep the session alive.
    return std::move(sess_);
}

std::uint64_t handle_value(vq_p2p_session_handle handle)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

vq_p2p_session_handle handle_of(std::uint64_t value)
{
    // The pointer type only carries the number; it must never be dereferenced.
    return reinterpret_cast<vq_p2p_session_handle>(static_cast<std::uintptr_t>(value));
}

std::uint64_t register_v1_session(std::shared_ptr<session_p2p_handle> record)
{
    registry_state& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The first call yields 4294967296, the next 4294967297. Removing a record does not turn the
    // counter back.
    const std::uint64_t handle = r.next++;
    r.records.emplace(handle, std::move(record));
    return handle;
}

std::shared_ptr<session_p2p_handle> find_v1_session(std::uint64_t handle)
{
    registry_state& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.records.find(handle);
    // The copy is made before the lock is released, so a concurrent `take_v1_session` cannot free
    // the record under the caller.
    return it == r.records.end() ? nullptr : it->second;
}

std::shared_ptr<session_p2p_handle> take_v1_session(std::uint64_t handle)
{
    registry_state& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.records.find(handle);
    if (it == r.records.end())
        return nullptr;
    // Moved out before the erase destroys the map entry; a last reference is then dropped by the
    // caller, outside the registry lock.
    std::shared_ptr<session_p2p_handle> record = std::move(it->second);
    r.records.erase(it);
    return record;
}

std::size_t v1_session_count()
{
    registry_state& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.records.size();
}

std::vector<std::shared_ptr<vq_p2p_v1::session_p2p>> v1_sessions()
{
    registry_state& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::shared_ptr<vq_p2p_v1::session_p2p>> out;
    // Takes each record's mutex while holding the registry's, so code holding a record's mutex
    // must not call into the registry. Records without a session are skipped, so the result can be
    // shorter than `v1_session_count()`.
    for (const auto& entry : r.records)
        if (auto session = entry.second->session())
            out.push_back(std::move(session));
    return out;
}

} // namespace vq_p2p_agent
