// Decoder configuration records: avcC and hvcC built from a key frame, compared with the
// boxes ffmpeg writes for the same stream, and the builders' rules on hand-made frames.
#include <gtest/gtest.h>

#include "mp4_test_util.h"
#include "toolkit/vq_extra_data.h"

namespace {

using namespace mp4test;

Bytes StartCode()
{
    return {0, 0, 0, 1};
}

// An SEI unit of about `payload` bytes (user data unregistered), without emulation hazards.
Bytes MakeSei(bool hevc, size_t payload)
{
    Bytes b = StartCode();
    if (hevc) {
        b.push_back(39 << 1);
        b.push_back(1);
    } else {
        b.push_back(6);
    }
    b.push_back(5); // user data unregistered
    size_t n = payload;
    while (n >= 255) {
        b.push_back(255);
        n -= 255;
    }
    b.push_back(uint8_t(n));
    for (size_t i = 0; i < payload; ++i)
        b.push_back(uint8_t(0x40 + i % 64));
    b.push_back(0x80);
    return b;
}

Bytes MakeAud(bool hevc)
{
    Bytes b = StartCode();
    if (hevc) {
        b.insert(b.end(), {35 << 1, 1, 0x50});
    } else {
        b.insert(b.end(), {9, 0xF0});
    }
    return b;
}

struct Units {
    std::vector<Bytes> list;
    int Type(size_t i, bool hevc) const { return hevc ? (list[i][0] >> 1) & 0x3F : list[i][0] & 0x1F; }
};

Units Split(const Bytes& annexB)
{
    Units u;
    VQNalUnitWalker w(annexB.data(), annexB.data() + annexB.size());
    const uint8_t* p;
    uint32_t n;
    while (w.Next(&p, &n))
        u.list.emplace_back(p, p + n);
    return u;
}

Bytes Join(const std::vector<Bytes>& units)
{
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// hvcC without its SEI arrays (ffmpeg leaves SEI out of the record).
Bytes WithoutSeiArrays(const Bytes& hvcc)
{
    if (hvcc.size() < 23)
        return {};
    Bytes out(hvcc.begin(), hvcc.begin() + 22);
    size_t pos = 23;
    int kept = 0;
    Bytes arrays;
    for (int a = 0; a < hvcc[22] && pos + 3 <= hvcc.size(); ++a) {
        const size_t start = pos;
        const int type = hvcc[pos] & 0x3F;
        const int count = int(BE(&hvcc[pos + 1], 2));
        pos += 3;
        for (int i = 0; i < count && pos + 2 <= hvcc.size(); ++i)
            pos += 2 + size_t(BE(&hvcc[pos], 2));
        if (type == 39 || type == 40)
            continue;
        arrays.insert(arrays.end(), hvcc.begin() + long(start), hvcc.begin() + long(pos));
        ++kept;
    }
    out.push_back(uint8_t(kept));
    out.insert(out.end(), arrays.begin(), arrays.end());
    return out;
}

struct ConfigCase {
    const char* name;
    bool hevc;
    bool audSeiFirst; // AUD and a 2 KB SEI ahead of the parameter sets
};

class ConfigAgainstFfmpeg : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigAgainstFfmpeg, RecordEqualsFfmpegs)
{
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    const ConfigCase c = GetParam();
    const std::string raw = vqtest::MediaFixture(c.hevc ? "h265" : "h264", "none", c.hevc ? "hevc" : "h264", 1);
    ASSERT_FALSE(raw.empty());
    vqtest::TempDir dir;
    std::string input = raw;
    if (c.audSeiFirst) {
        Bytes stream = MakeAud(c.hevc);
        const Bytes sei = MakeSei(c.hevc, 2000);
        stream.insert(stream.end(), sei.begin(), sei.end());
        const Bytes body = ReadAll(raw);
        stream.insert(stream.end(), body.begin(), body.end());
        input = dir.file(c.hevc ? "in.hevc" : "in.h264");
        WriteAll(input, stream);
    }
    const std::string ref = dir.file("ref.mp4");
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-i", input, "-c", "copy"};
    if (c.hevc)
        args.insert(args.end(), {"-tag:v", "hvc1"});
    args.push_back(ref);
    int st = -1;
    vqtest::RunCapture(args, &st);
    ASSERT_EQ(st, 0);

    std::vector<vqtest::MediaFrame> frames;
    std::string err;
    ASSERT_TRUE(vqtest::LoadMediaFrames(input, frames, &err)) << err;
    ASSERT_FALSE(frames.empty());
    if (c.audSeiFirst) { // the parameter sets of the key frame lie past its first kilobyte
        ASSERT_GT(frames[0].head().FrameSize, 2000u);
    }
    const std::string ours = dir.file("ours.mp4");
    ASSERT_TRUE(Mux(ours, frames));

    const char* box = c.hevc ? "hvcC" : "avcC";
    const Bytes want = BodyOf(ReadAll(ref), box);
    Bytes got = BodyOf(ReadAll(ours), box);
    ASSERT_FALSE(want.empty());
    ASSERT_FALSE(got.empty());
    if (c.hevc)
        got = WithoutSeiArrays(got);
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Streams, ConfigAgainstFfmpeg,
                         ::testing::Values(ConfigCase{"h264", false, false}, ConfigCase{"h264_aud_sei", false, true},
                                           ConfigCase{"h265", true, false}, ConfigCase{"h265_aud_sei", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Units of the first key frame of a fixture stream.
Units FirstKeyFrameUnits(bool hevc)
{
    const std::string raw = vqtest::MediaFixture(hevc ? "h265" : "h264", "none", hevc ? "hevc" : "h264", 1);
    std::vector<vqtest::MediaFrame> frames;
    if (raw.empty() || !vqtest::LoadMediaFrames(raw, frames) || frames.empty())
        return {};
    return Split(Bytes(frames[0].payload(), frames[0].payload() + frames[0].head().FrameSize));
}

const Bytes* Find(const Units& u, int type, bool hevc)
{
    for (size_t i = 0; i < u.list.size(); ++i)
        if (u.Type(i, hevc) == type)
            return &u.list[i];
    return nullptr;
}

Bytes Build(bool hevc, const Bytes& data)
{
    Bytes out(64 * 1024);
    int size = int(out.size());
    const int r = hevc ? vq_extra_data_h265(data.data(), int(data.size()), out.data(), &size)
                       : vq_extra_data_h264(data.data(), int(data.size()), out.data(), &size);
    out.resize(r == 0 ? size_t(size) : 0);
    return out;
}

TEST(AvcConfig, BuilderRules)
{
    const Units u = FirstKeyFrameUnits(false);
    const Bytes* sps = Find(u, 7, false);
    const Bytes* pps = Find(u, 8, false);
    ASSERT_TRUE(sps && pps);

    // Record layout: version, profile/compat/level from the SPS, sizes, then the units.
    const Bytes rec = Build(false, Join({*sps, *pps}));
    ASSERT_EQ(rec.size(), 11 + sps->size() + pps->size());
    EXPECT_EQ(rec[0], 1);
    EXPECT_EQ(rec[1], (*sps)[1]);
    EXPECT_EQ(rec[3], (*sps)[3]);
    EXPECT_EQ(rec[4], 0xFF);
    EXPECT_EQ(rec[5], 0xE1);

    // Only an SPS: no record. A 3-byte start code at the front: no record.
    EXPECT_TRUE(Build(false, Join({*sps})).empty());
    Bytes three = Join({*sps, *pps});
    three.erase(three.begin());
    EXPECT_TRUE(Build(false, three).empty());

    // Two SPS: the last one is taken.
    Bytes other = *sps;
    other[3] ^= 0x01; // another level
    const Bytes two = Build(false, Join({*sps, other, *pps}));
    ASSERT_FALSE(two.empty());
    EXPECT_EQ(two[3], other[3]);

    // Parameter sets split by 3-byte start codes are still told apart.
    Bytes mixed = {0, 0, 0, 1};
    mixed.insert(mixed.end(), sps->begin(), sps->end());
    mixed.insert(mixed.end(), {0, 0, 1});
    mixed.insert(mixed.end(), pps->begin(), pps->end());
    EXPECT_EQ(Build(false, mixed), rec);

    // A record that does not fit the caller's buffer is not written.
    Bytes small(8);
    int size = int(small.size());
    const Bytes data = Join({*sps, *pps});
    EXPECT_EQ(vq_extra_data_h264(data.data(), int(data.size()), small.data(), &size), -1);
    EXPECT_EQ(size, 0);
}

TEST(HevcConfig, SeiArrayFollowsParameterSetsIncomplete)
{
    const Units u = FirstKeyFrameUnits(true);
    const Bytes* vps = Find(u, 32, true);
    const Bytes* sps = Find(u, 33, true);
    const Bytes* pps = Find(u, 34, true);
    ASSERT_TRUE(vps && sps && pps);
    const Bytes seiUnit = MakeSei(true, 40);
    const Bytes sei(seiUnit.begin() + 4, seiUnit.end());

    const Bytes rec = Build(true, Join({*vps, *sps, *pps, sei}));
    ASSERT_GE(rec.size(), 23u);
    ASSERT_EQ(rec[22], 4);
    size_t pos = 23;
    const int wantTypes[4] = {32, 33, 34, 39};
    for (int a = 0; a < 4; ++a) {
        ASSERT_LT(pos + 3, rec.size() + 1);
        EXPECT_EQ(rec[pos] & 0x3F, wantTypes[a]);
        EXPECT_EQ(rec[pos] >> 7, a < 3 ? 1 : 0) << "completeness of array " << a;
        const int count = int(BE(&rec[pos + 1], 2));
        pos += 3;
        for (int i = 0; i < count; ++i)
            pos += 2 + size_t(BE(&rec[pos], 2));
    }
    EXPECT_EQ(pos, rec.size());
    EXPECT_EQ(rec[21] & 3, 3); // length size 4

    // Without a PPS, or with a damaged SPS, nothing is built.
    EXPECT_TRUE(Build(true, Join({*vps, *sps})).empty());
    // A cut-off SPS is read as far as it goes and no further (the sanitizer build checks).
    for (size_t keep = 2; keep < sps->size(); keep += 3) {
        Bytes cut(sps->begin(), sps->begin() + long(keep));
        Build(true, Join({*vps, cut, *pps}));
    }
}

} // namespace
