// Feeds arbitrary bytes to client_turn.Turn2Client as the relay session reads it. What
// parses must keep one body member and write back to bytes that parse to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "v0/proto/client_turn.pb.h"
#include <google/protobuf/stubs/logging.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The runtime reports every invalid UTF-8 string it refuses; that is expected here.
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    client_turn::Turn2Client m;
    if (!m.ParseFromArray(data, static_cast<int>(size)))
        return 0;
    const int members = int(m.has_pair()) + int(m.has_syn_ack());
    if (members > 1)
        std::abort();
    if (m.has_syn_ack()) {
        std::size_t total = 0;
        for (const auto& protocol : m.syn_ack().support_protocol())
            total += protocol.size();
        if (total > size)
            std::abort();
    }
    const std::string once = m.SerializeAsString();
    client_turn::Turn2Client again;
    if (!again.ParseFromString(once) || again.SerializeAsString() != once ||
        again.body_case() != m.body_case() || again.has_header() != m.has_header())
        std::abort();
    return 0;
}
