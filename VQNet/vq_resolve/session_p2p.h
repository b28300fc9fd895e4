// Address resolution of one connection attempt: finds where a device is reached (its
// configured address, a device-id directory, a DDNS name or the local peer-to-peer
// agent) and by which protocol, and reports to the device connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <boost/logic/tribool.hpp>

#include "vq_resolve/probe_owner.h"
#include "vq_resolve/resolution_owner.h"
#include "vq_resolve/session_simple.h"

namespace vqnet {

class DevConnection;
class check_id;
class check_ddns;
class check_cgi;
class session_simple_http;

class session_p2p : public probe_owner, public simple_session_owner, public std::enable_shared_from_this<session_p2p> {
public:
    session_p2p(std::weak_ptr<resolution_owner>&& owner, const std::string& login_json, vq::io_context& io,
                DevConnection* conn, const char* log_tag);
    ~session_p2p() override;

    bool parse_login_param();
    void start();
    void stop();
    void update_protocol_and_port(std::string protocol, unsigned port);
    // A redirect of the login: the same attempt goes on with the protocol and port named,
    // from the address it found (through the agent: the agent is asked again), without
    // resolving the login text again. A TLS-only login refuses plain HTTP (message 3, one
    // log line). False when nothing was found to go on from.
    bool follow_redirect(const std::string& protocol, unsigned port);

    void start_ip();
    // The login's name resolved (or not): its addresses join its own names.
    void on_own_name_resolved(const boost::system::error_code& ec,
                              const boost::asio::ip::tcp::resolver::results_type& results);
    // Looks up the pin and the SRP-6 record of every name of the recorder (its own and
    // `reached`, which may come from an answer): false when a pin file is refused (the
    // login has ended then).
    bool look_up_guard(const std::string& reached);
    void start_id(bool over_tcp, const std::string& request, const std::string& server);
    void start_ddns(const std::string& target, const std::string& host);
    void start_p2p();
    void start_cgi(const std::string& host, unsigned port, unsigned media_port);
    void stop_ip() {}
    void stop_id();
    void stop_ddns();
    void stop_cgi();
    void stop_p2p();

    void handle_ip_callback(const std::string& host, unsigned port, unsigned media_port,
                            const _P2P_INFO_* info) override;
    void handle_cgi_callback(const std::string& host, unsigned port, bool port_learned, boost::logic::tribool media,
                             std::string protocol, bool from_check) override;
    void handle_simple_session_result(const simple_session_result& result) override;

    void on_success(const char* msg, const std::string& host, unsigned port, bool confirmed);
    void on_fail(const char* msg);
    // Ends a login that may run over TLS only and found no TLS road (one log line).
    void refuse_plain_http(bool plain_answer);
    // Ends a login whose pin file cannot be read (one log line naming the file).
    void refuse_unreadable_pins(const std::string& problem);
    // The caller chose HTTPS, or the recorder holds a pin or an SRP-6 record: never plain HTTP.
    bool tls_only() const { return m_httpsChosen || m_pinned || m_recorded; }
    // The name a recorder's key is pinned under comes from the device id for a login that
    // names one; empty: address and port.
    std::string pin_id() const { return m_byDeviceId ? m_address : std::string(); }

    bool params_valid() const { return m_paramsValid; }
    const std::string& p2p_type() const { return m_p2pType; }
    const std::string& protocol() const { return m_protocol; }
    unsigned port() const { return m_port; }
    boost::logic::tribool media() const { return m_media; }
    bool control_message() const { return m_controlMessage; }
    bool api_version_check() const { return m_apiVersionCheck; }
    bool new_cgi_check() const { return m_newCgiCheck; }

    // Ports and times the strategies use (the tests change them).
    unsigned directory_tcp_port = 7026;
    unsigned directory_http_port = 80;
    unsigned ddns_port = 80;
    unsigned agent_port; // the library settings' agent port at construction
    std::chrono::steady_clock::duration step_timeout = std::chrono::seconds(15);
    std::chrono::steady_clock::duration probe_delay = std::chrono::seconds(1);

private:
    std::weak_ptr<resolution_owner> m_owner;
    std::string m_loginJson;
    vq::io_context& m_io;
    bool m_stopped = false;
    DevConnection* m_conn;
    std::string m_logTag;
    std::string m_address;
    unsigned m_port = 0;
    std::string m_p2pType;
    std::string m_protocol;
    bool m_protocolKnown = false;
    bool m_httpsChosen = false; // the caller's choice, whatever the agent or a probe says
    bool m_pinned = false;      // the recorder holds a pin (it was seen over TLS)
    bool m_recorded = false;    // the recorder holds an SRP-6 record (it proved itself so)
    bool m_byDeviceId = false;  // the login names a device id (directory, DDNS, agent)
    std::string m_namedPinKey;  // the pin name of the recorder the login names
    // The login's own names: the pin name above, then the addresses its name resolves to
    // with its own port. Pins and records are looked up and kept under these.
    std::vector<std::string> m_ownNames;
    std::string m_pinnedBy; // what made the login TLS-only: "a pin under <name>" or a record
    std::shared_ptr<boost::asio::ip::tcp::resolver> m_resolver;
    unsigned m_oemType = 0;
    unsigned m_loginType = 0;
    std::string m_serverAddress;
    bool m_p2pAlone = false;
    std::string m_logMsg;
    std::string m_remoteTerminalInfo;
    std::string m_registerUid;
    bool m_paramsValid = false;
    bool m_apiVersionCheck = false;
    bool m_newCgiCheck = false;
    std::string m_logDev;
    bool m_directoryUsed = false;
    bool m_agentUsed = false;
    bool m_controlMessage = false;
    boost::logic::tribool m_media = boost::logic::indeterminate;
    bool m_cgiConfirmed = false; // the probe found the device's media CGI
    std::int64_t m_p2pSeq = 0;
    std::shared_ptr<check_id> m_checkId;
    std::shared_ptr<check_ddns> m_checkDdns;
    std::shared_ptr<check_cgi> m_checkCgi;
    std::shared_ptr<session_simple_http> m_agent;
    ip_info m_info;
    vq::io_context::stop_hook_id m_hook = 0;
};

} // namespace vqnet
