#include "vq_common/cert_pins.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "vq_common/home_path.h"
#include "vq_common/vq_net_log.h"

namespace vqnet {

namespace {

const char kPinFileBaseName[] = "VQNet.pins";
const char kPinStateFolder[] = "VQNet";
const char kSrpLoginMark[] = "srp6";
// A pin line is at most a device name and a hash; thousands of recorders fit well below.
constexpr std::size_t kPinDeviceMaxBytes = 512;
constexpr std::size_t kPinHashHexDigits = 64;
constexpr off_t kPinFileMaxBytes = 4 * 1024 * 1024;

using pin_map = std::map<std::string, std::string>;

bool pin_device_valid(const std::string& device)
{
    if (device.empty() || device.size() > kPinDeviceMaxBytes)
        return false;
    for (unsigned char c : device)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool pin_value_valid(const std::string& value)
{
    if (value == kSrpLoginMark)
        return true;
    if (value.size() != kPinHashHexDigits)
        return false;
    for (char c : value)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// One line per device: the device, a tab and the value. Returns false with `problem` set
// when the file cannot be taken; a missing file is an empty one.
bool read_pin_file(const std::string& path, pin_map& pins, std::string& problem)
{
    pins.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        problem = std::strerror(errno);
        return false;
    }
    struct stat info {};
    std::string text;
    bool ok = ::fstat(fd, &info) == 0;
    if (!ok)
        problem = std::strerror(errno);
    else if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
        ok = false;
    } else if (info.st_size > kPinFileMaxBytes) {
        problem = "larger than " + std::to_string(kPinFileMaxBytes) + " bytes";
        ok = false;
    }
    if (ok) {
        char block[4096];
        for (;;) {
            const ssize_t n = ::read(fd, block, sizeof block);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                problem = std::strerror(errno);
                ok = false;
                break;
            }
            if (n == 0)
                break;
            text.append(block, static_cast<std::size_t>(n));
            if (text.size() > static_cast<std::size_t>(kPinFileMaxBytes)) {
                problem = "larger than " + std::to_string(kPinFileMaxBytes) + " bytes";
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    if (!ok)
        return false;

    std::size_t begin = 0;
    std::size_t number = 0;
    while (begin < text.size()) {
        ++number;
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        const std::string::size_type tab = line.find('\t');
        if (tab == std::string::npos || !pin_device_valid(line.substr(0, tab)) ||
            !pin_value_valid(line.substr(tab + 1))) {
            problem = "line " + std::to_string(number) + " is not a pin";
            pins.clear();
            return false;
        }
        pins[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return true;
}

bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Makes each missing folder of `path` (absolute) with mode 0700.
bool make_folders(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string folder = slash == std::string::npos ? path : path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

} // namespace

std::string choose_pin_file(const std::string& program_dir, const char* state_home, const char* home)
{
    if (!program_dir.empty() && ::access(program_dir.c_str(), W_OK) == 0)
        return program_dir + '/' + kPinFileBaseName;
    std::string state;
    if (state_home && state_home[0] == '/')
        state = state_home;
    else if (home && home[0] == '/')
        state = std::string(home) + "/.local/state";
    else
        return std::string();
    while (state.size() > 1 && state.back() == '/')
        state.pop_back();
    return state + '/' + kPinStateFolder + '/' + kPinFileBaseName;
}

cert_pins& cert_pins::instance()
{
    static cert_pins pins;
    return pins;
}

const std::string& cert_pins::default_path_locked() const
{
    if (m_default_path)
        return *m_default_path;
    const std::string program_dir = get_ios_home_path();
    std::string chosen = choose_pin_file(program_dir, std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    if (chosen.empty()) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT,
                         "pin file: program folder %s not writable and no state folder known\n", program_dir.c_str());
    } else if (!program_dir.empty() && chosen == program_dir + '/' + kPinFileBaseName) {
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_CERT, "pin file %s\n", chosen.c_str());
    } else {
        const std::string folder = chosen.substr(0, chosen.rfind('/'));
        if (!make_folders(folder))
            vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "pin folder %s not made: %s\n", folder.c_str(),
                             std::strerror(errno));
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_CERT, "pin file %s (program folder %s not writable)\n",
                         chosen.c_str(), program_dir.c_str());
    }
    m_default_path = chosen;
    return *m_default_path;
}

std::string cert_pins::path_locked() const
{
    return m_path.empty() ? default_path_locked() : m_path;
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
    m_logged_refusal.clear();
}

void cert_pins::log_refusal_locked(const std::string& path, const std::string& problem) const
{
    const std::string refusal = path + '\n' + problem;
    if (refusal == m_logged_refusal)
        return;
    m_logged_refusal = refusal;
    vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "pin file %s refused: %s\n", path.c_str(), problem.c_str());
}

std::optional<std::string> cert_pins::find(const std::string& device) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string path = path_locked();
    if (path.empty())
        return std::nullopt;
    pin_map pins;
    std::string problem;
    if (!read_pin_file(path, pins, problem)) {
        log_refusal_locked(path, problem);
        return std::nullopt;
    }
    m_logged_refusal.clear();
    const auto it = pins.find(device);
    if (it == pins.end())
        return std::nullopt;
    return it->second;
}

bool cert_pins::store(const std::string& device, const std::string& hash)
{
    if (!pin_device_valid(device) || device.find('\t') != std::string::npos || !pin_value_valid(hash))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string path = path_locked();
    if (path.empty())
        return false;
    pin_map pins;
    std::string problem;
    // A file we cannot read is never overwritten: it may hold what we could not parse.
    if (!read_pin_file(path, pins, problem)) {
        log_refusal_locked(path, problem);
        return false;
    }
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
