/*
 * Downloads a recording from the device into record files. The wrapper reads the start text and
 * starts a client, which comes back to it for the request body. Frames and status texts then
 * arrive through two static callbacks; an accepted frame moves the saved position, is offered to
 * the caller, goes into the file and counts toward the percentage. Position, counters and the open
 * file can pass from one wrapper to another as a block of bytes, which has to be taken before the
 * start for the request to begin at the saved place.
 */
#include "vq_stream/download_client.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include <json/writer.h>
#include <openssl/crypto.h>

#include "BaseRecordFile.h"
#include "vq_file_name.h"
#include "vq_common/vq_net_log.h"
#include "vq_stream/session_text.h"
#include "VQNetStream.h"

namespace vq {

namespace {

constexpr int kTimeError = -14;

// Assembles little-endian bytes one at a time, so neither the host's byte order nor the alignment
// of p matters: the bytes 10 02 00 00 (hex) give 0x210, or 528.
std::uint32_t get32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t get64(const std::uint8_t* p)
{
    return static_cast<std::uint64_t>(get32(p)) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}

void put64(std::uint8_t* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Zeroes a text member of a parsed value in place (passwords and keys).
void cleanse_member(Json::Value& v, const char* name)
{
    // isMember is asked first because operator[] on a non-const object would add the missing
    // member.
    if (!v.isObject() || !v.isMember(name) || !v[name].isString())
        return;
    // getString yields the value's own buffer, not a copy, so the zeroing reaches the bytes the
    // value holds.
    const char* begin = nullptr;
    const char* end = nullptr;
    if (v[name].getString(&begin, &end) && begin && end > begin)
        OPENSSL_cleanse(const_cast<char*>(begin), static_cast<std::size_t>(end - begin));
}

// False when gmtime_r cannot express the time; utc_text then keeps its text of zeros, and the
// other users leave out what they would have built.
bool utc_fields(std::uint64_t seconds, std::tm& tm)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    return gmtime_r(&t, &tm) != nullptr;
}

// Drops the fraction of a second: 1700000000900000 becomes "2023-11-14 22:13:20". The fallback
// text of zeros is refused by split_time_text, because its month is 0.
std::string utc_text(std::uint64_t micros)
{
    std::tm tm{};
    char text[40] = "0000-00-00 00:00:00";
    if (utc_fields(micros / 1000000, tm))
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// "YYYY-MM-DD hh:mm:ss" into "MM/DD/YYYY" and "hh:mm:ss"; false for a missing separator,
// a field that is not a number, or one out of its range.
bool split_time_text(const std::string& text, std::string& date, std::string& clock)
{
    int y, mo, d, h, mi, s;
    char tail;
    // The closing %c detects trailing text: a plain time converts exactly six fields, and anything
    // after the seconds makes it seven.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
        return false;
    if (y < 0 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        s < 0 || s > 59)
        return false;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", mo, d, y);
    date = buf;
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, mi, s);
    clock = buf;
    return true;
}

std::string compact_json(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["commentStyle"] = "None";
    return Json::writeString(b, v);
}

} // namespace

// The argument c is expanded several times, so it must be an expression without side effects.
#define DL_LOG(c, fmt, ...)                                                                                            \
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_DOWNLOAD, "[%s ch:%d this:%p] " fmt, (c).log_name().c_str(),          \
                     static_cast<int>((c).channel()), static_cast<const void*>(&(c)), ##__VA_ARGS__)

download_client::download_client(io_context& io, base_client_wrapper* wrapper)
    : stream_client(io, VQNET_MOD_DOWNLOAD, wrapper, stream_kind::download)
{
}

void download_client::packer_msg_type(Json::Value& head)
{
    head["msg_type"] = 3;
}

void download_client::packer_json_body(Json::Value& body)
{
    if (auto* w = static_cast<vq_download_client_wrapper*>(wrapper()))
        w->fill_body(body, *this);
}

vq_download_client_wrapper::~vq_download_client_wrapper()
{
    // The client goes first, since its callbacks use this object and write to the file that
    // finish() closes. The name is zeroed after that.
    release_client("~vq_download_client_wrapper");
    finish();
    if (!name.empty())
        OPENSSL_cleanse(&name[0], name.size());
}

// In this class name holds the download's password, which open_file passes on, so the old text is
// zeroed before it is replaced.
void vq_download_client_wrapper::set_name(const char* text)
{
    if (!name.empty())
        OPENSSL_cleanse(&name[0], name.size());
    name = text ? text : "";
}

// Closes and deletes the file whether it was opened here or came with a state. A second call finds
// no file and changes nothing.
int vq_download_client_wrapper::finish()
{
    if (m_file) {
        m_file->Close();
        delete m_file;
        m_file = nullptr;
    }
    m_fileFromState = false;
    return 0;
}

// Reads the layout that hand_out_state writes: type at 0, key time at 8, last time at 16, frame
// number at 24, expected size at 32, received bytes at 40, file pointer at 48, the rest from 56.
// The pointer is a raw address, so a block is usable only within the process that produced it, and
// the two methods must change together.
void vq_download_client_wrapper::take_state(const std::uint8_t* s)
{
    m_lastType = static_cast<char>(s[0]);
    m_lastKeyTime = get64(s + 8);
    m_lastTime = get64(s + 16);
    m_lastNumber = get32(s + 24);
    m_expectedSize = get64(s + 32);
    m_received = get64(s + 40);
    CBaseRecordFile* file = nullptr;
    std::memcpy(&file, s + 48, sizeof file);
    m_file = file;
    m_fileFromState = file != nullptr;
    std::memcpy(m_stateRest, s + 56, sizeof m_stateRest);
    // With a saved frame number, handle_frame goes back to waiting for a frame beyond it before
    // accepting any.
    if (m_lastNumber != 0)
        m_started = false;
    // The stream layer drops what was already taken when it reopens.
    resume.last_type = m_lastType ? m_lastType : '0';
    resume.last_key_time = m_lastKeyTime;
    resume.last_frame_time = m_lastTime;
    resume.last_frame_no = m_lastNumber;
}

// Lets go of a file that came with the state without closing it, leaving it to the state's holder.
// A file opened by this wrapper is kept.
void vq_download_client_wrapper::give_back_state_file()
{
    if (m_fileFromState)
        m_file = nullptr;
    m_fileFromState = false;
}

void vq_download_client_wrapper::hand_out_state(std::uint8_t* out)
{
    // Zeroed first, so that the gaps between fields, such as bytes 1 to 7 and 28 to 31, have a
    // defined content.
    std::memset(out, 0, kDownloadStateSize);
    out[0] = static_cast<std::uint8_t>(m_lastType);
    put64(out + 8, m_lastKeyTime);
    put64(out + 16, m_lastTime);
    for (int i = 0; i < 4; ++i)
        out[24 + i] = static_cast<std::uint8_t>(m_lastNumber >> (8 * i));
    put64(out + 32, m_expectedSize);
    put64(out + 40, m_received);
    CBaseRecordFile* file = m_file;
    std::memcpy(out + 48, &file, sizeof file);
    std::memcpy(out + 56, m_stateRest, sizeof m_stateRest);
    // The state owns the file from now on.
    m_file = nullptr;
    m_fileFromState = false;
}

// Returns 0 once the client is started, -1 for a null text or when no client starts, -3 when the
// text does not parse, and kTimeError for unusable times or a download by file without a size.
int vq_download_client_wrapper::start_outside(const char* json, bool by_file)
{
    if (!json)
        return -1;
    Json::Value v;
    if (!parse_session_text(json, v))
        return -3;
    // The destructor runs on every return below, failures included, so the parsed password and key
    // are zeroed after read_start_text has taken what it needs.
    struct cleanser {
        Json::Value& v;
        ~cleanser()
        {
            cleanse_member(v, "password");
            cleanse_member(v, "key");
        }
    } clear_after{v};
    const int rc = read_start_text(v, by_file);
    if (rc != 0)
        return rc;
    // A file that came with a state stays open and is written on; any other is closed, and the
    // first frame to be written opens a new one.
    if (!m_fileFromState)
        finish();
    // Set before the client starts, because frames and status texts can arrive on the io thread as
    // soon as it runs.
    status_callback = &net_download_status_callback_fun;
    data_callback = &net_download_data_callback_fun;
    user_data = this;
    return start_client("start_outside");
}

int vq_download_client_wrapper::read_start_text(const Json::Value& v, bool by_file)
{
    apply_session_keys(v, *this, true);
    session_id.clear();
    check_id.clear();

    set_name(v["password"].isString() ? v["password"].asCString() : "");
    m_exeName = v["exe name"].isString() ? v["exe name"].asString() : "";
    stream_mode = stream_mode_of(v);

    // A resumed download begins at its last key frame, and the text's begin time is then ignored.
    const std::string begin = m_lastKeyTime != 0 ? utc_text(m_lastKeyTime)
                                                 : (v["begin time"].isString() ? v["begin time"].asString() : "");
    const std::string end = v["end time"].isString() ? v["end time"].asString() : "";
    if (!split_time_text(begin, m_startDate, m_startTime) || !split_time_text(end, m_endDate, m_endTime))
        return kTimeError;

    m_recordType = v["record type"].isUInt() ? v["record type"].asUInt() : 0;
    m_requestFrames = v["request frame count"].isInt() ? v["request frame count"].asInt() : 0;
    m_fileName = v["file name"].isString() ? v["file name"].asString() : "";
    m_byFile = by_file;
    // A size already known, for example from a state, is kept, so the percentage goes on against
    // the same total.
    if (m_expectedSize == 0 && v["file size"].isUInt64())
        m_expectedSize = v["file size"].asUInt64();
    if (by_file) {
        m_diskEventId = v["disk event id"].isUInt() ? v["disk event id"].asUInt() : 0;
        m_recordId = v["record id"].isUInt() ? v["record id"].asUInt() : 0;
        // By file the size is required. By time it may stay 0, and then no percentage is reported.
        if (m_expectedSize == 0)
            return kTimeError;
    } else {
        const Json::Value& max = v["max single file size"];
        const std::int64_t mib = max.isInt() ? max.asInt() : 0;
        // Mebibytes to bytes, widened before multiplying: 4096 gives 4294967296, which no longer
        // fits 32 bits. Zero, a negative number or a value that is not an integer turns splitting
        // off.
        m_splitSize = mib > 0 ? static_cast<std::uint64_t>(mib) * 1048576u : 0;
    }
    const Json::Value& ex = v["record_type_ex"];
    // Entries that are absent or not unsigned numbers count as 0, and those past the fourth are
    // ignored.
    for (Json::ArrayIndex i = 0; i < 4; ++i)
        m_recordTypeEx[i] = ex.isArray() && i < ex.size() && ex[i].isUInt() ? ex[i].asUInt() : 0;
    m_recordTypeArr = v["record_type_arr"].isArray() ? compact_json(v["record_type_arr"]) : "";

    return 0;
}

int vq_download_client_wrapper::start_client(const char* what)
{
    // The log line's texts are taken before the start: once the client runs, its request
    // (io thread) moves the start of a resumed download.
    const std::string from = m_startDate + " " + m_startTime, to = m_endDate + " " + m_endTime;
    const std::shared_ptr<download_client> c = start_stream_client<download_client>(*this, true);
    if (!c)
        return -1;
    DL_LOG(*c, "<%s>, download_ch_%d, stream:%s, disk:%u, record:%u, time:%s --- %s\n", what,
           static_cast<int>(session.channel), stream_mode.c_str(), m_diskEventId, m_recordId, from.c_str(), to.c_str());
    return 0;
}

int vq_download_client_wrapper::update_session_info(const char* json)
{
    Json::Value v;
    if (!parse_session_text(json, v))
        return -3;
    // The running client uses the same session fields, so it has to be gone before they are
    // overwritten. File, counters and resume position stay as they are, and the new client
    // continues the same download.
    if (client && stop_client("net_update_session_info") != 0)
        return -1;
    apply_session_keys(v, *this, true);
    cleanse_member(v, "key");
    session_id.clear();
    check_id.clear();
    return start_client("start_reset");
}

void vq_download_client_wrapper::fill_body(Json::Value& body, const download_client& client)
{
    // A reopened download asks from one second before the last key frame delivered.
    if (resume.last_key_time > 1000000) {
        // The check above keeps the unsigned subtraction from wrapping. A key frame at
        // 1700000010500000 gives second 1700000009, so the request starts at 22:13:29; the overlap
        // this fetches again is left to the stream layer's resume filter.
        const std::uint64_t seconds = (resume.last_key_time - 1000000) / 1000000;
        std::tm tm{};
        if (utc_fields(seconds, tm)) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
            m_startDate = buf;
            std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
            m_startTime = buf;
        }
    }
    body["channel"] = static_cast<int>(session.channel);
    body["start_date"] = m_startDate;
    body["start_time"] = m_startTime;
    body["end_date"] = m_endDate;
    body["end_time"] = m_endTime;
    body["need_frame_num"] = m_requestFrames;
    body["stream_mode"] = stream_mode;
    body["record_type"] = m_recordType;
    if (!pos_search_detail.empty())
        body["pos_search_detail"] = pos_search_detail;
    // The array is sent up to its last non-zero entry and is never empty: 5, 0, 7, 0 is sent as
    // [5,0,7], and four zeros as [0].
    int last = 0;
    for (int i = 0; i < 4; ++i)
        if (m_recordTypeEx[i] != 0)
            last = i;
    Json::Value ex(Json::arrayValue);
    for (int i = 0; i <= last; ++i)
        ex.append(m_recordTypeEx[i]);
    body["record_type_ex"] = ex;
    Json::Value arr;
    // The kept array text is parsed as the member of a small object and taken out again; if that
    // fails, the field is left out of the request.
    if (!m_recordTypeArr.empty() && parse_session_text(("{\"a\":" + m_recordTypeArr + "}").c_str(), arr))
        body["rec_type_arr"] = arr["a"];
    if (m_byFile) {
        body["disk_event_id"] = m_diskEventId;
        body["record_id"] = m_recordId;
    }
    const std::string from = m_startDate + " " + m_startTime, to = m_endDate + " " + m_endTime;
    DL_LOG(client, "<packer_json_body>, download_ch_%d, stream:%s, disk:%u, record:%u, record_arr:%s, time:%s --- %s\n",
           static_cast<int>(session.channel), stream_mode.c_str(), m_diskEventId, m_recordId,
           m_recordTypeArr.empty() ? "empty" : m_recordTypeArr.c_str(), from.c_str(), to.c_str());
}

void vq_download_client_wrapper::net_download_status_callback_fun(const char* text, void* user)
{
    auto* w = static_cast<vq_download_client_wrapper*>(user);
    if (!w || !w->caller_status)
        return;
    // After a failed write the end of the stream is no finished download: the caller hears
    // the failure instead.
    if (w->m_writeFailed && text && std::strstr(text, "\"file net end\"")) {
        w->report(VQ_NET_STREAM_STATUS_WRITE_FAILED);
        return;
    }
    w->caller_status(text, w->caller_user);
}

// The length check keeps the header reads of handle_frame inside the buffer. The result is true
// whatever becomes of the frame, as failures reach the caller as status texts.
bool vq_download_client_wrapper::net_download_data_callback_fun(const char* frame, unsigned length, void* user)
{
    auto* w = static_cast<vq_download_client_wrapper*>(user);
    if (w && frame && length >= 40)
        w->handle_frame(reinterpret_cast<const std::uint8_t*>(frame), length);
    return true;
}

void vq_download_client_wrapper::report(const char* status)
{
    if (!caller_status)
        return;
    Json::Value v(Json::objectValue);
    v["status"] = status;
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), v);
    caller_status(text.c_str(), caller_user);
}

// Gives an opened file, or false with `out` null. Until release() the unique_ptr owns the object,
// so one whose Open fails is deleted here. An empty password is passed as null.
bool vq_download_client_wrapper::open_file(const std::string& path, CBaseRecordFile*& out)
{
    out = nullptr;
    std::unique_ptr<CBaseRecordFile> file;
    try {
        file.reset(CreateRecordFileByName(path.c_str()));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!file)
        return false;
    if (file->Open(path.c_str(), false, name.empty() ? nullptr : name.c_str(), false, nullptr, false, 0,
                   m_exeName.empty() ? nullptr : m_exeName.c_str(), 0) != VQ_RF_OK)
        return false;
    out = file.release();
    return true;
}

// Puts the frame's time, rounded to the nearest second, before the extension: for "rec.ext" and
// 1700000000600000 the result is "rec_2023-11-14-22-13-21.ext". Empty when no extension is found
// or the time cannot be expressed.
std::string split_file_name(const std::string& name, std::uint64_t frame_time)
{
    const std::size_t dot = vq::RecordFileExtensionDot(name);
    if (dot == std::string::npos)
        return std::string();
    std::tm tm{};
    if (!utc_fields((frame_time + 500000) / 1000000, tm))
        return std::string();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "_%04d-%02d-%02d-%02d-%02d-%02d.", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // No cap on the name: it is as long as the download's own name allows.
    return name.substr(0, dot) + stamp + name.substr(dot + 1);
}

void vq_download_client_wrapper::split(std::uint64_t frame_time)
{
    const std::string path = split_file_name(m_fileName, frame_time);
    if (path.empty())
        return;
    // Opened into a local, so that m_file stays usable on failure. m_written is then not reset
    // either, and the next 'I' frame tries the split again.
    CBaseRecordFile* next = nullptr;
    if (!open_file(path, next))
        return; // writing goes on into the current file
    m_file->Close();
    delete m_file;
    m_file = next;
    m_fileFromState = false;
    m_currentName = path;
    m_written = 0;
}

void vq_download_client_wrapper::handle_frame(const std::uint8_t* frame, std::uint32_t length)
{
    const char type = static_cast<char>(frame[4]);
    const std::uint32_t number = get32(frame + 8);
    const std::uint64_t time = get64(frame + 16);
    // Until the start, frames are dropped up to the first 'I', 'P' or 'V' that lies beyond the
    // saved position in both number and time. With a saved number of 100, frame 100 is dropped and
    // 101 passes if its time is also later than the key time. Dropped frames do not count as
    // progress.
    if (!m_started) {
        if ((type != 'I' && type != 'P' && type != 'V') || number <= m_lastNumber || time <= m_lastKeyTime)
            return;
        m_started = true;
    }
    // This is the position hand_out_state saves. 'A' frames leave it alone, and 'P' frames leave
    // the key time alone, because a resumed download starts from that time.
    if (type != 'A') {
        m_lastType = type;
        m_lastTime = time;
        m_lastNumber = number;
        if (type != 'P')
            m_lastKeyTime = time;
    }

    int rc = VQ_RF_OK;
    if (m_writeFailed) {
        // Once a write failed the file is incomplete: nothing more goes into it.
        rc = VQ_RF_FAIL;
    } else if (caller_data && caller_data(reinterpret_cast<const char*>(frame), length, caller_user) == 0) {
        rc = VQ_RF_FAIL; // refused by the caller: this frame only
    } else {
        // The file is opened by the first frame to be written, so a download that delivers none
        // creates no file. One taken from a state is already open here.
        if (!m_file) {
            if (!open_file(m_fileName, m_file)) {
                m_writeFailed = true;
                rc = VQ_RF_FAIL;
            } else {
                m_currentName = m_fileName;
                m_written = 0;
            }
        }
        // Splitting waits for an 'I' frame after the limit is passed, so a file ends up larger
        // than m_splitSize by whatever arrives until then.
        if (rc == VQ_RF_OK) {
            // A split file starts with its key frame, so that it plays on its own.
            if (m_splitSize != 0 && m_written > m_splitSize && !m_fileName.empty() && type == 'I')
                split(time);
            int size = static_cast<int>(length);
            rc = m_file->WriteFrame(const_cast<std::uint8_t*>(frame), size, nullptr);
            if (rc == VQ_RF_OK)
                m_written += length;
            else
                m_writeFailed = true;
        }
    }
    // The first failed write reports its own cause, such as a password or cipher error. Later
    // frames find m_writeFailed set and report VQ_NET_STREAM_STATUS_WRITE_FAILED.
    if (rc != VQ_RF_OK) {
        const char* text = rc == VQ_RF_CIPHER     ? VQ_NET_STREAM_STATUS_ENCRYPT_FAILED
                           : rc == VQ_RF_PASSWORD ? VQ_NET_STREAM_STATUS_NEED_PASSWORD
                           : rc == VQ_RF_FAIL     ? VQ_NET_STREAM_STATUS_WRITE_FAILED
                                                  : VQ_NET_STREAM_STATUS_WRITE_UNKNOWN;
        report(text);
    }
    // Refused and unwritten frames count too: progress measures what arrived, not what is in the
    // file.
    report_progress(length);
}

void vq_download_client_wrapper::report_progress(std::uint32_t length)
{
    m_received += length;
    // Without an expected size there is no percentage to give.
    if (m_expectedSize == 0 || !caller_status)
        return;
    // For 1500000 of 4000000 bytes the ratio is 37.5, reported as 37.
    const double ratio = static_cast<double>(m_received) * 100.0 / static_cast<double>(m_expectedSize);
    // Past the expected size it stays at 100, reported once.
    const int percent = ratio < 100.0 ? static_cast<int>(ratio) : 100;
    // The caller hears of a change in the whole percentage, not of each frame.
    if (percent == m_percent)
        return;
    m_percent = percent;
    char text[96];
    std::snprintf(text, sizeof text, "{\"status\":\"%s\", \"percent\":%d}", VQ_NET_STREAM_STATUS_DOWNLOAD_PERCENT,
                  m_percent);
    caller_status(text, caller_user);
}

} // namespace vq
