// Reading side of the AVI functions: the header walk, the index (loaded or rebuilt by a
// scan), the frame records behind the chunks, seeking by time and the plain accessors.
// Every length and offset taken from the file is checked against the file's size first.
#include <algorithm>
#include <cerrno>
#include <new>

#include "avilib_internal.h"
#include "vq_frame.h"

using namespace avi_detail;

namespace {

// The RIFF length field leaves out the pad byte that keeps chunks on even offsets, so a walk has
// to add it: 5 becomes 6, 6 stays 6. In 64 bits even a length of 0xFFFFFFFF rounds up without
// wrapping.
uint64_t EvenUp(uint64_t n) { return n + (n & 1); }

// Only three bytes are compared, so "00db" and "00dc" both count as video of stream 0. The fourth
// letter is left for BuildTables, which reads the key mark from it.
bool IsVideoTag(const avi_t* avi, const char* tag) { return std::memcmp(tag, avi->videoTag, 3) == 0; }
bool IsAudioTag(const avi_t* avi, const char* tag) { return std::memcmp(tag, avi->audioTag, 4) == 0; }

// AVI_read_data calls this with as few as four bytes available at p, so the test must not look
// further than that.
bool HasFrameMagic(const unsigned char* p) { return vq_has_frame_magic(reinterpret_cast<const VQFrameHead*>(p)); }

// Data chunk type codes a scan of "movi" accepts: "db"/"dc" (either case of the last
// letter, or an upper-case first letter) and "wb".
bool IsDataChunkType(const char* tag)
{
    // The two stream digits are not looked at, so chunks of further streams pass here too.
    // BuildTables sorts them out later by the full tag.
    const char a = tag[2], b = tag[3];
    if ((a == 'd' || a == 'D') && (b == 'b' || b == 'c' || b == 'B' || b == 'C'))
        return true;
    return a == 'w' && b == 'b';
}

// Header list: the first video and sound streams and their formats.
struct HeaderInfo {
    bool haveVideo = false;
    bool haveVideoFormat = false;
    long videoFramesInHeader = 0;
    // Both stream numbers stay at -1 until a stream of that type turns up. They count every stream
    // header, whatever its type, because chunk tags are built from that number.
    int videoStream = -1;
    int audioStream = -1;
};

// Walks the header list as if it were flat: p points behind the "hdrl" type, and a nested LIST is
// entered by stepping over its 12-byte head, not skipped by its length. A damaged length can push
// the position past len, which just ends the loop.
void ParseHdrl(avi_t* avi, const unsigned char* p, size_t len, HeaderInfo& info)
{
    size_t at = 0;
    int stream = -1;
    // Remembers which kind of stream header came last, so that the "strf" after it is read in the
    // right layout. It is cleared at each new "strh" and after each "strf", which keeps the format
    // of a second video stream from replacing the first one's.
    enum { kNone, kVideo, kAudio } last = kNone;
    while (at + 8 <= len) {
        const unsigned char* h = p + at;
        const uint64_t size = LoadLe32(h + 4);
        if (TagIs(h, "LIST")) {
            at += 12; // step into the list
            continue;
        }
        // The loop condition guarantees at + 8 <= len, so this cannot go below zero. All field
        // reads below are guarded by body, the part of the chunk that is really there, and not by
        // the stated size.
        const uint64_t avail = len - at - 8;
        const uint64_t body = std::min<uint64_t>(size, avail);
        const unsigned char* d = h + 8;
        if (TagIs(h, "strh")) {
            ++stream;
            last = kNone;
            // The last field read below ends at byte 36, hence the minimum length. The first video
            // stream wins; later ones only raise the stream count.
            if (body >= 36 && TagIs(d, "vids") && !info.haveVideo) {
                info.haveVideo = true;
                info.videoStream = stream;
                std::memcpy(avi->compressor, d + 4, 4);
                avi->compressor[4] = 0;
                const uint32_t scale = LoadLe32(d + 20), rate = LoadLe32(d + 24);
                // The rate is a fraction, so 25 over 2 gives 12.5 frames a second. A zero scale
                // gives 0 instead of a division by zero.
                avi->fps = scale ? static_cast<double>(rate) / scale : 0;
                info.videoFramesInHeader = LoadLe32(d + 32);
                last = kVideo;
            } else if (body >= 4 && TagIs(d, "auds") && info.audioStream < 0) {
                info.audioStream = stream;
                last = kAudio;
            }
        } else if (TagIs(h, "strf")) {
            if (last == kVideo && body >= 16) {
                avi->width = static_cast<int>(LoadLe32(d + 4));
                avi->height = static_cast<int>(LoadLe32(d + 8));
                avi->bitCount = LoadLe16(d + 14);
                info.haveVideoFormat = true;
            } else if (last == kAudio && body >= 16) {
                avi->audioFormat = LoadLe16(d);
                avi->audioChannels = LoadLe16(d + 2);
                avi->audioRate = static_cast<long>(LoadLe32(d + 4));
                // The format holds bytes per second while the handle keeps bits, so 16000 becomes
                // 128000.
                avi->audioBitRate = static_cast<long>(LoadLe32(d + 8)) * 8;
                avi->audioBlock = LoadLe16(d + 12);
                avi->audioBits = LoadLe16(d + 14);
            }
            last = kNone;
        }
        at += 8 + EvenUp(size);
    }
}

// Two-digit stream number + type code, e.g. "00db".
void SetStreamTag(char* tag, int stream, const char* type)
{
    // The number must lie between 0 and 99, since there is room for two digits only; stream 12
    // with "wb" gives "12wb". The caller turns larger numbers away first.
    tag[0] = static_cast<char>('0' + stream / 10);
    tag[1] = static_cast<char>('0' + stream % 10);
    tag[2] = type[0];
    tag[3] = type[1];
    tag[4] = 0;
}

// Takes over the handle and deletes it, so a caller must not touch avi afterwards. A null handle
// is accepted for failures that come before one exists, and the null result can be returned
// straight from the open function.
avi_t* FailOpen(avi_t* avi, int code)
{
    if (avi) {
        delete avi;
    }
    Fail(code);
    return nullptr;
}

// Trailing record length behind a chunk of this library: 40 for video, 48 for sound.
int RecordLength(const avi_t* avi, const char* tag) { return IsAudioTag(avi, tag) ? kAudioRecordLength : kVideoRecordLength; }

// Rebuilds the index from the chunks of "movi". Chunks written by this library carry a
// frame record behind their data, which the scan steps over.
bool ScanMovi(avi_t* avi)
{
    // The stream tags must be set before this runs, as they decide the record length and the key
    // flag. Entries of a rejected index are dropped first. False means out of memory only; a file
    // that breaks off still gives true, with the chunks found up to there.
    avi->index.clear();
    uint64_t at = avi->moviStart;
    unsigned char h[8];
    unsigned char magic[4];
    while (at + 8 <= avi->fileSize) {
        if (!avi->file.ReadAt(at, h, 8))
            break;
        const uint64_t size = LoadLe32(h + 4);
        // Lists inside "movi" that group chunks are entered, so their chunks are indexed like the
        // others.
        if (TagIs(h, "LIST")) {
            at += 12;
            continue;
        }
        const char* tag = reinterpret_cast<const char*>(h);
        uint64_t next = at + 8 + size;
        if (next > avi->fileSize)
            break; // a chunk that runs past the end: the data ends before it
        const bool data = IsDataChunkType(tag);
        if (data) {
            uint64_t record = 0;
            // Whether a record follows is decided by the magic number directly behind the data, so
            // files with and without records can both be scanned. If a record is present but cut
            // off by the end of the file, its chunk is left out of the index.
            if (next + 4 <= avi->fileSize && avi->file.ReadAt(next, magic, 4) &&
                vq_has_frame_magic(reinterpret_cast<const VQFrameHead*>(magic)))
                record = static_cast<uint64_t>(RecordLength(avi, tag));
            if (next + record > avi->fileSize)
                break;
            IndexEntry e{};
            std::memcpy(e.tag, h, 4);
            e.flags = TagIs(h, avi->videoTag) ? kIndexKeyFlag : 0;
            e.offset = static_cast<uint32_t>(at);
            e.size = static_cast<uint32_t>(size);
            try {
                avi->index.push_back(e);
            } catch (const std::bad_alloc&) {
                return false;
            }
            // The pad byte comes after the record, not between data and record. A video chunk at
            // 1000 with 101 data bytes has its data end at 1109; 40 record bytes and 1 pad byte
            // put the next chunk at 1150.
            next += record + ((size + record) & 1);
        } else {
            next += size & 1;
        }
        at = next;
    }
    return true;
}

// The index is usable when its first video entry points at a chunk with the same tag
// and size, its offsets taken as absolute or as relative to "movi"; it is then turned
// into absolute offsets. Entries whose data would pass the end of the file make it
// unusable.
bool CheckIndex(avi_t* avi)
{
    const IndexEntry* first = nullptr;
    for (const IndexEntry& e : avi->index)
        if (IsVideoTag(avi, e.tag)) {
            first = &e;
            break;
        }
    if (!first)
        return false;
    // The second base is the position of the word "movi" itself, 4 bytes before its data. With
    // moviStart at 2048, a first chunk at 2048 is stored as 2048 in an absolute index and as 4 in
    // a relative one, since 2044 + 4 = 2048.
    const uint64_t bases[2] = {0, avi->moviStart - 4};
    for (uint64_t base : bases) {
        unsigned char h[8];
        const uint64_t at = base + first->offset;
        if (at + 8 > avi->fileSize || !avi->file.ReadAt(at, h, 8))
            continue;
        if (!TagIs(h, first->tag) || LoadLe32(h + 4) != first->size)
            continue;
        // Only the first video entry is compared with the file; the others are just held within
        // its bounds and within the 32 bits of the offset field. A false return here may leave
        // some entries already converted, which does no harm because the caller then runs
        // ScanMovi, and that clears the index.
        for (IndexEntry& e : avi->index) {
            const uint64_t abs = base + e.offset;
            if (abs + 8 + static_cast<uint64_t>(e.size) > avi->fileSize || abs > 0xFFFFFFFFull)
                return false;
            e.offset = static_cast<uint32_t>(abs);
        }
        return true;
    }
    return false;
}

// Splits the index into a video and a sound table and drops entries of other streams. Stored
// offsets point at the chunk's tag, so 8 is added to reach the data. The counts set at the end
// replace the frame count taken from the header.
bool BuildTables(avi_t* avi)
{
    avi->video.clear();
    avi->audio.clear();
    uint64_t tot = 0;
    try {
        for (const IndexEntry& e : avi->index) {
            if (IsVideoTag(avi, e.tag)) {
                VideoEntry v;
                v.pos = static_cast<uint64_t>(e.offset) + 8;
                v.len = e.size;
                // The exact "db" tag marks a key frame, while "dc" does not.
                // AVI_read_ref_frame_info later adds the V frames to the key frames.
                v.key = TagIs(e.tag, avi->videoTag);
                avi->video.push_back(v);
            } else if (IsAudioTag(avi, e.tag)) {
                AudioEntry a;
                a.pos = static_cast<uint64_t>(e.offset) + 8;
                a.len = e.size;
                // The running total is stored before this chunk is added: chunks of 100, 200 and
                // 50 bytes get 0, 100 and 300, and the total ends at 350. AVI_set_audio_position
                // relies on the first value being 0.
                a.tot = tot;
                tot += e.size;
                avi->audio.push_back(a);
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    avi->videoFrames = static_cast<long>(avi->video.size());
    avi->audioChunks = static_cast<long>(avi->audio.size());
    avi->audioBytes = static_cast<long long>(tot);
    return true;
}

// Reads `want` bytes of a chunk's body (data, record, pad) into the handle's buffer;
// fewer when the file ends first. Returns the bytes read.
uint64_t ReadChunkBody(avi_t* avi, uint64_t at, uint64_t want)
{
    // A start at or past the end of the file gives 0 here, where a plain subtraction would wrap.
    // The buffer only grows and is reused from chunk to chunk, so its size says nothing about how
    // much is valid; only the returned count does. Failed memory or a failed read also returns 0.
    const uint64_t avail = at < avi->fileSize ? avi->fileSize - at : 0;
    const uint64_t n = std::min(want, avail);
    try {
        if (avi->chunk.size() < n)
            avi->chunk.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (n > 0 && !avi->file.ReadAt(at, avi->chunk.data(), static_cast<size_t>(n)))
        return 0;
    return n;
}

} // namespace

extern "C" {

// With getIndex zero the tables are not built: AVI_read_data still works from the start of "movi",
// but seeking by time has no effect and the calls that need a table report AVI_ERR_NO_IDX. On
// failure the result is null and AVI_errno holds the reason.
avi_t* AVI_open_input_file(const char* filename, int getIndex)
{
    if (!filename)
        return FailOpen(nullptr, AVI_ERR_OPEN);
    avi_t* avi = new (std::nothrow) avi_t;
    if (!avi)
        return FailOpen(nullptr, AVI_ERR_NO_MEM);
    avi->mode = AVI_MODE_READ;
    if (avi->file.OpenPositional(filename, vq::FileAccess::Positional::Read) != 0)
        return FailOpen(avi, AVI_ERR_OPEN);
    const long long size = avi->file.StatSize();
    if (size < 0)
        return FailOpen(avi, AVI_ERR_OPEN);
    avi->fileSize = static_cast<uint64_t>(size);

    unsigned char h[12];
    if (!avi->file.ReadAt(0, h, 12))
        return FailOpen(avi, AVI_ERR_READ);
    if (!TagIs(h, "RIFF") || !TagIs(h + 8, "AVI "))
        return FailOpen(avi, AVI_ERR_NO_AVI);

    HeaderInfo info;
    bool haveHdrl = false, haveMovi = false;
    uint64_t at = 12;
    try {
        while (at + 8 <= avi->fileSize) {
            if (!avi->file.ReadAt(at, h, 8))
                break;
            const uint64_t size = LoadLe32(h + 4);
            // Unlike ParseHdrl, this walk jumps over a whole list at once, so the chunks inside
            // "movi" are not visited here.
            const uint64_t next = at + 8 + EvenUp(size);
            if (TagIs(h, "LIST")) {
                if (at + 12 > avi->fileSize || !avi->file.ReadAt(at + 8, h + 8, 4))
                    break;
                if (TagIs(h + 8, "movi")) {
                    avi->moviStart = at + 12;
                    haveMovi = true;
                } else if (TagIs(h + 8, "hdrl") && !haveHdrl) {
                    // The list's length includes its 4-byte type, so a smaller value would make
                    // size - 4 wrap. The check against the file size comes before the allocation,
                    // so a damaged length cannot ask for more memory than the file is long.
                    if (size < 4 || at + 8 + size > avi->fileSize)
                        return FailOpen(avi, AVI_ERR_READ);
                    std::vector<unsigned char> hdrl(static_cast<size_t>(size - 4));
                    if (!hdrl.empty() && !avi->file.ReadAt(at + 12, hdrl.data(), hdrl.size()))
                        return FailOpen(avi, AVI_ERR_READ);
                    ParseHdrl(avi, hdrl.data(), hdrl.size(), info);
                    haveHdrl = true;
                }
            } else if (TagIs(h, "idx1")) {
                if (at + 8 + size > avi->fileSize)
                    return FailOpen(avi, AVI_ERR_READ); // an index longer than the file
                // Rounded down to whole 16-byte entries; leftover bytes at the end are ignored.
                std::vector<unsigned char> raw(static_cast<size_t>(size / 16 * 16));
                if (!raw.empty() && !avi->file.ReadAt(at + 8, raw.data(), raw.size()))
                    return FailOpen(avi, AVI_ERR_READ);
                avi->index.resize(raw.size() / 16);
                for (size_t i = 0; i < avi->index.size(); ++i) {
                    const unsigned char* e = raw.data() + 16 * i;
                    std::memcpy(avi->index[i].tag, e, 4);
                    avi->index[i].flags = LoadLe32(e + 4);
                    avi->index[i].offset = LoadLe32(e + 8);
                    avi->index[i].size = LoadLe32(e + 12);
                }
                // The time table follows the index directly.
                unsigned char j[8];
                // A missing, cut-off or unreadable time table is not an error: times stays empty,
                // the file still opens, and AVI_seek_by_time then does nothing.
                if (next + 8 <= avi->fileSize && avi->file.ReadAt(next, j, 8) && TagIs(j, "JUNK")) {
                    const uint64_t tableBytes = LoadLe32(j + 4);
                    if (next + 8 + tableBytes <= avi->fileSize) {
                        std::vector<unsigned char> table(static_cast<size_t>(tableBytes / 8 * 8));
                        if (!table.empty() && avi->file.ReadAt(next + 8, table.data(), table.size())) {
                            avi->times.resize(table.size() / 8);
                            for (size_t i = 0; i < avi->times.size(); ++i)
                                avi->times[i] = LoadLe64(table.data() + 8 * i);
                        }
                    }
                }
            }
            at = next;
        }
    } catch (const std::bad_alloc&) {
        return FailOpen(avi, AVI_ERR_NO_MEM);
    }
    if (!haveHdrl)
        return FailOpen(avi, AVI_ERR_NO_HDRL);
    if (!haveMovi)
        return FailOpen(avi, AVI_ERR_NO_MOVI);
    if (!info.haveVideo || !info.haveVideoFormat || info.videoFramesInHeader == 0)
        return FailOpen(avi, AVI_ERR_NO_VIDS);
    avi->videoFrames = info.videoFramesInHeader;
    if (info.videoStream > 99 || info.audioStream > 99)
        return FailOpen(avi, AVI_ERR_NO_VIDS);
    // The tags have to be in place before CheckIndex, ScanMovi and BuildTables, which all sort
    // chunks by them. A file without sound gets "99wb", so that the sound comparisons have a
    // well-formed tag to work with.
    SetStreamTag(avi->videoTag, info.videoStream, "db");
    SetStreamTag(avi->audioTag, info.audioStream < 0 ? 99 : info.audioStream, "wb");

    if (!getIndex) {
        avi->pos = avi->moviStart;
        return avi;
    }
    // An absent index and one that does not fit the file are treated alike: the chunks are scanned
    // instead.
    if (avi->index.empty() || !CheckIndex(avi)) {
        if (!ScanMovi(avi))
            return FailOpen(avi, AVI_ERR_NO_MEM);
    }
    if (!BuildTables(avi))
        return FailOpen(avi, AVI_ERR_NO_MEM);
    if (avi->video.empty())
        return FailOpen(avi, AVI_ERR_NO_VIDS);
    AVI_read_ref_frame_info(avi);
    avi->pos = avi->moviStart;
    return avi;
}

void AVI_read_ref_frame_info(avi_t* avi)
{
    if (!avi || avi->mode != AVI_MODE_READ)
        return;
    uint64_t refPos = 0;
    uint32_t refNo = 0;
    VQFrameHead first{};
    bool firstKnown = false;
    for (size_t i = 0; i < avi->video.size(); ++i) {
        VideoEntry& v = avi->video[i];
        VQFrameHead head{};
        const bool known = v.pos + v.len + VQ_FRAME_HEAD_SIZE <= avi->fileSize &&
                           avi->file.ReadAt(v.pos + v.len, &head, sizeof head) && vq_has_frame_magic(&head);
        if (known) {
            if (head.FrameType == VQ_FRAME_V) {
                v.key = true;
                v.virtualKey = true;
            }
            if (i == 0) {
                first = head;
                firstKnown = true;
            }
            // A file that starts with an I frame handed out for reference only, followed
            // by the V frame it serves, starts with a reference frame.
            if (i == 1 && firstKnown && head.FrameType == VQ_FRAME_V && first.FrameType == VQ_FRAME_I &&
                (first.Flags & VQ_FRAME_FLAG_REFERENCE_ONLY)) {
                // This makes AVI_get_time_range begin at the second frame, and a return to the
                // start hand out the first frame as reference only.
                avi->startIsRef = true;
                avi->video[0].startIsRef = true;
            }
        }
        if (known && head.FrameType == VQ_FRAME_I) {
            refPos = v.pos;
            refNo = static_cast<uint32_t>(i);
        }
        v.refPos = refPos;
        v.refNo = refNo;
    }
}

// Handles one chunk per round and fills frame with the header followed by the frame's bytes.
// Negative results leave the read position behind the chunk, so the caller can simply call again.
// At the end of the data, or in a chunk that is cut off, the position stays put and further calls
// give AVI_DATA_END again.
int AVI_read_data(avi_t* avi, unsigned char* frame, long capacity)
{
    if (!avi || avi->mode != AVI_MODE_READ || !frame || capacity < VQ_FRAME_HEAD_SIZE)
        return AVI_DATA_END;
    unsigned char h[8];
    for (;;) {
        const uint64_t at = avi->pos;
        if (at + 8 > avi->fileSize || !avi->file.ReadAt(at, h, 8))
            return AVI_DATA_END;
        const uint64_t d = LoadLe32(h + 4);
        const char* tag = reinterpret_cast<const char*>(h);
        if (TagIs(h, "LIST")) {
            avi->pos = at + 12;
            continue;
        }
        const bool video = IsVideoTag(avi, tag);
        const bool audio = !video && IsAudioTag(avi, tag);
        if ((!video && !audio) || (video && d == 0)) {
            // An empty video chunk holds the previous picture for a frame time: no frame.
            avi->pos = at + 8 + EvenUp(d);
            // The empty chunk has its own entry in the video table, so the frame number must move
            // with it. While a jump to a V frame is pending the count is left alone, because
            // stopFrame will set it.
            if (video && avi->stopPos == 0)
                ++avi->currentFrame;
            continue;
        }
        const uint64_t record = video ? kVideoRecordLength : kAudioRecordLength;
        // This is also an upper bound for what is copied out, so one check covers the copies
        // below. For an AAC chunk of 1000 bytes it is 1048, while header, 7 kept bytes and data
        // come to 1047.
        const uint64_t need = d + record + (d & 1);
        if (need > static_cast<uint64_t>(capacity)) {
            avi->pos = at + 8 + need;
            AVI_errno = AVI_ERR_READ;
            return video ? AVI_DATA_VIDEO_TOO_BIG : AVI_DATA_AUDIO_TOO_BIG;
        }
        const uint64_t got = ReadChunkBody(avi, at + 8, need);
        // Tested before the length check, because a plain chunk near the end of the file may have
        // fewer bytes behind it than a record would need. Nothing is copied to frame in this case.
        if (got >= d + 4 && !HasFrameMagic(avi->chunk.data() + d)) {
            avi->pos = at + 8 + EvenUp(d); // a plain chunk of another program
            return AVI_DATA_FOREIGN;
        }
        if (got < need) {
            AVI_errno = AVI_ERR_READ; // the file ends inside this chunk
            return AVI_DATA_END;
        }
        const unsigned char* body = avi->chunk.data();
        VQFrameHead head;
        std::memcpy(&head, body + d, sizeof head);
        avi->pos = at + 8 + need;
        if (video) {
            uint64_t payload = d;
            // The chunk's data may itself end with a copy of the frame header, which is not part
            // of the picture. With a 40-byte header, 1040 data bytes then give a payload of 1000.
            if (d >= VQ_FRAME_HEAD_SIZE && HasFrameMagic(body + d - VQ_FRAME_HEAD_SIZE))
                payload = d - VQ_FRAME_HEAD_SIZE;
            // The caller gets this header and reads the frame's length from it, so it must agree
            // with the bytes that are copied.
            if (head.FrameSize != payload) {
                AVI_errno = AVI_ERR_READ; // the record does not describe this chunk
                return AVI_DATA_VIDEO_TOO_BIG;
            }
            if (avi->pendingRef) {
                head.Flags |= VQ_FRAME_FLAG_REFERENCE_ONLY;
                avi->pendingRef = false;
            }
            std::memcpy(frame, &head, sizeof head);
            std::memcpy(frame + VQ_FRAME_HEAD_SIZE, body, static_cast<size_t>(payload));
            if (avi->stopPos) {
                avi->pos = avi->stopPos - 8;
                avi->stopPos = 0;
                avi->currentFrame = avi->stopFrame;
            } else {
                ++avi->currentFrame;
            }
            return AVI_DATA_VIDEO;
        }
        // The record keeps what the chunk leaves out: the 4-byte pack head, or the 7-byte
        // ADTS header of a raw AAC frame.
        const uint64_t kept = head.Codec == VQ_ACODEC_AAC ? kAdtsRecordBytes : 4;
        // A raw AAC chunk of 300 bytes must have a FrameSize of 307.
        if (head.FrameSize != d + kept) {
            AVI_errno = AVI_ERR_READ;
            return AVI_DATA_AUDIO_TOO_BIG;
        }
        std::memcpy(frame, &head, sizeof head);
        // The kept bytes sit in the record behind the header and go in front of the data, which
        // puts the frame together in its full order again.
        std::memcpy(frame + VQ_FRAME_HEAD_SIZE, body + d + VQ_FRAME_HEAD_SIZE, static_cast<size_t>(kept));
        std::memcpy(frame + VQ_FRAME_HEAD_SIZE + kept, body, static_cast<size_t>(d));
        return AVI_DATA_AUDIO;
    }
}

// Looks backwards for the last key frame whose time is not later than the one asked for: with key
// frames at 100, 200 and 300, time 250 gives the one at 200. It needs both the time table and the
// video table. Only the position of AVI_read_data and the video frame number move; the place of
// AVI_read_audio stays.
void AVI_seek_by_time(avi_t* avi, unsigned long long time)
{
    if (!avi || avi->mode != AVI_MODE_READ || avi->times.empty() || avi->video.empty())
        return;
    // The two tables can differ in length, so only frames present in both are considered.
    const long n = static_cast<long>(std::min(avi->video.size(), avi->times.size()));
    avi->stopPos = 0;
    avi->pendingRef = false;
    for (long i = n - 1; i >= 1; --i) {
        const VideoEntry& v = avi->video[static_cast<size_t>(i)];
        if (!v.key || v.startIsRef || avi->times[static_cast<size_t>(i)] > time)
            continue;
        if (v.virtualKey && v.refPos != 0) {
            avi->currentFrame = static_cast<long>(v.refNo);
            avi->pos = v.refPos - 8;
            avi->stopPos = v.pos;
            avi->stopFrame = i;
            avi->pendingRef = true;
        } else {
            avi->currentFrame = i;
            avi->pos = v.pos - 8;
        }
        return;
    }
    // No later key frame is early enough, so reading starts at the first video frame.
    avi->currentFrame = 0;
    avi->pos = avi->video[0].pos - 8;
    avi->pendingRef = avi->startIsRef;
}

void AVI_get_time_range(avi_t* avi, unsigned long long* begin, unsigned long long* end)
{
    unsigned long long b = 0, e = 0;
    if (avi && !avi->times.empty()) {
        b = avi->times[0];
        if (avi->startIsRef && avi->videoFrames > 1 && avi->times.size() > 1)
            b = avi->times[1];
        size_t last = avi->videoFrames > 0 ? static_cast<size_t>(avi->videoFrames) - 1 : 0;
        // The frame count and the table may disagree: 100 frames with 90 times end at entry 89.
        // Either output pointer may be null, and without a table both times are 0.
        last = std::min(last, avi->times.size() - 1);
        e = avi->times[last];
    }
    if (begin)
        *begin = b;
    if (end)
        *end = e;
}

// Gives the first table entry as it is, even for a reference frame that AVI_get_time_range leaves
// out.
unsigned long long AVI_get_first_frame_time(avi_t* avi)
{
    return avi && !avi->times.empty() ? avi->times[0] : 0;
}

long AVI_video_frames(avi_t* avi) { return avi ? avi->videoFrames : 0; }
int AVI_video_width(avi_t* avi) { return avi ? avi->width : 0; }
int AVI_video_height(avi_t* avi) { return avi ? avi->height : 0; }
double AVI_video_frame_rate(avi_t* avi) { return avi ? avi->fps : 0; }
// The text lives in the handle and is valid only as long as the handle is.
const char* AVI_video_compressor(avi_t* avi) { return avi ? avi->compressor : ""; }
int AVI_audio_channels(avi_t* avi) { return avi ? avi->audioChannels : 0; }
int AVI_audio_bits(avi_t* avi) { return avi ? avi->audioBits : 0; }
int AVI_audio_format(avi_t* avi) { return avi ? avi->audioFormat : 0; }
long AVI_audio_rate(avi_t* avi) { return avi ? avi->audioRate : 0; }
long long AVI_audio_bytes(avi_t* avi) { return avi ? avi->audioBytes : 0; }

// An error gives -1 through Fail, while a null handle or a frame number outside the table gives 0.
long AVI_frame_size(avi_t* avi, long frame)
{
    if (!avi)
        return 0;
    if (avi->mode == AVI_MODE_WRITE)
        return Fail(AVI_ERR_NOT_PERM);
    if (avi->video.empty())
        return Fail(AVI_ERR_NO_IDX);
    if (frame < 0 || static_cast<size_t>(frame) >= avi->video.size())
        return 0;
    return static_cast<long>(avi->video[static_cast<size_t>(frame)].len);
}

int AVI_seek_start(avi_t* avi)
{
    if (!avi || avi->mode != AVI_MODE_READ)
        return Fail(AVI_ERR_NOT_PERM);
    // Starts at the head of "movi", not at the first video chunk, so sound stored before the first
    // picture is read too. A pending jump from an earlier seek is cancelled.
    avi->pos = avi->moviStart;
    avi->currentFrame = 0;
    avi->currentAudioChunk = 0;
    avi->audioChunkOffset = 0;
    avi->stopPos = 0;
    avi->pendingRef = avi->startIsRef;
    return 0;
}

// Sets the frame for AVI_read_frame and leaves the position of AVI_read_data alone. A negative
// number becomes 0; one past the end is accepted, with length 0, and AVI_read_frame then returns
// 0.
int AVI_set_video_position(avi_t* avi, long frame, long* frameLength)
{
    if (!avi || avi->mode != AVI_MODE_READ)
        return Fail(AVI_ERR_NOT_PERM);
    if (avi->video.empty())
        return Fail(AVI_ERR_NO_IDX);
    if (frame < 0)
        frame = 0;
    avi->currentFrame = frame;
    if (frameLength)
        *frameLength = static_cast<size_t>(frame) < avi->video.size()
                           ? static_cast<long>(avi->video[static_cast<size_t>(frame)].len)
                           : 0;
    return 0;
}

long AVI_read_frame(avi_t* avi, unsigned char* buffer, long capacity)
{
    if (!avi || avi->mode != AVI_MODE_READ)
        return Fail(AVI_ERR_NOT_PERM);
    if (avi->video.empty())
        return Fail(AVI_ERR_NO_IDX);
    if (avi->currentFrame < 0 || static_cast<size_t>(avi->currentFrame) >= avi->video.size())
        return 0;
    const VideoEntry& v = avi->video[static_cast<size_t>(avi->currentFrame)];
    // The frame number has not moved yet, so after a failure the call can be repeated with a
    // larger buffer. A negative capacity counts as 0, since the cast would otherwise make it huge.
    if (!buffer || v.len > static_cast<uint64_t>(capacity < 0 ? 0 : capacity))
        return Fail(AVI_ERR_READ);
    if (v.len && !avi->file.ReadAt(v.pos, buffer, static_cast<size_t>(v.len)))
        return Fail(AVI_ERR_READ);
    ++avi->currentFrame;
    return static_cast<long>(v.len);
}

int AVI_set_audio_position(avi_t* avi, long long byte)
{
    if (!avi || avi->mode != AVI_MODE_READ)
        return Fail(AVI_ERR_NOT_PERM);
    if (avi->audio.empty())
        return Fail(AVI_ERR_NO_IDX);
    if (byte < 0)
        byte = 0;
    // Last chunk whose running count is at or below the byte.
    size_t lo = 0, hi = avi->audio.size();
    // Throughout the search the count at lo is at or below the byte, and the one at hi is above it
    // or hi is the table's end. With counts 0, 100 and 300, byte 250 ends at chunk 1, offset 150.
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (avi->audio[mid].tot > static_cast<uint64_t>(byte))
            hi = mid;
        else
            lo = mid;
    }
    avi->currentAudioChunk = static_cast<long>(lo);
    avi->audioChunkOffset = static_cast<uint64_t>(byte) - avi->audio[lo].tot;
    // A byte past the end lands at the end of the last chunk. Without this limit the remaining
    // length computed in AVI_read_audio would wrap.
    if (avi->audioChunkOffset > avi->audio[lo].len)
        avi->audioChunkOffset = avi->audio[lo].len;
    return 0;
}

int AVI_set_audio_frame(avi_t* avi, long frame, long* frameLength)
{
    if (!avi || avi->mode != AVI_MODE_READ)
        return Fail(AVI_ERR_NOT_PERM);
    if (avi->audio.empty())
        return Fail(AVI_ERR_NO_IDX);
    // Any number outside the table, negative ones included, means the end of the sound, where
    // AVI_read_audio returns 0.
    if (frame < 0 || static_cast<size_t>(frame) >= avi->audio.size())
        frame = static_cast<long>(avi->audio.size());
    avi->currentAudioChunk = frame;
    avi->audioChunkOffset = 0;
    if (frameLength)
        *frameLength = static_cast<size_t>(frame) < avi->audio.size()
                           ? static_cast<long>(avi->audio[static_cast<size_t>(frame)].len)
                           : 0;
    return 0;
}

// Gathers sound data across chunk borders, leaving out the records between them. With chunks of
// 100, 200 and 50 bytes and the position at offset 150 of the second, 80 bytes take 50 from it and
// 30 from the third. The result is short only when the sound ends.
long AVI_read_audio(avi_t* avi, unsigned char* buffer, long bytes)
{
    if (!avi || avi->mode != AVI_MODE_READ)
        return Fail(AVI_ERR_NOT_PERM);
    if (avi->audio.empty())
        return Fail(AVI_ERR_NO_IDX);
    if (!buffer || bytes <= 0)
        return 0;
    long done = 0;
    while (done < bytes && avi->currentAudioChunk >= 0 &&
           static_cast<size_t>(avi->currentAudioChunk) < avi->audio.size()) {
        const AudioEntry& a = avi->audio[static_cast<size_t>(avi->currentAudioChunk)];
        const uint64_t left = a.len - avi->audioChunkOffset;
        const uint64_t n = std::min<uint64_t>(left, static_cast<uint64_t>(bytes - done));
        if (n && !avi->file.ReadAt(a.pos + avi->audioChunkOffset, buffer + done, static_cast<size_t>(n)))
            return Fail(AVI_ERR_READ);
        done += static_cast<long>(n);
        avi->audioChunkOffset += n;
        // An empty chunk passes this test too, so the loop moves on instead of standing still.
        if (avi->audioChunkOffset >= a.len) {
            ++avi->currentAudioChunk;
            avi->audioChunkOffset = 0;
        }
    }
    return done;
}

} // extern "C"
