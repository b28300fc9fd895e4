// The IoT link's frame writer: the frames' bytes, the heartbeat mark, the codes of a
// buffer that cannot grow and of a message that does not encode, and their log lines.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "media_fixture.h"
#include "v0/common/buffer.h"
#include "v0/common/net_log.h"
#include "v0/multicast_request.h"
#include "v0/proto/multicast_iot.pb.h"

#include "v0/iot_frame.h"
#include "v0/proto/client_iot.pb.h"
#include "v0/proto/iot.pb.h"
#include "v0_wire_table.h"

using v0wire::ToHex;

namespace {

// A message whose encoded size is `first` when first asked and `later` afterwards, with
// `later` bytes of 'x' as its encoding: a message that changes between the size taken for
// its frame and its encoding, or that claims a size no buffer can hold.
class sized_message final : public google::protobuf::MessageLite {
public:
    sized_message(std::size_t first, std::size_t later) : first_(first), later_(later) {}
    std::string GetTypeName() const override { return "test.sized"; }
    MessageLite* New(google::protobuf::Arena*) const override { return nullptr; }
    void Clear() override {}
    bool IsInitialized() const override { return true; }
    void CheckTypeAndMergeFrom(const MessageLite&) override {}
    // Only the first call answers `first`. The counter is mutable because the interface makes this
    // method const, and it is never reset, so each case needs a fresh object.
    std::size_t ByteSizeLong() const override { return asked_++ == 0 ? first_ : later_; }
    int GetCachedSize() const override { return static_cast<int>(later_); }
    std::uint8_t* _InternalSerialize(std::uint8_t* out, google::protobuf::io::EpsCopyOutputStream*) const override
    {
        // Writes `later` bytes directly, without asking the stream for room, so the destination
        // must already hold that many.
        for (std::size_t i = 0; i < later_; ++i)
            *out++ = 'x';
        return out;
    }

private:
    std::size_t first_, later_;
    mutable int asked_ = 0;
};

iot::header header_of(std::uint32_t type, std::uint32_t body_len = 0)
{
    // body_len is only what the header claims; nothing here ties it to a real body. Zero values
    // are left off the wire: a heartbeat header is 5 bytes, CONFIG adds 18 03 for 7, and HELLO
    // with a 2-byte body adds 18 04 20 02 for 9.
    iot::header h;
    h.set_to("iot");
    h.set_type(type);
    h.set_body_len(body_len);
    return h;
}

// The frame as the writer lays it out, or the writer's code.
int pack(const google::protobuf::MessageLite& header, const google::protobuf::MessageLite* body,
         std::string& out)
{
    std::size_t hs = 0, bs = 0;
    // Sizes must come first, since the frame is allocated from them and the same numbers are
    // handed to the encoder. A message that changes in between is caught as a mismatch with its
    // room.
    int rc = vq_p2p::iot_frame_sizes(header, body, hs, bs);
    if (rc != 0)
        return rc;
    // Prefix, header and body lie back to back. For HELLO with sid 5 that is 3 + 9 + 2 = 14 bytes.
    std::string frame(vq_p2p::iot_frame_prefix_size + hs + bs, '\0');
    rc = vq_p2p::iot_frame_encode(vq_p2p::iot_link_frame_type, header, hs, body, bs, frame.data());
    // The caller's string is assigned only on success, which lets a test see that a failure
    // produced no frame.
    if (rc == 0)
        out = frame;
    return rc;
}

TEST(IotFrameWriter, FramesOfTheLink)
{
    client_iot::Client2Iot::Hello hello;
    // Encodes as 08 05, two bytes, which is why the HELLO header below is given body_len 2.
    hello.set_sid(5);
    struct Case {
        const char* what;
        iot::header header;
        const google::protobuf::MessageLite* body;
        bool heartbeat;
        const char* hex;
    };
    const Case cases[] = {
        {"heartbeat", header_of(client_iot::HEARTBEAT), nullptr, true, "01 05 00 12 03 69 6F 74"},
        {"header-only CONFIG request", header_of(client_iot::CONFIG), nullptr, false,
         "01 07 00 12 03 69 6F 74 18 03"},
        {"HELLO with sid 5", header_of(client_iot::HELLO, 2), &hello, false,
         "01 09 00 12 03 69 6F 74 18 04 20 02 08 05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string frame;
        ASSERT_EQ(pack(c.header, c.body, frame), 0);
        EXPECT_EQ(ToHex(frame), ToHex(v0wire::from_hex(c.hex)));
    }
}

TEST(IotFrameWriter, MessagesThatDoNotFitTheirFrame)
{
    struct Case {
        const char* what;
        std::size_t header_first, header_later;  // 0, 0: a real header
        std::size_t body_first, body_later;      // 0, 0: no body
        int rc;
    };
    // The header length field holds at most 65535, so 65536 is refused even though its size never
    // changes. Growth by one byte, 4 to 5 or 7 to 8, gives -14, while a body that shrinks from 5
    // to 4 still fits the room reserved for it.
    const Case cases[] = {
        {"body grows between its size and its encoding", 0, 0, 4, 5, -14},
        {"header grows between its size and its encoding", 7, 8, 0, 0, -14},
        {"header longer than the u16 length", 65536, 65536, 0, 0, -14},
        {"header of exactly 65535 bytes fits", 65535, 65535, 0, 0, 0},
        {"body shrinking still fits its room", 0, 0, 5, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const iot::header real = header_of(client_iot::CONFIG, 4);
        sized_message odd_header(c.header_first, c.header_later);
        sized_message body(c.body_first, c.body_later);
        // The cast gives both branches the common base type. The reference then binds to the
        // chosen object itself, so the size counter that the writer advances is the one in
        // odd_header.
        const google::protobuf::MessageLite& header =
            c.header_first ? static_cast<const google::protobuf::MessageLite&>(odd_header) : real;
        std::string frame = "untouched";
        EXPECT_EQ(pack(header, c.body_first ? &body : nullptr, frame), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(frame, "untouched");
        } else if (c.header_first) {
            // Type byte 01, then 65535 as the little-endian length FF FF.
            EXPECT_EQ(frame.substr(0, 3), std::string("\x01\xFF\xFF", 3));
        }
    }
}

std::string readable(const vq_p2p::buffer& buf)
{
    // Copies the readable bytes without consuming them, so the same buffer can be compared before
    // and after a call.
    return std::string(reinterpret_cast<const char*>(buf.read_begin()), buf.readable_bytes());
}

TEST(IotFrameWriter, GreetingFramesShareOneBufferAndTheMarkIsSetOnlyWhenAsked)
{
    client_iot::Client2Iot::Hello hello;  // sid 0: an empty body
    vq_p2p::buffer buf;
    // A body is passed but encodes to nothing, so the frame ends after its header and carries no
    // body length.
    ASSERT_EQ(vq_p2p::iot_pack_msg(1, header_of(client_iot::HELLO, 0), &hello, buf, false), 0);
    ASSERT_EQ(vq_p2p::iot_pack_msg(1, header_of(client_iot::CONFIG), nullptr, buf, false), 0);
    // Two 10-byte frames, HELLO then CONFIG: the second call appends behind the first instead of
    // replacing it.
    EXPECT_EQ(ToHex(readable(buf)), "0107001203696f741804" "0107001203696f741803");
    EXPECT_FALSE(buf.heart_beat());

    vq_p2p::buffer beat;
    ASSERT_EQ(vq_p2p::iot_pack_msg(1, header_of(client_iot::HEARTBEAT), nullptr, beat, true), 0);
    EXPECT_EQ(ToHex(readable(beat)), "0105001203696f74");
    EXPECT_TRUE(beat.heart_beat());
}

TEST(IotFrameWriter, FailuresLeaveTheBufferAsItWasAndAreLogged)
{
    struct Case {
        const char* what;
        std::size_t body_first, body_later;
        int rc;
        const char* text;
    };
    // The first body claims 1 GiB, so the call fails on the buffer's growth and none of it is
    // encoded. The second gets its 4 bytes of room and then wants 5.
    const Case cases[] = {
        {"buffer cannot grow to the frame", std::size_t(1) << 30, std::size_t(1) << 30, -5,
         "vq_p2p_alloc_error"},
        {"body does not encode into its room", 4, 5, -14, "vq_p2p_proto_serialize_fail"},
    };
    vqtest::TempDir dir;
    const std::string file = dir.file("writer.log");
    vq_p2p::net_log::instance().start(file);
    vq_p2p::net_log::instance().enable_console(false);
    int owner_object = 0;
    const vq_p2p::frame_log_owner owner{&owner_object, "AB1               ", "iot     "};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vq_p2p::buffer buf;
        // Gives the buffer content and a set mark first, because an empty buffer could not show
        // that a failed call keeps both.
        ASSERT_EQ(vq_p2p::iot_pack_msg(1, header_of(client_iot::HEARTBEAT), nullptr, buf, true), 0);
        const std::string before = readable(buf);
        sized_message body(c.body_first, c.body_later);
        // Asks for no heartbeat mark, yet the mark must still be set afterwards: a failed call may
        // not clear it.
        EXPECT_EQ(vq_p2p::iot_pack_msg(1, header_of(client_iot::HELLO, 4), &body, buf, false, owner), c.rc);
        EXPECT_EQ(readable(buf), before);
        EXPECT_TRUE(buf.heart_beat());
    }
    // Released before the file is read, so that the lines logged above are in it.
    vq_p2p::net_log::instance().release();
    std::ostringstream log;
    log << std::ifstream(file).rdbuf();
    EXPECT_NE(log.str().find("id:AB1                type:iot      "), std::string::npos);
    // Both cases log to one file, so their texts are looked for together after the loop.
    for (const Case& c : cases)
        EXPECT_NE(log.str().find(std::string("<packer_msg> err, ") + c.text), std::string::npos)
            << log.str();
}

TEST(IotFrameReader, ReadsTheReceiveBufferAndLogsARefusedFrame)
{
    vqtest::TempDir dir;
    const std::string file = dir.file("reader.log");
    vq_p2p::net_log::instance().start(file);
    vq_p2p::net_log::instance().enable_console(false);
    vq_p2p::buffer buf;
    // Shared by both iot_unpack calls, as the reader's state between reads belongs to the caller.
    vq_p2p::vq_iot_header pending;
    int frames = 0;
    const auto count = [&](const vq_p2p::vq_iot_header&, const char*, std::size_t) {
        ++frames;
        return 0;
    };
    // Twelve bytes: a whole 8-byte heartbeat and the first 4 of a 10-byte CONFIG frame.
    const std::string stream = v0wire::from_hex("01 05 00 12 03 69 6F 74 01 07 00 12");
    ASSERT_EQ(buf.append(stream.data(), stream.size()), 0);
    EXPECT_EQ(vq_p2p::iot_unpack(buf, pending, count), 0);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(buf.readable_bytes(), 4u);  // the second frame's first bytes wait
    // Six bytes complete the CONFIG frame, then 01 00 00 announces a header of length 0. The good
    // frame is counted before the refusal, so the count reaches 2 although the call returns -12.
    const std::string rest = v0wire::from_hex("03 69 6F 74 18 03 01 00 00");
    ASSERT_EQ(buf.append(rest.data(), rest.size()), 0);
    EXPECT_EQ(vq_p2p::iot_unpack(buf, pending, count, {&buf, "AB1               ", "iot     "}), -12);
    EXPECT_EQ(frames, 2);
    vq_p2p::net_log::instance().release();
    std::ostringstream log;
    log << std::ifstream(file).rdbuf();
    EXPECT_NE(log.str().find("<unpacker> err:vq_p2p_frame_head_size_incorrect"), std::string::npos)
        << log.str();
}

TEST(MulticastRequest, AppendedAfterTheDatagramMark)
{
    const std::string digest(32, '\x5A');
    const std::string salt(32, '\x11');
    vq_p2p::buffer buf;
    // The length is given explicitly because the mark is two raw bytes, not text.
    ASSERT_EQ(buf.append("\x22\xBB", 2), 0);
    ASSERT_EQ(vq_p2p::append_multicast_request(buf, 0x01020304, digest, salt), 0);
    const std::string datagram = readable(buf);
    ASSERT_EQ(datagram.size(), 112u);
    // After the mark 22 BB comes field 1 with length 4, holding 0x01020304 lowest byte first: 04
    // 03 02 01.
    EXPECT_EQ(ToHex(datagram.substr(0, 8)), "22bb0a0404030201");
    multicast_iot::MulticastIot parsed;
    // The two mark bytes are not part of the protobuf message and have to be skipped before
    // parsing.
    ASSERT_TRUE(parsed.ParseFromString(datagram.substr(2)));
    EXPECT_EQ(parsed.request().salt(), salt);
    EXPECT_EQ(parsed.request().hash_iot(), digest);
}

}  // namespace
