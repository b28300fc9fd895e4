/*
 * Writes the sample tables of a track and reads them back in pieces. On writing, a table is laid
 * out whole from the track's samples and handed to set_bytes. Reading takes two steps: read checks
 * the entry count against the box size without loading entries, and next_entry later fetches them
 * from the file as they are asked for. The stts, stss and stsz readers collect entries in vectors
 * and then free the piece, while stsc and stco hand out one entry per call.
 */
#include "mp4/atom_sample_table.h"

#include <algorithm>
#include <cstdio>

namespace {

// Bytes of entries read at a time: a table is held in memory one piece of this size.
constexpr uint32_t kTablePieceBytes = 16 * 1024;

} // namespace

bool atom_sample_table::read_head(long long size, uint32_t head_size, uint8_t* head)
{
    m_headSize = head_size;
    // The count stays 0 until hold_entries accepts one, so after a failed read next_entry returns
    // null before it can divide by an entry size that was not set.
    m_count = 0;
    rewind_entries();
    return size >= head_size && read_more(head, head_size);
}

bool atom_sample_table::hold_entries(long long size, uint32_t count, uint32_t entry_size)
{
    // Needs a read_head that succeeded, or the subtraction would wrap. The product is 64-bit and
    // cannot overflow. In a box of 24 bytes with a head of 8, two entries of 8 fit and three do
    // not.
    if (uint64_t(count) * entry_size > uint64_t(size) - m_headSize)
        return false;
    m_count = count;
    m_entrySize = entry_size;
    return true;
}

void atom_sample_table::rewind_entries()
{
    m_next = 0;
    m_pieceFirst = 0;
    m_piece.clear();
    m_failed = false;
}

void atom_sample_table::end_entries()
{
    // clear() would keep the memory; the swap frees it.
    std::vector<uint8_t>().swap(m_piece);
}

// The pointer is good only until the next call, which may refill m_piece. Null means the end of
// the table or a read error, and m_failed tells them apart.
const uint8_t* atom_sample_table::next_entry()
{
    if (m_failed || m_next >= m_count)
        return nullptr;
    if (m_next < m_pieceFirst || m_next - m_pieceFirst >= m_piece.size() / m_entrySize) {
        // The next piece, from the file only now that an entry of it is asked for.
        const uint32_t n = std::min<uint32_t>(m_count - m_next, kTablePieceBytes / m_entrySize);
        m_piece.resize(size_t(n) * m_entrySize);
        m_pieceFirst = m_next;
        // A piece holds whole entries: up to 2048 of 8 bytes, or 1365 of 12. The place is worked
        // out from m_next, so skipped entries and other reads of m_file in between do not matter.
        const long long at = position() + m_headSize + (long long)m_next * m_entrySize;
        if (m_file.fseek(at, SEEK_SET) != 0 || !read_more(m_piece.data(), (long long)m_piece.size())) {
            m_failed = true;
            m_piece.clear();
            return nullptr;
        }
    }
    return m_piece.data() + size_t(m_next++ - m_pieceFirst) * m_entrySize;
}

bool atom_sample_table::skip_entries(uint64_t n)
{
    if (n > m_count - m_next) {
        m_next = m_count;
        return false;
    }
    m_next += uint32_t(n);
    return true;
}

namespace {

// {count, value} runs of equal values, as stts and ctts store them.
template <typename Value>
std::vector<std::pair<uint32_t, uint32_t>> Runs(const std::vector<mp4_sample>& samples, Value value)
{
    // Values 40, 40, 41 become {2, 40}, {1, 41}; no samples give no runs.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (const mp4_sample& s : samples) {
        const uint32_t v = value(s);
        if (!runs.empty() && runs.back().second == v)
            ++runs.back().first;
        else
            runs.emplace_back(1, v);
    }
    return runs;
}

void PutRuns(mp4_box_buffer& buf, const char* type, const std::vector<std::pair<uint32_t, uint32_t>>& runs)
{
    buf.clear();
    buf.reserve(16 + runs.size() * 8);
    buf.full_header(type, 0, 0);
    buf.u32(uint32_t(runs.size()));
    for (const auto& r : runs) {
        buf.u32(r.first);
        buf.u32(r.second);
    }
}

} // namespace

void atom_stts::write()
{
    PutRuns(m_buf, "stts", Runs(m_trak->samples, [](const mp4_sample& s) { return s.duration; }));
    set_bytes(m_buf);
}

void atom_ctts::write()
{
    PutRuns(m_buf, "ctts", Runs(m_trak->samples, [](const mp4_sample& s) { return s.composition; }));
    set_bytes(m_buf);
}

int atom_stts::read(long long size, atom_trak*)
{
    uint8_t head[8];
    if (!read_head(size, sizeof head, head))
        return -1;
    mp4_payload_reader r(head + 4, 4);
    return hold_entries(size, r.u32(), 8) ? 0 : -1;
}

// Reads at most `samples` entries, whatever count the file states, and stops once they cover that
// many samples. Runs of count 0 are dropped and the last run is kept whole: for 5 samples, {3, 40}
// and {4, 41} both stay. A table that ends early still gives true.
bool atom_stts::read_entries(uint32_t samples)
{
    entries.clear();
    rewind_entries();
    uint64_t described = 0;
    for (uint32_t i = 0; i < samples && described < samples; ++i) {
        const uint8_t* e = next_entry();
        if (!e)
            break;
        mp4_payload_reader r(e, 8);
        const uint32_t n = r.u32();
        const uint32_t delta = r.u32();
        if (n) {
            entries.emplace_back(n, delta);
            described += n;
        }
    }
    end_entries();
    return !entries_failed();
}

void atom_stss::write()
{
    m_buf.clear();
    m_buf.reserve(16 + size_t(m_trak->has_keyframes) * 4);
    m_buf.full_header("stss", 0, 0);
    // has_keyframes is a count and must equal the number of samples with key 1, or it would not
    // match the list below, whose sample numbers start at 1.
    m_buf.u32(m_trak->has_keyframes);
    for (size_t i = 0; i < m_trak->samples.size(); ++i)
        if (m_trak->samples[i].key == 1)
            m_buf.u32(uint32_t(i + 1));
    set_bytes(m_buf);
}

int atom_stss::read(long long size, atom_trak*)
{
    uint8_t head[8];
    if (!read_head(size, sizeof head, head))
        return -1;
    mp4_payload_reader r(head + 4, 4);
    return hold_entries(size, r.u32(), 4) ? 0 : -1;
}

bool atom_stss::read_numbers(uint32_t samples)
{
    numbers.clear();
    rewind_entries();
    for (uint32_t i = 0; i < samples; ++i) {
        const uint8_t* e = next_entry();
        if (!e)
            break;
        mp4_payload_reader r(e, 4);
        numbers.push_back(r.u32());
    }
    end_entries();
    return !entries_failed();
}

void atom_stsc::write()
{
    m_buf.clear();
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const mp4_sample& s : m_trak->samples) {
        // Samples without a chunk number are passed over, and a chunk gets an entry only when its
        // sample count changes: chunks 1, 2, 3 of 10, 10 and 4 samples give (1, 10), (3, 4).
        if (!s.chunk)
            continue;
        if (out.empty() || out.back().second != s.samples_in_chunk)
            out.emplace_back(s.chunk, s.samples_in_chunk);
    }
    m_buf.reserve(16 + out.size() * 12);
    m_buf.full_header("stsc", 0, 0);
    m_buf.u32(uint32_t(out.size()));
    for (const auto& e : out) {
        m_buf.u32(e.first);
        m_buf.u32(e.second);
        m_buf.u32(1);
    }
    set_bytes(m_buf);
}

int atom_stsc::read(long long size, atom_trak*)
{
    uint8_t head[8];
    if (!read_head(size, sizeof head, head))
        return -1;
    mp4_payload_reader r(head + 4, 4);
    return hold_entries(size, r.u32(), 12) ? 0 : -1;
}

bool atom_stsc::next_run(std::pair<uint32_t, uint32_t>& run)
{
    // The last 4 of the 12 bytes, the sample description index, are not used.
    const uint8_t* e = next_entry();
    if (!e)
        return false;
    mp4_payload_reader r(e, 8);
    run.first = r.u32();
    run.second = r.u32();
    return true;
}

void atom_stsz::write()
{
    m_buf.clear();
    const auto& s = m_trak->samples;
    bool uniform = !s.empty();
    for (size_t i = 1; i < s.size() && uniform; ++i)
        uniform = s[i].size == s[0].size;
    m_buf.reserve(20 + (uniform ? 0 : s.size() * 4));
    m_buf.full_header("stsz", 0, 0);
    if (uniform) {
        // A 0 here would announce a list of sizes, and none is written in this branch, so a common
        // size of 0 goes out as 1.
        m_buf.u32(s[0].size ? s[0].size : 1);
        m_buf.u32(uint32_t(s.size()));
    } else {
        m_buf.u32(0);
        m_buf.u32(uint32_t(s.size()));
        for (const mp4_sample& x : s)
            m_buf.u32(x.size);
    }
    set_bytes(m_buf);
}

int atom_stsz::read(long long size, atom_trak*)
{
    uint8_t head[12];
    if (!read_head(size, sizeof head, head))
        return -1;
    mp4_payload_reader r(head + 4, 8);
    uniform_size = r.u32();
    count = r.u32();
    // With one size for all, no size is listed.
    return hold_entries(size, uniform_size ? 0 : count, 4) ? 0 : -1;
}

// With a uniform size no entries are held, so sizes stays empty and the result is true.
bool atom_stsz::read_sizes()
{
    sizes.clear();
    rewind_entries();
    while (const uint8_t* e = next_entry()) {
        mp4_payload_reader r(e, 4);
        sizes.push_back(r.u32());
    }
    end_entries();
    return !entries_failed();
}

void atom_stco::write()
{
    m_buf.clear();
    const auto& s = m_trak->samples;
    // The last sample stands for the highest offset, so offsets must rise through the track, or
    // the 32-bit form could cut one off. Reaching 4 GiB turns the whole table into co64.
    const bool wide = !s.empty() && s.back().offset >= 0x100000000ull;
    set_type(wide ? "co64" : "stco");
    m_buf.reserve(16 + size_t(m_trak->chunk_count) * (wide ? 8 : 4));
    m_buf.full_header(wide ? "co64" : "stco", 0, 0);
    m_buf.u32(m_trak->chunk_count);
    for (const mp4_sample& x : s) {
        if (!x.chunk)
            continue;
        if (wide)
            m_buf.u64(x.offset);
        else
            m_buf.u32(uint32_t(x.offset));
    }
    set_bytes(m_buf);
}

int atom_stco::read(long long size, atom_trak*)
{
    // Needed before hold_entries, since it decides the entry size there and in next_offset.
    m_wide = is_type("co64");
    uint8_t head[8];
    if (!read_head(size, sizeof head, head))
        return -1;
    mp4_payload_reader r(head + 4, 4);
    return hold_entries(size, r.u32(), m_wide ? 8 : 4) ? 0 : -1;
}

bool atom_stco::next_offset(uint64_t& offset)
{
    const uint8_t* e = next_entry();
    if (!e)
        return false;
    mp4_payload_reader r(e, m_wide ? 8 : 4);
    offset = m_wide ? r.u64() : r.u32();
    return true;
}
