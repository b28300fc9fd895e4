// The reply readers of media requests at their boundaries: parameter replies, temporary
// parameters, device record lists, the 84-byte array and the 723 piece list. Every walk
// stays inside the body.
#include <gtest/gtest.h>

#include <cstring>

#include "vq_common/vq_bytes.h"
#include "vq_conn/media_request.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vqnet::load_u32;

// Appends v low byte first whatever the host's byte order, which is how the tests read it back
// with load_u32.
void Put(Bytes& b, std::uint32_t v)
{
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    b.insert(b.end(), le, le + 4);
}

// u32 T, a record of `rec_len` bytes (its first u32 `rec_field`), optionally a list.
Bytes ParamReply(std::uint32_t rec_len, std::uint32_t rec_field, const Bytes& list = {}, int t_delta = 0)
{
    // T counts the bytes that follow it, so a 12-byte record alone gives T = 12, and a t_delta of
    // 1 makes it claim 13. rec_field may differ from rec_len, which lets a record state a wrong
    // length for itself.
    Bytes body;
    Put(body, rec_field);
    body.resize(rec_len, 0x5A);
    body.insert(body.end(), list.begin(), list.end());
    Bytes out;
    Put(out, static_cast<std::uint32_t>(body.size() + t_delta));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Each element is a step word followed by step bytes that begin with the element's own length. {8,
// 8} takes 4 + 8 = 12 bytes, so two of them give a list length of 24. len is written as given and
// may contradict step. The test for step > 4 keeps the unsigned subtraction from wrapping.
Bytes ListOf(std::uint32_t list_len_delta, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> steps)
{
    Bytes elements;
    for (const auto& [step, len] : steps) {
        Put(elements, step);
        Put(elements, len);
        elements.resize(elements.size() + (step > 4 ? step - 4 : 0), 0xE1);
    }
    Bytes out;
    Put(out, static_cast<std::uint32_t>(elements.size() + list_len_delta));
    out.insert(out.end(), elements.begin(), elements.end());
    return out;
}

TEST(MediaReply, ParseRspDataBoundaries)
{
    struct Case {
        const char* name;
        Bytes body;
        int result;
        std::size_t elements;
    };
    // In {8, 9} and {8, 12} the element claims more bytes than its step covers, and in the last
    // case a list of 4 bytes ends right after a step word. One bad length anywhere refuses the
    // whole reply.
    const Case cases[] = {
        {"record only", ParamReply(12, 12), 1, 0},
        {"record and two elements", ParamReply(12, 12, ListOf(0, {{8, 8}, {8, 8}})), 1, 2},
        {"T one too large", ParamReply(12, 12, {}, 1), 0, 0},
        {"T zero", Bytes(8, 0), 0, 0},
        {"body of 4 bytes", Bytes{0, 0, 0, 0}, 0, 0},
        {"record past the body", ParamReply(12, 13), 0, 0},
        {"record length under 4", ParamReply(12, 3), 0, 0},
        {"list past the body", ParamReply(12, 12, ListOf(1, {{8, 8}})), 0, 0},
        {"element past the list", ParamReply(12, 12, ListOf(0, {{8, 9}})), 0, 0},
        {"step below the element", ParamReply(12, 12, ListOf(0, {{8, 12}})), 0, 0},
        {"element length under 4", ParamReply(12, 12, ListOf(0, {{8, 3}})), 0, 0},
        {"list cut inside a head", ParamReply(12, 12, Bytes{4, 0, 0, 0, 8, 0, 0, 0}), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(16, 0xFF);
        std::size_t n = 0;
        const int r = vqnet::ParseRspData(c.body.data(), c.body.size(), 211, out.data(), out.size(), 12,
                                          [&](const std::uint8_t* e, std::size_t size) {
                                              // Elements sent with 8 bytes arrive widened to the
                                              // 12 asked for, their first word rewritten to match.
                                              EXPECT_EQ(size, 12u);
                                              EXPECT_EQ(load_u32(e), 12u);
                                              ++n;
                                          });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(n, c.elements);
        if (r == 1) {
            EXPECT_EQ(load_u32(out.data()), 16u);
            EXPECT_EQ(Bytes(out.begin() + 12, out.end()), Bytes(4, 0)); // padded
        }
    }
    // Main 524 keeps a shorter record's own first u32.
    const Bytes body = ParamReply(12, 12);
    Bytes out(16, 0xFF);
    EXPECT_EQ(vqnet::ParseRspData(body.data(), body.size(), 524, out.data(), out.size(), 0, {}), 1);
    EXPECT_EQ(load_u32(out.data()), 12u);
}

TEST(MediaReply, ParseRspDataExBoundaries)
{
    // An empty body is accepted.
    EXPECT_EQ(vqnet::ParseRspDataEx(nullptr, 0, nullptr, 0, 0, 0, {}), 1);
    // Output area: L, then the record at offset 4 in the caller's size.
    Bytes body;
    // The first word is L = 12, then comes a record with its own length 12 and eight bytes of
    // 0x77. After the call the area begins with 16, the caller's size, and bytes 12 to 15 are
    // zeroed.
    Put(body, 12);
    Put(body, 12);
    body.resize(16, 0x77);
    Bytes out(32, 0xFF);
    EXPECT_EQ(vqnet::ParseRspDataEx(body.data(), body.size(), out.data(), out.size(), 16, 0, {}), 1);
    EXPECT_EQ(load_u32(out.data()), 16u);
    EXPECT_EQ(out[8], 0x77);
    EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 16), Bytes(4, 0));
    // L above the caller's size, L zero, record past the body.
    Bytes big = body;
    vqnet::store_u32(big.data(), 17);
    EXPECT_EQ(vqnet::ParseRspDataEx(big.data(), big.size(), out.data(), out.size(), 16, 0, {}), 0);
    vqnet::store_u32(big.data(), 0);
    EXPECT_EQ(vqnet::ParseRspDataEx(big.data(), big.size(), out.data(), out.size(), 16, 0, {}), 0);
    Bytes past = body;
    // L still says 12, but the record's own length word at offset 4 now says 13, one more than the
    // bytes left.
    vqnet::store_u32(past.data() + 4, 13);
    EXPECT_EQ(vqnet::ParseRspDataEx(past.data(), past.size(), out.data(), out.size(), 16, 0, {}), 0);
    // Extra bytes after the record, bounded by the u32 the area holds after the record.
    Bytes extra;
    Put(extra, 8);
    Put(extra, 8);
    extra.resize(8 + 4, 0x11); // record of 8 plus 4 filler bytes up to the caller's 12
    extra.resize(24, 0x22);    // 8 more bytes after the caller's 12
    Bytes area(12 + 4 + 8, 0);
    // This word is an input: the caller sets the limit for extra bytes before the call. Eight
    // bytes of 0x22 are on offer, the limit of 5 lets five through to offset 16, and the last
    // three bytes of the area stay zero.
    vqnet::store_u32(area.data() + 12, 5);
    EXPECT_EQ(vqnet::ParseRspDataEx(extra.data(), extra.size(), area.data(), area.size(), 12, 0, {}), 1);
    EXPECT_EQ(Bytes(area.begin() + 16, area.begin() + 21), Bytes(5, 0x22));
    EXPECT_EQ(Bytes(area.begin() + 21, area.end()), Bytes(3, 0));
    // Without an output area: the first u32 must divide the length; records from offset 0.
    Bytes records;
    // Three records of 8 bytes make 24, which 8 divides, and each comes out widened to 16. The
    // byte appended further down makes 25, and the body is refused.
    for (int i = 0; i < 3; ++i) {
        Put(records, 8);
        Put(records, static_cast<std::uint32_t>(i));
    }
    int n = 0;
    EXPECT_EQ(vqnet::ParseRspDataEx(records.data(), records.size(), nullptr, 0, 0, 16,
                                    [&](const std::uint8_t* e, std::size_t size) {
                                        EXPECT_EQ(size, 16u);
                                        EXPECT_EQ(load_u32(e + 4), static_cast<std::uint32_t>(n));
                                        ++n;
                                    }),
              1);
    EXPECT_EQ(n, 3);
    records.push_back(0);
    EXPECT_EQ(vqnet::ParseRspDataEx(records.data(), records.size(), nullptr, 0, 0, 16, {}), 0);
}

TEST(MediaReply, DeviceRecordsStayInsideTheBody)
{
    struct Case {
        const char* name;
        Bytes body;
        std::size_t count;
    };
    Bytes three_40;
    for (int i = 0; i < 3; ++i) {
        Put(three_40, 40);
        three_40.resize(three_40.size() + 36, static_cast<std::uint8_t>(i + 1));
    }
    // Ten bytes remain after three records of 40, too few for a fourth, and the walk ends there
    // without failing.
    Bytes with_tail = three_40;
    with_tail.resize(with_tail.size() + 10, 9);
    const Case cases[] = {
        {"three of 40", three_40, 3},
        {"a short tail is no record", with_tail, 3},
        {"record length 0", Bytes{0, 0, 0, 0, 1, 2, 3, 4}, 0},
        {"record length 3", Bytes{3, 0, 0, 0, 1, 2, 3, 4}, 0},
        {"record length past the body", Bytes{64, 0, 0, 0, 1, 2, 3, 4}, 0},
        {"under 4 bytes", Bytes{8, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> got;
        int ends = 0;
        // A null pointer marks the end of the list. It comes exactly once per call, also when the
        // body holds no usable record, and the call still returns true.
        EXPECT_TRUE(vqnet::deliver_records(c.body.data(), c.body.size(), 56,
                                           [&](const std::uint8_t* r, std::size_t size) {
                                               if (!r)
                                                   ++ends;
                                               else
                                                   got.emplace_back(r, r + size);
                                           }));
        EXPECT_EQ(got.size(), c.count);
        EXPECT_EQ(ends, 1);
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(load_u32(got[i].data()), 56u);
            EXPECT_EQ(got[i][39], static_cast<std::uint8_t>(i + 1));
            EXPECT_EQ(Bytes(got[i].begin() + 40, got[i].end()), Bytes(16, 0));
        }
        // Starting at 99 shows that the callback runs even without records, since it has to write
        // the count of 0.
        std::size_t array_count = 99, dev_len = 99;
        Bytes array;
        EXPECT_TRUE(vqnet::deliver_record_array84(c.body.data(), c.body.size(),
                                                  [&](const std::uint8_t* a, std::size_t n, std::size_t len) {
                                                      array_count = n;
                                                      dev_len = len;
                                                      if (a)
                                                          array.assign(a, a + n * 84);
                                                  }));
        EXPECT_EQ(array_count, c.count);
        if (c.count) {
            EXPECT_EQ(dev_len, 40u);
            // Elements lie 84 bytes apart, so this is the second one's length word, rewritten to
            // 84 while dev_len still reports the 40 bytes sent.
            EXPECT_EQ(load_u32(array.data() + 84), 84u);
            EXPECT_EQ(Bytes(array.begin() + 40, array.begin() + 84), Bytes(44, 0));
        }
    }
    EXPECT_FALSE(vqnet::deliver_records(three_40.data(), three_40.size(), 56, {}));
    // A caller size with no room for the length word is refused, not written past.
    int calls = 0;
    EXPECT_FALSE(vqnet::deliver_records(three_40.data(), three_40.size(), 3,
                                        [&](const std::uint8_t*, std::size_t) { ++calls; }));
    EXPECT_EQ(calls, 0);
}

TEST(MediaReply, PieceListWalk)
{
    // Writes a zero word, the offset of the list, zeros up to that offset, then the total and the
    // pieces. A piece is a step word, a length word and its data, so the matching step for two
    // data bytes is 8 + 2 = 10. offset has to be at least 8, or the resize would cut off the words
    // just written.
    auto list = [](std::uint32_t offset, std::uint32_t total_delta,
                   std::initializer_list<std::pair<std::uint32_t, Bytes>> pieces) {
        Bytes p;
        for (const auto& [step, data] : pieces) {
            Put(p, step);
            Put(p, static_cast<std::uint32_t>(data.size()));
            p.insert(p.end(), data.begin(), data.end());
        }
        Bytes b;
        Put(b, 0);
        Put(b, offset);
        b.resize(offset, 0);
        Put(b, static_cast<std::uint32_t>(p.size() + total_delta));
        b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    struct Case {
        const char* name;
        Bytes body;
        bool ok;
        Bytes joined;
    };
    // A step of 40 leads past the list and just ends the walk after that piece's data is taken, so
    // the last step need not be exact. A step of 0 would leave the walk on the same piece and is
    // refused. A list without pieces counts as a failure too.
    const Case cases[] = {
        {"two pieces", list(8, 0, {{10, {1, 2}}, {11, {3, 4, 5}}}), true, {1, 2, 3, 4, 5}},
        {"list at a later offset", list(20, 0, {{9, {7}}}), true, {7}},
        {"total past the body", list(8, 1, {{10, {1, 2}}}), false, {}},
        {"piece past the list", list(8, 0, {{10, {1, 2}}, {40, Bytes(3, 0)}}), true, {1, 2, 0, 0, 0}},
        {"step that does not advance", list(8, 0, {{0, {1, 2}}, {10, {3, 4}}}), false, {}},
        {"empty list", list(8, 0, {}), false, {}},
        {"offset past the body", Bytes{0, 0, 0, 0, 200, 0, 0, 0}, false, {}},
        {"under 8 bytes", Bytes{0, 0, 0}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes joined;
        EXPECT_EQ(vqnet::join_pieces(c.body.data(), c.body.size(), &joined), c.ok);
        if (c.ok) {
            EXPECT_EQ(joined, c.joined);
        }
    }
    // A piece whose length runs past the list fails.
    Bytes bad = list(8, 0, {{10, {1, 2}}});
    // Offset 16 is the first piece's length word: 8 bytes before the list, 4 of total and 4 of
    // step. It now claims 50 data bytes where 2 are held.
    vqnet::store_u32(bad.data() + 16, 50);
    Bytes joined;
    EXPECT_FALSE(vqnet::join_pieces(bad.data(), bad.size(), &joined));
}

TEST(MediaReply, RequestsRefusedBeforeSending)
{
    using vqnet::timeout_task_type;
    // build_request reads this record at fixed offsets, pointers included. The blocks below change
    // it in place, so what one of them stored is still there for the next until the memset.
    alignas(8) std::uint8_t record[256] = {};
    vqnet::reply_destination none;
    // No record (kind 1 may go without its PTZ record).
    EXPECT_FALSE(vqnet::build_request(timeout_task_type::req_control, nullptr, 0, none).ok);
    EXPECT_TRUE(vqnet::build_request(timeout_task_type::ptz_control, nullptr, 3, none).ok);
    // A data pointer missing where the body needs it.
    EXPECT_FALSE(vqnet::build_request(timeout_task_type::simple_cmd, record, 0, none).ok);
    vqnet::store_u32(record + 16, 10);
    EXPECT_FALSE(vqnet::build_request(timeout_task_type::req_control, record, 0, none).ok);
    // A command whose own length is past 16 MiB.
    std::uint8_t huge[8] = {0xFF, 0xFF, 0xFF, 0x01};
    // Read low byte first, the length word is 0x01FFFFFF, just under 32 MiB. The record gets the
    // address of these bytes, not a copy.
    const std::uint8_t* p = huge;
    std::memcpy(record + 8, &p, sizeof p);
    EXPECT_FALSE(vqnet::build_request(timeout_task_type::simple_cmd, record, 0, none).ok);
    // A set without record or list; a list element under 4 bytes.
    std::memset(record, 0, sizeof record);
    EXPECT_FALSE(vqnet::build_request(timeout_task_type::set_param, record, 0, none).ok);
    std::uint8_t element[4] = {2, 0, 0, 0};
    p = element;
    std::memcpy(record + 16, &p, sizeof p);
    // Announces one list element at the pointer stored at offset 16. Its length word is 2, less
    // than the 4 bytes that word itself takes.
    vqnet::store_u32(record + 24, 1);
    EXPECT_FALSE(vqnet::build_request(timeout_task_type::set_param, record, 0, none).ok);
    // With only a list, the empty parameter record stands in.
    element[0] = 4;
    // The record still points at element, so the new length of 4 counts without storing the
    // pointer again.
    const vqnet::built_request only_list = vqnet::build_request(timeout_task_type::set_param, record, 0, none);
    ASSERT_TRUE(only_list.ok);
    // Twenty bytes: T = 16, a record of 4 that is nothing but its length word, a list length of 8,
    // then a step of 4 and an element of 4.
    EXPECT_EQ(only_list.body, (Bytes{16, 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0}));
    // Kind 23 needs a search type 1 to 5.
    vqnet::reply_destination typed;
    // The values just outside either end of the range; the upper end itself, 5, is accepted below.
    for (int t : {0, 6}) {
        typed.search_type = t;
        EXPECT_FALSE(vqnet::build_request(timeout_task_type::async_record_by_day, record, 0, typed).ok);
    }
    typed.search_type = 5;
    EXPECT_TRUE(vqnet::build_request(timeout_task_type::async_record_by_day, record, 0, typed).ok);
}

} // namespace
