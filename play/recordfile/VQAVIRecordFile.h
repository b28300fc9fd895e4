// The AVI record file: recordings of this system are written and read through the AVI
// functions (avilib.h), which keep every frame header beside its chunk; AVI files made by
// other programs are read through FFmpeg with synthesised headers.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "AviFrameClock.h"
#include "BaseRecordFile.h"

struct avi_t;
namespace vq {
class FfmpegFallbackReader;
}

class CVQAVIRecordFile : public CBaseRecordFile {
public:
    CVQAVIRecordFile();
    ~CVQAVIRecordFile() override;

    int Open(const char* szPath, bool bRead, const char* szPassword, bool bCheckPassword,
             const backupspecialinfo_t* pBackInfo, bool bProtectedHeader, int nIndex, const char* szPlayerPath,
             unsigned nOffset) override;
    int Close() override;
    int ReadFrame(void* frame, int& size) override;
    int WriteFrame(void* frame, int& size, const VQFrameTail* tail) override;
    int SeekByTime(unsigned long long time) override;
    int GetTimeRange(unsigned long long& begin, unsigned long long& end) override;
    int GetTimeRangeV1(unsigned long long& begin, unsigned long long& end, std::string& path,
                       unsigned long long& wallBegin, unsigned long long& wallEnd) override;
    int GetKeyFrameCount() override;
    int SeekByKeyFrameIndex(int index) override;

    // 1 when the file has no frame headers behind its chunks (another program's AVI),
    // 0 when it is one of ours, -1 when it cannot be opened as AVI at all.
    static int Cherck_Format(const char* path);

    bool IsFallback() const { return m_bFallback; }

private:
    int WriteSound(const VQFrameHead& head, const unsigned char* payload);
    int WriteAacSound(const VQFrameHead& head, const unsigned char* payload);
    int WriteVideo(const VQFrameHead& head, const unsigned char* payload);
    // Frames wait in arrival order while the rate is not measured yet, or while the next
    // picture may follow a gap (AviFrameClock); each is written after the empty chunks
    // its time asks for. `all` writes every frame held (at the close).
    int Hold(const VQFrameHead& head, const unsigned char* payload);
    int WriteHeld(bool all);
    int WritePicture(const VQFrameHead& head, const unsigned char* payload);
    // One log line, once a file, and the sound stays out of the file.
    void LeaveSoundOut(const char* why, int codec);
    // Sets where each stream starts from the time of the first sound written.
    void StartStreams(uint64_t soundTime);
    // A sound chunk of `durationUs` of `head`'s frame is written: the first one shown (not
    // cut by the source's edit) places the sound stream, behind what was cut before it.
    void NoteSound(const VQFrameHead& head, uint64_t durationUs);

    avi_t* m_avi = nullptr;
    bool m_bFallback = false;
    bool m_bOpen = false;
    std::unique_ptr<vq::FfmpegFallbackReader> m_reader;
    std::vector<unsigned char> m_chunk; // a video chunk being built: payload + header
    std::vector<uint8_t> m_fallbackFrame; // the frame the fallback reader hands out
    bool m_bAudioFormatSet = false;
    bool m_bVideoFormatSet = false;
    bool m_bSoundLeftOut = false;
    bool m_bSoundStarted = false; // a shown sound chunk was written: the streams' starts are set
    uint64_t m_cutSoundUs = 0;    // sound written before it that the source's edit cuts
    uint64_t m_soundBytesPerSecond = 0; // of sound written in packs (not AAC)
    int m_aacConfig = -1; // profile, index and channels of the AAC frames written
    std::deque<std::vector<unsigned char>> m_held; // frame records not yet written
    size_t m_heldPictures = 0;
    size_t m_heldBytes = 0;
    std::unique_ptr<AviFrameClock> m_clock; // once the rate is known
};
