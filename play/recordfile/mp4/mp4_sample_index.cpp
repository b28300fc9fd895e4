#include "mp4/mp4_sample_index.h"

#include <algorithm>

void mp4_sample_index::clear()
{
    m_count = 0;
    m_uniform = 0;
    std::vector<uint32_t>().swap(m_sizes);
    std::vector<uint64_t>().swap(m_offsets);
    std::vector<chunk>().swap(m_chunks);
    m_ascending = true;
}

bool mp4_sample_index::build(mp4_chunk_tables& tables, uint32_t uniform_size, std::vector<uint32_t>& sizes,
                             uint32_t count, uint64_t file_size)
{
    clear();
    // Sizes listed one by one must list every sample.
    if (!uniform_size && sizes.size() != count)
        return false;
    m_uniform = uniform_size;
    if (!uniform_size) {
        m_sizes.swap(sizes);
        m_offsets.reserve(count);
    }
    uint64_t placed = 0;
    uint64_t lastEnd = 0;
    uint64_t passed = 0; // chunks before the next one
    uint64_t perChunk = 0;
    std::pair<uint32_t, uint32_t> run;
    bool pending = tables.next_run(run);
    while (placed < count) {
        // The runs that start at the next chunk: the last of them is in force.
        while (pending && run.first == passed + 1) {
            perChunk = run.second;
            pending = tables.next_run(run);
        }
        if (!perChunk) {
            // Chunks that hold no sample, up to the next run. A run that starts at a chunk
            // already passed never comes into force.
            if (!pending || run.first <= passed + 1 || !tables.skip_chunks(run.first - 1 - passed))
                break;
            passed = run.first - 1;
            continue;
        }
        uint64_t start = 0;
        if (!tables.next_chunk(start))
            break;
        ++passed;
        const uint64_t n = std::min<uint64_t>(perChunk, uint64_t(count) - placed);
        if (start > file_size)
            return false;
        if (start < lastEnd)
            m_ascending = false;
        if (uniform_size) {
            // n and the size are both below 2^32: the product fits.
            if (n * uniform_size > file_size - start)
                return false;
            m_chunks.push_back({start, placed});
            lastEnd = start + n * uniform_size;
        } else {
            uint64_t offset = start;
            for (uint64_t k = 0; k < n; ++k) {
                const uint32_t size = m_sizes[size_t(placed + k)];
                if (size > file_size - offset)
                    return false;
                m_offsets.push_back(offset);
                offset += size;
            }
            lastEnd = offset;
        }
        placed += n;
    }
    if (placed != count) {
        clear();
        return false;
    }
    m_count = count;
    return true;
}

size_t mp4_sample_index::chunk_of(size_t i) const
{
    // The last chunk whose first sample is at or before i.
    auto it = std::upper_bound(m_chunks.begin(), m_chunks.end(), uint64_t(i),
                               [](uint64_t v, const chunk& c) { return v < c.first; });
    return size_t(it - m_chunks.begin()) - 1;
}

uint64_t mp4_sample_index::offset(size_t i) const
{
    if (!m_uniform)
        return m_offsets[i];
    const chunk& c = m_chunks[chunk_of(i)];
    return c.offset + (uint64_t(i) - c.first) * m_uniform;
}

size_t mp4_sample_index::find(uint64_t offset) const
{
    if (!m_uniform) {
        if (m_ascending) {
            auto it = std::lower_bound(m_offsets.begin(), m_offsets.end(), offset);
            return it != m_offsets.end() && *it == offset ? size_t(it - m_offsets.begin()) : npos;
        }
        auto it = std::find(m_offsets.begin(), m_offsets.end(), offset);
        return it != m_offsets.end() ? size_t(it - m_offsets.begin()) : npos;
    }
    for (size_t k = 0; k < m_chunks.size(); ++k) {
        const chunk& c = m_chunks[k];
        const uint64_t next = k + 1 < m_chunks.size() ? m_chunks[k + 1].first : m_count;
        if (offset < c.offset || (offset - c.offset) % m_uniform)
            continue;
        const uint64_t i = c.first + (offset - c.offset) / m_uniform;
        if (i < next)
            return size_t(i);
    }
    return npos;
}
