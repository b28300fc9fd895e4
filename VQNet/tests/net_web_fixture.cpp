/*
 * Runs helper servers for tests as child processes and finds out when and on which port they can
 * be reached. A scripted peer picks its own port and prints it, so its constructor reads the
 * number from the output. Lighttpd must be told its ports, so its constructor writes a config with
 * two free ones and polls both until they accept connections.
 */
#include "net_web_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "net_test_util.h"

namespace vqnettest {

SimPeer::SimPeer(const std::string& dir, const std::string& script, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {Python(), SimnetDir() + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    // Numbers the output files across all peers of the process, so two peers sharing a directory
    // write to peer_1.txt and peer_2.txt.
    static int serial = 0;
    m_process = std::make_unique<PeerProcess>(argv, dir + "/peer_" + std::to_string(++serial) + ".txt");
    const std::string port = m_process->wait_for(R"(port (\d+))", kPeerStartLimit);
    // Port 0 means no port line was found within the limit; the constructor does not throw for it,
    // so callers have to check.
    m_port = port.empty() ? 0 : static_cast<unsigned>(std::stoul(port));
}

// Each probe is a real connection, closed at once, which the server sees as a client that sends
// nothing. With a limit of zero no probe is made and the result is false.
bool WaitListening(unsigned port, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (fd >= 0)
            close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Lighttpd::Lighttpd(const std::string& dir, const std::string& cert_dir,
                   const std::map<std::string, std::string>& files, const std::string& extra)
{
    const std::string root = dir + "/www";
    for (const auto& [path, content] : files) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
        WriteFile(root + "/" + path, content);
    }
    // Still needed when the file map is empty, as the loop above then creates no document root.
    std::filesystem::create_directories(root);
    // lighttpd cannot take port 0: a free port, tried again when another process took it.
    for (int attempt = 0; attempt < 3 && m_http == 0; ++attempt) {
        const unsigned http = FreePort();
        const unsigned https = FreePort();
        if (http == 0 || https == 0 || http == https)
            continue;
        const std::string config = dir + "/lighttpd.conf";
        WriteFile(config, "server.document-root = \"" + root + "\"\n"
                          "server.bind = \"127.0.0.1\"\n"
                          "server.port = " + std::to_string(http) + "\n"
                          "server.errorlog = \"" + dir + "/lighttpd.err\"\n"
                          "server.modules += (\"mod_redirect\", \"mod_openssl\")\n"
                          "$SERVER[\"socket\"] == \"127.0.0.1:" + std::to_string(https) + "\" {\n"
                          "  ssl.engine = \"enable\"\n"
                          "  ssl.pemfile = \"" + cert_dir + "/localhost.pem\"\n"
                          "  ssl.privkey = \"" + cert_dir + "/localhost.key\"\n"
                          "}\n" + extra);
        // With -D lighttpd stays in the foreground, so the child process held here is the server
        // itself and stop() reaches it.
        m_process = std::make_unique<PeerProcess>(std::vector<std::string>{"lighttpd", "-D", "-f", config},
                                                  dir + "/lighttpd.out");
        // The ports are stored only once both accept; otherwise m_http stays 0, which lets the
        // loop try again with new ports.
        if (WaitListening(http) && WaitListening(https)) {
            m_http = http;
            m_https = https;
        } else {
            m_process->stop();
        }
    }
}

} // namespace vqnettest
