// The second generation's global configuration: every group's operations, the choice of
// the generation for a new session, and readers and writers of every group at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "v1/common/global_config.h"
#include "v1/common/log.h"

namespace {

using namespace std::chrono_literals;
using vq_p2p_v1::global_config;

global_config& Config()
{
    return global_config::instance();
}

// Ids unique to one test run, as the configuration lives for the whole process.
std::string Id(const std::string& stem)
{
    // One counter serves every stem, so no two ids share a number. It goes at the end because the
    // choice of the generation looks at how an id begins: Id("zx") may give "zx-1".
    static std::atomic<int> n{0};
    return stem + "-" + std::to_string(++n);
}

} // namespace

class P2PV1GlobalConfig : public P2PLibraryFixture {};

TEST_F(P2PV1GlobalConfig, LocalGroup)
{
    std::string ip = "10.1.2.3";
    // The source string is expected to be empty afterwards, which shows that the setter takes over
    // the text of an rvalue instead of copying it.
    Config().set_local_ip(std::move(ip));
    EXPECT_EQ(Config().get_local_ip(), "10.1.2.3");
    EXPECT_TRUE(ip.empty());

    // Zero means no limit and reads back as -1; a positive limit reads back as itself.
    Config().set_max_fd_number(0);
    EXPECT_EQ(Config().get_max_fd_number(), -1);
    Config().set_max_fd_number(300);
    EXPECT_EQ(Config().get_max_fd_number(), 300);
    // The limit belongs to the process, so 300 is not left behind for the tests that follow.
    Config().set_max_fd_number(-1);

    Config().set_cache_directory("/tmp/cache-a");
    // An empty directory is ignored and the earlier one stays in force.
    Config().set_cache_directory("");
    EXPECT_EQ(Config().get_cache_directory(), "/tmp/cache-a");
}

// In all three maps 2 is the answer for a key with nothing recorded, while 0 and 1 name the first
// and the second generation.
TEST_F(P2PV1GlobalConfig, VersionGroup)
{
    // The handle lies above 32 bits, so a lookup that cut it down would search for 77 instead.
    const std::uint64_t handle = 0x100000000ull + 77;
    EXPECT_EQ(Config().get_p2p_session_version(handle), 2);
    Config().set_session_version(handle, 1);
    EXPECT_EQ(Config().get_p2p_session_version(handle), 1);
    Config().set_session_version(handle, 0);
    EXPECT_EQ(Config().get_p2p_session_version(handle), 0);
    Config().remove_session_version(handle);
    // Removing a handle that is already gone changes nothing.
    Config().remove_session_version(handle);
    EXPECT_EQ(Config().get_p2p_session_version(handle), 2);

    const std::string id = Id("zxreport");
    EXPECT_EQ(Config().get_reported_version(id), 2);
    // Nothing was reported for this id, so confirming must not create an attempt either.
    Config().confirm_reported_version(id);
    EXPECT_EQ(Config().get_attempt_version(id), 2);
    Config().set_reported_version(id, 0);
    EXPECT_EQ(Config().get_reported_version(id), 0);
    // Confirming moves the report over to the attempts: the report reads 2 again and the attempt
    // takes its 0.
    Config().confirm_reported_version(id);
    EXPECT_EQ(Config().get_reported_version(id), 2);
    EXPECT_EQ(Config().get_attempt_version(id), 0);

    const std::string other = Id("zxother");
    Config().set_reported_version(other, 7);
    // A report of 7 arrives in the attempts as 1, whereas the 0 above stayed 0.
    Config().confirm_reported_version(other);
    EXPECT_EQ(Config().get_attempt_version(other), 1);
    Config().set_attempt_version(other, 0);
    EXPECT_EQ(Config().get_attempt_version(other), 0);

    // The unknown handle was logged at error level.
    std::string log;
    // The result of the wait is not used; the last text read stays in log, so the check below can
    // print it when the line never came.
    p2ptest::WaitFor(
        [&] {
            if (auto l = vq_p2p_v1::log::instance().logger())
                l->flush();
            log = p2ptest::ReadFile(v1_log_path());
            return log.find("not_found_for_") != std::string::npos;
        },
        5s);
    // The full handle must stand in the line, here 4294967373.
    EXPECT_NE(log.find("===<get_p2p_session_version>, not_found_for_" + std::to_string(handle)), std::string::npos)
        << log;
}

TEST_F(P2PV1GlobalConfig, ZxIdsAlternateFromTheSecondGenerationUnlessReported)
{
    // Creations recorded as the agent records them: after each, the choice when asked to.
    auto create = [](const std::string& id) {
        const vq_p2p_v1::version_choice c = Config().choose_version(id);
        // The next choice goes by the stored attempt: after a stored 1 it is 0, after a stored 0
        // it is 1. Without this step the ids would not alternate.
        if (c.write_back)
            Config().set_attempt_version(id, c.version);
        return c;
    };
    const std::string zx = Id("zx");
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i)
        seen.push_back(create(zx).version);
    // With no attempt recorded the first choice is 1, and each stored choice then turns the next
    // one round.
    EXPECT_EQ(seen, (std::vector<int>{1, 0, 1, 0}));

    // Reported online: the first generation every time, nothing written back.
    Config().set_reported_version(zx, 0);
    for (int i = 0; i < 3; ++i) {
        const auto c = create(zx);
        EXPECT_EQ(c.version, 0);
        EXPECT_FALSE(c.write_back);
    }
    // Reported offline afterwards: the report moves to the attempts as 0, so the next is
    // the second generation.
    Config().confirm_reported_version(zx);
    EXPECT_EQ(create(zx).version, 1);
    EXPECT_EQ(create(zx).version, 0);

    // Other ids: always the second generation, nothing recorded.
    for (const std::string& id : {Id("ne"), std::string("z"), std::string(""), Id("ZX"), Id("xz")}) {
        // The beginning must be exactly "zx": a lone "z", an empty id, capitals and the reversed
        // letters all count as other ids.
        const auto c = create(id);
        EXPECT_EQ(c.version, 1) << id;
        EXPECT_FALSE(c.write_back) << id;
        EXPECT_EQ(Config().get_attempt_version(id), 2) << id;
    }
}

TEST_F(P2PV1GlobalConfig, PunchPortsAddUpAndAreTakenWhole)
{
    // Empties whatever earlier tests in this process left in the set.
    Config().take_punch_ports();
    Config().put_punch_ports({4000, 4001});
    Config().put_punch_ports({4001, 4002});
    Config().put_punch_ports({});
    // 4001 was put in twice and comes out once, and the empty put neither adds nor clears. Taking
    // hands over the whole set, so the next take finds nothing.
    EXPECT_EQ(Config().take_punch_ports(), (std::set<std::uint16_t>{4000, 4001, 4002}));
    EXPECT_TRUE(Config().take_punch_ports().empty());
}

TEST_F(P2PV1GlobalConfig, OperatorCode)
{
    Config().set_operator_plmn("46001");
    EXPECT_EQ(Config().get_operator_plmn(), "46001");
    // A null code clears the value, unlike the empty cache directory, which leaves the old one.
    Config().set_operator_plmn(nullptr);
    EXPECT_EQ(Config().get_operator_plmn(), "");
}

// Run under VQ_SANITIZE=thread: every group read and written from several threads.
TEST_F(P2PV1GlobalConfig, ConcurrentReadersAndWritersOfEveryGroup)
{
    // One id for all threads, so that the reported and attempt versions are really contended.
    const std::string id = Id("zxrace");
    // Holds the threads back until all six exist, so that their loops overlap.
    std::atomic<bool> go{false};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < 300; ++i) {
                // Each thread has its own thousand handles and uses 300 of them, so no other
                // thread touches this one. That is why the version read back can be checked
                // exactly, while the shared values are read without a check.
                const std::uint64_t handle = 0x200000000ull + t * 1000 + i;
                Config().set_local_ip("10.0.0." + std::to_string(t));
                (void)Config().get_local_ip();
                Config().set_max_fd_number(t + 1);
                (void)Config().get_max_fd_number();
                Config().set_cache_directory("/tmp/c" + std::to_string(t));
                (void)Config().get_cache_directory();
                Config().set_session_version(handle, static_cast<std::uint8_t>(i & 1));
                EXPECT_EQ(Config().get_p2p_session_version(handle), i & 1);
                Config().remove_session_version(handle);
                Config().set_reported_version(id, 0);
                Config().confirm_reported_version(id);
                (void)Config().choose_version(id);
                Config().set_attempt_version(id, static_cast<std::uint8_t>(t & 1));
                // The 1800 ports are all different and run from 5000 to 10299, which fits 16 bits.
                // Two equal ports in the set at once would merge into one and make the final count
                // fall short.
                Config().put_punch_ports({static_cast<std::uint16_t>(5000 + t * 1000 + i)});
                // A take may also carry off ports put in by other threads, so only the sum over
                // all threads means anything.
                taken += static_cast<int>(Config().take_punch_ports().size());
                Config().set_operator_plmn(t % 2 ? "46000" : nullptr);
                (void)Config().get_operator_plmn();
            }
        });
    go = true;
    for (std::thread& t : threads)
        t.join();
    // Collects any rest after the joins, when no thread can add to the set any more.
    taken += static_cast<int>(Config().take_punch_ports().size());
    // Every port put in was taken out exactly once.
    EXPECT_EQ(taken.load(), 6 * 300);
    Config().set_max_fd_number(-1);
}
