#include "record/StreamRecorder.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <new>

#include <json/json.h>
#include <openssl/crypto.h>

#include "record/Capture.h"
#include "record/RecordFrameInput.h"
#include "record/RecordNaming.h"
#include "render/SnapshotWriter.h"
#include "decode/StandardFrame.h"
#include "decode/VideoDecodeWrapper.h"

namespace vq {

namespace {

constexpr uint64_t kBytesPerMiB = 1048576;

// Overwrites the characters before dropping them, because clear() alone only resets the length and
// leaves the text in memory. OPENSSL_cleanse is used since a plain memset before a clear may be
// optimised away.
void ClearSecret(std::string& text)
{
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

uint64_t RecordLength(const __VQ_FRAME_S__* frame)
{
    return VQ_FRAME_HEAD_SIZE + static_cast<uint64_t>(frame->frame_head.FrameSize);
}

// lstat does not follow links, so a symbolic link counts as a name in use even when its target is
// gone.
bool PathExists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Times given as 0 become empty strings. The empty indentation puts the JSON on one line, and
// emitUTF8 keeps non-ASCII file names unescaped.
std::string ReportText(const char* name, const std::string& file, uint64_t frameBegin, uint64_t frameEnd,
                       uint64_t wallBegin, uint64_t wallEnd)
{
    Json::Value body(Json::objectValue);
    body["file name"] = file;
    body["frame begin time"] = FrameTimeText(frameBegin);
    body["frame end time"] = FrameTimeText(frameEnd);
    body["pc begin time"] = WallTimeText(wallBegin);
    body["pc end time"] = WallTimeText(wallEnd);
    Json::Value root(Json::objectValue);
    root[name] = body;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, root);
}

// A copy of a frame record followed by the spare bytes the decoder may read.
std::vector<uint8_t> PaddedCopy(const __VQ_FRAME_S__* frame)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame);
    std::vector<uint8_t> copy(bytes, bytes + RecordLength(frame));
    copy.resize(copy.size() + kFramePadding, 0);
    return copy;
}

} // namespace

CStreamRecorder::CStreamRecorder(MessageSink sink) : m_sink(std::move(sink)) {}

CStreamRecorder::~CStreamRecorder()
{
    if (m_writer) {
        uint64_t begin = 0, end = 0;
        CloseWriter(&begin, &end);
    }
    m_bRecording = false;
    ClearSecret(m_password);
    ClearSecret(m_switchPassword);
    // The player is going away: only the reports are handed on, no status messages.
    m_sink = nullptr;
    DeliverNotices();
}

void CStreamRecorder::SetCrossDayCallback(VQPlayMessageCallback callback, void* user)
{
    m_crossDayCallback = callback;
    m_crossDayUser = user;
}

void CStreamRecorder::SetNotifyCallback(NotifyCallback callback, void* user)
{
    m_notify = callback;
    m_notifyUser = user;
}

// The list has its own lock because DeliverNotices runs without the player's queue lock and may
// overlap with a recording call that adds a notice.
void CStreamRecorder::Push(Notice notice)
{
    std::lock_guard<std::mutex> lock(m_noticeLock);
    try {
        m_notices.push_back(std::move(notice));
    } catch (const std::bad_alloc&) {
        // A notice that cannot be kept is lost; recording goes on.
    }
}

void CStreamRecorder::PushMessage(int message)
{
    Notice n(Notice::Message);
    n.message = message;
    Push(std::move(n));
}

// Swaps the list out under the lock and calls back without it, so a callback that leads to a new
// notice does not deadlock. Such a notice waits for the next delivery. Order of queuing is kept
// within a batch.
void CStreamRecorder::DeliverNotices()
{
    std::vector<Notice> notices;
    {
        std::lock_guard<std::mutex> lock(m_noticeLock);
        notices.swap(m_notices);
    }
    for (const Notice& n : notices) {
        switch (n.kind) {
        case Notice::Message:
            if (m_sink)
                m_sink(n.message);
            break;
        case Notice::CrossDay:
            if (n.crossDay)
                n.crossDay(0, n.user);
            break;
        case Notice::Report:
            if (n.notify)
                n.notify(n.text.c_str(), n.user);
            break;
        }
    }
}

// Returns an opened writer that the caller owns, or null when the name has no writer, memory runs
// out or opening fails. It leaves m_writer alone, so a running file is not disturbed by a failed
// attempt. The back info stored by StartEx is passed again for files opened by a switch or split.
CBaseRecordFile* CStreamRecorder::OpenWriter(const std::string& path, const std::string& password)
{
    CBaseRecordFile* writer = nullptr;
    try {
        writer = CreateRecordFileByName(path.c_str());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!writer)
        return nullptr;
    if (writer->Open(path.c_str(), false, password.empty() ? nullptr : password.c_str(), false,
                     m_bHaveBackInfo ? &m_backInfo : nullptr, false, 0, nullptr, 0) != VQ_RF_OK) {
        delete writer;
        return nullptr;
    }
    return writer;
}

// Needs a writer that is still open. Unreadable times become 0, which the report shows as empty
// text. The name falls back to m_currentPath, so callers that replace a file must close the old
// one before changing that path.
CStreamRecorder::WriterTimes CStreamRecorder::ReadWriterTimes() const
{
    WriterTimes t;
    if (m_writer->GetTimeRangeV1(t.frameBegin, t.frameEnd, t.name, t.wallBegin, t.wallEnd) != VQ_RF_OK)
        t.frameBegin = t.frameEnd = t.wallBegin = t.wallEnd = 0;
    if (t.name.empty())
        t.name = m_currentPath;
    return t;
}

// The text and the callback are fixed now: by the time the notice is delivered, the writer may be
// deleted or the callback changed.
void CStreamRecorder::PushReport(const char* what, const WriterTimes& t)
{
    Notice n(Notice::Report);
    n.text = ReportText(what, t.name, t.frameBegin, t.frameEnd, t.wallBegin, t.wallEnd);
    n.notify = m_notify;
    n.user = m_notifyUser;
    Push(std::move(n));
}

void CStreamRecorder::ReportOpen()
{
    if (!m_writer || !m_notify)
        return;
    WriterTimes times = ReadWriterTimes();
    // A file without a wall-clock begin yet is reported with the present time instead of an empty
    // text.
    if (times.wallBegin == 0)
        times.wallBegin = static_cast<unsigned long long>(std::time(nullptr));
    PushReport("record begin", times);
}

// Releases the writer whether or not completing it works. `begin` and `end` are set only on
// success with a writer present; otherwise they keep the caller's values.
bool CStreamRecorder::CloseWriter(uint64_t* begin, uint64_t* end)
{
    if (!m_writer)
        return true;
    // The times are read before completing: a closed writer no longer answers.
    const WriterTimes times = ReadWriterTimes();
    const int rc = m_writer->Close();
    delete m_writer;
    m_writer = nullptr;
    if (rc != VQ_RF_OK) {
        // The file could not be completed: it is not reported as a finished recording.
        PushMessage(VQPLAY_MSG_RECORD_WRITE_FAILED);
        return false;
    }
    *begin = times.frameBegin;
    *end = times.frameEnd;
    if (m_notify)
        PushReport("record end", times);
    return true;
}

// Shared by Start and StartEx, which return early while a recording runs. On a missing path or
// failed open it returns -1 before m_bRecording is set, so frames stay ignored.
int CStreamRecorder::StartWith(const char* path, const char* pictureTemplate, const std::string& password,
                               bool atOutput)
{
    m_bytesWritten = 0;
    m_currentPath.clear();
    m_pictureTemplate.clear();
    m_picturePath.clear();
    if (!path)
        return -1;
    if (m_writer) {
        uint64_t begin = 0, end = 0;
        CloseWriter(&begin, &end);
    }
    m_writer = OpenWriter(path, password);
    if (!m_writer)
        return -1;
    m_currentPath = path;
    ClearSecret(m_password);
    m_password = password;
    m_pictureTemplate = pictureTemplate ? pictureTemplate : "";
    m_bAtOutput = atOutput;
    m_bRecording = true;
    m_bFirstKeyPending = true;
    // The first file's snapshot uses the template as its literal path; split files get derived
    // names from NextSplitNames.
    m_picturePath = m_pictureTemplate;
    m_heldKey.clear();
    ReportOpen();
    return 0;
}

int CStreamRecorder::Start(const VQFILE_INFO& info)
{
    // A recording that runs already goes on with its file, split size and names.
    if (m_bRecording)
        return 0;
    m_splitSize = 0;
    return StartWith(info.path, info.pictureTemplate, std::string(), info.recordAtOutput != 0);
}

int CStreamRecorder::StartEx(const VQFILE_INFO_EX& info)
{
    if (m_bRecording)
        return 0;
    // A size of 0 or less turns splitting off; 3 becomes 3145728 bytes. The cast comes before the
    // multiplication so that large sizes do not overflow an int.
    m_splitSize = info.splitSizeMiB > 0 ? static_cast<uint64_t>(info.splitSizeMiB) * kBytesPerMiB : 0;
    m_bHaveBackInfo = info.backInfo != nullptr;
    // The structure is copied because later files of this recording need it after the caller's
    // pointer may be gone.
    if (info.backInfo)
        std::memcpy(&m_backInfo, info.backInfo, sizeof m_backInfo);
    else
        m_backInfo = backupspecialinfo_t{};
    std::string password = info.password ? info.password : "";
    const int rc = StartWith(info.path, info.pictureTemplate, password, false);
    ClearSecret(password);
    return rc;
}

// Without a running recording this returns 0 and leaves `begin` and `end` as they were. The state
// is reset even when completing the file failed.
int CStreamRecorder::Stop(uint64_t& begin, uint64_t& end)
{
    bool completed = true;
    if (m_bRecording) {
        // Closing comes before m_currentPath is cleared, since the end report may take its file
        // name from there.
        completed = CloseWriter(&begin, &end);
        m_bRecording = false;
    }
    m_bFirstKeyPending = true;
    m_splitSize = 0;
    m_bytesWritten = 0;
    m_currentPath.clear();
    m_pictureTemplate.clear();
    m_picturePath.clear();
    ClearSecret(m_password);
    // A switch asked for during this recording does not carry over into the next one.
    m_bSwitchPending = false;
    m_switchPath.clear();
    ClearSecret(m_switchPassword);
    m_heldKey.clear();
    return completed ? 0 : -1;
}

// Only stores copies of the request; the file is opened in SwitchIfRequested, so a bad path shows
// up there as a message, not in this result.
int CStreamRecorder::Switch(const _SwitchRecordFileParam_& param)
{
    if (m_bSwitchPending)
        return -1;
    m_switchPath = param.path ? param.path : "";
    m_switchOption = param.option;
    ClearSecret(m_switchPassword);
    m_switchPassword = param.password ? param.password : "";
    m_bSwitchPending = true;
    return 0;
}

// Turns the write result into notices and passes it on. `length` may come back changed when the
// frame was rewritten, so callers must set it again before writing the same frame once more.
int CStreamRecorder::WriteFrame(CBaseRecordFile* writer, __VQ_FRAME_S__* frame, int* length)
{
    const int rc = InputRecordFileFrame(writer, frame, length);
    if (rc == VQ_RF_FAIL) {
        PushMessage(VQPLAY_MSG_RECORD_WRITE_FAILED);
    } else if (rc == VQ_RF_CROSSED_MIDNIGHT) {
        Notice n(Notice::CrossDay);
        n.crossDay = m_crossDayCallback;
        n.user = m_crossDayUser;
        Push(std::move(n));
    }
    return rc;
}

void CStreamRecorder::SwitchIfRequested(uint8_t type)
{
    if (!m_bSwitchPending || !(type == VQ_FRAME_I || (type == VQ_FRAME_V && !m_heldKey.empty())))
        return;
    // The new file is opened before the old one is closed. If that fails, the request stays
    // pending and the next key frame tries again; Switch returns -1 meanwhile.
    CBaseRecordFile* next = OpenWriter(m_switchPath, m_switchPassword);
    if (!next) {
        PushMessage(VQPLAY_MSG_RECORD_FILE_OPEN_FAILED); // the old file goes on
        return;
    }
    uint64_t begin = 0, end = 0;
    CloseWriter(&begin, &end);
    m_bytesWritten = 0;
    m_currentPath = m_switchPath;
    // The new password becomes the current one, so later splits of this file open with it too.
    ClearSecret(m_password);
    m_password = m_switchPassword;
    ClearSecret(m_switchPassword);
    m_writer = next;
    ReportOpen();
    m_bSwitchPending = false;
    m_bFirstKeyPending = true;
}

void CStreamRecorder::SplitIfDue(const __VQ_FRAME_S__* frame)
{
    if (m_splitSize == 0 || m_bytesWritten <= m_splitSize || frame->frame_head.FrameType != VQ_FRAME_I ||
        m_currentPath.empty())
        return;
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    const SplitNames names = NextSplitNames(m_currentPath, m_pictureTemplate, local, frame->frame_head.Time);
    // Opening a name in use would overwrite a recording (the one being written, when two
    // splits fall into one second): the split waits for a key frame with a free name.
    if (names.recordPath.empty() || names.recordPath == m_currentPath || PathExists(names.recordPath))
        return;
    // Opening before closing keeps the old recording running on failure. It also means both
    // writers exist at once, so their addresses differ, which Record relies on to notice the
    // change.
    CBaseRecordFile* next = OpenWriter(names.recordPath, m_password);
    if (!next) {
        PushMessage(VQPLAY_MSG_RECORD_FILE_OPEN_FAILED);
        return;
    }
    uint64_t begin = 0, end = 0;
    CloseWriter(&begin, &end);
    m_bytesWritten = 0;
    m_writer = next;
    m_currentPath = names.recordPath;
    ReportOpen();
    m_bFirstKeyPending = true;
    // Empty when there is no usable template, and then Record skips the snapshot.
    m_picturePath = names.picturePath;
}

void CStreamRecorder::TakeSnapshot(__VQ_FRAME_S__* frame, bool afterHeldKey)
{
    // The path is taken out first, so a snapshot that fails is not tried again with later frames.
    const std::string path = m_picturePath;
    m_picturePath.clear();
    try {
        VideoDecodeWrapper decoder;
        __VQ_DEC_FRAME_S__ dec{};
        if (afterHeldKey) {
            std::vector<uint8_t> key(m_heldKey);
            key.resize(key.size() + kFramePadding, 0);
            decoder.DecodeVideoFrame(reinterpret_cast<__VQ_FRAME_S__*>(key.data()), &dec, 0);
            dec = __VQ_DEC_FRAME_S__{};
        }
        std::vector<uint8_t> copy = PaddedCopy(frame);
        auto* padded = reinterpret_cast<__VQ_FRAME_S__*>(copy.data());
        int rc = decoder.DecodeVideoFrame(padded, &dec, 0);
        // One more attempt with the same record and an empty result; if that fails too, the file
        // gets no snapshot.
        if (rc != 0) {
            dec = __VQ_DEC_FRAME_S__{};
            rc = decoder.DecodeVideoFrame(padded, &dec, 0);
        }
        if (rc != 0)
            return;
        _CAPTURE_CALLBACK_PARAM_ request{};
        request.kind = kCaptureToFile;
        // The request only borrows the local string, which outlives the call below.
        request.target = const_cast<char*>(path.c_str());
        request.time = frame->frame_head.Time;
        SaveImageWithoutLock(&dec, request);
    } catch (const std::bad_alloc&) {
        // No snapshot for this file; the recording itself goes on.
    }
}

void CStreamRecorder::Record(__VQ_FRAME_S__* frame)
{
    if (!m_bRecording || !m_writer || !frame)
        return;
    const uint8_t type = frame->frame_head.FrameType;

    SwitchIfRequested(type);

    int length = static_cast<int>(RecordLength(frame));
    // Taken after a possible switch, so a later difference from m_writer means that SplitIfDue
    // opened a new file.
    CBaseRecordFile* const writtenTo = m_writer;
    WriteFrame(m_writer, frame, &length);
    // Counts the rewritten length when the frame input had to normalise the frame into another
    // buffer.
    m_bytesWritten += static_cast<uint64_t>(length);

    // The frame that starts a split file ends the old one as well (it was written above).
    SplitIfDue(frame);

    const bool startsFile = type == VQ_FRAME_I || (type == VQ_FRAME_V && !m_heldKey.empty());
    if (m_bFirstKeyPending && startsFile) {
        if (type == VQ_FRAME_V) {
            // The writer dropped the V frame while it waited for an I frame: the file starts
            // with the held I frame, then the V frame.
            std::vector<uint8_t> key(m_heldKey);
            // The held frame is written from a copy because the frame input may change a record in
            // place, and m_heldKey is still needed by the snapshot and by later V frames.
            int keyLength = static_cast<int>(key.size());
            WriteFrame(m_writer, reinterpret_cast<__VQ_FRAME_S__*>(key.data()), &keyLength);
            // The first write may have changed `length`, so it is worked out from the record
            // again.
            length = static_cast<int>(RecordLength(frame));
            WriteFrame(m_writer, frame, &length);
        } else if (m_writer != writtenTo) {
            // A key frame is written to a file once: only a file opened after the write
            // above still needs it.
            length = static_cast<int>(RecordLength(frame));
            WriteFrame(m_writer, frame, &length);
        }
        if (!m_picturePath.empty())
            TakeSnapshot(frame, type == VQ_FRAME_V);
        m_bFirstKeyPending = false;
    }

    if (type == VQ_FRAME_I) {
        try {
            const auto* bytes = reinterpret_cast<const uint8_t*>(frame);
            m_heldKey.assign(bytes, bytes + RecordLength(frame));
        } catch (const std::bad_alloc&) {
            m_heldKey.clear();
        }
    }
}

// m_bAtOutput lets exactly one of RecordInput and RecordOutput through, so a frame passed to both
// is recorded once.
void CStreamRecorder::RecordInput(__VQ_FRAME_S__* frame)
{
    if (m_bRecording && !m_bAtOutput)
        Record(frame);
}

void CStreamRecorder::RecordOutput(__VQ_FRAME_S__* frame)
{
    if (m_bRecording && m_bAtOutput)
        Record(frame);
}

} // namespace vq
