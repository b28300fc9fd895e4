// The C frame of the network interface: what the shared library exports, the header as C,
// and the failure values of every entry given null handles, records and zero lengths.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <vector>
#include <string>

#include "VQNet.h"
#include "VQNetStream.h"
#include "exported_symbols.h"
#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "vq_common/vq_net_log.h"
#include "vq_entries/vq_net_start.h"

// Declared with C linkage because the test is C++ while the function must be found under its plain
// C name. The declaration has to match its definition by hand, as no shared header checks it here.
extern "C" int vqnet_c_header_check(void);

namespace {

// Every function of the C interface built so far.
const char* const kExports[] = {
    "VQNetInit", "VQNetRelease", "VQNetInitLog", "VQNetEnableConsoleLog", "vq_net_init", "vq_net_uninit",
    "VQNetSearchDev", "VQNetSearchDevPoint2Point", "VQNetStartSearchDevice", "VQNetStopSearchDevice",
    "VQNetStartBoardCastTool", "VQNetStopBoardCastTool", "VQNetSetNewDevInfoEx", "VQNetSetNewDevInfo",
    "VQNetStartHttpClient", "VQNetStopHttpClient",
    "VQNetGetLastError", "VQNetInitP2PServerInfo", "VQNetEnableFalqManyConnection", "VQNetSetEncription",
    "VQNetInitKV2PPath", "VQNetP2PEnterBackgroundDestroy", "VQNetNetworkStatusChanged", "VQNetSetOperatorPlmn",
    "VQNetInitP2P", "VQNetRegisterP2PProcessCallback", "VQNetCheckP2POnlineStatus", "VQNetStartP2PTunnel",
    "VQNetStopP2PTunnel", "VQNetConnectionStart", "VQNetConnectionStartEx", "VQNetConnectionStartV1",
    "VQNetConnectionStop", "VQNetResetConnection", "VQNetSetAutoReconect", "VQNetGetDevInfo", "VQNetGetDevInfoEx",
    "VQNetGetHttpDevInfo", "VQNetSetEvenCheck", "VQNetSetIPAndPort", "VQNetSetDevInfo", "VQNetStartSendPushParam",
    "VQNetStopSendPushParam", "VQNetStartSavePasword", "VQNetStopSavePasword", "VQNetQueryParam",
    "VQNetQueryParamEx", "VQNetQueryDefaultParam", "VQNetQueryDefaultParamEx", "VQNetQueryTemporaryParam",
    "VQNetSetParam", "VQNetSetParamEx", "VQNetQueryParamJson", "VQNetSetParamJson",
    "VQNetAsyncStartQueryParamJson", "VQNetAsyncStartSetParamJson", "VQNetAsyncStopQueryParamJson",
    "VQNetAsyncStopSetParamJson", "VQNetSimpleCmd", "VQNetReqControl", "VQNetPTZControl", "VQNetRemoteTest",
    "VQNetRemoteTestEx", "VQNetRemoteTestStopEx", "VQNetQueryRecord", "VQNetQueryRecordEx",
    "VQNetNewQueryRecordEx", "VQNetAsyncQueryRecord", "VQNetAsyncQueryRecordEx", "VQNetAsyncQueryRecordStop",
    "VQNetQueryOrDelPicture", "VQNetQueryOrDelPictureStop", "VQNetSyncQueryRecordFileByMonth",
    "VQNetSyncQueryRecordFileByDay", "VQNetAsyncQueryRecordFileByMonth", "VQNetAsyncQueryRecordFileByDay",
    "VQNetAsyncQueryRecordFileStop", "VQNetQueryLog", "VQNetExportBackupNew", "VQNetRemoteParamImportNew",
    "VQNetCapture", "VQNetExportBackup", "VQNetRemoteParamImport", "VQNetForceIFrame", "VQNetGetPreviewBitRate",
    "VQNetAlarmSubscribe", "VQNetPausePreview", "VQNetResumePreview", "VQNetReposRecordData",
    "VQNetReplayRecordData", "VQNetReqRecordPlayCtrol", "VQNetReverseRecordData", "VQNetPauseRecordPlay",
    "VQNetResumeRecordPlay", "VQNetStartCaptureIFrame", "VQNetStopCaptureIFrame", "VQNetReposIFrameData",
    "VQNetReplayIFrameData", "VQNetStartDownloadPictureEx", "VQNetStopDownloadPicture", "VQNetStartDownloadRecord",
    "VQNetStartDownloadRecordEx", "VQNetStartNewDownloadRecordEx", "VQNetStopDownloadRecord", "VQNetHttpReqDev",
    "VQNetHttpReqDevStart", "VQNetHttpReqDevStop",
    "VQNetStartPreview", "VQNetStartPreviewV1", "VQNetStopPreview",
    // Record search by month and day.
    "VQNetAsyncQueryRecordFileByMonthV1", "VQNetAsyncQueryRecordFileByDayV1", "VQNetAsyncQueryRecordFileStopV1",
    // Record download.
    "VQNetStartDownloadByFile", "VQNetStartDownloadByTime", "VQNetStopDownloadFile", "VQNetPauseDownloadFile",
    "VQNetResumeDownloadFile",
    // Timing, asynchronous capture and device pictures.
    "VQNetStartTiming", "VQNetStopTiming", "VQNetAsyncCapture", "VQNetStopCapture", "VQNetStartGetPicture",
    "VQNetStopGetPicture", "VQNetStartGetPlaybackThumbnails", "VQNetStopGetPlaybackThumbnails",
    "VQNetStartGetChannelThumbnails", "VQNetStopGetChannelThumbnails",
    // The internal stream interface (live view so far).
    "vq_net_search_device", "vq_net_start_preview", "vq_net_update_session_info", "vq_net_pause_preview",
    "vq_net_resume_preview", "vq_net_stop_preview",
    // Remote playback.
    "VQNetStartRecordPlay", "VQNetStartRecordPlayEx", "VQNetStartRecordPlayV2", "VQNetStopRecordPlay",
    "VQNetReqRecordData", "vq_net_start_remote_playback", "vq_net_remote_playback_request_more",
    "vq_net_pause_remote_playback", "vq_net_resume_remote_playback", "vq_net_stop_playback",
    // Two-way talk.
    "vq_net_start_talk_to_device", "vq_net_start_talk_to_channel", "vq_net_send_talk_data", "vq_net_stop_talk",
    "VQNetStartDualtalk", "VQNetSendDualtalkData", "VQNetStopDualtalk",
    // Alarms and upgrade.
    "VQNetStartAlarmRequestInfo", "VQNetStopAlarmRequestInfo", "VQNetStartAlarmParamInfo", "VQNetSendAlarmParamJson",
    "VQNetStopAlarmParamInfo", "VQNetStartRemoteUpgrade", "VQNetStartRemoteUpgradeEx", "VQNetStopRemoteUpgrade",
    // Downloads.
    "vq_net_start_download_by_file", "vq_net_start_download_by_time", "vq_net_stop_download",
    "vq_net_stop_download_by_pause",
};

// The comparison runs both ways. A listed name that is not exported means a client would fail to
// link or load; an exported name that is not listed means an internal symbol has leaked out. A
// change to the interface must therefore change kExports as well.
TEST(NetCInterface, SharedLibraryExportsExactlyTheInterface)
{
    // The symbols are read with an external program, so a machine without it skips the test and
    // does not report a false failure.
    if (!vqtest::HaveProgram("nm"))
        GTEST_SKIP() << "nm is not installed";
    bool ok = false;
    const std::set<std::string> exported = vqtest::ExportedSymbols(VQNET_SHARED_LIBRARY, &ok);
    // Without this stop, a failed read would show up below as every name missing, which hides the
    // real cause.
    ASSERT_TRUE(ok);
    // Going through a set drops the order and any name listed twice, so the list above can be
    // grouped by subject.
    const std::set<std::string> expected(std::begin(kExports), std::end(kExports));
    for (const std::string& name : expected)
        EXPECT_EQ(exported.count(name), 1u) << "missing: " << name;
    for (const std::string& name : exported)
        EXPECT_EQ(expected.count(name), 1u) << "not part of the interface: " << name;
}

TEST(NetCInterface, HeaderCompilesAsC)
{
    // The function has to be linked in for this test to build at all. Its result must be 680, so a
    // change that moves either part of the sum is noticed here.
    EXPECT_EQ(vqnet_c_header_check(), 392 + 288);
}

struct NullCase {
    // Text for the failure message. Some entries appear several times, so the condition is added
    // to the name where it is needed to tell the rows apart.
    const char* entry;
    // Pointer and integer results are both widened to long long, so one table can hold entries of
    // either kind; a null handle then reads as 0.
    std::function<long long()> call;
    // The failure value differs between entries: most rows expect 0, some expect -1. A caller
    // cannot test all of them in the same way.
    long long expected;
};

TEST(NetCInterface, NullHandlesRecordsAndZeroLengthsGiveTheFailureValue)
{
    // A live connection object (never started) for the entries whose record or length is
    // what is missing.
    VQNetConnectionParamV1 request{};
    // A zeroed request is enough to get a handle here, while the VQNetConnectionStart family in
    // the table must refuse its null or incomplete requests. The handle must stay valid until the
    // stop at the end of the test, since many calls below use it.
    void* conn = VQNetStartSendPushParam(&request);
    ASSERT_NE(conn, nullptr);
    char buffer[16];
    // Both output areas are filled with 0x5A, so a refused call that still writes, even a zero, is
    // noticed afterwards.
    std::memset(buffer, 0x5A, sizeof buffer);
    VQNetHttpDevInfo info;
    std::memset(&info, 0x5A, sizeof info);
    // A variable holding null, needed because some entries take the address of the handle and not
    // the handle itself.
    void* null_handle = nullptr;
    // Everything but the address stays null, which separates a request with missing texts from a
    // missing request.
    VQNetConnectionParamV1 no_texts{};
    no_texts.address = "127.0.0.1";

    // The lambdas capture by reference, so conn, buffer and info must outlive the table. Rows with
    // conn and a null record get past the handle check, so it is the record that is refused. For
    // VQNetGetHttpDevInfo a length of 1511 is one byte short, while 1512 is accepted and the call
    // still gives 0 because the address is unknown. VQNetSetIPAndPort with &conn is the one row
    // that succeeds, with 1, and it shows that the 0 beside it comes from the null handle.
    const NullCase cases[] = {
        {"VQNetConnectionStart", [] { return (long long)(intptr_t)VQNetConnectionStart(nullptr); }, 0},
        {"VQNetConnectionStartEx", [] { return (long long)(intptr_t)VQNetConnectionStartEx(nullptr); }, 0},
        {"VQNetConnectionStartV1", [] { return (long long)(intptr_t)VQNetConnectionStartV1(nullptr); }, 0},
        {"VQNetConnectionStartV1 without user and password",
         [&] { return (long long)(intptr_t)VQNetConnectionStartV1(&no_texts); }, 0},
        {"VQNetResetConnection", [] { return (long long)VQNetResetConnection(nullptr); }, 0},
        {"VQNetSetAutoReconect", [] { return (long long)VQNetSetAutoReconect(nullptr, 1); }, 0},
        {"VQNetGetDevInfo null", [&] { return (long long)VQNetGetDevInfo(nullptr, buffer, 16); }, 0},
        {"VQNetGetDevInfo zero length", [&] { return (long long)VQNetGetDevInfo(conn, buffer, 0); }, 0},
        {"VQNetGetDevInfo no buffer", [&] { return (long long)VQNetGetDevInfo(conn, nullptr, 16); }, 0},
        {"VQNetGetDevInfo not logged in", [&] { return (long long)VQNetGetDevInfo(conn, buffer, 16); }, 0},
        {"VQNetGetDevInfoEx", [&] { return (long long)VQNetGetDevInfoEx(nullptr, buffer, 16); }, 0},
        {"VQNetGetHttpDevInfo null", [&] { return (long long)VQNetGetHttpDevInfo(nullptr, &info, 1512); }, 0},
        {"VQNetGetHttpDevInfo short", [&] { return (long long)VQNetGetHttpDevInfo(conn, &info, 1511); }, 0},
        {"VQNetGetHttpDevInfo unknown address", [&] { return (long long)VQNetGetHttpDevInfo(conn, &info, 1512); }, 0},
        {"VQNetSetEvenCheck null", [] { return (long long)VQNetSetEvenCheck(nullptr, "{}"); }, -1},
        {"VQNetSetEvenCheck no text", [&] { return (long long)VQNetSetEvenCheck(conn, nullptr); }, -1},
        {"VQNetSetEvenCheck no session", [&] { return (long long)VQNetSetEvenCheck(conn, "{}"); }, -1},
        {"VQNetSetIPAndPort", [&] { return (long long)VQNetSetIPAndPort(&null_handle, "x", 1); }, 0},
        {"VQNetSetIPAndPort ok", [&] { return (long long)VQNetSetIPAndPort(&conn, "x", 1); }, 1},
        {"VQNetSetDevInfo", [&] { return (long long)VQNetSetDevInfo(conn, buffer); }, 0},
        {"VQNetStartSendPushParam", [] { return (long long)(intptr_t)VQNetStartSendPushParam(nullptr); }, 0},
        {"VQNetStartSavePasword", [] { return (long long)(intptr_t)VQNetStartSavePasword(nullptr); }, 0},
        {"VQNetInitP2PServerInfo", [] { return (long long)(intptr_t)VQNetInitP2PServerInfo(nullptr); }, 0},
        {"VQNetQueryParam", [&] { return (long long)VQNetQueryParam(conn, nullptr); }, 0},
        {"VQNetQueryParamEx", [&] { return (long long)VQNetQueryParamEx(conn, nullptr); }, 0},
        {"VQNetQueryDefaultParam", [&] { return (long long)VQNetQueryDefaultParam(conn, nullptr, 217); }, 0},
        {"VQNetQueryDefaultParamEx", [&] { return (long long)VQNetQueryDefaultParamEx(conn, nullptr, 217); }, 0},
        {"VQNetQueryTemporaryParam", [&] { return (long long)VQNetQueryTemporaryParam(conn, nullptr); }, 0},
        {"VQNetSetParam", [&] { return (long long)VQNetSetParam(conn, nullptr); }, 0},
        {"VQNetSetParamEx", [&] { return (long long)VQNetSetParamEx(conn, nullptr); }, 0},
        {"VQNetQueryParamJson", [&] { return (long long)VQNetQueryParamJson(conn, nullptr); }, 0},
        {"VQNetSetParamJson", [&] { return (long long)VQNetSetParamJson(conn, nullptr); }, 0},
        {"VQNetAsyncStartQueryParamJson", [&] { return (long long)VQNetAsyncStartQueryParamJson(conn, nullptr); }, 0},
        {"VQNetAsyncStartSetParamJson", [&] { return (long long)VQNetAsyncStartSetParamJson(conn, nullptr); }, 0},
        {"VQNetSimpleCmd", [&] { return (long long)VQNetSimpleCmd(conn, nullptr); }, 0},
        {"VQNetReqControl", [&] { return (long long)VQNetReqControl(conn, nullptr); }, 0},
        {"VQNetPTZControl", [] { return (long long)VQNetPTZControl(nullptr, 1, nullptr); }, 0},
        {"VQNetPTZControl not logged in", [&] { return (long long)VQNetPTZControl(conn, 1, nullptr); }, 0},
        {"VQNetRemoteTest", [&] { return (long long)VQNetRemoteTest(conn, nullptr); }, 0},
        {"VQNetRemoteTestEx", [&] { return (long long)VQNetRemoteTestEx(conn, nullptr); }, 0},
        {"VQNetQueryRecord", [&] { return (long long)VQNetQueryRecord(conn, nullptr); }, 0},
        {"VQNetQueryRecordEx", [&] { return (long long)VQNetQueryRecordEx(conn, nullptr); }, 0},
        {"VQNetNewQueryRecordEx", [&] { return (long long)VQNetNewQueryRecordEx(conn, nullptr); }, 0},
        {"VQNetAsyncQueryRecord", [&] { return (long long)VQNetAsyncQueryRecord(conn, nullptr); }, 0},
        {"VQNetAsyncQueryRecordEx", [&] { return (long long)VQNetAsyncQueryRecordEx(conn, nullptr); }, 0},
        {"VQNetQueryOrDelPicture", [&] { return (long long)VQNetQueryOrDelPicture(conn, nullptr); }, 0},
        {"VQNetSyncQueryRecordFileByMonth", [&] { return (long long)VQNetSyncQueryRecordFileByMonth(conn, nullptr); }, 0},
        {"VQNetSyncQueryRecordFileByDay", [&] { return (long long)VQNetSyncQueryRecordFileByDay(conn, nullptr); }, 0},
        {"VQNetAsyncQueryRecordFileByMonth", [&] { return (long long)VQNetAsyncQueryRecordFileByMonth(conn, nullptr); }, 0},
        {"VQNetAsyncQueryRecordFileByDay", [&] { return (long long)VQNetAsyncQueryRecordFileByDay(conn, nullptr); }, 0},
        {"VQNetQueryLog", [&] { return (long long)VQNetQueryLog(conn, nullptr); }, 0},
        {"VQNetQueryLog null", [] { return (long long)VQNetQueryLog(nullptr, nullptr); }, 0},
        {"VQNetExportBackupNew", [&] { return (long long)VQNetExportBackupNew(conn, nullptr); }, 0},
        {"VQNetRemoteParamImportNew", [&] { return (long long)VQNetRemoteParamImportNew(conn, nullptr); }, 0},
        {"VQNetCapture", [&] { return (long long)VQNetCapture(conn, nullptr); }, 0},
        {"VQNetCapture null", [] { return (long long)VQNetCapture(nullptr, nullptr); }, 0},
        // Entries without effect: their fixed values.
        {"VQNetEnableFalqManyConnection", [] { return (long long)VQNetEnableFalqManyConnection(1); }, 0},
        {"VQNetNetworkStatusChanged", [] { return (long long)VQNetNetworkStatusChanged(1); }, 0},
        {"VQNetSetOperatorPlmn", [] { return (long long)VQNetSetOperatorPlmn("x"); }, 0},
        {"VQNetInitP2P", [] { return (long long)VQNetInitP2P(nullptr); }, -1},
        {"VQNetRegisterP2PProcessCallback", [] { return (long long)VQNetRegisterP2PProcessCallback(nullptr, nullptr); }, -1},
        {"VQNetCheckP2POnlineStatus", [] { return (long long)VQNetCheckP2POnlineStatus("x"); }, -1},
        {"VQNetStartP2PTunnel", [] { return (long long)(intptr_t)VQNetStartP2PTunnel(nullptr); }, 0},
        {"VQNetExportBackup", [&] { return (long long)VQNetExportBackup(conn, buffer); }, 0},
        {"VQNetRemoteParamImport", [&] { return (long long)VQNetRemoteParamImport(conn, buffer); }, 0},
        {"VQNetForceIFrame", [&] { return (long long)VQNetForceIFrame(conn, 0); }, 0},
        {"VQNetGetPreviewBitRate", [&] { return (long long)VQNetGetPreviewBitRate(conn); }, 0},
        {"VQNetPausePreview", [&] { return (long long)VQNetPausePreview(conn, buffer); }, -1},
        {"VQNetResumePreview", [&] { return (long long)VQNetResumePreview(conn, buffer); }, -1},
        {"VQNetPauseRecordPlay", [&] { return (long long)VQNetPauseRecordPlay(buffer); }, -1},
        {"VQNetResumeRecordPlay", [&] { return (long long)VQNetResumeRecordPlay(buffer); }, -1},
        {"VQNetStartCaptureIFrame", [&] { return (long long)(intptr_t)VQNetStartCaptureIFrame(conn, buffer); }, 0},
        {"VQNetStartDownloadPictureEx", [&] { return (long long)(intptr_t)VQNetStartDownloadPictureEx(conn, buffer); }, 0},
        {"VQNetStartDownloadRecord", [&] { return (long long)(intptr_t)VQNetStartDownloadRecord(conn, buffer); }, 0},
        {"VQNetStartDownloadRecordEx", [&] { return (long long)(intptr_t)VQNetStartDownloadRecordEx(conn, buffer); }, 0},
        {"VQNetStartNewDownloadRecordEx", [&] { return (long long)(intptr_t)VQNetStartNewDownloadRecordEx(conn, buffer); }, 0},
        {"VQNetHttpReqDevStart", [&] { return (long long)(intptr_t)VQNetHttpReqDevStart(buffer); }, 0},
    };
    for (const NullCase& c : cases) {
        // errno is set to a system error before each call. The last error must still read 0 after
        // it, so a leftover ENOENT may not reach the caller as an error of this library. Setting
        // it once before the loop would not do, because a call may change errno and weaken the
        // check for the rows after it.
        errno = ENOENT;
        EXPECT_EQ(c.call(), c.expected) << c.entry;
        EXPECT_EQ(VQNetGetLastError(), 0u) << c.entry;
    }
    // The buffers of the refused calls are untouched.
    for (char b : buffer)
        EXPECT_EQ(b, 0x5A);
    // One byte stands for the record: a call that filled it from the front would change this one
    // first.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&info)[0], 0x5A);

    // Void entries and stops: nothing happens for null arguments.
    VQNetConnectionStop(nullptr);
    // The stop takes the address of the handle variable, so null comes in two forms: no address at
    // all, as in the call above, and the address of a variable that holds null. Both must return
    // quietly.
    VQNetConnectionStop(&null_handle);
    VQNetStopSendPushParam(&null_handle);
    VQNetStopSavePasword(nullptr);
    VQNetAsyncStopQueryParamJson(nullptr, 1);
    // With the live conn these stops get past a null handle and reach the job numbers 0 and 5. No
    // job was started here, as the starts in the table were all refused, so stopping an unknown
    // number must do no harm.
    VQNetAsyncStopSetParamJson(conn, 0);
    VQNetAsyncQueryRecordStop(conn, 5);
    VQNetQueryOrDelPictureStop(nullptr, 5);
    VQNetAsyncQueryRecordFileStop(conn, 0);
    VQNetRemoteTestStopEx(nullptr, nullptr, 1);
    VQNetRemoteTestStopEx(conn, nullptr, 0);
    VQNetSetEncription(1);
    VQNetInitKV2PPath(nullptr);
    VQNetP2PEnterBackgroundDestroy();
    VQNetStopP2PTunnel(nullptr);
    VQNetAlarmSubscribe(conn, 1);
    VQNetReposRecordData(nullptr, nullptr);
    VQNetReplayRecordData(nullptr);
    VQNetReqRecordPlayCtrol(nullptr, 1);
    VQNetReverseRecordData(nullptr, 1);
    VQNetStopCaptureIFrame(nullptr);
    VQNetReposIFrameData(nullptr, nullptr);
    VQNetReplayIFrameData(nullptr);
    VQNetStopDownloadPicture(nullptr);
    VQNetStopDownloadRecord(nullptr);
    VQNetHttpReqDev(nullptr);
    VQNetHttpReqDevStop(nullptr);
    // The stops that were given this address must have left it null.
    EXPECT_EQ(null_handle, nullptr);

    // The library's own error bits pass through the last error; other values read as 0.
    errno = static_cast<int>(0xE1010001u);
    EXPECT_EQ(VQNetGetLastError(), 0xE1010001u);
    // The same path with a plain system error: EINVAL has none of the library's bits, so it is
    // hidden and not passed on.
    errno = EINVAL;
    EXPECT_EQ(VQNetGetLastError(), 0u);

    // This has to come last, as the calls above use conn. The stop sets the caller's variable to
    // null through its address, so a second stop with the same variable would be the null case
    // tested above.
    VQNetStopSendPushParam(&conn);
    EXPECT_EQ(conn, nullptr);
}

TEST(NetCInterface, P2PServerInfoGoesIntoTheSettings)
{
    // The other fields stay zero or null, so the call must accept a record that is only partly
    // filled.
    VQNetP2PServerInfo info{};
    info.iot_router = "router-a";
    info.agent_port = 0;
    // 9 is given to this field alone, so finding it in the stored bytes shows where the field
    // went.
    info.preview_mode = 9;
    const void* stored = VQNetInitP2PServerInfo(&info);
    ASSERT_NE(stored, nullptr);
    // The result is read as raw bytes, and the preview mode must sit at offset 264. Adding,
    // removing or resizing a field before it in the stored settings moves it and fails here, which
    // protects callers that rely on the layout.
    EXPECT_EQ(static_cast<const unsigned char*>(stored)[264], 9);
}

} // namespace

namespace {

// One entry that needs the started library, called with a zeroed record: true when it
// gave its failure value.
struct StartingEntry {
    // Must be spelled exactly as in the log, because the test builds the expected refusal line
    // from it.
    const char* name;
    std::function<bool()> refused;
};

// Record and Result are both deduced from the entry's signature, so one helper serves entries with
// different records and handle types. Result must be a pointer type for the comparison with null
// to mean a refusal.
template <class Record, class Result>
bool ZeroRecordRefused(Result (*entry)(const Record*))
{
    Record record;
    // Sets the whole record to zero, padding included, so the entry does not see leftover stack
    // bytes. This suits the plain C records used here; a record with a constructor or a virtual
    // function could not be cleared this way.
    std::memset(&record, 0, sizeof record);
    return entry(&record) == nullptr;
}

// For entries that take a connection as well as a record. The connection is null too, so a null
// result alone does not tell whether the stopped library or the missing handle was the reason. The
// log line checked in the test settles it: the check for a started library has to come first.
template <class Record>
bool ZeroJobRefused(void* (*entry)(void*, const Record*))
{
    Record record;
    std::memset(&record, 0, sizeof record);
    return entry(nullptr, &record) == nullptr;
}

// These entries return void, so the helper reports true whatever happens. For them the count of
// log lines is the real test, and the EXPECT_TRUE on the result proves nothing.
template <class Record>
bool ZeroSearchRefused(void (*entry)(const Record*))
{
    Record record;
    std::memset(&record, 0, sizeof record);
    entry(&record);
    return true; // nothing to give: the log line shows the refusal
}

// #entry turns the function's name into the text looked for in the log, so the name and the call
// cannot drift apart. The lambda needs no capture, since a function's address is known without
// one, and passing &entry lets the helper deduce the record type.
#define VQ_STARTING_ENTRY(kind, entry) StartingEntry{#entry, [] { return kind(&entry); }}

// The helper must match the entry's shape: a handle from a record, a void search, or a job on a
// connection. A wrong choice does not compile, because the template cannot be deduced. An entry
// that starts work is checked for its refusal only when it is listed here.
std::vector<StartingEntry> StartingEntries()
{
    return {
        VQ_STARTING_ENTRY(ZeroRecordRefused, VQNetConnectionStart),
        VQ_STARTING_ENTRY(ZeroRecordRefused, VQNetConnectionStartEx),
        VQ_STARTING_ENTRY(ZeroRecordRefused, VQNetConnectionStartV1),
        VQ_STARTING_ENTRY(ZeroRecordRefused, VQNetStartHttpClient),
        VQ_STARTING_ENTRY(ZeroSearchRefused, VQNetSearchDev),
        VQ_STARTING_ENTRY(ZeroSearchRefused, VQNetSearchDevPoint2Point),
        VQ_STARTING_ENTRY(ZeroRecordRefused, VQNetStartSearchDevice),
        VQ_STARTING_ENTRY(ZeroRecordRefused, VQNetStartBoardCastTool),
        VQ_STARTING_ENTRY(ZeroRecordRefused, vq_net_start_preview),
        VQ_STARTING_ENTRY(ZeroRecordRefused, vq_net_start_remote_playback),
        VQ_STARTING_ENTRY(ZeroRecordRefused, vq_net_start_download_by_file),
        VQ_STARTING_ENTRY(ZeroRecordRefused, vq_net_start_download_by_time),
        VQ_STARTING_ENTRY(ZeroRecordRefused, vq_net_start_talk_to_device),
        VQ_STARTING_ENTRY(ZeroRecordRefused, vq_net_start_talk_to_channel),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartAlarmRequestInfo),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartAlarmParamInfo),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartDownloadByFile),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartDownloadByTime),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartDualtalk),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartGetPlaybackThumbnails),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartGetChannelThumbnails),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartTiming),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartGetPicture),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartPreview),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartPreviewV1),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartRecordPlay),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartRecordPlayEx),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartRecordPlayV2),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartRemoteUpgrade),
        VQ_STARTING_ENTRY(ZeroJobRefused, VQNetStartRemoteUpgradeEx),
    };
}

#undef VQ_STARTING_ENTRY

} // namespace

// Entries that start work refuse at once, with one log line each, before the library is
// started and after its release: no handle that would never report.
TEST(NetCInterface, StartingEntriesRefuseBeforeInitAndAfterRelease)
{
    // Tests in one process share the library's state, so an earlier test may have left it started.
    // The first phase needs it not started.
    vqnettest::ResetNetLibrary();
    vqtest::TempDir dir;
    // The order matters: the second phase starts the library, and after that "before init" could
    // no longer be tested.
    for (const char* phase : {"before init", "after release"}) {
        SCOPED_TRACE(phase);
        if (std::string(phase) == "after release") {
            // A full start and release, so the refusal must come from the present state and not
            // from a flag that says the library was once started.
            ASSERT_EQ(vqnet::start_library(dir.path()), 1);
            EXPECT_EQ(VQNetRelease(), 0);
        }
        // Each phase gets its own file, net_before.log or net_after.log, chosen by the first
        // letter of the phase. With one shared file the lines of the first phase could be counted
        // again in the second, giving 2 where 1 is expected.
        const std::string log = dir.file(std::string("net_") + (phase[0] == 'b' ? "before" : "after") + ".log");
        // Opened after the start and release above, so that the file is in place for the refused
        // calls that follow.
        ASSERT_TRUE(vqnet::log_file_open(log));
        for (const StartingEntry& e : StartingEntries()) {
            SCOPED_TRACE(e.name);
            EXPECT_TRUE(e.refused());
        }
        // Closed before it is read, so that lines still held in a buffer are in the file when they
        // are counted.
        vqnet::log_file_close();
        const std::string text = vqnettest::ReadFile(log);
        for (const StartingEntry& e : StartingEntries()) {
            SCOPED_TRACE(e.name);
            // Exactly one line is wanted: 0 means a silent refusal, and 2 could mean that an entry
            // logs and then calls another that logs under the same name. The text after the name
            // also keeps similar names apart, as "VQNetStartRecordPlay refused" does not occur
            // inside "VQNetStartRecordPlayEx refused".
            EXPECT_EQ(vqnettest::Occurrences(text, std::string(e.name) + " refused: the library is not started"), 1)
                << text;
        }
    }
    // Resets the shared state again so that the tests after this one do not inherit it from the
    // release above.
    vqnettest::ResetNetLibrary();
}
