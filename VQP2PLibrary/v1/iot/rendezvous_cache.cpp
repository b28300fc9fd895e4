/*
 * Keeps two process-wide holders in memory and mirrors them to files of the cache folder, so that
 * the last complex punch time and the area lists survive a restart. Loading checks a file's
 * content and then fills the holder; a new value goes to the holder first and to disk afterwards,
 * so a failed write costs only the copy on disk. Each holder guards its state with its own mutex.
 * Times are wall-clock seconds since 1970, because they are compared across runs.
 */
#include "v1/iot/rendezvous_cache.h"

#include <cstring>
#include <limits>

#include "core/common/limited_json.h"
#include "v1/common/base64_url.h"
#include "v1/common/cache_file.h"
#include "v1/common/global_config.h"
#include "v1/common/json_util.h"
#include "v1/common/log.h"
#include "v1/common/p2p_dir.h"

namespace vq_p2p_v1 {

namespace {

constexpr const char* kComplexStunKey = "complex_stun_time";
constexpr const char* kRegionsKey = "regions";
constexpr const char* kRefreshKey = "refresh_hours";
constexpr const char* kRegionsTimeKey = "zero_id_regions_time";
constexpr std::size_t kRegionPrefixLength = 3;

std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool is_area_code(const std::string& text)
{
    if (text.size() != 1)
        return false;
    const char c = text[0];
    // Plain ASCII ranges, so the answer does not depend on the locale.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

// ---- complex_stun ----

complex_stun& complex_stun::instance()
{
    static complex_stun s_complex_stun;
    return s_complex_stun;
}

void complex_stun::load_from_cache()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Reset before the checks, so that every early return below leaves 1970 and not the value held
    // before.
    last_time_ = time_point{};
    const std::string dir = cache_directory();
    if (dir.empty())
        return;
    std::string content;
    if (read_cache_file(dir + "/" + kComplexStunFile, content) != cache_read_result::ok ||
        content.size() >= kComplexStunFileCap)
        return;
    Json::Value root;
    if (!parse_json(content, root))
        return;
    const auto seconds = json_int64(root, kComplexStunKey);
    if (!seconds)
        return;
    // Compared in seconds before any conversion: a time past now (or past what the clock
    // can hold) reads as now, one before 1970 as 1970.
    const std::int64_t now = now_seconds();
    const std::int64_t s = *seconds > now ? now : (*seconds < 0 ? 0 : *seconds);
    last_time_ = time_point(std::chrono::seconds(s));
}

void complex_stun::save_time()
{
    save_time(std::chrono::system_clock::now());
}

void complex_stun::save_time(time_point at)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    // Cut to whole seconds so that memory holds the same value as the file: 12.7 s is kept as 12.
    // The mutex stays held through the write, so concurrent saves reach the file in the order they
    // reach memory.
    last_time_ = time_point(std::chrono::seconds(now));
    const std::string dir = cache_directory();
    if (dir.empty())
        return;
    Json::Value root(Json::objectValue);
    root[kComplexStunKey] = Json::Int64(now);
    std::string step;
    if (!write_cache_file(dir, kComplexStunFile, write_json(root), &step))
        log::instance().write(kModuleNone, spdlog::level::err, "<complex_stun>, write_to_cache_failed, step:{}", step);
}

complex_stun::time_point complex_stun::last_time() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_time_;
}

void complex_stun::set_last_time(time_point t)
{
    std::lock_guard<std::mutex> lock(mutex_);
    last_time_ = t;
}

// ---- zero_id_area_list ----

zero_id_area_list& zero_id_area_list::instance()
{
    static zero_id_area_list s_zeod_id_area_list;
    return s_zeod_id_area_list;
}

std::string zero_id_area_list::file_name(std::string_view domain)
{
    return std::string(kRegionFilePrefix) + base64_url_encode(domain) + ".txt";
}

void zero_id_area_list::load_from_cache()
{
    for_each_cache_entry([this](const p2p_file_t& file) {
        const std::string_view name(file.name);
        if (name.size() < 5 || name.substr(0, kRegionPrefixLength) != kRegionFilePrefix)
            return;
        const std::string_view rest = name.substr(kRegionPrefixLength);
        // The URL-safe Base64 alphabet has no dot, so the first one ends the encoded domain:
        // "+0+YQ.txt" leaves "YQ.txt", and "YQ" decodes to "a". A dot at 0 means an empty domain.
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos || dot == 0)
            return;
        const std::string domain = base64_url_decode(rest.substr(0, dot));
        std::string content;
        if (read_cache_file(file.path, content) != cache_read_result::ok ||
            content.find(kRegionsKey) == std::string::npos)
            return;
        // Passing true keeps the file from being rewritten while the folder is still being walked.
        set_regions(domain, content.data(), content.size(), true);
    });
}

void zero_id_area_list::set_regions(const std::string& domain, const char* text, std::size_t length, bool from_cache)
{
    Json::Value root;
    if (!text || !vq_p2p::parse_limited_json(std::string_view(text, length), kRegionAnswerLimits, root) ||
        !root.isObject() ||
        !root.isMember(kRefreshKey) || !root.isMember(kRegionsKey))
        return;
    const auto refresh = json_uint64(root, kRefreshKey);
    // A value past 32 bits becomes 0, which keeps the list out of the table below; a plain cast
    // would turn 4294967297 into 1 hour.
    const std::uint32_t refresh_hours =
        refresh && *refresh <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(*refresh) : 0;
    const auto fetched = json_int64(root, kRegionsTimeKey);
    // A cached file brings its own fetch time, so the list goes on ageing across restarts; a text
    // without one counts as fetched now.
    const std::int64_t time = fetched ? *fetched : now_seconds();
    std::vector<std::string> regions;
    const Json::Value& list = root[kRegionsKey];
    if (list.isArray()) {
        for (const Json::Value& element : list) {
            // The cap counts accepted codes, not elements read: ["m", "ab", 7, "x"] gives m and x.
            // Duplicates are kept.
            if (regions.size() >= kAreaCap)
                break;
            // The type test must come first: asString throws on an array or an object.
            if (element.isString() && is_area_code(element.asString()))
                regions.push_back(element.asString());
        }
    }
    // An unusable reply leaves the domain's earlier entry as it was. The lock covers only the
    // table update and is released before the file is written.
    if (refresh_hours != 0 && !regions.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        zero_id_area_entry& entry = entries_[domain];
        entry.time = time;
        entry.refresh_hours = refresh_hours;
        entry.regions = std::move(regions);
    }
    if (!from_cache) {
        // The whole parsed reply is written back, so members not used here stay in the file too.
        root[kRegionsTimeKey] = Json::Int64(time);
        const std::string out = write_json(root);
        save_to_cache(domain, out.data(), out.size());
    }
}

void zero_id_area_list::save_to_cache(const std::string& domain, const char* text, std::size_t length)
{
    const std::string dir = cache_directory();
    // An empty domain would give the name "+0+.txt", which load_from_cache skips.
    if (dir.empty() || domain.empty() || !text || length == 0)
        return;
    write_cache_file(dir, file_name(domain), std::string_view(text, length));
}

std::vector<std::string> zero_id_area_list::get_regions(const std::string& domain, bool& stale) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(domain);
    if (it == entries_.end() || it->second.regions.empty()) {
        stale = true;
        return {"m", "a", "x"};
    }
    const zero_id_area_entry& e = it->second;
    const std::int64_t now = now_seconds();
    // Unsigned 64-bit arithmetic: the difference of any two stored times fits, and hours up
    // to 2^32 - 1 times 3600 cannot wrap. A time in the future is not stale.
    if (e.time >= now) {
        stale = false;
    } else {
        const std::uint64_t age = std::uint64_t(now) - std::uint64_t(e.time);
        // With refresh_hours 24 the limit is 86400 s: an age of exactly 86400 is still fresh,
        // 86401 is stale. A stale list is still returned; only the flag tells the caller to
        // refresh it.
        stale = age > std::uint64_t(e.refresh_hours) * 3600u;
    }
    return e.regions;
}

bool zero_id_area_list::entry(const std::string& domain, zero_id_area_entry& out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(domain);
    if (it == entries_.end())
        return false;
    // Copied under the lock, so later updates do not reach the caller's copy; `out` is untouched
    // when nothing is found.
    out = it->second;
    return true;
}

void zero_id_area_list::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

} // namespace vq_p2p_v1
