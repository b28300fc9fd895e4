/*
 * Builds the search message and appends its serialized form to a buffer, growing the buffer to the
 * exact size first.
 */
#include "v0/multicast_request.h"

#include "v0/common/buffer.h"
#include "v0/proto/multicast_iot.pb.h"
#include "v0/proto_fields.h"

namespace vq_p2p {

void fill_multicast_request(multicast_iot::MulticastIot& request, std::uint32_t session_number,
                            const std::string& digest, const std::string& salt)
{
    request.Clear();
    // The order in head matters: the number comes first, so 0x01020304 gives the bytes 04 03 02
    // 01, and the digest follows.
    request.add_head(u32_to_le_element(session_number));
    request.add_head(digest);
    auto* body = request.mutable_request();
    body->set_salt(salt);
    body->set_hash_iot(digest);
}

int append_multicast_request(buffer& buf, std::uint32_t session_number, const std::string& digest,
                             const std::string& salt)
{
    multicast_iot::MulticastIot request;
    fill_multicast_request(request, session_number, digest, salt);
    const std::size_t size = request.ByteSizeLong();
    int rc = buf.ensure_writeable_bytes(size);
    if (rc != vq_p2p_success)
        return rc;
    if (!request.SerializeToArray(buf.write_begin(), static_cast<int>(size)))
        return vq_p2p_proto_serialize_fail;
    // The index moves only after a successful encode, so bytes of a failed one never count as
    // readable.
    buf.update_write_index(size);
    return vq_p2p_success;
}

}  // namespace vq_p2p
