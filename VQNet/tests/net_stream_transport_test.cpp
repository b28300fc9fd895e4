// The stream transport against small loopback servers of the test: connect deadline (SYNs
// dropped by an nft rule in a network namespace of the test), the read time-out's
// tolerance, the write time-out, a stop while resolving, a reconnect after an unpacker
// error, and hand-overs from other threads. The supervision tick is shortened (20 ms) so
// the counters keep their proportions; one slow case runs at the real timing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>

#include "py_peer.h"
#include "stream_transport_fixture.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::LoopbackServer;
using vqnettest::NetStreamTransport;
using vqnettest::ProbeClient;
using vqnettest::ReadFor;
using steady = std::chrono::steady_clock;

// Pins how a host is shortened for the log. The text before the first separator and after the last
// is kept, the middle becomes three stars and the port follows an underscore, so an IPv4 address
// on port 9000 keeps only its first and last number. With fewer than two separators the name is
// null, and the empty host must give the same.
TEST(NetStreamTransportNames, MaskedLogName)
{
    struct row {
        const char* host;
        unsigned port;
        const char* name;
    };
    const row rows[] = {
        {"192.168.1.10", 9000, "192***10_9000"},
        {"10.0.0.7", 80, "10***7_80"},
        {"fe80::1", 554, "fe80***1_554"},
        {"example.com", 443, "null_443"}, // one separator: first and last are the same
        {"localhost", 6036, "null_6036"},
        {"", 1, "null_1"},
    };
    for (const row& r : rows)
        EXPECT_EQ(vq::tcp_client::masked_name(r.host, r.port), r.name) << r.host;
}

// A server that accepts and stays silent: the first read time-out is tolerated with a warning, the
// next one ends the connection.
TEST_F(NetStreamTransport, SilentServerIsDroppedAfterTheToleratedFirstReadTimeout)
{
    // Declared before the server whose handler writes it, so it is destroyed after the server.
    std::atomic<int> beats{0};
    LoopbackServer server([&](int fd, int index) {
        if (index > 0)
            return;
        // Gathers what the client sends, then counts the HB texts. Each search starts two
        // characters past the last match, so no heartbeat is counted twice.
        std::string got = ReadFor(fd, 3s);
        for (std::size_t at = got.find("HB"); at != std::string::npos; at = got.find("HB", at + 2))
            ++beats;
    });
    auto client = std::make_shared<ProbeClient>();
    client->set_server("127.0.0.1", "", server.port(), 1, false);
    ASSERT_TRUE(client->start());
    // Status 4 is the closed report. The sequence other cases check is 1 while resolving, 2 while
    // connecting, 3 once connected, then 4.
    ASSERT_TRUE(client->WaitStatusCount(4, 1, 5s));
    EXPECT_TRUE(client->StoppedWith("read timer time out"));
    EXPECT_EQ(client->receive_timeout_warnings.load(), 1) << "one tolerated time-out, warned with value 2";
    // 16 ticks after the last data (the worked example's 32 s at 2 s a tick).
    const auto ticks = (client->closed_at - client->connected_at) / client->limits.tick;
    // The division cuts off the remainder, so a close 319 ms after the connect at 20 ms a tick
    // counts as 15 ticks, not 16. The upper bound leaves room for a loaded machine.
    EXPECT_GE(ticks, 15);
    EXPECT_LE(ticks, 40);
    client->stop_sync("test");
    // The handler adds to beats only after ReadFor has returned, so the server thread gets a
    // moment to finish counting.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(beats.load(), 5) << "heartbeats at 6, 12, 18, 24 and 30 s";
}

// Every byte restarts the read time-out, so a peer that drips one message byte by byte
// is bounded by the message's own time-out (16 ticks at 2 a tick); small messages that
// come whole keep the connection however long it runs.
TEST_F(NetStreamTransport, MessageThatDripsPastItsTimeOutEndsTheConnection)
{
    // At one byte each 10 ms the 1 MiB message would need almost three hours, far past its limit
    // of 16 ticks (320 ms). A 6-byte message is whole after about 60 ms, so its time-out never
    // comes near.
    const struct {
        unsigned size;
        bool closed;
    } cases[] = {{1u << 20, true}, {6, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        vqnettest::PyPeer peer;
        ASSERT_TRUE(peer.Start("sockpeer.py", {"drip", std::to_string(c.size), "10"}));
        auto client = std::make_shared<ProbeClient>();
        client->framed = true;
        client->set_server("127.0.0.1", "", static_cast<std::uint32_t>(peer.port()), 1, false);
        ASSERT_TRUE(client->start());
        ASSERT_TRUE(client->WaitStatusCount(3, 1, 3s));
        // The wait returns false if the status did not come in time, which is the wanted result
        // for the small messages. 1500 ms is 75 ticks, more than four times the limit, so a
        // time-out that ran on across messages would show here.
        EXPECT_EQ(client->WaitStatusCount(4, 1, c.closed ? 5s : 1500ms), c.closed);
        if (c.closed) {
            EXPECT_TRUE(client->StoppedWith("message time out"));
            // The bytes keep coming, so the read time-out must not be the reason given; only the
            // message's own limit may end this.
            EXPECT_FALSE(client->StoppedWith("read timer time out"));
            const auto ticks = (client->closed_at - client->connected_at) / client->limits.tick;
            EXPECT_GE(ticks, 15);
        } else {
            // Sixty is ten messages of six bytes. A byte each 10 ms gives room for about 150 in
            // the 1500 ms wait, which leaves slack for a slow peer.
            EXPECT_GT(client->unpacked.load(), 6 * 10);
        }
        client->stop_sync("test");
        peer.Stop();
    }
}

// The reverse of the silent server: the peer keeps the read side alive and never empties its
// receive buffer, so the client's writes stop making progress.
TEST_F(NetStreamTransport, PeerThatStopsReadingEndsWithWriteTimeout)
{
    std::atomic<bool> stop{false};
    LoopbackServer server(
        [&](int fd, int index) {
            if (index > 0)
                return;
            // Never reads; sends a byte now and then so that only the write side stalls.
            const auto end = steady::now() + 8s;
            // The handler has its own end because a failed ASSERT leaves the test before stop is
            // set.
            while (!stop && steady::now() < end) {
                // Without MSG_NOSIGNAL a send after the client has closed could raise SIGPIPE and
                // end the whole test program.
                send(fd, "x", 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(40ms);
            }
        },
        4096);
    auto client = std::make_shared<ProbeClient>();
    // The read side is given ten times the write side's time: a loaded machine may leave
    // the peer's sending thread unscheduled for longer than a few shortened ticks, and the
    // case is about which side stalls, not about the peer's pace.
    client->limits.read_timeout = 10 * client->limits.write_timeout;
    client->set_server("127.0.0.1", "", server.port(), 1, false);
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(client->WaitStatusCount(3, 1, 3s));
    std::vector<char> block(1 << 20, 'd');
    // 16 blocks of 1 MiB are meant to exceed what the two socket buffers take, so a write stays
    // pending. The result 0 means the block was accepted for sending, not that the peer has it.
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(client->send_from_outside(block.data(), block.size()), 0);
    ASSERT_TRUE(client->WaitStatusCount(4, 1, 5s));
    stop = true;
    EXPECT_TRUE(client->StoppedWith("write timer time out"));
    EXPECT_FALSE(client->StoppedWith("read timer time out"));
    client->stop_sync("test");
}

// A stop that arrives while the name is being resolved must wait for the resolve handler before it
// reports closed, and must cancel the reconnect.
TEST_F(NetStreamTransport, StopWhileResolvingReportsClosedOnceAfterTheHandler)
{
    auto client = std::make_shared<ProbeClient>();
    // Reconnect is switched on here, otherwise the later check that no new attempt follows would
    // prove nothing.
    client->set_server("localhost", "", 9, 1, true);
    std::vector<int> at_stop;
    // Start and stop run in one handler on the io thread, so the resolve handler cannot run
    // between them. The statuses copied at the end therefore show the state with the resolve still
    // pending.
    ASSERT_TRUE(OnIo([&] {
        client->start();
        client->stop("test");
        at_stop = client->Statuses();
    }));
    EXPECT_EQ(at_stop, (std::vector<int>{1})) << "the closed status waits for the resolve handler";
    ASSERT_TRUE(client->WaitStatusCount(4, 1, 3s));
    // Three reconnect delays are long enough for a wrongly scheduled attempt to add another status
    // 1.
    std::this_thread::sleep_for(client->limits.reconnect_delay * 3);
    EXPECT_EQ(client->Statuses(), (std::vector<int>{1, 4})) << "once, and no reconnect";
    EXPECT_TRUE(client->stop_sync("again")) << "a stop after the stop returns";
}

TEST_F(NetStreamTransport, UnpackerErrorReconnectsWithFreshCountersAndAnEmptyQueue)
{
    // Guards seen, which the server's handler fills and the test body reads.
    std::mutex m;
    std::vector<std::string> seen;
    LoopbackServer server([&](int fd, int index) {
        // The first connection sends bytes for the unpacker to fail on, then goes on reading for
        // up to 500 ms, so that the close comes from the client and not from the server.
        if (index == 0) {
            ReadFor(fd, 100ms);
            send(fd, "bad", 3, MSG_NOSIGNAL);
            ReadFor(fd, 500ms);
            return;
        }
        // The second connection sends nothing, so fail_unpack has no data to act on and the
        // connection stays up. Whatever the client sends within 400 ms is recorded.
        if (index == 1) {
            const std::string got = ReadFor(fd, 400ms);
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(got);
        }
    });
    auto client = std::make_shared<ProbeClient>();
    client->limits.heartbeat_interval = 1000; // no heartbeat in the way
    client->fail_unpack = true;
    client->set_server("127.0.0.1", "", server.port(), 1, true);
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(client->WaitStatusCount(3, 2, 5s));
    EXPECT_TRUE(client->StoppedWith("unpacker error"));
    // Longer than the 400 ms the second handler reads, so seen is filled before it is checked.
    std::this_thread::sleep_for(600ms);
    client->stop_sync("test");
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "FIRST") << "nothing queued on the first connection went out on the second";
    std::lock_guard<std::mutex> l2(client->mutex);
    ASSERT_GE(client->fresh.size(), 2u);
    EXPECT_EQ(client->fresh[1].second, 0u) << "counters start again from zero";
    EXPECT_GE(client->cleared.load(), 1);
    // The second status 3 awaited above is the seventh entry, so taking seven stays in range. The
    // closing status from stop_sync comes after them and is left out of the comparison.
    const std::vector<int> expected = {1, 2, 3, 4, 1, 2, 3};
    EXPECT_EQ(std::vector<int>(client->statuses.begin(), client->statuses.begin() + 7), expected);
}

// Walks send_from_outside through the client's life: refused before the start, with a null pointer
// or a zero length, and after the stop; accepted only on the open connection.
TEST_F(NetStreamTransport, SendFromOutsideNeedsAnOpenSocketAndData)
{
    LoopbackServer server([&](int fd, int) { ReadFor(fd, 1s); });
    auto client = std::make_shared<ProbeClient>();
    client->set_server("127.0.0.1", "", server.port(), 1, false);
    EXPECT_EQ(client->send_from_outside("abc", 3), -1) << "before the connect attempt";
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(client->WaitStatusCount(3, 1, 3s));
    EXPECT_EQ(client->send_from_outside(nullptr, 3), -1);
    EXPECT_EQ(client->send_from_outside("abc", 0), -1);
    EXPECT_EQ(client->send_from_outside("abc", 3), 0);
    EXPECT_TRUE(client->stop_sync("test"));
    // Counted without a wait: when stop_sync returns true, the closed status has already been
    // reported.
    EXPECT_EQ(client->Count(4), 1);
    EXPECT_EQ(client->send_from_outside("abc", 3), -1) << "after the teardown";
    bool refused = false;
    // A blocking stop on the io thread would wait for work that this same thread has to run, so
    // the call must return false instead of hanging.
    ASSERT_TRUE(OnIo([&] { refused = !client->stop_sync("on the io thread"); }));
    EXPECT_TRUE(refused);
}

// Races hand-overs from other threads against the teardown. Each call must end as accepted or
// refused, and the stop must still report closed exactly once.
TEST_F(NetStreamTransport, SendsFromEightThreadsWhileTheClientStops)
{
    std::atomic<std::size_t> received{0};
    // Lets the server's ReadFor end early once the senders are joined, instead of using up its 5
    // s.
    std::atomic<bool> done{false};
    LoopbackServer server([&](int fd, int index) {
        if (index == 0)
            received += ReadFor(fd, 5s, &done).size();
    });
    auto client = std::make_shared<ProbeClient>();
    client->set_server("127.0.0.1", "", server.port(), 1, false);
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(client->WaitStatusCount(3, 1, 3s));
    std::atomic<int> queued{0}, refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&] {
            char block[512] = {};
            // The conditional picks one of the two atomic counters and the increment applies to
            // that one. Eight threads with 200 calls each give the 1600 checked below.
            for (int i = 0; i < 200; ++i)
                (client->send_from_outside(block, sizeof block) == 0 ? queued : refused)++;
        });
    // A short head start, so that the stop falls among the sends and not before them.
    std::this_thread::sleep_for(5ms);
    client->stop_sync("test");
    for (auto& t : senders)
        t.join();
    done = true;
    EXPECT_EQ(queued + refused, 1600);
    EXPECT_EQ(client->Count(4), 1);
    EXPECT_EQ(client->send_from_outside("x", 1), -1);
    // The 5 is the length of FIRST, the text the probe sends by itself on connecting. Blocks still
    // queued at the stop may never go out, so the received bytes are only bounded from above: with
    // 10 accepted blocks, at most 5125.
    EXPECT_LE(received.load(), 5u + static_cast<std::size_t>(queued.load()) * 512u) << "nothing sent twice";
}

// SYNs to the target are dropped by an nft rule in a namespace of the test, which the io
// thread enters for the test's duration.
class SynDropNamespace {
public:
    // The process id in the name keeps test processes that run side by side apart. The steps run
    // in order and the first failure returns, which leaves m_ok false.
    SynDropNamespace() : m_name("vqsyn" + std::to_string(getpid()))
    {
        int status = -1;
        vqtest::RunCapture({"ip", "netns", "add", m_name}, &status);
        if (status != 0)
            return;
        // Set as soon as the namespace exists, so the destructor removes it even if a later step
        // fails.
        m_made = true;
        // Loopback starts down in a new network namespace, and without it a connect would fail at
        // once instead of waiting.
        vqtest::RunCapture({"ip", "-n", m_name, "link", "set", "lo", "up"}, &status);
        if (status != 0)
            return;
        // The table must exist before the chain and the chain before the rule. Dropping the SYN
        // leaves the connect without an answer; with no rule, port 9 without a listener would
        // refuse at once. nft joins its arguments, so braces and semicolon are passed as separate
        // words.
        const std::vector<std::vector<std::string>> rules = {
            {"add", "table", "inet", "vqsyn"},
            {"add", "chain", "inet", "vqsyn", "in", "{", "type", "filter", "hook", "input", "priority", "0", ";", "}"},
            {"add", "rule", "inet", "vqsyn", "in", "tcp", "dport", "9", "tcp", "flags", "syn", "drop"},
        };
        for (const auto& rule : rules) {
            std::vector<std::string> argv = {"ip", "netns", "exec", m_name, "nft"};
            argv.insert(argv.end(), rule.begin(), rule.end());
            vqtest::RunCapture(argv, &status);
            if (status != 0)
                return;
        }
        m_ok = true;
    }
    // The result is ignored, since nothing more can be done about a failed removal here.
    ~SynDropNamespace()
    {
        if (m_made) {
            int status = -1;
            vqtest::RunCapture({"ip", "netns", "del", m_name}, &status);
        }
    }
    bool ok() const { return m_ok; }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    bool m_made = false;
    bool m_ok = false;
};

// The connect deadline, once with a reconnect and once without, on a port that never answers.
TEST_F(NetStreamTransport, ConnectWhoseSynsAreDroppedTimesOutAndReconnectsOnlyWhenAsked)
{
    if (geteuid() != 0 || !vqtest::HaveProgram("ip") || !vqtest::HaveProgram("nft"))
        GTEST_SKIP() << "needs root, iproute2 and nftables";
    SynDropNamespace ns;
    ASSERT_TRUE(ns.ok());
    // Keeps a handle on the original namespace, the only way back for the io thread after it has
    // entered the other one.
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int inside = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    ASSERT_GE(inside, 0);
    bool entered = false;
    // setns moves only the calling thread, so it has to run on the io thread, which opens the
    // client's sockets.
    ASSERT_TRUE(OnIo([&] { entered = setns(inside, CLONE_NEWNET) == 0; }));
    ASSERT_TRUE(entered);
    for (const bool reconnect : {true, false}) {
        auto client = std::make_shared<ProbeClient>();
        client->set_server("127.0.0.1", "", 9, 1, reconnect);
        ASSERT_TRUE(client->start());
        ASSERT_TRUE(client->WaitStatusCount(4, 1, 3s));
        EXPECT_TRUE(client->StoppedWith("handle_async_timer time_out"));
        // Status 3 must never appear, as no connect was completed.
        EXPECT_EQ(client->Count(3), 0);
        if (reconnect) {
            EXPECT_TRUE(client->WaitStatusCount(1, 2, 3s)) << "a new attempt after the delay";
            EXPECT_TRUE(client->WaitStatusCount(4, 2, 3s));
        } else {
            // Waits long enough for an unwanted attempt to show. Exactly 1, 2, 4 means one attempt
            // and no second one.
            std::this_thread::sleep_for(client->limits.reconnect_delay * 3);
            EXPECT_EQ(client->Statuses(), (std::vector<int>{1, 2, 4}));
        }
        client->stop_sync("test");
    }
    bool left = false;
    // The io thread returns before ns is destroyed at the end of the test, so the namespace is not
    // deleted while that thread is still inside.
    ASSERT_TRUE(OnIo([&] { left = setns(home, CLONE_NEWNET) == 0; }));
    EXPECT_TRUE(left);
    close(home);
    close(inside);
}

} // namespace
