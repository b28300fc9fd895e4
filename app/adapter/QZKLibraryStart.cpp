/*
 * Keeps one started flag per library and derives g_ZKInited from both after every start and
 * release. Calls go through the g_calls table, which Calls hands out by reference, so an entry
 * replaced there is used from the next call on.
 */
#include "adapter/QZKLibraryStart.h"

#include "VQNet.h"
#include "VQPlay.h"

int g_ZKInited = 1;

namespace {

constexpr int kNetStartOk = 1;
constexpr int kPlayStartOk = 0;

bool g_netStarted = false;
bool g_playStarted = false;

QZKLibraryCalls RealCalls()
{
    return QZKLibraryCalls{&VQNetInit, &VQNetRelease, &VQPlayInitPlayLib, &VQPlayDeinitPlayLib};
}

QZKLibraryCalls g_calls = RealCalls();

void UpdateInited()
{
    g_ZKInited = (g_netStarted && g_playStarted) ? 0 : 1;
}

} // namespace

namespace QZKLibraryStart {

QZKLibraryCalls& Calls()
{
    return g_calls;
}

void UseRealLibraries()
{
    g_calls = RealCalls();
}

int Start()
{
    if (!g_netStarted)
        g_netStarted = g_calls.netInit() == kNetStartOk;
    // If the network library started but this call fails, Start returns 1 and the next Start skips
    // netInit and repeats only playInit.
    if (g_netStarted && !g_playStarted)
        g_playStarted = g_calls.playInit(0, 0, nullptr) == kPlayStartOk;
    UpdateInited();
    return g_ZKInited;
}

void Release()
{
    if (g_netStarted) {
        g_calls.netRelease();
        g_netStarted = false;
    }
    if (g_playStarted) {
        g_calls.playDeinit();
        g_playStarted = false;
    }
    UpdateInited();
}

bool NetStarted()
{
    return g_netStarted;
}

bool PlayStarted()
{
    return g_playStarted;
}

} // namespace QZKLibraryStart
