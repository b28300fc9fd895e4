/*
 * Writes and reads a recording container: a file header, head info with the time range, frame
 * records, an index of the key frames and optional back info. Reading first finds where the
 * recording starts in the file, then loads the index or rebuilds it from the records, and proves
 * the password if the first record is protected. Writing appends records and gathers m_index in
 * memory until Close stores it and marks the header full. Seeks leave their target in m_stopOffset
 * and the reference flags, and the next ReadFrame calls act on them.
 */
#include "VQPrivateRecordFile.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <openssl/crypto.h>

using namespace vqpriv;

namespace {

// The fourth byte of the magic is 'm' in a plain record; ReadRecord passes a record with another
// value there through UnprotectFrame.
bool IsPlainRecord(const VQFrameHead& head) { return head.Magic[3] == 'm'; }

uint64_t HostSeconds() { return static_cast<uint64_t>(std::time(nullptr)); }

// Knuth-Morris-Pratt search for one fixed pattern over data that arrives in blocks; the
// state carries across blocks, so a match split by a block boundary is found.
class StreamMatcher {
public:
    // The pattern is not copied, so it must outlive the matcher, and it must hold at least one
    // byte.
    explicit StreamMatcher(const char* pattern, size_t length) : m_pattern(pattern), m_length(length), m_fail(length, 0)
    {
        // m_fail[i] is the length of the longest proper prefix of the pattern that also ends at i.
        // For "abab" the table is 0, 0, 1, 2.
        for (size_t i = 1, k = 0; i < length; ++i) {
            while (k > 0 && pattern[i] != pattern[k])
                k = m_fail[k - 1];
            if (pattern[i] == pattern[k])
                ++k;
            m_fail[i] = k;
        }
    }
    // Feeds a block; returns the index inside it of the byte that completes a match, or -1.
    long Feed(const unsigned char* data, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(data[i]);
            // On a mismatch the next shorter prefix is tried, so no byte of the data is read
            // twice. With "abab", the input "aba" followed by another 'a' drops m_matched from 3
            // to 1 to 0, and that 'a' then counts as a first match.
            while (m_matched > 0 && c != m_pattern[m_matched])
                m_matched = m_fail[m_matched - 1];
            if (c == m_pattern[m_matched])
                ++m_matched;
            // m_matched stays at m_length after a match, so one matcher serves for one match;
            // OpenExport stops feeding it at the first hit.
            if (m_matched == m_length)
                return static_cast<long>(i);
        }
        return -1;
    }

private:
    const char* m_pattern;
    size_t m_length;
    std::vector<size_t> m_fail;
    size_t m_matched = 0;
};

} // namespace

CVQPrivateRecordFile::CVQPrivateRecordFile() = default;

// Close completes a recording still open for writing, so its index is stored even when the owner
// only destroys the object. The result is lost then.
CVQPrivateRecordFile::~CVQPrivateRecordFile() { CVQPrivateRecordFile::Close(); }

// Clears what an earlier recording left, so one object can open several files in turn. It runs
// before either open path sets its own values.
void CVQPrivateRecordFile::ResetState()
{
    std::memset(&m_header, 0, sizeof m_header);
    m_firstTime = m_lastTime = 0;
    m_firstWallTime = m_lastWallTime = 0;
    m_index.clear();
    m_stopOffset = 0;
    m_lastIOffset = 0;
    m_lastIFrameNo = 0;
    m_bWaitingForKey = true;
    // If the offset still has this value at the close, no record was written and
    // CompleteWrittenFile stores no index.
    m_nextRecordOffset = kFirstRecordOffset;
    m_pendingReference = false;
    m_firstIsReference = false;
    m_returnReference = false;
    m_lastFrameType = '0';
    m_recordingSize = -1;
    m_checker.Reset();
}

// Wipes the password, key, salt and the buffer in which frames are protected. Close calls it after
// CompleteWrittenFile, which still needs key and salt for the final block.
void CVQPrivateRecordFile::ForgetSecrets()
{
    vqpriv::CleanseString(m_password);
    m_hasPassword = false;
    m_protect = false;
    m_key.Clear();
    OPENSSL_cleanse(m_salt, sizeof m_salt);
    if (!m_protectBuffer.empty())
        OPENSSL_cleanse(m_protectBuffer.data(), m_protectBuffer.size());
    // clear() would keep the memory; the swap gives it back, and so it has to follow the wipe.
    std::vector<unsigned char>().swap(m_protectBuffer);
}

int CVQPrivateRecordFile::Open(const char* szPath, bool bRead, const char* szPassword, bool bCheckPassword,
                               const backupspecialinfo_t* pBackInfo, bool, int nIndex, const char* szPlayerPath,
                               unsigned nOffset)
{
    if (IsOpen())
        return VQ_RF_FAIL;
    if (CBaseRecordFile::Open(szPath, bRead, szPassword, bCheckPassword, pBackInfo, false, nIndex, szPlayerPath,
                              nOffset) != VQ_RF_OK)
        return VQ_RF_FAIL;
    ResetState();
    // Records are read header first, then the rest: a larger stream buffer saves a system
    // call for most small records (sound, predicted frames).
    m_ioBuffer.reset(new char[kIoBufferSize]);
    // Done before the first read or write of either path. The memory belongs to m_ioBuffer, which
    // is replaced only here, where no file was open before the call.
    m_file.SetStreamBuffer(m_ioBuffer.get(), kIoBufferSize);
    return bRead ? OpenForReading(szPath, szPassword, bCheckPassword, nIndex, nOffset)
                 : OpenForWriting(szPath, szPassword, pBackInfo, szPlayerPath);
}

// ---------------------------------------------------------------------------------------
// Reading

int CVQPrivateRecordFile::OpenForReading(const char*, const char* szPassword, bool bCheckPassword, int nIndex,
                                         unsigned nOffset)
{
    // Filled only for writing, so GetTimeRangeV1 hands back an empty path for a recording being
    // read.
    m_path.clear();
    m_bBackInfo = false;
    std::memset(&m_backInfo, 0, sizeof m_backInfo);

    // The first bytes tell three layouts apart: a wrapper around several recordings, a Windows
    // program ('M', 'Z') with a recording behind it, and anything else, which is taken to start at
    // offset 0.
    MultiHead wrapper{};
    if (Read(&wrapper, sizeof wrapper) == VQ_RF_OK && TagIs(wrapper.Magic, kMultiMagic, 4)) {
        if (OpenMultiRecording(wrapper, nIndex) != VQ_RF_OK) {
            Close();
            return VQ_RF_FAIL;
        }
    } else if (wrapper.Magic[0] == 'M' && wrapper.Magic[1] == 'Z') {
        if (OpenExport(nOffset) != VQ_RF_OK) {
            Close();
            return VQ_RF_FAIL;
        }
    }
    // Offsets from here on count from the start of the recording chosen above, and m_recordingSize
    // is their limit.
    m_recordingSize = RecordingSize();
    if (m_recordingSize < 0 || Seek(0, SEEK_SET) != VQ_RF_OK) {
        Close();
        return VQ_RF_FAIL;
    }

    int result = ReadFileHeadInfo(bCheckPassword, szPassword);
    bool indexed = false;
    if (result == VQ_RF_OK) {
        indexed = ReadFileTailInfo() == VQ_RF_OK;
        if (!indexed)
            result = VQ_RF_FAIL;
    }
    if (indexed) {
        // The records follow the stated length of the head info, which may be longer than the
        // HeadInfo structure read here.
        const uint64_t first = sizeof(FileHeader) + static_cast<uint64_t>(m_header.HeadInfoLength);
        VQFrameHead head{};
        if (Seek(static_cast<long long>(first), SEEK_SET) != VQ_RF_OK || Read(&head, sizeof head) != VQ_RF_OK) {
            Close();
            return VQ_RF_FAIL;
        }
        m_hasPassword = szPassword != nullptr;
        // Null and empty both become an empty string; m_hasPassword keeps the difference. It must
        // be set before OpenProtected, which derives the key from it.
        m_password = szPassword ? szPassword : "";
        if (Seek(static_cast<long long>(first), SEEK_SET) != VQ_RF_OK) {
            Close();
            return VQ_RF_FAIL;
        }
        // The first record alone decides whether a key is derived for the recording.
        if (vq_has_frame_magic(&head) && !IsPlainRecord(head)) {
            const int rc = OpenProtected(first);
            if (rc != VQ_RF_OK) {
                Close();
                return rc;
            }
        }
        return VQ_RF_OK;
    }

    // No container header: a bare stream of frame records is read as it is.
    VQFrameHead head{};
    if (Seek(0, SEEK_SET) == VQ_RF_OK && Read(&head, sizeof head) == VQ_RF_OK && vq_has_frame_magic(&head) &&
        IsPlainRecord(head)) {
        // The try as an indexed recording may have left entries and times. GenerateTailInfo
        // appends to the index and fails when both times are set, so they are cleared first.
        m_index.clear();
        m_firstTime = m_lastTime = 0;
        m_pendingReference = m_firstIsReference = false;
        if (Seek(0, SEEK_SET) == VQ_RF_OK) {
            // The result is not looked at: a stream without a key frame still opens and can be
            // read in order, while SeekByTime fails on its empty index.
            GenerateTailInfo();
            m_hasPassword = szPassword != nullptr;
            m_password = szPassword ? szPassword : "";
            if (Seek(0, SEEK_SET) == VQ_RF_OK)
                return VQ_RF_OK;
        }
    }
    Close();
    // A password refused by ReadFileHeadInfo is still reported as such after the try as a bare
    // stream; other failures become VQ_RF_FAIL.
    return result == VQ_RF_PASSWORD ? VQ_RF_PASSWORD : VQ_RF_FAIL;
}

long long CVQPrivateRecordFile::RecordingSize()
{
    const long long fileSize = FileSize();
    if (fileSize < 0)
        return -1;
    const VQEmbeddedRecording* rec = CurrentEmbeddedRecording();
    if (!rec)
        return fileSize;
    // Tested before the subtraction, which would otherwise give a negative rest. A start exactly
    // at the end gives size 0.
    if (rec->StartOffset > static_cast<unsigned long long>(fileSize))
        return -1;
    const long long rest = fileSize - static_cast<long long>(rec->StartOffset);
    // Length 0 means up to the end of the file, and a longer stated length is cut there. In a file
    // of 1000 bytes with StartOffset 300, Length 900 gives 700, Length 0 gives 700 and Length 200
    // gives 200.
    return rec->Length != 0 ? std::min<long long>(rest, rec->Length) : rest;
}

int CVQPrivateRecordFile::OpenMultiRecording(const MultiHead& head, int nIndex)
{
    const long long fileSize = FileSize();
    if (fileSize < 0)
        return VQ_RF_FAIL;
    std::vector<VQEmbeddedRecording> table;
    uint64_t at = sizeof(MultiHead) + static_cast<uint64_t>(head.ExtraHeadLength);
    // The comparison of at with the file size comes first, so the subtraction after it cannot wrap
    // below zero.
    for (unsigned i = 0; i < head.Count; ++i) {
        // Entry heads that would lie past the end cannot be read: the table stays short.
        if (at > static_cast<uint64_t>(fileSize) || static_cast<uint64_t>(fileSize) - at < kMultiEntryHeadSize)
            break;
        VQEmbeddedRecording entry{};
        if (Seek(static_cast<long long>(at), SEEK_SET) != VQ_RF_OK || Read(&entry, sizeof entry) != VQ_RF_OK ||
            !TagIs(entry.Tag, kMultiEntryTag, 4)) {
            // Not a recording: the next entry head is looked for right after this one.
            at += kMultiEntryHeadSize;
            continue;
        }
        table.push_back(entry);
        at += entry.EntrySize;
    }
    // All Count entries must have been read with their tag. One that was skipped or lies past the
    // end refuses the file, whichever recording nIndex asks for.
    if (table.size() != head.Count || nIndex < 0 || static_cast<size_t>(nIndex) >= table.size())
        return VQ_RF_FAIL;
    // The chosen recording must lie inside the file: at least its header, and all of its
    // stated length.
    const VQEmbeddedRecording& chosen = table[static_cast<size_t>(nIndex)];
    // StartOffset is compared first so that the subtractions cannot wrap. Length 0 passes here,
    // since RecordingSize reads it as up to the end of the file.
    const uint64_t size = static_cast<uint64_t>(fileSize);
    if (chosen.StartOffset >= size || size - chosen.StartOffset < sizeof(FileHeader) ||
        chosen.Length > size - chosen.StartOffset)
        return VQ_RF_FAIL;
    // chosen refers into table, so it must not be used after this move.
    SetEmbeddedRecordings(std::move(table), static_cast<size_t>(nIndex));
    return VQ_RF_OK;
}

int CVQPrivateRecordFile::OpenExport(unsigned nOffset)
{
    const long long fileSize = FileSize();
    if (fileSize < 0)
        return VQ_RF_FAIL;
    // A non-zero nOffset is taken as the start without a search; 0 asks for the search below.
    uint64_t start = nOffset;
    if (nOffset == 0) {
        if (Seek(0, SEEK_SET) != VQ_RF_OK)
            return VQ_RF_FAIL;
        // Only kMagicWritten is looked for. An export whose header bears another magic that
        // ReadFileHeadInfo accepts needs its offset given in nOffset.
        StreamMatcher matcher(kMagicWritten, 8);
        std::vector<unsigned char> block(kExportSearchBlock);
        uint64_t consumed = 0;
        bool found = false;
        while (!found && consumed < static_cast<uint64_t>(fileSize)) {
            const size_t want = static_cast<size_t>(
                std::min<uint64_t>(block.size(), static_cast<uint64_t>(fileSize) - consumed));
            const size_t got = m_file.ReadUpTo(block.data(), want);
            if (got == 0)
                break;
            const long hit = matcher.Feed(block.data(), got);
            if (hit >= 0) {
                // hit is the place of the magic's last byte, so the start lies seven bytes before
                // it. With consumed 0 and hit 107 it is 100. With consumed 65536 and hit 2 it is
                // 65531, in the block before, which is why consumed must not yet include this
                // block.
                start = consumed + static_cast<uint64_t>(hit) + 1 - 8;
                found = true;
            }
            consumed += got;
        }
        if (!found)
            return VQ_RF_FAIL;
    }
    if (start >= static_cast<uint64_t>(fileSize))
        return VQ_RF_FAIL;
    // An export becomes a table with one entry, so the code after this needs no separate case for
    // it.
    VQEmbeddedRecording entry{};
    entry.EntrySize = kMultiEntryHeadSize;
    std::memcpy(entry.Tag, kMultiEntryTag, 4);
    entry.Length = 0; // to the end of the file
    entry.StartOffset = start;
    SetEmbeddedRecordings({entry}, 0);
    return VQ_RF_OK;
}

int CVQPrivateRecordFile::ReadFileHeadInfo(bool bCheckPassword, const char* szPassword)
{
    if (Seek(0, SEEK_SET) != VQ_RF_OK || Read(&m_header, sizeof m_header) != VQ_RF_OK)
        return VQ_RF_FAIL;
    // Only a header with kMagicChecked has its password tested here, and only when the caller
    // asks. For the other two magics the password matters first in OpenProtected.
    if (TagIs(m_header.Magic, kMagicChecked, 8)) {
        if (bCheckPassword && !vqpriv::HeaderPasswordMatches(m_header.Salt, szPassword))
            return VQ_RF_PASSWORD;
    } else if (!TagIs(m_header.Magic, kMagicWritten, 8) && !TagIs(m_header.Magic, kMagicSecond, 8)) {
        return VQ_RF_FAIL;
    }
    const uint64_t headInfoEnd = sizeof(FileHeader) + static_cast<uint64_t>(m_header.HeadInfoLength);
    // The length must cover the HeadInfo read below and end inside the recording. A longer one is
    // accepted, and the last seek passes over what is not read.
    if (m_header.HeadInfoLength < kHeadInfoLength || headInfoEnd > static_cast<uint64_t>(m_recordingSize))
        return VQ_RF_FAIL;
    HeadInfo info{};
    if (Read(&info, sizeof info) != VQ_RF_OK)
        return VQ_RF_FAIL;
    // OpenForWriting stores zeros here and CompleteWrittenFile puts in the real times, so a
    // recording cut off between its frames arrives with both at 0.
    m_firstTime = info.FirstTime;
    m_lastTime = info.LastTime;
    return Seek(static_cast<long long>(headInfoEnd), SEEK_SET);
}

int CVQPrivateRecordFile::ReadFileTailInfo()
{
    if (TagIs(m_header.State, kStateFull, 4))
        return DirectlyReadTailInfo() == VQ_RF_OK && ReadRefFrameInfo() == VQ_RF_OK ? VQ_RF_OK : VQ_RF_FAIL;
    // Cut off while written: the index is rebuilt from the frame headers.
    const uint64_t headInfoEnd = sizeof(FileHeader) + static_cast<uint64_t>(m_header.HeadInfoLength);
    if (Seek(static_cast<long long>(headInfoEnd), SEEK_SET) != VQ_RF_OK)
        return VQ_RF_FAIL;
    return GenerateTailInfo();
}

int CVQPrivateRecordFile::DirectlyReadTailInfo()
{
    const uint64_t size = static_cast<uint64_t>(m_recordingSize);
    const uint64_t indexOffset = m_header.IndexOffset;
    IndexHead head{};
    // The offset is 0 until a recording is completed. The order of the tests keeps size -
    // indexOffset from wrapping.
    if (indexOffset == 0 || indexOffset > size || size - indexOffset < sizeof head ||
        Seek(static_cast<long long>(indexOffset), SEEK_SET) != VQ_RF_OK || Read(&head, sizeof head) != VQ_RF_OK)
        return VQ_RF_FAIL;
    // TotalLength counts the extra head as well as the entries; if it were smaller, remaining
    // would wrap to a huge number.
    if (!TagIs(head.Tag, kIndexTag, 8) || head.TotalLength < head.ExtraHeadLength)
        return VQ_RF_FAIL;
    // The index must lie inside the recording; this also bounds the number of entries.
    const uint64_t entriesAt = indexOffset + sizeof head + head.ExtraHeadLength;
    if (static_cast<uint64_t>(head.TotalLength) > size - indexOffset - sizeof head)
        return VQ_RF_FAIL;
    if (Seek(static_cast<long long>(entriesAt), SEEK_SET) != VQ_RF_OK)
        return VQ_RF_FAIL;
    const uint32_t remaining = head.TotalLength - head.ExtraHeadLength;
    // The lower limit lets a whole IndexEntry be copied out of each entry and rules out a division
    // by zero. The upper one means at least one entry, so an empty index fails here.
    if (head.EntrySize < kIndexEntrySize || head.EntrySize == kRejectedEntrySize || head.EntrySize > remaining)
        return VQ_RF_FAIL;
    // A TotalLength of 170 with no extra head and 16-byte entries gives 10 entries and leaves 10
    // bytes, which are skipped further down.
    const uint32_t count = remaining / head.EntrySize;

    m_index.clear();
    m_index.reserve(count);
    // Entries are read in blocks; only the first 16 bytes of each are used.
    const size_t perBlock = std::max<size_t>(1, 65536 / head.EntrySize);
    // Entries of 16 bytes are read 4096 at a time. An entry larger than 65536 bytes still gets a
    // block of its own, because perBlock is at least 1.
    std::vector<unsigned char> block(perBlock * head.EntrySize);
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(perBlock, count - done));
        if (Read(block.data(), static_cast<int>(n * head.EntrySize)) != VQ_RF_OK)
            return VQ_RF_FAIL;
        for (uint32_t i = 0; i < n; ++i) {
            IndexEntry e;
            std::memcpy(&e, block.data() + static_cast<size_t>(i) * head.EntrySize, sizeof e);
            m_index.push_back({e.Time, e.Offset, e.Offset, false});
        }
        done += n;
    }
    if ((m_firstTime == 0 || m_lastTime == 0) && m_index.size() >= 2) {
        m_firstTime = m_index.front().time;
        m_lastTime = m_index.back().time;
    }
    // The rest of the entry area (a last partial entry) is passed over.
    const uint64_t afterEntries = entriesAt + remaining;
    m_bBackInfo = false;
    std::memset(&m_backInfo, 0, sizeof m_backInfo);
    // Back info is optional: whatever goes wrong with it, the index stands and m_bBackInfo stays
    // false.
    if (Seek(static_cast<long long>(afterEntries), SEEK_SET) == VQ_RF_OK)
        ReadBackInfoBlock();
    return VQ_RF_OK;
}

int CVQPrivateRecordFile::ReadBackInfoBlock()
{
    unsigned char lead[16];
    if (Read(lead, sizeof lead) != VQ_RF_OK || !TagIs(reinterpret_cast<char*>(lead), kBackInfoTag, 8))
        return VQ_RF_FAIL;
    uint32_t length = 0;
    std::memcpy(&length, lead + 8, 4);
    // A block that states more than 512 bytes (or less than its own lead) is not taken.
    if (length > sizeof(backupspecialinfo_t) || length < sizeof lead)
        return VQ_RF_FAIL;
    // Filled apart from m_backInfo, which therefore changes only after a complete read. A block
    // stating 100 bytes brings 16 from the lead and 84 from the file, and the rest stays zero.
    backupspecialinfo_t block{};
    std::memcpy(&block, lead, sizeof lead);
    if (Read(reinterpret_cast<unsigned char*>(&block) + sizeof lead, static_cast<int>(length - sizeof lead)) !=
        VQ_RF_OK)
        return VQ_RF_FAIL;
    m_backInfo = block;
    m_bBackInfo = true;
    return VQ_RF_OK;
}

int CVQPrivateRecordFile::ReadRefFrameInfo()
{
    if (m_index.empty())
        return VQ_RF_FAIL;
    VQFrameHead head{};
    for (IndexItem& item : m_index) {
        if (Seek(static_cast<long long>(item.offset), SEEK_SET) != VQ_RF_OK || Read(&head, sizeof head) != VQ_RF_OK ||
            !vq_has_frame_magic(&head))
            return VQ_RF_FAIL;
        if (head.FrameType == VQ_FRAME_I) {
            m_lastIOffset = item.offset;
            m_lastIFrameNo = head.FrameNo;
        } else if (head.FrameType == VQ_FRAME_V) {
            item.startOffset = m_lastIOffset;
            item.isVirtual = true;
        } else {
            return VQ_RF_FAIL;
        }
    }
    // A recording whose first key frame is followed by a V frame starts with that I frame
    // as a reference only.
    const IndexItem& first = m_index.front();
    // This look at the second record is an extra: if it cannot be read, the index is still
    // complete and the result stays good.
    if (Seek(static_cast<long long>(first.offset), SEEK_SET) != VQ_RF_OK || Read(&head, sizeof head) != VQ_RF_OK)
        return VQ_RF_OK;
    const uint64_t next = first.offset + vq_padded_record_length(head.FrameSize);
    if (Seek(static_cast<long long>(next), SEEK_SET) == VQ_RF_OK && Read(&head, sizeof head) == VQ_RF_OK &&
        vq_has_frame_magic(&head) && head.FrameType == VQ_FRAME_V) {
        m_pendingReference = true;
        m_firstIsReference = true;
        m_firstTime = head.Time;
    }
    return VQ_RF_OK;
}

// Scans from the current file position, which the caller must have set to the first record. It
// goes from header to header without reading payloads and ends at the first bytes that are not a
// whole record.
int CVQPrivateRecordFile::GenerateTailInfo()
{
    const uint64_t end = static_cast<uint64_t>(m_recordingSize);
    uint64_t lastPTime = 0;
    unsigned videoFrames = 0;
    bool firstIsReference = false;
    for (;;) {
        const long long at = Tell();
        VQFrameHead head{};
        if (at < 0 || Read(&head, sizeof head) != VQ_RF_OK || !vq_has_frame_magic(&head))
            break;
        const uint64_t pos = static_cast<uint64_t>(at);
        const uint64_t record = vq_padded_record_length(head.FrameSize);
        // A record cut off at the end of the data is not part of the recording.
        if (record > end - pos)
            break;
        switch (head.FrameType) {
        case VQ_FRAME_I:
            m_lastIOffset = pos;
            m_lastIFrameNo = head.FrameNo;
            m_index.push_back({head.Time, pos, pos, false});
            ++videoFrames;
            break;
        case VQ_FRAME_V:
            m_index.push_back({head.Time, pos, m_lastIOffset, true});
            // True for a V frame that is the second video frame. Sound records are not counted, so
            // they may lie between the two.
            if (videoFrames == 1) {
                m_pendingReference = true;
                firstIsReference = true;
            }
            ++videoFrames;
            break;
        case VQ_FRAME_P:
            lastPTime = head.Time;
            ++videoFrames;
            break;
        default:
            break;
        }
        if (Seek(static_cast<long long>(record - sizeof head), SEEK_CUR) != VQ_RF_OK)
            break;
    }
    m_firstIsReference = firstIsReference;
    // Both times are zero when a recording was cut off between its frames, and only then, or with
    // one of them zero, are they taken from the scan.
    if (m_firstTime != 0 && m_lastTime != 0)
        return VQ_RF_FAIL;
    if (m_index.empty())
        return VQ_RF_FAIL;
    m_firstTime = (firstIsReference && m_index.size() >= 2) ? m_index[1].time : m_index.front().time;
    m_lastTime = m_index.size() >= 2 ? m_index.back().time : lastPTime;
    return VQ_RF_OK;
}

int CVQPrivateRecordFile::ReadRecord(void* frame, int& size, bool& wasProtected)
{
    // A protected record is turned back in the caller's buffer, so the buffer must have room for
    // the stored form with its trailer, not just for the frame.
    if (CBaseRecordFile::ReadFrame(frame, size) != VQ_RF_OK)
        return VQ_RF_FAIL;
    auto* head = static_cast<VQFrameHead*>(frame);
    wasProtected = !IsPlainRecord(*head);
    if (wasProtected) {
        if (!m_key.Valid())
            return VQ_RF_CIPHER; // no key material: the recording opened as one without a password
        const int rc = vqpriv::UnprotectFrame(m_key, m_checker, static_cast<unsigned char*>(frame));
        if (rc != VQ_RF_OK)
            return rc;
    }
    m_lastFrameType = static_cast<char>(head->FrameType);
    return VQ_RF_OK;
}

int CVQPrivateRecordFile::ReadFrame(void* frame, int& size)
{
    if (!IsOpen() || !IsRead() || !frame)
        return VQ_RF_FAIL;
    const int capacity = size;
    for (;;) {
        // ReadRecord can leave the length of a dropped record in size, so each pass gives it the
        // full capacity again.
        size = capacity;
        bool wasProtected = false;
        const int result = ReadRecord(frame, size, wasProtected);
        if (result != VQ_RF_OK)
            return result;
        if (m_stopOffset == 0)
            break;
        if (!wasProtected) {
            // The reference I frame is handed out; reading continues at the V frame.
            if (Seek(static_cast<long long>(m_stopOffset), SEEK_SET) != VQ_RF_OK)
                return VQ_RF_FAIL;
            m_stopOffset = 0;
            break;
        }
        // Protected: the frames between the I and the V frame are read (for the check
        // chain) but not handed out.
        const long long at = Tell();
        if (at < 0)
            return VQ_RF_FAIL;
        // The position after the record just read, which is where the next one starts.
        const uint64_t pos = static_cast<uint64_t>(at);
        if (m_returnReference) {
            m_returnReference = false;
            if (pos == m_stopOffset)
                m_stopOffset = 0;
            break;
        }
        if (pos < m_stopOffset)
            continue;
        // The record just read was the last one to drop; the next pass reads the V frame itself.
        if (pos == m_stopOffset) {
            m_stopOffset = 0;
            continue;
        }
        // Reading went past the V frame's offset without stopping on it, so the record lengths and
        // the index disagree.
        return VQ_RF_DAMAGED;
    }
    auto* head = static_cast<VQFrameHead*>(frame);
    // The flag marks a single frame, the first one handed out after an open or a seek that set it.
    if (m_pendingReference) {
        head->Flags |= VQ_FRAME_FLAG_REFERENCE_ONLY;
        m_pendingReference = false;
    }
    // The caller gets the frame's own length, without padding or a removed trailer.
    size = VQ_FRAME_HEAD_SIZE + static_cast<int>(head->FrameSize);
    return VQ_RF_OK;
}

int CVQPrivateRecordFile::SeekByTime(unsigned long long time)
{
    if (!IsOpen() || m_index.empty())
        return VQ_RF_FAIL;
    // The last key frame at or before the time; the first one when the time precedes all.
    auto after = std::upper_bound(m_index.begin(), m_index.end(), time,
                                  [](unsigned long long t, const IndexItem& item) { return t < item.time; });
    // upper_bound finds the first item later than time, and the one before it is wanted. With key
    // frames at 1000, 2000 and 3000, time 2500 gives item 1, time 2000 also gives 1, and time 500
    // gives 0. The search needs m_index in rising order of time.
    const size_t at = after == m_index.begin() ? 0 : static_cast<size_t>(after - m_index.begin()) - 1;
    const IndexItem& item = m_index[at];
    if (item.offset != item.startOffset) {
        m_stopOffset = item.offset;
        m_pendingReference = true;
    } else {
        m_stopOffset = 0;
        // Only the I frame that opens a recording starting I, V is a reference-only frame.
        m_pendingReference = at == 0 && m_firstIsReference;
    }
    m_returnReference = m_key.Valid();
    return Seek(static_cast<long long>(item.startOffset), SEEK_SET);
}

int CVQPrivateRecordFile::SeekByKeyFrameIndex(int index)
{
    if (index < 0 || m_index.empty() || static_cast<size_t>(index) >= m_index.size())
        return VQ_RF_FAIL;
    // The seek goes by time, so of several key frames with the same time the last one is reached.
    return SeekByTime(m_index[static_cast<size_t>(index)].time);
}

int CVQPrivateRecordFile::GetKeyFrameCount() { return static_cast<int>(m_index.size()); }

int CVQPrivateRecordFile::GetTimeRange(unsigned long long& begin, unsigned long long& end)
{
    begin = m_firstTime;
    end = m_lastTime;
    return VQ_RF_OK;
}

int CVQPrivateRecordFile::GetTimeRangeV1(unsigned long long& begin, unsigned long long& end, std::string& path,
                                         unsigned long long& wallBegin, unsigned long long& wallEnd)
{
    begin = m_firstTime;
    end = m_lastTime;
    path = m_path;
    wallBegin = m_firstWallTime;
    wallEnd = m_lastWallTime;
    return VQ_RF_OK;
}

// ---------------------------------------------------------------------------------------
// Writing

int CVQPrivateRecordFile::OpenForWriting(const char* szPath, const char* szPassword, const backupspecialinfo_t*,
                                         const char* szPlayerPath)
{
    const size_t pathLength = std::strlen(szPath);
    // The comparison minds upper and lower case, so "a.EXE" gets no player. An .exe path without
    // szPlayerPath is written as a bare container.
    if (pathLength > 4 && std::strcmp(szPath + pathLength - 4, ".exe") == 0 && szPlayerPath) {
        if (CopyPlayer(szPlayerPath) != VQ_RF_OK) {
            Close();
            return VQ_RF_FAIL;
        }
    }
    FileHeader header{};
    std::memcpy(header.Magic, kMagicWritten, 8);
    header.HeadInfoLength = kHeadInfoLength;
    // This state and the zero index offset mark a recording as unfinished; a reader that finds
    // them rebuilds the index from the records.
    std::memcpy(header.State, kStateData, 4);
    header.IndexOffset = 0;
    m_hasPassword = szPassword != nullptr;
    m_password = szPassword ? szPassword : "";
    if (m_hasPassword) {
        // A salt and key even for an empty password; only a non-empty one protects frames.
        if (!vqpriv::RandomBytes(m_salt, sizeof m_salt) || !m_key.Derive(m_password, m_salt)) {
            Close();
            return VQ_RF_FAIL;
        }
        // The salt is stored in the header because OpenProtected needs the same one to derive the
        // same key from the password.
        std::memcpy(header.Salt, m_salt, sizeof m_salt);
        m_protect = !m_password.empty();
    }
    // Holds the place of the times, which are known only at the close.
    const HeadInfo info{};
    if (Write(&header, sizeof header) != VQ_RF_OK || Write(&info, sizeof info) != VQ_RF_OK) {
        Close();
        return VQ_RF_FAIL;
    }
    m_header = header;
    m_path = szPath;
    return VQ_RF_OK;
}

int CVQPrivateRecordFile::CopyPlayer(const char* szPlayerPath)
{
    FILE* player = std::fopen(szPlayerPath, "rb");
    if (!player)
        return VQ_RF_FAIL;
    std::vector<unsigned char> block(kExportSearchBlock);
    uint64_t copied = 0;
    int result = VQ_RF_OK;
    for (;;) {
        const size_t got = std::fread(block.data(), 1, block.size(), player);
        if (got > 0 && Write(block.data(), static_cast<int>(got)) != VQ_RF_OK) {
            result = VQ_RF_FAIL;
            break;
        }
        copied += got;
        // A short read means the end of the player or an error, and only ferror tells which.
        if (got < block.size()) {
            if (std::ferror(player))
                result = VQ_RF_FAIL;
            break;
        }
    }
    std::fclose(player);
    if (result != VQ_RF_OK)
        return result;
    // The recording's start is known only now: behind a player of 300000 bytes it is 300000. The
    // header offsets that CompleteWrittenFile seeks to count from there.
    VQEmbeddedRecording entry{};
    entry.EntrySize = kMultiEntryHeadSize;
    std::memcpy(entry.Tag, kMultiEntryTag, 4);
    entry.Length = 0;
    entry.StartOffset = copied;
    SetEmbeddedRecordings({entry}, 0);
    return VQ_RF_OK;
}

int CVQPrivateRecordFile::WriteFrame(void* frame, int& size, const VQFrameTail*)
{
    if (!IsOpen() || IsRead() || !frame || size < VQ_FRAME_HEAD_SIZE)
        return VQ_RF_FAIL;
    const auto* head = static_cast<const VQFrameHead*>(frame);
    // The record written is the header and FrameSize payload bytes; a size that does not
    // hold them would leave a record whose length disagrees with its header.
    if (static_cast<uint64_t>(head->FrameSize) > static_cast<uint64_t>(size) - VQ_FRAME_HEAD_SIZE)
        return VQ_RF_FAIL;
    // Bytes in the caller's buffer beyond the payload are not stored. The caller sees the new
    // size, as it is passed by reference.
    size = VQ_FRAME_HEAD_SIZE + static_cast<int>(head->FrameSize);
    if (LeavesOut(frame, size))
        return VQ_RF_OK;

    const VQFrameTail* tail = nullptr;
    if (m_protect) {
        // The stored form is made in a copy: the caller's frame stays as it was.
        if (head->FrameSize > static_cast<uint32_t>(INT32_MAX) - VQ_FRAME_HEAD_SIZE - vqpriv::kTrailerSize)
            return VQ_RF_CIPHER;
        // From here frame and head point into this copy, and m_trailer holds the bytes that follow
        // it in the file.
        m_protectBuffer.assign(static_cast<const unsigned char*>(frame),
                               static_cast<const unsigned char*>(frame) + size);
        if (vqpriv::ProtectFrame(m_key, m_checker, m_protectBuffer.data(), m_trailer) != VQ_RF_OK)
            return VQ_RF_CIPHER;
        frame = m_protectBuffer.data();
        head = static_cast<const VQFrameHead*>(frame);
        size += static_cast<int>(vqpriv::kTrailerSize);
        tail = reinterpret_cast<const VQFrameTail*>(m_trailer);
    }

    const char type = static_cast<char>(head->FrameType);
    m_lastFrameType = type;
    if (m_bWaitingForKey) {
        if (type != VQ_FRAME_I)
            return VQ_RF_OK;
        m_bWaitingForKey = false;
        m_firstTime = head->Time;
        m_firstWallTime = HostSeconds();
        m_backInfo.Channel = head->Channel;
    }
    const uint64_t recordOffset = m_nextRecordOffset;
    if (CBaseRecordFile::WriteFrame(frame, size, tail) != VQ_RF_OK)
        return VQ_RF_FAIL;
    // The offset must grow by the whole stored record, so size is taken after the base call, which
    // receives it by reference. If the two disagreed, later index entries would point at wrong
    // bytes.
    m_nextRecordOffset += static_cast<uint64_t>(size);

    if (type != VQ_FRAME_I && type != VQ_FRAME_V)
        return VQ_RF_OK;
    if (type == VQ_FRAME_I) {
        m_lastIOffset = recordOffset;
        m_lastIFrameNo = head->FrameNo;
    }
    m_lastTime = head->Time;
    m_lastWallTime = HostSeconds();
    m_index.push_back({head->Time, recordOffset, m_lastIOffset, type == VQ_FRAME_V});
    return CrossDay(head->Time) ? VQ_RF_CROSSED_MIDNIGHT : VQ_RF_OK;
}

int CVQPrivateRecordFile::CompleteWrittenFile()
{
    if (m_nextRecordOffset == kFirstRecordOffset)
        return VQ_RF_OK;
    // The index head holds this length in 32 bits; 1000 key frames take 16000 bytes.
    const uint64_t totalLength = static_cast<uint64_t>(m_index.size()) * kIndexEntrySize;
    if (totalLength > UINT32_MAX)
        return VQ_RF_FAIL;
    // The index goes where the next record would have gone.
    m_header.IndexOffset = m_nextRecordOffset;
    const HeadInfo info{m_firstTime, m_lastTime};
    if (Seek(offsetof(FileHeader, IndexOffset), SEEK_SET) != VQ_RF_OK ||
        Write(&m_header.IndexOffset, sizeof m_header.IndexOffset) != VQ_RF_OK ||
        Seek(sizeof(FileHeader), SEEK_SET) != VQ_RF_OK || Write(&info, sizeof info) != VQ_RF_OK)
        return VQ_RF_FAIL;

    IndexHead head{};
    std::memcpy(head.Tag, kIndexTag, 8);
    head.ExtraHeadLength = 0;
    head.EntrySize = kIndexEntrySize;
    head.TotalLength = static_cast<uint32_t>(totalLength);
    // Only time and offset are stored. ReadRefFrameInfo works out startOffset and isVirtual again
    // from the frame headers.
    std::vector<IndexEntry> entries;
    entries.reserve(m_index.size());
    for (const IndexItem& item : m_index)
        entries.push_back({item.time, item.offset});
    if (Seek(static_cast<long long>(m_header.IndexOffset), SEEK_SET) != VQ_RF_OK ||
        Write(&head, sizeof head) != VQ_RF_OK ||
        Write(entries.data(), static_cast<int>(totalLength)) != VQ_RF_OK)
        return VQ_RF_FAIL;
    if (m_bBackInfo) {
        m_backInfo.FirstTime = m_firstTime;
        m_backInfo.LastTime = m_lastTime;
        if (Write(&m_backInfo, sizeof m_backInfo) != VQ_RF_OK)
            return VQ_RF_FAIL;
    }
    // The state turns full only after the index and the back info, so a write that fails before
    // this point leaves the header unfinished and the stored index unused.
    std::memcpy(m_header.State, kStateFull, 4);
    if (Seek(offsetof(FileHeader, State), SEEK_SET) != VQ_RF_OK || Write(m_header.State, 4) != VQ_RF_OK)
        return VQ_RF_FAIL;
    return m_protect ? AppendFinalBlock(info, head, entries) : VQ_RF_OK;
}

int CVQPrivateRecordFile::AppendFinalBlock(const HeadInfo& info, const IndexHead& head,
                                           const std::vector<IndexEntry>& entries)
{
    // The header as it now stands on disk.
    FileHeader header{};
    std::memcpy(header.Magic, kMagicWritten, 8);
    header.HeadInfoLength = kHeadInfoLength;
    std::memcpy(header.State, kStateFull, 4);
    header.IndexOffset = m_header.IndexOffset;
    std::memcpy(header.Salt, m_salt, sizeof m_salt);

    // CheckIntegrity runs over the same parts in the same order: header, head info, index head,
    // entries, back info. A change to one side must be made on the other too. The frame records
    // are not part of this value.
    uint32_t reg = vqpriv::CheckRegister(0, reinterpret_cast<const unsigned char*>(&header), sizeof header);
    reg = vqpriv::CheckRegister(reg, reinterpret_cast<const unsigned char*>(&info), sizeof info);
    reg = vqpriv::CheckRegister(reg, reinterpret_cast<const unsigned char*>(&head), sizeof head);
    reg = vqpriv::CheckRegister(reg, reinterpret_cast<const unsigned char*>(entries.data()),
                                entries.size() * sizeof(IndexEntry));
    if (m_bBackInfo)
        reg = vqpriv::CheckRegister(reg, reinterpret_cast<const unsigned char*>(&m_backInfo), sizeof m_backInfo);
    unsigned char block[vqpriv::kFinalBlockSize];
    // Whether back info was written is sealed with the value, because CheckIntegrity needs to know
    // it to work out where the index begins.
    if (!vqpriv::SealFinalBlock(m_key, m_salt, reg, m_bBackInfo, block))
        return VQ_RF_CIPHER;
    // It has to be the last thing in the file, as the reader looks for it in the last
    // kFinalBlockSize bytes.
    if (Seek(0, SEEK_END) != VQ_RF_OK || Write(block, sizeof block) != VQ_RF_OK)
        return VQ_RF_FAIL;
    return VQ_RF_OK;
}

int CVQPrivateRecordFile::OpenProtected(uint64_t firstRecord)
{
    // A missing password is reported as VQ_RF_PASSWORD, while one that fails the checks below
    // gives VQ_RF_INTEGRITY.
    if (m_password.empty())
        return VQ_RF_PASSWORD;
    std::memcpy(m_salt, m_header.Salt, sizeof m_salt);
    if (!m_key.Derive(m_password, m_salt))
        return VQ_RF_INTEGRITY;
    // A completed recording carries its integrity value in the final block; one cut off
    // while written has none, and its password is proved by the first I frame alone.
    if (TagIs(m_header.State, kStateFull, 4) && CheckIntegrity() != VQ_RF_OK)
        return VQ_RF_INTEGRITY;
    if (Seek(static_cast<long long>(firstRecord), SEEK_SET) != VQ_RF_OK)
        return VQ_RF_INTEGRITY;
    const bool pending = m_pendingReference;
    std::vector<unsigned char> scratch(kRecordFileBufferCapacity);
    bool proved = false;
    while (!proved) {
        int size = static_cast<int>(scratch.size());
        bool wasProtected = false;
        if (ReadRecord(scratch.data(), size, wasProtected) != VQ_RF_OK)
            return VQ_RF_INTEGRITY;
        proved = reinterpret_cast<const VQFrameHead*>(scratch.data())->FrameType == VQ_FRAME_I;
    }
    OPENSSL_cleanse(scratch.data(), scratch.size());
    m_pendingReference = pending;
    // The trial reads moved both the check chain and the file position. Both go back to the start,
    // so the first ReadFrame begins with the first record again.
    m_checker.Reset();
    m_lastFrameType = '0';
    return Seek(static_cast<long long>(firstRecord), SEEK_SET) == VQ_RF_OK ? VQ_RF_OK : VQ_RF_FAIL;
}

int CVQPrivateRecordFile::CheckIntegrity()
{
    const uint64_t size = static_cast<uint64_t>(m_recordingSize);
    const uint64_t headInfoEnd = sizeof(FileHeader) + static_cast<uint64_t>(m_header.HeadInfoLength);
    // Makes sure that the final block does not reach into the head info and that size - sizeof
    // sealed cannot wrap.
    if (size < headInfoEnd + vqpriv::kFinalBlockSize)
        return VQ_RF_FAIL;
    unsigned char sealed[vqpriv::kFinalBlockSize];
    uint32_t expected = 0;
    bool backInfo = false;
    if (Seek(static_cast<long long>(size - sizeof sealed), SEEK_SET) != VQ_RF_OK ||
        Read(sealed, sizeof sealed) != VQ_RF_OK || !vqpriv::OpenFinalBlock(m_key, m_salt, sealed, expected, backInfo))
        return VQ_RF_FAIL;

    const uint64_t entries = static_cast<uint64_t>(m_index.size()) * sizeof(IndexEntry);
    // Everything behind the records, measured back from the end of the recording. The index place
    // comes from this sum and the number of entries loaded, not from the header's IndexOffset; ten
    // entries add 160 bytes.
    const uint64_t tail = sizeof(IndexHead) + entries + (backInfo ? sizeof(backupspecialinfo_t) : 0) + sizeof sealed;
    if (tail > size - headInfoEnd)
        return VQ_RF_FAIL;
    const uint64_t indexAt = size - tail;

    uint32_t reg = vqpriv::CheckRegister(0, reinterpret_cast<const unsigned char*>(&m_header), sizeof m_header);
    std::vector<unsigned char> block(65536);
    // Head info, all of its stated length, then the index head and entries, then BackInfo.
    auto runOver = [&](uint64_t at, uint64_t length, auto&& inspect) -> bool {
        if (Seek(static_cast<long long>(at), SEEK_SET) != VQ_RF_OK)
            return false;
        for (uint64_t done = 0; done < length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), length - done));
            if (Read(block.data(), static_cast<int>(n)) != VQ_RF_OK)
                return false;
            // Only the first block of a range is inspected, which is enough because the tags and
            // the length lie in its first 12 bytes.
            if (done == 0 && !inspect(block.data(), n))
                return false;
            reg = vqpriv::CheckRegister(reg, block.data(), n);
            done += n;
        }
        return true;
    };
    auto any = [](const unsigned char*, size_t) { return true; };
    // Confirms that the place worked out from the end really holds an index head.
    auto isIndex = [](const unsigned char* p, size_t n) {
        return n >= 8 && TagIs(reinterpret_cast<const char*>(p), kIndexTag, 8);
    };
    auto isBackInfo = [](const unsigned char* p, size_t n) {
        uint32_t length = 0;
        if (n >= 12)
            std::memcpy(&length, p + 8, 4);
        return n >= 12 && TagIs(reinterpret_cast<const char*>(p), kBackInfoTag, 8) && length == kBackInfoLength;
    };
    // The order of these runs has to stay, since each one continues the register value of the one
    // before.
    if (!runOver(sizeof(FileHeader), m_header.HeadInfoLength, any) ||
        !runOver(indexAt, sizeof(IndexHead) + entries, isIndex) ||
        (backInfo && !runOver(indexAt + sizeof(IndexHead) + entries, sizeof(backupspecialinfo_t), isBackInfo)))
        return VQ_RF_FAIL;
    return reg == expected ? VQ_RF_OK : VQ_RF_FAIL;
}

int CVQPrivateRecordFile::Close()
{
    int result = VQ_RF_OK;
    // Must come before the wipe and the base close, as it needs the open file and the key. A
    // second Close skips it, and after a failed open for writing it finds no records and stores
    // nothing.
    if (IsOpen() && !IsRead())
        result = CompleteWrittenFile();
    ForgetSecrets();
    const int closed = CBaseRecordFile::Close();
    // The file is closed even when completing it failed, and that failure is the one reported.
    return result != VQ_RF_OK ? VQ_RF_FAIL : closed;
}
