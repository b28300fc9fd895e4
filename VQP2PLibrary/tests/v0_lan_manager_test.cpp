// The LAN search manager through its test entry: searches, slots, the pending table and
// the replacement of failed sessions on loopback (the sessions send to a test socket
// instead of the group); and, in a pair of network namespaces, a whole search answered by
// the simulated device (peers/lan_device.py).
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "child_process.h"
#include "lan_test_fixture.h"
#include "netns_pair.h"
#include "p2p_test_util.h"
#include "v0/common/io_service_pool.h"
#include "v0/lan/client_manager_multicast.h"
#include "v0/lan/lan_crypto.h"
#include "v0/multicast_request.h"
#include "v0/session/caller_code.h"
#include "v0/proto/multicast_iot.pb.h"
#include "v0/proto_fields.h"
#include "v0/session/p2p_session_base.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::AskingSession;
using p2ptest::NetnsPair;
using p2ptest::ReadUntil;
using vq_p2p::client_manager_multicast;
using udp = boost::asio::ip::udp;

const std::string kManagerDevice = std::string(VQ_P2P_PEERS_DIR) + "/lan_device.py";

udp::endpoint Loopback(unsigned short port)
{
    return udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
}

// A UDP socket of the test that plays the group: the datagrams sent to it, with the
// sender's port and the session number of each.
class GroupSocket {
public:
    // Port 0 lets the system choose a free port, which endpoint() then tells the manager.
    // Non-blocking mode is what lets Drain() stop at an empty queue instead of hanging the test.
    GroupSocket() : socket_(io_, Loopback(0)) { socket_.non_blocking(true); }
    udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    struct Got {
        unsigned short from;
        std::uint32_t number;
    };
    // Takes what has arrived so far and returns at once: the loop ends when receive_from reports
    // an error, which on an empty queue is "would block". What it returns is gone from the socket,
    // so a caller that polls must add up the results itself.
    std::vector<Got> Drain()
    {
        std::vector<Got> got;
        for (;;) {
            char data[2048];
            udp::endpoint from;
            boost::system::error_code ec;
            const std::size_t n = socket_.receive_from(boost::asio::buffer(data), from, 0, ec);
            if (ec)
                break;
            multicast_iot::MulticastIot m;
            // The protobuf message starts after two leading bytes, so a datagram of two bytes or
            // fewer has none. The first head element is the session number in little-endian order:
            // the bytes 04 03 02 01 give 0x01020304. A datagram that does not parse, or has no
            // head, is skipped and the loop goes on to the next.
            if (n > 2 && m.ParseFromArray(data + 2, static_cast<int>(n - 2)) && m.head_size() >= 1)
                got.push_back({from.port(), vq_p2p::u32_from_le_element(m.head(0))});
        }
        return got;
    }

private:
    boost::asio::io_context io_;
    udp::socket socket_;
};

// Tells the slots apart by their source port and keeps the order of arrival, which the ordering
// test compares. Keep-alives go out under a reserved number between the searches and are left out,
// or they would upset that comparison.
std::vector<std::uint32_t> NumbersFrom(const std::vector<GroupSocket::Got>& got, unsigned short port)
{
    std::vector<std::uint32_t> numbers;
    for (const auto& g : got)
        if (g.from == port && g.number != vq_p2p::multicast_keep_alive_session)
            numbers.push_back(g.number);
    return numbers;
}

class LanSearchManager : public P2PLibraryFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes first here and last in TearDown, so that the manager lives wholly
        // inside the time in which the library's io pool exists.
        P2PLibraryFixture::SetUp();
        manager_ = std::make_shared<client_manager_multicast>();
        manager_->set_session_tick_for_test(100ms);
    }
    void TearDown() override
    {
        if (manager_) {
            manager_->stop(vq_p2p::CALL_BY_STOP);
            // Let the stop run before the pool goes.
            manager_->sessions_for_test();
            manager_.reset();
        }
        P2PLibraryFixture::TearDown();
    }
    // One look, without waiting; tests poll it through WaitFor. An empty slot counts as not ready,
    // since a slot whose session failed may hold nothing until its replacement comes.
    bool AllReady(std::size_t count)
    {
        const auto s = manager_->sessions_for_test();
        if (s.size() != count)
            return false;
        for (const auto& one : s)
            if (!one || one->status() != vq_p2p::net_send_ready)
                return false;
        return true;
    }

    std::shared_ptr<client_manager_multicast> manager_;
};

// Before the manager runs, a search is parked in the pending table under the asker's session
// number. A second search with that number must not replace the first record.
TEST_F(LanSearchManager, NotRunningASearchOnlyWaitsAndTheSameNumberKeepsItsFirstRecord)
{
    auto asker = std::make_shared<AskingSession>();
    manager_->start();  // does no work
    EXPECT_FALSE(manager_->running());
    manager_->search_one_id(asker, "AB1device", 5000);
    auto pending = manager_->pending_for_test();
    ASSERT_EQ(pending.size(), 1u);
    // A salt is made anew for each search, so finding the same one later proves that the record
    // was kept and not rebuilt with equal values. The time-out shows it as well: it stays 5000
    // although the second call asks for 7000.
    const std::string first_salt = pending.begin()->second.salt;
    EXPECT_EQ(pending.begin()->first, asker->session_number());
    EXPECT_EQ(pending.begin()->second.timeout_ms, 5000);
    manager_->search_one_id(asker, "AB1device", 7000);
    pending = manager_->pending_for_test();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.begin()->second.salt, first_salt);
    EXPECT_EQ(pending.begin()->second.timeout_ms, 5000);
    // A number in no table changes nothing; the asker's own is removed.
    manager_->remove_session_base(asker->session_number() + 1000, "AB1device");
    EXPECT_EQ(manager_->pending_for_test().size(), 1u);
    manager_->remove_session_base(asker->session_number(), "AB1device");
    EXPECT_TRUE(manager_->pending_for_test().empty());
}

TEST_F(LanSearchManager, RunningWithoutSessionsASearchIsNeitherSentNorKept)
{
    // An empty endpoint list gives a manager that runs but has no slots. This differs from one not
    // yet running: there the search waits in the pending table, here it is dropped because no slot
    // could ever take it.
    manager_->run_for_test({});
    auto asker = std::make_shared<AskingSession>();
    manager_->search_one_id(asker, "AB1device", 5000);
    EXPECT_TRUE(manager_->pending_for_test().empty());
    EXPECT_TRUE(manager_->sessions_for_test().empty());
}

TEST_F(LanSearchManager, ALateSessionGetsThePendingSearchesInAscendingNumberAfterABackOff)
{
    GroupSocket group;
    // Slot 1's port is held: its session fails to bind until the test lets it go.
    auto blocker = std::make_unique<boost::asio::io_context>();
    // Binding to port 0 finds a port that is certainly taken, and the manager is then given that
    // very number. The io_context is declared before the socket because it must outlive it.
    auto held = std::make_unique<udp::socket>(*blocker, Loopback(0));
    const unsigned short late_port = held->local_endpoint().port();
    // The first delay is 50 ms and it doubles up to the ceiling of 400 ms. Small values let
    // several attempts fall within the pause below.
    manager_->set_backoff_for_test(50ms, 400ms);
    manager_->run_for_test({Loopback(0), Loopback(late_port)}, group.endpoint());
    // Only slot 0 can become ready now. The table already has its full size of 2, so a session
    // that cannot bind does not shift or shorten the slots.
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] {
            const auto s = manager_->sessions_for_test();
            return s.size() == 2 && s[0] && s[0]->status() == vq_p2p::net_send_ready;
        },
        5s));

    auto first = std::make_shared<AskingSession>();
    auto second = std::make_shared<AskingSession>();
    // The numbers must rise in order of creation, as the comparison at the end relies on first
    // being the smaller one.
    ASSERT_LT(first->session_number(), second->session_number());
    // Asked in descending order; slot 0 sends each at once, both wait for slot 1.
    manager_->search_one_id(second, "AB1device", 5000);
    manager_->search_one_id(first, "CD2device", 5000);
    // Slot 0 has been given both searches, yet they stay in the table as long as another slot is
    // not ready; otherwise slot 1 would have nothing to catch up on.
    EXPECT_EQ(manager_->pending_for_test().size(), 2u);

    // Back-off: 50, 100, 200, 400, 400 ms ... far fewer attempts than a loop without delay.
    std::this_thread::sleep_for(900ms);
    // With delays of 50, 100, 200 and 400 ms the attempts fall at about 50, 150, 350 and 750 ms
    // after the first failure, and the next only at 1150. That makes about four; the limits 2 and
    // 6 leave room for a slow or busy machine.
    const std::uint32_t attempts = manager_->replacements_for_test();
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 6u);

    // Closing the socket frees the port, so the next attempt after the current delay, at most 400
    // ms, can bind it.
    held.reset();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return AllReady(2); }, 5s));
    std::vector<GroupSocket::Got> got;
    // Drain() removes what it returns, so the datagrams of each poll are gathered in got. Counting
    // each poll by itself could miss a pair that arrives in two parts.
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] {
            for (const auto& g : group.Drain())
                got.push_back(g);
            return NumbersFrom(got, late_port).size() >= 2;
        },
        5s));
    // Slot 0 sent the same numbers in descending order from another port, hence the filter by
    // port. Slot 1 works through the pending table, which is ordered by number, and so sends first
    // before second although they were asked the other way round.
    EXPECT_EQ(NumbersFrom(got, late_port),
              (std::vector<std::uint32_t>{first->session_number(), second->session_number()}));
    // A replacement session takes over the index of its slot, so index and position agree even
    // after several failed attempts.
    const auto sessions = manager_->sessions_for_test();
    EXPECT_EQ(sessions[0]->index, 0u);
    EXPECT_EQ(sessions[1]->index, 1u);
}

TEST_F(LanSearchManager, AfterStopReportsGetMinus23AndTheSlotsStayEmpty)
{
    GroupSocket group;
    manager_->run_for_test({Loopback(0), Loopback(0)}, group.endpoint());
    ASSERT_TRUE(p2ptest::WaitFor([&] { return AllReady(2); }, 5s));
    // Slot 1's session is held here beyond the stop, so that it can later report itself ready as a
    // connection that comes too late.
    auto late = manager_->sessions_for_test()[1];
    manager_->stop(vq_p2p::CALL_BY_STOP);
    // The stop empties the slots but keeps the table's size, so an index stays valid for a report
    // that is still under way.
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] {
            const auto s = manager_->sessions_for_test();
            return s.size() == 2 && !s[0] && !s[1];
        },
        5s));
    int answer = 0;
    // The report is made on the manager's io thread, where its session state is used. The lambda
    // captures locals by reference and answer is read on the next line, so the call must not
    // return before the lambda has run.
    manager_->service().sync_post([&] { answer = manager_->connect_notify(true, std::move(late)); });
    EXPECT_EQ(answer, vq_p2p_app_stopped);
    EXPECT_EQ(manager_->sessions_for_test().size(), 2u);
    // A search after the stop only waits.
    auto asker = std::make_shared<AskingSession>();
    manager_->search_one_id(asker, "AB1device", 5000);
    EXPECT_EQ(manager_->pending_for_test().size(), 1u);
}

// ---- in a namespace pair, against the simulated device ----

class LanSearchNetns : public NetnsLibraryFixture {
protected:
    // The null check matters: the tests below stop and drop their manager at the end of each
    // round, so there may be nothing left to do here.
    void StopInNamespace() override
    {
        if (manager_) {
            manager_->stop(vq_p2p::CALL_BY_STOP);
            manager_->sessions_for_test();
            manager_.reset();
        }
    }

    // Starts the device on side B of the pair. It gets the library's own HKDF label, without which
    // both ends would derive different keys from the same id and salt. The two TCP ports it opens
    // are named in its "ready" line. Options in extra follow the common ones.
    std::unique_ptr<vq_p2p_test::child_process> Device(const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", kManagerDevice, "serve", "--id", "AB1device", "--label",
                                         vq_p2p::multicast_hkdf_info(), "--iface", NetnsPair::kAddrB, "--tcp", "2",
                                         "--lifetime", "20"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<vq_p2p_test::child_process>(pair_->InB(argv));
    }

    void StartManager()
    {
        manager_ = std::make_shared<client_manager_multicast>();
        // One slot on side A's address, with a port chosen by the system. No group endpoint is
        // passed, unlike in the loopback tests, so the datagrams go to the manager's default
        // destination and not to a test socket.
        manager_->run_for_test(
            {udp::endpoint(boost::asio::ip::make_address(NetnsPair::kAddrA), 0)});
        ASSERT_TRUE(p2ptest::WaitFor(
            [&] {
                const auto s = manager_->sessions_for_test();
                return s.size() == 1 && s[0] && s[0]->status() == vq_p2p::net_send_ready;
            },
            5s));
    }

    // The searches slot 0's session holds, read on the io thread.
    std::vector<std::uint32_t> HeldSearches()
    {
        std::vector<std::uint32_t> numbers;
        auto session = manager_->sessions_for_test()[0];
        manager_->service().sync_post([&] { numbers = session->search_numbers(); });
        return numbers;
    }

    std::shared_ptr<client_manager_multicast> manager_;
};

TEST_F(LanSearchNetns, ASealedReplyGivesTheAskerTheDevicesAddressProtocolsAndPorts)
{
    // The marker is the first byte of the sealed reply: 48 (0x30) announces Base64 text, 176
    // (0xB0) raw bytes. Both must lead to the same result.
    for (const char* marker : {"48", "176"}) {
        SCOPED_TRACE(marker);
        auto device = Device({"--marker", marker});
        std::string ready;
        ASSERT_TRUE(ReadUntil(*device, "ready ", &ready)) << device->error_output();
        // "ready " is six characters long and the rest is the port list: "ready 40001,40002"
        // leaves "40001,40002", split at the comma into 40001 and 40002.
        const std::string ports = ready.substr(6);
        const int p1 = std::stoi(ports.substr(0, ports.find(',')));
        const int p2 = std::stoi(ports.substr(ports.find(',') + 1));
        StartManager();
        std::string line;
        // The keep-alive shows that datagrams get from A to B before the search depends on it. Its
        // digest is checked by the device just as that of a search is.
        ASSERT_TRUE(ReadUntil(*device, "keepalive ", &line)) << device->error_output();
        EXPECT_NE(line.find("digest=ok hash=same"), std::string::npos) << line;
        EXPECT_NE(line.find("length=112"), std::string::npos) << line;

        auto asker = std::make_shared<AskingSession>();
        manager_->search_one_id(asker, "AB1device", 5000);
        ASSERT_TRUE(ReadUntil(*device, "search ", &line)) << device->error_output();
        // rfind with position 0 tests for a prefix. The rest of the line is not compared, as it
        // holds values such as the salt that differ from run to run.
        EXPECT_EQ(line.rfind("search number=" + std::to_string(asker->session_number()) + " digest=ok hash=same", 0),
                  0u)
            << line;
        ASSERT_TRUE(p2ptest::WaitFor([&] { return !asker->notices().empty(); }, 5s));
        const auto n = asker->notices();
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].code, vq_p2p_success);
        EXPECT_EQ(n[0].origin, 5u);
        EXPECT_EQ(n[0].info.ip, NetnsPair::kAddrB);
        EXPECT_EQ(n[0].info.protocols, (std::vector<std::string>{"http", "media"}));
        // Protocols and ports are parallel lists: http belongs to p1 and media to p2, so their
        // order is part of the result.
        EXPECT_EQ(n[0].info.ports, (std::vector<int>{p1, p2}));
        // A search that was answered is taken out of the session, so a repeated reply finds no
        // record and cannot notify the asker twice.
        EXPECT_TRUE(HeldSearches().empty());
        // Each round ends with a full stop, because the next one builds a new manager and a new
        // device. Asking for the sessions makes the test wait until the stop has run.
        manager_->stop(vq_p2p::CALL_BY_STOP);
        manager_->sessions_for_test();
        manager_.reset();
    }
}

TEST_F(LanSearchNetns, DeviceMisbehaviourAsOneTable)
{
    // The two outcomes are independent. A search can be used up without the asker hearing of it,
    // as with a reply under a wrong key; only a device that says nothing leaves the search in
    // place.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool search_left;          // the search is still held afterwards
        const char* reported_ip;   // null: the asker hears nothing
    };
    const Case cases[] = {
        {"sealed under a wrong key", {"--behaviour", "wrongkey"}, false, nullptr},
        {"only ports 0 and 65535", {"--behaviour", "badports"}, false, nullptr},
        {"no ip, then a 15-character ip: the sender's address", {"--behaviour", "oddaddr"}, false,
         NetnsPair::kAddrB},
        {"an address outside the receiving subnet: the sender's", {"--ip", "192.0.2.55"}, false, NetnsPair::kAddrB},
        {"an address inside the receiving subnet is taken", {"--ip", "10.77.0.77"}, false, "10.77.0.77"},
        {"silent", {"--behaviour", "silent"}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = Device(c.args);
        ASSERT_TRUE(ReadUntil(*device, "ready ", nullptr)) << device->error_output();
        StartManager();
        auto asker = std::make_shared<AskingSession>();
        manager_->search_one_id(asker, "AB1device", 5000);
        ASSERT_TRUE(ReadUntil(*device, "search ", nullptr)) << device->error_output();
        // What to wait for depends on the case: a notice if one is due, the device's "answered"
        // line if the reply is to be discarded. For the silent device there is no event to wait
        // for beyond its having read the search.
        if (c.reported_ip) {
            ASSERT_TRUE(p2ptest::WaitFor([&] { return !asker->notices().empty(); }, 5s));
            EXPECT_EQ(asker->notices()[0].info.ip, c.reported_ip);
        } else if (!c.search_left) {
            ASSERT_TRUE(ReadUntil(*device, "answered ", nullptr)) << device->error_output();
        }
        // A reply that fails to unseal, or yields nothing usable, uses the search up.
        ASSERT_TRUE(p2ptest::WaitFor(
            [&] { return HeldSearches().empty() != c.search_left; }, 5s));
        // The pause gives a second notice or a late removal time to show up. The state is then
        // checked again, which matters most for the silent device, where the wait above is
        // satisfied at once.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(HeldSearches().empty(), !c.search_left);
        if (!c.reported_ip)
            EXPECT_TRUE(asker->notices().empty());
        else
            EXPECT_EQ(asker->notices().size(), 1u);
        manager_->stop(vq_p2p::CALL_BY_STOP);
        manager_->sessions_for_test();
        manager_.reset();
    }
}

} // namespace
