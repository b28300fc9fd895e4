// Requests over the media connection: the 23 request kinds, what each sends (read from the
// caller's request record at fixed offsets), and the readers and deliveries of replies.
// Pure functions over byte ranges; the connection (conn_media) files, times and ends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vqnet {

enum class timeout_task_type : int {
    ptz_control = 1,
    simple_cmd = 2,
    req_control = 3,
    remote_test = 4,
    query_or_del_picture = 5,
    query_param = 6,
    query_param_ex = 7,
    query_temporary_param = 8,
    query_record = 9,
    query_record_ex = 10,
    new_query_record_ex = 11,
    async_query_record = 12,
    async_query_record_ex = 13,
    set_param = 14,
    set_param_ex = 15,
    query_param_json = 16,
    set_param_json = 17,
    async_query_param_json = 18,
    async_set_param_json = 19,
    sync_record_by_month = 20,
    sync_record_by_day = 21,
    async_record_by_month = 22,
    async_record_by_day = 23,
};

constexpr int kFirstTaskKind = 1;
constexpr int kLastTaskKind = 23;

bool is_valid_task_kind(int kind);
// Kinds whose replies (possibly several) go to the caller's callbacks; the call returns
// the request number at once.
bool is_list_kind(timeout_task_type kind);
// Kind 2 awaits no reply.
bool awaits_no_reply(timeout_task_type kind);

// Default time-outs of single-reply requests (the connection's members start from these).
constexpr std::uint32_t kDefaultRequestTimeoutMs = 25000;
constexpr std::uint32_t kLongRequestTimeoutMs = 30000;

// Offsets in the caller's request records (pointers are native, 8 bytes).
namespace req_offset {
constexpr std::size_t kFirstU16 = 0;        // sub code of most kinds, or 723 (kind 4)
constexpr std::size_t kSubAt4 = 4;          // sub code of kinds 2, 3, 8, 15
constexpr std::size_t kDataPtr = 8;         // data or buffer pointer
constexpr std::size_t kLengthAt16 = 16;     // buffer length (kinds 3, 4, 15 raw, 16-19)
constexpr std::size_t kLengthAt24 = 24;     // buffer length of kind 8
constexpr std::size_t kReqControlTimeout = 36;
constexpr std::size_t kQueryParamTimeout = 56;
constexpr std::size_t kQueryParamExTimeout = 48;
constexpr std::size_t kSetParamList = 16;
constexpr std::size_t kSetParamCount = 24;
constexpr std::size_t kSetParamTimeout = 28;
constexpr std::size_t kSetParamExWithList = 36; // byte
constexpr std::size_t kSetParamExList = 24;
constexpr std::size_t kSetParamExCount = 32;
constexpr std::size_t kSearchFrom = 4;      // 152 bytes of kinds 5, 9 to 13
constexpr std::size_t kSearchExByte = 184;  // to body byte 56 (kinds 10, 11, 13)
constexpr std::size_t kSearchExU32 = 200;   // to body u32 at 60
constexpr std::size_t kJsonKeepOpen = 40;   // kinds 18, 19 with main 429: set = finished by the first reply
constexpr std::size_t kDayRecordType = 104; // kind 21: 2 gives 76-byte, 1 gives 56-byte records
constexpr std::size_t kDayStreamFlag = 140; // kinds 21, 23: non-zero gives sub 106
} // namespace req_offset

constexpr std::size_t kSearchBodySize = 152;
constexpr std::size_t kPtzRecordSize = 44;
constexpr std::size_t kPtzReplyCopy = 32;
constexpr std::uint16_t kPtzReplySub = 52;
constexpr std::uint16_t kRemoteTestPiecesSub = 723;
constexpr std::uint16_t kAckRefusedForRights = 50;

// What a request completes with, and a synchronous entry returns: done, failed, or refused
// by the device for lack of rights.
constexpr unsigned kRequestFailed = 0;
constexpr unsigned kRequestDone = 1;
constexpr unsigned kRequestNoRights = 2;

// What the reply of a request needs: filled by the caller of the request, kept by its
// task. Callbacks run on the io thread.
struct reply_destination {
    // Kind 1: the caller's record (32 reply bytes go to its offset 4 for reply sub 52).
    std::uint8_t* ptz_record = nullptr;
    // Kinds 3, 6, 7, 8: the output area and its whole size; kinds 6 to 8 hand the parameter
    // record over in `param_size` bytes (kind 8 may add bytes after it, within the area).
    std::uint8_t* output = nullptr;
    std::size_t output_size = 0;
    std::size_t param_size = 0;
    // Kinds 6 to 8: list elements in the caller's size, one call each.
    std::size_t list_element_size = 0;
    std::function<void(const std::uint8_t* element, std::size_t size)> list_callback;
    // Kind 8 with a sub code and no output area: a copy of the body.
    std::function<void(const std::uint8_t* body, std::size_t len)> param_callback;
    // Record deliveries: each record in the caller's size, then (null, 0) as end mark.
    std::function<void(const std::uint8_t* record, std::size_t size)> record_callback;
    // The body with its record count (types 5, 6, 7), or the 84-byte array (type 10):
    // (data, count, device record length).
    std::function<void(const std::uint8_t* data, std::size_t count, std::size_t device_len)> array_callback;
    // Kind 16: the body as text.
    std::function<void(const char* text, std::size_t len)> text_callback;
    // List requests: (main, body, length); an empty final delivery is (main, null, 0).
    std::function<void(unsigned main, const std::uint8_t* body, std::size_t len)> message_callback;
    // Ack 50: (zeroed 256-byte record whose first byte is 1, body, length, ack).
    std::function<void(const std::uint8_t* record, const std::uint8_t* body, std::size_t len, unsigned ack)>
        error_callback;
    // Request sub 105: (ack, body, length).
    std::function<void(unsigned ack, const std::uint8_t* body, std::size_t len)> ack_callback;
    // Main 429 with result type 9: (ack was 0, body, length).
    std::function<void(bool ok, const std::uint8_t* body, std::size_t len)> status_callback;
    // The caller's result type (record and message deliveries).
    int result_type = 0;
    // Kind 23: the record's search type, 1 to 5.
    int search_type = 0;
};

// One request ready to pack.
struct built_request {
    bool ok = false;
    std::uint16_t sub = 0;
    std::vector<std::uint8_t> body;
    std::uint32_t timeout_ms = 0; // 0: the connection's default for single-reply requests
    bool long_default = false;    // the default is the long one (kinds 8, 16)
    bool json_keep_open = false;  // kinds 18, 19: the record's byte 40 was clear
    std::uint32_t record_first_u32 = 0;  // kinds 9 to 11: 101 or 102
    std::uint32_t day_record_type = 0;   // kind 21: u32 at offset 104
    std::uint16_t record_sub_at4 = 0;    // kind 8: the record's sub code
};

// Builds sub code, body and time-out of `kind` from the caller's record (null only for a
// kind-1 request without a PTZ record). Refused (ok false) for a missing record, a body
// over 16 MiB, or a kind-22/23 record without its destination or search type.
built_request build_request(timeout_task_type kind, const std::uint8_t* record, std::uint32_t extra,
                            const reply_destination& dest);

// Parameter reply (kinds 6, 7): u32 T = body length - 4, one parameter record, optionally a
// list; records go to `out` (size `param_size`) and list elements to `list`. 1 or 0.
int ParseRspData(const std::uint8_t* body, std::size_t len, std::uint16_t main, std::uint8_t* out,
                 std::size_t param_size, std::size_t list_size,
                 const std::function<void(const std::uint8_t*, std::size_t)>& list);
// Temporary-parameter reply (kind 8). 1 or 0.
int ParseRspDataEx(const std::uint8_t* body, std::size_t len, std::uint8_t* out, std::size_t out_size,
                   std::size_t param_size, std::size_t list_size, const std::function<void(const std::uint8_t*, std::size_t)>& list);

// Hands the device records of `body` (first u32 of the first = the device's record length)
// one by one in `size` bytes, then the end mark. False when there is no callback.
bool deliver_records(const std::uint8_t* body, std::size_t len, std::size_t size,
                     const std::function<void(const std::uint8_t*, std::size_t)>& callback);
// The 84-byte array form: count records of 84 bytes in one call.
bool deliver_record_array84(const std::uint8_t* body, std::size_t len,
                            const std::function<void(const std::uint8_t*, std::size_t, std::size_t)>& callback);
// Record count of a body: body length / the first record's length (none for a length under 4).
std::size_t device_record_count(const std::uint8_t* body, std::size_t len, std::size_t* record_len);

// Joins the data of a 723 piece list (at the body offset given by the body's second u32:
// u32 total, then pieces of u32 step and u32 length followed by data). False when the list
// is empty, runs past the body, or a step does not advance.
bool join_pieces(const std::uint8_t* body, std::size_t len, std::vector<std::uint8_t>* joined);

// Message delivery of a list request (or of a request with a message callback) with the
// request's head; true when the request stays open after this reply.
struct request_head_info {
    std::uint16_t main = 0;
    std::uint16_t sub = 0;
    timeout_task_type kind = timeout_task_type::remote_test;
    bool json_keep_open = false; // kinds 18, 19: the record's byte 40 was clear
};
bool deliver_message(const request_head_info& req, std::uint16_t ack, const std::uint8_t* body, std::size_t len,
                     const reply_destination& dest);
// Whether a list request stays open after a reply (main 309, 331, 374; 429 unless the
// JSON kinds' record said otherwise).
bool list_stays_open(const request_head_info& req);

// Single-reply delivery by kind; the promise's result (1, 0, or the parser's).
unsigned deliver_single(timeout_task_type kind, const built_request& req, std::uint16_t main, std::uint16_t reply_sub,
                        const std::uint8_t* body, std::size_t len, const reply_destination& dest);

} // namespace vqnet
