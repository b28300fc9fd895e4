// Feeds arbitrary datagrams to the reading of a STUN server's reply: the frame head, the
// client_stun.Header (the index from its last element, the body exactly body_len bytes)
// and client_stun.Stun2Client with its candidate addresses. The datagram sits in a heap
// block of exactly its size, so an over-read shows; what parses must write back stably.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "v0/proto/client_stun.pb.h"
#include "v0/proto_fields.h"
#include <google/protobuf/stubs/logging.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The runtime reports every invalid UTF-8 string it refuses; that is expected here.
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    std::unique_ptr<char[]> block(new char[size ? size : 1]);
    std::memcpy(block.get(), data, size);
    const char* p = block.get();
    if (size < 3)
        return 0;
    const std::size_t header_len = static_cast<unsigned char>(p[1]) |
                                   (static_cast<std::size_t>(static_cast<unsigned char>(p[2])) << 8);
    if (header_len > size - 3)
        return 0;
    std::uint32_t index = 0;
    const char* body = p + 3;
    std::size_t body_len = size - 3;
    if (header_len > 0) {
        client_stun::Header header;
        if (!header.ParseFromArray(p + 3, static_cast<int>(header_len)))
            return 0;
        if (header.index_size() > 0)
            index = vq_p2p::u32_from_le_element(header.index(header.index_size() - 1));
        body = p + 3 + header_len;
        if (header.body_len() > size - 3 - header_len)
            return 0;
        body_len = header.body_len();
    }
    client_stun::Stun2Client reply;
    if (!reply.ParseFromArray(body, static_cast<int>(body_len)))
        return 0;
    (void)index;
    if (reply.body_case() == client_stun::Stun2Client::kCandidate) {
        for (const auto& element : reply.candidate().address()) {
            vq_p2p::candidate_address a;
            if (vq_p2p::read_candidate_address(element, a) != (element.size() >= 6))
                std::abort();
            if (a.ip_text().size() > 15)
                std::abort();
        }
    }
    const std::string once = reply.SerializeAsString();
    client_stun::Stun2Client again;
    if (!again.ParseFromString(once) || again.SerializeAsString() != once ||
        again.body_case() != reply.body_case())
        std::abort();
    return 0;
}
