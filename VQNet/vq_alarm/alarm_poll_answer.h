// The HTTP API alarm long-poll's answer, apart from its socket: what of a body the
// device sends goes to the alarm callback. Every body is outside input.
#pragma once

#include <string>

#include "vq_common/json_bounds.h"

namespace vqnet {

// An alarm answer carries one event's record, pictures inline as text: long strings are
// fine (the client's body limit holds them), a value tree of many elements is not.
constexpr json_bounds kAlarmPollJsonBounds{8 * 1024 * 1024, 64 * 1024, 64};

// The kind of an alarm by the members of its "data" text: 1 with "FaceInfo", 2 with
// "SnapedObjInfo", 7 with "PlateInfo" (in that order), 255 for anything else.
unsigned alarm_data_kind(const std::string& data_text);

// The alarm of one answer body: its "data" member as styled JSON text and its kind. False
// (nothing to deliver) unless the body is a JSON object whose "data" is neither null nor
// an empty object or array.
bool read_alarm_poll_answer(const std::string& body, std::string& text, unsigned& kind);

} // namespace vqnet
