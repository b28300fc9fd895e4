/*
 * Turns a start text into playback parameters, keeps them on the handle and packs them into the
 * stream request. start_outside parses and stores, then start_client starts a client whose
 * packer_json_body reads the handle each time a request is built. The resume state ties sessions
 * together: once it holds a key frame time, packing moves the handle's start to that time.
 * update_session_info therefore replaces just the session data and restarts, leaving interval and
 * speed in place.
 */
#include "vq_stream/remote_playback_client.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include "vq_common/vq_net_log.h"
#include "vq_stream/session_text.h"

namespace vq {

namespace {

// Ordered by speed from -7 to 10, so the entry for a speed sits at speed + 7; keep the order and
// the bounds in http_get_playback_control_msg in step.
const char* const kSpeedTexts[18] = {
    "reverse I skip 6", "reverse I skip 5", "reverse I skip 4", "reverse I skip 3", "reverse I skip 2",
    "reverse I skip 1", "reverse I continuous", "normal", "I continuous", "I skip 1",
    "I skip 2", "I skip 3", "I skip 4", "I skip 5", "I skip 6",
    "I skip 7", "I skip 8", "unknown",
};

std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    return Json::writeString(builder, v);
}

// Reads digits from `from` up to `to` and stops at the first other character; an empty range gives
// 0. The limit is checked after each digit, so the value is at most 100000 before the next
// multiplication and cannot overflow an int.
bool read_number(const std::string& text, std::size_t from, std::size_t to, int& out)
{
    out = 0;
    for (std::size_t i = from; i < to && i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            break;
        out = out * 10 + (text[i] - '0');
        if (out > 100000)
            return false;
    }
    return true;
}

} // namespace

const char* http_get_playback_control_msg(int speed)
{
    // Speed -7 gives entry 0, 0 gives entry 7 ("normal") and 10 gives entry 17, the last one.
    if (speed < -7 || speed > 10)
        return "err msg";
    return kSpeedTexts[speed + 7];
}

bool playback_time_texts(const std::string& text, std::string& date, std::string& time)
{
    // Each separator is searched for after the one before it, and a miss is passed down the chain
    // as npos, so testing the last one covers all five.
    const std::size_t d1 = text.find('-');
    const std::size_t d2 = d1 == std::string::npos ? d1 : text.find('-', d1 + 1);
    const std::size_t sp = d2 == std::string::npos ? d2 : text.find(' ', d2 + 1);
    const std::size_t c1 = sp == std::string::npos ? sp : text.find(':', sp + 1);
    const std::size_t c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
    if (c2 == std::string::npos)
        return false;
    int year, month, day, hour, minute, second;
    if (!read_number(text, 0, d1, year) || !read_number(text, d1 + 1, d2, month) ||
        !read_number(text, d2 + 1, sp, day) || !read_number(text, sp + 1, c1, hour) ||
        !read_number(text, c1 + 1, c2, minute) || !read_number(text, c2 + 1, text.size(), second))
        return false;
    // An all-zero time means no time was given: it succeeds with both texts empty.
    if (year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0) {
        date.clear();
        time.clear();
        return true;
    }
    char buf[32];
    // "2024-03-05 7:08:09" becomes "03/05/2024" and "07:08:09". read_number caps each value at six
    // digits, so the longest date takes 21 bytes with its terminator and fits the buffer.
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", month, day, year);
    date = buf;
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, second);
    time = buf;
    return true;
}

remote_playback_client::remote_playback_client(io_context& io, base_client_wrapper* wrapper)
    : stream_client(io, VQNET_MOD_REMOTE, wrapper, stream_kind::remote_playback)
{
}

void remote_playback_client::packer_msg_type(Json::Value& head)
{
    head["msg_type"] = 2;
}

void remote_playback_client::packer_json_body(Json::Value& body)
{
    // The cast holds because start_client creates this client on a handle of exactly this type.
    auto* w = static_cast<vq_remote_playback_client_wrapper*>(wrapper());
    if (!w)
        return;
    // A new session continues at the last delivered key frame (whole seconds, UTC). The
    // time stays with the resume state, which also filters what the device sends again.
    if (w->resume.last_key_time != 0) {
        // Microseconds to seconds: 1700000000500000 becomes 1700000000, written as "11/14/2023"
        // and "22:13:20". The fraction is cut, so the device may resend frames from before the key
        // frame.
        const time_t seconds = static_cast<time_t>(w->resume.last_key_time / 1000000);
        std::tm tm{};
        if (gmtime_r(&seconds, &tm)) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
            w->start_date = buf;
            std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
            w->start_time = buf;
        }
    }
    // Local copies, because reverse play swaps the roles of the times for this request while the
    // handle must keep its own for the next one.
    std::string start_time = w->start_time, end_time = w->end_time;
    // With a first begin of "08:00:00" and play standing at "10:30:00", the request runs from
    // 08:00:00 to 10:30:00. This must follow the resume step above, which sets where play stands.
    if (w->play_speed < 0) {
        // Backwards: from the first-requested begin of that day up to where play stands.
        start_time = w->first_begin_time.empty() ? std::string("00:00:00") : w->first_begin_time;
        end_time = w->start_time;
    }
    body["channel"] = static_cast<int>(w->session.channel);
    body["stream_mode"] = w->stream_mode;
    body["need_frame_num"] = w->need_frame_num;
    body["play_speed"] = w->play_speed;
    body["record_type"] = w->record_type;
    body["start_date"] = w->start_date;
    body["start_time"] = start_time;
    body["end_date"] = w->end_date;
    body["end_time"] = end_time;
    if (!w->pos_search_detail.isNull())
        body["pos_search_detail"] = w->pos_search_detail;
    // Trailing zeros are trimmed but one element stays: {0, 5, 0, 0} is sent as [0, 5], and four
    // zeros as [0].
    int last = 0;
    for (int i = 0; i < 4; ++i)
        if (w->record_type_ex[i] != 0)
            last = i;
    Json::Value ex(Json::arrayValue);
    for (int i = 0; i <= last; ++i)
        ex.append(w->record_type_ex[i]);
    body["record_type_ex"] = ex;
    body["dst_flag"] = w->dst_flag;
    if (!w->record_type_arr.empty()) {
        // The handle keeps this list as text, so it is parsed again for each request; if that
        // fails, the field is left out.
        Json::Value arr;
        Json::CharReaderBuilder rb;
        std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
        std::string errors;
        const char* text = w->record_type_arr.c_str();
        if (reader->parse(text, text + w->record_type_arr.size(), &arr, &errors))
            body["rec_type_arr"] = arr;
    }
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_REMOTE,
                     "[%s ch:%d this:%p] <packer_json_body>, playback_ch_%d, stream:%s, record_arr:%s, time:%s %s --- "
                     "%s %s, speed:%s\n",
                     log_name().c_str(), static_cast<int>(channel()), static_cast<const void*>(this),
                     static_cast<int>(w->session.channel), w->stream_mode.c_str(),
                     w->record_type_arr.empty() ? "empty" : w->record_type_arr.c_str(), w->start_date.c_str(),
                     start_time.c_str(), w->end_date.c_str(), end_time.c_str(),
                     http_get_playback_control_msg(w->play_speed));
}

vq_remote_playback_client_wrapper::~vq_remote_playback_client_wrapper()
{
    // Released here, while the members that the client's request reads still exist; they are
    // destroyed after this body.
    release_client("~vq_remote_playback_client_wrapper");
}

int vq_remote_playback_client_wrapper::start_client(const char* what)
{
    // The log line's texts are taken before the start: once the client runs, its request
    // (io thread) moves the start of a resumed playback.
    const std::string from = start_date + " " + start_time, to = end_date + " " + end_time;
    const std::shared_ptr<remote_playback_client> c = start_stream_client<remote_playback_client>(*this, true);
    if (!c)
        return -1;
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_REMOTE,
                     "[%s ch:%d this:%p] <%s>, playback_ch_%d, stream:%s, time:%s --- %s, speed:%s\n",
                     c->log_name().c_str(), static_cast<int>(c->channel()), static_cast<const void*>(c.get()), what,
                     static_cast<int>(session.channel), stream_mode.c_str(), from.c_str(), to.c_str(),
                     http_get_playback_control_msg(play_speed));
    return 0;
}

int vq_remote_playback_client_wrapper::start_outside(const char* json, stream_status_callback status,
                                                     stream_data_callback data, void* user, std::uint8_t marker_a,
                                                     std::uint8_t marker_b, bool resuming)
{
    if (!data)
        return -1;
    Json::Value v;
    if (!parse_session_text(json, v))
        return -3;
    // The old client is stopped before any field changes, because its request reads and may write
    // them on the io thread. A later -14 return leaves no client running.
    if (client && stop_client(resuming ? "resume_remote_playback" : "start_remote_playback") != 0)
        return -1;
    apply_session_keys(v, *this, true);
    if (!resuming) {
        session_id.clear();
        check_id.clear();
    }
    stream_mode = stream_mode_of(v);
    // A missing or non-string value gives an empty text, which playback_time_texts rejects; all
    // four times must therefore be present, with all zeros for an open one.
    const auto text_of = [&](const char* key) {
        const Json::Value& t = v[key];
        return t.isString() ? t.asString() : std::string();
    };
    if (!playback_time_texts(text_of("begin time"), start_date, start_time) ||
        !playback_time_texts(text_of("end time"), end_date, end_time) ||
        !playback_time_texts(text_of("original begin time"), first_begin_date, first_begin_time) ||
        !playback_time_texts(text_of("original end time"), first_end_date, first_end_time))
        return -14;
    record_type = v["record type"].isUInt() ? v["record type"].asUInt() : 0;
    need_frame_num = v["request frame count"].isInt() ? v["request frame count"].asInt() : 0;
    play_speed = v["speed control"].isInt() ? v["speed control"].asInt() : 0;
    play_direction = play_speed;
    notice_a = marker_a;
    notice_b = marker_b;
    // Forgets the previous playback's position; otherwise packer_json_body would replace the start
    // just parsed with the old key frame's time.
    resume = resume_state();
    status_callback = status;
    data_callback = data;
    user_data = user;
    const Json::Value& ex = v["record_type_ex"];
    // Fills all four slots, so a shorter or missing array leaves no value from an earlier start.
    for (Json::ArrayIndex i = 0; i < 4; ++i)
        record_type_ex[i] = ex.isArray() && i < ex.size() && ex[i].isUInt() ? ex[i].asUInt() : 0;
    // Unlike the fields above, an absent flag keeps the handle's present value.
    if (v["dst_flag"].isInt())
        dst_flag = v["dst_flag"].asInt();
    record_type_arr = v["record_type_arr"].isArray() ? compact(v["record_type_arr"]) : std::string();
    return start_client("start_outside");
}

int vq_remote_playback_client_wrapper::update_session_info(const char* json)
{
    Json::Value v;
    if (!parse_session_text(json, v))
        return -3;
    // The resume state is not reset here, so the new client's request goes on from the last
    // delivered key frame.
    if (client && stop_client("net_update_session_info") != 0)
        return -1;
    apply_session_keys(v, *this, true);
    session_id.clear();
    check_id.clear();
    return start_client("start_reset");
}

} // namespace vq
