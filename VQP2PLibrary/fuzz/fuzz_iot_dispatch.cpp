// Drives a router record with what its link hands it: an input is a sequence of
// operations, each one byte followed by its arguments:
//   0 H H B B B <H bytes> <B bytes>  a router frame with a head of H bytes (16 bits) and
//                             a body of B bytes (24 bits), both little-endian
//   1                         the link reports send_ready      2  close      3  http_403
//   4 i                       subscribe id i (of four) for session i, candidate count i
//   5 s                       a punch call with sequence s      6  a relay call without callback
//   7 s                       cancel s
// Whatever came before, the record stays usable: at the end a well-formed notification is
// accepted and a well-formed reply reaches its call exactly once. What the record takes
// lies within the router's bounds of its kind (counted on the value it builds): the head
// and body a call's reply hands on, and the head and body of a notification it reported.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/router_json_bounds.h"
#include "v1/common/io_context.h"
#include "iot_link_stand_in.h"
#include "v1/iot/iot_info.h"

namespace {

using namespace vq_p2p_v1;

class session_stand_in : public online_listener {
public:
    void handle_id_online_status(int) override { ++reports; }
    void handle_id_online_status(int, std::uint32_t, std::uint32_t) override { ++reports; }
    int reports = 0;
};

std::shared_ptr<link_stand_in> g_link;

std::string frame(const std::string& head, const std::string& body)
{
    std::string f(8, '\0');
    f[2] = char(head.size() & 0xFF);
    f[3] = char(head.size() >> 8);
    for (int i = 0; i < 4; ++i)
        f[4 + i] = char((body.size() >> (8 * i)) & 0xFF);
    return f + head + body;
}

int feed(iot_info& record, const std::string& f)
{
    net_head h{reinterpret_cast<const unsigned char*>(f.data()), f.size()};
    return record.handle_session_iot_msg(&h);
}

// A reply the record handed to a call: its head and body within their bounds.
void check_reply(const sess_callback_info& info)
{
    if (info.head)
        p2pfuzz::trap_if_over(std::string_view(info.head, info.head_length), kRouterHeadLimits);
    if (info.body)
        p2pfuzz::trap_if_over(std::string_view(info.body, info.body_length), kRouterReplyLimits);
}

void set_status(iot_info& record, client_status s)
{
    if (g_link)
        g_link->status_ = s;
    record.handle_session_iot_net_status(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static io_context ctx;
    static const bool installed = [] {
        set_iot_link_factory([](io_context&, const std::string& code) {
            g_link = std::make_shared<link_stand_in>(code);
            return g_link;
        });
        return true;
    }();
    (void)installed;
    g_link.reset();
    const char* ids[] = {"ABC123", "AB9123", "ABC", "ABCD"};
    std::shared_ptr<session_stand_in> sessions[4];
    for (auto& s : sessions)
        s = std::make_shared<session_stand_in>();
    auto answers = std::make_shared<int>(0);
    iot_info record("ABC", "p2pC.fuzz.test/out");
    std::size_t i = 0;
    auto byte = [&](std::uint8_t& out) {
        if (i >= size)
            return false;
        out = data[i++];
        return true;
    };
    std::uint8_t op = 0;
    while (byte(op)) {
        std::uint8_t a = 0;
        switch (op % 8) {
        case 0: {
            std::uint8_t l[5] = {};
            if (!byte(l[0]) || !byte(l[1]) || !byte(l[2]) || !byte(l[3]) || !byte(l[4]))
                break;
            const std::size_t h = std::min<std::size_t>(l[0] | l[1] << 8, size - i);
            const std::string head(reinterpret_cast<const char*>(data + i), h);
            i += h;
            const std::size_t n = std::min<std::size_t>(l[2] | l[3] << 8 | l[4] << 16, size - i);
            const std::string body(reinterpret_cast<const char*>(data + i), n);
            i += n;
            int reports = 0;
            for (const auto& s : sessions)
                reports -= s->reports;
            const int r = feed(record, frame(head, body));
            if (r != 0 && r != -3 && r != -47)
                std::abort();
            for (const auto& s : sessions)
                reports += s->reports;
            // Only a notification reports: it was taken whole.
            if (reports != 0) {
                p2pfuzz::trap_if_over(head, kRouterHeadLimits);
                p2pfuzz::trap_if_over(body, kRouterNotifyLimits);
            }
            break;
        }
        case 1:
            set_status(record, client_status::send_ready);
            break;
        case 2:
            set_status(record, client_status::close);
            break;
        case 3:
            set_status(record, client_status::http_403);
            break;
        case 4:
            if (byte(a))
                record.subscribe_did(ids[a % 4], a % 4, sessions[a % 4], ctx, a % 4);
            break;
        case 5:
        case 6: {
            if (!byte(a))
                break;
            call_param p;
            p.act = "req";
            p.msg = op % 8 == 5 ? "/iot/p2p/punch" : "/iot/p2p/relay";
            p.did = "ABC123";
            if (op % 8 == 5)
                p.callback = [answers](const sess_callback_info& info) {
                    check_reply(info);
                    ++*answers;
                };
            record.call(a, std::move(p), ctx);
            break;
        }
        case 7:
            if (byte(a))
                record.cancel(a);
            break;
        }
    }
    // Still usable: a notification is accepted, and a new call is answered once.
    if (feed(record, frame(R"({"msg":"/usr/sub_dev_state","act":"ntf","ret":"ok"})",
                           R"([{"did":"ABC123","online":1}])")) != 0)
        std::abort();
    record.cancel(1000);
    *answers = 0;
    call_param p;
    p.act = "req";
    p.msg = "/iot/p2p/relay";
    p.callback = [answers](const sess_callback_info&) { ++*answers; };
    if (record.call(1000, std::move(p), ctx) != 0)
        std::abort();
    const std::string reply = frame(R"({"msg":"/iot/p2p/relay","act":"rsp","ret":"ok","via":[1000]})", "");
    feed(record, reply);
    feed(record, reply);
    if (*answers != 1)
        std::abort();
    record.clear(-35);
    return 0;
}
