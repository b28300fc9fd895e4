/*
 * Reads a run of sibling boxes, makes an object for each known type and lets it read its payload,
 * through which containers come back here for their own children. What it builds is a tree under
 * `parent`, with the current track handed down so that boxes can fill it in. Unknown types are
 * passed over by their size. At the first top-level `moof` the walk ends early and leaves the file
 * at that box, where the demuxer goes on with the fragments.
 */
#include <cstdio>

#include "mp4/atom_basic.h"
#include "mp4/atom_header.h"
#include "mp4/atom_sample_entry.h"
#include "mp4/atom_sample_table.h"
#include "mp4/atom_trak.h"

namespace {

// Counts the nested walks of this thread; DepthGuard lowers it on every way out.
thread_local int t_depth = 0;

bool IsSampleTable(const std::string& t)
{
    return t == "stts" || t == "stss" || t == "stsc" || t == "stsz" || t == "stco" || t == "co64";
}

atom_basic* CreateBox(mp4file& file, const char* type, const atom_trak* trak)
{
    const std::string t(type, 4);
    // A sample table describes the samples of its track: outside a track it is passed over.
    if (!trak && IsSampleTable(t))
        return nullptr;
    if (t == "ftyp")
        return new atom_ftyp(file, false);
    if (t == "free")
        return new atom_free(file);
    if (t == "mdat")
        return new atom_mdat(file);
    if (t == "moov" || t == "mdia" || t == "minf" || t == "stbl" || t == "mvex")
        return new atom_container(file, type);
    if (t == "dinf" || t == "vmhd" || t == "smhd")
        return new atom_basic(file, type);
    if (t == "mvhd")
        return new atom_mvhd(file);
    if (t == "trak")
        return new atom_trak(file);
    if (t == "tkhd")
        return new atom_tkhd(file, nullptr);
    if (t == "mdhd")
        return new atom_mdhd(file, nullptr);
    if (t == "hdlr")
        return new atom_hdlr(file, false);
    if (t == "stsd")
        return new atom_stsd(file);
    if (t == "stts")
        return new atom_stts(file);
    if (t == "stss")
        return new atom_stss(file);
    if (t == "stsc")
        return new atom_stsc(file);
    if (t == "stsz")
        return new atom_stsz(file);
    // One class reads both widths, so it must be given the type found in the file.
    if (t == "stco" || t == "co64") {
        auto* b = new atom_stco(file);
        b->set_type(type);
        return b;
    }
    if (t == "trex")
        return new atom_trex(file);
    return nullptr;
}

struct DepthGuard {
    DepthGuard() { ++t_depth; }
    ~DepthGuard() { --t_depth; }
};

uint64_t BE(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

int mp4_read_children(atom_basic* parent, mp4file& file, long long limit, atom_trak* trak)
{
    if (limit < 8)
        return 0;
    // Taken before the test, so that a refused level is counted down again as well.
    DepthGuard guard;
    if (t_depth > kMaxBoxDepth)
        return -1;
    long long consumed = 0;
    for (;;) {
        const long long start = file.ftell();
        if (start < 0)
            return -1;
        uint8_t head[16];
        if (file.read(reinterpret_cast<char*>(head), 8) != 1)
            return 0; // end of the file
        uint64_t size = BE(head, 4);
        char type[5] = {char(head[4]), char(head[5]), char(head[6]), char(head[7]), 0};
        long long headerSize = 8;
        // A size field of 1 means that the real size follows in 64 bits, which makes the head 16
        // bytes long.
        if (size == 1) {
            if (consumed + 16 > limit || file.read(reinterpret_cast<char*>(head + 8), 8) != 1)
                return -1;
            size = BE(head + 8, 8);
            headerSize = 16;
        }
        // A box must hold its own head and end within its parent. This also keeps the loop moving
        // forward, as a size of 0 is refused.
        if (size < uint64_t(headerSize) || size > uint64_t(limit - consumed))
            return -1;
        const long long payload = (long long)size - headerSize;
        if (std::string(type) == "moof") {
            if (!parent->parent()) {
                parent->set_fragmented(true);
                return file.fseek(start, SEEK_SET) == 0 ? 0 : -1;
            }
        } else if (payload > 0 || size > 8) {
            if (atom_basic* box = CreateBox(file, type, trak)) {
                // Joined to the tree before it reads, so that a box which fails is still cleared
                // away with the tree.
                parent->add_child(box);
                box->set_position(start + headerSize);
                const int rc = box->read(payload, trak);
                if (rc != 0)
                    return rc == kMp4BoxRefused ? rc : -1;
            }
        }
        // Goes to the end of the box by its size, however much of it the box has read.
        if (file.fseek(start + (long long)size, SEEK_SET) != 0)
            return -1;
        consumed += (long long)size;
        if (consumed + 8 > limit)
            return 0;
    }
}
