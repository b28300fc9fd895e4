#pragma once
// The LAN search request for one device id: head [session number, digest of the id] and
// the request {salt, digest}. The datagram's two leading bytes are the caller's.

#include <cstdint>
#include <string>

namespace multicast_iot {
class MulticastIot;
}

namespace vq_p2p {

class buffer;

// Session number of the keep-alive request, and the text whose digest it carries.
constexpr std::uint32_t multicast_keep_alive_session = 0xFFFFFFFF;
constexpr const char* multicast_keep_alive_text = "keep_alive";

// Fills `request` (cleared first): `head` = the session number as four little-endian
// bytes, then the digest; `request` = {salt, digest}.
void fill_multicast_request(multicast_iot::MulticastIot& request, std::uint32_t session_number,
                            const std::string& digest, const std::string& salt);

// Appends the serialized request to buf: 0, -5 when buf cannot grow, -14 when the message
// does not encode; buf is unchanged on failure.
int append_multicast_request(buffer& buf, std::uint32_t session_number, const std::string& digest,
                             const std::string& salt);

}  // namespace vq_p2p
