// What the media connection tells the device connection state machine that owns it: login
// progress and result, failures, alarm reports, and its place among the path-mode listeners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/system/error_code.hpp>

#include "vq_common/vq_msg_head.h"

namespace vqnet {

class GetPrivateKey;

// The kind of a job that listens for path-mode changes of its connection.
enum class class_info : std::uint32_t {
    login_connection = 1,
    preview = 2,
    record_play = 3,
    record_download = 4,
};

// Status codes the media connection reports through the generic entry.
enum media_login_status : int {
    MEDIA_STATUS_CONNECTING = 0,
    MEDIA_STATUS_CONNECTED = 1,
    MEDIA_STATUS_CONNECT_FAILED = 2,
    MEDIA_STATUS_FAILED = 3,
    MEDIA_STATUS_SENDING_CREDENTIALS = 100,
    MEDIA_STATUS_LOGGED_IN = 101,
    MEDIA_STATUS_REFUSED_BY_RECORD = 160,
};

class conn_media_owner {
public:
    virtual ~conn_media_owner() = default;

    // Generic status entry: connect progress, refused logins (102 to 112, 150), failure (3,
    // with the error and one failure text), start refused by the login record (160).
    // `message` may be null; `data` is null for the media connection.
    virtual void LoginStatusFunc(int code, const boost::system::error_code& ec, const char* message,
                                 const char* data) = 0;
    // Login succeeded (101): the login reply body, its length, and the protection mode in force.
    virtual void LoginStatusFunc(int code, const std::uint8_t* record, std::size_t length,
                                 EnctiptDecriptDigestReqType mode) = 0;
    // An alarm message (main 890 or 891, or a login reply with ack 18 whose sub was set to
    // 113): its head and its body of `head.size` bytes (after the head's extension).
    virtual void ProcessAlarmReport(const MsgHeadWrap& head, const std::uint8_t* body) = 0;
    // After connecting, the media connection registers itself (key: its own pointer) with
    // its local port and kind 1; at the start of every failure it unregisters.
    virtual void register_p2p_mode_listen(std::weak_ptr<GetPrivateKey> key, void* job, std::uint16_t port,
                                          class_info kind) = 0;
    virtual void unregister_p2p_mode_listen(void* job) = 0;
};

} // namespace vqnet
