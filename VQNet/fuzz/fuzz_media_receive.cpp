// Feeds arbitrary bytes to the media connection's receive loop (in pieces, as reads would
// bring them) and to the readers of request replies: parameter replies, temporary
// parameters, device record lists, the 84-byte array, the piece list and the message
// deliveries by request head. The first bytes pick the split and the reader; the rest sits
// in a heap block of exactly its size, so any read past it shows.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "vq_common/io_context.h"
#include "vq_conn/conn_media.h"
#include "vq_conn/media_request.h"

namespace {

vq::io_context& Io()
{
    static vq::io_context io; // never run: nothing asynchronous completes
    return io;
}

void Sink(const std::uint8_t* p, std::size_t n)
{
    volatile std::uint8_t x = 0;
    for (std::size_t i = 0; p && i < n; ++i)
        x ^= p[i];
    (void)x;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const std::uint8_t which = data[0];
    const std::uint8_t split = data[1];
    std::unique_ptr<std::uint8_t[]> body(new std::uint8_t[size - 2]);
    std::memcpy(body.get(), data + 2, size - 2);
    const std::size_t len = size - 2;
    const std::uint8_t* b = body.get();

    switch (which % 8) {
    case 0: {
        auto conn = std::make_shared<vqnet::conn_media>(nullptr, Io());
        const std::size_t step = split ? split : len;
        for (std::size_t at = 0; at < len && conn->receive_for_tests(b + at, std::min(step, len - at)) == 0; at += step) {
        }
        conn->stop();
        break;
    }
    case 1: {
        std::vector<std::uint8_t> out(split + 8u);
        vqnet::ParseRspData(b, len, split & 1 ? 524 : 211, out.data(), split, split / 2u,
                            [](const std::uint8_t* e, std::size_t n) { Sink(e, n); });
        break;
    }
    case 2: {
        std::vector<std::uint8_t> out(split + 16u);
        vqnet::ParseRspDataEx(b, len, split & 1 ? out.data() : nullptr, out.size(), split, split / 2u,
                              [](const std::uint8_t* e, std::size_t n) { Sink(e, n); });
        break;
    }
    case 3:
        vqnet::deliver_records(b, len, split, [](const std::uint8_t* r, std::size_t n) { Sink(r, n); });
        vqnet::deliver_record_array84(b, len, [](const std::uint8_t* a, std::size_t n, std::size_t) { Sink(a, n * 84); });
        break;
    case 4: {
        std::vector<std::uint8_t> joined;
        vqnet::join_pieces(b, len, &joined);
        break;
    }
    default: {
        static const std::uint16_t mains[] = {309, 367, 429, 211, 111, 500};
        vqnet::request_head_info req;
        req.main = mains[split % 6];
        req.sub = static_cast<std::uint16_t>(split % 3 == 0 ? 723 : 100 + split % 8);
        req.kind = static_cast<vqnet::timeout_task_type>(split % 23 + 1);
        vqnet::reply_destination d;
        d.result_type = split % 11;
        d.message_callback = [](unsigned, const std::uint8_t* p, std::size_t n) { Sink(p, n); };
        d.record_callback = [](const std::uint8_t* p, std::size_t n) { Sink(p, n); };
        d.array_callback = [](const std::uint8_t* p, std::size_t c, std::size_t) { Sink(p, c); };
        d.error_callback = [](const std::uint8_t* r, const std::uint8_t* p, std::size_t n, unsigned) {
            Sink(r, 256);
            Sink(p, n);
        };
        vqnet::deliver_message(req, static_cast<std::uint16_t>(which >> 3), b, len, d);
        vqnet::built_request built;
        built.record_first_u32 = split & 1 ? 101 : 102;
        built.day_record_type = split & 3;
        vqnet::deliver_single(req.kind, built, req.main, 52, b, len, d);
        break;
    }
    }
    return 0;
}
