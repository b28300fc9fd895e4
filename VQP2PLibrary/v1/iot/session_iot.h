// One TLS link from the library to one IoT router, named by the router's three-character
// code. It finds the router's address through the domain search (an HTTPS lookup of the
// router domain "p2p<c>.<domain>/out" when no address is known), connects over TCP and
// TLS with the private ClientHello extension, cuts the stream into router frames for the
// manager, sends eight zero bytes as heartbeat and reports send_ready, close and http_403
// to the manager, whose answer may stop it. A link is never restarted after close: its
// record makes a new one.
//
// Beyond the plain protocol, the router's certificate is checked against the router host
// ("p2p<c>.<domain>"), which also goes as the TLS server name; the chain is verified
// against the system trust store, TLS 1.2 at least. A stop also ends a lookup in progress,
// so a dropped link never starts or reports later.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "v1/iot/rendezvous_port.h"
#include "v1/net/client_net.h"

namespace vq_p2p_v1 {

class session_https;

class session_iot : public client_net<tcp>, public iot_link {
public:
    session_iot(io_context& ctx, const std::string& code);
    ~session_iot() override;

    // iot_link
    void set_router_domain(const std::string& domain) override;
    void init_ssl(bool verify_peer, bool check_host, bool send_server_name, const std::string& extension) override;
    void set_record_local_address(bool on) override { save_local_ip = on; }
    void start_private(const char* msg, unsigned delay_ms) override;
    void send_in_loop(buffer&& frame) override { client_net<tcp>::send_in_loop(std::move(frame)); }
    void stop_post(const char* msg, bool call_by_outside) override;
    client_status status() const override { return net_base::status(); }
    const std::string& name() const override { return did(); }

    // Stores the router's endpoint and its log text ("10***3_443").
    void set_endpoint(const tcp::endpoint& endpoint);
    // The log text of an endpoint: the address up to its first separator, "***", the
    // address after its last one, "_", the port ("null_<port>" for fewer than two
    // separators); '.' counts as separator, ':' only in an address without '.'.
    static std::string endpoint_text(const std::string& address, unsigned short port);

    const std::string& router_domain() const { return router_domain_; }
    // Io thread, for tests: lookups this link started.
    unsigned lookups() const { return lookups_; }

    // The port the router domain is looked up on (443), a member tests may change.
    unsigned lookup_port = 443;

protected:
    int handle_net_status(client_status status) override;
    int packer(buffer& buf) override;
    int packer_heart_beat(buffer& buf) override;
    int unpacker(buffer& buf, bool& alive) override;

private:
    void on_lookup(const std::shared_ptr<session_https>& session, int code, std::string_view body,
                   const std::string& msg);
    void end_lookup();

    std::string router_domain_;
    bool domain_search_wanted_ = false;
    std::shared_ptr<session_https> lookup_;
    unsigned lookups_ = 0;
};

} // namespace vq_p2p_v1
