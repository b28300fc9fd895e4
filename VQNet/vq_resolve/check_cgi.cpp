/*
 * Sends several probes to one device and turns the first deciding answer into a single report to
 * the owner. start fills slots in m_probes and sends the first round, the timer sends later
 * rounds, and answers come back through handle_simple_session_result. A filled slot means that
 * probe may still decide, so slots are filled before their probes are due and emptied once
 * answered; when none is left, the result is "auto". An HTTP or HTTPS decision can lead to one
 * more probe, of the login range. The object must be owned by a shared_ptr, since the timer, the
 * sessions and the release hook take their references from it.
 */
#include "vq_resolve/check_cgi.h"

#include "vq_common/vq_net_log.h"
#include "vq_resolve/media_probe.h"
#include "vq_resolve/probe_answers.h"
#include "vq_resolve/session_simple_http.h"
#include "vq_resolve/session_simple_https.h"
#include "vq_resolve/session_simple_tcp.h"

namespace vqnet {

namespace {
const char kOldCgi[] = "/cgi-bin/mediaport.cgi";
const char kNewCgi[] = "/new-cgi-bin/mediaport.cgi";
const char kLoginRange[] = "/API/Login/Range";

bool is_https_probe(int which)
{
    return which == check_cgi::https_old || which == check_cgi::https_new || which == check_cgi::https_range;
}
} // namespace

// The release hook is registered in start and not here, because weak_from_this yields nothing
// until a shared_ptr owns the object. The owner is a raw pointer and must stay valid until stop
// clears it.
check_cgi::check_cgi(probe_owner* owner, vq::io_context& io) : m_owner(owner), m_io(io), m_timer(io.native())
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: create check_cgi\n",
                         static_cast<void*>(this));
}

check_cgi::~check_cgi()
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: destroy check_cgi\n",
                         static_cast<void*>(this));
}

// Creates the session for a slot without sending anything. The session gets only a weak pointer
// back, so it and the check, which holds it in m_probes, do not keep each other alive.
std::shared_ptr<session_simple> check_cgi::make_probe(probe which)
{
    const std::weak_ptr<simple_session_owner> self = weak_from_this();
    std::shared_ptr<session_simple> made;
    if (which == media) {
        made = std::make_shared<session_simple_tcp>(self, m_io, owner_kind::check_cgi, session_type::target_media,
                                                    m_controlMessage);
    } else {
        // The type also routes the answer: target_login_range results go to decide_login_range,
        // the others to decide.
        const session_type type =
            which == http_range || which == https_range ? session_type::target_login_range : session_type::target_cgi;
        if (is_https_probe(which)) {
            auto https = std::make_shared<session_simple_https>(self, m_io, owner_kind::check_cgi, type, m_controlMessage);
            https->set_pin_id(m_pinId);
            https->set_also_names(m_alsoNames);
            made = https;
        } else {
            made = std::make_shared<session_simple_http>(self, m_io, owner_kind::check_cgi, type, m_controlMessage);
        }
    }
    made->step_timeout = step_timeout;
    m_probes[which] = made;
    return made;
}

// An empty slot is skipped, which lets start ask for the plain HTTP probes even under m_tlsOnly.
// The casts rely on make_probe having chosen the class by the same is_https_probe test. The media
// slot holds another class and must go through send_media_probe.
void check_cgi::start_probe(probe which)
{
    const std::shared_ptr<session_simple>& session = m_probes[which];
    if (!session)
        return;
    const char* target = which == http_new || which == https_new ? kNewCgi
                         : which == http_range || which == https_range ? kLoginRange
                                                                        : kOldCgi;
    if (is_https_probe(which))
        std::static_pointer_cast<session_simple_https>(session)->start(m_host, m_webPort, target);
    else
        std::static_pointer_cast<session_simple_http>(session)->start(m_host, m_webPort, target, nullptr, true);
}

void check_cgi::start(bool control_message, bool directory_used, bool api_version_check, const std::string& host,
                      unsigned web_port, unsigned media_port, unsigned oem_type, bool new_cgi)
{
    // m_stopped is never reset, so a check that has finished or been stopped cannot be started
    // again.
    if (m_stopped)
        return;
    watch_release();
    m_controlMessage = control_message;
    m_directoryUsed = directory_used;
    m_apiVersionCheck = api_version_check;
    m_host = host;
    m_webPort = web_port;
    m_mediaPort = media_port;
    m_oemType = oem_type;
    m_newCgi = new_cgi;

    // The slot is filled now even if the probe goes out rounds later, so that decide does not give
    // up while it is pending.
    if (!m_tlsOnly)
        make_probe(media);
    if (new_cgi) {
        // The old-path sessions are created now but sent a probe_delay later. If both new-path
        // probes fail before that, the filled slots keep the check waiting.
        for (probe which : {http_old, https_old, http_new, https_new})
            if (!m_tlsOnly || is_https_probe(which))
                make_probe(which);
        start_probe(http_new);
        start_probe(https_new);
        arm_timer();
    } else {
        if (!m_tlsOnly)
            make_probe(http_old);
        make_probe(https_old);
        start_probe(http_old);
        start_probe(https_old);
        if (directory_used)
            arm_timer();
    }
    // With directory_used the media probe waits for the timer instead: one probe_delay when only
    // the old path is tried, two when new_cgi adds a round.
    if (!directory_used)
        send_media_probe();
}

void check_cgi::arm_timer()
{
    m_timerArmed = true;
    m_timer.expires_after(probe_delay);
    // The handler holds a shared_ptr, so the check lives until it has run. It also runs after a
    // cancel; the error code can be ignored because handle_timer tests m_stopped.
    m_timer.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->handle_timer(); });
}

void check_cgi::handle_timer()
{
    m_timerArmed = false;
    if (m_stopped)
        return;
    ++m_timerRound;
    if (m_newCgi && m_timerRound == 1) {
        start_probe(http_old);
        start_probe(https_old);
        if (m_directoryUsed)
            arm_timer();
        return;
    }
    if (m_directoryUsed)
        send_media_probe();
}

void check_cgi::send_media_probe()
{
    const std::shared_ptr<session_simple> session = m_probes[media];
    if (!session)
        return;
    std::string request = build_media_probe(m_oemType);
    if (request.empty()) {
        // Nothing to send: the probe gives no answer.
        session->stop();
        m_probes[media].reset();
        return;
    }
    // Without a media port the web port is tried, and decide reports the port by the same rule.
    std::static_pointer_cast<session_simple_tcp>(session)->start(m_host, m_mediaPort != 0 ? m_mediaPort : m_webPort,
                                                                 std::move(request));
}

// The library's release stops a running check, so that neither its timer nor a probe's
// handler keeps it for a later start of the io thread.
void check_cgi::watch_release()
{
    // An id of 0 means no hook is registered, so a repeated start does not add a second one.
    if (m_hook != 0)
        return;
    std::weak_ptr<check_cgi> self = weak_from_this();
    m_hook = m_io.add_stop_hook([self] {
        if (const std::shared_ptr<check_cgi> check = self.lock())
            check->stop();
    });
}

void check_cgi::stop()
{
    // Set before anything is torn down, so that a result or timer handler arriving from here on
    // returns at once.
    m_stopped = true;
    if (m_hook != 0) {
        m_io.remove_stop_hook(m_hook);
        m_hook = 0;
    }
    m_owner = nullptr;
    for (std::shared_ptr<session_simple>& session : m_probes)
        if (session)
            session->stop();
    if (m_timerArmed)
        m_timer.cancel();
}

void check_cgi::handle_simple_session_result(const simple_session_result& result)
{
    if (m_stopped)
        return;
    // The owner may drop its reference during the callback; this one keeps the object alive until
    // the handler returns.
    const std::shared_ptr<check_cgi> keep = shared_from_this();
    int which = -1;
    for (int i = 0; i < probe_count; ++i)
        if (m_probes[i] && m_probes[i].get() == result.session)
            which = i;
    // Answers are matched by session address, so one from a slot already emptied is dropped here.
    if (which < 0)
        return;
    if (result.type == session_type::target_login_range)
        return decide_login_range(static_cast<probe>(which), result);
    decide(static_cast<probe>(which), result);
}

// Reads one answer, empties its slot, then finishes, waits for the other slots or goes on to the
// login range. A status other than 200, 307 or 404, or a body that cannot be read, decides
// nothing.
void check_cgi::decide(probe which, const simple_session_result& result)
{
    std::string protocol = "auto";
    bool decided = false;
    unsigned port = 0;
    bool learned = false;
    if (which == media) {
        if (result.status == 200 && is_media_probe_reply(result.text, m_oemType)) {
            protocol = "media";
            port = m_mediaPort != 0 ? m_mediaPort : m_webPort;
            decided = true;
        }
    } else if (result.status == 200) {
        if (const std::optional<unsigned> found = read_mediaport_port(result.text)) {
            protocol = "media";
            port = *found;
            learned = true;
            decided = true;
        }
    } else if (result.status == 307) {
        if (const std::optional<mediaport_redirect> redirect = read_mediaport_redirect(result.text)) {
            if (gEnableHttpStatus)
                vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: 307, redirect:%s\n",
                                 static_cast<void*>(this), redirect->url.c_str());
            protocol = redirect->protocol;
            port = redirect->port;
            learned = true;
            decided = true;
        }
    } else if (result.status == 404) {
        if (m_newCgi) {
            // With new_cgi both paths of one scheme must be missing: 404 from http_old and
            // https_new decides nothing, and a further 404 from http_new gives "http". The index
            // stays below 4, as media and the range probes take other branches.
            m_404[which] = true;
            if (m_404[http_old] && m_404[http_new]) {
                protocol = "http";
                decided = true;
            } else if (m_404[https_old] && m_404[https_new]) {
                protocol = "https";
                decided = true;
            }
        } else {
            protocol = is_https_probe(which) ? "https" : "http";
            decided = true;
        }
        port = m_webPort;
    }
    m_probes[which]->stop();
    m_probes[which].reset();

    if (!decided) {
        for (int i = 0; i <= media; ++i)
            if (m_probes[i])
                return; // others may still decide
        return finish(0, false, boost::logic::indeterminate, "auto");
    }
    if (!m_owner)
        return stop();
    if (m_tlsOnly && protocol == "http")
        return finish(port, learned, false, protocol); // no plain probe of the login range either
    if ((protocol == "http" || protocol == "https") && m_apiVersionCheck && m_directoryUsed) {
        // Emptying the remaining slots first means a late answer from them can no longer compete
        // with the login range.
        for (int i = 0; i <= media; ++i) {
            if (m_probes[i]) {
                m_probes[i]->stop();
                m_probes[i].reset();
            }
        }
        const probe range = protocol == "https" ? https_range : http_range;
        make_probe(range);
        start_probe(range);
        return;
    }
    finish(port, learned, protocol == "media", protocol);
}

// The last step, so every answer finishes the check. A reply without a version means "media" only
// if a media port is known; with m_mediaPort 0 the result stays "auto" with port 0.
void check_cgi::decide_login_range(probe which, const simple_session_result& result)
{
    std::string protocol = "auto";
    boost::logic::tribool media = boost::logic::indeterminate;
    unsigned port = 0;
    if (result.status == 200) {
        switch (read_login_range(result.text)) {
        case login_range_answer::without_version:
            if (m_mediaPort != 0) {
                protocol = "media";
                media = true;
                port = m_mediaPort;
            }
            break;
        case login_range_answer::with_version:
            protocol = which == https_range ? "https" : "http";
            media = false;
            port = m_webPort;
            break;
        case login_range_answer::undecided:
            break;
        }
    }
    finish(port, false, media, protocol);
}

void check_cgi::finish(unsigned port, bool port_learned, boost::logic::tribool media, const std::string& protocol)
{
    // Owner and host are copied first because stop clears m_owner. Stopping before the callback
    // also means no later answer can report a second time.
    probe_owner* owner = m_owner;
    const std::string host = m_host;
    stop();
    if (owner)
        owner->handle_cgi_callback(host, port, port_learned, media, protocol, true);
}

} // namespace vqnet
