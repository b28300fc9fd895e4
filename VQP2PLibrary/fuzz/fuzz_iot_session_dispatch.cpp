// Feeds arbitrary frame streams, cut into reads of arbitrary sizes, through the IoT link's
// stream reader into the IoT server session's dispatcher, with an online query, a relay
// request and a punch request registered first (indexes 0 and 1). Whatever arrives, the
// dispatcher returns 0 or -15 (a body that does not parse), the reader stops at the first
// failure, and nothing crashes or reads outside the bytes given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "v0/common/io_service.h"
#include "v0/iot_frame.h"
#include "v0/server/session_iot.h"
#include "v0/session/p2p_session_base.h"

namespace {

class session_stand_in : public vq_p2p::p2p_session_base {
public:
    int init(const char*) override { return 0; }
    int uninit(const char*) override { return 0; }
    int start_connect(const char*) override { return 0; }
    int stop_connect(const char*) override { return 0; }
    int start_port_mapping(const char*) override { return 0; }
    int stop_port_mapping(const char*) override { return 0; }
    int status(_VQ_P2P_STATUS_*) override { return 0; }
    void connect_notify(vq_p2p_error_code code, unsigned int, vq_p2p::map_info&&) override
    {
        if (code != vq_p2p_success && code != vq_p2p_id_offline)
            std::abort();
    }
    void local_server_notify(vq_p2p_error_code, unsigned int) override {}
    void map_notify(vq_p2p_error_code, unsigned int, vq_p2p::map_info&&) override {}
};

class turn_stand_in : public vq_p2p::iot_turn_requester {
public:
    std::uint32_t iot_index() const override { return 1; }
    void handle_iot_response(iot_turn::TurnInfo&&) override
    {
        if (++replies > 1)
            std::abort();  // delivered once per registration
    }
    int replies = 0;
};

class punch_stand_in : public vq_p2p::iot_punch_requester {
public:
    std::uint32_t iot_index() const override { return 1; }
    void handle_iot_response(iot_punch::PunchRep&&) override {}
    void handle_iot_response(iot_punch::CandRep&&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    static vq_p2p::io_service io;
    if (size < 1)
        return 0;
    auto session = std::make_shared<vq_p2p::session_iot>(io, nullptr, "ABA               ");
    auto requester = std::make_shared<session_stand_in>();
    auto turn = std::make_shared<turn_stand_in>();
    auto punch = std::make_shared<punch_stand_in>();
    session->get_id_online({requester, 0, "ABAdev", 0});
    session->get_turn_server_addr({turn, 1, "ABAdev"});
    session->get_stun_server_addr({punch, 1, "ABAdev", 4000});

    unsigned seed = data[0];
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string received;
    vq_p2p::vq_iot_header pending;
    for (std::size_t at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t n = 1 + (seed >> 16) % 17;
        received += stream.substr(at, n);
        at += n;
        std::unique_ptr<char[]> block(new char[received.size() ? received.size() : 1]);
        std::memcpy(block.get(), received.data(), received.size());
        std::size_t consumed = 0;
        const int rc = vq_p2p::iot_read_frames(
            block.get(), received.size(), consumed, pending,
            [&](const vq_p2p::vq_iot_header& h, const char* body, std::size_t len) {
                const int answer = session->dispatch_msg(h, body, len);
                if (answer != 0 && answer != vq_p2p_proto_parse_fail)
                    std::abort();
                return answer;
            });
        if (consumed > received.size())
            std::abort();
        received.erase(0, consumed);
        if (rc != 0)
            break;
    }
    return 0;
}
