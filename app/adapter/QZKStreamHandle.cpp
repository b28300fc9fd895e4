#include "adapter/QZKStreamHandle.h"

#include "adapter/QZKDeviceCalls.h"

#include <mutex>

namespace {

// One lock for all record plays: it is held only to hand the handle over and for the
// request for more data, which does not wait for the device.
std::mutex& StreamHandleLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

void QZKPublishStream(_ZK_PREVIEW_* context, void* stream)
{
    std::lock_guard<std::mutex> lock(StreamHandleLock());
    context->netHandle = stream;
}

void* QZKWithdrawStream(_ZK_PREVIEW_* context)
{
    std::lock_guard<std::mutex> lock(StreamHandleLock());
    void* stream = context->netHandle;
    context->netHandle = nullptr;
    return stream;
}

void QZKAskStreamForMore(const _ZK_PREVIEW_* context)
{
    std::lock_guard<std::mutex> lock(StreamHandleLock());
    if (context->netHandle)
        QZKDeviceLibrary::Calls().reqRecordData(context->netHandle);
}
