// Feeds an arbitrary byte stream, cut at arbitrary points, through the rendezvous link's
// frame cutter into a router record. The input is: one byte n, n cut lengths (1-256
// bytes each, used in turn), then the stream.
// Checked: the frames handed on, and the result that ends the stream, do not depend on
// where the stream was cut; every frame handed on lies inside what was received; the
// record refuses what it cannot read with -1, -3 or -47, or the cutter with -39; what the
// record takes lies within the router's bounds of its kind (counted on the value it
// builds): the head and body of a notification it reported, and those of a reply it handed
// to one of the calls 1 to 3 made before the stream; and after all of it, with the link
// replaced, the record still answers a call exactly once.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/router_json_bounds.h"
#include "v1/common/buffer.h"
#include "v1/common/io_context.h"
#include "iot_link_stand_in.h"
#include "v1/iot/iot_info.h"
#include "v1/iot/router_frame.h"

namespace {

using namespace vq_p2p_v1;

class session_stand_in : public online_listener {
public:
    void handle_id_online_status(int) override { ++reports; }
    void handle_id_online_status(int, std::uint32_t, std::uint32_t) override { ++reports; }
    int reports = 0;
};

// The head and body of a frame (whole, as the cutter hands it on).
std::string_view frame_head(const net_head& head)
{
    const std::size_t h = head.data[2] | head.data[3] << 8;
    return {reinterpret_cast<const char*>(head.data) + 8, h};
}

std::string_view frame_body(const net_head& head)
{
    const std::size_t h = frame_head(head).size();
    return {reinterpret_cast<const char*>(head.data) + 8 + h, head.size - 8 - h};
}

std::shared_ptr<link_stand_in> g_link;

struct outcome {
    std::vector<std::string> frames;
    int end = 0;
};

// Runs the stream through the cutter in the given pieces; `dispatch` sees each frame.
template <class Dispatch>
outcome run(const std::uint8_t* stream, std::size_t size, const std::vector<std::size_t>& cuts, Dispatch dispatch)
{
    outcome out;
    buffer received;
    std::size_t at = 0, k = 0;
    while (at < size && out.end == 0) {
        const std::size_t piece = cuts.empty() ? size : std::min(cuts[k++ % cuts.size()], size - at);
        if (received.append(stream + at, piece) != 0)
            std::abort();
        at += piece;
        const unsigned char* first = received.read_begin();
        const std::uint64_t held = received.readable_bytes();
        out.end = cut_router_frames(received, [&](const net_head& head) {
            if (head.data < first || head.data + head.size > first + held || head.size < 8)
                std::abort();
            out.frames.emplace_back(reinterpret_cast<const char*>(head.data), head.size);
            return dispatch(head);
        });
    }
    return out;
}

std::string frame(const std::string& head, const std::string& body)
{
    std::string f(8, '\0');
    f[2] = char(head.size() & 0xFF);
    f[3] = char(head.size() >> 8);
    for (int i = 0; i < 4; ++i)
        f[4 + i] = char((body.size() >> (8 * i)) & 0xFF);
    return f + head + body;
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
    if (size == 0)
        return 0;
    std::size_t i = 0;
    const std::size_t n = data[i++];
    std::vector<std::size_t> cuts;
    for (std::size_t c = 0; c < n && i < size; ++c)
        cuts.push_back(std::size_t(data[i++]) + 1);
    const std::uint8_t* stream = data + i;
    const std::size_t stream_size = size - i;

    // The same frames and the same end, whole or cut.
    const outcome whole = run(stream, stream_size, {}, [](const net_head&) { return 0; });
    const outcome cut = run(stream, stream_size, cuts, [](const net_head&) { return 0; });
    if (whole.frames != cut.frames || whole.end != cut.end)
        std::abort();
    if (whole.end != 0 && whole.end != -39)
        std::abort();

    // Into a record, the link replaced after each refusal.
    g_link.reset();
    iot_info record("ABC", "p2pC.fuzz.test/out");
    auto session = std::make_shared<session_stand_in>();
    record.subscribe_did("ABC123", 1, session, ctx, 1);
    for (std::uint32_t seq = 1; seq <= 3; ++seq) {
        call_param checked;
        checked.act = "req";
        checked.msg = "/iot/p2p/punch";
        checked.callback = [](const sess_callback_info& info) {
            if (info.head)
                p2pfuzz::trap_if_over(std::string_view(info.head, info.head_length), kRouterHeadLimits);
            if (info.body)
                p2pfuzz::trap_if_over(std::string_view(info.body, info.body_length), kRouterReplyLimits);
        };
        record.call(seq, std::move(checked), ctx);
    }
    std::size_t at = 0;
    while (at < stream_size) {
        std::size_t consumed = 0;
        const outcome fed = run(stream + at, stream_size - at, cuts, [&](const net_head& head) {
            const int reports = session->reports;
            const int r = record.handle_session_iot_msg(&head);
            if (r != 0 && r != -1 && r != -3 && r != -47)
                std::abort();
            // Only a notification reports: it was taken whole.
            if (session->reports != reports) {
                p2pfuzz::trap_if_over(frame_head(head), kRouterHeadLimits);
                p2pfuzz::trap_if_over(frame_body(head), kRouterNotifyLimits);
            }
            if (r == 0)
                consumed += head.size;
            return r;
        });
        if (fed.end == 0)
            break;
        // The link stops with fed.end; its replacement starts on the bytes after the
        // refused frame (or after the refused head).
        record.handle_session_iot_net_status(client_status::close);
        if (g_link)
            g_link->status_ = client_status::send_ready;
        record.handle_session_iot_net_status(client_status::send_ready);
        std::size_t skip = 8;
        if (fed.end != -39 && consumed < stream_size - at) {
            const std::uint8_t* p = stream + at + consumed;
            skip = 8 + (std::size_t(p[2]) | std::size_t(p[3]) << 8) +
                   (std::size_t(p[4]) | std::size_t(p[5]) << 8 | std::size_t(p[6]) << 16 | std::size_t(p[7]) << 24);
        }
        at += consumed + skip;
    }

    auto answers = std::make_shared<int>(0);
    call_param p;
    p.act = "req";
    p.msg = "/iot/p2p/relay";
    p.callback = [answers](const sess_callback_info&) { ++*answers; };
    if (record.call(4000000000u, std::move(p), ctx) != 0)
        std::abort();
    const std::string reply = frame(R"({"msg":"/iot/p2p/relay","act":"rsp","ret":"ok","via":[4000000000]})", "");
    const outcome last = run(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size(), cuts,
                             [&](const net_head& head) { return record.handle_session_iot_msg(&head); });
    if (last.end != 0 || *answers != 1)
        std::abort();
    record.clear(-35);
    return 0;
}
