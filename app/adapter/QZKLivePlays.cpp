#include "adapter/QZKLivePlays.h"

#include "adapter/QZKEvents.h"
#include "adapter/QZKHandOff.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace {

std::mutex g_liveLock;
std::unordered_set<uint64_t> g_live;
std::atomic<uint64_t> g_nextSerial{1};

// Drops play-status events of retired plays before they reach their receiver. As the
// application-wide filter it is also the first on the main thread to see the events that
// play threads post, so it takes them over from those threads.
class StaleEventFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        TakeFromLibraryThread(event);
        if (event->type() == static_cast<QEvent::Type>(kZKEventPlayStatus)) {
            const auto* status = dynamic_cast<const QConnectEvent*>(event);
            if (status && !QZKLivePlays::IsLive(status->playSerial))
                return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

QPointer<StaleEventFilter> g_filter;

void InstallFilter()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || g_filter)
        return;
    g_filter = new StaleEventFilter(app);
    app->installEventFilter(g_filter);
}

} // namespace

namespace QZKLivePlays {

uint64_t Register()
{
    InstallFilter();
    const uint64_t serial = g_nextSerial.fetch_add(1);
    std::lock_guard<std::mutex> lock(g_liveLock);
    g_live.insert(serial);
    return serial;
}

void Retire(uint64_t serial)
{
    if (serial == 0)
        return;
    std::lock_guard<std::mutex> lock(g_liveLock);
    g_live.erase(serial);
}

bool IsLive(uint64_t serial)
{
    if (serial == 0)
        return true;
    std::lock_guard<std::mutex> lock(g_liveLock);
    return g_live.count(serial) != 0;
}

} // namespace QZKLivePlays
