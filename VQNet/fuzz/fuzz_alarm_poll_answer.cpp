// Any body of the HTTP API alarm long-poll's answer, as the poller reads it: nothing
// crashes; an alarm is handed on only from a body within the answer's bounds (counted on
// the value the body builds, not by the library's own count); it is the "data" member as
// JSON text that reads back to a value, never null or empty, within those bounds too, and
// its kind is one of 1, 2, 7 and 255, the same when read from that text again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "fuzz_json_built.h"
#include "vq_alarm/alarm_poll_answer.h"

namespace {

bool alarm_fuzz_parse(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (...) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::string text;
    unsigned kind = 0;
    if (!vqnet::read_alarm_poll_answer(body, text, kind))
        return 0;
    if (kind != 1 && kind != 2 && kind != 7 && kind != 255)
        __builtin_trap();
    Json::Value again;
    if (!alarm_fuzz_parse(text, again) || again.isNull() || ((again.isObject() || again.isArray()) && again.empty()))
        __builtin_trap();
    if (vqnet::alarm_data_kind(text) != kind)
        __builtin_trap();
    if (fuzzjson::over_bounds(body, vqnet::kAlarmPollJsonBounds) ||
        fuzzjson::over(fuzzjson::count_built(again), vqnet::kAlarmPollJsonBounds))
        __builtin_trap();
    return 0;
}
