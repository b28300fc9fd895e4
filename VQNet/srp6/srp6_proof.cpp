/*
 * Computes the SHA-1 values of the login, namely both proofs and the padded hash behind u and k,
 * and holds the one group they are used with. Numbers are range-checked against N, written at N's
 * byte length into a padded_block and hashed from there, so the position of a value never depends
 * on its leading zeros. Each digest comes back as a new number that the caller owns.
 */
#include "srp6/srp6_proof.h"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

constexpr int kSha1Size = 20;

// The 1024-bit prime of RFC 5054, Appendix A.
constexpr char kGroup1024N[] =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0E0D5D8E2"
    "50B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC68EDBC3C05726CC0"
    "2FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3";

using md_ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// N itself is accepted only as the same pointer, which is what lets srp_hash_padded take N as its
// first number for k. An equal number in another object is refused.
bool below_n(const BIGNUM* x, const BIGNUM* N)
{
    return x && (x == N || BN_ucmp(x, N) < 0);
}

bool sha1(const unsigned char* data, std::size_t len, unsigned char out[kSha1Size])
{
    unsigned int n = 0;
    return EVP_Digest(data, len, out, &n, EVP_sha1(), nullptr) == 1 && n == kSha1Size;
}

// The numbers one after another, each padded to n bytes; cleansed when freed.
struct padded_block {
    // Sized once per build, so no outgrown buffer with a copy of S is left behind uncleansed.
    std::vector<unsigned char> bytes;
    ~padded_block() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    bool build(std::initializer_list<const BIGNUM*> numbers, int n)
    {
        bytes.assign(numbers.size() * static_cast<std::size_t>(n), 0);
        std::size_t at = 0;
        for (const BIGNUM* x : numbers) {
            // BN_bn2binpad fills with zeros on the left and returns -1 when the number does not
            // fit: with n = 128, generator 2 becomes 127 zero bytes and 02.
            if (BN_bn2binpad(x, bytes.data() + at, n) != n)
                return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
};

BIGNUM* digest_to_bn(const unsigned char md[kSha1Size])
{
    // A digest's leading zero bytes vanish in the number; padded_block puts them back when M1 is
    // hashed into M2.
    return BN_bin2bn(md, kSha1Size, nullptr);
}

} // namespace

BIGNUM* SRC_Calc_M1(const BIGNUM* N, const BIGNUM* g, const char* I, const BIGNUM* s, const BIGNUM* A,
                    const BIGNUM* B, const BIGNUM* S)
{
    if (!N || !g || !I || !below_n(s, N) || !below_n(A, N) || !below_n(B, N) || !below_n(S, N))
        return nullptr;
    const int n = BN_num_bytes(N);
    padded_block padN;
    if (!padN.build({N}, n))
        return nullptr;
    unsigned char hn[kSha1Size], hg[kSha1Size], hi[kSha1Size];
    // g is hashed unpadded here, as the single byte 02 for this group, whereas k hashes it padded;
    // mixing up the two forms changes M1.
    std::vector<unsigned char> gbytes(static_cast<std::size_t>(BN_num_bytes(g)));
    BN_bn2bin(g, gbytes.data());
    if (!sha1(padN.bytes.data(), padN.bytes.size(), hn) || !sha1(gbytes.data(), gbytes.size(), hg) ||
        !sha1(reinterpret_cast<const unsigned char*>(I), std::strlen(I), hi))
        return nullptr;
    for (int i = 0; i < kSha1Size; ++i)
        hn[i] ^= hg[i];
    padded_block values;
    // The salt is padded to full width here, unlike in calc_x. For the 1024-bit group this block
    // is 4 * 128 = 512 bytes.
    if (!values.build({s, A, B, S}, n))
        return nullptr;
    md_ctx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char m1[kSha1Size];
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), hn, kSha1Size) != 1 || EVP_DigestUpdate(ctx.get(), hi, kSha1Size) != 1 ||
        EVP_DigestUpdate(ctx.get(), values.bytes.data(), values.bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), m1, &len) != 1 || len != kSha1Size)
        return nullptr;
    return digest_to_bn(m1);
}

BIGNUM* SRC_Calc_M2(const BIGNUM* N, const BIGNUM* A, const BIGNUM* M1, const BIGNUM* S)
{
    if (!N || !below_n(A, N) || !below_n(M1, N) || !below_n(S, N))
        return nullptr;
    padded_block values;
    unsigned char m2[kSha1Size];
    if (!values.build({A, M1, S}, BN_num_bytes(N)) || !sha1(values.bytes.data(), values.bytes.size(), m2))
        return nullptr;
    return digest_to_bn(m2);
}

namespace vqnet {

const srp_group* srp_group_by_name(const char* name)
{
    // Built on the first call, under the language's guard for static locals, and never freed, so
    // the returned group stays valid for later exchanges. A failed build is not repeated: each
    // later call returns null.
    static BIGNUM* N = [] {
        BIGNUM* n = nullptr;
        return BN_hex2bn(&n, kGroup1024N) ? n : nullptr;
    }();
    static BIGNUM* g = [] {
        BIGNUM* v = BN_new();
        if (v && !BN_set_word(v, 2)) {
            BN_free(v);
            v = nullptr;
        }
        return v;
    }();
    static const srp_group group{N, g};
    if (!name || std::strcmp(name, "1024") != 0 || !N || !g)
        return nullptr;
    return &group;
}

BIGNUM* srp_hash_padded(const BIGNUM* N, const BIGNUM* x, const BIGNUM* y)
{
    if (!N || !below_n(x, N) || !below_n(y, N))
        return nullptr;
    padded_block values;
    unsigned char md[kSha1Size];
    if (!values.build({x, y}, BN_num_bytes(N)) || !sha1(values.bytes.data(), values.bytes.size(), md))
        return nullptr;
    return digest_to_bn(md);
}

} // namespace vqnet
