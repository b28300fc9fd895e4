// Drives the first generation's punching session's datagram reader on a bound loopback
// socket. Input: one mode byte, then datagrams, each a u16 little-endian length and its
// bytes:
//   mode 0: read one at a time before the device's SYN-ACK;
//   mode 1: a good SYN-ACK first, then one at a time;
//   mode 2: a good SYN-ACK first, then all of them as one batch.
// No datagram may end the session: the reader returns 0 for everything but a SYN-ACK
// without an acceptable protocol, which may only come before the first SYN-ACK.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <netinet/in.h>

#include "core/common/datagram_batch.h"
#include "v0/common/io_service.h"
#include "v0/proto/client_device.pb.h"
#include "v0/punch/session_stun.h"
#include "vq_p2p_error_code.h"

namespace {

using vq_p2p::session_stun;
using udp = boost::asio::ip::udp;

const std::string kUuid = "fuzz-uuid";

class reader : public session_stun {
public:
    using session_stun::session_stun;
    int one(const std::string& bytes, const udp::endpoint& from)
    {
        vq_p2p::buffer buf;
        buf.append(bytes.data(), bytes.size());
        udp::endpoint sender = from;
        const int r = unpacker(buf, sender);
        if (!buf.empty())
            std::abort();
        return r;
    }
    int batch(const std::vector<std::string>& datagrams, const udp::endpoint& from)
    {
        vq_p2p::buffer buf;
        for (const auto& d : datagrams) {
            unsigned char head[vq_p2p::kBatchRecordHeadSize];
            sockaddr_storage ss{};
            std::memcpy(&ss, from.data(), from.size());
            vq_p2p::write_batch_record_head(head, ss, static_cast<socklen_t>(from.size()),
                                            static_cast<std::uint32_t>(d.size()));
            buf.append(head, sizeof(head));
            buf.append(d.data(), d.size());
        }
        const int r = unpacker_buffers(buf);
        if (!buf.empty())
            std::abort();
        return r;
    }
};

std::string syn_ack()
{
    client_device::Device2Client m;
    m.mutable_syn_ack()->add_support_protocol("http");
    const std::string body = m.SerializeAsString();
    client_device::Header h;
    h.set_uuid(kUuid);
    h.set_body_size(static_cast<std::uint32_t>(body.size()));
    const std::string header = h.SerializeAsString();
    std::string out(1, '\x0f');
    out += static_cast<char>(header.size());
    out += '\0';
    return out + header + body;
}

vq_p2p::io_service& loop()
{
    static vq_p2p::io_service* io = [] {
        google::protobuf::SetLogHandler(nullptr);
        auto* s = new vq_p2p::io_service();
        s->start();
        return s;
    }();
    return *io;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const int mode = data[0] % 3;
    std::vector<std::string> datagrams;
    for (std::size_t pos = 1; pos + 2 <= size && datagrams.size() < 64;) {
        const std::size_t n = std::min<std::size_t>(data[pos] | (data[pos + 1] << 8), size - pos - 2);
        datagrams.emplace_back(reinterpret_cast<const char*>(data + pos + 2), n);
        pos += 2 + n;
    }
    vq_p2p::io_service& io = loop();
    auto s = std::make_shared<reader>("ABAdev", io, nullptr, std::weak_ptr<vq_p2p::p2p_session_base>(), "auto");
    s->set_local_ip_and_port({boost::asio::ip::make_address("127.0.0.1"), 0});
    const udp::endpoint device(boost::asio::ip::make_address("127.0.0.1"), 9);
    iot_punch::PunchRep reply;
    reply.set_uuid(kUuid);
    auto* e = reply.mutable_cand()->add_endpoint();
    e->set_ip("127.0.0.1");
    e->set_port(9);
    io.sync_post([&] { s->set_response(std::move(reply)); });
    s->start();
    // Punching starts once the candidate is resolved (loopback: at once).
    for (int i = 0; i < 2000; ++i) {
        bool engine = false;
        io.sync_post([&] { engine = s->engine() != nullptr; });
        if (engine)
            break;
    }
    io.sync_post([&] {
        if (mode != 0 && s->one(syn_ack(), device) != 0)
            std::abort();
        if (mode == 2) {
            if (s->batch(datagrams, device) != 0)
                std::abort();
            return;
        }
        bool acked = mode != 0;
        for (const auto& d : datagrams) {
            const int r = s->one(d, device);
            if (r == vq_p2p_protocol_empty || r == vq_p2p_protocol_not_find) {
                if (acked)
                    std::abort();
                break;  // the session ends here, as it must
            }
            if (r != 0)
                std::abort();
            acked = acked || s->had_recv_syn_ack();
        }
    });
    io.sync_post([&] { s->stop(0); });
    io.sync_post([] {});
    return 0;
}
