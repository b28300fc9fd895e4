#include "mp4/mp4_timeline.h"

#include <algorithm>

int64_t mp4_timeline::next(uint64_t time_us)
{
    int64_t place = 0;
    if (m_count > 0) {
        // The difference of two unsigned times, read as signed: a step back is negative.
        const int64_t step = int64_t(time_us - m_lastTime);
        if (step > kMaxGapUs || step < -kMaxGapUs) {
            // A jump: the line goes on one frame after the latest picture.
            place = m_latest + kJumpGapUs;
            m_lastStep = kJumpGapUs;
        } else if (step >= 0) {
            place = m_last + step;
            if (step > 0)
                m_lastStep = step;
        } else {
            // A reordered picture is shown after at least one of the pictures decoded
            // shortly before it; a step back beyond all of them is the clock's, and the
            // sample lasts as long as the step before it.
            const size_t held = std::min(m_count, kReorderWindow);
            const int64_t earliest = *std::min_element(m_recent, m_recent + held);
            place = m_last + step;
            if (!m_reorders || place < earliest)
                place = m_latest + m_lastStep;
        }
    }
    if (m_count == 0)
        m_firstTime = time_us;
    m_recent[m_count % kReorderWindow] = place;
    ++m_count;
    m_lastTime = time_us;
    m_last = place;
    m_latest = std::max(m_latest, place);
    return place;
}
