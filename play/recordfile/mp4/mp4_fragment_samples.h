// The samples of one track of a fragmented MP4, as its track runs list them, with a read
// cursor. A run that lists no per-sample entries (all samples of the default size and
// duration) stays one entry however many samples it claims, so memory follows the bytes
// of the boxes read, never the counts they claim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class mp4_fragment_samples {
public:
    static constexpr uint64_t npos = ~uint64_t(0);

    struct sample {
        uint64_t offset;
        uint64_t time; // decoding time, in the track's units
        uint32_t size;
        bool key;
        int32_t composition; // presentation minus decoding time, in the track's units
    };

    void clear();
    // Appends `count` samples of `size` bytes each, back to back from `offset`, the first
    // at `time` and each `duration` after the one before, each shown `composition` after
    // it is decoded.
    void append(uint64_t offset, uint64_t time, uint32_t size, uint32_t duration, uint32_t count, bool key,
                int32_t composition = 0);

    uint64_t total() const { return m_total; }
    bool empty() const { return m_total == 0; }
    sample at(uint64_t n) const;
    uint64_t key_count() const;
    // Index of the n-th key sample (0-based), or npos.
    uint64_t nth_key(uint64_t n) const;
    // The last key sample whose time, as `to_us` gives it, is at or before `time_us`; the
    // first key sample when all come later; npos when there is none.
    template <typename ToUs>
    uint64_t key_at_or_before(uint64_t time_us, ToUs to_us) const;
    // Index of the first sample stored at or after `offset` (total() when none).
    uint64_t first_at_or_after(uint64_t offset) const;

    // Cursor: the next sample to read.
    bool at_end() const { return m_next >= m_total; }
    uint64_t next() const { return m_next; }
    void set_next(uint64_t n) { m_next = n < m_total ? n : m_total; }

private:
    struct run {
        uint64_t offset;
        uint64_t time;
        uint64_t first; // index of its first sample
        uint32_t size;
        uint32_t duration;
        uint32_t count;
        bool key;
        int32_t composition;
    };
    size_t run_of(uint64_t n) const;

    std::vector<run> m_runs;
    uint64_t m_total = 0;
    uint64_t m_next = 0;
};

template <typename ToUs>
uint64_t mp4_fragment_samples::key_at_or_before(uint64_t time_us, ToUs to_us) const
{
    uint64_t chosen = npos;
    for (const run& r : m_runs) {
        if (!r.key)
            continue;
        if (to_us(r.time) > time_us)
            return chosen == npos ? r.first : chosen;
        // The last sample of the run at or before the time (times grow within a run).
        uint64_t lo = 0, hi = uint64_t(r.count) - 1;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo + 1) / 2;
            if (to_us(r.time + mid * r.duration) <= time_us)
                lo = mid;
            else
                hi = mid - 1;
        }
        chosen = r.first + lo;
    }
    return chosen;
}
