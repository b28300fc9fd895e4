// Boxes that describe the file, the movie and each track: ftyp, mdat, the frame-record
// box after moov, mvhd, tkhd, (written only) edts and elst, mdhd, hdlr, vmhd, smhd, dref
// and (read only) trex.
#pragma once

#include "mp4/atom_basic.h"
#include "mp4/atom_trak.h"

class atom_ftyp : public atom_basic {
public:
    atom_ftyp(mp4file& file, bool avc1);
    void write() override {}
    int read(long long, atom_trak*) override { return 0; }

private:
    mp4_box_buffer m_buf;
};

// 16 reserved bytes at the start of the sample data: a `free` box of 8 bytes and an
// `mdat` header of size 0, patched at the end for 32- or 64-bit sizes.
class atom_mdat : public atom_basic {
public:
    explicit atom_mdat(mp4file& file);
    void write() override {}
    int read(long long, atom_trak*) override { return 0; }
    // Patches the header for `total` bytes of sample data; false when a seek or write failed.
    bool update_file_size(uint64_t total);
    // Reader: where the payload starts.
    long long payload_position() const { return m_position; }

private:
    mp4_box_buffer m_buf;
};

// The frame-record box: per track, the 48-byte records of its samples.
class atom_free : public atom_basic {
public:
    struct entry {
        uint32_t track_id;
        std::vector<uint8_t> data;
    };
    explicit atom_free(mp4file& file) : atom_basic(file, "free") {}
    void write() override {}
    int read(long long size, atom_trak* trak) override;
    std::vector<entry>& entries() { return m_entries; }

private:
    // Appends `length` bytes of records in pieces: 1, 0 at the first record without a
    // frame header, -1 when the file ends first.
    int read_records(uint32_t length, std::vector<uint8_t>& out);

    std::vector<entry> m_entries;
};

class atom_mvhd : public atom_basic {
public:
    explicit atom_mvhd(mp4file& file) : atom_basic(file, "mvhd") {}
    void write() override;
    uint64_t duration_ms = 0;
    uint32_t next_track_id = 1;

private:
    mp4_box_buffer m_buf;
};

class atom_tkhd : public atom_basic {
public:
    atom_tkhd(mp4file& file, const atom_trak* trak) : atom_basic(file, "tkhd"), m_trak(trak) {}
    void write() override;
    int read(long long size, atom_trak* trak) override;

private:
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

// The edit list of a track whose first picture is shown later than its first sample is
// decoded: one edit from that picture's composition time over the track's duration.
using atom_edts = atom_basic;
class atom_elst : public atom_basic {
public:
    atom_elst(mp4file& file, const atom_trak* trak) : atom_basic(file, "elst"), m_trak(trak) {}
    void write() override;

private:
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

class atom_mdhd : public atom_basic {
public:
    atom_mdhd(mp4file& file, const atom_trak* trak) : atom_basic(file, "mdhd"), m_trak(trak) {}
    void write() override;
    int read(long long size, atom_trak* trak) override;

private:
    const atom_trak* m_trak;
    mp4_box_buffer m_buf;
};

class atom_hdlr : public atom_basic {
public:
    atom_hdlr(mp4file& file, bool video) : atom_basic(file, "hdlr"), m_video(video) {}
    void write() override;
    int read(long long size, atom_trak* trak) override;

private:
    bool m_video;
    mp4_box_buffer m_buf;
};

class atom_vmhd : public atom_basic {
public:
    explicit atom_vmhd(mp4file& file) : atom_basic(file, "vmhd") {}
    void write() override;

private:
    mp4_box_buffer m_buf;
};

class atom_smhd : public atom_basic {
public:
    explicit atom_smhd(mp4file& file) : atom_basic(file, "smhd") {}
    void write() override;

private:
    mp4_box_buffer m_buf;
};

class atom_dref : public atom_basic {
public:
    explicit atom_dref(mp4file& file) : atom_basic(file, "dref") {}
    void write() override;

private:
    mp4_box_buffer m_buf;
};

class atom_trex : public atom_basic {
public:
    explicit atom_trex(mp4file& file) : atom_basic(file, "trex") {}
    void write() override {}
    int read(long long size, atom_trak* trak) override;
    uint32_t track_id = 0;
    uint32_t default_sample_description_index = 0;
    uint32_t default_sample_duration = 0;
    uint32_t default_sample_size = 0;
    uint32_t default_sample_flags = 0;
};
