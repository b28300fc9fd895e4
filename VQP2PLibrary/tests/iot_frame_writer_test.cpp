// The IoT link's frame writer: the frames' bytes, and the code of a message that does not
// encode into its frame.

#include <gtest/gtest.h>

#include "v0/iot_frame.h"
#include "v0/proto/client_iot.pb.h"
#include "v0/proto/iot.pb.h"
#include "v0_wire_table.h"

using v0wire::to_hex;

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
    std::size_t ByteSizeLong() const override { return asked_++ == 0 ? first_ : later_; }
    int GetCachedSize() const override { return static_cast<int>(later_); }
    std::uint8_t* _InternalSerialize(std::uint8_t* out, google::protobuf::io::EpsCopyOutputStream*) const override
    {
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
    int rc = vq_p2p::iot_frame_sizes(header, body, hs, bs);
    if (rc != 0)
        return rc;
    std::string frame(vq_p2p::iot_frame_prefix_size + hs + bs, '\0');
    rc = vq_p2p::iot_frame_encode(vq_p2p::iot_link_frame_type, header, hs, body, bs, frame.data());
    if (rc == 0)
        out = frame;
    return rc;
}

TEST(IotFrameWriter, FramesOfTheLink)
{
    client_iot::Client2Iot::Hello hello;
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
        EXPECT_EQ(to_hex(frame), to_hex(v0wire::from_hex(c.hex)));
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
        const google::protobuf::MessageLite& header =
            c.header_first ? static_cast<const google::protobuf::MessageLite&>(odd_header) : real;
        std::string frame = "untouched";
        EXPECT_EQ(pack(header, c.body_first ? &body : nullptr, frame), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(frame, "untouched");
        } else if (c.header_first) {
            EXPECT_EQ(frame.substr(0, 3), std::string("\x01\xFF\xFF", 3));
        }
    }
}

}  // namespace
