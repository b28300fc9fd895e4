/*
 * Sends a firmware file to a recorder from one worker thread and tells the caller how it goes
 * through numbered messages. Start copies the parameters and queues TransFun, whose Run reads the
 * file, checks its limits and picks Parts, Cameras or Raw by kind. Each of these builds a request
 * body, passes it to Open, pushes the data through SendData and then waits for the device's
 * verdict. The counter, checksum register and progress fields belong to the worker during a run;
 * m_mutex guards m_stop and m_socketOpen, through which halt interrupts it.
 */
#include "vq_upgrade/DevRemoteUpgrade.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "jw_task.h"
#include "vq_common/dev_job_registry.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/DevConnection.h"
#include "vq_job/dev_job_common.h"
#include "vq_job/job_socket.h"
#include "vq_upgrade/upgrade_replies.h"
#include "vq_job/job_thread.h"

namespace vqnet {

namespace {

// Request codes for head.main: 5139 and 729 both run Parts, 5140 runs Cameras and 730 runs Raw.
// The framed kinds repeat the code in their data blocks and closing messages, and the checksum's
// reply must carry it too.
constexpr std::uint16_t kMainParts3 = 5139;
constexpr std::uint16_t kMainParts6 = 729;
constexpr std::uint16_t kMainCameras = 5140;
constexpr std::uint16_t kMainRaw = 730;
constexpr std::uint16_t kSubBlock = 761;
constexpr std::uint16_t kSubChecksum = 762;
constexpr std::uint16_t kSubDataEnd = 763;
// The largest piece read or sent at once; progress and the caller's pause are handled once per
// block.
constexpr std::size_t kBlock = 4096;
// 16 bytes of leading fields, the 256-byte name and eight mask words: 16 + 256 + 32 = 304.
constexpr std::size_t kCameraBodySize = 304;
constexpr std::size_t kRawBodySize = 328;
// The name may fill bytes 40 to 295, 256 in all, because the file size is stored at 296.
constexpr std::size_t kRawNameAt = 40;
constexpr std::size_t kRawSizeAt = 296;

const char* message_name(unsigned code)
{
    switch (code) {
    case kUpgradeClosed: return "VQNetMsgRemoteUpgradeClosed";
    case kUpgradeOk: return "VQNetMsgRemoteUpgradeOK";
    case kUpgradeReadFail: return "VQNetMsgRemoteUpgradeReadFileFail";
    case kUpgradeInvalidFile: return "VQNetMsgRemoteUpgradeInvalidFile";
    case kUpgradePercent: return "VQNetMsgRemoteUpgradePercent";
    case kUpgradeVersionError: return "VQNetMsgRemoteUpgradeVerError";
    case kUpgrading: return "VQNetMsgRemoteUpgrading";
    case kUpgradeVersionSame: return "VQNetMsgRemoteUpgradeVerSame";
    case kUpgradeLanguageError: return "VQNetMsgRemoteUpgradeLanguageError";
    case kUpgradeInUserInterface: return "VQNetMsgRemoteInUserInterface";
    case kUpgradeCameraPercent: return "VQNetMsgRemoteUpgradeIPCPercent";
    case kUpgradeFlashInProgress: return "MsgRemoteUpgradeWriteFlashInProgress";
    default: return "";
    }
}

void log_line(const char* text)
{
    // The text goes through "%s", so a percent sign in it is not taken as a format.
    if (gEnableRemoteUpgradeStatus)
        vqnet_log_printf("%s", text);
}

} // namespace

// One instance shared by all upgrades. It is read without a lock, so change it only while no
// upgrade runs.
upgrade_timing& upgrade_times()
{
    static upgrade_timing timing;
    return timing;
}

DevRemoteUpgrade::DevRemoteUpgrade(DevConnection* connection) : m_conn(connection), m_socket(connection, "upgrade")
{
    // The tag is copied under the connection's mutex, so later log lines can use m_name without
    // taking that lock.
    std::lock_guard<std::mutex> lock(connection->mutex);
    m_name = connection->log_tag;
}

DevRemoteUpgrade::~DevRemoteUpgrade()
{
    // The worker holds a raw pointer to this object, so destruction must wait until it has ended.
    Stop();
}

bool DevRemoteUpgrade::Start(const VQNetRemoteUpgradeParamEx& param)
{
    if (!param.path || param.kind < kUpgradeKindParts || param.kind > kUpgradeKindRaw)
        return false;
    m_path = param.path;
    m_callback = param.callback;
    m_user = param.user_data;
    // Nine words make one mask of 288 cameras: camera_mask0 covers 0 to 31 and camera_masks[0]
    // starts at 32.
    m_masks[0] = param.camera_mask0;
    for (int i = 0; i < 8; ++i)
        m_masks[i + 1] = param.camera_masks[i];
    m_kind = param.kind;
    m_pause = param.pause_ms;
    m_stop = false;
    // The connection's stop ends the job first; the handle stays for the caller's stop.
    m_job = m_conn->jobs.join([this] { halt(); });
    m_started = jw_task_add(&DevRemoteUpgrade::TransFun, this) == 0;
    // With m_started false, the halt run by this stop has no worker to wait for and returns at
    // once.
    if (!m_started)
        m_job->stop();
    return m_started;
}

void DevRemoteUpgrade::Stop()
{
    if (m_job)
        m_job->stop(); // runs halt() once, unless the connection's stop ran it already
    else
        halt();
}

// Ends the worker from another thread: it raises m_stop, kills an open socket so that pending
// traffic fails, and waits for m_done. Clearing m_started afterwards makes a second call return
// without waiting for an event that may not come again.
void DevRemoteUpgrade::halt()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        if (m_socketOpen)
            m_socket.KillSocket(__LINE__);
    }
    // The wait is outside the lock because TransFun takes the same mutex to close the socket
    // before it signals; waiting inside would deadlock.
    if (m_started) {
        m_done.WaitEvent(CSysEvent::kInfinite);
        m_started = false;
    }
}

// Logs the message, then calls the caller's callback unless a stop was requested. The log line
// comes first, so it also shows messages that the callback no longer gets.
void DevRemoteUpgrade::Message(unsigned code, std::uintptr_t param)
{
    if (gEnableRemoteUpgradeStatus)
        vqnet_log_printf("%s DownloadRecord=%p %s param=%u\n", m_name.c_str(), static_cast<void*>(this),
                         message_name(code), static_cast<unsigned>(param));
    bool stopped;
    {
        // The flag is copied and the lock released before the callback, so a slow callback does
        // not keep halt from killing the socket.
        std::lock_guard<std::mutex> lock(m_mutex);
        stopped = m_stop;
    }
    if (m_callback && !stopped)
        m_callback(code, param, m_user);
}

intptr_t DevRemoteUpgrade::TransFun(void* job)
{
    auto* self = static_cast<DevRemoteUpgrade*>(job);
    const job_thread_mark mark(self);
    self->Run();
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // Closing and clearing the flag under one lock keeps halt from killing a socket that is
        // already closed.
        if (self->m_socketOpen) {
            self->m_socket.Close(__LINE__);
            self->m_socketOpen = false;
        }
    }
    self->m_file.clear();
    // clear() alone keeps the capacity, and this object may live on until the caller stops it, so
    // the file's memory is given back here.
    self->m_file.shrink_to_fit();
    // Signalled after the cleanup above: halt may return from its wait at once, and the owner may
    // then destroy the object.
    self->m_done.SetEvent();
    return 0;
}

// Finds the size by seeking to the end, then fills m_file in blocks. An empty file succeeds here
// and is left to the later checks.
bool DevRemoteUpgrade::ReadFile()
{
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(m_path.c_str(), "rb"), &std::fclose);
    if (!f || std::fseek(f.get(), 0, SEEK_END) != 0)
        return false;
    const long size = std::ftell(f.get());
    if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0)
        return false;
    try {
        m_file.resize(static_cast<std::size_t>(size));
    } catch (const std::exception&) {
        return false;
    }
    // A short read gives no partly read file to any device.
    std::size_t at = 0;
    while (at < m_file.size()) {
        const std::size_t n = std::fread(m_file.data() + at, 1, std::min(kBlock, m_file.size() - at), f.get());
        if (n == 0)
            return false;
        at += n;
    }
    return true;
}

void DevRemoteUpgrade::Run()
{
    if (!ReadFile()) {
        Message(kUpgradeReadFail);
        return;
    }
    // Checked whole before any connection: what the requests carry must fit their fields.
    if (m_file.size() > 0xFFFFFFFFu || firmware_base_name(m_path).size() >= kFirmwareNameField) {
        Message(kUpgradeInvalidFile);
        return;
    }
    // The whole file is the base for percentages until Parts replaces it with the amount the
    // device asks for.
    m_wanted = m_file.size();
    m_sent = 0;
    m_lastPercent = 0;
    m_lastReport = steady_now_ms();
    m_crc = 0;
    switch (m_kind) {
    case kUpgradeKindParts: Parts(kMainParts3); break;
    case kUpgradeKindPartsB: Parts(kMainParts6); break;
    case kUpgradeKindCameras:
    case kUpgradeKindCamerasB: Cameras(); break;
    case kUpgradeKindRaw: Raw(); break;
    default: break;
    }
}

// Opens the socket, sends the request and returns the ack of the reply. Callers treat a negative
// value as already reported: -1 follows a closed message, while -2 means a stop came first and
// stays silent.
int DevRemoteUpgrade::Open(std::uint16_t main, const std::vector<std::uint8_t>& body, unsigned receive_seconds,
                           MsgBuf& reply)
{
    bool made;
    {
        // Testing m_stop and creating the socket under one lock leaves no gap: either halt finds
        // the socket open and kills it, or this code sees the stop and opens none.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop)
            return -2;
        const std::string address = m_conn->device_address();
        const int port = m_conn->device_port() & 0xFFFF;
        m_socketOpen = m_socket.Socket(address.c_str(), port, m_name.c_str(), true);
        // The zero time-out only looks at whether the login event is set; a connection that is not
        // logged in fails here instead of waiting.
        made = m_socketOpen && m_conn->login_event.WaitEvent(0) == 1;
    }
    if (!made) {
        Message(kUpgradeClosed);
        return -1;
    }
    const upgrade_timing& t = upgrade_times();
    MsgHeadWrap head;
    head.flags = static_cast<std::uint8_t>(m_conn->media_mode() & kFlagsProtectionMask);
    head.main = main;
    head.size = static_cast<std::uint32_t>(body.size());
    head.seq = m_counter++;
    job_request_settings settings;
    settings.send_seconds = t.send_seconds;
    settings.receive_seconds = receive_seconds;
    settings.connect_ms = t.connect_ms;
    if (!exchange_job_request(*m_conn, m_socket, head, body.data(), reply, settings)) {
        log_line("SendReq fail\n");
        Message(kUpgradeClosed);
        return -1;
    }
    return reply.head.ack;
}

// Turns the ack of a parts or camera request into a message. Only 0 lets the transfer go on, and
// it sends nothing itself; any ack without a case counts as closed.
bool DevRemoteUpgrade::ResultOfRequest(int result)
{
    switch (result) {
    case 0: return true;
    case 60: Message(kUpgrading); break;
    case 61: Message(kUpgradeVersionError); break;
    case 63: Message(kUpgradeVersionSame); break;
    case 64: Message(kUpgradeLanguageError); break;
    case 67: Message(kUpgradeInUserInterface); break;
    default: Message(kUpgradeClosed); break;
    }
    return false;
}

// Sends one range in blocks: kind 7 as bare bytes, the others with a head before each block. It
// does not test m_stop; a stop reaches it as a failed send once halt has killed the socket.
bool DevRemoteUpgrade::SendData(std::uint16_t main, const std::uint8_t* data, std::size_t length)
{
    for (std::size_t at = 0; at < length; at += kBlock) {
        const std::size_t n = std::min(kBlock, length - at);
        bool sent;
        if (m_kind == kUpgradeKindRaw) {
            sent = m_socket.Send(data + at, static_cast<unsigned>(n));
        } else {
            MsgHeadWrap head;
            head.main = main;
            head.sub = kSubBlock;
            head.size = static_cast<std::uint32_t>(n);
            head.seq = m_counter++;
            std::uint8_t raw[kMsgHeadSize];
            head.write(raw);
            sent = m_socket.SendRaw(raw, kMsgHeadSize, data + at, static_cast<unsigned>(n));
            // The register runs on across calls, so for Parts the final checksum covers the
            // selected parts in the order sent, without the heads.
            m_crc = upgrade_crc(m_crc, data + at, n);
        }
        if (!sent) {
            Message(kUpgradeClosed);
            return false;
        }
        m_sent += n;
        // The 64-bit product cannot overflow here. With 1,000,000 bytes wanted, two blocks give
        // 819200 / 1000000 = 0 percent and three give 1.
        const int percent = m_wanted ? static_cast<int>(m_sent * 100 / m_wanted) : 0;
        const std::uint64_t now = steady_now_ms();
        // A report needs both a new value and enough time since the last one, so values can be
        // skipped and the final 100 is left to the callers.
        if (percent != m_lastPercent && now - m_lastReport >= upgrade_times().progress_interval_ms) {
            Message(kUpgradePercent, static_cast<std::uintptr_t>(percent));
            m_lastPercent = percent;
            m_lastReport = now;
        }
        // The pause follows each block, the last one included: 1 MiB is 256 blocks, so 10 ms adds
        // at least 2.56 seconds.
        if (m_pause)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_pause));
    }
    return true;
}

bool DevRemoteUpgrade::SendEndMessage(std::uint16_t main, std::uint16_t sub, const void* body, std::uint32_t size)
{
    MsgHeadWrap head;
    head.flags = static_cast<std::uint8_t>(m_conn->media_mode() & kFlagsProtectionMask);
    head.main = main;
    head.sub = sub;
    head.size = size;
    head.seq = m_counter++;
    return m_socket.SendMsg(head, body, false, 0, 0, false, nullptr);
}

bool DevRemoteUpgrade::RecvReply(MsgBuf& reply, unsigned seconds)
{
    // Callers pass the same buffer for reply after reply, so pointers into an earlier body must
    // not be used after this call.
    reply.release_large();
    return set_socket_timeout(m_socket.sock(), SO_RCVTIMEO, seconds) && m_socket.RecvMsg(reply, nullptr);
}

bool DevRemoteUpgrade::EndExchange(std::uint16_t main, bool data_end, MsgBuf& reply)
{
    std::uint8_t crc[4];
    store_u32(crc, m_crc);
    // The data end has to go out before the checksum, since the sequence number taken below
    // belongs to the last message sent.
    if ((data_end && !SendEndMessage(main, kSubDataEnd, nullptr, 0)) ||
        !SendEndMessage(main, kSubChecksum, crc, sizeof crc)) {
        Message(kUpgradeClosed);
        return false;
    }
    // SendEndMessage increments the counter after using it: a checksum sent as 11 leaves 12, and
    // 12 - 1 is what the reply must repeat.
    const std::uint32_t checksum_seq = m_counter - 1;
    if (!RecvReply(reply, upgrade_times().end_receive_seconds)) {
        Message(kUpgradeClosed);
        return false;
    }
    switch (upgrade_checksum_reply(reply, main, checksum_seq)) {
    case upgrade_check_reply::unrelated:
        Message(kUpgradeClosed);
        return false;
    case upgrade_check_reply::refused:
        if (gEnableRemoteUpgradeStatus)
            vqnet_log_printf("check end rsp ack = %u\n", static_cast<unsigned>(reply.head.ack));
        Message(kUpgradeClosed);
        return false;
    case upgrade_check_reply::done:
        // Success also returns false, because the job's last message is out and the caller has
        // nothing left to wait for.
        Message(kUpgradeOk);
        return false;
    case upgrade_check_reply::failed:
        Message(kUpgradeClosed);
        return false;
    case upgrade_check_reply::flashing:
        break;
    }
    Message(kUpgradeFlashInProgress);
    return true;
}

// Sends the file's head and part table, lets the device choose parts by mask, sends those, then
// follows the flash progress. Checking the file first guarantees that the copy of the table and
// each part's range stay inside m_file.
void DevRemoteUpgrade::Parts(std::uint16_t main)
{
    std::vector<firmware_part> parts;
    if (!check_firmware(m_file.data(), m_file.size(), parts)) {
        Message(kUpgradeInvalidFile);
        return;
    }
    const std::size_t table = parts.size() * kFirmwarePartEntry;
    // For three parts the body is 4 + 276 + 276 + 256 = 812 bytes, with the name at 556. The zero
    // fill ends the name.
    std::vector<std::uint8_t> body(4 + kFirmwareHeadSize + table + kFirmwareNameField, 0);
    store_u32(body.data(), m_conn->login_value());
    std::memcpy(body.data() + 4, m_file.data(), kFirmwareHeadSize + table);
    const std::string name = firmware_base_name(m_path);
    std::memcpy(body.data() + 4 + kFirmwareHeadSize + table, name.data(), name.size());

    MsgBuf reply;
    const int result = Open(main, body, upgrade_times().receive_seconds, reply);
    if (result < 0 || !ResultOfRequest(result))
        return;
    const upgrade_parts_wanted answer = upgrade_parts_answer(reply);
    const std::uint32_t mask = answer.mask;
    m_wanted = answer.wanted;
    if (gEnableRemoteUpgradeStatus)
        vqnet_log_printf("Rsp want %llu data\n", static_cast<unsigned long long>(m_wanted));
    // When no bytes are wanted the blocks are skipped, but the data end and a checksum of 0 are
    // still exchanged.
    if (m_wanted != 0) {
        set_socket_timeout(m_socket.sock(), SO_SNDTIMEO, upgrade_times().data_send_seconds);
        for (const firmware_part& p : parts) {
            // The remainder keeps the shift below 32, where it is defined: bit 35 tests mask bit
            // 3. A mask of 5 selects the parts with bits 0 and 2.
            if (!(mask & (1u << (p.bit % 32))))
                continue;
            if (!SendData(main, m_file.data() + p.start, p.length)) {
                Message(kUpgradeReadFail);
                return;
            }
        }
        // The interval may have held back the last values, so 100 is sent unless it was the last
        // one reported.
        if (m_lastPercent != 100) {
            Message(kUpgradePercent, 100);
            m_lastPercent = 100;
            m_lastReport = steady_now_ms();
        }
    }
    if (!EndExchange(main, true, reply))
        return;
    for (;;) {
        // Once the device writes its flash, a lost link means it restarts: success.
        if (!RecvReply(reply, upgrade_times().end_receive_seconds)) {
            Message(kUpgradeOk);
            return;
        }
        unsigned percent = 0;
        const upgrade_flash_reply step = upgrade_flash_step(reply, percent);
        if (step == upgrade_flash_reply::progress) {
            // Flash progress uses the same message code as the transfer, so the caller can see the
            // percentage start again after 100.
            Message(kUpgradePercent, percent);
            continue;
        }
        if (step == upgrade_flash_reply::done) {
            Message(kUpgradeOk);
            return;
        }
        if (gEnableRemoteUpgradeStatus)
            vqnet_log_printf("check end rsp ack = %u\n", static_cast<unsigned>(reply.head.ack));
        Message(kUpgradeClosed);
        return;
    }
}

// Camera 35 is word 1, bit 3. Numbers from 288 up are refused, since they come from the device and
// would index past the nine words.
bool DevRemoteUpgrade::ClearCamera(std::uint32_t camera)
{
    const std::uint32_t word = camera / 32;
    if (word >= 9)
        return false;
    m_masks[word] &= ~(1u << (camera % 32));
    return true;
}

bool DevRemoteUpgrade::AnyCamera() const
{
    for (std::uint32_t m : m_masks)
        if (m)
            return true;
    return false;
}

// Sends the whole file once, then reads progress until each camera in the masks has finished. The
// masks go into the request before any bit is cleared; afterwards they serve as the list of
// cameras still awaited.
void DevRemoteUpgrade::Cameras()
{
    std::vector<std::uint8_t> body(kCameraBodySize, 0);
    store_u32(body.data(), m_conn->login_value());
    store_u32(body.data() + 4, static_cast<std::uint32_t>(m_file.size()));
    store_u32(body.data() + 8, m_masks[0]);
    const std::string name = firmware_base_name(m_path);
    std::memcpy(body.data() + 16, name.data(), name.size());
    for (int i = 0; i < 8; ++i)
        store_u32(body.data() + 16 + kFirmwareNameField + 4 * i, m_masks[i + 1]);

    MsgBuf reply;
    const int result = Open(kMainCameras, body, upgrade_times().receive_seconds, reply);
    if (result < 0 || !ResultOfRequest(result))
        return;
    if (!SendData(kMainCameras, m_file.data(), m_file.size())) {
        Message(kUpgradeReadFail);
        return;
    }
    if (m_lastPercent != 100) {
        Message(kUpgradePercent, 100);
        m_lastPercent = 100;
    }
    if (!EndExchange(kMainCameras, false, reply))
        return;
    // At least one reply is read, even with empty masks. Once the last bit is cleared the loop
    // ends without a further message.
    do {
        if (!RecvReply(reply, upgrade_times().end_receive_seconds)) {
            if (gEnableRemoteUpgradeStatus)
                vqnet_log_printf("check end rsp ack = %u\n", static_cast<unsigned>(reply.head.ack));
            Message(kUpgradeClosed);
            return;
        }
        // A record that cannot hold its camera number and state ends the progress.
        const bool read = upgrade_camera_records(reply, [this](const std::uint8_t* record, std::uint32_t camera,
                                                               bool finished) {
            // The parameter is a pointer into the reply's body, valid only during the callback; a
            // receiver must copy what it wants to keep.
            Message(kUpgradeCameraPercent, reinterpret_cast<std::uintptr_t>(record));
            if (finished)
                ClearCamera(camera);
        });
        if (!read) {
            Message(kUpgradeClosed);
            return;
        }
    } while (AnyCamera());
}

// Sends the file without block heads, data end or checksum, so the ack of a second reply is the
// only verdict.
void DevRemoteUpgrade::Raw()
{
    std::vector<std::uint8_t> body(kRawBodySize, 0);
    store_u32(body.data(), kRawBodySize);
    store_u32(body.data() + 4, m_conn->login_value());
    const std::string name = firmware_base_name(m_path);
    std::memcpy(body.data() + kRawNameAt, name.data(), std::min(name.size(), kRawSizeAt - kRawNameAt));
    store_u32(body.data() + kRawSizeAt, static_cast<std::uint32_t>(m_file.size()));

    MsgBuf reply;
    int result = Open(kMainRaw, body, upgrade_times().raw_receive_seconds, reply);
    if (result < 0)
        return;
    // An ack of 0 here means go ahead. Any other value skips the data and is reported by the
    // switch below, where 0 can only come from the reply after the transfer.
    if (result == 0) {
        if (!SendData(kMainRaw, m_file.data(), m_file.size())) {
            Message(kUpgradeReadFail);
            return;
        }
        if (m_lastPercent != 100) {
            Message(kUpgradePercent, 100);
            m_lastPercent = 100;
        }
        if (!RecvReply(reply, upgrade_times().raw_receive_seconds)) {
            log_line("RecvRsp fail\n");
            Message(kUpgradeClosed);
            return;
        }
        result = reply.head.ack;
    }
    switch (result) {
    case 0: log_line("Upgrade success\n"); Message(kUpgradeOk); break;
    case 1: log_line("Upgrade fail\n"); Message(kUpgradeClosed); break;
    case 2: log_line("Upgrade file name error\n"); Message(kUpgradeInvalidFile); break;
    case 3: log_line("Upgrade version same error\n"); Message(kUpgradeVersionSame); break;
    case 60: log_line("Upgrading\n"); Message(kUpgrading); break;
    case 67: log_line("Upgrade In User Interface\n"); Message(kUpgradeInUserInterface); break;
    default:
        if (gEnableRemoteUpgradeStatus)
            vqnet_log_printf("Upgrade file unknown error, ack:%d\n", result);
        Message(kUpgradeClosed);
        break;
    }
}

} // namespace vqnet
