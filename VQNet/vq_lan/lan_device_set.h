// The devices one LAN search has taken, by their identity text: a hash set, so that a
// repeat is found in constant time however many devices answered, and a bound, so that a
// host that answers under ever new identities cannot make the search keep without end.
// The first answer of a device is the one taken; past the bound further devices are
// dropped, with one log line per search.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

#include "VQNetLan.h"

namespace vqnet {

constexpr std::size_t kLanSearchMaxDevices = VQNET_SEARCH_DEVICES_MAX;

class lan_device_set {
public:
    explicit lan_device_set(std::size_t limit = kLanSearchMaxDevices) : m_limit(limit) {}

    // True when `identity` is new and within the bound (it is then recorded); false for a
    // repeat and for a device past the bound. Not thread-safe: the owner's lock guards it.
    bool take(const std::string& identity);

    std::size_t size() const { return m_identities.size(); }
    std::size_t limit() const { return m_limit; }

private:
    std::size_t m_limit;
    bool m_overLogged = false;
    std::unordered_set<std::string> m_identities;
};

} // namespace vqnet
