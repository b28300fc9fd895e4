/*
 * Reads the JSON of an alarm poll: one function extracts the "data" member as styled text with its
 * kind, the other classifies a data text alone. Both use the same parser and the same member
 * tests.
 */
#include "vq_conn/alarm_poll_answer.h"

#include <exception>
#include <memory>

#include <json/reader.h>
#include <json/value.h>

#include "vq_stream/stream_client.h"

namespace vqnet {

namespace {

bool parse_alarm_poll_json(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // The jsoncpp reader can throw, for instance on too deep nesting; that counts as a parse
    // failure.
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

unsigned alarm_kind_of_value(const Json::Value& data)
{
    if (!data.isObject())
        return 255;
    // The first match wins: data with both "FaceInfo" and "PlateInfo" gives 1, not 7.
    if (data.isMember("FaceInfo"))
        return 1;
    if (data.isMember("SnapedObjInfo"))
        return 2;
    if (data.isMember("PlateInfo"))
        return 7;
    return 255;
}

} // namespace

unsigned alarm_data_kind(const std::string& data_text)
{
    Json::Value v;
    return parse_alarm_poll_json(data_text, v) ? alarm_kind_of_value(v) : 255;
}

bool read_alarm_poll_answer(const std::string& body, std::string& text, unsigned& kind)
{
    Json::Value v;
    if (!parse_alarm_poll_json(body, v) || !v.isObject() || !v.isMember("data"))
        return false;
    const Json::Value& data = v["data"];
    // Null, {} and [] count as no alarm and leave both outputs untouched.
    if (data.isNull() || ((data.isObject() || data.isArray()) && data.empty()))
        return false;
    text = vq::styled_json(data);
    kind = alarm_kind_of_value(data);
    return true;
}

} // namespace vqnet
