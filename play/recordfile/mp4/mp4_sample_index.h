// Where each sample of a track being read lies, built from its sample table boxes. It
// never holds more entries than those boxes have bytes for: a track whose samples share
// one size keeps one entry per chunk, and only sizes listed one by one get an offset each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// The chunk tables of a track, read in order as far as the index asks: the chunk offsets
// (stco/co64) and the samples-per-chunk runs (stsc: {first chunk, samples per chunk}).
class mp4_chunk_tables {
public:
    virtual ~mp4_chunk_tables() = default;
    // The next chunk's offset; false after the last chunk or when it cannot be read.
    virtual bool next_chunk(uint64_t& offset) = 0;
    // Passes over `n` chunks unread; false when fewer are left.
    virtual bool skip_chunks(uint64_t n) = 0;
    // The next run; false after the last one or when it cannot be read.
    virtual bool next_run(std::pair<uint32_t, uint32_t>& run) = 0;
};

class mp4_sample_index {
public:
    static constexpr size_t npos = size_t(-1);

    // Builds the index of `count` samples from the chunk tables and either one size for
    // all (`uniform_size` != 0) or one size per sample (`sizes`, taken over). The tables
    // are read only until the samples are placed: chunks that hold none are passed over
    // unread. Every sample must lie inside `file_size` bytes. False when the tables do not
    // add up.
    bool build(mp4_chunk_tables& tables, uint32_t uniform_size, std::vector<uint32_t>& sizes, uint32_t count,
               uint64_t file_size);
    void clear();

    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    uint64_t offset(size_t i) const;
    uint32_t sample_size(size_t i) const { return m_uniform ? m_uniform : m_sizes[i]; }
    // The sample that starts at `offset`, or npos.
    size_t find(uint64_t offset) const;

private:
    struct chunk {
        uint64_t offset;
        uint64_t first; // index of its first sample
    };
    size_t chunk_of(size_t i) const;

    size_t m_count = 0;
    uint32_t m_uniform = 0;
    std::vector<uint32_t> m_sizes;   // one per sample when they differ
    std::vector<uint64_t> m_offsets; // one per sample when the sizes differ
    std::vector<chunk> m_chunks;     // chunks that hold samples, when they share one size
    bool m_ascending = true;
};
