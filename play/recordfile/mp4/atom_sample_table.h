// Sample table boxes: stts (durations), ctts (composition offsets, written only), stss
// (key samples), stsc (samples per chunk), stsz (sizes) and stco/co64 (chunk offsets).
// Written from a track's sample list; read with every entry count bounded by the payload
// that holds it.
#pragma once

#include <utility>

#include "mp4/atom_basic.h"
#include "mp4/atom_trak.h"

class atom_stts : public atom_basic {
public:
    atom_stts(mp4file& file, const atom_trak* trak = nullptr) : atom_basic(file, "stts"), m_trak(trak) {}
    void write() override;
    int read(long long size, atom_trak* trak) override;
    std::vector<std::pair<uint32_t, uint32_t>> entries; // {count, delta}

private:
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

// Written only: this system's own reader takes its times from the frame records.
class atom_ctts : public atom_basic {
public:
    atom_ctts(mp4file& file, const atom_trak* trak) : atom_basic(file, "ctts"), m_trak(trak) {}
    void write() override;

private:
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

class atom_stss : public atom_basic {
public:
    atom_stss(mp4file& file, const atom_trak* trak = nullptr) : atom_basic(file, "stss"), m_trak(trak) {}
    void write() override;
    int read(long long size, atom_trak* trak) override;
    std::vector<uint32_t> numbers; // 1-based

private:
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

class atom_stsc : public atom_basic {
public:
    atom_stsc(mp4file& file, const atom_trak* trak = nullptr) : atom_basic(file, "stsc"), m_trak(trak) {}
    void write() override;
    int read(long long size, atom_trak* trak) override;
    std::vector<std::pair<uint32_t, uint32_t>> entries; // {first chunk, samples per chunk}

private:
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

class atom_stsz : public atom_basic {
public:
    atom_stsz(mp4file& file, const atom_trak* trak = nullptr) : atom_basic(file, "stsz"), m_trak(trak) {}
    void write() override;
    int read(long long size, atom_trak* trak) override;
    uint32_t uniform_size = 0;
    uint32_t count = 0;
    std::vector<uint32_t> sizes;

private:
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

class atom_stco : public atom_basic {
public:
    atom_stco(mp4file& file, const atom_trak* trak = nullptr) : atom_basic(file, "stco"), m_trak(trak) {}
    void write() override;
    int read(long long size, atom_trak* trak) override;
    std::vector<uint64_t> offsets;

private:
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};
