// Feeds any bytes to the stream protocol's unpacker, as version 0 (fixed key) or version 1
// by the first byte: every message is consumed or refused with a code, never a crash, an
// over-read or an assertion; in version 1 (open bodies) no frame comes from a message
// whose head or body builds a value over the bounds of its kind, nor from any after it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_mptg_bounds.h"
#include "vq_common/io_context.h"
#include "vq_stream/live_client.h"

namespace {

class fuzz_client : public vq::live_client {
public:
    using vq::live_client::live_client;
    int feed(vq::buffer& in) { return unpacker(in); }
};

fuzzmptg::refused_range g_refused;

bool take(const char* frame, unsigned, void*)
{
    if (g_refused.holds(frame))
        __builtin_trap();
    return true;
}

void status(const char*, void*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    static vq::io_context io; // never run: nothing queued on it is executed
    vq::vq_live_client_wrapper wrapper;
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    wrapper.session.set_key(std::move(key));
    wrapper.session.version = data[0] & 1;
    wrapper.session.key_id = "key-1";
    wrapper.data_callback = &take;
    wrapper.status_callback = &status;
    auto client = std::make_shared<fuzz_client>(io, &wrapper);
    client->set_server("127.0.0.1", "fuzz", 1, 1, false);
    vq::buffer in;
    in.append(data + 1, size - 1);
    g_refused.set(in.read_ptr(), size - 1, wrapper.session.version == 1);
    client->feed(in);
    client->detach();
    return 0;
}
