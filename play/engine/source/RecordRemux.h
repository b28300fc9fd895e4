// Conversion of a record file into another container: the frames are copied as they are
// read (a remux), by a task on the worker pool, with no play instance involved. The
// callback gets 0, then multiples of 10 as each tenth of the source size is written, and
// 100 once the whole source was written and the target completed, or -1 when a write
// failed, reading failed, the target could not keep the source's timing or the conversion
// was stopped; a target that did not complete is removed, so that no file that misreads
// is left behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "BaseRecordFile.h"
#include "VQPlayTypes.h"
#include "source/RecordSource.h"
#include "sync/CSysEvent.h"

namespace vq {

class RecordRemux {
public:
    RecordRemux() = default;
    // Stops a conversion still running and waits for its task.
    ~RecordRemux();
    RecordRemux(const RecordRemux&) = delete;
    RecordRemux& operator=(const RecordRemux&) = delete;

    // 0 when the task runs; -1 for a missing argument, a conversion still running, a
    // source that does not open or a target that cannot be created.
    int Start(const char* source, const char* target, void* user, VQPlayProgressCallback callback);
    // Stops the running conversion (it ends with -1) and waits until its task has left.
    int Stop();

    static intptr_t WorkItem(void* arg);

private:
    void Run();

    RecordSource m_source;
    std::unique_ptr<CBaseRecordFile> m_target;
    VQPlayProgressCallback m_callback = nullptr;
    void* m_user = nullptr;
    std::string m_sourcePath;
    std::string m_targetPath;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bRunning{false}; // the task has not reached its end
    bool m_bActive = false; // a task was started and nobody has waited for it yet
    CSysEvent m_done{1, 0};
};

} // namespace vq
