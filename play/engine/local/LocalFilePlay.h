// The play instance of record files on disk (kind 0): one file, or a list of files played
// one after the other. It keeps the stream player's queue, decoding, pacing, sound and
// drawing, and adds the file side: a reader task on the worker pool that feeds the input
// queue with back-pressure (it stops when the queue is full and the decode side starts it
// again once the queue has drained), the next file of a list, seeking by time or key frame,
// the picture at a position, conversion into another container, and file information
// without an instance. The files are read through a RecordSource; conversion and file
// information need no instance and are only reached through it.
//
// Locks: the file lock (recursive) guards the record file, the frame buffer, the list and
// the first-frame mark; it may be held while the queue lock is taken, never the reverse.
// The reader flags live under the stream player's queue lock, next to the started flag
// they are decided with.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BaseRecordFile.h"
#include "source/RecordRemux.h"
#include "source/RecordSource.h"
#include "sync/CSysEvent.h"
#include "stream/NetStreamPlay.h"

class CLocalFilePlay : public CNetStreamPlay {
public:
    // One frame as read from a file: header and up to 2 MiB of payload.
    static constexpr int kFrameCapacity = VQ_FRAME_BUFFER_CAPACITY;
    static constexpr uint64_t kLocalQueueLimit = 800;
    static constexpr size_t kLocalDecodedLimit = 4;
    // File index of _SetCurPlayedTimeV1Param_ that asks for the file to be found by time.
    static constexpr uint32_t kFindFileByTime = vq::RecordSource::kAnyEntry;
    // Longest path a list entry may carry (its field holds 1024 bytes with the NUL).
    static constexpr size_t kMaxEntryPath = vq::RecordSource::kMaxEntryPath;

    CLocalFilePlay();
    ~CLocalFilePlay() override;

    // Opening and closing.
    // 0, or the record file's result: -1 missing or unreadable, -4 missing or wrong
    // password, -7 damaged protected file.
    int OpenPlayFile(const char* path, const char* password, int recordingIndex) override;
    int OpenPlayFileList(const VQPlayOpenFileListEntry* entries, uint64_t count) override;
    int OpenPlayFileList(const VQPlayNewOpenPlayFileListExParam* param) override;
    // 0 when a file of the list is open, else the last open's result (-1 for an empty
    // list). Each file that fails to open is reported with message 43.
    int OpenPlayFileList(const VQPlayNewOpenPlayFileListExParamV1* param) override;
    int ClosePlayFile() override;

    int StartPlay() override;
    int StopPlay() override;
    int SetPlayMode(int mode, int option) override;
    uint64_t GetCurPlayedTime() override;

    // Restarts the reader once the queue has drained; always false.
    bool GetFrame(__VQ_FRAME_S__*& frame) override;
    // Without automatic advance, the end of a file of a list is reported as 43.
    void SendMsgToPlayWnd(int message) override;

    // Position and seeking.
    int GetPlayFileTimeRange(uint64_t& begin, uint64_t& end) override;
    int SetCurPlayedTime(uint64_t time) override;
    int SetCurPlayedTimeEx(uint64_t time) override;
    int SetCurPlayedTimeV1(const _SetCurPlayedTimeV1Param_* param) override;
    int GetKeyFrameCount() override;
    int SeekByKeyFrameIndex(int index) override;

    // Pictures of a record file, each read through a reader of its own: during play they
    // move nothing of what play shows, and they may be called from several threads.
    int GetPosImage(uint64_t time, const char* picturePath, IMAGE_INFO* info) override;
    // The first picture of the file named in `info`; the instance's own file stays open.
    int CreatePicbylocalFile(VQFILE_INFOEx* info) override;

    // Conversion into another container (a remux of its own, see RecordRemux.h): the
    // callback gets 0, then multiples of 10 as each tenth of the source size is written,
    // and 100 once the whole source was written and the target completed, or -1 when a
    // write failed, reading failed or the conversion was stopped.
    int PlayConvertFileStart(const char* source, const char* target, void* user,
                             VQPlayProgressCallback callback) override;
    int PlayConvertFileStop() override;

    // Time range and device information of a record file, without an instance.
    static int GetFileInfo(VQPlayGetFileInfoParam* param);

    // Pool callbacks; `arg` is the instance.
    static intptr_t ReadFrameWorkItem(void* arg);

    // State seen by tests.
    size_t ListSize();
    uint64_t CurrentIndex() const { return m_source.CurrentIndex(); }
    bool AutoAdvance() const { return m_bAutoAdvance.load(); }
    bool ReaderRunning();
    bool HasFile();

protected:
    // The reader task's body.
    void ReadFrame();
    // StopPlay's step between the stream player's stop (the queue emptied) and its look
    // for the reader: a reader may hand in a frame and leave just then, the order whose
    // clean-up StopPlay must not miss; tests hold the stop here to reach it on purpose.
    virtual void AfterStreamStopped() {}
    int SetCurPlayedTimeImpl(uint64_t time, uint32_t index);

private:
    struct PlayState {
        bool soundOpen = false;
        int volume = 0;
        int mute = 0;
        int mode = kPlayModeNormal;
        bool keyOnly = false;
        bool keyOnlyUsed = false;
    };

    // File lock held. Each open starts the file's first-frame report afresh.
    int OpenRecordFileLocked(const char* path, const char* password, int recordingIndex);
    // The result of an open of the source, with the frame buffer made on first success.
    int AfterOpenLocked(int rc);
    int OpenEntry(size_t index);
    // Goes on to the next entry that opens; false when none does.
    bool AdvanceToNextFile();
    int OpenList(std::vector<VQPlayFileListEntryV1> entries);

    // Queue lock held.
    void StartReaderLocked();
    // Puts the end-of-stream marker behind the queued frames.
    void QueueEndOfStream();
    void WaitForReaderToLeave();

    PlayState SavePlayState();
    void RestorePlayState(const PlayState& state);
    // Stops play, positions the file with `seek` and starts again, keeping sound and mode.
    template <typename Seek>
    int RepositionOpenFile(Seek seek);

    // The picture of the key frame at or before `time` in `file` (which it moves), to
    // `info` or, without it, to a picture file.
    int PictureOfFile(CBaseRecordFile& file, uint64_t time, const char* picturePath, IMAGE_INFO* info);
    // The picture of `frame`, saved as a picture file whose extension chooses its format.
    static int SavePictureFile(const __VQ_DEC_FRAME_S__& dec, const char* path);
    static int CopyToImage(const __VQ_DEC_FRAME_S__& dec, IMAGE_INFO* info);

    std::recursive_mutex m_fileLock;
    std::unique_ptr<uint8_t[]> m_frameBuffer; // kFrameCapacity + decoder padding
    vq::RecordSource m_source; // the file or list being played
    bool m_bFirstFrameReported = false;
    std::atomic<bool> m_bAutoAdvance{true};

    // Reader (queue lock).
    bool m_bReaderRunning = false;
    bool m_bReaderRestartWanted = false; // the queue drained while the reader was leaving
    CSysEvent m_readerDone{0, 0};

    vq::RecordRemux m_convert;
};
