#include "mp4/atom_header.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

// Version, flags, the two times (64-bit in version 1) and the field after them.
constexpr long long kHeadFieldsRead = 4 + 16 + 4;

const uint32_t kUnityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

void PutMatrix(mp4_box_buffer& b)
{
    for (uint32_t v : kUnityMatrix)
        b.u32(v);
}

} // namespace

atom_ftyp::atom_ftyp(mp4file& file, bool avc1) : atom_basic(file, "ftyp")
{
    m_buf.header("ftyp");
    m_buf.fourcc("isom");
    m_buf.u32(512);
    m_buf.fourcc("isom");
    m_buf.fourcc("iso2");
    if (avc1)
        m_buf.fourcc("avc1");
    m_buf.fourcc("mp41");
    set_bytes(m_buf);
    update_size();
}

atom_mdat::atom_mdat(mp4file& file) : atom_basic(file, "mdat")
{
    m_buf.u32(8);
    m_buf.fourcc("free");
    m_buf.u32(0);
    m_buf.fourcc("mdat");
    set_bytes(m_buf);
    m_size = 16;
}

bool atom_mdat::update_file_size(uint64_t total)
{
    const long long back = m_file.ftell();
    if (back < 0)
        return false;
    bool ok;
    mp4_box_buffer b;
    if (total + 8 > 0xFFFFFFFFull) {
        b.u32(1);
        b.fourcc("mdat");
        b.u64(total + 16);
        ok = m_file.fseek(m_position, SEEK_SET) == 0;
    } else {
        b.u32(uint32_t(total + 8));
        ok = m_file.fseek(m_position + 8, SEEK_SET) == 0;
    }
    ok = ok && m_file.write(reinterpret_cast<const char*>(b.data()), int(b.size())) == int(b.size());
    ok = m_file.fseek(back, SEEK_SET) == 0 && ok;
    return ok;
}

int atom_free::read(long long size, atom_trak*)
{
    // The frame-record box: a count, 4 skipped bytes, then per track a 24-byte head and
    // its 48-byte records, each starting with a frame header. Other `free` boxes are
    // shorter or do not add up and are ignored. The box is read piece by piece, each piece
    // only once the bytes before it were found to belong to such a box, so that a box
    // whose size (or an entry whose length) claims more than it holds costs the bytes
    // looked at, never the claim.
    if (size < 80)
        return 0;
    uint8_t head[24];
    if (m_file.read(reinterpret_cast<char*>(head), 8) != 1)
        return -1;
    mp4_payload_reader h(head, 8);
    const uint32_t count = h.u32();
    long long left = size - 8;
    std::vector<entry> entries;
    for (uint32_t i = 0; i < count; ++i) {
        if (left < 24)
            return 0;
        if (m_file.read(reinterpret_cast<char*>(head), 24) != 1)
            return -1;
        left -= 24;
        mp4_payload_reader r(head, 24);
        entry e;
        e.track_id = r.u32();
        r.skip(4);
        const uint32_t length = r.u32();
        if (length == 0 || length % kMp4FrameRecordSize != 0 || length > left)
            return 0; // not a frame-record box of ours
        const int records = read_records(length, e.data);
        if (records <= 0)
            return records;
        left -= length;
        entries.push_back(std::move(e));
    }
    m_entries = std::move(entries);
    return 0;
}

int atom_free::read_records(uint32_t length, std::vector<uint8_t>& out)
{
    constexpr uint32_t kPiece = kMp4FrameRecordSize * 4096;
    while (out.size() < length) {
        const size_t at = out.size();
        const uint32_t n = std::min<uint32_t>(kPiece, length - uint32_t(at));
        out.resize(at + n);
        if (m_file.read(reinterpret_cast<char*>(out.data() + at), int(n)) != 1)
            return -1;
        for (size_t i = at; i < at + n; i += kMp4FrameRecordSize) {
            if (!vq_has_frame_magic(reinterpret_cast<const VQFrameHead*>(out.data() + i)))
                return 0;
        }
    }
    return 1;
}

void atom_mvhd::write()
{
    m_buf.clear();
    const bool v1 = duration_ms >= 0xFFFFFFFFull;
    m_buf.full_header("mvhd", v1 ? 1 : 0, 0);
    if (v1) {
        m_buf.u64(0);
        m_buf.u64(0);
        m_buf.u32(1000);
        m_buf.u64(duration_ms);
    } else {
        m_buf.u32(0);
        m_buf.u32(0);
        m_buf.u32(1000);
        m_buf.u32(uint32_t(duration_ms));
    }
    m_buf.u32(0x00010000); // rate
    m_buf.u16(0x0100);     // volume
    m_buf.zeros(10);
    PutMatrix(m_buf);
    m_buf.zeros(24);
    m_buf.u32(next_track_id);
    set_bytes(m_buf);
}

void atom_tkhd::write()
{
    m_buf.clear();
    const uint64_t ms = m_trak->samples.empty() ? 0 : m_trak->shown_ms();
    const bool v1 = ms >= 0x7FFFFFFFull;
    m_buf.full_header("tkhd", v1 ? 1 : 0, 0x000003);
    if (v1) {
        m_buf.u64(0);
        m_buf.u64(0);
        m_buf.u32(m_trak->track_id);
        m_buf.u32(0);
        m_buf.u64(ms);
    } else {
        m_buf.u32(0);
        m_buf.u32(0);
        m_buf.u32(m_trak->track_id);
        m_buf.u32(0);
        m_buf.u32(uint32_t(ms));
    }
    m_buf.zeros(8);
    m_buf.u16(0); // layer
    m_buf.u16(0); // alternate group
    m_buf.u16(m_trak->kind == ZK_TRAK_AUDIO ? 0x0100 : 0);
    m_buf.u16(0);
    PutMatrix(m_buf);
    const bool video = m_trak->kind == ZK_TRAK_VIDEO;
    m_buf.u32(video ? uint32_t(m_trak->width) << 16 : 0);
    m_buf.u32(video ? uint32_t(m_trak->height) << 16 : 0);
    set_bytes(m_buf);
}

int atom_tkhd::read(long long size, atom_trak* trak)
{
    // Only the fields up to the one taken are read, whatever the box's size says.
    std::vector<uint8_t> p;
    if (!trak || !load_payload(std::min<long long>(size, kHeadFieldsRead), p))
        return trak ? -1 : 0;
    mp4_payload_reader r(p.data(), p.size());
    const uint32_t version = r.u8();
    r.skip(3);
    r.skip(version == 1 ? 16 : 8);
    const uint32_t id = r.u32();
    if (r.failed())
        return -1;
    trak->track_id = id;
    return 0;
}

void atom_elst::write()
{
    m_buf.clear();
    // Durations are in the movie's time scale (milliseconds), the start in the track's. A
    // track that starts after the movie does begins with an empty edit (start -1).
    const uint64_t empty = m_trak->start_ms;
    const uint64_t ms = m_trak->edit_ms();
    const uint64_t start = m_trak->edit_media_time;
    const bool v1 = ms > 0xFFFFFFFFull || empty > 0xFFFFFFFFull || start > 0x7FFFFFFFull;
    m_buf.full_header("elst", v1 ? 1 : 0, 0);
    m_buf.u32(empty ? 2 : 1);
    auto entry = [&](uint64_t duration, int64_t media) {
        if (v1) {
            m_buf.u64(duration);
            m_buf.u64(uint64_t(media));
        } else {
            m_buf.u32(uint32_t(duration));
            m_buf.u32(uint32_t(media));
        }
        m_buf.u16(1); // rate 1.0
        m_buf.u16(0);
    };
    if (empty)
        entry(empty, -1);
    entry(ms, int64_t(start));
    set_bytes(m_buf);
}

void atom_mdhd::write()
{
    m_buf.clear();
    const uint64_t d = m_trak->samples.empty() ? 0 : m_trak->total_duration;
    const bool v1 = d >= 0x7FFFFFFFull;
    m_buf.full_header("mdhd", v1 ? 1 : 0, 0);
    if (v1) {
        m_buf.u64(0);
        m_buf.u64(0);
        m_buf.u32(m_trak->time_scale);
        m_buf.u64(d);
    } else {
        m_buf.u32(0);
        m_buf.u32(0);
        m_buf.u32(m_trak->time_scale);
        m_buf.u32(uint32_t(d));
    }
    m_buf.u16(m_trak->language);
    m_buf.u16(0);
    set_bytes(m_buf);
}

int atom_mdhd::read(long long size, atom_trak* trak)
{
    // Only the fields up to the one taken are read, whatever the box's size says.
    std::vector<uint8_t> p;
    if (!trak || !load_payload(std::min<long long>(size, kHeadFieldsRead), p))
        return trak ? -1 : 0;
    mp4_payload_reader r(p.data(), p.size());
    const uint32_t version = r.u8();
    r.skip(3);
    r.skip(version == 1 ? 16 : 8);
    const uint32_t scale = r.u32();
    if (r.failed())
        return -1;
    trak->time_scale = scale;
    return 0;
}

void atom_hdlr::write()
{
    m_buf.clear();
    m_buf.full_header("hdlr", 0, 0);
    m_buf.u32(0);
    m_buf.fourcc(m_video ? "vide" : "soun");
    m_buf.zeros(12);
    const char* name = m_video ? "VideoHandler" : "SoundHandler";
    m_buf.bytes(name, 13); // with its zero byte
    set_bytes(m_buf);
}

int atom_hdlr::read(long long size, atom_trak* trak)
{
    std::vector<uint8_t> p;
    if (!trak || size < 12)
        return 0;
    if (!load_payload(12, p))
        return -1;
    if (std::memcmp(p.data() + 8, "vide", 4) == 0)
        trak->kind = ZK_TRAK_VIDEO;
    else if (std::memcmp(p.data() + 8, "soun", 4) == 0)
        trak->kind = ZK_TRAK_AUDIO;
    return 0;
}

void atom_vmhd::write()
{
    m_buf.clear();
    m_buf.full_header("vmhd", 0, 1);
    m_buf.u16(0);
    m_buf.zeros(6);
    set_bytes(m_buf);
}

void atom_smhd::write()
{
    m_buf.clear();
    m_buf.full_header("smhd", 0, 0);
    m_buf.u16(0);
    m_buf.u16(0);
    set_bytes(m_buf);
}

void atom_dref::write()
{
    m_buf.clear();
    m_buf.full_header("dref", 0, 0);
    m_buf.u32(1);
    m_buf.u32(12);
    m_buf.fourcc("url ");
    m_buf.u8(0);
    m_buf.u24(1);
    set_bytes(m_buf);
}

int atom_trex::read(long long size, atom_trak*)
{
    std::vector<uint8_t> p;
    if (size < 24)
        return -1;
    if (!load_payload(24, p))
        return -1;
    mp4_payload_reader r(p.data(), p.size());
    r.skip(4);
    track_id = r.u32();
    default_sample_description_index = r.u32();
    default_sample_duration = r.u32();
    default_sample_size = r.u32();
    default_sample_flags = r.u32();
    return 0;
}
