// Remote playback over the stream protocol: a stream client whose request names the
// channel, stream, interval, record types and play speed (negative plays backwards), and
// the handle that keeps those parameters across reconnections and new stream keys, so
// that a new session continues from the last delivered key frame.
#pragma once

#include <cstdint>
#include <string>

#include "vq_stream/stream_client.h"

namespace vq {

// The text of a play speed for log lines ("reverse I skip 6" ... "I skip 8", "unknown",
// "err msg").
const char* http_get_playback_control_msg(int speed);

// "%04d-%02d-%02d %02d:%02d:%02d" into the request's date "MM/DD/YYYY" and time
// "hh:mm:ss" texts (both empty when all six numbers are 0); false when a separator is
// missing.
bool playback_time_texts(const std::string& text, std::string& date, std::string& time);

class remote_playback_client : public stream_client {
public:
    remote_playback_client(io_context& io, base_client_wrapper* wrapper);

protected:
    void packer_msg_type(Json::Value& head) override;
    void packer_json_body(Json::Value& body) override;
};

class vq_remote_playback_client_wrapper : public base_client_wrapper {
public:
    ~vq_remote_playback_client_wrapper() override;
    int update_session_info(const char* json) override;
    // Start from a start JSON text: 0, -1, -3 (not JSON), -14 (a time text that does not
    // parse). `resuming` keeps the stream session identifiers.
    int start_outside(const char* json, stream_status_callback status, stream_data_callback data, void* user,
                      std::uint8_t marker_a, std::uint8_t marker_b, bool resuming);

    std::string start_date, start_time, end_date, end_time;
    std::string first_begin_date, first_begin_time, first_end_date, first_end_time;
    std::uint32_t record_type = 0;
    int need_frame_num = 0;
    int play_speed = 0;
    std::uint32_t record_type_ex[4] = {};
    int dst_flag = 0;
    std::string record_type_arr; // compact JSON or empty
    Json::Value pos_search_detail;

private:
    int start_client(const char* what);
};

} // namespace vq
