// The LAN search on the play library's worker pool (VQNetSearchDev and
// VQNetSearchDevPoint2Point): blocking UDP sockets, one address after another, ten
// addresses per worker. The workers share one search that keeps each device once, as its
// first answer received, up to a bound; its answers are delivered together, then the end
// mark, by whichever worker ends last. Every search ends with its end mark, also when a
// range is refused or a worker cannot be queued.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "VQNetLan.h"
#include "vq_lan/lan_device_set.h"

namespace vqnet {

// What the tests change; the defaults are what the devices listen for.
struct pool_search_settings {
    std::uint16_t port = VQNET_LAN_PORT;
    std::string broadcast_address = "255.255.255.255";
    std::string bind_address = "0.0.0.0";
    // The longest wait for answers after one send (checked when an answer arrives).
    std::chrono::milliseconds per_address_limit{5000};
    // The most devices one search keeps.
    std::size_t max_devices = kLanSearchMaxDevices;
};

constexpr unsigned kPoolSearchBatch = 10;

// The receive time-out of a request: 0 gives VQNET_SEARCH_RECEIVE_DEFAULT_MS, above
// VQNET_SEARCH_RECEIVE_MAX_MS gives that.
unsigned pool_search_receive_ms(unsigned requested);

// Null callbacks and records do nothing. The broadcast search runs one task; the range
// search one task per ten addresses of `first` to `last` (64-bit arithmetic; a text that
// is not IPv4, a reversed range or one of more than VQNET_SEARCH_RANGE_MAX addresses gives the end mark at
// once). Returns the number of tasks queued (tests look at it).
unsigned start_pool_search(const VQNetSearchDevParam& param, const pool_search_settings& settings);
unsigned start_pool_search(const VQNetSearchDevPoint2PointParam& param, const pool_search_settings& settings);

} // namespace vqnet
