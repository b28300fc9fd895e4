// Feeds arbitrary datagram messages to multicast_iot.MulticastIot as the LAN search reads
// a reply (head elements, session number, the reply bytes), and the reply bytes, or the
// whole input, to multicast_iot.DecReply with its address and port entries. What parses
// must write back to bytes that parse to the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "v0/proto/multicast_iot.pb.h"
#include "v0/proto_fields.h"
#include <google/protobuf/stubs/logging.h>

namespace {

void read_dec_reply(const std::string& bytes)
{
    multicast_iot::DecReply reply;
    if (!reply.ParseFromString(bytes))
        return;
    for (const auto& device : reply.device())
        for (const auto& entry : device.protocol_port())
            if (!entry.protocol().empty() && entry.port() >= 1 && entry.port() <= 65534 &&
                entry.protocol().size() > bytes.size())
                std::abort();
    const std::string once = reply.SerializeAsString();
    multicast_iot::DecReply again;
    if (!again.ParseFromString(once) || again.SerializeAsString() != once)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The runtime reports every invalid UTF-8 string it refuses; that is expected here.
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    multicast_iot::MulticastIot message;
    if (message.ParseFromString(input)) {
        if (message.head_size() >= 2)
            (void)vq_p2p::u32_from_le_element(message.head(0));
        const std::string& cipher = message.reply();  // empty unless `reply` is set
        if (message.msg_case() != multicast_iot::MulticastIot::kReply && !cipher.empty())
            std::abort();
        read_dec_reply(cipher);
        const std::string once = message.SerializeAsString();
        multicast_iot::MulticastIot again;
        if (!again.ParseFromString(once) || again.SerializeAsString() != once)
            std::abort();
    }
    read_dec_reply(input);
    return 0;
}
