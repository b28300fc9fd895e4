/*
 * Shared base of the recording containers: it opens and closes the file, moves whole frames
 * between memory and disk, and turns the file object's answers into VQ_RF codes. Frames are stored
 * padded to eight bytes; reading and writing both handle the padding, so a container sees it only
 * in the sizes that come back. Seeking and time queries just report failure here. A file may sit
 * inside a larger one, in which case a window on the file object confines access to the chosen
 * recording.
 */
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
    // A second Open on an open file fails before the file object is touched. Its Open reports
    // success as 0, while its Read, Write, Seek and Close report it as true.
    if (!szPath || m_file.IsOpen() || m_file.Open(szPath, bRead) != 0)
        return VQ_RF_FAIL;
    m_bRead = bRead;
    m_bWaitingForKey = true;
    if (!bRead) {
        m_path = szPath;
        // Tag and length are stamped after the copy, so they hold whatever the caller's block
        // contained; m_bBackInfo alone remembers whether there was one.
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
    // A file that lost a write on the way, or whose last buffered bytes did not reach
    // the disk, is not complete.
    const int result = m_file.Close() ? VQ_RF_OK : VQ_RF_FAIL;
    // State of the old file goes even when closing failed, so the object can open another. The
    // swap gives the scratch memory back, which clear() would not.
    m_midnight = MidnightDetector{};
    m_leading.Reset();
    m_bBackInfo = false;
    std::vector<unsigned char>().swap(m_scratch);
    return result;
}

int CBaseRecordFile::ReadFrame(void* frame, int& size)
{
    // On entry size is the capacity of the buffer, on success the frame's length. The capacity
    // must cover the padding too, as that is read into the same buffer.
    if (!m_file.IsOpen() || !frame || size < VQ_FRAME_HEAD_SIZE)
        return VQ_RF_FAIL;
    auto* head = static_cast<VQFrameHead*>(frame);
    if (Read(head, VQ_FRAME_HEAD_SIZE) != 0 || !vq_has_frame_magic(head))
        return VQ_RF_FAIL;
    const uint64_t record = vq_padded_record_length(head->FrameSize);
    // Compared in 64 bits, so a huge FrameSize cannot wrap into a small one; past this test the
    // casts to int fit.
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
    if (!m_file.IsOpen() || !frame || size < 0)
        return VQ_RF_FAIL;
    int body = size;
    if (tail) {
        // With a tail, size counts it as well: size 100 and a tail of 24 take 76 bytes from frame
        // and 24 from tail, then 4 of padding, and size becomes 104.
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

bool CBaseRecordFile::LeavesOut(const void* frame, int size)
{
    if (!frame || size < VQ_FRAME_HEAD_SIZE)
        return false;
    // Copied out, so the frame needs no particular alignment. The call below moves the state of
    // m_leading on, so each frame is asked about once, in writing order.
    VQFrameHead head;
    std::memcpy(&head, frame, VQ_FRAME_HEAD_SIZE);
    if (static_cast<uint64_t>(head.FrameSize) > static_cast<uint64_t>(size) - VQ_FRAME_HEAD_SIZE)
        return false; // the writer refuses it
    return m_leading.LeaveOut(head, static_cast<const uint8_t*>(frame) + VQ_FRAME_HEAD_SIZE);
}

int CBaseRecordFile::WritePadding(uint64_t length, int& padding)
{
    static const unsigned char zeros[8] = {};
    // Length 61 gives 8 - 5 = 3; length 64 gives 8, which the outer mask turns into 0.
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
    // Only each fifth call looks at the time; the four between answer false.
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
    // The day test catches what the hour test misses: looks at 22:50 and then 00:10 never saw hour
    // 23. Both work in UTC.
    const bool crossed =
        (utc.tm_hour == 0 && m_midnight.lastHour == 23) || utc.tm_yday != m_midnight.lastDay;
    m_midnight.lastHour = utc.tm_hour;
    m_midnight.lastDay = utc.tm_yday;
    return crossed;
}

void CBaseRecordFile::SetEmbeddedRecordings(std::vector<VQEmbeddedRecording> table, size_t current)
{
    m_embedded = std::move(table);
    // An index outside the table selects the first recording; an empty table lifts the window.
    m_currentEmbedded = current < m_embedded.size() ? current : 0;
    if (const VQEmbeddedRecording* rec = CurrentEmbeddedRecording())
        m_file.SetWindow(rec->StartOffset, rec->Length);
    else
        m_file.ClearWindow();
}

const VQEmbeddedRecording* CBaseRecordFile::CurrentEmbeddedRecording() const
{
    return m_embedded.empty() ? nullptr : &m_embedded[m_currentEmbedded];
}

int CBaseRecordFile::Read(void* buf, int len)
{
    // A negative length would become an enormous size_t in the cast.
    if (len < 0)
        return VQ_RF_FAIL;
    return m_file.Read(buf, static_cast<size_t>(len)) ? VQ_RF_OK : VQ_RF_FAIL;
}

int CBaseRecordFile::Write(const void* buf, int len)
{
    if (len < 0)
        return VQ_RF_FAIL;
    return m_file.Write(buf, static_cast<size_t>(len)) ? VQ_RF_OK : VQ_RF_FAIL;
}

long long CBaseRecordFile::Tell()
{
    return m_file.Tell();
}

int CBaseRecordFile::Seek(long long offset, int whence)
{
    return m_file.Seek(offset, whence) ? VQ_RF_OK : VQ_RF_FAIL;
}

long long CBaseRecordFile::FileSize()
{
    return m_file.Size();
}
