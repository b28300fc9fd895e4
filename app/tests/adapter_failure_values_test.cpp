// Every free function of the layer answers a missing handle, a handle without adapter
// object and (where it checks one) a missing play instance or record with its fixed
// failure value, calling nothing.
#include "adapter/QZKAdapter.h"
#include "adapter/QZKStringCopy.h"

#include "adapter_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using vqadaptertest::HandleWithAdapter;

// One row of the table that the first three tests share. A new function of the layer needs just
// one row to be covered for a missing handle, a missing adapter and, if marked, a missing play or
// record.
struct FailureCase {
    const char* name;
    // Every result is widened to long long, so functions with different return types fit in one
    // table and -1 stays distinct from 0 and 1.
    std::function<long long(void* handle)> call; // called with play 0 and NULL records
    long long failure;
    // False marks rows whose call goes on to the play library once an adapter exists. Their result
    // then differs from the fixed value: Capture with where 1 gives 1 without an adapter but -1
    // with one.
    bool checksWithAdapter; // also fails with an adapter (a play or record check)
};

std::vector<FailureCase> Cases()
{
    // The functions take these outputs by reference and so need real variables. Being static, they
    // can be used in lambdas without a capture and outlive the returned table.
    static unsigned long long begin = 7;
    static unsigned long long end = 7;
    static int w = 7, h = 7, bpp = 7;
    static tagMYRECT rect{0, 0, 10, 10};
    return {
        {"Capture where 1", [](void* x) { return QZKAdapterCapture(x, nullptr, 1, 0); }, 1, false},
        {"Capture where 0", [](void* x) { return QZKAdapterCapture(x, nullptr, 0, 0); }, 1, true},
        {"Capture where 2", [](void* x) { return QZKAdapterCapture(x, nullptr, 2, 0); }, 1, true},
        {"Startlocalrecord", [](void* x) { return QZKAdapterStartlocalrecord(x, 0, nullptr); }, 1, true},
        {"StartlocalrecordEx", [](void* x) { return QZKAdapterStartlocalrecordEx(x, 0, nullptr); }, 1, true},
        {"Stoplocalrecord", [](void* x) { return QZKAdapterStoplocalrecord(x, 0, begin, end, 0, 0); }, 1, true},
        {"SwitchRecordFile", [](void* x) { return QZKAdapterSwitchRecordFile(x, 0, nullptr); }, 1, true},
        {"GetCurPlayedTime",
         [](void* x) { return static_cast<long long>(QZKAdapterGetCurPlayedTime(x, 0, 256, 0)); }, 0, true},
        {"PlayConvertFileStart", [](void* x) { return QZKAdapterPlayConvertFileStart(x, nullptr); }, 0, true},
        {"PlayConvertFileStop", [](void* x) { return QZKAdapterPlayConvertFileStop(x, 0); }, 0, true},
        {"SetPlayMode", [](void* x) { return QZKAdapterSetPlayMode(x, 0, 1, 0, 0, 0); }, 1, true},
        {"GetPlayMode", [](void* x) { return QZKAdapterGetPlayMode(x, 0, 0, 0); }, -1, true},
        {"PlayRePaint", [](void* x) { return QZKAdapterPlayRePaint(x, 0); }, 0, true},
        {"PlayNSynchroRePaint", [](void* x) { return QZKAdapterPlayNSynchroRePaint(x, 0); }, 0, true},
        {"PlayRegisterDrawFun",
         [](void* x) { return QZKAdapterPlayRegisterDrawFun(x, 0, nullptr, nullptr, nullptr); }, 1, true},
        {"PlayOpenSound", [](void* x) { return QZKAdapterPlayOpenSound(x, 0, 1, 0); }, 1, true},
        {"PlayCloseSound", [](void* x) { return QZKAdapterPlayCloseSound(x, 0, 0, 0); }, 1, true},
        {"SetPlayVolume", [](void* x) { return QZKAdapterSetPlayVolume(x, 0, 50, 0, 0); }, 1, true},
        {"GetPlayVolume", [](void* x) { return QZKAdapterGetPlayVolume(x, 0, 0, 0); }, 0, true},
        {"PlaySetMute", [](void* x) { return QZKAdapterPlaySetMute(x, 0, 1, 0, 0); }, 1, true},
        {"PlayGetMute", [](void* x) { return QZKAdapterPlayGetMute(x, 0, 0, 0); }, 0, true},
        {"SetMicPlayVolume", [](void* x) { return QZKAdapterSetMicPlayVolume(x, 50); }, 1, false},
        {"GetMicPlayVolume", [](void* x) { return QZKAdapterGetMicPlayVolume(x); }, 0, false},
        {"SetMicMute", [](void* x) { return QZKAdapterSetMicMute(x, 1); }, 1, false},
        {"GetMicMute", [](void* x) { return QZKAdapterGetMicMute(x); }, 0, false},
        {"GetPlayTimeRange", [](void* x) { return QZKAdapterGetPlayTimeRange(x, 0, begin, end); }, 1, true},
        {"SetPlayTimePos", [](void* x) { return QZKAdapterSetPlayTimePos(x, 0, 1); }, 1, true},
        {"SetPlayTimePosEx", [](void* x) { return QZKAdapterSetPlayTimePosEx(x, 0, 1); }, 1, true},
        {"SetViewArea", [](void* x) { return QZKAdapterSetViewArea(x, 0, rect, 10, 10, 0); }, 1, true},
        {"GetImageInfo", [](void* x) { return QZKAdapterGetImageInfo(x, 0, w, h, bpp, 0); }, 1, true},
        {"GetPosImageData", [](void* x) { return QZKAdapterGetPosImageData(x, 0, 1, nullptr, nullptr, 0); }, 1,
         true},
        {"VideoDisplayscale", [](void* x) { return QZKAdapterVideoDisplayscale(x, 0, 1); }, 1, true},
        {"SetOsdString", [](void* x) { return QZKAdapterSetOsdString(x, 0, 0, nullptr); }, 1, true},
        {"RemoveOsdstring", [](void* x) { return QZKAdapterRemoveOsdstring(x, 0, 0); }, 1, true},
    };
}

TEST(AdapterFailureValues, NullHandle)
{
    // The row's name is added to each message, as the line number alone would not tell which
    // function failed.
    for (const FailureCase& c : Cases())
        EXPECT_EQ(c.call(nullptr), c.failure) << c.name;
}

TEST(AdapterFailureValues, HandleWithoutAdapter)
{
    // The handle itself is valid here, so a function that tests only the handle pointer would go
    // on to use the missing adapter and fail this test.
    auto handle = HandleWithAdapter(false);
    for (const FailureCase& c : Cases())
        EXPECT_EQ(c.call(handle.get()), c.failure) << c.name;
}

TEST(AdapterFailureValues, MissingPlayInstanceOrRecord)
{
    auto handle = HandleWithAdapter(true);
    for (const FailureCase& c : Cases()) {
        // With handle and adapter both present, the zero play or NULL record is the only thing
        // left to refuse. The skipped rows have no such check, and two tests further down cover
        // them.
        if (c.checksWithAdapter) {
            EXPECT_EQ(c.call(handle.get()), c.failure) << c.name;
        }
    }
}

TEST(AdapterFailureValues, OutputsUntouchedWhenACheckFails)
{
    // Nonzero start values make a clearing of the outputs visible, not just a wrong result.
    unsigned long long begin = 7, end = 9;
    int w = 3, h = 4, bpp = 5;
    EXPECT_EQ(QZKAdapterGetPlayTimeRange(nullptr, 0, begin, end), 1);
    EXPECT_EQ(QZKAdapterGetImageInfo(nullptr, 0, w, h, bpp, 0), 1);
    EXPECT_EQ(begin, 7u);
    EXPECT_EQ(end, 9u);
    // One sum covers the three outputs: 3 + 4 + 5 = 12, and setting any of them to zero would
    // lower it.
    EXPECT_EQ(w + h + bpp, 12);
}

// With an adapter, the unchecked sound-input entries reach the play library, which
// does not support them.
TEST(AdapterFailureValues, MicrophoneEntriesForwardThePlayLibrarysAnswer)
{
    auto handle = HandleWithAdapter(true);
    // The value -1 shows that the call got past the layer's own checks, which would have answered
    // 1 for the setters and 0 for the getters.
    EXPECT_EQ(QZKAdapterSetMicPlayVolume(handle.get(), 50), -1);
    EXPECT_EQ(QZKAdapterGetMicPlayVolume(handle.get()), -1);
    EXPECT_EQ(QZKAdapterSetMicMute(handle.get(), 1), -1);
    EXPECT_EQ(QZKAdapterGetMicMute(handle.get()), -1);
}

TEST(AdapterFailureValues, LocalCaptureWithoutRecordFailsInThePlayLibrarysTerms)
{
    auto handle = HandleWithAdapter(true);
    // A missing handle gives 1 for the same call. Callers that tell failures apart must therefore
    // accept both 1 and -1, and may not test for 1 alone.
    EXPECT_EQ(QZKAdapterCapture(handle.get(), nullptr, 1, 0), -1);
    QZKNetDevCaptureParam param{};
    // The value initialization above would have left a terminator, so the whole field is
    // overwritten to remove it.
    std::memset(param.path, 'a', sizeof param.path); // no NUL: refused, not read past
    EXPECT_EQ(QZKAdapterCapture(handle.get(), &param, 1, 0), -1);
}

TEST(AdapterFailureValues, CallsWithoutResultTolerateBadHandles)
{
    VQPlayGetFileInfoParam info{};
    // These functions return nothing, so the main point is that each call comes back without a
    // crash.
    QZKAdapterGetFileInfo(nullptr, &info);
    QZKAdapterChangeRenderProportion(nullptr, 0, 1);
    auto bare = HandleWithAdapter(false);
    QZKAdapterGetFileInfo(bare.get(), &info);
    QZKAdapterChangeRenderProportion(bare.get(), 0, 1);
    auto handle = HandleWithAdapter(true);
    QZKAdapterGetFileInfo(handle.get(), nullptr);
    QZKAdapterChangeRenderProportion(handle.get(), 0, 1); // play passed on untested: NULL does nothing
    QZKAdapterStopLocalPlayHandle(nullptr);
    // Unlike a stop with a context, this one does not take ownership, so the smart pointer keeps
    // the handle and frees it at the end of the test. Calling release() here would leak it.
    QZKAdapterStopLocalPlayHandle(bare.get()); // no context: nothing, the handle stays the caller's
    // The record was passed only with unusable handles, so it must still be as zeroed above.
    EXPECT_EQ(info.beginTime, 0u);
}

TEST(AdapterFailureValues, OpeningCallsWithoutRecordsGiveNull)
{
    PlayPreviewParam preview{nullptr, nullptr, 0x140};
    QZKLocalRecordPlayFileListParam list{};
    QZKLocalRecordPlayParam file{};
    // The flag starts as false, and the check at the end shows that no refused list open raises
    // it.
    bool flag = false;
    EXPECT_EQ(QZKAdapterStartLocalFileListPlay(0, nullptr, &list, &flag, false), nullptr);
    EXPECT_EQ(QZKAdapterStartLocalFileListPlay(0, &preview, nullptr, &flag, false), nullptr);
    EXPECT_EQ(QZKAdapterStartLocalPlayHandle(0, nullptr, &file), nullptr);
    EXPECT_EQ(QZKAdapterStartLocalPlayHandle(0, &preview, nullptr), nullptr);
    // Here both records exist, but the value-initialized list has no entries and a count of zero,
    // which is refused like a missing record.
    EXPECT_EQ(QZKAdapterStartLocalFileListPlay(0, &preview, &list, &flag, false), nullptr) << "empty list";
    EXPECT_FALSE(flag);
    QZKAdapterRelease();
}

TEST(AdapterFailureValues, UnsupportedEntries)
{
    EXPECT_EQ(QZKAdapterPlay264ToAviStart(0, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(QZKAdapterPlay264ToAviStop(0), 1);
    EXPECT_EQ(QZKAdapterShowWaterMark(0), 1);
    // There is no result to compare; the call only has to return.
    QZKAdapterUseWaterMarkDecorder(1);
    EXPECT_EQ(QZKAdapterCreatePicbylocalFile(nullptr), 1);
}

// The size counts the terminator: with size 4, the ten-character text gives three characters and a
// NUL. The buffer is larger than the size passed, so that a write past it would be seen.
TEST(AdapterStringCopy, TextCopyAlwaysEndsWithNul)
{
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    QString text = QStringLiteral("0123456789");
    QMemcpy(buffer, text, 4);
    EXPECT_STREQ(buffer, "012");
    EXPECT_EQ(buffer[4], 'x') << "only size bytes are touched";

    QString empty;
    // Refilling the buffer removes the NUL of the first copy. An empty text then writes nothing at
    // all, not even a terminator, so a caller has to initialize the target itself.
    std::memset(buffer, 'x', sizeof buffer);
    QMemcpy(buffer, empty, 4);
    EXPECT_EQ(buffer[0], 'x');
    QString shorter = QStringLiteral("ab");
    QMemcpy(buffer, shorter, 8);
    // A short text is padded with NULs up to the size, here two characters and six NULs. Both
    // strings are built with an explicit length, because otherwise they would end at the first
    // NUL.
    EXPECT_EQ(std::string(buffer, 8), std::string("ab\0\0\0\0\0\0", 8));
}

// This overload differs from the QString one: it uses all of the size for characters. A caller who
// needs a terminated string must pass one less than the buffer size and set the last byte.
TEST(AdapterStringCopy, CharCopyWithoutNulFillsTheWholeSize)
{
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    char text[] = "0123456789";
    QMemcpy(buffer, text, 4);
    // Comparing five bytes shows both that the fourth character was copied and that the byte after
    // it was left alone.
    EXPECT_EQ(std::string(buffer, 5), std::string("0123x")) << "four characters, no NUL";

    char shorter[] = "ab";
    QMemcpy(buffer, shorter, 8);
    EXPECT_EQ(std::string(buffer, 8), std::string("ab\0\0\0\0\0\0", 8));

    std::memset(buffer, 'x', sizeof buffer);
    char empty[] = "";
    // An empty source, a NULL target and a NULL source are each ignored. The cast on the last one
    // gives the null pointer the type char*, so that it selects this overload.
    QMemcpy(buffer, empty, 4);
    QMemcpy(nullptr, text, 4);
    QMemcpy(buffer, static_cast<char*>(nullptr), 4);
    EXPECT_EQ(buffer[0], 'x');
}

} // namespace
