#include "source/RecordRemux.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <new>
#include <vector>

#include <sys/stat.h>

#include "core/TaskRunner.h"
#include "record/RecordFileInput.h"
#include "vq_file_name.h"

namespace vq {

namespace {

constexpr int kConvertComplete = VQPLAY_CONVERT_DONE;
constexpr int kConvertFailed = VQPLAY_CONVERT_FAILED;
// The source is measured in tenths, each reported as one more step of the progress codes.
constexpr int kProgressSteps = VQPLAY_CONVERT_DONE / VQPLAY_CONVERT_STEP;
constexpr int kFrameCapacity = VQ_FRAME_BUFFER_CAPACITY;

// Bytes of a file, 0 when it cannot be opened.
uint64_t FileSizeOf(const char* path)
{
    struct stat st {};
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Sound a source holds before its first video key frame that an MP4 or AVI target keeps:
// what lies within a minute before that frame (their tracks start at most a minute apart),
// and of that the latest this many bytes (AAC at 128 kbit/s fills them in 8 minutes).
constexpr uint64_t kMaxEarlySoundUs = 60000000;
constexpr size_t kMaxEarlySoundBytes = 8u << 20;

// An MP4 (its edit lists) and an AVI (its streams' start fields) keep where each of their
// tracks starts; the private container starts every track at its first key frame.
bool KeepsTrackStarts(const std::string& target)
{
    const std::string::size_type dot = RecordFileExtensionDot(target);
    if (dot == std::string::npos)
        return false;
    std::string ext = target.substr(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "mp4" || ext == "avi";
}

} // namespace

RecordRemux::~RecordRemux()
{
    Stop();
}

int RecordRemux::Start(const char* source, const char* target, void* user, VQPlayProgressCallback callback)
{
    if (!source || !*source || !target || !*target || !callback)
        return -1;
    // One conversion at a time: a second one would read the same file at the same time.
    if (m_bRunning.load())
        return -1;
    if (m_bActive) {
        // The previous conversion ended by itself: let its task leave before the next one.
        m_done.WaitEvent(CSysEvent::kInfinite);
        m_bActive = false;
    }
    if (m_source.Open(source, nullptr, 0) != 0)
        return -1;
    std::unique_ptr<CBaseRecordFile> writer(CreateRecordFileByName(target));
    if (!writer || writer->Open(target, false, nullptr, true, nullptr, false, 0, nullptr, 0) != VQ_RF_OK) {
        m_source.Close();
        return -1;
    }
    m_target = std::move(writer);
    m_callback = callback;
    m_user = user;
    m_bStop = false;
    m_done.ResetEvent();
    m_sourcePath = source;
    m_targetPath = target;
    m_bRunning = true;
    m_bActive = true;
    if (DefaultTaskRunner().Post(&RecordRemux::WorkItem, this) != 0) {
        m_bRunning = false;
        m_bActive = false;
        m_target->Close();
        m_target.reset();
        std::remove(target); // nothing was written into it
        m_source.Close();
        return -1;
    }
    return 0;
}

intptr_t RecordRemux::WorkItem(void* arg)
{
    if (arg)
        static_cast<RecordRemux*>(arg)->Run();
    return 0;
}

void RecordRemux::Run()
{
    const VQPlayProgressCallback callback = m_callback;
    void* const user = m_user;
    CBaseRecordFile* const source = m_source.File();
    CBaseRecordFile* const target = m_target.get();

    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kFrameCapacity]);
    const uint64_t tenth = std::max<uint64_t>(FileSizeOf(m_sourcePath.c_str()) / kProgressSteps, 1);
    uint64_t written = 0;
    uint64_t reports = 0;
    bool wholeSource = false;
    bool writeFailed = !block;
    auto write = [&](uint8_t* frame, int length) {
        if (InputRecordFileFrame(target, reinterpret_cast<__VQ_FRAME_S__*>(frame), length) != 0)
            writeFailed = true; // the frame is skipped; the conversion is not complete
    };
    // A writer starts at the first video key frame and leaves out what comes before it:
    // for a target that keeps each track's start, the sound before that frame is handed
    // over right after it, with its own times.
    bool keySeen = !KeepsTrackStarts(m_targetPath);
    std::deque<std::vector<uint8_t>> earlySound;
    size_t earlyBytes = 0;
    while (block && !m_bStop.load()) {
        int size = kFrameCapacity;
        const int rc = source ? source->ReadFrame(block.get(), size) : VQ_RF_FAIL;
        if (rc != VQ_RF_OK) {
            // -1 is the end of the data; the other codes are a password, cipher or damage
            // problem that leaves the rest of the source unread.
            wholeSource = rc == VQ_RF_FAIL;
            break;
        }
        const VQFrameHead& head = *reinterpret_cast<const VQFrameHead*>(block.get());
        if (!keySeen && head.FrameType == VQ_FRAME_A) {
            earlySound.emplace_back(block.get(), block.get() + size);
            earlyBytes += static_cast<size_t>(size);
            for (; earlyBytes > kMaxEarlySoundBytes; earlySound.pop_front())
                earlyBytes -= earlySound.front().size();
        } else {
            write(block.get(), size);
            if (!keySeen && head.FrameType == VQ_FRAME_I) {
                keySeen = true;
                for (std::vector<uint8_t>& sound : earlySound) {
                    // The difference of two clock times, read as signed: sound after the
                    // key frame is never too early.
                    const uint64_t soundTime = reinterpret_cast<const VQFrameHead*>(sound.data())->Time;
                    if (static_cast<int64_t>(head.Time - soundTime) <= static_cast<int64_t>(kMaxEarlySoundUs))
                        write(sound.data(), static_cast<int>(sound.size()));
                }
                std::deque<std::vector<uint8_t>>().swap(earlySound);
            }
        }
        written += static_cast<uint64_t>(size);
        // The last code is kept for the end, when the target is complete.
        const uint64_t q = std::min<uint64_t>(std::max<uint64_t>(written, 1) / tenth, kProgressSteps - 1);
        if (q >= reports) {
            callback(static_cast<int>(q * VQPLAY_CONVERT_STEP), user);
            ++reports;
        }
    }
    block.reset();
    const bool stopped = m_bStop.load();
    m_source.Close();
    // Closing completes the target (index, trailer); a failure there leaves it unusable.
    const bool closed = target->Close() == VQ_RF_OK;
    m_target.reset();
    const bool complete = wholeSource && !writeFailed && !stopped && closed;
    if (!complete) {
        std::printf("[%s this:%p] ===tolvan convert failed: source end %d, write failed %d, stopped %d, closed %d\n",
                    "ConvertFile", static_cast<void*>(this), wholeSource, writeFailed, stopped, closed);
        std::remove(m_targetPath.c_str());
    }
    callback(complete ? kConvertComplete : kConvertFailed, user);
    m_bRunning = false;
    m_done.SetEvent(); // the last touch of the remux
}

int RecordRemux::Stop()
{
    if (!m_bActive)
        return 0;
    m_bStop = true;
    // The task completes and releases the target before it signals.
    m_done.WaitEvent(CSysEvent::kInfinite);
    m_bActive = false;
    return 0;
}

} // namespace vq
