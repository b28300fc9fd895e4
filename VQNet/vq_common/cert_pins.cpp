#include "vq_common/cert_pins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "vq_common/home_path.h"

namespace vqnet {

namespace {

const char kPinFileName[] = "/VQNet.pins";

// One line per device: the device, a tab and the hexadecimal hash.
std::map<std::string, std::string> read_pins(const std::string& path)
{
    std::map<std::string, std::string> pins;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::string::size_type tab = line.find('\t');
        if (tab == std::string::npos || tab == 0 || tab + 1 >= line.size())
            continue;
        pins[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return pins;
}

bool printable(const std::string& text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

cert_pins& cert_pins::instance()
{
    static cert_pins pins;
    return pins;
}

std::string cert_pins::path_locked() const
{
    return m_path.empty() ? get_ios_home_path() + kPinFileName : m_path;
}

std::string cert_pins::path() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return path_locked();
}

void cert_pins::set_path(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_path = path;
}

std::optional<std::string> cert_pins::find(const std::string& device) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::map<std::string, std::string> pins = read_pins(path_locked());
    const auto it = pins.find(device);
    if (it == pins.end())
        return std::nullopt;
    return it->second;
}

bool cert_pins::store(const std::string& device, const std::string& hash)
{
    if (!printable(device) || device.find('\t') != std::string::npos || !printable(hash))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string path = path_locked();
    std::map<std::string, std::string> pins = read_pins(path);
    pins[device] = hash;
    std::string text;
    for (const auto& [name, value] : pins)
        text += name + '\t' + value + '\n';

    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace vqnet
