/*
 * Turns a provisioning reply into JSON by copying it into a zeroed fixed-size record and reading
 * the fields from there. Bytes that did not arrive therefore read as zero or empty, and the field
 * code needs no length checks of its own.
 */
#include "vq_lan/provision_answer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include <json/json.h>

#include "vq_common/vq_bytes.h"

namespace vqnet {

namespace {
constexpr std::size_t kAddressAt = 4;
constexpr std::size_t kHardwareAt = 8;
constexpr std::size_t kTypeAt = 24;
constexpr std::size_t kVersionAt = 60;
// Both texts fit the 96-byte record exactly: the type fills bytes 24 to 59 and the version 60 to
// 95. Either may fill its field without a NUL.
constexpr std::size_t kTextSize = 36;

std::string text_at(const std::array<std::uint8_t, kProvisionAnswerSize>& record, std::size_t at)
{
    const char* text = reinterpret_cast<const char*>(record.data() + at);
    return std::string(text, strnlen(text, kTextSize));
}
} // namespace

std::string provision_answer_json(const std::uint8_t* data, std::size_t length)
{
    std::array<std::uint8_t, kProvisionAnswerSize> record{};
    std::size_t take = std::min(length, kProvisionAnswerSize);
    // The first four bytes hold the record's own length, readable only when they arrived. Of 120
    // bytes received, an announced 60 copies 60 and an announced 500 copies 96.
    if (length >= 4) {
        take = std::min<std::size_t>(take, load_u32(data));
    }
    if (take > 0)
        std::memcpy(record.data(), data, take);

    Json::Value out(Json::objectValue);
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", record[kAddressAt], record[kAddressAt + 1], record[kAddressAt + 2],
                  record[kAddressAt + 3]);
    out["ip"] = text;
    if (record[kHardwareAt] != 0) {
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", record[kHardwareAt], record[kHardwareAt + 1],
                      record[kHardwareAt + 2], record[kHardwareAt + 3], record[kHardwareAt + 4],
                      record[kHardwareAt + 5]);
        out["mac addr"] = text;
    }
    const std::string type = text_at(record, kTypeAt);
    if (!type.empty())
        out["device type"] = type;
    const std::string version = text_at(record, kVersionAt);
    if (!version.empty())
        out["device version"] = version;
    return Json::writeString(Json::StreamWriterBuilder(), out);
}

} // namespace vqnet
