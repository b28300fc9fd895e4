// Parameter sets out of a foreign file's decoder configuration: both layouts, a
// configuration already in start-code form, and every cut-off configuration refused.
#include <gtest/gtest.h>

#include <vector>

#include "toolkit/vq_parameter_sets.h"

namespace {

using Bytes = std::vector<uint8_t>;

// avcC: version, profile, compatibility, level, length size, one SPS, one PPS.
const Bytes kAvcC = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 1, 2, 3, 1, 0, 2, 0x68, 9};
// hvcC: version, 21 bytes of profile and format, then VPS, SPS and PPS arrays.
Bytes HvcC()
{
    Bytes c = {1};
    c.resize(22, 0);
    c[21] = 0x0F; // four-byte lengths
    const Bytes arrays = {3, 0x20, 0, 1, 0, 3, 0x40, 1, 7, 0x21, 0, 1, 0, 3, 0x42, 1, 8, 0x22, 0, 1, 0, 2, 0x44, 1};
    c.insert(c.end(), arrays.begin(), arrays.end());
    return c;
}

TEST(Mp4ParameterSets, BothLayoutsBecomeStartCodeUnits)
{
    Bytes out;
    ASSERT_TRUE(vq::Mp4ParameterSetsToAnnexB(kAvcC.data(), kAvcC.size(), false, &out));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 9}));
    EXPECT_TRUE(vq::PayloadHasSequenceParameterSet(out.data(), out.size(), false));

    const Bytes hvcc = HvcC();
    out.clear();
    ASSERT_TRUE(vq::Mp4ParameterSetsToAnnexB(hvcc.data(), hvcc.size(), true, &out));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x40, 1, 7, 0, 0, 0, 1, 0x42, 1, 8, 0, 0, 0, 1, 0x44, 1}));
    EXPECT_TRUE(vq::PayloadHasSequenceParameterSet(out.data(), out.size(), true));
    EXPECT_FALSE(vq::PayloadHasSequenceParameterSet(out.data(), out.size(), false));

    const Bytes annexB = {0, 0, 0, 1, 0x67, 5};
    out.clear();
    ASSERT_TRUE(vq::Mp4ParameterSetsToAnnexB(annexB.data(), annexB.size(), false, &out));
    EXPECT_EQ(out, annexB);
}

TEST(Mp4ParameterSets, CutOffOrMalformedConfigurationsAreRefused)
{
    const Bytes hvcc = HvcC();
    for (bool hevc : {false, true}) {
        const Bytes& full = hevc ? hvcc : kAvcC;
        for (size_t cut = 0; cut < full.size(); ++cut) {
            Bytes out = {0xAA};
            EXPECT_FALSE(vq::Mp4ParameterSetsToAnnexB(full.data(), cut, hevc, &out)) << "cut at " << cut;
            EXPECT_EQ(out, Bytes{0xAA}) << "output untouched";
        }
    }
    Bytes badVersion = kAvcC;
    badVersion[0] = 2;
    Bytes zeroLength = kAvcC;
    zeroLength[7] = 0;
    zeroLength[6] = 0;
    Bytes out;
    EXPECT_FALSE(vq::Mp4ParameterSetsToAnnexB(badVersion.data(), badVersion.size(), false, &out));
    EXPECT_FALSE(vq::Mp4ParameterSetsToAnnexB(zeroLength.data(), zeroLength.size(), false, &out));
    EXPECT_TRUE(out.empty());
}

} // namespace
