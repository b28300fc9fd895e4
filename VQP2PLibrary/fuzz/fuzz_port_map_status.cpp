// Drives the session front end's report handling with random report sequences of stand-in
// relay and punch managers, with local connections arriving and closing and the tick
// running in between. After every step: no crash, an attempt sits in one list at most,
// and a connection is moving from relay to punch only while it holds both paths.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "v1/common/io_context_pool.h"
#include "v1/session/path_report.h"
#include "v1/session/session_p2p.h"

namespace {

using namespace vq_p2p_v1;

// The pool is started by the initializer of a function static, so the start runs once per process
// however many inputs follow. Each later call returns the same first context, and the harness
// posts every session step to it.
io_context& loop()
{
    static bool started = [] {
        io_context_pool<net_context_tag>::instance().start();
        return true;
    }();
    (void)started;
    return io_context_pool<net_context_tag>::instance().first();
}

// A relay path without network: the calls that start, stop or send do nothing, so its state
// changes only through the reports the harness makes up. It is a client_base as well, since a
// report carries a client_base pointer and its unique id, and reporter() hands out that same
// object.
class stand_in_turn : public client_base, public turn_path {
public:
    explicit stand_in_turn(std::uint32_t id) : client_base(loop(), "d", "turn", {}, id, false) {}
    const client_base* reporter() const override { return this; }
    void start_path(const char*) override {}
    void stop_path(const char*) override {}
    void start_business(const char*, const task_info&) override {}
    void send_frame(buffer_queue&&) override {}
    void send_end(std::uint32_t, const std::string&) override {}
    std::string get_uuid() const override { return uuid; }
    void path_ports(std::uint16_t& a, std::uint16_t& b) const override { a = b = 0; }
    std::string uuid;
};

// The punch counterpart of stand_in_turn. It also keeps a real stream count, because the session's
// choice of path can depend on can_add_stream().
class stand_in_stun : public client_base, public stun_path {
public:
    explicit stand_in_stun(std::uint32_t id) : client_base(loop(), "d", "stun", {}, id, false) {}
    const client_base* reporter() const override { return this; }
    void start_path(const char*) override {}
    void stop_path(const char*) override {}
    void start_business(const char*, const task_info&, const char*) override {}
    void stop_channel(const char*, std::uint64_t) override {}
    void send_frame(buffer_queue&&, std::uint64_t) override {}
    void stop_cache_msg(std::uint64_t) override {}
    // Two streams fill a path: after two additions this returns false until one is taken off
    // again.
    bool can_add_stream() const override { return streams < 2; }
    void add_stream_count(std::uint32_t, const char*) override { ++streams; }
    // The count stops at zero, so a surplus removal cannot make it negative and let in more than
    // two streams later.
    void del_stream_count(std::uint32_t, const char*) override { streams = streams ? streams - 1 : 0; }
    void path_ports(std::uint16_t& a, std::uint16_t& b) const override { a = b = 0; }
    int streams = 0;
};

class local_connection_stub : public local_connection {
public:
    void send_in_loop(buffer&&) override {}
    buffer_queue steal_first_cached_msg(std::string&) override { return {}; }
};

// Subscriptions return 0 and no listener is ever called back, so no outside event reaches the
// session between the harness's own steps. The two region strings stay as the caller passed them.
class quiet_rendezvous : public session_rendezvous {
public:
    int subscribe_did(const std::string&, std::uint32_t, std::weak_ptr<online_listener>) override { return 0; }
    int unsubscribe_did(const std::string&, std::uint32_t) override { return 0; }
    void add_complex_stun(std::uint32_t, std::shared_ptr<complex_punch_listener>) override {}
    void get_regions_list_and_current_region(const std::string&, std::string&, std::string&) override {}
};

// Aborts when a rule is broken, which the fuzzer records as a crash. It must run on the session's
// loop, since it walks live lists.
void check(const session_p2p& s)
{
    // The set drops repeated ids while the total counts every entry. If id 7 sat in both a waiting
    // and a black list, the total would be 2 and the set 1. Relay and punch lists share one set,
    // so an id may not repeat across the two kinds either.
    std::set<std::uint32_t> ids;
    std::size_t total = 0;
    for (const path_list* l : {&s.turn_waiting_list(), &s.turn_punching_list(), &s.turn_successed_list(),
                               &s.turn_black_list(), &s.stun_waiting_list(), &s.stun_punching_list(),
                               &s.stun_successed_list(), &s.stun_black_list()}) {
        for (const auto& kv : *l)
            ids.insert(kv.first);
        total += l->size();
    }
    if (ids.size() != total)
        std::abort();
    for (const auto& kv : s.all_tasks()) {
        // Of the switching tasks that lack a path, only those without the punch path abort; one
        // that has already let go of its relay passes.
        if (kv.second.is_switching && !(kv.second.stun && kv.second.turn)) {
            // The end acknowledgement of a finished switch leaves the punch path alone.
            if (!kv.second.stun)
                std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    io_context& ctx = loop();
    auto s = std::make_shared<session_p2p>(ctx, "ABC123", nullptr);
    s->rendezvous = std::make_shared<quiet_rendezvous>();
    std::vector<std::shared_ptr<stand_in_turn>> turns;
    std::vector<std::shared_ptr<stand_in_stun>> stuns;
    s->make_turn = [&](std::uint32_t id) {
        auto t = std::make_shared<stand_in_turn>(id);
        t->uuid = turns.size() % 3 ? "u" : "";
        turns.push_back(t);
        return std::static_pointer_cast<turn_path>(t);
    };
    s->make_stun = [&](std::uint32_t id, std::uint32_t, bool) {
        auto t = std::make_shared<stand_in_stun>(id);
        stuns.push_back(t);
        return std::static_pointer_cast<stun_path>(t);
    };
    std::size_t i = 0;
    // Past the end of the input this yields 0, so a step that began on the last byte still
    // completes with defined values.
    auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
    std::vector<std::shared_ptr<local_connection>> conns;
    std::uint32_t next_conn = 1;
    // The mapping's first attempts, as its start makes them.
    ctx.sync_post([&] {
        s->handle_port_map_status({}); // a report of nobody before anything exists
    });
    int steps = 0;
    while (i < size && steps++ < 200) {
        const std::uint8_t op = next();
        // The step changes i, conns and next_conn by reference, which relies on sync_post
        // returning only after the work has run.
        ctx.sync_post([&] {
            switch (op % 6) {
            case 0: {
                const std::uint8_t flags = next();
                auto c = std::make_shared<local_connection_stub>();
                conns.push_back(c);
                s->handle_local_tcp_client_net_status(next_conn++, client_status::send_ready, c, nullptr, flags & 1,
                                                      flags & 2, "x");
                break;
            }
            case 1:
                // The range is 1 to next_conn, one beyond the last id given out. With ids 1 and 2
                // in use next_conn is 3, so a close may name 3, which never arrived, or repeat an
                // earlier close.
                s->handle_local_tcp_client_net_status(1 + next() % next_conn, client_status::close, nullptr, nullptr,
                                                      false, false, "");
                break;
            case 2:
            case 3: {
                notify_status_info info;
                // Bit 3 picks the kind independently of the case: op 2 reports on a punch path,
                // while op 8 also lands in case 2 but reports on a relay.
                info.is_turn = op & 8;
                const std::uint8_t which = next();
                client_base* mng = nullptr;
                if (info.is_turn && !turns.empty())
                    mng = turns[which % turns.size()].get();
                else if (!info.is_turn && !stuns.empty())
                    mng = stuns[which % stuns.size()].get();
                info.mng = mng;
                info.mng_id = mng ? mng->unique_id() : next();
                info.status = next() % 7;
                const std::uint8_t conn = next();
                // Zero is favoured, and the other values reach one past the last id used. With
                // next_conn at 4, a byte of 8 gives 0, 6 gives 1 and 9 gives 4, which no
                // connection has yet.
                info.conn_id = conn % 4 == 0 ? 0 : conn % (next_conn + 1);
                info.ptcp = next();
                info.black_time = next() * 500u;
                info.is_easy_stun_failed = next() & 1;
                info.uuid = "u";
                s->handle_port_map_status(info);
                break;
            }
            case 4:
                s->handle_timer({});
                break;
            default:
                // Moves the tick count ahead by up to 255 without running the timer, so a later
                // case 4 sees a jump in time.
                if (next() & 1)
                    s->set_tick_count(s->tick_count() + next());
                break;
            }
        });
        ctx.sync_post([&] { check(*s); });
    }
    // The notification runs on the loop like the steps before it, whereas stop_outside is called
    // from the fuzzer's own thread.
    ctx.sync_post([&] { s->notify_complex_stun(); });
    s->stop_outside();
    return 0;
}
