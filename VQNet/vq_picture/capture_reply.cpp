/*
 * Names a channel for a device's HTTP API and takes the picture out of the JSON reply. A reply
 * passes through bounded parsing, a type check at each level and Base64 decoding. The output file
 * is opened only after these steps have yielded a picture, so a reply without one leaves an
 * existing file as it was.
 */
#include "vq_picture/capture_reply.h"

#include <cstdio>

#include "util/Base64.h"
#include "vq_common/peer_json.h"

namespace vqnet {

std::string http_channel_name(unsigned channel, unsigned analog_channels)
{
    // With 4 analog channels, channel 3 becomes CH4 and channel 4 becomes IP_CH1; with none, every
    // channel is a CH. Widening to 64 bits keeps the + 1 from wrapping at the largest unsigned
    // channel.
    if (analog_channels < 1 || channel < analog_channels)
        return "CH" + std::to_string(std::uint64_t{channel} + 1);
    return "IP_CH" + std::to_string(std::uint64_t{channel} - analog_channels + 1);
}

std::optional<std::vector<std::uint8_t>> capture_reply_picture(std::string_view reply)
{
    const std::optional<Json::Value> json = parse_json_object(reply, kCaptureAnswerJsonBounds, "picture answer");
    if (!json)
        return std::nullopt;
    const Json::Value* data = json_member(*json, "data");
    if (!data || !data->isObject())
        return std::nullopt;
    const std::optional<std::string> img = json_string(*data, "img_data");
    if (!img || img->empty())
        return std::nullopt;
    const std::string bytes = vq::Base64Decode(*img);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

int write_capture_reply(std::string_view reply, const char* path)
{
    const std::optional<std::vector<std::uint8_t>> picture = capture_reply_picture(reply);
    if (!picture || !path)
        return 0;
    FILE* f = std::fopen(path, "wb+");
    if (!f)
        return 0;
    const bool written = picture->empty() || std::fwrite(picture->data(), 1, picture->size(), f) == picture->size();
    // The close runs even after a short write, and its own failure counts, because buffered bytes
    // may be written out only here.
    const bool closed = std::fclose(f) == 0;
    return written && closed ? 1 : 0;
}

} // namespace vqnet
