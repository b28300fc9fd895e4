// The IoT link's stream reader, fed as the TCP client base feeds it: every read appends to
// the receive buffer and calls the reader, which takes whole frames off its front.

#include <gtest/gtest.h>

#include "v0/iot_frame.h"
#include "v0_wire_table.h"

using v0wire::from_hex;

namespace {

// Feeds byte strings to the stream reader in chosen read sizes and compares the dispatched frames,
// the return code and the bytes left over with expected values. run_reads does the feeding: it
// keeps one receive buffer and one pending header for the whole run and tags each dispatch with
// the read that delivered it. The tests cut and join three sample frames and some hand-written
// ones, so timing, order and refusals all show in its result.
struct dispatched {
    std::size_t call;  // which read delivered it (0-based)
    std::uint32_t index;
    std::string to;
    std::uint32_t type;
    std::uint32_t body_len;
    bool has_body;
    std::string body;

    bool operator==(const dispatched& o) const
    {
        return call == o.call && index == o.index && to == o.to && type == o.type &&
               body_len == o.body_len && has_body == o.has_body && body == o.body;
    }
};

std::ostream& operator<<(std::ostream& os, const dispatched& d)
{
    // Gives the body as a size only, so a failed comparison of a large body stays legible.
    return os << "{call " << d.call << ", index " << d.index << ", to \"" << d.to << "\", type "
              << d.type << ", body_len " << d.body_len << (d.has_body ? ", body " : ", no body ")
              << d.body.size() << " bytes}";
}

struct run_result {
    int rc = 0;
    std::size_t calls = 0;
    std::vector<dispatched> frames;
    std::size_t left = 0;  // bytes still in the receive buffer
};

// Appends each read to a receive buffer and runs the reader after each, consuming what it
// took, until a read fails; `fail_at` makes the dispatch of that frame (0-based) fail.
run_result run_reads(const std::vector<std::string>& reads, int fail_at = -1, int fail_code = -15)
{
    run_result r;
    std::string received;
    // Lives across all reads of a run: once a header is taken off the buffer while its body is
    // still missing, this object is the only place that remembers it.
    vq_p2p::vq_iot_header pending;
    for (const std::string& read : reads) {
        received += read;
        std::size_t consumed = 0;
        const std::size_t call = r.calls++;
        r.rc = vq_p2p::iot_read_frames(
            received.data(), received.size(), consumed, pending,
            [&](const vq_p2p::vq_iot_header& h, const char* body, std::size_t len) {
                // The number of frames recorded so far is the index of the one being dispatched.
                // The default of -1 never matches, and a failing frame is not recorded.
                if (static_cast<int>(r.frames.size()) == fail_at)
                    return fail_code;
                EXPECT_EQ(len, h.body_len);
                // A null body marks a header-only frame, so it has to be tested before the string
                // is built; has_body keeps that fact apart from an empty string.
                r.frames.push_back({call, h.index, h.to, h.type, h.body_len, body != nullptr,
                                    body ? std::string(body, len) : std::string()});
                return 0;
            });
        EXPECT_LE(consumed, received.size());
        // Runs on failure too, so `left` counts the refused frame's bytes but not those of good
        // frames before it.
        received.erase(0, consumed);
        if (r.rc != 0)
            break;
    }
    r.left = received.size();
    return r;
}

// One type byte, the header length as a little-endian u16 (05 00 is 5), then the header: field 2,
// three bytes, "iot". Type and body length are absent and read as 0.
const std::string kHeartbeat = from_hex("01 05 00 12 03 69 6F 74");
// The same header with field 3 added: 18 03 is type 3, and the header length grows from 5 to 7.
const std::string kConfig = from_hex("01 07 00 12 03 69 6F 74 18 03");
// DEV_ONLINE_LIST reply for index 7: header {index [07 00 00 00], to "iot", type 1,
// body_len 4}, body {online ["ab"]}.
const std::string kOnline =
    from_hex("01 0F 00 0A 04 07 00 00 00 12 03 69 6F 74 18 01 20 04 0A 02 61 62");

dispatched heartbeat(std::size_t call) { return {call, 0, "iot", 0, 0, false, ""}; }
dispatched config(std::size_t call) { return {call, 0, "iot", 3, 0, false, ""}; }
dispatched online(std::size_t call) { return {call, 7, "iot", 1, 4, true, from_hex("0A 02 61 62")}; }

TEST(IotFrameReader, FrameCutAtEveryByteIsDispatchedOnceWhenItsLastByteArrives)
{
    for (const std::string& frame : {kHeartbeat, kConfig, kOnline}) {
        const run_result whole = run_reads({frame});
        ASSERT_EQ(whole.frames.size(), 1u);
        // Stops one short of the full size so that the second read is never empty; the dispatch
        // must then belong to call 1.
        for (std::size_t cut = 1; cut < frame.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(frame.size()));
            const run_result r = run_reads({frame.substr(0, cut), frame.substr(cut)});
            EXPECT_EQ(r.rc, 0);
            ASSERT_EQ(r.frames.size(), 1u);
            dispatched want = whole.frames[0];
            want.call = 1;
            EXPECT_EQ(r.frames[0], want);
            EXPECT_EQ(r.left, 0u);
        }
        // One byte per read: still once, at the last byte.
        std::vector<std::string> bytes;
        for (const char c : frame)
            bytes.emplace_back(1, c);
        const run_result r = run_reads(bytes);
        ASSERT_EQ(r.frames.size(), 1u);
        // Calls count from 0, so the 8-byte heartbeat must arrive in call 7, not earlier and not
        // again.
        EXPECT_EQ(r.frames[0].call, frame.size() - 1);
    }
}

TEST(IotFrameReader, Table)
{
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        int rc;
        std::vector<dispatched> frames;
        std::size_t left;
    };
    // FF FF FF 07 is a varint of 7-bit groups, lowest first: 0x1FFFFF from the first three bytes
    // plus 7 << 21 gives 0xFFFFFF. The refused 80 80 80 08 is 8 << 21, or 0x1000000, one more.
    const std::string max_len_header = from_hex("01 0A 00 12 03 69 6F 74 20 FF FF FF 07");
    // `left` shows what was consumed. A header waiting for its body has already been taken: 13
    // header bytes plus 1000 of body leave 1000. A refused or incomplete header stays in the
    // buffer, so the over-long body length leaves all 13 bytes. Index bytes are little-endian: 07
    // 01 is 0x0107, or 263.
    const std::vector<Case> cases = {
        {"several frames in one read, in order, in one call",
         {kHeartbeat + kOnline + kConfig + kHeartbeat},
         0,
         {heartbeat(0), online(0), config(0), heartbeat(0)},
         0},
        {"header-only frame followed at once by the next frame's first bytes",
         {kConfig + kOnline.substr(0, 5), kOnline.substr(5)},
         0,
         {config(0), online(1)},
         0},
        {"header length 0 fails even with bytes after it",
         {from_hex("01 00 00 12 03 69 6F 74") + kHeartbeat},
         -12,
         {},
         16},
        {"header length 0 after a good frame: the good one is dispatched first",
         {kHeartbeat + from_hex("01 00 00")},
         -12,
         {heartbeat(0)},
         3},
        {"body length 0xFFFFFF is accepted and waits for its body",
         {max_len_header, std::string(1000, 'x')},
         0,
         {},
         1000},
        {"body length 0x1000000 fails before any body byte is needed",
         {from_hex("01 0A 00 12 03 69 6F 74 20 80 80 80 08")},
         -13,
         {},
         13},
        {"no index element gives index 0", {kConfig}, 0, {config(0)}, 0},
        {"index element 07 01 gives 263",
         {from_hex("01 09 00 0A 02 07 01 12 03 69 6F 74")},
         0,
         {{0, 263, "iot", 0, 0, false, ""}},
         0},
        {"only the first index element counts",
         {from_hex("01 0F 00 0A 04 05 00 00 00 0A 04 09 00 00 00 12 01 61")},
         0,
         {{0, 5, "a", 0, 0, false, ""}},
         0},
        {"any frame type byte is read the same way",
         {from_hex("00 05 00 12 03 69 6F 74") + from_hex("06 05 00 12 03 69 6F 74") +
          from_hex("FF 05 00 12 03 69 6F 74")},
         0,
         {heartbeat(0), heartbeat(0), heartbeat(0)},
         0},
        {"a `to` that is not UTF-8 fails the header", {from_hex("01 04 00 12 02 C3 28")}, -15, {}, 7},
        {"a header that does not parse fails", {from_hex("01 02 00 18 80")}, -15, {}, 5},
        {"prefix only: waits", {from_hex("01 05")}, 0, {}, 2},
        {"header incomplete: nothing consumed", {kOnline.substr(0, 10)}, 0, {}, 10},
        {"unknown header fields are passed over",
         {from_hex("01 07 00 12 03 69 6F 74 48 05")},
         0,
         {heartbeat(0)},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const run_result r = run_reads(c.reads);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.frames, c.frames);
        EXPECT_EQ(r.left, c.left);
    }
}

TEST(IotFrameReader, LargestBodyIsDispatchedWhole)
{
    const std::string header = from_hex("01 0A 00 12 03 69 6F 74 20 FF FF FF 07");
    const std::string body(0xFFFFFF, 'b');
    // Read 0 brings the header and 100 body bytes, read 1 the other 16777115, read 2 a heartbeat
    // that shows the stream is still aligned after the big body.
    const run_result r = run_reads({header + body.substr(0, 100), body.substr(100), kHeartbeat});
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0].call, 1u);
    EXPECT_EQ(r.frames[0].body.size(), 0xFFFFFFu);
    EXPECT_EQ(r.frames[1], heartbeat(2));
}

TEST(IotFrameReader, FailedDispatchEndsReadingWithItsCode)
{
    // The second frame's dispatch fails: the third is not dispatched.
    const run_result r = run_reads({kHeartbeat + kOnline + kConfig}, 1, -15);
    EXPECT_EQ(r.rc, -15);
    EXPECT_EQ(r.frames, std::vector<dispatched>{heartbeat(0)});

    // A header-only frame is dispatched without waiting for a body, so its failure is checked
    // separately, with a code other than the default to show it is passed through unchanged.
    const run_result header_only = run_reads({kHeartbeat + kConfig}, 0, -7);
    EXPECT_EQ(header_only.rc, -7);
    EXPECT_TRUE(header_only.frames.empty());
}

TEST(IotFrameReader, PendingHeaderIsClearedAfterAFailure)
{
    vq_p2p::vq_iot_header pending;
    const std::string big = from_hex("01 0A 00 12 03 69 6F 74 20 80 80 80 08");
    std::size_t consumed = 0;
    // Returns 0, so a -13 can only come from the reader itself.
    const auto never = [](const vq_p2p::vq_iot_header&, const char*, std::size_t) { return 0; };
    EXPECT_EQ(vq_p2p::iot_read_frames(big.data(), big.size(), consumed, pending, never), -13);
    // The refused header carried "iot" and 0x1000000; neither may remain, or a later call with the
    // same object could take it for a header awaiting its body.
    EXPECT_EQ(pending.body_len, 0u);
    EXPECT_TRUE(pending.to.empty());
}

}  // namespace
