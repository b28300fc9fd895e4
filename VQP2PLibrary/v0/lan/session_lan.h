// One direct TCP connection to a device on the LAN, racing its siblings to one resolved
// endpoint each: the first to become ready is its manager's winner and carries the bytes
// of one local connection unchanged both ways; the others are stopped by their base.
// No framing and no heartbeat; more than the base's read time-out (15 s) without data
// from the device ends the connection, and with it the local connection.
//
// Beyond the plain rules: the ready report is not made by a session that has already
// stopped, and a session its manager refused (a loser of the race) forgets the local
// session, so that its own close never stops the winner's local connection.
#pragma once

#include <memory>
#include <string>

#include "v0/net/tcp_client.h"

namespace vq_p2p {

class client_manager_lan;
class local_session_link;

class session_lan : public tcp_client {
public:
    session_lan(const std::string& id, io_service& service, const std::shared_ptr<client_manager_lan>& manager,
                const std::weak_ptr<local_session_link>& local);
    ~session_lan() override;

    // The manager appends the local application's bytes on the io thread.
    using tcp_client::send_in_loop_queue;

    // The length of one "second" of the base's time-outs (tests shorten it).
    void set_tick(std::chrono::milliseconds tick) { tick_ = tick; }

protected:
    int packer(buffer& buf) override;
    int unpacker(buffer& buf) override;
    int packer_heart_beat(buffer& buf) override;
    int handle_connect_status(connect_status status) override;
    void sub_clear_all() override;

private:
    std::weak_ptr<client_manager_lan> manager_;
    std::weak_ptr<local_session_link> local_;
    bool recv_logged_ = false;
    bool ready_reported_ = false;
    bool failure_reported_ = false;
};

} // namespace vq_p2p
