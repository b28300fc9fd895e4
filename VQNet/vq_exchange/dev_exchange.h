// One request and its reply on a blocking message socket of its own, for the entries that
// do not go through the login connection (log query, parameter export and import, binary
// capture): the socket is opened to the device the login found, the reply counts only with
// the request's main code, sub code and sequence number, and the socket is always shut.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MsgBuf;
class VQSyncSocketWrapper;

namespace vqnet {

class DevConnection;

// Time-outs of the exchanges (members that tests shorten).
struct dev_exchange_timing {
    unsigned send_seconds = 5;
    unsigned receive_seconds = 15;
    unsigned connect_ms = 5000;
};
dev_exchange_timing& exchange_timing();

constexpr std::uint32_t kExchangeBodyMax = 16u * 1024u * 1024u;

struct dev_exchange_result {
    bool counted = false;      // a reply with the request's codes and sequence number came
    std::uint16_t ack = 0;     // its result
    std::vector<std::uint8_t> body;
};

// What a reply gives the exchange: it counts only with the request's main code, sub code 0
// and sequence number.
dev_exchange_result count_exchange_reply(const MsgBuf& reply, std::uint16_t main, std::uint32_t seq);
// The length of the picture a capture reply announces in its first four bytes (little
// endian); 0 when the reply does not count, was refused or is too short to announce one.
std::uint32_t capture_announced_length(const dev_exchange_result& reply);
// Exactly `length` bytes from `sock` into `out`; a length past the cap reads and allocates
// nothing.
bool receive_exchange_bytes(VQSyncSocketWrapper& sock, std::vector<std::uint8_t>& out, std::uint32_t length);

class dev_exchange {
public:
    // `big_receive_buffer`: a 1 MiB receive buffer (log query, export, capture).
    dev_exchange(DevConnection* conn, const char* name, bool big_receive_buffer);
    ~dev_exchange();
    dev_exchange(const dev_exchange&) = delete;
    dev_exchange& operator=(const dev_exchange&) = delete;

    // Connects; false when not logged in (before or after) or the socket fails.
    bool open();
    // Sends main/sub 0 with `body` under `seq` and receives one reply.
    dev_exchange_result request(std::uint16_t main, const std::vector<std::uint8_t>& body, std::uint32_t seq);
    // Sends one more message under `seq` without waiting.
    bool send_only(std::uint16_t main, const std::vector<std::uint8_t>& body, std::uint32_t seq);
    // Receives one reply to `main`/`seq`.
    dev_exchange_result receive(std::uint16_t main, std::uint32_t seq);
    // Exactly `length` more bytes from the socket (at most 16 MiB).
    bool receive_exact(std::vector<std::uint8_t>& out, std::uint32_t length);
    void close();

private:
    struct impl;
    impl* m;
};

} // namespace vqnet
