/*
 * Runs one device login and passes requests from other threads to its session. StartEx records the
 * request, builds the login record and has a start task create the session_conn on the io thread;
 * login_status_update then stores the outcome in login_info, logged_in and login_event. Stop ends
 * the session on that thread, and Reset is Stop followed by StartEx with the kept request. The
 * login record is guarded by mutex, while the start token, with a mutex of its own, ties queued
 * work to the connection's life.
 */
#include "vq_conn/DevConnection.h"

#include <cstring>
#include <future>

#include <json/reader.h>

#include "vq_common/dev_login_param.h"
#include "vq_common/secret_text.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/login_callbacks.h"
#include "vq_conn/session_conn.h"
#include "vq_common/net_pool.h"

namespace vqnet {

namespace {

constexpr unsigned kResetMessage = 4;
const char kLoopback[] = "127.0.0.1";

std::string text_or_empty(const char* text)
{
    return text ? std::string(text) : std::string();
}

bool parses_as_json(const std::string& text)
{
    if (text.empty())
        return false;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

// Copies at most `max` characters of `text` without a terminator.
void copy_text(char* out, std::size_t max, const std::string& text)
{
    std::memcpy(out, text.data(), std::min(max, text.size()));
}

} // namespace

// The start task's way back to the connection: cleared by Stop, so a start task still
// queued (or queued while the io thread is not running) finds nothing to start.
struct DevConnection::start_token {
    std::mutex mutex;
    DevConnection* conn = nullptr;
};

DevConnection::DevConnection() : m_io(net_pool().get_io_context()) {}

DevConnection::~DevConnection()
{
    // Previews end before anything they read goes away.
    {
        std::lock_guard<std::mutex> lock(m_previewMutex);
        m_previews.clear();
    }
    if (m_token) {
        // Waits for a start task or listen job in progress, which holds this mutex; later ones
        // find null and leave the destroyed object alone.
        std::lock_guard<std::mutex> lock(m_token->mutex);
        m_token->conn = nullptr;
    }
    cleanse_secret(password);
    cleanse_secret(m_keptPassword);
}

bool DevConnection::StartEx(const VQNetConnectionParamV1* request, bool restart)
{
    if (!request)
        return false;
    // A restart passes m_request itself, whose password points into m_keptPassword: cleansing that
    // here would wipe the password about to be used.
    if (!restart) {
        m_request = *request;
        m_keptAddress = text_or_empty(request->address);
        m_keptUser = text_or_empty(request->user);
        cleanse_secret(m_keptPassword);
        m_keptPassword = text_or_empty(request->password);
        m_keptServer = text_or_empty(request->id_server_address);
        m_keptTerminal = text_or_empty(request->remote_terminal_info);
        m_keptUid = text_or_empty(request->register_uid);
    }
    const VQNetConnectionParamV1& r = *request;
    m_loginType = r.login_type;
    // This refusal and the next come before the login record, the token and running are touched,
    // so an earlier session goes on.
    if (needs_id_server(m_loginType) && !r.id_server_address)
        return false;
    const std::optional<std::string> json = build_login_json(r);
    if (!json)
        return false;
    const std::string requestAddress = text_or_empty(r.address);
    // For type 23 the requested address serves as the id server; the remaining types must clear a
    // value left by an earlier start.
    if (needs_id_server(m_loginType))
        m_idServer = r.id_server_address;
    else if (m_loginType == 23)
        m_idServer = requestAddress;
    else
        m_idServer.clear();
    m_userData = r.user_data;
    m_message = r.message_callback;
    m_messageEx = r.message_callback_ex;
    auto_reconnect = r.auto_reconnect != 0;

    const std::string protocol = protocol_text(r.protocol_choice, r.http_api != 0);
    const int port = sends_port_zero(m_loginType, protocol) ? 0 : r.port;
    const std::string tag = login_log_tag(r.address, port);
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT,
                     restart ? "[%s ch:%d this:%p] call login by reset\n" : "[%s ch:%d this:%p] user call login\n",
                     tag.c_str(), 0, static_cast<void*>(this));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // GetHttpDevInfo picks between the two by whether m_deviceId is empty, so type 0 must
        // clear the id of an earlier login.
        if (m_loginType == 0) {
            m_address = requestAddress;
            m_deviceId.clear();
        } else {
            m_deviceId = requestAddress;
            m_address = kLoopback;
        }
        log_tag = tag;
        user = text_or_empty(r.user);
        cleanse_secret(password);
        password = text_or_empty(r.password);
        logged_in = false;
        login_event.ResetEvent();
        crypto_mode = 0;
        // Comes last because it copies log_tag, user and password from the members just set, and
        // it needs the mutex held.
        fill_login_record(r, protocol, port);
    }

    auto token = std::make_shared<start_token>();
    token->conn = this;
    if (m_token) {
        // Retires a start still queued from an earlier call, so that just the latest request goes
        // on to create a session.
        std::lock_guard<std::mutex> lock(m_token->mutex);
        m_token->conn = nullptr;
    }
    m_token = token;
    running = true;
    // Captures by value because it may run after this call has returned, or even after the
    // connection is gone.
    auto task = [token, param = *json]() {
        // Held to the end of the task: Stop and the destructor lock the same mutex, so self cannot
        // be torn down half way.
        std::lock_guard<std::mutex> lock(token->mutex);
        DevConnection* self = token->conn;
        if (!self || !self->running)
            return;
        if (self->session) {
            self->session->stop();
            self->session.reset();
        }
        // Copied so that the connection's mutex is free while the session starts;
        // login_status_update locks it too.
        dev_login_info copy;
        {
            std::lock_guard<std::mutex> l(self->mutex);
            copy = self->login_info;
        }
        self->session = std::make_shared<session_conn>(self, self->m_io, param, std::move(copy));
        // Runs with the token's mutex held by this thread, so the callback must not call StartEx
        // or register_p2p_mode_listen of this connection, which would lock it again.
        if (self->configure_session)
            self->configure_session(*self->session);
        self->session->start();
    };
    if (m_io.running_in_this_thread())
        task();
    else
        m_io.post(std::move(task));
    // True means the start was accepted; whether the login succeeds shows in logged_in and
    // login_event.
    return true;
}

// Builds a fresh record instead of changing the old one, so the cookie and token of an earlier
// login do not survive. The caller holds mutex.
void DevConnection::fill_login_record(const VQNetConnectionParamV1& r, const std::string& protocol, int port)
{
    dev_login_info info;
    const std::string requestAddress = text_or_empty(r.address);
    info.ip_or_id = requestAddress;
    info.port = port;
    info.log_dev = log_tag;
    info.real_ip_or_id = requestAddress;
    info.real_port = port;
    info.user = user;
    info.password = password;
    info.protocol = protocol;
    info.requested_protocol = protocol;
    info.oem_type = oem_text(r.oem_type);
    info.oem_type_int = r.oem_type;
    info.login_option = r.login_option;
    info.reconnect = r.auto_reconnect != 0;
    info.remote_terminal_info = text_or_empty(r.remote_terminal_info);
    // Hashes the request's own port, not the port argument, which may have been set to 0.
    info.uid_hash = identity_hash(text_or_empty(r.register_uid), requestAddress, r.port, user);
    info.enable_http_api_version_check = r.enable_http_api_version_check != 0;
    info.enable_new_cgi_check = r.enable_new_cgi_check != 0;
    info.option_cgi = r.refuse_media != 0;
    info.own_p2p = r.login_type == 24;
    info.support_new_schedule = r.support_new_schedule != 0;
    info.callback_a = r.session_value;
    info.callback_b = reinterpret_cast<void*>(static_cast<std::intptr_t>(r.session_int));
    info.user_data = r.user_data;
    info.alarm_callback = reinterpret_cast<void*>(r.alarm_callback);
    info.message_callback = reinterpret_cast<void*>(r.message_callback);
    info.message_callback_ex = reinterpret_cast<void*>(r.message_callback_ex);
    info.login_text_callback = r.login_text_callback;
    const std::string extra = text_or_empty(r.extra_json);
    info.extra_json = parses_as_json(extra) ? extra : std::string();
    info.login_extra_json = text_or_empty(r.session_text);
    login_info = std::move(info);
}

bool DevConnection::Stop(bool reset)
{
    // Stop waits for work on the io thread, so it cannot run there; called from within the start
    // task it would also lock the token's mutex a second time.
    if (m_io.running_in_this_thread()) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT,
                         "[%s ch:%d this:%p] logout refused on the io thread\n", log_tag.c_str(), 0,
                         static_cast<void*>(this));
        return false;
    }
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT,
                     reset ? "[%s ch:%d this:%p] call logout by reset\n" : "[%s ch:%d this:%p] user call logout\n",
                     log_tag.c_str(), 0, static_cast<void*>(this));
    // Cleared first, so that a queued start gives up; clearing logged_in then turns new requests
    // away before the session is taken down.
    running = false;
    auto_reconnect = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        logged_in = false;
    }
    if (m_token) {
        // Waits for a start task that runs now; one still queued then does nothing.
        std::lock_guard<std::mutex> lock(m_token->mutex);
        m_token->conn = nullptr;
    }
    // Comes after the token is detached; the other way round, a queued start could create a new
    // session once this one is gone.
    m_io.sync_call([this] {
        if (session) {
            session->stop();
            session.reset();
        }
    });
    {
        // Done after the session has ended, since a status update copies in a whole record, cookie
        // included.
        std::lock_guard<std::mutex> lock(mutex);
        cleanse_secret(login_info.cookie);
        cleanse_secret(login_info.csrf_token);
    }
    if (reset)
        send_reset_message();
    return true;
}

void DevConnection::send_reset_message()
{
    if (m_messageEx)
        m_messageEx(kResetMessage, nullptr, m_userData);
    else if (m_message)
        m_message(kResetMessage, m_userData);
}

// Returns false without a restart when called on the io thread. Stop clears auto_reconnect and
// running; StartEx sets running again and takes auto_reconnect from the kept request.
bool DevConnection::Reset()
{
    if (!Stop(true))
        return false;
    login_event.ResetEvent();
    // The caller's buffers may be gone by now, so these members are pointed at the copies StartEx
    // kept.
    m_request.address = m_keptAddress.c_str();
    m_request.user = m_keptUser.c_str();
    m_request.password = m_keptPassword.c_str();
    m_request.id_server_address = m_keptServer.c_str();
    m_request.remote_terminal_info = m_keptTerminal.c_str();
    m_request.register_uid = m_keptUid.c_str();
    return StartEx(&m_request, true);
}

bool DevConnection::GetDevInfoEx(void* buffer, unsigned length)
{
    if (!logged_in || !buffer)
        return false;
    bool copied = false;
    m_io.sync_call([&] {
        // The length is capped because it is passed as an int: 0xFFFFFFFF would turn negative, and
        // becomes 2147483647 instead.
        if (session)
            copied = session->GetDevInfoEx(static_cast<char*>(buffer),
                                           static_cast<int>(std::min<unsigned>(length, 0x7fffffffu)));
    });
    return copied;
}

// Texts are copied without a NUL, and a shorter text leaves the rest of its field alone, so the
// caller must zero the record beforehand to find where each one ends.
bool DevConnection::GetHttpDevInfo(VQNetHttpDevInfo* out)
{
    if (!out)
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    const dev_login_info& i = login_info;
    // This also holds for a login that sends port 0, until a status update brings the real port.
    if (i.real_ip_or_id.empty() || i.real_port == 0)
        return false;
    copy_text(out->device, sizeof out->device, m_deviceId.empty() ? m_address : m_deviceId);
    copy_text(out->device_address, sizeof out->device_address, i.real_ip_or_id);
    out->device_port = static_cast<std::uint32_t>(i.real_port);
    out->https = i.protocol == "https" ? 1 : 0;
    out->password_enc = i.password_enc;
    out->support_recover_password = i.support_recover_password;
    out->use_recover_password = i.use_recover_password;
    copy_text(out->csrf_token, sizeof out->csrf_token, i.csrf_token);
    copy_text(out->cookie, sizeof out->cookie, i.cookie);
    copy_text(out->default_username, sizeof out->default_username, i.default_username);
    out->login_port = static_cast<std::uint32_t>(i.port);
    copy_text(out->protocol, sizeof out->protocol, i.protocol);
    out->channel_num = static_cast<std::uint32_t>(i.channel_num);
    out->analog_channel_num = static_cast<std::uint32_t>(i.analog_channel_num);
    out->activation_pwd = i.activation_pwd;
    out->syn_activation_pwd_enable = i.syn_activation_pwd_enable;
    out->bHas_default_connect_pwd = i.bHas_default_connect_pwd;
    out->bHas_system_default_pwd = i.bHas_system_default_pwd;
    out->recover_password_need_authentication = i.recover_password_need_authentication;
    out->set_recover_password_flag = i.set_recover_password_flag;
    out->set_recover_password_enable = i.set_recover_password_enable;
    copy_text(out->device_address_long, sizeof out->device_address_long, i.real_ip_or_id);
    return true;
}

// Blocks the calling thread until the promise is settled, which is why the io thread, where the
// session runs, is refused. The result is the session's number, or 0 for a refusal or failure.
unsigned DevConnection::_QuerySet(const void* record, unsigned code, timeout_task_type kind, unsigned extra,
                                  reply_destination dest)
{
    if (!logged_in)
        return 0;
    if (m_io.running_in_this_thread()) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT,
                         "[%s ch:%d this:%p] request %u refused on the io thread\n", log_tag.c_str(), 0,
                         static_cast<void*>(this), code);
        return 0;
    }
    auto promise = std::make_shared<std::promise<unsigned>>();
    std::future<unsigned> result = promise->get_future();
    bool ran = false;
    const bool called = m_io.sync_call([&] {
        ran = true;
        if (session)
            session->_QuerySet(promise, static_cast<const std::uint8_t*>(record), static_cast<std::uint16_t>(code),
                               static_cast<int>(kind), extra, std::move(dest));
        else
            promise->set_value(0);
    });
    // If the lambda never ran, nobody will set the promise, and since this function still owns it,
    // get would wait forever. If it did run, the promise was handed on or set, so the wait is
    // right whatever sync_call returned.
    if (!called && !ran)
        return 0;
    try {
        return result.get();
    } catch (...) {
        return 0;
    }
}

void DevConnection::_RemoteTestStop(unsigned id, const VQNetRemoteTestParam* stop_record)
{
    m_io.sync_call([&] {
        if (session)
            session->_RemoteTestStop(id, reinterpret_cast<const std::uint8_t*>(stop_record));
    });
}

bool DevConnection::SetEvenCheck(const std::string& text)
{
    bool handed = false;
    m_io.sync_call([&] {
        if (session) {
            session->SetCheckEven(text);
            handed = true;
        }
    });
    return handed;
}

// This and the getters below lock because login_status_update replaces the whole record; they
// return copies, which stay valid afterwards.
bool DevConnection::is_media()
{
    std::lock_guard<std::mutex> lock(mutex);
    return login_info.protocol == "media";
}

std::string DevConnection::device_address()
{
    std::lock_guard<std::mutex> lock(mutex);
    return login_info.real_ip_or_id;
}

int DevConnection::device_port()
{
    std::lock_guard<std::mutex> lock(mutex);
    return login_info.real_port;
}

std::uint32_t DevConnection::media_mode()
{
    std::lock_guard<std::mutex> lock(mutex);
    return crypto_mode;
}

std::uint32_t DevConnection::login_value()
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::uint32_t>(login_info.login_value);
}

void DevConnection::register_p2p_mode_listen(std::weak_ptr<GetPrivateKey> fetcher, void* job, std::uint16_t port,
                                             class_info kind)
{
    // Through the start token: a connection stopped or gone meanwhile is not touched.
    const std::shared_ptr<start_token> token = m_token;
    if (!token)
        return;
    auto work = [token, fetcher, job, port, kind] {
        std::lock_guard<std::mutex> lock(token->mutex);
        if (token->conn && token->conn->session)
            token->conn->session->register_p2p_mode_listen(fetcher, job, port, kind);
    };
    // On the io thread the work is done before returning; elsewhere it is queued, and a failure to
    // queue it is logged but not reported to the caller.
    if (m_io.running_in_this_thread())
        return work();
    if (!m_io.post_while_running(work))
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_DEVCONN, "%s register_p2p_mode_listen failed, io thread not running\n",
                         log_tag.c_str());
}

void DevConnection::unregister_p2p_mode_listen(void* job)
{
    const std::shared_ptr<start_token> token = m_token;
    if (!token)
        return;
    auto work = [token, job] {
        std::lock_guard<std::mutex> lock(token->mutex);
        if (token->conn && token->conn->session)
            token->conn->session->unregister_p2p_mode_listen(job);
    };
    if (m_io.running_in_this_thread())
        return work();
    if (!m_io.post_while_running(work))
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_DEVCONN,
                         "%s unregister_p2p_mode_listen failed, io thread not running\n", log_tag.c_str());
}

std::string DevConnection::protocol()
{
    std::lock_guard<std::mutex> lock(mutex);
    return login_info.protocol;
}

void DevConnection::login_status_update(login_status_kind kind, const dev_login_info* record)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A closing update keeps the last record, so address and port can still be read after the
    // connection ends.
    if (kind != status_closed && record) {
        login_info = *record;
        crypto_mode = static_cast<std::uint32_t>(record->mode_flag);
    }
    if (kind == status_logged_in) {
        logged_in = true;
        // Signalled after the record and mode are stored, so a woken thread that locks mutex reads
        // the new login.
        login_event.SetEvent();
    } else {
        logged_in = false;
        login_event.ResetEvent();
    }
}

} // namespace vqnet
