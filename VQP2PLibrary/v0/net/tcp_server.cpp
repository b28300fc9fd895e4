/*
 * Runs a listening socket as a chain of completions on one io service: resolve, bind and listen,
 * then one accept at a time, each accepted connection being started or turned away before the next
 * accept begins. A failure that is not retried goes through handle_error into stop_in_loop, which
 * cancels whatever still waits. The cancelled completions come back the same way, and the last of
 * them lets finish_stop run. The three pending flags tell which completions are outstanding, so
 * each is set before its operation begins and cleared first in its handler.
 */
#include "v0/net/tcp_server.h"

#include <thread>

#include "core/common/accept_errors.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/traced_post.h"
#include "v0/net/socket_paths.h"

namespace vq_p2p {

namespace {

constexpr int kBacklog = 128;

io_service& pool_service()
{
    return io_service_pool::instance(std::thread::hardware_concurrency()).get_io_service();
}

} // namespace

tcp_server::tcp_server()
    : io_service_(pool_service()),
      resolver_(io_service_.context()),
      acceptor_(io_service_.context()),
      deadline_timer_(io_service_.context()),
      retry_timer_(io_service_.context())
{
}

tcp_server::~tcp_server() = default;

std::uint32_t tcp_server::generate_seq()
{
    static std::atomic<std::uint32_t> s_seq{1};
    return s_seq.fetch_add(1);
}

// Stored without a lock and read later on the io thread by start_in_loop, so call this before
// start.
void tcp_server::set_ip_and_port(const std::string& ip, int port)
{
    ip_ = ip;
    port_ = port;
}

tcp_server::tcp::endpoint tcp_server::listen_endpoint() const
{
    // on_resolve writes the endpoint on the io thread while other threads may read it here. The
    // stop does not reset it.
    std::lock_guard<std::mutex> lock(mutex_);
    return listen_endpoint_;
}

void tcp_server::start()
{
    if (started_.exchange(true)) {
        log(spdlog::level::err, "<start> refused: a tcp server runs once");
        return;
    }
    log(spdlog::level::info, "<start>");
    post_traced(io_service_, "start", __LINE__, shared_from_this(), [this] { start_in_loop(); });
}

void tcp_server::stop()
{
    log(spdlog::level::info, "<stop> begin");
    // Set ahead of the posted stop, so that a handler running in between ends instead of beginning
    // new work.
    stopped_ = true;
    stop_by_user_ = true;
    // On the io thread the stop runs now: the caller's next step finds the port closed.
    if (io_service_.running_in_this_thread()) {
        stop_in_loop("call <stop>");
        return;
    }
    post_traced(io_service_, "stop", __LINE__, shared_from_this(), [this] { stop_in_loop("call <stop>"); });
}

void tcp_server::stop_sync()
{
    socket_paths::socket_stop_sync(*this);
}

int tcp_server::process_connect_status(connect_status status)
{
    connect_status_ = status;
    // A repeated status is not passed on, so the subclass hears changes only.
    if (status == last_connect_status_)
        return 0;
    last_connect_status_ = status;
    return handle_connect_status(status);
}

void tcp_server::start_read_deadline_timer(int seconds)
{
    // Zero disarms by moving the expiry out of reach; the wait itself stays outstanding. Otherwise
    // 5 with the default tick_ of 1000 ms gives 5 s.
    if (seconds == 0)
        deadline_timer_.expires_at(std::chrono::steady_clock::time_point::max());
    else
        deadline_timer_.expires_after(tick_ * seconds);
}

void tcp_server::base_clear_all()
{
    // Handlers read stopped_ to learn of the stop, so this may run only when none is outstanding.
    stopped_ = false;
    connect_status_ = net_uninitialized;
    last_connect_status_ = net_uninitialized;
}

void tcp_server::start_in_loop()
{
    if (stopped_) {
        log(spdlog::level::err, "<start_in_loop> the server is stopping");
        return;
    }
    // Armed before the resolve, so a name that takes too long to resolve ends the start.
    start_read_deadline_timer(read_deadline_);
    deadline_pending_ = true;
    wait_deadline("tcp_server::start_in_loop");
    process_connect_status(net_resolveing);
    // Port 0 is allowed: the system then picks a free port, and on_resolve reads back which one.
    if (port_ < 0 || port_ > 65535) {
        log(spdlog::level::err, "<start_in_loop> port {} is outside 0-65535", port_);
        // The deadline wait is already outstanding here, so this call only cancels it; its handler
        // then completes the stop.
        handle_error(error_code(), "resolve error", net_resolve_err);
        return;
    }
    // The flag covers the resolve as well as the accept, since the two are never outstanding
    // together.
    accept_pending_ = true;
    auto self = shared_from_this();
    resolver_.async_resolve(
        ip_, std::to_string(port_),
        io_service_.in_run([this, self](const error_code& ec, const tcp::resolver::results_type& results) {
            on_resolve(ec, results);
        }));
}

void tcp_server::on_resolve(const error_code& ec, const tcp::resolver::results_type& results)
{
    accept_pending_ = false;
    // A resolve cancelled by the stop also arrives here with an error; handle_error then reports
    // no status because stopped_ is set.
    if (ec || results.empty()) {
        handle_error(ec, "resolve error", net_resolve_err);
        return;
    }
    if (stopped_) {
        handle_error(error_code(), "<on_resolve> stopped", net_closed);
        return;
    }
    const tcp::endpoint endpoint = results.begin()->endpoint();
    error_code e;
    acceptor_.open(endpoint.protocol(), e);
    if (e) {
        handle_error(e, "open error", net_bind_err);
        return;
    }
    // Has to come before the bind to have an effect on it.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), e);
    if (e) {
        handle_error(e, "set_option error", net_bind_err);
        return;
    }
    acceptor_.bind(endpoint, e);
    if (e) {
        handle_error(e, "bind error", net_bind_err);
        return;
    }
    acceptor_.listen(kBacklog, e);
    if (e) {
        handle_error(e, "listen error", net_listen_err);
        return;
    }
    {
        error_code ignored;
        const tcp::endpoint local = acceptor_.local_endpoint(ignored);
        std::lock_guard<std::mutex> lock(mutex_);
        listen_endpoint_ = local;
    }
    // Listening has no time limit, so the deadline is disarmed but not cancelled:
    // deadline_pending_ stays true, and the stop still has to wait for that handler.
    start_read_deadline_timer(0);
    process_connect_status(net_accepted);
    start_session();
}

// Prepares the client for the next connection before that connection exists, because the accept
// needs its socket to fill.
void tcp_server::start_session()
{
    std::shared_ptr<tcp_client> client = create_client();
    if (!client) {
        handle_error(error_code(), "start_session call create_client err", net_create_tcp_session_err);
        return;
    }
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->second.expired())
            it = clients_.erase(it);
        else
            ++it;
    }
    clients_.max_load_factor(1.0f);
    // The map holds a weak pointer, so it keeps no client alive; until the accept ends, the
    // handler's copy does.
    clients_.emplace(generate_seq(), client);
    client->active_ = false;
    client->heart_beat_on_ = false;
    accept_into(client);
}

void tcp_server::accept_into(const std::shared_ptr<tcp_client>& client)
{
    accept_pending_ = true;
    auto self = shared_from_this();
    acceptor_.async_accept(client->socket_,
                           io_service_.in_run([this, self, client](const error_code& ec) { on_accept(ec, client); }));
}

void tcp_server::on_accept(const error_code& ec, const std::shared_ptr<tcp_client>& client)
{
    accept_pending_ = false;
    // Tested before the error, since an accept aborted by the stop arrives with an error too and
    // is no accept failure.
    if (stopped_) {
        handle_error(error_code(), "<on_accept> stopped", net_closed);
        return;
    }
    if (ec && transient_accept_error(ec)) {
        log(spdlog::level::err, "<on_accept> accept failed for now ({}), trying again in {} ms", ec.message(),
            accept_retry_delay_.count());
        error_code ignored;
        // The same client is used for the retry, and an accept needs a socket that is not open.
        client->socket_.close(ignored);
        retry_pending_ = true;
        // The wait keeps a lasting shortage of descriptors or memory from turning into a busy loop
        // of failing accepts.
        retry_timer_.expires_after(accept_retry_delay_);
        auto self = shared_from_this();
        retry_timer_.async_wait(io_service_.in_run([this, self, client](const error_code&) {
            trace_scope scope("tcp_server::accept_retry", __LINE__, this);
            retry_pending_ = false;
            if (stopped_) {
                handle_error(error_code(), "<accept_retry> stopped", net_closed);
                return;
            }
            accept_into(client);
        }));
        return;
    }
    if (ec) {
        handle_error(ec, "accept error", net_accept_err);
        return;
    }
    if (take_slot(client))
        client->start();
    // Runs whether or not the connection got a place: a refused one must not end the listening.
    start_session();
}

// Decides whether an accepted connection may run, and books its place. A displaced client gives
// its place back only when its own run ends, so with a bound of 2 the count may read 3 for a
// moment.
bool tcp_server::take_slot(const std::shared_ptr<tcp_client>& client)
{
    const std::size_t bound = max_clients.load();
    const std::size_t live = live_clients_->load();
    if (bound != 0 && live >= bound && !displace_one(client)) {
        error_code ec;
        const tcp::endpoint peer = client->socket_.remote_endpoint(ec);
        log(spdlog::level::warn, "<on_accept> {} connections run, the bound of this listener: close port {}", live,
            ec ? 0 : peer.port());
        error_code ignored;
        client->socket_.close(ignored);
        return false;
    }
    live_clients_->fetch_add(1);
    // last_byte_ begins at 0, the clock's epoch; without this the new connection could look idle
    // for a very long time.
    client->note_byte_moved();
    if (client_budget_)
        client->send_budget_.share(client_budget_);
    // The deleter holds the counter and not the server, because a client may outlive the server.
    auto counter = live_clients_;
    // A null pointer with a deleter: the count goes down once, when the client lets go of it.
    client->server_slot_ = std::shared_ptr<void>(nullptr, [counter](void*) { counter->fetch_sub(1); });
    return true;
}

// Picks one running client to stop, or returns false. With a limit of 10 s and clients idle for 12
// s and 30 s, the 30 s one goes; a client left unanswered for only 1 s would go before both.
bool tcp_server::displace_one(const std::shared_ptr<tcp_client>& incoming)
{
    const auto now = std::chrono::steady_clock::now();
    const auto idle = idle_displace_after.load();
    std::shared_ptr<tcp_client> unanswered;
    std::chrono::steady_clock::time_point unanswered_since;
    std::shared_ptr<tcp_client> idlest;
    for (const auto& entry : clients_) {
        std::shared_ptr<tcp_client> c = entry.second.lock();
        // Only running connections hold a place.
        if (!c || c == incoming || !c->running_ || c->stopped_)
            continue;
        if (const auto since = c->unanswered_end_since()) {
            if (!unanswered || *since < unanswered_since) {
                unanswered = c;
                unanswered_since = *since;
            }
            continue;
        }
        // The cheap test comes first, so the look at the peer's progress is taken only for clients
        // that seem idle.
        if (now - c->last_byte() < idle)
            continue;
        // What the reader took since the last supervision tick; one the kernel will not
        // show is not idle while bytes wait for it.
        c->note_peer_progress();
        // Repeated because note_peer_progress may just have moved last_byte() forward.
        if (now - c->last_byte() < idle || c->waits_for_unseen_reader())
            continue;
        if (!idlest || c->last_byte() < idlest->last_byte())
            idlest = c;
    }
    const std::shared_ptr<tcp_client>& out = unanswered ? unanswered : idlest;
    if (!out)
        return false;
    error_code ec;
    // Both ports are read before the stop, which may close the displaced socket; a failed read is
    // logged as port 0.
    const tcp::endpoint peer = incoming->socket_.remote_endpoint(ec);
    error_code ec_out;
    const tcp::endpoint out_peer = out->socket_.remote_endpoint(ec_out);
    const auto ms = [&](std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
    };
    if (unanswered)
        log(spdlog::level::warn,
            "<on_accept> {} connections run: close port {} whose application ended its sending {} ms ago "
            "with no answer since, serve port {}",
            live_clients_->load(), ec_out ? 0 : out_peer.port(), ms(unanswered_since), ec ? 0 : peer.port());
    else
        log(spdlog::level::warn, "<on_accept> {} connections run: close port {} idle for {} ms{}, serve port {}",
            live_clients_->load(), ec_out ? 0 : out_peer.port(), ms(idlest->last_byte()),
            idlest->reader_unseen_ ? " by its acknowledgements (the kernel will not show its reader)" : "",
            ec ? 0 : peer.port());
    // The entry stays in clients_ and is dropped at a later accept, once the client is gone.
    out->stop();
    return true;
}

// The handler keeps the bare pointer trace_name, so pass a string that outlives the wait, such as
// a literal.
void tcp_server::wait_deadline(const char* trace_name)
{
    auto self = shared_from_this();
    deadline_timer_.async_wait(io_service_.in_run([this, self, trace_name](const error_code&) {
        trace_scope scope(trace_name, __LINE__, this);
        handle_read_deadline_timer();
    }));
}

void tcp_server::handle_read_deadline_timer()
{
    deadline_pending_ = false;
    if (stopped_) {
        handle_error(error_code(), "<handle_read_deadline_timer> stopped", net_closed);
        return;
    }
    // Moving the expiry aborts the wait and brings the handler here early, so the expiry decides
    // and not the error code. After listening begins it lies at the maximum, and the wait is
    // simply renewed.
    if (deadline_timer_.expiry() > std::chrono::steady_clock::now()) {
        deadline_pending_ = true;
        wait_deadline("tcp_server::handle_read_deadline_timer");
        return;
    }
    handle_error(error_code(), "read timer time out", net_recv_timeout_err);
}

// Reports the cause before stopping, so the subclass hears it ahead of net_closed.
void tcp_server::handle_error(const error_code& ec, const char* reason, connect_status status)
{
    log(spdlog::level::err, "message:{}<--->{}<--->{}<--->{}", ec.value(), reason ? reason : "null",
        connect_status_name(status), ec ? ec.message() : std::string("null"));
    // Operations the stop aborted end silently; net_closed comes from the end of the stop.
    if (!stopped_ && status != net_closed)
        process_connect_status(status);
    stop_in_loop("<handle_error> call");
}

// Runs several times in one stop. With an accept and the deadline outstanding, the first call
// cancels both and returns, the first handler to come back calls again and returns, and the second
// one reaches finish_stop.
void tcp_server::stop_in_loop(const char* reason)
{
    if (reason)
        log(spdlog::level::info, "<stop_in_loop>, message:{}", reason);
    stopped_ = true;
    // last_connect_status_ is left alone, so the net_closed that finish_stop passes on still
    // counts as a change.
    connect_status_ = net_closed;
    for (auto& entry : clients_) {
        if (std::shared_ptr<tcp_client> client = entry.second.lock()) {
            client->force_closed_by_server = true;
            client->stop();
        }
    }
    clients_.clear();
    resolver_.cancel();
    if (acceptor_.is_open()) {
        error_code ignored;
        acceptor_.cancel(ignored);
        acceptor_.close(ignored);
    }
    if (deadline_pending_)
        deadline_timer_.cancel();
    if (retry_pending_)
        retry_timer_.cancel();
    // Finishing while a handler is outstanding would reset stopped_, and that handler would carry
    // on as if the server still ran.
    if (accept_pending_ || deadline_pending_ || retry_pending_)
        return;
    finish_stop();
}

void tcp_server::finish_stop()
{
    // Not reset afterwards, so stopping a server that has already ended does not report net_closed
    // again.
    if (!closed_reported_) {
        closed_reported_ = true;
        process_connect_status(net_closed);
    }
    base_clear_all();
    sub_clear_all();
    log(spdlog::level::info, "<stop_in_loop>");
    // Comes after the reports and the clearing, so that a released waiter finds them done.
    if (!waiters_.signal_all() && stop_by_user_)
        log(spdlog::level::info, "<stop_async> end");
}

} // namespace vq_p2p
