/*
 * Resolves opaque handles to their factory and adapter, starts the libraries on demand through the
 * shared g_ZKInited, and builds new handles.
 */
#include "adapter/QZKAdapterHandles.h"

#include "adapter/QZKFactory.h"
#include "adapter/QZKLibraryStart.h"
#include "adapter/QZKWin.h"

#include <new>

namespace QZKAdapterHandles {

QZKFactory* Factory(void* handle)
{
    return static_cast<QZKFactory*>(handle);
}

QZKosAdapter* AdapterOf(void* handle)
{
    QZKFactory* factory = Factory(handle);
    return factory ? factory->adapter : nullptr;
}

bool LibrariesStarted()
{
    // Only 1 triggers a start. If InitLib returns 1 again, the next call retries; other non-zero
    // results are not retried here.
    if (g_ZKInited == 1)
        g_ZKInited = QZKWin::InitLib();
    return g_ZKInited == 0;
}

QZKFactory* NewHandle()
{
    auto* factory = new (std::nothrow) QZKwinFactory;
    if (!factory)
        return nullptr;
    factory->adapter = factory->CreateAdaptetLib();
    if (!factory->adapter) {
        delete factory;
        return nullptr;
    }
    return factory;
}

} // namespace QZKAdapterHandles
