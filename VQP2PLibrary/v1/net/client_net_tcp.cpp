// The stream client: resolve or take the address, connect, TLS, the receive loop, writes.
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "core/common/tls_trust.h"
#include "v1/common/global_config.h"
#include "v1/common/ssl_context_manager.h"
#include "v1/net/client_net.h"

namespace vq_p2p_v1 {

namespace {

constexpr std::uint32_t kMaxPort = 65535;

// ClientHello, TLS 1.2 and 1.3 server hello, encrypted extensions, certificate, new
// session ticket.
constexpr unsigned kExtensionContexts = SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO |
                                        SSL_EXT_TLS1_3_SERVER_HELLO | SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS |
                                        SSL_EXT_TLS1_3_CERTIFICATE | SSL_EXT_TLS1_3_NEW_SESSION_TICKET;
// Worked out: 0x80 + 0x100 + 0x200 + 0x400 + 0x1000 + 0x2000 = 0x3780. The build stops if the
// flags above are edited or the OpenSSL headers give them other values.
static_assert(kExtensionContexts == 0x3780, "the extension's contexts");

// Adds the extension's bytes (the text the client keeps) to the ClientHello only.
int add_client_hello_extension(SSL*, unsigned int, unsigned int context, const unsigned char** out,
                               size_t* outlen, X509*, size_t, int*, void* add_arg)
{
    // OpenSSL calls this for each registered context. Returning 0 leaves the extension out of that
    // message and lets the handshake go on, while a negative value would abort it.
    if (context != SSL_EXT_CLIENT_HELLO || !add_arg)
        return 0;
    // OpenSSL gets a pointer into the string itself, and no free callback is registered. The
    // string must therefore stay alive and unchanged until the ClientHello has been built.
    const auto* text = static_cast<const std::string*>(add_arg);
    *out = reinterpret_cast<const unsigned char*>(text->data());
    *outlen = text->size();
    return 1;
}

boost::system::error_code invalid_port()
{
    return boost::asio::error::make_error_code(boost::asio::error::invalid_argument);
}

} // namespace

// Steps of this transport, declared before the first use.
template <>
void client_net<tcp>::on_resolve(const error_code& ec, const resolver_type::results_type& results);
template <>
void client_net<tcp>::on_connect(const error_code& ec);
template <>
void client_net<tcp>::start_handshake();
template <>
void client_net<tcp>::handle_handshake(const error_code& ec);
template <>
void client_net<tcp>::start_session();
template <>
void client_net<tcp>::read_next();
template <>
void client_net<tcp>::on_read(const error_code& ec, std::size_t n);
template <>
void client_net<tcp>::deliver_buffered();

// The first call wins: a later one changes neither the server name choice nor the extension text.
// It has to come before on_connect, which reads tls_.wanted once to choose between the handshake
// and a plain session.
template <>
void client_net<tcp>::enable_ssl(bool verify, bool check_host, bool sni, const std::string& ext_text)
{
    if (tls_.wanted)
        return;
    tls_.wanted = true;
    tls_.sni = sni;
    tls_.ext_text = ext_text;
    if (!verify || !check_host)
        write_log(spdlog::level::warn, "[{}] <enable_ssl> the peer is verified and its host checked all the same");
}

template <>
std::uint16_t client_net<tcp>::udp_bind_first(std::uint16_t)
{
    // A stream client binds no port ahead of its connect, so the answer is 0, the same value the
    // datagram client gives when it binds nothing.
    return 0;
}

template <>
void client_net<tcp>::start_in_loop()
{
    recv_elapsed = 0;
    arm_timer();
    // A remote endpoint with a port wins over the host text and skips the resolver. The handler's
    // copy of self keeps the client alive until the connect has completed, and the later
    // asynchronous steps do the same.
    if (remote_endpoint.port() != 0) {
        auto self = shared_as<client_net>();
        socket_.async_connect(remote_endpoint,
                              this->context().in_run([self](const error_code& ec) { self->on_connect(ec); }));
        return;
    }
    if (host.empty())
        return;
    // The port is checked before it becomes text for the resolver: 65535 passes, while 0 and 65536
    // stop the client with invalid_argument.
    if (port == 0 || port > kMaxPort) {
        stop_for("<async_resolve> err", invalid_port());
        return;
    }
    auto self = shared_as<client_net>();
    resolver_.async_resolve(
        host, std::to_string(port),
        this->context().in_run([self](const error_code& ec, const resolver_type::results_type& results) {
            self->on_resolve(ec, results);
        }));
}

template <>
void client_net<tcp>::on_resolve(const error_code& ec, const resolver_type::results_type& results)
{
    recv_elapsed = 0;
    // Two conditions are told apart here. A failure while running_ still holds has to be reported
    // through stop_for, but when the client has already stopped, the late handler just returns and
    // drops its reference.
    if (ec || results.empty() || !live()) {
        if (running_)
            stop_for("<async_resolve> err",
                     ec ? ec : boost::asio::error::make_error_code(boost::asio::error::host_not_found));
        return;
    }
    auto self = shared_as<client_net>();
    // The addresses are tried in turn until one connects. Only the winner is stored in
    // remote_endpoint, so after a failure of them all it keeps its old value.
    boost::asio::async_connect(socket_, results,
                               this->context().in_run([self](const error_code& connect_ec, const tcp::endpoint& ep) {
                                   if (!connect_ec)
                                       self->remote_endpoint = ep;
                                   self->on_connect(connect_ec);
                               }));
}

template <>
void client_net<tcp>::on_connect(const error_code& ec)
{
    recv_elapsed = 0;
    // This comes before the live() test, so the local address is recorded even if the client was
    // stopped while the connect was completing. Failing to read it is not an error for the
    // connection.
    if (save_local_ip && !ec) {
        error_code local_ec;
        const tcp::endpoint local = socket_.local_endpoint(local_ec);
        if (!local_ec)
            global_config::instance().set_local_ip(local.address().to_string());
    }
    if (ec || !live()) {
        if (running_)
            stop_for("<async_connect> err", ec);
        return;
    }
    apply_recv_buf_size();
    if (tls_.wanted)
        start_handshake();
    else
        start_session();
}

// The TLS context and stream of this connection: always verifying, TLS 1.2 at least, the
// host checked (the host text, else the address connected to), the server name for names.
template <>
void client_net<tcp>::start_handshake()
{
    const std::string checked = host.empty() ? remote_endpoint.address().to_string() : host;
    tls_.ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    bool ok = ssl_context_manager::init_ssl_context(*tls_.ctx, checked);
    // The extension must be registered before the stream below is created, because an SSL object
    // takes over its context's custom extensions when it is made. The call returns 1 on success;
    // with no parse callback, whatever the server sends back under this type is ignored.
    if (ok && !tls_.ext_text.empty())
        ok = SSL_CTX_add_custom_ext(tls_.ctx->native_handle(), kClientHelloExtensionType, kExtensionContexts,
                                    add_client_hello_extension, nullptr, &tls_.ext_text, nullptr, nullptr) == 1;
    if (!ok) {
        stop_for("<handle_handshake> err", boost::asio::error::make_error_code(boost::asio::error::no_protocol_option));
        return;
    }
    // The stream only refers to socket_ and the context, so both must outlive it. From here on, a
    // non-null tls_.stream is what makes read_next and write_front go through TLS.
    tls_.stream = std::make_unique<boost::asio::ssl::stream<tcp::socket&>>(socket_, *tls_.ctx);
    if (tls_.sni)
        vq_p2p::set_server_name(tls_.stream->native_handle(), host);
    auto self = shared_as<client_net>();
    tls_.stream->async_handshake(boost::asio::ssl::stream_base::client,
                                 this->context().in_run([self](const error_code& ec) { self->handle_handshake(ec); }));
}

template <>
void client_net<tcp>::handle_handshake(const error_code& ec)
{
    if (ec || !live()) {
        if (running_)
            stop_for("<handle_handshake> err", ec);
        return;
    }
    start_session();
}

template <>
void client_net<tcp>::start_session()
{
    first_entry();
    // running_ is read again because the client may have been stopped during first_entry; in that
    // case no read is started.
    if (running_)
        read_next();
}

template <>
void client_net<tcp>::read_next()
{
    // Room is made before write_begin() is taken, since growing the buffer may move its memory.
    // The buffer must then stay put until on_read, which holds because the next read starts only
    // after the previous one was delivered.
    const int ret = make_read_room();
    if (ret != vq_p2p_success) {
        stop_for("buffer <resize> err", error_code(), ret);
        return;
    }
    auto self = shared_as<client_net>();
    const auto room = boost::asio::buffer(recv_buffer.write_begin(), recv_buffer.writeable_bytes());
    auto done = this->context().in_run([self](const error_code& ec, std::size_t n) { self->on_read(ec, n); });
    if (tls_.stream)
        tls_.stream->async_read_some(room, std::move(done));
    else
        socket_.async_read_some(room, std::move(done));
}

template <>
void client_net<tcp>::on_read(const error_code& ec, std::size_t n)
{
    if (ec || !live()) {
        if (running_)
            stop_for("<start_session> err", ec);
        return;
    }
    recv_buffer.update_write_index(n);
    deliver_buffered();
}

// Runs after a read and again after a pause. Only got resets the elapsed count, so bytes that
// leave the unpacker without a result do not. While paused, no read is started and read_parked_
// records that one is owed.
template <>
void client_net<tcp>::deliver_buffered()
{
    bool got = false;
    const int ret = unpacker(recv_buffer, got);
    if (ret != 0) {
        stop_for("<unpacker> err", error_code(), ret);
        return;
    }
    if (got)
        recv_elapsed = 0;
    if (!running_)
        return;
    if (read_paused_)
        read_parked_ = true;
    else
        read_next();
}

template <>
void client_net<tcp>::resume_reading()
{
    if (!read_paused_)
        return;
    read_paused_ = false;
    // If the pause ended before the pending read completed, nothing was parked and that read
    // carries on by itself; starting another here would put two reads on one buffer. If it was
    // parked, the bytes already buffered go to the unpacker first, as no new data need arrive to
    // trigger that.
    if (!read_parked_ || !live())
        return;
    read_parked_ = false;
    deliver_buffered();
}

// async_write completes only when the whole frame is written or an error occurs, so handle_send
// never sees a partial success. The front buffer is not copied: it must stay in the queue,
// unchanged, until then, and a second write must not start meanwhile or the frames' bytes could
// mix.
template <>
void client_net<tcp>::write_front()
{
    auto self = shared_as<client_net>();
    const buffer& front = send_buf_.front();
    const auto bytes = boost::asio::buffer(front.read_begin(), front.readable_bytes());
    auto done = this->context().in_run(
        [self](const error_code& ec, std::size_t n) { self->handle_send(ec, static_cast<std::int64_t>(n)); });
    if (tls_.stream)
        boost::asio::async_write(*tls_.stream, bytes, std::move(done));
    else
        boost::asio::async_write(socket_, bytes, std::move(done));
}

} // namespace vq_p2p_v1
