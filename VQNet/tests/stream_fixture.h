// What the stream protocol and interface tests share: the library started with short
// stream limits, the recorder's stream side, and a recorder of a stream's callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/sha.h>

#include "media_fixture.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_common/net_pool.h"
#include "vq_entries/vq_net_start.h"
#include "vq_stream/live_client.h"

namespace vqnettest {

// The key the recorder's stream side is configured with (its default).
constexpr char kStreamKeyHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// One callback of a stream: a status text, a notice (length 0, 40 bytes kept), the end
// (null), or a frame.
struct StreamEvent {
    enum kind { status, notice, end, frame } what;
    std::string text;
    std::vector<std::uint8_t> bytes;
};

class StreamSink {
public:
    // A null text is stored as an empty status, since a std::string cannot be built from null.
    static void OnStatus(const char* json, void* user) { static_cast<StreamSink*>(user)->Add({StreamEvent::status, json ? json : "", {}}); }
    // The event is recorded before the answer is given, so data refused through `accept` still
    // shows up in Events().
    static bool OnData(const char* data, unsigned length, void* user)
    {
        auto* self = static_cast<StreamSink*>(user);
        StreamEvent e{StreamEvent::frame, "", {}};
        // Null is tested first because the end carries no data to copy. With length 0 a non-null
        // pointer must still have 40 readable bytes behind it: the notice is copied by that fixed
        // size.
        if (!data)
            e.what = StreamEvent::end;
        else if (length == 0) {
            e.what = StreamEvent::notice;
            e.bytes.assign(data, data + 40);
        } else {
            e.bytes.assign(data, data + length);
        }
        self->Add(std::move(e));
        return self->accept;
    }

    void Add(StreamEvent e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    // Hands out a copy taken under the lock, so the helpers below can walk it while callbacks go
    // on adding. They must not hold `mutex` when they call this: it is not recursive and would
    // deadlock.
    std::vector<StreamEvent> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::vector<std::string> Statuses()
    {
        std::vector<std::string> out;
        for (const auto& e : Events())
            if (e.what == StreamEvent::status)
                out.push_back(e.text);
        return out;
    }
    std::vector<std::vector<std::uint8_t>> Frames()
    {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& e : Events())
            if (e.what == StreamEvent::frame)
                out.push_back(e.bytes);
        return out;
    }
    // The quotes are part of the search, so looking for `start` finds "start" but not "restart". A
    // status counts once however often the text occurs in it, and a member name equal to the text
    // matches too.
    int CountStatus(const std::string& text)
    {
        int n = 0;
        for (const auto& s : Statuses())
            n += s.find("\"" + text + "\"") != std::string::npos;
        return n;
    }
    // `count` is the total since the last Clear(), not the number of new arrivals: to wait for a
    // second connection's status, pass 2 or clear first. It polls every 10 ms, and a limit of 0
    // returns false without looking.
    bool WaitStatus(const std::string& text, int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (CountStatus(text) >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Succeeds with `count` or more frames, counted like the statuses since the last Clear().
    // Notices and the end do not count as frames.
    bool WaitFrames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (Frames().size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<StreamEvent> events;
    // Atomic because OnData reads it without the lock, while a test may change it from its own
    // thread.
    std::atomic<bool> accept{true};
};

// The digest runs over the joined bytes, so frame boundaries do not matter: "ab","c" hashes like
// "a","bc". No frames give the digest of empty input.
inline std::string Sha256Hex(const std::vector<std::vector<std::uint8_t>>& frames)
{
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    for (const auto& f : frames)
        SHA256_Update(&ctx, f.data(), f.size());
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256_Final(out, &ctx);
    return ToHex(out, sizeof out);
}

// Returns false on malformed text; the parser's error message is dropped.
inline bool ParseJsonText(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(text);
    return Json::parseFromStream(b, in, &out, &errs);
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetNetLibrary();
        ASSERT_EQ(vqnet::start_library(m_dir.path()), 1);
        // The copy must be taken before the lines below, because `t` refers to the shared defaults
        // themselves and writing through it changes them for the whole process.
        m_saved = vq::tcp_client::default_timing();
        auto& t = vq::tcp_client::default_timing();
        t.reconnect_delay = std::chrono::milliseconds(200);
        t.start_deadline = std::chrono::milliseconds(2000);
        t.connect_deadline = std::chrono::milliseconds(2000);
    }
    void TearDown() override
    {
        // The recorder stops first and the library is reset next; the saved timing goes back last,
        // so later tests in the same process do not inherit the short limits.
        m_rec.Stop();
        ResetNetLibrary();
        vq::tcp_client::default_timing() = m_saved;
    }

    bool StartDevice(Json::Value cfg = Json::Value(Json::objectValue)) { return m_rec.StartMptg(std::move(cfg)); }

    // The session text of the device, with `extra` members merged in.
    std::string SessionText(const Json::Value& extra = Json::Value(Json::objectValue))
    {
        // These defaults suit a recorder started by StartDevice on loopback. The port is read at
        // the time of the call.
        Json::Value v;
        v["ip"] = "127.0.0.1";
        v["media port"] = m_rec.port();
        v["id"] = "key-1";
        v["key"] = kStreamKeyHex;
        v["channel"] = 1;
        // Merged after the defaults, so a member of the same name wins: an `extra` with channel 3
        // replaces channel 1, and a new name is simply added.
        for (const auto& name : extra.getMemberNames())
            v[name] = extra[name];
        Json::StreamWriterBuilder b;
        // An empty indentation makes the writer put the whole text on one line.
        b["indentation"] = "";
        return Json::writeString(b, v);
    }

    // The client's messages as the device logged them (entries with a JSON head).
    std::vector<Json::Value> Messages()
    {
        std::vector<Json::Value> out;
        for (const Json::Value& e : m_rec.WireLog())
            if (e.isMember("head"))
                out.push_back(e);
        return out;
    }
    std::vector<Json::Value> MessagesOfType(int type)
    {
        std::vector<Json::Value> out;
        for (const Json::Value& e : Messages()) {
            Json::Value head;
            // The head is JSON text inside a JSON string and needs a second parse; entries whose
            // head does not parse are skipped. A head without msg_type reads as 0 and so matches
            // type 0.
            if (ParseJsonText(e["head"].asString(), head) && head["msg_type"].asInt() == type)
                out.push_back(e);
        }
        return out;
    }
    // Fetches and parses the log anew every 20 ms. Messages logged before the call count too, so a
    // test that expects one more must pass the earlier number plus one.
    bool WaitMessages(int type, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (MessagesOfType(type).size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    vqtest::TempDir m_dir;
    SimRec m_rec;
    // Callbacks get this object's address as their user pointer, so it has to outlive the streams
    // using it; TearDown resets the library before the members are destroyed.
    StreamSink m_sink;
    vq::tcp_client::timing m_saved;
};

} // namespace vqnettest
