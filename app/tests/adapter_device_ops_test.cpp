// The device operations translate the adapter's records into the network and play
// libraries' records and calls. The library calls go through the adapter's table,
// replaced here by a recording one: what each operation hands on, in which order, what
// it answers, and that a start that fails leaves nothing behind.
#include "adapter/QZKAdapter.h"
#include "adapter/QZKAdapterTypes.h"
#include "adapter/QZKDeviceSearch.h"
#include "adapter/QZKFactory.h"
#include "adapter/QZKIdLookupReply.h"
#include "adapter/QZKNetCallbacks.h"
#include "adapter/QZKPlayCallbacks.h"
#include "adapter/QZKStreamHandle.h"
#include "adapter/QZKWin.h"

#include "adapter_recording_calls.h"
#include "adapter_test_util.h"

#include <QElapsedTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using vqadaptertest::EventSink;
using vqadaptertest::FakePointer;
using vqadaptertest::FieldAt;
using vqadaptertest::Log;
using vqadaptertest::LoggedCall;
using vqadaptertest::PumpQueued;
using vqadaptertest::RecordingDeviceCalls;

using Names = std::vector<std::string>;
using Ranges = std::vector<std::pair<size_t, size_t>>;

// Takes the function through a template, so one helper serves callbacks of different signatures.
// The integer can be compared with a logged argument or with a uintptr_t field read from a record.
template <typename F>
uintptr_t Fn(F* function)
{
    return reinterpret_cast<uintptr_t>(function);
}

// Logged arguments are kept as integers, so pointers have to be turned into the same form before
// the comparison. What is compared is the address itself: equal text at another address does not
// match.
uintptr_t Ptr(const void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// T is the type of the pointer field itself, such as const char*, not the type it points to. The
// field's value is read from the record's bytes and is not followed, so a made-up pointer can be
// checked as well.
template <typename T>
uintptr_t PtrAt(const QByteArray& record, size_t offset)
{
    return reinterpret_cast<uintptr_t>(FieldAt<T>(record, offset));
}

// Whether every byte of the record outside the listed [offset, offset + size) ranges is 0.
bool RestIsZero(const QByteArray& record, const Ranges& used)
{
    // Bytes are tested one by one, so padding counts as well: with the ranges {8, 4} and {16, 8},
    // bytes 12 to 15 belong to neither and must be 0. A record that is filled without being
    // cleared first can fail here.
    for (int i = 0; i < record.size(); ++i) {
        const auto at = static_cast<size_t>(i);
        bool inUse = false;
        for (const auto& range : used)
            inUse = inUse || (at >= range.first && at < range.first + range.second);
        if (!inUse && record[i] != 0)
            return false;
    }
    return true;
}

// Expects exactly one logged call of that name and hands it out for closer checks. The count check
// does not end the test, so a missing call yields an empty stand-by entry instead of a null
// dereference. The answer is a reference; the tests finish reading it before they clear the log.
const LoggedCall& Only(const std::string& name)
{
    // Static, because the function returns a reference, which must still be valid after the return
    // when nothing was logged.
    static const LoggedCall none{};
    EXPECT_EQ(Log().Count(name), 1) << name;
    const LoggedCall* call = Log().Last(name);
    return call ? *call : none;
}

// A window whose native view the play library would draw into.
struct NativeWindow {
    // Asking a QWidget for winId() makes Qt create its native window, so the view exists before a
    // test starts a play. The tests hand the adapter the widget and expect this native id in the
    // library calls.
    QWidget widget;
    void* view = nullptr;
    NativeWindow() { view = reinterpret_cast<void*>(static_cast<uintptr_t>(widget.winId())); }
};

// Members are built in the order they are declared and destroyed in reverse, so the recording
// object exists before win and outlasts it. Keep it first when adding members.
class DeviceOps : public ::testing::Test {
protected:
    // Runs while the members still exist, after the test body. A test that makes a play instance
    // therefore has to stop or destroy it itself, even when the instance is not what it checks.
    void TearDown() override { ASSERT_TRUE(Log().live.empty()) << "play instances left behind"; }

    RecordingDeviceCalls recording;
    QZKWin win;
    EventSink window;
    int user = 0;
    // A made-up address that the tests only compare. It has to equal the connection the recording
    // table answers by default, because ConnectionStart is expected to return exactly this value.
    void* const connection = FakePointer(0xC011);
};

// A connection handle through the free functions (its connection is the log's answer).
void* ConnectedHandle()
{
    // The texts are locals and end with this function, while the logged start record still holds
    // their addresses; do not read them through that record later. The caller ends the returned
    // handle with QZKAdapterConnectionStop.
    char address[] = "10.0.0.9";
    char name[] = "admin";
    char password[] = "secret";
    QZKNetConnectionParam param{address, 9000, name, password, 1, 0, nullptr, nullptr};
    return QZKAdapterConnectionStart(0, &param);
}

// ---- Connection ----

TEST_F(DeviceOps, ConnectionRecordsLayOutTheAdapterFields)
{
    // The two option bytes get different values, 0xA1 and 0xB2, so swapping them would show, and
    // so would reducing either to 0 or 1.
    char address[] = "192.168.1.20";
    char name[] = "admin";
    char password[] = "pw";
    char deviceId[] = "VQ123456";
    QZKNetConnectionParam shortParam{address, 6036, name, password, 0xA1, 0xB2, &user, &window};
    QZKNetConnectionParamEx longParam{address, 6036, name, password, 0xA1, 0xB2, &user, &window, 11, deviceId};

    ASSERT_EQ(win.ConnectionStart(&shortParam), connection);
    ASSERT_EQ(win.ConnectionStartEx(&longParam), connection);

    struct Case {
        const char* call;
        size_t size;
    };
    // Both records begin with the same layout, so the offsets of VQNetConnectionParamV1 serve for
    // the short and the long one. The long one is then checked for its two additional fields.
    for (const Case& c : {Case{"connectionStart", sizeof(VQNetConnectionParam)},
                          Case{"connectionStartEx", sizeof(VQNetConnectionParamEx)}}) {
        SCOPED_TRACE(c.call);
        const QByteArray record = Only(c.call).record;
        ASSERT_EQ(static_cast<size_t>(record.size()), c.size);
        using R = VQNetConnectionParamV1;
        EXPECT_EQ(PtrAt<const char*>(record, offsetof(R, address)), Ptr(address));
        EXPECT_EQ(FieldAt<int32_t>(record, offsetof(R, port)), 6036);
        EXPECT_EQ(PtrAt<const char*>(record, offsetof(R, user)), Ptr(name));
        EXPECT_EQ(PtrAt<const char*>(record, offsetof(R, password)), Ptr(password));
        // The library gets the adapter object as its user data, not the caller's own value. The
        // caller's user and window stay with win, which the callbacks use to find them.
        EXPECT_EQ(PtrAt<void*>(record, offsetof(R, user_data)), Ptr(&win));
        // The two option bytes land at 56 and 72.
        EXPECT_EQ(offsetof(R, auto_reconnect), 56u);
        EXPECT_EQ(offsetof(R, flag72), 72u);
        EXPECT_EQ(FieldAt<uint8_t>(record, 56), 0xA1);
        EXPECT_EQ(FieldAt<uint8_t>(record, 72), 0xB2);
        EXPECT_EQ(FieldAt<uintptr_t>(record, offsetof(R, alarm_callback)), Fn(&AlarmRptCallback));
        EXPECT_EQ(FieldAt<uintptr_t>(record, offsetof(R, message_callback)), Fn(&ConnectionCallback));
        // What is left out matters as much as what is listed: bytes 12 to 15, 32 to 47, 57 to 63
        // and 73 to 79 must be 0. For the short record the same holds for anything from 88 on, so
        // a login type or id text leaking into it would fail.
        Ranges used{{0, 8}, {8, 4}, {16, 8}, {24, 8}, {48, 8}, {56, 1}, {64, 8}, {72, 1}, {80, 8}};
        if (c.size == sizeof(VQNetConnectionParamEx)) {
            EXPECT_EQ(FieldAt<int32_t>(record, offsetof(R, login_type)), 11);
            // The second text goes to offset 96, where the library reads the id-server text.
            EXPECT_EQ(offsetof(R, id_server_address), 96u);
            EXPECT_EQ(PtrAt<const char*>(record, 96), Ptr(deviceId));
            used.push_back({88, 4});
            used.push_back({96, 8});
        }
        EXPECT_TRUE(RestIsZero(record, used));
    }
}

// The callback is called directly, as the library would do it, with win as user data. The event
// reaches the window through a queue, so nothing can be checked before PumpQueued has run.
TEST_F(DeviceOps, ConnectionEventsGoToTheStartersWindowUntilTheStop)
{
    QZKNetConnectionParam param{nullptr, 0, nullptr, nullptr, 0, 0, &user, &window};
    void* handle = win.ConnectionStart(&param);
    ConnectionCallback(101, &win);
    PumpQueued();
    ASSERT_EQ(window.seen.size(), 1u);
    EXPECT_EQ(window.seen[0].type, kZKEventConnection);
    EXPECT_EQ(window.seen[0].message, 101);
    EXPECT_EQ(window.seen[0].user, &user);

    // The handle goes in by address: the connection is handed to the library and the caller's
    // variable is set to null, so it cannot be used again by mistake.
    win.ConnectionStop(&handle);
    EXPECT_EQ(handle, nullptr);
    ASSERT_EQ(Log().Count("connectionStop"), 1);
    EXPECT_EQ(Log().Last("connectionStop")->args[1], Ptr(connection));
    window.seen.clear();
    // win itself is still alive, so this late event arrives with a valid adapter. It is dropped
    // because the stop made win forget the window, which protects a receiver that may be gone by
    // then.
    ConnectionCallback(102, &win);
    PumpQueued();
    EXPECT_TRUE(window.seen.empty());
}

TEST_F(DeviceOps, ConnectionStopDropsRemoteTestsAndRecordSearches)
{
    // The test is started and then stopped on purpose. GetRemoteTestNotify also refuses an armed
    // entry, so without the stop its false at the end would not tell a removed entry from one
    // still armed.
    QZKNetRemoteTestParam test{7, nullptr, 0, 0, &user, &window};
    ASSERT_EQ(win.RemoteTest(connection, &test), 0);
    win.RemoteTestStop(connection, 7);
    QZKNetQueryRecordParam search{};
    search.receiver = &window;
    search.user = &user;
    // The two answers have opposite senses: QueryRecord gives 1 for a search that was started,
    // while RemoteTest above gives 0 for success. Two searches are made so that the connection
    // stop has more than one search record to free.
    ASSERT_EQ(win.QueryRecord(connection, &search), 1);
    ASSERT_EQ(win.QueryRecord(connection, &search), 1);

    void* handle = connection;
    win.ConnectionStop(&handle);
    // A disarmed entry could be re-armed; after the stop there is no entry left. (The
    // search records are freed here: the address-sanitizer run would report them.)
    EXPECT_FALSE(win.GetRemoteTestNotify(connection, &user, &window, 7));
}

// The first argument must be 0: both 1 and -1 are refused before the library is reached, and so is
// a null parameter record. The empty log after these calls proves that none of them got through.
TEST_F(DeviceOps, ConnectionFreeFunctions)
{
    QZKNetConnectionParam param{};
    EXPECT_EQ(QZKAdapterConnectionStart(1, &param), nullptr);
    EXPECT_EQ(QZKAdapterConnectionStart(-1, &param), nullptr);
    EXPECT_EQ(QZKAdapterConnectionStart(0, nullptr), nullptr);
    QZKNetConnectionParamEx paramEx{};
    EXPECT_EQ(QZKAdapterConnectionStartEx(1, &paramEx), nullptr);
    EXPECT_TRUE(Log().calls.empty());

    void* handle = QZKAdapterConnectionStartEx(0, &paramEx);
    ASSERT_NE(handle, nullptr);
    // The opaque handle is a QZKFactory, and the library's connection is a field of it. The handle
    // and the connection are thus different pointers; the library calls get the second.
    EXPECT_EQ(static_cast<QZKFactory*>(handle)->connection, connection);
    QZKAdapterConnectionStop(handle);
    EXPECT_EQ(Log().Count("connectionStop"), 1);

    // A connection that cannot be started still gives a handle; its operations fail.
    Log().connection = nullptr;
    handle = QZKAdapterConnectionStart(0, &param);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(static_cast<QZKFactory*>(handle)->connection, nullptr);
    LoginRsp info{};
    EXPECT_EQ(QZKAdapterGetDevInfo(handle, &info, sizeof info), 1);
    EXPECT_EQ(Log().Count("getDevInfo"), 0);
    QZKAdapterConnectionStop(handle);
    // The count is still the 1 from the first handle. Stopping a handle whose connection is null
    // releases the handle without asking the library to stop anything.
    EXPECT_EQ(Log().Count("connectionStop"), 1);
}

// The answer is turned round: a library answer of 1 becomes 0 for success. The value 2 is in the
// list because it is nonzero but still has to count as a failure, so the adapter must compare with
// 1 and not test for truth.
TEST_F(DeviceOps, GetDevInfoCountsOnlyADoneAnswer)
{
    void* handle = ConnectedHandle();
    LoginRsp info{};
    for (auto answer : {std::make_pair(1, 0), std::make_pair(2, 1), std::make_pair(0, 1)}) {
        Log().truth = answer.first;
        EXPECT_EQ(QZKAdapterGetDevInfo(handle, &info, sizeof info), answer.second) << answer.first;
        const LoggedCall* call = Log().Last("getDevInfo");
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->args[0], Ptr(connection));
        EXPECT_EQ(call->args[1], Ptr(&info));
        EXPECT_EQ(static_cast<int>(call->args[2]), kZKLoginReplySize);
    }
    QZKAdapterConnectionStop(handle);
}

// ---- Live preview ----

TEST_F(DeviceOps, PreviewBufferingLevels)
{
    struct Case {
        int level;
        bool set;
        int enable;
        int ms;
    };
    // The levels do not rise evenly: 1 to 6 give 300 to 5000 ms, while 7 and 8 are the shortest at
    // 100 and 200 ms. Level 0 still makes the call, with enable 0 and 0 ms, whereas unknown levels
    // such as 9 and -1 make no call and leave the play library's own setting.
    const Case cases[] = {{0, true, 0, 0},    {1, true, 1, 300},  {2, true, 1, 400},  {3, true, 1, 500},
                          {4, true, 1, 1000}, {5, true, 1, 2000}, {6, true, 1, 5000}, {7, true, 1, 100},
                          {8, true, 1, 200},  {9, false, 0, 0},   {-1, false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // Cleared for each level so that the counts below concern this round alone. Each round
        // also stops its preview, since TearDown accepts no play instance that is still live.
        Log().calls.clear();
        QZKNetPreviewParam param{};
        param.buffering = c.level;
        PlayPreviewParam view{nullptr, nullptr, 0};
        _ZK_PREVIEW_* context = win.StartPreview(connection, &param, &view);
        ASSERT_NE(context, nullptr);
        ASSERT_EQ(Log().Count("setCushionRange"), c.set ? 1 : 0);
        if (c.set) {
            const LoggedCall* call = Log().Last("setCushionRange");
            EXPECT_EQ(call->args[0], Ptr(context->playInstance));
            EXPECT_EQ(static_cast<int>(call->args[1]), c.enable);
            EXPECT_EQ(static_cast<int>(call->args[2]), c.ms);
        }
        win.StopPreview(connection, context);
    }
}

TEST_F(DeviceOps, PreviewWithAWindowAndItsNetworkRecord)
{
    NativeWindow view;
    ASSERT_NE(view.view, nullptr);
    QZKNetPreviewParam param{};
    // Each byte of the value is different, so a lost half or a changed byte order would show. The
    // reconnect byte 0x5A likewise shows that it is handed on as given rather than reduced to 1.
    const uint64_t stream = 0x0102030405060708ull;
    param.stream = stream;
    param.protocol = 0x11223344;
    param.reconnect = 0x5A;
    param.user = &user;
    param.receiver = &window;
    param.buffering = 7;
    PlayPreviewParam preview{&view.widget, nullptr, 0x140};

    _ZK_PREVIEW_* context = win.StartPreview(connection, &param, &preview);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->netHandle, Log().preview);
    EXPECT_EQ(context->receiver, &window);
    EXPECT_EQ(context->user, &user);
    EXPECT_EQ(context->owner, &win);
    // The network start has to come last: from then on DataCallback can be called with the
    // context, so the play instance, its window and its callbacks must be ready. The cushion call
    // appears because buffering is 7, a known level.
    EXPECT_EQ((Names{"createPlayInstance", "setPlayWnd", "startPlay", "setCushionRange", "imageCallback",
                     "setCrossDayCallbackMessageEx", "startPreview"}),
              Log().Names());
    EXPECT_EQ(Log().calls[0].args[0], static_cast<uintptr_t>(VQPLAY_KIND_NET_STREAM));
    EXPECT_EQ(Log().Last("setPlayWnd")->args[1], Ptr(view.view));
    EXPECT_EQ(Log().Last("imageCallback")->args[1], Ptr(view.view));
    const QByteArray images = Log().Last("imageCallback")->record;
    EXPECT_EQ(FieldAt<uintptr_t>(images, offsetof(QZKImageCallbackRecord, sizeCallback)), Fn(&ImageSizeCallback));
    EXPECT_EQ(FieldAt<uintptr_t>(images, offsetof(QZKImageCallbackRecord, doneCallback)), Fn(&ImageEvent));
    EXPECT_EQ(FieldAt<int>(images, offsetof(QZKImageCallbackRecord, flags)), 0x140);
    // The image callbacks get the caller's user and window directly, while the cross-day callback
    // and the network data callback get the context.
    EXPECT_EQ(PtrAt<void*>(images, offsetof(QZKImageCallbackRecord, user)), Ptr(&user));
    EXPECT_EQ(PtrAt<void*>(images, offsetof(QZKImageCallbackRecord, receiver)), Ptr(&window));
    const LoggedCall* crossDay = Log().Last("setCrossDayCallbackMessageEx");
    EXPECT_EQ(crossDay->args[1], Fn(&CrossDayCallback));
    EXPECT_EQ(crossDay->args[2], Ptr(context));

    const LoggedCall& start = Only("startPreview");
    EXPECT_EQ(start.args[0], Ptr(connection));
    const QByteArray& record = start.record;
    ASSERT_EQ(static_cast<size_t>(record.size()), sizeof(VQNetPreviewParam));
    EXPECT_EQ(FieldAt<uint64_t>(record, 0), stream);
    EXPECT_EQ(FieldAt<uint32_t>(record, offsetof(VQNetPreviewParam, protocol)), 0x11223344u);
    EXPECT_EQ(FieldAt<uint8_t>(record, offsetof(VQNetPreviewParam, auto_reconnect)), 0x5A);
    EXPECT_EQ(FieldAt<uintptr_t>(record, offsetof(VQNetPreviewParam, data_callback)), Fn(&DataCallback));
    EXPECT_EQ(PtrAt<void*>(record, offsetof(VQNetPreviewParam, user_data)), Ptr(context));
    // The reconnect field is one byte at 12, so bytes 13 to 15 are padding and must be 0, as must
    // whatever follows the last pointer at 24.
    EXPECT_TRUE(RestIsZero(record, {{0, 8}, {8, 4}, {12, 1}, {16, 8}, {24, 8}}));

    Log().calls.clear();
    // Copied out before the stop, because the context must not be read once StopPreview has had
    // it.
    void* play = context->playInstance;
    win.StopPreview(connection, context);
    // The order keeps data from reaching a play instance that is gone: the network stream ends
    // first, then the playing, and the instance is destroyed last.
    EXPECT_EQ((Names{"stopPreview", "stopPlay", "destroyPlayInstance"}), Log().Names());
    EXPECT_EQ(Log().calls[0].args[0], Ptr(connection));
    EXPECT_EQ(Log().calls[0].args[1], Ptr(Log().preview));
    EXPECT_EQ(Log().calls[2].args[0], Ptr(play));
}

TEST_F(DeviceOps, PreviewWithoutAWindowNeitherShowsNorStarts)
{
    // Level 9 is unknown and the view has no window, so the optional calls drop out and three
    // remain. The flags 0x40 do not make it start either, although the same value starts a record
    // play without a window.
    QZKNetPreviewParam param{};
    param.buffering = 9;
    PlayPreviewParam view{nullptr, nullptr, 0x40};
    _ZK_PREVIEW_* context = win.StartPreview(connection, &param, &view);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ((Names{"createPlayInstance", "setCrossDayCallbackMessageEx", "startPreview"}), Log().Names());
    win.StopPreview(connection, context);
}

// A start whose play instance or network job cannot be made returns NULL and leaves no
// play instance and no record (the sanitizer run sees the records).
TEST_F(DeviceOps, FailedStartsLeaveNothingBehind)
{
    NativeWindow view;
    PlayPreviewParam preview{&view.widget, nullptr, 0x40};
    QZKNetPreviewParam previewParam{};
    QZKNetRecordPlayParam recordParam{};
    QZKUserParam userParam{&window, &user};
    // Each case pairs a start with one change to the recording log. createFails makes the play
    // library refuse the instance, and a null preview, recordPlay or talk makes the network start
    // fail after the instance was made, which is the path that has to undo work.
    struct Case {
        const char* name;
        std::function<bool()> start; // true when the start gave something
        std::function<void()> breakIt;
    };
    const Case cases[] = {
        {"preview, play instance", [&] { return win.StartPreview(connection, &previewParam, &preview) != nullptr; },
         [] { Log().createFails = true; }},
        {"preview, network", [&] { return win.StartPreview(connection, &previewParam, &preview) != nullptr; },
         [] { Log().preview = nullptr; }},
        {"record play, play instance",
         [&] { return win.StartRecordPlay(connection, &recordParam, &preview) != nullptr; },
         [] { Log().createFails = true; }},
        {"record play, network", [&] { return win.StartRecordPlay(connection, &recordParam, &preview) != nullptr; },
         [] { Log().recordPlay = nullptr; }},
        {"talk, play instance", [&] { return win.StartDualtalk(connection, &userParam) != nullptr; },
         [] { Log().createFails = true; }},
        {"talk, network", [&] { return win.StartDualtalk(connection, &userParam) != nullptr; },
         [] { Log().talk = nullptr; }},
        {"group, play instance", [&] { return win.CreateSysRecordPlay(&userParam, 1) != nullptr; },
         [] { Log().createFails = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole log, both its calls and its prepared answers, so the failure set by
        // one case does not carry over to the next. It has to come before breakIt, which writes
        // into the new log.
        Log() = vqadaptertest::DeviceLog();
        c.breakIt();
        EXPECT_FALSE(c.start());
        EXPECT_EQ(Log().created, Log().destroyed);
        EXPECT_TRUE(Log().live.empty());
        // The attempt is logged even when it fails, so this also shows that the start does not try
        // a second time.
        EXPECT_EQ(Log().Count("createPlayInstance"), 1);
    }
    // The talk's network failure also ends the talk side of the instance.
    Log() = vqadaptertest::DeviceLog();
    Log().talk = nullptr;
    win.StartDualtalk(connection, &userParam);
    // The names differ by one capital letter: startDualtalk is the network call and stopDualTalk
    // the play library's. The play side is ended here although its own startDualTalk was not
    // called yet, because the network start that failed comes before it.
    EXPECT_EQ((Names{"createPlayInstance", "startDualtalk", "stopDualTalk", "destroyPlayInstance"}), Log().Names());
}

// ---- Device record play ----

TEST_F(DeviceOps, RecordPlayFlagsCompareTheWholeValue)
{
    void* group = FakePointer(0x6A00);
    struct Case {
        int flags;
        void* group;
        bool startsAtOnce;
        bool joins;
    };
    // The value is compared as a whole and not bit by bit. 0x140 contains the bit 0x40 but does
    // not start, and 0xC0 contains both 0x40 and 0x80 but neither starts nor joins. 0x80 joins
    // only with a group: with a null group the play is made and left alone.
    const Case cases[] = {{0x40, group, true, false}, {0x80, group, false, true},  {0x80, nullptr, false, false},
                          {0x140, group, false, false}, {0xC0, group, false, false}, {0, group, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Log().calls.clear();
        QZKNetRecordPlayParam param{};
        PlayPreviewParam view{nullptr, c.group, c.flags};
        _ZK_PREVIEW_* context = win.StartRecordPlay(connection, &param, &view);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->flags, c.flags);
        EXPECT_EQ(Log().Count("startPlay"), c.startsAtOnce ? 1 : 0);
        ASSERT_EQ(Log().Count("addSyncPlayInstance"), c.joins ? 1 : 0);
        if (c.joins) {
            EXPECT_EQ(Log().Last("addSyncPlayInstance")->args[0], Ptr(group));
            EXPECT_EQ(Log().Last("addSyncPlayInstance")->args[1], Ptr(context->playInstance));
            EXPECT_EQ(Log().Names().back(), "addSyncPlayInstance"); // after the network start
        }
        Log().calls.clear();
        win.StopRecordPlay(context, 0);
        // The stop mirrors the start: stopPlay is called just for 0x40, the value whose start
        // called startPlay. The flags kept in the context make this possible. The instance is
        // destroyed whatever the flags are.
        EXPECT_EQ(Log().Count("stopPlay"), c.flags == 0x40 ? 1 : 0);
        EXPECT_EQ(Log().Count("destroyPlayInstance"), 1);
    }
}

TEST_F(DeviceOps, RecordPlayRecordAndOrder)
{
    NativeWindow view;
    QZKNetRecordPlayParam param{};
    param.channel = 3;
    param.recordType = 0x7F;
    // Begin and end differ in hour, minute and second, so exchanging the two times in the record
    // would fail the checks on the end time.
    param.begin = DateTime{2026, 12, 14, 8, 30, 0, 0};
    param.end = DateTime{2026, 12, 14, 9, 45, 59, 0};
    param.user = &user;
    param.receiver = &window;
    PlayPreviewParam preview{&view.widget, nullptr, 0x40};
    _ZK_PREVIEW_* context = win.StartRecordPlay(connection, &param, &preview);
    ASSERT_NE(context, nullptr);
    // Flags 0x40 make startPlay part of the sequence. Unlike a live preview, a record play sets no
    // cushion and registers playbackInfo through setCallbackMessageEx, and its network start again
    // comes last.
    EXPECT_EQ((Names{"createPlayInstance", "setPlayWnd", "startPlay", "setCallbackMessageEx", "imageCallback",
                     "startRecordPlay"}),
              Log().Names());
    EXPECT_EQ(Log().calls[0].args[0], static_cast<uintptr_t>(VQPLAY_KIND_NET_FILE));
    EXPECT_EQ(Log().Last("setCallbackMessageEx")->args[1], Fn(&playbackInfo));
    EXPECT_EQ(Log().Last("setCallbackMessageEx")->args[2], Ptr(context));
    EXPECT_EQ(context->owner, &win);
    EXPECT_EQ(context->netHandle, Log().recordPlay);

    const QByteArray& record = Only("startRecordPlay").record;
    using R = VQNetRecordPlayParamV2;
    ASSERT_EQ(record.size(), 64);
    EXPECT_EQ(FieldAt<uint32_t>(record, offsetof(R, channel)), 3u);
    EXPECT_EQ(FieldAt<uint32_t>(record, offsetof(R, record_type)), 0x7Fu);
    // The begin time is compared as eight raw bytes, which covers its fields at once, while the
    // end time is read back as a DateTime and checked by hour and second.
    EXPECT_EQ(record.mid(offsetof(R, begin_time), 8), QByteArray(reinterpret_cast<const char*>(&param.begin), 8));
    EXPECT_EQ(FieldAt<DateTime>(record, offsetof(R, end_time)).second, 59);
    EXPECT_EQ(FieldAt<DateTime>(record, offsetof(R, end_time)).hour, 9);
    EXPECT_EQ(FieldAt<uintptr_t>(record, offsetof(R, data_callback)), Fn(&RecordPlayDataCallback));
    EXPECT_EQ(PtrAt<void*>(record, offsetof(R, user_data)), Ptr(context));
    // In the 64-byte record this leaves bytes 32 to 39 and 48 to 63, which must be 0.
    EXPECT_TRUE(RestIsZero(record, {{0, 4}, {4, 4}, {8, 8}, {16, 8}, {24, 8}, {40, 8}}));

    // The play library's "queue low again" asks this stream for more.
    playbackInfo(VQPLAY_MSG_QUEUE_LOW_AGAIN, context);
    ASSERT_EQ(Log().Count("reqRecordData"), 1);
    EXPECT_EQ(Log().Last("reqRecordData")->args[0], Ptr(Log().recordPlay));

    Log().calls.clear();
    win.StopRecordPlay(context, 0);
    EXPECT_EQ((Names{"stopRecordPlay", "stopPlay", "destroyPlayInstance"}), Log().Names());
    EXPECT_EQ(Log().calls[0].args[0], Ptr(Log().recordPlay));
}

// The view record itself is required, since flags, group and window are read from it. A view whose
// window is null is accepted, as the flag cases above show, but a null view is refused before the
// first library call.
TEST_F(DeviceOps, RecordPlayNeedsItsView)
{
    QZKNetRecordPlayParam param{};
    EXPECT_EQ(win.StartRecordPlay(connection, &param, nullptr), nullptr);
    EXPECT_TRUE(Log().calls.empty());
}

TEST_F(DeviceOps, RepositionAndControlOfARecordPlay)
{
    QZKNetRecordPlayParam param{};
    PlayPreviewParam view{nullptr, nullptr, 0};
    _ZK_PREVIEW_* context = win.StartRecordPlay(connection, &param, &view);
    ASSERT_NE(context, nullptr);
    Log().calls.clear();
    Log().playMode = 42;
    // A made-up address, so the request has to be handed on unread; an adapter that looked into it
    // would crash this test.
    const auto* request = static_cast<const ReposRecordDataReq*>(FakePointer(0x4E00));
    // The 42 prepared as the setPlayMode answer comes back, so the result tells how the play
    // library took the restart, not how the network calls went.
    EXPECT_EQ(win.ReposRecordData(context, request), 42);
    EXPECT_EQ((Names{"reposRecordData", "setPlayMode", "replayRecordData"}), Log().Names());
    EXPECT_EQ(Log().calls[0].args[0], Ptr(Log().recordPlay));
    EXPECT_EQ(Log().calls[0].args[1], Ptr(request));
    EXPECT_EQ(Log().calls[1].args[1], static_cast<uintptr_t>(VQPLAY_MODE_RESTART));
    EXPECT_EQ(Log().calls[2].args[0], Ptr(Log().recordPlay));

    win.ReqRecordPlayCtrol(context, 0x10005);
    // The control value is narrowed on its way: 0x10005 loses the bit 0x10000 and arrives as 5.
    // Callers cannot pass anything in that upper part.
    EXPECT_EQ(Log().Last("reqRecordPlayCtrol")->args[1], 5u);
    win.StopRecordPlay(context, 0);
}

// The render thread asks a record play's stream for more while the main thread stops
// it: once the stop has taken the handle, no request reaches the stream any more.
std::atomic<bool> g_streamGone{false};
// Atomic because the render thread counts while the main thread reads and resets. They are globals
// because CountAsk is a plain function and has no other place to keep its counts.
std::atomic<int> g_asks{0};
std::atomic<int> g_lateAsks{0};

void CountAsk(void*)
{
    // Counts first and looks at the flag afterwards. An ask that began before the withdrawal but
    // is still inside this function when the flag is set therefore counts as late, which is the
    // overlap the test wants to catch.
    ++g_asks;
    if (g_streamGone)
        ++g_lateAsks;
}

TEST(DeviceStreamHandle, NoRequestReachesAWithdrawnStream)
{
    RecordingDeviceCalls recording;
    // Replaces a single entry after the recording table is in place; the other way round the
    // recording could put its own function back over it.
    QZKDeviceLibrary::Calls().reqRecordData = &CountAsk;
    // The overlap of the two threads depends on timing, so the exchange is repeated 20 times. The
    // flag and counters are reset while no render thread exists.
    for (int round = 0; round < 20; ++round) {
        g_streamGone = false;
        g_asks = 0;
        g_lateAsks = 0;
        _ZK_PREVIEW_ context;
        std::memset(&context, 0, sizeof context);
        QZKPublishStream(&context, FakePointer(0xB002));
        std::atomic<bool> done{false};
        std::atomic<int> loops{0};
        std::thread render([&] {
            while (!done) {
                QZKAskStreamForMore(&context);
                ++loops;
            }
        });
        QElapsedTimer timer;
        timer.start();
        // Waits until the render thread has reached the stream 50 times, so the withdrawal really
        // falls among running asks. The 20-second limit, shared with the second wait of the round,
        // keeps a broken build from hanging.
        while (g_asks < 50 && timer.elapsed() < 20000)
            std::this_thread::yield();
        EXPECT_EQ(QZKWithdrawStream(&context), FakePointer(0xB002));
        // Set after the withdrawal has returned. QZKWithdrawStream must therefore not return while
        // an ask is still inside the library with the handle; the caller is free to end the stream
        // right after it.
        g_streamGone = true; // the stop frees the stream here
        // Progress is measured in loops rather than asks, because g_asks stops growing once the
        // stream is withdrawn. A further 1000 loops give the render thread many chances to make a
        // wrong request.
        const int withdrawnAt = loops;
        while (loops < withdrawnAt + 1000 && timer.elapsed() < 20000)
            std::this_thread::yield();
        done = true;
        // The join has to come before the context goes out of scope at the end of the round, since
        // the render thread reads it until it stops.
        render.join();
        EXPECT_EQ(g_lateAsks.load(), 0);
        // The handle can be taken once: a second withdrawal gets null, so two stops cannot both
        // end the same stream.
        EXPECT_EQ(QZKWithdrawStream(&context), nullptr);
    }
}

// ---- Synchronised record play ----

TEST_F(DeviceOps, SynchronisedGroupThroughTheFreeFunctions)
{
    QZKUserParam param{&window, &user};
    // With create 1 the handle is purely an output and its old value is replaced unread, which the
    // unusable start value shows. With create 0 it is an input and has to be a handle made
    // earlier.
    void* handle = FakePointer(0xDEAD);
    _ZK_PREVIEW_* group = QZKAdapterCreateSysRecordPlay(0, handle, &param, 1);
    ASSERT_NE(group, nullptr);
    ASSERT_NE(handle, nullptr);
    // 128 is 0x80, the value with which a record play joins a group. The group has neither an
    // owner nor a network handle because it exists on the play side alone; the streams belong to
    // the record plays that join it.
    EXPECT_EQ(group->flags, 128);
    EXPECT_EQ(group->owner, nullptr);
    EXPECT_EQ(group->netHandle, nullptr);
    EXPECT_EQ(group->receiver, &window);
    EXPECT_EQ(group->user, &user);
    EXPECT_EQ((Names{"createPlayInstance", "setCallbackMessageEx"}), Log().Names());
    EXPECT_EQ(Log().calls[0].args[0], static_cast<uintptr_t>(VQPLAY_KIND_SYNC_GROUP));
    EXPECT_EQ(Log().calls[1].args[1], Fn(&playbackInfo));
    EXPECT_EQ(Log().calls[1].args[2], Ptr(group));

    // A further group on the same handle; other create values and a NULL handle give none.
    _ZK_PREVIEW_* second = QZKAdapterCreateSysRecordPlay(0, handle, &param, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(QZKAdapterCreateSysRecordPlay(0, handle, &param, 2), nullptr);
    EXPECT_EQ(QZKAdapterCreateSysRecordPlay(0, handle, nullptr, 0), nullptr);
    void* none = nullptr;
    EXPECT_EQ(QZKAdapterCreateSysRecordPlay(0, none, &param, 0), nullptr);
    void* refused = FakePointer(0xBEEF);
    EXPECT_EQ(QZKAdapterCreateSysRecordPlay(1, refused, &param, 1), nullptr);
    // A refused call with create 1 still sets the handle to null, so the caller does not go on
    // with the old value.
    EXPECT_EQ(refused, nullptr);

    Log().startPlay = 17;
    EXPECT_EQ(QZKAdapterStartSysRecordPlay(handle, group, 1), 17);
    EXPECT_EQ(Log().Last("startPlay")->args[0], Ptr(group->playInstance));
    QZKAdapterStopSysRecordPlay(handle, group, 0);
    EXPECT_EQ(Log().Last("stopPlay")->args[0], Ptr(group->playInstance));

    // A refused destroy keeps the context; with release 0 the handle stays.
    Log().destroy = 1;
    // The library's nonzero answer comes back and the context stays valid, so the same group can
    // be destroyed again once the library agrees, as the next call does.
    EXPECT_EQ(QZKAdapterDestroySysRecordPlay(handle, second, 0), 1);
    EXPECT_NE(handle, nullptr);
    Log().destroy = 0;
    EXPECT_EQ(QZKAdapterDestroySysRecordPlay(handle, second, 0), 0);
    EXPECT_NE(handle, nullptr);
    // The last argument decides about the handle: 1 releases it together with the group and sets
    // the variable to null, so it belongs on the last group of a handle.
    EXPECT_EQ(QZKAdapterDestroySysRecordPlay(handle, group, 1), 0);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(DeviceOps, SynchronisedGroupThatCannotBeMade)
{
    Log().createFails = true;
    QZKUserParam param{&window, &user};
    void* handle = FakePointer(0xDEAD);
    EXPECT_EQ(QZKAdapterCreateSysRecordPlay(0, handle, &param, 1), nullptr);
    // No handle is left to release when the first group fails; the caller gets null for both.
    EXPECT_EQ(handle, nullptr);
}

// ---- Download ----

TEST_F(DeviceOps, DownloadsGiveNullInThisSystem)
{
    void* handle = ConnectedHandle();
    QZKNetDownloadRecordParam param{5, FakePointer(1), FakePointer(2), &user, &window};
    QZKNetDownloadRecordParamEx paramEx{5, FakePointer(1), FakePointer(2), 6, 7, &user, &window};
    // Both calls do reach the network library, as the counts show; the null comes from its answer
    // and not from a check in the adapter.
    EXPECT_EQ(QZKAdapterStartDownloadRecord(handle, &param), nullptr);
    EXPECT_EQ(QZKAdapterStartDownloadRecordEx(handle, &paramEx), nullptr);
    EXPECT_EQ(Log().Count("startDownloadRecord"), 1);
    EXPECT_EQ(Log().Count("startDownloadRecordEx"), 1);

    // Were a download started, its record would live until its stop.
    Log().download = FakePointer(0xD0);
    _ZK_DOWNLOAD_* download = QZKAdapterStartDownloadRecord(handle, &param);
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->netHandle, FakePointer(0xD0));
    EXPECT_EQ(download->receiver, &window);
    EXPECT_EQ(download->user, &user);
    QZKAdapterStopDownloadRecord(handle, download);
    EXPECT_EQ(Log().Count("stopDownloadRecord"), 1);
    QZKAdapterConnectionStop(handle);
}

// ---- Talk ----

TEST_F(DeviceOps, TalkStartsBothSidesAndStopsTheMicrophoneFirst)
{
    QZKUserParam param{&window, &user};
    _ZK_DUALTALk_* talk = win.StartDualtalk(connection, &param);
    ASSERT_NE(talk, nullptr);
    // Two pairs of names differ by one letter: startDualtalk opens the network side and
    // startDualTalk the play library's audio. The callback that takes the spoken sound is
    // registered last, when the talk already has its network handle to send through.
    EXPECT_EQ((Names{"createPlayInstance", "startDualtalk", "startDualTalk", "registerSetDualCallback"}),
              Log().Names());
    EXPECT_EQ(Log().calls[0].args[0], static_cast<uintptr_t>(VQPLAY_KIND_DUAL_TALK));
    EXPECT_EQ(talk->netHandle, Log().talk);
    EXPECT_EQ(talk->receiver, &window);
    EXPECT_EQ(talk->user, &user);

    const QByteArray& record = Only("startDualtalk").record;
    EXPECT_EQ(FieldAt<uintptr_t>(record, offsetof(VQNetDualtalkParam, data_callback)), Fn(&DualtalkDataCallback));
    EXPECT_EQ(PtrAt<void*>(record, offsetof(VQNetDualtalkParam, user_data)), Ptr(talk));
    EXPECT_TRUE(RestIsZero(record, {{0, 8}, {8, 8}}));

    const QByteArray audio = Log().Last("startDualTalk")->record;
    EXPECT_EQ(FieldAt<int>(audio, 0), 8000);
    EXPECT_EQ(FieldAt<int>(audio, 4), 16);
    EXPECT_EQ(FieldAt<int>(audio, 8), 3);
    EXPECT_EQ(FieldAt<int>(audio, 12), 0);
    const LoggedCall* microphone = Log().Last("registerSetDualCallback");
    EXPECT_EQ(microphone->args[1], Fn(&dual_speak_callback));
    EXPECT_EQ(microphone->args[2], Ptr(talk));

    Log().calls.clear();
    void* play = talk->playInstance;
    win.StopDualtalk(connection, talk);
    // The audio side ends first, so no more sound is handed to the network talk when that is
    // stopped. The play instance goes last, after both sides have finished with it.
    EXPECT_EQ((Names{"stopDualTalk", "stopDualtalk", "destroyPlayInstance"}), Log().Names());
    EXPECT_EQ(Log().calls[1].args[0], Ptr(Log().talk));
    EXPECT_EQ(Log().calls[2].args[0], Ptr(play));
}

// ---- Snapshot, parameters, commands ----

TEST_F(DeviceOps, NetCaptureHandsOnACopyOfTheWholeRecord)
{
    void* handle = ConnectedHandle();
    QZKNetDevCaptureParam param;
    // Cleared as a whole because the copy is later compared byte by byte, padding included;
    // uninitialised bytes would make that comparison meaningless.
    std::memset(&param, 0, sizeof param);
    param.channel = 2;
    std::strcpy(param.path, "/tmp/picture.jpg");
    param.flags = 0x55;
    for (auto answer : {std::make_pair(1, 0), std::make_pair(2, 1), std::make_pair(0, 1)}) {
        Log().truth = answer.first;
        EXPECT_EQ(QZKAdapterCapture(handle, &param, 0, 0), answer.second) << answer.first;
        const LoggedCall* call = Log().Last("capture");
        ASSERT_NE(call, nullptr);
        // A different address with equal bytes: the library works on the adapter's copy, not on
        // the caller's record.
        EXPECT_NE(call->args[1], Ptr(&param));
        EXPECT_EQ(call->record, QByteArray(reinterpret_cast<const char*>(&param), sizeof param));
    }
    // A third argument of 2 is refused with 1 before any call, so the count stays at the 3 calls
    // of the loop.
    EXPECT_EQ(QZKAdapterCapture(handle, &param, 2, 0), 1);
    EXPECT_EQ(Log().Count("capture"), 3);
    QZKAdapterConnectionStop(handle);
}

TEST_F(DeviceOps, ParametersAndPtzAnswerZeroOnlyForADoneCall)
{
    void* handle = ConnectedHandle();
    VQNetQueryParamParam query{};
    VQNetQueryParamParamEx queryEx{};
    VQNetQueryTemporaryParamParam temporary{};
    VQNetSetParamParam set{};
    VQNetSetParamParamEx setEx{};
    PTZControlReq ptz{};
    struct Case {
        const char* call;
        const void* record;
        std::function<int()> run;
        // The two default queries go out with the main code 217 as an extra argument that the
        // adapter supplies itself. The other cases leave the check out with -1.
        int mainCode; // -1: none passed
    };
    const Case cases[] = {
        {"queryParam", &query, [&] { return QZKAdapterQueryParam(handle, &query); }, -1},
        {"queryParamEx", &queryEx, [&] { return QZKAdapterQueryParamEx(handle, &queryEx); }, -1},
        {"queryDefaultParam", &query, [&] { return QZKAdapterQueryDefaultParam(handle, &query); }, 217},
        {"queryDefaultParamEx", &queryEx, [&] { return QZKAdapterQueryDefaultParamEx(handle, &queryEx); }, 217},
        {"queryTemporaryParam", &temporary, [&] { return QZKAdapterQueryTemporaryParam(handle, &temporary); }, -1},
        {"setParam", &set, [&] { return QZKAdapterSetParam(handle, &set); }, -1},
        {"setParamEx", &setEx, [&] { return QZKAdapterSetParamEx(handle, &setEx); }, -1},
        {"ptzControl", &ptz, [&] { return QZKAdapterPTZControl(handle, 21, &ptz); }, -1},
    };
    for (const Case& c : cases) {
        for (auto answer : {std::make_pair(1, 0), std::make_pair(0, 1), std::make_pair(2, 1)}) {
            SCOPED_TRACE(std::string(c.call) + " answering " + std::to_string(answer.first));
            Log().calls.clear();
            Log().truth = answer.first;
            EXPECT_EQ(c.run(), answer.second);
            // Comparing the whole list of names shows that each operation makes exactly this one
            // call, also when the library refuses.
            ASSERT_EQ(Log().Names(), Names{c.call});
            const LoggedCall& call = Log().calls[0];
            EXPECT_EQ(call.args[0], Ptr(connection));
            // The PTZ call has its own argument order: the command 21 stands second and the record
            // third, where the other calls have the record second.
            if (std::string(c.call) == "ptzControl") {
                EXPECT_EQ(call.args[1], 21u);
                EXPECT_EQ(call.args[2], Ptr(c.record));
            } else {
                EXPECT_EQ(call.args[1], Ptr(c.record)); // the caller's record itself
            }
            if (c.mainCode >= 0)
                EXPECT_EQ(static_cast<int>(call.args[2]), c.mainCode);
        }
    }
    QZKAdapterConnectionStop(handle);
}

TEST_F(DeviceOps, SimpleCmdSendsTheSecondValueAsTheCommandCode)
{
    unsigned char data[16] = {16};
    Log().simpleCmd = 1;
    // The two codes change places on the way: of the arguments 5 and 9, the second becomes
    // main_code and the first sub_code. Different values are used so that the exchange can be
    // seen. The data block is handed on by address.
    EXPECT_EQ(win.SimpleCmd(connection, 5, 9, data, 16), 1);
    const QByteArray& record = Only("simpleCmd").record;
    EXPECT_EQ(FieldAt<int32_t>(record, offsetof(VQNetSimpleCmdParam, main_code)), 9);
    EXPECT_EQ(FieldAt<uint16_t>(record, offsetof(VQNetSimpleCmdParam, sub_code)), 5);
    EXPECT_EQ(PtrAt<const void*>(record, offsetof(VQNetSimpleCmdParam, block)), Ptr(data));
    Log().simpleCmd = 0;
    EXPECT_EQ(win.SimpleCmd(connection, 5, 9, data, 16), 0);

    // The free function passes the connection on untested and answers nothing.
    void* handle = ConnectedHandle();
    QZKAdapterSimpleCmd(handle, 1, 2, data, 16);
    EXPECT_EQ(Log().Last("simpleCmd")->args[0], Ptr(connection));
    QZKAdapterConnectionStop(handle);
}

// ---- Remote tests ----

TEST_F(DeviceOps, RemoteTestRecordAndAnswer)
{
    int data = 0;
    QZKNetRemoteTestParam param{723, &data, 4, 0x01020304, &user, &window};
    for (auto answer : {std::make_pair(1, 0), std::make_pair(0, 1), std::make_pair(2, 1)}) {
        Log().truth = answer.first;
        EXPECT_EQ(win.RemoteTest(connection, &param), answer.second);
    }
    const QByteArray& record = Log().Last("remoteTest")->record;
    EXPECT_EQ(FieldAt<uint16_t>(record, offsetof(VQNetRemoteTestParam, code)), 723);
    EXPECT_EQ(PtrAt<const void*>(record, offsetof(VQNetRemoteTestParam, data)), Ptr(&data));
    EXPECT_EQ(FieldAt<uint32_t>(record, offsetof(VQNetRemoteTestParam, length)), 4u);
    EXPECT_EQ(FieldAt<int32_t>(record, 20), 0x01020304);
    EXPECT_EQ(FieldAt<uintptr_t>(record, offsetof(VQNetRemoteTestParam, callback)), Fn(&RemoteTestCallback));
    // The library gets win and not the caller's user or window. When a result arrives,
    // RemoteTestCallback has to find the receiver in win by the test's code.
    EXPECT_EQ(PtrAt<void*>(record, offsetof(VQNetRemoteTestParam, user_data)), Ptr(&win));
}

// win keeps one entry per test type, with its window, user and armed state. RemoteTest arms it and
// RemoteTestStop disarms it without removing it. GetRemoteTestNotify gives a disarmed entry a new
// window and arms it again, and answers false for an armed or absent one.
TEST_F(DeviceOps, RemoteTestMapRules)
{
    EventSink other;
    int otherUser = 0;
    char result[4] = {1, 2, 3, 4};
    QZKNetRemoteTestParam param{12, nullptr, 0, 0, &user, &window};
    ASSERT_EQ(win.RemoteTest(connection, &param), 0);

    // An armed entry keeps its window: the notify refuses and the result goes to the first.
    EXPECT_FALSE(win.GetRemoteTestNotify(connection, &otherUser, &other, 12));
    // No entry for the type: nothing to arm.
    EXPECT_FALSE(win.GetRemoteTestNotify(connection, &otherUser, &other, 13));
    RemoteTestCallback(12, result, sizeof result, &win);
    PumpQueued();
    ASSERT_EQ(window.seen.size(), 1u);
    EXPECT_EQ(window.seen[0].type, kZKEventRemoteTest);
    EXPECT_EQ(window.seen[0].user, &user);
    EXPECT_TRUE(other.seen.empty());

    // The stop disarms: the result is dropped, and the entry goes with it.
    ASSERT_EQ(win.RemoteTest(connection, &param), 0);
    win.RemoteTestStop(connection, 12);
    RemoteTestCallback(12, result, sizeof result, &win);
    PumpQueued();
    // Still the 1 event from the first part. Counts in window.seen add up over the whole test,
    // since it is not cleared between the parts.
    EXPECT_EQ(window.seen.size(), 1u);
    EXPECT_FALSE(win.GetRemoteTestNotify(connection, &otherUser, &other, 12));

    // A disarmed entry is re-armed by the notify for the new window.
    ASSERT_EQ(win.RemoteTest(connection, &param), 0);
    win.RemoteTestStop(connection, 12);
    EXPECT_TRUE(win.GetRemoteTestNotify(connection, &otherUser, &other, 12));
    RemoteTestCallback(12, result, sizeof result, &win);
    PumpQueued();
    EXPECT_EQ(window.seen.size(), 1u);
    ASSERT_EQ(other.seen.size(), 1u);
    EXPECT_EQ(other.seen[0].user, &otherUser);

    // The free function wants a receiver.
    void* handle = ConnectedHandle();
    EXPECT_FALSE(QZKAdapterGetRemoteTestNotify(handle, &user, nullptr, 12));
    QZKAdapterConnectionStop(handle);
}

// ---- Upgrade ----

TEST_F(DeviceOps, UpgradeRecordAndItsWindow)
{
    const char* firmware = "/tmp/firmware.bin";
    QZKNetRemoteUpgradeParam param{firmware, 4, &user, &window};
    void* upgrade = win.StartRemoteUpgrade(connection, &param);
    EXPECT_EQ(upgrade, Log().upgrade);
    const QByteArray& record = Only("startRemoteUpgrade").record;
    EXPECT_EQ(PtrAt<const char*>(record, offsetof(VQNetRemoteUpgradeParam, path)), Ptr(firmware));
    EXPECT_EQ(FieldAt<uintptr_t>(record, offsetof(VQNetRemoteUpgradeParam, callback)), Fn(&RemoteUpgradeCallback));
    EXPECT_EQ(PtrAt<void*>(record, offsetof(VQNetRemoteUpgradeParam, user_data)), Ptr(&win));
    EXPECT_EQ(FieldAt<int32_t>(record, offsetof(VQNetRemoteUpgradeParam, kind)), 4);
    // The kind takes bytes 24 to 27; any padding behind it must be 0.
    EXPECT_TRUE(RestIsZero(record, {{0, 8}, {8, 8}, {16, 8}, {24, 4}}));

    // Called as the library would report progress. The event carries the first number as its code
    // and the second as its value, and win supplies the window and user it kept from the start.
    RemoteUpgradeCallback(394, 50, &win);
    PumpQueued();
    ASSERT_EQ(window.seen.size(), 1u);
    EXPECT_EQ(window.seen[0].type, kZKEventUpgradeStatus);
    EXPECT_EQ(window.seen[0].code, 394);
    EXPECT_EQ(window.seen[0].value, 50u);

    win.StopRemoteUpgrade(&upgrade);
    EXPECT_EQ(upgrade, nullptr);
    EXPECT_EQ(Log().Last("stopRemoteUpgrade")->args[1], Ptr(Log().upgrade));
}

// ---- Record search, logs, alarms ----

TEST_F(DeviceOps, RecordSearchRecordAndItsCopies)
{
    QZKNetQueryRecordParam param;
    std::memset(&param, 0, sizeof param);
    param.type = 101;
    // The block gets the values 1, 2, 3 and so on, so a shifted, shortened or reordered copy
    // differs from the original.
    for (int i = 0; i < kZKRecordSearchBlockSize; ++i)
        param.search[i] = static_cast<unsigned char>(i + 1);
    param.user = &user;
    param.receiver = &window;
    // Here a library answer of 1 stays 1, unlike most operations above, which turn it into 0. The
    // answer 2 still counts as a failure.
    for (auto answer : {std::make_pair(1, 1), std::make_pair(2, 0), std::make_pair(0, 0)}) {
        Log().truth = answer.first;
        EXPECT_EQ(win.QueryRecord(connection, &param), answer.second);
    }
    const QByteArray& record = Log().Last("queryRecord")->record;
    EXPECT_EQ(FieldAt<uint32_t>(record, offsetof(VQNetQueryRecordParam, type)), 101u);
    EXPECT_EQ(record.mid(offsetof(VQNetQueryRecordParam, search), kZKRecordSearchBlockSize),
              QByteArray(reinterpret_cast<const char*>(param.search), kZKRecordSearchBlockSize));
    EXPECT_EQ(FieldAt<uintptr_t>(record, offsetof(VQNetQueryRecordParam, record_callback)), Fn(&QueryRecordCallback));
    // The user data is a search record the adapter made for this one query. It stays with the
    // adapter until the connection is stopped, even though the last query of the loop was answered
    // with 0, so the callbacks below may still use it.
    void* query = FieldAt<void*>(record, offsetof(VQNetQueryRecordParam, user_data));
    ASSERT_NE(query, nullptr);
    EXPECT_TRUE(RestIsZero(record, {{0, 4}, {4, 152}, {160, 8}, {176, 8}}));

    // What the library reports for the search reaches the searcher's window.
    unsigned char detail[56] = {56};
    // Both blocks carry their own size in the first byte, which equals the length passed with
    // them. The 56-byte block arrives as record detail and the 12-byte one as a day outline.
    unsigned char outline[12] = {12};
    QueryRecordCallback(detail, sizeof detail, query);
    QueryRecordCallback(outline, sizeof outline, query);
    PumpQueued();
    ASSERT_EQ(window.seen.size(), 2u);
    EXPECT_EQ(window.seen[0].type, kZKEventRecordDetail);
    EXPECT_EQ(window.seen[0].length, 56u);
    EXPECT_EQ(window.seen[1].type, kZKEventRecordDayOutline);
    EXPECT_EQ(window.seen[1].length, 12u);
    EXPECT_EQ(window.seen[1].user, &user);

    void* stop = connection;
    // Frees the search records of the three queries; without it they would outlive the test's use
    // of them.
    win.ConnectionStop(&stop);
}

TEST_F(DeviceOps, RecordSearchFreeFunction)
{
    void* handle = ConnectedHandle();
    QZKNetQueryRecordParam param{};
    // A third argument other than 0 is refused before the library is reached.
    EXPECT_EQ(QZKAdapterQueryRecord(handle, &param, 1), 1);
    EXPECT_EQ(Log().Count("queryRecord"), 0);
    Log().truth = 1;
    // The free function turns the member's answer round: QueryRecord gives 1 for a started search,
    // and this gives 0 for the same case.
    EXPECT_EQ(QZKAdapterQueryRecord(handle, &param, 0), 0);
    Log().truth = 2;
    EXPECT_EQ(QZKAdapterQueryRecord(handle, &param, 0), 1);
    QZKAdapterConnectionStop(handle);
}

TEST_F(DeviceOps, LogQueryRecord)
{
    const unsigned char query[24] = {1, 2, 3};
    QZKNetQueryLogParam param{query, FakePointer(0x99), &window};
    for (auto answer : {std::make_pair(1, 1), std::make_pair(2, 0), std::make_pair(0, 0)}) {
        Log().truth = answer.first;
        EXPECT_EQ(win.QueryLog(connection, &param), answer.second);
    }
    const QByteArray& record = Log().Last("queryLog")->record;
    EXPECT_EQ(PtrAt<const void*>(record, offsetof(VQNetQueryLogParam, query)), Ptr(query));
    // The window itself is the user data here, so the adapter makes no record that would have to
    // be freed, and the callback needs no lookup in win.
    EXPECT_EQ(PtrAt<void*>(record, offsetof(VQNetQueryLogParam, user_data)), Ptr(&window));
    EXPECT_EQ(FieldAt<uintptr_t>(record, offsetof(VQNetQueryLogParam, callback)), Fn(&ZKNetQueryLogCallbackFun));
    // 0 means failure here because the log query keeps 1 for success, so a missing handle and a
    // refused query look alike to the caller.
    EXPECT_EQ(QZKAdapterQueryLog(nullptr, &param), 0);
}

TEST_F(DeviceOps, AlarmSubscribePassesASignedByte)
{
    win.AlarmSubscribe(connection, 1);
    win.AlarmSubscribe(connection, 0x1FF);
    ASSERT_EQ(Log().Count("alarmSubscribe"), 2);
    EXPECT_EQ(static_cast<int>(Log().calls[0].args[1]), 1);
    // The value is cut to one signed byte: 0x1FF keeps 0xFF, which reads as -1, while 1 stays 1.
    EXPECT_EQ(static_cast<int>(Log().calls[1].args[1]), -1);
}

// ---- Without a handle ----

TEST_F(DeviceOps, EncryptionSwitch)
{
    // The first argument must be 0, otherwise 1 comes back without a call. The bool then reaches
    // the library as 1 or 0.
    EXPECT_EQ(QZKAdapterSetEncription(1, true), 1);
    EXPECT_EQ(Log().Count("setEncription"), 0);
    EXPECT_EQ(QZKAdapterSetEncription(0, true), 0);
    EXPECT_EQ(QZKAdapterSetEncription(0, false), 0);
    ASSERT_EQ(Log().Count("setEncription"), 2);
    EXPECT_EQ(Log().calls[0].args[0], 1u);
    EXPECT_EQ(Log().calls[1].args[0], 0u);
}

TEST_F(DeviceOps, SecondSearchWhileOneRunsIsRefused)
{
    QZKUserParam param{&window, &user};
    ASSERT_EQ(QZKAdapterSearchDev(0, &param), 0);
    EXPECT_EQ(QZKAdapterSearchDev(0, &param), 1);
    EXPECT_EQ(Log().Count("searchDev"), 1);
    // The record is read by value, so its callback and user data can be used as the library would
    // use them after the start has returned.
    const auto search = FieldAt<VQNetSearchDevParam>(Log().Last("searchDev")->record, 0);
    EXPECT_EQ(search.callback, &SearchDevCallback);
    const int live = QZKLiveSearchContexts();
    // The stop alone does not free the context, because the library may still report through it.
    // The recording table makes no end call of its own, so the next line plays that part: a null
    // reply marks the end.
    EXPECT_EQ(QZKAdapterStopSearch(0), 0);
    SearchDevCallback(nullptr, search.user); // the library's end call frees the context
    EXPECT_EQ(QZKLiveSearchContexts(), live - 1);
}

TEST_F(DeviceOps, IdLookupRequest)
{
    QZKIDConnectionParam param;
    std::memset(&param, 0, sizeof param);
    param.deviceId = "VQ0012345";
    param.serverAddress = "ids.example.net";
    // The bytes run from 0xF0 to 0xFF, so a copy that stopped early or went through a text
    // function would differ.
    for (int i = 0; i < 16; ++i)
        param.passedOn[i] = static_cast<unsigned char>(0xF0 + i);
    param.passedOnValue = 77;
    param.receiver = &window;
    EXPECT_EQ(QZKAdapterStartGetIpAndPortFromID(&param), nullptr);

    const QByteArray expected = "GET /queryinfo.php?DevID=VQ0012345? HTTP/1.1\r\nAccept: */*\r\n"
                                "Accept-Language: zh-cn\r\nHost: ids.example.net\r\n\r\n";
    EXPECT_EQ(Log().lookupText, expected);
    const auto request = FieldAt<QZKIdLookupRequest>(Only("httpReqDevStart").record, 0);
    EXPECT_EQ(request.length, expected.size());
    // Both sides are char pointers, so this compares addresses: the server text is handed on as
    // the caller's own pointer, while the device id is built into the request text.
    EXPECT_EQ(request.server, param.serverAddress);
    EXPECT_EQ(request.port, 80);
    EXPECT_EQ(std::memcmp(request.passedOn, param.passedOn, 16), 0);
    EXPECT_EQ(request.passedOnValue, 77);
    EXPECT_STREQ(request.endMarker, "</response>");
    EXPECT_EQ(request.user, &window);
    EXPECT_EQ(request.callback, &GetHttpReqCallback);

    // Missing texts are empty arguments.
    param.deviceId = nullptr;
    param.serverAddress = nullptr;
    QZKAdapterStartGetIpAndPortFromID(&param);
    EXPECT_EQ(Log().lookupText, QByteArray("GET /queryinfo.php?DevID=? HTTP/1.1\r\nAccept: */*\r\n"
                                           "Accept-Language: zh-cn\r\nHost: \r\n\r\n"));

    // A text that would break the request's lines builds nothing.
    for (const char* bad : {"VQ1\r\nX: y", "VQ\n", "a\tb", "\x7f"}) {
        // Each text is tried once as device id and once as server address, since both end up in
        // the request. The first would turn one line into two, adding "X: y" as a header of its
        // own; tab and 0x7f show that other control characters are refused too.
        Log().calls.clear();
        param.deviceId = bad;
        param.serverAddress = "ids.example.net";
        EXPECT_EQ(QZKAdapterStartGetIpAndPortFromID(&param), nullptr);
        param.deviceId = "VQ1";
        param.serverAddress = bad;
        EXPECT_EQ(QZKAdapterStartGetIpAndPortFromID(&param), nullptr);
        EXPECT_TRUE(Log().calls.empty());
    }
    EXPECT_EQ(QZKAdapterStartGetIpAndPortFromID(nullptr), nullptr);

    QZKAdapterStoptGetIpAndPortFromID(nullptr);
    EXPECT_EQ(Log().Count("httpReqDevStop"), 0);
    QZKAdapterStoptGetIpAndPortFromID(FakePointer(0x10));
    ASSERT_EQ(Log().Count("httpReqDevStop"), 1);
    EXPECT_EQ(Log().Last("httpReqDevStop")->args[0], 0x10u);
}

TEST_F(DeviceOps, SetNewDevInfo)
{
    EXPECT_FALSE(QZKAdapterSetNewDevInfo(nullptr));
    EXPECT_EQ(Log().Count("setNewDevInfo"), 0);
    _NewNetMDevInfoReq_ request{};
    // The function answers a bool, so 1 becomes true and both 0 and 2 become false. The caller's
    // record goes to the library uncopied.
    for (auto answer : {std::make_pair(1, true), std::make_pair(0, false), std::make_pair(2, false)}) {
        Log().setNewDevInfo = answer.first;
        EXPECT_EQ(QZKAdapterSetNewDevInfo(&request), answer.second) << answer.first;
        EXPECT_EQ(Log().Last("setNewDevInfo")->args[0], Ptr(&request));
    }
}

// ---- Checks of the free functions ----

// With a NULL handle, a handle without adapter, or (where the operation needs one) a
// handle without connection, nothing is called and the fixed failure value comes back.
TEST_F(DeviceOps, FreeFunctionsRefuseIncompleteHandles)
{
    std::unique_ptr<QZKwinFactory> noAdapter = vqadaptertest::HandleWithAdapter(false);
    std::unique_ptr<QZKwinFactory> unconnected = vqadaptertest::HandleWithAdapter(true);
    void* connected = ConnectedHandle();
    // ConnectedHandle has already logged a connection start; it is removed so that the empty-log
    // checks see the calls under test alone.
    Log().calls.clear();

    _ZK_PREVIEW_ context;
    std::memset(&context, 0, sizeof context);
    context.playInstance = FakePointer(0x71);
    _ZK_PREVIEW_ noPlay;
    // Cleared, so its play instance is null. It stands for a context the play functions must
    // refuse, while the other context has a made-up instance and is refused because of its handle.
    std::memset(&noPlay, 0, sizeof noPlay);
    LoginRsp info{};
    QZKNetPreviewParam previewParam{};
    PlayPreviewParam view{nullptr, nullptr, 0};
    VQNetQueryParamParam query{};
    PTZControlReq ptz{};
    QZKNetRemoteTestParam test{};
    QZKNetRemoteUpgradeParam upgrade{};
    QZKNetRecordPlayParam recordPlay{};
    QZKUserParam userParam{};
    QZKNetDevCaptureParam capture{};

    struct Case {
        const char* name;
        std::function<uintptr_t(void*)> call;
        // The value differs by kind of answer: operations that report 0 for success fail with 1,
        // while those that answer a pointer, a bool or 1 for success fail with 0.
        uintptr_t failure;
        bool needsConnection;
    };
    const Case cases[] = {
        {"GetDevInfo", [&](void* h) { return uintptr_t(QZKAdapterGetDevInfo(h, &info, sizeof info)); }, 1, true},
        {"StartPreview", [&](void* h) { return Ptr(QZKAdapterStartPreview(h, &previewParam, &view)); }, 0, true},
        {"PTZControl", [&](void* h) { return uintptr_t(QZKAdapterPTZControl(h, 1, &ptz)); }, 1, true},
        {"QueryParam", [&](void* h) { return uintptr_t(QZKAdapterQueryParam(h, &query)); }, 1, true},
        {"RemoteTest", [&](void* h) { return uintptr_t(QZKAdapterRemoteTest(h, &test)); }, 1, true},
        {"GetRemoteTestNotify",
         [&](void* h) { return uintptr_t(QZKAdapterGetRemoteTestNotify(h, &user, &window, 1)); }, 0, true},
        {"StartRemoteUpgrade", [&](void* h) { return Ptr(QZKAdapterStartRemoteUpgrade(h, &upgrade)); }, 0, true},
        {"StartNetRecordPlay", [&](void* h) { return Ptr(QZKAdapterStartNetRecordPlay(h, &recordPlay, &view)); }, 0,
         true},
        {"StartDualtalk", [&](void* h) { return Ptr(QZKAdapterStartDualtalk(h, &userParam)); }, 0, true},
        {"Capture on the device", [&](void* h) { return uintptr_t(QZKAdapterCapture(h, &capture, 0, 0)); }, 1, true},
        {"QueryRecord", [&](void* h) {
             QZKNetQueryRecordParam search{};
             return uintptr_t(QZKAdapterQueryRecord(h, &search, 0));
         }, 1, true},
        {"StartSysRecordPlay", [&](void* h) { return uintptr_t(QZKAdapterStartSysRecordPlay(h, nullptr, 0)); }, 1,
         false},
        {"QueryLog", [&](void* h) {
             QZKNetQueryLogParam log{};
             return uintptr_t(QZKAdapterQueryLog(h, &log));
         }, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log().calls.clear();
        EXPECT_EQ(c.call(nullptr), c.failure);
        EXPECT_EQ(c.call(noAdapter.get()), c.failure);
        // For the group start and the log query the unconnected handle is left out, because a
        // missing connection alone is not among their grounds for refusal here.
        if (c.needsConnection)
            EXPECT_EQ(c.call(unconnected.get()), c.failure);
        EXPECT_TRUE(Log().calls.empty());
    }

    // Calls without an answer: nothing reaches the libraries either.
    Log().calls.clear();
    for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(noAdapter.get())}) {
        QZKAdapterStopPreview(h, &context);
        QZKAdapterRemoteTestStop(h, 1);
        QZKAdapterStopRemoteUpgrade(h, nullptr);
        QZKAdapterAlarmSubscribe(h, 1);
        QZKAdapterStopNetRecordPlay(h, &context, 0);
        QZKAdapterStopSysRecordPlay(h, &context, 0);
        QZKAdapterReposRecordData(h, &context, nullptr);
        QZKAdapterReqRecordPlayCtrol(h, &context, 1);
        QZKAdapterSimpleCmd(h, 1, 2, nullptr, 0);
        // The handle without adapter still belongs to its unique_ptr, so the stop must not free
        // it; otherwise it would be deleted twice at the end of the test.
        QZKAdapterConnectionStop(h);
    }
    QZKAdapterStopPreview(unconnected.get(), &context);
    QZKAdapterStopPreview(connected, nullptr);
    QZKAdapterStopDualtalk(connected, nullptr);
    QZKAdapterStopDownloadRecord(connected, nullptr);
    QZKAdapterStopRemoteUpgrade(connected, nullptr);
    QZKAdapterStopNetRecordPlay(connected, nullptr, 0);
    QZKAdapterStopSysRecordPlay(connected, &noPlay, 0);
    QZKAdapterReposRecordData(connected, &noPlay, nullptr);
    QZKAdapterReqRecordPlayCtrol(connected, &noPlay, 1);
    EXPECT_EQ(QZKAdapterStartSysRecordPlay(connected, &noPlay, 1), 1);
    EXPECT_EQ(QZKAdapterPTZControl(connected, 1, nullptr), 1);
    EXPECT_EQ(QZKAdapterQueryParam(connected, nullptr), 1);
    EXPECT_EQ(QZKAdapterStartPreview(connected, &previewParam, nullptr), nullptr);
    // The message after the check is evaluated only when the check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(Log().calls.empty()) << Log().calls.front().name;

    // A group start without the play check (0) still reaches the play library.
    EXPECT_EQ(QZKAdapterStartSysRecordPlay(connected, &noPlay, 0), 0);
    EXPECT_EQ(Log().Count("startPlay"), 1);
    QZKAdapterConnectionStop(connected);
}

} // namespace
