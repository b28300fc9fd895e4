// The network log: the switches of VQNet.ini, the log file and the two line writers.
//
// Every line of the library goes through vqnet_log_module (time, level and module tag;
// dropped while its module's switch is off; optionally copied to standard output) or
// vqnet_log_printf (time only; its callers test the switches). Both may be called from
// any thread at any time; a line's write and flush happen under one lock, so lines
// never interleave, and nothing is written while no log file is open.
//
// Messages often carry text a device sent (reply bodies, reasons, names). Both writers
// pass the formatted message through log_escape (only a line feed that ends it stays),
// so no peer can end our line and write one of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

// Log switches, in the order of the keys of VQNet.ini; all off at process start.
extern std::atomic<bool> gEnableNetErr;
extern std::atomic<bool> gEnableBroadcastStatus;
extern std::atomic<bool> gEnableConnStatus;
extern std::atomic<bool> gEnableLoginStatus;
extern std::atomic<bool> gEnableMsgStatus;
extern std::atomic<bool> gEnablePreviewStatus;
extern std::atomic<bool> gEnableFrameData;
extern std::atomic<bool> gEnableRecordPlayStatus;
extern std::atomic<bool> gEnableDualtalkStatus;
extern std::atomic<bool> gEnableDownloadRecordStatus;
extern std::atomic<bool> gEnableRemoteUpgradeStatus;
extern std::atomic<bool> gEnableRemoteParamImportStatus;
extern std::atomic<bool> gEnableP2PStatus;
extern std::atomic<bool> gEnableHttpStatus;
extern std::atomic<bool> gEnableHttpStreamHeartBeatStatus;

// Levels of the module logger.
enum vqnet_log_level { VQNET_LOG_INFO = 1, VQNET_LOG_WARN = 2, VQNET_LOG_ERR = 3 };

// Modules of the module logger.
enum vqnet_log_module_id : unsigned {
    VQNET_MOD_WRAPPER = 1,
    VQNET_MOD_LIVE = 2,
    VQNET_MOD_REMOTE = 3,
    VQNET_MOD_LOCAL = 4,
    VQNET_MOD_DOWNLOAD = 5,
    VQNET_MOD_TALK = 6,
    VQNET_MOD_PLAY = 7,
    VQNET_MOD_LAN = 8,
    VQNET_MOD_CERT = 9,
    VQNET_MOD_DEVCONN = 10,
    VQNET_MOD_HTTP_CLI = 11,
    VQNET_MOD_IMPORTANT = 12,
};

// One line "[time] [level] [module tag] message", at most 510 characters with its line
// feed; nothing when the module's switch is off or the message is empty.
void vqnet_log_module(int level, unsigned module, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// One line "[time] message", at most 1023 characters with its line feed; file only.
void vqnet_log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace vqnet {

// `text` with its control characters made visible: line feed, carriage return and tab as
// \n, \r, \t, every other byte below 0x20 and 0x7f as \xNN; everything else unchanged.
std::string log_escape(std::string_view text);

constexpr std::size_t kLogSwitchCount = 15;

// One switch: its key and section in VQNet.ini and its flag.
struct log_switch {
    const char* key;
    const char* section;
    std::atomic<bool>* flag;
};

// The fifteen switches in the order in which they are read and stored.
extern const log_switch kLogSwitches[kLogSwitchCount];

// Opens `path` for appending as the log file, in place of any file open before; false
// when it cannot be opened (no file is open then).
bool log_file_open(const std::string& path);
// Opens `path` only when no log file is open; false when a file was open already or the
// open failed.
bool log_file_open_if_none(const std::string& path);
// Closes the log file; a line being written from another thread is finished first.
void log_file_close();
bool log_file_is_open();

// Turns every switch off (tests only).
void log_switches_reset_for_tests();

} // namespace vqnet
