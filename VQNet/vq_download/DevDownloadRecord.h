// The record download job on the binary protocol: one worker that asks the device for a
// list of recordings (main code 131) and writes the frames it sends, V0 packs or V1 frame
// messages, into record files, splitting them at a size limit, with progress, retries,
// refusals, and a pause that hands the position and the open file to a resume state.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "VQNetDownload.h"
#include "sync/CSysEvent.h"
#include "vq_conn/GetPrivateKey.h"
#include "vq_job/VQSyncSocketWrapper.h"

class CBaseRecordFile;

namespace vqnet {

class DevConnection;

// Where a paused download stands; owned by the download handle between jobs.
struct download_position {
    char last_type = 0;          // type of the last frame taken that was not 'A'
    std::uint64_t key_time = 0;  // time of the last frame taken that was neither 'A' nor 'P'
    std::uint64_t last_time = 0; // time of the last frame taken that was not 'A'
    std::uint32_t number = 0;    // that frame's number
    CBaseRecordFile* file = nullptr; // the open output file, handed over with the state
    bool first_file = true;      // the file is the entry's first (not a split one)
    int index = 0;               // the current entry
    std::uint64_t received = 0;  // bytes received for the percentage
    std::uint64_t written = 0;   // bytes written to the current output file
    std::uint64_t first_time = 0;
    int last_percent = -1;
    std::int64_t last_report_ms = 0;
    int files_left = 0;          // device files left in a time download
    // HTTP API: the stream client's resume state (its open record file at offset 48).
    std::vector<std::uint8_t> stream_state;
    // Closes and frees a file still held.
    void release();
};

// One entry of the request: its bytes (56, 76 or 84 of them) and the file it goes to.
struct download_entry {
    std::array<std::uint8_t, 84> bytes{};
    std::string path;
};

// What the caller's request gives a job.
struct download_request {
    bool by_time = false;
    int channel = 0;
    std::uint8_t stream_type = 0;
    std::uint32_t header_value = 0;
    int kind = 2;                        // 1, 2 or 3
    std::vector<download_entry> entries;
    VQNetDownloadMessageCallback message = nullptr;
    VQNetDownloadStatusCallback status = nullptr;
    VQNetDownloadDataCallback data = nullptr;
    void* user = nullptr;
    std::uint64_t max_file_bytes = ~std::uint64_t{0};
    std::vector<std::uint8_t> backup;    // 512 bytes or empty
    std::string password;
    std::string exe_name;
    // Time downloads.
    std::int64_t range_seconds = 0;
    int file_count = 0;
    std::uint64_t expected_size = 0;
    std::uint64_t end_limit_us = 0;      // (end seconds + 5) × 1000000
    std::int32_t max_file_mib = 0;
    std::uint32_t extended_types[4] = {};
    std::string record_type_arr;
    std::string extra_json;
};

// Seconds since 1970 of a date and time taken as UTC (64-bit: no end in 2038).
std::int64_t convert_utc_to_seconds(const DateTime& t);
// The name of a split output file: the path without its extension, then
// "_YYYY-MM-DD_hh-mm-ss" of the frame's time (rounded to the second) and the extension;
// empty when the path's base name has no '.' (a dot in a folder name is no extension).
std::string download_split_name(const std::string& path, std::uint64_t frame_time_us);
// The request body of the entries from `first` on.
std::vector<std::uint8_t> download_request_body(const download_request& r, std::size_t first,
                                                std::uint32_t login_value);

class DevDownloadRecordImpl : public p2p_mode_job {
public:
    // Message codes.
    enum : int {
        kComplete = 290,
        kEntryComplete = 291,
        kFileError = 294,
        kProgress = 295,
        kDevicePlayback = 306,
        kDiskFormat = 307,
        kNoBandwidth = 308,
        kNoAuth = 310,
        kDiskChanging = 311,
    };

    DevDownloadRecordImpl(DevConnection* conn, download_request request, download_position* state, bool resume);
    ~DevDownloadRecordImpl() override;
    DevDownloadRecordImpl(const DevDownloadRecordImpl&) = delete;
    DevDownloadRecordImpl& operator=(const DevDownloadRecordImpl&) = delete;

    // Queues the worker; false when it could not be queued.
    bool Start();
    // Ends the worker and waits for its end; with `pause` the position and the open file
    // go to the resume state.
    void Stop(bool pause);

    // Time-outs of a pass (tests shorten them).
    unsigned receive_seconds = 5;
    unsigned send_seconds = 3;
    unsigned retry_pause_ms = 1000;

private:
    enum class pass_end { done, retry, closed };

    static long DownloadRecordRecvFiles(void* job);
    void RecvFiles();
    bool WaitLogin();
    pass_end Pass();
    // The HTTP API's pass: the stream client does the receiving and writing.
    pass_end HttpPass();
    std::string HttpRequestText(const std::string& key_id, const std::string& key, bool generation, int login_type,
                                std::uint32_t index, bool first);
    void EndHttpClient();
    // The HTTP API's end: after the stream's end of file the client is stopped (its file
    // closed) and then the caller hears of the finished download.
    void ReportHttpEnd();
    // Path-mode notices of the stream's local port ({"status":"p2p mode"} ...).
    void notify_status_text(const char* text) override;
    static void http_status_callback_fun(const char* json, void* job);
    static int http_data_callback_fun(const char* frame, unsigned length, void* job);
    // A time download without an expected size: the stream client gives no percentage
    // then, so the job counts it from the frames it passes on (stream client's thread),
    // as the binary road does: 1 at the file's opening, then the time past the first
    // frame over the range.
    void HttpTimeProgress(const std::uint8_t* frame, bool written);
    pass_end Receive();
    // One complete frame; false ends the job (file error).
    bool TakeFrame(const std::uint8_t* frame, std::size_t length, std::size_t assembled);
    // An end mark (or a time download's frame past the end limit); true when the job is done.
    bool EndMark();
    bool OpenOutput(std::uint64_t frame_time);
    void CloseOutput();
    void Report(int code, int value);
    // Percentages only rise within an entry: each is sent when above the last one sent.
    void Progress(std::uint64_t frame_time);
    // The 1 sent when an entry's first output file opens.
    void ReportOpened();
    void ReportRefusal(unsigned result);

    DevConnection* m_conn;
    download_request m_req;
    download_position* m_state; // the handle's, for the pause
    download_position m_pos;
    bool m_resume;
    bool m_started = true; // writing has started (false on a resume until the next frame)
    VQSyncSocketWrapper m_socket;
    std::mutex m_socketMutex;
    bool m_socketOpen = false;
    int m_retries = 6;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_pause{false};
    bool m_queued = false;
    CSysEvent m_wake{1, 0};
    CSysEvent m_ended{1, 0};
    std::string m_name;
    // HTTP API.
    std::shared_ptr<GetPrivateKey> m_keyFetcher;
    std::mutex m_sessionMutex;
    bool m_alive = false;
    std::uint32_t m_sessionIndex = 0;
    void* m_client = nullptr;
    std::atomic<bool> m_writeFailed{false};
    std::atomic<bool> m_streamEnded{false}; // the stream client passed the end of the file
};

} // namespace vqnet
