#include "VQAVIRecordFile.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <cstdio>

#include "avilib.h"
#include "ffmpeg_load.h"
#include "toolkit/vq_adts.h"
#include "toolkit/vq_ffmpeg_fallback.h"

namespace {

constexpr int kVideoBitCount = 12;
constexpr uint16_t kAdpcmLongPack = 248; // packs of 60 ms; the others carry 40 ms

const char* CompressorFor(uint8_t codec)
{
    switch (vq_video_coding(codec)) {
    case VQ_CODING_H265: return "HEVC";
    case VQ_CODING_MJPEG: return "MJPG";
    default: return "H264";
    }
}

// The WAVEFORMATEX tag of a sound codec, 0 for one AVI cannot carry as its packs are.
int SoundFormatTag(uint8_t codec)
{
    switch (codec) {
    case VQ_ACODEC_PCM: return 1;
    case VQ_ACODEC_ALAW: return 6;
    case VQ_ACODEC_ULAW: return 7;
    case VQ_ACODEC_ADPCM: return 17;
    case VQ_ACODEC_G726_16: case VQ_ACODEC_G726_24: case VQ_ACODEC_G726_32: case VQ_ACODEC_G726_40: return 100;
    case VQ_ACODEC_ADPCM_IMA: return 17;
    default: return 0;
    }
}

// AAC in AVI, as other AVI writers lay it out: tag 0xFF, the AudioSpecificConfig behind
// the format, one raw frame (no ADTS header) a chunk of 1024 samples, and a block align of
// the largest frame 768 bytes a channel can take.
constexpr int kAacFormatTag = 0xFF;
constexpr int kAacFrameSamples = 1024;
constexpr int kAacBlockAlignPerChannel = 768;
constexpr int kAacBitsPerSample = 16;
// What the writer holds back at most, whatever the pictures' times say: sound goes on
// while pictures pause (a camera that lost its picture), and frames may be large.
constexpr size_t kMaxHeldFrames = 256;
constexpr size_t kMaxHeldBytes = 32u << 20;
// Streams whose first frames lie further apart than this have clocks that do not agree
// (as an MP4's tracks): both start at the file's start.
constexpr uint64_t kMaxStreamStartGapUs = 60000000;

int AacConfigKey(const VqAdtsFrame& f) { return (f.profile << 8) | (f.samplingIndex << 4) | f.channels; }

unsigned long long WallSeconds() { return static_cast<unsigned long long>(std::time(nullptr)); }

bool FfmpegReady() { return ffmpeg_load::s_ffmpeg_init_success.load(); }

// What the AVI container makes its own in the fallback reader: a key packet carries the
// key flag alone, frames start at the first key frame, seeking sets the video frame count
// to the target, and H.264/H.265 are length-prefixed only when the stream's decoder
// configuration says so (an MP4 copied into AVI by another program).
constexpr vq::FallbackRules kFallbackRules{"VQ_AVI", /*keyFlagExact*/ true, /*startAtKeyFrame*/ true,
                                           /*lengthPrefixedVideo*/ false, /*seekSetsVideoFrameCount*/ true};

} // namespace

CVQAVIRecordFile::CVQAVIRecordFile() = default;

CVQAVIRecordFile::~CVQAVIRecordFile() { CVQAVIRecordFile::Close(); }

int CVQAVIRecordFile::Cherck_Format(const char* path)
{
    avi_t* avi = AVI_open_input_file(path, 1);
    if (!avi)
        return -1;
    std::vector<unsigned char> frame(VQ_FRAME_BUFFER_CAPACITY);
    const int r = AVI_read_data(avi, frame.data(), static_cast<long>(frame.size()));
    AVI_close(avi);
    return r == AVI_DATA_FOREIGN ? 1 : 0;
}

int CVQAVIRecordFile::Open(const char* szPath, bool bRead, const char*, bool, const backupspecialinfo_t*, bool, int,
                           const char*, unsigned)
{
    if (!szPath || m_bOpen)
        return VQ_RF_FAIL;
    if (bRead) {
        const int format = Cherck_Format(szPath);
        if (format < 0)
            return VQ_RF_FAIL;
        if (format == 1) {
            m_bFallback = true;
            if (!FfmpegReady())
                return VQ_RF_FAIL;
            m_reader = std::make_unique<vq::FfmpegFallbackReader>(kFallbackRules);
            if (!m_reader->Open(szPath)) {
                m_reader.reset();
                return VQ_RF_FAIL;
            }
        } else {
            m_avi = AVI_open_input_file(szPath, 1);
            if (!m_avi)
                return VQ_RF_FAIL;
        }
    } else {
        m_avi = AVI_open_output_file(szPath);
        if (!m_avi)
            return VQ_RF_FAIL;
        m_path = szPath;
    }
    m_bOpen = true;
    m_bWaitingForKey = true;
    m_firstTime = m_lastTime = 0;
    m_firstWallTime = m_lastWallTime = 0;
    m_bRead = bRead;
    return VQ_RF_OK;
}

int CVQAVIRecordFile::Close()
{
    int result = VQ_RF_OK;
    if (m_avi && !m_bRead && WriteHeld(true) != VQ_RF_OK)
        result = VQ_RF_FAIL;
    m_held.clear();
    m_heldPictures = 0;
    m_heldBytes = 0;
    m_clock.reset();
    m_bSoundLeftOut = false;
    m_bSoundStarted = false;
    m_cutSoundUs = 0;
    m_soundBytesPerSecond = 0;
    m_aacConfig = -1;
    if (m_avi) {
        // Closing a written file writes its index, time table and final header.
        if (AVI_close(m_avi) != 0)
            result = VQ_RF_FAIL;
        m_avi = nullptr;
    }
    if (m_reader) {
        m_reader->Close();
        m_reader.reset();
    }
    std::vector<unsigned char>().swap(m_chunk);
    std::vector<uint8_t>().swap(m_fallbackFrame);
    m_bOpen = false;
    m_bFallback = false;
    m_bAudioFormatSet = m_bVideoFormatSet = false;
    CBaseRecordFile::Close();
    return result;
}

int CVQAVIRecordFile::ReadFrame(void* frame, int& size)
{
    if (!m_bOpen || !m_bRead || !frame || size <= 0)
        return VQ_RF_FAIL;
    if (m_bFallback) {
        if (!m_reader || !FfmpegReady())
            return VQ_RF_FAIL;
        // A frame larger than the caller's buffer is consumed and reported as -1.
        if (!m_reader->Next(m_fallbackFrame) || m_fallbackFrame.size() > static_cast<size_t>(size))
            return VQ_RF_FAIL;
        std::memcpy(frame, m_fallbackFrame.data(), m_fallbackFrame.size());
        size = static_cast<int>(m_fallbackFrame.size());
        return VQ_RF_OK;
    }
    const int r = AVI_read_data(m_avi, static_cast<unsigned char*>(frame), size);
    if (r <= 0)
        return VQ_RF_FAIL;
    size = VQ_FRAME_HEAD_SIZE + static_cast<int>(static_cast<const VQFrameHead*>(frame)->FrameSize);
    return VQ_RF_OK;
}

int CVQAVIRecordFile::WriteFrame(void* frame, int& size, const VQFrameTail*)
{
    if (!m_bOpen || m_bRead || !m_avi || !frame || size < VQ_FRAME_HEAD_SIZE)
        return VQ_RF_FAIL;
    VQFrameHead head;
    std::memcpy(&head, frame, sizeof head);
    if (!vq_has_frame_magic(&head) || head.FrameSize > static_cast<uint32_t>(size - VQ_FRAME_HEAD_SIZE))
        return VQ_RF_FAIL;
    if (LeavesOut(frame, size))
        return VQ_RF_OK;
    const unsigned char* payload = static_cast<const unsigned char*>(frame) + VQ_FRAME_HEAD_SIZE;

    if (m_bWaitingForKey) {
        if (head.FrameType != VQ_FRAME_I)
            return VQ_RF_OK; // a file starts at its first key frame
        m_bWaitingForKey = false;
        m_firstTime = head.Time;
        m_firstWallTime = WallSeconds();
    }
    m_lastTime = head.Time;
    m_lastWallTime = WallSeconds();

    if (head.FrameType != VQ_FRAME_A && !vq_is_video_frame(head.FrameType))
        return VQ_RF_FAIL;
    if (head.FrameType != VQ_FRAME_A && head.FrameSize > uint32_t(VQ_FRAME_BUFFER_CAPACITY - VQ_FRAME_HEAD_SIZE))
        return VQ_RF_FAIL;
    // Packs must be whole and carry their 4-byte head (AAC frames carry ADTS headers).
    const VQAudioHead& a = head.AudioHead;
    if (head.FrameType == VQ_FRAME_A && head.Codec != VQ_ACODEC_AAC &&
        (a.PackLen < 4 || head.FrameSize % a.PackLen != 0))
        return VQ_RF_FAIL;
    if (Hold(head, payload) != VQ_RF_OK)
        return VQ_RF_FAIL;
    if (head.FrameType == VQ_FRAME_I && CrossDay(m_lastTime))
        return VQ_RF_CROSSED_MIDNIGHT;
    return VQ_RF_OK;
}

int CVQAVIRecordFile::Hold(const VQFrameHead& head, const unsigned char* payload)
{
    if (m_held.empty() && !m_clock && AVI_write_header(m_avi) != 0)
        return VQ_RF_FAIL; // a file that cannot be written fails at its first frame
    try {
        std::vector<unsigned char> record(VQ_FRAME_HEAD_SIZE + size_t(head.FrameSize));
        std::memcpy(record.data(), &head, VQ_FRAME_HEAD_SIZE);
        if (head.FrameSize)
            std::memcpy(record.data() + VQ_FRAME_HEAD_SIZE, payload, head.FrameSize);
        m_heldBytes += record.size();
        m_held.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        return VQ_RF_FAIL;
    }
    if (head.FrameType != VQ_FRAME_A) {
        ++m_heldPictures;
        if (m_clock)
            m_clock->Add(head.Time);
    }
    return WriteHeld(false);
}

int CVQAVIRecordFile::WriteHeld(bool all)
{
    int result = VQ_RF_OK;
    while (!m_held.empty()) {
        const bool force = all || m_held.size() > kMaxHeldFrames || m_heldBytes > kMaxHeldBytes;
        const auto* head = reinterpret_cast<const VQFrameHead*>(m_held.front().data());
        const unsigned char* payload = m_held.front().data() + VQ_FRAME_HEAD_SIZE;
        if (head->FrameType == VQ_FRAME_A) {
            if (WriteSound(*head, payload) != VQ_RF_OK)
                result = VQ_RF_FAIL;
            m_heldBytes -= m_held.front().size();
            m_held.pop_front();
            continue;
        }
        if (!m_clock) {
            if (!force && m_heldPictures < AviFrameClock::kRateWindow)
                break;
            // The rate is measured once, over the first pictures, and kept for the file.
            std::vector<uint64_t> times;
            for (const std::vector<unsigned char>& held : m_held) {
                const auto* h = reinterpret_cast<const VQFrameHead*>(held.data());
                if (h->FrameType != VQ_FRAME_A)
                    times.push_back(h->Time);
            }
            const AviStreamRate rate = AviFrameClock::MeasureRate(head->VideoHead.FrameRate, times);
            m_clock = std::make_unique<AviFrameClock>(rate);
            if (rate.rate)
                AVI_set_video_rate(m_avi, rate.rate, rate.scale);
            for (uint64_t t : times)
                m_clock->Add(t);
        }
        if (!force && m_heldPictures <= AviFrameClock::kWindow && m_clock->Gap() > 0)
            break; // a gap, or a picture coded ahead of ones still to come
        if (WritePicture(*head, payload) != VQ_RF_OK)
            result = VQ_RF_FAIL;
        m_heldBytes -= m_held.front().size();
        m_held.pop_front();
        --m_heldPictures;
    }
    return result;
}

int CVQAVIRecordFile::WritePicture(const VQFrameHead& head, const unsigned char* payload)
{
    for (uint64_t empties = m_clock->EmptiesBefore(); empties > 0; --empties)
        if (AVI_write_empty_frame(m_avi) != 0)
            return VQ_RF_FAIL;
    return WriteVideo(head, payload) == 0 ? VQ_RF_OK : VQ_RF_FAIL;
}

void CVQAVIRecordFile::LeaveSoundOut(const char* why, int codec)
{
    if (m_bSoundLeftOut)
        return;
    m_bSoundLeftOut = true;
    std::printf("[VQ_AVI] %s: sound of codec %d is left out of %s\n", why, codec, m_path.c_str());
}

void CVQAVIRecordFile::NoteSound(const VQFrameHead& head, uint64_t durationUs)
{
    if (m_bSoundStarted)
        return;
    // Sound a source's edit cuts (an AAC encoder's first frame) carries the time of the
    // first sound shown: AVI cannot cut it, so it is placed before that sound, where other
    // programs read its packet in the source.
    if (head.Flags & VQ_FRAME_FLAG_REFERENCE_ONLY) {
        m_cutSoundUs += durationUs;
        return;
    }
    m_bSoundStarted = true;
    StartStreams(head.Time - m_cutSoundUs);
}

void CVQAVIRecordFile::StartStreams(uint64_t soundTime)
{
    // The file starts with its first key picture or with sound handed over from before it
    // (a conversion keeps it): the stream that starts later starts that much later. The
    // difference of two clock times, read as signed.
    const int64_t soundAfter = static_cast<int64_t>(soundTime - m_firstTime);
    const uint64_t apart = soundAfter < 0 ? 0 - static_cast<uint64_t>(soundAfter) : static_cast<uint64_t>(soundAfter);
    if (apart > kMaxStreamStartGapUs) {
        std::printf("[VQ_AVI] sound starts %llu us from the video: their clocks do not agree, both start at 0\n",
                    static_cast<unsigned long long>(apart));
        return;
    }
    AVI_set_stream_starts(m_avi, soundAfter < 0 ? apart : 0, soundAfter > 0 ? apart : 0);
}

int CVQAVIRecordFile::WriteAacSound(const VQFrameHead& head, const unsigned char* payload)
{
    // A frame may hold several ADTS frames; each becomes one chunk of raw AAC, its ADTS
    // header kept in the record so that our reader hands the frame out as it came.
    uint32_t at = 0;
    while (at < head.FrameSize) {
        VqAdtsFrame f{};
        if (!vq_read_adts_frame(payload + at, head.FrameSize - at, &f)) {
            LeaveSoundOut("AAC frames without ADTS headers", head.Codec);
            return VQ_RF_OK;
        }
        if (!m_bAudioFormatSet) {
            // An index without a rate (15) leaves the rate to the frame header.
            const int indexed = vq_adts_sampling_rate(f.samplingIndex);
            const int rate = indexed ? indexed : int(head.AudioHead.SampleRate);
            unsigned char config[5];
            const size_t configLength =
                vq_audio_specific_config(f.profile, f.samplingIndex, rate, f.channels, config);
            if (configLength == 0 || rate <= 0 || f.channels == 0) {
                LeaveSoundOut("an AAC configuration that AVI cannot describe", head.Codec);
                return VQ_RF_OK;
            }
            AVI_set_audio(m_avi, f.channels, rate, kAacBitsPerSample, kAacBlockAlignPerChannel * f.channels, 0,
                          kAacFormatTag);
            AVI_set_audio_frames(m_avi, kAacFrameSamples, config, int(configLength));
            m_aacConfig = AacConfigKey(f);
            m_bAudioFormatSet = true;
        } else if (AacConfigKey(f) != m_aacConfig) {
            // One stream has one configuration: frames of another are not decodable in it.
            LeaveSoundOut("a change of the AAC configuration", head.Codec);
            return VQ_RF_OK;
        }
        const size_t raw = f.frameLength - f.headerSize;
        unsigned char record[48] = {};
        VQFrameHead packHead = head;
        packHead.FrameSize = uint32_t(kAdtsHeaderSize + raw);
        std::memcpy(record, &packHead, VQ_FRAME_HEAD_SIZE);
        if (!vq_write_adts_header(record + VQ_FRAME_HEAD_SIZE, f.profile, f.samplingIndex, f.channels, raw))
            return VQ_RF_FAIL;
        if (AVI_write_audio(m_avi, payload + at + f.headerSize, long(raw), record, sizeof record) != 0)
            return VQ_RF_FAIL;
        const long rate = AVI_audio_rate(m_avi);
        NoteSound(head, rate > 0 ? uint64_t(kAacFrameSamples) * 1000000 / uint64_t(rate) : 0);
        at += uint32_t(f.frameLength);
    }
    return VQ_RF_OK;
}

int CVQAVIRecordFile::WriteSound(const VQFrameHead& head, const unsigned char* payload)
{
    if (m_bSoundLeftOut)
        return VQ_RF_OK;
    if (head.Codec == VQ_ACODEC_AAC)
        return WriteAacSound(head, payload);
    if (SoundFormatTag(head.Codec) == 0) {
        LeaveSoundOut("a codec AVI cannot carry", head.Codec);
        return VQ_RF_OK;
    }
    const VQAudioHead& a = head.AudioHead;
    const int block = a.PackLen - 4;
    if (!m_bAudioFormatSet) {
        int bits;
        long bitRate;
        if (head.Codec == VQ_ACODEC_ALAW || head.Codec == VQ_ACODEC_ULAW) {
            bits = a.BitsPerSample / 2;
            bitRate = static_cast<long>(a.SampleRate) * bits;
        } else {
            bits = a.BitsPerSample / 4;
            bitRate = a.PackLen == kAdpcmLongPack ? static_cast<long>(block) * 8000 / 60
                                                  : static_cast<long>(block) * 8000 / 40;
        }
        AVI_set_audio(m_avi, a.Channels, static_cast<long>(a.SampleRate), bits, block, bitRate,
                      SoundFormatTag(head.Codec));
        m_soundBytesPerSecond = bitRate > 0 ? static_cast<uint64_t>(bitRate) / 8 : 0;
        m_bAudioFormatSet = true;
    }
    unsigned char record[48];
    for (uint32_t at = 0; at < head.FrameSize; at += a.PackLen) {
        const unsigned char* pack = payload + at;
        VQFrameHead packHead = head;
        packHead.FrameSize = a.PackLen;
        std::memcpy(record, &packHead, VQ_FRAME_HEAD_SIZE);
        std::memcpy(record + VQ_FRAME_HEAD_SIZE, pack, 4);
        std::memset(record + VQ_FRAME_HEAD_SIZE + 4, 0, 4);
        if (AVI_write_audio(m_avi, pack + 4, block, record, sizeof record) != 0)
            return VQ_RF_FAIL;
        NoteSound(head, m_soundBytesPerSecond ? uint64_t(block) * 1000000 / m_soundBytesPerSecond : 0);
    }
    return VQ_RF_OK;
}

int CVQAVIRecordFile::WriteVideo(const VQFrameHead& head, const unsigned char* payload)
{
    if (head.FrameSize > static_cast<uint32_t>(VQ_FRAME_BUFFER_CAPACITY - VQ_FRAME_HEAD_SIZE))
        return VQ_RF_FAIL;
    if (!m_bVideoFormatSet && head.FrameType == VQ_FRAME_I) {
        const VQVideoHead& v = head.VideoHead;
        AVI_set_video(m_avi, v.Width, v.Height, CompressorFor(head.Codec), kVideoBitCount, v.FrameRate);
        m_bVideoFormatSet = true;
    }
    if (m_chunk.empty())
        m_chunk.resize(VQ_FRAME_BUFFER_CAPACITY);
    std::memcpy(m_chunk.data(), payload, head.FrameSize);
    std::memcpy(m_chunk.data() + head.FrameSize, &head, VQ_FRAME_HEAD_SIZE);
    const long d = static_cast<long>(head.FrameSize) + VQ_FRAME_HEAD_SIZE;
    return AVI_write_frame(m_avi, m_chunk.data(), d, head.FrameType == VQ_FRAME_I,
                           reinterpret_cast<const unsigned char*>(&head), VQ_FRAME_HEAD_SIZE) == 0
               ? VQ_RF_OK
               : VQ_RF_FAIL;
}

int CVQAVIRecordFile::SeekByTime(unsigned long long time)
{
    if (!m_bOpen || !m_bRead)
        return VQ_RF_FAIL;
    if (m_bFallback) {
        if (!m_reader || !FfmpegReady())
            return VQ_RF_FAIL;
        return m_reader->SeekByTime(time) ? VQ_RF_OK : VQ_RF_FAIL;
    }
    AVI_seek_by_time(m_avi, time);
    return VQ_RF_OK;
}

int CVQAVIRecordFile::GetTimeRange(unsigned long long& begin, unsigned long long& end)
{
    if (!m_bOpen)
        return VQ_RF_FAIL;
    if (m_bFallback) {
        if (!m_reader)
            return VQ_RF_FAIL;
        begin = 0;
        end = m_reader->ContainerDurationUs();
        std::printf("[%s], L:%d  beginTime:%lld  endTime:%lld\n", kFallbackRules.tag, __LINE__,
                    static_cast<long long>(begin), static_cast<long long>(end));
        return begin == end ? VQ_RF_FAIL : VQ_RF_OK;
    }
    if (m_bRead) {
        AVI_get_time_range(m_avi, &begin, &end);
    } else {
        begin = m_firstTime;
        end = m_lastTime;
    }
    return VQ_RF_OK;
}

int CVQAVIRecordFile::GetTimeRangeV1(unsigned long long& begin, unsigned long long& end, std::string& path,
                                     unsigned long long& wallBegin, unsigned long long& wallEnd)
{
    if (!m_bOpen)
        return VQ_RF_FAIL;
    if (!m_bRead) {
        begin = m_firstTime;
        end = m_lastTime;
        path = m_path;
        wallBegin = m_firstWallTime;
        wallEnd = m_lastWallTime;
        return VQ_RF_OK;
    }
    return GetTimeRange(begin, end);
}

int CVQAVIRecordFile::GetKeyFrameCount() { return 0; }

int CVQAVIRecordFile::SeekByKeyFrameIndex(int) { return VQ_RF_FAIL; }
