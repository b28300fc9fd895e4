// Local recording of a stream player: frames go into a record file of any container,
// from the first key frame on; a recording can switch to a new file on request or split
// by size at the next key frame, takes an optional snapshot of each file's first key
// frame, and reports each file's begin and end as JSON.
//
// Every operation except DeliverNotices runs with the owning player's queue lock held.
// Status messages, the cross-day callback and the reports are not called from there: they
// wait in a list of their own until DeliverNotices runs after the queue lock is released
// (RecordNoticeFlush does that at the end of a scope).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "BaseRecordFile.h"
#include "VQPlayTypes.h"

namespace vq {

class CStreamRecorder {
public:
    using MessageSink = std::function<void(int message)>;
    using NotifyCallback = void (*)(const char* json, void* user);

    explicit CStreamRecorder(MessageSink sink = MessageSink());
    // Closes a running recording and hands its end report to the notify callback.
    ~CStreamRecorder();

    CStreamRecorder(const CStreamRecorder&) = delete;
    CStreamRecorder& operator=(const CStreamRecorder&) = delete;

    void SetCrossDayCallback(VQPlayMessageCallback callback, void* user);
    void SetNotifyCallback(NotifyCallback callback, void* user);

    // 0 recording (also when a recording already runs: it goes on unchanged); -1 when the
    // path has no writer or the writer cannot be opened.
    int Start(const VQFILE_INFO& info);
    int StartEx(const VQFILE_INFO_EX& info);
    // Closes the file and gives its first and last frame times. 0; -1 when completing the
    // file failed (message 32, no end report).
    int Stop(uint64_t& begin, uint64_t& end);
    // 0 stored (the switch happens at the next key frame); -1 while one is pending.
    int Switch(const _SwitchRecordFileParam_& param);

    // The recorder proper: writes a whole frame record (40 + FrameSize bytes readable).
    void Record(__VQ_FRAME_S__* frame);
    // Record, only when frames are recorded where they arrive / where they leave the queue.
    void RecordInput(__VQ_FRAME_S__* frame);
    void RecordOutput(__VQ_FRAME_S__* frame);

    bool Recording() const { return m_bRecording; }
    bool RecordsAtInput() const { return m_bRecording && !m_bAtOutput; }
    bool SwitchPending() const { return m_bSwitchPending; }
    const std::string& CurrentPath() const { return m_currentPath; }

    // Sends the messages and calls the callbacks that waited; call without the queue lock.
    void DeliverNotices();

private:
    struct Notice {
        enum Kind { Message, CrossDay, Report };
        explicit Notice(Kind k) : kind(k) {}
        Kind kind;
        int message = 0;
        std::string text;
        VQPlayMessageCallback crossDay = nullptr;
        NotifyCallback notify = nullptr;
        void* user = nullptr;
    };

    int StartWith(const char* path, const char* pictureTemplate, const std::string& password, bool atOutput);
    CBaseRecordFile* OpenWriter(const std::string& path, const std::string& password);
    // Writes through the record-file frame input; -1 sends 32, 2 calls the cross-day callback.
    int WriteFrame(CBaseRecordFile* writer, __VQ_FRAME_S__* frame, int* length);
    // The running file's name and frame and wall-clock times, as its report gives them.
    struct WriterTimes {
        unsigned long long frameBegin = 0, frameEnd = 0, wallBegin = 0, wallEnd = 0;
        std::string name;
    };
    WriterTimes ReadWriterTimes() const;
    void PushReport(const char* what, const WriterTimes& times);
    void ReportOpen();
    // Completes and releases the writer; false when completing failed.
    bool CloseWriter(uint64_t* begin, uint64_t* end);
    void SwitchIfRequested(uint8_t type);
    void SplitIfDue(const __VQ_FRAME_S__* frame);
    void TakeSnapshot(__VQ_FRAME_S__* frame, bool afterHeldKey);
    void Push(Notice notice);
    void PushMessage(int message);

    MessageSink m_sink;
    VQPlayMessageCallback m_crossDayCallback = nullptr;
    void* m_crossDayUser = nullptr;
    NotifyCallback m_notify = nullptr;
    void* m_notifyUser = nullptr;

    bool m_bRecording = false;
    CBaseRecordFile* m_writer = nullptr;
    bool m_bAtOutput = false;
    bool m_bFirstKeyPending = true;
    bool m_bSwitchPending = false;
    std::string m_switchPath;
    std::string m_switchPassword;
    int m_switchOption = 0;
    uint64_t m_splitSize = 0;
    uint64_t m_bytesWritten = 0;
    std::string m_currentPath;
    std::string m_password;
    std::string m_pictureTemplate;
    std::string m_picturePath;
    bool m_bHaveBackInfo = false;
    backupspecialinfo_t m_backInfo{};
    std::vector<uint8_t> m_heldKey; // the last I frame recorded, for a 'V' that starts a file

    std::mutex m_noticeLock;
    std::vector<Notice> m_notices;
};

// Delivers the recorder's waiting notices when the scope ends; declare it before the
// queue lock's guard so that the lock is released first.
class RecordNoticeFlush {
public:
    explicit RecordNoticeFlush(CStreamRecorder& recorder) : m_recorder(recorder) {}
    ~RecordNoticeFlush() { m_recorder.DeliverNotices(); }
    RecordNoticeFlush(const RecordNoticeFlush&) = delete;
    RecordNoticeFlush& operator=(const RecordNoticeFlush&) = delete;

private:
    CStreamRecorder& m_recorder;
};

} // namespace vq
