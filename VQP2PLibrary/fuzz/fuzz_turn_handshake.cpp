// Feeds arbitrary relay bytes, cut into arbitrary arrivals, to the relay session's
// handshake reader (a session never started, without manager or owner). Every result is
// 0 or one of the reader's failures; a paired session has a real protocol; after a
// failure nothing more is read, as the link would end.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "v0/common/io_service_pool.h"
#include "v0/turn/local_tcp_session_turn.h"
#include "v0/turn/session_turn.h"
#include "vq_p2p_error_code.h"

namespace {

class reader : public vq_p2p::session_turn {
public:
    explicit reader(const std::string& app)
        : session_turn("ABAdev", vq_p2p::io_service_pool::instance().get_io_service(), nullptr,
                       std::weak_ptr<vq_p2p::local_tcp_session_turn>(), "ticket", app)
    {
    }
    using session_turn::unpacker;
};

bool known(int code)
{
    return code == 0 || code == vq_p2p_frame_head_size_incorrect || code == vq_p2p_proto_parse_fail ||
           code == vq_p2p_protocol_empty || code == vq_p2p_protocol_not_find || code == vq_p2p_fail;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    if (size < 2)
        return 0;
    // First byte: the requested protocol; second: the seed of the cuts.
    static const char* const apps[] = {"auto", "http", "https", "media", "telnet"};
    auto session = std::make_shared<reader>(apps[data[0] % 5]);
    unsigned cut = data[1];
    data += 2;
    size -= 2;
    vq_p2p::buffer in;
    while (size > 0) {
        cut = cut * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(size, 1 + (cut >> 16) % 64);
        in.append(data, n);
        data += n;
        size -= n;
        const int code = session->unpacker(in);
        if (!known(code))
            std::abort();
        if (session->paired() && (session->find_protocol().empty() || session->find_protocol() == "empty"))
            std::abort();
        if (code != 0)
            break;
    }
    return 0;
}
