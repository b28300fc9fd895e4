/*
 * Drives a device connection from address search to login, and back again after a loss. on_success
 * stores the address found in login_info and starts a session_conn_impl with it; failures and
 * losses go to a LoginStatusFunc overload, which updates the state and passes the code on to the
 * application. handle_timer counts ticks for p2p_phase, conn_phase and reconnect_wait, and the
 * tick limits decide when to give up, log in again or search again. Application callbacks run in
 * the middle of these steps and could stop the session, so several steps test stopped again
 * afterwards.
 */
#include "vq_conn/session_conn.h"

#include <algorithm>
#include <cstring>
#include <future>

#include "vq_conn/DevConnection.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/conn_http_or_https.h"
#include "vq_conn/session_conn_impl.h"
#include "vq_resolve/session_p2p.h"

namespace vqnet {

namespace {

const char* or_empty(const char* text)
{
    return text && *text ? text : "empty";
}

// The numbers match the cases of report_path_mode; another value, such as the initial INT_MAX,
// gives "unknown".
const char* mode_name(int mode)
{
    switch (mode) {
    case 0:
        return "p2p";
    case 1:
        return "relay";
    case 2:
        return "lan";
    default:
        return "unknown";
    }
}

} // namespace

// The log tag is copied so that it stays usable after stop has cleared owner. A null owner is
// accepted, but start then does nothing.
session_conn::session_conn(DevConnection* owner_, vq::io_context& io_, std::string login_param_, dev_login_info&& info)
    : owner(owner_), io(io_), log_module(VQNET_MOD_HTTP_CLI), login_param(std::move(login_param_)),
      login_info(std::move(info)), timer(io_.native())
{
    if (owner)
        m_logTag = owner->log_tag;
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, log_module, "===[ip:null, this:%p]: create session_conn\n",
                         static_cast<void*>(this));
}

session_conn::~session_conn()
{
    if (m_hook != 0)
        io.remove_stop_hook(m_hook);
}

// The object must already be owned by a shared_ptr, because the timer, the login holder and the
// resolution take pointers from shared_from_this or weak_from_this. stop clears owner, so a
// stopped session cannot be started again.
void session_conn::start()
{
    if (!owner || !owner->running)
        return;
    if (m_hook == 0) {
        // The hook holds a weak pointer, so its registration does not keep the session alive.
        std::weak_ptr<session_conn> self = weak_from_this();
        m_hook = io.add_stop_hook([self] {
            if (const std::shared_ptr<session_conn> s = self.lock())
                s->stop();
        });
    }
    arm_timer();
    session_impl = std::make_shared<session_conn_impl>(weak_from_this(), io);
    p2p_phase = true;
    p2p_ticks = 0;
    start_resolution();
}

// Sets stopped and clears owner first, so that calls arriving while the parts shut down return
// early and a second stop does nothing. The owner is kept in a local variable and gets its closing
// report last, after the login holder, resolution, timer and hook have been dealt with.
void session_conn::stop()
{
    if (stopped)
        return;
    stopped = true;
    DevConnection* const previous = owner;
    owner = nullptr;
    address_found = false;
    if (session_impl) {
        session_impl->stop();
        session_impl.reset();
    }
    stop_resolution();
    if (timer_armed) {
        boost::system::error_code ignored;
        timer.cancel(ignored);
        timer_armed = false;
    }
    if (m_hook != 0) {
        io.remove_stop_hook(m_hook);
        m_hook = 0;
    }
    if (previous)
        previous->login_status_update(DevConnection::status_closed, nullptr);
}

void session_conn::start_resolution()
{
    if (!owner)
        return;
    m_session_p2p = std::make_shared<session_p2p>(std::weak_ptr<resolution_owner>(shared_from_this()), login_param, io,
                                                  owner, m_logTag.c_str());
    m_session_p2p->start();
}

void session_conn::stop_resolution()
{
    if (m_session_p2p) {
        m_session_p2p->stop();
        m_session_p2p.reset();
    }
}

bool session_conn::redirect_resolution(const std::string& protocol, unsigned port)
{
    return m_session_p2p && m_session_p2p->follow_redirect(protocol, port);
}

void session_conn::arm_timer()
{
    timer_armed = true;
    timer.expires_after(tick_period);
    // The pending handler owns a shared pointer and handle_timer arms the next wait, so a started
    // session stays alive until stop breaks the chain.
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->handle_timer(ec); });
}

// With the default limits and reconnect set, a login that stays silent is given up at its 16th
// tick. on_fail then starts the reconnect wait, and 5 ticks later, at the 21st, the login is tried
// again at the same address.
void session_conn::handle_timer(const boost::system::error_code& ec)
{
    timer_armed = false;
    if (stopped || ec == boost::asio::error::operation_aborted)
        return;
    ++ticks;
    process_p2p_msg();
    if (p2p_phase)
        ++p2p_ticks;
    if (conn_phase)
        ++conn_ticks;
    if (reconnect_wait)
        ++reconnect_ticks;
    if (p2p_phase && p2p_ticks >= p2p_tick_limit) {
        end_address_phase();
        stop_resolution();
        on_fail("p2p_time_out");
    }
    if (!stopped && conn_phase && conn_ticks >= conn_tick_limit) {
        // These are cleared before on_fail, because LoginStatusFunc starts the reconnect wait only
        // when conn_phase is off.
        conn_phase = reconnect_wait = false;
        conn_ticks = reconnect_ticks = 0;
        stop_login_holder();
        on_fail("conn_time_out");
    }
    if (!stopped && reconnect_wait && reconnect_ticks >= reconnect_tick_limit) {
        conn_phase = reconnect_wait = false;
        conn_ticks = reconnect_ticks = 0;
        stop_login_holder();
        if (login_info.reconnect) {
            // The address survives a timed-out login and is tried again; a failed search has
            // cleared it, so a new search is needed.
            if (address_found)
                start_session_conn();
            else
                restart_resolution();
        }
    }
    if (!stopped)
        arm_timer();
}

// Resets the flags only; the resolution object runs on unless the caller also calls
// stop_resolution. reset_all_conn_and_p2p relies on this to hand a redirect to the resolution
// already there.
void session_conn::end_address_phase()
{
    p2p_phase = false;
    p2p_ticks = 0;
    address_found = false;
}

void session_conn::restart_resolution()
{
    redirects = 0;
    end_address_phase();
    stop_resolution();
    login_state = 0;
    p2p_phase = true;
    p2p_ticks = 0;
    start_resolution();
}

void session_conn::start_session_conn()
{
    // success_count counts login starts, not successes: on_success and this method each add one.
    // With the default of 6, an address found at count 0 makes it 1, five retries bring it to 6,
    // and the next call resets it and drops the address. The wait that on_fail starts then leads
    // to a new search.
    if (success_count >= max_attempts) {
        success_count = 0;
        end_address_phase();
        stop_resolution();
        on_fail("connect 5 times failed, restart p2p");
        return;
    }
    login_state = 0;
    ++success_count;
    conn_phase = true;
    conn_ticks = 0;
    redirects = 0;
    start_login_holder();
}

void session_conn::stop_login_holder()
{
    if (session_impl)
        session_impl->stop();
}

void session_conn::start_login_holder()
{
    if (stopped)
        return;
    if (session_impl)
        session_impl->stop();
    session_impl = std::make_shared<session_conn_impl>(weak_from_this(), io);
    session_impl->start(login_info);
}

// Takes over the address found and starts the login with it. The resolution is not stopped here,
// because a later redirect is passed to it.
void session_conn::on_success(const char* msg, const ip_info& info, bool confirmed)
{
    if (stopped)
        return;
    if (info.host.empty() || info.port == 0 || info.protocol.empty() || info.protocol == "auto")
        return on_fail("on_success parameter error");
    if (gEnableLoginStatus)
        vqnet_log_printf("%s session_conn:on_success, msg:%s, protocol:%s\n", login_info.log_dev.c_str(),
                         or_empty(msg), info.protocol.c_str());
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] check protocol success, protocol:%s\n",
                     m_logTag.c_str(), 0, static_cast<void*>(owner), info.protocol.c_str());
    p2p_phase = false;
    p2p_ticks = 0;
    ++success_count;
    conn_phase = true;
    conn_ticks = 0;
    address_found = true;
    // The port is replaced only when both values are set: 80 with a web_port of 8080 becomes 8080,
    // while 0 stays 0.
    if (login_info.port != 0 && info.web_port != 0)
        login_info.port = static_cast<int>(info.web_port);
    login_info.real_ip_or_id = info.host;
    login_info.real_port = static_cast<int>(info.port);
    login_info.protocol = info.protocol;
    login_info.via_agent = info.via_agent;
    login_info.by_device_id = info.by_device_id;
    login_info.named_pin_key = info.named_pin_key;
    login_info.own_names = info.own_names;
    login_info.srp_only = info.srp_only;
    if (!owner || !session_impl)
        return;
    if (info.via_agent) {
        VQNetP2PModeInfo record;
        std::memset(&record, 0, sizeof record);
        record.size = sizeof record;
        record.port = info.port;
        record.vid = info.vid;
        record.pid = info.pid;
        record.gid = info.gid;
        // The record borrows the strings of info, so its pointers are valid only during the
        // callback; an empty region is passed as null.
        record.region_list = info.region_list.empty() ? nullptr : info.region_list.c_str();
        record.current_region = info.current_region.empty() ? nullptr : info.current_region.c_str();
        report_path_mode(info.path_mode, &record);
        p2p_path = info.path_mode;
        p2p_region = info.region_list;
        p2p_region2 = info.current_region;
        p2p_path_reported = true;
    } else {
        send_message(login_msg::direct_address, nullptr);
    }
    if (stopped)
        return;
    if (login_info.option_cgi && confirmed)
        login_info.cgi_supported = true;
    start_login_holder();
}

void session_conn::on_fail(const char* msg)
{
    end_resolution("on_fail", msg, login_msg::lost);
}

void session_conn::on_refused(const char* msg)
{
    end_resolution("on_refused", msg, login_msg::failed);
}

// Uses the generic LoginStatusFunc, so a failed search reaches the reconnect wait by the same
// route as a lost login.
void session_conn::end_resolution(const char* how, const char* msg, unsigned code)
{
    if (stopped)
        return;
    if (gEnableLoginStatus)
        vqnet_log_printf("%s session_conn:%s, msg:%s\n", login_info.log_dev.c_str(), how, or_empty(msg));
    LoginStatusFunc(code, boost::system::error_code(), nullptr, nullptr);
}

// With max_redirects at 3, the fourth redirect returns false before the running login is touched.
// on_success does not reset the count, so a chain of redirects through several addresses still
// ends; start_session_conn and restart_resolution do reset it.
bool session_conn::reset_all_conn_and_p2p(const std::string& protocol, unsigned port)
{
    if (stopped)
        return true;
    if (redirects >= max_redirects) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT,
                         "[%s ch:%d this:%p] redirect not followed: %u redirects in one login attempt\n",
                         m_logTag.c_str(), 0, static_cast<void*>(owner), redirects);
        return false;
    }
    ++redirects;
    conn_phase = reconnect_wait = false;
    conn_ticks = reconnect_ticks = 0;
    stop_login_holder();
    end_address_phase();
    login_state = 0;
    p2p_phase = true;
    p2p_ticks = 0;
    if (!redirect_resolution(protocol, port))
        on_fail("redirect without an address");
    return true;
}

// A mode outside 0 to 2 is sent as path_unknown without a record, even if the caller passed one.
// The const_cast only fits the callback's untyped pointer; nothing here writes to the record.
void session_conn::report_path_mode(int mode, const VQNetP2PModeInfo* info)
{
    switch (mode) {
    case 0:
        send_message(login_msg::path_p2p, const_cast<VQNetP2PModeInfo*>(info));
        break;
    case 1:
        send_message(login_msg::path_relay, const_cast<VQNetP2PModeInfo*>(info));
        break;
    case 2:
        send_message(login_msg::path_lan, const_cast<VQNetP2PModeInfo*>(info));
        break;
    default:
        send_message(login_msg::path_unknown, nullptr);
        break;
    }
}

void session_conn::send_message(unsigned code, void* data)
{
    if (login_info.message_callback_ex) {
        reinterpret_cast<message_callback_ex_fn>(login_info.message_callback_ex)(code, data, login_info.user_data);
    } else if (login_info.message_callback) {
        reinterpret_cast<message_callback_fn>(login_info.message_callback)(code, login_info.user_data);
    }
}

void session_conn::tell_owner(int kind)
{
    if (!owner)
        return;
    owner->login_status_update(static_cast<DevConnection::login_status_kind>(kind), &login_info);
}

void session_conn::LoginStatusFunc(int code, const boost::system::error_code& ec, const char* msg,
                                   const char* data)
{
    if (stopped)
        return;
    if (gEnableLoginStatus)
        vqnet_log_printf("%s session_conn:LoginStatusFunc, code:%d, ec:%s, msg:%s\n", login_info.log_dev.c_str(), code,
                         ec.message().c_str(), or_empty(msg));
    if (code == 2 || code == 3) {
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] conn close\n", m_logTag.c_str(), 0,
                         static_cast<void*>(owner));
        p2p_path_reported = false;
        login_state = 2;
        // While conn_phase is on, the wait is not started here; the login limit in handle_timer
        // brings it about later. Otherwise it starts now, and without an address the search is
        // ended too, so that the retry begins a fresh one.
        if (!conn_phase) {
            if (!address_found) {
                end_address_phase();
                stop_resolution();
            }
            reconnect_wait = true;
            reconnect_ticks = 0;
        }
        login_info.cookie.clear();
        login_info.csrf_token.clear();
        device_info_json.clear();
        tell_owner(DevConnection::status_closed);
    } else if (code == 101) {
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] login success\n", m_logTag.c_str(), 0,
                         static_cast<void*>(owner));
        // The path goes out before the success code, unless it was already reported since the last
        // loss.
        if (!p2p_path_reported) {
            VQNetP2PModeInfo record;
            std::memset(&record, 0, sizeof record);
            record.size = sizeof record;
            report_path_mode(p2p_path, &record);
            p2p_path_reported = true;
        }
    }
    send_message(static_cast<unsigned>(code), const_cast<char*>(data));
}

void session_conn::LoginStatusFunc(int code, const std::uint8_t* record, std::size_t length,
                                   EnctiptDecriptDigestReqType mode)
{
    const int digest_request_type = static_cast<int>(mode);
    if (stopped)
        return;
    if (gEnableLoginStatus)
        vqnet_log_printf("%s session_conn:LoginStatusFunc, code:%d\n", login_info.log_dev.c_str(), code);
    if (code == 2 || code == 3) {
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] conn close\n", m_logTag.c_str(), 0,
                         static_cast<void*>(owner));
        // INT_MAX matches none of the modes 0 to 2, so the first such path message after a loss
        // counts as a change and is reported.
        p2p_path = INT_MAX;
        p2p_region.clear();
        p2p_region2.clear();
        p2p_path_reported = false;
    } else if (code == 101) {
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] login success\n", m_logTag.c_str(), 0,
                         static_cast<void*>(owner));
        if (!p2p_path_reported) {
            VQNetP2PModeInfo info;
            std::memset(&info, 0, sizeof info);
            info.size = sizeof info;
            report_path_mode(p2p_path, &info);
            p2p_path_reported = true;
        }
        login_state = 1;
        conn_phase = false;
        conn_ticks = 0;
        if (record && length >= 1 && length <= kLoginReplyCapacity) {
            std::memcpy(login_reply.data(), record, length);
            login_reply_len = static_cast<int>(length);
        }
        login_info.crypto_mode = digest_request_type;
        std::uint32_t word = 0;
        // Four bytes are read at offsets 160 to 163, hence the minimum of 164; a shorter record
        // gives 0. memcpy avoids an unaligned read and keeps the host's byte order.
        if (login_reply_len >= 164)
            std::memcpy(&word, login_reply.data() + 160, sizeof word);
        login_info.login_value = static_cast<int>(word);
        login_info.mode_flag = digest_request_type == 1 ? 2 : 0;
        // login_value and mode_flag must be set by now, because the owner receives a pointer to
        // login_info.
        tell_owner(DevConnection::status_logged_in);
        if (session_impl)
            session_impl->record().login_value = login_info.login_value;
    }
    send_message(static_cast<unsigned>(code), nullptr);
}

// The map is changed on the io thread, where process_p2p_msg also reads it. sync_call waits, so
// the listener is in place on return unless the failure was logged. Registering a job again
// replaces its entry.
void session_conn::register_p2p_mode_listen(std::weak_ptr<GetPrivateKey> fetcher, void* job, std::uint16_t port,
                                            class_info kind)
{
    auto work = [this, fetcher, job, port, kind]() {
        listener& l = p2p_mode_listeners[job];
        l.job = job;
        l.port = port;
        l.kind = kind;
        l.fetcher = fetcher;
    };
    if (io.running_in_this_thread())
        return work();
    auto self = shared_from_this();
    if (!io.sync_call([self, work] { work(); }))
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_HTTP_CLI,
                         "===[ip:null, this:%p]: register_p2p_mode_listen failed, io thread not running\n",
                         static_cast<void*>(this));
}

void session_conn::unregister_p2p_mode_listen(void* job)
{
    auto work = [this, job]() { p2p_mode_listeners.erase(job); };
    if (io.running_in_this_thread())
        return work();
    auto self = shared_from_this();
    if (!io.sync_call([self, work] { work(); }))
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_HTTP_CLI,
                         "===[ip:null, this:%p]: unregister_p2p_mode_listen failed, io thread not running\n",
                         static_cast<void*>(this));
}

void session_conn::on_vq_p2p_msg(unsigned short port, int path_mode, const char* region_list,
                                 const char* current_region)
{
    if (stopped)
        return;
    p2p_message m;
    m.port = port;
    m.mode = path_mode;
    m.region_list = region_list ? region_list : "";
    m.current_region = current_region ? current_region : "";
    // A message may come before its listener is registered, so it can wait: queued at tick 10 with
    // 5 message_ticks, it is still tried at tick 15 and dropped at 16.
    m.expiry = ticks + message_ticks;
    p2p_messages.push_back(std::move(m));
    process_p2p_msg();
}

// Matches each message by port with the first listener in map order; one without a listener stays
// queued for the next tick.
void session_conn::process_p2p_msg()
{
    for (auto it = p2p_messages.begin(); it != p2p_messages.end() && !stopped;) {
        if (it->expiry < ticks) {
            it = p2p_messages.erase(it);
            continue;
        }
        const auto match = std::find_if(p2p_mode_listeners.begin(), p2p_mode_listeners.end(),
                                        [&](const auto& entry) { return entry.second.port == it->port; });
        if (match == p2p_mode_listeners.end()) {
            ++it;
            continue;
        }
        // The message is copied and erased before anything is called, because a callback may add
        // to the vector and invalidate the iterator. It also means that starting over from the
        // front cannot deliver it twice.
        const p2p_message m = *it;
        it = p2p_messages.erase(it);
        if (login_state == 2)
            continue;
        const listener l = match->second;
        if (l.kind == class_info::login_connection) {
            if (m.mode == p2p_path && m.region_list == p2p_region && m.current_region == p2p_region2)
                continue;
            VQNetP2PModeInfo record;
            std::memset(&record, 0, sizeof record);
            record.size = sizeof record;
            record.region_list = m.region_list.empty() ? nullptr : m.region_list.c_str();
            record.current_region = m.current_region.empty() ? nullptr : m.current_region.c_str();
            // Stored before the report, so the same message arriving from inside the callback is
            // recognised as a repeat.
            p2p_path = m.mode;
            p2p_region = m.region_list;
            p2p_region2 = m.current_region;
            p2p_path_reported = true;
            if (gEnableLoginStatus)
                vqnet_log_printf("%s session_conn:on_vq_p2p_msg, mode:%s\n", login_info.log_dev.c_str(),
                                 mode_name(m.mode));
            report_path_mode(m.mode, &record);
            // A callback may have changed the list: start over from the front.
            it = p2p_messages.begin();
        } else if (const std::shared_ptr<GetPrivateKey> fetcher = l.fetcher.lock()) {
            if (l.job)
                fetcher->notify_p2p_mode(l.job, l.kind, m.mode, m.region_list, m.current_region);
            it = p2p_messages.begin();
        }
    }
}

void session_conn::ProcessAlarmReport(const MsgHeadWrap& head, const std::uint8_t* body)
{
    if (stopped || login_state != 1 || !login_info.alarm_callback)
        return;
    reinterpret_cast<raw_data_callback>(login_info.alarm_callback)(
        head.sub, reinterpret_cast<const char*>(body), head.size,
        login_info.user_data);
}

// Without a media connection the promise is answered with 0 at once, so a caller waiting on it is
// not left blocked; dest is then dropped without a delivery.
void session_conn::_QuerySet(conn_media::result_promise promise, const std::uint8_t* record, std::uint16_t main,
                             int kind, std::uint32_t extra, reply_destination dest)
{
    if (!stopped && session_impl && session_impl->media()) {
        session_impl->media()->_QuerySet(std::move(promise), record, main, kind, extra, std::move(dest));
        return;
    }
    if (promise)
        promise->set_value(0);
}

void session_conn::_RemoteTestStop(std::uint32_t seq, const std::uint8_t* stop_record)
{
    if (!stopped && session_impl && session_impl->media())
        session_impl->media()->stop_task(seq, stop_record);
}

// The result does not tell how many bytes were copied, and bytes past the stored length are left
// untouched, even when nothing is stored.
bool session_conn::GetDevInfoEx(char* buffer, int length)
{
    if (stopped || login_state != 1 || !buffer || length < 0)
        return false;
    const int n = std::min(login_reply_len, length);
    if (n > 0)
        std::memcpy(buffer, login_reply.data(), static_cast<std::size_t>(n));
    return true;
}

bool session_conn::get_private_key(int number)
{
    if (stopped || !session_impl || !session_impl->http())
        return false;
    return session_impl->http()->get_private_key(number);
}

void session_conn::SetCheckEven(const std::string& text)
{
    // The holder and its connection change on the io thread only: hand the text over there.
    std::weak_ptr<session_conn> weak = weak_from_this();
    // The weak pointer keeps the posted work from prolonging the session's life, and the state is
    // checked when the work runs, since a stop may have come in between.
    io.post([weak, text] {
        const std::shared_ptr<session_conn> self = weak.lock();
        if (!self || self->stopped || !self->session_impl || !self->session_impl->http())
            return;
        self->session_impl->http()->SetCheckEven(text);
    });
}

} // namespace vqnet
