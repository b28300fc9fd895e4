// Texts of the library's result codes.
#include "vq_p2p_agent.h"

namespace {

// Both limits come from the public codes, so a new lowest code shifts every index and needs its
// text at the front of the table.
constexpr int kLowestCode = vq_p2p_protocol_err;
constexpr int kHighestCode = vq_p2p_success;

// Ordered from the lowest code (-50) to success (0): the index is code - kLowestCode.
constexpr const char* kTexts[] = {
    "vq_p2p_protocol_err",
    "vq_p2p_ctx_err",
    "vq_p2p_iot_router_empty",
    "vq_p2p_json_head_param_error",
    "vq_p2p_change_ack",
    "vq_p2p_end_ack",
    "vq_p2p_config_is_null",
    "vq_p2p_recv_candidate_not_from_fd0",
    "vq_p2p_recv_ok_not_from_fd0",
    "vq_p2p_business_error",
    "vq_p2p_unknown_type",
    "vq_p2p_body_size_bigger_than_16m",
    "vq_p2p_not_found",
    "vq_p2p_uninitialized",
    "vq_p2p_class_not_found",
    "vq_p2p_iot_closed",
    "vq_iot_domain_not_found",
    "vq_p2p_wrong_id",
    "vq_p2p_sid_error",
    "vq_p2p_id_err",
    "vq_p2p_stun_server_or_host_empty",
    "vq_p2p_timeout",
    "vq_p2p_lan_error",
    "vq_p2p_stun_error",
    "vq_p2p_turn_error",
    "vq_p2p_iot_error",
    "vq_p2p_local_server_start_failed",
    "vq_p2p_app_stopped",
    "vq_p2p_id_offline",
    "vq_p2p_udp_recv_error",
    "vq_p2p_extend_size_error",
    "vq_p2p_protocol_not_find",
    "vq_p2p_protocol_empty",
    "vq_p2p_already_success",
    "vq_p2p_uuid_not_equal",
    "vq_p2p_proto_parse_fail",
    "vq_p2p_proto_serialize_fail",
    "vq_p2p_head_size_too_big",
    "vq_p2p_frame_head_size_incorrect",
    "vq_p2p_device_version_error",
    "vq_p2p_decript_error",
    "vq_p2p_encript_error",
    "vq_p2p_session_not_found",
    "vq_p2p_session_err",
    "vq_p2p_param_err",
    "vq_p2p_alloc_error",
    "vq_p2p_init_log_fail",
    "vq_p2p_parse_json_err",
    "vq_p2p_unknown",
    "vq_p2p_fail",
    "vq_p2p_success",
};
// The range -50 to 0 needs 51 texts, and a missing or surplus one stops the build. Only the count
// is checked: two swapped texts would still compile, so the order has to be kept by hand.
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == kHighestCode - kLowestCode + 1, "one text per code");

} // namespace

// Accepts any int. The result points to a string literal in every case, so it stays valid for the
// whole run and the caller must not free it.
extern "C" VQ_P2P_API const char* vq_p2p_agent_error_code_message(int code)
{
    // Compared before any arithmetic: code - kLowestCode would overflow for INT_MIN.
    if (code < kLowestCode || code > kHighestCode)
        return "unknown_error";
    // Code -50 gives index 0, -1 gives 49 (vq_p2p_fail) and 0 gives 50 (vq_p2p_success).
    return kTexts[code - kLowestCode];
}
