// What every first-generation session shares: stop-reason names, protocol bits, the
// session number, the check of a local connection's opening bytes fed as the
// application writes them, and the link through which a path drives a local session.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "p2p_library_fixture.h"
#include "support/idle_session.h"
#include "support/recording_tcp_client.h"
#include "v0/common/io_service_pool.h"
#include "v0/session/caller_code.h"
#include "v0/session/local_session_link.h"
#include "v0/session/map_info.h"
#include "v0/session/opening_bytes.h"
#include "v0/session/protocol_bits.h"

namespace {

// Checks the small pieces that sessions share: tables mapping codes and names, session numbering,
// the default path record, the check of a connection's opening bytes, and the link interface. The
// opening-bytes cases run through Feed, which appends writes to one buffer, repeats the check
// until it reaches a verdict, and records in an Outcome what was consumed, logged and forwarded.
// Head builds the framed opening that those cases cut at various places. The last test uses a
// double that joins a socket client with the link interface and drives it through the interface
// alone.
TEST(V0SessionPieces, StopReasonNames)
{
    const char* const names[] = {
        "CALL_BY_STOP",        "CALL_BY_SERVER",     "CALL_BY_IOT",
        "CALL_BY_TURN",        "CALL_BY_STUN",       "CALL_BY_LAN",
        "CALL_BY_TIMEOUT",     "CALL_BY_LOCAL_ERROR", "CALL_BY_TURN_ERROR",
        "CALL_BY_TURN_SERVER_LIST_EMPTY", "CALL_BY_GET_TURN_ADDR_FAIL", "CALL_BY_MULTICAST_FAIL",
    };
    // The array position is the code, so a code inserted in the middle shifts the later names and
    // fails here.
    for (unsigned int code = 0; code < 12; ++code)
        EXPECT_STREQ(vq_p2p::caller_code_name(code), names[code]) << code;
    // 12 is the first code past the table; it and the largest unsigned value must give the
    // fallback name instead of indexing beyond the end.
    EXPECT_STREQ(vq_p2p::caller_code_name(12), "CALL_BY_UNKNOWN");
    EXPECT_STREQ(vq_p2p::caller_code_name(vq_p2p::kStopForNewServerList), "CALL_BY_UNKNOWN");
    EXPECT_STREQ(vq_p2p::caller_code_name(0xFFFFFFFFu), "CALL_BY_UNKNOWN");
    EXPECT_EQ(vq_p2p::CALL_BY_LOCAL_ERROR, 7u);
}

TEST(V0SessionPieces, ProtocolBits)
{
    // The bits are distinct powers of two, so several protocols fit in one mask: http and https
    // together are 2 + 8 = 10.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"auto", 1},   {"http", 2},    {"http_only", 4}, {"https", 8}, {"https_only", 16},
        {"telnet", 32}, {"media", 64}, {"ssh", 128},     {"65000", 256},
        // Exact and case-sensitive; anything else adds no bit.
        {"HTTP", 0},   {"Https", 0},   {"http ", 0},     {" http", 0}, {"", 0},
        {"65001", 0},  {"rtsp", 0},    {"auto\n", 0},
    };
    for (const auto& [name, bit] : cases)
        EXPECT_EQ(vq_p2p::protocol_bit(name), bit) << '"' << name << '"';
    // The explicit length 6 makes the trailing NUL part of the name, so a comparison that stopped
    // at the NUL would wrongly return 8.
    EXPECT_EQ(vq_p2p::protocol_bit(std::string_view("https\0", 6)), 0u);
}

using SessionDouble = p2ptest::IdleSession;

TEST(V0SessionPieces, SessionsTakeConsecutiveNumbers)
{
    const auto a = std::make_shared<SessionDouble>();
    const auto b = std::make_shared<SessionDouble>();
    std::shared_ptr<vq_p2p::p2p_session_base> as_base = b;
    // Only a lower bound, because other tests in the process may already have taken numbers; the
    // next line checks the step of one.
    EXPECT_GE(a->session_number(), 1u);
    EXPECT_EQ(as_base->session_number(), a->session_number() + 1);
    // shared_from_this needs an object already owned by a shared_ptr, and must give the same owner
    // when reached through the base pointer.
    EXPECT_EQ(as_base->shared_from_this(), as_base);
}

TEST(V0SessionPieces, AnEmptyPathRecord)
{
    const vq_p2p::map_info info;
    EXPECT_EQ(info.device_protocols, 0u);
    EXPECT_EQ(info.matched_protocol, 0u);
    EXPECT_EQ(info.app_protocol, 0u);
    EXPECT_TRUE(info.ip.empty());
    EXPECT_TRUE(info.ports.empty());
    EXPECT_TRUE(info.protocols.empty());
    EXPECT_EQ(info.port, 0);
}

// What a local session makes of the application's first writes.
struct Outcome {
    int waits = 0;         // writes after which the check asked for more
    // Feed returns as soon as this is set, leaving consumed, text and forwarded at their initial
    // values.
    bool closed = false;
    std::size_t consumed = 0;
    std::string text;      // logged text
    std::string forwarded; // bytes handed on, in order
};

// Mimics a reader that gets the application's writes one at a time. Uses EXPECT throughout because
// gtest's ASSERT macros need a function returning void.
Outcome Feed(const std::vector<std::string>& writes)
{
    Outcome out;
    vq_p2p::buffer in;
    bool checked = false;
    std::size_t appended = 0;
    for (const std::string& w : writes) {
        EXPECT_EQ(in.append(w.data(), w.size()), 0);
        appended += w.size();
        if (!checked) {
            std::string text;
            const auto verdict = vq_p2p::apply_opening_check(in, checked, text);
            // On a wait nothing may leave the buffer, since the next round judges the earlier
            // bytes again together with the new ones.
            if (verdict == vq_p2p::opening_check::wait) {
                EXPECT_EQ(in.readable_bytes(), appended) << "a wait keeps every byte";
                EXPECT_FALSE(checked);
                ++out.waits;
                continue;
            }
            if (verdict == vq_p2p::opening_check::close) {
                out.closed = true;
                return out;
            }
            EXPECT_TRUE(checked);
            // What is missing from the buffer was taken by the check. A head with a 6-byte text
            // plus 10 bytes of data gives 28 - 10 = 18.
            out.consumed = appended - static_cast<std::size_t>(in.readable_bytes());
            out.text = text;
        }
        out.forwarded.append(reinterpret_cast<const char*>(in.read_begin()),
                             static_cast<std::size_t>(in.readable_bytes()));
        // Marks the forwarded bytes as read; otherwise the next write would forward them a second
        // time.
        in.update_read_index(in.readable_bytes());
    }
    return out;
}

std::string Head(std::uint32_t length, const std::string& text_and_end)
{
    std::string h = "VQP2PMSG";
    // The length goes out low byte first: 6 becomes 06 00 00 00 and 4096 becomes 00 10 00 00.
    for (int i = 0; i < 4; ++i)
        h.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    return h + text_and_end;
}

TEST(V0SessionPieces, OpeningBytesTable)
{
    // The query is there to show that the logged text stops before the question mark while the
    // forwarded bytes keep it whole.
    const std::string get = "GET /live/ch1?token=s3cret&x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string post = "POST /api HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
    const std::string data = std::string("\x00\x01payload\xff", 10);
    // With the NUL that the case adds, these 4095 characters make a text of exactly 4096 bytes,
    // the longest accepted.
    const std::string text4096(4095, 't');
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        int waits;
        bool closed;
        std::size_t consumed;
        std::string text;
        std::string forwarded;
    };
    // A head takes 12 bytes, 8 of magic and 4 of length, plus L bytes of text including its NUL.
    // So L = 6 consumes 18 and L = 4096 consumes 4108. Fed one byte at a time, L = 2 needs 14
    // bytes and therefore waits 13 times. The lower-case rows show that such a prefix may still
    // wait while fewer than 12 bytes are held, but passes as plain data at 12.
    const Case cases[] = {
        {"whole GET in one write", {get}, 0, false, 0, "GET /LIVE/CH1 HTTP/1.1", get},
        {"GE, then the rest", {"GE", get.substr(2)}, 1, false, 0, "GET /LIVE/CH1 HTTP/1.1", get},
        {"G, E, T, then the rest", {"G", "E", "T", get.substr(3)}, 3, false, 0, "GET /LIVE/CH1 HTTP/1.1", get},
        {"lower-case request line", {"get /a HTTP/1.1\r\n\r\n"}, 0, false, 0, "GET /A HTTP/1.1",
         "get /a HTTP/1.1\r\n\r\n"},
        {"POST", {post}, 0, false, 0, "POST /API HTTP/1.1", post},
        {"a short GET waits for more", {"GET / ", "HTTP/1.1\r\n\r\n"}, 1, false, 0, "GET / HTTP/1.1",
         "GET / HTTP/1.1\r\n\r\n"},
        {"printable run ends at a non-ASCII byte", {"GET /\xc3\xa9t\xc3\xa9 HTTP/1.1\r\n"}, 0, false, 0, "GET /",
         "GET /\xc3\xa9t\xc3\xa9 HTTP/1.1\r\n"},
        {"head with L = 6, then data", {Head(6, std::string("hello\0", 6)) + data}, 0, false, 18, "hello", data},
        {"head alone", {Head(6, std::string("hello\0", 6))}, 0, false, 18, "hello", ""},
        {"head cut in its text", {Head(6, "hel"), std::string("lo\0", 3) + data}, 1, false, 18, "hello", data},
        {"head cut in its length", {"VQP2PMSG\x06", std::string("\0\0\0hello\0", 9), data}, 1, false, 18, "hello",
         data},
        {"head cut in its magic", {"VQP2P", Head(6, std::string("hello\0", 6)).substr(5), data}, 1, false, 18,
         "hello", data},
        {"head and data in one byte each",
         {"V", "Q", "P", "2", "P", "M", "S", "G", "\x02", std::string(1, '\0'), std::string(1, '\0'),
          std::string(1, '\0'), "x", std::string(1, '\0'), "d"},
         13, false, 14, "x", "d"},
        {"L = 0: empty text, 12 bytes", {Head(0, "") + data}, 0, false, 12, "", data},
        {"L = 1: empty text, 13 bytes", {Head(1, std::string(1, '\0')) + data}, 0, false, 13, "", data},
        {"L = 4096 accepted", {Head(4096, text4096 + '\0') + data}, 0, false, 4108, text4096, data},
        {"L = 4097 closes", {Head(4097, "x")}, 0, true, 0, "", ""},
        {"L = 2^32 - 1 closes", {Head(0xFFFFFFFFu, "x")}, 0, true, 0, "", ""},
        {"binary first byte", {data}, 0, false, 0, "", data},
        {"three letters of no word", {"abc", "def"}, 0, false, 0, "", "abcdef"},
        {"digits only", {"123"}, 0, false, 0, "", "123"},
        {"GETX is longer than GET", {"GETX"}, 0, false, 0, "", "GETX"},
        {"lower-case vqp2pmsg, 12 bytes or more", {Head(6, std::string("hello\0", 6)).replace(0, 8, "vqp2pmsg")}, 0,
         false, 0, "", "vqp2pmsg" + Head(6, std::string("hello\0", 6)).substr(8)},
        {"lower-case vqp2pmsg, fewer than 12 held", {"vqp2pmsg", std::string("\x01\0\0\0", 4)}, 1, false, 0, "",
         "vqp2pmsg" + std::string("\x01\0\0\0", 4)},
        {"fewer than 12 held then plain", {"vqp", "2xyz", "0123456789"}, 1, false, 0, "", "vqp2xyz0123456789"},
        {"empty write, then data", {"", "abc"}, 1, false, 0, "", "abc"},
        {"later bytes are never checked", {data, Head(6, std::string("hello\0", 6))}, 0, false, 0, "",
         data + Head(6, std::string("hello\0", 6))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = Feed(c.writes);
        EXPECT_EQ(out.waits, c.waits);
        EXPECT_EQ(out.closed, c.closed);
        // A closed connection forwards nothing, so the remaining columns have no meaning for it.
        if (c.closed)
            continue;
        EXPECT_EQ(out.consumed, c.consumed);
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.forwarded, c.forwarded);
    }
}

TEST(V0SessionPieces, OpeningBytesNeverReadPastWhatTheyAreGiven)
{
    // Each cut of a head is checked on exactly its own bytes (a sanitizer build sees any
    // read beyond them).
    const std::string head = Head(6, std::string("hello\0", 6)) + "tail";
    for (std::size_t n = 0; n <= head.size(); ++n) {
        // The vector is sized to the cut, so memory past its last byte does not belong to it; a
        // slice of the longer string would hide an overread.
        std::vector<unsigned char> exact(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n));
        const auto check = vq_p2p::check_opening_bytes(exact.data(), exact.size());
        EXPECT_LE(check.consumed, n) << n;
        // The head is complete at 12 + 6 = 18 bytes. Shorter cuts, the empty one included, must
        // wait; the cuts from 18 to 22 must not.
        EXPECT_EQ(check.result == vq_p2p::opening_check::wait, n < 18) << n;
    }
}

}  // namespace

// The paths reach a local session through local_session_link; a local session, a socket
// client, implements it with the client's own bodies.
namespace {

// Joins the two bases by forwarding the link's calls to the client's own bodies, so the test
// exercises those bodies and only the trigger is replaced by a counter.
class LocalSessionDouble : public p2ptest::RecordingTcpClient, public vq_p2p::local_session_link {
public:
    using RecordingTcpClient::RecordingTcpClient;
    void trigger_send_local_session_frame_data() override { ++triggers; }
    int send_from_outside(vq_p2p::buffer&& data) override
    {
        // The qualified name picks the client's body directly; an unqualified call would come back
        // to this override and recurse.
        return vq_p2p::tcp_client::send_from_outside(std::move(data));
    }
    void safe_call_stop(std::string reason) override { vq_p2p::tcp_client::safe_call_stop(std::move(reason)); }
    std::atomic<int> triggers{0};
};

class V0LocalSessionLink : public P2PLibraryFixture {};

TEST_F(V0LocalSessionLink, APathDrivesALocalSessionThroughTheLink)
{
    auto session = std::make_shared<LocalSessionDouble>(vq_p2p::io_service_pool::instance().get_io_service());
    // The calls go through the interface type, as a path makes them, so they prove that the
    // overrides are reached by virtual dispatch.
    vq_p2p::local_session_link& link = *session;
    link.trigger_send_local_session_frame_data();
    EXPECT_EQ(session->triggers.load(), 1);
    // Not connected: the bytes are refused, never queued.
    vq_p2p::buffer bytes;
    ASSERT_EQ(bytes.append("abc", 3), 0);
    EXPECT_EQ(link.send_from_outside(std::move(bytes)), -1);
    // Stopping a client that never connected must be accepted too, and must not leave it ready to
    // send.
    link.safe_call_stop("<test> path closed <safe_call_stop>");
    EXPECT_NE(session->status(), vq_p2p::net_send_ready);
}

}  // namespace
