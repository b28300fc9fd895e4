/*
 * Carries the outcome of a one-shot request from a session to its owner, cutting it down to what
 * that kind of owner may see. A derived session ends in on_success or on_fail, both of which pass
 * through notify_simple_session_result. The stopped and reported flags decide whether an outcome
 * still goes out. Failure also stops the session, while success leaves that to others. The owner
 * is held weakly, so a session never keeps it alive.
 */
#include "vq_resolve/session_simple.h"

#include <cstring>

#include "vq_common/vq_login_msg.h"

namespace vqnet {

const char* session_type_name(session_type type)
{
    switch (type) {
    case session_type::ctx_check_cgi: return "ctx_check_cgi";
    case session_type::ctx_check_ddns: return "ctx_check_ddns";
    case session_type::ctx_check_id: return "ctx_check_id";
    case session_type::target_cgi: return "target_cgi";
    case session_type::target_ddns: return "target_ddns";
    case session_type::target_id: return "target_id";
    case session_type::target_media: return "target_media";
    case session_type::target_maridel: return "target_maridel";
    case session_type::target_login_range: return "target_login_range";
    case session_type::target_auto: return "target_auto";
    default: return "unknown";
    }
}

void notify_simple_session_result(const std::weak_ptr<simple_session_owner>& owner, owner_kind kind,
                                  const simple_session_result& result)
{
    // The lock keeps the owner alive until its handler returns, even if the handler drops other
    // references to it.
    const std::shared_ptr<simple_session_owner> target = owner.lock();
    if (!target)
        return;
    simple_session_result told;
    told.status = result.status;
    told.text = result.text;
    switch (kind) {
    case owner_kind::check_cgi:
        told.session = result.session;
        told.type = result.type;
        told.ec = result.ec;
        break;
    case owner_kind::check_ddns:
        told.remote = result.remote;
        told.ec = result.ec;
        break;
    case owner_kind::check_id:
        told.session = result.session;
        told.ec = result.ec;
        break;
    case owner_kind::session_p2p:
        told.type = result.type;
        break;
    default:
        // Kind none, or a value outside the enum, ends here without calling the owner.
        return;
    }
    target->handle_simple_session_result(told);
}

void build_p2p_vq_dbg_msg(std::string& message, bool flag, const char* name)
{
    // Cleared first so that a reused string does not keep an earlier message when the flag is
    // false.
    message.clear();
    if (flag)
        message = build_p2p_control_msg(name && *name ? name : "empty");
}

session_simple::session_simple(std::weak_ptr<simple_session_owner> owner, vq::io_context& io, owner_kind kind,
                               session_type type, bool control_message)
    : m_owner(std::move(owner)), m_io(io), m_kind(kind), m_type(type), m_controlFlag(control_message)
{
}

// The release hook is removed by stop(), never here: a session still held by a handler
// of the ended loop dies with the io context, when its hook table is gone already.
session_simple::~session_simple() = default;

void session_simple::watch_release(std::weak_ptr<session_simple> self)
{
    if (m_hook != 0)
        return;
    // The hook captures a weak pointer, so the hook table does not keep the session alive. A
    // second call keeps the first hook.
    m_hook = m_io.add_stop_hook([self] {
        if (const std::shared_ptr<session_simple> session = self.lock())
            session->stop();
    });
}

bool session_simple::mark_stopped()
{
    // Only the first call returns true, which lets a stop() that runs twice tell the repeat apart.
    const bool wasRunning = !m_stopped;
    m_stopped = true;
    m_owner.reset();
    if (m_hook != 0) {
        m_io.remove_stop_hook(m_hook);
        m_hook = 0;
    }
    return wasRunning;
}

std::string session_simple::answer_source() const
{
    const bool agent = m_type == session_type::p2p_start || m_type == session_type::p2p_stop ||
                       m_type == session_type::p2p_status;
    // The three agent types have no entry in session_type_name and would read "unknown".
    std::string who = agent ? "agent" : session_type_name(m_type);
    who += " " + m_remote.address().to_string() + ":" + std::to_string(m_remote.port());
    return who;
}

void session_simple::on_fail(const boost::system::error_code& ec, const char* text)
{
    if (!m_stopped && !m_reported) {
        // Set before the owner is told, so a call back into this session from the handler cannot
        // report twice.
        m_reported = true;
        simple_session_result result;
        result.session = this;
        result.remote = m_remote;
        result.type = m_type;
        result.ec = ec;
        result.status = 0;
        result.text = text;
        notify_simple_session_result(m_owner, m_kind, result);
    }
    // Runs even when nothing was reported, and again if the owner already stopped the session in
    // its handler, so stop() must tolerate repeats.
    stop();
}

void session_simple::on_success(const boost::system::error_code& ec, int status, std::string_view text,
                                session_type type)
{
    if (m_stopped || m_reported)
        return;
    // With m_keepReporting the flag stays clear, so later answers, and one final failure, still
    // reach the owner.
    if (!m_keepReporting)
        m_reported = true;
    simple_session_result result;
    result.session = this;
    result.remote = m_remote;
    result.type = type;
    result.ec = ec;
    result.status = status;
    result.text = text;
    notify_simple_session_result(m_owner, m_kind, result);
}

} // namespace vqnet
