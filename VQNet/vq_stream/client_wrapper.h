// The state of one started stream, shared by its owner's handle and the stream client
// that currently carries it: the session (key, address, channel, version), what the
// device returned (session_id, check_id), the owner's callbacks, and the resume state
// that lets a reopened playback or download skip what was already delivered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

namespace vq {

class stream_client;

using stream_data_callback = bool (*)(const char* data, unsigned length, void* user);
using stream_status_callback = void (*)(const char* json, void* user);

// Which stream a client carries: decides its first-message prefix and its resume filter.
enum class stream_kind { live, remote_playback, download, talk, other };

struct stream_session {
    stream_session() = default;
    stream_session(const stream_session&) = delete;
    stream_session& operator=(const stream_session&) = delete;
    ~stream_session();
    // Replaces the key bytes, zeroing the old ones.
    void set_key(std::vector<std::uint8_t>&& bytes);

    std::string key_id;
    std::vector<std::uint8_t> key;
    std::string address;
    std::string log_name;
    int port = 0;
    std::uint32_t channel = 0xFFFFFFFFu;
    std::uint32_t session_index = 0;
    bool own_p2p = false;
    bool analog_channel = false;
    bool speaker_channel = false;
    std::uint32_t version = 0; // 1: nothing is encrypted
};

// Where a resumed playback or download stands.
struct resume_state {
    bool in_sync = true;
    char last_type = '0';
    std::uint64_t last_key_time = 0;   // microseconds: last delivered frame neither 'A' nor 'P'
    std::uint64_t last_frame_time = 0; // microseconds
    std::uint32_t last_frame_no = 0;
};

class base_client_wrapper {
public:
    base_client_wrapper() = default;
    base_client_wrapper(const base_client_wrapper&) = delete;
    base_client_wrapper& operator=(const base_client_wrapper&) = delete;
    virtual ~base_client_wrapper();

    // Moves the stream to the session of `json`: -3 when the text does not parse (the
    // running client untouched), -1 when no client could be made or stopped, else 0.
    virtual int update_session_info(const char* json) = 0;
    virtual int finish() { return -1; }
    virtual void set_name(const char* text) { name = text ? text : ""; }

    // Stops and releases the current client, returning after its teardown: 0, or -1
    // without a client and on the io thread (where the wait would never end).
    int stop_client(const char* message);
    // Stops and releases the client whatever the thread (a stop on the io thread cuts the
    // client off from this wrapper first); for destruction.
    void release_client(const char* message);

    stream_session session;
    std::string session_id;
    std::string check_id;
    stream_data_callback data_callback = nullptr;
    stream_status_callback status_callback = nullptr;
    void* user_data = nullptr;
    std::uint64_t index_time = 0;
    std::string stream_mode;
    resume_state resume;
    std::uint8_t notice_a = 0; // first-frame notice flags of a remote playback
    std::uint8_t notice_b = 0;
    int play_direction = 0;
    std::string name;
    Json::Value options;
    std::shared_ptr<stream_client> client;
};

} // namespace vq
