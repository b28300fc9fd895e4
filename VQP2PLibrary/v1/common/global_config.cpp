/*
 * Keeps the shared settings and, while statics are initialized, installs the object through which
 * the first generation reports versions here. Getters return copies made under their group's lock,
 * so no caller holds a reference into guarded state. For a device, a report settles the version
 * choice; confirming it turns the report into a last attempt, and choose_version then alternates
 * away from that attempt.
 */
#include "v1/common/global_config.h"

#include "core/common/generation_records.h"
#include "v1/common/log.h"

namespace vq_p2p_v1 {

namespace {

// What the first generation's IoT server sessions write into the generation records.
class first_generation_reports : public vq_p2p::generation_records {
public:
    void mark_first_generation(const std::string& id) override
    {
        global_config::instance().set_reported_version(id, kVersionFirst);
    }
    void fall_back(const std::string& id) override { global_config::instance().confirm_reported_version(id); }
};

first_generation_reports s_first_generation_reports;
// Initializing this constant is what performs the registration; the comma expression drops the
// call's result and stores true. It must stay below the object it registers, since statics in one
// source file are initialized in order.
[[maybe_unused]] const bool s_reports_installed = (vq_p2p::set_generation_records(&s_first_generation_reports), true);

// Takes no lock itself: the caller must hold version_mutex_. A missing key and a stored 2 look the
// same to the caller.
template <class Map, class Key>
std::uint8_t value_or_unknown(const Map& map, const Key& key)
{
    const auto it = map.find(key);
    return it == map.end() ? kVersionUnknown : it->second;
}
} // namespace

global_config& global_config::instance()
{
    // Built on first use, so a call made during another file's static initialization still finds
    // it constructed.
    static global_config s_config;
    return s_config;
}

// ---- group 1 ----

void global_config::set_local_ip(std::string&& ip)
{
    std::lock_guard<std::mutex> lock(local_mutex_);
    local_ip_ = std::move(ip);
    // A moved-from string has an unspecified value; clearing it leaves the caller's string
    // dependably empty.
    ip.clear();
}

std::string global_config::get_local_ip() const
{
    std::lock_guard<std::mutex> lock(local_mutex_);
    return local_ip_;
}

void global_config::set_max_fd_number(int n)
{
    std::lock_guard<std::mutex> lock(local_mutex_);
    max_fd_number_ = n == 0 ? -1 : n;
}

int global_config::get_max_fd_number() const
{
    std::lock_guard<std::mutex> lock(local_mutex_);
    return max_fd_number_;
}

void global_config::set_cache_directory(const std::string& dir)
{
    // As a result, a folder once set can be replaced but not unset.
    if (dir.empty())
        return;
    std::lock_guard<std::mutex> lock(local_mutex_);
    cache_directory_ = dir;
}

std::string global_config::get_cache_directory() const
{
    std::lock_guard<std::mutex> lock(local_mutex_);
    return cache_directory_;
}

// ---- group 2 ----

void global_config::set_session_version(std::uint64_t handle, std::uint8_t version)
{
    std::lock_guard<std::mutex> lock(version_mutex_);
    session_versions_[handle] = version;
}

std::uint8_t global_config::get_p2p_session_version(std::uint64_t handle) const
{
    std::uint8_t version;
    {
        // The inner scope releases the mutex before the error is logged, so writing the log line
        // does not hold up other version calls.
        std::lock_guard<std::mutex> lock(version_mutex_);
        version = value_or_unknown(session_versions_, handle);
    }
    if (version == kVersionUnknown)
        log::instance().write(kModuleNone, spdlog::level::err, "===<get_p2p_session_version>, not_found_for_{}",
                              handle);
    return version;
}

void global_config::remove_session_version(std::uint64_t handle)
{
    std::lock_guard<std::mutex> lock(version_mutex_);
    session_versions_.erase(handle);
}

std::uint8_t global_config::get_reported_version(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(version_mutex_);
    return value_or_unknown(reported_versions_, id);
}

void global_config::set_reported_version(const std::string& id, std::uint8_t version)
{
    std::lock_guard<std::mutex> lock(version_mutex_);
    reported_versions_[id] = version;
}

void global_config::confirm_reported_version(const std::string& id)
{
    std::lock_guard<std::mutex> lock(version_mutex_);
    const auto it = reported_versions_.find(id);
    if (it == reported_versions_.end())
        return;
    // Both maps change under one lock, so no other call finds the id half moved. A confirmed
    // report of 1 becomes attempt 1 and makes the next choice 0; a report of 0 makes it 1. An id
    // without a report keeps its earlier attempt.
    attempt_versions_[id] = it->second != 0 ? kVersionSecond : kVersionFirst;
    reported_versions_.erase(it);
}

std::uint8_t global_config::get_attempt_version(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(version_mutex_);
    return value_or_unknown(attempt_versions_, id);
}

void global_config::set_attempt_version(const std::string& id, std::uint8_t version)
{
    std::lock_guard<std::mutex> lock(version_mutex_);
    attempt_versions_[id] = version;
}

version_choice global_config::choose_version(const std::string& id) const
{
    version_choice choice;
    if (id.size() < 2 || id.compare(0, 2, "zx") != 0)
        return choice;
    std::lock_guard<std::mutex> lock(version_mutex_);
    // Reads the map directly because get_reported_version would lock the same non-recursive mutex
    // again. Holding one lock also makes the report and the attempt belong to the same moment.
    const std::uint8_t reported = value_or_unknown(reported_versions_, id);
    if (reported == kVersionFirst || reported == kVersionSecond) {
        choice.version = reported;
        return choice;
    }
    // No attempt gives 1, attempt 1 gives 0, attempt 0 gives 1. Nothing is stored here: unless the
    // caller acts on write_back through set_attempt_version, the next call makes the same choice
    // again.
    choice.version = value_or_unknown(attempt_versions_, id) == kVersionSecond ? kVersionFirst : kVersionSecond;
    choice.write_back = true;
    return choice;
}

// ---- group 3 ----

void global_config::put_punch_ports(std::set<std::uint16_t>&& ports)
{
    if (ports.empty())
        return;
    std::lock_guard<std::mutex> lock(punch_mutex_);
    // merge leaves ports that were already stored behind in the source: merging {5000, 5001} into
    // {5001} leaves 5001 there, hence the clear.
    punch_ports_.merge(ports);
    ports.clear();
}

std::set<std::uint16_t> global_config::take_punch_ports()
{
    std::lock_guard<std::mutex> lock(punch_mutex_);
    std::set<std::uint16_t> out;
    // Swapping with an empty set takes and empties in one step under the lock, so two takers
    // cannot receive the same stored entry.
    out.swap(punch_ports_);
    return out;
}

// ---- group 4 ----

void global_config::set_operator_plmn(const char* plmn)
{
    std::lock_guard<std::mutex> lock(plmn_mutex_);
    operator_plmn_ = plmn ? plmn : "";
}

std::string global_config::get_operator_plmn() const
{
    std::lock_guard<std::mutex> lock(plmn_mutex_);
    return operator_plmn_;
}

} // namespace vq_p2p_v1
