// Still pictures of a record file at chosen times, without playing it: the caller opens a
// file (or a list, of which the first file that opens is used), registers a capture
// callback, starts the instance and asks for pictures with SetCurPlayedTime(Ex). One
// worker task seeks to each requested time, decodes the frame there and hands the picture
// to the capture callback with the requested time. Only the stream player's decode part
// is used: nothing is queued, paced or drawn.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "BaseRecordFile.h"
#include "source/RecordSource.h"
#include "sync/CSysEvent.h"
#include "stream/NetStreamPlay.h"
#include "sync/vq_mutex.h"

class CLocalFileThumbnail : public CNetStreamPlay {
public:
    static constexpr int kFrameBufferBytes = 2 * 1024 * 1024 + VQ_FRAME_HEAD_SIZE;

    CLocalFileThumbnail();
    ~CLocalFileThumbnail() override;

    // The instance's own open; the play interface's three-argument open is not offered.
    using CNetStreamPlay::OpenPlayFile;
    int OpenPlayFile(const char* path, const char* password);
    int OpenPlayFileList(const VQPlayOpenFileListEntry* entries, uint64_t count) override;
    int OpenPlayFileList(const VQPlayNewOpenPlayFileListExParam* param) override;
    int OpenPlayFileList(const VQPlayNewOpenPlayFileListExParamV1* param) override;
    int ClosePlayFile() override;
    int StartPlay() override;
    int StopPlay() override;
    int SetCurPlayedTime(uint64_t time) override;
    int SetCurPlayedTimeEx(uint64_t time) override;
    int SetCapturePictureCallback(VQPlayCaptureCallback callback, void* user, int format) override;

    static intptr_t ReadFrameWorkItem(void* arg);

    // Requests not served yet (for tests).
    size_t PendingRequests();

private:
    void ReadFrame();
    // Serves one request; true when a picture went to the callback. `lastPictureTime` is
    // the time of the stored picture served last (none before the first; a recording may
    // start at time 0).
    bool ServeRequest(uint64_t time, std::optional<uint64_t>& lastPictureTime, VQPlayCaptureCallback callback,
                      void* user, int format);
    // Takes the list and opens its first entry that opens.
    int OpenList(std::vector<VQPlayFileListEntryV1> entries);
    // The result of an open of the source, with the frame buffer made on first success.
    int AfterOpen(int rc);
    bool Running();

    std::unique_ptr<uint8_t[]> m_frameBuffer;
    CSysEvent m_workEvent{0, 0};
    CSysEvent m_doneEvent{0, 0};
    vq_mutex m_fileLock; // the source and the frame buffer; held while one request is served
    vq::RecordSource m_source;
    vq_mutex m_requestLock;
    std::deque<uint64_t> m_requests;

    vq_mutex m_captureLock;
    VQPlayCaptureCallback m_captureCallback = nullptr;
    void* m_captureUser = nullptr;
    int m_captureFormat = 0;
};
