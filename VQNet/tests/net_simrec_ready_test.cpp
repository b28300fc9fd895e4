// The simulated recorder as a person starts it, without a settings file: the library logs
// in with its documented account over the binary protocol and over the HTTP API (the
// login's protocol check left to decide); a live preview brings frames on both roads, and
// the HTTP API's month search lists its recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "VQNet.h"
#include "message_codes.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "search_calls.h"
#include "simrec_process.h"

namespace {

// The account the recorder's help and README name.
const char kReadyUser[] = "admin";
const char kReadyPassword[] = "secret";

struct ReadyEvents {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<unsigned> codes;
    std::vector<char> frame_types;
    std::vector<unsigned> preview_codes;

    static void OnConnMessage(unsigned code, void*, void* user)
    {
        auto* e = static_cast<ReadyEvents*>(user);
        std::lock_guard<std::mutex> lock(e->mutex);
        e->codes.push_back(code);
        e->cv.notify_all();
    }
    // HTTP-API logins report their success here, with the device's texts.
    static void OnLoginText(unsigned code, const char*, const char*, void* user) { OnConnMessage(code, nullptr, user); }
    static void OnFrame(void* frame, unsigned length, void* user)
    {
        auto* e = static_cast<ReadyEvents*>(user);
        std::lock_guard<std::mutex> lock(e->mutex);
        if (frame && length >= 40)
            e->frame_types.push_back(static_cast<char>(static_cast<const unsigned char*>(frame)[4]));
        e->cv.notify_all();
    }
    static void OnPreviewMessage(unsigned code, void* user)
    {
        auto* e = static_cast<ReadyEvents*>(user);
        std::lock_guard<std::mutex> lock(e->mutex);
        e->preview_codes.push_back(code);
    }

    bool WaitCode(unsigned code, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] { return std::find(codes.begin(), codes.end(), code) != codes.end(); });
    }
    bool WaitVideoFrames(std::size_t n, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] {
            return static_cast<std::size_t>(std::count_if(frame_types.begin(), frame_types.end(),
                                                          [](char t) { return t == 'I' || t == 'P'; })) >= n;
        });
    }
    std::string Codes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vqnettest::CodesText(codes);
    }
};

struct ReadyRoad {
    const char* name;
    const char* mode;       // the recorder's mode
    std::uint8_t protocol;  // protocol_choice of the login record
    std::uint8_t http_api;  // with choice 0: the login's protocol check decides
    unsigned logged_in;     // the message of a finished login
};

class NetSimRecReady : public ::testing::TestWithParam<ReadyRoad> {
protected:
    void SetUp() override { ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir)); }
    void TearDown() override
    {
        if (m_preview)
            VQNetStopPreview(m_conn, &m_preview);
        VQNetConnectionStop(&m_conn);
        m_rec.Stop();
        vqnettest::StopNetForHttp();
    }

    // The recorder of the road without settings, and a login with the documented account.
    void StartAndLogIn()
    {
        const ReadyRoad& road = GetParam();
        ASSERT_TRUE(m_rec.StartWithoutSettings(road.mode));
        VQNetConnectionParamV1 r{};
        r.address = "127.0.0.1";
        r.port = m_rec.port();
        r.user = kReadyUser;
        r.password = kReadyPassword;
        r.user_data = &m_events;
        r.message_callback_ex = &ReadyEvents::OnConnMessage;
        r.login_text_callback = reinterpret_cast<void*>(&ReadyEvents::OnLoginText);
        r.protocol_choice = road.protocol;
        r.http_api = road.http_api;
        r.has_real_protocol = 1;
        m_conn = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_conn, nullptr);
        ASSERT_TRUE(m_events.WaitCode(road.logged_in, std::chrono::seconds(20))) << m_events.Codes();
    }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    ReadyEvents m_events;
    void* m_conn = nullptr;
    void* m_preview = nullptr;
};

TEST_P(NetSimRecReady, LogsInWithTheDocumentedAccountAndPreviews)
{
    ASSERT_NO_FATAL_FAILURE(StartAndLogIn());

    VQNetPreviewParamV1 p{};
    p.channel = 0;
    p.stream_type = 1;
    p.data_callback = &ReadyEvents::OnFrame;
    p.message_callback = &ReadyEvents::OnPreviewMessage;
    p.user_data = &m_events;
    m_preview = VQNetStartPreviewV1(m_conn, &p);
    ASSERT_NE(m_preview, nullptr);
    // A second of pictures at the stream's pace, the first of them a key frame.
    ASSERT_TRUE(m_events.WaitVideoFrames(25, std::chrono::seconds(20)))
        << "preview messages: " << ::testing::PrintToString(m_events.preview_codes) << "\nlog:\n"
        << vqnettest::ReadFile(m_dir.file("net.log"));
    std::lock_guard<std::mutex> lock(m_events.mutex);
    const auto first = std::find_if(m_events.frame_types.begin(), m_events.frame_types.end(),
                                    [](char t) { return t == 'I' || t == 'P'; });
    EXPECT_EQ(*first, 'I');
}

// The month search of both roads: November 2023 on the first channel, which holds one
// recording, of the 14th.
VQNetQueryRecordFileByMonthParam NovemberOnChannelOne()
{
    VQNetQueryRecordFileByMonthParam q{};
    q.date[0] = 2023 & 0xFF;
    q.date[1] = 2023 >> 8;
    q.date[2] = 11;
    q.date[3] = 1;
    q.channel_mask[0] = 1;
    return q;
}

// The month search of the HTTP API, through the search entries of the connection (a binary
// recorder's searches report through the request's record callback instead).
class NetSimRecReadyHttp : public NetSimRecReady {};

TEST_P(NetSimRecReadyHttp, MonthSearchListsTheRecordingOfChannelOne)
{
    ASSERT_NO_FATAL_FAILURE(StartAndLogIn());

    VQNetQueryRecordFileByMonthParam q = NovemberOnChannelOne();
    vqnettest::SearchCalls calls;
    calls.Attach(q, false, true, true);
    void* search = VQNetAsyncQueryRecordFileByMonthV1(m_conn, &q);
    ASSERT_NE(search, nullptr);
    EXPECT_TRUE(calls.WaitEnd());
    VQNetAsyncQueryRecordFileStopV1(m_conn, search);
    EXPECT_EQ(calls.Terminal(), 1);
    EXPECT_EQ(calls.Summary(), "list 1: 2023-11-14 t1");
}

// The month search of a binary recorder through the same entry: the days come to the
// record callback, 12 bytes each, then the null that ends the reply; the one recording of
// channel 1 in November 2023 is on the 14th.
struct MonthRecords {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<VQNetRecordMonthDay> days;
    bool ended = false;

    static void OnRecord(const void* record, unsigned size, void* user)
    {
        auto* m = static_cast<MonthRecords*>(user);
        std::lock_guard<std::mutex> lock(m->mutex);
        if (!record)
            m->ended = true;
        else if (size == sizeof(VQNetRecordMonthDay))
            m->days.push_back(*static_cast<const VQNetRecordMonthDay*>(record));
        m->cv.notify_all();
    }
};

class NetSimRecReadyBinary : public NetSimRecReady {};

TEST_P(NetSimRecReadyBinary, MonthSearchGivesTheDaysToTheRecordCallback)
{
    ASSERT_NO_FATAL_FAILURE(StartAndLogIn());

    VQNetQueryRecordFileByMonthParam q = NovemberOnChannelOne();
    q.result_type = VQNET_RESULT_MONTH_12_EACH;
    MonthRecords records;
    q.record_callback = &MonthRecords::OnRecord;
    q.user_data = &records;
    void* search = VQNetAsyncQueryRecordFileByMonthV1(m_conn, &q);
    ASSERT_NE(search, nullptr) << vqnettest::ReadFile(m_dir.file("net.log"));
    {
        std::unique_lock<std::mutex> lock(records.mutex);
        EXPECT_TRUE(records.cv.wait_for(lock, std::chrono::seconds(20), [&] { return records.ended; }));
    }
    VQNetAsyncQueryRecordFileStopV1(m_conn, search);
    std::lock_guard<std::mutex> lock(records.mutex);
    ASSERT_EQ(records.days.size(), 1u);
    const VQNetRecordMonthDay& day = records.days[0];
    EXPECT_EQ(day.size, sizeof(VQNetRecordMonthDay));
    EXPECT_EQ(day.year, 2023);
    EXPECT_EQ(day.month, 11);
    EXPECT_EQ(day.day, 14);

    // The lists of the HTTP API are not called on this road: a search that names only them
    // has nowhere to deliver and is refused.
    vqnettest::SearchCalls calls;
    calls.Attach(q, true, true, true);
    q.record_callback = nullptr;
    EXPECT_EQ(VQNetAsyncQueryRecordFileByMonthV1(m_conn, &q), nullptr);
}

const ReadyRoad kReadyBinary{"binary", "serve", 1, 0, 101};
const ReadyRoad kReadyHttp{"http_api_found_by_the_protocol_check", "http", 0, 1, 151};

std::string ReadyRoadName(const ::testing::TestParamInfo<ReadyRoad>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Roads, NetSimRecReady, ::testing::Values(kReadyBinary, kReadyHttp), ReadyRoadName);
INSTANTIATE_TEST_SUITE_P(Roads, NetSimRecReadyHttp, ::testing::Values(kReadyHttp), ReadyRoadName);
INSTANTIATE_TEST_SUITE_P(Roads, NetSimRecReadyBinary, ::testing::Values(kReadyBinary), ReadyRoadName);

} // namespace
