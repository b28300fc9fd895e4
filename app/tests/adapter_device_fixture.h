// What the adapter's device tests against the simulated recorder share: the recorder's
// configuration and account, a tap on the adapter's table of library calls that hands
// every call on to the real library and keeps what passed, and bounded waits that
// deliver the adapter's events to a window on the Qt main thread meanwhile.
#pragma once

#include "adapter/QZKDeviceCalls.h"

#include "adapter_test_util.h"

#include "media_fixture.h"
#include "simrec_process.h"

#include <QByteArray>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vqdevicetest {

constexpr char kUser[] = "viewer";
constexpr char kPassword[] = "Media-Pass-37";
constexpr std::uint32_t kLoginValue = 0x1234ABCD;

// A recorder of the binary protocol with one account. `announced` is the protection mode
// its SRP-6 login announces (0, 1, 2 or 4).
inline Json::Value RecorderConfig(int announced = 4)
{
    Json::Value c;
    c["address"] = "127.0.0.1";
    Json::Value account;
    account["user"] = kUser;
    account["password"] = kPassword;
    account["salt"] = "0C0FFEE37A";
    c["accounts"].append(account);
    c["srp"] = true;
    c["announced_mode"] = announced;
    c["login_value"] = kLoginValue;
    return c;
}

// One media source of the recorder's frame cutter.
inline Json::Value Source(const std::string& path, const char* codec, int width = 320, int height = 240)
{
    Json::Value s;
    s["path"] = path;
    s["codec"] = codec;
    s["width"] = width;
    s["height"] = height;
    s["rate"] = 25;
    return s;
}

// Entries of the recorder's wire log with this note.
inline std::vector<Json::Value> Notes(const vqnettest::SimRec& rec, const std::string& note)
{
    std::vector<Json::Value> out;
    for (const Json::Value& e : rec.WireLog())
        if (e["note"].asString() == note)
            out.push_back(e);
    return out;
}

// Requests the recorder received with this main code (opened, in order).
inline std::vector<Json::Value> Received(const vqnettest::SimRec& rec, int main)
{
    std::vector<Json::Value> out;
    for (const Json::Value& e : rec.WireLog())
        if (e["dir"].asString() == "in" && e.isMember("main") && e["main"].asInt() == main)
            out.push_back(e);
    return out;
}

inline std::string Hex(const void* data, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// The body of a logged request, in hex (its opened bytes after the 16-byte head).
inline std::string BodyHex(const Json::Value& entry)
{
    const std::string opened = entry["opened"].asString();
    return opened.size() >= 32 ? opened.substr(32) : std::string();
}

// What passed through the adapter's table of library calls, in order. Each call goes on
// to the real library; the tap only keeps a copy and the answer.
class CallTap {
public:
    struct Frame {
        void* play;
        QByteArray bytes;
        int answer;
        bool null; // the (NULL, 0) end call of a stream
    };
    struct Sent {
        void* talk;
        QByteArray bytes;
        int answer;
    };

    CallTap()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Current() = this;
        QZKDeviceCalls& calls = QZKDeviceLibrary::Calls();
        calls.inputNetFrame = &InputNetFrame;
        calls.reqRecordData = &ReqRecordData;
        calls.sendDualtalkData = &SendDualtalkData;
    }
    ~CallTap()
    {
        QZKDeviceLibrary::UseRealLibraries();
        std::lock_guard<std::mutex> lock(Mutex());
        Current() = nullptr;
    }
    CallTap(const CallTap&) = delete;
    CallTap& operator=(const CallTap&) = delete;

    std::vector<Frame> Frames(void* play)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<Frame> out;
        for (const Frame& f : m_frames)
            if (f.play == play)
                out.push_back(f);
        return out;
    }
    std::size_t FrameCount(void* play) { return Frames(play).size(); }
    std::vector<void*> MoreDataAsked()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return m_moreData;
    }
    std::vector<Sent> SentToDevice()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return m_sent;
    }

private:
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static CallTap*& Current()
    {
        static CallTap* current = nullptr;
        return current;
    }

    static int InputNetFrame(VQPlayHandle play, __VQ_FRAME_S__* frame, int length)
    {
        const int answer = VQPlayInputNetFrame(play, frame, length);
        std::lock_guard<std::mutex> lock(Mutex());
        if (CallTap* tap = Current())
            tap->m_frames.push_back({play, frame ? QByteArray(reinterpret_cast<const char*>(frame), length) : QByteArray(),
                                     answer, frame == nullptr});
        return answer;
    }
    static void ReqRecordData(void* recordPlay)
    {
        {
            std::lock_guard<std::mutex> lock(Mutex());
            if (CallTap* tap = Current())
                tap->m_moreData.push_back(recordPlay);
        }
        VQNetReqRecordData(recordPlay);
    }
    static int SendDualtalkData(void* talk, const void* frame, unsigned length)
    {
        const int answer = VQNetSendDualtalkData(talk, frame, length);
        std::lock_guard<std::mutex> lock(Mutex());
        if (CallTap* tap = Current())
            tap->m_sent.push_back(
                {talk, QByteArray(static_cast<const char*>(frame), static_cast<int>(length)), answer});
        return answer;
    }

    std::vector<Frame> m_frames;
    std::vector<void*> m_moreData;
    std::vector<Sent> m_sent;
};

// The window of the tests: every event the adapter posted to it, delivered on the Qt
// main thread.
class Window : public vqadaptertest::EventSink {
public:
    std::vector<vqadaptertest::SeenEvent> OfType(int type) const
    {
        std::vector<vqadaptertest::SeenEvent> out;
        for (const auto& e : seen)
            if (e.type == type)
                out.push_back(e);
        return out;
    }
    int Count(int type, int message) const
    {
        return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const vqadaptertest::SeenEvent& e) {
            return e.type == type && e.message == message;
        }));
    }
    bool AllOnMainThread() const
    {
        return std::all_of(seen.begin(), seen.end(), [](const vqadaptertest::SeenEvent& e) { return e.onMainThread; });
    }
};

// Delivers events until `done` holds; 20 s at most (the machine may be loaded).
template <typename Done>
bool Until(Done done, int milliseconds = 20000)
{
    return vqadaptertest::PumpUntil(done, milliseconds);
}

// Delivers events for a while (for checks that nothing more arrives).
inline void PumpFor(int milliseconds)
{
    vqadaptertest::PumpUntil([] { return false; }, milliseconds);
}

} // namespace vqdevicetest
