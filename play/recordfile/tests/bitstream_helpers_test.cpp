/*
 * Table-driven checks of the two start-code searches, the in-place converters between
 * length-prefixed and Annex-B samples, and the unit walker. The searches run through one adapter
 * that turns the returned pointer into an offset, so a miss shows up in a table as the buffer's
 * size. The converters are held to one contract from both sides: 0 when the sample is now in the
 * wanted form, -1 with its bytes unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "toolkit/vq_bitstream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Offset of the result from the range start; the range's size means "end".
template <typename Find>
long Search(Find find, const Bytes& b, size_t lead = 0)
{
    // The range starts lead bytes in, but the offset is counted from the buffer's start, so a hit
    // includes lead and a miss is b.size() whatever lead is.
    const uint8_t* p = b.data() + lead;
    return find(p, b.data() + b.size()) - b.data();
}

TEST(BitstreamHelpers, StartCodeSearchTable)
{
    // The two searches differ in code length and in the byte needed behind the code. In 00 00 00
    // 00 01 the long code is found at 1; the short one would sit at 2, but nothing follows its 01,
    // so that search reports 5, the end.
    struct Case {
        const char* name;
        Bytes bytes;
        long kmp;  // kmp_avc_find_startcode: first 00 00 00 01
        long find; // mp4_avc_find_startcode: first 00 00 01 with a byte after it
    } cases[] = {
        {"five-byte code", {0, 0, 0, 0, 1}, 1, 5},
        {"three-byte code alone", {0, 0, 1}, 3, 3},
        {"four-byte code then a byte", {0, 0, 0, 1, 0xAA}, 0, 1},
        {"four-byte code alone", {0, 0, 0, 1}, 0, 4},
        {"three-byte code then a byte", {0xAA, 0, 0, 1, 0x65}, 5, 1},
        {"empty", {}, 0, 0},
        {"no zero", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 9, 9},
        {"01 without enough zeros", {0, 1, 0, 0, 2, 0, 0, 0, 2, 7}, 10, 10},
        {"zeros then 02 then code", {0, 0, 0, 2, 0, 0, 0, 1, 9}, 4, 5},
        {"code deep in a long run",
         {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 1, 0x41, 9, 9, 9, 9, 9}, 18, 19},
        {"code in the last bytes", {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 1, 5}, 16, 12},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Search(kmp_avc_find_startcode, c.bytes), c.kmp) << c.name;
        EXPECT_EQ(Search(mp4_avc_find_startcode, c.bytes), c.find) << c.name;
    }
}

TEST(BitstreamHelpers, WordScanAgreesWithBytewiseAtEveryAlignment)
{
    // The word loop must find the same position as a plain byte scan wherever the code
    // lies relative to a word boundary and to the range end.
    for (size_t lead = 0; lead < 4; ++lead)
        for (size_t at = 0; at < 24; ++at)
            for (size_t len = 0; len < 32; ++len) {
                // The filler can be no part of a start code, so the planted one is the only
                // possible match.
                Bytes b(lead + len, 0x55);
                // Code bytes past the end are dropped, so ranges that stop inside the code or
                // before it are covered too.
                for (size_t k = 0; k < 3; ++k)
                    if (lead + at + k < b.size())
                        b[lead + at + k] = k == 2 ? 1 : 0;
                long want = long(b.size());
                // The bound demands a byte after the 01. With lead 0 and the code at 4, a length
                // of 7 is a miss (7) and a length of 8 a hit (4). Adding to q instead of
                // subtracting from the size keeps short buffers from wrapping around.
                for (size_t q = lead; q + 3 < b.size(); ++q)
                    if (b[q] == 0 && b[q + 1] == 0 && b[q + 2] == 1) {
                        want = long(q);
                        break;
                    }
                ASSERT_EQ(Search(mp4_avc_find_startcode, b, lead), want) << lead << " " << at << " " << len;
            }
}

TEST(BitstreamHelpers, ConversionTable)
{
    // Both forms spend four bytes in front of a unit, which lets the conversion keep the size. The
    // second unit is one byte long, so its length field and a start code are the same bytes.
    const Bytes lengthPrefixed = {0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 1, 0xCC};
    const Bytes annexB = {0, 0, 0, 1, 0xAA, 0xBB, 0, 0, 0, 1, 0xCC};

    Bytes b = lengthPrefixed;
    ASSERT_EQ(vq_write_mp4_to_annexb(b.data(), int(b.size())), 0);
    EXPECT_EQ(b, annexB);
    ASSERT_EQ(vq_write_annexb_to_mp4(b.data(), int(b.size())), 0);
    EXPECT_EQ(b, lengthPrefixed);

    // A 3-byte start code inside an Annex-B sample stays part of the unit before it.
    Bytes three = {0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0x11};
    // Ten bytes less the leading code make one unit of 6.
    ASSERT_EQ(vq_write_annexb_to_mp4(three.data(), int(three.size())), 0);
    EXPECT_EQ(three, (Bytes{0, 0, 0, 6, 0x67, 0, 0, 1, 0x68, 0x11}));

    // Already Annex B: untouched.
    Bytes same = annexB;
    // Read as lengths, these bytes would give 1 and then BB 00 00 00, far past the end; the 0
    // shows that the leading start code is recognised first.
    EXPECT_EQ(vq_write_mp4_to_annexb(same.data(), int(same.size())), 0);
    EXPECT_EQ(same, annexB);
}

TEST(BitstreamHelpers, MalformedSamplesAreRefusedUntouched)
{
    // Several rows begin with a valid unit and break only later, so a converter that rewrote units
    // before checking the rest would fail the comparison of bytes. The huge length overflows a
    // signed 32-bit sum once the four bytes of its field are added.
    struct Case {
        const char* name;
        Bytes bytes;
        bool toAnnexB; // which direction
    } cases[] = {
        {"length runs past the end", {0, 0, 0, 9, 1, 2, 3}, true},
        {"length equal to the size", {0, 0, 0, 6, 1, 2}, true},
        {"huge length", {0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, true},
        {"one byte left after the units", {0, 0, 0, 2, 0xAA, 0xBB, 0xCC}, true},
        {"tail shorter than a length field", {0, 0, 0, 2, 0xAA, 0xBB, 0, 0}, true},
        {"no start code at the front", {0, 0, 1, 0x65, 0x88, 0x99}, false},
        {"ends with a start code", {0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1}, false},
        {"two start codes back to back", {0, 0, 0, 1, 0, 0, 0, 1, 0x65}, false},
        {"start code alone", {0, 0, 0, 1}, false},
    };
    for (const Case& c : cases) {
        Bytes b = c.bytes;
        const int r = c.toAnnexB ? vq_write_mp4_to_annexb(b.data(), int(b.size()))
                                 : vq_write_annexb_to_mp4(b.data(), int(b.size()));
        EXPECT_EQ(r, -1) << c.name;
        EXPECT_EQ(b, c.bytes) << c.name;
    }
    EXPECT_EQ(vq_write_mp4_to_annexb(nullptr, 4), -1);
    uint8_t one = 0;
    EXPECT_EQ(vq_write_mp4_to_annexb(&one, 0), -1);
    EXPECT_EQ(vq_write_annexb_to_mp4(nullptr, 8), -1);
}

} // namespace

namespace {

TEST(BitstreamHelpers, NalUnitWalkerTable)
{
    // Of four zeros before a 01, the last three belong to the code and the first stays in the unit
    // before it.
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<Bytes> units;
    } cases[] = {
        {"4- and 3-byte codes", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}, {{0x67, 0xAA}, {0x68, 0xBB}}},
        {"garbage before the first code", {0x12, 0x34, 0, 0, 1, 0x65, 0x01}, {{0x65, 0x01}}},
        {"extra zero stays with the unit before",
         {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 0, 1, 0x65},
         {{0x09, 0xF0, 0}, {0x65}}},
        {"code at the very end is part of the unit", {0, 0, 0, 1, 0x65, 0x11, 0, 0, 1}, {{0x65, 0x11, 0, 0, 1}}},
        {"no start code", {0x65, 0x11, 0x22}, {}},
        {"start code and nothing after it", {0, 0, 0, 1}, {}},
    };
    for (const Case& c : cases) {
        VQNalUnitWalker w(c.bytes.data(), c.bytes.data() + c.bytes.size());
        std::vector<Bytes> got;
        const uint8_t* p;
        uint32_t n;
        // The pointer and length are read only after Next returns true, so they need no initial
        // values.
        while (w.Next(&p, &n))
            got.emplace_back(p, p + n);
        EXPECT_EQ(got, c.units) << c.name;
    }
}

} // namespace
