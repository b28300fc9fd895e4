/*
 * Keeps the channels of one owner, keyed by connection id, and stands between that owner and a
 * pseudo-TCP multiplexer. Engine state changes enter through on_state, outgoing buffers go to the
 * engine one at a time, and the bytes read are cut into frames for the owner. While a channel is
 * switching, its frames other than the change acknowledgement are cached, and stop_cache_msg
 * replays them in arrival order before live reading goes on. A close from the peer waits while
 * frames are cached or paused. Calls to the owner can remove a channel, hence the repeated lookups
 * by connection id.
 */
#include "v1/ptcp/ptcp_channels.h"

#include <atomic>

#include "core/common/loop_run.h"
#include "core/common/queue_memory.h"
#include "v1/common/v1_frame.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {

// With 1023 bytes or fewer free in the receive buffer, get_app_data asks for 4096 writable bytes
// before it reads; with 1024 free it reads into the room there is.
constexpr std::uint64_t kReadGrow = 4096;
constexpr std::uint64_t kReadLowRoom = 1023;
// Frame types counted as media frames in the switch's end line.
bool media_frame(std::uint8_t type)
{
    return type == 7 || type == 8 || type == 9;
}

const char* state_name(vq_ptcp::ptcp_state s)
{
    // The text serves the log lines only. States without a case here, such as READWRITING, come
    // out as UNKNOWN.
    switch (s) {
    case vq_ptcp::ptcp_state::INIT: return "INIT";
    case vq_ptcp::ptcp_state::CONNECTING: return "CONNECTING";
    case vq_ptcp::ptcp_state::OPENED: return "OPENED";
    case vq_ptcp::ptcp_state::WRITEABLE: return "WRITEABLE";
    case vq_ptcp::ptcp_state::READABLE: return "READABLE";
    case vq_ptcp::ptcp_state::READWRITE: return "READWRITE";
    case vq_ptcp::ptcp_state::CLOSING: return "CLOSING";
    case vq_ptcp::ptcp_state::CLOSED: return "CLOSED";
    default: return "UNKNOWN";
    }
}

} // namespace

// Hands out conversation ids, starting at 1, from one counter shared by all users in the process.
// After 4294967295 the counter wraps to 0, which is skipped by drawing once more, so the next id
// is 1.
std::uint32_t global_ptcp_seq()
{
    static std::atomic<std::uint32_t> g_ptcp_seq{1};
    std::uint32_t id = g_ptcp_seq.fetch_add(1);
    if (id == 0)
        id = g_ptcp_seq.fetch_add(1);
    return id;
}

ptcp_channels::ptcp_channels(boost::asio::io_context& io, ptcp_channel_owner& owner, std::string tag)
    : io_(io), owner_(owner), tag_(std::move(tag))
{
}

ptcp_channels::~ptcp_channels()
{
    *alive_ = false;
}

// The tag is put in as the first argument, so every format string passed here starts with a
// placeholder for it and the caller's own arguments begin at the second one.
template <class... Args>
void ptcp_channels::log(spdlog::level::level_enum level, const char* format, Args&&... args) const
{
    log::instance().write(kModuleP2p, level, fmt::runtime(format), tag_, std::forward<Args>(args)...);
}

// The pointer stays good while other channels come and go, because the map owns each channel
// through a unique_ptr. It dangles once remove has run for this connection.
ptcp_channel* ptcp_channels::find(std::uint64_t conn_id)
{
    const auto it = channels_.find(conn_id);
    return it == channels_.end() ? nullptr : it->second.get();
}

// Returns 0 for an unknown conversation. Since open refuses connection id 0, passing that result
// on to find gives null.
std::uint64_t ptcp_channels::conn_of(std::uint32_t ptcp_id) const
{
    const auto it = by_ptcp_.find(ptcp_id);
    return it == by_ptcp_.end() ? 0 : it->second;
}

// Needs a multiplexer, a nonzero connection id and no channel under that id yet. The channel
// object is in the table before the conversation is created and is taken out again if creation
// fails. With switching set, frames are cached from the start and the switch timer limits how long
// that may last.
int ptcp_channels::open(std::uint64_t conn_id, void* user, bool switching, const std::string& task_name,
                        const char* msg)
{
    if (!ptcp_ || conn_id == 0 || channels_.count(conn_id))
        return vq_p2p_fail;
    const std::uint32_t id = global_ptcp_seq();
    auto ch = std::make_unique<ptcp_channel>();
    ch->conn_id = conn_id;
    ch->ptcp_id = id;
    ch->user_data = user;
    ch->task_name = task_name;
    ch->switching = switching;
    ptcp_channel& ref = *ch;
    channels_.emplace(conn_id, std::move(ch));
    // Success is shown by the multiplexer returning the very id it was asked for; any other value
    // counts as failure.
    if (ptcp_->new_ptcp(id) != std::int64_t(id)) {
        log(spdlog::level::err, "[{}] conn_id:{}, ptcp_{} <ptcp_io::connect> failed, {}, msg:{}", conn_id, id,
            task_name, msg);
        channels_.erase(conn_id);
        return vq_p2p_fail;
    }
    // Until this entry exists, on_state cannot map the conversation to its connection and ignores
    // its events.
    by_ptcp_[id] = conn_id;
    log(spdlog::level::info, "[{}] conn_id:{}, ptcp_{} <ptcp_io::connect> success, {}, msg:{}", conn_id, id, task_name,
        msg);
    if (switching)
        arm_switch_timer(ref);
    return vq_p2p_success;
}

void ptcp_channels::arm_switch_timer(ptcp_channel& ch)
{
    ch.switch_timer = std::make_unique<boost::asio::steady_timer>(io_, switch_timeout);
    const std::uint64_t conn = ch.conn_id;
    std::weak_ptr<bool> alive = alive_;
    // The handler carries the connection id and not the channel, which may be gone when it runs.
    // The weak flag is tested before any member is touched, as the destructor sets it to false.
    ch.switch_timer->async_wait(vq_p2p::in_run(io_, [this, alive, conn](const boost::system::error_code& ec) {
        const auto a = alive.lock();
        if (ec || !a || !*a)
            return;
        ptcp_channel* c = find(conn);
        // A timer that has already expired can still deliver a success code after cancel. The
        // switching mark, cleared by stop_cache_msg, stops such a late run from closing a finished
        // switch.
        if (!c || !c->switching)
            return;
        log(spdlog::level::err, "[{}] conn_id:{}, ptcp_{}, <turn_switch_to_stun> not completed in time", conn,
            c->ptcp_id);
        // The switch is given up: a postponed close from the peer is forgotten, and the channel is
        // closed from this side instead, which also closes the conversation.
        c->switching = false;
        c->close_reason.clear();
        close_by_self(*c);
    }));
}

void ptcp_channels::remove(std::uint64_t conn_id)
{
    const auto it = channels_.find(conn_id);
    if (it == channels_.end())
        return;
    const std::uint32_t id = it->second->ptcp_id;
    // The engine was given a pointer into this buffer and may still hold it, so the memory
    // outlives the channel here. on_state lets it go when the engine reports CLOSED for this
    // conversation.
    if (!it->second->current.empty())
        retired_[id] = std::move(it->second->current);
    by_ptcp_.erase(id);
    channels_.erase(it);
    // The owner is told last, when a lookup of this connection already finds nothing.
    owner_.channel_closed(conn_id);
}

// Tells the owner about a channel event: 1 is opened, 2 closed, 4 change acknowledgement received.
// For 2 the channel is destroyed before the owner hears of it, so the caller must not use ch
// afterwards; the ids and user pointer are copied first for that reason. If the owner has stopped,
// the channel stays in the table and an error is returned.
int ptcp_channels::notify(ptcp_channel& ch, std::uint32_t value, const char* msg)
{
    const std::uint64_t conn = ch.conn_id;
    const std::uint32_t id = ch.ptcp_id;
    void* user = ch.user_data;
    if (!owner_.owner_running())
        return vq_p2p_app_stopped;
    if (value == 2) {
        remove(conn);
        // When the last channel closes this way the business timers stop. The mark lets the next
        // channel that opens start them again.
        if (channels_.empty() && business_) {
            business_ = false;
            owner_.business_timers(false);
        }
    }
    return owner_.notify_channel(conn, id, user, value, msg);
}

void ptcp_channels::on_state(std::uint32_t ptcp_id, vq_ptcp::ptcp_state state, bool by_self)
{
    using vq_ptcp::ptcp_state;
    // The engine has finished with this conversation, so a buffer kept for it by remove can be
    // freed. This comes before the lookup because the channel itself is usually gone by then.
    if (state == ptcp_state::CLOSED && !by_self)
        retired_.erase(ptcp_id);
    const std::uint64_t conn = conn_of(ptcp_id);
    ptcp_channel* ch = find(conn);
    if (!ch) {
        log(spdlog::level::debug, "[{}] conn_id:{}, ptcp_{} {}, status:{}, <notify_cb_type_fun> map_not_find", conn,
            ptcp_id, "", state_name(state));
        return;
    }
    if (!ptcp_) {
        log(spdlog::level::err, "[{}] conn_id:{}, ptcp_{} {}, ptcp is null", conn, ptcp_id, ch->text);
        return;
    }
    // First the readiness marks follow the state, then the second switch acts on them. OPENED and
    // WRITEABLE leave the readable mark as it was, and READABLE leaves the writable one, so an
    // earlier notice not yet served is kept.
    switch (state) {
    case ptcp_state::INIT:
    case ptcp_state::CONNECTING:
    case ptcp_state::CLOSING:
    case ptcp_state::CLOSED:
        ch->readable = ch->writable = false;
        break;
    case ptcp_state::READWRITE:
        ch->readable = ch->writable = true;
        break;
    case ptcp_state::OPENED:
    case ptcp_state::WRITEABLE:
        ch->writable = true;
        break;
    case ptcp_state::READABLE:
        ch->readable = true;
        break;
    default:
        break;
    }
    const bool closing = state == ptcp_state::CLOSING || state == ptcp_state::CLOSED;
    log(closing ? spdlog::level::err : spdlog::level::debug,
        "[{}] conn_id:{}, ptcp_{} {}, status:{}, r|w:{}|{}, call_by_self:{}", conn, ptcp_id, ch->text,
        state_name(state), ch->readable, ch->writable, by_self);
    switch (state) {
    case ptcp_state::OPENED: {
        // A nonzero answer means the owner does not want the channel. It is then closed towards
        // the owner if it still exists, and the conversation is closed in either case.
        if (notify(*ch, 1, "call because recv ptcp_state::OPENED") != 0) {
            if (ptcp_channel* again = find(conn))
                notify(*again, 2, "because notify ptcp_state::OPENED return failed");
            // Nothing carries this conversation any more.
            ptcp_->close_ptcp(ptcp_id, true);
            return;
        }
        // The owner may have closed the channel during the notice, so the old pointer cannot be
        // used.
        ch = find(conn);
        if (!ch)
            return;
        buffer_queue first;
        std::string text;
        if (owner_.first_message(*ch, first, text) != 0) {
            close_by_self(*ch);
            return;
        }
        if (!text.empty())
            ch->text = text;
        for (buffer& b : first)
            ch->queued_bytes += vq_p2p::push_joined(ch->send_queue, std::move(b), true);
        // A forced send is right here because the engine holds no buffer yet. On failure
        // send_app_data has already closed the channel, so nothing more may be done with it.
        if (send_app_data(*ch, true) != 0)
            return;
        if (!business_) {
            business_ = true;
            owner_.business_timers(true);
        }
        log(spdlog::level::info, "[{}] ptcp_{}, send_first_msg_success", ptcp_id);
        // stop_cache_msg does nothing until this mark is set, so a switch cannot end before the
        // first message has gone to the engine.
        ch->first_sent = true;
        break;
    }
    case ptcp_state::WRITEABLE:
        send_app_data(*ch, true);
        break;
    case ptcp_state::READABLE:
        get_app_data(*ch);
        break;
    case ptcp_state::READWRITE:
        // Reading comes first and can remove the channel, so writing goes on only after a fresh
        // lookup.
        if (get_app_data(*ch) == 0) {
            if (ptcp_channel* again = find(conn))
                send_app_data(*again, true);
        }
        break;
    case ptcp_state::CLOSING:
    case ptcp_state::CLOSED: {
        const char* reason = state == ptcp_state::CLOSING ? "call because recv ptcp_state::CLOSING"
                                                           : "call because recv ptcp_state::CLOSED";
        // During a switch the peer's close is only noted, since cached frames are still to be
        // delivered. The first reason is kept if both CLOSING and CLOSED arrive, and
        // stop_cache_msg passes it on. A close from this side is not held back.
        if (ch->switching && !by_self) {
            if (ch->close_reason.empty()) {
                ch->close_reason = reason;
                log(spdlog::level::warn, "[{}] conn_id:{}, ptcp_{} {}, <handle_recv_close_but_not_turn_end_ack>",
                    conn, ptcp_id, ch->text);
            } else {
                log(spdlog::level::warn,
                    "[{}] conn_id:{}, ptcp_{} {}, <handle_recv_close_but_not_turn_end_ack>, "
                    "but_cache_ptcp_close_is_not_empty",
                    conn, ptcp_id, ch->text);
            }
            return;
        }
        if (ch->app_paused && !by_self) {
            // Frames read before the device's close still wait for the application: the
            // close follows them (resume_app_data), as a TCP reader gets every byte first.
            if (ch->close_reason.empty()) {
                ch->close_reason = reason;
                log(spdlog::level::warn, "[{}] conn_id:{}, ptcp_{} {}, close waits for {} bytes read", conn, ptcp_id,
                    ch->text, ch->recv.readable_bytes());
            }
            return;
        }
        // The text is copied because notify with 2 destroys the channel, and the log lines below
        // still need it.
        const std::string text = ch->text;
        notify(*ch, 2, reason);
        // Only a close from this side has to end the conversation at the multiplexer; otherwise
        // the state came from there.
        if (by_self && ptcp_) {
            if (ptcp_->close_ptcp(ptcp_id, true) == 0)
                log(spdlog::level::info, "[{}] conn_id:{}, ptcp_{} {}, <ptcp_io::close_ptcp> call_by_self success",
                    conn, ptcp_id, text);
            else
                log(spdlog::level::err, "[{}] conn_id:{}, ptcp_{} {}, <ptcp_io::close_ptcp> call_by_self failed",
                    conn, ptcp_id, text);
        }
        break;
    }
    default:
        break;
    }
}

// Runs the closing path of on_state as if the engine had reported CLOSING, but marked as our own,
// so neither a switch nor a pause delays it. The reference is normally dead on return.
void ptcp_channels::close_by_self(ptcp_channel& ch)
{
    on_state(ch.ptcp_id, vq_ptcp::ptcp_state::CLOSING, true);
}

// Tells the owner only when the answer changes. A queue of exactly kQueueHighWater bytes counts as
// blocked, and one byte less unblocks it. Memory of the buffer held by the engine is included
// until the next forced send.
void ptcp_channels::update_reader(ptcp_channel& ch)
{
    const bool blocked = ch.queued_bytes >= kQueueHighWater;
    if (blocked == ch.reader_blocked)
        return;
    ch.reader_blocked = blocked;
    owner_.reader_blocked(ch, blocked);
}

// Queues the frames and starts a transmission if the engine holds no buffer. Success means
// accepted into the queue, not sent. A failed engine send closes the channel before this returns.
int ptcp_channels::send(std::uint64_t conn_id, buffer_queue&& frames)
{
    ptcp_channel* ch = find(conn_id);
    if (!ch)
        return vq_p2p_fail;
    if (!ptcp_) {
        log(spdlog::level::err, "[{}] conn_id:{}, ptcp_{} {}, <channel_send_in_loop> ptcp is null", conn_id,
            ch->ptcp_id, ch->text);
        return vq_p2p_fail;
    }
    // The buffer the engine holds is no longer in the queue: every queued one may take
    // more bytes.
    for (buffer& b : frames)
        ch->queued_bytes += vq_p2p::push_joined(ch->send_queue, std::move(b), true);
    update_reader(*ch);
    return send_app_data(*ch, false);
}

int ptcp_channels::send_app_data(ptcp_channel& ch, bool force)
{
    // Force is used on a writable event, when the engine no longer needs the current buffer.
    // Without it, a buffer still out makes the call leave the queue for the next such event.
    if (force) {
        // The engine has queued the buffer it was given: its bytes are delivered.
        if (ch.current.has_block())
            ch.queued_bytes -= std::min(ch.queued_bytes, vq_p2p::held_memory(ch.current));
        ch.current = buffer();
    } else if (!ch.current.empty()) {
        return vq_p2p_success;
    }
    // Empty buffers are dropped, as a send of zero bytes would use up the writable mark for
    // nothing.
    while (!ch.send_queue.empty() && ch.send_queue.front().empty())
        ch.send_queue.pop_front();
    if (ch.send_queue.empty() || !ch.writable) {
        update_reader(ch);
        return vq_p2p_success;
    }
    // One writable notice pays for one buffer. The buffer moves to current, where it stays
    // unchanged while the engine may read from it; the next forced call releases it.
    ch.writable = false;
    ch.current = std::move(ch.send_queue.front());
    ch.send_queue.pop_front();
    const std::uint64_t size = ch.current.readable_bytes();
    const int r = ptcp_->send(ch.ptcp_id, ch.current.read_begin(), static_cast<std::uint32_t>(size));
    if (r < 0) {
        log(spdlog::level::err, "[{}] conn_id:{}, ptcp_{} {}, <ptcp::send> return < 0", ch.conn_id, ch.ptcp_id,
            ch.text);
        close_by_self(ch);
        return vq_p2p_fail;
    }
    log(spdlog::level::debug, "[{}] conn_id:{}, ptcp_{} {}, <ptcp::send>, size:{}, ret:{}", ch.conn_id, ch.ptcp_id,
        ch.text, size, r);
    update_reader(ch);
    return vq_p2p_success;
}

int ptcp_channels::get_app_data(ptcp_channel& ch)
{
    // While paused or held the readable mark stays: resume_app_data or the switch's end
    // reads then.
    if (!ch.readable || ch.app_paused || ch.switch_held)
        return vq_p2p_success;
    // Cleared before reading: the loop below drains the engine, and a new event sets the mark
    // again.
    ch.readable = false;
    // A readable event that an earlier drain already served finds nothing to read.
    const auto conv = ptcp_->find(ch.ptcp_id);
    if (!conv)
        return vq_p2p_success;
    const auto s = conv->get_state();
    if (s != vq_ptcp::ptcp_state::READABLE && s != vq_ptcp::ptcp_state::READWRITING &&
        s != vq_ptcp::ptcp_state::READWRITE)
        return vq_p2p_success;
    std::uint64_t total = 0;
    int n = 0;
    // Reads until the engine has nothing left, which gives 0. Failure to grow the buffer is turned
    // into -1 and so shares the path of a read error, which closes the channel.
    for (;;) {
        if (ch.recv.writeable_bytes() <= kReadLowRoom && ch.recv.ensure_writeable_bytes(kReadGrow) != vq_p2p_success) {
            n = -1;
            break;
        }
        n = ptcp_->get_data(ch.ptcp_id, ch.recv.write_begin(), static_cast<std::uint32_t>(ch.recv.writeable_bytes()));
        if (n <= 0)
            break;
        ch.recv.update_write_index(static_cast<std::uint64_t>(n));
        total += static_cast<std::uint64_t>(n);
    }
    if (n < 0) {
        log(spdlog::level::err, "[{}] conn_id:{}, ptcp_{} {}, <ptcp::get_data> return < 0", ch.conn_id, ch.ptcp_id,
            ch.text);
        close_by_self(ch);
        return vq_p2p_fail;
    }
    log(spdlog::level::debug, "[{}] conn_id:{}, ptcp_{} {}, <ptcp::get_data>, size:{}", ch.conn_id, ch.ptcp_id,
        ch.text, total);
    // read_frames can lead to the channel being removed, so what the error path needs is copied
    // now.
    const std::uint64_t conn = ch.conn_id;
    const std::uint32_t id = ch.ptcp_id;
    const std::string text = ch.text;
    const int r = read_frames(ch);
    if (r != 0) {
        log(spdlog::level::err, "[{}] conn_id:{}, ptcp_{} {}, <notify_data> failed:{}", conn, id, text, r);
        if (ptcp_channel* again = find(conn))
            close_by_self(*again);
        return r;
    }
    return vq_p2p_success;
}

// Takes complete frames off the front of the receive buffer and caches or dispatches each. It
// stops with success on a partial frame, a pause, a full cache mark or a removed channel; the
// unread bytes stay for a later call. On an error the caller closes the channel.
int ptcp_channels::read_frames(ptcp_channel& ch)
{
    const std::uint64_t conn = ch.conn_id;
    // Five bytes are needed to see the type at offset 0 and the little-endian body length at
    // offsets 1 to 4. Length bytes 00 01 00 00 mean a body of 256, to which the head size is
    // added.
    while (ch.recv.readable_bytes() > 4) {
        const unsigned char* p = ch.recv.read_begin();
        const std::uint64_t total = kFrameHeadSize + std::uint64_t(read_u32le(p + 1));
        // A frame of exactly kFrameLimit bytes, head included, is already refused; the largest
        // accepted is one byte shorter. The check comes before waiting for the body, so an
        // oversized length is not buffered for.
        if (total > kFrameLimit - 1) {
            log(spdlog::level::err, "[{}] <unpacker> err, ret:{}, is_switching:{}",
                int(vq_p2p_body_size_bigger_than_16m), ch.switching);
            return vq_p2p_body_size_bigger_than_16m;
        }
        if (ch.recv.readable_bytes() < total)
            return vq_p2p_success;
        const bool switching = ch.switching;
        // The frame stays unread in the buffer, so resume_app_data meets it again as the first
        // one.
        if (!switching && p[0] == kData && owner_.hold_app_data(ch)) {
            ch.app_paused = true;
            return vq_p2p_success;
        }
        // The change acknowledgement is handled at once even during a switch, ahead of frames
        // cached before it.
        const bool to_cache = switching && p[0] != kChangeAck;
        // An empty cache takes a frame of any size up to this point, or one larger than the mark
        // could never move on. With a mark of 100 and 90 bytes cached, a frame of 20 is held and
        // reading stops; with nothing cached, a frame of 120 goes to the cache.
        if (to_cache && ch.cached_bytes > 0 && ch.cached_bytes + total > kSwitchCacheMark) {
            ch.switch_held = true;
            return vq_p2p_success;
        }
        const int r = to_cache ? cache(ch, p, static_cast<std::size_t>(total))
                               : dispatch(ch, p, static_cast<std::size_t>(total));
        if (r != 0) {
            log(spdlog::level::err, "[{}] <unpacker> err, ret:{}, is_switching:{}", r, switching);
            return r;
        }
        // The manager may have closed the channel while it was told.
        if (find(conn) != &ch)
            return vq_p2p_success;
        // The frame is consumed only after it was handled, because the pointer passed on refers to
        // bytes inside this buffer.
        ch.recv.update_read_index(total);
    }
    return vq_p2p_success;
}

int ptcp_channels::dispatch(ptcp_channel& ch, const unsigned char* frame, std::size_t size)
{
    switch (frame[0]) {
    case kChangeAck: {
        // A repeated acknowledgement is accepted without a second notice to the owner.
        if (ch.change_ack) {
            log(spdlog::level::warn, "[{}] <dispatch_msg> recv_change_ack_again, ptcp_{} {}", ch.ptcp_id, ch.text);
            return vq_p2p_success;
        }
        ch.change_ack = true;
        log(spdlog::level::warn, "[{}] <dispatch_msg> recv_change_ack, ptcp_{} {}", ch.ptcp_id, ch.text);
        const int r = notify(ch, 4, "recv_change_ack");
        if (r != 0)
            log(spdlog::level::err, "[{}] <dispatch_msg> recv_change_ack, but_notify_ptcp_status_failed, ret:{}", r);
        return r;
    }
    case kData:
        return owner_.input_frame(ch, frame, size);
    default:
        // An unknown type is an error and not skipped, so the callers close the channel.
        log(spdlog::level::warn, "[{}] <dispatch_msg>, recv_unknown_type:{}", int(frame[0]));
        return vq_p2p_unknown_type;
    }
}

// Returns an error when the bytes cannot be stored or the cap is passed; a total of exactly
// kSwitchCacheCap is still accepted.
int ptcp_channels::cache(ptcp_channel& ch, const unsigned char* frame, std::size_t size)
{
    // Whole frames, back to back (a small one joins the buffer before it); the cap counts
    // the memory held, and passing it fails the channel, which lets the cache go.
    std::uint64_t grown = 0;
    const int r = vq_p2p::push_joined(ch.switch_cache, frame, size, true, grown);
    if (r != vq_p2p_success)
        return r;
    if (ch.cached_bytes + grown > kSwitchCacheCap) {
        log(spdlog::level::err, "[{}] conn_id:{}, ptcp_{}, <turn_switch_to_stun> switch cache full ({} bytes)",
            ch.conn_id, ch.ptcp_id, ch.cached_bytes);
        return vq_p2p_alloc_error;
    }
    ch.cached_bytes += grown;
    return vq_p2p_success;
}

// Ends the switch: replays the cached frames, then handles the complete frames left in the receive
// buffer, then either delivers a postponed close or reads on from the engine. This order keeps the
// frames in the sequence in which they arrived.
void ptcp_channels::stop_cache_msg(std::uint64_t conn_id)
{
    log(spdlog::level::info, "[{}] conn_id:{}, <turn_switch_to_stun>, <stop_cache_msg> begin", conn_id);
    ptcp_channel* ch = find(conn_id);
    if (!ch || !ch->first_sent)
        return;
    // Both marks are cleared before the replay, so frames read from here on are dispatched and not
    // cached again.
    ch->switching = false;
    ch->switch_held = false;
    if (ch->switch_timer)
        ch->switch_timer->cancel();
    std::deque<buffer> cached;
    // The cache moves to a local queue, so the frames being replayed stay valid even if the owner
    // removes the channel in the middle.
    cached.swap(ch->switch_cache);
    ch->cached_bytes = 0;
    bool had_err = false;
    std::uint64_t frames = 0, others = 0, size = 0;
    for (const buffer& held : cached) {
        const unsigned char* f = held.read_begin();
        std::uint64_t left = held.readable_bytes();
        // One buffer can hold several whole frames, so it is walked by the length in each head.
        // Frames of 20 and 30 bytes in one buffer take left from 50 to 30 to 0.
        while (ch && !had_err && left > 0) {
            const std::uint64_t total = kFrameHeadSize + std::uint64_t(read_u32le(f + 1));
            (media_frame(f[0]) ? frames : others) += 1;
            size += total;
            if (dispatch(*ch, f, static_cast<std::size_t>(total)) != 0)
                had_err = true;
            // The owner may have closed the channel while it took the frame; a null result ends
            // the replay.
            ch = find(conn_id);
            f += total;
            left -= total;
        }
        if (!ch || had_err)
            break;
    }
    if (ch && had_err) {
        close_by_self(*ch);
        ch = nullptr;
    }
    // Complete frames that came in behind the cached ones (held while the cache was at its
    // mark) go out now.
    if (ch && read_frames(*ch) != 0) {
        if (ptcp_channel* again = find(conn_id))
            close_by_self(*again);
        ch = nullptr;
    }
    if (ch)
        ch = find(conn_id);
    // A close that came during the switch is delivered now that the frames before it are out. If
    // the application has paused the channel meanwhile, resume_app_data takes over both the close
    // and further reading.
    if (ch && !ch->close_reason.empty() && !ch->app_paused) {
        log(spdlog::level::warn,
            "[{}] conn_id:{}, <turn_switch_to_stun>, <stop_cache_msg> <handle_recv_close_but_not_turn_end_ack>",
            conn_id);
        const std::string reason = ch->close_reason;
        notify(*ch, 2, reason.c_str());
    } else if (ch && !ch->app_paused) {
        // The engine may hold bytes it could not hand over while the cache was held.
        ch->readable = true;
        get_app_data(*ch);
    }
    log(spdlog::level::info,
        "[{}] conn_id:{}, <turn_switch_to_stun>, <stop_cache_msg> end, had_err:{}, frame:{}, other:{}, size:{}",
        conn_id, had_err, frames, others, size);
}

void ptcp_channels::resume_app_data(std::uint64_t conn_id)
{
    ptcp_channel* ch = find(conn_id);
    if (!ch || !ch->app_paused)
        return;
    // Cleared first, because read_frames sets it again if the owner still wants the next data
    // frame held.
    ch->app_paused = false;
    const int r = read_frames(*ch);
    if (r != 0) {
        log(spdlog::level::err, "[{}] conn_id:{}, ptcp_{} {}, <notify_data> failed:{}", conn_id, ch->ptcp_id,
            ch->text, r);
        if (ptcp_channel* again = find(conn_id))
            close_by_self(*again);
        return;
    }
    ch = find(conn_id);
    if (!ch || ch->app_paused)
        return;
    // While a switch is running the postponed close is left to stop_cache_msg, as cached frames
    // are still to come before it.
    if (!ch->close_reason.empty() && !ch->switching) {
        // The device closed meanwhile: every frame it sent before is delivered now.
        const std::string reason = ch->close_reason;
        notify(*ch, 2, reason.c_str());
        return;
    }
    // The engine may hold bytes that came while paused; an empty engine reads nothing.
    ch->readable = true;
    get_app_data(*ch);
}

// Closes at the owner's request. The channel leaves the table first, so events the engine raises
// while closing find no channel. Failure is returned when there is no such channel, no
// multiplexer, or the multiplexer refuses; in the last two cases the channel is gone all the same.
int ptcp_channels::close(const char* msg, std::uint64_t conn_id)
{
    ptcp_channel* ch = find(conn_id);
    if (!ch) {
        log(spdlog::level::warn, "[{}] conn_id:{}, ptcp_{} {}, <channel_close_in_loop> map_not_find, msg:{}", conn_id,
            0, "", msg);
        return vq_p2p_fail;
    }
    const std::uint32_t id = ch->ptcp_id;
    const std::string text = ch->text;
    remove(conn_id);
    if (!ptcp_) {
        log(spdlog::level::err, "[{}] conn_id:{}, ptcp_{} {}, <channel_close_in_loop> ptcp is null, msg:{}", conn_id,
            id, text, msg);
        return vq_p2p_fail;
    }
    if (ptcp_->close_ptcp(id, true) == 0) {
        log(spdlog::level::info, "[{}] conn_id:{}, ptcp_{} {}, <ptcp_io::close_ptcp> success, msg:{}", conn_id, id,
            text, msg);
        return vq_p2p_success;
    }
    log(spdlog::level::err, "[{}] conn_id:{}, ptcp_{} {}, <ptcp_io::close_ptcp> failed, msg:{}", conn_id, id, text,
        msg);
    return vq_p2p_fail;
}

void ptcp_channels::close_all(const char* msg)
{
    // The ids are collected first because close erases from the map, which would invalidate the
    // iterator of a loop over it.
    std::vector<std::uint64_t> ids;
    for (const auto& kv : channels_)
        ids.push_back(kv.first);
    for (const std::uint64_t id : ids)
        close(msg, id);
}

} // namespace vq_p2p_v1
