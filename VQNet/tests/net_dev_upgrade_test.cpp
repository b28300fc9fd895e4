// The remote upgrade through the C interface against the simulated recorder, with firmware
// files that a Python script builds from the file layout (its checksum by zlib.crc32): by
// parts only what the device's mask selects, in blocks of at most 4096 bytes numbered from
// 1 after the request's 0, the transfer checksum equal to the recorder's own, the flash
// progress ending in 391; whole files to cameras with per-camera progress until every
// mask word is 0; raw transfer with its results; bad files refused before any connection.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "dev_stream_fixture.h"
#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_peer_process.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"
#include "vq_upgrade/DevRemoteUpgrade.h"
#include "vq_upgrade/firmware_file.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::WaitUntil;

// Records the callback's messages in order of arrival. Tests read them through Copy, Codes and
// Has, which take the mutex and return results of their own, so an upgrade may go on adding
// messages while a test looks at earlier ones.
struct Upgrader {
    struct Msg {
        unsigned code;
        std::uintptr_t param;
        std::string record; // 402: the camera's record
        std::chrono::steady_clock::time_point when;
    };
    std::mutex mutex;
    std::vector<Msg> msgs;

    // For 402 param is the address of a 24-byte record, which is copied during the callback
    // instead of keeping the pointer; for other codes param is kept as a number. The time is taken
    // before the lock, so waiting for the mutex does not shift it.
    static void OnMessage(unsigned code, std::uintptr_t param, void* user)
    {
        auto* u = static_cast<Upgrader*>(user);
        Msg m{code, param, std::string(), std::chrono::steady_clock::now()};
        if (code == 402 && param)
            m.record.assign(reinterpret_cast<const char*>(param), 24);
        std::lock_guard<std::mutex> lock(u->mutex);
        u->msgs.push_back(m);
    }
    std::vector<Msg> Copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return msgs;
    }
    // Leaves out the percentages (394) and camera records (402) unless asked, since how many
    // arrive can depend on timing: 394, 764, 394, 391 becomes 764, 391.
    std::vector<unsigned> Codes(bool with_percent = false)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<unsigned> out;
        for (const Msg& m : msgs)
            if (with_percent || (m.code != 394 && m.code != 402))
                out.push_back(m.code);
        return out;
    }
    // Codes takes the mutex itself, so this must not be called with it held: std::mutex is not
    // recursive.
    bool Has(unsigned code)
    {
        const auto c = Codes(true);
        return std::find(c.begin(), c.end(), code) != c.end();
    }
};

// The codes that end a wait: 390 to 399 without 394, which is a percentage. 764 and 402 are
// progress as well and do not count as an end.
bool Final(unsigned code)
{
    return code == 390 || code == 391 || code == 392 || code == 393 || code == 395 || code == 396 || code == 397 ||
           code == 398 || code == 399;
}

// Gives each test its own library start, recorder, connection and at most one current job. The
// order is StartRecorder, then Start with a file from Firmware, then a wait on m_u. The tests that
// run several upgrades stop m_job before they start the next.
class NetDevUpgrade : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        // upgrade_times() gives access to settings shared by the whole process, so TearDown puts
        // the defaults back for the tests that follow.
        vqnet::upgrade_times().end_receive_seconds = 3;
    }
    void TearDown() override
    {
        // Takes things down in the reverse order of their start: the job before the connection it
        // runs on, the connection before the recorder, the library last.
        VQNetStopRemoteUpgrade(&m_job);
        VQNetConnectionStop(&m_conn);
        m_rec.Stop();
        vqnettest::StopNetForHttp();
        vqnet::upgrade_times() = vqnet::upgrade_timing();
    }
    // upgrade becomes the recorder's "upgrade" settings, which script its answers. Returns once
    // the connection is logged in, so that Start can follow at once; the wait is limited to 20 s.
    void StartRecorder(const Json::Value& upgrade, int announced = 4)
    {
        Json::Value c = vqnettest::BinaryRecorderConfig(announced);
        c["upgrade"] = upgrade;
        ASSERT_TRUE(m_rec.Start(c));
        const VQNetConnectionParamV1 r = vqnettest::BinaryConnectionRequest(m_rec);
        m_conn = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_conn, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return static_cast<vqnet::DevConnection*>(m_conn)->logged_in.load(); }, 20000));
    }
    // Builds a firmware file by the test script; its answer (sizes, parts).
    Json::Value Firmware(const std::string& name, const std::string& spec)
    {
        const std::string path = m_dir.file(name);
        int status = -1;
        const std::string out = vqtest::RunCapture(
            {vqnettest::Python(), std::string(VQ_TESTS_DIR) + "/make_firmware.py", path, spec}, &status);
        Json::Value v;
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> reader(b.newCharReader());
        std::string errors;
        // A failed script or unreadable answer gives a null value, which callers can tell from a
        // built file by isObject().
        if (status != 0 || !reader->parse(out.data(), out.data() + out.size(), &v, &errors))
            return Json::Value();
        v["path"] = path;
        return v;
    }
    void Start(const std::string& path, int kind, std::uint32_t mask0 = 0, unsigned pause = 0,
               const std::vector<std::uint32_t>& more = {})
    {
        VQNetRemoteUpgradeParamEx p{};
        // p.path is only a pointer, so the text is kept in the fixture, where it outlives this
        // call and the caller's string.
        m_path = path;
        p.path = m_path.c_str();
        p.callback = &Upgrader::OnMessage;
        p.user_data = &m_u;
        p.kind = kind;
        p.camera_mask0 = mask0;
        p.pause_ms = pause;
        // The first 32 cameras are bits of mask0, the next ones bits of these words: camera 40 is
        // bit 8 of camera_masks[0]. Entries after the eighth are ignored.
        for (std::size_t i = 0; i < more.size() && i < 8; ++i)
            p.camera_masks[i] = more[i];
        m_job = VQNetStartRemoteUpgradeEx(m_conn, &p);
        ASSERT_NE(m_job, nullptr);
    }
    // Looks through all messages recorded so far, so a final code left from an earlier upgrade
    // would end the wait at once. Tests with several upgrades clear m_u.msgs before each.
    bool WaitFinal(int ms = 20000)
    {
        return WaitUntil([&] {
            const auto c = m_u.Codes();
            return std::any_of(c.begin(), c.end(), Final);
        }, ms);
    }
    std::vector<Json::Value> Notes(const std::string& note) { return vqnettest::WireNotes(m_rec, note); }
    // A kind 3 upgrade whose device is writing its flash (764 delivered) and answers its
    // end 3 s later.
    void StartIntoTheFlash()
    {
        const Json::Value fw = Firmware("fw.bin", R"({"parts":[{"bit":0,"size":100}]})");
        // Replaces the 3 s from SetUp, which would be no longer than the 3000 ms the recorder
        // holds back its 765. It has to be set before Start.
        vqnet::upgrade_times().end_receive_seconds = 20;
        Json::Value up;
        up["end"]["body_hex"] = "01";
        Json::Value m;
        m["sub"] = 765;
        m["delay_ms"] = 3000;
        up["flash"].append(m);
        StartRecorder(up);
        Start(fw["path"].asString(), 3);
        // 764 follows from the end's answer "01" alone: the only flash message set up here is the
        // delayed 765.
        ASSERT_TRUE(WaitUntil([&] { return m_u.Has(764); }, 20000));
    }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    void* m_conn = nullptr;
    void* m_job = nullptr;
    std::string m_path;
    Upgrader m_u;
};

// ---- by parts ----

struct PartsCase {
    const char* name;
    int kind;
    int announced;
    // Goes to the recorder as its answer and is used again by the test to work out which parts
    // should arrive.
    std::uint32_t mask;
};

class NetDevUpgradeParts : public NetDevUpgrade, public ::testing::WithParamInterface<PartsCase> {};

TEST_P(NetDevUpgradeParts, SelectedPartsInBlocksWithTheRecordersChecksum)
{
    const PartsCase& pc = GetParam();
    const Json::Value fw = Firmware("fw.bin", R"({"parts":[{"bit":0,"size":5000},{"bit":1,"size":300},)"
                                              R"({"bit":34,"size":9000}]})");
    ASSERT_TRUE(fw.isObject());
    Json::Value up;
    up["mask"] = pc.mask;
    up["end"]["body_hex"] = "01";
    Json::Value m1, m2, m3;
    m1["sub"] = 764;
    m1["body_hex"] = "28";
    m2["sub"] = 764;
    m2["body_hex"] = "5a";
    m2["delay_ms"] = 350;
    m3["sub"] = 765;
    m3["delay_ms"] = 350;
    up["flash"].append(m1);
    up["flash"].append(m2);
    up["flash"].append(m3);
    StartRecorder(up, pc.announced);
    Start(fw["path"].asString(), pc.kind);
    ASSERT_TRUE(WaitFinal());

    const auto req = Notes("upgrade request");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0]["main"].asInt(), pc.kind == 3 ? 5139 : 729);
    EXPECT_EQ(req[0]["seq"].asUInt(), 0u);
    EXPECT_EQ(req[0]["login_value"].asUInt(), 0x37373737u);
    EXPECT_EQ(req[0]["name"].asString(), "fw.bin");
    EXPECT_EQ(req[0]["name_field_len"].asInt(), 256);
    ASSERT_EQ(req[0]["parts"].size(), 3u);

    // The selected parts only (bit 34 is bit 2 of the mask), in blocks of at most 4096.
    std::uint64_t expected = 0;
    // Uses the lengths the script reports. Mask 0x5 takes bit 0 and bit 34 (34 % 32 = 2) and
    // leaves out the 300-byte part at bit 1; mask 0x2 takes just that one.
    for (const Json::Value& p : fw["parts"])
        if (pc.mask & (1u << (p["bit"].asUInt() % 32)))
            expected += p["length"].asUInt();
    const auto blocks = Notes("upgrade block");
    std::uint64_t total = 0;
    // One count runs through the whole transfer. After the loop seq holds the number due next:
    // with a single block numbered 1, the data end must be 2 and the checksum 3.
    std::uint32_t seq = 1;
    for (const Json::Value& b : blocks) {
        EXPECT_LE(b["len"].asUInt(), 4096u);
        EXPECT_EQ(b["seq"].asUInt(), seq++);
        EXPECT_FALSE(b["crypto"].asBool()) << "blocks go without the socket's protection";
        EXPECT_EQ(b["flags"].asUInt() & 3u, 0u);
        total += b["len"].asUInt();
    }
    EXPECT_EQ(total, expected);
    const auto end = Notes("upgrade data end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0]["seq"].asUInt(), seq);
    const auto sum = Notes("upgrade checksum");
    ASSERT_EQ(sum.size(), 1u);
    EXPECT_EQ(sum[0]["seq"].asUInt(), seq + 1);
    EXPECT_EQ(sum[0]["value"].asUInt(), sum[0]["computed"].asUInt()) << "the recorder's zlib agrees";
    // With 4 announced the checksum must be protected although the blocks before it are not; for
    // -1 nothing is required either way.
    if (pc.announced == 4)
        EXPECT_TRUE(sum[0]["crypto"].asBool());

    std::vector<unsigned> codes = m_u.Codes();
    // The recorder sends two flash messages with sub 764, yet the callback sees 764 once: their
    // bytes 28 and 5a (hex) arrive as percentages 40 and 90, which Codes() leaves out.
    EXPECT_EQ(codes, (std::vector<unsigned>{764, 391}));
    // Percentages: the transfer's up to 100, then the flash's 40 and 90.
    std::vector<std::uintptr_t> percents;
    for (const auto& m : m_u.Copy())
        if (m.code == 394)
            percents.push_back(m.param);
    // Checked from the back, because the number of percentages during the transfer depends on its
    // speed. The size check also keeps size() - 3 from wrapping below zero.
    ASSERT_GE(percents.size(), 3u);
    EXPECT_EQ(percents[percents.size() - 3], 100u);
    EXPECT_EQ(percents[percents.size() - 2], 0x28u);
    EXPECT_EQ(percents.back(), 0x5Au);
}

// The last argument makes each case's name part of the test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, NetDevUpgradeParts,
                         ::testing::Values(PartsCase{"kind3_two_parts", 3, 4, 0x5}, PartsCase{"kind6_one_part", 6, -1, 0x2},
                                           PartsCase{"kind3_all", 3, -1, 0xFFFFFFFF}),
                         [](const ::testing::TestParamInfo<PartsCase>& i) { return std::string(i.param.name); });

TEST_F(NetDevUpgrade, MaskZeroSendsNoDataButEndsWithChecksumZero)
{
    const Json::Value fw = Firmware("fw.bin", R"({"parts":[{"bit":0,"size":5000}]})");
    Json::Value up;
    up["mask"] = 0;
    // The device wants 5000 bytes but its mask selects no part. The transfer still reports a
    // single 100 percent, unlike the case where it wants 0.
    up["wanted"] = 5000;
    StartRecorder(up);
    Start(fw["path"].asString(), 3);
    ASSERT_TRUE(WaitFinal());
    EXPECT_TRUE(Notes("upgrade block").empty());
    ASSERT_EQ(Notes("upgrade checksum").size(), 1u);
    EXPECT_EQ(Notes("upgrade checksum")[0]["value"].asUInt(), 0u);
    EXPECT_EQ(Notes("upgrade data end").size(), 1u);
    // No 764 comes before 391, since no answer "01" to the end is set up here.
    EXPECT_EQ(m_u.Codes(true), (std::vector<unsigned>{394, 391}));
    EXPECT_EQ(m_u.Copy()[0].param, 100u);
}

TEST_F(NetDevUpgrade, WantedZeroSkipsThePartsAndTheHundred)
{
    const Json::Value fw = Firmware("fw.bin", R"({"parts":[{"bit":0,"size":5000}]})");
    Json::Value up;
    up["wanted"] = 0;
    StartRecorder(up);
    Start(fw["path"].asString(), 6);
    ASSERT_TRUE(WaitFinal());
    EXPECT_TRUE(Notes("upgrade block").empty());
    // The closing data end is sent even though the transfer itself was skipped.
    EXPECT_EQ(Notes("upgrade data end").size(), 1u);
    EXPECT_EQ(m_u.Codes(true), (std::vector<unsigned>{391}));
}

TEST_F(NetDevUpgrade, LinkLostDuringTheFlashCountsAsSuccess)
{
    const Json::Value fw = Firmware("fw.bin", R"({"parts":[{"bit":0,"size":100}]})");
    Json::Value up;
    up["end"]["body_hex"] = "01";
    Json::Value m;
    m["sub"] = 764;
    m["body_hex"] = "10";
    up["flash"].append(m);
    // No 765 is set up, so the 391 expected below comes without the message that otherwise closes
    // the flash.
    up["close_after_end"] = true;
    StartRecorder(up);
    Start(fw["path"].asString(), 3);
    ASSERT_TRUE(WaitFinal());
    EXPECT_EQ(m_u.Codes(), (std::vector<unsigned>{764, 391}));
}

TEST_F(NetDevUpgrade, StopDuringTheFlashDeliversNothingMore)
{
    // A failed ASSERT inside a helper leaves only that helper; this wrapper ends the test as well,
    // so that it does not go on without a job.
    ASSERT_NO_FATAL_FAILURE(StartIntoTheFlash());
    const auto start = std::chrono::steady_clock::now();
    VQNetStopRemoteUpgrade(&m_job);
    EXPECT_EQ(m_job, nullptr);
    // The recorder's answer is due only after 3 s, so returning within 2 s shows that the stop
    // does not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    const auto codes = m_u.Codes();
    // Outlasts the recorder's 3000 ms delay, so a message delivered late would show up in the
    // comparison below.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(m_u.Codes(), codes);
    EXPECT_FALSE(m_u.Has(391));
    EXPECT_FALSE(m_u.Has(390));
}

TEST_F(NetDevUpgrade, ConnectionStopEndsTheUpgradeFirst)
{
    ASSERT_NO_FATAL_FAILURE(StartIntoTheFlash());
    const auto start = std::chrono::steady_clock::now();
    VQNetConnectionStop(&m_conn);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const auto codes = m_u.Codes(true);
    // The job's handle is still held after its connection has gone and is given back separately.
    // Comparing with the codes taken before shows that this second stop delivers nothing.
    VQNetStopRemoteUpgrade(&m_job);
    EXPECT_EQ(m_u.Codes(true), codes);
}

TEST_F(NetDevUpgrade, RefusalsByResult)
{
    const Json::Value fw = Firmware("fw.bin", R"({"parts":[{"bit":0,"size":100}]})");
    Json::Value up;
    up["result"] = 61;
    StartRecorder(up);
    // Each known result has its own code, for example 61 gives 395 and 60 gives 396. The 5 stands
    // for results without one, which end in the general 390.
    const struct {
        int result;
        unsigned code;
    } rows[] = {{61, 395}, {60, 396}, {63, 397}, {64, 398}, {67, 399}, {5, 390}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.result);
        Json::Value set;
        set["set"]["upgrade"]["result"] = row.result;
        // Changes the answer of the running recorder, so all six upgrades use the same connection
        // and login.
        ASSERT_TRUE(m_rec.Control(set));
        // Cleared without the mutex, so it has to stay here, after the previous job was stopped
        // and before the next one starts. Without it WaitFinal would be satisfied by the previous
        // round's code.
        m_u.msgs.clear();
        Start(fw["path"].asString(), 3);
        ASSERT_TRUE(WaitFinal());
        EXPECT_EQ(m_u.Codes(true), (std::vector<unsigned>{row.code}));
        VQNetStopRemoteUpgrade(&m_job);
    }
    EXPECT_TRUE(Notes("upgrade block").empty());
}

// ---- bad files: refused before any connection ----

TEST_F(NetDevUpgrade, BadFilesAreRefusedBeforeAnyConnection)
{
    StartRecorder(Json::Value(Json::objectValue));
    const struct {
        const char* name;
        const char* spec;
        unsigned code;
    } rows[] = {
        {"checksum off by one", R"({"parts":[{"bit":0,"size":100}],"checksum_offset":1})", 393},
        {"shorter than its head", R"({"raw_size":200})", 393},
        {"part table past the end", R"({"parts":[{"bit":0,"size":10}],"count":40})", 393},
        {"part outside the file", R"({"parts":[{"bit":0,"size":100}],"part_start":[0,1000000]})", 393},
        {"cut after its table", R"({"parts":[{"bit":0,"size":100}],"truncate":400})", 393},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Json::Value fw = Firmware("bad" + std::to_string(++n) + ".bin", row.spec);
        // Separates a script that failed to build the file from a file that was built with its
        // intended flaw and has to be refused.
        ASSERT_TRUE(fw.isObject());
        m_u.msgs.clear();
        // Start expects a handle even for a bad file: the refusal arrives through the callback,
        // not as a null result.
        Start(fw["path"].asString(), 3);
        ASSERT_TRUE(WaitFinal());
        EXPECT_EQ(m_u.Codes(true), (std::vector<unsigned>{row.code}));
        VQNetStopRemoteUpgrade(&m_job);
    }
    m_u.msgs.clear();
    Start(m_dir.file("missing.bin"), 3);
    ASSERT_TRUE(WaitFinal());
    // A file that cannot be opened gives 392, while one that is there but has wrong contents gives
    // 393.
    EXPECT_EQ(m_u.Codes(true), (std::vector<unsigned>{392}));
    VQNetStopRemoteUpgrade(&m_job);
    EXPECT_TRUE(Notes("upgrade request").empty()) << "no device saw any of them";
}

TEST_F(NetDevUpgrade, KindsOutsideThreeToSevenGiveANullHandle)
{
    StartRecorder(Json::Value(Json::objectValue));
    VQNetRemoteUpgradeParamEx p{};
    // The file does not exist, which plays no part here: with a valid kind a missing file still
    // gives a handle and reports 392 later, whereas a wrong kind is refused by the call itself.
    p.path = "x.bin";
    for (int kind : {0, 2, 8, -1, 1000}) {
        p.kind = kind;
        EXPECT_EQ(VQNetStartRemoteUpgradeEx(m_conn, &p), nullptr) << kind;
    }
    p.kind = 3;
    p.path = nullptr;
    EXPECT_EQ(VQNetStartRemoteUpgradeEx(m_conn, &p), nullptr);
    EXPECT_EQ(VQNetStartRemoteUpgradeEx(nullptr, &p), nullptr);
    EXPECT_EQ(VQNetStartRemoteUpgrade(m_conn, nullptr), nullptr);
    // Passes no address of a handle at all, as opposed to the address of a null handle; it has to
    // return without a crash.
    VQNetStopRemoteUpgrade(nullptr);
}

// ---- cameras ----

std::string CameraRecord(std::uint32_t camera, std::uint8_t done, std::uint8_t percent)
{
    // Bytes 0 to 3 hold the record's size, 4 to 7 the camera, 8 the done flag and 9 the
    // percentage; the rest stay 0. Camera 5 at 50 percent has 24, 5, 0 and 50 in these places.
    std::uint8_t r[24] = {};
    const std::uint32_t size = 24;
    std::memcpy(r, &size, 4);
    std::memcpy(r + 4, &camera, 4);
    r[8] = done;
    r[9] = percent;
    return vqnettest::ToHex(r, sizeof r);
}

TEST_F(NetDevUpgrade, CamerasUntilEveryMaskWordIsZero)
{
    // 10000 bytes make three blocks: 4096 + 4096 + 1808.
    const Json::Value fw = Firmware("cam.bin", R"({"raw_size":10000})");
    Json::Value up;
    up["end"]["body_hex"] = "01";
    // Each entry is one message with records for both cameras. The first leaves them unfinished,
    // the second marks both done, which clears the last mask bits and ends the loop.
    up["cameras"].append(CameraRecord(5, 0, 50) + CameraRecord(40, 0, 20));
    up["cameras"].append(CameraRecord(5, 1, 100) + CameraRecord(40, 1, 100));
    StartRecorder(up, -1);
    const auto start = std::chrono::steady_clock::now();
    // Selects camera 5 by bit 5 of mask0 and camera 40 by bit 8 of the first further word (32 +
    // 8), with a pause of 5 ms after each block.
    Start(fw["path"].asString(), 4, 1u << 5, 5, {1u << 8});
    // Waits for the four camera records instead of WaitFinal, because a camera upgrade that
    // succeeds sends no final code.
    ASSERT_TRUE(WaitUntil([&] {
        const auto c = m_u.Codes(true);
        return std::count(c.begin(), c.end(), 402u) == 4;
    }, 20000));
    // Leaves time for an unexpected further message to arrive before the codes are compared at the
    // end.
    std::this_thread::sleep_for(300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms) << "three blocks, 5 ms after each";

    const auto req = Notes("upgrade request");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0]["main"].asInt(), 5140);
    EXPECT_EQ(req[0]["size"].asInt(), 304);
    EXPECT_EQ(req[0]["file_size"].asUInt(), 10000u);
    EXPECT_EQ(req[0]["mask0"].asUInt(), 1u << 5);
    EXPECT_EQ(req[0]["masks"][0].asUInt(), 1u << 8);
    const auto blocks = Notes("upgrade block");
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0]["len"].asUInt() + blocks[1]["len"].asUInt() + blocks[2]["len"].asUInt(), 10000u);
    // Whole-file transfers to cameras go from the last block straight to the checksum, without the
    // data end that the transfer by parts sends.
    EXPECT_TRUE(Notes("upgrade data end").empty());
    ASSERT_EQ(Notes("upgrade checksum").size(), 1u);
    EXPECT_EQ(Notes("upgrade checksum")[0]["value"].asUInt(), Notes("upgrade checksum")[0]["computed"].asUInt());

    std::vector<unsigned> cams;
    std::vector<std::uint32_t> numbers;
    for (const auto& m : m_u.Copy())
        if (m.code == 402) {
            std::uint32_t n = 0;
            // The camera number lies at offset 4, after the size. Each record gets its own 402
            // although the recorder packs two into a message, hence 5, 40, 5, 40.
            std::memcpy(&n, m.record.data() + 4, 4);
            numbers.push_back(n);
        }
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{5, 40, 5, 40}));
    EXPECT_EQ(m_u.Codes(), (std::vector<unsigned>{764})) << "the loop ends without a further message";
}

TEST_F(NetDevUpgrade, CameraRecordOfSizeZeroEndsWith390)
{
    const Json::Value fw = Firmware("cam.bin", R"({"raw_size":100})");
    Json::Value up;
    up["end"]["body_hex"] = "01";
    // 8 + 40 hex digits make 24 bytes, so the record has its full length and only its size field
    // is wrong. Reading on by a size of 0 would make no headway.
    up["cameras"].append("00000000" + std::string(40, '0'));
    StartRecorder(up, 4);
    Start(fw["path"].asString(), 5, 1);
    ASSERT_TRUE(WaitFinal());
    EXPECT_EQ(m_u.Codes(), (std::vector<unsigned>{764, 390}));
}

// ---- raw ----

TEST_F(NetDevUpgrade, RawResults)
{
    const Json::Value fw = Firmware("raw.bin", R"({"raw_size":9000})");
    StartRecorder(Json::Value(Json::objectValue), 4);
    // result answers the request and final_result the data. A result of 2 ends the upgrade with
    // 393 before any data; after a 0 the final answer decides: 0 gives 391, 3 gives 397, and 1 or
    // 77 the general 390.
    const struct {
        int result;
        int final_result;
        unsigned code;
        bool data;
    } rows[] = {{2, 0, 393, false}, {0, 0, 391, true}, {0, 3, 397, true}, {0, 1, 390, true}, {0, 77, 390, true}};
    std::size_t data_seen = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.result) + "/" + std::to_string(row.final_result));
        Json::Value set;
        set["set"]["upgrade"]["result"] = row.result;
        set["set"]["upgrade"]["final"] = row.final_result;
        ASSERT_TRUE(m_rec.Control(set));
        m_u.msgs.clear();
        Start(fw["path"].asString(), 7);
        ASSERT_TRUE(WaitFinal());
        EXPECT_EQ(m_u.Codes(), (std::vector<unsigned>{row.code}));
        VQNetStopRemoteUpgrade(&m_job);
        data_seen += row.data ? 1 : 0;
        const auto raw = Notes("upgrade raw data");
        // The recorder's notes pile up over the rounds, so the count is compared with a running
        // total: 0 after the first row, then 1, 2, 3 and 4.
        ASSERT_EQ(raw.size(), data_seen);
        if (row.data)
            EXPECT_EQ(raw.back()["bytes"].asUInt(), 9000u);
    }
    const auto req = Notes("upgrade request");
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req[0]["size"].asInt(), 328);
    EXPECT_EQ(req[0]["length_field"].asUInt(), 328u);
    EXPECT_EQ(req[0]["name"].asString(), "raw.bin");
    EXPECT_EQ(req[0]["file_size"].asUInt(), 9000u);
}

// ---- progress ----

TEST_F(NetDevUpgrade, ProgressAtMostEvery301MsAndOnlyOnChange)
{
    // 163840 bytes are 40 blocks of 4096. With 30 ms after each the transfer takes at least 1200
    // ms, long enough for several progress steps of 301 ms.
    const Json::Value fw = Firmware("slow.bin", R"({"raw_size":163840})");
    StartRecorder(Json::Value(Json::objectValue), -1);
    Start(fw["path"].asString(), 7, 0, 30); // 40 blocks, 30 ms after each
    ASSERT_TRUE(WaitFinal(30000));
    std::vector<Upgrader::Msg> percents;
    for (const auto& m : m_u.Copy())
        if (m.code == 394)
            percents.push_back(m);
    ASSERT_GE(percents.size(), 3u);
    // Leaves out the last entry, the closing 100, which may follow the one before it sooner than
    // the interval allows.
    for (std::size_t i = 1; i + 1 < percents.size(); ++i) {
        // A little under 301 ms, because the times are taken in the callback and may shift
        // slightly against the sender's own clock.
        EXPECT_GE(percents[i].when - percents[i - 1].when, 295ms) << i;
        EXPECT_NE(percents[i].param, percents[i - 1].param) << i;
    }
    EXPECT_EQ(percents.back().param, 100u);
}

TEST(NetUpgradeFirmware, ChecksumRegisterAndFileChecks)
{
    // The register over "123456789" without inversions: the inverse of CRC-32's check value
    // of the same bytes started from all ones.
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The register itself ends at 0x340BC6D9; inverting all its bits gives the published check
    // value.
    EXPECT_EQ(vqnet::upgrade_crc(0xFFFFFFFFu, digits, sizeof digits) ^ 0xFFFFFFFFu, 0xCBF43926u);
    std::vector<vqnet::firmware_part> parts;
    std::vector<std::uint8_t> small(275, 0);
    EXPECT_FALSE(vqnet::check_firmware(small.data(), small.size(), parts));
    EXPECT_FALSE(vqnet::check_firmware(nullptr, 0, parts));
    // Both kinds of slash end a directory, and a name without one is returned whole. The upgrade
    // request carries such a bare name, for example "fw.bin" for a file in the test's directory.
    EXPECT_EQ(vqnet::firmware_base_name("a/b/c.bin"), "c.bin");
    EXPECT_EQ(vqnet::firmware_base_name("C:\\fw\\d.bin"), "d.bin");
    EXPECT_EQ(vqnet::firmware_base_name("e.bin"), "e.bin");
}

} // namespace
