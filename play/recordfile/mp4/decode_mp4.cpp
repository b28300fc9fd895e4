#include "mp4/decode_mp4.h"

std::shared_ptr<std::vector<uint8_t>> decode_mp4::read()
{
    auto frame = std::make_shared<std::vector<uint8_t>>();
    if (!m_reader.Next(*frame))
        return nullptr;
    return frame;
}

bool decode_mp4::seek(unsigned long long time_us)
{
    return m_reader.SeekByTime(time_us);
}

int decode_mp4::time_range(unsigned long long& first, unsigned long long& last)
{
    first = 0;
    // Without a duration the end keeps its value, in the same scale.
    const unsigned long long ms = m_reader.VideoDurationMs();
    last = (ms ? ms : last) * 1000;
    return last == first ? -1 : 0;
}
