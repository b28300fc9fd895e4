#include "AviFrameClock.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

// How close a fraction must come to the measured rate to be taken as exact: a time in
// whole microseconds is 1 us off at most, 0.03 % of a frame at 240 frames a second,
// while 30 and 30000/1001 lie 0.1 % apart.
constexpr double kExactTolerance = 0.0005;
constexpr double kNtsc = 1000.0 / 1001.0;
// How near a header's whole rate must lie to jittering times to be theirs.
constexpr double kNearTolerance = 0.05;
constexpr uint32_t kFractionDenominators[] = {1, 2, 4};
constexpr double kMaxRate = 1000.0; // frames a second; beyond is no picture rate

bool Fits(double candidate, double measured) { return std::fabs(candidate - measured) <= measured * kExactTolerance; }

AviStreamRate Reduced(uint32_t rate, uint32_t scale)
{
    const uint32_t g = std::gcd(rate, scale);
    return g ? AviStreamRate{rate / g, scale / g} : AviStreamRate{};
}

} // namespace

AviStreamRate AviFrameClock::MeasureRate(unsigned headerRate, std::vector<uint64_t> timesUs)
{
    const AviStreamRate given = headerRate > 0 ? AviStreamRate{headerRate, 1} : AviStreamRate{};
    std::sort(timesUs.begin(), timesUs.end());
    std::vector<uint64_t> steps;
    for (size_t i = 1; i < timesUs.size(); ++i)
        if (timesUs[i] > timesUs[i - 1])
            steps.push_back(timesUs[i] - timesUs[i - 1]);
    if (steps.size() < 2)
        return given;
    // The median step: pictures a source dropped make a few steps longer, not most.
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    const uint64_t median = steps[steps.size() / 2];
    const double measured = 1e6 / double(median);
    if (measured > kMaxRate || measured < 1.0 / 3600)
        return given;
    for (uint32_t den : kFractionDenominators) {
        const double num = std::round(measured * den);
        if (num >= 1 && Fits(num / den, measured))
            return Reduced(uint32_t(num), den);
        if (den == 1) {
            const double whole = std::round(measured / kNtsc);
            if (whole >= 1 && Fits(whole * kNtsc, measured))
                return {uint32_t(whole) * 1000, 1001};
        }
    }
    // No fraction fits: times that jitter around their steps. Their mean step, over the
    // steps near the median (not the dropped pictures), gives the whole rate, unless the
    // header's rate lies near it (a device clock in whole milliseconds).
    double sum = 0;
    size_t count = 0;
    for (uint64_t step : steps)
        if (step >= median / 2 && step <= median + median / 2) {
            sum += double(step);
            ++count;
        }
    const double mean = 1e6 * double(count) / sum;
    if (given.rate && std::fabs(double(given.rate) - mean) <= mean * kNearTolerance)
        return given;
    const double whole = std::round(mean);
    return whole >= 1 ? AviStreamRate{uint32_t(whole), 1} : given;
}

int64_t AviFrameClock::FramesSinceBase(uint64_t timeUs) const
{
    const bool before = timeUs < m_baseUs;
    const unsigned __int128 span = before ? m_baseUs - timeUs : timeUs - m_baseUs;
    const unsigned __int128 unit = static_cast<unsigned __int128>(m_rate.scale) * 1000000u;
    const unsigned __int128 frames = (span * m_rate.rate + unit / 2) / unit;
    const int64_t capped = frames > static_cast<unsigned __int128>(INT64_MAX / 2) ? INT64_MAX / 2 : int64_t(frames);
    return before ? -capped : capped;
}

void AviFrameClock::Rebase(uint64_t timeUs)
{
    m_baseUs = timeUs;
    m_baseChunk = m_chunks;
}

void AviFrameClock::Add(uint64_t timeUs)
{
    m_waiting.push(timeUs);
}

int64_t AviFrameClock::Gap() const
{
    if (!Known() || m_chunks == 0 || m_waiting.empty())
        return 0;
    return int64_t(m_baseChunk) + FramesSinceBase(m_waiting.top()) - int64_t(m_chunks);
}

uint64_t AviFrameClock::EmptiesBefore()
{
    uint64_t empties = 0;
    if (Known() && !m_waiting.empty()) {
        const uint64_t earliest = m_waiting.top();
        if (m_chunks == 0)
            Rebase(earliest);
        const int64_t gap = Gap();
        const int64_t maxGap = int64_t(double(kMaxGapUs) * m_rate.rate / (1e6 * m_rate.scale));
        if (gap > maxGap || gap < -int64_t(kWindow))
            Rebase(earliest); // a jump forward or a step back of the source's clock: the line goes on from here
        else if (gap > 0)
            empties = uint64_t(gap);
    }
    if (!m_waiting.empty())
        m_waiting.pop();
    m_chunks += empties + 1;
    return empties;
}
