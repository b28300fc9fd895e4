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
#include "vq_common/net_pool.h"
#include "vq_common/pin_names.h"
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
// The writer thread's turns at a lock that another process holds, and its pause between
// turns after any other failure: short, so that a release never waits long for it.
constexpr std::chrono::milliseconds kWriterLockTurn{250};
constexpr std::chrono::milliseconds kWriterRetryPause{200};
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

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The blank-separated words of a line.
std::vector<std::string> words_of(const std::string& body)
{
    std::vector<std::string> words;
    for (std::size_t i = 0; i < body.size();) {
        while (i < body.size() && is_blank(body[i]))
            ++i;
        std::size_t end = i;
        while (end < body.size() && !is_blank(body[end]))
            ++end;
        if (end > i)
            words.push_back(body.substr(i, end - i));
        i = end;
    }
    return words;
}

const char kByteOrderMark[] = "\xEF\xBB\xBF";

std::mutex g_observer_mutex;
std::function<void(const std::string&)> g_read_observer;

// The thread whose lookups never read a file: the network io thread.
bool on_network_thread()
{
    return vqnet::net_pool().get_io_context().running_in_this_thread();
}

} // namespace

// One line of the file as found (its end excluded) and, for a pin, its device and value.
struct pin_line {
    std::string text;
    std::string device; // canonical; empty: a blank, a comment or a line skipped
    std::string value;  // empty with a device: the device is pinned to no key
};

struct pin_text {
    std::vector<pin_line> lines;
    std::vector<std::size_t> skipped;    // numbers (from 1) of the lines with no name
    std::vector<std::size_t> unreadable; // numbers of the lines that pin their name to no key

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

namespace {

// One pin per line: the device, blanks (a tab as the library writes it) and the value. A
// byte-order mark at the start of the file, blanks around the name and the value and a CR
// before the line end are no part of either; blank lines and "#" comments say nothing. The
// name is the first word, or "srp6" and the next for an SRP-6 record; a line whose name is
// followed by anything but one value pins that name to no key, so that a hand edit gone
// wrong never unpins a recorder; a line with no usable name is skipped.
pin_text parse_pin_text(const std::string& text)
{
    pin_text parsed;
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        pin_line line;
        line.text = text.substr(begin, end - begin);
        std::string body = line.text;
        if (begin == 0 && body.compare(0, 3, kByteOrderMark) == 0)
            body.erase(0, 3);
        begin = end + 1;
        if (!body.empty() && body.back() == '\r')
            body.pop_back();
        const std::vector<std::string> words = words_of(body);
        if (!words.empty() && words[0][0] != '#') {
            const bool record = words[0] == kPinSrpLoginMark && words.size() >= 2;
            const std::size_t name_words = record ? 2 : 1;
            const std::string device = record ? words[0] + ' ' + words[1] : words[0];
            if (!pin_device_valid(device)) {
                parsed.skipped.push_back(parsed.lines.size() + 1);
            } else {
                line.device = canonical_pin_name(device);
                if (words.size() == name_words + 1)
                    line.value = pin_value_read(words[name_words]);
                if (line.value.empty())
                    parsed.unreadable.push_back(parsed.lines.size() + 1);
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

// Empty when only the user (or the system's administrator, as for an installed program)
// could have written what `info` describes; else why others could.
std::string others_could_write(const struct stat& info)
{
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return "not the user's own (owner uid " + std::to_string(info.st_uid) + ")";
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return std::string("writable by group or others (mode ") + mode + ")";
    }
    return std::string();
}

std::string folder_of(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Empty when the file's own folder is the user's (or the administrator's) and nobody else
// can write in it, or is missing; else why a pin file in it is refused. Only that folder is
// checked: the folders above it (a shared /tmp among them) cannot replace a file in it.
std::string unsound_folder(const std::string& path)
{
    const std::string folder = folder_of(path);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return std::string();
    const std::string reason = others_could_write(info);
    return reason.empty() ? reason : "pin file " + path + " refused: its folder " + folder + " is " + reason;
}

// The whole of the file open at `fd`; false with `reason` when it cannot be taken.
bool read_pin_fd(int fd, const std::string& path, std::string& text, std::string& reason)
{
    {
        std::lock_guard<std::mutex> lock(g_observer_mutex);
        if (g_read_observer)
            g_read_observer(path);
    }
    text.clear();
    // From the start, also when the file was read before under the same lock.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || (S_ISREG(info.st_mode) && ::lseek(fd, 0, SEEK_SET) != 0)) {
        reason = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = "not a regular file";
        return false;
    }
    reason = others_could_write(info);
    if (!reason.empty())
        return false;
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

// Opens the pin file (made empty when missing) and takes its advisory lock, which every
// process's rewrite holds from its read to its rename. A rename by another process while
// this one waited leaves the lock on the file replaced: the file now named is locked
// instead. -1 with `problem` when it cannot be opened or stays locked past `wait`; `busy`
// tells the second.
int lock_pin_file(const std::string& path, std::chrono::milliseconds wait, std::string& problem, bool& busy)
{
    busy = false;
    problem = unsound_folder(path);
    if (!problem.empty())
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + wait;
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
            busy = error == EWOULDBLOCK;
            const std::string held_for = "another process held it for " + std::to_string(wait.count()) + " ms";
            problem = "pin file " + path + " not locked: " + (busy ? held_for : std::strerror(error));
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
// folder (mode 0600) and a rename; `made` tells the file written.
bool replace_pin_file(const std::string& path, const std::string& text, std::string& problem, struct stat& made)
{
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        problem = "pin file " + path + " not written: " + std::strerror(errno);
        return false;
    }
    const bool written =
        ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0 && ::fstat(fd, &made) == 0;
    const int error = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        problem = "pin file " + path + " not written: " + std::strerror(written && closed ? errno : error);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string lines_text(const std::vector<std::size_t>& numbers)
{
    std::string text = numbers.size() == 1 ? "line " : "lines ";
    for (std::size_t i = 0; i < numbers.size() && i < kSkippedLinesNamed; ++i)
        text += (i ? ", " : "") + std::to_string(numbers[i]);
    if (numbers.size() > kSkippedLinesNamed)
        text += " and " + std::to_string(numbers.size() - kSkippedLinesNamed) + " more";
    return text;
}

// The account of what a file held that is no pin, for one log line; empty when all is read.
std::string unread_lines_text(const std::string& path, const pin_text& parsed)
{
    std::string text;
    if (!parsed.unreadable.empty())
        text = lines_text(parsed.unreadable) + " unreadable, " +
               (parsed.unreadable.size() == 1 ? "its name pinned" : "their names pinned") + " to no key";
    if (!parsed.skipped.empty())
        text += (text.empty() ? "" : "; ") + lines_text(parsed.skipped) + " skipped, not pins";
    return text.empty() ? text : "pin file " + path + ": " + text;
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

long long nanoseconds(const struct timespec& t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::string state_pin_file(const char* state_home, const char* home)
{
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

const char* or_null(const std::optional<std::string>& text)
{
    return text ? text->c_str() : nullptr;
}

} // namespace

std::string choose_pin_file(const std::string& program_dir, const char* state_home, const char* home)
{
    if (!program_dir.empty() && ::access(program_dir.c_str(), W_OK) == 0) {
        const std::string beside = program_dir + '/' + kPinFileBaseName;
        if (unsound_folder(beside).empty())
            return beside;
    }
    return state_pin_file(state_home, home);
}

std::vector<std::string> pin_file_places(const std::string& program_dir, const char* state_home, const char* home)
{
    std::vector<std::string> places;
    if (!program_dir.empty())
        places.push_back(program_dir + '/' + kPinFileBaseName);
    const std::string state = state_pin_file(state_home, home);
    if (!state.empty())
        places.push_back(state);
    return places;
}

void cert_pins::sign_view(place_view& view, const struct stat& info)
{
    view.signed_once = true;
    view.dev = info.st_dev;
    view.ino = info.st_ino;
    view.size = info.st_size;
    view.mtime_ns = nanoseconds(info.st_mtim);
    view.ctime_ns = nanoseconds(info.st_ctim);
    view.mode = info.st_mode;
    view.uid = info.st_uid;
}

void cert_pins::fill_view(place_view& view, const pin_text& parsed, std::size_t bytes)
{
    view.status = place_view::state::read;
    view.bytes = bytes;
    for (const pin_line& line : parsed.lines)
        if (!line.device.empty())
            view.pins[line.device] = line.value; // the last line of a name wins
}

cert_pins& cert_pins::instance()
{
    static cert_pins pins;
    return pins;
}

cert_pins::~cert_pins()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writer_stop = true;
    }
    m_wake.notify_all();
    if (m_writer.joinable())
        m_writer.join();
}

void cert_pins::choose_default_locked() const
{
    if (m_default_places)
        return;
    const std::string program_dir = m_default_from_process ? get_ios_home_path() : m_program_dir;
    const char* state_home = m_default_from_process ? std::getenv("XDG_STATE_HOME") : or_null(m_state_home);
    const char* home = m_default_from_process ? std::getenv("HOME") : or_null(m_home);
    const std::string chosen = choose_pin_file(program_dir, state_home, home);
    std::vector<std::string> places{chosen};
    for (const std::string& place : pin_file_places(program_dir, state_home, home))
        if (place != chosen)
            places.push_back(place);
    if (chosen.empty()) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT,
                         "pin file: program folder %s not writable and no state folder known\n", program_dir.c_str());
    } else if (!program_dir.empty() && chosen == program_dir + '/' + kPinFileBaseName) {
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_CERT, "pin file %s\n", chosen.c_str());
    } else {
        const std::string folder = folder_of(chosen);
        if (!make_folders(folder))
            vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "pin folder %s not made: %s\n", folder.c_str(),
                             std::strerror(errno));
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_CERT, "pin file %s (program folder %s not writable)\n",
                         chosen.c_str(), program_dir.c_str());
    }
    m_default_places = places;
}

std::vector<std::string> cert_pins::places_locked() const
{
    if (!m_path.empty())
        return {m_path};
    choose_default_locked();
    std::vector<std::string> places;
    for (const std::string& place : *m_default_places)
        if (!place.empty())
            places.push_back(place);
    return places;
}

std::string cert_pins::path_locked() const
{
    if (!m_path.empty())
        return m_path;
    choose_default_locked();
    return m_default_places->front();
}

std::string cert_pins::path() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return path_locked();
}

void cert_pins::set_path(const std::string& path)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_path = path;
    m_views.clear();
    m_logged.clear();
    m_pending.clear();
    if (!m_path.empty())
        refresh_locked(lock, true); // read here, so that the network thread finds it read
}

void cert_pins::set_default_places(const std::string& program_dir, const char* state_home, const char* home)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_default_from_process = false;
    m_program_dir = program_dir;
    m_state_home = state_home ? std::optional<std::string>(state_home) : std::nullopt;
    m_home = home ? std::optional<std::string>(home) : std::nullopt;
    m_default_places.reset();
    m_path.clear();
    m_views.clear();
    m_logged.clear();
    m_pending.clear();
    refresh_locked(lock, true); // read here, so that the network thread finds it read
}

void cert_pins::log_once_locked(const std::string& line) const
{
    if (std::find(m_logged.begin(), m_logged.end(), line) != m_logged.end())
        return;
    m_logged.push_back(line);
    vqnet_log_module(VQNET_LOG_WARN, VQNET_MOD_CERT, "%s\n", line.c_str());
}

// Looks at each place (its folder and the file's status, no read). A place that changed
// since it was last read is read again: here when `lock` may be released for it and the
// calling thread is not the network thread, else by the writer thread (the lookup answers
// from memory meanwhile). A place never looked at that cannot be read here fails closed
// until it is read.
void cert_pins::refresh_locked(std::unique_lock<std::mutex>& lock, bool may_read) const
{
    for (const std::string& path : places_locked()) {
        const bool looked = m_views.count(path) != 0;
        place_view& view = m_views[path];
        const std::string folder_problem = unsound_folder(path);
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
            view = place_view();
            view.folder_sound = folder_problem.empty();
            continue;
        }
        if (!folder_problem.empty()) {
            view = place_view();
            view.folder_sound = false;
            view.status = place_view::state::refused;
            view.problem = folder_problem;
            continue;
        }
        const long long mtime = nanoseconds(info.st_mtim), ctime = nanoseconds(info.st_ctim);
        if (view.signed_once && view.dev == info.st_dev && view.ino == info.st_ino && view.size == info.st_size &&
            view.mtime_ns == mtime && view.ctime_ns == ctime && view.mode == info.st_mode && view.uid == info.st_uid)
            continue; // as last read or written: nothing is read again
        if (!may_read || on_network_thread()) {
            if (!looked) {
                view.status = place_view::state::refused;
                view.problem = "pin file " + path + " not read yet";
            }
            m_refresh_wanted = true;
            start_writer_locked();
            continue;
        }
        place_view fresh;
        std::string unread;
        lock.unlock();
        read_place(path, info, fresh, unread);
        lock.lock();
        m_views[path] = std::move(fresh);
        if (!unread.empty())
            log_once_locked(unread);
    }
}

void cert_pins::read_place(const std::string& path, const struct stat& info, place_view& fresh, std::string& unread)
{
    sign_view(fresh, info);
    std::string text, reason;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            fresh = place_view();
            return;
        }
        reason = open_failure(error);
    }
    const bool ok = fd >= 0 && read_pin_fd(fd, path, text, reason);
    if (fd >= 0)
        ::close(fd);
    if (!ok) {
        fresh.status = place_view::state::refused;
        fresh.problem = cannot_read(path, reason);
        fresh.signed_once = false; // looked at again next time: it may be mended
        return;
    }
    const pin_text parsed = parse_pin_text(text);
    fill_view(fresh, parsed, text.size());
    unread = unread_lines_text(path, parsed);
}

pin_lookup cert_pins::find_locked(const std::string& name) const
{
    pin_lookup found;
    const std::vector<std::string> places = places_locked();
    for (const std::string& path : places) {
        const place_view& view = m_views[path];
        if (view.status == place_view::state::refused) {
            found.found = pin_lookup::state::unreadable;
            found.problem = view.problem;
            return found;
        }
    }
    for (std::size_t i = m_pending.size(); i-- > 0;)
        if (m_pending[i].device == name) {
            found.found = pin_lookup::state::pinned;
            found.value = m_pending[i].value;
            return found;
        }
    for (const std::string& path : places) {
        const place_view& view = m_views[path];
        const auto at = view.pins.find(name);
        if (at != view.pins.end()) {
            found.found = pin_lookup::state::pinned;
            found.value = at->second;
            return found;
        }
    }
    return found;
}

pin_lookup cert_pins::find(const std::string& device) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    refresh_locked(lock, true);
    return find_locked(canonical_pin_name(device));
}

void cert_pins::refresh() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    refresh_locked(lock, true);
}

void cert_pins::set_read_observer(std::function<void(const std::string& path)> observer)
{
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    g_read_observer = std::move(observer);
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
        std::string path;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            path = path_locked();
        }
        if (path.empty())
            reason = "no pin file";
        else
            return write_locked(path, {pending_pin{canonical_pin_name(device), kept, only_new}}, pinned, problem);
    }
    if (problem)
        *problem = reason;
    return first_pin::failed;
}

// Writes `pins` into the file at `path` under its lock, waiting for it at most the bound.
// A pin asked only when new that the file holds already is left (the file's key in `pinned`,
// `found` when it is the only pin asked).
cert_pins::first_pin cert_pins::write_locked(const std::string& path, const std::vector<pending_pin>& pins,
                                             std::string* pinned, std::string* problem)
{
    std::string reason;
    bool busy = false;
    const int fd = lock_pin_file(path, kPinLockWait, reason, busy);
    if (fd < 0) {
        if (problem)
            *problem = reason;
        return first_pin::failed;
    }
    const first_pin result = write_held(path, fd, pins, pinned, problem);
    ::close(fd);
    return result;
}

// The same, with the file's lock held on `fd`.
cert_pins::first_pin cert_pins::write_held(const std::string& path, int fd, const std::vector<pending_pin>& pins,
                                           std::string* pinned, std::string* problem)
{
    // Read again under the lock: what other processes pinned since is kept, and a file that
    // cannot be read is never overwritten (it may hold what could not be read).
    std::string reason;
    std::string text;
    struct stat made {};
    first_pin result = first_pin::failed;
    if (!read_pin_fd(fd, path, text, reason)) {
        reason = cannot_read(path, reason);
    } else {
        pin_text parsed = parse_pin_text(text);
        bool changed = false, found = false;
        for (const pending_pin& pin : pins) {
            const std::size_t at = parsed.line_of(pin.device);
            const bool held = at < parsed.lines.size();
            if (held && pin.only_new) {
                found = true;
                if (pinned)
                    *pinned = parsed.lines[at].value;
                if (parsed.lines[at].value != pin.value)
                    vqnet_log_module(VQNET_LOG_WARN, VQNET_MOD_CERT,
                                     "pin of %s: another process pinned %s meanwhile, which stays\n",
                                     pin.device.c_str(), parsed.lines[at].value.c_str());
                continue;
            }
            if (held && parsed.lines[at].value == pin.value)
                continue;
            pin_line line;
            line.text = pin.device + '\t' + pin.value;
            line.device = pin.device;
            line.value = pin.value;
            if (held)
                parsed.lines[at] = std::move(line);
            else
                parsed.lines.push_back(std::move(line));
            changed = true;
        }
        const std::string rewritten = parsed.joined();
        if (!changed) {
            result = found && pins.size() == 1 ? first_pin::found : first_pin::kept;
            // The view takes what was read, as it stands under the lock.
            struct stat named {};
            if (::fstat(fd, &made) == 0 && ::lstat(path.c_str(), &named) == 0 && named.st_dev == made.st_dev &&
                named.st_ino == made.st_ino) {
                std::lock_guard<std::mutex> lock(m_mutex);
                place_view& view = m_views[path];
                view = place_view();
                sign_view(view, named);
                fill_view(view, parsed, text.size());
            }
        }
        // Never a file that would not be read back.
        else if (rewritten.size() > static_cast<std::size_t>(kPinFileMaxBytes))
            reason = "pin file " + path + " full: the pin would take it past " + std::to_string(kPinFileMaxBytes) +
                     " bytes";
        else if (replace_pin_file(path, rewritten, reason, made)) {
            result = found && pins.size() == 1 ? first_pin::found : first_pin::kept;
            // The view takes what was written, so that no lookup reads the file again for
            // it; unless the file named is not the one written (another program's rename).
            struct stat named {};
            if (::lstat(path.c_str(), &named) == 0 && named.st_dev == made.st_dev && named.st_ino == made.st_ino) {
                std::lock_guard<std::mutex> lock(m_mutex);
                place_view& view = m_views[path];
                view = place_view();
                sign_view(view, named);
                fill_view(view, parsed, rewritten.size());
            }
        }
    }
    if (result == first_pin::failed && problem)
        *problem = reason;
    return result;
}

cert_pins::first_pin cert_pins::queue_locked(const std::string& name, const std::string& value, bool only_new,
                                             std::string* pinned, std::string* problem)
{
    const auto fail = [problem](const std::string& reason) {
        if (problem)
            *problem = reason;
        return first_pin::failed;
    };
    const pin_lookup held = find_locked(name);
    if (held.unreadable())
        return fail(held.problem);
    if (held.pinned() && (only_new || held.value == value)) {
        if (pinned)
            *pinned = held.value;
        return only_new ? first_pin::found : first_pin::kept;
    }
    const std::string path = path_locked();
    if (path.empty())
        return fail("no pin file");
    const place_view& view = m_views[path];
    if (!view.folder_sound)
        return fail(unsound_folder(path));
    // Never a file that would not be read back: what is written, held and asked must fit.
    std::size_t bytes = view.bytes + 1 + name.size() + 1 + value.size() + 1;
    for (const pending_pin& pin : m_pending)
        bytes += pin.device.size() + 1 + pin.value.size() + 1;
    if (bytes > static_cast<std::size_t>(kPinFileMaxBytes))
        return fail("pin file " + path + " full: the pin would take it past " + std::to_string(kPinFileMaxBytes) +
                    " bytes");
    m_pending.push_back(pending_pin{name, value, only_new});
    start_writer_locked();
    return first_pin::kept;
}

void cert_pins::start_writer_locked() const
{
    if (!m_writer.joinable()) {
        m_writer_stop = false;
        m_writer = std::thread([this] { const_cast<cert_pins*>(this)->writer_loop(); });
    }
    m_wake.notify_all();
}

cert_pins::first_pin cert_pins::keep_if_new(const std::string& device, const std::string& value, std::string* pinned,
                                            std::string* problem)
{
    const std::string kept = pin_value_read(value);
    if (!pin_device_valid(device) || device.find('\t') != std::string::npos || kept.empty()) {
        if (problem)
            *problem = "pin of a device name or value that cannot be kept";
        return first_pin::failed;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    refresh_locked(lock, true);
    return queue_locked(canonical_pin_name(device), kept, true, pinned, problem);
}

bool cert_pins::keep(const std::string& device, const std::string& value, std::string* problem)
{
    const std::string kept = pin_value_read(value);
    if (!pin_device_valid(device) || device.find('\t') != std::string::npos || kept.empty()) {
        if (problem)
            *problem = "pin of a device name or value that cannot be kept";
        return false;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    refresh_locked(lock, true);
    return queue_locked(canonical_pin_name(device), kept, false, nullptr, problem) == first_pin::kept;
}

std::size_t cert_pins::unwritten() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

// Writes what the network thread pinned, off that thread. While another process holds the
// file's lock, or the file cannot be written, the pins stay in memory (they hold for this
// process meanwhile) and are tried again; one log line says so per stall.
void cert_pins::writer_loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::string stall; // the problem of the stall under way, logged once
    for (;;) {
        m_wake.wait(lock, [this] {
            return m_writer_stop || !m_pending.empty() || !m_confirms.empty() || m_refresh_wanted;
        });
        // First contacts first: a handshake's caller waits for them.
        if (!m_confirms.empty()) {
            confirm_job job = std::move(m_confirms.front());
            m_confirms.pop_front();
            lock.unlock();
            std::string pinned, problem;
            const first_pin result = confirm_one(job, &pinned, &problem);
            job.done(result, pinned, problem);
            lock.lock();
            continue;
        }
        if (m_refresh_wanted) {
            m_refresh_wanted = false;
            refresh_locked(lock, true); // this thread reads; the mutex is let go meanwhile
            continue;
        }
        if (m_pending.empty())
            break;
        const std::string path = path_locked();
        const std::vector<pending_pin> batch = m_pending;
        lock.unlock();
        std::string problem = "no pin file";
        bool busy = false;
        bool written = false;
        if (!path.empty()) {
            const int probe = lock_pin_file(path, kWriterLockTurn, problem, busy);
            if (probe >= 0) {
                ::close(probe); // the lock is taken again, for its whole bound, by the write
                written = write_locked(path, batch, nullptr, &problem) != first_pin::failed;
            }
        }
        lock.lock();
        if (written) {
            for (const pending_pin& pin : batch) {
                const auto at = std::find_if(m_pending.begin(), m_pending.end(), [&](const pending_pin& p) {
                    return p.device == pin.device && p.value == pin.value;
                });
                if (at != m_pending.end())
                    m_pending.erase(at);
            }
            if (!stall.empty())
                vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_CERT, "pin file %s written, %zu pins from memory\n",
                                 path.c_str(), batch.size());
            stall.clear();
            m_written.notify_all();
            continue;
        }
        if (problem != stall) {
            stall = problem;
            if (busy)
                vqnet_log_module(VQNET_LOG_WARN, VQNET_MOD_CERT,
                                 "pin file %s: its lock (flock) is held by another process; %zu pins kept in memory "
                                 "until it frees\n",
                                 path.c_str(), batch.size());
            else
                vqnet_log_module(VQNET_LOG_WARN, VQNET_MOD_CERT, "%s; %zu pins kept in memory\n", problem.c_str(),
                                 batch.size());
        }
        if (m_writer_stop)
            break;
        m_wake.wait_for(lock, busy ? std::chrono::milliseconds(0) : kWriterRetryPause,
                        [this] { return m_writer_stop || !m_confirms.empty() || m_refresh_wanted; });
    }
    // Released: a first contact still waiting is refused, never left without an answer.
    std::deque<confirm_job> left;
    left.swap(m_confirms);
    lock.unlock();
    for (confirm_job& job : left)
        job.done(first_pin::failed, std::string(), "the library is released");
}

void cert_pins::confirm_first(const std::vector<std::string>& names, const std::string& value, confirm_done done,
                              std::chrono::milliseconds wait)
{
    confirm_job job;
    for (const std::string& name : names)
        if (!name.empty())
            job.names.push_back(canonical_pin_name(name));
    job.value = pin_value_read(value);
    job.done = std::move(done);
    job.wait = wait;
    if (job.names.empty() || !pin_device_valid(job.names.front()) || job.names.front().find('\t') != std::string::npos ||
        job.value.empty())
        return job.done(first_pin::failed, std::string(), "pin of a device name or value that cannot be kept");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_confirms.push_back(std::move(job));
    start_writer_locked();
}

// A pin under any of `names` that memory holds (the other places as last read, the pins
// not written yet): `found` (a pin of another key first), `failed` when a place is refused,
// else nothing.
std::optional<cert_pins::first_pin> cert_pins::decide_from_memory_locked(const std::vector<std::string>& names,
                                                                         const std::string& value,
                                                                         std::string* pinned,
                                                                         std::string* problem) const
{
    std::optional<first_pin> decided;
    for (const std::string& name : names) {
        const pin_lookup held = find_locked(name);
        if (held.unreadable()) {
            *problem = held.problem;
            return first_pin::failed;
        }
        if (held.pinned() && (!decided || held.value != value)) {
            *pinned = held.value;
            decided = first_pin::found;
        }
    }
    return decided;
}

// On the writer thread: the first contact checked against the file under its lock.
cert_pins::first_pin cert_pins::confirm_one(const confirm_job& job, std::string* pinned, std::string* problem)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        path = path_locked();
    }
    if (path.empty()) {
        *problem = "no pin file";
        return first_pin::failed;
    }
    std::string reason;
    bool busy = false;
    const int fd = lock_pin_file(path, job.wait, reason, busy);
    if (fd < 0) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!busy) {
            *problem = reason;
            return first_pin::failed;
        }
        // Another program holds the lock: what memory holds decides, and a new pin holds
        // there for the process until the writer gets the lock.
        vqnet_log_module(VQNET_LOG_WARN, VQNET_MOD_CERT,
                         "first contact of %s decided from memory: the lock (flock) of pin file %s is held by another "
                         "process past %lld ms; the pin is kept in memory until it frees\n",
                         job.names.front().c_str(), path.c_str(), static_cast<long long>(job.wait.count()));
        if (const std::optional<first_pin> decided = decide_from_memory_locked(job.names, job.value, pinned, problem))
            return *decided;
        return queue_locked(job.names.front(), job.value, true, pinned, problem);
    }
    std::string text;
    first_pin result = first_pin::failed;
    if (!read_pin_fd(fd, path, text, reason)) {
        *problem = cannot_read(path, reason);
    } else {
        const pin_text parsed = parse_pin_text(text);
        std::optional<first_pin> decided;
        for (const std::string& name : job.names) {
            const std::size_t at = parsed.line_of(name);
            if (at < parsed.lines.size() && (!decided || parsed.lines[at].value != job.value)) {
                *pinned = parsed.lines[at].value;
                decided = first_pin::found;
            }
        }
        if (!decided) {
            // The other place and the pins not written yet; the locked file as just read.
            std::lock_guard<std::mutex> lock(m_mutex);
            const place_view kept_view = m_views[path];
            m_views[path] = place_view();
            m_views[path].status = place_view::state::read;
            decided = decide_from_memory_locked(job.names, job.value, pinned, problem);
            m_views[path] = kept_view;
        }
        result = decided ? *decided
                         : write_held(path, fd, {pending_pin{job.names.front(), job.value, true}}, pinned, problem);
    }
    ::close(fd);
    return result;
}

void cert_pins::flush(std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_writer.joinable())
        return;
    m_written.wait_for(lock, wait, [this] { return m_pending.empty(); });
    m_writer_stop = true;
    m_wake.notify_all();
    std::thread writer = std::move(m_writer);
    lock.unlock();
    writer.join();
    lock.lock();
    if (!m_pending.empty())
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_CERT, "%zu pins held in memory not written at release: %s\n",
                         m_pending.size(), path_locked().c_str());
}

} // namespace vqnet
