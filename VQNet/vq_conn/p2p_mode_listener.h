// Who listens for the path-mode changes of a device reached through the peer-to-peer
// agent: the HTTP API login connection itself, and the jobs that fetch stream keys.
#pragma once

// The key-fetch job's side of a listener (vqnet::GetPrivateKey) hears of each change of
// the path mode through its notify_p2p_mode.
#include "vq_conn/GetPrivateKey.h"
