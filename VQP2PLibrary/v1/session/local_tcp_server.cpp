/*
 * Listens on one local address and port and turns each accepted application connection into a
 * started local_tcp_client. One accept is outstanding at a time: start_session makes the client
 * whose socket receives the connection, and on_accept starts, refuses or drops it and then arms
 * the next accept. At the bound on live connections, an ended or idle connection is closed to make
 * room, and the newcomer is refused when none qualifies. The connections share one byte budget.
 * The map of clients holds weak pointers, so entries are pruned before they are counted.
 */
#include "v1/session/local_tcp_server.h"


#include <fcntl.h>

#include <algorithm>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "v1/session/local_tcp_client.h"
#include "v1/session/session_p2p.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {
// The application may start processes while a mapping runs: they must not inherit the
// listening socket nor the application's connections, or the port keeps taking
// connections nobody accepts and a closed connection never ends for its reader once the
// mapping stops. The sockets are made by the event library without close-on-exec.
void local_server_keep_from_children(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    // A failed read gives -1, which must not be written back as flags; the descriptor then stays
    // as it was.
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}
} // namespace

local_tcp_server::local_tcp_server(io_context& ctx, std::string did, std::weak_ptr<client_base> parent)
    : net_base(ctx, std::move(did), "local_tcp_server", std::move(parent), 0, true),
      acceptor_(ctx.context()),
      retry_timer_(ctx.context()),
      budget_(std::make_shared<vq_p2p::mapping_budget>())
{
    clients_.max_load_factor(1.0f);
}

local_tcp_server::~local_tcp_server() = default;

// Must come before the start, which reads both values. The address is only stored here;
// start_in_loop parses it, so a malformed one shows up as a failed start.
void local_tcp_server::set_listen(std::string address, std::uint16_t port)
{
    address_ = std::move(address);
    port_ = port;
    set_log_ip(address_ + ":" + std::to_string(port_));
}

// The reason is stored before the stop, so it is already set while the stop runs.
void local_tcp_server::fail(const char* msg, const boost::system::error_code& ec)
{
    stop_reason_ = msg;
    stop(msg, ec, 0, false);
}

void local_tcp_server::start_in_loop()
{
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(address_, ec);
    if (ec) {
        fail("acceptor_open_err", ec);
        return;
    }
    const boost::asio::ip::tcp::endpoint endpoint(address, port_);
    // The parsed address decides the protocol, IPv4 or IPv6, so the socket is opened only after
    // parsing.
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) {
        fail("acceptor_open_err", ec);
        return;
    }
    local_server_keep_from_children(acceptor_.native_handle());
    // Has to be set before the bind to have effect on it: connections of an earlier listener
    // lingering on the port would otherwise make the bind fail.
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (ec) {
        fail("acceptor_set_option_err", ec);
        return;
    }
    acceptor_.bind(endpoint, ec);
    if (ec) {
        fail("acceptor_bind_err", ec);
        return;
    }
    acceptor_.listen(kBacklog, ec);
    if (ec) {
        fail("acceptor_listen_err", ec);
        return;
    }
    // With port 0 the system picks a free port, so the real one is read back from the socket.
    bound_port_ = acceptor_.local_endpoint(ec).port();
    // The status goes out before the first accept. A nonzero answer means no accepting, and
    // running_ is read again because the server may have been stopped during the call.
    if (process_net_status(client_status::send_ready) != 0 || !running_)
        return;
    start_session();
}

// Drops entries whose client is destroyed or stopped. The erase returns the next iterator, so the
// walk goes on validly after a removal.
void local_tcp_server::prune()
{
    for (auto it = clients_.begin(); it != clients_.end();) {
        auto client = it->second.lock();
        if (!client || client->stopped())
            it = clients_.erase(it);
        else
            ++it;
    }
}

void local_tcp_server::start_session()
{
    if (!running_)
        return;
    prune();
    std::shared_ptr<local_tcp_client> client;
    try {
        client = std::make_shared<local_tcp_client>(context(), did(), parent());
    } catch (const std::bad_alloc&) {
        fail("alloc_local_tcp_client_failed", {});
        return;
    }
    // The entry exists before any connection arrives, which is why on_accept leaves this client's
    // id out when it counts.
    clients_.emplace(client->unique_id(), client);
    auto self = shared_as<local_tcp_server>();
    // The handler owns the client while the accept is pending, since the map alone would not keep
    // it alive, and holds the server as well.
    acceptor_.async_accept(client->socket(), context().in_run([self, client](const boost::system::error_code& ec) {
        self->on_accept(client, ec);
    }));
}

void local_tcp_server::on_accept(const std::shared_ptr<local_tcp_client>& client, const boost::system::error_code& ec)
{
    if (!running_)
        return;
    if (ec) {
        clients_.erase(client->unique_id());
        if (!transient_accept_error(ec)) {
            fail("async_accept_err", ec);
            return;
        }
        write_log(spdlog::level::warn, "[{}] <async_accept>, transient error {}, retry", ec.message());
        // Waiting accept_retry before the next accept keeps a persisting error from turning into a
        // busy loop. A cancelled wait arrives with an error and starts nothing.
        retry_timer_.expires_after(accept_retry);
        auto self = shared_as<local_tcp_server>();
        retry_timer_.async_wait(context().in_run([self](const boost::system::error_code& e) {
            if (!e)
                self->start_session();
        }));
        return;
    }
    local_server_keep_from_children(client->socket().native_handle());
    // The newcomer is not counted: with a bound of 100, 99 others let it start, while 100 others
    // require one of them to go first.
    const std::size_t live = live_connections(client->unique_id());
    if (live >= max_connections && !make_room(client)) {
        refuse(client, live);
        // Refusing ends only this connection; without arming the next accept the port would stop
        // taking others.
        start_session();
        return;
    }
    // The client's limits and budget must be in place before its start. The cap and minimum share
    // are written again at every admitted connection, so a changed setting reaches the shared
    // budget then.
    client->delay_stop_time = client_delay_stop_time;
    client->opening_limit = opening_limit;
    budget_->set_cap(mapping_byte_cap);
    budget_->set_min_share(mapping_min_share);
    client->set_mapping_budget(budget_);
    client->start("accept_from_server", 0);
    start_session();
}

std::size_t local_tcp_server::live_connections(std::uint32_t except)
{
    prune();
    std::size_t live = 0;
    for (const auto& entry : clients_)
        live += entry.first != except ? 1 : 0;
    return live;
}

// Picks the earliest end of sending: of clients that ended at 5 s and 9 s, the first is returned.
// `since` is written only when a client is returned, so callers must not read it after null.
std::shared_ptr<local_tcp_client> local_tcp_server::ended_unanswered_longest(
    std::uint32_t except, std::chrono::steady_clock::time_point& since)
{
    std::shared_ptr<local_tcp_client> found;
    for (const auto& entry : clients_) {
        auto client = entry.second.lock();
        std::chrono::steady_clock::time_point ended;
        if (entry.first == except || !client || client->stopped() || !client->ended_unanswered(ended))
            continue;
        if (!found || ended < since) {
            found = std::move(client);
            since = ended;
        }
    }
    return found;
}

std::shared_ptr<local_tcp_client> local_tcp_server::idle_longest(std::uint32_t except,
                                                                 std::chrono::steady_clock::time_point now)
{
    // Those idle by what the library saw, the longest first; a look at the kernel's counts
    // of each then finds whether its application still reads (or writes) meanwhile. The
    // first one still idle after its look is the one idle longest.
    std::vector<std::shared_ptr<local_tcp_client>> idle;
    for (const auto& entry : clients_) {
        auto client = entry.second.lock();
        if (entry.first != except && client && !client->stopped() && now - client->last_byte() >= idle_displace_after)
            idle.push_back(std::move(client));
    }
    // Sorted before the looks, because a look can move last_byte() and change the order.
    std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a->last_byte() < b->last_byte(); });
    for (auto& client : idle) {
        client->refresh_progress();
        // Example with a limit of 60 s: clients idle 90 s and 70 s are tried in that order. If the
        // look finds a moved byte for the first, its last byte becomes later than `now`, the
        // difference falls below the limit, and the second is tried.
        if (now - client->last_byte() >= idle_displace_after && !client->waits_for_unseen_reader())
            return client;
    }
    return nullptr;
}

// Frees one place, preferring a connection whose application ended its sending without an answer
// over one that is merely idle. Returns false, with nothing closed, when neither kind exists.
bool local_tcp_server::make_room(const std::shared_ptr<local_tcp_client>& incoming)
{
    const auto now = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    const auto peer = incoming->socket().remote_endpoint(ec);
    // Only for the log; 0 stands for a peer address that could not be read.
    const int port = ec ? 0 : peer.port();
    std::chrono::steady_clock::time_point since;
    std::shared_ptr<local_tcp_client> out = ended_unanswered_longest(incoming->unique_id(), since);
    const char* reason = "ended_and_unanswered_at_the_mapped_ports_bound";
    if (out) {
        write_log(spdlog::level::warn,
                  "[{}] <on_accept>, the mapped port's bound, close port {} whose application ended its sending "
                  "{} ms ago with nothing from the device since, serve port {}",
                  out->app_port(), std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count(), port);
    } else if ((out = idle_longest(incoming->unique_id(), now))) {
        reason = "idle_at_the_mapped_ports_bound";
        write_log(spdlog::level::warn,
                  "[{}] <on_accept>, the mapped port's bound, close port {} idle for {} ms{}, serve port {}",
                  out->app_port(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - out->last_byte()).count(),
                  out->reader_unseen() ? " by its acknowledgements (the kernel will not show its reader)" : "", port);
    } else {
        return false;
    }
    // Erased at once, so the place is free in the map without waiting for the next prune.
    clients_.erase(out->unique_id());
    out->stop(reason, {}, 0, false);
    return true;
}

// The client was never started, so its socket is closed directly. The peer's port is read first,
// because a closed socket no longer has one.
void local_tcp_server::refuse(const std::shared_ptr<local_tcp_client>& client, std::size_t live)
{
    clients_.erase(client->unique_id());
    boost::system::error_code ec;
    const auto peer = client->socket().remote_endpoint(ec);
    write_log(spdlog::level::warn, "[{}] <on_accept>, {} live connections, the mapped port's bound, close port {}",
              live, ec ? 0 : peer.port());
    boost::system::error_code ignored;
    client->socket().close(ignored);
}

void local_tcp_server::stop_in_loop()
{
    // Includes the client of the pending accept, which is in the map too. The lock skips those
    // already destroyed.
    for (auto& [id, weak] : clients_) {
        (void)id;
        if (auto client = weak.lock())
            client->stop_post("because_local_server_is_stopped", true);
    }
    clients_.clear();
    boost::system::error_code ignored;
    retry_timer_.cancel(ignored);
    // Closing the acceptor completes a pending accept with an error; on_accept and start_session
    // both return early once running_ is false.
    acceptor_.close(ignored);
}

// Passes only readiness and closing to the session front end and returns its answer; other
// statuses count as handled with 0. The parent is held weakly, so it can be gone by now, which is
// reported as a failure.
int local_tcp_server::handle_net_status(client_status status)
{
    if (status != client_status::send_ready && status != client_status::close)
        return 0;
    auto front = parent_as<session_p2p>();
    if (!front) {
        write_log(spdlog::level::info, "[{}] <handle_net_status>, status:{}, parent_is_null", client_status_name(status));
        return vq_p2p_fail;
    }
    const int ret = front->handle_local_tcp_server_net_status(unique_id(), status);
    write_log(spdlog::level::info, "[{}] <handle_net_status>, status:{}, ret:{}", client_status_name(status), ret);
    return ret;
}

} // namespace vq_p2p_v1
