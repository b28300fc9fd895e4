/*
 * Translates between the record search structures of the callers and the JSON that the peer
 * speaks. The body functions turn a month or day request into text and return false when the
 * request cannot be expressed. The reply functions parse the answer within fixed bounds, build the
 * records in local storage and only then call the callbacks, ending in a result, a refusal or a
 * failure report. Helpers that read a member throw when it has the wrong type, and the reply
 * functions catch this and report one failure. Records and texts passed to a callback are gone
 * after it returns, so the receiver must copy what it keeps.
 */
#include "vq_search/record_search_reply.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "vq_common/peer_json.h"

namespace vqnet {

namespace {

constexpr unsigned kStatusOk = 200;
constexpr unsigned kStatusRefused = 400;

// Null marks a stream type that has no name in the protocol; both body builders then return false.
const char* stream_text(unsigned type)
{
    return type == 0 ? "Mainstream" : type == 1 ? "Substream" : nullptr;
}

// Parses texts that come with the caller's own request. The peer's answers go through
// parse_json_object instead, which is given size bounds.
bool parse_json(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

// The date of the month request: u16 year, month, day.
struct month_date {
    unsigned year, month, day;
};

month_date date_of(const VQNetQueryRecordFileByMonthParam& r)
{
    month_date d;
    // The year is stored low byte first: the bytes 232 and 7 give 232 + 7 * 256 = 2024.
    d.year = static_cast<unsigned>(r.date[0]) | static_cast<unsigned>(r.date[1]) << 8;
    d.month = r.date[2];
    d.day = r.date[3];
    return d;
}

// Copies the bytes instead of casting the pointer, since a byte array need not be aligned for
// DateTime. The caller must supply at least sizeof(DateTime) bytes.
DateTime date_time_at(const std::uint8_t* bytes)
{
    DateTime t;
    std::memcpy(&t, bytes, sizeof t);
    return t;
}

// Formats three numbers in the order given, so a date must be passed as month, day, year: 3, 5,
// 2024 gives "03/05/2024", and with date false 9, 7, 0 gives "09:07:00".
std::string two_digits(unsigned a, unsigned b, unsigned c, bool date)
{
    char text[64];
    if (date)
        std::snprintf(text, sizeof text, "%02u/%02u/%04u", a, b, c);
    else
        std::snprintf(text, sizeof text, "%02u:%02u:%02u", a, b, c);
    return text;
}

// 400 with a refusal callback: "no_permission" gives the refusal record. Any other code
// is a failure, so that every search ends with one report.
template <class Request>
bool refused(const Request& r, const Json::Value& root)
{
    auto callback = reinterpret_cast<VQNetSearchRefusalCallback>(r.refusal_callback);
    // Without a refusal callback the result is false, and the caller then reports an ordinary
    // failure. The object test must come before the lookup below, which JsonCpp allows only on an
    // object or null.
    if (!callback || !root.isObject())
        return false;
    const Json::Value& code = root["error_code"];
    if (!code.isString() || code.asString() != "no_permission")
        return false;
    VQNetRecordSearchRefusal refusal;
    std::memset(&refusal, 0, sizeof refusal);
    refusal.no_permission = 1;
    callback(&refusal, r.user_data);
    return true;
}

// A reply text that is a text (not a number given where a text belongs).
const Json::Value& text_member(const Json::Value& item, const char* key)
{
    // A missing key yields a null value, which is not a string either, so an absent text throws
    // just as a wrong type does.
    const Json::Value& v = item[key];
    if (!v.isString())
        throw std::runtime_error(key);
    return v;
}

void fill_times(const Json::Value& item, DateTime& start, DateTime& end)
{
    if (!parse_date_time(text_member(item, "start_date").asCString(), text_member(item, "start_time").asCString(),
                         start) ||
        !parse_date_time(text_member(item, "end_date").asCString(), text_member(item, "end_time").asCString(), end))
        throw std::runtime_error("time");
}

// Treats a missing or null member as 0, but a string throws even if it holds digits. JsonCpp
// itself throws for a negative or too large number, which ends in the same failure report.
std::uint32_t unsigned_member(const Json::Value& item, const char* key)
{
    const Json::Value& v = item[key];
    if (v.isNull())
        return 0;
    if (v.isString())
        throw std::runtime_error(key);
    return v.asUInt();
}

// Copies at most four numbers and leaves the other slots as they were, so the caller clears them
// first: [1, 2] gives 1, 2, 0, 0, and of six numbers the last two are ignored.
void fill_extended(const Json::Value& item, std::int32_t (&out)[4])
{
    if (!item.isMember("record_type_ex"))
        return;
    const Json::Value& ex = item["record_type_ex"];
    if (!ex.isArray())
        throw std::runtime_error("record_type_ex");
    for (Json::ArrayIndex i = 0; i < 4 && i < ex.size(); ++i) {
        if (ex[i].isString())
            throw std::runtime_error("record_type_ex");
        out[i] = ex[i].asInt();
    }
}

// Leaves out untouched when the key is missing, so the zero set by the caller stands. Any non-zero
// number counts as true and is stored as 1.
bool flag_member(const Json::Value& item, const char* key, std::uint8_t& out)
{
    if (!item.isMember(key))
        return false;
    if (item[key].isString())
        throw std::runtime_error(key);
    out = item[key].asBool() ? 1 : 0;
    return true;
}

void fill_new_type(const Json::Value& item, char (&out)[8])
{
    if (!item.isMember("new_record_type"))
        return;
    const std::string text = text_member(item, "new_record_type").asString();
    // Not necessarily zero-terminated: a text of eight or more bytes fills the whole field, so
    // "ABCDEFGHIJ" is stored as "ABCDEFGH". Readers must stop at eight bytes. A shorter text
    // leaves the rest of the cleared field at zero.
    std::memcpy(out, text.data(), text.size() < sizeof out ? text.size() : sizeof out);
}

// The common part of the 56-byte record and of the 76- and 84-byte ones.
template <class Item>
void fill_common(const Json::Value& item, Item& out)
{
    // Later lookups rely on this test, as do those that the callers make in the same item after
    // this function returns.
    if (!item.isObject())
        throw std::runtime_error("record");
    fill_times(item, out.start_time, out.end_time);
    out.record_type = unsigned_member(item, "record_type");
    out.file_size = unsigned_member(item, "size");
    fill_extended(item, out.record_type_ex);
    flag_member(item, "lock", out.lock);
    fill_new_type(item, out.new_record_type);
}

VQNetRecordDayItem day_item(const Json::Value& item)
{
    VQNetRecordDayItem out;
    // Clears padding and optional members too, because the helpers skip what the reply does not
    // hold.
    std::memset(&out, 0, sizeof out);
    out.size = sizeof out;
    fill_common(item, out);
    return out;
}

// The size is passed in because the record also serves as the inner part of VQNetRecordDayItemV2,
// where it carries the size of the outer structure. The dst_flag is read only with with_dst;
// otherwise it stays 0.
VQNetRecordDayItemEx day_item_ex(const Json::Value& item, bool with_dst, std::uint32_t size)
{
    VQNetRecordDayItemEx out;
    std::memset(&out, 0, sizeof out);
    out.size = size;
    fill_common(item, out);
    out.disk_event_id = unsigned_member(item, "disk_event_id");
    out.record_id = unsigned_member(item, "record_id");
    if (with_dst)
        flag_member(item, "dst_flag", out.dst_flag);
    return out;
}

// Calls back once per record and then once with null, which marks the end. Three records make four
// calls.
template <class Item>
void deliver_each(const std::vector<Item>& items, void* callback, void* user)
{
    auto cb = reinterpret_cast<VQNetDayItemCallback>(callback);
    for (const Item& item : items)
        cb(&item, user);
    cb(nullptr, user);
}

// Hands over the whole list in a single call, with no closing null call.
template <class Item>
void deliver_list(const std::vector<Item>& items, void* callback, void* user)
{
    reinterpret_cast<VQNetDayListCallback>(callback)(items.data(), static_cast<std::uint32_t>(items.size()), user);
}

// Reads every record of the list first, so that a bad member ends the search with one
// failure report rather than part of a list.
void deliver_day_list(const VQNetQueryRecordFileByDayParam& r, const Json::Value& list)
{
    const Json::ArrayIndex n = list.size();
    // The search type selects both the record layout and the way of delivery: 1 and 2 get one call
    // per record, 3, 4 and 5 one call with an array. Types 1 and 3 use the short record, 2 and 4
    // the extended one, and 5 the extended one with a JSON text attached.
    switch (r.search_type) {
    case 1:
    case 3: {
        std::vector<VQNetRecordDayItem> items;
        for (Json::ArrayIndex i = 0; i < n; ++i)
            items.push_back(day_item(list[i]));
        if (r.search_type == 1)
            deliver_each(items, r.result_callback, r.user_data);
        else
            deliver_list(items, r.result_callback, r.user_data);
        return;
    }
    case 2:
    case 4: {
        std::vector<VQNetRecordDayItemEx> items;
        for (Json::ArrayIndex i = 0; i < n; ++i)
            items.push_back(day_item_ex(list[i], r.search_type == 4, sizeof(VQNetRecordDayItemEx)));
        if (r.search_type == 2)
            deliver_each(items, r.result_callback, r.user_data);
        else
            deliver_list(items, r.result_callback, r.user_data);
        return;
    }
    case 5: {
        std::vector<VQNetRecordDayItemV2> items(n);
        // Sized once and never grown, because items keep pointers into these strings. Growing the
        // vector could move short strings and leave those pointers dangling.
        std::vector<std::string> texts(n);
        Json::StreamWriterBuilder compact;
        compact["indentation"] = "";
        compact["commentStyle"] = "None";
        for (Json::ArrayIndex i = 0; i < n; ++i) {
            std::memset(&items[i], 0, sizeof items[i]);
            items[i].item = day_item_ex(list[i], false, sizeof(VQNetRecordDayItemV2));
            const Json::Value& arr = list[i]["record_type_arr"];
            if (arr.isArray()) {
                // The array is wrapped in an object under its own name, so the receiver gets
                // {"record_type_arr":[1,2]} and not just [1,2]. Without an array the pointer stays
                // null from the memset.
                Json::Value holder(Json::objectValue);
                holder["record_type_arr"] = arr;
                texts[i] = Json::writeString(compact, holder);
                items[i].record_type_arr = texts[i].c_str();
            }
        }
        deliver_list(items, r.result_callback, r.user_data);
        return;
    }
    default:
        return;
    }
}

// The day reply's first deliverable list; false when there is none.
bool day_reply_delivered(const VQNetQueryRecordFileByDayParam& r, const Json::Value& root)
{
    // False leads the caller to the failure report, so an answer without records looks to the
    // receiver the same as a failed search. Missing or null members give false, while members of a
    // wrong type throw; both end in that one report.
    if (!root.isObject())
        return false;
    const Json::Value& data = root["data"];
    if (data.isNull())
        return false;
    if (!data.isObject())
        throw std::runtime_error("data");
    const Json::Value& record = data["record"];
    if (record.isNull())
        return false;
    if (!record.isArray())
        throw std::runtime_error("record");
    // Checked before delivery, since deliver_day_list calls the callback without a null test and
    // does nothing for other search types.
    const bool deliverable = r.result_callback && r.search_type >= 1 && r.search_type <= 5;
    for (Json::ArrayIndex i = 0; i < record.size(); ++i) {
        const Json::Value& list = record[i];
        if (!list.isArray())
            throw std::runtime_error("record list");
        // Empty lists are passed over: for [[], [a, b], [c]] the second list is delivered and the
        // third is not looked at.
        if (list.empty() || !deliverable)
            continue;
        deliver_day_list(r, list);
        return true;
    }
    return false;
}

// The days of the month reply with recordings, in order; false for a reply without both
// lists of one non-zero length.
bool month_days(const VQNetQueryRecordFileByMonthParam& r, const Json::Value& root,
                std::vector<VQNetRecordMonthDay>& days)
{
    // Position i stands for day i + 1 of the requested month. With is_has_rec [0, 1, 0, 1] and
    // record_type [0, 5, 0, 258] the result is day 2 with type 5 and day 4 with type 2, since only
    // the low byte of 258 is kept. If no day has recordings the result is still true, with an
    // empty list.
    if (!root.isObject())
        return false;
    const Json::Value& data = root["data"];
    if (!data.isObject())
        return false;
    const Json::Value& has = data["is_has_rec"];
    const Json::Value& types = data["record_type"];
    if (!has.isArray() || !types.isArray() || has.size() != types.size() || has.empty())
        return false;
    const month_date d = date_of(r);
    for (Json::ArrayIndex i = 0; i < has.size(); ++i) {
        if (has[i].isString() || types[i].isString())
            return false;
        if (has[i].asInt() == 0)
            continue;
        VQNetRecordMonthDay day;
        std::memset(&day, 0, sizeof day);
        day.size = sizeof day;
        // Year and month come from the request, as the two lists of the reply are read by position
        // alone.
        day.year = static_cast<std::uint16_t>(d.year);
        day.month = static_cast<std::uint8_t>(d.month);
        day.day = static_cast<std::uint8_t>(i + 1);
        day.record_type = static_cast<std::uint8_t>(types[i].asUInt() & 0xFF);
        days.push_back(day);
    }
    return true;
}

} // namespace

// Reads month/day/year and hour:minute:second. It fails only on a null text; fields the text does
// not give stay 0, so "12/25" yields month 12, day 25 and year 0. A number too large for its field
// wraps: month 300 is stored as 300 - 256 = 44.
bool parse_date_time(const char* date, const char* time, DateTime& out)
{
    if (!date || !time)
        return false;
    int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
    std::sscanf(date, "%d/%d/%d", &month, &day, &year);
    std::sscanf(time, "%d:%d:%d", &hour, &minute, &second);
    // The record's fields take the low bytes, as one-byte and two-byte conversions would.
    out.month = static_cast<std::uint8_t>(month);
    out.day = static_cast<std::uint8_t>(day);
    out.year = static_cast<std::uint16_t>(year);
    out.hour = static_cast<std::uint8_t>(hour);
    out.minute = static_cast<std::uint8_t>(minute);
    out.second = static_cast<std::uint8_t>(second);
    return true;
}

bool month_search_body(const VQNetQueryRecordFileByMonthParam& r, const std::array<std::string, 256>& names,
                       std::string& body)
{
    // A mask with every bit set is sent as an empty channel list, and the names are then not
    // consulted, so unnamed channels do no harm in that case.
    bool all = true;
    for (std::uint32_t word : r.channel_mask)
        all = all && word == 0xFFFFFFFFu;
    std::string list;
    if (!all) {
        for (unsigned i = 0; i < 8; ++i)
            for (unsigned j = 0; j < 32; ++j) {
                if (!(r.channel_mask[i] >> j & 1u))
                    continue;
                // Bit j of word i selects channel 32 * i + j: bit 5 of word 2 is channel 69. A
                // selected channel without a name makes the whole request fail instead of being
                // dropped from the list.
                const std::string& name = names[32 * i + j];
                if (name.empty())
                    return false;
                if (!list.empty())
                    list += ',';
                // Escaped as JSON, so that a name holding a quote keeps the body JSON.
                list += Json::valueToQuotedString(name.c_str());
            }
    }
    const char* stream = stream_text(r.stream_type);
    if (!stream)
        return false;
    const month_date d = date_of(r);
    // Assigned only after the checks have passed, so on a false return the caller's string is
    // unchanged.
    body = "{\"version\":\"1.0\",\"data\":{\"channel\":[" + list + "],\"start_date\":\"" +
           two_digits(d.month, d.day, d.year, true) + "\",\"stream_type\":\"" + stream +
           "\",\"search_type\":\"Record\"}}";
    return true;
}

bool day_search_body(const VQNetQueryRecordFileByDayParam& r, const std::string& channel_name, std::string& body)
{
    const char* stream = stream_text(r.stream_type);
    if (!stream)
        return false;
    const DateTime start = date_time_at(r.start_time);
    const DateTime end = date_time_at(r.end_time);
    Json::Value data(Json::objectValue);
    data["channel"].append(channel_name);
    data["start_date"] = two_digits(start.month, start.day, start.year, true);
    data["end_date"] = two_digits(end.month, end.day, end.year, true);
    data["start_time"] = two_digits(start.hour, start.minute, start.second, false);
    data["end_time"] = two_digits(end.hour, end.minute, end.second, false);
    data["record_type"] = r.record_type;
    data["stream_mode"] = stream;
    // Zeros at the end are dropped but zeros in between are kept, since positions matter: 3, 0, 7,
    // 0 is sent as [3, 0, 7]. If all four are zero, last stays -1 and the member is left out.
    int last = -1;
    for (int i = 0; i < 4; ++i)
        if (r.extended_types[i] != 0)
            last = i;
    for (int i = 0; i <= last; ++i)
        data["record_type_ex"].append(r.extended_types[i]);
    if (r.smart_region_flag)
        for (std::uint32_t word : r.smart_region)
            data["smart_region"].append(word);
    Json::Value parsed;
    // The caller's text is parsed and embedded as JSON, not as a quoted string. A text that does
    // not parse is left out, and the search goes ahead without it.
    if (r.record_type_array && parse_json(r.record_type_array, parsed))
        data["record_type_arr"] = parsed;
    if (r.position_detail && parse_json(r.position_detail, parsed))
        data["pos_search_detail"] = parsed;
    Json::Value root(Json::objectValue);
    root["version"] = "1.0";
    root["data"] = data;
    body = Json::writeString(Json::StreamWriterBuilder(), root);
    return true;
}

// Uses the same callback that a result would have used, with day_callback taking precedence when
// both are set. The call equals the report of a month without recordings: null, or null with a
// count of 0.
void month_search_failed(const VQNetQueryRecordFileByMonthParam& r)
{
    if (r.day_callback)
        reinterpret_cast<VQNetMonthDayCallback>(r.day_callback)(nullptr, r.user_data);
    else if (r.month_callback)
        reinterpret_cast<VQNetMonthListCallback>(r.month_callback)(nullptr, 0, r.user_data);
}

// Must match the calling form of each search type in deliver_day_list, because the callback
// pointer is untyped and a wrong cast would call it with the wrong arguments. Other search types
// get no call.
void day_search_failed(const VQNetQueryRecordFileByDayParam& r)
{
    if (!r.result_callback)
        return;
    if (r.search_type == 1 || r.search_type == 2)
        reinterpret_cast<VQNetDayItemCallback>(r.result_callback)(nullptr, r.user_data);
    else if (r.search_type >= 3 && r.search_type <= 5)
        reinterpret_cast<VQNetDayListCallback>(r.result_callback)(nullptr, 0, r.user_data);
}

void month_search_reply(const VQNetQueryRecordFileByMonthParam& r, bool answered, unsigned status,
                        const std::string& body)
{
    std::vector<VQNetRecordMonthDay> days;
    bool ok = false;
    // A wrong member may throw when days already holds part of the month. Since ok is then false,
    // that part is never delivered and only the failure is reported.
    try {
        const std::optional<Json::Value> parsed =
            answered ? parse_json_object(body, kRecordSearchJsonBounds, "month search answer") : std::nullopt;
        if (parsed) {
            const Json::Value& root = *parsed;
            // A delivered refusal is the complete report, so the function returns without the
            // failure call. A 400 with any other code falls through to it.
            if (status == kStatusRefused && refused(r, root))
                return;
            ok = status == kStatusOk && month_days(r, root, days);
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok)
        return month_search_failed(r);
    if (r.day_callback) {
        auto cb = reinterpret_cast<VQNetMonthDayCallback>(r.day_callback);
        for (const VQNetRecordMonthDay& day : days)
            cb(&day, r.user_data);
        cb(nullptr, r.user_data);
    } else if (r.month_callback) {
        // An empty month is passed as null with a count of 0, because data() of an empty vector
        // need not be null.
        reinterpret_cast<VQNetMonthListCallback>(r.month_callback)(days.empty() ? nullptr : days.data(),
                                                                   static_cast<std::uint32_t>(days.size()),
                                                                   r.user_data);
    }
}

void day_search_reply(const VQNetQueryRecordFileByDayParam& r, bool answered, unsigned status,
                      const std::string& body)
{
    try {
        const std::optional<Json::Value> parsed =
            answered ? parse_json_object(body, kRecordSearchJsonBounds, "day search answer") : std::nullopt;
        if (parsed) {
            const Json::Value& root = *parsed;
            if (status == kStatusRefused && refused(r, root))
                return;
            // True means that the callbacks have already run, so the failure call below must be
            // skipped. An unanswered search, another status and a reply without a deliverable list
            // all reach it.
            if (status == kStatusOk && day_reply_delivered(r, root))
                return;
        }
    } catch (const std::exception&) {
        // A member of another type: one failure report below.
    }
    day_search_failed(r);
}

} // namespace vqnet
