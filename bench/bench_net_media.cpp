// Requests per second over one logged-in media connection (mode 4, AES-256-GCM after an
// SRP-6 login): synchronous kind-3 requests of a 64-byte body from the caller's thread,
// each answered with a 64-byte body by the simulated recorder, against a plain Boost.Asio
// echo of the same message sizes over loopback, same run. The recorder is a Python
// process, so the ratio bounds what the connection adds from above.
#include <benchmark/benchmark.h>

#include <array>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "bench_ratio.h"
#include "media_conn_fixture.h"
#include "vq_common/vq_bytes.h"

namespace {

constexpr std::size_t kBody = 64;
constexpr std::size_t kMessage = 16 + kBody;

void BM_MediaKind3Request(benchmark::State& state)
{
    vqnettest::SimRec rec;
    Json::Value cfg = vqnettest::MediaRecorderConfig("127.0.0.1", 4);
    cfg["handlers"]["540"]["body_len"] = static_cast<int>(kBody);
    if (!rec.Start(cfg)) {
        state.SkipWithError("simulated recorder did not start");
        return;
    }
    vqnettest::LiveMedia live;
    live.Start(rec);
    if (!live.owner->wait_status(101)) {
        state.SkipWithError("no login");
        return;
    }
    std::array<std::uint8_t, kBody> body{};
    alignas(8) std::uint8_t record[64] = {};
    const std::uint8_t* p = body.data();
    std::memcpy(record + 8, &p, sizeof p);
    vqnet::store_u32(record + 16, kBody);
    vqnet::store_u32(record + 36, 5000);
    std::array<std::uint8_t, kBody> out{};
    vqnet::reply_destination dest;
    dest.output = out.data();
    dest.output_size = out.size();
    for (auto _ : state) {
        if (live.Query(record, 540, 3, 0, dest) != 1) {
            state.SkipWithError("request failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MediaKind3Request)->UseRealTime()->MinTime(2.0);

void BM_AsioEcho(benchmark::State& state)
{
    using boost::asio::ip::tcp;
    boost::asio::io_context server_io;
    tcp::acceptor acceptor(server_io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = acceptor.local_endpoint().port();
    std::thread server([&] {
        boost::system::error_code ec;
        tcp::socket s(server_io);
        acceptor.accept(s, ec);
        std::array<std::uint8_t, kMessage> buf{};
        while (!ec) {
            boost::asio::read(s, boost::asio::buffer(buf), ec);
            if (!ec)
                boost::asio::write(s, boost::asio::buffer(buf), ec);
        }
    });
    boost::asio::io_context io;
    tcp::socket c(io);
    c.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    c.set_option(tcp::no_delay(true));
    std::array<std::uint8_t, kMessage> msg{}, reply{};
    for (auto _ : state) {
        boost::asio::write(c, boost::asio::buffer(msg));
        boost::asio::read(c, boost::asio::buffer(reply));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    c.close();
    server.join();
}
BENCHMARK(BM_AsioEcho)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    vqbench::TimeKeeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    keeper.PrintRealRatio("time per kind-3 request vs one Asio echo", "BM_MediaKind3Request/min_time:2.000/real_time",
                          "BM_AsioEcho/min_time:2.000/real_time");
    benchmark::Shutdown();
    return 0;
}
