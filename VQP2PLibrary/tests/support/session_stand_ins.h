// Stand-ins around the session front end: relay and punch managers that record what the
// session asks of them (and take a connection's cached bytes and later bytes, as the real
// paths do), and a rendezvous manager that records subscriptions and complex-punch
// requests and answers region lookups from a table. All calls come on the io thread; the
// recorders lock so tests read them from theirs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "v1/net/client_base.h"
#include "v1/session/path_ports.h"
#include "v1/session/session_p2p.h"

namespace p2ptest {

// What a stand-in manager was asked, in order ("start", "stop", "business <conn>",
// "end <ptcp> <uuid>", "channel_stop <conn>", "cache_stop <conn>", "add <conn>", "del <conn>").
class StandInPathBase : public vq_p2p_v1::client_base {
public:
    explicit StandInPathBase(std::uint32_t id, const char* type);
    std::vector<std::string> calls() const;
    bool called(const std::string& call) const;
    // The bytes handed over for connection `conn` (cached first), with relay frames unwrapped.
    std::string bytes(std::uint64_t conn) const;
    std::vector<vq_p2p_v1::task_info> tasks() const;

protected:
    void note(const std::string& call);
    void take(std::uint64_t conn, const vq_p2p_v1::buffer_queue& frames, bool framed);
    void business(const vq_p2p_v1::task_info& task, bool framed);

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::uint64_t, std::string> bytes_;
    std::vector<vq_p2p_v1::task_info> tasks_;
};

class StandInTurn : public StandInPathBase, public vq_p2p_v1::turn_path {
public:
    explicit StandInTurn(std::uint32_t id) : StandInPathBase(id, "stand_in_turn") {}
    std::string uuid = "relay-uuid";

    const vq_p2p_v1::client_base* reporter() const override { return this; }
    void start_path(const char*) override { note("start"); }
    void stop_path(const char*) override { note("stop"); }
    void start_business(const char* msg, const vq_p2p_v1::task_info& task) override;
    void send_frame(vq_p2p_v1::buffer_queue&& frames) override;
    void send_end(std::uint32_t ptcp_id, const std::string& uuid) override;
    std::string get_uuid() const override { return uuid; }
    void path_ports(std::uint16_t& local, std::uint16_t& remote) const override { local = remote = 0; }

private:
    std::uint64_t conn_ = 0;
};

class StandInStun : public StandInPathBase, public vq_p2p_v1::stun_path {
public:
    explicit StandInStun(std::uint32_t id, bool easy) : StandInPathBase(id, "stand_in_stun"), easy(easy) {}
    const bool easy;
    std::size_t max_streams = 4;
    // While set, a connection's channel is not open yet: its cached bytes stay with it
    // until open_channels() (io thread).
    bool hold_channels = false;
    void open_channels();

    const vq_p2p_v1::client_base* reporter() const override { return this; }
    void start_path(const char*) override { note("start"); }
    void stop_path(const char*) override { note("stop"); }
    void start_business(const char* msg, const vq_p2p_v1::task_info& task, const char* uuid) override;
    void stop_channel(const char* msg, std::uint64_t conn_id) override;
    void send_frame(vq_p2p_v1::buffer_queue&& frames, std::uint64_t conn_id) override;
    void stop_cache_msg(std::uint64_t conn_id) override;
    bool can_add_stream() const override;
    void add_stream_count(std::uint32_t id, const char* msg) override;
    void del_stream_count(std::uint32_t id, const char* msg) override;
    void path_ports(std::uint16_t& local, std::uint16_t& peer) const override { local = peer = 0; }

private:
    std::size_t streams_ = 0;
    std::vector<vq_p2p_v1::task_info> held_;
};

class RecordingRendezvous : public vq_p2p_v1::session_rendezvous {
public:
    int subscribe_answer = 0;
    std::map<std::string, std::pair<std::string, std::string>> regions;

    int subscribe_did(const std::string& did, std::uint32_t id, std::weak_ptr<vq_p2p_v1::online_listener> s) override;
    int unsubscribe_did(const std::string& did, std::uint32_t id) override;
    void add_complex_stun(std::uint32_t id, std::shared_ptr<vq_p2p_v1::complex_punch_listener> s) override;
    void get_regions_list_and_current_region(const std::string& did, std::string& list, std::string& current) override;

    int subscribes() const;
    int unsubscribes() const;
    int complex_requests() const;

private:
    mutable std::mutex mutex_;
    int subscribes_ = 0, unsubscribes_ = 0, complex_ = 0;
};

// The session's managers become stand-ins kept in these tables (by entry id).
struct StandInPaths {
    std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<StandInTurn>> turns;
    std::map<std::uint32_t, std::shared_ptr<StandInStun>> stuns;
    void install(vq_p2p_v1::session_p2p& session);
    std::shared_ptr<StandInTurn> turn(std::size_t index);
    std::shared_ptr<StandInStun> stun(std::size_t index);
    std::size_t turn_count();
    std::size_t stun_count();
};

} // namespace p2ptest
