// Results of the stream protocol's steps and the texts the log lines show for them.
#pragma once

namespace vq {

enum net_error_code : int {
    net_success = 0,
    net_fail = -1,
    net_encript_error = -3,
    net_decript_error = -4,
    net_parse_json_error = -5,
    net_parse_json_head_error = -6,
    net_parse_json_body_error = -7,
    net_buffer_resize_error = -8,
    net_buffer_append_error = -9,
    net_alloc_error = -10,
    net_head_size_too_big = -11,
    net_frame_tag_error_or_size_too_big = -12,
    net_frame_body_size_error = -13,
    net_frame_head_size_incorrect = -14,
    net_device_version_error = -15,
    net_need_openssl = -16,
};

// The text of a result: "success", "fail", ...; "unknown" for -2, -5 and below -16.
const char* net_error_text(int code);

} // namespace vq
