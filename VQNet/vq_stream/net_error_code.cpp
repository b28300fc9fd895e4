/*
 * Maps protocol result codes to string literals for log lines, so callers may keep the pointer and
 * must not free it.
 */
#include "vq_stream/net_error_code.h"

namespace vq {

const char* net_error_text(int code)
{
    switch (code) {
    case net_success: return "success";
    case net_fail: return "fail";
    case net_encript_error: return "encript_error";
    case net_decript_error: return "decript_error";
    case net_parse_json_head_error: return "parse_json_head_error";
    case net_parse_json_body_error: return "parse_json_body_error";
    case net_buffer_resize_error: return "buffer_resize_error";
    case net_buffer_append_error: return "buffer_append_error";
    case net_alloc_error: return "alloc_error";
    case net_head_size_too_big: return "head_size_too_big";
    case net_frame_tag_error_or_size_too_big: return "frame_tag_error_or_size_too_big";
    case net_frame_body_size_error: return "frame_body_size_error";
    case net_frame_head_size_incorrect: return "frame_head_size_incorrect";
    case net_device_version_error: return "device version error";
    case net_need_openssl: return "need openssl";
    // Also reached by net_parse_json_error (-5), which has an enumerator but no case above; a new
    // code reads "unknown" until it gets its own case.
    default: return "unknown";
    }
}

} // namespace vq
