// The first generation's relay and punch managers against hostile router replies, handed
// over as the IoT session hands them to their real handlers: the relay server list
// (TurnInfo) to the relay manager, the punch reply (PunchRep) and later device candidates
// (CandRep) to the punch manager. Each reply is parsed from the input's bytes or built
// from a few of its fields (addresses on loopback, names, unspecified and broadcast
// addresses, any port and wait, long lists), in any order and repeated, between waits that
// let the real relay and punch sessions run, and stops at any point. An input is a
// sequence of operations, each one byte followed by its arguments (see `run_op`).
//
// Whatever came: nothing crashes or reads outside its bytes, and both managers are gone a
// bounded time after their stop.
//
// The replies name any address, so the target runs in a network namespace of its own with
// only loopback up: nothing the real sessions send (nor a name lookup) leaves the machine.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <google/protobuf/stubs/logging.h>

#include "fuzz/input_reader.h"
#include "fuzz/netns_loopback.h"
#include "tests/support/idle_session.h"
#include "v0/common/io_service_pool.h"
#include "v0/proto/iot_punch.pb.h"
#include "v0/proto/iot_turn.pb.h"
#include "v0/punch/client_manager_stun.h"
#include "v0/server/client_manager_iot.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "v0/turn/client_manager_turn.h"
#include "v0/turn/local_tcp_session_turn.h"

using namespace vq_p2p;

namespace {

constexpr const char* kDevice = "ABCfuzz";

// The input, with the hosts and ports a router may name.
struct reader : p2pfuzz::input_reader {
    // A host as a router may name one.
    std::string host()
    {
        static const char* const hosts[] = {"127.0.0.1", "127.0.0.2", "", "0.0.0.0", "255.255.255.255",
                                            "::1",       "224.0.0.1", "relay.p2p.invalid"};
        return hosts[byte() % (sizeof hosts / sizeof hosts[0])];
    }
    // Any port of the field's 32 bits: mostly 1-65535, at times 0 or above.
    std::uint32_t port()
    {
        const std::uint8_t kind = byte();
        const std::uint32_t low = u16();
        return kind & 0x80 ? low + 65536u * (kind & 0x7f) : low;
    }
};

// A message parsed from the input's next bytes (a length byte, then at most that many).
template <class Message>
bool parse_raw(reader& in, Message& out)
{
    const std::string body = in.bytes(in.byte() * 4u);
    return out.ParseFromString(body);
}

void fill_candidates(reader& in, iot_punch::Candidate& cand, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        auto* e = cand.add_endpoint();
        e->set_ip(in.host());
        e->set_port(in.port());
    }
}

iot_turn::TurnInfo built_turn_info(reader& in)
{
    iot_turn::TurnInfo info;
    const unsigned servers = in.byte() % 40;
    for (unsigned i = 0; i < servers; ++i) {
        auto* s = info.add_server_list();
        s->set_ip(in.host());
        s->set_port(in.port());
        s->set_time(in.byte() % 4 == 0 ? in.u16() << 8 : in.byte() % 3);
    }
    info.set_uuid(in.bytes(in.byte() % 64));
    info.set_report_log(in.byte() & 1);
    return info;
}

iot_punch::PunchRep built_punch_reply(reader& in)
{
    iot_punch::PunchRep reply;
    fill_candidates(in, *reply.mutable_cand(), in.byte() % 80);
    reply.set_uuid(in.bytes(in.byte() % 48));
    reply.set_heartbeat(in.byte() % 4 == 0 ? in.u16() << 16 : in.byte() % 20);
    reply.set_syn_interval(in.byte() % 4 == 0 ? in.u16() << 16 : in.u16() % 600);
    const unsigned hosts = in.byte() % 48;
    for (unsigned i = 0; i < hosts; ++i) {
        auto* h = reply.mutable_stun()->add_host();
        h->set_ip(in.host());
        h->set_port(in.port());
    }
    const unsigned intervals = in.byte() % 6;
    for (unsigned i = 0; i < intervals; ++i)
        reply.mutable_stun()->add_interval(in.byte() % 4 == 0 ? in.u16() << 16 : in.u16() % 600);
    reply.set_report_log(in.byte() & 1);
    reply.set_mtu(in.byte() % 3 == 0 ? in.u16() : 1400);
    reply.set_stun_data(in.bytes(in.byte() % 64));
    return reply;
}

struct run_state {
    std::shared_ptr<client_manager_turn> turn;
    std::shared_ptr<client_manager_stun> stun;
};

void run_op(reader& in, run_state& s)
{
    switch (in.byte() % 8) {
    case 0: { // a relay server list from raw bytes
        iot_turn::TurnInfo info;
        if (parse_raw(in, info))
            s.turn->handle_iot_response(std::move(info));
        break;
    }
    case 1:
        s.turn->handle_iot_response(built_turn_info(in));
        break;
    case 2: { // a punch reply from raw bytes
        iot_punch::PunchRep reply;
        if (parse_raw(in, reply))
            s.stun->handle_iot_response(std::move(reply));
        break;
    }
    case 3:
        s.stun->handle_iot_response(built_punch_reply(in));
        break;
    case 4: { // further candidates from raw bytes
        iot_punch::CandRep more;
        if (parse_raw(in, more))
            s.stun->handle_iot_response(std::move(more));
        break;
    }
    case 5: {
        iot_punch::CandRep more;
        fill_candidates(in, *more.mutable_cand(), in.byte() % 80);
        s.stun->handle_iot_response(std::move(more));
        break;
    }
    case 6: // the sessions run for a while
        std::this_thread::sleep_for(std::chrono::milliseconds(in.byte() % 64));
        break;
    default:
        if (in.byte() & 1)
            s.turn->stop(CALL_BY_STOP);
        else
            s.stun->stop(CALL_BY_STOP);
        break;
    }
}

// Waits until `done` holds, `ms` at the most.
template <class Done>
bool wait_for(Done done, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The IoT manager is never started: the managers' requests go nowhere, and the input
// gives the replies.
std::shared_ptr<client_manager_iot> g_iot;
std::shared_ptr<local_tcp_session_turn> g_turn_owner;
// The top-level session the punch manager reports to: it takes every report.
std::shared_ptr<p2ptest::IdleSession> g_session;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Before any thread exists, so every loop thread lives in the new namespace.
    fuzz_netns::enter_own_network("fuzz_v0_path_managers");
    // The runtime reports every invalid UTF-8 string it refuses; that is expected here.
    google::protobuf::SetLogHandler(nullptr);
    io_service_pool::instance().start();
    g_iot = std::make_shared<client_manager_iot>();
    g_turn_owner = std::make_shared<local_tcp_session_turn>(kDevice, g_iot, "auto");
    g_session = std::make_shared<p2ptest::IdleSession>();
    std::atexit([] {
        g_turn_owner.reset();
        g_session.reset();
        g_iot.reset();
        io_service_pool::instance().stop();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    reader in{{data, size}};
    run_state s;
    // The local kind of relay manager asks for its servers at once (no punch time first).
    s.turn = std::make_shared<client_manager_turn>(kDevice, g_iot, "auto", g_turn_owner);
    s.turn->second = std::chrono::milliseconds(20);
    s.stun = std::make_shared<client_manager_stun>(kDevice, g_iot, "auto",
                                                   std::static_pointer_cast<p2p_session_base>(g_session));
    s.stun->bind_endpoint = {boost::asio::ip::make_address("127.0.0.1"), 0};
    s.turn->start();
    s.stun->start();

    for (int ops = 0; in.more() && ops < 48; ++ops)
        run_op(in, s);

    std::weak_ptr<client_manager_turn> weak_turn = s.turn;
    std::weak_ptr<client_manager_stun> weak_stun = s.stun;
    s.turn->stop(CALL_BY_STOP);
    s.stun->stop(CALL_BY_STOP);
    io_service& service = s.turn->service();
    s.turn.reset();
    s.stun.reset();
    service.sync_post([] {});
    // Posted work, cancelled timers and stopping sessions let go within a bounded time.
    if (!wait_for([&] { return weak_turn.expired() && weak_stun.expired(); }, 3000)) {
        std::fprintf(stderr, "a manager outlived its stop\n");
        std::abort();
    }
    return 0;
}
