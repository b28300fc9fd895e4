// The box tree of an MP4 file: one object per box, each serialising its own header and
// body into a buffer of its own and parsing its own payload. The tree computes sizes
// bottom-up and writes itself to the file in one pre-order pass.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mp4/mp4file.h"

class atom_trak;

// Byte buffer of a leaf box: big-endian appends, the first four bytes hold the box size.
class mp4_box_buffer {
public:
    void reserve(size_t n) { m_bytes.reserve(n); }
    void u8(uint32_t v) { m_bytes.push_back(uint8_t(v)); }
    void u16(uint32_t v)
    {
        u8(v >> 8);
        u8(v);
    }
    void u24(uint32_t v)
    {
        u8(v >> 16);
        u16(v);
    }
    void u32(uint32_t v)
    {
        u16(v >> 16);
        u16(v);
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v >> 32));
        u32(uint32_t(v));
    }
    void bytes(const void* p, size_t n)
    {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        m_bytes.insert(m_bytes.end(), b, b + n);
    }
    void zeros(size_t n) { m_bytes.insert(m_bytes.end(), n, 0); }
    void fourcc(const char* t) { bytes(t, 4); }
    // Size placeholder and type: the start of every box.
    void header(const char* type)
    {
        u32(0);
        fourcc(type);
    }
    // Full-box header: size placeholder, type, version and flags.
    void full_header(const char* type, uint8_t version, uint32_t flags)
    {
        header(type);
        u8(version);
        u24(flags);
    }
    void clear() { m_bytes.clear(); }
    const uint8_t* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }

private:
    std::vector<uint8_t> m_bytes;
};

// Bounds-checked big-endian reader over a box payload held in memory. A read past the
// end yields zeros and sets the failed flag.
class mp4_payload_reader {
public:
    mp4_payload_reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool has(uint64_t n) const { return !m_failed && n <= m_size - m_pos; }
    uint64_t left() const { return m_failed ? 0 : m_size - m_pos; }
    size_t pos() const { return m_pos; }
    bool failed() const { return m_failed; }
    void skip(uint64_t n)
    {
        if (!has(n)) {
            m_failed = true;
            m_pos = m_size;
            return;
        }
        m_pos += size_t(n);
    }
    uint32_t u8() { return uint32_t(take(1)); }
    uint32_t u16() { return uint32_t(take(2)); }
    uint32_t u24() { return uint32_t(take(3)); }
    uint32_t u32() { return uint32_t(take(4)); }
    uint64_t u64() { return take(8); }
    const uint8_t* at() const { return m_data + m_pos; }

private:
    uint64_t take(int n)
    {
        if (!has(uint64_t(n))) {
            m_failed = true;
            m_pos = m_size;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | m_data[m_pos++];
        return v;
    }
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_failed = false;
};

class atom_basic {
public:
    atom_basic(mp4file& file, const char* type);
    virtual ~atom_basic();
    atom_basic(const atom_basic&) = delete;
    atom_basic& operator=(const atom_basic&) = delete;

    // Builds the serialised bytes (the base: an 8-byte container header), then the children's.
    virtual void write();
    // Parses a payload of `size` bytes at the file position; -1 when it is damaged.
    virtual int read(long long size, atom_trak* trak);

    void set_type(const char* type);
    const char* type() const { return m_type; }
    bool is_type(const char* type) const { return std::strcmp(m_type, type) == 0; }

    atom_basic* find_child_atom(const char* type);
    void find_all_child_atom(const char* type, std::vector<atom_basic*>& found);
    void delete_child_atom();
    void add_child(atom_basic* child);
    uint32_t update_size();
    // Pre-order write of the box and its subtree (boxes already written are skipped).
    void write_to_file();

    atom_basic* parent() const { return m_parent; }
    const std::vector<atom_basic*>& children() const { return m_children; }
    long long position() const { return m_position; }
    void set_position(long long pos) { m_position = pos; }
    uint32_t size() const { return m_size; }
    bool fragmented() const { return m_fragmented; }
    void set_fragmented(bool f) { m_fragmented = f; }
    bool written() const { return m_written; }
    void set_written(bool w) { m_written = w; }
    uint32_t own_length() const { return m_length; }

protected:
    // Registers a leaf's buffer as its serialised bytes.
    void set_bytes(mp4_box_buffer& buf)
    {
        m_data = buf.size() ? const_cast<uint8_t*>(buf.data()) : nullptr;
        m_length = uint32_t(buf.size());
    }
public:
    // Reads the payload into memory; false when it cannot be read whole.
    bool load_payload(long long size, std::vector<uint8_t>& out);
    // Reads the next `size` bytes of the payload into `out`; false when they cannot be
    // read whole.
    bool read_more(uint8_t* out, long long size);

protected:
    mp4file& m_file;
    char m_type[5] = {0, 0, 0, 0, 0};
    uint8_t* m_data = nullptr;
    uint32_t m_length = 0;
    long long m_position = 0;
    bool m_fragmented = false;
    bool m_written = false;
    uint32_t m_size = 0;
    atom_basic* m_parent = nullptr;
    std::vector<atom_basic*> m_children;
};

// Containers nest only a few levels in a real file; a deeper chain is damage, and
// bounding it keeps a hostile file from exhausting the stack on every box walk.
constexpr int kMaxBoxDepth = 16;

// Largest payload a table box may load into memory.
constexpr long long kMaxBoxPayload = 1LL << 30;

// Boxes loaded whole describe a handful of things (a sample description is a few entries
// with their codec configuration, a few KiB even with large parameter sets; a fragment's
// sample run lists at most a fragment's samples), so they are bounded far below the
// tables: a box past its bound is damage or an attack, refused before anything is read.
constexpr long long kMaxSampleDescriptionPayload = 1LL << 20;
constexpr long long kMaxFragmentHeadPayload = 64; // tfhd, tfdt
constexpr long long kMaxTrackRunPayload = 16LL << 20; // a million samples of 16 bytes

// What the box walk gives for a box past its bound: the file is refused as damaged,
// without trying another reader on it.
constexpr int kMp4BoxRefused = -9;

// Walks a payload of `limit` bytes from the file position as a list of child boxes,
// creating the known types under `parent`. 0, -1 for a damaged box structure, or
// kMp4BoxRefused for a box past its bound.
int mp4_read_children(atom_basic* parent, mp4file& file, long long limit, atom_trak* trak);

// Containers whose payload is a list of child boxes.
class atom_container : public atom_basic {
public:
    using atom_basic::atom_basic;
    int read(long long size, atom_trak* trak) override { return mp4_read_children(this, m_file, size, trak); }
};
using atom_moov = atom_container;
using atom_mdia = atom_container;
using atom_minf = atom_container;
using atom_stbl = atom_container;
using atom_mvex = atom_container;
// `dinf` is written as a container; its children are skipped when read.
using atom_dinf = atom_basic;
