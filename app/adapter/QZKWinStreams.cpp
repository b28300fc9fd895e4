// The device streams of a QZKWin: live preview, device record play, synchronised
// record play, download and two-way talk. Each start makes its context record and
// play instance, hands the network library a request whose user data is that record,
// and leaves nothing behind when either the play instance or the network job cannot
// be made.
#include "adapter/QZKWin.h"

#include "adapter/QZKDeviceCalls.h"
#include "adapter/QZKNativeView.h"
#include "adapter/QZKNetCallbacks.h"
#include "adapter/QZKPlayCallbacks.h"
#include "adapter/QZKStreamHandle.h"

#include <cstring>
#include <new>

namespace {

// Cushion of a preview by buffering level: level 0 turns the cushion off, levels 1 to 8
// set these milliseconds, any other level leaves the play library's default.
constexpr int kCushionMsByLevel[] = {300, 400, 500, 1000, 2000, 5000, 100, 200};
constexpr int kCushionOffLevel = 0;
constexpr int kCushionLevels = static_cast<int>(sizeof kCushionMsByLevel / sizeof kCushionMsByLevel[0]);

// A device record play starts at once only for exactly these flags, and joins the
// group only for exactly these (both compare the whole value).
constexpr int kRecordPlayStartFlags = kZKPlayStartAtOnce;
constexpr int kRecordPlayGroupFlags = kZKPlayJoinSyncGroup;
constexpr int kSyncGroupFlags = kZKPlayJoinSyncGroup;

// Audio of the talk: 8000 samples per second, 16 bits, encoding kind 3.
constexpr int kTalkSampleRate = 8000;
constexpr int kTalkBitsPerSample = 16;
constexpr int kTalkEncodeKind = 3;

// The download requests; the network library of this system starts no download.
struct QZKNetDownloadRequest {
    int value;
    void* first;
    void* second;
    void (*callback)(unsigned code, unsigned value, void* user);
    void* user;
};

struct QZKNetDownloadRequestEx {
    int value;
    void* first;
    void* second;
    int extra;
    unsigned char flag;
    void (*callback)(int code, int value, int extra, void* user);
    void* user;
};

template <typename Record>
Record* NewZeroed()
{
    auto* record = new (std::nothrow) Record;
    if (record)
        std::memset(record, 0, sizeof *record);
    return record;
}

QZKDeviceCalls& Lib()
{
    return QZKDeviceLibrary::Calls();
}

void* ViewOf(const PlayPreviewParam* view)
{
    return view && view->window ? QZKNativeView(view->window) : nullptr;
}

void SetCushion(VQPlayHandle play, int level)
{
    if (level == kCushionOffLevel)
        Lib().setCushionRange(play, 0, 0);
    else if (level >= 1 && level <= kCushionLevels)
        Lib().setCushionRange(play, 1, kCushionMsByLevel[level - 1]);
}

void RegisterPictures(VQPlayHandle play, void* window, int flags, void* user, QObject* receiver)
{
    QZKImageCallbackRecord images{&ImageSizeCallback, &ImageEvent, flags, user, receiver};
    Lib().imageCallback(play, &images, window);
}

void DropPlay(_ZK_PREVIEW_* context)
{
    Lib().destroyPlayInstance(context->playInstance);
    delete context;
}

} // namespace

// ---- Live preview ----

_ZK_PREVIEW_* QZKWin::StartPreview(void* connection, const QZKNetPreviewParam* param, const PlayPreviewParam* view)
{
    if (!param || !view)
        return nullptr;
    auto* context = NewZeroed<_ZK_PREVIEW_>();
    if (!context)
        return nullptr;
    context->receiver = param->receiver;
    context->user = param->user;
    context->owner = this;
    context->playInstance = Lib().createPlayInstance(VQPLAY_KIND_NET_STREAM);
    if (!context->playInstance) {
        delete context;
        return nullptr;
    }
    VQPlayHandle play = context->playInstance;
    void* window = ViewOf(view);
    if (window) {
        Lib().setPlayWnd(play, window);
        Lib().startPlay(play);
    }
    SetCushion(play, param->buffering);

    VQNetPreviewParam request;
    std::memset(&request, 0, sizeof request);
    static_assert(sizeof param->stream == 8, "the stream descriptor is the record's first 8 bytes");
    std::memcpy(&request, &param->stream, sizeof param->stream);
    request.protocol = static_cast<uint32_t>(param->protocol);
    request.auto_reconnect = param->reconnect;
    request.data_callback = &DataCallback;
    request.user_data = context;

    if (window)
        RegisterPictures(play, window, view->flags, param->user, param->receiver);
    Lib().setCrossDayCallbackMessageEx(play, &CrossDayCallback, context);
    void* stream = Lib().startPreview(connection, &request);
    if (!stream) {
        DropPlay(context);
        return nullptr;
    }
    QZKPublishStream(context, stream);
    return context;
}

void QZKWin::StopPreview(void* connection, _ZK_PREVIEW_* context)
{
    if (!context)
        return;
    // Clears the context's stream handle once the stream has ended.
    Lib().stopPreview(connection, &context->netHandle);
    Lib().stopPlay(context->playInstance);
    DropPlay(context);
}

// ---- Device record play ----

_ZK_PREVIEW_* QZKWin::StartRecordPlay(void* connection, QZKNetRecordPlayParam* param, const PlayPreviewParam* view)
{
    if (!param || !view)
        return nullptr;
    auto* context = NewZeroed<_ZK_PREVIEW_>();
    if (!context)
        return nullptr;
    context->playInstance = Lib().createPlayInstance(VQPLAY_KIND_NET_FILE);
    if (!context->playInstance) {
        delete context;
        return nullptr;
    }
    VQPlayHandle play = context->playInstance;
    void* window = ViewOf(view);
    if (window)
        Lib().setPlayWnd(play, window);
    if (view->flags == kRecordPlayStartFlags)
        Lib().startPlay(play);
    context->user = param->user;
    context->receiver = param->receiver;
    context->flags = view->flags;
    context->owner = this;
    Lib().setCallbackMessageEx(play, &playbackInfo, context);

    // The short request is the head of the long record; it is laid out there.
    VQNetRecordPlayParamV2 layout;
    std::memset(&layout, 0, sizeof layout);
    layout.channel = static_cast<uint32_t>(param->channel);
    layout.record_type = static_cast<uint32_t>(param->recordType);
    layout.begin_time = param->begin;
    layout.end_time = param->end;
    layout.data_callback = &RecordPlayDataCallback;
    layout.user_data = context;
    VQNetRecordPlayParam request;
    static_assert(sizeof request <= sizeof layout, "the short request is the head of the long one");
    std::memcpy(&request, &layout, sizeof request);

    if (window)
        RegisterPictures(play, window, view->flags, param->user, param->receiver);
    void* stream = Lib().startRecordPlay(connection, &request);
    if (!stream) {
        DropPlay(context);
        return nullptr;
    }
    QZKPublishStream(context, stream);
    if (view->flags == kRecordPlayGroupFlags && view->syncGroup)
        Lib().addSyncPlayInstance(view->syncGroup, play);
    return context;
}

void QZKWin::StopRecordPlay(_ZK_PREVIEW_* context, int)
{
    if (!context)
        return;
    // Withdrawn first: the play asks this stream for no more data from here on, and a
    // request under way has ended before the stream is freed.
    void* stream = QZKWithdrawStream(context);
    Lib().stopRecordPlay(&stream);
    if (context->flags == kRecordPlayStartFlags)
        Lib().stopPlay(context->playInstance);
    DropPlay(context);
}

int QZKWin::ReposRecordData(_ZK_PREVIEW_* context, const ReposRecordDataReq* request)
{
    if (!context)
        return 1;
    Lib().reposRecordData(context->netHandle, request);
    // The restart mode flushes what the play holds and plays again from the new place.
    const int result = Lib().setPlayMode(context->playInstance, VQPLAY_MODE_RESTART);
    Lib().replayRecordData(context->netHandle);
    return result;
}

void QZKWin::ReqRecordPlayCtrol(_ZK_PREVIEW_* context, int subType)
{
    if (context)
        Lib().reqRecordPlayCtrol(context->netHandle, static_cast<unsigned short>(subType));
}

// ---- Synchronised record play ----

_ZK_PREVIEW_* QZKWin::CreateSysRecordPlay(QZKUserParam* param, int)
{
    auto* context = NewZeroed<_ZK_PREVIEW_>();
    if (!context)
        return nullptr;
    context->playInstance = Lib().createPlayInstance(VQPLAY_KIND_SYNC_GROUP);
    if (!context->playInstance) {
        delete context;
        return nullptr;
    }
    context->receiver = param ? param->receiver : nullptr;
    context->user = param ? param->user : nullptr;
    context->flags = kSyncGroupFlags;
    context->owner = nullptr;
    Lib().setCallbackMessageEx(context->playInstance, &playbackInfo, context);
    return context;
}

int QZKWin::StartSysRecordPlay(void*, _ZK_PREVIEW_* context, int)
{
    return context ? Lib().startPlay(context->playInstance) : 1;
}

void QZKWin::StopSysRecordPlay(_ZK_PREVIEW_* context, int)
{
    if (context)
        Lib().stopPlay(context->playInstance);
}

int QZKWin::DestroySysRecordPlay(_ZK_PREVIEW_* context, int)
{
    if (!context)
        return 1;
    if (Lib().destroyPlayInstance(context->playInstance) != 0)
        return 1;
    delete context;
    return 0;
}

// ---- Download ----

_ZK_DOWNLOAD_* QZKWin::StartDownloadRecord(void* connection, const QZKNetDownloadRecordParam* param)
{
    if (!param)
        return nullptr;
    auto* download = NewZeroed<_ZK_DOWNLOAD_>();
    if (!download)
        return nullptr;
    download->receiver = param->receiver;
    download->user = param->user;
    QZKNetDownloadRequest request{param->value, param->first, param->second, &DownloadRecordStatusCallback, download};
    download->netHandle = Lib().startDownloadRecord(connection, &request);
    if (!download->netHandle) {
        delete download;
        return nullptr;
    }
    return download;
}

_ZK_DOWNLOAD_* QZKWin::StartDownloadRecordEx(void* connection, const QZKNetDownloadRecordParamEx* param)
{
    if (!param)
        return nullptr;
    auto* download = NewZeroed<_ZK_DOWNLOAD_>();
    if (!download)
        return nullptr;
    download->receiver = param->receiver;
    download->user = param->user;
    QZKNetDownloadRequestEx request{param->value,  param->first, param->second, param->extra,
                                    param->flag, &DownloadRecordStatusCallbackEx, download};
    download->netHandle = Lib().startDownloadRecordEx(connection, &request);
    if (!download->netHandle) {
        delete download;
        return nullptr;
    }
    return download;
}

void QZKWin::StopDownloadRecord(_ZK_DOWNLOAD_* download)
{
    if (!download)
        return;
    Lib().stopDownloadRecord(&download->netHandle);
    delete download;
}

// ---- Two-way talk ----

_ZK_DUALTALk_* QZKWin::StartDualtalk(void* connection, QZKUserParam* param)
{
    auto* talk = NewZeroed<_ZK_DUALTALk_>();
    if (!talk)
        return nullptr;
    talk->receiver = param ? param->receiver : nullptr;
    talk->user = param ? param->user : nullptr;
    VQNetDualtalkParam request;
    std::memset(&request, 0, sizeof request);
    request.data_callback = &DualtalkDataCallback;
    request.user_data = talk;
    talk->playInstance = Lib().createPlayInstance(VQPLAY_KIND_DUAL_TALK);
    if (!talk->playInstance) {
        delete talk;
        return nullptr;
    }
    talk->netHandle = Lib().startDualtalk(connection, &request);
    if (!talk->netHandle) {
        Lib().stopDualTalk(talk->playInstance);
        Lib().destroyPlayInstance(talk->playInstance);
        delete talk;
        return nullptr;
    }
    AudioTalkConfig_Ex audio;
    std::memset(&audio, 0, sizeof audio);
    audio.sampleRate = kTalkSampleRate;
    audio.bitsPerSample = kTalkBitsPerSample;
    audio.encodeType = kTalkEncodeKind;
    Lib().startDualTalk(talk->playInstance, &audio);
    // Microphone data go to the device from here on.
    Lib().registerSetDualCallback(talk->playInstance, &dual_speak_callback, talk);
    return talk;
}

void QZKWin::StopDualtalk(void*, _ZK_DUALTALk_* talk)
{
    if (!talk)
        return;
    // The microphone side ends first: its callback sends through the network talk, which
    // must not be gone while the callback can still run. The network stop then delivers
    // the talk's end (1011) while the record is still there.
    if (talk->playInstance)
        Lib().stopDualTalk(talk->playInstance);
    if (talk->netHandle)
        Lib().stopDualtalk(&talk->netHandle);
    if (talk->playInstance)
        Lib().destroyPlayInstance(talk->playInstance);
    delete talk;
}
