// Live preview's receive paths and the cost of many previews.
//
// 1. Frames and MB/s at a counting data callback for 1080p H.264 frames (ffmpeg-made)
//    in three forms, each fed by a small replayer of pre-built messages over loopback:
//    - V0 packs: the blocking socket's RecvPack and FrameBuf::AddPack (with the frame
//      check), as the binary preview's receive loop calls them;
//    - V1 frame messages sealed with AES-256-GCM (mode 4): the socket's receives and
//      open_frame_msg_v1, the steps of RecvFrameV1, with the session key given directly
//      (the socket takes its key from a login the replayer does not make);
//    - MPTg frames with sealed bodies and payloads: the live client of the stream
//      interface up to its data callback.
//    Each as a ratio to iperf3 moving the same number of bytes over loopback, same run.
// 2. CPU time of the process for 16 previews of one 1080p stream at 25 frames a second
//    (identical requests: one device stream, 16 subscribers) from the simulated recorder,
//    against one preview, same run.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "bench_ratio.h"
#include "media_conn_fixture.h"
#include "media_fixture.h"
#include "media_frames.h"
#include "net_replayer.h"
#include "simrec_process.h"
#include "vq_common/net_pool.h"
#include "vq_common/vq_media_pack.h"
#include "vq_job/VQSyncSocketWrapper.h"
#include "vq_stream/live_client.h"

namespace {

// Two seconds at 25 frames a second is about 50 frames, so a run carries about 1000.
constexpr int kRepeat = 20; // the recording's frames, sent this many times per run
constexpr int kRuns = 3;    // best of

// Sender and receiver each call this and must get the same bytes, so the key is computed and not
// random. Values wrap at 256: byte 20 is 261, stored as 5.
std::vector<std::uint8_t> Key()
{
    std::vector<std::uint8_t> k(32);
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return k;
}

// The frame records (40 + FrameSize each) of 2 s of 1080p H.264.
bool LoadFrames(std::vector<std::vector<std::uint8_t>>& out)
{
    const std::string media = vqtest::MediaFixture("h264", "none", "mkv", 2, "1920x1080", 25);
    std::vector<vqtest::MediaFrame> frames;
    // An empty path stops the test before the loader is called. No frames at all also counts as
    // failure, so callers can rely on at least one.
    if (media.empty() || !vqtest::LoadMediaFrames(media, frames))
        return false;
    for (const auto& f : frames)
        out.emplace_back(f.bytes.begin(), f.bytes.end());
    return !out.empty();
}

// The data callback's side: frames and bytes seen.
struct Count {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    void Frame(const std::uint8_t* data, std::size_t length)
    {
        // Touching the last byte keeps the compiler from dropping the access to the frame. The
        // length must be at least 1, since 0 - 1 would wrap to a huge index.
        benchmark::DoNotOptimize(data[length - 1]);
        ++frames;
        bytes += length;
    }
};

// A blocking socket on a connection made elsewhere, in a known mode.
class ReplaySocket : public VQSyncSocketWrapper {
public:
    // Fills in the inherited members that describe a connection, because no connect or login runs
    // on this object. The base class gets no connection to belong to.
    ReplaySocket(int fd, int mode) : VQSyncSocketWrapper(nullptr, "bench")
    {
        m_sock = fd;
        m_tcp = true;
        SetMode(mode);
        // A receive that sees no data for ten seconds gives up, so a stalled replayer does not
        // block the kernel call for good.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
};

// One row of the throughput table. The builders supply the wire bytes, Throughput fills in the
// expected counts, and the receivers compare against them.
struct Form {
    const char* name;
    std::vector<std::uint8_t> wire; // what the replayer sends
    std::uint64_t frames = 0;
    // Counts the frame records with their 40-byte heads but without the protocol's own framing, so
    // it is smaller than the wire size.
    std::uint64_t frame_bytes = 0;
    // Starts far above any real run so that the first result replaces it; -1 marks a form whose
    // run failed.
    double seconds = 1e9; // best run
};

std::vector<std::uint8_t> PacksOf(const std::vector<std::vector<std::uint8_t>>& frames)
{
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> pack(vqnet::kPackDatagramMax);
    for (int r = 0; r < kRepeat; ++r) {
        for (const auto& f : frames) {
            // Pack numbers restart at 0 for each frame. The builder is asked for one pack after
            // another until it returns 0, which means the frame has no more.
            for (std::uint32_t n = 0;; ++n) {
                const std::size_t len = vqnet::v0_build_pack(f.data(), f.size(), n, pack.data(), pack.size());
                if (len == 0)
                    break;
                // The scratch buffer has the maximum pack size, so only the length just built is
                // copied; otherwise stale bytes would follow a short pack on the wire.
                out.insert(out.end(), pack.begin(), pack.begin() + static_cast<std::ptrdiff_t>(len));
            }
        }
    }
    return out;
}

std::vector<std::uint8_t> V1Of(const std::vector<std::vector<std::uint8_t>>& frames)
{
    const std::vector<std::uint8_t> key = Key();
    // These keys hold a bare pointer into the vector above, which must stay alive and unchanged
    // while they are used.
    vqnet::envelope_keys keys;
    keys.key = key.data();
    keys.key_len = key.size();
    std::vector<std::uint8_t> out, msg;
    // The sequence number starts at 1 and runs on across the repeats, so a frame sent again still
    // gets a new number.
    std::uint32_t seq = 0;
    for (int r = 0; r < kRepeat; ++r) {
        for (const auto& f : frames) {
            // One failed frame discards everything built so far; Throughput takes the empty result
            // as a form that could not be built.
            if (!vqnet::build_frame_msg_v1(f.data(), f.size(), true, ++seq, 4, keys, msg))
                return {};
            out.insert(out.end(), msg.begin(), msg.end());
        }
    }
    return out;
}

std::vector<std::uint8_t> MptgOf(const std::vector<std::vector<std::uint8_t>>& frames)
{
    const std::vector<std::uint8_t> key = Key();
    std::vector<std::uint8_t> out;
    for (int r = 0; r < kRepeat; ++r) {
        for (const auto& f : frames) {
            // The JSON body announces the sealed length, 28 bytes more than the frame: a 1000-byte
            // frame is announced as 1028. The receiver gets the size from here, so it must agree
            // with the payload that follows.
            const std::string body = "{\"encrypt_length\":" + std::to_string(f.size() + 28) + "}";
            const std::vector<std::uint8_t> m = vqbench::MptgMessage(&key, "{\"msg_type\":8}", body, f, f.size());
            out.insert(out.end(), m.begin(), m.end());
        }
    }
    return out;
}

// Seconds to take every frame of `form` to the callback; negative on a failure.
double ReceivePacks(const Form& form, Count& count)
{
    vqbench::Replayer replayer;
    std::thread serving = replayer.Serve(form.wire);
    // The clock starts before the connection is made and stops after the socket object is gone, so
    // setup and teardown count; over about 1000 frames they weigh little.
    const auto start = std::chrono::steady_clock::now();
    {
        ReplaySocket s(replayer.Connect(), 0);
        vqnet::PackBuf pack;
        vqnet::FrameBuf buf;
        // The expected count ends the loop, not the end of the stream, so no time goes into
        // waiting for the sender to close. A failed receive also ends it and leaves the count
        // short.
        while (count.frames < form.frames && s.RecvPack(pack)) {
            // A frame spans several packs, and the call returns true when one of them completes
            // it; only then are the offset and length in the buffer used.
            if (vqnet::FrameBuf::AddPack(buf, pack, true))
                count.Frame(buf.data.get() + buf.frame_offset, buf.frame_length);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The thread reads the wire bytes held by the form, so it has to finish before this function
    // returns.
    serving.join();
    return count.frames == form.frames ? seconds : -1;
}

double ReceiveV1(const Form& form, Count& count)
{
    const std::vector<std::uint8_t> key = Key();
    vqnet::envelope_keys keys;
    keys.key = key.data();
    keys.key_len = key.size();
    vqbench::Replayer replayer;
    std::thread serving = replayer.Serve(form.wire);
    const auto start = std::chrono::steady_clock::now();
    {
        // Mode 4 is set on the socket, but the key goes straight to the open call below.
        ReplaySocket s(replayer.Connect(), 4);
        vqnet::FrameBuf buf;
        std::uint8_t outer[vqnet::kMsgHeadSize];
        // The fixed-size outer head is read first because it alone tells how long the rest is. The
        // buffer is then grown to that size before the body is received into it.
        while (count.frames < form.frames && s.Recv(outer, sizeof outer)) {
            const vqnet::MsgHeadWrap head = vqnet::MsgHeadWrap::read(outer);
            if (!buf.reserve(head.size) || !s.Recv(buf.data.get(), head.size))
                break;
            const vqnet::v1_frame_result r = vqnet::open_frame_msg_v1(outer, buf, keys);
            // A frame that opens without error but was not encrypted is refused as well, so the
            // sealed figure can't quietly come from clear data.
            if (r.error != vqnet::wire_error::ok || r.encrypted_length == 0)
                break;
            count.Frame(buf.data.get() + buf.frame_offset, buf.frame_length);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    serving.join();
    return count.frames == form.frames ? seconds : -1;
}

// Joins the client's callback to the waiting benchmark thread. The callback is a plain function
// pointer, so the object travels as the user pointer, and the mutex guards the count on both
// sides.
struct LiveCount {
    std::mutex mutex;
    std::condition_variable cv;
    Count count;
    static bool OnData(const char* data, unsigned length, void* user)
    {
        auto* self = static_cast<LiveCount*>(user);
        // Calls without data are not frames; skipping them also keeps the length at 1 or more for
        // Count::Frame.
        if (data && length > 0) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->count.Frame(reinterpret_cast<const std::uint8_t*>(data), length);
            self->cv.notify_all();
        }
        return true;
    }
};

double ReceiveMptg(const Form& form, Count& count)
{
    const std::vector<std::uint8_t> key = Key();
    // The replayer gets a pointer to this opening, so it stays in scope until the serving thread
    // is joined.
    const vqbench::MptgOpening sealed_opening = vqbench::LiveOpening(&key);
    vqbench::Replayer replayer;
    std::thread serving = replayer.Serve(form.wire, &sealed_opening);
    LiveCount live;
    vq::vq_live_client_wrapper w;
    w.session.address = "127.0.0.1";
    w.session.port = static_cast<int>(replayer.port);
    w.session.channel = 1;
    w.session.key_id = "k";
    w.session.set_key(Key());
    // Version 0 goes with the sealed bodies and payloads that MptgOf built; the key must be the
    // same one.
    w.session.version = 0;
    w.stream_mode = "Mainstream";
    w.data_callback = &LiveCount::OnData;
    w.user_data = &live;
    const auto start = std::chrono::steady_clock::now();
    bool all = false;
    if (w.start_client(false, "bench") == 0) {
        std::unique_lock<std::mutex> lock(live.mutex);
        // Frames may arrive before the wait begins. The condition is checked first under the
        // mutex, so they are not missed, and a stream that stops short ends in failure after 60
        // seconds.
        all = live.cv.wait_for(lock, std::chrono::seconds(60), [&] { return live.count.frames >= form.frames; });
    }
    // Taken before the client is stopped, so unlike the two socket receivers this time leaves the
    // teardown out. The lock was released with the block above, so a callback still running can
    // finish while the client stops.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    w.stop_client("bench");
    serving.join();
    count = live.count;
    return all ? seconds : -1;
}

void Throughput()
{
    std::vector<std::vector<std::uint8_t>> frames;
    if (!LoadFrames(frames)) {
        std::printf("no 1080p fixture (ffmpeg missing?)\n");
        return;
    }
    std::uint64_t frame_bytes = 0;
    for (const auto& f : frames)
        frame_bytes += f.size();
    Form forms[] = {{"V0 packs", PacksOf(frames)}, {"V1 frames, sealed", V1Of(frames)},
                    {"MPTg frames, sealed", MptgOf(frames)}};
    // Paired with the forms by index, so both arrays must keep the same order.
    double (*receivers[])(const Form&, Count&) = {&ReceivePacks, &ReceiveV1, &ReceiveMptg};
    std::printf("\n%zu frames of 1080p H.264 (%.1f MB), sent %d times per run, best of %d runs:\n", frames.size(),
                frame_bytes / 1e6, kRepeat, kRuns);
    // The live client runs on this pool, so it is started before the first run and stopped after
    // the last.
    vqnet::net_pool().start();
    for (std::size_t i = 0; i < 3; ++i) {
        Form& f = forms[i];
        f.frames = frames.size() * kRepeat;
        f.frame_bytes = frame_bytes * kRepeat;
        if (f.wire.empty()) {
            std::printf("%s: could not be built\n", f.name);
            continue;
        }
        for (int run = 0; run < kRuns; ++run) {
            Count count;
            const double s = receivers[i](f, count);
            // The frame count alone would pass a run with damaged lengths, so the bytes must match
            // too. One bad run gives up the whole form instead of reporting the best of the
            // others.
            if (s < 0 || count.bytes != f.frame_bytes) {
                std::printf("%s: run %d failed (%llu of %llu frames)\n", f.name, run,
                            static_cast<unsigned long long>(count.frames), static_cast<unsigned long long>(f.frames));
                f.seconds = -1;
                break;
            }
            f.seconds = std::min(f.seconds, s);
        }
        if (f.seconds < 0)
            continue;
        // iperf3 moves the wire size, framing included, so the ratio below also uses wire bytes
        // and not frame bytes.
        const double iperf = vqbench::Iperf3LoopbackRate(f.wire.size());
        const double ours = f.wire.size() / f.seconds;
        std::printf("%-20s %7.0f frames/s, %7.1f MB/s of frames (%.1f MB/s on the wire); iperf3 %.1f MB/s: "
                    "ratio (ours / iperf3, wire bytes) %.3f\n",
                    f.name, f.frames / f.seconds, f.frame_bytes / f.seconds / 1e6, ours / 1e6, iperf / 1e6,
                    iperf > 0 ? ours / iperf : 0.0);
    }
    vqnet::net_pool().stop();
}

// ---- CPU of many previews of one stream ---------------------------------------------

struct Subscriber {
    // Atomic because the callback adds to it while the measuring thread reads it without a lock.
    std::atomic<std::uint64_t> frames{0};
    static void OnData(void*, unsigned, void* user) { ++static_cast<Subscriber*>(user)->frames; }
    static void OnMessage(unsigned, void*) {}
};

struct LoggedIn {
    std::mutex mutex;
    std::condition_variable cv;
    bool yes = false;
    static void OnMessage(unsigned code, void*, void* user)
    {
        auto* self = static_cast<LoggedIn*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        // Once set it stays set, so a later message with another code can't undo a login that the
        // waiting thread has not yet seen.
        self->yes = self->yes || code == 101;
        self->cv.notify_all();
    }
};

// User plus system time of all threads in this process, in microseconds: 1.25 s user and 0.5 s
// system give 1750000. Child processes are not included, so the simulated recorder's own work
// stays out.
std::uint64_t CpuMicros()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<std::uint64_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 +
           static_cast<std::uint64_t>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct PreviewCost {
    // Stays negative unless a full measurement was made; PreviewCpu tests for that and then prints
    // the failure text.
    double cpu_share = -1;    // CPU seconds per second of wall time
    double frames_per_s = 0;  // at each subscriber
    const char* failure = "";
};

PreviewCost Previews(const std::string& source, int count)
{
    PreviewCost cost;
    vqnettest::SimRec rec;
    Json::Value c = vqnettest::MediaRecorderConfig("127.0.0.1", 4);
    Json::Value src;
    src["path"] = source;
    src["codec"] = "h264";
    src["width"] = 1920;
    src["height"] = 1080;
    src["rate"] = 25;
    c["live"]["sources"].append(src);
    // One frame each 40 ms is the 25 frames a second declared above; the two must change together.
    c["live"]["interval_ms"] = 40;
    c["live"]["repeat"] = 100;
    c["live"]["seal"] = true;
    if (!rec.Start(c)) {
        cost.failure = "the simulated recorder did not start";
        return cost;
    }
    // The connection keeps this address as user data, so the object must outlive it.
    LoggedIn login;
    VQNetConnectionParamV1 r{};
    r.address = "127.0.0.1";
    r.port = rec.port();
    r.user = vqnettest::kMediaUser;
    r.password = vqnettest::kMediaPassword;
    r.user_data = &login;
    r.auto_reconnect = 1;
    r.message_callback_ex = &LoggedIn::OnMessage;
    r.protocol_choice = 1;
    r.has_real_protocol = 1;
    void* conn = VQNetConnectionStartV1(&r);
    {
        std::unique_lock<std::mutex> lock(login.mutex);
        if (!conn || !login.cv.wait_for(lock, std::chrono::seconds(15), [&] { return login.yes; })) {
            VQNetConnectionStop(&conn);
            cost.failure = "no login";
            return cost;
        }
    }
    // Each subscriber has its own allocation because the library holds its address. Stored by
    // value, they would move when the vector grows.
    std::vector<std::unique_ptr<Subscriber>> subs;
    std::vector<void*> handles;
    for (int i = 0; i < count; ++i) {
        subs.push_back(std::make_unique<Subscriber>());
        // All previews ask for the same channel, stream type and content, which is what lets them
        // share one device stream.
        VQNetPreviewParamV1 p{};
        p.channel = 0;
        p.stream_type = 1;
        p.content = 2;
        p.data_callback = &Subscriber::OnData;
        p.message_callback = &Subscriber::OnMessage;
        p.user_data = subs.back().get();
        handles.push_back(VQNetStartPreviewV1(conn, &p));
    }
    // The slowest subscriber stands for all of them, so one starved preview can't hide behind the
    // rest. With no subscribers it would return the maximum value, so the count must be at least
    // 1.
    const auto least = [&] {
        std::uint64_t n = UINT64_MAX;
        for (const auto& s : subs)
            n = std::min<std::uint64_t>(n, s->frames);
        return n;
    };
    const auto warm_end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until each subscriber has 25 frames, about one second of video, so login and stream
    // start stay out of the CPU figure. After 20 seconds it gives up.
    while (least() < 25 && std::chrono::steady_clock::now() < warm_end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (least() >= 25) {
        const std::uint64_t cpu0 = CpuMicros(), frames0 = least();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const std::uint64_t cpu1 = CpuMicros(), frames1 = least();
        // The sleep can overrun, so the real duration is the divisor. With 500000 us of CPU over 5
        // s the share is 0.1, printed as 10% of a core; several busy threads can take it above 1.
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cost.cpu_share = (cpu1 - cpu0) / 1e6 / wall;
        cost.frames_per_s = (frames1 - frames0) / wall;
    } else {
        cost.failure = "no frames";
    }
    // Previews go before the connection they run on, and both before the subscribers and the login
    // object that their callbacks point to.
    for (void*& h : handles)
        VQNetStopPreview(conn, &h);
    VQNetConnectionStop(&conn);
    return cost;
}

void PreviewCpu()
{
    const std::string source = vqtest::MediaFixture("h264", "none", "h264", 4, "1920x1080", 25);
    if (source.empty()) {
        std::printf("no 1080p fixture (ffmpeg missing?)\n");
        return;
    }
    // Through the C interface, as the application starts it (the connection and preview
    // entries are the shared library's).
    if (VQNetInit() != 1) {
        std::printf("the network library did not start\n");
        return;
    }
    // The two measurements run one after the other, each with its own recorder and connection,
    // because the CPU time is that of the whole process and would mix if they overlapped.
    const PreviewCost one = Previews(source, 1);
    const PreviewCost many = Previews(source, 16);
    VQNetRelease();
    if (one.cpu_share < 0 || many.cpu_share < 0) {
        std::printf("previews: the stream did not flow (%s)\n", one.cpu_share < 0 ? one.failure : many.failure);
        return;
    }
    std::printf("\n1080p H.264 at 25 frames/s from the simulated recorder (mode 4, sealed V1 frames):\n");
    std::printf(" 1 preview:   %.1f%% of a core, %.1f frames/s\n", one.cpu_share * 100, one.frames_per_s);
    std::printf("16 previews:  %.1f%% of a core, %.1f frames/s at each; ratio (16 / 1) %.2f\n",
                many.cpu_share * 100, many.frames_per_s, one.cpu_share > 0 ? many.cpu_share / one.cpu_share : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Both parts do their own timing and print their own results; no benchmark is registered with
    // the library here.
    Throughput();
    PreviewCpu();
    return 0;
}
