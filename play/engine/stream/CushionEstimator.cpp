/*
 * Each arrival yields a gap; a longer one replaces the estimate at once, while shorter ones
 * collect as a window maximum that is blended in when the window has run out.
 */
#include "stream/CushionEstimator.h"

#include <algorithm>

namespace vq {

int CushionEstimator::OnArrival(int64_t nowMs)
{
    // Zero means no arrival yet, so the first one only sets the time.
    if (m_lastArrivalMs != 0) {
        const int64_t gap = std::max(nowMs - m_lastArrivalMs, kMinGapMs);
        if (gap < kIgnoredGapMs) {
            if (gap > m_intervalMs) {
                m_intervalMs = gap;
                m_windowStartMs = nowMs;
                m_windowMaxMs = 0;
                m_cushionMs = static_cast<int>(kCushionFactor * gap);
            } else {
                m_windowMaxMs = std::max(m_windowMaxMs, gap);
                if (nowMs - m_windowStartMs > kWindowMs) {
                    // An estimate of 400 and a window maximum of 200 give 350; the cushion falls
                    // from 1200 to 1050.
                    m_intervalMs = static_cast<int64_t>(0.25 * static_cast<double>(m_windowMaxMs) +
                                                        0.75 * static_cast<double>(m_intervalMs));
                    m_windowStartMs = nowMs;
                    m_windowMaxMs = 0;
                    m_cushionMs = static_cast<int>(kCushionFactor * m_intervalMs);
                }
            }
        }
    }
    m_lastArrivalMs = nowMs;
    return m_cushionMs;
}

} // namespace vq
