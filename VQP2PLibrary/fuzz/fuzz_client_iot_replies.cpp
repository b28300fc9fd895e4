// Feeds arbitrary bytes to the rendezvous server's messages as the IoT session reads them
// (Iot2Client.Hello, DevOnlineList, Config; the first byte picks which). What parses must
// write back to bytes that parse to the same bytes again (unknown fields included).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "v0/proto/client_iot.pb.h"
#include <google/protobuf/stubs/logging.h>

namespace {

template <typename M>
void round_trip(const std::string& bytes)
{
    M m;
    if (!m.ParseFromString(bytes))
        return;
    const std::string once = m.SerializeAsString();
    M again;
    if (!again.ParseFromString(once) || again.SerializeAsString() != once)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The runtime reports every invalid UTF-8 string it refuses; that is expected here.
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    if (size < 1)
        return 0;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: {
        round_trip<client_iot::Iot2Client::Hello>(body);
        break;
    }
    case 1: {
        client_iot::Iot2Client::DevOnlineList m;
        if (m.ParseFromString(body)) {
            std::size_t total = 0;
            for (const auto& id : m.online())
                total += id.size();
            for (const auto& id : m.offline())
                total += id.size();
            if (total > body.size())
                std::abort();
        }
        round_trip<client_iot::Iot2Client::DevOnlineList>(body);
        break;
    }
    default: {
        client_iot::Iot2Client::Config m;
        if (m.ParseFromString(body))
            (void)m.punch_time();
        round_trip<client_iot::Iot2Client::Config>(body);
        break;
    }
    }
    return 0;
}
