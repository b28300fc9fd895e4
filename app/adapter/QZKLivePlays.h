// The plays whose status events may still reach a window. Each open with a window gets
// a serial number; stopping the play retires it, and a play-status event whose serial
// is retired is dropped when Qt would deliver it (an application event filter on the
// main thread), so a window never acts on a report of a play it has already stopped.
#pragma once

#include <cstdint>

namespace QZKLivePlays {

// A new serial, live until Retire. Called on the Qt main thread; installs the filter
// on the application object on first use.
uint64_t Register();
// Retires the serial (0 does nothing). Events of it not yet delivered are dropped.
void Retire(uint64_t serial);
// Thread-safe. Serial 0 (an event bound to no play) counts as live.
bool IsLive(uint64_t serial);

} // namespace QZKLivePlays
