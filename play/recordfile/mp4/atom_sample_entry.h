// Sample descriptions: the `stsd` box with one visual entry (avc1, hvc1, mp4v) or one sound
// entry (type by codec), and their configuration boxes avcC, hvcC, esds and dfLa.
#pragma once

#include "mp4/atom_basic.h"
#include "mp4/atom_trak.h"

class atom_stsd : public atom_basic {
public:
    explicit atom_stsd(mp4file& file) : atom_basic(file, "stsd") {}
    void write() override;
    int read(long long size, atom_trak* trak) override;

private:
    void parse_stsd_video(mp4_payload_reader& r, atom_trak* trak);
    // Keeps the avcC / hvcC payload of a visual entry of `size` bytes in the track.
    static void find_decoder_config(const uint8_t* entry, size_t size, atom_trak* trak);
    void parse_stsd_audio(mp4_payload_reader& r, uint64_t entry_left, atom_trak* trak);
    mp4_box_buffer m_buf;
};

class atom_video : public atom_basic {
public:
    atom_video(mp4file& file, const char* type, const atom_trak* trak) : atom_basic(file, type), m_trak(trak) {}
    void write() override;

private:
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

// Sound entry: untyped box whose four type bytes (some hold zero bytes) are in its body.
class atom_audio : public atom_basic {
public:
    atom_audio(mp4file& file, uint32_t fourcc, const atom_trak* trak)
        : atom_basic(file, nullptr), m_fourcc(fourcc), m_trak(trak)
    {
    }
    void write() override;
    uint32_t fourcc() const { return m_fourcc; }

private:
    uint32_t m_fourcc;
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

class atom_avcC : public atom_basic {
public:
    atom_avcC(mp4file& file, const atom_trak* trak) : atom_basic(file, "avcC"), m_trak(trak) {}
    void write() override;

private:
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

class atom_hvcC : public atom_basic {
public:
    atom_hvcC(mp4file& file, const atom_trak* trak) : atom_basic(file, "hvcC"), m_trak(trak) {}
    void write() override;

private:
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

class atom_esds : public atom_basic {
public:
    atom_esds(mp4file& file, bool audio, const atom_trak* trak = nullptr)
        : atom_basic(file, "esds"), m_audio(audio), m_trak(trak)
    {
    }
    void write() override;
    // Parses an esds payload held in memory into the track's AAC parameters.
    int read(const uint8_t* data, size_t size, atom_trak* trak);
    // The 2-byte AudioSpecificConfig of an ADTS header: 2, or 0 when it is not usable.
    static int convert_adts_to_raw(const unsigned char* adts, int size, unsigned char* out);

private:
    bool m_audio;
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

class atom_dfLa : public atom_basic {
public:
    explicit atom_dfLa(mp4file& file) : atom_basic(file, "dfLa") {}
    void write() override;
    void set_metadata(const unsigned char* data, unsigned long size) { m_meta.assign(data, data + size); }

private:
    std::vector<uint8_t> m_meta;
    mp4_box_buffer m_buf;
};

// Parses an AudioSpecificConfig (ISO/IEC 14496-3) into the track; false when unusable.
bool mp4_parse_audio_specific_config(const uint8_t* data, size_t size, atom_trak* trak);
