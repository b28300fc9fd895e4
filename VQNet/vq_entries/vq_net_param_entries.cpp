// The C entries of requests over a device's login connection: each checks its arguments,
// names its main code, kind and extra value, says where the reply goes (the caller's
// buffers and callbacks), and hands the request to the device connection.
#include <cstring>

#include "VQNet.h"
#include "vq_conn/DevConnection.h"
#include "vq_common/vq_net_log.h"

namespace {

using vqnet::reply_destination;
using K = vqnet::timeout_task_type;

// Turns C calls into _QuerySet calls on the device connection, each with a main code, a task kind,
// an extra number and a reply_destination. Most entries go through ask(), which answers a null
// connection or record with 0; the PTZ entry calls _QuerySet itself because its record may be
// absent. Small builders wrap the caller's buffers and callbacks into the destination, and the day
// searches first map their search type to a main code. The numbers the asynchronous entries return
// are what the stop entries take, and 0 is ignored there.
constexpr unsigned kParamMain = 211;
constexpr unsigned kSetParamMain = 216;
constexpr unsigned kPtzMain = 101;
constexpr unsigned kRecordMain = 111;
constexpr unsigned kNewRecordMain = 112;
constexpr unsigned kRemoteTestPieces = 723;

vqnet::DevConnection* param_conn_of(void* handle)
{
    return static_cast<vqnet::DevConnection*>(handle);
}

// The record travels as an untyped pointer, so nothing here checks that kind fits the structure
// behind it; each entry has to pair the two correctly. Apart from the 0 for null arguments, the
// result is that of _QuerySet, unchanged.
unsigned ask(void* connection, const void* record, unsigned code, K kind, unsigned extra = 0,
             reply_destination dest = reply_destination())
{
    if (!connection || !record)
        return 0;
    return param_conn_of(connection)->_QuerySet(record, code, kind, extra, std::move(dest));
}

// Each reply of an asynchronous request to the caller's reply callback.
void reply_to(reply_destination& dest, VQNetReplyCallback callback, void* user)
{
    // Without a callback the destination's slot stays unset. The lambda copies callback and user,
    // so it does not depend on the caller's parameter structure.
    if (callback)
        dest.message_callback = [callback, user](unsigned main, const std::uint8_t* body, std::size_t len) {
            callback(main, body, static_cast<unsigned>(len), user);
        };
}

// The second argument the caller's callback gets here is the record's size in bytes.
void records_to(reply_destination& dest, VQNetRecordCallback callback, void* user)
{
    if (callback)
        dest.record_callback = [callback, user](const std::uint8_t* record, std::size_t size) {
            callback(record, static_cast<unsigned>(size), user);
        };
}

// The parameter record comes back into the caller's record; list elements fill its array
// while there is room, their number counted in the record.
// The asynchronous record searches of the binary protocol: the device's records by the
// record's result type, to its record callback (one by one, or the whole list with its
// record count), and the device's refusal for lack of rights to its refusal callback.
void search_results_to(reply_destination& dest, VQNetRecordCallback records, void* refusal, void* user)
{
    records_to(dest, records, user);
    // The same callback also serves whole lists, and then its second argument is the number of
    // records: a list of 40 arrives as (list, 40, user), a single 84-byte record as (record, 84,
    // user).
    if (records)
        dest.array_callback = [records, user](const std::uint8_t* list, std::size_t count, std::size_t) {
            records(list, static_cast<unsigned>(count), user);
        };
    // The refusal callback comes as a bare pointer and must really have the
    // VQNetSearchRefusalCallback signature. Only the record is passed on to it; the other error
    // arguments are dropped.
    if (refusal) {
        auto callback = reinterpret_cast<VQNetSearchRefusalCallback>(refusal);
        dest.error_callback = [callback, user](const std::uint8_t* record, const std::uint8_t*, std::size_t,
                                               unsigned) {
            callback(reinterpret_cast<const VQNetRecordSearchRefusal*>(record), user);
        };
    }
}

// The list lambda keeps the pointer p, not a copy, because it counts into the caller's structure.
// That structure, its list and its param buffer must stay alive until the request is over.
reply_destination query_param_destination(VQNetQueryParamParam* p)
{
    reply_destination d;
    d.output = static_cast<std::uint8_t*>(p->param);
    // Without a buffer both sizes become 0, whatever size the caller stated.
    d.output_size = d.param_size = d.output ? p->size : 0;
    // Reset on each request, so a reused structure does not append to the results of the last one.
    p->list_count = 0;
    // Elements are collected only with an array, an element size and a capacity; if one is
    // missing, no list callback is set.
    if (p->list && p->listsize && p->list_capacity) {
        d.list_element_size = p->listsize;
        d.list_callback = [p](const std::uint8_t* element, std::size_t size) {
            // Elements past the capacity are dropped and not counted: capacity 2 and three
            // elements leave list_count at 2.
            if (p->list_count >= p->list_capacity)
                return;
            // With listsize 64 the third element goes to offset 128. A longer element is cut to
            // listsize, and a shorter one leaves the rest of its slot as it was.
            std::memcpy(static_cast<std::uint8_t*>(p->list) + std::size_t{p->list_count} * p->listsize, element,
                        std::min<std::size_t>(size, p->listsize));
            ++p->list_count;
        };
    }
    return d;
}

// Here list elements go to a callback instead of an array, so nothing is counted and p is not
// captured; the output buffer is still the caller's own and must outlive the request.
reply_destination query_param_ex_destination(const VQNetQueryParamParamEx* p)
{
    reply_destination d;
    d.output = static_cast<std::uint8_t*>(p->param);
    d.output_size = d.param_size = d.output ? p->size : 0;
    if (p->list_callback && p->listsize) {
        d.list_element_size = p->listsize;
        VQNetRecordCallback callback = p->list_callback;
        void* user = p->user_data;
        d.list_callback = [callback, user](const std::uint8_t* element, std::size_t size) {
            callback(element, static_cast<unsigned>(size), user);
        };
    }
    return d;
}

void log_param_request(const VQNetQueryParamParam* p)
{
    if (gEnableLoginStatus)
        vqnet_log_printf("type=%u size=%u listsize=%u\n", static_cast<unsigned>(p->type), p->size, p->listsize);
}

int query_param(void* connection, VQNetQueryParamParam* param, unsigned main)
{
    // Checked before ask() does it, since the log line and the destination builder both read param
    // first.
    if (!connection || !param)
        return 0;
    log_param_request(param);
    return static_cast<int>(ask(connection, param, main, K::query_param, 0, query_param_destination(param)));
}

int query_param_ex(void* connection, VQNetQueryParamParamEx* param, unsigned main)
{
    if (!connection || !param)
        return 0;
    return static_cast<int>(ask(connection, param, main, K::query_param_ex, 0, query_param_ex_destination(param)));
}

// Text and raw replies have separate callbacks that share one user pointer; either may be absent.
reply_destination json_destination(const VQNetParamJsonParam* p)
{
    reply_destination d;
    if (p->text_callback) {
        VQNetTextCallback callback = p->text_callback;
        void* user = p->user_data;
        d.text_callback = [callback, user](const char* text, std::size_t len) {
            callback(text, static_cast<unsigned>(len), user);
        };
    }
    reply_to(d, p->reply_callback, p->user_data);
    return d;
}

// The result_type is carried along with the callbacks, so that the code handling the replies can
// see which form the caller asked for.
reply_destination record_destination(const VQNetQueryRecordParam* p)
{
    reply_destination d;
    records_to(d, p->record_callback, p->user_data);
    reply_to(d, p->reply_callback, p->user_data);
    d.result_type = p->result_type;
    return d;
}

unsigned remote_test(void* connection, const VQNetRemoteTestParam* p)
{
    if (!connection || !p)
        return 0;
    reply_destination d;
    if (p->callback) {
        VQNetRemoteTestCallback callback = p->callback;
        void* user = p->user_data;
        // The adapter exists for the callback's own types: the main code is narrowed to 16 bits
        // and the body loses its const.
        d.message_callback = [callback, user](unsigned main, const std::uint8_t* body, std::size_t len) {
            callback(static_cast<unsigned short>(main), const_cast<std::uint8_t*>(body), static_cast<unsigned>(len),
                     user);
        };
    }
    // Code 723 is sent under main code 211, while another code is its own main code: 723 gives
    // 211, 216 stays 216. The original code can still be read from the record.
    const unsigned main = p->code == kRemoteTestPieces ? kParamMain : p->code;
    return ask(connection, p, main, K::remote_test, 0, std::move(d));
}

// Day searches: the main code by the search type; 0 where the type names none.
unsigned day_search_main(int search_type, bool async)
{
    switch (search_type) {
    case 1:
        return kRecordMain;
    case 2:
        return kNewRecordMain;
    // Types 3 to 5 are for asynchronous searches only: type 3 gives 111 there, types 4 and 5 give
    // 112, and a synchronous search gets 0 for them.
    case 3:
        return async ? kRecordMain : 0;
    case 4:
    case 5:
        return async ? kNewRecordMain : 0;
    default:
        return 0;
    }
}

void stop_request(void* connection, unsigned id)
{
    // An id of 0 is what a failed start returns, so there is nothing to stop; without a login the
    // call is dropped too.
    if (!connection || id == 0 || !param_conn_of(connection)->logged_in)
        return;
    param_conn_of(connection)->_RemoteTestStop(id, nullptr);
}

} // namespace

int VQNetQueryParam(void* connection, VQNetQueryParamParam* param)
{
    return query_param(connection, param, kParamMain);
}

int VQNetQueryDefaultParam(void* connection, VQNetQueryParamParam* param, int main_code)
{
    // Differs from VQNetQueryParam only in the main code, which the caller chooses instead of the
    // fixed 211.
    return query_param(connection, param, static_cast<unsigned>(main_code));
}

int VQNetQueryParamEx(void* connection, VQNetQueryParamParamEx* param)
{
    return query_param_ex(connection, param, kParamMain);
}

int VQNetQueryDefaultParamEx(void* connection, VQNetQueryParamParamEx* param, int main_code)
{
    return query_param_ex(connection, param, static_cast<unsigned>(main_code));
}

int VQNetQueryTemporaryParam(void* connection, VQNetQueryTemporaryParamParam* param)
{
    if (!connection || !param)
        return 0;
    if (gEnableLoginStatus)
        vqnet_log_printf("Maintype=%u Subtype=%u size=%u listsize=%u\n", param->main_type,
                         static_cast<unsigned>(param->sub_type), param->result_size, param->listsize);
    reply_destination d;
    // A result buffer takes at most its stated size (nothing when that size is 0: the
    // buffer's real size is not known).
    d.output = static_cast<std::uint8_t*>(param->result);
    d.output_size = d.param_size = d.output ? param->result_size : 0;
    // The buffer wins: the data callback is set only when there is no result buffer, so the caller
    // gets the body one way or the other, never both.
    if (!d.output && param->callback) {
        VQNetDataCallback callback = param->callback;
        void* user = param->user_data;
        d.param_callback = [callback, user](const std::uint8_t* body, std::size_t len) {
            callback(const_cast<std::uint8_t*>(body), static_cast<unsigned>(len), user);
        };
    }
    // Independent of the choice above, but it needs a non-zero element size as well as the
    // callback.
    if (param->list_callback && param->listsize) {
        d.list_element_size = param->listsize;
        VQNetRecordCallback callback = param->list_callback;
        void* user = param->user_data;
        d.list_callback = [callback, user](const std::uint8_t* element, std::size_t size) {
            callback(element, static_cast<unsigned>(size), user);
        };
    }
    return static_cast<int>(ask(connection, param, param->main_type, K::query_temporary_param, 0, std::move(d)));
}

int VQNetSetParam(void* connection, const VQNetSetParamParam* param)
{
    return static_cast<int>(ask(connection, param, kSetParamMain, K::set_param));
}

int VQNetSetParamEx(void* connection, const VQNetSetParamParamEx* param)
{
    // The main code is read from param before ask() could check the pointer, so null has to be
    // caught here, as in the entries below that do the same.
    if (!param)
        return 0;
    return static_cast<int>(ask(connection, param, static_cast<unsigned>(param->main_code), K::set_param_ex));
}

int VQNetQueryParamJson(void* connection, const VQNetParamJsonParam* param)
{
    if (!param)
        return 0;
    return static_cast<int>(
        ask(connection, param, static_cast<unsigned>(param->main_code), K::query_param_json, 0, json_destination(param)));
}

int VQNetSetParamJson(void* connection, const VQNetParamJsonParam* param)
{
    if (!param)
        return 0;
    // No destination is built, so the callbacks in param are not connected here, unlike in the
    // asynchronous set.
    return static_cast<int>(ask(connection, param, static_cast<unsigned>(param->main_code), K::set_param_json));
}

unsigned VQNetAsyncStartQueryParamJson(void* connection, const VQNetParamJsonParam* param)
{
    if (!param)
        return 0;
    // The result is the id for VQNetAsyncStopQueryParamJson; 0 means there is no request to stop.
    return ask(connection, param, static_cast<unsigned>(param->main_code), K::async_query_param_json, 0,
               json_destination(param));
}

unsigned VQNetAsyncStartSetParamJson(void* connection, const VQNetParamJsonParam* param)
{
    if (!param)
        return 0;
    return ask(connection, param, static_cast<unsigned>(param->main_code), K::async_set_param_json, 0,
               json_destination(param));
}

void VQNetAsyncStopQueryParamJson(void* connection, unsigned id)
{
    stop_request(connection, id);
}

void VQNetAsyncStopSetParamJson(void* connection, unsigned id)
{
    stop_request(connection, id);
}

int VQNetSimpleCmd(void* connection, const VQNetSimpleCmdParam* param)
{
    if (!param)
        return 0;
    return static_cast<int>(ask(connection, param, static_cast<unsigned>(param->main_code), K::simple_cmd));
}

int VQNetReqControl(void* connection, const VQNetReqControlParam* param)
{
    if (!param)
        return 0;
    reply_destination d;
    d.output = static_cast<std::uint8_t*>(param->result);
    // Only output_size is set here; param_size keeps its default, unlike in the parameter queries.
    d.output_size = d.output ? param->result_size : 0;
    return static_cast<int>(
        ask(connection, param, static_cast<unsigned>(param->main_code), K::req_control, 0, std::move(d)));
}

int VQNetPTZControl(void* connection, int channel, PTZControlReq* request)
{
    if (!connection)
        return 0;
    reply_destination d;
    // The same record is passed twice, as the request and as a writable pointer in the
    // destination, so it must stay valid while the request runs. The channel travels as the extra
    // number.
    d.ptz_record = reinterpret_cast<std::uint8_t*>(request);
    // The PTZ request may go without a record: the connection itself stands for it.
    return static_cast<int>(param_conn_of(connection)->_QuerySet(request, kPtzMain, K::ptz_control,
                                                           static_cast<unsigned>(channel), std::move(d)));
}

int VQNetRemoteTest(void* connection, const VQNetRemoteTestParam* param)
{
    // The request number is reduced to 1 or 0, so a caller who wants to stop the test later needs
    // VQNetRemoteTestEx.
    return remote_test(connection, param) != 0 ? 1 : 0;
}

unsigned VQNetRemoteTestEx(void* connection, const VQNetRemoteTestParam* param)
{
    return remote_test(connection, param);
}

void VQNetRemoteTestStopEx(void* connection, const VQNetRemoteTestParam* param, unsigned id)
{
    if (!connection || id == 0 || !param_conn_of(connection)->logged_in)
        return;
    // Same guards as stop_request, but the caller's parameters go along with the id instead of
    // null.
    param_conn_of(connection)->_RemoteTestStop(id, param);
}

int VQNetQueryRecord(void* connection, const VQNetQueryRecordParam* param)
{
    if (!param)
        return 0;
    return static_cast<int>(ask(connection, param, kRecordMain, K::query_record, 0, record_destination(param)));
}

int VQNetQueryRecordEx(void* connection, const VQNetQueryRecordParam* param)
{
    if (!param)
        return 0;
    // Same main code and destination as VQNetQueryRecord; only the task kind tells the two apart.
    return static_cast<int>(ask(connection, param, kRecordMain, K::query_record_ex, 0, record_destination(param)));
}

int VQNetNewQueryRecordEx(void* connection, const VQNetQueryRecordParam* param)
{
    if (!param)
        return 0;
    return static_cast<int>(
        ask(connection, param, kNewRecordMain, K::new_query_record_ex, 0, record_destination(param)));
}

unsigned VQNetAsyncQueryRecord(void* connection, const VQNetQueryRecordParam* param)
{
    if (!param)
        return 0;
    return ask(connection, param, kRecordMain, K::async_query_record, 0, record_destination(param));
}

unsigned VQNetAsyncQueryRecordEx(void* connection, const VQNetQueryRecordParam* param)
{
    if (!param)
        return 0;
    return ask(connection, param, kRecordMain, K::async_query_record_ex, 0, record_destination(param));
}

void VQNetAsyncQueryRecordStop(void* connection, unsigned id)
{
    stop_request(connection, id);
}

unsigned VQNetQueryOrDelPicture(void* connection, const VQNetQueryRecordParam* param)
{
    if (!param)
        return 0;
    // The returned number is the one VQNetQueryOrDelPictureStop expects.
    return ask(connection, param, kRecordMain, K::query_or_del_picture, 0, record_destination(param));
}

void VQNetQueryOrDelPictureStop(void* connection, unsigned id)
{
    stop_request(connection, id);
}

int VQNetSyncQueryRecordFileByMonth(void* connection, const VQNetQueryRecordFileByMonthParam* param)
{
    if (!param)
        return 0;
    reply_destination d;
    // Only the record callback is connected in the synchronous form; the refusal and reply
    // callbacks belong to the asynchronous one.
    records_to(d, param->record_callback, param->user_data);
    return static_cast<int>(ask(connection, param, kRecordMain, K::sync_record_by_month, 0, std::move(d)));
}

int VQNetSyncQueryRecordFileByDay(void* connection, const VQNetQueryRecordFileByDayParam* param)
{
    if (!param)
        return 0;
    const unsigned main = day_search_main(param->search_type, false);
    // A type without a main code ends here with nothing sent, for example type 3, which has one
    // only in the asynchronous search.
    if (main == 0)
        return 0;
    reply_destination d;
    records_to(d, param->record_callback, param->user_data);
    return static_cast<int>(ask(connection, param, main, K::sync_record_by_day, 0, std::move(d)));
}

unsigned VQNetAsyncQueryRecordFileByMonth(void* connection, const VQNetQueryRecordFileByMonthParam* param)
{
    if (!param)
        return 0;
    reply_destination d;
    // One record callback serves single records and whole lists, so it has to read its second
    // argument according to the result type requested.
    search_results_to(d, param->record_callback, param->refusal_callback, param->user_data);
    reply_to(d, param->reply_callback, param->user_data);
    d.result_type = param->result_type;
    return ask(connection, param, kRecordMain, K::async_record_by_month, 0, std::move(d));
}

unsigned VQNetAsyncQueryRecordFileByDay(void* connection, const VQNetQueryRecordFileByDayParam* param)
{
    if (!param)
        return 0;
    const unsigned main = day_search_main(param->search_type, true);
    if (main == 0)
        return 0;
    reply_destination d;
    search_results_to(d, param->record_callback, param->refusal_callback, param->user_data);
    reply_to(d, param->reply_callback, param->user_data);
    d.result_type = param->result_type;
    // Needed besides the main code, which does not tell types apart: 1 and 3 both give 111, while
    // 2, 4 and 5 all give 112.
    d.search_type = param->search_type;
    return ask(connection, param, main, K::async_record_by_day, 0, std::move(d));
}

void VQNetAsyncQueryRecordFileStop(void* connection, unsigned id)
{
    // Serves both the month and the day search, since a request is found by its id alone.
    stop_request(connection, id);
}
