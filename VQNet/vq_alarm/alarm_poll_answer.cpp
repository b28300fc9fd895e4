/*
 * Turns a long-poll's JSON body into the text and kind for the alarm callback; one member check
 * serves both entry points.
 */
#include "vq_alarm/alarm_poll_answer.h"

#include <json/value.h>

#include "vq_common/peer_json.h"
#include "vq_stream/stream_client.h"

namespace vqnet {

namespace {

unsigned alarm_kind_of_value(const Json::Value& data)
{
    // isMember accepts only an object or null, so other values are sorted out first.
    if (!data.isObject())
        return 255;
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
    const std::optional<Json::Value> v = parse_json_object(data_text, kAlarmPollJsonBounds, "alarm data");
    return v ? alarm_kind_of_value(*v) : 255;
}

bool read_alarm_poll_answer(const std::string& body, std::string& text, unsigned& kind)
{
    const std::optional<Json::Value> v = parse_json_object(body, kAlarmPollJsonBounds, "alarm answer");
    if (!v || !v->isMember("data"))
        return false;
    const Json::Value& data = (*v)["data"];
    // Only null, an empty object and an empty array stop the delivery: a "data" of 0 goes out as
    // text with kind 255.
    if (data.isNull() || ((data.isObject() || data.isArray()) && data.empty()))
        return false;
    text = vq::styled_json(data);
    kind = alarm_kind_of_value(data);
    return true;
}

} // namespace vqnet
