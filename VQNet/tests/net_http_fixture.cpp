/*
 * Builds requests and login parameters for the HTTP tests, opens loopback sockets that nobody
 * accepts on, and brings the network library up and down around a test. StartNetForHttp and
 * StopNetForHttp change process-wide state (pin store, trust settings, the library itself), so
 * they are called as a pair around a test. Log checks run through WaitCountIn, which polls
 * CountIn, which reads the file afresh and counts with Occurrences.
 */
#include "net_http_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "net_test_util.h"
#include "net_tls_fixture.h"
#include "vq_common/cert_pins.h"
#include "vq_common/tls_trust.h"
#include "vq_common/vq_net_log.h"
#include "vq_entries/vq_net_start.h"

namespace vqnettest {

vq::client_info Request(const std::string& target, bool use_ssl, int connect_timeout, int request_timeout,
                        const std::string& body, const std::string& note)
{
    vq::client_info info;
    info.target = target;
    info.body = body;
    info.use_ssl = use_ssl;
    info.connect_timeout = connect_timeout;
    info.request_timeout = request_timeout;
    // A note longer than the buffer is cut: at most size - 1 bytes are written, and the last byte
    // stays as client_info set it.
    std::strncpy(info.dbg_msg, note.c_str(), sizeof info.dbg_msg - 1);
    return info;
}

vq::login_param Server(const std::string& ip, unsigned port, const std::string& user, const std::string& pwd)
{
    vq::login_param p;
    p.ip = ip;
    p.port = static_cast<int>(port);
    p.user = user;
    p.pwd = pwd;
    return p;
}

SilentListener::SilentListener(bool fill_queue)
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    // Binding with port 0 lets the kernel pick a free port; getsockname then writes it back into
    // address, which the fillers below connect to. On a failure here m_port stays 0.
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_fd, fill_queue ? 0 : 16) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &len) != 0)
        return;
    m_port = ntohs(address.sin_port);
    if (!fill_queue)
        return;
    // Connections that complete fill the queue; once one stays pending, the queue is full.
    for (int i = 0; i < 8; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        m_fillers.push_back(fd);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        int err = 0;
        socklen_t elen = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        char b;
        const bool connected = recv(fd, &b, 1, MSG_PEEK) < 0 && errno == EAGAIN;
        if (!connected)
            break;
    }
}

SilentListener::~SilentListener()
{
    for (int fd : m_fillers)
        close(fd);
    if (m_fd >= 0)
        close(m_fd);
}

bool StartNetForHttp(const vqtest::TempDir& dir)
{
    ResetNetLibrary();
    if (!MakeTestCertificates(dir.path()))
        return false;
    vqnet::cert_pins::instance().set_path(dir.file("VQNet.pins"));
    if (vqnet::start_library(dir.path()) != 1)
        return false;
    vqnet::tls_trust_settings trust;
    trust.ca_file = dir.file("ca.pem");
    trust.first_contact_trust = false;
    vqnet::set_tls_trust_settings(trust);
    if (!vqnet::log_file_open(dir.file("net.log")))
        return false;
    gEnableHttpStatus = true;
    return true;
}

void StopNetForHttp()
{
    // The pin path and trust settings outlive a test, so both are put back here; otherwise the
    // next test would start with this one's directory and CA.
    ResetNetLibrary();
    vqnet::cert_pins::instance().set_path(std::string());
    vqnet::set_tls_trust_settings(vqnet::tls_trust_settings());
}

int CountIn(const std::string& path, const std::string& text)
{
    return Occurrences(ReadFile(path), text);
}

int Occurrences(const std::string& content, const std::string& text)
{
    int n = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (std::string::size_type at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
        ++n;
    return n;
}

int WaitCountIn(const std::string& path, const std::string& text, int count)
{
    int n = 0;
    // Up to 100 reads with 20 ms pauses, so about two seconds. On timeout the last count is
    // returned, which the caller compares itself.
    for (int i = 0; i < 100 && (n = CountIn(path, text)) < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return n;
}

} // namespace vqnettest
