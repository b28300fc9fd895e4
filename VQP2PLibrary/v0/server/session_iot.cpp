/*
 * Speaks the framed IoT protocol on top of tcp_client: it packs requests, parses what arrives and
 * routes each answer to whoever asked. Requesters are held as weak references in maps keyed by
 * request number, so one may vanish before its answer comes. Relay and punch replies are matched
 * by the number in their header, online answers by device id through a cache. The server's CONFIG
 * leads to the ready report to the region, while a HELLO from the server or a failed connection
 * leads to a failure report.
 */
#include "v0/server/session_iot.h"

#include <algorithm>

#include "core/common/generation_records.h"
#include "v0/common/traced_post.h"
#include "v0/proto/client_iot.pb.h"
#include "v0/proto/client_iot_punch.pb.h"
#include "v0/proto/client_iot_turn.pb.h"
#include "v0/proto/iot.pb.h"
#include "v0/proto/iot_punch.pb.h"
#include "v0/proto/iot_turn.pb.h"
#include "v0/proto_fields.h"
#include "v0/server/session_iot_region.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p {

namespace {

// Destinations of the link's header.
constexpr const char* kToIot = "iot";
constexpr const char* kToTurn = "turn";
constexpr const char* kToPunch = "punch";

// Ids of this maker whose generation falls back when the server lists them offline.
constexpr const char* kFallbackPrefix = "zx";

// The protobuf call takes an int length, so a body above INT32_MAX is refused before the cast
// could change its value.
template <class Message>
bool parse_body(Message& message, const char* body, std::size_t body_len)
{
    if (body_len > static_cast<std::size_t>(INT32_MAX))
        return false;
    return message.ParseFromArray(body, static_cast<int>(body_len));
}

} // namespace

session_iot::session_iot(io_service& io, const std::shared_ptr<session_iot_region>& region, std::string&& log_id)
    : tcp_client(io), region_(region)
{
    id_ = std::move(log_id);
    type_ = "iot     ";
    heart_beat_on_ = true;
    heart_beat_timeout_ = kHeartBeatTicks;
    log(spdlog::level::info, "<session_iot> create");
}

session_iot::~session_iot()
{
    log(spdlog::level::info, "<session_iot> destroy");
}

void session_iot::set_server(const std::string& host, int port)
{
    host_ = host;
    set_ip_and_port(host, port);
    upgrade_to_ssl(true);
}

// Expresses a set-up time of 5 s in ticks, rounded down but at least one: a tick of 1000 ms gives
// 5, 300 ms gives 16 and 10 s gives 1. A zero or negative tick is counted as 1 ms, which avoids a
// division by zero and gives 5000.
void session_iot::set_tick(std::chrono::milliseconds tick)
{
    constexpr std::int64_t kSetUpMs = 5000;
    tick_ = tick;
    const std::int64_t ms = std::max<std::int64_t>(1, tick.count());
    const auto ticks = static_cast<std::uint32_t>(std::max<std::int64_t>(1, kSetUpMs / ms));
    start_timeout_ = ticks;
    connect_timeout_ = ticks;
}

void session_iot::stop(unsigned int reason)
{
    // The reason goes to the log only; the stop itself is the same for every reason.
    log(spdlog::level::info, "<session_iot> stop {}", caller_code_name(reason));
    tcp_client::stop();
}

// ---- frames ----

int session_iot::pack(buffer& buf, const std::uint32_t* index, const char* to, std::uint32_t type,
                      const google::protobuf::MessageLite* body, bool heartbeat)
{
    // The header announces the body's length, so it is completed from the body before both are
    // framed. A null index leaves the number out, as for the greeting, heart beats and log
    // reports, which register no requester. A null body leaves the length unset.
    iot::header header;
    if (index)
        header.add_index(u32_to_le_element(*index));
    header.set_to(to);
    header.set_type(type);
    if (body)
        header.set_body_len(static_cast<std::uint32_t>(body->ByteSizeLong()));
    return iot_pack_msg(iot_link_frame_type, header, body, buf, heartbeat, log_owner());
}

void session_iot::send_frame(buffer&& buf)
{
    send_in_loop(std::move(buf));
}

int session_iot::packer(buffer& buf)
{
    // HELLO and CONFIG go into the same buffer in this order, so the server learns the list
    // version before it is asked for the configuration. If HELLO cannot be packed, CONFIG is not
    // attempted.
    client_iot::Client2Iot::Hello hello;
    hello.set_sid(current_sid_);
    if (const int rc = pack(buf, nullptr, kToIot, client_iot::HELLO, &hello, false); rc != 0)
        return rc;
    return pack(buf, nullptr, kToIot, client_iot::CONFIG, nullptr, false);
}

int session_iot::packer_heart_beat(buffer& buf)
{
    return pack(buf, nullptr, kToIot, client_iot::HEARTBEAT, nullptr, true);
}

int session_iot::unpacker(buffer& buf)
{
    // pending_header_ is a member, so what the unpacker keeps in it lasts from one call to the
    // next. The result of dispatch_msg is handed back to iot_unpack for each message.
    return iot_unpack(
        buf, pending_header_,
        [this](const vq_iot_header& header, const char* body, std::size_t body_len) {
            return dispatch_msg(header, body, body_len);
        },
        log_owner());
}

// ---- requests ----

int session_iot::get_id_online(_info_base_&& request)
{
    // An id named in an earlier list of this link is answered without asking the server, so the
    // answer is as old as the last list that named the id.
    const auto cached = online_cache_.find(request.id);
    if (cached != online_cache_.end()) {
        // Posted, so that the requester hears the answer after its own call returned.
        const bool online = cached->second;
        // The strong reference keeps the link alive until the posted call has run, and the state
        // is captured by value because a later list may change the cache entry.
        auto self = std::static_pointer_cast<session_iot>(shared_from_this());
        post_traced(io_service_, "get_id_online", __LINE__, self,
                    [self, request = std::move(request), online]() mutable {
                        self->notify_cached(std::move(request), online);
                    });
        return 0;
    }
    client_iot::Client2Iot::DevOnlineList query;
    query.add_iotid(request.id);
    query.add_notify_iotid(request.id);
    buffer buf;
    if (const int rc = pack(buf, &request.index, kToIot, client_iot::DEV_ONLINE_LIST, &query, false); rc != 0)
        return rc;
    // Registered after packing, so a failed frame leaves nothing behind, and before sending, so
    // the answer finds its requester. emplace keeps an existing entry, so a number must not be
    // reused while its request is still waiting.
    pending_online_.emplace(request.index, request.id);
    online_requesters_.emplace(request.index, std::move(request.session));
    send_frame(std::move(buf));
    return 0;
}

void session_iot::notify_cached(_info_base_&& request, bool online)
{
    // A request answered from the cache was never entered in the maps, so the weak reference alone
    // decides whether anyone hears the answer.
    if (const auto requester = request.session.lock()) {
        requester->connect_notify(online ? vq_p2p_success : vq_p2p_id_offline, CALL_BY_IOT, map_info{});
        log(spdlog::level::info, "notify conn_var to p2p_session, online:{} without_sendto_iot", online);
    } else {
        log(spdlog::level::warn, "<dispatch_msg> index:{} convert to shared_ptr empty without_sendto_iot",
            request.index);
    }
}

int session_iot::get_turn_server_addr(_info_turn_&& request)
{
    iot_turn::Client2Iot::TurnReq ask;
    ask.set_iotid(request.id);
    buffer buf;
    if (const int rc = pack(buf, &request.index, kToTurn, iot_turn::Client2Iot::TURN_REQ, &ask, false); rc != 0)
        return rc;
    // This entry serves one reply: on_turn_info erases it before handing the reply over.
    turn_requesters_.emplace(request.index, std::move(request.manager));
    send_frame(std::move(buf));
    return 0;
}

int session_iot::get_stun_server_addr(_info_stun_&& request)
{
    iot_punch::Client2Iot::PunchReq ask;
    ask.set_iotid(request.id);
    ask.set_client_id(net_log::instance().client_id());
    // Taking the mutable field already creates the candidate, so the request carries one even when
    // no endpoint is added below.
    iot_punch::Candidate* cand = ask.mutable_cand();
    // The endpoint joins two sockets: the address is the local one of this link, the port that of
    // the requester's UDP socket. An empty address adds no endpoint, and the request still goes
    // out.
    const std::string local = local_addr();
    if (!local.empty()) {
        iot_punch::Candidate::Endpoint* endpoint = cand->add_endpoint();
        endpoint->set_ip(local);
        endpoint->set_port(request.port);
        endpoint->set_endpoint_flag(0);
    }
    buffer buf;
    if (const int rc = pack(buf, &request.index, kToPunch, iot_punch::Client2Iot::PUNCH_REQ, &ask, false); rc != 0)
        return rc;
    punch_requesters_.emplace(request.index, std::move(request.manager));
    send_frame(std::move(buf));
    return 0;
}

void session_iot::remove_session_base(std::uint32_t index)
{
    // Both maps have to lose the number. If only the requester went, the next list naming the
    // device would still find the waiting id and log a missing requester.
    online_requesters_.erase(index);
    pending_online_.erase(index);
}

void session_iot::remove_session_turn(std::uint32_t index)
{
    turn_requesters_.erase(index);
}

void session_iot::remove_session_stun(std::uint32_t index)
{
    // Punch replies leave their entry in place, so a punching manager that is done has to be
    // removed through this call.
    punch_requesters_.erase(index);
}

// A report expects no answer: it has no number and registers nobody. When it cannot be packed it
// is dropped, and the caller is not told.
void session_iot::report_stun_log(iot_punch::PunchState&& state)
{
    buffer buf;
    if (pack(buf, nullptr, kToPunch, iot_punch::Client2Iot::PUNCH_STATE, &state, false) == 0)
        send_frame(std::move(buf));
}

void session_iot::report_turn_log(iot_turn::ReportLog&& report)
{
    buffer buf;
    if (pack(buf, nullptr, kToTurn, iot_turn::Client2Iot::TURN_LOG, &report, false) == 0)
        send_frame(std::move(buf));
}

// ---- what the server sends ----

int session_iot::dispatch_msg(const vq_iot_header& header, const char* body, std::size_t body_len)
{
    // The destination selects the protocol and the type is read within it, so equal type values
    // under two destinations are different messages. Unknown destinations and types are logged and
    // return 0, so that only a body that does not parse yields an error from here.
    if (header.to == kToIot) {
        switch (header.type) {
        case client_iot::HEARTBEAT:
            log(spdlog::level::info, "recv HEARTBEAT");
            return 0;
        case client_iot::DEV_ONLINE_LIST:
            return on_online_list(body, body_len);
        case client_iot::CONFIG:
            return on_config(body, body_len);
        case client_iot::HELLO:
            return on_hello(body, body_len);
        default:
            break;
        }
    } else if (header.to == kToTurn) {
        if (header.type == iot_turn::Iot2Client::TURN_INFO)
            return on_turn_info(header.index, body, body_len);
    } else if (header.to == kToPunch) {
        if (header.type == iot_punch::Iot2Client::PUNCH_REP)
            return on_punch_reply<iot_punch::PunchRep>(header.index, "PUNCH_REP", body, body_len);
        if (header.type == iot_punch::Iot2Client::CAND_REP)
            return on_punch_reply<iot_punch::CandRep>(header.index, "CAND_REP", body, body_len);
    } else {
        log(spdlog::level::info, "recv unknown_msg:[to:{},type:{}]", header.to, header.type);
        return 0;
    }
    log(spdlog::level::info, "recv unknown_type:[to:{},type:{}]", header.to, header.type);
    return 0;
}

int session_iot::on_online_list(const char* body, std::size_t body_len)
{
    // Works in two passes: the cache takes in the whole list first, then every waiting request is
    // checked against it. With request 7 waiting for A and 9 for B, a list with A online and no
    // word of B answers 7 with success and leaves 9 waiting for a later list.
    client_iot::Iot2Client::DevOnlineList list;
    if (!parse_body(list, body, body_len))
        return vq_p2p_proto_parse_fail;
    // May be null when no records are installed; the list is then still cached and answered.
    generation_records* records = installed_generation_records();
    std::string all_ids;
    for (const std::string& id : list.online()) {
        online_cache_[id] = true;
        all_ids += id + ":1, ";
        if (records)
            records->mark_first_generation(id);
    }
    // Runs after the online ids, so an id named in both lists ends up offline.
    for (const std::string& id : list.offline()) {
        online_cache_[id] = false;
        all_ids += id + ":0, ";
        // The 2 is the length of kFallbackPrefix and has to change with it. An id shorter than
        // that simply does not match.
        if (records && id.compare(0, 2, kFallbackPrefix) == 0)
            records->fall_back(id);
    }
    log(spdlog::level::info, "recv DEV_ONLINE_LIST, all_ids:{}", all_ids);

    for (auto it = pending_online_.begin(); it != pending_online_.end();) {
        const std::uint32_t index = it->first;
        const auto cached = online_cache_.find(it->second);
        if (cached == online_cache_.end()) {
            log(spdlog::level::info, "recv DEV_ONLINE_LIST:index:{} not find in online or offline", index);
            ++it;
            continue;
        }
        const bool online = cached->second;
        const auto requester = online_requesters_.find(index);
        if (requester != online_requesters_.end()) {
            // The strong reference is taken before the erase, which destroys the weak one, and
            // keeps the session alive during the call.
            const auto session = requester->second.lock();
            online_requesters_.erase(requester);
            if (session) {
                session->connect_notify(online ? vq_p2p_success : vq_p2p_id_offline, CALL_BY_IOT, map_info{});
                log(spdlog::level::info, "notify conn_var to p2p_session, online:{}", online);
            } else {
                log(spdlog::level::warn, "<dispatch_msg> index:{} convert to shared_ptr empty", index);
            }
        } else {
            log(spdlog::level::warn, "<dispatch_msg> not found index{}", index);
            log(spdlog::level::warn, "<dispatch_msg> index:{} convert to shared_ptr empty", index);
        }
        it = pending_online_.erase(it);
    }
    return 0;
}

int session_iot::on_config(const char* body, std::size_t body_len)
{
    client_iot::Iot2Client::Config config;
    if (!parse_body(config, body, body_len))
        return vq_p2p_proto_parse_fail;
    log(spdlog::level::info, "recv CONFIG");
    // A link already refused or ending stays so; it is never made ready again.
    if (failure_reported_ || stopped_)
        return 0;
    // Zero, which is also what an unset field reads as, selects the default. The value is stored
    // before the ready status is processed, so it is in place when the region hears of the link. A
    // repeated CONFIG updates it again, but readiness is reported once.
    punch_time_ = config.punch_time() != 0 ? config.punch_time() : kDefaultPunchTimeMs;
    process_connect_status(net_send_ready);
    return 0;
}

int session_iot::on_hello(const char* body, std::size_t body_len)
{
    client_iot::Iot2Client::Hello hello;
    if (!parse_body(hello, body, body_len))
        return vq_p2p_proto_parse_fail;
    // Stored before the status is processed, because handle_connect_status passes it to the
    // region. If the link greeted with 5 and the server answers 7, the region is called with 7 and
    // a failure.
    expected_sid_ = hello.sid();
    log(spdlog::level::info, "recv Hello, expect:{}-current:{}", expected_sid_, current_sid_);
    // The region's answer stops the link; without a region the link stops all the same.
    if (process_connect_status(net_sid_err) == 0)
        stop_in_loop("recv Hello");
    return 0;
}

int session_iot::on_turn_info(std::uint32_t index, const char* body, std::size_t body_len)
{
    iot_turn::TurnInfo info;
    if (!parse_body(info, body, body_len))
        return vq_p2p_proto_parse_fail;
    log(spdlog::level::info, "recv TURN_INFO:index:{}", index);
    // A number withdrawn by remove_session_turn is no longer here, so a late reply is logged and
    // dropped without counting as an error.
    const auto it = turn_requesters_.find(index);
    if (it == turn_requesters_.end()) {
        log(spdlog::level::warn, "<dispatch_msg> not found index{}", index);
        log(spdlog::level::warn, "<dispatch_msg> index:{} convert to shared_ptr empty", index);
        return 0;
    }
    // Locking and erasing come before the call, so the manager stays alive during it and may
    // change the map, for example by asking again under the same number.
    const auto manager = it->second.lock();
    turn_requesters_.erase(it);
    if (manager)
        manager->handle_iot_response(std::move(info));
    else
        log(spdlog::level::warn, "<dispatch_msg> index:{} convert to shared_ptr empty", index);
    return 0;
}

// One body serves both punch messages: the type decides how the bytes are parsed and which
// handle_iot_response overload receives them.
template <class Message>
int session_iot::on_punch_reply(std::uint32_t index, const char* what, const char* body, std::size_t body_len)
{
    Message reply;
    if (!parse_body(reply, body, body_len))
        return vq_p2p_proto_parse_fail;
    log(spdlog::level::info, "recv {}:index:{}", what, index);
    // The iterator is not used once the manager has been called, so the manager may remove its own
    // entry from within the call.
    const auto it = punch_requesters_.find(index);
    if (it == punch_requesters_.end()) {
        log(spdlog::level::warn, "<dispatch_msg> not found index{}", index);
        log(spdlog::level::warn, "<dispatch_msg> index:{} convert to shared_ptr empty", index);
        return 0;
    }
    // The punching manager stays registered: later candidates of this index reach it too.
    if (const auto manager = it->second.lock())
        manager->handle_iot_response(std::move(reply));
    else
        log(spdlog::level::warn, "<dispatch_msg> index:{} convert to shared_ptr empty", index);
    return 0;
}

// ---- link state ----

int session_iot::handle_connect_status(connect_status status)
{
    // Decides which statuses the region hears. Ready passes once and never after a failure;
    // progress is swallowed; anything else is a failure and passes once. A link that becomes ready
    // and then drops is reported twice, as ok and then as failed, while one that fails first is
    // never reported as ready.
    if (status == net_send_ready) {
        if (ready_reported_ || failure_reported_)
            return 0;
        ready_reported_ = true;
    } else if (status == net_uninitialized || (status >= net_resolveing && status <= net_connected)) {
        // The range test relies on the enum's order: a status placed between net_resolveing and
        // net_connected is taken as progress, one placed outside as a failure.
        return 0;
    } else {
        if (failure_reported_)
            return 0;
        failure_reported_ = true;
    }
    // The flags above are already set, so a status raised from within the region's call is not
    // reported a second time. Without a region the answer is 0, which on_hello takes as the sign
    // to stop the link itself.
    const auto region = region_.lock();
    if (!region)
        return 0;
    const bool ok = status == net_send_ready;
    const int answer =
        region->connect_notify(expected_sid_, ok, std::static_pointer_cast<session_iot>(shared_from_this()));
    // A failure is the last thing the region hears, so the link lets go of it after the call.
    if (!ok)
        region_.reset();
    return answer;
}

} // namespace vq_p2p
