// The rate an AVI is written at and the empty chunks that hold a variable-rate source's
// gaps, decided from frame times alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "AviFrameClock.h"

namespace {

std::vector<uint64_t> Times(double fps, int count, uint64_t start = 1700000000000000ULL)
{
    std::vector<uint64_t> t;
    for (int i = 0; i < count; ++i)
        t.push_back(start + uint64_t(i * 1e6 / fps + 0.5));
    return t;
}

TEST(AviFrameClock, MeasuresTheRateAsItsFraction)
{
    struct Case {
        double fps;
        unsigned header; // the whole rate a frame header carries
        AviStreamRate want;
    } cases[] = {
        {25, 25, {25, 1}},         {30, 30, {30, 1}},        {30000.0 / 1001, 30, {30000, 1001}},
        {12.5, 13, {25, 2}},       {7.5, 8, {15, 2}},        {15, 15, {15, 1}},
        {24000.0 / 1001, 24, {24000, 1001}}, {60000.0 / 1001, 60, {60000, 1001}}, {6.25, 6, {25, 4}},
        {1, 1, {1, 1}},            {25, 0, {25, 1}},
    };
    for (const Case& c : cases) {
        const AviStreamRate got = AviFrameClock::MeasureRate(c.header, Times(c.fps, 17));
        EXPECT_TRUE(got == c.want) << c.fps << ": " << got.rate << "/" << got.scale;
    }
}

TEST(AviFrameClock, OddTimesFallBackToTheHeadersRate)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> times;
        unsigned header;
        AviStreamRate want;
    } cases[] = {
        {"one frame", {5}, 25, {25, 1}},
        {"all at one time", {5, 5, 5, 5}, 30, {30, 1}},
        {"nothing known", {5, 5}, 0, {0, 0}},
        // A device clock in whole milliseconds: 33 and 34 ms steps are 30 frames a second.
        {"millisecond clock", {0, 33000, 67000, 100000, 133000, 167000, 200000}, 30, {30, 1}},
        {"beyond any picture rate", {0, 1, 2, 3}, 25, {25, 1}},
        // Jitter of a few milliseconds around 30 frames a second, a header's rate far off
        // (a variable-rate file's average), and one near it.
        {"jitter", {0, 36000, 64000, 101000, 132000, 170000, 199000, 234000}, 23, {30, 1}},
        {"jitter near the header", {0, 36000, 64000, 101000, 132000, 170000, 199000, 234000}, 29, {29, 1}},
        {"hours apart", {0, 1ULL << 62, 2ULL << 62}, 12, {12, 1}},
    };
    for (const Case& c : cases) {
        const AviStreamRate got = AviFrameClock::MeasureRate(c.header, c.times);
        EXPECT_TRUE(got == c.want) << c.name << ": " << got.rate << "/" << got.scale;
    }
    // Pictures coded out of order give the same rate: the times are sorted first.
    std::vector<uint64_t> reordered = Times(12.5, 17);
    std::swap(reordered[1], reordered[3]);
    std::swap(reordered[5], reordered[6]);
    EXPECT_TRUE(AviFrameClock::MeasureRate(13, reordered) == (AviStreamRate{25, 2}));
    // A few dropped pictures leave the rate alone.
    std::vector<uint64_t> dropped = Times(30, 20);
    dropped.erase(dropped.begin() + 4, dropped.begin() + 8);
    EXPECT_TRUE(AviFrameClock::MeasureRate(23, dropped) == (AviStreamRate{30, 1}));
}

// Feeds pictures (decoding order, presentation times) through the clock as the writer
// does, `window` pictures ahead of the one written; returns the empties before each.
std::vector<uint64_t> Place(AviFrameClock& clock, const std::vector<uint64_t>& times, size_t window = 16)
{
    std::vector<uint64_t> empties;
    size_t added = 0;
    for (size_t i = 0; i < times.size(); ++i) {
        while (added < times.size() && added <= i + window)
            clock.Add(times[added++]);
        empties.push_back(clock.EmptiesBefore());
    }
    return empties;
}

TEST(AviFrameClock, GapsBecomeEmptyChunks)
{
    const uint64_t t0 = 1700000000000000ULL;
    const uint64_t f = 40000; // 25 frames a second
    AviFrameClock clock({25, 1});
    // Pictures 0, 1, 4, 5, 9 (jittered by a quarter frame): 2 and 3 empties.
    const std::vector<uint64_t> got = Place(clock, {t0, t0 + f + 9000, t0 + 4 * f - 9000, t0 + 5 * f, t0 + 9 * f});
    EXPECT_EQ(got, (std::vector<uint64_t>{0, 0, 2, 0, 3}));
    EXPECT_EQ(clock.Chunks(), 10u);
}

TEST(AviFrameClock, ReorderedPicturesNeedNoEmptyChunks)
{
    // I0 P3 B1 B2 P6 B4 B5 ...: a steady stream coded out of order.
    const uint64_t f = 40000;
    std::vector<uint64_t> times;
    for (uint64_t g = 0; g < 10; ++g)
        for (uint64_t k : {0, 3, 1, 2, 6, 4, 5})
            times.push_back((g * 7 + k) * f);
    AviFrameClock clock({25, 1});
    const std::vector<uint64_t> got = Place(clock, times);
    EXPECT_EQ(got, std::vector<uint64_t>(times.size(), 0));
    // The same with pictures 10-12 (one B, then a P and its B) dropped: 3 empty chunks.
    std::vector<uint64_t> gapped;
    for (uint64_t t : times)
        if (t / f < 10 || t / f > 12)
            gapped.push_back(t);
    AviFrameClock again({25, 1});
    const std::vector<uint64_t> empties = Place(again, gapped);
    uint64_t sum = 0;
    for (uint64_t e : empties)
        sum += e;
    EXPECT_EQ(sum, 3u);
    EXPECT_EQ(again.Chunks(), times.size());
}

// Times a hostile or broken source sets: a clock set forward by hours or to the end of
// time, a clock set back, no rate. Never more empties than the longest gap a source holds.
TEST(AviFrameClock, JumpsOfTheClockHoldNothing)
{
    const uint64_t t0 = 1700000000000000ULL;
    const uint64_t f = 40000;
    struct Case {
        const char* name;
        std::vector<uint64_t> times;
        std::vector<uint64_t> want;
    } cases[] = {
        {"set forward an hour", {t0, t0 + f, t0 + 3600000000ULL, t0 + 3600000000ULL + f}, {0, 0, 0, 0}},
        {"to the end of time", {t0, t0 + f, UINT64_MAX, UINT64_MAX}, {0, 0, 0, 0}},
        {"set back a day", {t0, t0 + f, t0 - 86400000000ULL, t0 - 86400000000ULL + 3 * f}, {0, 0, 0, 2}},
        {"from zero", {0, f, 3 * f}, {0, 0, 1}},
        {"a pause just under the bound", {t0, t0 + 2999999}, {0, 74}},
        {"a pause just over it", {t0, t0 + 3000000 + 2 * f}, {0, 0}},
    };
    for (const Case& c : cases) {
        AviFrameClock clock({25, 1});
        EXPECT_EQ(Place(clock, c.times, 0), c.want) << c.name;
    }
    AviFrameClock unknown({0, 0});
    EXPECT_EQ(Place(unknown, {t0, t0 + 10 * f}, 0), (std::vector<uint64_t>{0, 0})) << "no rate, no gaps";
}

} // namespace
