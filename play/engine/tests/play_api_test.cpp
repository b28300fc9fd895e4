// The play library's C interface as an application sees it through libVQPlay.so: every
// entry called with a null handle, null pointers and zero sizes gives its specified
// result; fixed results; instance kinds; start and stop; version; record files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sync/CSysEvent.h"
#include "VQPlay.h"
#include "api_entries.h"
#include "media_fixture.h"

// The definition sits in play_api_c_test.c, which is built as C, so the declaration needs C
// linkage for the symbol names to match at link time. The result is the number of checks that
// failed, 0 when all of them held.
extern "C" int vq_c_calls_with_null_handle(void);

namespace {

// One row of the null-argument table. The call is kept as a closure and runs only when the test
// invokes it, and its result is widened to long long so that entries returning integers, pointers
// or nothing fit in the same vector. The name must be the exact entry name, because the coverage
// check looks it up among the declared entries.
struct EntryCase {
    const char* name;
    std::function<long long()> call;
    long long expected;
};

// A V row both returns this value and expects it, so such a row passes as soon as the call comes
// back.
constexpr long long kNoResult = 0x7e57; // marker for entries without a result

// #fn turns the entry name into text, so name and call cannot drift apart. The lambda captures
// nothing, which limits the arguments to constants and literals. The cast widens by the entry's
// own return type: an int -1 stays -1, while an unsigned 32-bit 0xFFFFFFFF would become 4294967295
// and fail against -1.
#define E(fn, expected, ...) EntryCase{#fn, [] { return (long long)fn(__VA_ARGS__); }, expected}
// For void entries: the comma-free body runs the call first and then supplies the marker, since
// there is no result to cast.
#define V(fn, ...) EntryCase{#fn, [] { fn(__VA_ARGS__); return kNoResult; }, kNoResult}
// For entries that return a pointer: null becomes 0 and anything else becomes 1, with 0 always
// expected. A failure therefore prints 1 rather than an address.
#define P(fn, ...) EntryCase{#fn, [] { return fn(__VA_ARGS__) == nullptr ? 0LL : 1LL; }, 0}

// Builds the rows without calling any entry. The test runs them in the order listed, so the
// library is initialised by the first row and deinitialised by the second, and the rows after that
// run in this state. A new entry in the headers needs a row here, or the coverage loop in the test
// below fails.
std::vector<EntryCase> NullCases()
{
    void* const n = nullptr;
    (void)n;
    // Entries that take no handle get another refused or neutral input instead: kinds 5 and 8 for
    // the create calls, which must give null, and -5 for the hardware decode limit, which must
    // come back as 0.
    return {
        // Library-wide entries with null records.
        E(VQPlayInitPlayLib, 0, 0, 0, nullptr),
        E(VQPlayDeinitPlayLib, 0),
        V(VQPlayInitLog, nullptr),
        V(VQPlayRegisterPlayInfo, nullptr),
        V(VQPlayInitMoreInfo, nullptr),
        E(VQPlaySetMaxHardwareDecodeNumber, 0, -5),
        E(VQPlayGetSDKVesion, -1, nullptr),
        E(VQPlayGetFileInfo, -1, nullptr),
        P(VQPlayCreatePlayInstance, 5u),
        P(VQPlayCreatePlayInstanceEx, 8u),
        E(VQPlayDestroyPlayInstance, 0, nullptr),
        P(VQPlayCreateRecordFile, nullptr),
        P(VQPlayCreateRecordFileV1, nullptr, nullptr),
        E(VQPlayInputRecordFile, -1, nullptr, nullptr, 0),
        E(VQPlayDestroyRecordFile, 0, nullptr),
        E(VQPlayFreeFrame, 0, nullptr),
        E(jw_task_add, -1, nullptr, nullptr),
        // Forwarding entries: -1.
        E(VQPlaySetNetPlayBufNum, -1, nullptr, 0),
        E(VQPlayGetNetPlayBufNum, -1, nullptr),
        E(VQPlaySetPlayWnd, -1, nullptr, nullptr),
        E(VQPlaySetPlayWndEx, -1, nullptr, nullptr, nullptr),
        E(VQPlayGetPlayPicSize, -1, nullptr, nullptr, nullptr),
        E(VQPlayOpenPlayFile, -1, nullptr, nullptr),
        E(VQPlayOpenPlayFileListEx, -1, nullptr, nullptr, 0),
        E(VQPlayNewOpenPlayFileListEx, -1, nullptr, nullptr),
        E(VQPlayNewOpenPlayFileListExV1, -1, nullptr, nullptr),
        E(VQPlayClosePlayFile, -1, nullptr),
        E(VQPlaySetCurPlayedTime, -1, nullptr, 0),
        E(VQPlaySetCurPlayedTimeEX, -1, nullptr, 0),
        E(VQPlaySetCurPlayedTimeV1, -1, nullptr, nullptr),
        E(VQPlayGetPlayFileTimeRange, -1, nullptr, nullptr, nullptr),
        E(VQPlayGetPosImage, -1, nullptr, 0, nullptr),
        E(VQPlaySeekByKeyFrameIndex, -1, nullptr, 0),
        E(VQPlayStartPlay, -1, nullptr),
        E(VQPlayStopPlay, -1, nullptr),
        E(VQPlaySetPlayMode, -1, nullptr, 0),
        E(VQPlaySetPlayModeEx, -1, nullptr, 0, 0),
        E(VQPlayGetPlayMode, -1, nullptr),
        E(VQPlayGetFrameRate, -1, nullptr, 0),
        E(VQPlayGetBitRate, -1, nullptr, 0),
        E(VQPlayGetFrameInfo, -1, nullptr, nullptr),
        E(VQPlayGetNetFrameInfo, -1, nullptr, nullptr),
        E(VQPlayInputNetFrame, -1, nullptr, nullptr, 0),
        E(VQPlaySetCushionRange, -1, nullptr, 0, 0),
        E(VQPlayClearFrameBuffer, -1, nullptr),
        E(VQPlayClearTime, -1, nullptr),
        E(VQPlayLostPlay, -1, nullptr, nullptr),
        E(VQPlayResetPlay, -1, nullptr, nullptr),
        E(VQPlaySetCallbackMessage, -1, nullptr, nullptr, 0, nullptr),
        E(VQPlaySetCallbackMessageEx, -1, nullptr, nullptr, nullptr),
        E(VQPlaySetCallbackMessageV1, -1, nullptr, nullptr),
        E(VQPlaySetCrossDayCallbackMessageEx, -1, nullptr, nullptr, nullptr),
        E(VQPlayRegisterManyCallbacks, -1, nullptr, nullptr),
        E(VQPlayRegisterBeforeRenderCallback, -1, nullptr, nullptr, nullptr),
        E(VQPlayRegisterPictureCallback, -1, nullptr, nullptr),
        E(VQPlayOpenSound, -1, nullptr),
        E(VQPlayCloseSound, -1, nullptr),
        E(VQPlaySetPlayVolume_s, -1, nullptr, 0),
        E(VQPlayGetPlayVolume_s, -1, nullptr),
        E(VQPlaySetMute_s, -1, nullptr, 0),
        E(VQPlaySetOsdString, -1, nullptr, 0, nullptr),
        E(VQPlayRemoveOsdstring, -1, nullptr, 0),
        E(VQPlayGetAllOsdstring, -1, nullptr, nullptr, nullptr),
        E(VQPlayAdjustViewArea, -1, nullptr, 0, 0, 0, 0),
        E(VQPlayRegisterDrawFun, -1, nullptr, nullptr, nullptr),
        E(VQPlayRegisterDrawFun_s, -1, nullptr, nullptr, nullptr, nullptr),
        E(VQPlayRegisterSdkwrapperDrawCallback, -1, nullptr, nullptr, nullptr),
        E(VQPlaySetColor, -1, nullptr, nullptr),
        E(VQPlayDrawLine, -1, nullptr, nullptr, 0),
        E(VQPlayDrawRect, -1, nullptr, nullptr, 0),
        E(VQPlayDrawSolidRect, -1, nullptr, nullptr, 0, 0.0f),
        E(VQPlayDrawHollowCircle, -1, nullptr, nullptr, 0),
        E(VQPlayDrawText, -1, nullptr, nullptr, nullptr),
        E(VQPlayUploadPictureFromMemory, -1, nullptr, nullptr, 0),
        E(VQPlayDeletePicture, -1, nullptr, 0),
        E(VQPlayDrawPicture, -1, nullptr, 0, nullptr, 0.0f),
        E(VQPlayFishSetMode, -1, nullptr, 0),
        E(VQPlayFishControl, -1, nullptr, nullptr),
        E(VQPlaySurfaceChange, -1, nullptr, 0),
        E(VQPlaySetScaleSize, -1, nullptr, 0),
        E(VQPlayVideoMouseEvent, -1, nullptr, 0, 0.0f, 0.0f, 0.0f),
        E(VQPlayCapturePicture, -1, nullptr, nullptr),
        E(VQPlayCapturePictureEx, -1, nullptr, nullptr),
        E(VQPlayCapturePictureToBuf, -1, nullptr, nullptr, nullptr, 0),
        E(VQPlaySetCapturePictureCallback, -1, nullptr, 0, nullptr, nullptr),
        E(VQPlayCreatePicbylocalFile, -1, nullptr, nullptr),
        E(VQPlayStartlocalrecord, -1, nullptr, nullptr, 0, 0),
        E(VQPlayStartlocalrecordFile, -1, nullptr, nullptr),
        E(VQPlayStartlocalrecordFileEx, -1, nullptr, nullptr),
        E(VQPlayStoplocalrecord, -1, nullptr, nullptr, nullptr),
        E(VQPlaySwitchRecordFile, -1, nullptr, nullptr, 0, 0),
        E(VQPlaySwitchRecordFileV1, -1, nullptr, nullptr),
        E(VQPlayConvertFileStart, -1, nullptr, nullptr, nullptr, nullptr, nullptr),
        E(VQPlayConvertFileStop, -1, nullptr),
        E(VQPlay264ToAviStart, -1, nullptr, nullptr, nullptr, nullptr, nullptr),
        E(VQPlay264ToAviStop, -1, nullptr),
        E(VQPlayStartDualTalk, -1, nullptr, nullptr),
        E(VQPlayStartDualTalk_V1, -1, nullptr, nullptr),
        E(VQPlayStopDualTalk, -1, nullptr),
        E(VQPlaySendDualTalkData, -1, nullptr, nullptr, 0),
        E(VQPlayRegisterSetDualCallback, -1, nullptr, nullptr, nullptr),
        E(VQPlayRegisterSetAudioDbCallback, -1, nullptr, nullptr, nullptr),
        E(VQPlayAddSyncPlayInstance, -1, nullptr, nullptr),
        E(VQPlayDelSyncPlayInstance, -1, nullptr, nullptr),
        // Forwarding entries whose null answer is 0 or nothing.
        E(VQPlayGetCurPlayedTime, 0, nullptr),
        E(VQPlayGetMute_s, 0, nullptr),
        E(VQPlayWindowInZoomStatus, 0, nullptr),
        E(VQPlayGetKeyFrameCount, 0, nullptr),
        V(VQPlayRenderActualProportion, nullptr, 1),
        V(VQPlayClearFlagEx, nullptr, VQPLAY_FLAG_RESOURCE_SHORTAGE),
        V(VQPlaySetZoomCallback, nullptr, nullptr),
        // Fixed results.
        E(VQPlayDelPlayWnd, -1, nullptr, nullptr),
        E(VQPlayHardwareStretch, -1, nullptr, 0),
        E(VQPlaySetPlayVolume, -1, nullptr, 0),
        E(VQPlayGetPlayVolume, -1, nullptr),
        E(VQPlaySetMute, -1, nullptr, 0),
        E(VQPlaySetPlayVolume_bysoft, -1, nullptr, 0),
        E(VQPlayRegisterDecCallback, -1, nullptr, nullptr, nullptr),
        E(VQPlayImageCallback, -1, nullptr, nullptr, nullptr),
        E(VQPlaySetRenderEffect, -1, nullptr, 0),
        E(VQPlayGetAudioCaptureInfo, -1, nullptr, nullptr),
        E(VQPlaySetHardWareDecode, -1, nullptr, 0),
        E(VQPlayFishGetChnNums, -1, nullptr),
        E(VQPlayRefreshImage, -1, nullptr),
        E(VQPlayGetMute, 0, nullptr),
        E(VQPlayRePaint, 0, nullptr),
        E(VQShowWaterMark, 0, nullptr, 0),
        E(VQPlayNSynchroRePaint, 1, nullptr),
        V(VQUseWaterMarkDecorder, 0),
        V(VQPlayClearFlag, nullptr),
        V(VQPlaySetRenderStatus, nullptr, 0),
        V(VQPlayEnableConsoleLog, 0),
        E(IsWindows11OrGreater, 0),
        // Not implemented.
        E(VQPlaySetPlayPicSize, -1, nullptr, 0, 0),
        E(VQPlayGetPlayWnd, -1, nullptr),
        E(VQPlayOpenPlayFileList, -1, nullptr, nullptr, 0),
        E(VQPlayGetImageiBpp, -1, nullptr),
        E(VQPlayGetTotalFrames, -1, nullptr),
        E(VQPlayGetListFrameNum, -1, nullptr),
        E(VQPlaySetMicPlayVolume, -1, 0),
        E(VQPlayGetMicPlayVolume, -1),
        E(VQPlaySetMicMute, -1, 0),
        E(VQPlayGetMicMute, -1),
        E(VQPlayCapturePictureBuf, -1, nullptr, nullptr, 0),
        E(VQPlayCapturePictureCallUser, -1, nullptr, nullptr, nullptr),
        E(VQPlayGetLastError, -1),
        E(VQPlayGetCurrentFrameNo, -1, nullptr),
    };
}

// Works in two passes: first every row is called and compared, then the names gathered on the way
// are checked against the list of declared entries. The second pass is what catches an entry added
// to a header without a row in the table.
TEST(PlayApi, EveryEntryWithNullHandleAndNullArgumentsGivesItsResult)
{
    std::set<std::string> covered;
    for (const EntryCase& c : NullCases()) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
        // name tells which entry gave the wrong result.
        EXPECT_EQ(c.call(), c.expected) << c.name;
        covered.insert(c.name);
    }
    // The table covers every entry the headers declare.
    for (const std::string& name : vqtest::DeclaredEntries())
        EXPECT_TRUE(covered.count(name)) << "no null-handle case for " << name;
    // Many rows run after the table's own deinit row, so the library is deinitialised once more
    // before the next test.
    VQPlayDeinitPlayLib();
}

TEST(PlayApi, HeaderWorksFromC)
{
    // A failure shows only how many of the C-side checks went wrong, not which ones.
    EXPECT_EQ(vq_c_calls_with_null_handle(), 0);
}

TEST(PlayApi, KindsOutsideTheTableAndKindsNotBuiltInGiveNull)
{
    // 5 and everything above 7 are not instance kinds.
    for (unsigned kind : {5u, 8u, 9u, 100u, 0xFFFFFFFFu}) {
        // 0xFFFFFFFF is also what -1 becomes when passed as unsigned, so the range check has to
        // hold at the very top of the type as well as just above 7.
        EXPECT_EQ(VQPlayCreatePlayInstance(kind), nullptr) << kind;
        EXPECT_EQ(VQPlayCreatePlayInstanceEx(kind), nullptr) << kind;
    }
}

TEST(PlayApi, ExportedPoolRunsATask)
{
    // Lives on the test's stack and is handed to the task by address, so the test has to wait for
    // the task before this object goes out of scope.
    struct Shared {
        CSysEvent done{1, 0};
        void* seen = nullptr;
    } shared;
    // The lambda captures nothing, so it converts to the plain function pointer the C interface
    // takes; all state travels through the argument. A result of 0 means the task was accepted, in
    // contrast to the -1 for a null function.
    ASSERT_EQ(jw_task_add(
                  [](void* arg) -> intptr_t {
                      auto* s = static_cast<Shared*>(arg);
                      s->seen = arg;
                      // Signalled only after seen is written, because the test reads seen as soon
                      // as its wait returns.
                      s->done.SetEvent();
                      return 0;
                  },
                  &shared),
              0);
    ASSERT_EQ(shared.done.WaitEvent(10000), 1);
    // The task must receive the very pointer given to jw_task_add, not a copy or another address.
    EXPECT_EQ(shared.seen, &shared);
}

TEST(PlayApi, VersionText)
{
    char buffer[24];
    // Filling with 'x' makes a missing terminator visible, as a zeroed buffer would hide it. The
    // expected text is 23 characters, so with its terminator it takes exactly the 24 bytes of the
    // buffer; a longer version text needs a larger buffer here.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(VQPlayGetSDKVesion(buffer), 0);
    EXPECT_STREQ(buffer, "1.UV_VERSION_MINOR.2.48");
}

TEST(PlayApi, InitAndDeinitCanBeRepeated)
{
    // Each round makes two init calls but one deinit call, so the calls need not be paired, and
    // rounds two and three show that init works again after a deinit. The second init also passes
    // a path that should not exist and still has to return 0.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(VQPlayInitPlayLib(0, 0, nullptr), 0);
        EXPECT_EQ(VQPlayInitPlayLib(4, 1, "/nonexistent"), 0);
        EXPECT_EQ(VQPlayDeinitPlayLib(), 0);
    }
}

TEST(PlayApi, MaxHardwareDecodeNumberStoresNegativeAsZero)
{
    // The return value is the limit after clamping: 16 gives 16, 0 gives 0 and -1 gives 0.
    EXPECT_EQ(VQPlaySetMaxHardwareDecodeNumber(16), 16);
    EXPECT_EQ(VQPlaySetMaxHardwareDecodeNumber(0), 0);
    EXPECT_EQ(VQPlaySetMaxHardwareDecodeNumber(-1), 0);
}

TEST(PlayApi, RegistrationRecordsAreAccepted)
{
    // These entries return nothing, so the test passes if every call comes back. The empty braces
    // leave the text pointers null for the first call, which covers a record with only the flag
    // set before the one with all fields filled.
    VQPlayRegisterPlayInfoParam info{};
    info.hardwareDecode = true;
    VQPlayRegisterPlayInfo(&info);
    info.text1 = "a";
    info.text2 = "b";
    info.text3 = "c";
    info.value = 3;
    VQPlayRegisterPlayInfo(&info);
    VQPlayInitMoreInfoParam more{};
    VQPlayInitMoreInfo(&more);
    more.folder = "/tmp";
    VQPlayInitMoreInfo(&more);
    // The last registration turns the flag off again, so the record with it on is not the final
    // one left for later tests.
    info.hardwareDecode = false;
    VQPlayRegisterPlayInfo(&info);
}

TEST(PlayApi, RecordFileWithoutExtensionOrUnopenableIsNull)
{
    vqtest::TempDir dir;
    // A relative name: any '.' in the folders above would count as the extension.
    EXPECT_EQ(VQPlayCreateRecordFile("noextension"), nullptr);
    EXPECT_EQ(VQPlayCreateRecordFileV1("noextension", nullptr), nullptr);
    // A folder that does not exist cannot take a new file in any container.
    for (const char* name : {"/missing/x.vy", "/missing/x.avi", "/missing/x.mp4", "/missing/x.AVI"}) {
        // The temporary folder exists but its "missing" subfolder is never created, so opening the
        // file fails for each extension. The upper-case .AVI name takes the same path.
        const std::string path = dir.path() + name;
        EXPECT_EQ(VQPlayCreateRecordFile(path.c_str()), nullptr) << name;
        // The same paths are tried with a key in the parameter record, since giving one must not
        // change the null result.
        VQPlayCreateRecordFileV1Param key{"Zm9vYmFy"};
        EXPECT_EQ(VQPlayCreateRecordFileV1(path.c_str(), &key), nullptr) << name;
    }
}

TEST(PlayApi, InputRecordFileRefusesMissingOrShortFrames)
{
    // Aligned to 8 bytes because the buffer is reinterpreted as a frame structure, and zeroed so
    // that its header fields have defined values.
    alignas(8) unsigned char frame[64] = {};
    auto* f = reinterpret_cast<__VQ_FRAME_S__*>(frame);
    // Frame and size are both acceptable in form here, so the null handle alone has to cause the
    // refusal.
    EXPECT_EQ(VQPlayInputRecordFile(nullptr, f, sizeof frame), -1);
    // A handle that is not null but a frame that is: refused before the handle is used.
    EXPECT_EQ(VQPlayInputRecordFile(reinterpret_cast<VQRecordFileHandle>(frame), nullptr, 64), -1);
    // The handle is really the frame buffer and not a record file, so a size of 0 must also be
    // refused before anything is read through the handle.
    EXPECT_EQ(VQPlayInputRecordFile(reinterpret_cast<VQRecordFileHandle>(frame), f, 0), -1);
}

} // namespace
