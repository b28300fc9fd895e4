// The pin file as users, other users and other programs leave it: every spelling of one
// recorder meets one pin; both places are read whichever is written; hand edits read
// through or fail closed for their name; a file or folder others could write is refused;
// and another program holding the file's lock stalls no lookup and loses no pin.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_peer_process.h"
#include "net_test_util.h"
#include "net_tls_fixture.h"
#include "vq_common/cert_pins.h"
#include "vq_common/pin_names.h"
#include "vq_common/vq_net_log.h"

namespace {

const std::string kHash = "ab" + std::string(62, 'c');
const std::string kOtherHash(64, 'e');
// Another user of the machine.
constexpr uid_t kOtherUid = 65534;

class NetPinFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vqnet::log_file_open(m_dir.file("net.log"))); }
    void TearDown() override
    {
        vqnet::cert_pins::instance().flush(std::chrono::milliseconds(0));
        vqnet::cert_pins::instance().set_path(std::string());
        vqnet::log_file_close();
    }
    std::string Log() { return vqnettest::ReadFile(m_dir.file("net.log")); }

    vqtest::TempDir m_dir;
};

// One form for every spelling: IP literals as the resolver reads them, written back in
// their standard text (IPv4-mapped as IPv4), host names in lower case without the trailing
// dot. ::1 is another address than 127.0.0.1, and a device id stays as it is.
TEST(NetPinNames, EverySpellingOfOneAddressHasOneForm)
{
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:8000", "127.0.0.1:8000"},
        {"127.1:8000", "127.0.0.1:8000"},
        {"0x7f.0.0.1:8000", "127.0.0.1:8000"},
        {"127.000.000.001:8000", "127.0.0.1:8000"},
        {"2130706433:8000", "127.0.0.1:8000"},
        {"::ffff:127.0.0.1:8000", "127.0.0.1:8000"},
        {"[::ffff:127.0.0.1]:8000", "127.0.0.1:8000"},
        {"::1:8000", "::1:8000"},
        {"0:0:0:0:0:0:0:1:8000", "::1:8000"},
        {"FE80:0:0::1:443", "fe80::1:443"},
        {"LOCALHOST:8000", "localhost:8000"},
        {"localhost.:8000", "localhost:8000"},
        {"Recorder.Example.:08000", "recorder.example:8000"},
        {"srp6 LOCALHOST.:8000", "srp6 localhost:8000"},
        {"srp6 127.1:80", "srp6 127.0.0.1:80"},
        {"DEV-S11", "DEV-S11"},
        {"name:99999", "name:99999"}, // no port: kept as it is
        {"two words:80", "two words:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(vqnet::canonical_pin_name(c.first), c.second);
    }
    EXPECT_NE(vqnet::pin_name("::1", 80), vqnet::pin_name("127.0.0.1", 80));
}

// A file written by hand (or a hand-edited name in another spelling) pins its recorder for
// every spelling of it.
TEST_F(NetPinFile, AnySpellingFindsThePin)
{
    const std::string path = m_dir.file("VQNet.pins");
    vqnettest::WriteFile(path, "LocalHost.:8000\t" + kHash + "\nsrp6 127.1:9000\tsrp6\n");
    vqnet::cert_pins::instance().set_path(path);
    for (const char* name : {"localhost:8000", "LOCALHOST:8000", "localhost.:8000"})
        EXPECT_EQ(vqnettest::PinFound(name), kHash) << name;
    for (const char* name : {"srp6 127.0.0.1:9000", "srp6 0x7f.0.0.1:9000", "srp6 ::ffff:127.0.0.1:9000"})
        EXPECT_EQ(vqnettest::PinFound(name), std::optional<std::string>("srp6")) << name;
    EXPECT_EQ(vqnettest::PinFound("srp6 ::1:9000"), std::nullopt);
    // A new pin in another spelling replaces the line of the same recorder.
    std::string problem;
    ASSERT_TRUE(vqnet::cert_pins::instance().store("LOCALHOST:8000", kOtherHash, &problem)) << problem;
    EXPECT_EQ(vqnettest::ReadFile(path), "localhost:8000\t" + kOtherHash + "\nsrp6 127.1:9000\tsrp6\n");
    EXPECT_EQ(vqnettest::Occurrences(vqnettest::ReadFile(path), kOtherHash), 1);
    EXPECT_EQ(vqnettest::Occurrences(vqnettest::ReadFile(path), kHash), 0);
}

// A record line gone wrong keeps the guard on for its recorder (hand edits of pin lines:
// NetTls.PinFileIsReadLeniently).
TEST_F(NetPinFile, AnUnreadableRecordLineKeepsItsRecorderGuarded)
{
    const std::string path = m_dir.file("VQNet.pins");
    vqnettest::WriteFile(path, "srp6 127.0.0.1:80\tsrp\nsrp6 127.0.0.1:81\n");
    vqnet::cert_pins::instance().set_path(path);
    EXPECT_TRUE(vqnet::cert_pins::instance().find("srp6 127.0.0.1:80").pinned());
    EXPECT_TRUE(vqnet::cert_pins::instance().find("srp6 127.0.0.1:81").pinned());
    EXPECT_FALSE(vqnet::cert_pins::instance().find("srp6 127.0.0.1:82").pinned());
}

// Like an SSH client's known-hosts file: a pin file that another user owns or could have
// written, or whose folder is so, is refused (every lookup fails closed, nothing is
// written, the reason names it). Only the file's own folder is looked at: a private folder
// under the shared /tmp is sound. Tests run as root: the other user is uid 65534.
TEST_F(NetPinFile, AFileOthersCouldWriteIsRefused)
{
    enum class Change { none, folder_mode, folder_owner, file_mode, file_owner };
    struct Case {
        const char* name;
        Change change;
        mode_t mode;
        const char* reason; // null: sound
    };
    const Case cases[] = {
        {"private_folder", Change::none, 0, nullptr},
        {"readable_by_others", Change::file_mode, 0644, nullptr},
        {"folder_readable_by_others", Change::folder_mode, 0755, nullptr},
        {"shared_folder", Change::folder_mode, 0777, "its folder %D is writable by group or others (mode 0777)"},
        {"sticky_shared_folder", Change::folder_mode, 01777,
         "its folder %D is writable by group or others (mode 1777)"},
        {"group_folder", Change::folder_mode, 0770, "its folder %D is writable by group or others (mode 0770)"},
        {"other_users_folder", Change::folder_owner, 0, "its folder %D is not the user's own (owner uid 65534)"},
        {"file_writable_by_all", Change::file_mode, 0666, "writable by group or others (mode 0666)"},
        {"file_writable_by_group", Change::file_mode, 0620, "writable by group or others (mode 0620)"},
        {"other_users_file", Change::file_owner, 0, "not the user's own (owner uid 65534)"},
    };
    const bool root = geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!root && (c.change == Change::folder_owner || c.change == Change::file_owner))
            continue; // giving a file away needs root
        const std::string folder = m_dir.file(c.name);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string path = folder + "/VQNet.pins";
        vqnettest::WriteFile(path, "127.0.0.1:80\t" + kHash + "\n");
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        switch (c.change) {
        case Change::none:
            break;
        case Change::folder_mode:
            ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
            break;
        case Change::folder_owner:
            ASSERT_EQ(chown(folder.c_str(), kOtherUid, kOtherUid), 0);
            break;
        case Change::file_mode:
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
            break;
        case Change::file_owner:
            ASSERT_EQ(chown(path.c_str(), kOtherUid, kOtherUid), 0);
            break;
        }
        vqnet::cert_pins::instance().set_path(path);
        std::string problem;
        if (!c.reason) {
            EXPECT_EQ(vqnettest::PinFound("127.0.0.1:80"), kHash);
            EXPECT_TRUE(vqnet::cert_pins::instance().store("127.0.0.1:81", kHash, &problem)) << problem;
            continue;
        }
        std::string reason = c.reason;
        const std::string::size_type at = reason.find("%D");
        if (at != std::string::npos)
            reason.replace(at, 2, folder);
        const std::string expected =
            at != std::string::npos ? "pin file " + path + " refused: " + reason : "pin file " + path + " cannot be read: " + reason;
        const vqnet::pin_lookup found = vqnet::cert_pins::instance().find("127.0.0.1:80");
        EXPECT_TRUE(found.unreadable());
        EXPECT_EQ(found.problem, expected);
        EXPECT_TRUE(vqnet::cert_pins::instance().find("127.0.0.1:99").unreadable()) << "every recorder fails closed";
        EXPECT_FALSE(vqnet::cert_pins::instance().store("127.0.0.1:81", kHash, &problem));
        EXPECT_EQ(problem, expected);
        EXPECT_FALSE(vqnet::cert_pins::instance().keep("127.0.0.1:82", kHash, &problem));
        EXPECT_EQ(problem, expected);
        EXPECT_EQ(vqnettest::ReadFile(path), "127.0.0.1:80\t" + kHash + "\n");
        chmod(folder.c_str(), 0700);
    }
}

// A missing file in a folder others could write holds nothing and is never written; a
// file another user put there is refused.
TEST_F(NetPinFile, NoPinGoesIntoAFolderOthersCouldWrite)
{
    const std::string folder = m_dir.file("shared");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const std::string path = folder + "/VQNet.pins";
    vqnet::cert_pins::instance().set_path(path);
    EXPECT_EQ(vqnettest::PinFound("127.0.0.1:80"), std::nullopt);
    std::string problem;
    EXPECT_FALSE(vqnet::cert_pins::instance().keep("127.0.0.1:80", kHash, &problem));
    EXPECT_EQ(problem, "pin file " + path + " refused: its folder " + folder +
                           " is writable by group or others (mode 0777)");
    struct stat info {};
    EXPECT_NE(lstat(path.c_str(), &info), 0);
}

// Both places are always read, whichever is written: a pin or record in either holds, a
// refused file in either fails closed, so a program folder that turns read-only (or
// writable again) unpins nothing.
TEST_F(NetPinFile, BothPlacesAreAlwaysRead)
{
    const std::string program = m_dir.file("program");
    const std::string state = m_dir.file("state");
    ASSERT_EQ(mkdir(program.c_str(), 0700), 0);
    vqnet::cert_pins& pins = vqnet::cert_pins::instance();
    pins.set_default_places(program, state.c_str(), "/nonexistent");
    const std::string beside = program + "/VQNet.pins";
    const std::string kept = state + "/VQNet/VQNet.pins";
    EXPECT_EQ(pins.path(), beside);
    // Written while the program folder was read-only: the state folder holds it.
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((state + "/VQNet").c_str(), 0700), 0);
    vqnettest::WriteFile(kept, "127.0.0.1:80\t" + kHash + "\nsrp6 127.0.0.1:81\tsrp6\n");
    EXPECT_EQ(vqnettest::PinFound("127.0.0.1:80"), kHash);
    EXPECT_EQ(vqnettest::PinFound("srp6 127.0.0.1:81"), std::optional<std::string>("srp6"));
    std::string problem;
    ASSERT_TRUE(pins.store("127.0.0.1:82", kOtherHash, &problem)) << problem;
    EXPECT_EQ(vqnettest::ReadFile(beside), "127.0.0.1:82\t" + kOtherHash + "\n");
    EXPECT_EQ(vqnettest::PinFound("127.0.0.1:80"), kHash);

    // Chosen the other way round (the program folder gone read-only): the pins beside the
    // program still hold.
    pins.set_default_places(m_dir.file("no_such_folder"), state.c_str(), "/nonexistent");
    EXPECT_EQ(pins.path(), kept);
    pins.set_default_places(program, state.c_str(), "/nonexistent");
    EXPECT_EQ(vqnettest::PinFound("127.0.0.1:82"), kOtherHash);

    // A refused file in the place not written fails every lookup closed.
    ASSERT_EQ(chmod(kept.c_str(), 0666), 0);
    const vqnet::pin_lookup found = pins.find("127.0.0.1:82");
    EXPECT_TRUE(found.unreadable());
    EXPECT_EQ(found.problem, "pin file " + kept + " cannot be read: writable by group or others (mode 0666)");
}

// Another program holds the pin file's lock (its rewrite stalled on a slow disk, or it
// hangs). What the network thread pins holds at once in memory and is written as soon as
// the lock frees, with one line per stall naming the file and its lock; nothing waits.
TEST_F(NetPinFile, APinKeptWhileTheLockIsHeldIsWrittenOnceItFrees)
{
    const std::string path = m_dir.file("VQNet.pins");
    vqnettest::WriteFile(path, "127.0.0.1:80\t" + kHash + "\n");
    vqnet::cert_pins& pins = vqnet::cert_pins::instance();
    pins.set_path(path);
    auto holder = std::make_unique<vqnettest::PeerProcess>(
        std::vector<std::string>{vqnettest::Python(), vqnettest::SimnetDir() + "/lock_holder.py", path},
        m_dir.file("holder.txt"));
    ASSERT_EQ(holder->wait_for("(locked)"), "locked");

    const auto begin = std::chrono::steady_clock::now();
    std::string problem, pinned;
    EXPECT_TRUE(pins.keep("srp6 127.0.0.1:90", "srp6", &problem)) << problem;
    EXPECT_EQ(pins.keep_if_new("127.0.0.1:91", kOtherHash, &pinned, &problem),
              vqnet::cert_pins::first_pin::kept)
        << problem;
    EXPECT_EQ(pins.keep_if_new("127.0.0.1:80", kOtherHash, &pinned, &problem),
              vqnet::cert_pins::first_pin::found);
    EXPECT_EQ(pinned, kHash);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(vqnettest::PinFound("srp6 127.0.0.1:90"), std::optional<std::string>("srp6"));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500)) << "nothing waited";
    EXPECT_EQ(vqnettest::PinFound("127.0.0.1:91"), kOtherHash);
    EXPECT_EQ(vqnettest::ReadFile(path), "127.0.0.1:80\t" + kHash + "\n");
    const std::string stall = "[cert    ] pin file " + path + ": its lock (flock) is held by another process";
    EXPECT_EQ(vqnettest::WaitCountIn(m_dir.file("net.log"), stall, 1), 1) << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(600)); // more turns at the lock: still one line
    EXPECT_EQ(vqnettest::Occurrences(Log(), stall), 1) << Log();
    EXPECT_EQ(pins.unwritten(), 2u);

    holder->stop();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pins.unwritten() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pins.unwritten(), 0u);
    EXPECT_EQ(vqnettest::ReadFile(path), "127.0.0.1:80\t" + kHash + "\nsrp6 127.0.0.1:90\tsrp6\n127.0.0.1:91\t" +
                                             kOtherHash + "\n");
}

// Another process pins the same recorder with another key while this one's first contact
// waits in memory for the lock: the key written first stays, with one line, and this
// process then follows the file.
TEST_F(NetPinFile, AKeyAnotherProcessPinnedMeanwhileStays)
{
    const std::string path = m_dir.file("VQNet.pins");
    vqnettest::WriteFile(path, "");
    vqnet::cert_pins& pins = vqnet::cert_pins::instance();
    pins.set_path(path);
    auto holder = std::make_unique<vqnettest::PeerProcess>(
        std::vector<std::string>{vqnettest::Python(), vqnettest::SimnetDir() + "/lock_holder.py", path},
        m_dir.file("holder.txt"));
    ASSERT_EQ(holder->wait_for("(locked)"), "locked");
    std::string pinned, problem;
    ASSERT_EQ(pins.keep_if_new("127.0.0.1:70", kHash, &pinned, &problem), vqnet::cert_pins::first_pin::kept);
    EXPECT_EQ(vqnettest::PinFound("127.0.0.1:70"), kHash);
    vqnettest::WriteFile(path, "127.0.0.1:70\t" + kOtherHash + "\n"); // the lock holder's rewrite
    holder->stop();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pins.unwritten() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(vqnettest::ReadFile(path), "127.0.0.1:70\t" + kOtherHash + "\n");
    EXPECT_EQ(vqnettest::PinFound("127.0.0.1:70"), kOtherHash);
    EXPECT_EQ(vqnettest::Occurrences(Log(), "pin of 127.0.0.1:70: another process pinned " + kOtherHash +
                                                " meanwhile, which stays"),
              1)
        << Log();
}

// At the library's release the pins still in memory are written once the lock frees within
// the bound.
TEST_F(NetPinFile, ReleaseWritesWhatIsHeldInMemory)
{
    const std::string path = m_dir.file("VQNet.pins");
    vqnet::cert_pins& pins = vqnet::cert_pins::instance();
    pins.set_path(path);
    vqnettest::WriteFile(path, "");
    auto holder = std::make_unique<vqnettest::PeerProcess>(
        std::vector<std::string>{vqnettest::Python(), vqnettest::SimnetDir() + "/lock_holder.py", path},
        m_dir.file("holder.txt"));
    ASSERT_EQ(holder->wait_for("(locked)"), "locked");
    std::string problem;
    ASSERT_TRUE(pins.keep("srp6 dev-a", "srp6", &problem)) << problem;
    std::thread freeing([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        holder->stop();
    });
    pins.flush(std::chrono::seconds(5));
    freeing.join();
    EXPECT_EQ(vqnettest::ReadFile(path), "srp6 dev-a\tsrp6\n");
    EXPECT_EQ(pins.unwritten(), 0u);
}

} // namespace
