#include "BaseRecordFile.h"

#include <cstring>
#include <ctime>

CBaseRecordFile::CBaseRecordFile() = default;

CBaseRecordFile::~CBaseRecordFile()
{
    // Containers finish their own format in their destructors; this only releases the file.
    CBaseRecordFile::Close();
}

int CBaseRecordFile::Open(const char* szPath, bool bRead, const char*, bool,
                          const backupspecialinfo_t* pBackInfo, bool, int, const char*, unsigned)
{
    if (!szPath || m_file)
        return VQ_RF_FAIL;
    m_file = std::fopen(szPath, bRead ? "rb" : "wb");
    if (!m_file)
        return VQ_RF_FAIL;
    m_bRead = bRead;
    m_bWaitingForKey = true;
    if (!bRead) {
        m_path = szPath;
        if (pBackInfo)
            std::memcpy(&m_backInfo, pBackInfo, sizeof m_backInfo);
        else
            std::memset(&m_backInfo, 0, sizeof m_backInfo);
        std::memcpy(m_backInfo.Tag, "BackInfo", 8);
        m_backInfo.Length = kBackInfoLength;
        m_bBackInfo = pBackInfo != nullptr;
    }
    return VQ_RF_OK;
}

int CBaseRecordFile::Close()
{
    int result = VQ_RF_OK;
    if (m_file) {
        // Buffered bytes reach the file only here: a failed flush is a failed close, and
        // a file that lost a write on the way is not complete either.
        if ((std::fclose(m_file) != 0 || m_bWriteFailed) && !m_bRead)
            result = VQ_RF_FAIL;
        m_file = nullptr;
    }
    m_bWriteFailed = false;
    m_midnight = MidnightDetector{};
    m_bBackInfo = false;
    std::vector<unsigned char>().swap(m_scratch);
    return result;
}

int CBaseRecordFile::ReadFrame(void* frame, int& size)
{
    if (!m_file || !frame || size < VQ_FRAME_HEAD_SIZE)
        return VQ_RF_FAIL;
    auto* head = static_cast<VQFrameHead*>(frame);
    if (Read(head, VQ_FRAME_HEAD_SIZE) != 0 || !vq_has_frame_magic(head))
        return VQ_RF_FAIL;
    const uint64_t record = vq_padded_record_length(head->FrameSize);
    if (record > static_cast<uint64_t>(size))
        return VQ_RF_FAIL; // only the header is consumed
    const int rest = static_cast<int>(record) - VQ_FRAME_HEAD_SIZE;
    if (rest > 0 && Read(static_cast<unsigned char*>(frame) + VQ_FRAME_HEAD_SIZE, rest) != 0)
        return VQ_RF_FAIL;
    // The caller gets the frame's own length; the padding is only how it is stored.
    size = VQ_FRAME_HEAD_SIZE + static_cast<int>(head->FrameSize);
    return VQ_RF_OK;
}

int CBaseRecordFile::WriteFrame(void* frame, int& size, const VQFrameTail* tail)
{
    if (!m_file || !frame || size < 0)
        return VQ_RF_FAIL;
    int body = size;
    if (tail) {
        if (tail->Length < sizeof(VQFrameTail) || tail->Length > static_cast<uint32_t>(size))
            return VQ_RF_FAIL;
        body = size - static_cast<int>(tail->Length);
    }
    if (Write(frame, body) != 0)
        return VQ_RF_FAIL;
    if (tail && Write(tail, static_cast<int>(tail->Length)) != 0)
        return VQ_RF_FAIL;
    int padding = 0;
    if (WritePadding(static_cast<uint64_t>(size), padding) != 0)
        return VQ_RF_FAIL;
    size += padding;
    return VQ_RF_OK;
}

int CBaseRecordFile::WritePadding(uint64_t length, int& padding)
{
    static const unsigned char zeros[8] = {};
    padding = static_cast<int>((8 - (length & 7)) & 7);
    return padding ? Write(zeros, padding) : 0;
}

int CBaseRecordFile::SeekByTime(unsigned long long) { return VQ_RF_FAIL; }

int CBaseRecordFile::GetTimeRange(unsigned long long&, unsigned long long&) { return VQ_RF_FAIL; }

int CBaseRecordFile::GetTimeRangeV1(unsigned long long&, unsigned long long&, std::string&,
                                    unsigned long long&, unsigned long long&)
{
    return VQ_RF_FAIL;
}

int CBaseRecordFile::GetKeyFrameCount() { return VQ_RF_FAIL; }

int CBaseRecordFile::SeekByKeyFrameIndex(int) { return VQ_RF_FAIL; }

unsigned char* CBaseRecordFile::ScratchBuffer()
{
    if (m_scratch.empty())
        m_scratch.resize(kRecordFileBufferCapacity);
    return m_scratch.data();
}

bool CBaseRecordFile::CrossDay(unsigned long long time)
{
    if (++m_midnight.calls < 5)
        return false;
    m_midnight.calls = 0;
    const time_t seconds = static_cast<time_t>(time / 1000000ULL);
    struct tm utc {};
    if (!gmtime_r(&seconds, &utc))
        return false;
    if (!m_midnight.dayKnown) {
        m_midnight.lastDay = utc.tm_yday;
        m_midnight.dayKnown = true;
    }
    const bool crossed =
        (utc.tm_hour == 0 && m_midnight.lastHour == 23) || utc.tm_yday != m_midnight.lastDay;
    m_midnight.lastHour = utc.tm_hour;
    m_midnight.lastDay = utc.tm_yday;
    return crossed;
}

void CBaseRecordFile::SetEmbeddedRecordings(std::vector<VQEmbeddedRecording> table, size_t current)
{
    m_embedded = std::move(table);
    m_currentEmbedded = current < m_embedded.size() ? current : 0;
}

const VQEmbeddedRecording* CBaseRecordFile::CurrentEmbeddedRecording() const
{
    return m_embedded.empty() ? nullptr : &m_embedded[m_currentEmbedded];
}

int CBaseRecordFile::Read(void* buf, int len)
{
    if (!m_file || len < 0 || (len > 0 && !buf))
        return VQ_RF_FAIL;
    if (const VQEmbeddedRecording* rec = CurrentEmbeddedRecording()) {
        if (rec->Length != 0) {
            const long long at = Tell();
            if (at < 0 || static_cast<unsigned long long>(at) >= rec->Length)
                return VQ_RF_FAIL;
        }
    }
    if (len == 0)
        return VQ_RF_OK;
    return std::fread(buf, 1, static_cast<size_t>(len), m_file) == static_cast<size_t>(len) ? VQ_RF_OK
                                                                                           : VQ_RF_FAIL;
}

int CBaseRecordFile::Write(const void* buf, int len)
{
    if (!m_file || len < 0 || (len > 0 && !buf))
        return VQ_RF_FAIL;
    if (len == 0)
        return VQ_RF_OK;
    if (std::fwrite(buf, 1, static_cast<size_t>(len), m_file) == static_cast<size_t>(len))
        return VQ_RF_OK;
    m_bWriteFailed = true;
    return VQ_RF_FAIL;
}

long long CBaseRecordFile::Tell()
{
    if (!m_file)
        return -1;
    const long long at = ftello(m_file);
    if (at < 0)
        return -1;
    if (const VQEmbeddedRecording* rec = CurrentEmbeddedRecording())
        return at - static_cast<long long>(rec->StartOffset);
    return at;
}

int CBaseRecordFile::Seek(long long offset, int whence)
{
    if (!m_file)
        return VQ_RF_FAIL;
    if (const VQEmbeddedRecording* rec = CurrentEmbeddedRecording()) {
        const long long start = static_cast<long long>(rec->StartOffset);
        if (whence == SEEK_SET) {
            offset += start;
        } else if (whence == SEEK_END && rec->Length != 0) {
            offset += start + static_cast<long long>(rec->Length);
            whence = SEEK_SET;
        }
    }
    return fseeko(m_file, static_cast<off_t>(offset), whence) == 0 ? VQ_RF_OK : VQ_RF_FAIL;
}

long long CBaseRecordFile::FileSize()
{
    if (!m_file)
        return -1;
    const off_t at = ftello(m_file);
    if (at < 0 || fseeko(m_file, 0, SEEK_END) != 0)
        return -1;
    const off_t end = ftello(m_file);
    if (fseeko(m_file, at, SEEK_SET) != 0)
        return -1;
    return end;
}
