// One HTTP answer from a recorder, a directory or the agent, read with a bound on all it
// makes us hold: the header, each chunk line with its extensions, the trailer fields and
// the body. Beast's parser counts the chunk sizes against its body limit across reads,
// but its header limit bounds only the bytes one parse looks at: the fields it parses
// whole leave the read buffer between reads, so a header that arrives in pieces is never
// measured as a whole. This reader counts the header's bytes across reads itself and
// hands the parser no more of the header than what remains of the bound. Neither counts
// the extensions of a chunk line nor the trailer fields: those wait whole in the read
// buffer until their line or section ends, so the buffer's own maximum is their bound (a
// full buffer fails the read with "buffer_overflow"). Each of those bounds one part, not
// the answer: chunks of one payload byte behind long extensions pass every one of them
// for as long as the peer sends. So the reader also counts every byte the answer takes
// (status line, fields, chunk lines with their extensions, payload, trailer) against a
// whole-answer bound and refuses past it. Every HTTP read of the library goes through
// this reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>

namespace vq {

struct answer_bounds {
    std::uint32_t header; // status line and fields
    std::uint64_t body;   // the body, whatever its coding
    std::size_t held;     // the read buffer: a header, one chunk line with its extensions, the trailer fields
};

// The header bound is Beast's own default; a chunk line or the trailer fields of a real
// answer are a few dozen bytes.
constexpr std::uint32_t kAnswerHeaderLimit = 8 * 1024;
constexpr std::size_t kAnswerHeldLimit = 64 * 1024;

constexpr answer_bounds answer_bounds_with_body(std::uint64_t body)
{
    return answer_bounds{kAnswerHeaderLimit, body, kAnswerHeldLimit};
}

// All the bytes one answer may take: its header and body bounds, one buffer of chunk line
// or trailer, and an eighth of the body for the framing of its chunks (a chunk line and
// its line end are 7 to 12 bytes, so a body at its bound still passes in chunks of 100
// bytes and more).
constexpr std::uint64_t whole_answer_limit(const answer_bounds& bounds)
{
    return std::uint64_t{bounds.header} + bounds.body + bounds.held + bounds.body / 8;
}

// The error of a read whose answer took more than its whole-answer bound.
const boost::system::error_category& answer_category();
enum class answer_error { whole_limit = 1 };
inline boost::system::error_code make_error_code(answer_error e)
{
    return {static_cast<int>(e), answer_category()};
}

// The bound that a read's error says the answer passed ("header", "body", "chunk line or
// trailer", "whole answer"), and its size; nothing for any other error.
struct passed_bound {
    const char* what;
    std::uint64_t limit;
};
std::optional<passed_bound> answer_bound_passed(const boost::system::error_code& ec, const answer_bounds& bounds);

// True when `ec` says the answer's framing is malformed (a bad Content-Length, chunk,
// field, status line...): the peer's fault, not the connection's.
bool answer_malformed(const boost::system::error_code& ec);

// One log line on `module`: "<who> answer refused: <why>".
void log_answer_refusal(unsigned module, const char* who, const char* why);

// When `ec` says the answer passed a bound or is malformed: one log line on `module`
// ("<who> answer refused: <bound> over N bytes", or the fault, e.g. "bad Content-Length")
// and true; nothing for any other error.
bool log_answer_refused(unsigned module, const char* who, const boost::system::error_code& ec,
                        const answer_bounds& bounds);

template <class Body = boost::beast::http::string_body>
class bounded_answer {
public:
    using message_type = boost::beast::http::response<Body>;

    explicit bounded_answer(const answer_bounds& bounds)
        : m_bounds(bounds), m_wholeLimit(whole_answer_limit(bounds)), m_buffer(bounds.held)
    {
    }

    // Reads one answer with a parser of its own; bytes that followed the last answer on
    // the same connection are read first. The handler gets the error and the bytes the
    // answer took, as Beast's own read gives them.
    template <class Stream, class Handler>
    void async_read(Stream& stream, Handler&& handler)
    {
        m_parser.emplace();
        m_parser->header_limit(m_bounds.header);
        m_parser->body_limit(m_bounds.body);
        m_parser->eager(true);
        m_headerTaken = 0;
        boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
            read_op<Stream>{*this, stream}, handler, stream);
    }

    // The answer of the read that succeeded last.
    message_type release()
    {
        message_type answer = m_parser ? m_parser->release() : message_type();
        m_parser.reset();
        return answer;
    }

    // A new connection: nothing of the last one is read on it.
    void clear()
    {
        m_buffer.consume(m_buffer.size());
        m_parser.reset();
    }

    const answer_bounds& bounds() const { return m_bounds; }

private:
    // Reads into the buffer and parses what it holds until the answer is complete.
    template <class Stream>
    struct read_op {
        bounded_answer& answer;
        Stream& stream;
        std::size_t taken = 0;
        bool reading = false;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t got = 0)
        {
            if (!started) {
                started = true;
                if (answer.m_buffer.size() == 0)
                    return read(self);
                // What the last answer left may complete this one without a read: the
                // handler still runs after the initiating call has returned.
                return boost::asio::post(std::move(self));
            }
            if (reading) {
                reading = false;
                answer.m_buffer.commit(got);
                if (ec == boost::asio::error::eof)
                    return self.complete(answer.end_of_stream(), taken);
                if (ec)
                    return self.complete(ec, taken);
            }
            parse(self);
        }

        template <class Self>
        void parse(Self& self)
        {
            for (;;) {
                if (answer.m_parser->is_done())
                    return self.complete(boost::system::error_code(), taken);
                if (answer.m_buffer.size() == 0)
                    return read(self);
                boost::system::error_code ec;
                const std::size_t used = answer.take_buffered(ec);
                taken += used;
                // Counted whatever the parser made of the bytes: what it holds of a
                // chunk line waits in the buffer, whose size bounds it.
                if (taken > answer.m_wholeLimit)
                    return self.complete(make_error_code(answer_error::whole_limit), taken);
                if (ec == boost::beast::http::error::need_more || (!ec && used == 0))
                    return read(self);
                if (ec)
                    return self.complete(ec, taken);
            }
        }

        template <class Self>
        void read(Self& self)
        {
            const std::size_t size = boost::beast::read_size(answer.m_buffer, kReadStep);
            if (size == 0)
                return self.complete(boost::beast::http::error::buffer_overflow, taken);
            reading = true;
            stream.async_read_some(answer.m_buffer.prepare(size), std::move(self));
        }
    };

    static constexpr std::size_t kReadStep = 64 * 1024;

    // Hands the parser what the buffer holds, but of a header no more than what remains of
    // its bound; a header that does not end within that remainder passed the bound.
    std::size_t take_buffered(boost::system::error_code& ec)
    {
        namespace http = boost::beast::http;
        const bool in_header = !m_parser->is_header_done();
        std::size_t view = m_buffer.size();
        bool cut = false;
        if (in_header) {
            const std::size_t left = m_bounds.header - m_headerTaken;
            if (left == 0) {
                ec = http::error::header_limit;
                return 0;
            }
            cut = view >= left;
            if (cut)
                view = left;
        }
        const std::size_t used = m_parser->put(boost::asio::buffer(m_buffer.data(), view), ec);
        m_buffer.consume(used);
        if (in_header && !m_parser->is_header_done()) {
            m_headerTaken += used;
            if (ec == http::error::need_more && cut)
                ec = http::error::header_limit;
        }
        return used;
    }

    // The peer ended its side: an answer read to the end of the stream is complete, one
    // that began and is not is partial, none at all is the end of the stream.
    boost::system::error_code end_of_stream()
    {
        if (!m_parser->got_some())
            return boost::beast::http::error::end_of_stream;
        boost::system::error_code ec;
        m_parser->put_eof(ec);
        return ec;
    }

    answer_bounds m_bounds;
    std::uint64_t m_wholeLimit;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::response_parser<Body>> m_parser;
    std::size_t m_headerTaken = 0; // header bytes the parser took in earlier reads
};

} // namespace vq

namespace boost::system {
template <>
struct is_error_code_enum<vq::answer_error> : std::true_type {};
} // namespace boost::system
