/*
 * Downloads recorded video from a device into local record files on a task thread. Start queues
 * the job; RecvFiles waits for the login, runs passes until the work is done, stopped or out of
 * retries, and then signals m_ended, for which Stop waits. On the binary road a pass connects,
 * sends the entries not yet finished and gives each received frame to TakeFrame, which opens,
 * splits and writes the output. m_pos keeps the position across reconnects, and a pause moves it,
 * open file included, into the handle's state for a later resume.
 */
#include "vq_download/DevDownloadRecord.h"
#include "vq_job/job_thread.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "BaseRecordFile.h"
#include "vq_file_name.h"
#include "jw_task.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_sequence.h"
#include "vq_conn/DevConnection.h"
#include "vq_conn/GetPrivateKey.h"
#include "vq_job/binary_stream_steps.h"
#include "vq_job/dev_job_common.h"

namespace vqnet {

namespace {

constexpr std::uint16_t kDownloadMain = 131;
constexpr std::uint32_t kHeaderSize = 24;
constexpr int kReceiveBuffer = 1 << 20;
constexpr unsigned kConnectMs = 5000;
constexpr int kV1Mode = 4;
constexpr std::int64_t kReportGapMs = 301;
// Used up only by passes that end as closed. Passes that end as retry wait and try again without a
// limit.
constexpr int kRetries = 6;

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The word at the lower address becomes the low half.
std::uint64_t load_u64(const std::uint8_t* p)
{
    return std::uint64_t{load_u32(p)} | (std::uint64_t{load_u32(p + 4)} << 32);
}

// A time that gmtime_r cannot convert gives an all-zero date. The tm year counts from 1900 and its
// month from 0, hence the two additions.
DateTime utc_date_time(std::uint64_t seconds)
{
    DateTime t{};
    const time_t s = static_cast<time_t>(seconds);
    std::tm tm{};
    if (!gmtime_r(&s, &tm))
        return t;
    t.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
    t.month = static_cast<std::uint8_t>(tm.tm_mon + 1);
    t.day = static_cast<std::uint8_t>(tm.tm_mday);
    t.hour = static_cast<std::uint8_t>(tm.tm_hour);
    t.minute = static_cast<std::uint8_t>(tm.tm_min);
    t.second = static_cast<std::uint8_t>(tm.tm_sec);
    return t;
}

} // namespace

// Closes and frees what the position owns. Copies of a position share the same raw pointers, so
// only one copy may be released; the others must have theirs cleared first. A second call on the
// same position finds nothing left.
void download_position::release()
{
    if (file) {
        file->Close();
        delete file;
        file = nullptr;
    }
    // The pointer sits at offset 48 and takes 8 bytes on a 64-bit build, so 56 bytes are the least
    // that can hold it.
    if (stream_state.size() >= 56) {
        // The stream client's record file, handed over with its state.
        CBaseRecordFile* held = nullptr;
        std::memcpy(&held, stream_state.data() + 48, sizeof held);
        if (held) {
            held->Close();
            delete held;
        }
    }
    stream_state.clear();
}

// Counts whole days since 1970 and then adds the time of day. For 2000-03-01 00:00:00 that is
// 10957 days for the years, 31 + 29 for the months and 0 for the day: 11017 days, or 951868800
// seconds. A month or day of 0 counts as the first.
std::int64_t convert_utc_to_seconds(const DateTime& t)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    auto leap = [](std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    std::int64_t days = 0;
    for (std::int64_t y = 1970; y < t.year; ++y)
        days += leap(y) ? 366 : 365;
    for (int m = 1; m < t.month && m <= 12; ++m)
        days += kDays[m - 1] + (m == 2 && leap(t.year) ? 1 : 0);
    days += t.day > 0 ? t.day - 1 : 0;
    return ((days * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

std::string download_split_name(const std::string& path, std::uint64_t frame_time_us)
{
    const std::size_t dot = vq::RecordFileExtensionDot(path);
    if (dot == std::string::npos)
        return std::string();
    // Rounds to the nearest second: 1600000 microseconds become 2 seconds, so "rec.mp4", split at
    // its dot, turns into "rec_1970-01-01_00-00-02.mp4". The stamp ends with its own dot, which is
    // why the path's dot is skipped.
    const DateTime t = utc_date_time((frame_time_us + 500000) / 1000000);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "_%04u-%02u-%02u_%02u-%02u-%02u.", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return path.substr(0, dot) + stamp + path.substr(dot + 1);
}

// Builds the 24-byte header and then the entries from `first` on, so that finished ones are not
// asked for again. With three entries of kind 2 and `first` 1, the body is 24 + 2 * 76 = 176
// bytes. Header bytes that are not set stay zero.
std::vector<std::uint8_t> download_request_body(const download_request& r, std::size_t first,
                                                std::uint32_t login_value)
{
    const std::size_t entry = r.kind == 2 ? 76 : 56;
    std::vector<std::uint8_t> body(kHeaderSize);
    store_u32(body.data(), kHeaderSize);
    store_u32(body.data() + 4, login_value);
    store_u32(body.data() + 8, static_cast<std::uint32_t>(r.channel));
    body[12] = r.stream_type;
    body[13] = r.kind == 2 && !r.by_time ? 1 : 0;
    store_u32(body.data() + 20, r.header_value);
    for (std::size_t i = first; i < r.entries.size(); ++i)
        body.insert(body.end(), r.entries[i].bytes.begin(), r.entries[i].bytes.begin() + entry);
    return body;
}

DevDownloadRecordImpl::DevDownloadRecordImpl(DevConnection* conn, download_request request,
                                             download_position* state, bool resume)
    : m_conn(conn), m_req(std::move(request)), m_state(state), m_resume(resume), m_socket(conn, "download"),
      m_keyFetcher(std::make_shared<GetPrivateKey>(conn))
{
    m_keyFetcher->channel = static_cast<std::uint32_t>(m_req.channel);
    char name[64];
    std::snprintf(name, sizeof name, "download_ch_%d", m_req.channel);
    m_name = name;
    m_pos.files_left = m_req.file_count;
}

DevDownloadRecordImpl::~DevDownloadRecordImpl()
{
    // The worker must have ended before the position is released, because it writes to the same
    // file object.
    Stop(false);
    m_pos.release();
}

bool DevDownloadRecordImpl::Start()
{
    m_retries = kRetries;
    // Both are set before the task is queued, since it may run at once. With m_running still false
    // the worker would leave its loop without a pass, and an old signal would let Stop return too
    // early.
    m_ended.ResetEvent();
    m_running = true;
    if (jw_task_add(&DevDownloadRecordImpl::DownloadRecordRecvFiles, this) != 0) {
        m_running = false;
        return false;
    }
    m_queued = true;
    return true;
}

void DevDownloadRecordImpl::Stop(bool pause)
{
    // A job that was not queued has nobody to signal m_ended, so waiting for it would not end.
    if (!m_queued)
        return;
    // Set before m_running is cleared, because the worker reads it after its loop to choose
    // between keeping and releasing the position.
    m_pause = pause;
    m_running = false;
    m_wake.SetEvent();
    m_keyFetcher->stop();
    {
        // Pass checks m_running under this same mutex before it opens a socket. So either the
        // socket is open and is killed here, or the worker sees the stop and opens none.
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (m_socketOpen)
            m_socket.KillSocket(__LINE__);
    }
    // The worker is never freed under it: the stop waits for its end, logged in or not.
    m_ended.WaitEvent(static_cast<std::uint32_t>(-1));
    m_queued = false;
}

long DevDownloadRecordImpl::DownloadRecordRecvFiles(void* job)
{
    static_cast<DevDownloadRecordImpl*>(job)->RecvFiles();
    return 0;
}

void DevDownloadRecordImpl::Report(int code, int value)
{
    if (m_req.message)
        m_req.message(code, value, code == kComplete ? 0 : m_pos.index, m_req.user);
}

// Waits for the login event in steps of up to 100 ms; Stop sets m_wake to cut a step short. If the
// connection is no longer logged in, it gives up, and RecvFiles then ends the job.
bool DevDownloadRecordImpl::WaitLogin()
{
    while (m_running) {
        if (!m_conn->logged_in)
            return false;
        if (m_conn->login_event.WaitEvent(0) == 1)
            return true;
        m_wake.WaitEvent(100);
    }
    return false;
}

void DevDownloadRecordImpl::RecvFiles()
{
    // The job is known on this thread by its handle's state. Cleared when this returns: it
    // touches the thread's mark alone, never the job, which a stop may free as soon as the
    // end is signalled.
    const job_thread_mark mark(m_state);
    if (m_resume && m_state) {
        m_pos = *m_state;
        // The job holds the open record file now, on either road: a copy left in the
        // handle's state would be closed a second time by the handle's stop.
        m_state->file = nullptr;
        m_state->stream_state.clear();
        // A resumed job that had taken no video frame has nothing to skip, so its first frame
        // counts at once.
        m_started = m_pos.last_time == 0;
    }
    while (m_running && m_retries > 0) {
        {
            // The socket of the pass before is closed here, ahead of the next pass opening its
            // own.
            std::lock_guard<std::mutex> lock(m_socketMutex);
            if (m_socketOpen) {
                m_socket.Close(__LINE__);
                m_socketOpen = false;
            }
        }
        if (!WaitLogin())
            break;
        const pass_end end = m_conn->is_media() ? Pass() : HttpPass();
        if (end == pass_end::done)
            break;
        if (end == pass_end::closed)
            --m_retries;
        else if (m_running)
            m_wake.WaitEvent(retry_pause_ms);
    }
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (m_socketOpen) {
            m_socket.Close(__LINE__);
            m_socketOpen = false;
        }
    }
    EndHttpClient();
    ReportHttpEnd();
    // On a pause the files now belong to the handle's state. The job's own pointers are cleared so
    // that its destructor does not close them.
    if (m_pause && m_state) {
        *m_state = m_pos;
        m_pos.file = nullptr;
        m_pos.stream_state.clear();
    } else {
        m_pos.release();
    }
    // Comes after the position is stored, so that whoever waits in Stop finds the handle's state
    // complete.
    m_ended.SetEvent();
}

// The listed results are reported and end the job. Any other result goes unreported and leaves
// m_running set, so Pass asks for another try.
void DevDownloadRecordImpl::ReportRefusal(unsigned result)
{
    switch (result) {
    case 322: Report(kDevicePlayback, 0); break;
    case 325: Report(kDiskFormat, 0); break;
    case 68: Report(kNoBandwidth, 0); break;
    case 50:
    case 407: Report(kNoAuth, 0); break;
    case 360: Report(kDiskChanging, 0); break;
    default: return;
    }
    m_running = false;
}

DevDownloadRecordImpl::pass_end DevDownloadRecordImpl::Pass()
{
    if (m_pos.index >= static_cast<int>(m_req.entries.size()))
        return pass_end::done;
    if (m_pos.last_time != 0) {
        // A device starts again at a key frame at or before the second asked for: what
        // was taken already is skipped again, so that no frame is written twice.
        m_started = false;
    }
    // key_time is in microseconds and the division drops the fraction: 5700000 asks for second 5,
    // so the device starts no later than that frame. Only the begin time at byte 4 of the current
    // entry is replaced.
    if (m_pos.key_time != 0) {
        // The device starts again from the last key frame taken.
        const DateTime t = utc_date_time(m_pos.key_time / 1000000);
        std::memcpy(m_req.entries[m_pos.index].bytes.data() + 4, &t, sizeof t);
    }
    const std::vector<std::uint8_t> body =
        download_request_body(m_req, static_cast<std::size_t>(m_pos.index), m_conn->login_value());
    {
        const std::string address = m_conn->device_address();
        const int port = m_conn->device_port() & 0xFFFF;
        std::lock_guard<std::mutex> lock(m_socketMutex);
        // Testing m_running inside the lock keeps a socket from being opened after Stop has looked
        // for one to kill.
        if (!m_running || !m_socket.Socket(address.c_str(), port, m_conn->log_tag.c_str(), true))
            return pass_end::retry;
        m_socketOpen = true;
    }
    MsgHeadWrap head;
    head.flags = static_cast<std::uint8_t>(m_conn->media_mode() & kFlagsProtectionMask);
    head.reserved = m_req.by_time ? 1 : 0;
    head.main = kDownloadMain;
    head.size = static_cast<std::uint32_t>(body.size());
    head.seq = next_message_sequence();
    char label[64];
    std::snprintf(label, sizeof label, "[stream] download_ch_%d", m_req.channel);
    MsgBuf reply;
    // The chain stops at the first step that fails. The login is tested again at its end because
    // it may have been lost while connecting.
    bool ok = set_socket_timeout(m_socket.sock(), SO_SNDTIMEO, send_seconds) &&
              set_socket_timeout(m_socket.sock(), SO_RCVTIMEO, receive_seconds) &&
              m_socket.SetSockOpt(SO_RCVBUF, &kReceiveBuffer, SOL_SOCKET) && m_socket.ConnectTimeout(kConnectMs) &&
              m_conn->login_event.WaitEvent(0) == 1 && m_running;
    // A reply counts only if it repeats the main code, sub code and sequence number of the
    // request.
    ok = ok &&
         m_socket.SendAndRecvMsg(head, body.data(), reply, true, m_conn->login_type() == kOwnP2pLoginType, label,
                                 nullptr) &&
         reply.head.main == head.main && reply.head.sub == head.sub && reply.head.seq == head.seq;
    if (!ok)
        return pass_end::retry;
    if (reply.head.ack != 0) {
        ReportRefusal(reply.head.ack);
        return m_running ? pass_end::retry : pass_end::done;
    }
    return Receive();
}

// Runs until the end of the data, an error, a stop or the loss of the login. The buffers last for
// this one pass, so a new connection begins with empty ones.
DevDownloadRecordImpl::pass_end DevDownloadRecordImpl::Receive()
{
    const bool v1 = m_conn->recorded_crypto_mode() == kV1Mode;
    FrameBuf buf;
    PackBuf pack;
    bool first_v1 = true;
    while (m_running && m_conn->login_event.WaitEvent(0) == 1) {
        // A failed step that leaves errno at 0 is taken as a close by the device and costs a
        // retry. Clearing it first keeps an older error from hiding that.
        errno = 0;
        download_received received;
        if (!download_receive_step(m_socket, v1, buf, pack, received))
            return errno == 0 ? pass_end::closed : pass_end::retry;
        if (received.v1_frame && first_v1) {
            std::printf("[%s ch:%d this:%p] [normal]download_ch_%d, recv encrypt_frame:%d\n",
                        m_conn->log_tag.c_str(), m_req.channel, static_cast<void*>(this), m_req.channel,
                        received.cipher_length != 0 ? 1 : 0);
            std::fflush(stdout);
            first_v1 = false;
        }
        if (received.end) {
            if (EndMark())
                return pass_end::done;
            continue;
        }
        if (received.frame) {
            if (!TakeFrame(received.frame, received.length, received.assembled))
                return pass_end::done;
            if (m_pos.index >= static_cast<int>(m_req.entries.size()))
                return pass_end::done;
        }
    }
    return pass_end::retry;
}

// Returns true when the whole job is done, false when more data is to come on the same connection.
bool DevDownloadRecordImpl::EndMark()
{
    if (m_req.by_time) {
        // `left` is the count before the decrement. With three files the marks see 3, 2 and 1, and
        // the third ends the job. A count of 0 ends it at the first mark.
        const int left = m_pos.files_left--;
        if (left < 2) {
            CloseOutput();
            Report(kComplete, 0);
            m_retries = 0;
            m_running = false;
            return true;
        }
        // The next device file goes on in the same output file and the same range: its
        // progress goes on from where this one stands.
        return false;
    }
    CloseOutput();
    Report(kEntryComplete, 0);
    ++m_pos.index;
    m_pos.received = 0;
    m_pos.written = 0;
    m_pos.first_time = 0;
    // If the old value, say 100, were kept, Progress would hold back every percentage of the next
    // entry.
    m_pos.last_percent = -1;
    m_pos.first_file = true;
    // A new entry starts from its own begin time.
    m_pos.key_time = 0;
    if (m_pos.index >= static_cast<int>(m_req.entries.size())) {
        Report(kComplete, 0);
        m_retries = 0;
        m_running = false;
        return true;
    }
    return false;
}

void DevDownloadRecordImpl::CloseOutput()
{
    m_pos.release();
}

bool DevDownloadRecordImpl::OpenOutput(std::uint64_t frame_time)
{
    const std::string& path = m_req.entries[m_pos.index].path;
    // An entry's first file takes the path as given. A later one takes a name stamped with the
    // frame time, so that it does not replace the first.
    const bool first = m_pos.file == nullptr && m_pos.first_file;
    const std::string name = first ? path : download_split_name(path, frame_time);
    // The path needs an extension even for the first file, which uses no stamp.
    if (vq::RecordFileExtensionDot(path) == std::string::npos || name.empty()) {
        Report(kFileError, 0);
        return false;
    }
    // m_pos.file is the only pointer to the old file, so it is closed before a new one takes its
    // place.
    CloseOutput();
    std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(name.c_str()));
    const backupspecialinfo_t* backup =
        m_req.backup.size() == sizeof(backupspecialinfo_t)
            ? reinterpret_cast<const backupspecialinfo_t*>(m_req.backup.data())
            : nullptr;
    if (!file || file->Open(name.c_str(), false, m_req.password.empty() ? nullptr : m_req.password.c_str(), false,
                            backup, false, 0, m_req.exe_name.empty() ? nullptr : m_req.exe_name.c_str(),
                            0) != VQ_RF_OK) {
        Report(kFileError, 0);
        return false;
    }
    // Ownership moves only after Open has worked. Until then the unique_ptr frees the object on
    // the error return.
    m_pos.file = file.release();
    if (first) {
        m_pos.first_file = false;
        ReportOpened();
    } else {
        // Counts from zero again, so that the size limit applies to each split file.
        m_pos.written = 0;
    }
    return true;
}

// Returns false when the pass is to end, and true for skipped frames as well. The frame must hold
// at least 24 bytes: the type is at byte 4, the number at 8 and the time in microseconds at 16.
bool DevDownloadRecordImpl::TakeFrame(const std::uint8_t* frame, std::size_t length, std::size_t assembled)
{
    const char type = static_cast<char>(frame[4]);
    const std::uint32_t number = load_u32(frame + 8);
    const std::uint64_t time = load_u64(frame + 16);
    if (!m_started) {
        // After a reconnect, frames are dropped until a video frame newer than the position
        // arrives. If 120 was the last number taken, repeats of 100 to 120 are dropped, and 121
        // ends the skipping if its time is past key_time. Frames of type 'A' do not end it.
        if ((type != 'I' && type != 'P' && type != 'V') || number <= m_pos.number || time <= m_pos.key_time)
            return true;
        m_started = true;
    }
    if (type != 'A') {
        m_pos.last_type = type;
        m_pos.last_time = time;
        m_pos.number = number;
        // A 'P' frame leaves key_time alone, so that a reconnect does not ask the device to start
        // from one.
        if (type != 'P')
            m_pos.key_time = time;
    }
    // A zero from the data callback keeps the frame out of the file, yet the frame still counts
    // for the sizes and the progress.
    const bool write =
        !m_req.data || m_req.data(frame, static_cast<unsigned>(length), m_req.user) != 0;
    // Splitting waits for an 'I' frame, so a file can grow past the limit until the next one
    // comes, and each split file begins with such a frame.
    if (!m_pos.file || (type == 'I' && m_pos.written > m_req.max_file_bytes)) {
        if (!OpenOutput(time)) {
            m_retries = 0;
            m_running = false;
            return false;
        }
    }
    if (write) {
        int size = static_cast<int>(length);
        if (m_pos.file->WriteFrame(const_cast<std::uint8_t*>(frame), size, nullptr) != VQ_RF_OK) {
            Report(kFileError, 0);
            m_retries = 0;
            m_running = false;
            return false;
        }
    }
    if (m_pos.first_time == 0)
        m_pos.first_time = time;
    m_pos.received += assembled;
    m_pos.written += assembled;
    Progress(time);
    // The first 'I' or 'V' frame past the limit acts as an end mark, although it has been written
    // already. With more files left, EndMark returns false and the frames go on.
    if (m_req.by_time && (type == 'I' || type == 'V') && m_req.end_limit_us != 0 && time > m_req.end_limit_us)
        return !EndMark();
    return true;
}

// The percentage comes from one of three measures: bytes against the size at byte 24 of the entry,
// bytes against the expected size, or recorded time against the asked range. A range of 600
// seconds with a frame 150 seconds after the first gives 15000 / 600 = 25.
void DevDownloadRecordImpl::Progress(std::uint64_t frame_time)
{
    std::uint64_t percent;
    if (!m_req.by_time) {
        const std::uint32_t size = load_u32(m_req.entries[m_pos.index].bytes.data() + 24);
        if (size == 0)
            return; // no divisor, no percentage
        percent = m_pos.received * 100 / size;
    } else if (m_req.expected_size != 0) {
        percent = m_pos.received * 100 / m_req.expected_size;
    } else {
        if (m_req.range_seconds <= 0)
            return;
        // A frame older than the first counts as 0 seconds; the unsigned subtraction would
        // otherwise wrap to a huge value.
        const std::uint64_t seconds = frame_time > m_pos.first_time ? (frame_time - m_pos.first_time) / 1000000 : 0;
        percent = seconds * 100 / static_cast<std::uint64_t>(m_req.range_seconds);
    }
    // More bytes or time than expected can arrive, so the value is held at 100.
    const int value = percent > 100 ? 100 : static_cast<int>(percent);
    const std::int64_t now = now_ms();
    // Progress never goes back: not below the 1 of the file's opening either.
    if (value <= m_pos.last_percent || (m_pos.last_percent >= 0 && now - m_pos.last_report_ms < kReportGapMs))
        return;
    m_pos.last_percent = value;
    m_pos.last_report_ms = now;
    Report(kProgress, value);
}

// Reports 1 but does not lower a higher stored percentage. The report time is not touched, so the
// gap in Progress is not counted from here.
void DevDownloadRecordImpl::ReportOpened()
{
    if (m_pos.last_percent < 1)
        m_pos.last_percent = 1;
    Report(kProgress, 1);
}

// Frames that are not written still set the first time and move the progress; only the opening
// report depends on `written`.
void DevDownloadRecordImpl::HttpTimeProgress(const std::uint8_t* frame, bool written)
{
    // The stream client opens its file with the first frame it is to write: that opening
    // is the 1 of the progress, as OpenOutput's on the binary road.
    if (written && m_pos.first_file) {
        m_pos.first_file = false;
        ReportOpened();
    }
    const std::uint64_t time = load_u64(frame + 16);
    if (m_pos.first_time == 0)
        m_pos.first_time = time;
    Progress(time);
}

} // namespace vqnet
