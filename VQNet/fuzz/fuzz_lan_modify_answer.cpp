// Feeds any datagram to a settings-change sender's answer reading, for the form, sequence
// number and device key the input's first bytes choose: an outcome comes only for an
// answer with that code and sequence whose body starts with the key, and it is 0 exactly
// for result 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "vq_lan/lan_datagrams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 6)
        return 0;
    const std::uint16_t main = (data[0] & 1) ? 13 : 12;
    std::uint32_t sequence = 0;
    std::memcpy(&sequence, data + 1, 4);
    const std::size_t key_length = std::min<std::size_t>(data[5] % 17, size - 6);
    const std::string_view key(reinterpret_cast<const char*>(data + 6), key_length);
    const std::uint8_t* datagram = data + 6 + key_length;
    const std::size_t length = size - 6 - key_length;
    const auto outcome = vqnet::read_modify_answer(datagram, length, main, sequence, key);
    if (!outcome)
        return 0;
    if (length < 16)
        __builtin_trap();
    const std::uint16_t result = static_cast<std::uint16_t>(datagram[2] | (datagram[3] << 8));
    const std::uint16_t got_main = static_cast<std::uint16_t>(datagram[4] | (datagram[5] << 8));
    std::uint32_t announced = 0, got_sequence = 0;
    std::memcpy(&announced, datagram + 8, 4);
    std::memcpy(&got_sequence, datagram + 12, 4);
    if (got_main != main || got_sequence != sequence || std::min<std::size_t>(announced, length - 16) < key_length ||
        std::memcmp(datagram + 16, key.data(), key_length) != 0 || *outcome != (result == 0 ? 0 : -1))
        __builtin_trap();
    return 0;
}
