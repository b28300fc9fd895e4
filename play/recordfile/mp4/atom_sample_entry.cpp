/*
 * Builds the sample description boxes when a file is written and parses them when one is read. On
 * writing, a box fills its buffer, passes it to set_bytes and then lets its children write; avcC,
 * hvcC and the sound esds derive their records from the track's first sample, which must be there
 * by then. On reading, atom_stsd::read loads the payload and walks its entries, and what the
 * picture, sound, esds and AudioSpecificConfig parsers find ends up in the same atom_trak.
 */
#include "mp4/atom_sample_entry.h"

#include <cctype>
#include <cstdio>

#include "toolkit/vq_bit_reader.h"
#include "toolkit/vq_extra_data.h"

namespace {

constexpr uint8_t kObjectTypeAudioAac = 0x40;
constexpr uint8_t kObjectTypeVideoJpeg = 0x6C;
constexpr int kAacSampleRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                     16000, 12000, 11025, 8000,  7350,  0,     0,     0};
constexpr int kAacChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};

// Four-byte form of a length, seven bits to a byte, where a set top bit means that more follow.
// Only the last byte carries a value, so len must stay below 128: 34 goes out as 80 80 80 22 in
// hex.
void PutDescriptorLength(mp4_box_buffer& b, uint32_t len)
{
    b.u8(0x80);
    b.u8(0x80);
    b.u8(0x80);
    b.u8(len & 0x7F);
}

int ObjectType(VQBitReader& br)
{
    int ot = int(br.Bits(5));
    if (ot == 31)
        ot = 32 + int(br.Bits(6));
    return ot;
}

int SampleRate(VQBitReader& br, int* index)
{
    *index = int(br.Bits(4));
    // Index 15 means that the rate itself follows in 24 bits; 13 and 14 give 0 from the table.
    if (*index == 15)
        return int(br.Bits(24));
    return kAacSampleRates[*index];
}

} // namespace

// ---- writing ----

void atom_stsd::write()
{
    m_buf.clear();
    m_buf.full_header("stsd", 0, 0);
    m_buf.u32(1);
    set_bytes(m_buf);
    for (atom_basic* c : m_children)
        c->write();
}

void atom_video::write()
{
    m_buf.clear();
    m_buf.header(m_type);
    // From here to the last 16-bit field the body takes 78 bytes, the count that
    // find_decoder_config skips to reach the child boxes.
    m_buf.zeros(6);
    m_buf.u16(1); // data reference index
    m_buf.zeros(16);
    m_buf.u16(uint32_t(m_trak->width));
    m_buf.u16(uint32_t(m_trak->height));
    m_buf.u32(0x00480000);
    m_buf.u32(0x00480000);
    m_buf.u32(0);
    m_buf.u16(1); // frame count
    m_buf.zeros(32);
    m_buf.u16(0x0018);
    m_buf.u16(0xFFFF);
    set_bytes(m_buf);
    for (atom_basic* c : m_children)
        c->write();
}

void atom_audio::write()
{
    m_buf.clear();
    m_buf.u32(0);
    m_buf.u32(m_fourcc);
    m_buf.zeros(6);
    m_buf.u16(1);
    m_buf.u16(m_trak->codec == VQ_ACODEC_ADPCM ? 1 : 0); // version
    m_buf.u16(0);
    m_buf.u32(0);
    m_buf.u16(uint32_t(m_trak->channels));
    m_buf.u16(uint32_t(m_trak->bits));
    m_buf.u16(0);
    m_buf.u16(0);
    // The field is 16.16 fixed point, so 48000 goes out as 0xBB800000. A rate of 65536 or more
    // does not fit in the upper half and is written as 0.
    m_buf.u32(m_trak->time_scale < 65536 ? m_trak->time_scale << 16 : 0);
    set_bytes(m_buf);
    for (atom_basic* c : m_children)
        c->write();
}

namespace {

// Configuration record from the track's first key frame, or nothing.
void BuildConfig(mp4_box_buffer& buf, const char* type, const atom_trak* trak,
                 int (*builder)(const unsigned char*, int, void*, int*))
{
    buf.clear();
    if (!trak->has_first_sample())
        return;
    const std::vector<uint8_t>& first = trak->first_sample();
    // The record never outgrows the units it copies plus their headers.
    std::vector<uint8_t> record(first.size() + 1024, 0);
    // length goes in as the room in record and comes back as the bytes used. If the builder fails,
    // buf stays empty, as the box header is added only afterwards.
    int length = int(record.size());
    if (builder(first.data(), int(first.size()), record.data(), &length) != 0 || length <= 0)
        return;
    buf.header(type);
    buf.bytes(record.data(), size_t(length));
}

} // namespace

void atom_avcC::write()
{
    BuildConfig(m_buf, "avcC", m_trak, vq_extra_data_h264);
    set_bytes(m_buf);
}

void atom_hvcC::write()
{
    BuildConfig(m_buf, "hvcC", m_trak, vq_extra_data_h265);
    set_bytes(m_buf);
}

// Packs the object type (ADTS profile + 1, 5 bits), rate index (4 bits) and channel configuration
// (4 bits) into two bytes. With adts[2] = 0x50 and adts[3] = 0x80 the profile is 1, the index 4
// and the channels 2, which gives 0x12 0x10.
int atom_esds::convert_adts_to_raw(const unsigned char* adts, int size, unsigned char* out)
{
    if (!adts || size < 7 || !out)
        return 0;
    if (adts[0] != 0xFF || (adts[1] & 0xF0) != 0xF0)
        return 0;
    const int profile = adts[2] >> 6;
    const int index = (adts[2] >> 2) & 0x0F;
    const int channels = ((adts[2] & 1) << 2) | (adts[3] >> 6);
    const int frameLength = ((adts[3] & 3) << 11) | (adts[4] << 3) | (adts[5] >> 5);
    if (index >= 13 || frameLength < 7)
        return 0;
    out[0] = uint8_t(((profile + 1) << 3) | (index >> 1));
    out[1] = uint8_t(((index & 1) << 7) | (channels << 3));
    return 2;
}

void atom_esds::write()
{
    // The sound esds carries the AudioSpecificConfig from the first frame's ADTS header,
    // so that other players can set up their decoders.
    unsigned char asc[2];
    int ascSize = 0;
    if (m_audio && m_trak && m_trak->has_first_sample())
        ascSize = convert_adts_to_raw(m_trak->first_sample().data(), int(m_trak->first_sample().size()), asc);
    // Tag byte, four length bytes and the config, or 0 when that descriptor is left out. The
    // enclosing lengths count it: 27 is 3 bytes of id and flags, 18 of descriptor 4 and 6 of
    // descriptor 6. A two-byte config makes them 34 and 20. A field added below must be added to
    // these sums.
    const uint32_t dsi = ascSize ? 5u + uint32_t(ascSize) : 0u;

    m_buf.clear();
    m_buf.full_header("esds", 0, 0);
    m_buf.u8(0x03);
    PutDescriptorLength(m_buf, 27 + dsi);
    m_buf.u16(m_trak ? m_trak->track_id : 0);
    m_buf.u8(0);
    m_buf.u8(0x04);
    PutDescriptorLength(m_buf, 13 + dsi);
    m_buf.u8(m_audio ? kObjectTypeAudioAac : kObjectTypeVideoJpeg);
    m_buf.u8(m_audio ? 0x15 : 0x11);
    m_buf.u24(0);
    m_buf.u32(0);
    m_buf.u32(0);
    if (ascSize) {
        m_buf.u8(0x05);
        PutDescriptorLength(m_buf, uint32_t(ascSize));
        m_buf.bytes(asc, size_t(ascSize));
    }
    m_buf.u8(0x06);
    PutDescriptorLength(m_buf, 1);
    m_buf.u8(2);
    set_bytes(m_buf);
}

void atom_dfLa::write()
{
    m_buf.clear();
    m_buf.full_header("dfLa", 0, 0);
    m_buf.bytes(m_meta.data(), m_meta.size());
    set_bytes(m_buf);
}

// ---- reading ----

int atom_stsd::read(long long size, atom_trak* trak)
{
    if (!trak)
        return 0;
    // Cleared before the size checks, so a refused or unreadable box leaves no earlier values in
    // these fields.
    trak->width = trak->height = 0;
    trak->avg_bitrate = 0;
    trak->channels = 0;
    trak->sample_size_bits = 0;
    trak->aac_profile = trak->aac_sampling_index = trak->aac_channel_config = 0;
    trak->sample_rate = 0;
    trak->decoder_config.clear();

    // The whole payload is loaded into memory below, so its size is bounded first. Too short or
    // unreadable gives -1, while a malformed entry merely ends the walk with 0.
    if (size > kMaxSampleDescriptionPayload) {
        std::printf("[mp4] sample description of %lld bytes is past its bound of %lld: file refused\n", size,
                    kMaxSampleDescriptionPayload);
        return kMp4BoxRefused;
    }
    std::vector<uint8_t> p;
    if (size < 8 || !load_payload(size, p))
        return -1;
    mp4_payload_reader r(p.data(), p.size());
    r.skip(4);
    const uint32_t n = r.u32();
    for (uint32_t i = 0; i < n && r.has(8); ++i) {
        const size_t start = r.pos();
        const uint32_t entrySize = r.u32();
        char type[5] = {0};
        for (int k = 0; k < 4; ++k)
            type[k] = char(std::tolower(int(r.u8())));
        // A size below 8 would make entrySize - 8 wrap around, and one past the payload would let
        // the parsers read beyond it.
        if (entrySize < 8 || entrySize > p.size() - start)
            break;
        mp4_payload_reader e(p.data() + start + 8, entrySize - 8);
        // Skips the reserved bytes and the data reference index. find_decoder_config gets the body
        // from its start instead, as its 78 bytes include these 8.
        if (entrySize >= 16)
            e.skip(8);
        const std::string t(type);
        if (t == "avc1" || t == "hvc1" || t == "hev1" || t == "hevc" || t == "mp4v") {
            trak->codec_kind = t == "avc1" ? ZK_CODEC_H264 : t == "mp4v" ? ZK_CODEC_MP4V : ZK_CODEC_H265;
            parse_stsd_video(e, trak);
            find_decoder_config(p.data() + start + 8, entrySize - 8, trak);
        } else if (t == "flac" || t == "mp4a") {
            // For mp4a the codec is not set here but in mp4_parse_audio_specific_config, once the
            // esds proves to hold AAC.
            if (t == "flac")
                trak->codec_kind = ZK_CODEC_FLAC;
            parse_stsd_audio(e, entrySize, trak);
        }
        r = mp4_payload_reader(p.data(), p.size());
        r.skip(start + entrySize);
    }
    return 0;
}

void atom_stsd::find_decoder_config(const uint8_t* entry, size_t size, atom_trak* trak)
{
    // The boxes after the 78 bytes of a visual sample entry.
    constexpr size_t kVisualEntryBytes = 78;
    mp4_payload_reader r(entry, size);
    r.skip(kVisualEntryBytes);
    while (r.has(8)) {
        const uint32_t boxSize = r.u32();
        const uint32_t boxType = r.u32();
        if (boxSize < 8 || boxSize - 8 > r.left())
            return;
        if (boxType == 0x61766343u /* avcC */ || boxType == 0x68766343u /* hvcC */) {
            trak->decoder_config.assign(r.at(), r.at() + (boxSize - 8));
            return;
        }
        r.skip(boxSize - 8);
    }
}

void atom_stsd::parse_stsd_video(mp4_payload_reader& r, atom_trak* trak)
{
    r.skip(16);
    const uint32_t w = r.u16();
    const uint32_t h = r.u16();
    if (!r.failed()) {
        trak->width = int(w);
        trak->height = int(h);
    }
}

void atom_stsd::parse_stsd_audio(mp4_payload_reader& r, uint64_t, atom_trak* trak)
{
    r.skip(8);
    const uint32_t channels = r.u16();
    const uint32_t bits = r.u16();
    r.skip(4);
    const uint32_t rate = r.u32() >> 16;
    if (r.failed())
        return;
    // An AAC config found below replaces the channels and the rate.
    trak->channels = int(channels);
    trak->sample_size_bits = uint16_t(bits);
    trak->sample_rate = rate;
    if (r.left() <= 8)
        return;
    const uint32_t boxSize = r.u32();
    const uint32_t boxType = r.u32();
    if (boxType != 0x65736473u /* esds */ || boxSize < 8 || boxSize - 8 > r.left())
        return;
    auto* esds = new atom_esds(m_file, true);
    add_child(esds);
    esds->read(r.at(), boxSize - 8, trak);
}

int atom_esds::read(const uint8_t* data, size_t size, atom_trak* trak)
{
    mp4_payload_reader r(data, size);
    // Reads a tag and its length, seven bits per byte for at most four bytes: 80 80 80 22 and a
    // plain 22 both give 34.
    auto descriptor = [&r](uint32_t* len) {
        const uint32_t tag = r.u8();
        uint32_t l = 0;
        for (int i = 0; i < 4; ++i) {
            const uint32_t c = r.u8();
            l = (l << 7) | (c & 0x7F);
            if (!(c & 0x80))
                break;
        }
        *len = l;
        return tag;
    };
    r.skip(4);
    uint32_t len = 0;
    uint32_t tag = descriptor(&len);
    // Descriptor 3 may be absent. If present, its id and the optional fields its flags announce
    // are skipped to reach descriptor 4.
    if (tag == 0x03) {
        r.skip(2);
        const uint32_t flags = r.u8();
        if (flags & 0x80)
            r.skip(2);
        if (flags & 0x40)
            r.skip(r.u8());
        if (flags & 0x20)
            r.skip(2);
        tag = descriptor(&len);
    }
    if (tag != 0x04 || r.failed())
        return 0;
    const uint32_t objectType = r.u8();
    r.skip(1 + 3 + 4);
    const uint32_t avg = r.u32();
    if (r.failed())
        return 0;
    if (trak)
        trak->avg_bitrate = avg;
    const bool aac = objectType == 0x40 || objectType == 0x66 || objectType == 0x67 || objectType == 0x68;
    tag = descriptor(&len);
    if (tag != 0x05 || objectType == 0x69 || objectType == 0x6B || r.failed())
        return 0;
    if (len == 0 || len > 0x40000000u || len > r.left())
        return 0;
    if (aac && trak)
        mp4_parse_audio_specific_config(r.at(), len, trak);
    return 0;
}

// Worked example, bytes 2B 92 08 00: object type 5, index 7 (22050), channel configuration 2,
// extension index 4 (44100), core type 2. The track gets aac_profile 1, aac_sampling_index 7 and
// sample_rate 44100, so the index belongs to the core stream and the rate to the extension.
bool mp4_parse_audio_specific_config(const uint8_t* data, size_t size, atom_trak* trak)
{
    VQBitReader br(data, size);
    int objectType = ObjectType(br);
    int index = 0;
    const int rate = SampleRate(br, &index);
    const int chanConfig = int(br.Bits(4));
    int extRate = 0, extIndex = 0;
    int extObjectType = 0;
    int sbr = -1;
    // Explicit SBR / PS signalling.
    if (objectType == 5 || objectType == 29) {
        extObjectType = 5;
        sbr = 1;
        extRate = SampleRate(br, &extIndex);
        objectType = ObjectType(br);
        if (objectType == 22)
            br.Bits(4); // extension channel configuration
    }
    // Backward-compatible SBR signalling by the sync extension.
    if (extObjectType != 5) {
        // Searches bit by bit for the 11-bit sync word without decoding what lies before it. The
        // word and the 5-bit type after it need 16 bits; peek is a copy, so a miss moves br by one
        // bit only.
        while (br.BitsLeft() > 15) {
            VQBitReader peek = br;
            if (peek.Bits(11) == 0x2B7) {
                br.Bits(11);
                extObjectType = ObjectType(br);
                if (extObjectType == 5 && (sbr = int(br.Bit())) == 1) {
                    extRate = SampleRate(br, &extIndex);
                    if (extRate == rate)
                        sbr = -1;
                }
                break;
            }
            br.Bit();
        }
    }
    // The track has not been touched yet, so false leaves it as it was.
    if (br.Overrun() && rate == 0)
        return false;
    trak->codec_kind = ZK_CODEC_AAC;
    trak->aac_profile = objectType - 1;
    trak->aac_sampling_index = index;
    if (objectType == 29 && index < 3) {
        static const int kMpaRates[3] = {44100, 48000, 32000};
        trak->sample_rate = uint32_t(kMpaRates[index]);
    } else if (extRate) {
        trak->sample_rate = uint32_t(extRate);
    } else {
        trak->sample_rate = uint32_t(rate);
    }
    // Configuration 7 means 8 channels; 0 and values from 8 up give 0, while the raw value is kept
    // in aac_channel_config.
    trak->channels = chanConfig < 8 ? kAacChannels[chanConfig] : 0;
    trak->aac_channel_config = chanConfig;
    return true;
}
