// Reading the configuration text of the library's set-up.
#include "agent/library_config.h"

#include <climits>
#include <cstdint>
#include <optional>

#include "v1/common/json_util.h"

namespace vq_p2p_agent {
namespace {

// These stand in when the text gives 0, no value or one outside int; the initialisers in
// library_config repeat the numbers for a set-up without a text, so change both together.
constexpr long long kDefaultLogFileMib = 20;
constexpr int kDefaultLogFileCount = 3;

// A text member: strings as they are, numbers as their decimal text, null as empty;
// other types (booleans, objects, arrays) read as absent.
std::optional<std::string> config_text(const Json::Value& root, const char* key)
{
    // A text such as [1] is valid JSON but has no members, and isMember may only be asked of an
    // object or null.
    if (!root.isObject() || !root.isMember(key))
        return std::nullopt;
    const Json::Value& value = root[key];
    if (value.isNull())
        return std::string();
    if (!value.isString() && !value.isNumeric())
        return std::nullopt;
    try {
        return value.asString();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Missing, null and "" all come out as the empty text, which is what lets the reader fall through
// from one key to the next.
std::string config_text_or_empty(const Json::Value& root, const char* key)
{
    return config_text(root, key).value_or(std::string());
}

// An int member in the range of `int`; anything else reads as 0.
int config_int(const Json::Value& root, const char* key)
{
    // Compared at 64 bits before the cast: 3000000000 gives 0 here instead of a wrapped negative
    // number, and the caller then puts its default in place of the 0.
    const std::optional<std::int64_t> value = vq_p2p_v1::json_int64(root, key);
    if (!value || *value < INT_MIN || *value > INT_MAX)
        return 0;
    return static_cast<int>(*value);
}

// Every member of an object, each value as text; members whose value has no text form
// (objects, arrays) are left out.
void add_router_lists(const Json::Value& object, std::map<std::string, std::string>& routers)
{
    // The root parsed from a router string can be of any type, and getMemberNames needs an object.
    if (!object.isObject())
        return;
    for (const std::string& name : object.getMemberNames()) {
        const std::optional<std::string> text = config_text(object, name.c_str());
        if (text)
            routers[name] = *text;
    }
}

// The lists come either as an object or as a string that itself holds the JSON of one; a string
// that does not parse adds no lists.
void read_router_lists(const Json::Value& root, std::map<std::string, std::string>& routers)
{
    if (!root.isObject() || !root.isMember("vq iot router v1"))
        return;
    const Json::Value& value = root["vq iot router v1"];
    if (value.isObject()) {
        add_router_lists(value, routers);
    } else if (value.isString()) {
        Json::Value inner;
        if (vq_p2p_v1::parse_json(value.asString(), inner))
            add_router_lists(inner, routers);
    }
}

// Runs after the router text and the lists are read, since emplace only fills missing names. With
// router "r" and lists {"ne":"a"}, "ne" stays "a" and "zx" becomes "r"; a list given as null
// counts as present and stays empty.
void complete_router_lists(library_config& config)
{
    // Entered even when the router text is empty; given lists are kept.
    config.routers.emplace("ne", config.router);
    config.routers.emplace("zx", config.router);
}

} // namespace

// For "/tmp/p2p.log" the files are "/tmp/p2p_v0.log", "/tmp/p2p_timeout.log" and
// "/tmp/p2p_v1.log", and the directory is "/tmp/". A plain "p2p.log" has the three files but an
// empty directory.
void derive_log_names(const std::string& log_name, library_config& config)
{
    config.v0_log_file.clear();
    config.timeout_log_file.clear();
    config.v1_log_file.clear();
    config.log_directory.clear();
    const std::size_t dot = log_name.rfind('.');
    if (dot == std::string::npos)
        return;
    const std::string base = log_name.substr(0, dot);
    const std::string extension = log_name.substr(dot);
    config.v0_log_file = base + "_v0" + extension;
    config.timeout_log_file = base + "_timeout" + extension;
    config.v1_log_file = base + "_v1" + extension;
    std::size_t slash = log_name.rfind('/');
    if (slash == std::string::npos)
        slash = log_name.rfind('\\');
    if (slash != std::string::npos)
        config.log_directory = log_name.substr(0, slash + 1);
}

library_config default_library_config()
{
    library_config config;
    complete_router_lists(config);
    return config;
}

bool read_library_config(std::string_view text, library_config& config)
{
    // Starts from a fresh record because the router steps only add or keep entries: lists from an
    // earlier reading would otherwise survive.
    config = library_config();
    Json::Value root;
    if (!vq_p2p_v1::parse_json(text, root)) {
        config = default_library_config();
        return false;
    }

    config.log_name = config_text_or_empty(root, "log_name");
    // Tests for empty, not for missing, so "log_name": "" also moves on to the next key.
    if (config.log_name.empty())
        config.log_name = config_text_or_empty(root, "log directory");
    if (config.log_name.empty())
        config.log_name = config_text_or_empty(root, "log_directory");

    config.log_level = config_text_or_empty(root, "log_level");
    if (config.log_level.empty())
        config.log_level = "info";

    // The bound also keeps the later cast to int in set_up_library in range; 5000000000 becomes 0.
    const std::optional<std::uint64_t> fds = vq_p2p_v1::json_uint64(root, "max_fd_number");
    // A cap beyond any descriptor count is no cap.
    config.max_fd_number = fds && *fds <= INT_MAX ? static_cast<unsigned>(*fds) : 0;

    const int size = config_int(root, "log_file_size");
    config.log_file_size = size == 0 ? kDefaultLogFileMib : size;
    const int count = config_int(root, "log_file_number");
    config.log_file_number = count == 0 ? kDefaultLogFileCount : count;

    config.router = config_text_or_empty(root, "vq iot router");
    config.cache_directory = config_text_or_empty(root, "cache_directory");
    read_router_lists(root, config.routers);

    // Must come before the cache fallback, which takes the directory derived here. If both are
    // empty, set-up loads no cache files.
    derive_log_names(config.log_name, config);
    if (config.cache_directory.empty())
        config.cache_directory = config.log_directory;
    complete_router_lists(config);
    return true;
}

} // namespace vq_p2p_agent
