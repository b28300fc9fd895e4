/*
 * Translates protocol names and the two bit numberings through one table, and picks the device
 * protocol for a mapping. Each conversion scans the table, so a name or bit without a row
 * contributes nothing. handle_protocol takes the requested protocol if the device offers it or,
 * for "auto", walks a fixed order of preference; take_peer_protocols wraps it so that the caller's
 * values change only on a match.
 */
#include "v1/common/p2p_protocol.h"

#include "v1/common/log.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {

// One protocol with its bit in each numbering. The conversions all read these rows, so a row's two
// bits must mean the same protocol.
struct protocol_row {
    const char* name;
    std::uint32_t vq;
    std::uint16_t dev;
};

// In device-bit order, which is the order names are listed in; "auto" has no device bit.
constexpr protocol_row kProtocols[] = {
    {"http", kVqHttp, kDevHttp},          {"https", kVqHttps, kDevHttps},
    {"media", kVqMedia, kDevMedia},       {"telnet", kVqTelnet, kDevTelnet},
    {"http_only", kVqHttpOnly, kDevHttpOnly}, {"https_only", kVqHttpsOnly, kDevHttpsOnly},
    {"ssh", kVqSsh, kDevSsh},             {"65000", kVq65000, kDev65000},
};

constexpr const char* kAuto = "auto";

template <class... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args)
{
    log::instance().write(kModuleP2p, spdlog::level::err, format, std::forward<Args>(args)...);
}

} // namespace

std::uint32_t convert_string_to_vq_protocol(const std::string& name)
{
    // Handled before the scan because "auto" has no row.
    if (name == kAuto)
        return kVqAuto;
    for (const protocol_row& row : kProtocols)
        if (name == row.name)
            return row.vq;
    return 0;
}

std::uint16_t convert_string_to_dev_protocol(const std::string& name)
{
    for (const protocol_row& row : kProtocols)
        if (name == row.name)
            return row.dev;
    return 0;
}

std::uint32_t convert_dev_protocol_to_vq_protocol(std::uint16_t dev)
{
    std::uint32_t vq = 0;
    // A device set of 3 (http and https) becomes 2 | 8 = 10.
    for (const protocol_row& row : kProtocols)
        if (dev & row.dev)
            vq |= row.vq;
    return vq;
}

std::uint16_t convert_vq_protocol_to_dev_protocol(std::uint32_t vq)
{
    std::uint16_t dev = 0;
    // A library set of 11 (auto, http and https) becomes 1 | 2 = 3, since bit 1 matches no row.
    for (const protocol_row& row : kProtocols)
        if (vq & row.vq)
            dev = std::uint16_t(dev | row.dev);
    return dev;
}

std::vector<std::string> convert_dev_protocol_to_string(std::uint16_t dev)
{
    std::vector<std::string> names;
    for (const protocol_row& row : kProtocols)
        if (dev & row.dev)
            names.emplace_back(row.name);
    return names;
}

std::vector<std::string> convert_vq_protocol_to_string(std::uint32_t vq)
{
    return convert_dev_protocol_to_string(convert_vq_protocol_to_dev_protocol(vq));
}

int handle_protocol(std::uint16_t dev, const std::string& app, std::uint16_t& out)
{
    out = 0;
    if (dev == 0) {
        log_error("[handle_protocol], dev_protocol_is_0");
        return vq_p2p_protocol_err;
    }
    if (app == kAuto) {
        // The first offered bit in this order wins: a set of 5 (http and media) gives 1. A device
        // offering just telnet, ssh or the "_only" kinds fails for "auto".
        for (const std::uint16_t bit : {kDevHttps, kDevHttp, kDevMedia, kDev65000}) {
            if (dev & bit) {
                out = bit;
                break;
            }
        }
        if (out == 0)
            log_error("[handle_protocol], not_find_https_or_http_or_media_in_protoco_because_app_is_auto");
    } else {
        const std::uint16_t bit = convert_string_to_dev_protocol(app);
        if (bit == 0)
            log_error("[handle_protocol], convert_app_protocol_to_dev_protocol_failed, app:{}", app);
        else if ((dev & bit) == 0)
            log_error("[handle_protocol], not_find_app_protocol_in_dev_protocol");
        else
            out = bit;
    }
    return out != 0 ? vq_p2p_success : vq_p2p_protocol_err;
}

bool take_peer_protocols(std::uint16_t dev, const std::string& app, std::uint16_t& dev_out,
                         std::uint16_t& matched_out)
{
    // A local takes the result because handle_protocol zeroes its output even when it fails.
    std::uint16_t matched = 0;
    if (handle_protocol(dev, app, matched) != 0)
        return false;
    dev_out = dev;
    matched_out = matched;
    return true;
}

} // namespace vq_p2p_v1
