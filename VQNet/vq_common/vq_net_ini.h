// VQNet.ini: the log file and the log switches of the network library.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "vq_common/tls_trust.h"
#include "vq_common/vq_net_log.h"

namespace vqnet {

struct net_ini_settings {
    std::string log_path;                          // empty: no log file
    std::array<bool, kLogSwitchCount> switches{};  // in the order of kLogSwitches
    // Section "VQNetCert": "ca_file", "first_contact_trust" (default on), "verify_peer"
    // (default on), "srp_downgrade_guard" (default on).
    tls_trust_settings tls;
};

// Reads the settings file. Empty when the file is missing or unreadable or holds a
// malformed line: then no setting is taken from it at all. Section and key names are
// matched without regard to case; a switch reads "true", "yes", "on", "1" as on and
// anything else as off.
std::optional<net_ini_settings> read_net_ini(const std::string& path);

// The log folder recorded for a log path: the path cut at its last backslash or, when it
// holds none, at its last '/', with one backslash in place of the separator
// ("/var/log/net.log" gives "/var/log\"). Empty when the path holds neither.
std::string log_folder_of(const std::string& log_path);

} // namespace vqnet
