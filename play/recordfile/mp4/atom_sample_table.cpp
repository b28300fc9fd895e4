#include "mp4/atom_sample_table.h"

namespace {

// Loads version/flags and the entry count of a table box, then only the entries the count
// claims, each of `entry_size` bytes: a box costs what its count says, never what its size
// says. False when the entries do not fit the box or cannot be read.
bool LoadTable(atom_basic& box, long long size, std::vector<uint8_t>& payload, uint32_t& count, uint64_t entry_size)
{
    if (size < 8 || !box.load_payload(8, payload))
        return false;
    mp4_payload_reader r(payload.data() + 4, 4);
    count = r.u32();
    const uint64_t bytes = uint64_t(count) * entry_size;
    if (bytes > uint64_t(size) - 8)
        return false;
    payload.resize(8 + size_t(bytes));
    return bytes == 0 || box.read_more(payload.data() + 8, (long long)bytes);
}

} // namespace

namespace {

// {count, value} runs of equal values, as stts and ctts store them.
template <typename Value>
std::vector<std::pair<uint32_t, uint32_t>> Runs(const std::vector<mp4_sample>& samples, Value value)
{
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
    std::vector<uint8_t> p;
    uint32_t n = 0;
    if (!LoadTable(*this, size, p, n, 8))
        return -1;
    mp4_payload_reader r(p.data() + 8, p.size() - 8);
    entries.resize(n);
    for (auto& e : entries) {
        e.first = r.u32();
        e.second = r.u32();
    }
    return 0;
}

void atom_stss::write()
{
    m_buf.clear();
    m_buf.reserve(16 + size_t(m_trak->has_keyframes) * 4);
    m_buf.full_header("stss", 0, 0);
    m_buf.u32(m_trak->has_keyframes);
    for (size_t i = 0; i < m_trak->samples.size(); ++i)
        if (m_trak->samples[i].key == 1)
            m_buf.u32(uint32_t(i + 1));
    set_bytes(m_buf);
}

int atom_stss::read(long long size, atom_trak*)
{
    std::vector<uint8_t> p;
    uint32_t n = 0;
    if (!LoadTable(*this, size, p, n, 4))
        return -1;
    mp4_payload_reader r(p.data() + 8, p.size() - 8);
    numbers.resize(n);
    for (auto& v : numbers)
        v = r.u32();
    return 0;
}

void atom_stsc::write()
{
    m_buf.clear();
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const mp4_sample& s : m_trak->samples) {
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
    std::vector<uint8_t> p;
    uint32_t n = 0;
    if (!LoadTable(*this, size, p, n, 12))
        return -1;
    mp4_payload_reader r(p.data() + 8, p.size() - 8);
    entries.resize(n);
    for (auto& e : entries) {
        e.first = r.u32();
        e.second = r.u32();
        r.skip(4);
    }
    return 0;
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
    std::vector<uint8_t> p;
    if (size < 12 || !load_payload(12, p))
        return -1;
    mp4_payload_reader head(p.data(), p.size());
    head.skip(4);
    uniform_size = head.u32();
    count = head.u32();
    if (uniform_size != 0 || count == 0)
        return 0;
    // The sizes are read only as far as the count claims them.
    if (uint64_t(count) * 4 > uint64_t(size) - 12 || !load_payload((long long)count * 4, p))
        return -1;
    mp4_payload_reader r(p.data(), p.size());
    sizes.resize(count);
    for (auto& v : sizes)
        v = r.u32();
    return r.failed() ? -1 : 0;
}

void atom_stco::write()
{
    m_buf.clear();
    const auto& s = m_trak->samples;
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
    const bool wide = is_type("co64");
    std::vector<uint8_t> p;
    uint32_t n = 0;
    if (!LoadTable(*this, size, p, n, wide ? 8 : 4))
        return -1;
    mp4_payload_reader r(p.data() + 8, p.size() - 8);
    offsets.resize(n);
    for (auto& v : offsets)
        v = wide ? r.u64() : r.u32();
    return 0;
}
