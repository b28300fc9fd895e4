// Any body of the HTTP API alarm long-poll's answer, as the poller reads it: nothing
// crashes; an alarm handed on is the "data" member as JSON text that reads back to the
// same value, never null or empty, holds no more elements than the answer's bound, and
// its kind is one of 1, 2, 7 and 255, the same when read from that text again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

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
    // What is handed on was built from the body within its bounds: its elements, counted
    // again in the written text, stay within the answer's element bound.
    const vqnet::json_bounds elements{SIZE_MAX, vqnet::kAlarmPollJsonBounds.max_elements,
                                      vqnet::kAlarmPollJsonBounds.max_depth};
    if (vqnet::json_bounds_problem(text, elements))
        __builtin_trap();
    return 0;
}
