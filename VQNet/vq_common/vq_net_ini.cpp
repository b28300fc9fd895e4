/*
 * Reads the INI settings into one net_ini_settings value, giving each missing key its default, and
 * derives a log folder from a log path. The switches are filled by walking kLogSwitches, so index
 * i means the same switch in both arrays.
 */
#include "vq_common/vq_net_ini.h"

#include <INIReader.h>

namespace vqnet {

namespace {
const char kLogSection[] = "VQNetLogConig";
const char kLogPathKey[] = "log_path";
const char kCertSection[] = "VQNetCert";
} // namespace

std::optional<net_ini_settings> read_net_ini(const std::string& path)
{
    const INIReader reader(path);
    // ParseError is -1 when the file cannot be opened and the number of the first bad line when
    // one is malformed.
    if (reader.ParseError() != 0)
        return std::nullopt;

    net_ini_settings settings;
    settings.log_path = reader.Get(kLogSection, kLogPathKey, "");
    for (std::size_t i = 0; i < kLogSwitchCount; ++i)
        settings.switches[i] = reader.GetBoolean(kLogSwitches[i].section, kLogSwitches[i].key, false);
    settings.tls.ca_file = reader.Get(kCertSection, "ca_file", "");
    settings.tls.first_contact_trust = reader.GetBoolean(kCertSection, "first_contact_trust", true);
    settings.tls.verify = reader.GetBoolean(kCertSection, "verify_peer", true);
    settings.tls.srp_downgrade_guard = reader.GetBoolean(kCertSection, "srp_downgrade_guard", true);
    return settings;
}

std::string log_folder_of(const std::string& log_path)
{
    // A backslash wins even over a later '/': "C:\logs/net.log" gives "C:\".
    std::string::size_type cut = log_path.rfind('\\');
    if (cut == std::string::npos)
        cut = log_path.rfind('/');
    if (cut == std::string::npos)
        return std::string();
    return log_path.substr(0, cut) + '\\';
}

} // namespace vqnet
