// The relay and punch managers against hostile input from every side they listen to: the
// IoT router's replies (through the router record as the link hands them over, and
// straight into the reply callback: any head or none, any body, any sequence number,
// repeated), the reports of their relay and punch sessions (any status, win kind and
// protocols, from sessions they hold, from the winner, from a session they never made),
// the punch sessions' batch requests over filled address lists, the front end's stream
// calls and its refusals, waits that let the real sessions and timers run, and stops at any
// point. An input is a sequence of operations, each one byte followed by its arguments
// (see `run_op`).
//
// Whatever came: nothing crashes or reads outside its bytes; a reply through the record
// whose head or body lies over the router's bounds of its kind (counted on the value it
// builds; a frame may carry padding wide or deep enough to pass them) never reaches a
// manager's reader (its server list stays as it was); once a manager reported its
// own failure (status 2, connection 0) it reports nothing more; the punch manager gives its
// token back (its id leaves the pool's holders) and every port it hands back is a port;
// and both managers are gone a bounded time after the front end let go of them.
//
// The replies name any address, so the target runs in a network namespace of its own with
// only loopback up: nothing the real sessions send (nor a name lookup) leaves the machine.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <json/json.h>
#include <openssl/rand.h>

#include "fuzz/input_reader.h"
#include "fuzz/netns_loopback.h"
#include "fuzz/router_json_bounds.h"
#include "iot_link_stand_in.h"
#include "v1/common/global_config.h"
#include "v1/common/io_context_pool.h"
#include "v1/common/json_util.h"
#include "v1/common/v1_frame.h"
#include "v1/iot/session_iot_mng.h"
#include "v1/session/session_stun.h"
#include "v1/session/session_stun_mng.h"
#include "v1/session/session_turn.h"
#include "v1/session/session_turn_mng.h"

using namespace vq_p2p_v1;

namespace {

constexpr const char* kDid = "ABC123";
constexpr const char* kCode = "ABC";

io_context& loop()
{
    return io_context_pool<net_context_tag>::instance().first();
}

void on_loop(const std::function<void()>& f)
{
    loop().sync_post(f);
}

// The front end: answers success reports as the input says and checks that a manager
// that reported its own failure stays silent.
class front_stand_in : public client_base, public port_map_listener {
public:
    front_stand_in() : client_base(loop(), "front", "session_p2p", {}, 0, false) {}
    int handle_port_map_status(notify_status_info info) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_.count(info.mng_id)) {
            std::fprintf(stderr, "report after the manager's own failure: %s\n", info.msg);
            std::abort();
        }
        if (info.status == notify_fail && info.conn_id == 0)
            failed_.insert(info.mng_id);
        return info.status == notify_success ? answer.load() : 0;
    }
    std::atomic<int> answer{0};

private:
    std::mutex mutex_;
    std::set<std::uint32_t> failed_;
};

class listener_stand_in : public online_listener {
public:
    void handle_id_online_status(int) override {}
    void handle_id_online_status(int, std::uint32_t, std::uint32_t) override {}
};

class connection_stand_in : public local_connection {
public:
    void send_in_loop(buffer&&) override {}
    buffer_queue steal_first_cached_msg(std::string&) override { return {}; }
};

std::shared_ptr<link_stand_in> g_link;
std::shared_ptr<listener_stand_in> g_listener;

using reader = p2pfuzz::input_reader;

// A JSON value of any type, of the input's choosing (numbers at the edges of their ranges
// included).
Json::Value any_value(reader& in, int depth = 0)
{
    switch (in.byte() % 12) {
    case 0: return Json::Value();
    case 1: return Json::Value(in.byte() & 1);
    case 2: return Json::Value(Json::UInt(in.byte()));
    case 3: return Json::Value(Json::UInt(in.u32()));
    case 4: return Json::Value(Json::Int(-int(in.byte()) - 1));
    case 5: return Json::Value(Json::UInt64(~0ull - in.byte()));
    case 6: return Json::Value(double(in.u32()) / 7.0);
    case 7: return Json::Value(std::to_string(in.u32()));
    case 8: return Json::Value(in.bytes(in.byte() % 16));
    case 9: {
        Json::Value a(Json::arrayValue);
        if (depth < 3)
            for (int n = in.byte() % 4; n > 0; --n)
                a.append(any_value(in, depth + 1));
        return a;
    }
    case 10: return Json::Value(Json::objectValue);
    default: return Json::Value(Json::UInt(in.byte()) * 1000u);
    }
}

// An address a reply may name: mostly loopback ones, also names and texts that are none.
std::string any_ip(reader& in)
{
    static const char* const names[] = {"127.0.0.1", "127.0.0.2", "::1",     "relayhost", "", "999.1.1.1",
                                        "127.1",     "0.0.0.0",   "fe80::1", "a.b.c"};
    const std::uint8_t b = in.byte();
    if (b < 160)
        return "127.0.0." + std::to_string(1 + b % 8);
    return names[b % 10];
}

Json::Value server_list(reader& in)
{
    Json::Value list(Json::arrayValue);
    const int n = in.byte() % 40;
    for (int k = 0; k < n; ++k) {
        Json::Value s;
        s["ip"] = in.byte() % 16 == 0 ? any_value(in) : Json::Value(any_ip(in));
        s["port"] = in.byte() % 16 == 0 ? any_value(in) : Json::Value(Json::UInt(in.byte() % 4 == 0 ? 0 : 1 + in.byte()));
        s["time"] = in.byte() % 8 == 0 ? any_value(in) : Json::Value(Json::UInt(in.byte() % 30));
        list.append(s);
    }
    return list;
}

// `object`'s text with a "pad" member added: an array of zeros, as many as the input says
// (up to half a million), inside as many arrays as it says (up to 19): enough to pass any
// bound of the router's JSON by elements or by nesting. Written as text, so that even the
// widest is made at once and reaches the record before the managers' waits run out.
std::string write_padded(const Json::Value& object, reader& in)
{
    const std::uint8_t shape = in.byte();
    const std::uint32_t count = in.u16() << (shape & 3);
    const std::size_t depth = (shape >> 2) % 20;
    std::string text = write_json(object);
    const std::size_t end = text.rfind('}');
    if (end == std::string::npos)
        return text;
    std::string tail = object.empty() ? "\"pad\":" : ",\"pad\":";
    tail.append(depth + 1, '[');
    for (std::uint32_t k = 0; k < count; ++k)
        tail += k == 0 ? "0" : ",0";
    tail.append(depth + 1, ']');
    text.insert(end, tail);
    return text;
}

// A reply body of the shapes the managers read, with members of any type (and padding
// when `padded`).
std::string structured_body(reader& in, bool padded = false)
{
    static const char* const keys[] = {"create_time",    "send_packet_us",  "times_per_ip", "socket_number",
                                       "report_log",     "uuid",            "random",       "id",
                                       "retransmit",     "mtu_size",        "pair_timeout", "max_stream_per_stun",
                                       "recv_buf_per_stream", "easy_punch_count_same_time",
                                       "batch_punch_interval_time", "heartbeat_time"};
    Json::Value body(Json::objectValue);
    const std::uint8_t shape = in.byte();
    switch (shape % 5) {
    case 0:
    case 1: body["server_list"] = shape & 0x80 ? any_value(in) : server_list(in); break;
    case 2: {
        Json::Value list(Json::arrayValue);
        for (int n = in.byte() % 6; n > 0; --n) {
            Json::Value c;
            c["ip"] = in.byte() % 8 == 0 ? any_value(in) : Json::Value(any_ip(in));
            c["port"] = Json::UInt(in.byte() | (in.byte() << 8));
            list.append(c);
        }
        body["candidate"] = shape & 0x80 ? any_value(in) : list;
        break;
    }
    case 3: body["after_try"] = any_value(in); break;
    default: break;
    }
    for (int n = in.byte() % 6; n > 0; --n)
        body[keys[in.byte() % (sizeof keys / sizeof *keys)]] = any_value(in);
    // Small waits now and then, so the pairing timers fire within an input.
    if (in.byte() % 4 == 0)
        body["create_time"] = Json::UInt(in.byte() % 20);
    if (shape & 0x40)
        return write_json(any_value(in));
    return padded ? write_padded(body, in) : write_json(body);
}

std::string frame(const std::string& head, const std::string& body)
{
    std::string f(8, '\0');
    f[2] = char(head.size() & 0xFF);
    f[3] = char((head.size() >> 8) & 0xFF);
    for (int i = 0; i < 4; ++i)
        f[4 + i] = char((body.size() >> (8 * i)) & 0xFF);
    return f + head + body;
}

struct run_state {
    std::shared_ptr<front_stand_in> front;
    std::shared_ptr<session_stun_mng> stun;
    std::shared_ptr<session_turn_mng> turn;
    std::shared_ptr<session_stun> stray_stun;
    std::shared_ptr<session_turn> stray_turn;
    std::shared_ptr<connection_stand_in> conn = std::make_shared<connection_stand_in>();
};

// How many servers a manager's reply listed (on the loop).
std::size_t listed_servers(const run_state& s, bool stun)
{
    if (stun)
        return s.stun && s.stun->config() ? s.stun->config()->server_list.size() : 0;
    return s.turn && s.turn->config() ? s.turn->config()->server_list.size() : 0;
}

std::uint32_t stun_operate_id(run_state& s)
{
    std::uint32_t id = 0;
    on_loop([&] { id = s.stun ? s.stun->operate_id() : 0; });
    return id;
}

std::uint32_t pick_seq(reader& in, std::uint32_t operate_id)
{
    switch (in.byte() % 4) {
    case 0:
    case 1: return operate_id;
    case 2: return operate_id + 1 + in.byte() % 3;
    default: return in.u32();
    }
}

// A session of the punch manager: fd0, a batch socket, the winner or one it never made.
session_stun* pick_stun(reader& in, run_state& s)
{
    const std::uint8_t b = in.byte();
    if (!s.stun)
        return nullptr;
    switch (b % 5) {
    case 0: return s.stun->fd0().get();
    case 1: {
        const auto& fdx = s.stun->fdx_stuns();
        if (fdx.empty())
            return nullptr;
        auto it = fdx.begin();
        std::advance(it, (b >> 3) % fdx.size());
        return it->first;
    }
    case 2: {
        std::uint16_t l = 0, r = 0;
        return s.stun->get_win(l, r).get();
    }
    case 3: return s.stray_stun.get();
    default: return nullptr;
    }
}

session_turn* pick_turn(reader& in, run_state& s)
{
    const std::uint8_t b = in.byte();
    if (!s.turn)
        return nullptr;
    switch (b % 4) {
    case 0: {
        const auto& c = s.turn->candidates();
        return c.empty() ? nullptr : c[(b >> 2) % c.size()].get();
    }
    case 1: {
        std::uint16_t l = 0, r = 0;
        return s.turn->get_win(l, r).get();
    }
    case 2: return s.stray_turn.get();
    default: return nullptr;
    }
}

batch_domain_port batch_address(reader& in)
{
    batch_domain_port b;
    const std::uint8_t host = 1 + in.byte() % 8;
    if (in.byte() % 8 == 0) {
        b.ip = any_ip(in);
    } else {
        b.ip = "127.0.0." + std::to_string(host);
        b.addr[0] = 127;
        b.addr[3] = host;
    }
    b.port = static_cast<std::uint16_t>(in.byte() | (in.byte() << 8));
    return b;
}

// One operation of the input.
void run_op(reader& in, run_state& s)
{
    const std::uint8_t op = in.byte();
    switch (op % 12) {
    case 0: { // a router frame through the record: head and body of the input's choosing
        const bool to_stun = in.byte() & 1;
        std::uint32_t id = 0;
        if (to_stun)
            id = stun_operate_id(s);
        else
            on_loop([&] { id = s.turn ? s.turn->operate_id() : 0; });
        Json::Value head;
        head["msg"] = to_stun ? "/iot/p2p/punch" : "/iot/p2p/relay";
        head["act"] = "resp";
        const std::uint8_t r = in.byte();
        if (r % 8 != 7)
            head["ret"] = r % 8 == 6 ? "fail" : "ok";
        head["via"].append(pick_seq(in, id));
        // Bits of r above the "ret" choice: a padded head, a padded body, a raw head of
        // up to 64 KiB, a raw body of up to 16 MiB.
        std::string h = r & 0x08 ? write_padded(head, in) : write_json(head);
        if (in.byte() % 16 == 0) {
            const std::size_t length = r & 0x20 ? in.u16() : in.byte();
            h = in.bytes(length);
        }
        std::string body;
        if (in.byte() % 4 == 0) {
            std::size_t length = in.byte();
            length |= std::size_t(in.byte()) << 8;
            if (r & 0x40)
                length |= std::size_t(in.byte()) << 16;
            body = in.bytes(length);
        } else {
            body = structured_body(in, r & 0x10);
        }
        const std::string f = frame(h, body);
        std::size_t before = 0, after = 0;
        on_loop([&] {
            before = listed_servers(s, to_stun);
            net_head nh{reinterpret_cast<const unsigned char*>(f.data()), f.size()};
            session_iot_mng::instance().handle_session_iot_msg(kCode, g_link.get(), nh);
        });
        // The manager reads a reply it was handed in a task of its own, queued behind.
        on_loop([&] { after = listed_servers(s, to_stun); });
        if (after != before) {
            p2pfuzz::trap_if_over(h, kRouterHeadLimits);
            p2pfuzz::trap_if_over(body, kRouterReplyLimits);
        }
        break;
    }
    case 1: { // straight into a reply callback: no head, any sequence, repeated
        const bool to_stun = in.byte() & 1;
        std::uint32_t id = 0;
        if (to_stun)
            id = stun_operate_id(s);
        else
            on_loop([&] { id = s.turn ? s.turn->operate_id() : 0; });
        const std::uint8_t mode = in.byte();
        std::string head = R"({"ret":"ok"})";
        if (mode % 4 == 1)
            head = in.bytes(in.byte());
        const std::string body = mode & 0x10 ? in.bytes(in.byte()) : structured_body(in);
        const std::string error = in.bytes(in.byte() % 8);
        sess_callback_info info;
        if (mode % 4 != 2) {
            info.head = head.data();
            info.head_length = head.size();
        }
        info.body = body.data();
        info.body_length = body.size();
        info.error = error.c_str();
        info.seq = pick_seq(in, id);
        const int times = 1 + (mode >> 5) % 3;
        on_loop([&] {
            for (int k = 0; k < times; ++k) {
                if (to_stun && s.stun)
                    s.stun->iot_sess_callback(info);
                else if (!to_stun && s.turn)
                    s.turn->iot_sess_callback(info);
            }
        });
        break;
    }
    case 2: { // a punch session's end or success
        notify_stun_status_param p;
        const std::uint8_t k = in.byte();
        p.kind = k < 128 ? 1 : k < 224 ? 2 : k;
        p.win_type = in.byte() % 14;
        p.dev_protocol = in.byte();
        p.match_protocol = in.byte();
        on_loop([&] {
            p.session = pick_stun(in, s);
            if (s.stun)
                s.stun->notify_stun_status(p);
        });
        break;
    }
    case 3: { // a punch session's channel event
        notify_stun_status_param_sub p;
        const std::string msg = in.bytes(in.byte() % 8);
        p.msg = msg.c_str();
        p.value = in.byte() % 7;
        p.conn_id = in.byte() % 3;
        p.ptcp_id = in.byte();
        p.reserved = in.u32();
        on_loop([&] {
            if (s.stun)
                s.stun->notify_status(p);
        });
        break;
    }
    case 4: { // the punch sessions widen the search: addresses learnt, then a batch asked for
        const std::uint8_t which = in.byte();
        std::vector<batch_domain_port> ports, fds;
        for (int n = in.byte() % 4; n > 0; --n)
            ports.push_back(batch_address(in));
        for (int n = in.byte() % 4; n > 0; --n)
            fds.push_back(batch_address(in));
        on_loop([&] {
            if (!s.stun)
                return;
            auto& c = *s.stun->config();
            c.batch_port_list.insert(c.batch_port_list.end(), ports.begin(), ports.end());
            c.batch_fd_list.insert(c.batch_fd_list.end(), fds.begin(), fds.end());
            if (which & 1)
                s.stun->notify_start_batch_port();
            if (which & 2)
                s.stun->notify_start_batch_fd();
            if (which & 4)
                s.stun->notify_stop_batch();
        });
        break;
    }
    case 5: { // a relay session's report
        notify_turn_status_param p;
        const std::uint8_t k = in.byte();
        p.status = k < 128 ? 1 : k < 224 ? 2 : k % 7;
        p.win_type = in.byte() % 14;
        p.conn_id = in.byte() % 3;
        p.dev_protocol = in.byte();
        on_loop([&] {
            p.session = pick_turn(in, s);
            if (s.turn)
                s.turn->notify_turn_status(p);
        });
        break;
    }
    case 6: { // the front end's stream calls on the punch manager
        const std::uint8_t b = in.byte();
        const std::uint32_t id = in.byte();
        on_loop([&] {
            if (!s.stun)
                return;
            task_info task;
            task.client = s.conn;
            task.conn_id = 1 + id % 3;
            std::uint16_t l = 0, r = 0;
            switch (b % 7) {
            case 0: s.stun->add_stream_count(id, "fuzz"); break;
            case 1: s.stun->del_stream_count(id, "fuzz"); break;
            case 2: s.stun->start_business("fuzz", task, b & 0x80 ? "switch" : nullptr); break;
            case 3: {
                buffer_queue q;
                buffer f;
                append_frame(f, 0x01, "up");
                q.push_back(std::move(f));
                s.stun->send_frame(std::move(q), task.conn_id);
                break;
            }
            case 4: s.stun->stop_channel("fuzz", task.conn_id); break;
            case 5: s.stun->stop_cache_msg(task.conn_id); break;
            default: (void)s.stun->get_win(l, r); break;
            }
        });
        break;
    }
    case 7: { // the front end's calls on the relay manager
        const std::uint8_t b = in.byte();
        on_loop([&] {
            if (!s.turn)
                return;
            task_info task;
            task.client = s.conn;
            task.conn_id = 1;
            std::uint16_t l = 0, r = 0;
            switch (b % 4) {
            case 0: s.turn->start_business("fuzz", task); break;
            case 1: {
                buffer_queue q;
                buffer f;
                append_frame(f, 0x01, "up");
                q.push_back(std::move(f));
                s.turn->send_frame(std::move(q));
                break;
            }
            case 2: s.turn->send_end(b, "uuid"); break;
            default: (void)s.turn->get_win(l, r); break;
            }
        });
        break;
    }
    case 8: // time passes: the real sessions and the timers run
        std::this_thread::sleep_for(std::chrono::milliseconds(in.byte() % 8));
        break;
    case 9: { // how the front end answers the next success reports
        const std::uint8_t b = in.byte();
        if (s.front)
            s.front->answer = b % 3 == 0 ? 0 : b % 3 == 1 ? -17 : 1;
        break;
    }
    case 10: { // the front end stops a manager, or goes away
        const std::uint8_t b = in.byte();
        if (b % 3 == 0 && s.stun)
            s.stun->stop("fuzz stop", {}, 0, true);
        else if (b % 3 == 1 && s.turn)
            s.turn->stop("fuzz stop", {}, 0, true);
        else
            s.front.reset();
        break;
    }
    default: // the relay manager's list wait runs out at once
        on_loop([&] {
            if (s.turn && in.byte() % 4 == 0)
                s.turn->get_list_time = 0;
        });
        break;
    }
}

bool wait_for(const std::function<bool()>& done, int limit_ms)
{
    for (int k = 0; k < limit_ms; ++k) {
        bool ok = false;
        on_loop([&] { ok = done(); });
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Before any thread exists, so every loop thread lives in the new namespace.
    fuzz_netns::enter_own_network("fuzz_path_managers");
    // A small descriptor limit, so full fd batches meet the manager's own cap.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
    ::setrlimit(RLIMIT_NOFILE, &limit);

    io_context_pool<net_context_tag>::instance().start();
    // OpenSSL keeps a random generator per thread, reachable only through the thread's
    // own keys (which the leak checker cannot see) and freed when the thread ends: each
    // thread that draws a punch tag makes its one before the first input, so no input is
    // blamed for it, and the loop threads end before the leak check at exit.
    auto draw = [] {
        unsigned char b[4];
        RAND_bytes(b, sizeof b);
    };
    draw();
    for (std::size_t i = 0; i < io_context_pool<net_context_tag>::kLoops; ++i)
        io_context_pool<net_context_tag>::instance().loop(i).sync_post(draw);
    if (session_iot_mng::instance().start("fuzz", {{"", "routers.p2p.fuzz"}}) != 0)
        std::abort();
    // After the start, which installs the real link factory.
    set_iot_link_factory([](io_context&, const std::string& code) {
        g_link = std::make_shared<link_stand_in>(code);
        return g_link;
    });
    global_config::instance().set_local_ip("127.0.0.1");
    global_config::instance().set_operator_plmn(nullptr);
    g_listener = std::make_shared<listener_stand_in>();
    session_iot_mng::instance().subscribe_did(kDid, 1, g_listener);
    if (!wait_for([] { return g_link != nullptr; }, 2000))
        std::abort();
    on_loop([] {
        g_link->status_ = client_status::send_ready;
        session_iot_mng::instance().handle_session_iot_net_status(kCode, g_link.get(), client_status::send_ready);
    });
    // After every holder above exists, so it runs before their destructors.
    std::atexit([] {
        session_iot_mng::instance().stop("fuzz end", false);
        io_context_pool<net_context_tag>::instance().stop();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static std::uint32_t next_key = 1;
    if (size < 2)
        return 0;
    reader in{data, size};
    const std::uint8_t setup = in.byte();
    const bool easy = setup & 1;
    // A reply may have set the easy pool's size; every input starts with the usual one.
    session_iot_mng::instance().update_stun_parallel_count(32, 60);

    run_state s;
    s.front = std::make_shared<front_stand_in>();
    const std::uint32_t stun_key = next_key++;
    const std::uint32_t turn_key = next_key++;
    s.stun = std::make_shared<session_stun_mng>(loop(), kDid, s.front, stun_key, "http", 1, easy, 0);
    s.turn = std::make_shared<session_turn_mng>(loop(), kDid, s.front, turn_key, "http", 0);
    s.stun->get_list_time = 20 + (setup >> 1) % 64;
    s.turn->get_list_time = 20 + (setup >> 1) % 64;
    s.stray_stun = std::make_shared<session_stun>(loop(), kDid, s.stun, "http", std::chrono::steady_clock::now(),
                                                  false, 0);
    s.stray_turn =
        std::make_shared<session_turn>(loop(), kDid, s.turn, "http", std::chrono::steady_clock::now(), 0);
    s.stun->start("fuzz", 0);
    s.turn->start("fuzz", 0);
    // Both requests are out (or their managers stopped) before the input speaks.
    wait_for([&] { return (s.stun->operate_id() != 0 || s.stun->stopped()) &&
                          (s.turn->operate_id() != 0 || s.turn->stopped()); },
             1000);

    for (int ops = 0; in.more() && ops < 64; ++ops)
        run_op(in, s);

    std::weak_ptr<session_stun_mng> weak_stun = s.stun;
    std::weak_ptr<session_turn_mng> weak_turn = s.turn;
    s.stun->stop("fuzz end", {}, 0, true);
    s.turn->stop("fuzz end", {}, 0, true);
    on_loop([&] {
        s.stray_stun.reset();
        s.stray_turn.reset();
        s.stun.reset();
        s.turn.reset();
    });
    s.front.reset();
    // Posted work, cancelled timers and stopping sessions let go within a bounded time.
    if (!wait_for([&] { return weak_stun.expired() && weak_turn.expired(); }, 3000)) {
        std::fprintf(stderr, "a manager outlived its front end\n");
        std::abort();
    }
    // The hand-back was posted to the rendezvous manager: one more turn of the loop.
    bool holder = true;
    on_loop([] {});
    on_loop([&] { holder = session_iot_mng::instance().token_holders(easy).count(stun_key) != 0; });
    if (holder) {
        std::fprintf(stderr, "the punch token was not given back\n");
        std::abort();
    }
    std::set<std::uint16_t> pool = global_config::instance().take_punch_ports();
    if (pool.count(0)) {
        std::fprintf(stderr, "port 0 in the punch port pool\n");
        std::abort();
    }
    global_config::instance().put_punch_ports(std::move(pool));
    return 0;
}
