#include "vq_common/cert_pins.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "vq_common/home_path.h"
#include "vq_common/vq_net_log.h"

namespace vqnet {

namespace {

const char kPinFileBaseName[] = "VQNet.pins";
const char kPinStateFolder[] = "VQNet";
// A pin line is at most a device name and a hash; thousands of recorders fit well below.
constexpr std::size_t kPinDeviceMaxBytes = 512;
constexpr std::size_t kPinHashHexDigits = 64;
constexpr off_t kPinFileMaxBytes = 4 * 1024 * 1024;
// A rewrite waits this long for another process's rewrite (a read and a write of at most
// the size cap) before it gives up.
constexpr std::chrono::milliseconds kPinLockWait{5000};
constexpr std::chrono::milliseconds kPinLockPollMax{20};
// Rounds of locking a file that another process's rename replaced meanwhile.
constexpr int kPinLockRounds = 64;
// The skipped lines a log line names; the rest are counted.
constexpr std::size_t kSkippedLinesNamed = 8;

bool pin_device_valid(const std::string& device)
{
    if (device.empty() || device.size() > kPinDeviceMaxBytes)
        return false;
    for (unsigned char c : device)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// The value in the form it is kept and compared in (lower-case hexadecimal, or the SRP-6
// mark); empty when it is neither.
std::string pin_value_read(const std::string& value)
{
    if (value == kPinSrpLoginMark)
        return value;
    if (value.size() != kPinHashHexDigits)
        return std::string();
    std::string lower(value);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::string();
    }
    return lower;
}

bool blank_line(const std::string& line)
{
    return line.find_first_not_of(" \t") == std::string::npos;
}

// One line of the file as found (its end excluded) and, for a pin, its device and value.
struct pin_line {
    std::string text;
    std::string device; // empty: a blank, a comment or a line skipped
    std::string value;
};

struct pin_text {
    std::vector<pin_line> lines;
    std::vector<std::size_t> skipped; // numbers (from 1) of the lines that are not pins

    // The index of the line that pins `device` (the last one, which wins), or lines.size().
    std::size_t line_of(const std::string& device) const
    {
        for (std::size_t i = lines.size(); i-- > 0;)
            if (lines[i].device == device)
                return i;
        return lines.size();
    }
    std::string joined() const
    {
        std::string text;
        for (const pin_line& line : lines)
            text += line.text + '\n';
        return text;
    }
};

// One pin per line: the device, a tab and the value. A CR before the line end is no part
// of the value; blank lines and "#" comments say nothing; any other line that is not a pin
// is skipped.
pin_text parse_pin_text(const std::string& text)
{
    pin_text parsed;
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        pin_line line;
        line.text = text.substr(begin, end - begin);
        begin = end + 1;
        std::string body = line.text;
        if (!body.empty() && body.back() == '\r')
            body.pop_back();
        if (!blank_line(body) && body[0] != '#') {
            const std::string::size_type tab = body.find('\t');
            const std::string device = tab == std::string::npos ? std::string() : body.substr(0, tab);
            const std::string value = tab == std::string::npos ? std::string() : pin_value_read(body.substr(tab + 1));
            if (pin_device_valid(device) && !value.empty()) {
                line.device = device;
                line.value = value;
            } else {
                parsed.skipped.push_back(parsed.lines.size() + 1);
            }
        }
        parsed.lines.push_back(std::move(line));
    }
    return parsed;
}

std::string cannot_read(const std::string& path, const std::string& reason)
{
    return "pin file " + path + " cannot be read: " + reason;
}

std::string larger_than_cap()
{
    return "larger than " + std::to_string(kPinFileMaxBytes) + " bytes";
}

// O_NOFOLLOW fails a symbolic link with ELOOP; O_CREAT fails a folder with EISDIR.
std::string open_failure(int error)
{
    if (error == ELOOP)
        return "a symbolic link";
    if (error == EISDIR)
        return "not a regular file";
    return std::strerror(error);
}

// The whole of the file open at `fd`; false with `reason` when it cannot be taken.
bool read_pin_fd(int fd, std::string& text, std::string& reason)
{
    text.clear();
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = "not a regular file";
        return false;
    }
    if (info.st_size > kPinFileMaxBytes) {
        reason = larger_than_cap();
        return false;
    }
    char block[4096];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = std::strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        text.append(block, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(kPinFileMaxBytes)) {
            reason = larger_than_cap();
            return false;
        }
    }
}

enum class file_read { missing, read, unreadable };

file_read read_pin_file(const std::string& path, std::string& text, std::string& problem)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return file_read::missing;
        problem = cannot_read(path, open_failure(errno));
        return file_read::unreadable;
    }
    std::string reason;
    const bool ok = read_pin_fd(fd, text, reason);
    ::close(fd);
    if (!ok) {
        problem = cannot_read(path, reason);
        return file_read::unreadable;
    }
    return file_read::read;
}

// Opens the pin file (made empty when missing) and takes its advisory lock, which every
// process's rewrite holds from its read to its rename. A rename by another process while
// this one waited leaves the lock on the file replaced: the file now named is locked
// instead. -1 with `problem` when it cannot be opened or stays locked past the wait.
int lock_pin_file(const std::string& path, std::string& problem)
{
    const auto deadline = std::chrono::steady_clock::now() + kPinLockWait;
    for (int round = 0; round < kPinLockRounds; ++round) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) {
            const int error = errno;
            problem = error == ELOOP || error == EISDIR ? cannot_read(path, open_failure(error))
                                                        : "pin file " + path + " not written: " + std::strerror(error);
            return -1;
        }
        struct stat held {};
        const bool found = ::fstat(fd, &held) == 0;
        if (!found || !S_ISREG(held.st_mode)) {
            problem = cannot_read(path, found ? "not a regular file" : std::strerror(errno));
            ::close(fd);
            return -1;
        }
        std::chrono::milliseconds pause(1);
        int error = 0;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            error = errno;
            if ((error != EWOULDBLOCK && error != EINTR) || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, kPinLockPollMax);
            error = 0;
        }
        if (error != 0) {
            ::close(fd);
            const std::string busy = "another process held it for " + std::to_string(kPinLockWait.count()) + " ms";
            problem = "pin file " + path + " not locked: " + (error == EWOULDBLOCK ? busy : std::strerror(error));
            return -1;
        }
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }
    problem = "pin file " + path + " not locked: replaced by other processes while waiting";
    return -1;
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

// Replaces the file at `path` with `text` through a temporary file of a unique name in its
// folder (mode 0600) and a rename.
bool replace_pin_file(const std::string& path, const std::string& text, std::string& problem)
{
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        problem = "pin file " + path + " not written: " + std::strerror(errno);
        return false;
    }
    const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    const int error = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        problem = "pin file " + path + " not written: " + std::strerror(written && closed ? errno : error);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string skipped_lines_text(const std::vector<std::size_t>& skipped)
{
    std::string text = skipped.size() == 1 ? "line " : "lines ";
    for (std::size_t i = 0; i < skipped.size() && i < kSkippedLinesNamed; ++i)
        text += (i ? ", " : "") + std::to_string(skipped[i]);
    if (skipped.size() > kSkippedLinesNamed)
        text += " and " + std::to_string(skipped.size() - kSkippedLinesNamed) + " more";
    return text;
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
    m_logged_skips.clear();
}

void cert_pins::log_skipped_locked(const std::string& path, const std::string& skipped) const
{
    const std::string logged = path + '\n' + skipped;
    if (skipped.empty() || logged == m_logged_skips) {
        if (skipped.empty())
            m_logged_skips.clear();
        return;
    }
    m_logged_skips = logged;
    vqnet_log_module(VQNET_LOG_WARN, VQNET_MOD_CERT, "pin file %s: %s skipped, not pins\n", path.c_str(),
                     skipped.c_str());
}

pin_lookup cert_pins::find(const std::string& device) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    pin_lookup found;
    const std::string path = path_locked();
    if (path.empty())
        return found;
    std::string text;
    switch (read_pin_file(path, text, found.problem)) {
    case file_read::missing:
        return found;
    case file_read::unreadable:
        found.found = pin_lookup::state::unreadable;
        return found;
    case file_read::read:
        break;
    }
    const pin_text parsed = parse_pin_text(text);
    log_skipped_locked(path, parsed.skipped.empty() ? std::string() : skipped_lines_text(parsed.skipped));
    const std::size_t at = parsed.line_of(device);
    if (at < parsed.lines.size()) {
        found.found = pin_lookup::state::pinned;
        found.value = parsed.lines[at].value;
    }
    return found;
}

bool cert_pins::store(const std::string& device, const std::string& value, std::string* problem)
{
    std::string ignored;
    return write_pin(device, value, false, &ignored, problem) == first_pin::kept;
}

cert_pins::first_pin cert_pins::pin_if_new(const std::string& device, const std::string& value, std::string* pinned,
                                           std::string* problem)
{
    std::string ignored;
    return write_pin(device, value, true, pinned ? pinned : &ignored, problem);
}

cert_pins::first_pin cert_pins::write_pin(const std::string& device, const std::string& value, bool only_new,
                                          std::string* pinned, std::string* problem)
{
    std::string reason;
    const std::string kept = pin_value_read(value);
    if (!pin_device_valid(device) || device.find('\t') != std::string::npos || kept.empty()) {
        reason = "pin of a device name or value that cannot be kept";
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string path = path_locked();
        if (path.empty())
            reason = "no pin file";
        else
            return write_locked(path, device, kept, only_new, pinned, problem);
    }
    if (problem)
        *problem = reason;
    return first_pin::failed;
}

cert_pins::first_pin cert_pins::write_locked(const std::string& path, const std::string& device,
                                             const std::string& value, bool only_new, std::string* pinned,
                                             std::string* problem)
{
    std::string reason;
    const int fd = lock_pin_file(path, reason);
    if (fd < 0) {
        if (problem)
            *problem = reason;
        return first_pin::failed;
    }
    // Read again under the lock: what other processes pinned since is kept, and a file that
    // cannot be read is never overwritten (it may hold what could not be read).
    std::string text;
    first_pin result = first_pin::failed;
    if (!read_pin_fd(fd, text, reason)) {
        reason = cannot_read(path, reason);
    } else {
        pin_text parsed = parse_pin_text(text);
        log_skipped_locked(path, parsed.skipped.empty() ? std::string() : skipped_lines_text(parsed.skipped));
        const std::size_t at = parsed.line_of(device);
        const bool held = at < parsed.lines.size();
        if (held && only_new) {
            *pinned = parsed.lines[at].value;
            result = first_pin::found;
        } else if (held && parsed.lines[at].value == value) {
            result = first_pin::kept;
        } else {
            pin_line line;
            line.text = device + '\t' + value;
            line.device = device;
            line.value = value;
            if (held)
                parsed.lines[at] = std::move(line);
            else
                parsed.lines.push_back(std::move(line));
            const std::string rewritten = parsed.joined();
            // Never a file that would not be read back.
            if (rewritten.size() > static_cast<std::size_t>(kPinFileMaxBytes))
                reason = "pin file " + path + " full: the pin would take it past " +
                         std::to_string(kPinFileMaxBytes) + " bytes";
            else if (replace_pin_file(path, rewritten, reason))
                result = first_pin::kept;
        }
    }
    ::close(fd);
    if (result == first_pin::failed && problem)
        *problem = reason;
    return result;
}

} // namespace vqnet
