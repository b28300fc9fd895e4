// Feeds any datagram to the search's answer reading, as the answer to a request of the
// type and sequence number the input's first bytes choose: an answer is kept only with
// that code and sequence, its record is the body cut or zero-padded to 452 bytes, and the
// identity text read from it stays within the record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vq_lan/lan_datagrams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    const std::uint16_t code = vqnet::search_code(data[0]);
    std::uint32_t sequence = 0;
    std::memcpy(&sequence, data + 1, 4);
    const std::uint8_t* datagram = data + 5;
    const std::size_t length = size - 5;
    const auto record = vqnet::read_search_answer(datagram, length, code, sequence);
    if (!record)
        return 0;
    if (length < 16)
        __builtin_trap();
    const std::uint16_t main = static_cast<std::uint16_t>(datagram[4] | (datagram[5] << 8));
    const std::uint16_t sub = static_cast<std::uint16_t>(datagram[6] | (datagram[7] << 8));
    std::uint32_t announced = 0, got_sequence = 0;
    std::memcpy(&announced, datagram + 8, 4);
    std::memcpy(&got_sequence, datagram + 12, 4);
    if (main != code || sub != 0 || got_sequence != sequence)
        __builtin_trap();
    const std::size_t body = std::min<std::size_t>({announced, length - 16, record->size()});
    for (std::size_t i = 0; i < record->size(); ++i)
        if ((*record)[i] != (i < body ? datagram[16 + i] : 0))
            __builtin_trap();
    const std::string identity = vqnet::search_record_identity(record->data());
    if (identity.size() > record->size() - 240 || identity.find('\0') != std::string::npos ||
        std::memcmp(identity.data(), record->data() + 240, identity.size()) != 0)
        __builtin_trap();
    return 0;
}
