// The first generation's TCP link to one relay (TURN) server: registers for one device
// (Pair with the device id and the relay ticket), waits to be paired, asks the device for
// its protocols (Syn), picks the mapping's protocol from the SynAck and answers Ack; from
// then on every byte from the relay is application data for the local session, and the
// local session's bytes reach the relay through the manager.
//
// Two kinds: the local kind carries one accepted local connection; the top-level kind
// only reports once to the top-level session that the relay path is ready (map_notify)
// and ends at the first data byte.
//
// Beyond the bare handshake:
// - bytes that arrive in the same read after the SynAck are application data and are
//   forwarded (a device that speaks first would otherwise lose its banner);
// - a frame whose tag is not 6, or whose length is 0, ends the link with -12; a message
//   over 65,535 bytes is refused by the writer (-14);
// - the link uses TCP keep-alive, so a relay that vanishes ends it;
// - the relay ticket is never written to the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "v0/net/tcp_client.h"
#include "v0/session/map_info.h"

namespace vq_p2p {

class client_manager_turn;
class local_tcp_session_turn;
class p2p_session_base;

class session_turn : public tcp_client {
public:
    // Local kind.
    session_turn(const std::string& id, io_service& io, const std::shared_ptr<client_manager_turn>& manager,
                 std::weak_ptr<local_tcp_session_turn> local, std::string uuid, std::string protocol);
    // Top-level kind.
    session_turn(const std::string& id, io_service& io, const std::shared_ptr<client_manager_turn>& manager,
                 std::weak_ptr<p2p_session_base> p2p, std::string uuid, std::string protocol);
    ~session_turn() override;

    // The manager hands the local session's bytes over on the io thread.
    using tcp_client::send_in_loop_queue;

    // Appends one frame; 0 or an error code (logged).
    int packer_msg(unsigned int tag, const google::protobuf::MessageLite& message, buffer& out, bool flag);
    // The top-level report: the bits of the device's protocols, of the chosen one and of
    // the requested one.
    map_info convert_map_info() const;

    // Io thread (tests read them there).
    const std::string& find_protocol() const { return find_protocol_; }
    const std::vector<std::string>& support_protocols() const { return support_protocols_; }
    bool paired() const { return paired_; }

    // Keep-alive of the relay socket: idle time, probe interval, probe count.
    std::chrono::seconds keep_alive_idle{60};
    std::chrono::seconds keep_alive_interval{10};
    int keep_alive_count = 3;

protected:
    int packer(buffer& buf) override;
    int unpacker(buffer& buf) override;
    int packer_heart_beat(buffer& buf) override;
    int handle_connect_status(connect_status status) override;
    void sub_clear_all() override;

private:
    session_turn(const std::string& id, io_service& io, const std::shared_ptr<client_manager_turn>& manager,
                 std::string uuid, std::string protocol);
    int forward_data(buffer& in);
    // One whole frame (head included).
    int dispatch_msg(const unsigned char* frame, std::size_t size);
    int on_syn_ack(std::vector<std::string>&& offered);
    void set_keep_alive();

    std::weak_ptr<client_manager_turn> manager_;
    // The manager's number, named in reports to the top-level session.
    std::optional<std::uint32_t> reporter_;
    std::weak_ptr<local_tcp_session_turn> local_session_;
    std::weak_ptr<p2p_session_base> p2p_session_;
    bool notify_p2p_session_ = false;
    std::string app_protocol_;
    std::string find_protocol_;
    std::vector<std::string> support_protocols_;
    std::string uuid_;
    bool paired_ = false;
    bool recv_data_logged_ = false;
    bool success_notified_ = false;
    bool failure_notified_ = false;
};

} // namespace vq_p2p
