// The device callbacks run on network-library threads and turn reports into custom
// events for the windows: which message goes where, what the events copy, and that a
// callback without its context, window or user posts nothing. Frames and microphone data
// go through the adapter's table of library calls, replaced here by recording stand-ins.
#include "adapter/QZKAdapter.h"
#include "adapter/QZKAdapterTypes.h"
#include "adapter/QZKDeviceCalls.h"
#include "adapter/QZKDeviceSearch.h"
#include "adapter/QZKEvents.h"
#include "adapter/QZKIdLookupReply.h"
#include "adapter/QZKLibraryStart.h"
#include "adapter/QZKNetCallbacks.h"
#include "adapter/QZKPlayCallbacks.h"
#include "adapter/QZKWin.h"

#include "adapter_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using vqadaptertest::EventSink;
using vqadaptertest::PumpQueued;
using vqadaptertest::SeenEvent;

// The join makes this call synchronous: everything the work captures by reference outlives the
// thread, and whatever it wrote to g_handed or to local answers can be read afterwards without a
// lock. Events posted meanwhile stay queued for the main thread until the test calls PumpQueued,
// so a check on a sink before that call would find it empty.
void FromNetThread(const std::function<void()>& work)
{
    std::thread thread(work);
    thread.join();
}

// What the callbacks handed to the libraries (touched on one library thread at a time).
struct HandedOn {
    // The bytes are copied because the caller's buffer is on loan for the call. A null frame is
    // kept as an empty array, so here it looks the same as a frame of length 0.
    struct Frame {
        void* play;
        QByteArray bytes;
    };
    std::vector<Frame> frames;
    // What RecordFrame gives back as the play library's answer. A test changes it between two
    // calls to steer the callback under test: 0 stands for accepted, -1 for refused.
    int frameAnswer = 0;
    std::vector<void*> moreDataAsked;
    std::vector<std::pair<void*, QByteArray>> microphone;
    // A whole copy of the last search request. Its callback and user fields let a test play the
    // library's part later and call back with exactly what the adapter registered.
    VQNetSearchDevParam search{};
    int searches = 0;
};
// The table holds plain function pointers, which cannot carry state of their own, so the recorders
// write to this one global. RecordingCalls clears it, and a test that reads it needs one of those
// alive.
HandedOn g_handed;

int RecordFrame(VQPlayHandle play, __VQ_FRAME_S__* frame, int length)
{
    // The frame is recorded before the answer is chosen, so a refused frame is in the list too and
    // counts in the expected totals.
    g_handed.frames.push_back({play, frame ? QByteArray(reinterpret_cast<const char*>(frame), length) : QByteArray()});
    return g_handed.frameAnswer;
}

void RecordMoreData(void* recordPlay)
{
    g_handed.moreDataAsked.push_back(recordPlay);
}

int RecordMicrophone(void* talk, const void* frame, unsigned length)
{
    g_handed.microphone.emplace_back(talk, QByteArray(static_cast<const char*>(frame), static_cast<int>(length)));
    return 1;
}

void RecordSearch(const VQNetSearchDevParam* param)
{
    g_handed.search = *param;
    ++g_handed.searches;
}

// Puts the recording stand-ins in the table for one test.
class RecordingCalls {
public:
    // Clearing comes first, so counts and lists start at zero whatever an earlier test left
    // behind. Only these four entries are replaced; a test that reaches another entry of the table
    // would still get what was there before.
    RecordingCalls()
    {
        g_handed = HandedOn{};
        QZKDeviceCalls& calls = QZKDeviceLibrary::Calls();
        calls.inputNetFrame = &RecordFrame;
        calls.reqRecordData = &RecordMoreData;
        calls.sendDualtalkData = &RecordMicrophone;
        calls.searchDev = &RecordSearch;
    }
    // Restoring in the destructor also covers a failed ASSERT, which returns from the test at
    // once. Otherwise the following tests would go on using the recorders.
    ~RecordingCalls() { QZKDeviceLibrary::UseRealLibraries(); }
};

// Makes a recognisable pointer from a number. Nothing may dereference it: it is good only for code
// that passes it along and for comparisons, which is why tests using it with library calls need
// RecordingCalls.
void* Fake(uintptr_t n)
{
    return reinterpret_cast<void*>(n);
}

// Builds a context with two different fake pointers, so a test can tell which of them a callback
// used: 0x6000 shows up with frames, 0x5000 with the request for more data. The memset leaves each
// field not set here at zero. Callbacks get the address of the returned copy, so the caller has to
// keep it alive until they are done.
_ZK_PREVIEW_ DeviceContext(QObject* receiver, void* user, QZKWin* owner)
{
    _ZK_PREVIEW_ context;
    std::memset(&context, 0, sizeof context);
    context.netHandle = Fake(0x5000);
    context.playInstance = Fake(0x6000);
    context.receiver = receiver;
    context.user = user;
    context.owner = owner;
    return context;
}

// Swapping with an empty vector hands over the events and leaves the sink empty, so each round of
// a table loop counts its own events and not those of the round before.
std::vector<SeenEvent> Take(EventSink& sink)
{
    std::vector<SeenEvent> seen;
    seen.swap(sink.seen);
    return seen;
}

TEST(DeviceEvents, MessagesReachTheirWindowsByRange)
{
    EventSink connectionWindow, previewWindow;
    int connectionUser = 0, previewUser = 0;
    QZKWin win;
    win.SetConnectionTarget(&connectionWindow, &connectionUser);
    // One context for the stream messages: its own window and an owner, so that a
    // message routed by the wrong rule would show up in the wrong window.
    _ZK_PREVIEW_ stream = DeviceContext(&previewWindow, &previewUser, &win);

    enum class To { Nowhere, Connection, Preview };
    struct Case {
        unsigned message;
        // The callback receives an untyped pointer, and the message number alone tells what it
        // points to: the QZKWin for the low messages, a stream context from 200 on. The table has
        // to pair them rightly, since a wrong pairing would make the callback read one type as the
        // other.
        bool userIsAdapter;
        To to;
        int type;
    };
    // The rows sit on the edges of the ranges: 109 is delivered and 110 dropped, 207 delivered and
    // 208 dropped. Around 303 there is no plain range, as 304 is dropped while 306 and 307 pass.
    // The largest unsigned value guards the comparison: taken as signed it would be -1 and fall
    // below 110, among the connection messages.
    const Case cases[] = {
        {0, true, To::Connection, 1000},    {55, true, To::Connection, 1000},  {109, true, To::Connection, 1000},
        {110, true, To::Nowhere, 0},        {121, true, To::Nowhere, 0},       {199, true, To::Nowhere, 0},
        {200, false, To::Preview, 1002},    {204, false, To::Preview, 1002},   {207, false, To::Preview, 1002},
        {208, false, To::Nowhere, 0},       {303, false, To::Connection, 1016}, {304, false, To::Nowhere, 0},
        {306, false, To::Connection, 1016}, {307, false, To::Connection, 1016}, {350, false, To::Nowhere, 0},
        {0xFFFFFFFFu, false, To::Nowhere, 0},
    };
    for (const Case& c : cases) {
        // Both branches are cast to void pointer because the conditional operator needs one common
        // type, and these two have none.
        void* user = c.userIsAdapter ? static_cast<void*>(&win) : static_cast<void*>(&stream);
        FromNetThread([&] { ConnectionCallback(c.message, user); });
        PumpQueued();
        const auto atConnection = Take(connectionWindow);
        const auto atPreview = Take(previewWindow);
        SCOPED_TRACE("message " + std::to_string(c.message));
        ASSERT_EQ(atConnection.size(), c.to == To::Connection ? 1u : 0u);
        ASSERT_EQ(atPreview.size(), c.to == To::Preview ? 1u : 0u);
        // Both vectors are empty for a dropped message, so picking element 0 below would read past
        // the end.
        if (c.to == To::Nowhere)
            continue;
        const SeenEvent& e = c.to == To::Connection ? atConnection[0] : atPreview[0];
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.message, static_cast<int>(c.message));
        // Messages such as 303 come in through the stream context but leave through its owner, so
        // they carry the owner's connectionUser and not the context's own previewUser.
        EXPECT_EQ(e.user, c.to == To::Connection ? static_cast<void*>(&connectionUser) : &previewUser);
        EXPECT_TRUE(e.onMainThread);
    }
}

TEST(DeviceEvents, AlarmCodesAndTheirCopies)
{
    EventSink window;
    int user = 0;
    QZKWin win;
    win.SetConnectionTarget(&window, &user);
    const char body[] = "motion on channel 2";
    struct Case {
        unsigned short code;
        unsigned length;
        int type;
        bool hasData; // an analysis alarm keeps an empty buffer for empty data
    };
    // Code 567 lies between 566 and 568 yet gives the other type, so the choice goes by single
    // codes and not by a range. The full length is 20: 19 characters and the closing NUL, which is
    // copied like any other byte.
    const Case cases[] = {{566, sizeof body, 1015, true}, {568, sizeof body, 1015, true}, {567, sizeof body, 1006, true},
                          {1, sizeof body, 1006, true},   {566, 0, 1015, true},           {567, 0, 1006, false}};
    for (const Case& c : cases) {
        FromNetThread([&] { AlarmRptCallback(c.code, body, c.length, &win); });
        PumpQueued();
        const auto seen = Take(window);
        SCOPED_TRACE("code " + std::to_string(c.code) + " length " + std::to_string(c.length));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].type, c.type);
        EXPECT_EQ(seen[0].code, c.code);
        EXPECT_EQ(seen[0].user, &user);
        // This check is what separates an empty buffer from none at all. The comparison of the
        // bytes below cannot do it, because an empty and a null QByteArray compare equal.
        EXPECT_EQ(seen[0].hasData, c.hasData);
        EXPECT_EQ(seen[0].length, c.length);
        EXPECT_EQ(seen[0].data, QByteArray(body, static_cast<int>(c.length)));
    }
}

// The limits of the copies, built directly: at the limit the data is copied, above it
// the event is empty.
TEST(DeviceEvents, CopyingLimits)
{
    // The buffer is one byte longer than the largest length that is copied, 0xFFFFF. The case with
    // 0xFFFFFFFF claims far more than the buffer holds, so the length has to be judged before a
    // single byte is read.
    const std::vector<char> big(0x100000, 'x');
    int user = 0;
    struct Case {
        unsigned length;
        bool copied;
    };
    for (const Case& c : {Case{0xFFFFF, true}, Case{0x100000, false}, Case{0xFFFFFFFFu, false}}) {
        SCOPED_TRACE(c.length);
        QAlaramEvent alarm(kZKEventAlarm, 567, &user, big.data(), c.length);
        QInAnalysisEvent analysis(kZKEventAnalysisAlarm, 566, &user, big.data(), c.length);
        QQueryLogEvent log(kZKEventLogQuery, &user, big.data(), c.length);
        // The analysis event derives from the alarm event, so one loop can check both through the
        // base pointer and shows that they share the same limit.
        for (const QAlaramEvent* e : {static_cast<const QAlaramEvent*>(&alarm), static_cast<const QAlaramEvent*>(&analysis)}) {
            EXPECT_EQ(e->code != 0, c.copied);
            // Over the limit the user pointer is dropped along with the data. A window that
            // handles these events must therefore expect a null user and not take it as its own.
            EXPECT_EQ(e->user, c.copied ? &user : nullptr);
            EXPECT_EQ(e->data != nullptr, c.copied);
            EXPECT_EQ(e->length, c.copied ? c.length : 0u);
        }
        EXPECT_EQ(log.user, c.copied ? &user : nullptr);
        EXPECT_EQ(log.data != nullptr, c.copied);
        EXPECT_EQ(log.length, c.copied ? c.length : 0u);
        if (c.copied) {
            // An event is delivered after the callback has returned, when the library's buffer may
            // hold something else, so keeping the caller's pointer would not do.
            EXPECT_NE(alarm.data, big.data()) << "the event owns a copy";
            EXPECT_EQ(std::memcmp(alarm.data, big.data(), c.length), 0);
            EXPECT_EQ(std::memcmp(log.data, big.data(), c.length), 0);
        }
    }
    // This event type has a much lower limit than the alarm and log events: 1023 bytes are copied,
    // 1024 already give an empty event.
    for (const Case& c : {Case{1023, true}, Case{1024, false}, Case{0x100000, false}}) {
        SCOPED_TRACE(c.length);
        QDevDataEvent data(kZKEventRecordDetail, big.data(), c.length, &user);
        EXPECT_EQ(data.user, c.copied ? &user : nullptr);
        EXPECT_EQ(data.data != nullptr, c.copied);
        EXPECT_EQ(data.length, c.copied ? c.length : 0u);
    }
    QDevDataEvent endMark(kZKEventSearchReply, nullptr, 0, &user);
    EXPECT_EQ(endMark.user, nullptr);
    EXPECT_EQ(endMark.length, 0u);
    // A length of 5 with a null pointer must not be believed: the event comes out empty, with
    // code, user and length all zero, so a reader that trusts the length reads nothing.
    QAlaramEvent noData(kZKEventAlarm, 567, &user, nullptr, 5);
    EXPECT_EQ(noData.code, 0);
    EXPECT_EQ(noData.user, nullptr);
    EXPECT_EQ(noData.length, 0u);
}

// Oversized alarm and log data arrive as events without data, not as no event.
TEST(DeviceEvents, OversizedAlarmAndLogDataGiveEventsWithoutData)
{
    EventSink window;
    int user = 0;
    QZKWin win;
    win.SetConnectionTarget(&window, &user);
    const std::vector<char> big(0x100000, 'y');
    // All four calls run on one thread and post to one window, so the events arrive in call order
    // and can be checked by index. The first three are one byte over the limit; the last is
    // exactly at it and shows that the same path still carries data.
    FromNetThread([&] {
        AlarmRptCallback(567, big.data(), 0x100000, &win);
        AlarmRptCallback(566, big.data(), 0x100000, &win);
        ZKNetQueryLogCallbackFun(const_cast<char*>(big.data()), 0x100000, &window);
        ZKNetQueryLogCallbackFun(const_cast<char*>(big.data()), 0xFFFFF, &window);
    });
    PumpQueued();
    const auto seen = Take(window);
    ASSERT_EQ(seen.size(), 4u);
    const int types[] = {1006, 1015, 1017, 1017};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].type, types[i]);
        EXPECT_FALSE(seen[i].hasData);
        EXPECT_EQ(seen[i].length, 0u);
        EXPECT_EQ(seen[i].code, 0);
        EXPECT_EQ(seen[i].user, nullptr);
    }
    EXPECT_EQ(seen[3].type, 1017);
    EXPECT_EQ(seen[3].length, 0xFFFFFu);
    EXPECT_EQ(seen[3].user, static_cast<void*>(&window)) << "the log window is the event's user";
    EXPECT_EQ(seen[3].data, QByteArray(big.data(), 0xFFFFF));
}

TEST(DeviceEvents, UpgradeAndDownloadStatus)
{
    EventSink upgradeWindow, downloadWindow;
    int upgradeUser = 0, downloadUser = 0;
    QZKWin win;
    win.SetUpgradeTarget(&upgradeWindow, &upgradeUser);
    // The network library's record of one camera's progress: size, channel, finished, progress.
    struct {
        // The 12 matches the size of this struct: two 4-byte fields and two 1-byte fields make 10,
        // padded to the 4-byte alignment. Field order and widths are the layout the callback
        // reads, so they must not be rearranged.
        int32_t size;
        int32_t channel;
        int8_t finished;
        int8_t progress;
    } camera = {12, 3, 1, 100};
    _ZK_DOWNLOAD_ download{Fake(0x7000), &downloadWindow, &downloadUser};
    FromNetThread([&] {
        // For 402 the number is the address of the record above, so that record must live until
        // the callback returns. For the other codes used here the number is the value itself.
        RemoteUpgradeCallback(402, reinterpret_cast<uintptr_t>(&camera), &win);
        RemoteUpgradeCallback(394, 57, &win);
        RemoteUpgradeCallback(391, 0, &win);
        DownloadRecordStatusCallback(295, 40, &download);
        DownloadRecordStatusCallbackEx(291, 1, 6, &download);
    });
    PumpQueued();
    const auto upgrade = Take(upgradeWindow);
    ASSERT_EQ(upgrade.size(), 3u);
    struct Expect {
        int code;
        unsigned value;
        int channel;
    };
    // For 402 the event takes its code from the finished field (1), its value from progress (100)
    // and its channel from the record (3). For 394 and 391 code and value pass through unchanged,
    // and the channel is -1 because no record names one.
    const Expect expected[] = {{1, 100, 3}, {394, 57, -1}, {391, 0, -1}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(upgrade[i].type, 1007);
        EXPECT_EQ(upgrade[i].code, expected[i].code);
        EXPECT_EQ(upgrade[i].value, expected[i].value);
        EXPECT_EQ(upgrade[i].channel, expected[i].channel);
        EXPECT_EQ(upgrade[i].user, &upgradeUser);
        EXPECT_EQ(upgrade[i].extra, 0u);
    }
    const auto downloads = Take(downloadWindow);
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0].type, 1008);
    EXPECT_EQ(downloads[0].code, 295);
    EXPECT_EQ(downloads[0].value, 40u);
    EXPECT_EQ(downloads[0].channel, -1);
    EXPECT_EQ(downloads[0].extra, 0u);
    EXPECT_EQ(downloads[0].user, &downloadUser);
    EXPECT_EQ(downloads[1].code, 291);
    // The extended callback's third argument, 6, ends up here; the plain form has no such argument
    // and leaves 0.
    EXPECT_EQ(downloads[1].extra, 6u);
}

TEST(DeviceEvents, FramesAndMicrophoneDataGoThroughTheLibraryCalls)
{
    RecordingCalls calls;
    EventSink window;
    int user = 0;
    _ZK_PREVIEW_ context = DeviceContext(&window, &user, nullptr);
    // Two different pointers again: frames from the device go to 0x9000, the play side, and
    // microphone data goes to 0x8000, the talk side. Swapping them in the callbacks would show in
    // the checks below.
    _ZK_DUALTALk_ talk{Fake(0x8000), Fake(0x9000), &window, &user};
    char frame[48] = "frame";
    int answers[2] = {};
    FromNetThread([&] {
        DataCallback(frame, sizeof frame, &context);
        g_handed.frameAnswer = 0;
        // The answer is turned round on its way back: the play library's 0 becomes 1 for the
        // network library, and its -1 becomes 0.
        answers[0] = RecordPlayDataCallback(frame, 16, &context);
        g_handed.frameAnswer = -1;
        answers[1] = RecordPlayDataCallback(frame, 8, &context);
        DualtalkDataCallback(frame, 40, &talk);
        EXPECT_EQ(dual_speak_callback(6, "speech", &talk), 0);
        playbackInfo(VQPLAY_MSG_QUEUE_LOW_AGAIN, &context);
    });
    EXPECT_EQ(answers[0], 1) << "taken";
    EXPECT_EQ(answers[1], 0) << "refused: the library offers it again";
    // Four frames in all: one live, two recorded and one from the talk. The refused one is among
    // them.
    ASSERT_EQ(g_handed.frames.size(), 4u);
    const void* plays[] = {Fake(0x6000), Fake(0x6000), Fake(0x6000), Fake(0x9000)};
    const int lengths[] = {48, 16, 8, 40};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g_handed.frames[i].play, plays[i]);
        // Each call passed a leading part of the same buffer, so the length is what tells the
        // frames apart: 48, 16, 8 and 40 bytes.
        EXPECT_EQ(g_handed.frames[i].bytes, QByteArray(frame, lengths[i]));
    }
    ASSERT_EQ(g_handed.microphone.size(), 1u);
    EXPECT_EQ(g_handed.microphone[0].first, Fake(0x8000));
    EXPECT_EQ(g_handed.microphone[0].second, QByteArray("speech"));
    ASSERT_EQ(g_handed.moreDataAsked.size(), 1u);
    EXPECT_EQ(g_handed.moreDataAsked[0], Fake(0x5000)) << "the record play asks its stream for more";
    PumpQueued();
    EXPECT_TRUE(window.seen.empty()) << "frames and the queue-low report post nothing";
}

TEST(DeviceEvents, TalkEndArrivesOnceAs350)
{
    RecordingCalls calls;
    EventSink window;
    int user = 0;
    _ZK_DUALTALk_ talk{Fake(0x8000), Fake(0x9000), &window, &user};
    // A null frame of length 0 marks the end of the talk. It becomes an event and is not handed to
    // the play library, as the empty frame list below confirms.
    FromNetThread([&] { DualtalkDataCallback(nullptr, 0, &talk); });
    PumpQueued();
    ASSERT_EQ(window.seen.size(), 1u);
    EXPECT_EQ(window.seen[0].type, 1011);
    EXPECT_EQ(window.seen[0].message, 350);
    EXPECT_EQ(window.seen[0].user, &user);
    EXPECT_TRUE(g_handed.frames.empty());
}

TEST(DeviceEvents, RemoteTestReachesItsArmedWindowOnce)
{
    EventSink window, other;
    int user = 0;
    QZKWin win;
    // A window is armed per code, and a delivered result uses that arming up. Of the four calls in
    // the first thread only the first finds a window, so with the later result for code 9 two
    // events are expected.
    win.ArmRemoteTest(723, &other, &user);
    win.ArmRemoteTest(723, &window, &user); // the later arming replaces the earlier
    win.ArmRemoteTest(9, nullptr, &user);   // cleared: dropped without an event
    char result[] = "ok";
    FromNetThread([&] {
        RemoteTestCallback(723, result, 2, &win);
        RemoteTestCallback(723, result, 2, &win); // disarmed by the first
        RemoteTestCallback(8, result, 2, &win);   // never armed
        RemoteTestCallback(9, result, 2, &win);
    });
    // A cleared code can be armed again. The result is then passed with length 1, so just "o"
    // arrives: the given length decides, not the closing NUL.
    win.ArmRemoteTest(9, &window, &user);
    FromNetThread([&] { RemoteTestCallback(9, result, 1, &win); });
    PumpQueued();
    EXPECT_TRUE(other.seen.empty());
    ASSERT_EQ(window.seen.size(), 2u);
    EXPECT_EQ(window.seen[0].type, 1010);
    EXPECT_EQ(window.seen[0].code, 723);
    EXPECT_EQ(window.seen[0].user, &user);
    EXPECT_EQ(window.seen[0].data, QByteArray("ok"));
    EXPECT_EQ(window.seen[1].code, 9);
    EXPECT_EQ(window.seen[1].data, QByteArray("o"));
}

TEST(DeviceEvents, RecordSearchPostsFixedSizeCopies)
{
    EventSink window;
    int user = 0;
    QZKRecordQuery query{&window, &user};
    char record[76];
    for (int i = 0; i < 76; ++i)
        record[i] = static_cast<char>(i);
    // Five reports give three events. The detail of 76 bytes is cut to the fixed 56, the outline
    // is 12 bytes, and the short detail and the null outline are dropped.
    FromNetThread([&] {
        QueryRecordDetailCallback(record, 56, &query);
        QueryRecordDetailCallback(record, 76, &query);
        QueryRecordDayOutlineCallback(record, 12, &query);
        QueryRecordDetailCallback(record, 12, &query); // too short for a detail: not read past
        QueryRecordDayOutlineCallback(nullptr, 12, &query);
    });
    PumpQueued();
    ASSERT_EQ(window.seen.size(), 3u);
    const int types[] = {1003, 1003, 1004};
    const int sizes[] = {56, 56, 12};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(window.seen[i].type, types[i]);
        EXPECT_EQ(window.seen[i].data, QByteArray(record, sizes[i]));
        EXPECT_EQ(window.seen[i].user, &user);
    }
}

TEST(DeviceEvents, TunnelResult)
{
    EventSink window;
    const unsigned short status = 0x1234;
    bool answers[2] = {};
    FromNetThread([&] {
        // The answer is true with or without a window, so it says nothing about whether an event
        // was posted; the count of one below does.
        answers[0] = P2PTunnelReqCallback(&status, 0, &window);
        answers[1] = P2PTunnelReqCallback(&status, 0, nullptr);
    });
    PumpQueued();
    EXPECT_TRUE(answers[0] && answers[1]);
    ASSERT_EQ(window.seen.size(), 1u);
    EXPECT_EQ(window.seen[0].type, 1014);
    EXPECT_EQ(window.seen[0].status, 0x1234);
}

// Every callback, given no context, a context without its window, or one without the
// window's user pointer, posts nothing and hands nothing on.
TEST(DeviceEvents, NullContextsReceiversOrUsersPostNothing)
{
    RecordingCalls calls;
    EventSink window;
    int user = 0;
    char data[64] = {};
    // The three adapters lack different things: this one has no target at all, the next has a
    // window without a user, the third a user without a window. Each half must be checked on its
    // own, since one being set says nothing about the other.
    QZKWin noTarget;
    QZKWin noUser;
    noUser.SetConnectionTarget(&window, nullptr);
    noUser.SetUpgradeTarget(&window, nullptr);
    QZKWin noReceiver;
    noReceiver.SetConnectionTarget(nullptr, &user);
    noReceiver.SetUpgradeTarget(nullptr, &user);
    _ZK_PREVIEW_ previewNoReceiver = DeviceContext(nullptr, &user, &noTarget);
    _ZK_PREVIEW_ previewNoUser = DeviceContext(&window, nullptr, &noTarget);
    _ZK_PREVIEW_ recordNoOwner = DeviceContext(&window, &user, nullptr);
    _ZK_PREVIEW_ noInstance = DeviceContext(&window, &user, nullptr);
    noInstance.playInstance = nullptr;
    _ZK_DOWNLOAD_ downloads[] = {{nullptr, nullptr, &user}, {nullptr, &window, nullptr}};
    _ZK_DUALTALk_ talks[] = {{nullptr, nullptr, nullptr, &user}, {nullptr, nullptr, &window, nullptr}};
    QZKRecordQuery queries[] = {{nullptr, &user}, {&window, nullptr}};
    int recordAnswers = 0;
    FromNetThread([&] {
        // The cast gives the first element the same type as the others; a bare nullptr would leave
        // the list without one common type to loop over.
        for (QZKWin* win : {static_cast<QZKWin*>(nullptr), &noTarget, &noUser, &noReceiver}) {
            ConnectionCallback(0, win);
            AlarmRptCallback(567, data, 8, win);
            AlarmRptCallback(566, data, 8, win);
            RemoteUpgradeCallback(394, 5, win);
            RemoteTestCallback(1, data, 8, win);
            // Callbacks take the adapter as a pointer that may be null, but a member function
            // cannot be called on a null object, so the direct posts skip that round.
            if (win) {
                win->PostConnectionEvent(1);
                win->PostPlayEvent(303);
                win->PostUpdateEvent(391, nullptr);
            }
        }
        // The context without an owner has a valid window and user, so message 204 would rightly
        // reach the window. It is left out there and used for 303 alone, which needs the owner.
        for (unsigned message : {204u, 303u})
            for (_ZK_PREVIEW_* context : {static_cast<_ZK_PREVIEW_*>(nullptr), &previewNoReceiver, &previewNoUser,
                                         &recordNoOwner})
                if (context != &recordNoOwner || message == 303u)
                    ConnectionCallback(message, context);
        DataCallback(data, 8, nullptr);
        DataCallback(data, 8, &noInstance);
        recordAnswers += RecordPlayDataCallback(data, 8, nullptr);
        recordAnswers += RecordPlayDataCallback(data, 8, &noInstance);
        for (_ZK_DOWNLOAD_* d : {static_cast<_ZK_DOWNLOAD_*>(nullptr), &downloads[0], &downloads[1]}) {
            DownloadRecordStatusCallback(295, 1, d);
            DownloadRecordStatusCallbackEx(295, 1, 2, d);
        }
        for (_ZK_DUALTALk_* t : {static_cast<_ZK_DUALTALk_*>(nullptr), &talks[0], &talks[1]})
            DualtalkDataCallback(nullptr, 0, t);
        DualtalkDataCallback(data, 8, nullptr);
        dual_speak_callback(8, data, nullptr);
        for (QZKRecordQuery* q : {static_cast<QZKRecordQuery*>(nullptr), &queries[0], &queries[1]}) {
            QueryRecordDetailCallback(data, 56, q);
            QueryRecordDayOutlineCallback(data, 12, q);
        }
        ZKNetQueryLogCallbackFun(data, 8, nullptr);
        // The library gets its normal answer even though there is no window to post to. The tunnel
        // callback below behaves alike for a missing status, while the search callback answers 0
        // for a missing context.
        EXPECT_EQ(GetHttpReqCallback("<response/>", 11, nullptr), 1);
        EXPECT_TRUE(P2PTunnelReqCallback(nullptr, 0, &window));
        EXPECT_EQ(SearchDevCallback(nullptr, nullptr), 0);
    });
    PumpQueued();
    EXPECT_TRUE(window.seen.empty()) << window.seen.size() << " events, the first of type "
                                     << (window.seen.empty() ? 0 : window.seen[0].type);
    EXPECT_EQ(recordAnswers, 0) << "a frame without a play instance is not taken";
    EXPECT_TRUE(g_handed.frames.empty());
    EXPECT_TRUE(g_handed.microphone.empty());
}

TEST(DeviceEvents, SearchRepliesThenTheEndMark)
{
    RecordingCalls calls;
    EventSink window;
    int user = 0;
    // The counter is shared by the whole process, so the tests compare with its value at the start
    // and not with zero.
    const int before = QZKLiveSearchContexts();
    QZKUserParam param{&window, &user};
    void* search = QZKWin::SearchDev(&param);
    ASSERT_EQ(g_handed.searches, 1);
    // The pointer SearchDev returns is also the user pointer registered with the library. Both
    // sides thus hold the same context, and it is freed when the second of them lets go.
    EXPECT_EQ(g_handed.search.user, search);
    ASSERT_EQ(g_handed.search.callback, &SearchDevCallback);
    SearchDevRsp reply;
    for (int i = 0; i < VQNET_SEARCH_RSP_SIZE; ++i)
        reply.data[i] = static_cast<unsigned char>(i * 7);
    int answers[2] = {};
    FromNetThread([&] {
        answers[0] = g_handed.search.callback(&reply, search);
        answers[1] = g_handed.search.callback(nullptr, search); // the library's end
    });
    EXPECT_EQ(answers[0], 1);
    EXPECT_EQ(answers[1], 1);
    PumpQueued();
    ASSERT_EQ(window.seen.size(), 2u);
    EXPECT_EQ(window.seen[0].type, 1001);
    EXPECT_EQ(window.seen[0].data, QByteArray(reinterpret_cast<const char*>(reply.data), VQNET_SEARCH_RSP_SIZE));
    EXPECT_EQ(window.seen[0].user, &user);
    EXPECT_EQ(window.seen[1].type, 1001);
    EXPECT_FALSE(window.seen[1].hasData);
    EXPECT_EQ(window.seen[1].length, 0u);
    EXPECT_EQ(window.seen[1].user, nullptr) << "the end mark is an empty event";
    EXPECT_EQ(QZKLiveSearchContexts(), before + 1) << "the adapter still holds it";
    // The end call above already gave up the library's hold, so this stop releases the last one.
    // The pointer must not be used after it.
    QZKWin::SearchDevStop(search);
    EXPECT_EQ(QZKLiveSearchContexts(), before) << "freed by the stop, the last holder";
}

TEST(DeviceEvents, SearchStoppedBeforeTheEndIsFreedByTheEnd)
{
    RecordingCalls calls;
    EventSink window;
    int user = 0;
    const int before = QZKLiveSearchContexts();
    QZKUserParam param{&window, &user};
    void* search = QZKWin::SearchDev(&param);
    QZKWin::SearchDevStop(search);
    EXPECT_EQ(QZKLiveSearchContexts(), before + 1) << "the library may still call back";
    SearchDevRsp reply{};
    // Starting from -1 makes the zeros below proof that both calls really answered. Zero tells the
    // library that the search is no longer wanted, where a running search answers 1.
    int answers[2] = {-1, -1};
    FromNetThread([&] {
        answers[0] = SearchDevCallback(&reply, search);
        answers[1] = SearchDevCallback(nullptr, search);
    });
    EXPECT_EQ(answers[0], 0);
    EXPECT_EQ(answers[1], 0);
    EXPECT_EQ(QZKLiveSearchContexts(), before) << "freed by the end call, the last holder";
    PumpQueued();
    EXPECT_TRUE(window.seen.empty());
}

int StartedLibrary()
{
    return 1;
}
int StartedPlayLibrary(int, int, const char*)
{
    return 0;
}
int Released()
{
    return 0;
}

// One search at a time: a second start while one runs is refused; after the stop the
// next one starts, and the stopped one's context waits for the library's end call.
TEST(DeviceEvents, OneSearchAtATimeThroughTheFreeFunctions)
{
    RecordingCalls calls;
    // Starting a search through the free functions first starts the libraries, so the start table
    // is replaced as well. The two starts report success differently: 1 from the first, 0 from the
    // play library.
    QZKLibraryStart::Calls() = QZKLibraryCalls{&StartedLibrary, &Released, &StartedPlayLibrary, &Released};
    EventSink window;
    int user = 0;
    const int before = QZKLiveSearchContexts();
    QZKUserParam param{&window, &user};
    EXPECT_EQ(QZKAdapterSearchDev(1, &param), 1) << "only library kind 0";
    EXPECT_EQ(QZKAdapterStopSearch(1), 1);
    EXPECT_EQ(g_handed.searches, 0);
    ASSERT_EQ(QZKAdapterSearchDev(0, &param), 0);
    // Saved now because the stop sets the global to null, while the end call for this search still
    // has to name its context later.
    void* first = g_ZKsearch;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(QZKAdapterSearchDev(0, &param), 1) << "a search runs already";
    EXPECT_EQ(g_handed.searches, 1);
    EXPECT_EQ(QZKAdapterStopSearch(0), 0);
    EXPECT_EQ(g_ZKsearch, nullptr);
    EXPECT_EQ(QZKAdapterStopSearch(0), 0) << "nothing to stop";
    ASSERT_EQ(QZKAdapterSearchDev(0, &param), 0);
    EXPECT_EQ(g_handed.searches, 2);
    // Two contexts are alive: the stopped first search, held until its end call, and the second
    // one that is running.
    EXPECT_EQ(QZKLiveSearchContexts(), before + 2);
    FromNetThread([&] { SearchDevCallback(nullptr, first); });
    EXPECT_EQ(QZKLiveSearchContexts(), before + 1) << "the stopped search is freed by its end call";
    EXPECT_EQ(QZKAdapterStopSearch(0), 0);
    // The recorded request is the one of the second search by now, so its user field names the
    // context still waiting for its end call. With the stop before it, this call frees that
    // context.
    FromNetThread([&] { SearchDevCallback(nullptr, g_handed.search.user); });
    EXPECT_EQ(QZKLiveSearchContexts(), before);
    PumpQueued();
    EXPECT_TRUE(window.seen.empty()) << "stopped searches post nothing";
    // The order matters: the release has to go through the replaced table, since the real
    // libraries were never started here. Only then is the real table put back.
    QZKAdapterRelease();
    QZKLibraryStart::UseRealLibraries();
}

// The id server's reply, as XML with or without text before it.
TEST(DeviceEvents, IdLookupReplyTable)
{
    struct Case {
        const char* name;
        std::string reply;
        QByteArray address;
        unsigned short media, http;
    };
    const std::string longAddress(40, 'a');
    // The expected values mark the limits. A 40-character address is cut to 31, leaving room for
    // the NUL. Port 70000 exceeds 65535 and gives 0, not the 4464 that plain truncation would
    // leave; -1 gives 0 too. In the malformed reply the address read before the break is kept, and
    // the unfinished port stays 0.
    const Case cases[] = {
        {"any order", "<response><HttpPort>80</HttpPort><MediaPort>9000</MediaPort><RemoteIP>10.0.0.2</RemoteIP></response>",
         "10.0.0.2", 9000, 80},
        {"none of them", "<response><Status>ok</Status></response>", "", 0, 0},
        {"text before", "HTTP/1.1 200 OK\r\n\r\n<?xml?>junk<response><Other/><RemoteIP>192.168.1.9</RemoteIP>"
                        "<MediaPort>6036</MediaPort></response>",
         "192.168.1.9", 6036, 0},
        {"nested and missing", "<response><dev><MediaPort>5000</MediaPort></dev></response>", "", 5000, 0},
        {"long address", "<response><RemoteIP>" + longAddress + "</RemoteIP></response>",
         QByteArray(longAddress.c_str(), 31), 0, 0},
        {"port out of range", "<response><MediaPort>70000</MediaPort><HttpPort>-1</HttpPort></response>", "", 0, 0},
        {"malformed", "<response><RemoteIP>10.1.1.1</RemoteIP><MediaPort>90<</response>", "10.1.1.1", 0, 0},
        {"only the first three count",
         "<response><RemoteIP>1.1.1.1</RemoteIP><MediaPort>1</MediaPort><HttpPort>2</HttpPort>"
         "<RemoteIP>2.2.2.2</RemoteIP></response>",
         "1.1.1.1", 1, 2},
        {"not xml", "no reply", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventSink window;
        int answer = 0;
        FromNetThread([&] { answer = GetHttpReqCallback(c.reply.data(), static_cast<int>(c.reply.size()), &window); });
        PumpQueued();
        EXPECT_EQ(answer, 1);
        ASSERT_EQ(window.seen.size(), 1u);
        const SeenEvent& e = window.seen[0];
        EXPECT_EQ(e.type, 1013);
        EXPECT_EQ(e.address.size(), 32);
        EXPECT_EQ(e.address[31], '\0') << "always ends with a NUL";
        // Building the array from the plain character pointer stops at the first NUL, which takes
        // the padding off the 32 bytes before comparing.
        EXPECT_EQ(QByteArray(e.address.constData()), c.address);
        EXPECT_EQ(e.mediaPort, c.media);
        EXPECT_EQ(e.httpPort, c.http);
    }
    EventSink window;
    // A null reply is treated as one without any values: the claimed length 10 is ignored, and the
    // window still gets its event, with an empty address and port 0. A missing window, in
    // contrast, means no event.
    FromNetThread([&] { GetHttpReqCallback(nullptr, 10, &window); });
    PumpQueued();
    ASSERT_EQ(window.seen.size(), 1u);
    EXPECT_EQ(window.seen[0].address[0], '\0');
    EXPECT_EQ(window.seen[0].mediaPort, 0);
}

} // namespace
