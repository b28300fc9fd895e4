/*
 * Exchanges protocol messages and frames over one TCP or datagram socket. The protection mode
 * decides how messages are sealed and opened: it comes from the first head sent, then from the
 * first reply or from an SRP login, which also supplies the session keys. A login first sends a
 * probe without credentials, runs the SRP exchange in clear if the peer demands it, and only then
 * sends the real request under the agreed mode. Sealed messages and version 1 frames draw their
 * sequence numbers from one counter.
 */
#include "vq_job/VQSyncSocketWrapper.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "srp6/srp6_msg.h"
#include "vq_conn/DevConnection.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_login_msg.h"
#include "vq_common/vq_net_log.h"
#include "vq_common/vq_scramble.h"
#include "vq_common/vq_sequence.h"

using namespace vqnet;

namespace {

constexpr std::uint16_t kAckWrongUser = 11;
constexpr std::uint16_t kAckWrongPassword = 12;
constexpr std::uint16_t kAckSrpWrongUser = 10004;
constexpr std::uint16_t kAckSrpWrongPassword = 10005;
constexpr std::uint16_t kSubLongCredentials = 621;

// A byte array that cleanses itself: it may hold credentials or plain text.
struct secret_bytes {
    // Must keep the size given at construction: growing would move the bytes and free the old
    // block without wiping it.
    std::vector<std::uint8_t> bytes;
    explicit secret_bytes(std::size_t n) : bytes(n, 0) {}
    ~secret_bytes()
    {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// Translates the two login refusals into their SRP counterparts, 11 into 10004 and 12 into 10005.
// Other codes pass unchanged.
void map_final_ack(MsgBuf& reply)
{
    if (reply.head.ack == kAckWrongUser)
        reply.head.ack = kAckSrpWrongUser;
    else if (reply.head.ack == kAckWrongPassword)
        reply.head.ack = kAckSrpWrongPassword;
}

} // namespace

VQSyncSocketWrapper::VQSyncSocketWrapper(DevConnection* connection, const char* name)
    : SyncSocket(name), m_connection(connection)
{
}

VQSyncSocketWrapper::~VQSyncSocketWrapper() = default;

// Copies the session key into the caller's buffers and returns pointers into them, so the buffers
// must outlive the result and are the caller's to wipe. They need room for 32 and 16 bytes. The
// result stays at its default in the plain and scrambled modes, and when the SRP state has no key
// of sufficient length.
envelope_keys VQSyncSocketWrapper::Keys(std::uint8_t* key_copy, std::uint8_t* iv_copy) const
{
    envelope_keys keys;
    string_piece key, iv;
    if (m_mode == VQ_PROTECT_AES256_GCM && m_srp.get_key(key) && key.size >= 32) {
        std::memcpy(key_copy, key.data, 32);
        keys.key = key_copy;
        keys.key_len = 32;
    } else if (m_mode == VQ_PROTECT_AES128_OFB && m_srp.get_key_iv(key, iv) && key.size >= 16 && iv.size >= 16) {
        std::memcpy(key_copy, key.data, 16);
        std::memcpy(iv_copy, iv.data, 16);
        keys = {key_copy, 16, iv_copy, 16};
    }
    return keys;
}

bool VQSyncSocketWrapper::SendBytes(const std::uint8_t* data, std::size_t length, int chunk, int pause_ms)
{
    // The socket calls take an unsigned length, to which a longer value would be cut.
    if (length > 0xFFFFFFFFu)
        return false;
    // A datagram has to leave in one piece, so chunk and pause apply to TCP only.
    if (!m_tcp)
        return SendTo(data, static_cast<unsigned>(length));
    if (chunk > 0 && pause_ms > 0) {
        const std::size_t step = static_cast<std::size_t>(chunk);
        std::size_t done = 0;
        // "Greater than" leaves the last piece to the Send() below, with no pause after it: with a
        // chunk of 1000, 2500 bytes go as 1000, 1000 and 500, and 2000 bytes as 1000 and 1000.
        while (length - done > step) {
            if (!Send(data + done, static_cast<unsigned>(step)))
                return false;
            done += step;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        return Send(data + done, static_cast<unsigned>(length - done));
    }
    return Send(data, static_cast<unsigned>(length));
}

// Assembles head, payload and optional trailer in one buffer, seals it by m_mode and sends the
// result. `payload` must hold the extension followed directly by the body, with the lengths the
// head states. Trailer and prefix take effect only on the first message of the connection.
bool VQSyncSocketWrapper::SendMsg(const MsgHeadWrap& head, const void* payload, bool trailer, int chunk,
                                  int pause_ms, bool prefix, const char* prefix_text)
{
    // Read once, so that trailer, mode and prefix are decided from the same state.
    const bool first = m_first_send_pending;
    MsgHeadWrap copy = head;
    const bool with_trailer = first && trailer;
    // Added in 64 bits, so a body size near the 32-bit limit cannot wrap around.
    const std::uint64_t payload_len = head.extension_length() + std::uint64_t{head.size};
    // The trailer becomes part of the body the head announces. Adding it before the length check
    // makes it count towards the limit.
    if (with_trailer)
        copy.size += kLoginTrailerSize;
    if (first)
        m_mode = head.head_protection_mode();
    // Only a scrambled message says so in its flags (a caller's head may still ask for
    // the scramble after the login settled on another mode).
    if (m_mode != VQ_PROTECT_SCRAMBLE)
        copy.flags &= static_cast<std::uint8_t>(~kFlagsProtectionMask);
    // Refusing here, ahead of the counter, means that a message with bad lengths uses up no
    // sequence number.
    if (!message_length_allowed(copy) || (payload_len && !payload))
        return false;
    const std::uint32_t seq = ++m_counter;

    secret_bytes inner(static_cast<std::size_t>(copy.total_length()));
    // Writes the adjusted copy, with the trailer's size and the cleared flags, and not the
    // caller's head.
    copy.write(inner.bytes.data());
    if (payload_len)
        std::memcpy(inner.bytes.data() + kMsgHeadSize, payload, static_cast<std::size_t>(payload_len));
    if (with_trailer)
        write_login_trailer(inner.bytes.data() + kMsgHeadSize + payload_len);

    // The limit applies to the message before sealing, so the sealed one is allowed some extra for
    // what the envelope adds.
    const std::uint64_t sealed = sealed_length(m_mode, inner.bytes.size());
    if (sealed == 0 || sealed > kMaxMessageSize + kControlPrefixRoom + kDigestBlockSize + kGcmBlockSize)
        return false;
    // Room in front for the control message, so it needs no second copy.
    secret_bytes out(kControlPrefixRoom + static_cast<std::size_t>(sealed));
    std::uint8_t key[32] = {}, iv[16] = {};
    const envelope_keys keys = Keys(key, iv);
    wire_error error = wire_error::ok;
    const std::size_t written = seal_message(m_mode, inner.bytes.data(), inner.bytes.size(), seq, keys,
                                             out.bytes.data() + kControlPrefixRoom, static_cast<std::size_t>(sealed),
                                             &error);
    // Wiped before the result is looked at, so that a failed sealing leaves no key on the stack
    // either.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    // The buffer is sent up to its end, so a shorter result would put unwritten bytes on the wire.
    if (written != sealed)
        return false;
    std::size_t start = kControlPrefixRoom;
    // The control message goes right before the sealed bytes and is itself not sealed. With 60
    // bytes of control text the sending starts at kControlPrefixRoom - 60. The fit check keeps
    // this subtraction from going below zero.
    if (first && prefix && prefix_text && *prefix_text && p2p_control_fits_prefix(prefix_text)) {
        const std::string control = build_p2p_control_msg(prefix_text);
        start -= control.size();
        std::memcpy(out.bytes.data() + start, control.data(), control.size());
    }
    return SendBytes(out.bytes.data() + start, out.bytes.size() - start, chunk, pause_ms);
}

// Reads head, extension and body in separate steps, because the head has to tell how much follows.
// A false result can leave part of a message unread in the stream.
bool VQSyncSocketWrapper::RecvStream(MsgBuf& buf)
{
    std::uint8_t* raw = buf.raw;
    if (!Recv(raw, kMsgHeadSize))
        return false;
    const MsgHeadWrap wire = MsgHeadWrap::read(raw);
    // The lengths are needed before the rest can be read, so a scrambled head is decoded
    // separately here. The bytes in `raw` stay scrambled until everything has arrived.
    const MsgHeadWrap known = wire.scrambled() ? peek_scrambled_head(raw) : wire;
    const std::size_t ext = known.extension_length();
    const std::uint64_t total = known.total_length();
    // Checked before the size is used to read or to allocate anything.
    if (total > kMaxMessageSize) {
        std::printf("**************Msgbuf is not big enough, and data is too big(%u), type:%u, sub type:%u, size:%u, "
                    "seq:%u\n",
                    known.size, known.main, known.sub, known.size, known.seq);
        return false;
    }
    if (!Recv(raw + kMsgHeadSize, static_cast<unsigned>(ext)))
        return false;
    std::uint8_t* body = raw + kMsgHeadSize + ext;
    // Extension and body share the inline area; a body that does not fit with its
    // extension goes to a block of its own.
    if (ext + std::uint64_t{known.size} > MsgBuf::kDataSize) {
        // A failed allocation gives null and is reported as false, without an exception.
        buf.large.reset(new (std::nothrow) std::uint8_t[known.size]());
        if (!buf.large)
            return false;
        buf.large_size = known.size;
        body = buf.large.get();
    }
    if (!Recv(body, known.size))
        return false;
    if (wire.scrambled()) {
        // The first two bytes are left as they came. Head and extension lie together and are
        // decoded in one run; the body has its own, as it may be in the separate block.
        vq_descramble(raw + 2, kMsgHeadSize - 2 + ext);
        vq_descramble(body, known.size);
    }
    // Read again from the decoded bytes, so that buf.head and buf.raw agree.
    buf.head = MsgHeadWrap::read(raw);
    return true;
}

bool VQSyncSocketWrapper::RecvDatagram(MsgBuf& buf)
{
    // Carries the room available into the call and the length received out of it.
    unsigned got = sizeof buf.raw;
    if (!RecvFrom(buf.raw, &got, nullptr, nullptr))
        return false;
    // A shorter datagram holds no complete head to read lengths from.
    if (got < kMsgHeadSize)
        return false;
    const MsgHeadWrap wire = MsgHeadWrap::read(buf.raw);
    // Equality also proves that extension and body lie inside `raw`, so a datagram needs no
    // separate block.
    const MsgHeadWrap known = wire.scrambled() ? peek_scrambled_head(buf.raw) : wire;
    // A datagram holds exactly one whole message.
    if (known.total_length() != got)
        return false;
    if (wire.scrambled() && !descramble_message(buf.raw, got))
        return false;
    buf.head = MsgHeadWrap::read(buf.raw);
    return true;
}

// Replaces a received envelope by the message inside it, laid out as if that message had arrived
// without one. On failure buf.head still describes the envelope.
bool VQSyncSocketWrapper::OpenEnvelope(MsgBuf& buf, bool* device_flag)
{
    const std::size_t ext = buf.head.extension_length();
    std::uint8_t key[32] = {}, iv[16] = {};
    const envelope_keys keys = Keys(key, iv);
    opened_message opened;
    if (!buf.large) {
        const std::size_t len = static_cast<std::size_t>(buf.head.total_length());
        opened = m_mode == VQ_PROTECT_AES256_GCM ? open_gcm_envelope(buf.raw, len, keys, sizeof buf.raw)
                                                 : open_digest_envelope(buf.raw, len, keys, sizeof buf.raw);
        // The inner message starts further on in the same array, so source and target can overlap;
        // memcpy would be undefined here.
        if (opened.error == wire_error::ok)
            std::memmove(buf.raw, buf.raw + opened.offset, opened.length);
    } else {
        // The envelope is whole only across the two areas: open a joined copy.
        secret_bytes joined(static_cast<std::size_t>(buf.head.total_length()));
        std::memcpy(joined.bytes.data(), buf.raw, kMsgHeadSize + ext);
        std::memcpy(joined.bytes.data() + kMsgHeadSize + ext, buf.large.get(), buf.large_size);
        opened = m_mode == VQ_PROTECT_AES256_GCM
                     ? open_gcm_envelope(joined.bytes.data(), joined.bytes.size(), keys, joined.bytes.size())
                     : open_digest_envelope(joined.bytes.data(), joined.bytes.size(), keys, joined.bytes.size());
        if (opened.error == wire_error::ok) {
            const std::uint8_t* inner = joined.bytes.data() + opened.offset;
            const MsgHeadWrap ih = MsgHeadWrap::read(inner);
            // The inner message has to fit the areas that exist already: its extension goes
            // inline, its body into the block that was allocated for the envelope.
            if (ih.extension_length() > MsgBuf::kDataSize || ih.size > buf.large_size) {
                opened.error = wire_error::inner_too_big;
            } else {
                std::memcpy(buf.raw, inner, kMsgHeadSize + ih.extension_length());
                // large_size keeps the envelope's size; the length of the inner body is the head's
                // `size`.
                std::memcpy(buf.large.get(), inner + kMsgHeadSize + ih.extension_length(), ih.size);
            }
        }
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    // In the other modes and after other errors the caller's value is left alone, so it has to be
    // initialised before the call.
    if (m_mode == VQ_PROTECT_AES256_GCM && device_flag &&
        (opened.error == wire_error::ok || opened.error == wire_error::auth_failed))
        *device_flag = opened.device_event != 0;
    if (opened.error != wire_error::ok) {
        if (opened.error == wire_error::inner_too_big)
            std::printf("======srp receive device msghead error\n");
        return false;
    }
    buf.head = MsgHeadWrap::read(buf.raw);
    return true;
}

bool VQSyncSocketWrapper::RecvMsg(MsgBuf& buf, bool* device_flag)
{
    // Everything from an earlier receive is dropped first, so one buffer can serve several calls,
    // as it does in SrpExchange().
    buf.head = MsgHeadWrap();
    std::memset(buf.raw, 0, sizeof buf.raw);
    buf.release_large();
    if (!(m_tcp ? RecvStream(buf) : RecvDatagram(buf)))
        return false;
    if (buf.head.main != kMainEnvelope)
        return true;
    // Without an encrypted mode there is no key to open the envelope with, so the caller gets it
    // as it arrived.
    if (m_mode != VQ_PROTECT_AES128_OFB && m_mode != VQ_PROTECT_AES256_GCM)
        return true;
    return OpenEnvelope(buf, device_flag);
}

// Makes three round trips: A and the identity against B and the salt, the proof M1 against M2, and
// then the caller's request under the announced mode. The caller must have set m_mode to plain.
// True means that `reply` holds an answer, which may be a refusal in its ack; false means that
// sending, receiving, parsing or the proof failed.
bool VQSyncSocketWrapper::SrpExchange(const MsgHeadWrap& head, const void* payload, MsgBuf& reply, int announced,
                                      bool* device_flag)
{
    std::string user, password;
    {
        // The credentials are copied under the lock, so that it is not held while waiting for the
        // network.
        std::lock_guard<std::mutex> lock(m_connection->mutex);
        user = m_connection->user;
        password = m_connection->password;
    }
    const std::string identity = srp6_identity(user);
    string_piece A, M1;
    const bool started = m_srp.init_user_password(identity, password.c_str(), "1024") && m_srp.get_A(A);
    // Wiped before `started` is looked at, so a failed start leaves no password behind either.
    if (!password.empty())
        OPENSSL_cleanse(&password[0], password.size());
    if (!started)
        return false;

    // The builders return a complete message, which is split here into the head and payload that
    // SendMsg() expects.
    auto send_framed = [this](const std::vector<std::uint8_t>& msg) {
        if (msg.size() < kMsgHeadSize)
            return false;
        const MsgHeadWrap h = MsgHeadWrap::read(msg.data());
        return SendMsg(h, msg.data() + kMsgHeadSize, false, 0, 0, false, nullptr);
    };
    auto text_piece = [](const std::string& s) { return string_piece(s.data(), static_cast<std::uint32_t>(s.size())); };

    if (!send_framed(build_srp_start(A, identity, next_message_sequence())) || !RecvMsg(reply, nullptr))
        return false;
    // A refusal at this stage is a valid answer, so its code is translated and the call succeeds
    // without going on to the proof.
    if (reply.head.ack != 0) {
        map_final_ack(reply);
        return true;
    }
    std::string B, salt, M2;
    if (!parse_srp_start_reply(reply.body(), reply.head.size, &B, &salt) ||
        !m_srp.get_M1(text_piece(B), text_piece(salt), M1))
        return false;
    if (!send_framed(build_srp_proof(M1, next_message_sequence())) || !RecvMsg(reply, nullptr))
        return false;
    if (reply.head.ack != 0) {
        map_final_ack(reply);
        return true;
    }
    // M2 shows that the peer took part in the same key agreement. Until it is verified the mode
    // stays plain and the real request is not sent. The ack set here tells the caller of this
    // failure apart from a broken connection.
    if (!parse_srp_proof_reply(reply.body(), reply.head.size, &M2) || !m_srp.authenticated(text_piece(M2))) {
        reply.head.ack = kAckSrpProofFailed;
        return false;
    }
    // The mode changes between the last clear message and the request, because SendMsg() seals by
    // m_mode and Keys() chooses the key by it.
    m_mode = announced;
    m_srp.set_mode(announced);
    if (!SendMsg(head, payload, false, 0, 0, false, nullptr) || !RecvMsg(reply, device_flag))
        return false;
    map_final_ack(reply);
    return true;
}

// Takes one of three routes. A login message goes out as a probe and may lead to the SRP exchange;
// another message with `login` set goes straight to SRP if the connection has an encrypted mode on
// record; everything else is a single round trip.
bool VQSyncSocketWrapper::SendAndRecvMsg(const MsgHeadWrap& head, const void* payload, MsgBuf& reply, bool login,
                                         bool prefix, const char* prefix_text, bool* device_flag)
{
    // Taken before anything is received, since only the first reply may set the mode.
    const bool first_recv = first_recv_pending();
    if (login && m_connection && is_login_main(head.main)) {
        // The probe carries the request with its credential area blanked.
        const std::size_t area = head.sub == kSubLongCredentials ? kLoginCredentialAreaSub621 : kLoginCredentialArea;
        const std::size_t ext = head.extension_length();
        // The credential area must lie wholly inside the body, or blanking it would write past the
        // end of the probe.
        if (head.size < area || !payload)
            return false;
        secret_bytes probe(ext + head.size);
        std::memcpy(probe.bytes.data(), payload, probe.bytes.size());
        // The area starts at the body, right after the extension, which is sent unchanged.
        std::memset(probe.bytes.data() + ext, 0, area);
        if (!SendMsg(head, probe.bytes.data(), true, 0, 0, prefix, prefix_text) || !RecvMsg(reply, device_flag))
            return false;
        // With any other ack the peer has answered the probe itself, and that answer is the
        // result. The real credentials are then never sent.
        if (reply.head.ack != kAckSrpRequired) {
            if (first_recv)
                m_mode = reply.head.head_protection_mode();
            return true;
        }
        std::uint32_t announced = 0;
        // An announcement that is missing or names an unknown mode ends the login before any SRP
        // message is sent.
        if (!read_announced_mode(reply.body(), reply.head.size, &announced) ||
            !is_known_protection_mode(announced)) {
            reply.head.ack = kAckSrpProofFailed;
            return false;
        }
        // No session key exists yet, so the exchange itself runs in clear.
        m_mode = VQ_PROTECT_PLAIN;
        return SrpExchange(head, payload, reply, static_cast<int>(announced), device_flag);
    }
    if (login && m_connection) {
        const int recorded = m_connection->recorded_crypto_mode();
        if (recorded == VQ_PROTECT_AES128_OFB || recorded == VQ_PROTECT_AES256_GCM) {
            m_mode = VQ_PROTECT_PLAIN; // the exchange runs in clear
            return SrpExchange(head, payload, reply, recorded, device_flag);
        }
    }
    if (!SendMsg(head, payload, false, 0, 0, prefix, prefix_text) || !RecvMsg(reply, device_flag))
        return false;
    // Messages after this one use the protection that the peer's first reply shows.
    if (first_recv)
        m_mode = reply.head.head_protection_mode();
    return true;
}

// Sends the frame as a series of packs. The frame's bytes must follow its head directly in memory,
// because `total` bytes are read from the address of `frame`. The length of that part is the u32
// at offset 12.
bool VQSyncSocketWrapper::SendFrame(const VQFrameHead& frame)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&frame);
    const std::uint64_t total = kFrameHeadSize + std::uint64_t{load_u32(bytes + 12)};
    if (total > kMaxMessageSize)
        return false;
    std::uint8_t pack[kPackHeadSize + kPackPayloadMax];
    const std::uint32_t count = v0_pack_count(static_cast<std::uint32_t>(total - kFrameHeadSize));
    for (std::uint32_t no = 0; no < count; ++no) {
        const std::size_t len = v0_build_pack(bytes, static_cast<std::size_t>(total), no, pack, sizeof pack);
        // A failure midway leaves the earlier packs sent; nothing takes them back.
        if (len == 0 || !Send(pack, static_cast<unsigned>(len)))
            return false;
    }
    return true;
}

// Receives a single pack. pack.length is 0 after every failure, so a caller can tell by it that
// the data is not to be used.
bool VQSyncSocketWrapper::RecvPack(PackBuf& pack)
{
    pack.length = 0;
    if (m_tcp) {
        if (!Recv(pack.data, kPackHeadSize))
            return false;
        const PackHead head = PackHead::read(pack.data);
        const std::size_t ext = head.extension_length();
        // Refused before its payload is read: the stream stays where it is.
        if (head.payload_len > kPackPayloadMax)
            return false;
        if (!Recv(pack.data + kPackHeadSize, static_cast<unsigned>(ext)) ||
            !Recv(pack.data + kPackHeadSize + ext, head.payload_len))
            return false;
        pack.length = kPackHeadSize + ext + head.payload_len;
    } else {
        unsigned got = kPackDatagramMax;
        if (!RecvFrom(pack.data, &got, nullptr, nullptr))
            return false;
        // The lengths come from the datagram itself, so they are compared with the size received
        // before the head is relied on.
        if (!v0_datagram_consistent(pack.data, got))
            return false;
        pack.length = got;
    }
    // Applies to both transports, after the pack is complete. On TCP a pack refused here has been
    // read in full, so the next one can follow.
    if (!v0_pack_acceptable(PackHead::read(pack.data))) {
        pack.length = 0;
        return false;
    }
    return true;
}

// Sends the same memory layout as SendFrame(), but as one message and not in packs.
bool VQSyncSocketWrapper::SendFrameV1(const VQFrameHead& frame, bool encrypt)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&frame);
    const std::uint64_t total = kFrameHeadSize + std::uint64_t{load_u32(bytes + 12)};
    if (total > kMaxMessageSize)
        return false;
    const std::uint32_t seq = ++m_counter;
    std::uint8_t key[32] = {}, iv[16] = {};
    envelope_keys keys;
    if (encrypt) {
        keys = Keys(key, iv);
        // Keys() returns 32 bytes only in AES-256-GCM mode, so an encrypted frame is refused in
        // every other mode, after its sequence number has been taken.
        if (keys.key_len != 32)
            return false;
    }
    std::vector<std::uint8_t> msg;
    const bool built = build_frame_msg_v1(bytes, static_cast<std::size_t>(total), encrypt, seq, m_mode, keys, msg);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    if (!built)
        return false;
    return m_tcp ? Send(msg.data(), static_cast<unsigned>(msg.size()))
                 : SendTo(msg.data(), static_cast<unsigned>(msg.size()));
}

// Reads one frame message from the stream into `buf` and opens it there. The result is described
// by the offset and length in `buf`.
bool VQSyncSocketWrapper::RecvFrameV1(FrameBuf& buf, void* head_out, unsigned& cipher_length)
{
    cipher_length = 0;
    // Reset first, so that a failed call does not leave the frame of an earlier one in view.
    buf.frame_offset = 0;
    buf.frame_length = 0;
    std::uint8_t outer[kMsgHeadSize];
    if (!Recv(outer, kMsgHeadSize))
        return false;
    const MsgHeadWrap head = MsgHeadWrap::read(outer);
    // Refused without reading on: not a frame message, or one past the protocol's limit.
    if (head.main != kMainEnvelope || head.extension_length() != 0 || head.total_length() > kMaxMessageSize)
        return false;
    if (!buf.reserve(head.size) || !Recv(buf.data.get(), head.size))
        return false;
    std::uint8_t key[32] = {}, iv[16] = {};
    const v1_frame_result r = open_frame_msg_v1(outer, buf, Keys(key, iv));
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    // Set before the error check, so the caller learns this length even when opening fails.
    cipher_length = r.encrypted_length;
    if (r.error != wire_error::ok)
        return false;
    // Only the two bytes at offset 4 of the caller's head are written, so `head_out` needs room
    // for at least six.
    if (head_out)
        store_u16(static_cast<std::uint8_t*>(head_out) + 4, r.inner_main);
    return true;
}

// Joins both parts and passes them to one Send() call, without sealing, sequence number or any
// change to the bytes.
bool VQSyncSocketWrapper::SendRaw(const void* head, unsigned head_length, const void* body, unsigned body_length)
{
    // A null pointer is accepted only with a length of 0. The sum is formed in 64 bits, because
    // two large 32-bit lengths could wrap to a small one.
    if ((head_length && !head) || (body_length && !body) || std::uint64_t{head_length} + body_length > 0xFFFFFFFFu)
        return false;
    std::vector<std::uint8_t> out(std::size_t{head_length} + body_length);
    if (head_length)
        std::memcpy(out.data(), head, head_length);
    if (body_length)
        std::memcpy(out.data() + head_length, body, body_length);
    return Send(out.data(), static_cast<unsigned>(out.size()));
}
