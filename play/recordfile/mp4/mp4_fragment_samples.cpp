/*
 * Stores samples as runs of equal size and spacing and computes a single sample by arithmetic.
 * Appending numbers samples on from the running total, and lookups by index, key or offset rely on
 * that numbering. An index passed to at() must be below total().
 */
#include "mp4/mp4_fragment_samples.h"

#include <algorithm>

void mp4_fragment_samples::clear()
{
    // Swapping with an empty vector frees the memory, which clear() would keep.
    std::vector<run>().swap(m_runs);
    m_total = 0;
    m_next = 0;
}

void mp4_fragment_samples::append(uint64_t offset, uint64_t time, uint32_t size, uint32_t duration, uint32_t count,
                                  bool key, int32_t composition)
{
    if (!count)
        return;
    m_runs.push_back({offset, time, m_total, size, duration, count, key, composition});
    m_total += count;
}

size_t mp4_fragment_samples::run_of(uint64_t n) const
{
    // Finds the first run starting past n; the run before it holds n.
    auto it = std::upper_bound(m_runs.begin(), m_runs.end(), n, [](uint64_t v, const run& r) { return v < r.first; });
    return size_t(it - m_runs.begin()) - 1;
}

mp4_fragment_samples::sample mp4_fragment_samples::at(uint64_t n) const
{
    const run& r = m_runs[run_of(n)];
    const uint64_t k = n - r.first;
    return {r.offset + k * r.size, r.time + k * r.duration, r.size, r.key, r.composition};
}

uint64_t mp4_fragment_samples::key_count() const
{
    uint64_t n = 0;
    for (const run& r : m_runs)
        n += r.key ? r.count : 0;
    return n;
}

uint64_t mp4_fragment_samples::nth_key(uint64_t n) const
{
    for (const run& r : m_runs) {
        if (!r.key)
            continue;
        // From here n counts only the key samples still to skip.
        if (n < r.count)
            return r.first + n;
        n -= r.count;
    }
    return npos;
}

uint64_t mp4_fragment_samples::first_at_or_after(uint64_t offset) const
{
    for (const run& r : m_runs) {
        const uint64_t end = r.offset + uint64_t(r.count) * r.size; // past its last sample
        if (r.offset >= offset)
            return r.first;
        // Rounds up to a sample start: offset 115 in a run at 100 of size 10 gives (15 + 9) / 10 =
        // 2, the sample at 120.
        if (r.size && end > offset)
            return r.first + (offset - r.offset + r.size - 1) / r.size;
    }
    return m_total;
}
