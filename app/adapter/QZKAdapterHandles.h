// What every free function of the adapter layer does first: find the handle's parts,
// start the libraries on an opening call and make new handles.
#pragma once

class QZKFactory;
class QZKosAdapter;

namespace QZKAdapterHandles {

// Only library kind 0 is served.
constexpr int kLibraryKind = 0;

QZKFactory* Factory(void* handle);
// The handle's adapter; NULL for a NULL handle or one without adapter.
QZKosAdapter* AdapterOf(void* handle);
// The lazy start: true when both libraries run (started now if they were not).
bool LibrariesStarted();
// A handle with its adapter; NULL when either cannot be made.
QZKFactory* NewHandle();

} // namespace QZKAdapterHandles
