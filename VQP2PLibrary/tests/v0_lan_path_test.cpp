// The LAN TCP path through its manager's test entry, with a recording local session and
// the simulated device's TCP side (peers/lan_device.py tcp) on loopback: the connection
// race, unresolvable names, hand-over of the application's bytes, failures of the winner,
// the read time-out, and 16 MiB each way.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <openssl/rand.h>

#include "byte_pattern.h"
#include "child_process.h"
#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "v0/common/net_log.h"
#include "v0/lan/client_manager_lan.h"
#include "v0/session/caller_code.h"
#include "v0/session/local_session_link.h"

namespace {

using namespace std::chrono_literals;
using vq_p2p::client_manager_lan;

const std::string kPathDevice = std::string(VQ_P2P_PEERS_DIR) + "/lan_device.py";

// Records what the LAN path asks of the local session it serves.
class RecordingLocal : public vq_p2p::local_session_link {
public:
    // The path may call these methods on an io thread while the test's thread reads the results,
    // so the recorded values are touched only under the mutex.
    void trigger_send_local_session_frame_data() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++triggers_;
    }
    // Keeps a count and a running digest, not the bytes, so large transfers cost no memory. The
    // digest depends on the order of the calls, so pieces delivered out of order show up as well
    // as lost ones. The answer 0 tells the path that the bytes were taken.
    int send_from_outside(vq_p2p::buffer&& data) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_ += data.readable_bytes();
        sha_.update(data.read_begin(), data.readable_bytes());
        return answer_;
    }
    // The reasons are kept as a list and not as a flag, so that a second stop is visible and the
    // tests can require exactly one.
    void safe_call_stop(std::string reason) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stops_.push_back(std::move(reason));
    }

    int triggers()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return triggers_;
    }
    std::uint64_t received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::string digest()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sha_.hex();
    }
    std::vector<std::string> stops()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stops_;
    }

private:
    std::mutex mutex_;
    int triggers_ = 0;
    std::uint64_t received_ = 0;
    vq_p2p_test::sha256_stream sha_;
    std::vector<std::string> stops_;
    int answer_ = 0;
};

class LanPath : public P2PLibraryFixture {
protected:
    // The manager is stopped and released before the device process ends, so the end of that
    // process is not met by a session still at work. The snapshot is taken for its waiting, not
    // for its value; the base fixture goes last.
    void TearDown() override
    {
        if (manager_) {
            manager_->stop(vq_p2p::CALL_BY_STOP);
            manager_->snapshot_for_test();
            manager_.reset();
        }
        device_.reset();
        P2PLibraryFixture::TearDown();
    }

    // The device's TCP side on 127.0.0.1; its ports.
    std::vector<int> Device(const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", kPathDevice, "tcp", "--iface",
                                         "127.0.0.1", "--lifetime", "30"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        device_ = std::make_unique<vq_p2p_test::child_process>(argv);
        std::string line;
        std::vector<int> ports;
        // Without a "ready" line in time the list stays empty. Callers therefore check its size
        // first and print the device's error output.
        if (!ReadUntil("ready ", &line))
            return ports;
        std::string list = line.substr(6);
        // For "5001,5002" the first round finds the comma at 4, stores 5001 and goes on at 5. The
        // second finds no comma; substr cuts the huge length down to the end of the text, 5002 is
        // stored and the loop ends. An empty entry would make stoi throw.
        for (std::size_t pos = 0; pos <= list.size();) {
            const std::size_t comma = list.find(',', pos);
            ports.push_back(std::stoi(list.substr(pos, comma - pos)));
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
        return ports;
    }

    // Reads on until a line starts with the prefix and gives back the whole line, prefix included.
    // Lines passed over are lost, so a test must ask for the device's lines in the order in which
    // they are printed. The deadline is looked at between reads of up to 100 ms each and can be
    // overrun by about that much.
    bool ReadUntil(const std::string& prefix, std::string* line, int ms = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string got;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!device_->read_line(got, 100))
                continue;
            if (got.rfind(prefix, 0) == 0) {
                if (line)
                    *line = got;
                return true;
            }
        }
        return false;
    }

    // Tick and addresses are set before the manager runs, since running starts the race over them.
    // The tick also scales the read time-out of 15 ticks: 15 s with the default, 600 ms with a
    // tick of 40 ms.
    void Run(const std::vector<vq_p2p::_ip_addr_info_>& addresses, std::chrono::milliseconds tick = 1000ms)
    {
        manager_ = std::make_shared<client_manager_lan>("AB1device", local_);
        manager_->set_session_tick_for_test(tick);
        manager_->set_ip_and_port(addresses);
        manager_->run_for_test();
    }

    bool WaitWinner()
    {
        return p2ptest::WaitFor([&] { return manager_->snapshot_for_test().winner != nullptr; }, 5s);
    }

    // GoogleTest builds a new fixture object for each test, so the counts of this recorder start
    // at zero every time.
    std::shared_ptr<RecordingLocal> local_ = std::make_shared<RecordingLocal>();
    std::shared_ptr<client_manager_lan> manager_;
    std::unique_ptr<vq_p2p_test::child_process> device_;
};

// The first-generation log as written so far.
std::string V0Log(const std::string& path)
{
    // The logger may still hold lines in memory; without the flush a search in the file could miss
    // the latest ones.
    if (auto l = vq_p2p::net_log::instance().logger())
        l->flush();
    return p2ptest::ReadFile(path);
}

vq_p2p::_ip_addr_info_ Address(const std::string& ip, int port)
{
    vq_p2p::_ip_addr_info_ a;
    a.ip = ip;
    a.port = port;
    return a;
}

TEST_F(LanPath, OfTwoAnsweringAddressesTheFirstReadyWinsAndTheOtherNeverTriggers)
{
    const auto ports = Device({"--tcp", "2"});
    ASSERT_EQ(ports.size(), 2u) << device_->error_output();
    // The second address is given as a name, so both a literal address and a resolved one enter
    // the race. A name can resolve to more than one endpoint, which is why at least two sessions
    // are expected below and not exactly two.
    Run({Address("127.0.0.1", ports[0]), Address("localhost", ports[1])});
    ASSERT_TRUE(WaitWinner());
    ASSERT_TRUE(ReadUntil("tcp accepted", nullptr));
    // Leaves time for the loser to be stopped and for a second trigger, if one were sent, to be
    // counted.
    std::this_thread::sleep_for(300ms);
    const auto snap = manager_->snapshot_for_test();
    ASSERT_GE(snap.sessions.size(), 2u);
    int closed = 0;
    for (const auto& s : snap.sessions) {
        ASSERT_TRUE(s);
        if (s != snap.winner) {
            // The loser is stopped by its base (its status goes back to the start).
            if (s->status() != vq_p2p::net_send_ready)
                ++closed;
        }
        // The position is worked out from the addresses of the elements: the third lies 2 after
        // the first. This holds only because s is a reference into the vector; a copy would have
        // an unrelated address.
        EXPECT_EQ(s->index, static_cast<std::uint32_t>(&s - &snap.sessions[0]));
    }
    EXPECT_EQ(closed, static_cast<int>(snap.sessions.size()) - 1);
    EXPECT_EQ(snap.winner->status(), vq_p2p::net_send_ready);
    EXPECT_EQ(local_->triggers(), 1);
    EXPECT_TRUE(local_->stops().empty());
    // One success line, naming the winner's slot.
    const auto log = V0Log(v0_log_path());
    EXPECT_NE(log.find("<connect_notify> index:" + std::to_string(snap.winner->index) + " is success"),
              std::string::npos);
}

TEST_F(LanPath, NamesThatDoNotResolveStartNothing)
{
    // The top-level domain .invalid is reserved and has no names, so the lookup fails on any
    // network. The long wait below allows for a resolver that fails slowly.
    Run({Address("no-such-device.invalid", 80), Address("also-missing.invalid", 9000)});
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] {
            // Both parts are needed: the index 2 says that the second name was reached, and
            // resolving being false says that its lookup has ended too.
            const auto s = manager_->snapshot_for_test();
            return !s.resolving && s.resolve_index == 2;
        },
        20s));
    const auto snap = manager_->snapshot_for_test();
    EXPECT_EQ(snap.endpoints, 0u);
    EXPECT_TRUE(snap.sessions.empty());
    EXPECT_FALSE(snap.winner);
    EXPECT_EQ(local_->triggers(), 0);
    // Failed lookups are not passed on to the local session: it is neither triggered nor stopped.
    EXPECT_TRUE(local_->stops().empty());
}

TEST_F(LanPath, SendFromOutsideGivesMinus1WhenStoppedAndLosesTheBytesWithoutAWinner)
{
    manager_ = std::make_shared<client_manager_lan>("AB1device", local_);
    std::deque<vq_p2p::buffer> queue(1);
    queue[0].append("abc", 3);
    // Never started, as the library leaves it.
    manager_->start();
    // While the manager is not running the queue is left untouched, so the caller still owns its
    // bytes after -1.
    EXPECT_EQ(manager_->send_from_outside(queue), -1);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].readable_bytes(), 3u);
    // Running without addresses: no winner, the bytes are taken and dropped.
    manager_->run_for_test();
    // The result 0 means that the queue was taken over, not that the bytes were sent: with no
    // winner they are gone, and the caller cannot tell this from the return value.
    EXPECT_EQ(manager_->send_from_outside(queue), 0);
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(manager_->snapshot_for_test().winner);
    // Stopped.
    manager_->stop(vq_p2p::CALL_BY_LAN);
    // The call before emptied the queue, so a buffer must be added before queue[0] may be used
    // again.
    queue.emplace_back();
    queue[0].append("x", 1);
    EXPECT_EQ(manager_->send_from_outside(queue), -1);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_NE(V0Log(v0_log_path()).find("<client_manager_lan> stop CALL_BY_LAN"), std::string::npos);
}

TEST_F(LanPath, AWinnersFailureStopsTheLocalSessionOnceAndTheFirstReadIsLoggedOnce)
{
    // The device sends 300000 bytes and then closes the connection, so the winner first receives
    // data and then fails.
    const auto ports = Device({"--tcp", "1", "--send", "300000", "--close-after", "400"});
    ASSERT_EQ(ports.size(), 1u) << device_->error_output();
    Run({Address("127.0.0.1", ports[0])});
    ASSERT_TRUE(WaitWinner());
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !local_->stops().empty(); }, 5s));
    // Time for a second stop to arrive, as the next checks ask for exactly one.
    std::this_thread::sleep_for(200ms);
    // The count is complete although the connection failed: what was received before the close is
    // delivered to the local session and not thrown away with it.
    EXPECT_EQ(local_->received(), 300000u);
    ASSERT_EQ(local_->stops().size(), 1u);
    EXPECT_EQ(local_->stops()[0], "session_lan <handle_connect_status> err <safe_call_stop>");
    EXPECT_EQ(local_->triggers(), 1);
    int recv_lines = 0;
    // Called only for its flush; the lines are read from the file just after. 300000 bytes exceed
    // one TCP segment, yet the log must name the receiving only once.
    V0Log(v0_log_path());
    for (const auto& line : p2ptest::ReadLines(v0_log_path()))
        if (line.find("type:lan_cli ") != std::string::npos && line.find("] recv data") != std::string::npos)
            ++recv_lines;
    EXPECT_EQ(recv_lines, 1);
}

TEST_F(LanPath, ADeviceSilentFor15TicksEndsTheWinnerAndTheLocalSession)
{
    const auto ports = Device({"--tcp", "1"});
    ASSERT_EQ(ports.size(), 1u) << device_->error_output();
    Run({Address("127.0.0.1", ports[0])}, 40ms);
    ASSERT_TRUE(WaitWinner());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !local_->stops().empty(); }, 5s));
    // 15 ticks of 40 ms, with the supervision's one-tick step.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_NE(V0Log(v0_log_path()).find("net_recv_timeout_err"), std::string::npos);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(local_->stops().size(), 1u);
}

TEST_F(LanPath, SixteenMebibytesEachWayArriveIntact)
{
    // 16 shifted left by 20 bits is 16777216 bytes, or 256 chunks of 64 KiB. The size must stay a
    // multiple of the chunk size, or the loop would send and hash more than kSize.
    constexpr std::size_t kSize = 16u << 20;
    const auto ports = Device({"--tcp", "1", "--send", std::to_string(kSize)});
    ASSERT_EQ(ports.size(), 1u) << device_->error_output();
    std::string sent_line;
    Run({Address("127.0.0.1", ports[0])});
    ASSERT_TRUE(WaitWinner());

    vq_p2p_test::sha256_stream up;
    std::deque<vq_p2p::buffer> queue;
    std::vector<unsigned char> chunk(64 * 1024);
    for (std::size_t off = 0; off < kSize; off += chunk.size()) {
        // Random contents make a repeated, lost or exchanged piece change the digest, which a
        // constant filling would hide.
        ASSERT_EQ(RAND_bytes(chunk.data(), static_cast<int>(chunk.size())), 1);
        up.update(chunk.data(), chunk.size());
        queue.emplace_back();
        queue.back().append(chunk.data(), chunk.size());
        // Sixteen chunks, 1 MiB, go with each call, so the loop makes 16 calls. Each must leave
        // the queue empty, since the same queue is filled again.
        if (queue.size() == 16) {
            ASSERT_EQ(manager_->send_from_outside(queue), 0);
            ASSERT_TRUE(queue.empty());
        }
    }
    // Sends what is left over. With 256 chunks in groups of 16 nothing is left, so this call also
    // shows that an empty queue is accepted with 0.
    ASSERT_EQ(manager_->send_from_outside(queue), 0);

    ASSERT_TRUE(ReadUntil("tcp sent ", &sent_line));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return local_->received() >= kSize; }, 30s)) << local_->received();
    EXPECT_EQ(local_->received(), kSize);
    // The device hashed what it sent and the recorder what it received; comparing the whole line
    // checks count and digest together.
    EXPECT_EQ("tcp sent " + std::to_string(kSize) + " " + local_->digest(), sent_line);

    auto winner = manager_->snapshot_for_test().winner;
    ASSERT_TRUE(winner);
    // The bytes were only queued by send_from_outside(). The stop must wait until the winner has
    // passed them on, or the end of the upload could be lost with the connection.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return winner->queued_bytes() == 0; }, 30s));
    manager_->stop(vq_p2p::CALL_BY_STOP);
    std::string received_line;
    // Awaited after the stop, because closing the connection is what tells the device that the
    // upload is complete.
    ASSERT_TRUE(ReadUntil("tcp received ", &received_line));
    EXPECT_EQ(received_line, "tcp received " + std::to_string(kSize) + " " + up.hex());
}

} // namespace
