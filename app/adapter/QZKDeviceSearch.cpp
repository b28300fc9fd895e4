/*
 * Runs a LAN device search and turns its replies into events for a window. A search context
 * travels through the library as the callback's user pointer and is reference-counted under its
 * own mutex. Stopping clears the receiver and drops one reference; the library's end call drops
 * the other, in either order.
 */
#include "adapter/QZKDeviceSearch.h"

#include "adapter/QZKDeviceCalls.h"
#include "adapter/QZKEvents.h"
#include "adapter/QZKWin.h"
#include "adapter/QZKHandOff.h"

#include <atomic>

namespace {

constexpr int kSearchHolders = 2; // the adapter and the library's end call

std::atomic<int> g_liveSearchContexts{0};

// Drops one reference with the mutex held; true when the caller must free the context
// (the mutex is then already unlocked).
bool DropSearchReference(QZKSearchContext* search)
{
    // Decided under the mutex, so exactly one of the two holders sees the count reach 0.
    const bool last = --search->references == 0;
    // Unlocked before any delete, because destroying a locked QMutex is undefined. A caller that
    // gets false must not touch the context again.
    search->mutex.unlock();
    return last;
}

void FreeSearchContext(QZKSearchContext* search)
{
    delete search;
    --g_liveSearchContexts;
}

} // namespace

QZKSearchContext* QZKNewSearchContext(QObject* receiver, void* user)
{
    auto* search = new QZKSearchContext;
    search->receiver = receiver;
    search->user = user;
    search->references = kSearchHolders;
    ++g_liveSearchContexts;
    return search;
}

void QZKStopSearchContext(QZKSearchContext* search)
{
    if (!search)
        return;
    search->mutex.lock();
    search->receiver = nullptr;
    search->user = nullptr;
    if (DropSearchReference(search))
        FreeSearchContext(search);
}

int QZKLiveSearchContexts()
{
    return g_liveSearchContexts.load();
}

int SearchDevCallback(const SearchDevRsp* reply, void* user)
{
    auto* search = static_cast<QZKSearchContext*>(user);
    if (!search)
        return 0;
    search->mutex.lock();
    // The answer depends on the receiver alone, while an event also needs a user.
    const int answer = search->receiver ? 1 : 0;
    if (search->receiver && search->user) {
        // A NULL reply gives the empty event that ends the window's search.
        auto* event = reply ? new QDevDataEvent(kZKEventSearchReply, reply->data, sizeof reply->data, search->user)
                            : new QDevDataEvent(kZKEventSearchReply, nullptr, 0, nullptr);
        // Posted with the mutex held: a stop waits for a post in progress, and none can follow
        // once it returns.
        PostFromLibraryThread(search->receiver, event);
    }
    if (!reply) {
        if (DropSearchReference(search))
            FreeSearchContext(search);
        return answer;
    }
    search->mutex.unlock();
    return answer;
}

void* QZKWin::SearchDev(const QZKUserParam* param)
{
    auto* search = QZKNewSearchContext(param ? param->receiver : nullptr, param ? param->user : nullptr);
    VQNetSearchDevParam request{};
    request.callback = &SearchDevCallback;
    request.user = search;
    // Even if the end call comes before this returns, the adapter's reference keeps the context
    // alive for the caller.
    QZKDeviceLibrary::Calls().searchDev(&request);
    return search;
}

void QZKWin::SearchDevStop(void* search)
{
    QZKStopSearchContext(static_cast<QZKSearchContext*>(search));
}
