#include "mp4/decode_mp4.h"

#include <limits>

std::shared_ptr<std::vector<uint8_t>> decode_mp4::read()
{
    auto frame = std::make_shared<std::vector<uint8_t>>();
    if (!m_reader.Next(*frame))
        return nullptr;
    return frame;
}

bool decode_mp4::seek(unsigned long long seconds)
{
    constexpr unsigned long long kUsPerSecond = 1000000;
    const unsigned long long most = std::numeric_limits<unsigned long long>::max() / kUsPerSecond;
    return m_reader.SeekByTime(seconds > most ? std::numeric_limits<unsigned long long>::max() : seconds * kUsPerSecond);
}

int decode_mp4::time_range(unsigned long long& first, unsigned long long& last)
{
    first = 0;
    // Without a duration the end keeps its value, in the same scale.
    const unsigned long long ms = m_reader.VideoDurationMs();
    last = (ms ? ms : last) * 1000;
    return last == first ? -1 : 0;
}
