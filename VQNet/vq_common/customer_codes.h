// The customer editions' service codes and OEM texts. The delivered editions carry their
// own values; this build uses neutral stand-ins, kept here and nowhere else.
#pragma once

#include <cstddef>

namespace vqnet {
namespace customer {

// Login types 4, 10 and 11: the "p2p type" the connection layer selects its strategy by.
constexpr const char kServiceAgent[] = "cxb";         // local agent (login type 4)
constexpr const char kServiceDirectoryTcp[] = "cxa";  // directory over TCP (login type 10)
constexpr const char kServiceDirectoryHttp[] = "cxc"; // directory over HTTP (login type 11)

// OEM types 2, 3, 4, 6, 7, 8, 11, 12, 13, 14, 15 (edition codes) and 16 (brand name).
constexpr std::size_t kOemTextCount = 12;
constexpr const char* const kOemTexts[kOemTextCount] = {"cxa", "cxb", "cxc", "cxd", "cxe", "cxf",
                                                        "cxg", "cxh", "cxi", "cxj", "cxk", "cxl"};
constexpr unsigned kOemTypes[kOemTextCount] = {2, 3, 4, 6, 7, 8, 11, 12, 13, 14, 15, 16};
// The "oem_type" number an HTTP API login sends for each of those texts; -1 sends none.
constexpr int kOemHttpNumbers[kOemTextCount] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -1};

} // namespace customer
} // namespace vqnet
