// The C++ side of the test peers' second-generation codec (peers/v1_codec.py): a table of
// cases goes to the Python codec in one run, and its answers come back by case name.
#pragma once

#include <map>
#include <string>

#include <json/json.h>

#include "support/hex.h"

namespace p2ptest {

// Runs `cases` (a JSON array of objects with "name" and "kind", see v1_codec.py) and
// returns name -> answer (hex for frames, text otherwise); empty when the codec failed.
std::map<std::string, std::string> CodecTable(const Json::Value& cases);
// A router frame built by the codec: head written as JSON (null: no head), body as is.
std::string CodecRouterFrame(const Json::Value& head, const std::string& body);
// A router frame whose head text is given as is.
std::string CodecRawRouterFrame(const std::string& head_text, const std::string& body);

// A router frame read by the codec: {"reserved", "head" (parsed, null when none or not
// JSON), "head_text", "body"}; null when the frame is not whole.
Json::Value CodecParseRouter(const std::string& frame);

} // namespace p2ptest
