// Start and release of the play and network libraries. Each library's start is
// remembered on its own: a start that failed half-way keeps what did start, the next
// opening call tries the rest again, and the release stops exactly what was started.
// Used on the Qt main thread only.
#pragma once

// 1 while the libraries are not (both) started, 0 once both are.
extern int g_ZKInited;

// The library entries the start and release go through. The defaults are the real
// libraries; tests may put counting or failing stand-ins here.
struct QZKLibraryCalls {
    int (*netInit)();                                 // 1 on success
    int (*netRelease)();
    int (*playInit)(int renderKind, int drawType, const char* folder); // 0 on success
    int (*playDeinit)();
};

namespace QZKLibraryStart {

QZKLibraryCalls& Calls();
void UseRealLibraries();

// Starts what is not started yet: the network library first, then the play library
// (render kind 0, draw type 0, no folder). 0 when both run, 1 otherwise.
int Start();
// Releases the network library, then the play library, each only if started.
void Release();

bool NetStarted();
bool PlayStarted();

} // namespace QZKLibraryStart
