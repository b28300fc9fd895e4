// Throughput of the live stream client: a local sender of prepared stream messages (64 KiB
// frames, version 0 with bodies and whole payloads sealed, and version 1 in the clear)
// feeds a live client on loopback, against a plain reader of the same bytes from the same
// sender (the loopback ceiling); and the cost of opening a sealed 64 KiB payload against
// `openssl speed -evp aes-256-gcm`, in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "net_replayer.h"
#include "vq_common/aes_256_gcm.h"
#include "vq_common/net_pool.h"
#include "vq_stream/live_client.h"

namespace {

using gcm = pj::crypto::aes_256_gcm;
// The payload of one frame, without the 40-byte record head that Prepare puts before it.
constexpr std::size_t kFrame = 64 * 1024;
constexpr int kFrames = 512; // 32 MiB a run

// Used by the sender and the client alike, so it must give the same bytes on each call.
std::vector<std::uint8_t> Key()
{
    std::vector<std::uint8_t> k(32);
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(i * 7);
    return k;
}

// The opening is kept apart from the frames because the live client needs both, while the plain
// reader is sent the frames alone.
struct Prepared {
    vqbench::MptgOpening opening;
    std::vector<std::uint8_t> frames;
};

// The opening and 512 frame messages; with `sealed` (version 0) bodies and whole payloads
// are sealed.
Prepared Prepare(bool sealed)
{
    const std::vector<std::uint8_t> key = Key();
    // A null key makes the message builder leave things in the clear, so this one pointer switches
    // both the opening and the frames.
    const std::vector<std::uint8_t>* k = sealed ? &key : nullptr;
    Prepared s;
    s.opening = vqbench::LiveOpening(k);
    std::vector<std::uint8_t> frame(40 + kFrame, 0x5A);
    // Writes the few head fields set here: the tag, a type letter at 4 and the payload size at 12.
    // That size is 65536 and leaves out the 40 head bytes.
    std::memcpy(frame.data(), "ZKFm", 4);
    frame[4] = 'P';
    const std::uint32_t size = kFrame;
    std::memcpy(frame.data() + 12, &size, 4);
    for (int i = 0; i < kFrames; ++i) {
        // Sealed, the announced length is 65536 + 40 + 28 = 65604; in the clear it is 0. The last
        // argument of the builder follows the same choice, so announcement and payload agree.
        const std::string body =
            sealed ? "{\"encrypt_length\":" + std::to_string(frame.size() + 28) + "}" : "{\"encrypt_length\":0}";
        const std::vector<std::uint8_t> m =
            vqbench::MptgMessage(k, "{\"msg_type\":8}", body, frame, sealed ? frame.size() : 0);
        s.frames.insert(s.frames.end(), m.begin(), m.end());
    }
    return s;
}

// A fresh one is made for each iteration, so the count starts at 0 and frames of an earlier run
// can't satisfy the wait.
struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    int frames = 0;
    static bool OnData(const char* data, unsigned length, void* user)
    {
        auto* self = static_cast<Counter*>(user);
        if (data && length > 0) {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->frames;
            self->cv.notify_all();
        }
        return true;
    }
};

void LiveClient(benchmark::State& state, bool sealed)
{
    vqnet::net_pool().start();
    // Building and sealing 32 MiB is done before the loop, so the sender's encryption is not in
    // the measured time.
    const Prepared s = Prepare(sealed);
    vqbench::Replayer sender;
    for (auto _ : state) {
        std::thread serving = sender.Serve(s.frames, &s.opening);
        Counter counter;
        vq::vq_live_client_wrapper w;
        w.session.address = "127.0.0.1";
        w.session.port = static_cast<int>(sender.port);
        w.session.channel = 1;
        w.session.key_id = "k";
        w.session.set_key(Key());
        // The version must match how the messages were prepared: 0 for sealed, 1 for clear.
        w.session.version = sealed ? 0 : 1;
        w.stream_mode = "Mainstream";
        w.data_callback = &Counter::OnData;
        w.user_data = &counter;
        w.start_client(false, "bench");
        {
            std::unique_lock<std::mutex> lock(counter.mutex);
            // The wait also covers a client that failed to start: no frames arrive, and the
            // benchmark reports them missing after 30 seconds.
            if (!counter.cv.wait_for(lock, std::chrono::seconds(30), [&] { return counter.frames >= kFrames; }))
                state.SkipWithError("frames missing");
        }
        // The client holds a pointer to the counter, so it is stopped before the counter goes out
        // of scope. Stopping and joining fall inside the timed iteration.
        w.stop_client("bench");
        serving.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * s.frames.size());
}

void BM_LiveClientV0(benchmark::State& state)
{
    LiveClient(state, true);
}
BENCHMARK(BM_LiveClientV0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LiveClientV1(benchmark::State& state)
{
    LiveClient(state, false);
}
BENCHMARK(BM_LiveClientV1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The loopback ceiling: the same bytes read by a plain blocking reader.
void PlainReader(benchmark::State& state, bool sealed)
{
    const Prepared s = Prepare(sealed);
    vqbench::Replayer sender;
    // 128 KiB, room for more than one whole frame message, so the buffer size does not force a
    // frame to be read in pieces.
    std::vector<std::uint8_t> buf(1 << 17);
    for (auto _ : state) {
        std::thread serving = sender.Serve(s.frames);
        const int fd = sender.Connect();
        std::size_t got = 0;
        while (got < s.frames.size()) {
            // A stream socket returns whatever has arrived, regardless of message borders, so the
            // lengths are summed up to the known total. Zero means the sender closed and a
            // negative value an error; both leave the total short, which is reported after the
            // join.
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        close(fd);
        serving.join();
        if (got < s.frames.size())
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * s.frames.size());
}

void BM_PlainReaderV0(benchmark::State& state)
{
    PlainReader(state, true);
}
BENCHMARK(BM_PlainReaderV0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainReaderV1(benchmark::State& state)
{
    PlainReader(state, false);
}
BENCHMARK(BM_PlainReaderV1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening one sealed 64 KiB payload, as the client does for each frame.
void BM_OpenPayload(benchmark::State& state)
{
    const std::vector<std::uint8_t> key = Key();
    // The output buffer is as long as the sealed input, a little more than the plain text needs.
    std::vector<std::uint8_t> plain(kFrame, 0x5A), sealed(gcm::encrypt_out_len(kFrame)), out(sealed.size());
    // Authenticated but not encrypted: the same bytes must be given to seal and open, or the tag
    // check fails.
    const std::string aad = "{\"msg_type\":8}";
    gcm::encrypt(key.data(), key.size(), plain.data(), plain.size(), sealed.data(), sealed.size(),
                 {{aad.data(), aad.size()}});
    for (auto _ : state) {
        if (gcm::decrypt(key.data(), key.size(), sealed.data(), sealed.size(), out.data(), out.size(),
                         {{aad.data(), aad.size()}}) != kFrame) {
            state.SkipWithError("open failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrame);
}
BENCHMARK(BM_OpenPayload);

// Bytes per second from the last field of the tool's "+F:" line. If the tool can't be run or
// prints no such line the result is 0, and main then leaves the comparison out.
double OpensslSpeed(long bytes)
{
    const std::string cmd =
        "openssl speed -mr -seconds 1 -evp aes-256-gcm -decrypt -bytes " + std::to_string(bytes) + " 2>/dev/null";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return 0;
    char line[512];
    double rate = 0;
    while (std::fgets(line, sizeof line, p)) {
        if (std::strncmp(line, "+F:", 3) == 0) {
            const char* last = std::strrchr(line, ':');
            rate = last ? std::atof(last + 1) : 0;
        }
    }
    pclose(p);
    return rate;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    vqbench::TimeKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    // Both sides move the same frame bytes, so the quotient of their times shows how far the
    // client is from the loopback ceiling; 1.0 would mean no added cost.
    reporter.PrintRealRatio("live client v0 time / plain reader time", "BM_LiveClientV0/real_time",
                            "BM_PlainReaderV0/real_time");
    reporter.PrintRealRatio("live client v1 time / plain reader time", "BM_LiveClientV1/real_time",
                            "BM_PlainReaderV1/real_time");
    // CPU time, because openssl speed also counts CPU time by default.
    const double ns = reporter.Cpu("BM_OpenPayload");
    const double ref = OpensslSpeed(static_cast<long>(kFrame));
    if (ns > 0 && ref > 0) {
        // 65536 bytes in 20000 ns come to about 3277 MB/s.
        const double ours = kFrame / (ns * 1e-9);
        std::printf("open 64 KiB: %.0f MB/s, openssl aes-256-gcm decrypt %.0f MB/s: ratio %.2f\n", ours / 1e6,
                    ref / 1e6, ours / ref);
    }
    // Stopped once here, after the last benchmark, since LiveClient starts the pool but leaves it
    // running.
    vqnet::net_pool().stop();
    return 0;
}
