/*
 * Runs one login exchange as a chain of steps that share the object's state. A start stores the
 * identity, the password and the secret a and computes A; get_M1 combines them with the device's B
 * and salt into S and both proofs; authenticated compares the device's proof and turns S into key
 * material, which get_key and get_key_iv then hand out. A step called before its predecessor
 * succeeded returns false. Secrets are wiped when they are replaced or when the object dies.
 */
#include "srp6/vq_srp6_client.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "vq_common/vq_hex.h"
#include "vq_common/vq_msg_head.h"

namespace {

struct bn_deleter {
    // Wipes the number before freeing it, so x, S and the values between them are cleared on every
    // early return too.
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_deleter>;

struct ctx_deleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using bn_ctx_ptr = std::unique_ptr<BN_CTX, ctx_deleter>;

void cleanse_string(std::string& s)
{
    // The wipe has to come first: clear() only resets the length and leaves the characters in the
    // buffer.
    if (!s.empty())
        OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// The big-number library's upper-case hex text (whole bytes, no leading zero bytes).
bool bn_text(const BIGNUM* x, std::string& out)
{
    char* text = BN_bn2hex(x);
    if (!text)
        return false;
    out.assign(text);
    OPENSSL_clear_free(text, out.size() + 1);
    return true;
}

// A hexadecimal text of the device as a number; false for empty or non-hex text.
bn_ptr parse_hex(string_piece text)
{
    if (text.empty() || !vq_is_hex_text(text.data, text.size))
        return nullptr;
    // A piece need not end with a NUL, which BN_hex2bn relies on.
    std::string copy(text.data, text.size);
    BIGNUM* out = nullptr;
    const int n = BN_hex2bn(&out, copy.c_str());
    cleanse_string(copy);
    // BN_hex2bn returns the count of digits it took, so anything but the full length means the
    // text was not converted as a whole.
    if (n != static_cast<int>(text.size)) {
        BN_clear_free(out);
        return nullptr;
    }
    return bn_ptr(out);
}

// x = H(salt | H(I ":" p)), the salt in its minimal bytes.
bn_ptr calc_x(const BIGNUM* salt, const std::string& identity, const std::string& password)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char inner[20], outer[20];
    unsigned int n = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), identity.data(), identity.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), ":", 1) != 1 ||
        EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), inner, &n) != 1)
        return nullptr;
    // Leading zero bytes of the device's text do not count: a salt of 00AB is hashed as the single
    // byte AB.
    std::vector<unsigned char> salt_bytes(static_cast<std::size_t>(BN_num_bytes(salt)));
    BN_bn2bin(salt, salt_bytes.data());
    bn_ptr x;
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1 &&
        EVP_DigestUpdate(ctx.get(), salt_bytes.data(), salt_bytes.size()) == 1 &&
        EVP_DigestUpdate(ctx.get(), inner, sizeof inner) == 1 && EVP_DigestFinal_ex(ctx.get(), outer, &n) == 1)
        x.reset(BN_bin2bn(outer, sizeof outer, nullptr));
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(outer, sizeof outer);
    return x;
}

} // namespace

vq_srp6_client::~vq_srp6_client()
{
    clear_exchange();
}

// Keeps a, A, the identity and the password, so get_M1 can run again within the same exchange,
// while the old proof and key no longer work.
void vq_srp6_client::clear_proofs()
{
    BN_clear_free(m_S);
    m_S = nullptr;
    cleanse_string(m_M1_text);
    cleanse_string(m_M2_text);
    m_authenticated = false;
    OPENSSL_cleanse(m_key_material, sizeof m_key_material);
}

void vq_srp6_client::clear_exchange()
{
    clear_proofs();
    BN_clear_free(m_a);
    BN_clear_free(m_A);
    // Nulled because the destructor and the next start come through here again and would free them
    // twice. The group is shared and is only let go.
    m_a = m_A = nullptr;
    cleanse_string(m_A_text);
    cleanse_string(m_password);
    m_identity.clear();
    m_group = nullptr;
}

bool vq_srp6_client::init_user_password(const std::string& identity, const char* password, const char* group_name)
{
    std::uint8_t a[kSecretBytes];
    if (RAND_priv_bytes(a, sizeof a) != 1)
        return false;
    const bool ok = init_user_password_with_a(identity, password, group_name, a, sizeof a);
    OPENSSL_cleanse(a, sizeof a);
    return ok;
}

bool vq_srp6_client::init_user_password_with_a(const std::string& identity, const char* password,
                                               const char* group_name, const std::uint8_t* a, std::size_t a_len)
{
    // Comes before the argument checks, so a refused start leaves no older exchange to continue.
    clear_exchange();
    if (identity.empty() || !password || !a || a_len == 0)
        return false;
    m_group = vqnet::srp_group_by_name(group_name);
    if (!m_group)
        return false;
    m_identity = identity;
    // Kept until get_M1, since x needs the salt, which arrives only with the device's reply.
    m_password = password;
    bn_ctx_ptr ctx(BN_CTX_new());
    m_a = BN_secure_new();
    m_A = BN_new();
    if (!ctx || !m_a || !m_A || !BN_bin2bn(a, static_cast<int>(a_len), m_a)) {
        clear_exchange();
        return false;
    }
    // Must be set before the power is taken: the flag makes BN_mod_exp use its constant-time path
    // for the secret exponent.
    BN_set_flags(m_a, BN_FLG_CONSTTIME);
    if (!BN_mod_exp(m_A, m_group->g, m_a, m_group->N, ctx.get()) || !bn_text(m_A, m_A_text)) {
        clear_exchange();
        return false;
    }
    return true;
}

bool vq_srp6_client::get_A(string_piece& out) const
{
    if (m_A_text.empty())
        return false;
    out = string_piece(m_A_text.data(), static_cast<std::uint32_t>(m_A_text.size()));
    return true;
}

bool vq_srp6_client::get_M1(string_piece B_text, string_piece salt_text, string_piece& M1)
{
    clear_proofs();
    if (!m_group || !m_A)
        return false;
    const BIGNUM* N = m_group->N;
    const BIGNUM* g = m_group->g;
    bn_ptr B = parse_hex(B_text);
    bn_ptr salt = parse_hex(salt_text);
    bn_ctx_ptr ctx(BN_CTX_new());
    bn_ptr rem(BN_new());
    // The remainder serves only the zero test; a B of N or more is refused, not reduced.
    if (!B || !salt || !ctx || !rem || !BN_nnmod(rem.get(), B.get(), N, ctx.get()))
        return false;
    // A device value B with B mod N = 0 would force S to 0 (RFC 5054, 2.5.4).
    if (BN_is_zero(rem.get()) || BN_ucmp(B.get(), N) >= 0)
        return false;
    bn_ptr u(vqnet::srp_hash_padded(N, m_A, B.get()));
    // With u = 0 the term u * x would drop out of the exponent of S.
    if (!u || BN_is_zero(u.get()))
        return false;
    bn_ptr k(vqnet::srp_hash_padded(N, N, g));
    bn_ptr x = calc_x(salt.get(), m_identity, m_password);
    bn_ptr gx(BN_secure_new()), kgx(BN_secure_new()), base(BN_secure_new()), ux(BN_secure_new()),
        exp(BN_secure_new()), S(BN_secure_new());
    if (!k || !x || !gx || !kgx || !base || !ux || !exp || !S)
        return false;
    // The flags go on the two secret exponents before their powers are taken. Small numbers show
    // the formula: N = 23, g = 5, x = 3, k = 2, a = 6, u = 2, B = 1. Then g^x = 10, k * g^x = 20,
    // the base is 1 - 20 = 4 mod 23, the exponent 6 + 2 * 3 = 12, and S = 4^12 = 4 mod 23.
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    BN_set_flags(exp.get(), BN_FLG_CONSTTIME);
    // S = (B - k * g^x) ^ (a + u * x) mod N
    if (!BN_mod_exp(gx.get(), g, x.get(), N, ctx.get()) || !BN_mod_mul(kgx.get(), k.get(), gx.get(), N, ctx.get()) ||
        !BN_mod_sub(base.get(), B.get(), kgx.get(), N, ctx.get()) || !BN_mul(ux.get(), u.get(), x.get(), ctx.get()) ||
        !BN_add(exp.get(), m_a, ux.get()) || !BN_mod_exp(S.get(), base.get(), exp.get(), N, ctx.get()))
        return false;
    // SRC_Calc_M1 reads the identity up to its first NUL while calc_x hashes its full length, so
    // an identity must not contain a NUL.
    bn_ptr m1(SRC_Calc_M1(N, g, m_identity.c_str(), salt.get(), m_A, B.get(), S.get()));
    if (!m1)
        return false;
    bn_ptr m2(SRC_Calc_M2(N, m_A, m1.get(), S.get()));
    if (!m2 || !bn_text(m1.get(), m_M1_text) || !bn_text(m2.get(), m_M2_text)) {
        clear_proofs();
        return false;
    }
    // Handed over only after both proof texts exist, because a non-null m_S is what tells
    // authenticated that this step succeeded.
    m_S = S.release();
    M1 = string_piece(m_M1_text.data(), static_cast<std::uint32_t>(m_M1_text.size()));
    return true;
}

bool vq_srp6_client::authenticated(string_piece M2)
{
    // The lengths must match before CRYPTO_memcmp may read both texts. The expected text is
    // upper-case, so the same proof in lower case is refused.
    if (!m_S || m_M2_text.empty() || !M2.data || M2.size != m_M2_text.size() ||
        CRYPTO_memcmp(M2.data, m_M2_text.data(), M2.size) != 0)
        return false;
    std::string text;
    if (!bn_text(m_S, text))
        return false;
    // Zeroed first, so bytes that the two conversions leave alone are zero and not remains of
    // earlier material.
    OPENSSL_cleanse(m_key_material, sizeof m_key_material);
    vq_string_to_hex(text.c_str(), static_cast<int>(text.size()), m_key_material, kKeyBlock);
    // Reverses the characters, not the bytes: 12AB becomes BA21, so the halves of each byte change
    // places too. This text fills the second block, which get_key_iv returns as the IV.
    std::reverse(text.begin(), text.end());
    vq_string_to_hex(text.c_str(), static_cast<int>(text.size()), m_key_material + kKeyBlock, kKeyBlock);
    cleanse_string(text);
    m_authenticated = true;
    return true;
}

bool vq_srp6_client::get_key(string_piece& out) const
{
    if (!m_authenticated)
        return false;
    // The mode is read at this call, so set_mode has to come before it; get_key_iv ignores the
    // mode.
    const std::uint32_t len = m_mode == vqnet::VQ_PROTECT_AES256_GCM ? 32u : static_cast<std::uint32_t>(kKeyBlock);
    out = string_piece(reinterpret_cast<const char*>(m_key_material), len);
    return true;
}

bool vq_srp6_client::get_key_iv(string_piece& key, string_piece& iv) const
{
    if (!m_authenticated)
        return false;
    key = string_piece(reinterpret_cast<const char*>(m_key_material), static_cast<std::uint32_t>(kKeyBlock));
    iv = string_piece(reinterpret_cast<const char*>(m_key_material + kKeyBlock), static_cast<std::uint32_t>(kKeyBlock));
    return true;
}

namespace vqnet {

std::string srp6_identity(const std::string& user)
{
    unsigned char md[32];
    unsigned int n = 0;
    // An empty result makes the start refuse the identity, so a failed digest ends the login
    // there.
    if (EVP_Digest(user.data(), user.size(), md, &n, EVP_sha256(), nullptr) != 1 || n != sizeof md)
        return {};
    char text[65];
    vq_hex_to_string(md, sizeof md, text, sizeof text);
    return text;
}

} // namespace vqnet
