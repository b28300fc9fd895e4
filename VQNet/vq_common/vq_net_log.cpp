/*
 * Builds each log line in a fixed buffer on the caller's stack and appends it to the one log file.
 * Both writers take the same steps: time prefix, message, escaping, cut to length, line feed, then
 * write_to_file. The module writer first looks up the tag and switch of its module and can also
 * copy the line to standard output. The file pointer is shared by all threads under one lock, and
 * replace_file is the place where it and g_fileOpen change together.
 */
#include "vq_common/vq_net_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "vq_common/global_config.h"

std::atomic<bool> gEnableNetErr{false};
std::atomic<bool> gEnableBroadcastStatus{false};
std::atomic<bool> gEnableConnStatus{false};
std::atomic<bool> gEnableLoginStatus{false};
std::atomic<bool> gEnableMsgStatus{false};
std::atomic<bool> gEnablePreviewStatus{false};
std::atomic<bool> gEnableFrameData{false};
std::atomic<bool> gEnableRecordPlayStatus{false};
std::atomic<bool> gEnableDualtalkStatus{false};
std::atomic<bool> gEnableDownloadRecordStatus{false};
std::atomic<bool> gEnableRemoteUpgradeStatus{false};
std::atomic<bool> gEnableRemoteParamImportStatus{false};
std::atomic<bool> gEnableP2PStatus{false};
std::atomic<bool> gEnableHttpStatus{false};
std::atomic<bool> gEnableHttpStreamHeartBeatStatus{false};

namespace vqnet {

namespace {
const char kSection[] = "VQNetLogConig";
const char kHeartBeatSection[] = "VQNetLogConfig";
} // namespace

// read_net_ini stores the value of entry i at index i, so reordering entries changes what an index
// means to readers of the settings. The last entry is read from another section than the rest.
const log_switch kLogSwitches[kLogSwitchCount] = {
    {"gEnableNetErr", kSection, &gEnableNetErr},
    {"gEnableBroadcastStatus", kSection, &gEnableBroadcastStatus},
    {"gEnableConnStatus", kSection, &gEnableConnStatus},
    {"gEnableLoginStatus", kSection, &gEnableLoginStatus},
    {"gEnableMsgStatus", kSection, &gEnableMsgStatus},
    {"gEnablePreviewStatus", kSection, &gEnablePreviewStatus},
    {"gEnableFrameData", kSection, &gEnableFrameData},
    {"gEnableRecordPlayStatus", kSection, &gEnableRecordPlayStatus},
    {"gEnableDualtalkStatus", kSection, &gEnableDualtalkStatus},
    {"gEnableDownloadRecordStatus", kSection, &gEnableDownloadRecordStatus},
    {"gEnableRemoteUpgradeStatus", kSection, &gEnableRemoteUpgradeStatus},
    {"gEnableRemoteParamImportStatus", kSection, &gEnableRemoteParamImportStatus},
    {"gEnableP2PStatus", kSection, &gEnableP2PStatus},
    {"gEnableHttpStatus", kSection, &gEnableHttpStatus},
    {"gEnableHttpStreamHeartBeatStatus", kHeartBeatSection, &gEnableHttpStreamHeartBeatStatus},
};

std::string log_escape(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative, count
        // as below 0x20 and be escaped.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out += ch;
            continue;
        }
        out += '\\';
        if (c == '\n')
            out += 'n';
        else if (c == '\r')
            out += 'r';
        else if (c == '\t')
            out += 't';
        else {
            out += 'x';
            // High digit first: 0x1B becomes \x1B.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {

// Escapes the control characters of the message formatted at line[from, end) in place
// (a line feed that ends a message formatted whole stays), cut to the buffer's `size`
// with room for the terminating NUL. Returns the message's new end.
std::size_t escape_log_message(char* line, std::size_t size, std::size_t from, std::size_t end, bool whole)
{
    // A closing line feed is left out of the scan and put back afterwards. In a cut message the
    // last byte held is not the message's end, so a line feed there is escaped too.
    std::size_t body_end = end;
    if (whole && body_end > from && line[body_end - 1] == '\n')
        --body_end;
    bool clean = true;
    for (std::size_t i = from; i < body_end && clean; ++i)
        clean = static_cast<unsigned char>(line[i]) >= 0x20 && line[i] != 0x7f;
    if (clean)
        return end;
    // Escaping lengthens the text, one byte becoming two or four, so doing it directly in the line
    // would overwrite bytes not yet read.
    std::string text = log_escape(std::string_view(line + from, body_end - from));
    if (body_end != end)
        text += '\n';
    // One byte is held back for the NUL: with size 512 and from 44, room is 467. Text beyond it is
    // dropped, the restored line feed included, so the callers add one when it is lacking.
    const std::size_t room = size - 1 - from;
    const std::size_t n = text.size() < room ? text.size() : room;
    std::memcpy(line + from, text.data(), n);
    line[from + n] = '\0';
    return from + n;
}

// Line buffers, formatted on the caller's stack.
constexpr std::size_t kModuleLineBuffer = 512;
constexpr std::size_t kModuleLineMax = 509; // characters before the appended line feed
constexpr std::size_t kPlainLineBuffer = 1024;

// The log file: only touched under the log lock. The flag beside it lets writers skip
// the lock while no file is open.
std::FILE* gVQNetLogFile = nullptr;
std::atomic<bool> g_fileOpen{false};

// Created on first use and never destroyed, so that lines written while the process
// ends still find it.
std::mutex& log_lock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

struct module_entry {
    const char* tag;
    std::atomic<bool>* flag; // null: always written
};

const module_entry kUnknownModule = {"unknown ", nullptr};
// Indexed by vqnet_log_module_id, so the order must follow that enum; entry 0 fills the number the
// enum leaves free. Some modules share a switch: 4 and 7 both follow gEnableLoginStatus.
const module_entry kModules[] = {
    kUnknownModule,
    {"wrapper ", nullptr},
    {"live    ", &gEnablePreviewStatus},
    {"remote  ", &gEnableRecordPlayStatus},
    {"local   ", &gEnableLoginStatus},
    {"download", &gEnableDownloadRecordStatus},
    {"talk    ", &gEnableDualtalkStatus},
    {"play    ", &gEnableLoginStatus},
    {"lan     ", &gEnableBroadcastStatus},
    {"cert    ", nullptr},
    {"devconn ", &gEnableHttpStatus},
    {"http cli", &gEnableHttpStatus},
    {"important", nullptr},
};
constexpr unsigned kModuleCount = sizeof(kModules) / sizeof(kModules[0]);

const char* level_text(int level)
{
    switch (level) {
    case VQNET_LOG_INFO:
        return "info";
    case VQNET_LOG_WARN:
        return "warn";
    case VQNET_LOG_ERR:
        return "err ";
    default:
        return "unknown";
    }
}

struct log_time {
    int year, month, day, hour, minute, second, millisecond;
};

log_time now_local()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are cut to whole microseconds before the split: tv_nsec 123456789 adds 123456,
    // which yields 123 milliseconds.
    const long long micros = static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
    const time_t seconds = static_cast<time_t>(micros / 1000000LL);
    tm local{};
    localtime_r(&seconds, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
            local.tm_sec, static_cast<int>((micros / 1000) % 1000)};
}

void write_to_file(const char* line, std::size_t length)
{
    if (!g_fileOpen.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(log_lock());
    // Tested again because the file may have been closed between the flag test and the lock.
    if (gVQNetLogFile == nullptr)
        return;
    std::fwrite(line, 1, length, gVQNetLogFile);
    std::fflush(gVQNetLogFile);
}

// Caller holds the log lock.
void replace_file(std::FILE* file)
{
    if (gVQNetLogFile != nullptr)
        std::fclose(gVQNetLogFile);
    gVQNetLogFile = file;
    g_fileOpen.store(file != nullptr, std::memory_order_release);
}

std::FILE* open_for_append(const std::string& path)
{
    // "e": the descriptor is not inherited by programs the process starts.
    return std::fopen(path.c_str(), "ae");
}

} // namespace

bool log_file_open(const std::string& path)
{
    // Opened before the lock is taken, so writers go on with the old file meanwhile. A failed open
    // passes null on, which closes that file as well.
    std::FILE* file = open_for_append(path);
    std::lock_guard<std::mutex> lock(log_lock());
    replace_file(file);
    return file != nullptr;
}

bool log_file_open_if_none(const std::string& path)
{
    // The lock covers both the test and the open, so two threads calling at once cannot both
    // install a file.
    std::lock_guard<std::mutex> lock(log_lock());
    if (gVQNetLogFile != nullptr)
        return false;
    replace_file(open_for_append(path));
    return gVQNetLogFile != nullptr;
}

void log_file_close()
{
    std::lock_guard<std::mutex> lock(log_lock());
    replace_file(nullptr);
}

bool log_file_is_open()
{
    std::lock_guard<std::mutex> lock(log_lock());
    return gVQNetLogFile != nullptr;
}

void log_switches_reset_for_tests()
{
    for (const log_switch& entry : kLogSwitches)
        entry.flag->store(false);
}

} // namespace vqnet

using namespace vqnet;

void vqnet_log_module(int level, unsigned module, const char* format, ...)
{
    // Numbers outside the table, such as 13, get the unknown tag and no switch, so they are
    // written rather than dropped.
    const module_entry& entry = module < kModuleCount ? kModules[module] : kUnknownModule;
    if (entry.flag != nullptr && !entry.flag->load(std::memory_order_relaxed))
        return;

    char line[kModuleLineBuffer] = {};
    const log_time t = now_local();
    const int head = std::snprintf(line, sizeof(line), "[%04d-%02d-%02d %02d:%02d:%02d.%03d] [%s] [%s] ",
                                   t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                                   level_text(level), entry.tag);
    if (head <= 0 || static_cast<std::size_t>(head) >= kModuleLineMax)
        return;

    va_list args;
    va_start(args, format);
    const int message = std::vsnprintf(line + head, sizeof(line) - head, format, args);
    va_end(args);
    if (message <= 0)
        return;

    // vsnprintf returns the length the full text would have, so a sum of 512 or more means the
    // buffer holds just the first 511 characters.
    const std::size_t formatted = static_cast<std::size_t>(head) + static_cast<std::size_t>(message);
    const bool whole = formatted < sizeof(line);
    std::size_t length = escape_log_message(line, sizeof(line), static_cast<std::size_t>(head),
                                            whole ? formatted : sizeof(line) - 1, whole);
    // Leaves room for the line feed: 600 formatted characters fill 511, are cut to 509 and end as
    // 510 with the line feed.
    if (length > kModuleLineMax)
        length = kModuleLineMax;
    if (line[length - 1] != '\n')
        line[length++] = '\n';

    write_to_file(line, length);
    if (global_config::instance().console_log.load(std::memory_order_relaxed))
        std::fwrite(line, 1, length, stdout);
}

// Unlike the module writer, this one also writes a line whose message is empty: the time prefix
// and a line feed.
void vqnet_log_printf(const char* format, ...)
{
    char line[kPlainLineBuffer] = {};
    const log_time t = now_local();
    const int prefix = std::snprintf(line, sizeof(line), "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", t.year,
                                     t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
    if (prefix <= 0)
        return;

    va_list args;
    va_start(args, format);
    int message = std::vsnprintf(line + prefix, sizeof(line) - prefix, format, args);
    va_end(args);
    if (message < 0) { // could not be formatted: the time prefix alone
        message = 0;
        line[prefix] = '\0';
    }

    const std::size_t full = sizeof(line) - 1;
    std::size_t wanted = static_cast<std::size_t>(prefix) + static_cast<std::size_t>(message);
    // From 1023 characters on, the length is not taken from escape_log_message: escaping never
    // shortens, so the buffer stays full and its last character gives way to the line feed below.
    if (wanted < full || message == 0) {
        wanted = escape_log_message(line, sizeof(line), static_cast<std::size_t>(prefix), wanted, true);
    } else {
        // Cut: what the buffer holds is escaped and stays cut.
        escape_log_message(line, sizeof(line), static_cast<std::size_t>(prefix), full, false);
    }
    std::size_t length = wanted;
    // Also reached by a shorter message that escaping lengthened: 500 bytes of 0x01 become 2000
    // characters, cut so that the line holds 1023.
    if (wanted >= full) { // cut, or exactly filling the buffer: 1022 characters and a line feed
        length = full;
        line[length - 1] = '\n';
    } else if (line[length - 1] != '\n') {
        line[length++] = '\n';
    }
    write_to_file(line, length);
}
