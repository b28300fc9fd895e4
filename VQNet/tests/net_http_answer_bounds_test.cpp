// The bounded answer reader over an in-memory stream: answers within their bounds are
// read whole (a chunk extension and a trailer field included, several answers in turn on
// one connection), and an answer that passes a bound fails with the bound named, having
// read little more than the bound, whatever the peer still sends. Each bound holds for the
// answer as a whole however its bytes arrive: handed over at once, or in pieces that each
// end one byte into a header field (what a peer that drips its answer makes each read see).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "vq_http/bounded_answer.h"

namespace {

namespace test = boost::beast::test;

constexpr vq::answer_bounds kBounds{1024, 4096, 8192};

struct Outcome {
    boost::system::error_code ec;
    std::string body;
    std::uint64_t read = 0; // bytes taken from the stream
};

Outcome ReadOne(vq::bounded_answer<>& answer, const std::string& wire)
{
    boost::asio::io_context io;
    test::stream client(io);
    test::stream server(io);
    client.connect(server);
    client.append(wire);
    // The peer's end: a reader that takes it all sees the end of the stream.
    server.close();
    Outcome out;
    answer.async_read(client, [&](const boost::system::error_code& ec, std::size_t) { out.ec = ec; });
    io.run();
    if (!out.ec)
        out.body = answer.release().body();
    out.read = client.nread_bytes();
    return out;
}

std::string Fill(std::size_t n)
{
    return std::string(n, 'a');
}

// Far more than any bound: what a hostile peer streams until the reader gives up.
constexpr std::size_t kEndless = 4 * 1024 * 1024;

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunk of one payload byte behind an extension of `extension` bytes.
std::string ExtensionChunk(std::size_t extension)
{
    return "1;x=" + std::string(extension, 'e') + "\r\na\r\n";
}

// A chunked answer of exactly `size` bytes made of `count` one-byte chunks behind long
// extensions (the last extension takes what does not divide) and the last chunk: every
// line and the body stay far within their bounds.
std::string ExtensionChunksOf(std::size_t size, std::size_t count)
{
    const std::string last = "0\r\n\r\n";
    const std::size_t framing = 4 + 2 + 3; // "1;x=", the line end, the byte and its line end
    const std::size_t chunks = size - kChunkedHead.size() - last.size();
    std::string wire = kChunkedHead;
    for (std::size_t i = 0; i < count; ++i)
        wire += ExtensionChunk(chunks / count - framing + (i + 1 == count ? chunks % count : 0));
    return wire + last;
}

TEST(NetHttpAnswerBounds, AnswerPastABoundIsRefusedWithTheBoundNamed)
{
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Row {
        const char* name;
        std::string wire;
        const char* bound; // null: read whole
        std::string body;
    };
    const Row rows[] = {
        {"chunk extension and trailer within bounds", head + "4;x=y\r\nabcd\r\n0\r\nX-T: 1\r\n\r\n", nullptr, "abcd"},
        {"endless chunk extension", head + "1;x=" + Fill(kEndless), "chunk line or trailer", ""},
        {"endless chunk extension of the last chunk", head + "0;x=" + Fill(kEndless), "chunk line or trailer", ""},
        {"one-byte chunks behind long extensions without end", head + [] {
             std::string s;
             while (s.size() < kEndless)
                 s += ExtensionChunk(6000);
             return s;
         }(),
         "whole answer", ""},
        {"endless trailer field", head + "1\r\n{\r\n0\r\nX-T: " + Fill(kEndless), "chunk line or trailer", ""},
        {"endless trailer of many fields", head + "1\r\n{\r\n0\r\n" + [] {
             std::string s;
             while (s.size() < kEndless)
                 s += "X-T: 1\r\n";
             return s;
         }(),
         "chunk line or trailer", ""},
        {"endless header line", "HTTP/1.1 200 OK\r\nX-H: " + Fill(kEndless), "header", ""},
        {"body over its bound", "HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\n" + Fill(4097), "body", ""},
        {"chunked body over its bound", head + "800\r\n" + Fill(2048) + "\r\n801\r\n" + Fill(2049) + "\r\n0\r\n\r\n",
         "body", ""},
        {"body up to the end of the stream over its bound", "HTTP/1.1 200 OK\r\n\r\n" + Fill(kEndless), "body", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vq::bounded_answer<> answer(kBounds);
        const Outcome got = ReadOne(answer, row.wire);
        const auto passed = vq::answer_bound_passed(got.ec, kBounds);
        if (!row.bound) {
            EXPECT_FALSE(got.ec) << got.ec.message();
            EXPECT_EQ(got.body, row.body);
            continue;
        }
        if (!passed) {
            ADD_FAILURE() << "no bound named: " << got.ec.message() << " after " << got.read << " bytes";
            continue;
        }
        EXPECT_STREQ(passed->what, row.bound);
        // Read no further than the bound and one read of the buffer past it.
        EXPECT_LE(got.read, kBounds.held + kBounds.body + 64 * 1024);
    }
}

TEST(NetHttpAnswerBounds, TheWholeAnswerBoundIsTheOtherBoundsWithAMargin)
{
    // The header and body bounds, one buffer of chunk line or trailer, and an eighth of the
    // body for chunk framing.
    EXPECT_EQ(vq::whole_answer_limit(kBounds), 1024u + 4096u + 8192u + 512u);
    const auto passed = vq::answer_bound_passed(make_error_code(vq::answer_error::whole_limit), kBounds);
    ASSERT_TRUE(passed);
    EXPECT_STREQ(passed->what, "whole answer");
    EXPECT_EQ(passed->limit, vq::whole_answer_limit(kBounds));
}

// A header of exactly `size` bytes (status line, fields of 40 bytes, the last one longer,
// blank line) with a body of `body` bytes behind it.
std::string AnswerWithHeaderOf(std::size_t size, std::size_t body)
{
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) + "\r\n";
    for (std::size_t left = size - head.size() - 2; left > 0;) {
        const std::size_t line = left >= 80 ? 40 : left;
        head += "X-F: " + std::string(line - 7, 'v') + "\r\n";
        left -= line;
    }
    return head + "\r\n" + Fill(body);
}

// The pieces a dripping peer sends: each piece of the header ends one byte into the next
// header line, so that every read completes one field and starts the next; the rest of
// the answer follows in pieces of 100 bytes.
std::vector<std::string> IntoFields(const std::string& wire)
{
    std::vector<std::string> pieces;
    const std::size_t header_end = wire.find("\r\n\r\n");
    std::size_t from = 0;
    for (std::size_t eol = wire.find("\r\n"); eol <= header_end; eol = wire.find("\r\n", eol + 2)) {
        pieces.push_back(wire.substr(from, eol + 3 - from));
        from = eol + 3;
    }
    for (; from < wire.size(); from += 100)
        pieces.push_back(wire.substr(from, 100));
    return pieces;
}

// Reads one answer whose bytes the peer writes piece by piece, each when the reader has
// taken the one before; the peer then ends its side.
Outcome ReadInPieces(vq::bounded_answer<>& answer, const std::vector<std::string>& pieces)
{
    boost::asio::io_context io;
    test::stream client(io);
    test::stream server(io);
    client.connect(server);
    Outcome out;
    bool done = false;
    answer.async_read(client, [&](const boost::system::error_code& ec, std::size_t) {
        out.ec = ec;
        done = true;
    });
    io.poll();
    for (const std::string& piece : pieces) {
        if (done)
            break;
        boost::asio::write(server, boost::asio::buffer(piece));
        io.poll();
    }
    server.close();
    io.run();
    if (!out.ec)
        out.body = answer.release().body();
    out.read = client.nread_bytes();
    return out;
}

TEST(NetHttpAnswerBounds, BoundsHoldForTheWholeAnswerHoweverItArrives)
{
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 65 chunks of 64 bytes: past the body bound, their framing far within the margin.
    std::string many_chunks;
    for (int i = 0; i < 65; ++i)
        many_chunks += "40\r\n" + Fill(64) + "\r\n";
    std::string many_fields = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 2000; ++i)
        many_fields += "X-F: 1\r\n";
    many_fields += "Content-Length: 0\r\n\r\n";
    struct Row {
        const char* name;
        std::string wire;
        const char* bound; // null: read whole
        std::size_t body;  // bytes of the body read whole
    };
    const Row rows[] = {
        {"header at its bound", AnswerWithHeaderOf(kBounds.header, 3), nullptr, 3},
        {"header one byte past its bound", AnswerWithHeaderOf(kBounds.header + 1, 3), "header", 0},
        {"short fields far past the header bound", many_fields, "header", 0},
        {"body at its bound", "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + Fill(4096), nullptr, 4096},
        {"chunked body of small chunks past its bound", chunked + many_chunks + "0\r\n\r\n", "body", 0},
        {"chunks behind long extensions at the whole-answer bound",
         ExtensionChunksOf(vq::whole_answer_limit(kBounds), 10), nullptr, 10},
        {"chunks behind long extensions one byte past the whole-answer bound",
         ExtensionChunksOf(vq::whole_answer_limit(kBounds) + 1, 10), "whole answer", 0},
        {"body at its bound in small chunks with extensions", chunked + [] {
             std::string s;
             for (int i = 0; i < 64; ++i)
                 s += "40;n=" + std::to_string(i) + "\r\n" + Fill(64) + "\r\n";
             return s;
         }() + "0;end=1\r\n\r\n",
         nullptr, 4096},
        {"body up to the end of the stream past its bound", "HTTP/1.1 200 OK\r\n\r\n" + Fill(4097), "body", 0},
    };
    for (const Row& row : rows) {
        for (const bool pieces : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (pieces ? ", one byte into each field" : ", at once"));
            vq::bounded_answer<> answer(kBounds);
            const Outcome got = pieces ? ReadInPieces(answer, IntoFields(row.wire)) : ReadOne(answer, row.wire);
            if (!row.bound) {
                EXPECT_FALSE(got.ec) << got.ec.message();
                EXPECT_EQ(got.body.size(), row.body);
                continue;
            }
            const auto passed = vq::answer_bound_passed(got.ec, kBounds);
            if (!passed) {
                ADD_FAILURE() << "no bound named: " << (got.ec ? got.ec.message() : "read whole") << " after "
                              << got.read << " bytes";
                continue;
            }
            EXPECT_STREQ(passed->what, row.bound);
        }
    }
}

TEST(NetHttpAnswerBounds, AnswersFollowOneAnotherOnOneConnection)
{
    boost::asio::io_context io;
    test::stream client(io);
    test::stream server(io);
    client.connect(server);
    client.append("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;e=1\r\ntwo\r\n0\r\nX-T: 2\r\n\r\n");
    vq::bounded_answer<> answer(kBounds);
    std::string bodies;
    for (int i = 0; i < 2; ++i) {
        boost::system::error_code got;
        answer.async_read(client, [&](const boost::system::error_code& ec, std::size_t) { got = ec; });
        io.run();
        io.restart();
        ASSERT_FALSE(got) << got.message();
        bodies += answer.release().body();
    }
    EXPECT_EQ(bodies, "onetwo");
}

TEST(NetHttpAnswerBounds, OtherErrorsNameNoBound)
{
    EXPECT_FALSE(vq::answer_bound_passed(boost::system::error_code(), kBounds));
    EXPECT_FALSE(vq::answer_bound_passed(boost::beast::http::error::end_of_stream, kBounds));
    EXPECT_FALSE(vq::answer_bound_passed(boost::asio::error::connection_reset, kBounds));
}

} // namespace
