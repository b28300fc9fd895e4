// Reader and writer of the private recording container: frame records behind a file
// header and head info, a key-frame index at the end, optionally inside a multi-recording
// container or behind a player executable, or a bare stream of frame records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BaseRecordFile.h"
#include "PrivateLayout.h"
#include "PrivateProtection.h"

class CVQPrivateRecordFile : public CBaseRecordFile {
public:
    CVQPrivateRecordFile();
    ~CVQPrivateRecordFile() override;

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

protected:
    struct IndexItem {
        uint64_t time;
        uint64_t offset;      // the key frame's record
        uint64_t startOffset; // the I frame decoding starts from (the frame itself for an I frame)
        bool isVirtual;       // a V frame: its I frame is handed out first
    };

    int OpenForReading(const char* szPath, const char* szPassword, bool bCheckPassword, int nIndex,
                       unsigned nOffset);
    int OpenForWriting(const char* szPath, const char* szPassword, const backupspecialinfo_t* pBackInfo,
                       const char* szPlayerPath);
    void ResetState();

    // Wrappers: a multi-recording container or a self-playing export.
    int OpenMultiRecording(const vqpriv::MultiHead& head, int nIndex);
    int OpenExport(unsigned nOffset);
    int CopyPlayer(const char* szPlayerPath);

    int ReadFileHeadInfo(bool bCheckPassword, const char* szPassword);
    int ReadFileTailInfo();
    int DirectlyReadTailInfo();
    int ReadRefFrameInfo();
    int GenerateTailInfo();
    int ReadBackInfoBlock();

    int CompleteWrittenFile();
    int AppendFinalBlock(const vqpriv::HeadInfo& info, const vqpriv::IndexHead& head,
                         const std::vector<vqpriv::IndexEntry>& entries);

    // Protected recordings: key derivation, integrity check and the first-frame check at open.
    int OpenProtected(uint64_t firstRecord);
    int CheckIntegrity();
    void ForgetSecrets();

    // Bytes of the current recording (to the end of the file or its stated length); -1 on failure.
    long long RecordingSize();
    // Reads one record at the current position into frame (size: capacity in, record length out).
    int ReadRecord(void* frame, int& size, bool& wasProtected);

    vqpriv::FileHeader m_header{};
    uint64_t m_nextRecordOffset = vqpriv::kFirstRecordOffset;
    uint64_t m_stopOffset = 0;
    uint64_t m_lastIOffset = 0;
    uint32_t m_lastIFrameNo = 0;
    bool m_pendingReference = false;
    bool m_firstIsReference = false;
    bool m_returnReference = false;
    std::vector<IndexItem> m_index;
    std::string m_password;
    bool m_hasPassword = false;
    bool m_protect = false; // a writer with a non-empty password
    unsigned char m_salt[vqpriv::kSaltSize] = {};
    vqpriv::KeyMaterial m_key;
    vqpriv::FrameChecker m_checker;
    std::vector<unsigned char> m_protectBuffer; // the writer's copy of a frame being protected
    unsigned char m_trailer[vqpriv::kTrailerSize] = {};
    char m_lastFrameType = '0';
    long long m_recordingSize = -1;
    static constexpr size_t kIoBufferSize = 64 * 1024;
    std::unique_ptr<char[]> m_ioBuffer; // the stream's buffer; outlives the stream
};
