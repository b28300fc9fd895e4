// The MP4 record file: writes through mp4_muxer; reads this system's own and fragmented
// MP4 files through mp4_demuxer, and every other MP4 file through the FFmpeg-based
// fallback reader (only while the codec library is marked ready).
#pragma once

#include "BaseRecordFile.h"
#include "mp4/decode_mp4.h"
#include "mp4/mp4_demuxer.h"
#include "mp4/mp4_muxer.h"

class CVQMP4RecordFile : public CBaseRecordFile {
public:
    CVQMP4RecordFile() = default;
    ~CVQMP4RecordFile() override;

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

    bool UsesFallback() const { return m_fallback; }

private:
    bool m_open = false;
    bool m_fallback = false;
    mp4_demuxer m_demuxer;
    mp4_muxer m_muxer;
    decode_mp4 m_reader;
};
