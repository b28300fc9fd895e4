// Sample table boxes: stts (durations), ctts (composition offsets, written only), stss
// (key samples), stsc (samples per chunk), stsz (sizes) and stco/co64 (chunk offsets).
// Written from a track's sample list. Read in two steps: the box walk reads each head
// (version, flags, entry count) and checks that the entries fit the box; the track then
// reads the entries in order, a piece at a time, only as far as its samples reach. A table
// costs the entries its track uses, never what its count or its size claims.
#pragma once

#include <utility>

#include "mp4/atom_basic.h"
#include "mp4/atom_trak.h"

// A table box being read: its entry count, and a cursor over its entries that holds one
// piece of them in memory.
class atom_sample_table : public atom_basic {
public:
    // Starts again at the first entry.
    void rewind_entries();
    // Frees the piece held, once the track has read what it needs.
    void end_entries();

protected:
    using atom_basic::atom_basic;
    // Walk time: reads the `head_size` bytes of the payload before the entries into `head`;
    // false when the payload is shorter or they cannot be read.
    bool read_head(long long size, uint32_t head_size, uint8_t* head);
    // Takes the entries that follow the head: `count` of `entry_size` bytes each. False
    // when they do not fit the payload of `size` bytes.
    bool hold_entries(long long size, uint32_t count, uint32_t entry_size);
    // The bytes of the next entry, or nullptr after the last one or when the file cannot
    // be read (then entries_failed()).
    const uint8_t* next_entry();
    // Passes over `n` entries without reading them; false when fewer are left.
    bool skip_entries(uint64_t n);
    bool entries_failed() const { return m_failed; }

private:
    uint32_t m_headSize = 0;
    uint32_t m_entrySize = 0;
    uint32_t m_count = 0;
    uint32_t m_next = 0;       // the entry next_entry() returns
    uint32_t m_pieceFirst = 0; // the first entry held in m_piece
    std::vector<uint8_t> m_piece;
    bool m_failed = false;
};

class atom_stts : public atom_sample_table {
public:
    atom_stts(mp4file& file, const atom_trak* trak = nullptr) : atom_sample_table(file, "stts"), m_trak(trak) {}
    void write() override;
    int read(long long size, atom_trak* trak) override;
    // Reads the entries until they describe `samples` samples, at most `samples` entries
    // (an entry of no samples is passed over). False when the file cannot be read.
    bool read_entries(uint32_t samples);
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

class atom_stss : public atom_sample_table {
public:
    atom_stss(mp4file& file, const atom_trak* trak = nullptr) : atom_sample_table(file, "stss"), m_trak(trak) {}
    void write() override;
    int read(long long size, atom_trak* trak) override;
    // Reads the key sample numbers, at most one per sample of the track. False when the
    // file cannot be read.
    bool read_numbers(uint32_t samples);
    std::vector<uint32_t> numbers; // 1-based

private:
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

class atom_stsc : public atom_sample_table {
public:
    atom_stsc(mp4file& file, const atom_trak* trak = nullptr) : atom_sample_table(file, "stsc"), m_trak(trak) {}
    void write() override;
    int read(long long size, atom_trak* trak) override;
    // The next run {first chunk, samples per chunk}; false after the last one or when the
    // file cannot be read.
    bool next_run(std::pair<uint32_t, uint32_t>& run);

private:
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

class atom_stsz : public atom_sample_table {
public:
    atom_stsz(mp4file& file, const atom_trak* trak = nullptr) : atom_sample_table(file, "stsz"), m_trak(trak) {}
    void write() override;
    int read(long long size, atom_trak* trak) override;
    // Reads the size of every sample when they are listed one by one (`uniform_size` 0).
    // False when the file cannot be read.
    bool read_sizes();
    uint32_t uniform_size = 0;
    uint32_t count = 0;
    std::vector<uint32_t> sizes;

private:
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

class atom_stco : public atom_sample_table {
public:
    atom_stco(mp4file& file, const atom_trak* trak = nullptr) : atom_sample_table(file, "stco"), m_trak(trak) {}
    void write() override;
    int read(long long size, atom_trak* trak) override;
    // The next chunk's offset; false after the last chunk or when the file cannot be read.
    bool next_offset(uint64_t& offset);
    // Passes over `n` chunks; false when fewer are left.
    bool skip_offsets(uint64_t n) { return skip_entries(n); }

private:
    const atom_trak* m_trak;
    bool m_wide = false; // read as co64: 64-bit offsets
    mp4_box_buffer m_buf;
};
