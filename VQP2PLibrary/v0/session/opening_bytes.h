// The check of the first bytes an application writes to a local connection of a port
// mapping, shared by the three local sessions (punched path, relay, LAN). It recognises
// the library's control head ("VQP2PMSG", a 32-bit little-endian length L, then L bytes:
// a text of L - 1 bytes and one closing byte), which is consumed and never forwarded, and
// the request line of an HTTP GET or POST, which is only logged. Application bytes are
// never altered.
//
// Beyond the plain rule: a head with L = 0 is an empty text with its 12 bytes consumed;
// a head with L above 4096 closes the connection; a request line is given without its
// query (the query may carry tokens).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "v0/common/buffer.h"

namespace vq_p2p {

inline constexpr std::size_t kControlHeadSize = 12;           // "VQP2PMSG" and L
inline constexpr std::uint32_t kControlTextLimit = 4096;      // largest L accepted

struct opening_check {
    enum verdict {
        wait,   // maybe the start of a head or a request: keep every byte and look again
        done,   // decided: drop `consumed` bytes, forward the rest
        close,  // a control head too long to accept: end the connection
    };
    verdict result = done;
    std::size_t consumed = 0;  // control-head bytes, never more than were given
    std::string text;          // control text or request line for the log; may be empty
};

// Looks at the first `n` unread bytes of the connection (in place).
opening_check check_opening_bytes(const unsigned char* data, std::size_t n);

// The check applied to a local session's receive buffer, once per connection: while
// `checked` is false it runs on the unread bytes; on `done` it consumes the head from
// `in`, sets `checked` and puts the text to log in `text`.
opening_check::verdict apply_opening_check(buffer& in, bool& checked, std::string& text);

} // namespace vq_p2p
