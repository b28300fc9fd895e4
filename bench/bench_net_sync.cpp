// Cost of the network buffer and of the blocking socket's frame receive.
//
// 1. vq::buffer: append and consume of one message of 1 KiB to 1 MiB, against memcpy of
//    the same bytes into a preallocated block, same run.
// 2. RecvFrameV1 of 1080p H.264 frames streamed over loopback by the simulated recorder,
//    in mode 0 (clear) and mode 4 (sealed, after an SRP-6 login), against a plain recv
//    loop reading the same stream's bytes from the same recorder, same run. The recorder
//    builds the whole stream before it sends it, so both sides receive at the speed of
//    the kernel's copy; the ratio is what framing (and opening) adds on the receiver.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>

#include "media_fixture.h"
#include "media_frames.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"
#include "vq_common/vq_buffer.h"
#include "vq_job/VQSyncSocketWrapper.h"
#include "bench_ratio.h"

namespace {

void BM_BufferAppendConsume(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> msg(n, 0x5C);
    vq::buffer buf;
    for (auto _ : state) {
        if (buf.append(msg.data(), n) != 0 || buf.update_read_index(n) != 0) {
            state.SkipWithError("buffer refused");
            return;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BufferAppendConsume)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);

void BM_MemcpyPreallocated(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> msg(n, 0x5C);
    std::vector<std::uint8_t> block(n);
    for (auto _ : state) {
        std::memcpy(block.data(), msg.data(), n);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MemcpyPreallocated)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);

// ---- frame receive over loopback ---------------------------------------------------

const char kUser[] = "bench";
const char kPassword[] = "Bench-Pass-1080";
constexpr int kRepeat = 8;   // the recording's frames, sent this many times per run
constexpr int kRuns = 5;     // best of

struct Stream {
    std::vector<std::size_t> frame_sizes; // 40 + FrameSize of each frame record
    std::string path;
};

bool LoadFrames(Stream& s)
{
    const std::string media = vqtest::MediaFixture("h264", "none", "mkv", 2, "1920x1080", 25);
    std::vector<vqtest::MediaFrame> frames;
    if (media.empty() || !vqtest::LoadMediaFrames(media, frames))
        return false;
    s.path = vqtest::FixtureDir() + "/bench_net_sync_1080p.frames";
    std::FILE* f = std::fopen(s.path.c_str(), "wb");
    if (!f)
        return false;
    for (const auto& fr : frames) {
        std::fwrite(fr.bytes.data(), 1, fr.bytes.size(), f);
        s.frame_sizes.push_back(fr.bytes.size());
    }
    return std::fclose(f) == 0 && !frames.empty();
}

bool Connect(SyncSocket& s, const vqnettest::SimRec& rec)
{
    if (!s.Socket(rec.address().c_str(), rec.port(), "[bench]", true))
        return false;
    timeval tv{10, 0};
    setsockopt(s.sock(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int rcvbuf = 1 << 20;
    setsockopt(s.sock(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    return s.ConnectTimeout(3000);
}

// Opens the recorder's frame source in `form` (1 clear, 2 sealed) on a new socket.
bool OpenSource(VQSyncSocketWrapper& s, const vqnettest::SimRec& rec, int form)
{
    if (!Connect(s, rec))
        return false;
    const std::string options = "{\"repeat\":" + std::to_string(kRepeat) + "}";
    vqnet::MsgHeadWrap req;
    req.main = 851;
    req.sub = static_cast<std::uint16_t>(form);
    req.seq = 1;
    req.size = static_cast<std::uint32_t>(options.size());
    MsgBuf reply;
    return s.SendAndRecvMsg(req, options.data(), reply, true, false, nullptr, nullptr) && reply.head.ack == 0;
}

// Seconds to take the whole stream: with RecvFrameV1, or with a plain recv loop.
double Receive(const vqnettest::SimRec& rec, const Stream& stream, int form, bool plain)
{
    vqnet::DevConnection conn;
    conn.user = conn.login_info.user = kUser;
    conn.password = conn.login_info.password = kPassword;
    conn.login_info.crypto_mode = 4;
    VQSyncSocketWrapper s(form == 2 ? &conn : nullptr, "bench");
    if (!OpenSource(s, rec, form))
        return -1;
    std::uint64_t total = 0;
    for (std::size_t len : stream.frame_sizes)
        total += 16 + 272 + 16 + len + (form == 2 ? 28 : 0);
    total *= kRepeat;
    const auto start = std::chrono::steady_clock::now();
    if (plain) {
        std::vector<std::uint8_t> buf(1 << 20);
        std::uint64_t got = 0;
        while (got < total) {
            const ssize_t n = recv(s.sock(), buf.data(), std::min<std::uint64_t>(buf.size(), total - got), 0);
            if (n <= 0)
                return -1;
            got += static_cast<std::uint64_t>(n);
        }
    } else {
        vqnet::FrameBuf buf;
        const std::size_t frames = stream.frame_sizes.size() * kRepeat;
        for (std::size_t i = 0; i < frames; ++i) {
            unsigned cipher = 0;
            if (!s.RecvFrameV1(buf, nullptr, cipher) || buf.frame_length != stream.frame_sizes[i % stream.frame_sizes.size()])
                return -1;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void FrameReceive()
{
    Stream stream;
    if (!LoadFrames(stream)) {
        std::printf("RecvFrameV1: no 1080p fixture (ffmpeg missing?)\n");
        return;
    }
    vqnettest::SimRec rec;
    Json::Value c;
    c["address"] = "127.0.0.1";
    Json::Value acct;
    acct["user"] = kUser;
    acct["password"] = kPassword;
    acct["salt"] = "BE4C1080";
    c["accounts"].append(acct);
    c["announced_mode"] = 4;
    c["frames_file"] = stream.path;
    if (!rec.Start(c)) {
        std::printf("RecvFrameV1: the simulated recorder did not start\n");
        return;
    }
    std::uint64_t bytes = 0;
    for (std::size_t len : stream.frame_sizes)
        bytes += len;
    std::printf("\n%zu frames of 1080p H.264 (%.1f MB), sent %d times per run, best of %d runs:\n",
                stream.frame_sizes.size(), bytes / 1e6, kRepeat, kRuns);
    for (int form : {1, 2}) {
        double ours = 1e9, plain = 1e9;
        for (int run = 0; run < kRuns; ++run) {
            const double a = Receive(rec, stream, form, false);
            const double b = Receive(rec, stream, form, true);
            if (a < 0 || b < 0) {
                std::printf("mode %d: a receive failed\n", form == 2 ? 4 : 0);
                return;
            }
            ours = std::min(ours, a);
            plain = std::min(plain, b);
        }
        const double mb = bytes * kRepeat / 1e6;
        std::printf("RecvFrameV1 mode %d: %.0f MB/s, plain recv loop of the same bytes %.0f MB/s; "
                    "ratio (time ours / time recv) = %.2f\n",
                    form == 2 ? 4 : 0, mb / ours, mb / plain, ours / plain);
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    vqbench::TimeKeeper reporter; // CPU times below: the machine may be shared
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    for (long size = 1 << 10; size <= 1 << 20; size *= 4) {
        const double ours = reporter.Cpu("BM_BufferAppendConsume/" + std::to_string(size));
        const double ref = reporter.Cpu("BM_MemcpyPreallocated/" + std::to_string(size));
        if (ours <= 0 || ref <= 0)
            continue;
        std::printf("vq::buffer append+consume %ld bytes: %.0f ns, memcpy into a preallocated block %.0f ns; "
                    "ratio %.2f\n",
                    size, ours, ref, ours / ref);
    }
    FrameReceive();
    return 0;
}
