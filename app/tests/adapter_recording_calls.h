// A recording stand-in for the adapter's table of library calls: every call the device
// operations make is logged in order with its arguments and a copy of the record it
// was given, and answers what the test chose. Play instances are counted by creation
// and destruction. Used on the test's main thread only.
#pragma once

#include "adapter/QZKDeviceCalls.h"
#include "adapter/QZKIdLookupReply.h"
#include "adapter/QZKLibraryStart.h"
#include "adapter/QZKPlayCallbacks.h"

#include <QByteArray>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace vqadaptertest {

inline void* FakePointer(uintptr_t n)
{
    return reinterpret_cast<void*>(n);
}

// One call as it was made. The record is a byte copy, so it can still be inspected after the
// caller's struct has gone out of scope, but pointers inside it still refer to the caller's
// memory.
struct LoggedCall {
    std::string name;
    std::vector<uintptr_t> args; // pointers and integers as numbers, in order
    QByteArray record;           // copy of the record handed over, where there is one
};

// Holds both the history and the answers. Constructing a RecordingDeviceCalls replaces the whole
// object with a fresh one, so a test has to set its answers after that, not before.
struct DeviceLog {
    std::vector<LoggedCall> calls;

    // Answers.
    void* connection = FakePointer(0xC011);
    // The default handles differ from one another, so an argument in the log shows which object
    // was passed on.
    void* preview = FakePointer(0xB001);
    void* recordPlay = FakePointer(0xB002);
    void* talk = FakePointer(0xB003);
    void* upgrade = FakePointer(0xB004);
    void* download = nullptr;    // the network library of this system starts none
    void* lookup = nullptr;      // nor a device-id lookup
    // Shared by the queries, the settings, capture, PTZ and remote test; setting it to 0 makes
    // them all fail together. simpleCmd and setNewDevInfo have their own answers and can fail
    // alone.
    int truth = 1;               // every truth-valued network call
    int simpleCmd = 1;
    int setNewDevInfo = 1;
    int playMode = 0;
    int startPlay = 0;
    // Any value but 0 makes destroyPlayInstance refuse: the call is logged, yet the instance stays
    // in live and destroyed does not grow.
    int destroy = 0;
    bool createFails = false;

    // Play instances.
    uintptr_t nextPlay = 0x7000;
    int created = 0;
    int destroyed = 0;
    // Instances created and not yet destroyed. Destroying the same handle twice raises destroyed
    // to 2 but erases one entry, so comparing the counters with this set reveals a double destroy.
    std::set<void*> live;
    // Request text of the last device-id lookup (the record only points at it).
    QByteArray lookupText;

    // Keeps the call order and repeats, so a test can compare a whole sequence at once.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const LoggedCall& call : calls)
            names.push_back(call.name);
        return names;
    }
    int Count(const std::string& name) const
    {
        int n = 0;
        for (const LoggedCall& call : calls)
            n += call.name == name ? 1 : 0;
        return n;
    }
    // The last call of that name, or NULL.
    const LoggedCall* Last(const std::string& name) const
    {
        // Searches from the newest call backwards. The returned pointer goes into the vector, so
        // it may dangle as soon as another call is logged; read what is needed before going on.
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->name == name)
                return &*it;
        return nullptr;
    }
};

inline DeviceLog& Log()
{
    static DeviceLog log;
    return log;
}

// For integers. Negative values wrap to the top of the range: -1 is logged as the largest
// uintptr_t, so expected values should go through Num as well, as in Num(-1).
template <typename T>
uintptr_t Num(T value)
{
    return static_cast<uintptr_t>(value);
}

// Overload resolution prefers this more specialised form for pointers, which static_cast could not
// turn into a number.
template <typename T>
uintptr_t Num(T* value)
{
    return reinterpret_cast<uintptr_t>(value);
}

// Appends one entry to the log. With a null record the copy stays empty, and callers may write
// sizeof *param even for a null param because sizeof does not evaluate its operand.
inline void Note(const char* name, std::vector<uintptr_t> args, const void* record = nullptr, size_t size = 0)
{
    LoggedCall call{name, std::move(args), QByteArray()};
    if (record)
        call.record = QByteArray(static_cast<const char*>(record), static_cast<int>(size));
    Log().calls.push_back(std::move(call));
}

namespace recording {

// The frame itself is ignored; the log shows that a frame of this length reached this instance,
// not what it contained.
inline int InputNetFrame(VQPlayHandle play, __VQ_FRAME_S__*, int length)
{
    Note("inputNetFrame", {Num(play), Num(length)});
    return 0;
}
inline void ReqRecordData(void* stream)
{
    Note("reqRecordData", {Num(stream)});
}
// As with the frames, the length is logged but not the audio bytes. The answer is 1, where the
// play calls answer 0.
inline int SendDualtalkData(void* talk, const void*, unsigned length)
{
    Note("sendDualtalkData", {Num(talk), Num(length)});
    return 1;
}
inline void SearchDev(const VQNetSearchDevParam* param)
{
    Note("searchDev", {}, param, sizeof *param);
}
inline void* ConnectionStart(const VQNetConnectionParam* param)
{
    Note("connectionStart", {}, param, sizeof *param);
    return Log().connection;
}
// Answers with the same handle as ConnectionStart; the logged name and the size of the record tell
// the two apart.
inline void* ConnectionStartEx(const VQNetConnectionParamEx* param)
{
    Note("connectionStartEx", {}, param, sizeof *param);
    return Log().connection;
}
inline void ConnectionStop(void** connection)
{
    // Logged before the handle is cleared, otherwise the second argument would read 0. The first
    // is the address of the caller's variable, the second the handle it held.
    Note("connectionStop", {Num(connection), connection ? Num(*connection) : 0});
    // Clears the caller's variable, so code that stops twice shows up in the log as a second stop
    // with handle 0.
    if (connection)
        *connection = nullptr;
}
// Answers without writing to info, so the caller's buffer keeps whatever it held before the call.
inline int GetDevInfo(void* connection, void* info, int length)
{
    Note("getDevInfo", {Num(connection), Num(info), Num(length)});
    return Log().truth;
}
// The connection is logged as a number and the parameters as a byte copy, whose fields a test
// reads with FieldAt.
inline void* StartPreview(void* connection, const VQNetPreviewParam* param)
{
    Note("startPreview", {Num(connection)}, param, sizeof *param);
    return Log().preview;
}
inline void StopPreview(void* connection, void** preview)
{
    Note("stopPreview", {Num(connection), preview ? Num(*preview) : 0});
    if (preview)
        *preview = nullptr;
}
inline void* StartRecordPlay(void* connection, const VQNetRecordPlayParam* param)
{
    Note("startRecordPlay", {Num(connection)}, param, sizeof *param);
    return Log().recordPlay;
}
inline void StopRecordPlay(void** stream)
{
    Note("stopRecordPlay", {stream ? Num(*stream) : 0});
    if (stream)
        *stream = nullptr;
}
// Logs the address of the request but not its contents, as its type and size are not known here.
inline void ReposRecordData(void* stream, const void* request)
{
    Note("reposRecordData", {Num(stream), Num(request)});
}
inline void ReplayRecordData(void* stream)
{
    Note("replayRecordData", {Num(stream)});
}
inline void ReqRecordPlayCtrol(void* stream, unsigned short control)
{
    Note("reqRecordPlayCtrol", {Num(stream), Num(control)});
}
inline void* StartDownloadRecord(void* connection, const void* param)
{
    Note("startDownloadRecord", {Num(connection), Num(param)});
    return Log().download;
}
inline void* StartDownloadRecordEx(void* connection, const void* param)
{
    Note("startDownloadRecordEx", {Num(connection), Num(param)});
    return Log().download;
}
// Takes the handle by value, unlike the stops that take a pointer to it, so there is no caller's
// variable to clear.
inline void StopDownloadRecord(void* download)
{
    Note("stopDownloadRecord", {Num(download)});
}
inline void* StartDualtalk(void* connection, const VQNetDualtalkParam* param)
{
    Note("startDualtalk", {Num(connection)}, param, sizeof *param);
    return Log().talk;
}
inline void StopDualtalk(void** talk)
{
    Note("stopDualtalk", {talk ? Num(*talk) : 0});
    if (talk)
        *talk = nullptr;
}
// Logs the parameter both as an address and as a copy, so a test can check that the very same
// struct was passed on and also what it held.
inline int Capture(void* connection, const QZKNetDevCaptureParam* param)
{
    Note("capture", {Num(connection), Num(param)}, param, sizeof *param);
    return Log().truth;
}
inline int PtzControl(void* connection, int command, PTZControlReq* request)
{
    Note("ptzControl", {Num(connection), Num(command), Num(request)});
    return Log().truth;
}
// For the parameter queries and settings just the address is logged. A test can check that the
// caller's struct was passed through, but not its contents from the log.
inline int QueryParam(void* connection, VQNetQueryParamParam* param)
{
    Note("queryParam", {Num(connection), Num(param)});
    return Log().truth;
}
inline int QueryParamEx(void* connection, VQNetQueryParamParamEx* param)
{
    Note("queryParamEx", {Num(connection), Num(param)});
    return Log().truth;
}
inline int QueryDefaultParam(void* connection, VQNetQueryParamParam* param, int mainCode)
{
    Note("queryDefaultParam", {Num(connection), Num(param), Num(mainCode)});
    return Log().truth;
}
inline int QueryDefaultParamEx(void* connection, VQNetQueryParamParamEx* param, int mainCode)
{
    Note("queryDefaultParamEx", {Num(connection), Num(param), Num(mainCode)});
    return Log().truth;
}
inline int QueryTemporaryParam(void* connection, VQNetQueryTemporaryParamParam* param)
{
    Note("queryTemporaryParam", {Num(connection), Num(param)});
    return Log().truth;
}
inline int SetParam(void* connection, const VQNetSetParamParam* param)
{
    Note("setParam", {Num(connection), Num(param)});
    return Log().truth;
}
inline int SetParamEx(void* connection, const VQNetSetParamParamEx* param)
{
    Note("setParamEx", {Num(connection), Num(param)});
    return Log().truth;
}
inline int SimpleCmd(void* connection, const VQNetSimpleCmdParam* param)
{
    Note("simpleCmd", {Num(connection)}, param, sizeof *param);
    return Log().simpleCmd;
}
inline int RemoteTest(void* connection, const VQNetRemoteTestParam* param)
{
    Note("remoteTest", {Num(connection)}, param, sizeof *param);
    return Log().truth;
}
inline void* StartRemoteUpgrade(void* connection, const VQNetRemoteUpgradeParam* param)
{
    Note("startRemoteUpgrade", {Num(connection)}, param, sizeof *param);
    return Log().upgrade;
}
inline void StopRemoteUpgrade(void** upgrade)
{
    Note("stopRemoteUpgrade", {Num(upgrade), upgrade ? Num(*upgrade) : 0});
    if (upgrade)
        *upgrade = nullptr;
}
inline int QueryRecord(void* connection, const VQNetQueryRecordParam* param)
{
    Note("queryRecord", {Num(connection)}, param, sizeof *param);
    return Log().truth;
}
inline void AlarmSubscribe(void* connection, signed char on)
{
    Note("alarmSubscribe", {Num(connection), Num(static_cast<int>(on))});
}
inline int QueryLog(void* connection, const VQNetQueryLogParam* param)
{
    Note("queryLog", {Num(connection)}, param, sizeof *param);
    return Log().truth;
}
inline void SetEncription(int on)
{
    Note("setEncription", {Num(on)});
}
// The parameter arrives untyped and is read as a QZKIdLookupRequest. Its text is copied by length,
// so it need not end in a zero byte; a null request or null text leaves lookupText empty.
inline void* HttpReqDevStart(const void* param)
{
    const auto* request = static_cast<const QZKIdLookupRequest*>(param);
    Note("httpReqDevStart", {}, request, sizeof *request);
    Log().lookupText = request && request->request ? QByteArray(request->request, request->length) : QByteArray();
    return Log().lookup;
}
// Logs the handle but leaves the caller's variable as it is, unlike ConnectionStop, so clearing it
// is up to the caller.
inline void HttpReqDevStop(void** lookup)
{
    Note("httpReqDevStop", {lookup ? Num(*lookup) : 0});
}
inline int SetNewDevInfo(const _NewNetMDevInfoReq_* param)
{
    Note("setNewDevInfo", {Num(param)});
    return Log().setNewDevInfo;
}

// The call is logged before createFails is looked at, so a refused creation appears in the log
// while created and live stay unchanged.
inline VQPlayHandle CreatePlayInstance(unsigned int kind)
{
    Note("createPlayInstance", {Num(kind)});
    if (Log().createFails)
        return nullptr;
    ++Log().created;
    void* play = FakePointer(Log().nextPlay++);
    Log().live.insert(play);
    return play;
}
inline int DestroyPlayInstance(VQPlayHandle play)
{
    Note("destroyPlayInstance", {Num(play)});
    // Counts and erases only for the success answer 0, so live keeps showing an instance whose
    // destruction was refused.
    if (Log().destroy == 0) {
        ++Log().destroyed;
        Log().live.erase(play);
    }
    return Log().destroy;
}
inline int SetPlayWnd(VQPlayHandle play, void* window)
{
    Note("setPlayWnd", {Num(play), Num(window)});
    return 0;
}
inline int StartPlay(VQPlayHandle play)
{
    Note("startPlay", {Num(play)});
    return Log().startPlay;
}
inline int StopPlay(VQPlayHandle play)
{
    Note("stopPlay", {Num(play)});
    return 0;
}
inline int SetPlayMode(VQPlayHandle play, int mode)
{
    Note("setPlayMode", {Num(play), Num(mode)});
    return Log().playMode;
}
inline int SetCushionRange(VQPlayHandle play, signed char enable, int ms)
{
    Note("setCushionRange", {Num(play), Num(static_cast<int>(enable)), Num(ms)});
    return 0;
}
// The callback is logged, never invoked. A test that wants to play a message can take the function
// and its user pointer from arguments 1 and 2 and call it itself.
inline int SetCallbackMessageEx(VQPlayHandle play, VQPlayMessageCallback callback, void* user)
{
    Note("setCallbackMessageEx", {Num(play), reinterpret_cast<uintptr_t>(callback), Num(user)});
    return 0;
}
inline int SetCrossDayCallbackMessageEx(VQPlayHandle play, VQPlayMessageCallback callback, void* user)
{
    Note("setCrossDayCallbackMessageEx", {Num(play), reinterpret_cast<uintptr_t>(callback), Num(user)});
    return 0;
}
inline int ImageCallback(VQPlayHandle play, const void* callbacks, void* window)
{
    // The callbacks come as an untyped pointer, so the size has to be named here. A non-null
    // pointer must lead to at least a whole QZKImageCallbackRecord, or the copy reads past its
    // end.
    Note("imageCallback", {Num(play), Num(window)}, callbacks, sizeof(QZKImageCallbackRecord));
    return -1;
}
inline int AddSyncPlayInstance(VQPlayHandle group, VQPlayHandle member)
{
    Note("addSyncPlayInstance", {Num(group), Num(member)});
    return 0;
}
// The head is copied under the same rule as in ImageCallback: it must point to a full
// AudioTalkConfig_Ex or be null.
inline int StartDualTalk(VQPlayHandle play, const void* head)
{
    Note("startDualTalk", {Num(play)}, head, sizeof(AudioTalkConfig_Ex));
    return 0;
}
inline int StopDualTalk(VQPlayHandle play)
{
    Note("stopDualTalk", {Num(play)});
    return 0;
}
inline int RegisterSetDualCallback(VQPlayHandle play, VQPlayDualTalkCallback callback, void* user)
{
    Note("registerSetDualCallback", {Num(play), reinterpret_cast<uintptr_t>(callback), Num(user)});
    return 0;
}

inline int StartNet()
{
    return 1;
}
inline int StopNet()
{
    return 0;
}
inline int StartPlayLibrary(int, int, const char*)
{
    return 0;
}
inline int StopPlayLibrary()
{
    return 0;
}

} // namespace recording

// Puts the recording stand-ins into the device table and the library start for the
// lifetime of the object; the real libraries come back afterwards.
class RecordingDeviceCalls {
public:
    RecordingDeviceCalls()
    {
        Log() = DeviceLog();
        // Comes before the table is replaced, so libraries that are already running are stopped
        // through the calls that started them.
        QZKLibraryStart::Release();
        QZKLibraryStart::Calls() = QZKLibraryCalls{&recording::StartNet, &recording::StopNet,
                                                   &recording::StartPlayLibrary, &recording::StopPlayLibrary};
        // A reference to the shared table, so the assignments below take effect for the whole
        // program. An entry that is added to the table but not assigned here keeps its previous
        // function.
        QZKDeviceCalls& c = QZKDeviceLibrary::Calls();
        using namespace recording;
        c.inputNetFrame = &InputNetFrame;
        c.reqRecordData = &ReqRecordData;
        c.sendDualtalkData = &SendDualtalkData;
        c.searchDev = &SearchDev;
        c.connectionStart = &ConnectionStart;
        c.connectionStartEx = &ConnectionStartEx;
        c.connectionStop = &ConnectionStop;
        c.getDevInfo = &GetDevInfo;
        c.startPreview = &StartPreview;
        c.stopPreview = &StopPreview;
        c.startRecordPlay = &StartRecordPlay;
        c.stopRecordPlay = &StopRecordPlay;
        c.reposRecordData = &ReposRecordData;
        c.replayRecordData = &ReplayRecordData;
        c.reqRecordPlayCtrol = &ReqRecordPlayCtrol;
        c.startDownloadRecord = &StartDownloadRecord;
        c.startDownloadRecordEx = &StartDownloadRecordEx;
        c.stopDownloadRecord = &StopDownloadRecord;
        c.startDualtalk = &StartDualtalk;
        c.stopDualtalk = &StopDualtalk;
        c.capture = &Capture;
        c.ptzControl = &PtzControl;
        c.queryParam = &QueryParam;
        c.queryParamEx = &QueryParamEx;
        c.queryDefaultParam = &QueryDefaultParam;
        c.queryDefaultParamEx = &QueryDefaultParamEx;
        c.queryTemporaryParam = &QueryTemporaryParam;
        c.setParam = &SetParam;
        c.setParamEx = &SetParamEx;
        c.simpleCmd = &SimpleCmd;
        c.remoteTest = &RemoteTest;
        c.startRemoteUpgrade = &StartRemoteUpgrade;
        c.stopRemoteUpgrade = &StopRemoteUpgrade;
        c.queryRecord = &QueryRecord;
        c.alarmSubscribe = &AlarmSubscribe;
        c.queryLog = &QueryLog;
        c.setEncription = &SetEncription;
        c.httpReqDevStart = &HttpReqDevStart;
        c.httpReqDevStop = &HttpReqDevStop;
        c.setNewDevInfo = &SetNewDevInfo;
        c.createPlayInstance = &CreatePlayInstance;
        c.destroyPlayInstance = &DestroyPlayInstance;
        c.setPlayWnd = &SetPlayWnd;
        c.startPlay = &StartPlay;
        c.stopPlay = &StopPlay;
        c.setPlayMode = &SetPlayMode;
        c.setCushionRange = &SetCushionRange;
        c.setCallbackMessageEx = &SetCallbackMessageEx;
        c.setCrossDayCallbackMessageEx = &SetCrossDayCallbackMessageEx;
        c.imageCallback = &ImageCallback;
        c.addSyncPlayInstance = &AddSyncPlayInstance;
        c.startDualTalk = &StartDualTalk;
        c.stopDualTalk = &StopDualTalk;
        c.registerSetDualCallback = &RegisterSetDualCallback;
    }
    ~RecordingDeviceCalls()
    {
        QZKLibraryStart::Release();
        QZKLibraryStart::UseRealLibraries();
        QZKDeviceLibrary::UseRealLibraries();
    }
    // A copy would restore the real libraries in its destructor while the first object is still in
    // use.
    RecordingDeviceCalls(const RecordingDeviceCalls&) = delete;
    RecordingDeviceCalls& operator=(const RecordingDeviceCalls&) = delete;
};

// A field of a logged record at an offset, read as T.
template <typename T>
T FieldAt(const QByteArray& record, size_t offset)
{
    T value;
    std::memset(&value, 0, sizeof value);
    // A field that does not fit gives zeros. In an 8-byte record a 4-byte value at offset 4 is
    // read, while at offset 6 the sum is 10 and the result is 0, which looks the same as a stored
    // zero.
    if (offset + sizeof value <= static_cast<size_t>(record.size()))
        std::memcpy(&value, record.constData() + offset, sizeof value);
    return value;
}

} // namespace vqadaptertest
