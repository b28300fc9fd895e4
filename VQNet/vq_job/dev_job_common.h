// What the device jobs share: the login type of a device reached through our own
// peer-to-peer agent, the reading of a JSON text a caller hands in, and the receive and
// send time-outs of their blocking sockets, and the steady clock their pacing reads.
#pragma once

#include <json/json.h>

#include <cstdint>

namespace vqnet {

// The login type of a device reached through our own peer-to-peer agent.
constexpr int kOwnP2pLoginType = 24;

// Reads a caller's JSON text into `out`. False for no text, a malformed one, or one nested
// deeper than the reader takes (it throws then: a text it cannot read is not a reason to
// end the process).
bool parse_caller_json(const char* text, Json::Value& out);

// Sets a socket's SO_RCVTIMEO or SO_SNDTIMEO (`option`) to whole seconds; false when the
// system refuses.
bool set_socket_timeout(int sock, int option, unsigned seconds);

// Milliseconds of the steady clock: heartbeats, progress spacing and pauses never follow
// changes of the wall clock.
std::uint64_t steady_now_ms();

} // namespace vqnet
