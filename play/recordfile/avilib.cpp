// Writing side of the AVI functions, the shared error texts and the file helpers.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numeric>
#include <cstdio>
#include <new>

#include "avilib_internal.h"
#include "vq_frame.h"

namespace {
// Each thread has its own last error, so a failure in one thread neither shows up in another nor
// overwrites its code.
thread_local int t_aviErrno = 0;
}

// The pointer refers to the calling thread's code, so another thread must ask for its own rather
// than share it.
extern "C" int* AVI_errno_location(void) { return &t_aviErrno; }

namespace avi_detail {

// Always returns -1, so a caller can record the reason and leave in one statement. Successful
// calls here do not reset the code, so it only means something right after a call that failed.
int Fail(int code)
{
    AVI_errno = code;
    return -1;
}

} // namespace avi_detail

using namespace avi_detail;

namespace {

// The position in this table is the error code, so a new text must go in at the position of its
// code. The last entry must stay last, because ErrorText uses it for codes it does not know.
const char* const kErrorTexts[] = {
    "avilib - No Error",
    "avilib - AVI file size limit reached",
    "avilib - Error opening AVI file",
    "avilib - Error reading from AVI file",
    "avilib - Error writing to AVI file",
    "avilib - Error writing index (file may still be useable)",
    "avilib - Error closing AVI file",
    "avilib - Operation (read/write) not permitted",
    "avilib - Out of memory (malloc failed)",
    "avilib - Not an AVI file",
    "avilib - AVI file has no header list (corrupted?)",
    "avilib - AVI file has no MOVI list (corrupted?)",
    "avilib - AVI file has no video data",
    "avilib - operation needs an index",
    "avilib - Unkown Error",
};
constexpr int kErrorTextCount = sizeof kErrorTexts / sizeof kErrorTexts[0];

// A code outside the table, negative or too large, gets the last entry: with 15 texts, both -1 and
// 99 end at index 14.
const char* ErrorText(int code)
{
    if (code < 0 || code >= kErrorTextCount)
        code = kErrorTextCount - 1;
    return kErrorTexts[code];
}

// This is a range test, so it depends on the numeric order of the codes: one placed between
// AVI_ERR_OPEN and AVI_ERR_CLOSE gets the errno text appended as well.
bool CarriesSystemReason(int code) { return code >= AVI_ERR_OPEN && code <= AVI_ERR_CLOSE; }

// A write position moving over a buffer the caller owns. Nothing checks bounds, so the caller must
// supply a zeroed buffer large enough for everything it writes.
class HeaderWriter {
public:
    explicit HeaderWriter(unsigned char* out) : m_p(out) {}
    void Tag(const char* t)
    {
        std::memcpy(m_p + m_at, t, 4);
        m_at += 4;
    }
    void U32(uint32_t v)
    {
        StoreLe32(m_p + m_at, v);
        m_at += 4;
    }
    void U16(uint32_t v)
    {
        StoreLe16(m_p + m_at, v);
        m_at += 2;
    }
    // Only moves the position and must not be changed to clear the bytes: BuildHeader also uses it
    // to step over the compressor code and the audio config it has just copied to the current
    // position.
    void Zeros(int n) { m_at += n; } // the buffer starts zeroed
    int At() const { return m_at; }
    void MoveTo(int at) { m_at = at; }

private:
    unsigned char* m_p;
    int m_at = 0;
};

// Rounds to the nearest microsecond: 29.97 gives 33366.7 and so 33367. Rates below 0.001, zero and
// negative ones included, give 0 instead of being divided by.
uint32_t MicrosecondsPerFrame(double fps)
{
    if (fps < 0.001)
        return 0;
    const double us = 1000000.0 / fps + 0.5;
    return us >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
}

// The video stream's rate as the stream header gives it: `rate` / `scale` frames a second.
struct VideoRate {
    // Goes into the main header rounded to whole microseconds, while scale and rate below keep the
    // exact ratio: 33367 beside 1001 and 30000.
    uint32_t usPerFrame;
    uint32_t scale;
    uint32_t rate;
};

// Frames of a whole rate N that run at N * 1000 / 1001 (29.97 for 30) differ from N by
// 0.1 %: the times of the frames written decide which of the two the file has.
constexpr double kNtscFactor = 1000.0 / 1001.0;
// Relative to the 1001 rate and half the 0.1 % gap, so the two rates cannot be confused: for 30,
// measured rates from about 29.955 to 29.985 count as 29.97.
constexpr double kNtscTolerance = 0.0005;

// The frame rate given, exactly: in microseconds per frame over a second where a whole
// number of microseconds makes a frame (25 frames a second: 40000 / 1000000), else as
// frames over one second (30: 30 / 1); or its 1001 form (30000 / 1001) when the frames'
// times (in any order: pictures coded out of order carry presentation times) run at it.
VideoRate HeaderVideoRate(const avi_t* avi)
{
    // A rate set through AVI_set_video_rate wins over both fps and the measured times. It needs
    // both parts above zero, which also protects the divisions below.
    if (avi->videoRate > 0 && avi->videoScale > 0) {
        // Half the divisor is added to round to the nearest: 30000 / 1001 gives 33366.67 and so
        // 33367. The 64-bit product holds any 32-bit scale times a million.
        const uint64_t us = (uint64_t(avi->videoScale) * 1000000 + avi->videoRate / 2) / avi->videoRate;
        const uint32_t usPerFrame = us > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
        // A whole rate that divides a second keeps the form our files always had.
        if (avi->videoScale == 1 && 1000000 % avi->videoRate == 0)
            return {usPerFrame, usPerFrame, 1000000};
        return {usPerFrame, avi->videoScale, avi->videoRate};
    }
    const double fps = avi->fps;
    const uint32_t usPerFrame = MicrosecondsPerFrame(fps);
    // Besides choosing the form, this test keeps zero and out-of-range values away from the cast
    // and the modulo below. A rate of 12.5 leaves here as 80000 / 1000000.
    if (fps < 1 || fps > UINT8_MAX || fps != std::floor(fps))
        return {usPerFrame, usPerFrame, 1000000}; // a frame header's rate is a whole number
    const auto whole = static_cast<uint32_t>(fps);
    const VideoRate given = 1000000 % whole == 0 ? VideoRate{usPerFrame, usPerFrame, 1000000}
                                                 : VideoRate{usPerFrame, 1, whole};
    // One time spans no interval, so there is nothing to measure until a second picture has been
    // written.
    if (avi->times.size() < 2)
        return given;
    const auto span = std::minmax_element(avi->times.begin(), avi->times.end());
    // Equal times would make the division below one by zero.
    if (*span.second == *span.first)
        return given;
    // N times enclose N - 1 intervals: 301 pictures spread over 10010000 microseconds give 300 /
    // 10.01 s, or 29.97 frames a second.
    const double measured = double(avi->times.size() - 1) * 1e6 / double(*span.second - *span.first);
    const double ntsc = whole * kNtscFactor;
    if (std::fabs(measured - ntsc) > ntsc * kNtscTolerance)
        return given;
    // For 30 this yields 33367 microseconds and 30000 / 1001.
    return {static_cast<uint32_t>(std::lround(1001000.0 / whole)), 1001, whole * 1000};
}

// A start in microseconds in a stream's units of `scale` / `rate` seconds, to the nearest.
uint32_t StartUnits(uint64_t us, uint32_t scale, uint32_t rate)
{
    // A stream whose rate is not set has no unit to count in. This also keeps the divisor below
    // from being zero.
    if (scale == 0 || rate == 0)
        return 0;
    // A 64-bit time multiplied by a 32-bit rate can exceed 64 bits, hence the 128-bit arithmetic.
    // For example, 500000 microseconds at 30000 / 1001 is 14.985 units, rounded to 15.
    const unsigned __int128 per = (unsigned __int128)scale * 1000000u;
    const unsigned __int128 units = ((unsigned __int128)us * rate + per / 2) / per;
    return units > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(units);
}

} // namespace

// The 2048-byte header for the file as it stands. `withAudio` adds the sound stream.
static void BuildHeader(const avi_t* avi, bool withAudio, uint32_t flags, uint64_t fileLength, uint64_t moviEnd,
                        unsigned char* out)
{
    // The cleared buffer is what gives the skipped fields their zeros, so this must come before
    // any write.
    std::memset(out, 0, AVI_HEADERBYTES);
    HeaderWriter w(out);
    const VideoRate videoRate = HeaderVideoRate(avi);
    const uint32_t usPerFrame = videoRate.usPerFrame;
    const uint32_t frames = static_cast<uint32_t>(avi->videoFrames);
    const int block = avi->audioBlock;

    w.Tag("RIFF");
    // A RIFF size leaves out its own tag and size field, which take 8 bytes.
    w.U32(static_cast<uint32_t>(fileLength - 8));
    w.Tag("AVI ");
    w.Tag("LIST");
    // The list size is stated before its contents are written, so each of the three values must
    // match the bytes the branches below produce. Adding a field to a stream means adjusting it
    // here too.
    w.U32(!withAudio ? kHdrlVideoOnly
          : avi->audioFrameSamples > 0 ? HdrlWithAudioConfig(static_cast<int>(avi->audioConfig.size()))
                                       : kHdrlWithAudio);
    w.Tag("hdrl");

    w.Tag("avih");
    w.U32(56);
    w.U32(usPerFrame);
    w.U32(10000000);
    w.U32(0);
    w.U32(flags);
    w.U32(frames);
    w.U32(0);
    // The header written ahead of the first sound chunk already lays out the sound stream but
    // still counts one stream; the count becomes 2 once sound bytes have been recorded.
    w.U32(withAudio && avi->audioBytes > 0 ? 2 : 1);
    w.U32(0);
    w.U32(static_cast<uint32_t>(avi->width));
    w.U32(static_cast<uint32_t>(avi->height));
    w.Zeros(16);

    w.Tag("LIST");
    // The sum of what follows: 4 for "strl", 8 + 56 for the stream header and 8 + 40 for the
    // format.
    w.U32(116);
    w.Tag("strl");
    w.Tag("strh");
    w.U32(56);
    w.Tag("vids");
    std::memcpy(out + w.At(), avi->compressor, 4);
    w.Zeros(4);
    w.U32(1);
    w.U16(0);
    w.U16(0);
    w.U32(0);
    w.U32(videoRate.scale);
    w.U32(videoRate.rate);
    w.U32(StartUnits(avi->videoStartUs, videoRate.scale, videoRate.rate));
    w.U32(frames);
    w.U32(0);
    w.U32(0);
    w.U32(0xFFFFFFFFu);
    w.Zeros(8);
    w.Tag("strf");
    w.U32(40);
    w.U32(40);
    w.U32(static_cast<uint32_t>(avi->width));
    w.U32(static_cast<uint32_t>(avi->height));
    w.U16(1);
    w.U16(static_cast<uint32_t>(avi->bitCount));
    std::memcpy(out + w.At(), avi->compressor, 4);
    w.Zeros(4);
    // Widened before multiplying so that a large picture does not overflow int.
    w.U32(static_cast<uint32_t>(static_cast<uint64_t>(avi->width) * avi->height * 4));
    w.Zeros(16);

    if (withAudio) {
        // Sound of whole coded frames (AAC) is timed by frames: `scale` samples a chunk at
        // `rate` samples a second, with no sample size; the other sound by bytes.
        const bool frames = avi->audioFrameSamples > 0;
        const int config = frames ? static_cast<int>(avi->audioConfig.size()) : 0;
        // Scale and rate are reduced by their common divisor: 1024 samples at 48000 share 128,
        // which gives 8 / 375 of a second a chunk.
        const uint32_t common =
            frames ? std::max(1u, std::gcd(uint32_t(avi->audioFrameSamples), uint32_t(avi->audioRate))) : 1u;
        w.Tag("LIST");
        // The base 100 is 4 + (8 + 64) + (8 + 16). Coded frames add what their longer format block
        // needs: the config length field, the config and its pad byte.
        w.U32(static_cast<uint32_t>(100 + (frames ? HdrlWithAudioConfig(config) - kHdrlWithAudio : 0)));
        w.Tag("strl");
        w.Tag("strh");
        w.U32(64);
        w.Tag("auds");
        w.Zeros(16);
        if (frames) {
            w.U32(uint32_t(avi->audioFrameSamples) / common);
            w.U32(uint32_t(avi->audioRate) / common);
            // The unreduced values serve as well as the reduced ones, since only their ratio sets
            // the unit.
            w.U32(StartUnits(avi->audioStartUs, uint32_t(avi->audioFrameSamples), uint32_t(avi->audioRate)));
            w.U32(static_cast<uint32_t>(avi->audioChunks));
            w.U32(avi->audioLargestChunk);
            w.U32(0xFFFFFFFFu);
            w.U32(0);
        } else {
            // One unit is one sample block. With a block of 2 bytes and 128000 bits a second, the
            // pair is 2 / 16000, or 8000 units a second, and a start of 500000 microseconds
            // becomes 4000.
            w.U32(static_cast<uint32_t>(block));
            w.U32(static_cast<uint32_t>(avi->audioBitRate / 8));
            w.U32(StartUnits(avi->audioStartUs, static_cast<uint32_t>(block),
                             static_cast<uint32_t>(avi->audioBitRate / 8)));
            w.U32(block > 0 ? static_cast<uint32_t>(avi->audioBytes / block) : 0);
            w.U32(0);
            w.U32(0xFFFFFFFFu);
            w.U32(static_cast<uint32_t>(block));
        }
        w.Zeros(16);
        w.Tag("strf");
        w.U32(static_cast<uint32_t>(frames ? 18 + config : 16));
        w.U16(static_cast<uint32_t>(avi->audioFormat));
        w.U16(static_cast<uint32_t>(avi->audioChannels));
        w.U32(static_cast<uint32_t>(avi->audioRate));
        // Coded frames: the bytes a second they averaged (each frame is `scale` samples).
        const uint64_t frameBytesPerSecond =
            avi->audioChunks > 0 ? uint64_t(avi->audioBytes) * uint64_t(avi->audioRate) /
                                       (uint64_t(avi->audioChunks) * uint64_t(std::max(1, avi->audioFrameSamples)))
                                 : 0;
        w.U32(static_cast<uint32_t>(frames ? frameBytesPerSecond : uint64_t(avi->audioBitRate / 8)));
        w.U16(static_cast<uint32_t>(block));
        w.U16(static_cast<uint32_t>(avi->audioBits));
        if (frames) {
            w.U16(static_cast<uint32_t>(config));
            if (config > 0)
                std::memcpy(out + w.At(), avi->audioConfig.data(), avi->audioConfig.size());
            // Steps over the config just copied and, when its length is odd, over one zero pad
            // byte that the format block's size does not count.
            w.Zeros(config + (config & 1));
        }
    }

    const int h = w.At();
    w.Tag("JUNK");
    // The filler reaches exactly to the movi list's 12-byte head at the end of the header, so
    // chunk data starts at the same place whatever streams are described. With h at 500 it is 1528
    // bytes, since 500 + 8 + 1528 = 2036.
    w.U32(static_cast<uint32_t>(AVI_HEADERBYTES - 20 - h));
    w.U32(0);
    // The seconds between the first and the last noted chunk time are kept inside the filler,
    // which ordinary players skip.
    w.U32(static_cast<uint32_t>(avi->lastTimeSec - avi->firstTimeSec));
    w.MoveTo(AVI_HEADERBYTES - 12);
    w.Tag("LIST");
    // The movi list ends with the last chunk; the index and the time table follow it.
    w.U32(static_cast<uint32_t>(moviEnd - (AVI_HEADERBYTES - 4)));
    w.Tag("movi");
}

static bool HeaderWantsAudio(const avi_t* avi)
{
    // Setting an audio format alone does not add a sound stream. Either the first sound chunk is
    // being written, which sets the flag for good, or sound bytes already exist.
    return avi->headerHasAudio || (avi->audioChannels != 0 && avi->audioBytes != 0);
}

// Writes the header for the data written so far and cuts anything behind the data.
static int WriteHeader(avi_t* avi, bool withAudio)
{
    // On a new file this reserves the header's space, so the first chunk lands behind it.
    if (avi->pos < AVI_HEADERBYTES)
        avi->pos = AVI_HEADERBYTES;
    unsigned char header[AVI_HEADERBYTES];
    BuildHeader(avi, withAudio, kAvihFlagsWriting, avi->pos, avi->pos, header);
    // The cut also removes the remains of a chunk that failed halfway, because pos moves only past
    // complete ones.
    if (!avi->file.WriteAt(0, header, sizeof header) || !avi->file.Truncate(avi->pos))
        return Fail(AVI_ERR_WRITE);
    return 0;
}

static bool AddIndexEntry(avi_t* avi, const char* tag, uint32_t flags, uint64_t offset, uint32_t size)
{
    try {
        // Growing by a fixed step keeps the spare memory of a long recording bounded, where the
        // vector's own growth may be proportional to its size.
        if (avi->index.size() == avi->index.capacity())
            avi->index.reserve(avi->index.size() + kTableStep);
        IndexEntry e{};
        std::memcpy(e.tag, tag, 4);
        e.flags = flags;
        // Positions count from the start of the file, not from the movi list, and have 32 bits.
        e.offset = static_cast<uint32_t>(offset);
        e.size = size;
        avi->index.push_back(e);
        return true;
    } catch (const std::bad_alloc&) {
        Fail(AVI_ERR_NO_MEM);
        return false;
    }
}

// One chunk: tag, D, the data, the trailing record, a pad byte when D is odd.
static int WriteChunk(avi_t* avi, const char* tag, uint32_t flags, const unsigned char* data, long bytes,
                      const unsigned char* record, long recordLength)
{
    if (bytes < 0 || recordLength < 0 || (bytes > 0 && !data) || (recordLength > 0 && !record))
        return Fail(AVI_ERR_WRITE);
    // The pad byte depends on data and record together: 5 data bytes with a 32-byte record make 8
    // + 37 + 1 = 46.
    const uint64_t total = 8 + static_cast<uint64_t>(bytes) + static_cast<uint64_t>(recordLength) +
                           ((static_cast<uint64_t>(bytes) + static_cast<uint64_t>(recordLength)) & 1);
    // The sum includes 16 bytes for each index entry so far, because the index must still fit at
    // close. The test precedes the first write, so a refused chunk leaves the file as it was.
    if (static_cast<uint64_t>(bytes) + static_cast<uint64_t>(recordLength) + 16 * avi->index.size() + avi->pos + 32 >=
        static_cast<uint64_t>(AVI_MAX_LEN) + 1)
        return Fail(AVI_ERR_SIZELIM);
    const uint64_t at = avi->pos;
    unsigned char head[8];
    std::memcpy(head, tag, 4);
    // The size field, like the index entry, counts the data alone, so the trailing record lies
    // beyond the chunk's stated end.
    StoreLe32(head + 4, static_cast<uint32_t>(bytes));
    static const unsigned char pad = 0;
    if (!avi->file.WriteAt(at, head, 8) || !avi->file.WriteAt(at + 8, data, static_cast<size_t>(bytes)) ||
        !avi->file.WriteAt(at + 8 + bytes, record, static_cast<size_t>(recordLength)) ||
        ((bytes + recordLength) % 2 && !avi->file.WriteAt(at + 8 + bytes + recordLength, &pad, 1)))
        return Fail(AVI_ERR_WRITE); // the next chunk starts again at the end of the last complete one
    if (!AddIndexEntry(avi, tag, flags, at, static_cast<uint32_t>(bytes)))
        return -1;
    // Advancing last ties the data to the index: if the entry could not be added, the next chunk
    // overwrites this one.
    avi->pos = at + total;
    return 0;
}

// Takes the 64-bit microsecond time at byte 16 of the record. A chunk with a missing or short
// record leaves the range alone. Sound and pictures share the range, and its end is the chunk
// written last, not the highest time.
static void NoteTime(avi_t* avi, const unsigned char* record, long recordLength)
{
    if (!record || recordLength < VQ_FRAME_HEAD_SIZE)
        return;
    const uint64_t sec = LoadLe64(record + 16) / 1000000ULL;
    if (!avi->anyChunk)
        avi->firstTimeSec = sec;
    avi->lastTimeSec = sec;
    avi->anyChunk = true;
}

extern "C" {

// Creates the file but writes nothing yet; the header follows with AVI_write_header, the first
// chunk or AVI_close. The caller owns the result and releases it with AVI_close.
avi_t* AVI_open_output_file(const char* filename)
{
    if (!filename) {
        Fail(AVI_ERR_OPEN);
        return nullptr;
    }
    avi_t* avi = new (std::nothrow) avi_t;
    if (!avi) {
        Fail(AVI_ERR_NO_MEM);
        return nullptr;
    }
    if (avi->file.OpenPositional(filename, vq::FileAccess::Positional::Create) != 0) {
        delete avi;
        Fail(AVI_ERR_OPEN);
        return nullptr;
    }
    avi->mode = AVI_MODE_WRITE;
    std::memcpy(avi->compressor, "H264", 4);
    return avi;
}

// Only stores the values. They reach the file the next time a header is built, at the latest in
// AVI_close, so the last call before closing decides the final header.
void AVI_set_video(avi_t* avi, int width, int height, const char* compressor, int bitCount, double fps)
{
    if (!avi || avi->mode != AVI_MODE_WRITE)
        return;
    avi->width = width;
    avi->height = height;
    avi->fps = fps;
    avi->bitCount = bitCount;
    std::memset(avi->compressor, 0, sizeof avi->compressor);
    // A shorter code stays filled with zeros from the memset, as BuildHeader copies exactly four
    // bytes.
    if (compressor)
        std::strncpy(avi->compressor, compressor, 4);
}

// bitRate is in bits a second; BuildHeader divides it by 8 for the byte rates.
void AVI_set_audio(avi_t* avi, int channels, long rate, int bits, int blockSize, long bitRate, int formatTag)
{
    if (!avi || avi->mode != AVI_MODE_WRITE)
        return;
    avi->audioChannels = channels;
    avi->audioRate = rate;
    avi->audioBits = bits;
    avi->audioBlock = blockSize;
    avi->audioBitRate = bitRate;
    avi->audioFormat = formatTag;
}

void AVI_set_video_rate(avi_t* avi, uint32_t rate, uint32_t scale)
{
    if (!avi || avi->mode != AVI_MODE_WRITE)
        return;
    avi->videoRate = rate;
    // A rate of 0 clears both parts, which returns the choice to fps and the measured times.
    avi->videoScale = rate ? scale : 0;
}

void AVI_set_stream_starts(avi_t* avi, uint64_t videoUs, uint64_t audioUs)
{
    if (!avi || avi->mode != AVI_MODE_WRITE)
        return;
    avi->videoStartUs = videoUs;
    avi->audioStartUs = audioUs;
}

// Switches the sound stream to timing by coded frames. Unusable arguments are ignored without an
// error and leave the earlier setting in place; the length limit bounds what the config takes of
// the fixed-size header.
void AVI_set_audio_frames(avi_t* avi, int samplesPerFrame, const unsigned char* config, int configLength)
{
    if (!avi || avi->mode != AVI_MODE_WRITE || samplesPerFrame <= 0 || configLength < 0 ||
        configLength > kMaxAudioConfig || (configLength > 0 && !config))
        return;
    avi->audioFrameSamples = samplesPerFrame;
    avi->audioConfig.assign(config, config + configLength);
}

int AVI_write_header(avi_t* avi)
{
    if (!avi)
        return Fail(AVI_ERR_WRITE);
    if (avi->mode != AVI_MODE_WRITE)
        return Fail(AVI_ERR_NOT_PERM);
    return WriteHeader(avi, HeaderWantsAudio(avi));
}

int AVI_write_frame(avi_t* avi, const unsigned char* data, long bytes, int keyframe, const unsigned char* record,
                    long recordLength)
{
    if (!avi)
        return Fail(AVI_ERR_WRITE);
    if (avi->mode != AVI_MODE_WRITE)
        return Fail(AVI_ERR_NOT_PERM);
    // Runs before the first two pictures. The first run reserves the header's space, the second
    // records the first picture, so an unclosed file already describes its video.
    if (avi->videoFrames < 2 && WriteHeader(avi, HeaderWantsAudio(avi)) != 0)
        return -1;
    // Must be taken before WriteChunk, which moves pos past the new chunk.
    const uint64_t at = avi->pos;
    if (WriteChunk(avi, keyframe ? "00db" : "00dc", keyframe ? kIndexKeyFlag : 0, data, bytes, record,
                   recordLength) != 0)
        return -1;
    NoteTime(avi, record, recordLength);
    try {
        if (avi->times.size() == avi->times.capacity())
            avi->times.reserve(avi->times.size() + kTableStep);
        // A picture without a full record still takes an entry, with time 0, so that the table
        // stays in step with the video chunks.
        avi->times.push_back(record && recordLength >= VQ_FRAME_HEAD_SIZE ? LoadLe64(record + 16) : 0);
    } catch (const std::bad_alloc&) {
        return Fail(AVI_ERR_NO_MEM);
    }
    // AVI_dup_frame points its index entries at this position.
    avi->lastVideoPos = at;
    avi->lastVideoLen = static_cast<uint64_t>(bytes);
    avi->haveLastVideo = true;
    ++avi->videoFrames;
    return 0;
}

int AVI_write_audio(avi_t* avi, const unsigned char* data, long bytes, const unsigned char* record,
                    long recordLength)
{
    if (!avi)
        return Fail(AVI_ERR_WRITE);
    if (avi->mode != AVI_MODE_WRITE)
        return Fail(AVI_ERR_NOT_PERM);
    if (avi->audioChunks == 0) {
        // Set before the header is written and kept, so that later headers retain the sound
        // stream. The header's size is fixed, so adding the stream moves no picture already
        // written.
        avi->headerHasAudio = true;
        if (WriteHeader(avi, true) != 0)
            return -1;
    }
    if (WriteChunk(avi, "01wb", 0, data, bytes, record, recordLength) != 0)
        return -1;
    NoteTime(avi, record, recordLength);
    ++avi->audioChunks;
    avi->audioBytes += bytes;
    avi->audioLargestChunk = std::max(avi->audioLargestChunk, static_cast<uint32_t>(bytes));
    return 0;
}

// Holds the previous picture for one more frame with a chunk of length zero, which costs 8 bytes
// plus an index entry. The last video position is not touched, so AVI_dup_frame still finds the
// last real picture.
int AVI_write_empty_frame(avi_t* avi)
{
    if (!avi)
        return Fail(AVI_ERR_WRITE);
    if (avi->mode != AVI_MODE_WRITE)
        return Fail(AVI_ERR_NOT_PERM);
    if (!avi->haveLastVideo)
        return 0; // nothing to hold before the first picture
    if (WriteChunk(avi, "00dc", 0, nullptr, 0, nullptr, 0) != 0)
        return -1;
    try {
        // The time table has one entry a video chunk: the held picture's.
        if (avi->times.size() == avi->times.capacity())
            avi->times.reserve(avi->times.size() + kTableStep);
        avi->times.push_back(avi->times.empty() ? 0 : avi->times.back());
    } catch (const std::bad_alloc&) {
        return Fail(AVI_ERR_NO_MEM);
    }
    ++avi->videoFrames;
    return 0;
}

// Repeats the last picture through the index alone: the new entry points at the chunk already in
// the file. No data is written, and no time is added, since the time table follows the chunks.
int AVI_dup_frame(avi_t* avi)
{
    if (!avi)
        return Fail(AVI_ERR_WRITE);
    if (avi->mode != AVI_MODE_WRITE)
        return Fail(AVI_ERR_NOT_PERM);
    if (!avi->haveLastVideo)
        return 0;
    if (!AddIndexEntry(avi, "00db", kIndexKeyFlag, avi->lastVideoPos, static_cast<uint32_t>(avi->lastVideoLen)))
        return -1;
    ++avi->videoFrames;
    return 0;
}

long long AVI_bytes_remain(avi_t* avi)
{
    if (!avi || avi->mode != AVI_MODE_WRITE)
        return 0;
    // Subtracts the index as it would be written now: an 8-byte head and 16 bytes an entry.
    return AVI_MAX_LEN - static_cast<long long>(avi->pos) - 8 - 16 * static_cast<long long>(avi->index.size());
}

// Completes the file in a fixed order: index, time table, then the header, which needs the final
// length. The handle is freed even when -1 is returned, so it must not be used or closed again.
int AVI_close(avi_t* avi)
{
    if (!avi)
        return Fail(AVI_ERR_CLOSE);
    int result = 0;
    if (avi->mode == AVI_MODE_WRITE && avi->file.IsOpen()) {
        // A file closed before any chunk still gets its header space, so the index does not land
        // at position 0.
        if (avi->pos < AVI_HEADERBYTES && WriteHeader(avi, HeaderWantsAudio(avi)) != 0)
            result = -1;
        // Taken before the index moves pos, because the movi list must end with the last chunk.
        const uint64_t moviEnd = avi->pos;
        // "idx1", then the time table, then the final header.
        std::vector<unsigned char> tail;
        bool indexWritten = false;
        try {
            tail.resize(8 + 16 * avi->index.size());
            std::memcpy(tail.data(), "idx1", 4);
            StoreLe32(tail.data() + 4, static_cast<uint32_t>(16 * avi->index.size()));
            for (size_t i = 0; i < avi->index.size(); ++i) {
                unsigned char* e = tail.data() + 8 + 16 * i;
                std::memcpy(e, avi->index[i].tag, 4);
                StoreLe32(e + 4, avi->index[i].flags);
                StoreLe32(e + 8, avi->index[i].offset);
                StoreLe32(e + 12, avi->index[i].size);
            }
            indexWritten = avi->file.WriteAt(avi->pos, tail.data(), tail.size());
        } catch (const std::bad_alloc&) {
            indexWritten = false;
        }
        // Without an index, pos stays at the end of the chunks: the truncation below drops any
        // partly written index, and the header keeps the flags used while writing.
        if (indexWritten) {
            avi->pos += tail.size();
            std::vector<unsigned char> table(8 + 8 * avi->times.size());
            std::memcpy(table.data(), "JUNK", 4);
            StoreLe32(table.data() + 4, static_cast<uint32_t>(8 * avi->times.size()));
            for (size_t i = 0; i < avi->times.size(); ++i) {
                StoreLe32(table.data() + 8 + 8 * i, static_cast<uint32_t>(avi->times[i]));
                StoreLe32(table.data() + 12 + 8 * i, static_cast<uint32_t>(avi->times[i] >> 32));
            }
            // The time table is optional: if this write fails, pos stays behind the index, the
            // remains are cut off and the result is unaffected.
            if (avi->file.WriteAt(avi->pos, table.data(), table.size()))
                avi->pos += table.size();
        } else {
            // Records the code without returning, since the header must still be written and the
            // file closed.
            AVI_errno = AVI_ERR_WRITE_INDEX;
            result = -1;
        }
        unsigned char header[AVI_HEADERBYTES];
        BuildHeader(avi, HeaderWantsAudio(avi), indexWritten ? kAvihFlagsIndexed : kAvihFlagsWriting, avi->pos,
                    moviEnd, header);
        if (!avi->file.WriteAt(0, header, sizeof header) || !avi->file.Truncate(avi->pos)) {
            AVI_errno = AVI_ERR_CLOSE;
            result = -1;
        }
    }
    // A close failure is reported only if nothing failed earlier, so it does not replace the first
    // reason.
    if (!avi->file.Close() && result == 0)
        result = Fail(AVI_ERR_CLOSE);
    delete avi;
    return result;
}

void AVI_print_error(const char* text)
{
    const int code = AVI_errno;
    // Copied before printing, as fprintf may itself change errno.
    const int sys = errno;
    std::fprintf(stderr, "%s: %s\n", text ? text : "", ErrorText(code));
    if (CarriesSystemReason(code))
        std::fprintf(stderr, "REASON: %s\n", std::strerror(sys));
}

const char* AVI_strerror(void)
{
    // The returned pointer stays valid until this thread calls the function again, which
    // overwrites the text.
    static thread_local std::string text;
    const int code = AVI_errno;
    // errno is read at the time of this call, so ask for the text right after the failure, before
    // another library call changes it.
    if (CarriesSystemReason(code))
        text = std::string(ErrorText(code)) + " - " + std::strerror(errno);
    else
        text = ErrorText(code);
    return text.c_str();
}

} // extern "C"
