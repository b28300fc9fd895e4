// Two pieces of rendezvous knowledge that outlive the process, in small files of the
// cache folder (the configured cache directory; none configured: nothing is loaded or
// written):
// - complex_stun: the time of the last complex punch notification, which paces complex
//   punching across restarts ("complex_stun_cache_config.txt", {"complex_stun_time": s});
//   a time in the future reads as now;
// - zero_id_area_list: the area lists of router domains from the region service, one
//   file per domain ("+0+" + URL-safe Base64 of the domain + ".txt", the service's reply
//   with its fetch time "zero_id_regions_time"); area codes are kept only as single ASCII
//   letters or digits, at most 32 per list.
// Files are read as every cache file of the library (regular files only, bounded) and
// written through a temporary file and a rename, mode 0600. Every failure is silent: the
// holders keep what they have.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/limited_json.h"

namespace vq_p2p_v1 {

// A region answer lists at most a few dozen one-letter areas.
inline constexpr vq_p2p::json_limits kRegionAnswerLimits{64 * 1024, 4096, 8};

inline constexpr const char* kComplexStunFile = "complex_stun_cache_config.txt";
inline constexpr const char* kRegionFilePrefix = "+0+";
inline constexpr std::size_t kComplexStunFileCap = 1024;
inline constexpr std::size_t kAreaCap = 32;

class complex_stun {
public:
    using time_point = std::chrono::system_clock::time_point;

    static complex_stun& instance();

    // Sets the last time to 0 (1970), then reads the file of the cache folder.
    void load_from_cache();
    // The last time becomes now (or `now`, whole seconds), and the file is rewritten.
    void save_time();
    void save_time(time_point now);
    time_point last_time() const;
    void set_last_time(time_point t);

    complex_stun(const complex_stun&) = delete;
    complex_stun& operator=(const complex_stun&) = delete;

private:
    complex_stun() = default;
    mutable std::mutex mutex_;
    time_point last_time_{};
};

struct zero_id_area_entry {
    std::int64_t time = 0; // seconds since 1970, when the list was fetched
    std::uint32_t refresh_hours = 0;
    std::vector<std::string> regions;
};

class zero_id_area_list {
public:
    static zero_id_area_list& instance();

    // Reads every region-list file of the cache folder.
    void load_from_cache();
    // Parses one region-service reply and keeps it for the domain (when it has
    // "refresh_hours" not 0 and at least one area); when not from the cache, also writes
    // the domain's file with the fetch time added (whether or not it was kept).
    void set_regions(const std::string& domain, const char* text, std::size_t length, bool from_cache);
    // Replaces the domain's file with the text.
    void save_to_cache(const std::string& domain, const char* text, std::size_t length);
    // The areas to try for the domain: the kept list, or m, a, x when none is kept (then
    // stale). A kept list is stale once more than refresh_hours have passed since its time.
    std::vector<std::string> get_regions(const std::string& domain, bool& stale) const;

    // The kept entry (false when none); for tests and the status texts.
    bool entry(const std::string& domain, zero_id_area_entry& out) const;
    // Forgets every kept list (files stay).
    void clear();

    // The file name of a domain's list.
    static std::string file_name(std::string_view domain);

    zero_id_area_list(const zero_id_area_list&) = delete;
    zero_id_area_list& operator=(const zero_id_area_list&) = delete;

private:
    zero_id_area_list() = default;
    mutable std::mutex mutex_;
    std::map<std::string, zero_id_area_entry> entries_;
};

} // namespace vq_p2p_v1
