/*
 * Turns a caller's raw request record into the sub code, body and time-out to send, and turns
 * reply bodies into copies and calls in the caller's own record sizes. build_request picks a body
 * builder by kind and keeps the few record fields that deliver_single needs later to choose how to
 * read the answer. Replies go through deliver_single, whose result completes the request, or
 * through deliver_message, whose result tells whether more replies may follow. Lengths read from a
 * reply are checked against the body before data is copied. No state is kept between calls; only
 * the global frame trace flag is read.
 */
#include "vq_conn/media_request.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "vq_common/vq_bytes.h"
#include "vq_common/vq_msg_head.h"
#include "vq_common/vq_net_log.h"

namespace vqnet {

namespace {

// The largest body that still fits one message after its head; a longer one is refused while the
// request is built.
constexpr std::uint64_t kMaxBody = kMaxMessageSize - kMsgHeadSize;
// Records start with a u32 holding their own length, so a length under 4 cannot even cover that
// field. Refusing it also guarantees that a walk by record length advances.
constexpr std::size_t kRecordMin = 4;
constexpr std::size_t kAck50RecordSize = 256;
constexpr std::size_t kStatus367RecordSize = 72;
constexpr std::size_t kArrayRecordSize = 84;
// Only the first 76 bytes of an 84-byte slot come from the device record; the last 8 stay zero.
constexpr std::size_t kArrayRecordCopy = 76;
constexpr std::uint16_t kParamNoResizeMain = 524;

// An empty parameter record (its first u32 is its own length) for a set with a list only.
constexpr std::uint8_t kEmptyParamRecord[4] = {4, 0, 0, 0};

// Copied bytewise because the record is a plain byte range with no promise of alignment; the
// caller must have stored a native pointer at this offset.
const std::uint8_t* ptr_at(const std::uint8_t* record, std::size_t offset)
{
    const std::uint8_t* p = nullptr;
    std::memcpy(&p, record + offset, sizeof p);
    return p;
}

// u32 L, then the L bytes of data that begin with that same u32.
bool length_prefixed(const std::uint8_t* data, std::vector<std::uint8_t>* body)
{
    if (!data)
        return false;
    const std::uint32_t len = load_u32(data);
    // The length ends up in the body twice: L = 8 gives 12 bytes, the added u32 8 and then the 8
    // bytes of data, which begin with 8 again. L does not count the added u32, hence the 4 taken
    // off the limit.
    if (len > kMaxBody - 4)
        return false;
    body->resize(4 + std::size_t{len});
    store_u32(body->data(), len);
    std::memcpy(body->data() + 4, data, len);
    return true;
}

// A null pointer is accepted with length 0 and gives an empty body; null with a length is refused.
bool raw_buffer(const std::uint8_t* data, std::uint64_t len, std::vector<std::uint8_t>* body)
{
    if (len > kMaxBody || (len && !data))
        return false;
    body->assign(data, data + len);
    return true;
}

// Body byte n is record byte n + 4, so the record must be readable up to byte 155, and up to byte
// 203 for the ex kinds.
void search_body(const std::uint8_t* record, bool ex, std::vector<std::uint8_t>* body)
{
    body->assign(record + req_offset::kSearchFrom, record + req_offset::kSearchFrom + kSearchBodySize);
    // The ex records carry these two fields outside the copied range, so they must be written
    // after the copy, over what record bytes 60 and 64 to 67 put there.
    if (ex) {
        (*body)[56] = record[req_offset::kSearchExByte];
        store_u32(body->data() + 60, load_u32(record + req_offset::kSearchExU32));
    }
}

// Rearranges the by-month record, read up to byte 171, into the 152-byte search layout. The zero
// fill is needed because body bytes 52 to 55, 58, 59 and 136 to 151 are not written afterwards.
void month_body(const std::uint8_t* r, std::vector<std::uint8_t>* body)
{
    body->assign(kSearchBodySize, 0);
    std::uint8_t* b = body->data();
    store_u32(b, load_u32(r));
    std::memcpy(b + 4, r + 116, 16);
    store_u32(b + 20, load_u32(r + 32));
    // Offsets 4 to 28 are seven u32s, the same 28 bytes that are copied below. When all are zero
    // the copy is skipped and the zero fill stands.
    bool any = false;
    for (std::size_t off = 4; off <= 28; off += 4)
        any = any || load_u32(r + off) != 0;
    if (any)
        std::memcpy(b + 24, r + 4, 28);
    b[56] = r[36];
    b[57] = r[43];
    store_u32(b + 60, load_u32(r + 168));
    std::memcpy(b + 64, r + 44, 64);
    std::memcpy(b + 128, r + 108, 8);
}

// Same target layout as month_body but from other source offsets, with the record read up to byte
// 159. Body bytes 24 to 51 have no source here and stay zero, and the last copy ends exactly at
// 136 + 16 = 152.
void day_body(const std::uint8_t* r, std::vector<std::uint8_t>* body)
{
    body->assign(kSearchBodySize, 0);
    std::uint8_t* b = body->data();
    store_u32(b, load_u32(r));
    std::memcpy(b + 4, r + 88, 16);
    store_u32(b + 20, load_u32(r + 4));
    b[56] = r[8];
    b[57] = r[15];
    // This u16 travels in the body and also makes build_request choose sub 106 instead of 101.
    store_u16(b + 58, load_u16(r + req_offset::kDayStreamFlag));
    store_u32(b + 60, load_u32(r + 136));
    std::memcpy(b + 64, r + 16, 64);
    std::memcpy(b + 128, r + 80, 8);
    std::memcpy(b + 136, r + 144, 16);
}

// u32 total; the parameter record (R = its first u32); optionally u32 count * (E + 4) and
// count elements of u32 E and E bytes.
bool param_with_list(const std::uint8_t* param, const std::uint8_t* list, std::uint32_t count,
                     std::vector<std::uint8_t>* body)
{
    // A null list counts as an empty one, whatever count says; with no parameter record either
    // there is nothing to send.
    if (!list)
        count = 0;
    if (!param && !count)
        return false;
    // The list sits behind a parameter record in the body, so a list on its own still needs a
    // minimal one in front.
    if (!param)
        param = kEmptyParamRecord;
    const std::uint64_t r = load_u32(param);
    if (r < kRecordMin)
        return false;
    // The first element's length serves for the whole list, both as the size written and as the
    // stride through the caller's array, so the elements must be packed and equally long.
    const std::uint64_t e = count ? load_u32(list) : 0;
    if (count && e < kRecordMin)
        return false;
    const std::uint64_t list_len = std::uint64_t{count} * (e + 4);
    // With r = 12 and two elements of e = 8, list_len is 2 * 12 = 24 and total is 12 + 4 + 24 =
    // 40. The body is 44 bytes, because total does not count its own u32.
    const std::uint64_t total = r + (count ? 4 + list_len : 0);
    if (4 + total > kMaxBody)
        return false;
    body->assign(static_cast<std::size_t>(4 + total), 0);
    std::uint8_t* b = body->data();
    store_u32(b, static_cast<std::uint32_t>(total));
    std::memcpy(b + 4, param, static_cast<std::size_t>(r));
    if (count) {
        std::uint8_t* p = b + 4 + r;
        store_u32(p, static_cast<std::uint32_t>(list_len));
        p += 4;
        for (std::uint32_t i = 0; i < count; ++i) {
            store_u32(p, static_cast<std::uint32_t>(e));
            std::memcpy(p + 4, list + i * e, static_cast<std::size_t>(e));
            p += 4 + e;
        }
    }
    return true;
}

// A record handed over in the caller's size: copied into a zero-filled buffer, first u32
// set to that size (main 524 keeps a shorter record's own).
std::vector<std::uint8_t> in_caller_size(const std::uint8_t* rec, std::size_t len, std::size_t size,
                                         std::uint16_t main)
{
    std::vector<std::uint8_t> out(size, 0);
    // A longer record is cut and a shorter one padded with zeros. A 40-byte record wanted in 64
    // bytes gets 64 in its first u32, but under main 524 it keeps the value it came with.
    std::memcpy(out.data(), rec, std::min(len, size));
    if (size >= 4 && !(main == kParamNoResizeMain && len < size))
        store_u32(out.data(), static_cast<std::uint32_t>(size));
    return out;
}

// The output must have room for `size` bytes whatever `len` is, since the zero padding is written
// too.
void hand_over(const std::uint8_t* rec, std::size_t len, std::size_t size, std::uint16_t main, std::uint8_t* out)
{
    const std::vector<std::uint8_t> copy = in_caller_size(rec, len, size, main);
    if (size)
        std::memcpy(out, copy.data(), size);
}

} // namespace

// The kinds are numbered without gaps, so a range check is enough before an int is turned into a
// timeout_task_type.
bool is_valid_task_kind(int kind)
{
    return kind >= kFirstTaskKind && kind <= kLastTaskKind;
}

// deliver_single has no case for these kinds and would give 0 for their replies.
bool is_list_kind(timeout_task_type kind)
{
    switch (kind) {
    case timeout_task_type::remote_test:
    case timeout_task_type::query_or_del_picture:
    case timeout_task_type::async_query_record:
    case timeout_task_type::async_query_record_ex:
    case timeout_task_type::async_query_param_json:
    case timeout_task_type::async_set_param_json:
    case timeout_task_type::async_record_by_month:
    case timeout_task_type::async_record_by_day:
        return true;
    default:
        return false;
    }
}

bool awaits_no_reply(timeout_task_type kind)
{
    return kind == timeout_task_type::simple_cmd;
}

// No record length is passed in, so the record must reach as far as the offsets its kind reads. A
// refused result may be partly filled; check ok before using the other fields.
built_request build_request(timeout_task_type kind, const std::uint8_t* r, std::uint32_t extra,
                            const reply_destination& dest)
{
    built_request req;
    using T = timeout_task_type;
    if (!r && kind != T::ptz_control)
        return req;
    bool ok = true;
    switch (kind) {
    case T::ptz_control:
        // The sub code comes from `extra`, cut to 16 bits, and not from the record; without a
        // record the body stays empty.
        req.sub = static_cast<std::uint16_t>(extra);
        if (r)
            req.body.assign(r, r + kPtzRecordSize);
        break;
    case T::simple_cmd:
        req.sub = load_u16(r + req_offset::kSubAt4);
        ok = length_prefixed(ptr_at(r, req_offset::kDataPtr), &req.body);
        break;
    case T::req_control:
        req.sub = load_u16(r + req_offset::kSubAt4);
        ok = raw_buffer(ptr_at(r, req_offset::kDataPtr), load_u32(r + req_offset::kLengthAt16), &req.body);
        req.timeout_ms = load_u32(r + req_offset::kReqControlTimeout);
        break;
    case T::remote_test:
        // The 723 form points to data that begins with its own length; otherwise the length stands
        // in the record and sub stays 0.
        if (load_u16(r) == kRemoteTestPiecesSub) {
            req.sub = kRemoteTestPiecesSub;
            ok = length_prefixed(ptr_at(r, req_offset::kDataPtr), &req.body);
        } else {
            ok = raw_buffer(ptr_at(r, req_offset::kDataPtr), load_u32(r + req_offset::kLengthAt16), &req.body);
        }
        break;
    case T::query_or_del_picture:
    case T::query_record:
    case T::async_query_record:
        req.sub = load_u16(r);
        search_body(r, false, &req.body);
        break;
    case T::query_record_ex:
    case T::async_query_record_ex:
    case T::new_query_record_ex:
        req.sub = load_u16(r);
        search_body(r, true, &req.body);
        break;
    case T::query_param:
    case T::query_param_ex:
        req.sub = load_u16(r);
        ok = length_prefixed(ptr_at(r, req_offset::kDataPtr), &req.body);
        req.timeout_ms = load_u32(r + (kind == T::query_param ? req_offset::kQueryParamTimeout
                                                              : req_offset::kQueryParamExTimeout));
        break;
    case T::query_temporary_param:
        req.sub = load_u16(r + req_offset::kSubAt4);
        ok = raw_buffer(ptr_at(r, req_offset::kDataPtr), load_u32(r + req_offset::kLengthAt24), &req.body);
        req.long_default = true;
        break;
    case T::set_param:
        req.sub = load_u16(r);
        ok = param_with_list(ptr_at(r, req_offset::kDataPtr), ptr_at(r, req_offset::kSetParamList),
                             load_u32(r + req_offset::kSetParamCount), &req.body);
        req.timeout_ms = load_u32(r + req_offset::kSetParamTimeout);
        break;
    case T::set_param_ex:
        req.sub = load_u16(r + req_offset::kSubAt4);
        // This byte selects the form: non-zero means parameter record plus list, zero means one
        // plain buffer with its length at offset 16.
        if (r[req_offset::kSetParamExWithList])
            ok = param_with_list(ptr_at(r, req_offset::kDataPtr), ptr_at(r, req_offset::kSetParamExList),
                                 load_u32(r + req_offset::kSetParamExCount), &req.body);
        else
            ok = raw_buffer(ptr_at(r, req_offset::kDataPtr), load_u32(r + req_offset::kLengthAt16), &req.body);
        break;
    case T::query_param_json:
    case T::set_param_json:
    case T::async_query_param_json:
    case T::async_set_param_json:
        ok = raw_buffer(ptr_at(r, req_offset::kDataPtr), load_u32(r + req_offset::kLengthAt16), &req.body);
        req.long_default = kind == T::query_param_json;
        // The sense is inverted: a zero byte keeps the request open, a set byte lets the first
        // reply end it.
        req.json_keep_open = r[req_offset::kJsonKeepOpen] == 0;
        break;
    case T::sync_record_by_month:
    case T::async_record_by_month:
        req.sub = 102;
        month_body(r, &req.body);
        // Only the asynchronous kind is refused up front for lack of a receiver. The synchronous
        // one still goes out, and deliver_records returns false at its reply if there is no record
        // callback.
        if (kind == T::async_record_by_month)
            ok = dest.record_callback || dest.message_callback || dest.array_callback;
        break;
    case T::sync_record_by_day:
    case T::async_record_by_day:
        req.sub = load_u16(r + req_offset::kDayStreamFlag) ? 106 : 101;
        day_body(r, &req.body);
        if (kind == T::async_record_by_day)
            ok = dest.search_type >= 1 && dest.search_type <= 5;
        break;
    }
    // deliver_single gets no pointer to the record, so what it needs from there is saved now: the
    // first u32 for kinds 9 to 11, the u16 at offset 4 for kind 8 and the record type for kind 21.
    if (r && kind != T::ptz_control) {
        req.record_first_u32 = load_u32(r);
        req.record_sub_at4 = load_u16(r + req_offset::kSubAt4);
        if (kind == T::sync_record_by_day)
            req.day_record_type = load_u32(r + req_offset::kDayRecordType);
    }
    req.ok = ok;
    return req;
}

int ParseRspData(const std::uint8_t* body, std::size_t len, std::uint16_t main, std::uint8_t* out,
                 std::size_t param_size, std::size_t list_size,
                 const std::function<void(const std::uint8_t*, std::size_t)>& list)
{
    // Read once, so that a single parse is traced either throughout or not at all.
    const bool trace = gEnableFrameData.load();
    if (trace)
        vqnet_log_printf("---get paramters paramSize=%d listParamSize=%d\n", static_cast<int>(param_size),
                         static_cast<int>(list_size));
    if (!body || len < 5)
        return 0;
    // The total must match the body exactly; both a truncated reply and one with extra bytes are
    // refused.
    const std::uint64_t t = load_u32(body);
    if (t == 0 || t != len - 4)
        return 0;
    // Example: a 44-byte body has T = 40, a 12-byte record at 4, the list length 24 at 16, and the
    // elements from 20 to 44. This is the layout that param_with_list builds.
    std::uint64_t pos = 4;
    if (pos + 4 > len)
        return 0;
    const std::uint64_t r = load_u32(body + pos);
    if (r < kRecordMin || pos + r > len)
        return 0;
    // Without an output area the record is still checked and stepped over, so that the list can be
    // delivered alone.
    if (out && param_size)
        hand_over(body + pos, static_cast<std::size_t>(r), param_size, main, out);
    pos += r;
    if (pos == len) {
        if (trace)
            vqnet_log_printf("---get paramters true\n");
        return 1;
    }
    if (pos + 4 > len)
        return 0;
    const std::uint64_t list_len = load_u32(body + pos);
    pos += 4;
    const std::uint64_t end = pos + list_len;
    if (trace)
        vqnet_log_printf("---get paramters pos=%d posEnd=%d\n", static_cast<int>(pos), static_cast<int>(end));
    if (end > len)
        return 0;
    // Serves the trace only: it is advanced inside the log call and stays 0 while tracing is off.
    int count = 0;
    while (pos < end) {
        if (pos + 8 > end)
            return 0;
        // The step is the distance to the next element without its own 4 bytes, and p is the
        // element's own length, so a step above p leaves padding between elements. With step = p =
        // 8 the walk goes from 20 to 32 to 44.
        const std::uint64_t step = load_u32(body + pos);
        const std::uint64_t p = load_u32(body + pos + 4);
        if (trace)
            vqnet_log_printf("---get paramters count=%d rspListElementSize=%d rspListParamSize=%d\n", ++count,
                             static_cast<int>(step), static_cast<int>(p));
        // A bad element ends the parse with 0, although the parameter record and earlier elements
        // have already been handed over.
        if (p < kRecordMin || pos + 4 + p > end || step < p)
            return 0;
        if (list && list_size) {
            // The copy is destroyed after the call, so the callback must not keep the pointer.
            const std::vector<std::uint8_t> copy =
                in_caller_size(body + pos + 4, static_cast<std::size_t>(p), list_size, main);
            list(copy.data(), list_size);
        }
        pos += 4 + step;
    }
    if (trace)
        vqnet_log_printf("*****get paramters true\n");
    return 1;
}

int ParseRspDataEx(const std::uint8_t* body, std::size_t len, std::uint8_t* out, std::size_t out_size,
                   std::size_t param_size, std::size_t list_size,
                   const std::function<void(const std::uint8_t*, std::size_t)>& list)
{
    // An empty reply counts as success and leaves the output area untouched.
    if (len == 0)
        return 1;
    if (!body || len < 4)
        return 0;
    std::uint64_t first = 0;
    if (out) {
        // Here the first u32 is checked against the caller's record size, not against the body
        // length as in ParseRspData.
        const std::uint64_t l = load_u32(body);
        if (l == 0 || l > param_size || param_size > out_size || len < 8)
            return 0;
        const std::uint64_t r = load_u32(body + 4);
        if (r < kRecordMin || 4 + r > len)
            return 0;
        // Passing 0 as main means the exception for 524 does not apply: the first u32 becomes
        // param_size.
        hand_over(body + 4, static_cast<std::size_t>(r), param_size, 0, out);
        if (l + 4 != len && out_size >= param_size + 4) {
            // The caller must have put the room it offers into the u32 behind the parameter
            // record; it is read here and left unchanged. With r and param_size 16, len 52,
            // out_size 60 and 24 in that u32, n starts at 32, drops to 24, and the limits 40 and
            // 32 leave it there. So 24 bytes go from body + 20 to out + 20.
            const std::uint64_t from = 4 + std::uint64_t{param_size};
            std::uint64_t n = len - r - 4;
            n = std::min<std::uint64_t>(n, load_u32(out + param_size));
            n = std::min<std::uint64_t>(n, out_size - param_size - 4);
            n = from < len ? std::min<std::uint64_t>(n, len - from) : 0;
            if (n)
                std::memcpy(out + param_size + 4, body + from, static_cast<std::size_t>(n));
        }
        // The walk below starts right after the leading u32, so the list callback also gets the
        // parameter record that was just copied to the output.
        first = 4;
    } else {
        // Without an output area the body is a bare row of records with no leading u32, and its
        // length must be a multiple of the first record's: 36 bytes with f = 12 pass, 40 do not.
        const std::uint64_t f = load_u32(body);
        if (f == 0 || len % f != 0)
            return 0;
    }
    if (list && list_size) {
        std::uint64_t pos = first;
        std::size_t count = 0;
        while (pos < len) {
            if (pos + 4 > len)
                return 0;
            // The records follow each other directly with no step field, so each one's own length
            // leads to the next.
            const std::uint64_t p = load_u32(body + pos);
            if (p < kRecordMin || pos + p > len)
                return 0;
            const std::vector<std::uint8_t> copy = in_caller_size(body + pos, static_cast<std::size_t>(p), list_size, 0);
            list(copy.data(), list_size);
            ++count;
            if (gEnableFrameData)
                vqnet_log_printf("---get paramters count=%d  rspListParamSize=%d\n", static_cast<int>(count),
                                 static_cast<int>(p));
            pos += p;
        }
    }
    return 1;
}

std::size_t device_record_count(const std::uint8_t* body, std::size_t len, std::size_t* record_len)
{
    *record_len = 0;
    if (!body || len < 4)
        return 0;
    const std::size_t rl = load_u32(body);
    if (rl < kRecordMin || rl > len)
        return 0;
    *record_len = rl;
    // The division drops an incomplete record at the end: 130 bytes with 60-byte records give 2.
    return len / rl;
}

bool deliver_records(const std::uint8_t* body, std::size_t len, std::size_t size,
                     const std::function<void(const std::uint8_t*, std::size_t)>& callback)
{
    if (!callback || size < kRecordMin)
        return false;
    std::size_t rl = 0;
    const std::size_t count = device_record_count(body, len, &rl);
    // One buffer is reused for all records, so the callback must copy what it wants to keep. It is
    // cleared each round so that a short device record does not show bytes of the one before.
    std::vector<std::uint8_t> copy(size);
    for (std::size_t i = 0; i < count; ++i) {
        std::fill(copy.begin(), copy.end(), 0);
        std::memcpy(copy.data(), body + i * rl, std::min(rl, size));
        store_u32(copy.data(), static_cast<std::uint32_t>(size));
        callback(copy.data(), size);
    }
    // The end mark is sent even when the body held no usable record, so a receiver waiting for it
    // is released; the result is true in that case too.
    callback(nullptr, 0);
    return true;
}

bool deliver_record_array84(const std::uint8_t* body, std::size_t len,
                            const std::function<void(const std::uint8_t*, std::size_t, std::size_t)>& callback)
{
    if (!callback)
        return false;
    std::size_t rl = 0;
    const std::size_t count = device_record_count(body, len, &rl);
    std::vector<std::uint8_t> array(count * kArrayRecordSize, 0);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* slot = array.data() + i * kArrayRecordSize;
        // A device record shorter than 76 bytes leaves the rest of its slot zero, and the first
        // u32 then tells the slot size instead of the device's.
        std::memcpy(slot, body + i * rl, std::min(rl, kArrayRecordCopy));
        store_u32(slot, static_cast<std::uint32_t>(kArrayRecordSize));
    }
    // There is one call in any case, with (null, 0) for a body without records. The third argument
    // is the device's record length, not 84.
    callback(count ? array.data() : nullptr, count, rl);
    return true;
}

bool join_pieces(const std::uint8_t* body, std::size_t len, std::vector<std::uint8_t>* joined)
{
    joined->clear();
    if (!body || len < 8)
        return false;
    const std::uint64_t off = load_u32(body + 4);
    if (off + 4 > len)
        return false;
    const std::uint64_t total = load_u32(body + off);
    std::uint64_t pos = off + 4;
    const std::uint64_t end = pos + total;
    if (end > len)
        return false;
    while (pos < end) {
        if (pos + 8 > end)
            return false;
        // Unlike in ParseRspData, the step here includes the 8 bytes of step and length. A piece
        // with step 12 and n = 4 at 12 has its data at 20 and the next piece at 24.
        const std::uint64_t step = load_u32(body + pos);
        const std::uint64_t n = load_u32(body + pos + 4);
        // A step under 8 would land inside the current piece's head, and 0 would loop forever. On
        // failure `joined` may already hold the earlier pieces, so use it only when the result is
        // true.
        if (pos + 8 + n > end || step < 8)
            return false;
        joined->insert(joined->end(), body + pos + 8, body + pos + 8 + n);
        pos += step;
    }
    return !joined->empty();
}

// Decided from the request alone; neither the ack nor whether a callback took the reply plays a
// part.
bool list_stays_open(const request_head_info& req)
{
    if (req.main == 309 || req.main == 331 || req.main == 374)
        return true;
    if (req.main == 429) {
        if (req.kind == timeout_task_type::async_query_param_json || req.kind == timeout_task_type::async_set_param_json)
            return req.json_keep_open;
        return true;
    }
    return false;
}

bool deliver_message(const request_head_info& req, std::uint16_t ack, const std::uint8_t* body, std::size_t len,
                     const reply_destination& dest)
{
    // The refusal is reported in addition: the normal delivery below still runs for the same
    // reply.
    if (ack == kAckRefusedForRights && dest.error_callback) {
        std::uint8_t record[kAck50RecordSize] = {};
        record[0] = 1;
        dest.error_callback(record, body, len, ack);
    }
    const bool text = req.kind == timeout_task_type::async_query_param_json;
    auto message = [&](unsigned main, const std::uint8_t* data, std::size_t n) {
        if (!dest.message_callback)
            return;
        if (text) {
            // The body has no terminating zero, so text is copied to get one; the length passed on
            // does not count it.
            std::vector<std::uint8_t> copy(data, data + n);
            copy.push_back(0);
            dest.message_callback(main, copy.data(), n);
        } else {
            dest.message_callback(main, data, n);
        }
    };
    // The sub code is tested before main, so a request with one of these subs gets record delivery
    // whatever its main is. Sub 103 is left to the branches below. A result type that matches
    // nothing here delivers nothing, yet the return value is still worked out.
    if (req.sub >= 101 && req.sub <= 106 && req.sub != 103) {
        const int type = dest.result_type;
        std::size_t rl = 0;
        if (req.sub == 102) {
            // Type 6 passes the body as received, with its record count and device length, while
            // type 2 splits it into 12-byte records.
            if (type == 6 && dest.array_callback)
                dest.array_callback(body, device_record_count(body, len, &rl), rl);
            else if (type == 2)
                deliver_records(body, len, 12, dest.record_callback);
        } else if (req.sub == 105) {
            if (dest.ack_callback)
                dest.ack_callback(ack, body, len);
        } else if (type == 1) {
            deliver_records(body, len, 56, dest.record_callback);
        } else if (type == 4) {
            deliver_records(body, len, 76, dest.record_callback);
        } else if ((type == 5 || type == 7) && dest.array_callback) {
            dest.array_callback(body, device_record_count(body, len, &rl), rl);
        } else if (type == 10) {
            deliver_record_array84(body, len, dest.array_callback);
        }
    } else if (req.main == 429) {
        // Result type 9 replaces the message: without a status callback the reply is dropped and
        // not sent to message_callback.
        if (dest.result_type == 9) {
            if (dest.status_callback)
                dest.status_callback(ack == 0, body, len);
        } else {
            message(429, body, len);
        }
    } else if (req.main == 367) {
        // The reply's body is not passed on; the receiver gets a 72-byte record with its size, the
        // ack at offset 4 and zeros after that.
        std::uint8_t record[kStatus367RecordSize] = {};
        store_u32(record, kStatus367RecordSize);
        store_u32(record + 4, ack);
        if (dest.message_callback)
            dest.message_callback(367, record, sizeof record);
    } else if (req.sub == kRemoteTestPiecesSub) {
        // The message number is 723 here, not the request's main. A piece list that fails to join,
        // or joins to nothing, causes no call.
        std::vector<std::uint8_t> joined;
        if (join_pieces(body, len, &joined) && dest.message_callback)
            dest.message_callback(kRemoteTestPiecesSub, joined.data(), joined.size());
    } else {
        message(req.main, body, len);
    }
    return list_stays_open(req);
}

unsigned deliver_single(timeout_task_type kind, const built_request& req, std::uint16_t main, std::uint16_t reply_sub,
                        const std::uint8_t* body, std::size_t len, const reply_destination& dest)
{
    using T = timeout_task_type;
    switch (kind) {
    case T::ptz_control:
        // The reply lands in bytes 4 to 35 of the caller's record, so its first u32 survives.
        // Another reply sub changes nothing but still completes the request with 1.
        if (reply_sub == kPtzReplySub && dest.ptz_record)
            std::memcpy(dest.ptz_record + 4, body, std::min(len, kPtzReplyCopy));
        return 1;
    case T::set_param:
    case T::set_param_ex:
    case T::set_param_json:
        return 1;
    case T::req_control:
        // A longer reply is cut to the output area; after a shorter one the rest of the area keeps
        // its old content, and the length is not reported.
        if (dest.output && len)
            std::memcpy(dest.output, body, std::min(len, dest.output_size));
        return 1;
    case T::query_param:
    case T::query_param_ex:
        return static_cast<unsigned>(ParseRspData(body, len, main, dest.output, dest.param_size,
                                                  dest.list_element_size, dest.list_callback));
    case T::query_temporary_param:
        // With a sub code the body is handed over unparsed, and the output area takes precedence
        // over the callback; without one it goes through ParseRspDataEx.
        if (req.record_sub_at4 != 0) {
            if (dest.output) {
                if (len)
                    std::memcpy(dest.output, body, std::min({len, dest.param_size, dest.output_size}));
            } else if (dest.param_callback) {
                const std::vector<std::uint8_t> copy(body, body + len);
                dest.param_callback(copy.data(), copy.size());
            }
            return 1;
        }
        return static_cast<unsigned>(ParseRspDataEx(body, len, dest.output, dest.output_size, dest.param_size,
                                                    dest.list_element_size, dest.list_callback));
    case T::query_record:
    case T::query_record_ex:
    case T::new_query_record_ex:
        // The record's first u32 tells what was asked for: 102 gives 12-byte records, 101 gives
        // 56-byte ones, or 76-byte ones for kind 11. For other values the callback is not called,
        // so there is no end mark either.
        if (req.record_first_u32 == 102)
            return deliver_records(body, len, 12, dest.record_callback) ? 1 : 0;
        if (req.record_first_u32 == 101)
            return deliver_records(body, len, kind == T::new_query_record_ex ? 76 : 56, dest.record_callback) ? 1 : 0;
        return 0;
    case T::query_param_json:
        if (dest.text_callback) {
            // The string adds the terminating zero that the body lacks; the text lives only during
            // the call.
            std::string text(reinterpret_cast<const char*>(body), len);
            dest.text_callback(text.c_str(), text.size());
        }
        return 1;
    case T::sync_record_by_month:
        return deliver_records(body, len, 12, dest.record_callback) ? 1 : 0;
    case T::sync_record_by_day:
        if (req.day_record_type == 2)
            return deliver_records(body, len, 76, dest.record_callback) ? 1 : 0;
        if (req.day_record_type == 1)
            return deliver_records(body, len, 56, dest.record_callback) ? 1 : 0;
        return 0;
    // Kind 2 and the list kinds end up here and give 0.
    default:
        return 0;
    }
}

} // namespace vqnet
