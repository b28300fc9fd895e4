/*
 * Builds the search and provisioning requests and takes the answers apart, all as plain bytes with
 * no socket involved. A request starts zeroed, gets its head and then its body fields; its
 * sequence number is put in separately. Search and modify answers first pass read_lan_reply, which
 * checks the head and bounds the body, and then have their sequence number compared with the
 * request's. An empty result means the datagram is not the awaited answer, so a caller can go on
 * listening.
 */
#include "vq_lan/lan_datagrams.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "vq_common/vq_msg_head.h"
#include "vq_common/peer_json.h"

namespace vqnet {

namespace {

// Search codes by the type byte plus one (as an 8-bit value); 0 means the general code.
constexpr std::uint16_t kSearchCodes[] = {631, 0, 618, 0, 620, 623, 0, 625, 628, 630, 0, 0, 636, 639, 640, 643, 644, 646};

// Body offsets of the search request's time fields.
constexpr std::size_t kZoneOffset = 228;
constexpr std::size_t kYearOffset = 232;
constexpr std::size_t kMonthOffset = 234;
constexpr std::size_t kDayOffset = 235;
constexpr std::size_t kHourOffset = 236;
constexpr std::size_t kMinuteOffset = 237;
constexpr std::size_t kSecondOffset = 238;

// Where a search record holds the device's identity text.
constexpr std::size_t kSearchIdentityOffset = 240;

// Low byte first whatever the host's order: 0x1234 is stored as 34 12.
void put_u16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void write_head(std::uint8_t* p, std::uint16_t code, std::uint32_t body_size)
{
    MsgHeadWrap head;
    head.main = code;
    head.size = body_size;
    head.write(p);
}

// Whole hours east of UTC: the local hour at the epoch's start, less 24 above 12.
std::int32_t zone_hours()
{
    const std::time_t epoch = 0;
    std::tm local{};
    if (!localtime_r(&epoch, &local))
        return 0;
    // At the epoch it is 08:00 in a zone eight hours east, giving 8, and 19:00 in one five hours
    // west, giving 19 - 24 = -5. Daylight saving in force today plays no part.
    return local.tm_hour > 12 ? local.tm_hour - 24 : local.tm_hour;
}

void copy_field(std::uint8_t* field, const std::string& text)
{
    // A text too long for its field is left out whole, not cut, and the field stays zero. One of
    // exactly kWifiFieldSize bytes fills it without a terminator.
    if (!text.empty() && text.size() <= kWifiFieldSize)
        std::memcpy(field, text.data(), text.size());
}

} // namespace

std::uint16_t search_code(std::uint8_t kind)
{
    // The cast wraps kind 255 to index 0, which gives 631. Kind 1 gives index 2 and 618; kind 0
    // meets a zero entry, and kind 17 gives index 18, just past the table, so both get the general
    // code.
    const std::uint8_t index = static_cast<std::uint8_t>(kind + 1);
    if (index < sizeof kSearchCodes / sizeof kSearchCodes[0] && kSearchCodes[index] != 0)
        return kSearchCodes[index];
    return kLanSearchCodeOther;
}

search_request_bytes build_search_request(std::uint16_t code, std::time_t now)
{
    search_request_bytes out{};
    write_head(out.data(), code, kLanSearchBodySize);
    std::uint8_t* body = out.data() + kMsgHeadSize;
    // A negative zone keeps its two's complement bits: -5 goes out as FB FF FF FF.
    put_u32(body + kZoneOffset, static_cast<std::uint32_t>(zone_hours()));
    std::tm local{};
    // If the conversion fails, the date and time stay zero and the request is still usable as a
    // search.
    if (localtime_r(&now, &local)) {
        // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
        put_u16(body + kYearOffset, static_cast<std::uint16_t>(local.tm_year + 1900));
        body[kMonthOffset] = static_cast<std::uint8_t>(local.tm_mon + 1);
        body[kDayOffset] = static_cast<std::uint8_t>(local.tm_mday);
        body[kHourOffset] = static_cast<std::uint8_t>(local.tm_hour);
        body[kMinuteOffset] = static_cast<std::uint8_t>(local.tm_min);
        body[kSecondOffset] = static_cast<std::uint8_t>(local.tm_sec);
    }
    return out;
}

provision_request_bytes build_provision_request(const std::string& ssid, const std::string& password)
{
    provision_request_bytes out{};
    write_head(out.data(), kProvisionCode, kProvisionBodySize);
    std::uint8_t* body = out.data() + kMsgHeadSize;
    // The body opens with its own size, which moves the two text fields to offsets 4 and 4 +
    // kWifiFieldSize.
    put_u32(body, kProvisionBodySize);
    copy_field(body + 4, ssid);
    copy_field(body + 4 + kWifiFieldSize, password);
    return out;
}

void set_request_sequence(std::uint8_t* request, std::uint32_t sequence)
{
    // Bytes 12 to 15 of the head, the ones read back as `seq` from an answer.
    put_u32(request + 12, sequence);
}

provision_settings read_provision_settings(std::string_view json)
{
    provision_settings out;
    const std::optional<Json::Value> root = parse_json_object(json);
    if (!root)
        return out;
    out.ssid = json_string(*root, "ssid").value_or(std::string());
    out.password = json_string(*root, "ssid_password").value_or(std::string());
    const std::optional<std::int64_t> interval = json_int64(*root, "send_interval_millisecond");
    // Zero and negative intervals keep the default; a value above INT_MAX is limited before the
    // cast, which could otherwise change it.
    if (interval && *interval > 0)
        out.interval_ms = static_cast<int>(std::min<std::int64_t>(*interval, INT_MAX));
    return out;
}

// The returned body points into `data` without a copy, so it is valid only as long as the
// datagram's buffer.
std::optional<lan_reply> read_lan_reply(const std::uint8_t* data, std::size_t size, std::uint16_t code)
{
    if (!data || size < kMsgHeadSize)
        return std::nullopt;
    const MsgHeadWrap head = MsgHeadWrap::read(data);
    if (head.main != code || head.sub != 0)
        return std::nullopt;
    lan_reply reply;
    reply.body = data + kMsgHeadSize;
    // The head's size is only a claim: if it says 200 bytes and 50 arrived, the length is 50, so
    // later reads stay inside the datagram.
    reply.length = std::min<std::size_t>(head.size, size - kMsgHeadSize);
    return reply;
}

search_record make_search_record(const lan_reply& reply)
{
    search_record out{};
    // A short body leaves the rest of the record zero and a long one is cut, so callers get a
    // record of fixed size either way.
    if (reply.body)
        std::memcpy(out.data(), reply.body, std::min(reply.length, out.size()));
    return out;
}

std::optional<search_record> read_search_answer(const std::uint8_t* data, std::size_t size, std::uint16_t code,
                                                std::uint32_t sequence)
{
    const std::optional<lan_reply> reply = read_lan_reply(data, size, code);
    // read_lan_reply has already made sure that a whole head arrived, so reading it again stays
    // within the data.
    if (!reply || MsgHeadWrap::read(data).seq != sequence)
        return std::nullopt;
    return make_search_record(*reply);
}

// Needs a full record of kLanSearchRecordSize bytes. The text ends at the first zero byte or,
// without one, at the record's end.
std::string search_record_identity(const std::uint8_t* record)
{
    const char* text = reinterpret_cast<const char*>(record + kSearchIdentityOffset);
    return std::string(text, strnlen(text, kLanSearchRecordSize - kSearchIdentityOffset));
}

std::optional<int> read_modify_answer(const std::uint8_t* data, std::size_t size, std::uint16_t main,
                                      std::uint32_t sequence, std::string_view key)
{
    const std::optional<lan_reply> reply = read_lan_reply(data, size, main);
    if (!reply)
        return std::nullopt;
    const MsgHeadWrap head = MsgHeadWrap::read(data);
    if (head.seq != sequence)
        return std::nullopt;
    // Another device's answer.
    if (reply->length < key.size() || std::memcmp(reply->body, key.data(), key.size()) != 0)
        return std::nullopt;
    // Any non-zero result from the device becomes -1. Unlike the empty results above, that is a
    // final answer and ends the sender's wait.
    return head.ack == 0 ? 0 : -1;
}

bool lan_range_skips(std::uint32_t address)
{
    const std::uint8_t last = static_cast<std::uint8_t>(address & 0xFF);
    return last == 0 || last == 1 || last == 255;
}

} // namespace vqnet
