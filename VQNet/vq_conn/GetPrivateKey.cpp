/*
 * Fetches a stream key by turning an asynchronous HTTP POST into a blocking call, and passes
 * path-mode changes on to a job as JSON status texts. The calling thread copies the login values
 * under the connection's mutex, posts the request and sleeps on the reply's condition variable
 * until the completion, a stop or the end of the network pool wakes it. The reply's mutex guards
 * the running and done flags, and is taken before the connection's mutex, never after it.
 */
#include "vq_conn/GetPrivateKey.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "vq_common/net_pool.h"
#include "vq_common/secret_text.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/DevConnection.h"
#include "vq_http/http_client.h"

namespace vqnet {

namespace {

using post_client = vq::http_client<boost::beast::http::string_body, boost::beast::http::string_body>;

} // namespace

std::atomic<std::uint32_t>& GetPrivateKey::counter()
{
    static std::atomic<std::uint32_t> value{1};
    return value;
}

// The old counter value becomes the number, so two fetchers made on different threads cannot share
// one.
GetPrivateKey::GetPrivateKey(DevConnection* connection) : number(counter().fetch_add(1)), m_connection(connection)
{
}

GetPrivateKey::~GetPrivateKey()
{
    // A fetch that was stopped after its answer arrived leaves the text here, so it is wiped with
    // the object.
    cleanse_secret(m_reply.key_reply);
}

const char* GetPrivateKey::mode_text(int mode)
{
    switch (mode) {
    case 0: return "p2p mode";
    case 1: return "relay mode";
    case 2: return "lan mode";
    default: return "unknown mode";
    }
}

void GetPrivateKey::stop()
{
    {
        // Changing the flag under the mutex keeps the notification from falling between a waiter's
        // check and its sleep.
        std::lock_guard<std::mutex> lock(m_reply.mutex);
        m_running = false;
    }
    m_reply.cv.notify_all();
}

bool GetPrivateKey::get_private_key(std::string& key_id, std::string& key, bool& generation, int& login_type)
{
    std::unique_lock<std::mutex> lock(m_reply.mutex);
    if (!m_running || !m_connection)
        return false;
    // The completion needs the io thread, so waiting on that thread would block the very work
    // being waited for.
    if (net_pool().get_io_context().running_in_this_thread()) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_HTTP_CLI, "GetPrivateKey refused on the io thread\n");
        return false;
    }
    vq::login_param target;
    std::string cookie, token;
    bool https = false;
    {
        std::lock_guard<std::mutex> conn_lock(m_connection->mutex);
        const dev_login_info& info = m_connection->login_info;
        cookie = info.cookie;
        token = info.csrf_token;
        target.ip = info.real_ip_or_id;
        target.port = info.real_port;
        target.log_ip = m_connection->log_tag;
        target.pin_id = info.tls_pin_id();
        https = info.protocol == "https";
        // This and the login type are written before the request goes out, so they can be set even
        // when the call returns false.
        generation = info.enable_encryption != 0;
        login_type = m_connection->login_type();
    }
    if (login_type == 24)
        target.ext[0] = 1;

    auto client = std::make_shared<post_client>("GetPrivateKey");
    client->cookie = std::move(cookie);
    client->token = std::move(token);
    if (!client->set_login_param(std::move(target))) {
        cleanse_secret(client->cookie);
        cleanse_secret(client->token);
        return false;
    }
    vq::client_info request;
    request.target = "/API/Web/Get_Private_Key";
    char body[32];
    std::snprintf(body, sizeof body, "{\"number\":%d}", 1);
    request.body = body;
    request.use_ssl = https;
    request.connect_timeout = connect_timeout;
    request.request_timeout = request_timeout;
    std::snprintf(request.dbg_msg, sizeof request.dbg_msg, "preview_ch_%u", channel);
    m_done = false;
    m_reply.got_reply = false;
    GetPrivateKey* self = this;
    auto* reply = &m_reply;
    // The answer is kept with a flag set together with it: an answer that comes before
    // the wait below is not lost. The client is stopped with its completion dropped
    // before this call returns, so the completion never outlives the fetcher.
    auto done = [self, reply](const boost::system::error_code& result, const boost::system::error_code&,
                              const post_client::response_type& res) {
        complete_stream_key_fetch(*reply, result, res);
        {
            std::lock_guard<std::mutex> l(reply->mutex);
            self->m_done = true;
        }
        reply->cv.notify_all();
    };
    // The hand-over waits for the io thread, where a failure completes at once and takes
    // the fetcher's mutex: the mutex is not held across it.
    lock.unlock();
    client->async_post(std::move(request), std::move(done));
    lock.lock();
    // A stop made while the mutex was released is seen here before the first sleep. The 100 ms
    // limit lets the loop check the pool, whose end need not signal this condition variable.
    while (m_running && !m_done) {
        m_reply.cv.wait_for(lock, std::chrono::milliseconds(100));
        if (!net_pool().running())
            break;
    }
    // A stop wins over an answer that has already arrived; a missing answer without a stop means
    // that the pool ended.
    const bool ended_by_stop = !m_running || !m_done;
    std::string answer;
    bool answered = false;
    if (!ended_by_stop) {
        answer = std::move(m_reply.key_reply);
        m_reply.key_reply.clear();
        answered = m_reply.got_reply;
        m_reply.got_reply = false;
    }
    // The completion locks this mutex too, so it is released while the client is stopped.
    lock.unlock();
    client->stop(ended_by_stop ? "app_stopped" : "GetPrivateKey", true);
    cleanse_secret(client->cookie);
    cleanse_secret(client->token);
    lock.lock();
    bool ok = false;
    if (answered)
        ok = read_stream_key_answer(answer, key_id, key);
    cleanse_secret(answer);
    return ok;
}

void GetPrivateKey::notify_p2p_mode(void* job, class_info kind, int mode, const std::string&, const std::string&)
{
    if (!job)
        return;
    if (kind != class_info::preview && kind != class_info::record_play && kind != class_info::record_download)
        return;
    // The pointer must have been converted to void* from a p2p_mode_job*, since the cast back
    // adjusts nothing.
    auto* j = static_cast<p2p_mode_job*>(job);
    // Only changes are reported: modes 1, 1, 0 give "relay mode", nothing, then "p2p mode". The
    // initial INT_MAX lets the first real mode through.
    if (mode == j->last_p2p_mode)
        return;
    j->last_p2p_mode = mode;
    char text[64];
    std::snprintf(text, sizeof text, "{\"status\":\"%s\"}", mode_text(mode));
    if (kind == class_info::record_play && gEnableRecordPlayStatus)
        vqnet_log_printf("%s ch:%u recordplay=%p %s\n", j->connection_name().c_str(), j->job_channel(), job, text);
    j->notify_status_text(text);
}

void GetPrivateKey::register_p2p_mode_listen(void* job, std::uint16_t port, class_info kind)
{
    if (!m_connection)
        return;
    // The weak pointer is empty unless a shared_ptr already owns the fetcher, so this cannot work
    // from a constructor.
    m_connection->register_p2p_mode_listen(weak_from_this(), job, port, kind);
}

void GetPrivateKey::unregister_p2p_mode_listen(void* job)
{
    if (!m_connection)
        return;
    m_connection->unregister_p2p_mode_listen(job);
}

} // namespace vqnet
