// The instance interface behind the C entries: a kind that implements nothing answers
// every entry with its default; the entries that build or rearrange arguments hand the
// instance exactly what they should.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/PlayInstance.h"
#include "VQPlay.h"

namespace {

// The tests drive the C entries with two kinds of CPlayInstance. BareInstance overrides nothing,
// so whatever an entry returns for it comes from the base class or from the entry itself.
// ProbeInstance overrides the operations under test and stores what reaches them in public fields,
// which the tests read after each call. Each test builds its own instance and passes its address
// as the handle, so no state is shared between tests, but within one test the fields keep their
// values from call to call.
class BareInstance : public CPlayInstance {};

// One table row: an entry wrapped so that it needs only the handle, and the answer expected of it.
// The long long result holds both the int answers and the played time.
struct DefaultCase {
    const char* name;
    std::function<long long(VQPlayHandle)> call;
    long long expected;
};

TEST(PlayInstanceDefaults, KindWithoutOverridesAnswersTheDefaults)
{
    // Kind() answers -1 until a subclass sets m_nKind, as ProbeInstance does in its constructor.
    BareInstance bare;
    EXPECT_EQ(bare.Kind(), -1);
    VQPlayHandle h = &bare;
    // Both start at 7, so the zeros checked after the loop can only come from a write by the
    // entry, even though that entry answers -1.
    uint64_t b = 7, e = 7;
    VQFILE_INFO info{};
    VQFILE_INFO_EX infoEx{};
    VQFILE_INFOEx pic{};
    VQPlayFrameInfo frameInfo{};
    // Rows that need an output or a record capture the locals above by reference, so the table has
    // to be used while those locals live. Every other row passes fixed or null arguments.
    const DefaultCase cases[] = {
        {"StartPlay", [](VQPlayHandle x) { return VQPlayStartPlay(x); }, -1},
        {"OpenPlayFile", [](VQPlayHandle x) { return VQPlayOpenPlayFile(x, "/tmp/x.vy"); }, -1},
        {"InputNetFrame", [](VQPlayHandle x) { return VQPlayInputNetFrame(x, nullptr, 0); }, -1},
        {"GetCurPlayedTime", [](VQPlayHandle x) { return (long long)VQPlayGetCurPlayedTime(x); }, 0},
        {"WindowInZoomStatus", [](VQPlayHandle x) { return VQPlayWindowInZoomStatus(x); }, 0},
        {"GetKeyFrameCount", [](VQPlayHandle x) { return VQPlayGetKeyFrameCount(x); }, 0},
        {"GetPlayMode", [](VQPlayHandle x) { return VQPlayGetPlayMode(x); }, -1},
        {"GetPosImage", [](VQPlayHandle x) { return VQPlayGetPosImage(x, 1, nullptr); }, -1},
        {"SetPlayVolume_s", [](VQPlayHandle x) { return VQPlaySetPlayVolume_s(x, 5); }, -1},
        {"StartDualTalk", [](VQPlayHandle x) { return VQPlayStartDualTalk(x, nullptr); }, -1},
        {"AddSyncPlayInstance", [](VQPlayHandle x) { return VQPlayAddSyncPlayInstance(x, x); }, -1},
        {"GetPlayFileTimeRange", [&](VQPlayHandle x) { return VQPlayGetPlayFileTimeRange(x, &b, &e); }, -1},
        {"StartlocalrecordFile", [&](VQPlayHandle x) { return VQPlayStartlocalrecordFile(x, &info); }, -1},
        {"StartlocalrecordFileEx", [&](VQPlayHandle x) { return VQPlayStartlocalrecordFileEx(x, &infoEx); }, -1},
        {"CreatePicbylocalFile", [&](VQPlayHandle x) { return VQPlayCreatePicbylocalFile(x, &pic); }, -1},
        {"GetFrameInfo", [&](VQPlayHandle x) { return VQPlayGetFrameInfo(x, &frameInfo); }, -1},
        {"ConvertFileStart", [](VQPlayHandle x) { return VQPlayConvertFileStart(x, "a", "b", nullptr, nullptr); }, -1},
        {"SetCapturePictureCallback", [](VQPlayHandle x) { return VQPlaySetCapturePictureCallback(x, 0, nullptr, nullptr); }, -1},
    };
    for (const DefaultCase& c : cases)
        EXPECT_EQ(c.call(h), c.expected) << c.name;
    // The time range is written even when the instance left it unset.
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(e, 0u);
    // Operations reached by no entry keep their documented defaults.
    EXPECT_EQ(bare.ReservedOperationB(), -1);
    // B answers -1 while C and D answer 0, so a subclass that leaves them alone inherits different
    // answers.
    EXPECT_EQ(bare.ReservedOperationC(), 0);
    EXPECT_EQ(bare.ReservedOperationD(), 0);
    bare.ReservedOperationA();
    bare.RenderNotify(0);
}

// Records what the entries hand over.
class ProbeInstance : public CPlayInstance {
public:
    // The flag is optional: without it the destructor reports nothing. Kind 2 sets this instance
    // apart from the base class's -1.
    explicit ProbeInstance(bool* destroyed = nullptr) : m_destroyed(destroyed) { m_nKind = 2; }
    ~ProbeInstance() override
    {
        if (m_destroyed)
            *m_destroyed = true;
    }

    // Answers 3, which is neither success nor the default -1, so the test can tell that the entry
    // passes the instance's own result through.
    int OpenPlayFile(const char* path, const char* password, int index) override
    {
        calls.push_back("OpenPlayFile");
        lastPath = path ? path : "";
        passwordWasNull = password == nullptr;
        lastInt = index;
        return 3;
    }
    int SetPlayMode(int mode, int argument) override
    {
        calls.push_back("SetPlayMode");
        lastInt = mode;
        lastInt2 = argument;
        return 0;
    }
    int SetMute(bool mute) override
    {
        lastBool = mute;
        return 0;
    }
    int GetMute() override { return lastBool ? 1 : 0; }
    // The record is copied because it is only known to be valid during the call. The copy still
    // holds the caller's path pointer, so the text itself goes into lastPath.
    int StartlocalrecordFile(VQFILE_INFO* info) override
    {
        std::memcpy(&recordInfo, info, sizeof recordInfo);
        lastPath = info->path ? info->path : "";
        return 0;
    }
    int SwitchRecordFile(const _SwitchRecordFileParam_* param) override
    {
        std::memcpy(&switchParam, param, sizeof switchParam);
        lastPath = param->path ? param->path : "";
        return 0;
    }
    // Takes a byte copy of the whole configuration, so fields the entry did not set can be checked
    // as well as those it did.
    int StartDualTalk(AudioTalkConfig_Ex* config) override
    {
        std::memcpy(&talk, config, sizeof talk);
        return 0;
    }
    // Checks that both references arrive as 0 whatever the caller's variables held, then writes 11
    // and 22 for the entry to carry back.
    int StopLocalRecord(uint64_t& begin, uint64_t& end) override
    {
        EXPECT_EQ(begin, 0u);
        EXPECT_EQ(end, 0u);
        begin = 11;
        end = 22;
        return 0;
    }
    int SetCapturePictureCallback(VQPlayCaptureCallback, void* user, int format) override
    {
        lastPointer = user;
        lastInt = format;
        return 0;
    }
    int RegisterDrawFun(VQPlayDrawCallback, void* user, void* second) override
    {
        lastPointer = user;
        secondPointer = second;
        return 0;
    }
    // The image record is ignored, and passwordWasNull is used here for the capture path rather
    // than a password.
    int GetPosImage(uint64_t time, const char* capturePath, IMAGE_INFO*) override
    {
        lastTime = time;
        passwordWasNull = capturePath == nullptr;
        return -1;
    }
    int AddSyncPlayInstance(unsigned long handle) override
    {
        lastHandle = handle;
        return 0;
    }
    int SetZoomCallback(const VQPlayZoomCallbackParam*) override
    {
        calls.push_back("SetZoomCallback");
        return 0;
    }

    // Only OpenPlayFile, SetPlayMode and SetZoomCallback add their names here; the other overrides
    // leave their trace in the fields below.
    std::vector<std::string> calls;
    std::string lastPath;
    bool passwordWasNull = false;
    bool lastBool = false;
    int lastInt = 0, lastInt2 = 0;
    void* lastPointer = nullptr;
    void* secondPointer = nullptr;
    uint64_t lastTime = 0;
    unsigned long lastHandle = 0;
    VQFILE_INFO recordInfo{};
    _SwitchRecordFileParam_ switchParam{};
    AudioTalkConfig_Ex talk{};

private:
    // Not owned: it points at the test's flag, which has to outlive the instance because the
    // destructor writes through it.
    bool* m_destroyed;
};

TEST(PlayInstanceForwarding, EntriesHandTheInstanceTheirArguments)
{
    ProbeInstance probe;
    VQPlayHandle h = &probe;

    // The short form supplies the missing arguments itself: a null password and index 0.
    EXPECT_EQ(VQPlayOpenPlayFile(h, "/rec/a.vy"), 3);
    EXPECT_EQ(probe.lastPath, "/rec/a.vy");
    EXPECT_TRUE(probe.passwordWasNull);
    EXPECT_EQ(probe.lastInt, 0);

    // The plain form hands over argument 0, while the Ex form passes the caller's value, here 9.
    EXPECT_EQ(VQPlaySetPlayMode(h, 16), 0);
    EXPECT_EQ(probe.lastInt2, 0);
    EXPECT_EQ(VQPlaySetPlayModeEx(h, 48, 9), 0);
    EXPECT_EQ(probe.lastInt, 48);
    EXPECT_EQ(probe.lastInt2, 9);

    // The low byte of 0x100 is zero, so a mute value cut to eight bits would arrive as false.
    // Reading back 1 shows that any nonzero int counts as mute.
    EXPECT_EQ(VQPlaySetMute_s(h, 0x100), 0);
    EXPECT_EQ(VQPlayGetMute_s(h), 1);

    int user = 0;
    EXPECT_EQ(VQPlaySetCapturePictureCallback(h, 7, nullptr, &user), 0);
    EXPECT_EQ(probe.lastPointer, &user);
    EXPECT_EQ(probe.lastInt, 7);

    int second = 0;
    // Set beforehand so that the null seen after the plain form must have been passed by the
    // entry, not left over from the field's initial value.
    probe.secondPointer = &second;
    EXPECT_EQ(VQPlayRegisterDrawFun(h, nullptr, &user), 0);
    EXPECT_EQ(probe.secondPointer, nullptr);
    EXPECT_EQ(VQPlayRegisterDrawFun_s(h, nullptr, &user, &second), 0);
    EXPECT_EQ(probe.secondPointer, &second);

    EXPECT_EQ(VQPlayGetPosImage(h, 1234, nullptr), -1);
    EXPECT_EQ(probe.lastTime, 1234u);
    EXPECT_TRUE(probe.passwordWasNull);

    ProbeInstance member;
    EXPECT_EQ(VQPlayAddSyncPlayInstance(h, &member), 0);
    // The member crosses the interface as an integer, so its address has to come through the
    // conversion unchanged.
    EXPECT_EQ(probe.lastHandle, reinterpret_cast<unsigned long>(&member));

    VQPlaySetZoomCallback(h, nullptr); // a null record does nothing
    // The entry itself drops the null record: the override would have logged its name had it been
    // reached.
    EXPECT_TRUE(std::find(probe.calls.begin(), probe.calls.end(), "SetZoomCallback") == probe.calls.end());
    VQPlayZoomCallbackParam zoom{};
    VQPlaySetZoomCallback(h, &zoom);
    EXPECT_EQ(probe.calls.back(), "SetZoomCallback");
}

// These entries take loose arguments and build the record the instance expects. Fields without a
// matching argument must be zero or null, since an instance reads the whole record.
TEST(PlayInstanceForwarding, EntriesThatBuildARecordZeroFillIt)
{
    ProbeInstance probe;
    VQPlayHandle h = &probe;

    EXPECT_EQ(VQPlayStartlocalrecord(h, "/rec/out.avi", 5, 1), 0);
    EXPECT_EQ(probe.lastPath, "/rec/out.avi");
    EXPECT_EQ(probe.recordInfo.pictureTemplate, nullptr);
    EXPECT_EQ(probe.recordInfo.option, 5);
    EXPECT_EQ(probe.recordInfo.recordAtOutput, 1);
    EXPECT_EQ(probe.recordInfo.reserved0, nullptr);

    EXPECT_EQ(VQPlaySwitchRecordFile(h, "/rec/next.avi", 2, 3), 0);
    EXPECT_EQ(probe.lastPath, "/rec/next.avi");
    EXPECT_EQ(probe.switchParam.option, 2);
    EXPECT_EQ(probe.switchParam.reserved, 3);
    EXPECT_EQ(probe.switchParam.password, nullptr);

    const int head[4] = {8000, 16, 3, 0};
    // The pattern replaces the zeros the field started with, so the zeros found later must have
    // come from the entry's record.
    std::memset(&probe.talk, 0xAB, sizeof probe.talk);
    EXPECT_EQ(VQPlayStartDualTalk(h, head), 0);
    EXPECT_EQ(probe.talk.sampleRate, 8000);
    EXPECT_EQ(probe.talk.bitsPerSample, 16);
    EXPECT_EQ(probe.talk.encodeType, 3);
    EXPECT_EQ(probe.talk.externalInput, 0);
    EXPECT_EQ(probe.talk.receiveMode, 0);
    // The four ints of head fill the first 16 bytes. Everything after them, receiveMode included,
    // has no source in the argument and has to be zero.
    const unsigned char* rest = reinterpret_cast<const unsigned char*>(&probe.talk) + 16;
    EXPECT_TRUE(std::all_of(rest, rest + sizeof probe.talk - 16, [](unsigned char c) { return c == 0; }));

    // The 5s must not reach the instance: the override expects zeros, so the entry hands it
    // variables of its own and copies 11 and 22 out afterwards.
    uint64_t begin = 5, end = 5;
    EXPECT_EQ(VQPlayStoplocalrecord(h, &begin, &end), 0);
    EXPECT_EQ(begin, 11u);
    EXPECT_EQ(end, 22u);
    // Either output may be null; the instance is still called with valid references.
    EXPECT_EQ(VQPlayStoplocalrecord(h, nullptr, nullptr), 0);
}

// The entries answer -1 for a null record before calling the instance. The probe's record
// overrides copy from the pointer without testing it, so they depend on that check.
TEST(PlayInstanceForwarding, RequiredRecordsAreCheckedBeforeTheInstance)
{
    ProbeInstance probe;
    VQPlayHandle h = &probe;
    EXPECT_EQ(VQPlayStartlocalrecordFile(h, nullptr), -1);
    EXPECT_EQ(VQPlayStartlocalrecordFileEx(h, nullptr), -1);
    EXPECT_EQ(VQPlayCreatePicbylocalFile(h, nullptr), -1);
    EXPECT_EQ(VQPlayGetFrameInfo(h, nullptr), -1);
    EXPECT_EQ(VQPlayGetNetFrameInfo(h, nullptr), -1);
    EXPECT_EQ(VQPlaySetOsdString(h, 0, nullptr), -1);
    int user = 0;
    // The callback and its user pointer are both required: leaving out either one is refused.
    EXPECT_EQ(VQPlayRegisterSetAudioDbCallback(h, nullptr, &user), -1);
    EXPECT_EQ(VQPlayRegisterSetAudioDbCallback(h, [](int, void*) {}, nullptr), -1);
    EXPECT_TRUE(probe.recordInfo.path == nullptr);
}

TEST(PlayInstanceForwarding, DestroyDeletesThroughTheVirtualDestructor)
{
    bool destroyed = false;
    // On the heap because the destroy entry deletes the instance; the handle must not be used
    // after that call.
    VQPlayHandle h = new ProbeInstance(&destroyed);
    EXPECT_EQ(VQPlayDestroyPlayInstance(h), 0);
    // The entry knows only the base type, so this flag is set only if the base destructor is
    // virtual and ProbeInstance's own destructor runs.
    EXPECT_TRUE(destroyed);
}

} // namespace
