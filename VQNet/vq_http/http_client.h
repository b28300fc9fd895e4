// The asynchronous HTTP(S) client of the network library: bound to one server by its
// login parameters, it resolves the server once, keeps the connection of a keep-alive
// answer for its next request, runs one request at a time and hands each result to the
// request's callback on the network io thread. Public calls may come from any thread.
//
// Two instantiations: the POST client http_client<string_body, string_body> and the GET
// client http_client<empty_body, string_body>.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "vq_common/io_context.h"
#include "vq_common/vq_net_log.h"
#include "vq_http/client_info.h"
#include "vq_http/http_auth.h"
#include "vq_http/http_digest_hash.h"
#include "vq_http/http_client_log.h"
#include "vq_http/http_err.h"
#include "vq_http/private_client.h"
#include "vq_common/net_pool.h"

namespace vq {

template <class ReqBody, class ResBody>
class http_client : public std::enable_shared_from_this<http_client<ReqBody, ResBody>> {
public:
    using response_type = boost::beast::http::response<ResBody>;
    // (result: an http_err code, cause: the network, TLS or resolver error behind a failure,
    // the answer or, on failure, an empty answer)
    using callback = std::function<void(const boost::system::error_code&, const boost::system::error_code&,
                                        const response_type&)>;
    using connection_type = private_client<ReqBody, ResBody>;

    explicit http_client(const char* msg)
        : m_io(vqnet::net_pool().get_io_context()), m_resolver(m_io.native())
    {
        m_empty.version(11);
        m_empty.result(200);
        vqnet_log_module(VQNET_LOG_INFO, log_module, "===[ip:null, this:%p]: create http_client, msg:%s\n",
                         static_cast<void*>(this), msg ? msg : "null");
    }

    ~http_client()
    {
        vqnet_log_module(VQNET_LOG_INFO, log_module, "===[ip:%s, this:%p]: destroy http_client\n", log_ip(),
                         static_cast<void*>(this));
        parse_details::cleanse(login_.pwd);
        parse_details::cleanse(cookie);
        parse_details::cleanse(token);
        parse_details::cleanse(burn_token);
    }

    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;

    // Binds the client to its server and marks it running. Refused (false) while it runs,
    // and when the io thread does not run.
    bool set_login_param(login_param&& p)
    {
        bool ok = false;
        const bool ran = m_io.sync_call([&] {
            if (app_running_) {
                vqnet_log_module(VQNET_LOG_ERR, log_module,
                                 "===[ip:%s, this:%p]: set_login_param refused, the client runs\n", log_ip(),
                                 static_cast<void*>(this));
                return;
            }
            parse_details::cleanse(login_.pwd);
            login_ = std::move(p);
            app_running_ = true;
            watch_release();
            ok = true;
        });
        return ran && ok;
    }

    void async_post(client_info&& info, callback&& cb) { dispatch(std::move(info), std::move(cb), true, nullptr, false); }
    void async_get(client_info&& info, callback&& cb) { dispatch(std::move(info), std::move(cb), false, nullptr, false); }

    // POST that returns once the callback has run. On the io thread it would wait for
    // itself: refused at once there, its callback getting "operation_fail".
    // `reresolve` resolves the server again even when its endpoints are known.
    void post(client_info&& info, callback&& cb, bool reresolve)
    {
        if (m_io.running_in_this_thread()) {
            vqnet_log_module(VQNET_LOG_ERR, log_module,
                             "===[ip:%s, this:%p]: start post(%u):%s, result:refused on the io thread\n", log_ip(),
                             static_cast<void*>(this), ++m_requestCount, info.target.c_str());
            if (cb)
                cb(make_error(http_err::operation_fail), m_lastError, m_empty);
            return;
        }
        auto w = std::make_shared<waiter>();
        if (!dispatch(std::move(info), std::move(cb), true, w, reresolve))
            return;
        std::unique_lock<std::mutex> lock(w->mutex);
        w->cv.wait(lock, [&] { return w->done; });
    }

    // Stops the client: a request in progress ends with "app_stopped" (its callback is
    // dropped uncalled with `drop_callback`) and the kept connection is closed. Returns
    // once done on the io thread. A later set_login_param starts the client again.
    // False, at once, when the io thread does not run (after the library's release, whose
    // stop hook has ended the client already).
    bool stop(const char* msg, bool drop_callback)
    {
        vqnet_log_module(VQNET_LOG_INFO, log_module, "===[ip:null, this:%p]: stop http client, msg:%s\n",
                         static_cast<void*>(this), msg ? msg : "null");
        return m_io.sync_call([&] { stop_in_loop(drop_callback); });
    }

    // Header values of every later request, set by the owner while no request runs.
    std::string cookie;
    std::string token;
    std::string burn_token;
    int order_device_id = 0;
    int log_module = VQNET_MOD_HTTP_CLI;
    // Where Digest client nonces come from (tests fix them); empty: random.
    parse_details::cnonce_source cnonce_source_;

    // What the client's connections use, on the io thread.
    boost::asio::io_context& native_io() { return m_io.native(); }
    boost::asio::ip::tcp::resolver::results_type results_;
    bool app_running_ = false;
    login_param login_;

    void callback_fail(const boost::system::error_code& result, const boost::system::error_code& cause,
                       const std::string& target)
    {
        const bool sent = complete(result, cause, m_empty);
        log_failure(result, cause, target, sent);
    }

    void callback_data(const response_type& res, const boost::system::error_code& cause, const std::string& target)
    {
        const bool sent = complete(make_error(http_err::operation_success), cause, res);
        const unsigned status = res.result_int();
        if (status == 200) {
            if (!quiet_target(target))
                vqnet_log_module(VQNET_LOG_INFO, log_module,
                                 "===[ip:%s, this:%p]: stop post:%s, callback data:%d===<%d>, send_to_app:%d\n",
                                 log_ip(), static_cast<void*>(this), target.c_str(), static_cast<int>(status),
                                 static_cast<int>(res.body().size()), sent ? 1 : 0);
            return;
        }
        // Answer bodies may carry device secrets and never go to the log: its length does.
        vqnet_log_module(VQNET_LOG_ERR, log_module,
                         "===[ip:%s, this:%p]: stop post:%s, callback data:%d===<%d>, send_to_app:%d\n", log_ip(),
                         static_cast<void*>(this), target.c_str(), static_cast<int>(status),
                         static_cast<int>(res.body().size()), sent ? 1 : 0);
    }

    void remove_client(const connection_type* connection)
    {
        if (m_kept.lock().get() == connection)
            m_kept.reset();
    }

    // The server as the log names it.
    const char* log_ip() const
    {
        if (!login_.log_ip.empty())
            return login_.log_ip.c_str();
        return login_.ip.empty() ? "null" : login_.ip.c_str();
    }

private:
    struct waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };

    // Hands the request to the io thread; when the io thread does not run, the callback
    // gets "app_stopped" at once on this thread (false).
    bool dispatch(client_info&& info, callback&& cb, bool is_post, std::shared_ptr<waiter> w, bool reresolve)
    {
        info.connect_timeout = effective_timeout(info.connect_timeout, 5);
        info.request_timeout = effective_timeout(info.request_timeout, 15);
        auto self = this->shared_from_this();
        bool started = false;
        const bool ran = m_io.sync_call([&] {
            started = true;
            self->start(std::move(info), std::move(cb), is_post, std::move(w), reresolve);
        });
        if (ran || started)
            return true;
        vqnet_log_module(VQNET_LOG_ERR, log_module,
                         "===[ip:%s, this:%p]: start post(%u):%s, result:closed because the io thread is stopped\n",
                         log_ip(), static_cast<void*>(this), ++m_requestCount, info.target.c_str());
        if (cb)
            cb(make_error(http_err::app_stopped), m_lastError, m_empty);
        return false;
    }

    void log_start(const client_info& info, const char* step)
    {
        if (quiet_target(info.target))
            return;
        const std::string note = dbg_msg_string(info);
        vqnet_log_module(VQNET_LOG_INFO, log_module, "===[ip:%s, this:%p]: start post(%u):%s, dbg_msg:%s, %s\n",
                         log_ip(), static_cast<void*>(this), m_requestNumber, info.target.c_str(), note_text(note),
                         step);
    }

    void start(client_info&& info, callback&& cb, bool is_post, std::shared_ptr<waiter> w, bool reresolve)
    {
        if (m_inFlight) {
            // One request at a time: the earlier one ends here, once, and its connection
            // (or its pending resolve) reports nothing more.
            ++m_serial;
            if (auto kept = m_kept.lock())
                kept->close();
            m_kept.reset();
            callback_fail(make_error(http_err::operation_fail), m_lastError, m_currentTarget);
        }
        m_callback = std::move(cb);
        m_waiter = std::move(w);
        m_inFlight = true;
        m_requestNumber = ++m_requestCount;
        m_currentTarget = info.target;
        if (reresolve)
            results_ = {};
        if (!app_running_) {
            log_start(info, "result:closed because app stopped");
            callback_fail(make_error(http_err::app_stopped), m_lastError, info.target);
            return;
        }
        start_in_loop(std::move(info), is_post);
    }

    void start_in_loop(client_info&& info, bool is_post)
    {
        const std::shared_ptr<connection_type> kept = m_kept.lock();
        if (!results_.empty() && kept && !kept->closed() && kept->use_ssl() == info.use_ssl) {
            log_start(info, "send_request");
            kept->reuse(std::move(info.target), std::move(info.body));
            return;
        }
        if (!results_.empty()) {
            log_start(info, "connect_socket");
            create_client(std::move(info), is_post);
            return;
        }
        log_start(info, "async_resolve");
        m_resolver.async_resolve(
            login_.ip, std::to_string(login_.port),
            [self = this->shared_from_this(), info = std::move(info), is_post, serial = m_serial](
                const boost::system::error_code& ec,
                const boost::asio::ip::tcp::resolver::results_type& results) mutable {
                self->on_resolve(ec, results, std::move(info), is_post, serial);
            });
    }

    void on_resolve(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results,
                    client_info&& info, bool is_post, std::uint64_t serial)
    {
        if (serial != m_serial) {
            // Stopped or replaced while resolving: that request has had its end already.
            log_failure(make_error(app_running_ ? http_err::operation_fail : http_err::app_stopped), m_lastError,
                        info.target, false);
            return;
        }
        if (!app_running_)
            return callback_fail(make_error(http_err::app_stopped), m_lastError, info.target);
        if (ec)
            return callback_fail(make_error(http_err::resolve_err), ec, info.target);
        results_ = results;
        create_client(std::move(info), is_post);
    }

    void create_client(client_info&& info, bool is_post)
    {
        if (auto kept = m_kept.lock())
            kept->close();
        m_kept.reset();
        const std::string target = info.target;
        std::shared_ptr<connection_type> connection;
        try {
            connection = std::make_shared<connection_type>(this->shared_from_this(), std::move(info), is_post);
        } catch (...) {
        }
        if (!connection)
            return callback_fail(make_error(http_err::new_err), m_lastError, target);
        m_kept = connection;
        connection->start_hold_shared_ptr_timer();
        connection->connect_socket();
    }

    void stop_in_loop(bool drop_callback)
    {
        if (drop_callback)
            m_callback = nullptr;
        app_running_ = false;
        ++m_serial;
        m_resolver.cancel();
        callback_fail(make_error(http_err::app_stopped), m_lastError, "null");
        if (auto kept = m_kept.lock())
            kept->close();
        m_kept.reset();
        if (m_hook != 0) {
            m_io.remove_stop_hook(m_hook);
            m_hook = 0;
        }
    }

    // The library's release stops a running client; no callback follows it.
    void watch_release()
    {
        if (m_hook != 0)
            return;
        std::weak_ptr<http_client> weak = this->shared_from_this();
        m_hook = m_io.add_stop_hook([weak] {
            if (auto self = weak.lock()) {
                self->m_hook = 0;
                self->stop_in_loop(true);
            }
        });
    }

    // Ends the request in progress: its callback (when one waits) and a blocking post
    // waiting for it. True when a callback was called.
    bool complete(const boost::system::error_code& result, const boost::system::error_code& cause,
                  const response_type& res)
    {
        callback cb = std::move(m_callback);
        m_callback = nullptr;
        std::shared_ptr<waiter> w = std::move(m_waiter);
        m_waiter.reset();
        m_inFlight = false;
        if (cb)
            cb(result, cause, res);
        if (w) {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->done = true;
            w->cv.notify_all();
        }
        return static_cast<bool>(cb);
    }

    void log_failure(const boost::system::error_code& result, const boost::system::error_code& cause,
                     const std::string& target, bool sent)
    {
        vqnet_log_module(VQNET_LOG_ERR, log_module,
                         "===[ip:%s, this:%p]: stop post:%s, callback fail:%s===<%d-%s>, send_to_app:%d\n", log_ip(),
                         static_cast<void*>(this), target.c_str(), result.message().c_str(), cause.value(),
                         cause.message().c_str(), sent ? 1 : 0);
    }

    vq::io_context& m_io;
    boost::asio::ip::tcp::resolver m_resolver;
    callback m_callback;
    std::shared_ptr<waiter> m_waiter;
    std::weak_ptr<connection_type> m_kept;
    const boost::system::error_code m_lastError;
    response_type m_empty;
    bool m_inFlight = false;
    std::string m_currentTarget;
    std::uint64_t m_serial = 0;
    // Requests asked of this client, numbered from 1 in the traces ("start post(n)"),
    // also those refused before they started; the running one's number (io thread).
    std::atomic<unsigned> m_requestCount{0};
    unsigned m_requestNumber = 0;
    vq::io_context::stop_hook_id m_hook = 0;
};

using http_post_client = http_client<boost::beast::http::string_body, boost::beast::http::string_body>;
using http_get_client = http_client<boost::beast::http::empty_body, boost::beast::http::string_body>;

} // namespace vq
