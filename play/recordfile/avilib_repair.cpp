// Completes an AVI file of this library whose writer stopped before closing it: the
// complete chunks are kept, the index and the time table are written behind them and the
// header is patched to describe them.

#include "avilib_internal.h"
#include "vq_frame.h"

using namespace avi_detail;

namespace {

// Filled by ScanChunks, then read by the two chunk builders and by the header patching in
// AVI_repair.
struct Recovered {
    std::vector<IndexEntry> index;
    // Holds one entry for each video entry of the index, in the same order; empty chunks get one
    // too, so that both lists stay in step.
    std::vector<uint64_t> times; // video frames
    // Stays at the end of the header when no chunk is accepted, so the index then follows the
    // header directly.
    uint64_t end = AVI_HEADERBYTES; // end of the last complete chunk
    long videoFrames = 0;
    uint64_t audioBytes = 0;
    uint64_t audioChunks = 0;
    bool anyTime = false;
    // Means something only once anyTime is set. Sound and video records both count here, in file
    // order.
    uint64_t firstSec = 0;
    uint64_t lastSec = 0;
};

// Walks the chunks from the end of the header while they are complete chunks of this
// library.
void ScanChunks(vq::FileAccess& file, uint64_t fileSize, Recovered& r)
{
    uint64_t at = AVI_HEADERBYTES;
    unsigned char h[8];
    unsigned char record[kAudioRecordLength];
    // Fewer than 8 bytes left cannot hold a tag and a length, so such a rest ends the walk like an
    // unknown tag does.
    while (at + 8 <= fileSize && file.ReadAt(at, h, 8)) {
        const bool key = TagIs(h, "00db");
        const bool video = key || TagIs(h, "00dc");
        const bool audio = TagIs(h, "01wb");
        if (!video && !audio)
            break;
        const uint64_t d = LoadLe32(h + 4);
        if (video && d == 0) {
            // An empty chunk holding the previous picture: no record behind it.
            if (r.times.empty())
                break;
            // Flags and size stay 0, even under the key tag. The time of the previous picture is
            // repeated, which is why a file cannot begin with an empty chunk.
            IndexEntry e{};
            std::memcpy(e.tag, h, 4);
            e.offset = static_cast<uint32_t>(at);
            r.index.push_back(e);
            r.times.push_back(r.times.back());
            ++r.videoFrames;
            r.end = at = at + 8;
            continue;
        }
        const uint64_t recLen = video ? kVideoRecordLength : kAudioRecordLength;
        // The record lies directly behind the data and the pad byte comes after the record. With d
        // = 17 the next chunk starts at 8 + 17 + recLen + 1 bytes from this one. The sum is 64
        // bits wide, so a huge 32-bit length cannot wrap it past the size check.
        const uint64_t next = at + 8 + d + recLen + (d & 1);
        if (next > fileSize || !file.ReadAt(at + 8 + d, record, static_cast<size_t>(recLen)))
            break;
        const VQFrameHead* head = reinterpret_cast<const VQFrameHead*>(record);
        // A matching tag and a plausible length are not enough: without the magic in its record
        // the chunk and all that follows are left out.
        if (!vq_has_frame_magic(head))
            break;
        IndexEntry e{};
        std::memcpy(e.tag, h, 4);
        e.flags = key ? kIndexKeyFlag : 0;
        e.offset = static_cast<uint32_t>(at);
        e.size = static_cast<uint32_t>(d);
        r.index.push_back(e);
        // Times are cut to whole seconds: 1700000000040000 becomes 1700000000.
        const uint64_t sec = head->Time / 1000000ULL;
        if (!r.anyTime)
            r.firstSec = sec;
        r.lastSec = sec;
        r.anyTime = true;
        if (video) {
            r.times.push_back(head->Time);
            ++r.videoFrames;
        } else {
            r.audioBytes += d;
            ++r.audioChunks;
        }
        r.end = next;
        at = next;
    }
}

std::vector<unsigned char> IndexChunk(const Recovered& r)
{
    // Takes 8 bytes for tag and length plus 16 per entry, so 3 entries give 56 bytes with 48 in
    // the length field. An empty index still yields a valid chunk of length 0.
    std::vector<unsigned char> out(8 + 16 * r.index.size());
    std::memcpy(out.data(), "idx1", 4);
    StoreLe32(out.data() + 4, static_cast<uint32_t>(16 * r.index.size()));
    for (size_t i = 0; i < r.index.size(); ++i) {
        unsigned char* e = out.data() + 8 + 16 * i;
        std::memcpy(e, r.index[i].tag, 4);
        StoreLe32(e + 4, r.index[i].flags);
        StoreLe32(e + 8, r.index[i].offset);
        StoreLe32(e + 12, r.index[i].size);
    }
    return out;
}

std::vector<unsigned char> TimeTableChunk(const Recovered& r)
{
    // Stores each time as its low and then its high 32 bits. 3 frames give 32 bytes with 24 in the
    // length field. Other AVI readers skip a JUNK chunk.
    std::vector<unsigned char> out(8 + 8 * r.times.size());
    std::memcpy(out.data(), "JUNK", 4);
    StoreLe32(out.data() + 4, static_cast<uint32_t>(8 * r.times.size()));
    for (size_t i = 0; i < r.times.size(); ++i) {
        StoreLe32(out.data() + 8 + 8 * i, static_cast<uint32_t>(r.times[i]));
        StoreLe32(out.data() + 12 + 8 * i, static_cast<uint32_t>(r.times[i] >> 32));
    }
    return out;
}


} // namespace

// Returns 0 when the file was completed or already closed, otherwise the code from Fail. The
// header is written after index and time table: until then its flag is unchanged, so a run that
// was cut off can be repeated, and the scan stops again at the index tag.
extern "C" int AVI_repair(const char* filename)
{
    if (!filename)
        return Fail(AVI_ERR_OPEN);
    // Closed on every return; only the last close's result counts, after the header.
    vq::FileAccess file;
    if (file.OpenPositional(filename, vq::FileAccess::Positional::Update) != 0)
        return Fail(AVI_ERR_OPEN);
    const long long size = file.StatSize();
    if (size < 0)
        return Fail(AVI_ERR_OPEN);
    const uint64_t fileSize = static_cast<uint64_t>(size);

    unsigned char header[AVI_HEADERBYTES];
    if (fileSize < AVI_HEADERBYTES || !file.ReadAt(0, header, sizeof header))
        return Fail(AVI_ERR_READ);
    const uint32_t hdrl = LoadLe32(header + kOffHdrlLength);
    // hdrl is used below as an offset into the header buffer, so its range must be checked first.
    // The movi tag has to be the last 4 bytes, because the scan starts right behind it.
    if (!TagIs(header, "RIFF") || !TagIs(header + 8, "AVI ") || !TagIs(header + 24, "avih") ||
        (hdrl != kHdrlVideoOnly && (hdrl < kHdrlWithAudio || hdrl > uint32_t(HdrlWithAudioConfig(kMaxAudioConfig)))) ||
        !TagIs(header + AVI_HEADERBYTES - 4, "movi"))
        return Fail(AVI_ERR_NO_AVI);
    if (LoadLe32(header + kOffAvihFlags) & kIndexKeyFlag)
        return 0; // closed properly: nothing to do

    Recovered r;
    try {
        ScanChunks(file, fileSize, r);
    } catch (const std::bad_alloc&) {
        // Nothing has been written up to here, so the file is unchanged.
        return Fail(AVI_ERR_NO_MEM);
    }

    // Grows over the index and the time table, while r.end keeps marking the end of the chunks;
    // the RIFF length needs the first, the movi length the second.
    uint64_t end = r.end;
    bool indexed = false;
    int result = 0;
    try {
        const std::vector<unsigned char> idx = IndexChunk(r);
        // Overwrites whatever the stopped writer left behind the last complete chunk.
        indexed = file.WriteAt(end, idx.data(), idx.size());
        if (indexed) {
            end += idx.size();
            // Without its time table the repaired file could not be seeked by time.
            const std::vector<unsigned char> table = TimeTableChunk(r);
            // A failed write here is no error: end stays behind the index, and the truncation
            // below removes a partly written table.
            if (file.WriteAt(end, table.data(), table.size()))
                end += table.size();
        }
    } catch (const std::bad_alloc&) {
        indexed = false;
    }
    if (!indexed)
        result = Fail(AVI_ERR_WRITE_INDEX);

    const bool withAudio = hdrl != kHdrlVideoOnly;
    // RIFF, its length and the form type take 12 bytes, LIST and its length another 8, and hdrl
    // counts from there.
    const uint32_t h = 20 + hdrl; // the JUNK after the header list
    StoreLe32(header + kOffRiffLength, static_cast<uint32_t>(end - 8));
    StoreLe32(header + kOffAvihFlags, indexed ? kAvihFlagsIndexed : kAvihFlagsNoIndex);
    StoreLe32(header + kOffAvihFrames, static_cast<uint32_t>(r.videoFrames));
    // A header laid out for sound still reports one stream if no sound bytes were recovered.
    StoreLe32(header + kOffAvihStreams, withAudio && r.audioBytes > 0 ? 2 : 1);
    StoreLe32(header + kOffVideoLength, static_cast<uint32_t>(r.videoFrames));
    if (withAudio) {
        // Sound of coded frames counts chunks, the other sound its blocks.
        const uint32_t block = LoadLe32(header + kOffAudioScale);
        const bool frames = LoadLe32(header + kOffAudioSampleSize) == 0;
        // 480 bytes with a block of 2 give a length of 240. A block of 0 gives 0 instead of a
        // division by zero.
        StoreLe32(header + kOffAudioLength, frames  ? static_cast<uint32_t>(r.audioChunks)
                                            : block ? static_cast<uint32_t>(r.audioBytes / block)
                                                    : 0);
    }
    StoreLe32(header + h + 12, static_cast<uint32_t>(r.lastSec - r.firstSec));
    // The length includes the movi tag itself, so a file without chunks gets 4.
    StoreLe32(header + kOffMoviLength, static_cast<uint32_t>(r.end - (AVI_HEADERBYTES - 4)));
    if (!file.WriteAt(0, header, sizeof header) || !file.Truncate(end))
        result = Fail(AVI_ERR_CLOSE);
    // Close stands first in the condition so that it runs after an earlier failure too, whose code
    // is then kept.
    if (!file.Close() && result == 0)
        result = Fail(AVI_ERR_CLOSE);
    return result;
}
