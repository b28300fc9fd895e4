// Hands arbitrary bytes to the frame helper as received path frames. A frame is passed on
// only when its payload length is not 0 and the payload lies inside the bytes; what the
// bound connection receives is exactly that payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "v1/common/v1_frame.h"
#include "v1/session/session_p2p_util.h"

using namespace vq_p2p_v1;

namespace {

class connection_stand_in : public local_connection {
public:
    void send_in_loop(buffer&& data) override
    {
        ++received;
        last.assign(reinterpret_cast<const char*>(data.read_begin()), data.readable_bytes());
    }
    buffer_queue steal_first_cached_msg(std::string&) override { return {}; }
    int received = 0;
    std::string last;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto conn = std::make_shared<connection_stand_in>();
    session_p2p_util util;
    util.init_util(task_info{conn, 1, 2}, "fuzz", nullptr);
    const int r = util.input_frame(size ? data : nullptr, size);
    const bool whole = size >= kFrameHeadSize && read_u32le(data + 1) != 0 &&
                       read_u32le(data + 1) <= size - kFrameHeadSize;
    if ((r == 0) != whole || conn->received != (whole ? 1 : 0))
        std::abort();
    if (whole && (conn->last.size() != read_u32le(data + 1) ||
                  std::memcmp(conn->last.data(), data + kFrameHeadSize, conn->last.size()) != 0))
        std::abort();
    util.clear();
    if (util.input_frame(data, size) != -1)
        std::abort();
    return 0;
}
