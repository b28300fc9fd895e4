#include "vq_stream/client_wrapper.h"

#include <openssl/crypto.h>

#include "vq_stream/stream_client.h"

namespace vq {

stream_session::~stream_session()
{
    if (!key.empty())
        OPENSSL_cleanse(key.data(), key.size());
}

void stream_session::set_key(std::vector<std::uint8_t>&& bytes)
{
    if (!key.empty())
        OPENSSL_cleanse(key.data(), key.size());
    key = std::move(bytes);
}

base_client_wrapper::~base_client_wrapper()
{
    release_client("~base_client_wrapper");
}

void base_client_wrapper::release_client(const char* message)
{
    if (!client)
        return;
    if (client->on_io_thread()) {
        // No wait is possible here: the client is cut off from its owner and left to
        // finish its teardown alone.
        client->detach();
        client->stop(message);
    } else {
        client->stop_sync(message);
    }
    client.reset();
}

int base_client_wrapper::stop_client(const char* message)
{
    if (!client)
        return -1;
    if (!client->stop_sync(message))
        return -1;
    // The teardown has run: nothing on the io thread uses the client's owner any more
    // (tasks posted to it check that a stop was requested before they touch it).
    client.reset();
    return 0;
}

} // namespace vq
