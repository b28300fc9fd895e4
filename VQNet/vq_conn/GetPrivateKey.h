// The stream-key fetcher of a device job: fetches the key id and key that open a stream of
// an HTTP-API device, over a request client of its own, and carries the job's
// registration for the path-mode notices of its connection, which it turns into status
// texts for the job.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "vq_conn/conn_media_owner.h"
#include "vq_http/stream_key_reply.h"

namespace vqnet {

class DevConnection;

// What a job that listens for path-mode notices offers (preview, record play, record
// download): the last mode it was told, and where its status texts go.
class p2p_mode_job {
public:
    virtual ~p2p_mode_job() = default;
    // A status text for the job's owner ({"status":"p2p mode"} ...), on the io thread.
    virtual void notify_status_text(const char* text) = 0;
    // The name of the job's connection and its channel, for the record play's log line.
    virtual std::string connection_name() const { return std::string(); }
    virtual unsigned job_channel() const { return 0; }
    int last_p2p_mode = INT_MAX;
};

class GetPrivateKey : public std::enable_shared_from_this<GetPrivateKey> {
public:
    // For one device connection (null: a fetcher that fetches and registers nothing).
    explicit GetPrivateKey(DevConnection* connection = nullptr);
    virtual ~GetPrivateKey();
    GetPrivateKey(const GetPrivateKey&) = delete;
    GetPrivateKey& operator=(const GetPrivateKey&) = delete;

    // Fetches one key (blocking; never on the io thread): true with the first key id and
    // key of the answer, the connection's generation flag and login type. False when
    // stopped (also during the wait), on any request failure, a status other than 200, or
    // an answer without a non-empty first "id" and "key"; also when the library is released.
    bool get_private_key(std::string& key_id, std::string& key, bool& generation, int& login_type);
    // Final: wakes a waiting fetch, which then fails; later fetches fail at once.
    void stop();

    // From the connection, on the io thread: the path mode of the job's local port changed.
    virtual void notify_p2p_mode(void* job, class_info kind, int mode, const std::string& region_list,
                                 const std::string& current_region);
    // `job` is a p2p_mode_job for the kinds 2, 3 and 4.
    void register_p2p_mode_listen(void* job, std::uint16_t port, class_info kind);
    void unregister_p2p_mode_listen(void* job);

    // 0 "p2p mode", 1 "relay mode", 2 "lan mode", else "unknown mode".
    static const char* mode_text(int mode);
    // The process-wide numbering of fetchers (the thumbnail job numbers its pictures from
    // it too); starts at 1.
    static std::atomic<std::uint32_t>& counter();

    const std::uint32_t number;
    std::uint32_t channel = 0;
    // Tests: the request's time-outs (0: the client's 5 and 15 s).
    int connect_timeout = 0;
    int request_timeout = 0;

private:
    DevConnection* const m_connection;
    stream_key_reply m_reply; // its mutex is the fetcher's
    bool m_running = true;
    bool m_done = false;
};

} // namespace vqnet
