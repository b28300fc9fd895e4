// One-shot request sessions: resolve, connect, send one request, read one answer and
// report it once to the owner (the reachability checks, address resolution). The HTTP
// member also keeps the connection to the local peer-to-peer agent open.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "vq_common/io_context.h"

namespace vqnet {

enum class session_type : std::uint32_t {
    ctx_check_cgi = 1,
    ctx_check_ddns = 2,
    ctx_check_id = 3,
    target_cgi = 5,
    target_ddns = 6,
    target_id = 7,
    target_media = 8,
    target_maridel = 9,
    target_login_range = 10,
    p2p_start = 11,
    p2p_stop = 12,
    target_auto = 13,
    p2p_status = 14,
};

// The name carried by the peer-to-peer control message ("unknown" for unnamed values).
const char* session_type_name(session_type type);

// Who receives a session's result, and what it is told.
enum class owner_kind : std::uint32_t {
    none = 0,         // nothing
    check_cgi = 1,    // session, type, error, status, text
    check_ddns = 2,   // remote endpoint, error, status, text
    check_id = 3,     // session, error, status, text
    session_p2p = 4,  // type, status, text
};

class session_simple;

// One result as the owner's kind receives it (the fields its kind does not get are empty).
struct simple_session_result {
    session_simple* session = nullptr;
    boost::asio::ip::tcp::endpoint remote;
    session_type type{};
    boost::system::error_code ec;
    int status = 0;
    std::string_view text;
};

class simple_session_owner {
public:
    virtual ~simple_session_owner() = default;
    virtual void handle_simple_session_result(const simple_session_result& result) = 0;
};

// Hands a result to the owner when it still exists, by the owner's kind.
void notify_simple_session_result(const std::weak_ptr<simple_session_owner>& owner, owner_kind kind,
                                  const simple_session_result& result);

// The "VQP2PMSG" control message with `name` as its text; empty when `flag` is false.
void build_p2p_vq_dbg_msg(std::string& message, bool flag, const char* name);

// Largest answer body a one-shot session reads (and, over TCP, its whole text); a longer
// one fails with "read err" and one log line.
constexpr std::size_t kSimpleReadLimit = 64 * 1024;

// State and reporting shared by the three sessions.
class session_simple {
public:
    virtual ~session_simple();

    session_type type() const { return m_type; }
    virtual void stop() = 0;

    // Time allowed for each step after the name resolution (the tests shorten it).
    std::chrono::steady_clock::duration step_timeout = std::chrono::seconds(15);

protected:
    session_simple(std::weak_ptr<simple_session_owner> owner, vq::io_context& io, owner_kind kind, session_type type,
                   bool control_message);

    void on_fail(const boost::system::error_code& ec, const char* text);
    void on_success(const boost::system::error_code& ec, int status, std::string_view text, session_type type);
    // Clears the owner and marks the session stopped; true when it was running.
    bool mark_stopped();
    // Whose answer a refusal names in the log: the session's kind and the peer's address.
    std::string answer_source() const;
    // Lets the library's release stop this session.
    void watch_release(std::weak_ptr<session_simple> self);

    std::weak_ptr<simple_session_owner> m_owner;
    vq::io_context& m_io;
    owner_kind m_kind;
    session_type m_type;
    bool m_controlFlag;
    bool m_stopped = false;
    bool m_reported = false;
    bool m_keepReporting = false; // the agent connection reports every answer
    std::string m_controlMessage;
    boost::asio::ip::tcp::endpoint m_remote;

private:
    vq::io_context::stop_hook_id m_hook = 0;
};

} // namespace vqnet
