// Finds a device's login protocol: its mediaport CGI over HTTP and HTTPS (new and old
// path), optionally its HTTP API's login range, and a binary login request on its media
// port; decides "http", "https" or "media".
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "vq_resolve/probe_owner.h"
#include "vq_resolve/session_simple.h"

namespace vqnet {

class check_cgi : public simple_session_owner, public std::enable_shared_from_this<check_cgi> {
public:
    check_cgi(probe_owner* owner, vq::io_context& io);
    ~check_cgi() override;

    void start(bool control_message, bool directory_used, bool api_version_check, const std::string& host,
               unsigned web_port, unsigned media_port, unsigned oem_type, bool new_cgi);
    void stop();

    // The device the HTTPS probes pin the key under (the device id through the agent).
    void set_pin_id(const std::string& pin_id) { m_pinId = pin_id; }
    // Further names of the recorder its TLS probes look its pin up under.
    void set_also_names(const std::vector<std::string>& names) { m_alsoNames = names; }
    // Probes over TLS alone (a caller's HTTPS choice, a pinned recorder): neither the plain
    // HTTP probes nor the media probe go out, and a redirect towards plain HTTP decides
    // nothing more than that, for the owner to refuse.
    void set_tls_only(bool tls_only) { m_tlsOnly = tls_only; }

    void handle_simple_session_result(const simple_session_result& result) override;
    void handle_timer();

    // Pause between the probe rounds (the tests shorten it).
    std::chrono::steady_clock::duration probe_delay = std::chrono::seconds(1);
    std::chrono::steady_clock::duration step_timeout = std::chrono::seconds(15);

    enum probe : int { http_old, https_old, http_new, https_new, media, http_range, https_range, probe_count };

private:
    void watch_release();
    std::shared_ptr<session_simple> make_probe(probe which);
    void start_probe(probe which);
    void send_media_probe();
    void arm_timer();
    void decide(probe which, const simple_session_result& result);
    void decide_login_range(probe which, const simple_session_result& result);
    void finish(unsigned port, bool port_learned, boost::logic::tribool media, const std::string& protocol);

    probe_owner* m_owner;
    vq::io_context& m_io;
    bool m_stopped = false;
    vq::io_context::stop_hook_id m_hook = 0;
    std::string m_host;
    unsigned m_webPort = 0;
    unsigned m_mediaPort = 0;
    unsigned m_oemType = 0;
    bool m_controlMessage = false;
    bool m_directoryUsed = false;
    bool m_apiVersionCheck = false;
    bool m_newCgi = false;
    bool m_tlsOnly = false;
    std::string m_pinId;
    std::vector<std::string> m_alsoNames;
    boost::asio::steady_timer m_timer;
    bool m_timerArmed = false;
    int m_timerRound = 0;
    std::array<std::shared_ptr<session_simple>, probe_count> m_probes;
    std::array<bool, 4> m_404{};
};

} // namespace vqnet
