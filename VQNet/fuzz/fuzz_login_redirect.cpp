// The agent's 307 answer to the HTTP API login, as raw bytes: read as the login reads
// every answer, by the bounded answer reader under the login's bounds (the peer's bytes
// then its end), then its Location header by the login's redirect reader, and the same
// header as the simple request client hands it on ("location: " URL "\r\n\r\n" body) by
// the mediaport redirect reader. Nothing crashes; an answer taken has its header, every
// chunk line and its trailer within the reader's bounds (measured by a parser of its own
// that holds the whole input); an accepted redirect names
// "http" or "https" and a port in 1..65535, the one its URL names if it names one, and its
// URL (which goes into the log) holds no control character.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>

#include "vq_conn/http_login_reply.h"
#include "vq_http/bounded_answer.h"
#include "vq_resolve/probe_answers.h"

namespace {

namespace http = boost::beast::http;

bool redirect_fuzz_printable(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// The port a URL names, read from all its digits (no 16-bit wrap); 0 when it names none
// or it is not a number.
std::uint64_t named_port(std::string_view text)
{
    const auto url = boost::urls::parse_uri(text);
    if (!url || !url->has_port() || url->port().empty() || url->port().size() > 18)
        return 0;
    std::uint64_t value = 0;
    for (char c : url->port()) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

void redirect_fuzz_check(bool accepted, const std::string& protocol, unsigned port, std::string_view url)
{
    if (!accepted)
        return;
    if ((protocol != "http" && protocol != "https") || port == 0 || port > 65535)
        __builtin_trap();
    const std::uint64_t named = named_port(url);
    if (named != 0 && named != port)
        __builtin_trap();
}

// What an answer's framing takes, measured on the whole input by an unbounded parser.
struct framing {
    bool done = false;
    std::size_t header = 0;        // status line and fields
    std::size_t longest_ext = 0;   // the longest chunk extension
    std::size_t tail = 0;          // after the last chunk's data: the last chunk line and the trailer
};

framing measure(const std::uint8_t* data, std::size_t size)
{
    framing out;
    http::response_parser<http::string_body> p;
    p.header_limit(std::numeric_limits<std::uint32_t>::max());
    p.body_limit(boost::none);
    const char* const begin = reinterpret_cast<const char*>(data);
    const char* data_end = nullptr;
    auto on_header = [&](std::uint64_t, boost::beast::string_view ext, boost::system::error_code&) {
        if (ext.size() > out.longest_ext)
            out.longest_ext = ext.size();
    };
    auto on_body = [&](std::uint64_t, boost::beast::string_view body, boost::system::error_code&) {
        data_end = body.data() + body.size();
        return body.size();
    };
    p.on_chunk_header(on_header);
    p.on_chunk_body(on_body);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (used < size && !p.is_done()) {
        const std::size_t n = p.put(boost::asio::buffer(data + used, size - used), ec);
        if (ec || n == 0)
            break;
        used += n;
        if (out.header == 0 && p.is_header_done())
            out.header = used;
    }
    if (!ec && !p.is_done() && p.is_header_done())
        p.put_eof(ec);
    out.done = !ec && p.is_done();
    if (p.chunked())
        out.tail = used - static_cast<std::size_t>((data_end ? data_end : begin + out.header) - begin);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const vq::answer_bounds bounds = vq::answer_bounds_with_body(vqnet::kLoginAnswerMaxBytes);
    vq::bounded_answer<> answer(bounds);
    boost::system::error_code ec;
    {
        boost::asio::io_context io;
        boost::beast::test::stream client(io);
        boost::beast::test::stream peer(io);
        client.connect(peer);
        client.append(boost::beast::string_view(reinterpret_cast<const char*>(data), size));
        peer.close();
        answer.async_read(client, [&](const boost::system::error_code& e, std::size_t) { ec = e; });
        io.run();
    }
    if (ec)
        return 0;
    const framing f = measure(data, size);
    if (!f.done || f.header > bounds.header || f.longest_ext >= bounds.held || f.tail > bounds.held)
        __builtin_trap();
    const http::response<http::string_body> res = answer.release();
    if (res.body().size() > bounds.body)
        __builtin_trap();

    const auto location = res.find(http::field::location);
    std::string text;
    if (location != res.end())
        text = std::string(location->value());

    std::string protocol = "unchanged";
    unsigned port = 7;
    const bool accepted = vqnet::read_login_redirect(
        location != res.end() ? std::optional<std::string_view>(text) : std::nullopt, protocol, port);
    if (location == res.end()) {
        if (!accepted || !protocol.empty() || port != 0)
            __builtin_trap();
        return 0;
    }
    redirect_fuzz_check(accepted, protocol, port, text);
    if (accepted && !redirect_fuzz_printable(text))
        __builtin_trap();

    if (!text.empty()) {
        const std::string handed_on = "location: " + text + "\r\n\r\n" + res.body();
        if (const auto r = vqnet::read_mediaport_redirect(handed_on))
            redirect_fuzz_check(true, r->protocol, r->port, text);
    }
    return 0;
}
