// The adapter's requests over a connection to the simulated recorder, on an X display:
// parameters, pan-tilt-zoom and commands by the recorder's answer (accepted, refused with
// result 50, no answer), remote tests for the window that armed them and none after
// their stop, record searches whose records reach the window before the search returns,
// the log query, a firmware upgrade's messages, and the download operations that start
// nothing in this system.
#include "adapter/QZKAdapter.h"
#include "adapter/QZKAdapterTypes.h"

#include "adapter_device_fixture.h"
#include "adapter_device_params.h"
#include "adapter_device_records.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vqadaptertest::SeenEvent;
using vqdevicetest::CallTap;
using vqdevicetest::kParamCalls;
using vqdevicetest::Notes;
using vqdevicetest::ParamCall;
using vqdevicetest::ParamRecords;
using vqdevicetest::Received;
using vqdevicetest::Until;
using vqdevicetest::Window;

constexpr unsigned short kRemoteTestType = 331;

// Requests the recorder received, without heart beats and the login.
std::vector<Json::Value> Requests(const vqnettest::SimRec& rec)
{
    std::vector<Json::Value> out;
    for (const Json::Value& e : rec.WireLog()) {
        if (e["dir"].asString() != "in" || !e.isMember("main"))
            continue;
        const int main = e["main"].asInt();
        if (main == 32 || main == 10000 || e["note"].asString().rfind("credentials", 0) == 0)
            continue;
        out.push_back(e);
    }
    return out;
}

class AdapterDeviceRequests : public vqdevicetest::ConnectedTest {
protected:
    // The recorder answers each of these main codes as `handler` says from now on (a null
    // handler: it echoes the request again).
    void AnswerAs(const std::vector<int>& mains, const Json::Value& handler)
    {
        Json::Value set;
        set["set"]["handlers"] = Json::Value(Json::objectValue);
        if (!handler.isNull())
            for (int main : mains)
                set["set"]["handlers"][std::to_string(main)] = handler;
        ASSERT_TRUE(m_rec.Control(set));
    }

    // Windows that armed remote tests outlive the connection: its stop ends the tests.
    Window m_tester;
    Window m_later;
    int m_testerUser = 0;
    int m_laterUser = 0;
};

// ---- parameters, pan-tilt-zoom, commands ----

std::vector<int> Mains()
{
    std::vector<int> mains;
    for (const ParamCall& c : kParamCalls)
        mains.push_back(c.main);
    return mains;
}

TEST_F(AdapterDeviceRequests, ParametersAndPtzGiveZeroWhenAcceptedAndOneWhenRefusedOrUnanswered)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    struct Round {
        const char* name;
        Json::Value handler; // null: the recorder echoes (result 0)
        int expected;
        bool onlyWithTimeout; // without an answer, only records with a time-out are asked
    };
    Json::Value refused;
    refused["ack"] = 50;
    Json::Value silent;
    silent["silent"] = true;
    const Round rounds[] = {{"accepted", Json::Value(), 0, false},
                            {"refused with 50", refused, 1, false},
                            {"no answer", silent, 1, true}};
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        ASSERT_NO_FATAL_FAILURE(AnswerAs(Mains(), round.handler));
        for (const ParamCall& c : kParamCalls) {
            if (round.onlyWithTimeout && !c.hasTimeout)
                continue;
            ParamRecords r;
            const std::size_t before = Requests(m_rec).size();
            EXPECT_EQ(c.call(m_handle, r), round.expected) << c.name;
            ASSERT_TRUE(Until([&] { return Requests(m_rec).size() > before; }, 5000)) << c.name;
            const Json::Value got = Requests(m_rec).back();
            EXPECT_EQ(got["main"].asInt(), c.main) << c.name;
            EXPECT_EQ(got["sub"].asInt(), c.sub) << c.name;
        }
    }
}

TEST_F(AdapterDeviceRequests, SimpleCommandGoesOutWithItsCodeAndSecondValue)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    std::uint8_t block[16] = {16, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::size_t before = Requests(m_rec).size();
    QZKAdapterSimpleCmd(m_handle, 5, 9, block, sizeof block);
    ASSERT_TRUE(Until([&] { return Requests(m_rec).size() > before; }, 5000));
    const Json::Value got = Requests(m_rec).back();
    EXPECT_EQ(got["main"].asInt(), 9);
    EXPECT_EQ(got["sub"].asInt(), 5);
    const std::string body = vqdevicetest::BodyHex(got);
    EXPECT_NE(body.find(vqdevicetest::Hex(block, sizeof block)), std::string::npos) << body;
}

// ---- remote tests ----

TEST_F(AdapterDeviceRequests, RemoteTestResultReachesTheArmedWindowOnlyWhileArmed)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    std::uint8_t data[6] = {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6};
    Window& tester = m_tester;
    int& testerUser = m_testerUser;
    // A test whose answers the network library hands to the test's callback as they come.
    QZKNetRemoteTestParam test{};
    test.type = kRemoteTestType;
    test.data = data;
    test.length = sizeof data;
    test.user = &testerUser;
    test.receiver = &tester;

    // Armed by the start: the recorder's answer (an echo) arrives once as 1010.
    EXPECT_EQ(QZKAdapterRemoteTest(m_handle, &test), 0);
    ASSERT_TRUE(Until([&] { return !tester.OfType(kZKEventRemoteTest).empty(); }));
    vqdevicetest::PumpFor(200);
    auto results = tester.OfType(kZKEventRemoteTest);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].code, kRemoteTestType);
    EXPECT_EQ(results[0].user, &testerUser);
    EXPECT_EQ(results[0].data, QByteArray(reinterpret_cast<const char*>(data), sizeof data));
    EXPECT_TRUE(results[0].onMainThread);
    ASSERT_EQ(Received(m_rec, kRemoteTestType).size(), 1u);

    // Disarmed before the answer comes: the answer is dropped, and the test is gone.
    Json::Value late;
    late["set"]["handlers"][std::to_string(kRemoteTestType)]["body_hex"] = "a1a2";
    late["set"]["handlers"][std::to_string(kRemoteTestType)]["delay_ms"] = 600;
    ASSERT_TRUE(m_rec.Control(late));
    EXPECT_EQ(QZKAdapterRemoteTest(m_handle, &test), 0);
    QZKAdapterRemoteTestStop(m_handle, kRemoteTestType);
    ASSERT_TRUE(Until([&] { return Received(m_rec, kRemoteTestType).size() == 2; }, 5000));
    vqdevicetest::PumpFor(1500);
    EXPECT_EQ(tester.OfType(kZKEventRemoteTest).size(), 1u) << "nothing after the stop";
    EXPECT_FALSE(QZKAdapterGetRemoteTestNotify(m_handle, &testerUser, &tester, kRemoteTestType))
        << "the answer removed the disarmed test";

    // Started without a window, armed afterwards by GetRemoteTestNotify.
    Window& later = m_later;
    int& laterUser = m_laterUser;
    QZKNetRemoteTestParam quiet = test;
    quiet.user = nullptr;
    quiet.receiver = nullptr;
    EXPECT_EQ(QZKAdapterRemoteTest(m_handle, &quiet), 0);
    EXPECT_TRUE(QZKAdapterGetRemoteTestNotify(m_handle, &laterUser, &later, kRemoteTestType));
    EXPECT_FALSE(QZKAdapterGetRemoteTestNotify(m_handle, &testerUser, &tester, kRemoteTestType)) << "already armed";
    ASSERT_TRUE(Until([&] { return !later.OfType(kZKEventRemoteTest).empty(); }));
    results = later.OfType(kZKEventRemoteTest);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].user, &laterUser);
    EXPECT_EQ(results[0].data, QByteArray::fromHex("a1a2"));
    EXPECT_EQ(tester.OfType(kZKEventRemoteTest).size(), 1u);
}

// ---- record search and logs ----

TEST_F(AdapterDeviceRequests, RecordSearchPostsItsRecordsBeforeItReturns)
{
    Json::Value cfg = vqdevicetest::RecorderConfig(4);
    cfg["handlers"]["111/101"]["records"]["len"] = 56;
    cfg["handlers"]["111/101"]["records"]["count"] = 3;
    cfg["handlers"]["111/102"]["records"]["len"] = 12;
    cfg["handlers"]["111/102"]["records"]["count"] = 4;
    ASSERT_NO_FATAL_FAILURE(Connect(cfg));

    struct Case {
        int type;
        int eventType;
        unsigned size;
        unsigned count;
    };
    for (const Case c : {Case{101, kZKEventRecordDetail, 56, 3}, Case{102, kZKEventRecordDayOutline, 12, 4}}) {
        SCOPED_TRACE(c.type);
        Window searcher;
        int searcherUser = 0;
        QZKNetQueryRecordParam query{};
        query.type = c.type;
        for (int i = 0; i < kZKRecordSearchBlockSize; ++i)
            query.search[i] = static_cast<unsigned char>(i);
        query.user = &searcherUser;
        query.receiver = &searcher;
        EXPECT_EQ(QZKAdapterQueryRecord(m_handle, &query, 0), 0);
        // Posted before the return: delivering what is queued now is enough.
        QCoreApplication::sendPostedEvents();
        const auto records = searcher.OfType(c.eventType);
        ASSERT_EQ(records.size(), c.count);
        // The recorder's records: u32 size, then bytes 4, 5, 6, ...
        QByteArray expected(static_cast<int>(c.size), 0);
        std::memcpy(expected.data(), &c.size, 4);
        for (unsigned i = 4; i < c.size; ++i)
            expected[static_cast<int>(i)] = static_cast<char>(i);
        for (const SeenEvent& e : records) {
            EXPECT_EQ(e.length, c.size);
            EXPECT_EQ(e.data, expected);
            EXPECT_EQ(e.user, &searcherUser);
        }
        EXPECT_EQ(searcher.seen.size(), records.size()) << "no other event";
        const Json::Value asked = Requests(m_rec).back();
        EXPECT_EQ(asked["main"].asInt(), 111);
        EXPECT_EQ(asked["sub"].asInt(), c.type);
        EXPECT_EQ(vqdevicetest::BodyHex(asked).substr(0, 8), "00010203");
    }
    // A refused search: 1 and no records.
    Json::Value refuse;
    refuse["set"]["handlers"]["111"]["ack"] = 50;
    ASSERT_TRUE(m_rec.Control(refuse));
    Window searcher;
    int searcherUser = 0;
    QZKNetQueryRecordParam query{};
    query.type = 101;
    query.user = &searcherUser;
    query.receiver = &searcher;
    EXPECT_EQ(QZKAdapterQueryRecord(m_handle, &query, 0), 1);
    vqdevicetest::PumpFor(200);
    EXPECT_TRUE(searcher.seen.empty());
}

TEST_F(AdapterDeviceRequests, LogQueryPostsTheRecordersLog)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    std::uint8_t query[24];
    for (int i = 0; i < 24; ++i)
        query[i] = static_cast<std::uint8_t>(0x40 + i);
    Window reader;
    QZKNetQueryLogParam param{};
    param.query = query;
    param.receiver = &reader;
    EXPECT_EQ(QZKAdapterQueryLog(m_handle, &param), 1);
    ASSERT_TRUE(Until([&] { return !reader.OfType(kZKEventLogQuery).empty(); }));
    const auto logs = reader.OfType(kZKEventLogQuery);
    ASSERT_EQ(logs.size(), 1u);
    // The recorder answers with the 32-byte request: its login value, 0, then the query.
    ASSERT_EQ(logs[0].length, 32u);
    EXPECT_EQ(logs[0].data.mid(8), QByteArray(reinterpret_cast<const char*>(query), 24));
    EXPECT_EQ(logs[0].user, &reader);
    EXPECT_TRUE(logs[0].onMainThread);
}

// ---- upgrade ----

TEST_F(AdapterDeviceRequests, UpgradeMessagesArriveAsUpgradeEvents)
{
    vqtest::TempDir dir;
    const std::string firmware = dir.file("fw.bin");
    int status = -1;
    vqtest::RunCapture({"/usr/bin/python3", std::string(VQ_SOURCE_DIR) + "/VQNet/tests/make_firmware.py", firmware,
                        R"({"parts":[{"bit":0,"size":9000}]})"},
                       &status);
    ASSERT_EQ(status, 0);
    Json::Value cfg = vqdevicetest::RecorderConfig(4);
    cfg["upgrade"]["end"]["body_hex"] = "01";
    Json::Value m1, m2, m3;
    m1["sub"] = 764;
    m1["body_hex"] = "28";
    m2["sub"] = 764;
    m2["body_hex"] = "5a";
    m3["sub"] = 765;
    cfg["upgrade"]["flash"].append(m1);
    cfg["upgrade"]["flash"].append(m2);
    cfg["upgrade"]["flash"].append(m3);
    ASSERT_NO_FATAL_FAILURE(Connect(cfg));

    Window upgrader;
    int upgraderUser = 0;
    QZKNetRemoteUpgradeParam param{};
    param.source = firmware.c_str();
    param.kind = 3;
    param.user = &upgraderUser;
    param.receiver = &upgrader;
    void* job = QZKAdapterStartRemoteUpgrade(m_handle, &param);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(Until([&] {
        for (const SeenEvent& e : upgrader.OfType(kZKEventUpgradeStatus))
            if (e.code == 391)
                return true;
        return false;
    })) << "the upgrade's success (391)";
    QZKAdapterStopRemoteUpgrade(m_handle, &job);
    EXPECT_EQ(job, nullptr);
    // The percentages of the transfer up to 100, then the flash's 40 and 90; each with the
    // upgrade's user and no channel.
    std::vector<unsigned> percents;
    for (const SeenEvent& e : upgrader.OfType(kZKEventUpgradeStatus)) {
        EXPECT_EQ(e.user, &upgraderUser);
        EXPECT_EQ(e.channel, -1);
        EXPECT_TRUE(e.onMainThread);
        if (e.code == 394)
            percents.push_back(e.value);
    }
    ASSERT_GE(percents.size(), 3u);
    EXPECT_EQ(percents[percents.size() - 3], 100u);
    EXPECT_EQ(percents[percents.size() - 2], 40u);
    EXPECT_EQ(percents.back(), 90u);
    EXPECT_EQ(Notes(m_rec, "upgrade request").size(), 1u);
    EXPECT_TRUE(m_window.OfType(kZKEventUpgradeStatus).empty()) << "the upgrade has its own window";
}

// ---- downloads ----

TEST_F(AdapterDeviceRequests, DownloadsStartNothing)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    Window downloader;
    int user = 0;
    QZKNetDownloadRecordParam download{};
    download.user = &user;
    download.receiver = &downloader;
    QZKNetDownloadRecordParamEx downloadEx{};
    downloadEx.user = &user;
    downloadEx.receiver = &downloader;
    const std::size_t before = Requests(m_rec).size();
    EXPECT_EQ(QZKAdapterStartDownloadRecord(m_handle, &download), nullptr);
    EXPECT_EQ(QZKAdapterStartDownloadRecordEx(m_handle, &downloadEx), nullptr);
    vqdevicetest::PumpFor(300);
    EXPECT_EQ(Requests(m_rec).size(), before);
    EXPECT_TRUE(downloader.seen.empty());
}

} // namespace
