// Helpers of the stream player and decoder tests: a task runner that the test drains by
// hand, a render target that counts pictures, padded frame copies, and per-picture MD5
// in the layout of ffmpeg's framemd5 (packed I420).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "stream/NetStreamPlay.h"
#include "decode/Picture.h"
#include "decode/StandardFrame.h"
#include "core/TaskRunner.h"
#include "media_fixture.h"
#include "media_frames.h"

namespace vqtest {

// The status messages of an instance in arrival order, collected from any thread.
struct MessageLog {
    mutable std::mutex lock;
    std::vector<unsigned> got;

    static void Callback(unsigned message, void* user)
    {
        auto* log = static_cast<MessageLog*>(user);
        std::lock_guard<std::mutex> guard(log->lock);
        log->got.push_back(message);
    }
    std::vector<unsigned> Snapshot() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return got;
    }
    int Count(unsigned message) const
    {
        int n = 0;
        for (unsigned m : Snapshot())
            n += m == message;
        return n;
    }
};

// Keeps posted tasks until Drain runs them on the calling thread (a task may post more).
// Posting is safe from any thread (a timer thread hands its runs in here).
class ManualRunner final : public vq::ITaskRunner {
public:
    int Post(jw_task_proc_t callback, void* arg) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (refuse)
            return -1;
        m_tasks.push_back({callback, arg});
        ++posted;
        m_posted.notify_all();
        return 0;
    }
    void Drain()
    {
        for (;;) {
            Task t;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_tasks.empty())
                    return;
                t = m_tasks.front();
                m_tasks.erase(m_tasks.begin());
            }
            t.callback(t.arg);
        }
    }
    // Waits (real time, bounded) until a task is waiting.
    bool WaitForTask(int realTimeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_posted.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [this] { return !m_tasks.empty(); });
    }
    bool Idle()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tasks.empty();
    }
    int posted = 0;
    bool refuse = false;

private:
    struct Task {
        jw_task_proc_t callback = nullptr;
        void* arg = nullptr;
    };
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::vector<Task> m_tasks;
};

// Installs a runner for the scope of a test.
class ScopedRunner {
public:
    explicit ScopedRunner(vq::ITaskRunner* runner) : m_previous(vq::SetDefaultTaskRunner(runner)) {}
    ~ScopedRunner() { vq::SetDefaultTaskRunner(m_previous); }

private:
    vq::ITaskRunner* m_previous;
};

class CountingTarget final : public vq::IStreamRenderTarget {
public:
    void OnPictureDecoded(CNetStreamPlay&) override { ++announced; }
    int announced = 0;
};

// A frame record followed by the 64 spare bytes the decoder may read.
struct PaddedFrame {
    std::vector<uint8_t> bytes;
    explicit PaddedFrame(const std::vector<unsigned char>& record) : bytes(record)
    {
        bytes.resize(record.size() + vq::kFramePadding, 0);
    }
    __VQ_FRAME_S__* frame() { return reinterpret_cast<__VQ_FRAME_S__*>(bytes.data()); }
};

inline std::string Md5Hex(const std::vector<uint8_t>& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// MD5 of a picture's planes packed without row padding (Y, then U, then V).
inline std::string PictureMd5(const __VQ_DEC_FRAME_S__& dec)
{
    std::vector<uint8_t> packed;
    auto plane = [&](const uint8_t* p, int stride, int w, int h) {
        for (int y = 0; y < h; ++y)
            packed.insert(packed.end(), p + static_cast<size_t>(y) * stride, p + static_cast<size_t>(y) * stride + w);
    };
    const int cw = vq::ChromaWidth(dec.width), ch = vq::ChromaHeight(dec.height);
    plane(dec.plane0, dec.stride0, dec.width, dec.height);
    plane(dec.plane1, dec.stride1, cw, ch);
    plane(dec.plane2, dec.stride1, cw, ch);
    return Md5Hex(packed);
}

// The per-frame MD5 column of `ffmpeg -i path -f framemd5 -pix_fmt <fmt> -`.
inline std::vector<std::string> FfmpegFrameMd5(const std::string& path, const std::string& pixFmt)
{
    int status = -1;
    const std::string out = RunCapture({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "framemd5", "-pix_fmt",
                                        pixFmt, "-"}, &status);
    std::vector<std::string> sums;
    if (status != 0)
        return sums;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const size_t comma = line.rfind(',');
        if (comma == std::string::npos)
            continue;
        size_t start = comma + 1;
        while (start < line.size() && line[start] == ' ')
            ++start;
        sums.push_back(line.substr(start));
    }
    return sums;
}

} // namespace vqtest
