// Every result code has its own text; everything outside -50 … 0 is "unknown_error".
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "vq_p2p_agent.h"

namespace {

// Checks vq_p2p_agent_error_code_message against a table that pairs integer codes with their
// expected texts. One case walks the table and gathers the texts of the valid range to show that
// they differ; the other passes enumerators, which ties the header's names to the table's numbers.
// The texts are literals, so a reworded message in the library fails here.
struct CodeText {
    int code;
    const char* text;
};

// The last four rows lie outside the range: 1 and -51 are its direct neighbours, and INT_MIN is
// the one int whose negation overflows.
const CodeText kTable[] = {
    {0, "vq_p2p_success"},
    {-1, "vq_p2p_fail"},
    {-2, "vq_p2p_unknown"},
    {-3, "vq_p2p_parse_json_err"},
    {-4, "vq_p2p_init_log_fail"},
    {-5, "vq_p2p_alloc_error"},
    {-6, "vq_p2p_param_err"},
    {-7, "vq_p2p_session_err"},
    {-8, "vq_p2p_session_not_found"},
    {-9, "vq_p2p_encript_error"},
    {-10, "vq_p2p_decript_error"},
    {-11, "vq_p2p_device_version_error"},
    {-12, "vq_p2p_frame_head_size_incorrect"},
    {-13, "vq_p2p_head_size_too_big"},
    {-14, "vq_p2p_proto_serialize_fail"},
    {-15, "vq_p2p_proto_parse_fail"},
    {-16, "vq_p2p_uuid_not_equal"},
    {-17, "vq_p2p_already_success"},
    {-18, "vq_p2p_protocol_empty"},
    {-19, "vq_p2p_protocol_not_find"},
    {-20, "vq_p2p_extend_size_error"},
    {-21, "vq_p2p_udp_recv_error"},
    {-22, "vq_p2p_id_offline"},
    {-23, "vq_p2p_app_stopped"},
    {-24, "vq_p2p_local_server_start_failed"},
    {-25, "vq_p2p_iot_error"},
    {-26, "vq_p2p_turn_error"},
    {-27, "vq_p2p_stun_error"},
    {-28, "vq_p2p_lan_error"},
    {-29, "vq_p2p_timeout"},
    {-30, "vq_p2p_stun_server_or_host_empty"},
    {-31, "vq_p2p_id_err"},
    {-32, "vq_p2p_sid_error"},
    {-33, "vq_p2p_wrong_id"},
    {-34, "vq_iot_domain_not_found"},
    {-35, "vq_p2p_iot_closed"},
    {-36, "vq_p2p_class_not_found"},
    {-37, "vq_p2p_uninitialized"},
    {-38, "vq_p2p_not_found"},
    {-39, "vq_p2p_body_size_bigger_than_16m"},
    {-40, "vq_p2p_unknown_type"},
    {-41, "vq_p2p_business_error"},
    {-42, "vq_p2p_recv_ok_not_from_fd0"},
    {-43, "vq_p2p_recv_candidate_not_from_fd0"},
    {-44, "vq_p2p_config_is_null"},
    {-45, "vq_p2p_end_ack"},
    {-46, "vq_p2p_change_ack"},
    {-47, "vq_p2p_json_head_param_error"},
    {-48, "vq_p2p_iot_router_empty"},
    {-49, "vq_p2p_ctx_err"},
    {-50, "vq_p2p_protocol_err"},
    {1, "unknown_error"},
    {-51, "unknown_error"},
    {INT_MIN, "unknown_error"},
    {INT_MAX, "unknown_error"},
};

} // namespace

TEST(P2PErrorCode, TextOfEveryCode)
{
    std::set<std::string> seen;
    for (const CodeText& row : kTable) {
        const char* text = vq_p2p_agent_error_code_message(row.code);
        // Fatal, because building a std::string from a null pointer further down would be
        // undefined.
        ASSERT_NE(text, nullptr) << row.code;
        EXPECT_STREQ(text, row.text) << row.code;
        // The rows outside the range share one text and would fail the uniqueness check.
        if (row.code <= 0 && row.code >= -50) {
            EXPECT_TRUE(seen.insert(text).second) << "text used twice: " << text;
        }
    }
    // The codes 0 to -50 make 51, so a row dropped from the table is noticed too.
    EXPECT_EQ(seen.size(), 51u);
}

TEST(P2PErrorCode, EnumeratorsMatchTheirTexts)
{
    // The table gives each of these texts to one number, so vq_p2p_ctx_err, for example, has to be
    // -49 to pass.
    EXPECT_STREQ(vq_p2p_agent_error_code_message(vq_p2p_alloc_error), "vq_p2p_alloc_error");
    EXPECT_STREQ(vq_p2p_agent_error_code_message(vq_iot_domain_not_found), "vq_iot_domain_not_found");
    EXPECT_STREQ(vq_p2p_agent_error_code_message(vq_p2p_ctx_err), "vq_p2p_ctx_err");
}
