// Downloads from HTTP-API recorders: a stream client that asks for a recording by its
// identity or by time, and the handle that writes the frames into a record file (the
// container chosen by the file name's extension), splits long time downloads, reports
// progress and write failures as status texts, and hands its state out when paused so
// that a later start continues the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vq_stream/stream_client.h"

class CBaseRecordFile;

namespace vq {

class download_client : public stream_client {
public:
    download_client(io_context& io, base_client_wrapper* wrapper);

protected:
    void packer_msg_type(Json::Value& head) override;
    void packer_json_body(Json::Value& body) override;
};

// The state a paused download hands out (little-endian): type of the last frame taken
// that was not sound (0), time of the last one neither sound nor predicted (8), time (16)
// and number (24) of the last one not sound, expected size (32), bytes received (40), the
// open record file (48); the rest is carried unchanged.
constexpr std::size_t kDownloadStateSize = 376;

// The name of the file a time download goes on in after a split: the name cut at the
// last '.' of its base name, "_YYYY-MM-DD-hh-mm-ss." (the frame's time rounded to the
// second, UTC) and the extension; empty when the base name has no '.'.
std::string split_file_name(const std::string& name, std::uint64_t frame_time);

class vq_download_client_wrapper : public base_client_wrapper {
public:
    using caller_data_callback = int (*)(const char* frame, std::uint32_t length, void* user);

    ~vq_download_client_wrapper() override;
    int update_session_info(const char* json) override;
    // Closes and forgets the current record file; 0.
    int finish() override;
    // The record files' password.
    void set_name(const char* text) override;

    // Takes a resume state in (the record file it names becomes this handle's).
    void take_state(const std::uint8_t* state);
    // Writes the resume state out and gives the open record file to it.
    void hand_out_state(std::uint8_t* out);
    // Gives a record file taken from a resume state back to it (a start that failed).
    void give_back_state_file();
    // Parses the start text and starts the client: 0, -1 (no text, or the client cannot
    // start), -3 (not JSON), -14 (a time that does not parse, or a download by file
    // without an expected size).
    int start_outside(const char* json, bool by_file);
    // What the start applies of a parsed start text (session, password, times, record
    // types, file name and sizes), without starting the client: 0 or -14 as above.
    int read_start_text(const Json::Value& v, bool by_file);
    // The request's fields (the stream client's body).
    void fill_body(Json::Value& body, const download_client& client);

    // What the stream client calls.
    static void net_download_status_callback_fun(const char* text, void* user);
    static bool net_download_data_callback_fun(const char* frame, unsigned length, void* user);

    caller_data_callback caller_data = nullptr;
    stream_status_callback caller_status = nullptr;
    void* caller_user = nullptr;
    std::string pos_search_detail;

    // Tests: the current record file's name and whether a write failed.
    const std::string& current_file_name() const { return m_currentName; }
    bool write_failed() const { return m_writeFailed; }

private:
    int start_client(const char* what);
    void handle_frame(const std::uint8_t* frame, std::uint32_t length);
    bool open_file(const std::string& path, CBaseRecordFile*& out);
    void split(std::uint64_t frame_time);
    void report(const char* status);
    void report_progress(std::uint32_t length);

    bool m_byFile = false;
    std::string m_fileName;
    std::string m_currentName;
    std::uint32_t m_diskEventId = 0, m_recordId = 0;
    std::uint64_t m_expectedSize = 0;
    std::uint64_t m_splitSize = 0;
    std::uint64_t m_received = 0;
    std::uint64_t m_written = 0;
    std::uint32_t m_recordTypeEx[4] = {0, 0, 0, 0};
    std::string m_recordTypeArr;
    std::string m_exeName;
    std::uint32_t m_recordType = 0;
    int m_requestFrames = 0;
    std::string m_startDate, m_startTime, m_endDate, m_endTime;
    CBaseRecordFile* m_file = nullptr;
    bool m_fileFromState = false;
    int m_percent = 0;
    bool m_started = true;
    bool m_writeFailed = false;
    char m_lastType = 0;
    std::uint64_t m_lastKeyTime = 0, m_lastTime = 0;
    std::uint32_t m_lastNumber = 0;
    std::uint8_t m_stateRest[kDownloadStateSize - 56] = {};
};

} // namespace vq
