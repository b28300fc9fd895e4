// What the HTTP-API capture sends and reads: the channel's name in the request, the
// picture of the reply ("data"."img_data", Base64) and its file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq_common/json_bounds.h"

namespace vqnet {

// A picture's answer is one object with the picture as one Base64 text: as large as the
// request client lets an answer be, with few elements.
constexpr json_bounds kCaptureAnswerJsonBounds{16 * 1024 * 1024, 1024, 16};

// "CH<n>" or "IP_CH<n>" of a 0-based channel with the device's analog channel count.
std::string http_channel_name(unsigned channel, unsigned analog_channels);
// The decoded picture of a reply; nothing for an unparsable reply or a missing, mistyped
// or empty "img_data".
std::optional<std::vector<std::uint8_t>> capture_reply_picture(std::string_view reply);
// 1 when the reply's picture was written whole to `path` (opened "wb+"), else 0.
int write_capture_reply(std::string_view reply, const char* path);

} // namespace vqnet
