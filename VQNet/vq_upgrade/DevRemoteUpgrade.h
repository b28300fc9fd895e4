// The remote upgrade: a firmware file, read whole and checked first, sent to a
// binary-protocol recorder on a socket of its own by one pooled worker: by parts that the
// device selects (kinds 3 and 6, then the device's flash progress), whole to cameras
// (kinds 4 and 5, with per-camera progress) or raw (kind 7). Progress and results are
// numbered messages to the caller's callback.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VQNetUpgrade.h"
#include "sync/CSysEvent.h"
#include "vq_job/VQSyncSocketWrapper.h"
#include "vq_upgrade/firmware_file.h"

namespace vqnet {

class DevConnection;
class dev_job_entry;

enum upgrade_message : unsigned {
    kUpgradeClosed = 390,
    kUpgradeOk = 391,
    kUpgradeReadFail = 392,
    kUpgradeInvalidFile = 393,
    kUpgradePercent = 394,
    kUpgradeVersionError = 395,
    kUpgrading = 396,
    kUpgradeVersionSame = 397,
    kUpgradeLanguageError = 398,
    kUpgradeInUserInterface = 399,
    kUpgradeCameraPercent = 402,
    kUpgradeFlashInProgress = 764,
};

// What the request's kind selects: parts that the device picks (two request codes),
// the whole file to cameras, or the file as it is.
enum upgrade_kind : int {
    kUpgradeKindParts = 3,
    kUpgradeKindCameras = 4,
    kUpgradeKindCamerasB = 5,
    kUpgradeKindPartsB = 6,
    kUpgradeKindRaw = 7,
};

// Time-outs and pauses of the upgrade (members that tests shorten).
struct upgrade_timing {
    unsigned connect_ms = 15000;
    unsigned send_seconds = 15;
    unsigned receive_seconds = 15;
    unsigned raw_receive_seconds = 35;
    unsigned data_send_seconds = 30;
    unsigned end_receive_seconds = 30;
    unsigned progress_interval_ms = 301;
};
upgrade_timing& upgrade_times();

class DevRemoteUpgrade {
public:
    explicit DevRemoteUpgrade(DevConnection* connection);
    ~DevRemoteUpgrade();
    DevRemoteUpgrade(const DevRemoteUpgrade&) = delete;
    DevRemoteUpgrade& operator=(const DevRemoteUpgrade&) = delete;

    // False without a path, for a kind outside 3 to 7 or when the worker cannot start.
    bool Start(const VQNetRemoteUpgradeParamEx& param);
    // Returns once the worker ended; no message follows.
    void Stop();

    static intptr_t TransFun(void* job);

private:
    void halt();
    void Run();
    bool ReadFile();
    void Message(unsigned code, std::uintptr_t param = 0);
    // The request exchange: the reply's result, or -1 after 390 (or nothing when stopped).
    int Open(std::uint16_t main, const std::vector<std::uint8_t>& body, unsigned receive_seconds, MsgBuf& reply);
    bool SendData(std::uint16_t main, const std::uint8_t* data, std::size_t length);
    bool SendEndMessage(std::uint16_t main, std::uint16_t sub, const void* body, std::uint32_t size);
    bool RecvReply(MsgBuf& reply, unsigned seconds);
    bool ResultOfRequest(int result);
    // The end of a framed transfer: data end (kinds 3 and 6) and checksum out, the device's
    // answer in. True when the device goes on to report its progress (764 was sent);
    // false when the job's end message was sent.
    bool EndExchange(std::uint16_t main, bool data_end, MsgBuf& reply);
    void Parts(std::uint16_t main);
    void Cameras();
    void Raw();
    bool ClearCamera(std::uint32_t camera);
    bool AnyCamera() const;

    DevConnection* const m_conn;
    std::string m_name;
    std::string m_path;
    VQNetRemoteUpgradeCallback m_callback = nullptr;
    void* m_user = nullptr;
    std::uint32_t m_masks[9] = {};
    bool m_stop = false; // under m_mutex for the socket's creation
    CSysEvent m_done{1, 0};
    std::mutex m_mutex;
    VQSyncSocketWrapper m_socket;
    bool m_socketOpen = false;
    std::uint32_t m_counter = 0;
    std::uint64_t m_wanted = 0;
    std::uint64_t m_sent = 0;
    int m_lastPercent = 0;
    std::uint64_t m_lastReport = 0;
    std::uint32_t m_crc = 0;
    int m_kind = 0;
    unsigned m_pause = 0;
    std::vector<std::uint8_t> m_file;
    bool m_started = false;
    std::shared_ptr<dev_job_entry> m_job;
};

} // namespace vqnet
