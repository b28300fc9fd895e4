/*
 * Stands in for what surrounds a path in the tests: a manager that records the path's
 * notifications, a local connection that produces and consumes data, and clients and reply bodies
 * for simulated servers. Outgoing pattern bytes go from pump() to the `send` callback; incoming
 * ones reach take() at once, or through pending_ and the timed read_step() when a slow application
 * is played. A mutex in each of the two recording classes lets a test thread read counters while
 * the io thread works. Callbacks run with that mutex released, since they may call back into the
 * same object.
 */
#include "support/path_stand_ins.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "recording_client_net.h"
#include "v1/common/json_util.h"
#include "v1/common/v1_frame.h"

namespace p2ptest {

RecordingPathManager::RecordingPathManager() : client_base(V1Loop(), "stand-in", "path_manager", {}, 0, false) {}

// Records the report first and calls on_success after the lock is gone, so the callback can
// already read reports(). The callback runs just when the success is accepted (answer_success is
// 0); a report with another status is answered with 0.
int RecordingPathManager::notify_turn_status(const vq_p2p_v1::notify_turn_status_param& p)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back({p.status, p.conn_id, p.ptcp_id, p.win_type, p.dev_protocol, p.match_protocol, ""});
    }
    if (p.status == vq_p2p_v1::notify_success) {
        if (answer_success == 0 && on_success)
            on_success();
        return answer_success;
    }
    return 0;
}

int RecordingPathManager::notify_stun_status(const vq_p2p_v1::notify_stun_status_param& p)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The kind is stored as the status and the ids as 0, so count(1) finds these successes;
        // turn reports share the same field and list.
        reports_.push_back({p.kind, 0, 0, p.win_type, p.dev_protocol, p.match_protocol, ""});
    }
    if (p.kind == 1) {
        if (answer_success == 0 && on_success)
            on_success();
        return answer_success;
    }
    return 0;
}

int RecordingPathManager::notify_status(const vq_p2p_v1::notify_stun_status_param_sub& p)
{
    // The text is copied for use after the call, and a null msg becomes "" because a std::string
    // cannot be built from null. These events have their own list, which count() does not look at.
    const Report r{p.value, p.conn_id, p.ptcp_id, 0, 0, 0, p.msg ? p.msg : ""};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        channel_events_.push_back(r);
    }
    if (on_channel)
        on_channel(r);
    return answer_status;
}

void RecordingPathManager::notify_start_batch_port()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++batch_port_;
}

void RecordingPathManager::notify_start_batch_fd()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++batch_fd_;
}

void RecordingPathManager::notify_stop_batch()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++stop_batch_;
}

std::vector<RecordingPathManager::Report> RecordingPathManager::reports() const
{
    // Returns a copy made under the lock, so the caller can walk it while further reports arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

std::vector<RecordingPathManager::Report> RecordingPathManager::channel_events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return channel_events_;
}

int RecordingPathManager::batch_port_calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return batch_port_;
}

int RecordingPathManager::batch_fd_calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return batch_fd_;
}

int RecordingPathManager::stop_batch_calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_batch_;
}

std::size_t RecordingPathManager::count(std::uint32_t status) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count_if(reports_.begin(), reports_.end(), [&](const Report& r) { return r.status == status; });
}

// ---- local connection ----

StandInLocalConnection::StandInLocalConnection(std::uint32_t seed, std::uint64_t total, bool framed)
    : pattern_(seed), total_(total), framed_(framed)
{
}

// Sends pattern bytes until the path blocks, the total is reached or there is no `send`. With a
// total of 2500 and a block of 1000 it sends 1000, 1000 and 500. The test of pumping_ is outside
// the lock, so callers must be on one thread.
void StandInLocalConnection::pump()
{
    if (pumping_)
        return; // a send inside a send (the path unblocked at once) goes on in the outer loop
    pumping_ = true;
    // A block of 0 is raised to 1; otherwise n would be 0 and the loop would not end.
    std::vector<std::uint8_t> chunk(std::max<std::size_t>(block, 1));
    for (;;) {
        std::size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Checked before bytes are generated, so a block loses nothing:
            // set_path_blocked(false) goes on at sent_.
            if (blocked_ || sent_ >= total_ || !send)
                break;
            n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total_ - sent_));
            pattern_.fill(chunk.data(), n);
            sent_hash_.update(chunk.data(), n);
            sent_ += n;
        }
        // From here the lock is free, because `send` may call set_path_blocked() before it
        // returns.
        vq_p2p_v1::buffer b;
        // A framed block starts with 0x01 and its length in little-endian order: 1000 bytes give
        // 01 E8 03 00 00. The header is in neither sent_ nor the hash.
        if (framed_) {
            vq_p2p_v1::append_u8(b, 0x01);
            vq_p2p_v1::append_u32le(b, static_cast<std::uint32_t>(n));
        }
        b.append(chunk.data(), n);
        vq_p2p_v1::buffer_queue q;
        q.push_back(std::move(b));
        send(std::move(q));
    }
    pumping_ = false;
}

// The caller holds mutex_. The first 4096 bytes are also kept as they came: with 4000 in prefix_,
// a piece of 200 adds 96.
void StandInLocalConnection::take(const unsigned char* data, std::size_t n)
{
    received_hash_.update(data, n);
    received_ += n;
    if (prefix_.size() < 4096)
        prefix_.append(reinterpret_cast<const char*>(data), std::min<std::size_t>(n, 4096 - prefix_.size()));
}

void StandInLocalConnection::send_in_loop(vq_p2p_v1::buffer&& data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a slow reader the data counts as read at once. With one it waits in pending_, and
    // received_ and the hash move on as read_step() takes it.
    if (rate_ == 0) {
        take(data.read_begin(), static_cast<std::size_t>(data.readable_bytes()));
        return;
    }
    pending_bytes_ += data.readable_bytes();
    peak_pending_ = std::max(peak_pending_, pending_bytes_);
    pending_.push_back(std::move(data));
}

// Plays an application that reads at the given rate. The object must be owned by a shared_ptr,
// because the posted step takes shared_from_this().
void StandInLocalConnection::start_slow_reader(std::uint64_t bytes_per_second)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // read_step() takes a hundredth of the rate per step, so a rate below 100 would round down
        // to 0 bytes and the queue would not drain.
        rate_ = std::max<std::uint64_t>(bytes_per_second, 100);
        read_anyway_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    }
    V1Loop().post([self = shared_from_this()] { self->read_step(); });
}

// Io thread: one step of the slow application; the timer lives in its own handler and
// holds the connection only weakly, so it ends with the connection.
void StandInLocalConnection::read_step()
{
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing is read until a path has waited for the application once, so that the queue can
        // fill to the high-water mark; after 20 seconds reading starts regardless, so a test whose
        // path does not wait still ends.
        const bool reading = app_waits_ > 0 || std::chrono::steady_clock::now() >= read_anyway_at_;
        // At 1000000 bytes per second a step may take 10000. Buffers of 4000 then go as 4000, 4000
        // and 2000, the last one staying in front with its read index moved.
        std::uint64_t budget = reading ? rate_ / 100 : 0;
        while (budget > 0 && !pending_.empty()) {
            vq_p2p_v1::buffer& front = pending_.front();
            const std::uint64_t n = std::min<std::uint64_t>(budget, front.readable_bytes());
            take(front.read_begin(), static_cast<std::size_t>(n));
            front.update_read_index(n);
            pending_bytes_ -= n;
            budget -= n;
            if (front.readable_bytes() == 0)
                pending_.pop_front();
        }
        // The exact opposite of app_blocked(), so a waiter is not woken while that still says
        // blocked. The list is swapped out and run after the lock, as a wake may register itself
        // again through wait_app_drained().
        if (pending_bytes_ < vq_p2p_v1::kPathQueueHighWater)
            wake.swap(waiters_);
    }
    for (auto& f : wake)
        f();
    // A new 10 ms timer for the next step, hence the hundredth of the rate above.
    auto timer = std::make_shared<boost::asio::steady_timer>(V1Loop().context(), std::chrono::milliseconds(10));
    std::weak_ptr<StandInLocalConnection> weak = shared_from_this();
    timer->async_wait([timer, weak](const boost::system::error_code& ec) {
        const auto self = weak.lock();
        if (!ec && self)
            self->read_step();
    });
}

bool StandInLocalConnection::app_blocked() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_bytes_ >= vq_p2p_v1::kPathQueueHighWater;
}

void StandInLocalConnection::wait_app_drained(std::function<void()> wake)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The count is not lowered again, so the first wait starts the slow reader for good.
    ++app_waits_;
    waiters_.push_back(std::move(wake));
}

std::uint64_t StandInLocalConnection::peak_app_queue() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_pending_;
}

int StandInLocalConnection::app_waits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return app_waits_;
}

// Hands over first_cached and leaves it empty, so a second call returns an empty queue. The
// control text is copied and comes with each call.
vq_p2p_v1::buffer_queue StandInLocalConnection::steal_first_cached_msg(std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++steals_;
    text = control_text;
    vq_p2p_v1::buffer_queue out;
    out.swap(first_cached);
    return out;
}

void StandInLocalConnection::set_path_blocked(bool blocked)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Repeating the current state neither counts as a change nor starts a pump.
        if (blocked_ == blocked)
            return;
        blocked_ = blocked;
        ++block_changes_;
    }
    // Called after the lock is released, because pump() takes it again. Inside a `send` this
    // returns at once and the outer loop sees the cleared flag.
    if (!blocked)
        pump();
}

std::uint64_t StandInLocalConnection::sent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}
std::uint64_t StandInLocalConnection::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}
// Covers pattern bytes without frame headers, whereas received_sha() covers whatever was
// delivered, headers included.
std::string StandInLocalConnection::sent_sha() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_hash_.hex();
}
std::string StandInLocalConnection::received_sha() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_hash_.hex();
}
std::string StandInLocalConnection::received_prefix() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return prefix_;
}
int StandInLocalConnection::steals() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return steals_;
}
int StandInLocalConnection::block_changes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return block_changes_;
}

// ---- simulators ----

std::string PeersScript(const std::string& name)
{
    return std::string(VQ_P2P_PEERS_DIR) + "/" + name;
}

// The simulator prints its service port on the first line and its control port on the second; each
// is waited for separately.
PathSimulator::PathSimulator(const std::vector<std::string>& argv) : process_(argv)
{
    std::string line;
    if (process_.read_line(line, vq_p2p_test::kFirstLineMs))
        port_ = std::atoi(line.c_str());
    if (process_.read_line(line, vq_p2p_test::kFirstLineMs))
        control_ = std::atoi(line.c_str());
    if (port_ == 0 && control_ > 0)
        port_ = -1; // no service port (a simulator without one), control only
}

// Sends one command line over a connection of its own and returns the parsed JSON answer line. If
// connecting or sending fails, the result is a null value.
Json::Value PathSimulator::request(const std::string& line) const
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return Json::Value();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(control_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Json::Value out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        const std::string request = line + "\n";
        // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end
        // the test process. A partial send counts as a failure.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            std::string answer;
            char chunk[65536];
            // The answer may come in pieces. Reading stops at its newline, at a close, after five
            // seconds of silence or after 1000 reads.
            for (int i = 0; i < 1000 && answer.find('\n') == std::string::npos; ++i) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 5000) <= 0)
                    break;
                const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
                if (n <= 0)
                    break;
                answer.append(chunk, static_cast<std::size_t>(n));
            }
            Json::CharReaderBuilder builder;
            std::string errs;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            reader->parse(answer.data(), answer.data() + answer.size(), &out, &errs);
        }
    }
    ::close(fd);
    return out;
}

bool PathSimulator::set(const std::string& name, const std::string& json_value) const
{
    // json_value is raw JSON, so a string needs its own quotes. A failed request gives null, which
    // reads as "" and so returns false.
    return request("set " + name + " " + json_value).asString() == "ok";
}

// The relay is returned even if it did not start, so the caller has to check ok(). Both values are
// quoted without escaping and must hold no quote or backslash.
std::unique_ptr<PathSimulator> StartV0Relay(const std::string& device, const std::string& ticket_hex)
{
    auto relay = std::make_unique<PathSimulator>(std::vector<std::string>{"/usr/bin/python3", PeersScript("v0_relay.py")});
    if (relay->ok()) {
        relay->set("device", "\"" + device + "\"");
        relay->set("ticket_hex", "\"" + ticket_hex + "\"");
    }
    return relay;
}

std::string PunchReplyBody(const std::vector<std::pair<std::string, int>>& stuns, const std::string& uuid,
                           std::uint64_t random, bool report_log)
{
    // Starts as null and becomes an object with the first key; append() makes the arrays in the
    // same way. With no stuns there is no server_list key at all.
    Json::Value body;
    for (const auto& s : stuns) {
        Json::Value e;
        e["ip"] = s.first;
        e["port"] = s.second;
        body["server_list"].append(e);
    }
    body["retransmit"].append(100);
    body["retransmit"].append(200);
    body["create_time"] = 5000;
    body["pair_timeout"] = 3000;
    body["heartbeat_time"] = 1000;
    body["client_heartbeat_timeout"] = 5000;
    body["work_heartbeat_timeout"] = 8000;
    body["uuid"] = uuid;
    // The cast names JsonCpp's own 64-bit type; where std::uint64_t is a different type of the
    // same size, the conversion would be ambiguous.
    body["random"] = Json::UInt64(random);
    body["report_log"] = report_log;
    // The scheduling counts go to the token pools (overwriting the easy count).
    body["easy_punch_count_same_time"] = 32;
    body["batch_punch_interval_time"] = 60;
    return vq_p2p_v1::write_json(body);
}

// Each relay is a pair of port and time on the loopback address: (9000, 20) becomes an entry with
// port 9000 and time 20. Both timeouts exceed their heartbeat times, 4000 against 1000 when free
// and 6000 against 2000 at work.
std::string RelayReplyBody(const std::vector<std::pair<int, int>>& relays, const std::string& uuid,
                           std::uint64_t random, const std::string& id, bool report_log)
{
    Json::Value body;
    for (const auto& r : relays) {
        Json::Value e;
        e["ip"] = "127.0.0.1";
        e["port"] = r.first;
        e["time"] = r.second;
        body["server_list"].append(e);
    }
    body["create_time"] = 3000;
    body["free_heartbeat_time"] = 1000;
    body["free_heartbeat_timeout"] = 4000;
    body["work_heartbeat_time"] = 2000;
    body["work_heartbeat_timeout"] = 6000;
    body["report_log"] = report_log;
    body["uuid"] = uuid;
    body["random"] = Json::UInt64(random);
    body["id"] = id;
    return vq_p2p_v1::write_json(body);
}

} // namespace p2ptest
