// The channel frame reader: a channel of the channel set on one multiplexer, a second
// multiplexer as the device end, both on a virtual clock. The device end writes the
// fuzzer's bytes into the conversation in cuts of any size while the input also steps the
// clock, starts the channel as a switch and ends its cache, lets the application stop and
// go on taking bytes, sends the other way and closes from the device end. Whatever
// arrives, what the connection is given is a prefix of the payloads of the data frames
// the device wrote, in their order, and nothing crashes or reads outside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "fuzz/ptcp_fuzz_loop.h"
#include "v1/common/v1_frame.h"
#include "v1/ptcp/ptcp_channels.h"
#include "v1/ptcp/ptcp_io.h"

using namespace vq_p2p_v1;
using vq_ptcp_fuzz::fuzz_loop;
using vq_ptcp_fuzz::reader;

namespace {

constexpr std::uint64_t kConn = 7;

class owner_stand_in : public ptcp_channel_owner {
public:
    int notify_channel(std::uint64_t, std::uint32_t, void*, std::uint32_t value, const char*) override
    {
        if (value == 2)
            closed = true;
        return 0;
    }
    int first_message(ptcp_channel&, buffer_queue& out, std::string&) override
    {
        buffer b;
        append_frame(b, 0x9B, std::string("\x01\x00", 2));
        out.push_back(std::move(b));
        return 0;
    }
    int input_frame(ptcp_channel&, const unsigned char* frame, std::size_t size) override
    {
        if (size < kFrameHeadSize)
            std::abort();
        const std::uint32_t length = read_u32le(frame + 1);
        if (length == 0 || length > size - kFrameHeadSize)
            return -1;
        received.append(reinterpret_cast<const char*>(frame + kFrameHeadSize), length);
        return 0;
    }
    void business_timers(bool) override {}
    void channel_closed(std::uint64_t) override {}
    void reader_blocked(ptcp_channel&, bool) override {}
    bool hold_app_data(ptcp_channel&) override { return app_full; }
    bool owner_running() const override { return true; }

    std::string received;
    bool closed = false;
    bool app_full = false;
};

// The payloads of the data frames in `stream` up to the first frame that would close the
// channel (another type, an empty data frame, 16 MiB or more); change acks carry none.
std::string expected_payloads(const std::string& stream)
{
    std::string out;
    std::size_t at = 0;
    while (stream.size() - at > 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
        const std::uint64_t total = kFrameHeadSize + std::uint64_t(read_u32le(p + 1));
        if (total >= kFrameLimit)
            break;
        if (stream.size() - at < total)
            break;
        if (p[0] == 0x01) {
            if (total == kFrameHeadSize)
                break;
            out.append(stream, at + kFrameHeadSize, static_cast<std::size_t>(total - kFrameHeadSize));
        } else if (p[0] != 0x0E) {
            break;
        }
        at += static_cast<std::size_t>(total);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    reader in{data, size};
    auto loop = std::make_shared<fuzz_loop>();
    boost::asio::io_context asio;
    owner_stand_in owner;
    auto channels = std::make_unique<ptcp_channels>(asio, owner, "fuzz");

    // The device end: one passively opened conversation that sends the fuzzer's bytes.
    std::uint32_t device_conv = 0;
    bool device_writable = false;
    std::string written;      // everything handed to the device's engine
    std::string in_flight;    // the buffer the device's engine reads from
    std::shared_ptr<vq_ptcp::ptcp_io> device;
    std::shared_ptr<vq_ptcp::ptcp_io> path;

    path = std::make_shared<vq_ptcp::ptcp_io>(
        loop, 1400,
        [&channels](std::uint32_t conv, vq_ptcp::ptcp_state state) {
            if (channels)
                channels->on_state(conv, state, false);
        },
        vq_ptcp::nodata_fn(), false, 0, false);
    device = std::make_shared<vq_ptcp::ptcp_io>(
        loop, 1400,
        [&](std::uint32_t conv, vq_ptcp::ptcp_state state) {
            using vq_ptcp::ptcp_state;
            device_conv = conv;
            if (state == ptcp_state::OPENED || state == ptcp_state::WRITEABLE || state == ptcp_state::READWRITE) {
                in_flight.clear();
                device_writable = true;
            }
            if (state == ptcp_state::READABLE || state == ptcp_state::READWRITE) {
                std::uint8_t sink[4096];
                while (device->get_data(conv, sink, sizeof sink) > 0) {
                }
            }
        },
        vq_ptcp::nodata_fn(), false, 0, false);
    path->set_logger([](const std::string&) {});
    device->set_logger([](const std::string&) {});
    auto wire = [&loop](std::weak_ptr<vq_ptcp::ptcp_io> to) {
        return [&loop, to](pj::shared_buffer& segment, vq_ptcp::send_done_fn done) {
            auto bytes = std::make_shared<std::string>(reinterpret_cast<const char*>(segment.data()), segment.size());
            loop->post([to, bytes]() {
                if (auto peer = to.lock()) {
                    vq_ptcp::segment_list batch;
                    batch.emplace_back(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
                    peer->notify_packet(batch);
                }
            });
            if (done)
                loop->post([done]() { done(true); });
        };
    };
    path->set_send_cb(wire(device));
    device->set_send_cb(wire(path));
    channels->set_ptcp(path);

    const bool switching = in.u8() & 1;
    if (channels->open(kConn, nullptr, switching, "fuzz", "open") != 0)
        std::abort();
    loop->step(200);

    static const std::uint8_t kUp[1024] = {0x55};
    for (int op = 0; op < 400 && in.n; ++op) {
        const std::uint8_t code = in.u8();
        switch (code % 8) {
        case 0:
        case 1:
        case 2: { // the device writes a cut of the fuzzer's bytes
            if (!device_writable || device_conv == 0)
                break;
            std::size_t n = 1 + in.u16() % 4096;
            n = std::min(n, in.n);
            in_flight.assign(reinterpret_cast<const char*>(in.p), n);
            in.p += n;
            in.n -= n;
            device_writable = false;
            if (device->send(device_conv, reinterpret_cast<const std::uint8_t*>(in_flight.data()),
                             static_cast<std::uint32_t>(in_flight.size())) >= 0)
                written += in_flight;
            else
                device_writable = true;
            break;
        }
        case 3:
            loop->step(in.u16() % 2000);
            break;
        case 4:
            channels->stop_cache_msg(kConn);
            break;
        case 5:
            owner.app_full = !owner.app_full;
            if (!owner.app_full)
                channels->resume_app_data(kConn);
            break;
        case 6: {
            buffer_queue q;
            buffer b;
            b.append(kUp, 1 + in.u16() % sizeof kUp);
            q.push_back(std::move(b));
            channels->send(kConn, std::move(q));
            break;
        }
        case 7:
            if ((in.u8() & 7) == 0 && device_conv != 0)
                device->close_ptcp(device_conv, in.u8() & 1);
            break;
        }
        const std::string expected = expected_payloads(written);
        if (owner.received.size() > expected.size() ||
            expected.compare(0, owner.received.size(), owner.received) != 0)
            std::abort();
    }
    owner.app_full = false;
    channels->resume_app_data(kConn);
    channels->stop_cache_msg(kConn);
    loop->step(3000);
    const std::string expected = expected_payloads(written);
    if (owner.received.size() > expected.size() || expected.compare(0, owner.received.size(), owner.received) != 0)
        std::abort();
    channels.reset();
    path->stop(true);
    device->stop(true);
    loop->step(70000);
    path.reset();
    device.reset();
    loop->clear();
    return 0;
}
