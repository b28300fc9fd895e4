/*
 * Lays out the two messages the client sends during the login and takes the hexadecimal texts out
 * of the device's two answers. Each builder fills the body first and with_head then puts the head
 * in front, because the head carries the size of the finished body. The parsers take a body
 * without its head, count offsets from its first byte and look for a text's NUL only inside the
 * body.
 */
#include "srp6/srp6_msg.h"

#include <cstring>

#include "vq_common/vq_bytes.h"
#include "vq_common/vq_hex.h"
#include "vq_common/vq_msg_head.h"

namespace vqnet {

namespace {

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    std::uint8_t b[4];
    store_u32(b, v);
    out.insert(out.end(), b, b + 4);
}

void append_text(std::vector<std::uint8_t>& out, const char* text, std::size_t len)
{
    out.insert(out.end(), text, text + len);
    out.push_back(0);
}

std::vector<std::uint8_t> with_head(std::uint16_t sub, std::uint32_t seq, std::vector<std::uint8_t> body)
{
    std::vector<std::uint8_t> msg(kMsgHeadSize);
    MsgHeadWrap head;
    head.main = kMainSrp;
    head.sub = sub;
    head.size = static_cast<std::uint32_t>(body.size());
    head.seq = seq;
    head.write(msg.data());
    msg.insert(msg.end(), body.begin(), body.end());
    return msg;
}

// A NUL-terminated, non-empty hex text starting at `at` whose NUL lies before `end`.
bool read_text(const std::uint8_t* body, std::uint64_t at, std::uint64_t end, std::string* out)
{
    // Keeps end - at from wrapping; a proof reply of eight bytes or fewer is refused here.
    if (at >= end)
        return false;
    const void* nul = std::memchr(body + at, 0, static_cast<std::size_t>(end - at));
    if (!nul)
        return false;
    const std::size_t len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (body + at));
    const char* text = reinterpret_cast<const char*>(body + at);
    if (!vq_is_hex_text(text, len))
        return false;
    out->assign(text, len);
    return true;
}

} // namespace

std::vector<std::uint8_t> build_srp_start(string_piece A, const std::string& identity, std::uint32_t seq)
{
    std::vector<std::uint8_t> body;
    const std::size_t a_len = A.data ? A.size : 0;
    // The first word counts the whole body, itself included: 4 + 4 + (len(A) + 1) + 4 + (len(I) +
    // 1). A of 256 characters and an identity of 64 give 334.
    append_u32(body, static_cast<std::uint32_t>(a_len + identity.size() + 14));
    append_u32(body, static_cast<std::uint32_t>(a_len + 1));
    append_text(body, A.data ? A.data : "", a_len);
    append_u32(body, static_cast<std::uint32_t>(identity.size() + 1));
    append_text(body, identity.data(), identity.size());
    return with_head(kSubSrpStart, seq, std::move(body));
}

std::vector<std::uint8_t> build_srp_proof(string_piece M1, std::uint32_t seq)
{
    std::vector<std::uint8_t> body;
    const std::size_t len = M1.data ? M1.size : 0;
    append_u32(body, static_cast<std::uint32_t>(len + 9));
    append_u32(body, static_cast<std::uint32_t>(len + 1));
    append_text(body, M1.data ? M1.data : "", len);
    return with_head(kSubSrpProof, seq, std::move(body));
}

bool parse_srp_start_reply(const std::uint8_t* body, std::size_t body_len, std::string* B, std::string* salt)
{
    if (!body || body_len < 8 || !B || !salt)
        return false;
    // Held in 64 bits so that a v near 2^32 cannot wrap the sums below. For v = 257 the salt's
    // length word sits at 265 and its text at 269; that word is not read, the NUL ends the salt.
    const std::uint64_t v = load_u32(body + 4);
    const std::uint64_t b_end = 8 + v;
    const std::uint64_t salt_at = b_end + 4;
    if (v == 0 || salt_at >= body_len)
        return false;
    // B may already be overwritten when the salt fails, so the outputs count only on true.
    return read_text(body, 8, b_end, B) && read_text(body, salt_at, body_len, salt);
}

bool parse_srp_proof_reply(const std::uint8_t* body, std::size_t body_len, std::string* M2)
{
    if (!body || !M2)
        return false;
    return read_text(body, 8, body_len, M2);
}

} // namespace vqnet
