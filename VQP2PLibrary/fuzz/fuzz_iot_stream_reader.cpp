// Feeds arbitrary bytes, cut into reads of arbitrary sizes, to the IoT link's stream
// reader as the TCP client base does (append, read, consume). Every read's bytes sit in a
// heap block of exactly their size, so an over-read shows. Checked: every dispatched body
// lies inside the bytes given; what stays unconsumed is less than one frame (the memory
// held is bounded by the header and body limits); and the frames dispatched, and the final
// result, are the same as when the whole input arrives in one read, so no frame is
// dispatched twice or lost.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "v0/iot_frame.h"
#include <google/protobuf/stubs/logging.h>

namespace {

struct frame {
    std::uint32_t index, type, body_len;
    std::string to;
    bool has_body;
    std::string body;
    bool operator==(const frame& o) const
    {
        return index == o.index && type == o.type && body_len == o.body_len && to == o.to &&
               has_body == o.has_body && body == o.body;
    }
};

int read_all(const std::vector<std::string>& reads, std::vector<frame>& frames)
{
    std::string received;
    vq_p2p::vq_iot_header pending;
    for (const std::string& read : reads) {
        received += read;
        // The reader sees exactly the readable bytes, in a block of their own size.
        std::unique_ptr<char[]> block(new char[received.size() ? received.size() : 1]);
        std::memcpy(block.get(), received.data(), received.size());
        const char* begin = block.get();
        const char* end = begin + received.size();
        std::size_t consumed = 0;
        const int rc = vq_p2p::iot_read_frames(
            begin, received.size(), consumed, pending,
            [&](const vq_p2p::vq_iot_header& h, const char* body, std::size_t len) {
                if (len != h.body_len || (body && (body < begin || body + len > end)) ||
                    (!body && len != 0))
                    std::abort();
                frames.push_back({h.index, h.type, h.body_len, h.to, body != nullptr,
                                  body ? std::string(body, len) : std::string()});
                // Let one frame type fail its dispatch, as a body that does not parse would.
                return h.type == 77 ? -15 : 0;
            });
        if (consumed > received.size())
            std::abort();
        received.erase(0, consumed);
        if (rc != 0)
            return rc;
        const std::size_t bound = pending.body_len > 0
                                      ? pending.body_len
                                      : vq_p2p::iot_frame_prefix_size + vq_p2p::iot_frame_max_header_len;
        if (received.size() >= bound || pending.body_len > vq_p2p::iot_frame_max_body_len)
            std::abort();
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The runtime reports every invalid UTF-8 string it refuses; that is expected here.
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    if (size < 1)
        return 0;
    // The first byte seeds the read sizes; the rest is the stream.
    unsigned seed = data[0];
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> reads;
    for (std::size_t at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t n = 1 + (seed >> 16) % 17;
        reads.push_back(stream.substr(at, n));
        at += n;
    }
    std::vector<frame> cut, whole;
    const int rc_cut = read_all(reads, cut);
    const int rc_whole = read_all({stream}, whole);
    if (rc_cut != rc_whole || !(cut == whole))
        std::abort();
    return 0;
}
