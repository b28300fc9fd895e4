// One HTTP answer from a recorder, a directory or the agent, read with a bound on all it
// makes us hold: the header, each chunk line with its extensions, the trailer fields and
// the body. Beast's parser counts the header against its header limit and the chunk
// sizes against its body limit, but neither the extensions of a chunk line nor the
// trailer fields: those wait whole in the read buffer until their line or section ends,
// so the buffer's own maximum is their bound (a full buffer fails the read with
// "buffer_overflow"). Every HTTP read of the library goes through this reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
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

// The bound that a read's error says the answer passed ("header", "body", "chunk line or
// trailer"), and its size; nothing for any other error.
struct passed_bound {
    const char* what;
    std::uint64_t limit;
};
std::optional<passed_bound> answer_bound_passed(const boost::system::error_code& ec, const answer_bounds& bounds);

// When `ec` says the answer passed a bound: one log line on `module` ("<who> answer
// refused: <bound> over N bytes") and true.
bool log_answer_over_bound(unsigned module, const char* who, const boost::system::error_code& ec,
                           const answer_bounds& bounds);

template <class Body = boost::beast::http::string_body>
class bounded_answer {
public:
    using message_type = boost::beast::http::response<Body>;

    explicit bounded_answer(const answer_bounds& bounds) : m_bounds(bounds), m_buffer(bounds.held) {}

    // Reads one answer with a parser of its own; bytes that followed the last answer on
    // the same connection are read first.
    template <class Stream, class Handler>
    void async_read(Stream& stream, Handler&& handler)
    {
        m_parser.emplace();
        m_parser->header_limit(m_bounds.header);
        m_parser->body_limit(m_bounds.body);
        boost::beast::http::async_read(stream, m_buffer, *m_parser, std::forward<Handler>(handler));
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
    answer_bounds m_bounds;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::response_parser<Body>> m_parser;
};

} // namespace vq
