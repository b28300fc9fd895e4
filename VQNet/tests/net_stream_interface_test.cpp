// The internal stream interface (live view handles) against the recorder's stream side:
// session updates, the default stream, pause and resume with the kept session, stops of
// paused handles, and a stop that returns after the closed status; starts and stops from
// several threads at once.
#include <gtest/gtest.h>

#include <thread>

#include "VQNetStream.h"
#include "stream_fixture.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::ParseJsonText;
using vqnettest::StreamSink;

// Drives the C stream calls the way a client program would and compares return codes, the statuses
// and frames gathered in m_sink, and the messages the recorder logged. Param ties a parameter
// block to the fixture: its json points into m_text and its user pointer at m_sink, so both must
// outlive the handle's use of them. A start gives a handle that may be updated, paused and
// resumed, and a stop ends it. A stop that returns -1 needs care: a paused handle is gone
// afterwards, while one refused on the network thread is still running and must be stopped again.
class NetStreamInterface : public vqnettest::StreamTest {
protected:
    vq_net_stream_param Param(const std::string& text)
    {
        // The block only borrows the characters, so the text is copied into a member; a pointer
        // into a temporary such as SessionText() would dangle after the caller's statement. A
        // later Param call overwrites m_text and with it the text behind earlier blocks.
        m_text = text;
        vq_net_stream_param p{};
        p.json = m_text.c_str();
        p.status_callback = &StreamSink::OnStatus;
        p.data_callback = &StreamSink::OnData;
        p.user = &m_sink;
        return p;
    }
    std::string m_text;
};

TEST_F(NetStreamInterface, NullHandlesAndBadTexts)
{
    EXPECT_EQ(vq_net_search_device(), -1);
    EXPECT_EQ(vq_net_update_session_info(nullptr, "{}"), -5);
    EXPECT_EQ(vq_net_pause_preview(nullptr), -5);
    EXPECT_EQ(vq_net_resume_preview(nullptr, nullptr), -5);
    EXPECT_EQ(vq_net_stop_preview(nullptr), -5);
    EXPECT_EQ(vq_net_start_preview(nullptr), nullptr);
    vq_net_stream_param p = Param("{}");
    p.data_callback = nullptr;
    EXPECT_EQ(vq_net_start_preview(&p), nullptr) << "a data callback is required";
    p = Param("not json");
    EXPECT_EQ(vq_net_start_preview(&p), nullptr);
}

TEST_F(NetStreamInterface, StreamTypeNamesTheStream)
{
    Json::Value cfg;
    cfg["auto_frames"] = 1;
    ASSERT_TRUE(StartDevice(cfg));
    // The second column is the stream_mode the recorder must receive. A missing key and an unknown
    // name both fall back to "Mainstream".
    const std::vector<std::pair<const char*, const char*>> rows = {
        {nullptr, "Mainstream"}, {"sub stream", "Substream"}, {"mobile stream", "Mobilestream"},
        {"fourth stream", "Fourthstream"}, {"zero stream", "Zerostream"}, {"other", "Mainstream"},
    };
    // Counts requests across all rows, because the device is started once and its log keeps
    // growing: the third row waits for three type 1 messages, and the last of them is its own.
    std::size_t n = 0;
    for (const auto& row : rows) {
        Json::Value extra(Json::objectValue);
        if (row.first)
            extra["stream type"] = row.first;
        vq_net_stream_param p = Param(SessionText(extra));
        vq_net_stream_handle h = vq_net_start_preview(&p);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(WaitMessages(1, ++n));
        EXPECT_EQ(vq_net_stop_preview(h), 0);
        Json::Value body;
        // The logged body is itself JSON text inside the log entry, so it needs a second parse.
        ASSERT_TRUE(ParseJsonText(MessagesOfType(1).back()["body"].asString(), body));
        EXPECT_EQ(body["stream_mode"].asString(), row.second) << (row.first ? row.first : "none");
    }
}

// A running handle opens its stream a second time in two ways: a session update (after a
// text that is not JSON changed nothing) and a pause with its resume. Each row: what
// happens between the first two frames and the next two, how the stream then ends, and
// what the second opening's head carries.
struct ReopenCase {
    const char* name;
    // Plain function pointers, so the lambdas in the table cannot capture; whatever a step needs
    // has to come in as an argument.
    void (*reopen)(vq_net_stream_handle h, vq_net_stream_param& p, StreamSink& sink, const std::string& session);
    void (*finish)(vq_net_stream_handle h);
    const char* session_id; // the second opening's "session_id"; null: not checked
    bool key_id;            // whether it carries "key_id"
};

const ReopenCase kReopenCases[] = {
    {"UpdateWithTextThatIsNotJsonLeavesTheClientRunning",
     [](vq_net_stream_handle h, vq_net_stream_param&, StreamSink& sink, const std::string& session) {
         auto* w = static_cast<vq::base_client_wrapper*>(h);
         // Holding this copy keeps the old client alive, so a new client cannot land at the same
         // address and compare equal below.
         const auto before = w->client;
         EXPECT_EQ(vq_net_update_session_info(h, "{not json"), -3);
         EXPECT_EQ(vq_net_update_session_info(h, nullptr), -3);
         EXPECT_EQ(w->client, before);
         EXPECT_EQ(sink.CountStatus("network closed"), 0);
         // A real update moves the stream to a fresh opening with the key id.
         EXPECT_EQ(vq_net_update_session_info(h, session.c_str()), 0);
         EXPECT_NE(w->client, before);
     },
     [](vq_net_stream_handle h) { EXPECT_EQ(vq_net_stop_preview(h), 0); }, nullptr, true},
    {"PauseAndResumeReopenWithTheSessionId",
     [](vq_net_stream_handle h, vq_net_stream_param& p, StreamSink& sink, const std::string&) {
         EXPECT_EQ(vq_net_pause_preview(h), 0);
         EXPECT_EQ(sink.CountStatus("network closed"), 1) << "reported before the pause returned";
         EXPECT_EQ(vq_net_pause_preview(h), -1) << "no client while paused";
         // Resuming reuses the caller's block, whose json still points at the fixture's m_text.
         EXPECT_EQ(vq_net_resume_preview(h, &p), 0);
     },
     [](vq_net_stream_handle h) {
         EXPECT_EQ(vq_net_pause_preview(h), 0);
         EXPECT_EQ(vq_net_stop_preview(h), -1) << "paused: no client, the handle is freed all the same";
     },
     "sess-1", false},
};

class NetStreamReopen : public NetStreamInterface, public ::testing::WithParamInterface<ReopenCase> {};

TEST_P(NetStreamReopen, SecondOpening)
{
    const ReopenCase& c = GetParam();
    Json::Value cfg;
    // Each opening brings two frames, so the wait for four below can only end once the second
    // opening has delivered its own.
    cfg["auto_frames"] = 2;
    ASSERT_TRUE(StartDevice(cfg));
    vq_net_stream_param p = Param(SessionText());
    vq_net_stream_handle h = vq_net_start_preview(&p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(m_sink.WaitFrames(2));
    c.reopen(h, p, m_sink, SessionText());
    ASSERT_TRUE(m_sink.WaitFrames(4));
    c.finish(h);
    const auto opens = MessagesOfType(10);
    // Exactly two openings also shows that the refused updates and the repeated pause opened
    // nothing.
    ASSERT_EQ(opens.size(), 2u);
    Json::Value head;
    ASSERT_TRUE(ParseJsonText(opens[1]["head"].asString(), head));
    if (c.session_id)
        EXPECT_EQ(head["session_id"].asString(), c.session_id);
    // An update opens afresh with the key id, whereas a resume presents the kept session id in its
    // place.
    EXPECT_EQ(head.isMember("key_id"), c.key_id);
}

// The row names become test name suffixes, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Ways, NetStreamReopen, ::testing::ValuesIn(kReopenCases),
                         [](const ::testing::TestParamInfo<ReopenCase>& info) { return std::string(info.param.name); });

TEST_F(NetStreamInterface, StopReturnsAfterNetworkClosed)
{
    Json::Value cfg;
    cfg["auto_frames"] = 1;
    ASSERT_TRUE(StartDevice(cfg));
    vq_net_stream_param p = Param(SessionText());
    vq_net_stream_handle h = vq_net_start_preview(&p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(m_sink.WaitFrames(1));
    EXPECT_EQ(vq_net_stop_preview(h), 0);
    EXPECT_EQ(m_sink.CountStatus("network closed"), 1);
    // Counted after the stop has returned; the sleep then gives a late callback time to show up as
    // an extra event.
    const std::size_t events = m_sink.Events().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_sink.Events().size(), events) << "nothing after the stop returned";
}

TEST_F(NetStreamInterface, StopOnTheIoThreadIsRefused)
{
    ASSERT_TRUE(StartDevice());
    vq_net_stream_param p = Param(SessionText());
    vq_net_stream_handle h = vq_net_start_preview(&p);
    ASSERT_NE(h, nullptr);
    // Both start at 0, the success value, so the checks for -1 fail if the calls never ran.
    int stop = 0, pause = 0;
    // Runs the lambda on the network thread and waits for it, so both results are set before they
    // are read.
    ASSERT_TRUE(vqnet::net_pool().get_io_context().sync_call([&] {
        stop = vq_net_stop_preview(h);
        pause = vq_net_pause_preview(h);
    }));
    EXPECT_EQ(stop, -1);
    EXPECT_EQ(pause, -1);
    // The result 0 shows that the refused calls left the client in place, since a paused handle
    // would give -1 here. This stop also ends the handle.
    EXPECT_EQ(vq_net_stop_preview(h), 0);
}

TEST_F(NetStreamInterface, EightThreadsStartPauseResumeAndStop)
{
    Json::Value cfg;
    cfg["auto_frames"] = 5;
    ASSERT_TRUE(StartDevice(cfg));
    const std::string text = SessionText();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    StreamSink sinks[8];
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Param would write the shared m_text from eight threads, so each thread builds its
            // own block around the constant text and its own sink.
            vq_net_stream_param p{};
            p.json = text.c_str();
            p.status_callback = &StreamSink::OnStatus;
            p.data_callback = &StreamSink::OnData;
            p.user = &sinks[t];
            for (int round = 0; round < 3; ++round) {
                vq_net_stream_handle h = vq_net_start_preview(&p);
                if (!h) {
                    ++failures;
                    continue;
                }
                // Thread 0 does not wait and thread 7 waits 35 ms, so the pauses meet the openings
                // at different stages.
                std::this_thread::sleep_for(std::chrono::milliseconds(5 * t));
                if (vq_net_pause_preview(h) != 0)
                    ++failures;
                if (vq_net_resume_preview(h, &p) != 0)
                    ++failures;
                if (vq_net_stop_preview(h) != 0)
                    ++failures;
            }
        });
    }
    // The joins come before the sinks are read, and before the text and sinks that the threads
    // point to go out of scope.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    for (auto& s : sinks) {
        // Six clients a thread (three starts, three resumes), each closed once.
        EXPECT_EQ(s.CountStatus("network closed"), 6);
        // Only an upper bound: unlike the closed status, this one is not demanded of a client that
        // is paused or stopped early.
        EXPECT_LE(s.CountStatus("start open stream"), 6);
    }
}

} // namespace
