// The login holder of the connection state machine: the one login connection its
// protocol text asks for ("https", "http": the HTTP API login; "media": the binary
// protocol's media connection).
#pragma once

#include <memory>

#include "vq_common/dev_login_info.h"
#include "vq_common/io_context.h"

namespace vqnet {

class session_conn;
class conn_http_or_https;
class conn_media;

class session_conn_impl : public std::enable_shared_from_this<session_conn_impl> {
public:
    session_conn_impl(std::weak_ptr<session_conn> owner, vq::io_context& io);
    ~session_conn_impl();

    // Starts the login connection that `info.protocol` names; nothing for another text.
    void start(const dev_login_info& info);
    void stop();

    std::shared_ptr<conn_http_or_https> http() const { return m_http; }
    std::shared_ptr<conn_media> media() const { return m_media; }
    dev_login_info& record() { return m_info; }

private:
    std::weak_ptr<session_conn> m_owner;
    vq::io_context& m_io;
    dev_login_info m_info;
    std::shared_ptr<conn_http_or_https> m_http;
    std::shared_ptr<conn_media> m_media;
};

} // namespace vqnet
