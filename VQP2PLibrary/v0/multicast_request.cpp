#include "v0/multicast_request.h"

#include "v0/proto/multicast_iot.pb.h"
#include "v0/proto_fields.h"

namespace vq_p2p {

void fill_multicast_request(multicast_iot::MulticastIot& request, std::uint32_t session_number,
                            const std::string& digest, const std::string& salt)
{
    request.Clear();
    request.add_head(u32_to_le_element(session_number));
    request.add_head(digest);
    auto* body = request.mutable_request();
    body->set_salt(salt);
    body->set_hash_iot(digest);
}

}  // namespace vq_p2p
