/*
 * Turns a caller's list into entries that hold their own text, then walks them with one reader
 * open at a time. Entries built by EntriesOf go to SetList; OpenFrom or OpenEntry opens one, and
 * Advance goes on from the current index. Opening ends in OpenFile, which creates the reader from
 * the path. Open also keeps the arguments it used, so that CurrentOpenArgs and OpenAgain can give
 * a second reader with its own position. ReadRecordFileInfo and ReadVideoFrame use no RecordSource
 * state.
 */
#include "source/RecordSource.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

namespace vq {

namespace {

// The entry of a path of an earlier list record, zero-filled apart from the path and the
// times. Those records' path fields are shorter than an entry's, so the path is whole.
RecordSource::Entry EntryOf(const char* path, size_t pathField, uint64_t begin, uint64_t end)
{
    RecordSource::Entry entry;
    // The zeros also end the path copied below and leave the password empty, so such an entry
    // opens without one.
    std::memset(&entry, 0, sizeof entry);
    const size_t length = std::min(strnlen(path, pathField), RecordSource::kMaxEntryPath);
    std::memcpy(entry.path, path, length);
    entry.beginTime = begin;
    entry.endTime = end;
    return entry;
}

// A text that fills its whole field has no NUL: it is not the name or password meant.
template <size_t N>
bool Terminated(const char (&field)[N])
{
    return strnlen(field, N) < N;
}

// `result` starts as a failure, so a null path or a path no reader is created for needs no code of
// its own. On success the caller owns the open reader.
std::unique_ptr<CBaseRecordFile> OpenFile(const char* path, const char* password, bool checkPassword,
                                          int recordingIndex, uint32_t exportOffset, int* result)
{
    *result = VQ_RF_FAIL;
    if (!path)
        return nullptr;
    std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(path));
    if (!file)
        return nullptr;
    *result = file->Open(path, true, password, checkPassword, nullptr, false, recordingIndex, nullptr, exportOffset);
    if (*result != VQ_RF_OK)
        return nullptr;
    return file;
}

} // namespace

RecordSource::~RecordSource()
{
    ClearList();
}

bool RecordSource::EntriesOf(const VQPlayNewOpenPlayFileListExParamV1* param, std::vector<Entry>& out)
{
    out.clear();
    if (!param || param->count < 0 || (param->count > 0 && !param->entries))
        return false;
    try {
        out.assign(param->entries, param->entries + param->count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool RecordSource::EntriesOf(const VQPlayNewOpenPlayFileListExParam* param, std::vector<Entry>& out)
{
    out.clear();
    if (!param || param->count < 0 || (param->count > 0 && !param->entries))
        return false;
    try {
        out.reserve(static_cast<size_t>(param->count));
        for (int i = 0; i < param->count; ++i) {
            const VQPlayFileListEntry& in = param->entries[i];
            Entry entry = EntryOf(in.path, sizeof in.path, in.beginTime, in.endTime);
            std::memcpy(entry.reserved1, in.extra, sizeof entry.reserved1);
            out.push_back(entry);
        }
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    return true;
}

bool RecordSource::EntriesOf(const VQPlayOpenFileListEntry* entries, uint64_t count, std::vector<Entry>& out)
{
    out.clear();
    if ((count > 0 && !entries) || count > kMaxEntries)
        return false;
    try {
        // The count may be as high as kMaxEntries, so the memory taken up front is capped: 10000
        // entries reserve 4096 and the vector grows for the rest.
        out.reserve(static_cast<size_t>(std::min<uint64_t>(count, 4096)));
        for (uint64_t i = 0; i < count; ++i)
            out.push_back(EntryOf(entries[i].path, sizeof entries[i].path, entries[i].beginTime, entries[i].endTime));
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    return true;
}

void RecordSource::Forget(std::vector<Entry>& entries)
{
    for (Entry& entry : entries)
        OPENSSL_cleanse(entry.password, sizeof entry.password);
}

void RecordSource::SetList(std::vector<Entry> entries)
{
    ClearList();
    m_list = std::move(entries);
    // Count() reads this atomic copy, so other threads never touch the vector while it is
    // replaced.
    m_count = m_list.size();
}

void RecordSource::ClearList()
{
    Close();
    // Must come before clear(), after which the entries can no longer be reached to be wiped.
    Forget(m_list);
    m_list.clear();
    m_count = 0;
    m_current = 0;
}

int RecordSource::Open(const char* path, const char* password, int recordingIndex)
{
    Close();
    int rc;
    m_file = OpenFile(path, password, true, recordingIndex, m_exportOffset, &rc);
    if (!m_file)
        return rc;
    try {
        m_openArgs.path = path;
        m_openArgs.password = password ? password : "";
    } catch (const std::bad_alloc&) {
        // An open file always has its matching arguments; when they cannot be stored, the file is
        // given up too.
        Close();
        return VQ_RF_FAIL;
    }
    m_openArgs.recordingIndex = recordingIndex;
    m_openArgs.exportOffset = m_exportOffset;
    return 0;
}

RecordSource::OpenArgs::~OpenArgs()
{
    OPENSSL_cleanse(&password[0], password.size());
}

bool RecordSource::CurrentOpenArgs(OpenArgs& out) const
{
    // Close leaves the old path and indexes in m_openArgs, so the open file decides whether they
    // count.
    if (!m_file)
        return false;
    try {
        out = m_openArgs;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::unique_ptr<CBaseRecordFile> RecordSource::OpenAgain(const OpenArgs& args, int* result)
{
    // Open stores a null password as an empty string; this turns it back into null.
    const char* password = args.password.empty() ? nullptr : args.password.c_str();
    return OpenFile(args.path.c_str(), password, true, args.recordingIndex, args.exportOffset, result);
}

std::unique_ptr<CBaseRecordFile> RecordSource::OpenOwn(const char* path, int* result)
{
    return OpenFile(path, nullptr, true, 0, 0, result);
}

int RecordSource::OpenEntry(size_t index)
{
    Close();
    if (index >= m_list.size())
        return -1;
    // Set before the checks, so an entry that fails to open still becomes the current one and
    // Advance continues after it. An index past the end leaves it unchanged.
    m_current = index;
    const Entry& entry = m_list[index];
    if (!Terminated(entry.path) || !Terminated(entry.password))
        return -1;
    return Open(entry.path, entry.password[0] ? entry.password : nullptr, entry.recordingIndex);
}

int RecordSource::OpenFrom(size_t index, const std::function<void()>& failed)
{
    int rc = -1;
    for (size_t i = index; i < m_list.size(); ++i) {
        rc = OpenEntry(i);
        if (rc == 0)
            return 0;
        // m_current already names the failed entry here, so the callback can ask CurrentIndex()
        // which one it was.
        if (failed)
            failed();
    }
    return rc;
}

bool RecordSource::Advance()
{
    // The start is taken before OpenEntry moves m_current. With three entries, the first current
    // and the second unreadable, the third opens and becomes current. On the last entry the loop
    // does not run, and its file stays open.
    for (size_t i = m_current + 1; i < m_list.size(); ++i) {
        if (OpenEntry(i) == 0)
            return true;
    }
    return false;
}

size_t RecordSource::FindEntryByTime(uint64_t& time, uint32_t index) const
{
    const size_t count = m_list.size();
    // Both ends count as inside, so a time shared by two entries goes to the requested one, else
    // to the earlier in the list.
    auto contains = [&](size_t i) { return m_list[i].beginTime <= time && time <= m_list[i].endTime; };
    if (index != kAnyEntry && index < count && contains(index))
        return index;
    for (size_t i = 0; i < count; ++i) {
        if (contains(i))
            return i;
    }
    // Goes by list order, not by nearest time. With entries 100-200 and 300-400, time 250 gives
    // index 1 and becomes 300; time 401 gives 2, the count.
    for (size_t i = 0; i < count; ++i) {
        if (m_list[i].endTime > time) {
            time = std::max<uint64_t>(time, m_list[i].beginTime);
            return i;
        }
    }
    return count;
}

void RecordSource::Close()
{
    if (m_file) {
        m_file->Close();
        m_file.reset();
    }
    // clear() only resets the length, so the characters are overwritten first.
    OPENSSL_cleanse(&m_openArgs.password[0], m_openArgs.password.size());
    m_openArgs.password.clear();
}

int ReadRecordFileInfo(VQPlayGetFileInfoParam* param)
{
    if (!param || !Terminated(param->path))
        return -1;
    int rc;
    std::unique_ptr<CBaseRecordFile> file = OpenFile(param->path, nullptr, false, 0, param->exportOffset, &rc);
    if (!file)
        return rc;
    unsigned long long begin = 0, end = 0;
    rc = file->GetTimeRange(begin, end);
    if (rc == VQ_RF_OK) {
        param->beginTime = begin;
        param->endTime = end;
    }
    // Filled in even when the time range could not be read; the return value still reports that
    // failure.
    if (const backupspecialinfo_t* back = file->BackInfo()) {
        param->channel = back->Channel;
        std::memcpy(param->mac, back->Mac, sizeof param->mac);
        std::memcpy(param->serialNo, back->SerialNo, sizeof param->serialNo);
        std::memcpy(param->deviceType, back->DeviceType, sizeof param->deviceType);
    } else {
        param->channel = 0;
        // Zeroed so that nothing the caller left in the fields passes for device information.
        std::memset(param->mac, 0, sizeof param->mac);
        std::memset(param->serialNo, 0, sizeof param->serialNo);
        std::memset(param->deviceType, 0, sizeof param->deviceType);
    }
    file->Close();
    return rc == VQ_RF_OK ? 0 : rc;
}

int ReadVideoFrame(CBaseRecordFile& file, void* frame, int& size)
{
    const int capacity = size;
    for (;;) {
        // ReadFrame replaces size with the frame's length. Without this reset, a 300-byte sound
        // frame would leave only 300 bytes of room for the key frame after it.
        size = capacity;
        const int rc = file.ReadFrame(frame, size);
        if (rc != VQ_RF_OK)
            return rc;
        const auto* head = static_cast<const VQFrameHead*>(frame);
        // The length is tested first, since FrameSize may be read only from a whole header. The
        // sum is made in 64 bits so that a FrameSize near the 32-bit limit cannot wrap to a small
        // number. Frames that would be passed over are checked as well.
        if (size < VQ_FRAME_HEAD_SIZE || uint64_t{head->FrameSize} + VQ_FRAME_HEAD_SIZE > static_cast<uint64_t>(size))
            return VQ_RF_FAIL; // not a whole frame: nothing after it can be trusted either
        if (vq_is_video_frame(head->FrameType))
            return VQ_RF_OK;
    }
}

} // namespace vq
