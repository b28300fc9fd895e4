// The second generation's protocol utilities: the protocol bit conversions and the choice
// of the device protocol, the path's control frames and the router call frame, checked
// against fixed bytes and against the test peers' own codec (peers/v1_codec.py), and the
// frame helper's hand-over of payloads to the bound local connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p_library_fixture.h"
#include "support/p2p_test_util.h"
#include "support/v1_codec.h"
#include "v1/common/log.h"
#include "v1/common/json_util.h"
#include "v1/common/p2p_protocol.h"
#include "v1/common/v1_frame.h"
#include "v1/iot/call_param.h"
#include "v1/session/session_p2p_util.h"

namespace {

using namespace vq_p2p_v1;
using p2ptest::ToHex;

// Copies by length, so zero bytes inside a frame survive. An empty buffer is answered without
// touching its read pointer.
std::string Bytes(const buffer& b)
{
    return b.empty() ? std::string() : std::string(reinterpret_cast<const char*>(b.read_begin()), b.readable_bytes());
}

// A parse failure is recorded but does not stop the test. The caller then compares whatever value
// is left, and the case has failed either way.
Json::Value Parsed(const std::string& text)
{
    Json::Value v;
    EXPECT_TRUE(parse_json(text, v)) << text;
    return v;
}

TEST(V1Protocol, ConversionsAndChoiceTable)
{
    // Device bit n is library bit n + 1, because library bit 0 stands for "auto", which has no
    // device bit. So 0x00FF becomes 0x01FE, and 0x0001 comes back as 0.
    EXPECT_EQ(convert_dev_protocol_to_vq_protocol(0x00FF), 0x01FEu);
    EXPECT_EQ(convert_vq_protocol_to_dev_protocol(0x01FF), 0x00FF);
    EXPECT_EQ(convert_vq_protocol_to_dev_protocol(0x0001), 0);
    // A bare shift cut to 16 bits would leave 0xFF00 here. The expected 0 shows that bits above
    // the eight known protocols are dropped.
    EXPECT_EQ(convert_vq_protocol_to_dev_protocol(0xFFFFFE00u), 0);
    // Names come out in bit order: 0x0081 has bits 0 and 7 set, which are "http" and "65000".
    EXPECT_EQ(convert_dev_protocol_to_string(0x0081), (std::vector<std::string>{"http", "65000"}));
    EXPECT_EQ(convert_vq_protocol_to_string(0x01FF),
              (std::vector<std::string>{"http", "https", "media", "telnet", "http_only", "https_only", "ssh", "65000"}));
    // "auto" converts to a library bit but to no device bit. Names are matched by exact case, so
    // "HTTP" gives 0.
    EXPECT_EQ(convert_string_to_vq_protocol("auto"), 1u);
    EXPECT_EQ(convert_string_to_dev_protocol("auto"), 0);
    EXPECT_EQ(convert_string_to_vq_protocol("HTTP"), 0u);
    EXPECT_EQ(convert_string_to_dev_protocol("https_only"), 32);

    // A named protocol must be among the device's bits: "ssh" on 0x0044 gives 64, but on 0x0004 it
    // fails. For "auto", http wins over media (0x0005) and https over media (0x0006), 65000 is
    // accepted alone, and telnet alone is refused. Each failure is -50 with an output of 0.
    struct Row {
        std::uint16_t dev;
        const char* app;
        int ret;
        std::uint16_t out;
    } rows[] = {
        {0x0005, "auto", 0, 1},    {0x0006, "auto", 0, 2},   {0x0080, "auto", 0, 128},
        {0x0008, "auto", -50, 0},  {0x0004, "auto", 0, 4},   {0x0000, "auto", -50, 0},
        {0x0000, "http", -50, 0},  {0x0004, "ssh", -50, 0},  {0x0044, "ssh", 0, 64},
        {0x00FF, "ftp", -50, 0},   {0x00FF, "", -50, 0},     {0x0008, "telnet", 0, 8},
        {0x00FF, "65000", 0, 128}, {0x0001, "Http", -50, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.app) + " on " + std::to_string(r.dev));
        // No row expects 0xFFFF, so a call that returns without writing its output is caught, on
        // failure as well as on success.
        std::uint16_t out = 0xFFFF;
        EXPECT_EQ(handle_protocol(r.dev, r.app, out), r.ret);
        EXPECT_EQ(out, r.out);
    }
}

// Collects all the questions first, asks the peers' codec once, and then repeats the same loops to
// compare. There are 512 values with three conversions each and 256 device sets with ten names
// each, 4,096 cases in all.
TEST(V1Protocol, ConversionsAgreeWithThePeersCodecOnEverySet)
{
    const std::vector<std::string> apps = {"auto", "http", "https", "media", "telnet", "http_only",
                                           "https_only", "ssh", "65000", "none"};
    Json::Value cases(Json::arrayValue);
    // Running to 0x1FF covers every combination of the library's nine bits, and for the device
    // direction also a ninth bit that no device protocol uses.
    for (unsigned dev = 0; dev < 0x200; ++dev) {
        Json::Value names;
        names["name"] = "names" + std::to_string(dev);
        names["kind"] = "names";
        names["dev"] = dev;
        cases.append(names);
        Json::Value to_vq;
        to_vq["name"] = "dev_to_vq" + std::to_string(dev);
        to_vq["kind"] = "dev_to_vq";
        to_vq["dev"] = dev;
        cases.append(to_vq);
        Json::Value to_dev;
        to_dev["name"] = "vq_to_dev" + std::to_string(dev);
        to_dev["kind"] = "vq_to_dev";
        to_dev["vq"] = dev;
        cases.append(to_dev);
        if (dev < 0x100) {
            for (const std::string& app : apps) {
                Json::Value c;
                // The case name is the key to its answer, so it must be unique. Number and app can
                // be joined without a separator because "65000" is the only app here that starts
                // with a digit.
                c["name"] = "choose" + std::to_string(dev) + app;
                c["kind"] = "choose";
                c["dev"] = dev;
                c["app"] = app;
                cases.append(c);
            }
        }
    }
    auto answers = p2ptest::CodecTable(cases);
    ASSERT_FALSE(answers.empty());
    for (unsigned dev = 0; dev < 0x200; ++dev) {
        SCOPED_TRACE(dev);
        // Joined with commas to match the codec's single text per answer. A set without names
        // gives an empty text.
        std::string names;
        for (const std::string& n : convert_dev_protocol_to_string(std::uint16_t(dev)))
            names += (names.empty() ? "" : ",") + n;
        EXPECT_EQ(names, answers["names" + std::to_string(dev)]);
        EXPECT_EQ(std::to_string(convert_dev_protocol_to_vq_protocol(std::uint16_t(dev))),
                  answers["dev_to_vq" + std::to_string(dev)]);
        EXPECT_EQ(std::to_string(convert_vq_protocol_to_dev_protocol(dev)), answers["vq_to_dev" + std::to_string(dev)]);
        if (dev >= 0x100)
            continue;
        for (const std::string& app : apps) {
            std::uint16_t out = 0;
            const int ret = handle_protocol(std::uint16_t(dev), app, out);
            // One text carries either outcome: the chosen bit on success, such as "128", or the
            // negative code on failure, such as "-50".
            EXPECT_EQ(std::to_string(ret == 0 ? int(out) : ret), answers["choose" + std::to_string(dev) + app]) << app;
        }
    }
}

// A frame is a type byte (9b direct, 67 relay), a four-byte little-endian length of 2 and a
// two-byte little-endian value. Protocol 128 is replaced by the remote port, so 8080 (0x1F90) is
// sent as 90 1f. Ports 0 and 65535 leave 128 in place, as 80 00, and the other protocols ignore
// the port.
TEST(V1Protocol, ProtocolSelectBytes)
{
    session_p2p_util util;
    struct Row {
        std::uint16_t protocol;
        bool relay;
        std::uint32_t port;
        const char* hex;
    } rows[] = {
        {128, false, 8080, "9b02000000901f"}, {128, true, 0, "6702000000" "8000"},
        {128, false, 65535, "9b02000000" "8000"}, {128, false, 65534, "9b02000000" "feff"},
        {128, true, 1, "6702000000" "0100"},  {2, false, 8080, "9b02000000" "0200"},
        {64, true, 22, "6702000000" "4000"},
    };
    for (const Row& r : rows) {
        const buffer frame = util.build_protocol(r.protocol, r.relay, r.port);
        EXPECT_EQ(ToHex(Bytes(frame)), r.hex);
    }
}

TEST(V1Protocol, RelayEndRequestIsTheWritersTextWithConvBeforeUuid)
{
    const buffer frame = session_p2p_util::build_turn_end_req(7, "ab");
    const std::string bytes = Bytes(frame);
    // The type byte and the four length bytes must be there before they are read below.
    ASSERT_GE(bytes.size(), 5u);
    EXPECT_EQ(std::uint8_t(bytes[0]), 0x0B);
    const std::string text = bytes.substr(5);
    EXPECT_EQ(read_u32le(reinterpret_cast<const unsigned char*>(bytes.data() + 1)), text.size());
    // Compared as exact text, so member order, tabs and the spaces around the colon all count.
    // This text is 31 bytes long, which makes the length field 1f 00 00 00 and the whole frame 36
    // bytes.
    EXPECT_EQ(text, "{\n\t\"conv\" : 7,\n\t\"uuid\" : \"ab\"\n}");
}

// One table of inputs, built by our writers and by the peers' codec.
TEST(V1Protocol, FramesMatchThePeersCodec)
{
    struct Call {
        const char* name;
        std::uint32_t seq;
        std::string act, msg, body, did;
    };
    // The rows cover both ends of the sequence range, a missing body, a missing did, text outside
    // ASCII and a call with every field empty.
    const std::vector<Call> calls = {
        {"sub", 0, "req", "/usr/sub_dev_state", "{\"did\":[\"ABC123\"]}", ""},
        {"punch", 17, "req", "/iot/p2p/punch", "{\"x\":1}", "ABC123"},
        {"no_body", 4294967295u, "req", "/iot/p2p/relay", "", "ABC123"},
        {"no_did", 5, "req", "/iot/p2p/punch/log", "[1,2]", ""},
        {"non_ascii", 9, "req", "/iot/p2p/relay/log", "caf\xc3\xa9 \xe6\x97\xa5", "d\xc3\xa9v"},
        {"empty", 0, "", "", "", ""},
    };
    struct Protocol {
        const char* name;
        std::uint16_t protocol;
        bool relay;
        std::uint32_t port;
    };
    const std::vector<Protocol> protocols = {
        {"p1", 128, false, 8080}, {"p2", 128, true, 0}, {"p3", 128, false, 65535}, {"p4", 4, true, 80}};
    struct Text {
        const char* name;
        std::uint32_t conv;
        std::string uuid;
    };
    // The uuids include an empty one, UTF-8 text, and one with a quote, a backslash and a newline,
    // which the JSON writer has to escape.
    const std::vector<Text> texts = {
        {"t1", 7, "0f3c-11"}, {"t2", 0, ""}, {"t3", 4294967295u, "\xc3\xbc\xe2\x82\xac"}, {"t4", 1, "a\"b\\c\n"}};

    Json::Value cases(Json::arrayValue);
    for (const Call& c : calls) {
        Json::Value v;
        v["name"] = c.name;
        v["kind"] = "call";
        v["seq"] = c.seq;
        v["act"] = c.act;
        v["msg"] = c.msg;
        v["body"] = c.body;
        v["did"] = c.did;
        cases.append(v);
    }
    for (const Protocol& p : protocols) {
        Json::Value v;
        v["name"] = p.name;
        v["kind"] = "protocol";
        v["protocol"] = p.protocol;
        v["relay"] = p.relay;
        v["remote_port"] = p.port;
        cases.append(v);
    }
    for (const Text& t : texts) {
        Json::Value end;
        // Each text yields two cases, so a suffix keeps their answers apart.
        end["name"] = std::string(t.name) + "end";
        end["kind"] = "turn_end";
        end["conv"] = t.conv;
        end["uuid"] = t.uuid;
        cases.append(end);
        Json::Value change;
        change["name"] = std::string(t.name) + "change";
        change["kind"] = "stun_change";
        change["uuid"] = t.uuid;
        cases.append(change);
    }
    auto answers = p2ptest::CodecTable(cases);
    ASSERT_FALSE(answers.empty());

    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        call_param p;
        p.seq = c.seq;
        p.act = c.act;
        p.msg = c.msg;
        p.body = c.body;
        p.did = c.did;
        const buffer frame = p.init_buffer();
        EXPECT_EQ(frame.desc(), "seq_" + std::to_string(c.seq));
        const std::string ours = Bytes(frame);
        const std::string theirs = p2ptest::FromHex(answers[c.name]);
        // The header fields are read at fixed offsets up to byte 8, so a shorter frame has to end
        // the test here.
        ASSERT_GE(ours.size(), 8u);
        ASSERT_GE(theirs.size(), 8u);
        const auto* o = reinterpret_cast<const unsigned char*>(ours.data());
        const auto* t = reinterpret_cast<const unsigned char*>(theirs.data());
        // The header holds a 16-bit zero, the 16-bit head size and the 32-bit body size, all
        // little-endian, followed by the head and the body. For the body "[1,2]" the size field is
        // 5 and the frame is 8 + head + 5 bytes long.
        const std::uint16_t head_ours = read_u16le(o + 2);
        const std::uint16_t head_theirs = read_u16le(t + 2);
        EXPECT_EQ(read_u16le(o), 0);
        EXPECT_EQ(read_u32le(o + 4), c.body.size());
        EXPECT_EQ(read_u32le(o + 4), read_u32le(t + 4));
        ASSERT_EQ(ours.size(), 8u + head_ours + c.body.size());
        ASSERT_EQ(theirs.size(), 8u + head_theirs + c.body.size());
        const std::string head = ours.substr(8, head_ours);
        // The heads are compared as parsed values, so the two writers may differ in spacing or
        // member order. The body is compared byte for byte.
        EXPECT_EQ(Parsed(head), Parsed(theirs.substr(8, head_theirs)));
        EXPECT_EQ(ours.substr(8 + head_ours), c.body);
        // "via" appears only with a non-zero sequence number, and "did" only when it is not empty.
        EXPECT_EQ(Parsed(head).isMember("via"), c.seq != 0);
        EXPECT_EQ(Parsed(head).isMember("did"), !c.did.empty());
        EXPECT_NE(head.find("\n\t\"act\" : "), std::string::npos) << head;
    }
    session_p2p_util util;
    for (const Protocol& p : protocols) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(ToHex(Bytes(util.build_protocol(p.protocol, p.relay, p.port))), answers[p.name]);
    }
    for (const Text& t : texts) {
        SCOPED_TRACE(t.name);
        // The stun change request takes its uuid from the bound helper, while the relay end
        // request is static and gets everything as arguments. A default task without a connection
        // is enough for building either one.
        task_info task;
        session_p2p_util with_uuid;
        with_uuid.init_util(task, "t", t.uuid.c_str());
        const std::pair<std::string, std::string> pairs[] = {
            {Bytes(session_p2p_util::build_turn_end_req(t.conv, t.uuid)),
             p2ptest::FromHex(answers[std::string(t.name) + "end"])},
            {Bytes(with_uuid.build_stun_change_req()), p2ptest::FromHex(answers[std::string(t.name) + "change"])},
        };
        for (const auto& [ours, theirs] : pairs) {
            ASSERT_GE(ours.size(), 5u);
            ASSERT_GE(theirs.size(), 5u);
            EXPECT_EQ(ours[0], theirs[0]);
            // The length counts only the text, not the five bytes in front of it.
            EXPECT_EQ(read_u32le(reinterpret_cast<const unsigned char*>(ours.data() + 1)), ours.size() - 5);
            EXPECT_EQ(Parsed(ours.substr(5)), Parsed(theirs.substr(5)));
            EXPECT_EQ(ours.substr(5).find('\n'), 1u); // one member a line
        }
    }
}

TEST(V1Protocol, RouterHeadThatDoesNotFitFailsWithoutBytes)
{
    call_param p;
    p.seq = 3;
    p.act = "req";
    p.msg = "/iot/p2p/punch";
    // The head's other members take 40-odd bytes: a "did" of this size brings it to
    // exactly 65,535 bytes, one more to 65,536.
    const std::size_t overhead = call_param{3, "req", "/iot/p2p/punch", "", "x", {}, {}}.head_text().size() - 1;
    // The overhead was measured with a one-letter did and that letter subtracted, so this fills
    // the head to the last size that its 16-bit field can express.
    p.did.assign(65535 - overhead, 'd');
    ASSERT_EQ(p.head_text().size(), 65535u);
    EXPECT_EQ(p.check(), 0);
    // The largest frame head still goes out whole, 65,543 bytes with the fixed header.
    EXPECT_EQ(p.init_buffer().readable_bytes(), 8u + 65535u);
    p.did.push_back('d');
    // One byte more would wrap the size field to 0, so the call is refused with -13. The buffer
    // then stays empty but still carries its description.
    EXPECT_EQ(p.check(), -13);
    const buffer frame = p.init_buffer();
    EXPECT_TRUE(frame.empty());
    EXPECT_EQ(frame.desc(), "seq_3");

    std::vector<sess_callback_info> seen;
    p.callback = [&](const sess_callback_info& info) { seen.push_back(info); };
    // The callback has run by the time fail() returns, as the next line relies on. It gets a fixed
    // error text and the sequence number, but no head.
    p.fail(-13);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_STREQ(seen[0].error, "vq_p2p_head_size_too_big");
    EXPECT_EQ(seen[0].head, nullptr);
    EXPECT_EQ(seen[0].seq, 3u);
}

// Stands in for the local client's connection: it keeps a copy of each payload sent to it and
// hands out a control text and queue prepared by the test.
class RecordingConnection : public local_connection {
public:
    void send_in_loop(buffer&& data) override { sent.push_back(Bytes(data)); }
    buffer_queue steal_first_cached_msg(std::string& text) override
    {
        text = control;
        buffer_queue q;
        // Swapping empties the member, so queued buffers are handed over once and a second call
        // would return an empty queue.
        q.swap(cached);
        return q;
    }
    std::vector<std::string> sent;
    std::string control;
    buffer_queue cached;
};

// The length is given apart from the payload so that a test can claim a wrong one. It is written
// lowest byte first: 3 becomes 03 00 00 00.
std::string Frame(std::uint8_t type, const std::string& payload, std::uint32_t length)
{
    std::string f(1, char(type));
    for (int i = 0; i < 4; ++i)
        f.push_back(char((length >> (8 * i)) & 0xFF));
    return f + payload;
}

TEST(V1Protocol, InputFrameHandsExactlyThePayload)
{
    auto conn = std::make_shared<RecordingConnection>();
    session_p2p_util util;
    auto feed = [&](const std::string& f) {
        return util.input_frame(reinterpret_cast<const unsigned char*>(f.data()), f.size());
    };
    EXPECT_EQ(feed(Frame(0x0A, "abc", 3)), -1); // no connection yet

    task_info task{conn, 0x1122334455667788ull, 99};
    // A null uuid is accepted and reads back as the empty string.
    EXPECT_EQ(util.init_util(task, "tag", nullptr), 0);
    EXPECT_EQ(util.conn_id(), 0x1122334455667788ull);
    EXPECT_EQ(util.ptcp_id(), 99u);
    EXPECT_EQ(util.uuid(), "");

    // The explicit count of 21 is needed because the payload starts with a zero byte, at which a
    // plain C string would end. The count is 2 bytes, 14 of request line, 4 of line ends and 1
    // last byte.
    const std::string payload("\x00\x01GET / HTTP/1.1\r\n\r\n\xff", 21);
    // Bytes after the claimed length are not part of the payload, and the call still succeeds.
    EXPECT_EQ(feed(Frame(0x0A, payload, std::uint32_t(payload.size())) + "trailing"), 0);
    // An empty payload is refused, not passed on as an empty send.
    EXPECT_EQ(feed(Frame(0x0A, "", 0)), -1);
    EXPECT_EQ(feed(Frame(0x0A, "ab", 3)), -1); // claims more than the view holds
    // Three bytes cannot hold the type and the length, so the frame must be rejected before its
    // length is read.
    EXPECT_EQ(feed(std::string("\x0A\x01\x00", 3)), -1);
    // Of the frames fed so far only the valid one may reach the connection, without its header and
    // without the trailing bytes.
    ASSERT_EQ(conn->sent.size(), 1u);
    EXPECT_EQ(conn->sent[0], payload);

    conn->control = "[conn]";
    buffer cached;
    cached.append("early", 5);
    conn->cached.push_back(std::move(cached));
    std::string text;
    buffer_queue taken = util.steal_first_cached_msg(text);
    EXPECT_EQ(text, "[conn]");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(Bytes(taken.front()), "early");

    // Clearing drops the binding, after which input and stealing behave as they did before
    // init_util. The test's own pointer keeps the connection alive, so the last line can check
    // that nothing more was sent.
    util.clear();
    EXPECT_FALSE(util.bound());
    EXPECT_EQ(feed(Frame(0x0A, "abc", 3)), -1);
    EXPECT_TRUE(util.steal_first_cached_msg(text).empty());
    EXPECT_EQ(conn->sent.size(), 1u);
}

} // namespace

namespace {

class V1ProtocolLog : public P2PLibraryFixture {
protected:
    bool LogHas(const std::string& text) const
    {
        // Flushes and reads the log again on each try, for up to three seconds, because a line may
        // not be in the file yet when the call that logged it returns. The logger pointer can be
        // null, hence the check.
        return p2ptest::WaitFor(
            [&] {
                if (auto l = vq_p2p_v1::log::instance().logger())
                    l->flush();
                return p2ptest::ReadFile(v1_log_path()).find(text) != std::string::npos;
            },
            std::chrono::seconds(3));
    }
};

// These four choices all return -50, so only the log tells the causes apart: no device protocols,
// a known app the device lacks, an unknown app, and "auto" with telnet alone.
TEST_F(V1ProtocolLog, FailuresAndSubstitutionsAreLogged)
{
    std::uint16_t out = 0;
    EXPECT_EQ(handle_protocol(0, "http", out), -50);
    EXPECT_EQ(handle_protocol(0x0004, "ssh", out), -50);
    EXPECT_EQ(handle_protocol(0x0004, "ftp", out), -50);
    EXPECT_EQ(handle_protocol(0x0008, "auto", out), -50);
    session_p2p_util util;
    task_info none;
    // The tag given here is the bracketed prefix expected in the helper's log lines. The task has
    // no connection, so stealing returns an empty queue and logs the reason.
    util.init_util(none, "tag46", "u");
    std::string text;
    EXPECT_TRUE(util.steal_first_cached_msg(text).empty());
    // The frame itself is dropped. The call is made for the log line that records 128 being
    // replaced by port 8080.
    util.build_protocol(128, false, 8080);
    EXPECT_TRUE(LogHas("[handle_protocol], dev_protocol_is_0"));
    EXPECT_TRUE(LogHas("[handle_protocol], not_find_app_protocol_in_dev_protocol"));
    EXPECT_TRUE(LogHas("[handle_protocol], convert_app_protocol_to_dev_protocol_failed, app:ftp"));
    EXPECT_TRUE(LogHas("[handle_protocol], not_find_https_or_http_or_media_in_protoco_because_app_is_auto"));
    EXPECT_TRUE(LogHas("[tag46] <steal_first_cached_msg>, but_local_client_is_null"));
    EXPECT_TRUE(LogHas("[tag46] <65000>, change protocol to remote_port:8080"));
}

} // namespace
