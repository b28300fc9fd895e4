// The record-file interface: every container (private, AVI, MP4) derives from
// CBaseRecordFile, which owns the file access (toolkit/vq_file_access.h), the
// 512-byte BackInfo block, the window onto a recording embedded in a larger
// file, the midnight check and the stream key used by the recording path.
// One object belongs to one thread at a time; there are no locks inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "LeadingPictures.h"
#include "toolkit/vq_file_access.h"
#include "vq_frame.h"

#pragma pack(push, 1)
// The BackInfo block a writer's caller hands over and the private container stores.
struct backupspecialinfo_t {
    char Tag[8];            // "BackInfo"
    uint32_t Length;        // 512
    uint32_t Channel;
    char Mac[32];
    char SerialNo[32];
    char DeviceType[32];
    uint64_t FirstTime;     // microseconds
    uint64_t LastTime;      // microseconds
    unsigned char Reserved[384];
};

// One entry of the embedded-recording table, as the private container stores it.
struct VQEmbeddedRecording {
    uint32_t EntrySize;
    char Tag[4];
    uint32_t Unused;
    uint32_t Length;        // bytes; 0 = runs to the end of the file
    uint64_t StartOffset;
};
#pragma pack(pop)
static_assert(sizeof(backupspecialinfo_t) == 512, "BackInfo block is 512 bytes");
static_assert(offsetof(backupspecialinfo_t, FirstTime) == 112, "first time at 112");
static_assert(offsetof(backupspecialinfo_t, Reserved) == 128, "reserved from 128");
static_assert(sizeof(VQEmbeddedRecording) == 24, "embedded-recording entry is 24 bytes");

constexpr uint32_t kBackInfoLength = 512;
constexpr int kRecordFileBufferCapacity = VQ_FRAME_BUFFER_CAPACITY;

// Result codes shared by every container.
enum VQRecordFileResult {
    VQ_RF_OK = 0,
    VQ_RF_CROSSED_MIDNIGHT = 2,
    VQ_RF_FAIL = -1,
    VQ_RF_PASSWORD = -4,
    VQ_RF_INTEGRITY = -7,
    VQ_RF_CIPHER = -8,
    VQ_RF_DAMAGED = -9,
};

class CBaseRecordFile {
public:
    CBaseRecordFile();
    virtual ~CBaseRecordFile();

    CBaseRecordFile(const CBaseRecordFile&) = delete;
    CBaseRecordFile& operator=(const CBaseRecordFile&) = delete;

    virtual int Open(const char* szPath, bool bRead, const char* szPassword, bool bCheckPassword,
                     const backupspecialinfo_t* pBackInfo, bool bProtectedHeader, int nIndex,
                     const char* szPlayerPath, unsigned nOffset);
    virtual int Close();
    // size holds the buffer's capacity on entry and the bytes used on success.
    virtual int ReadFrame(void* frame, int& size);
    // size is 40 + FrameSize (+ the tail's length when a tail is given); on success it
    // grows by the padding written.
    virtual int WriteFrame(void* frame, int& size, const VQFrameTail* tail);
    virtual int SeekByTime(unsigned long long time);
    virtual int GetTimeRange(unsigned long long& begin, unsigned long long& end);
    virtual int GetTimeRangeV1(unsigned long long& begin, unsigned long long& end, std::string& path,
                               unsigned long long& wallBegin, unsigned long long& wallEnd);
    virtual int GetKeyFrameCount();
    virtual int SeekByKeyFrameIndex(int index);
    // The BackInfo block read from the file (null when it has none), or the one a writer stores.
    virtual const backupspecialinfo_t* BackInfo() const { return m_bBackInfo ? &m_backInfo : nullptr; }

    bool IsOpen() const { return m_file.IsOpen(); }
    bool IsRead() const { return m_bRead; }

    // Key material for decrypting J/K/B/C live frames before they are written.
    void SetStreamKey(const std::string& key) { m_streamKey = key; }
    const std::string& StreamKey() const { return m_streamKey; }
    // Scratch frame buffer for the recording path, allocated on first use, freed by Close.
    unsigned char* ScratchBuffer();

    // Midnight check: only every fifth call looks at the time (UTC).
    bool CrossDay(unsigned long long time);

protected:
    int Read(void* buf, int len);
    int Write(const void* buf, int len);
    long long Tell();
    int Seek(long long offset, int whence);
    // Size of the open file in bytes, or -1.
    long long FileSize();

    // A writer asks this of every frame it is given, in order, before anything else: true
    // for a frame every container leaves out, a leading picture that cannot be decoded
    // from the file's first key picture (LeadingPictures.h). `size` is the record's length.
    bool LeavesOut(const void* frame, int size);

    // Writes zero bytes up to the next multiple of 8 after a record of `length` bytes.
    int WritePadding(uint64_t length, int& padding);

    void SetEmbeddedRecordings(std::vector<VQEmbeddedRecording> table, size_t current);
    const VQEmbeddedRecording* CurrentEmbeddedRecording() const;

    vq::FileAccess m_file;
    bool m_bRead = false;
    bool m_bWaitingForKey = true;
    unsigned long long m_firstTime = 0;
    unsigned long long m_lastTime = 0;
    unsigned long long m_firstWallTime = 0;
    unsigned long long m_lastWallTime = 0;
    std::string m_path;
    bool m_bBackInfo = false;
    backupspecialinfo_t m_backInfo{};
    std::string m_streamKey;

private:
    struct MidnightDetector {
        int calls = 0;
        int lastHour = -1;
        int lastDay = -1;
        bool dayKnown = false;
    } m_midnight;
    VQLeadingPictures m_leading;
    std::vector<unsigned char> m_scratch;
    std::vector<VQEmbeddedRecording> m_embedded;
    size_t m_currentEmbedded = 0;
};

// Creates the container class a path's extension selects ("avi", "mp4", otherwise the
// private container; compared without regard to case). Null when the path's base name has
// no '.' (a dot in a folder name is no extension).
CBaseRecordFile* CreateRecordFileByName(const char* path);
