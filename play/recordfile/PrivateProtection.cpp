/*
 * Encrypts, marks and checks the frames of a protected recording, and seals the block that ends
 * it. Password and salt are stretched into an AES key and the first part of every IV; the rest of
 * the IV comes from the frame's time or, for the final block, from the salt. Protecting a frame
 * computes its check value over the plain payload, encrypts a range chosen by frame type and fills
 * a trailer; unprotecting finds the trailer, decrypts and then compares. Check values of P and V
 * frames are chained, so one checker has to see the frames in file order.
 */
#include "PrivateProtection.h"

#include <array>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "BaseRecordFile.h"
#include "PrivateLayout.h"
#include "toolkit/vq_byte_order.h"
#include "vq_frame.h"

namespace vqpriv {

// Fixed key and IV of the "TOBRFile" password check. The format only needs every reader
// to use the same ones; they protect nothing.
const unsigned char kHeaderPasswordKey[16] = {0x56, 0x51, 0x2d, 0x50, 0x6c, 0x61, 0x79, 0x2d,
                                              0x48, 0x65, 0x61, 0x64, 0x65, 0x72, 0x4b, 0x31};
const unsigned char kHeaderPasswordIv[16] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                                             0x38, 0x39, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46};

namespace {

// Only its four letters are stored, not the zero byte.
constexpr char kTrailerTag[] = "ZKFt";

// Tables for the check register, eight bytes per step ("slicing by 8"): table k gives the
// effect of a byte followed by k zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

const CrcTables& CrcTable()
{
    // Built on the first call; initialisation of a local static is thread-safe.
    static const CrcTables tables = [] {
        CrcTables t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        // Each table pushes the entries of the one before through one more zero byte, so the
        // tables must be filled in rising order of k.
        for (size_t k = 1; k < 8; ++k)
            for (uint32_t i = 0; i < 256; ++i)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        return t;
    }();
    return tables;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool RunCipher(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv, const unsigned char* in,
               unsigned char* out, size_t len, bool encrypt)
{
    // OpenSSL takes the length as an int.
    if (len > static_cast<size_t>(INT32_MAX))
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0, tail = 0;
    // With padding off the output is exactly as long as the input, which the last comparison
    // confirms; a block cipher then needs whole blocks. The context is freed on every way out.
    return ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
           EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) == 1 &&
           EVP_CipherFinal_ex(ctx.get(), out + n, &tail) == 1 && static_cast<size_t>(n + tail) == len;
}

} // namespace

#if defined(__x86_64__)
// The register over whole 16-byte blocks (at least 64 bytes) by carry-less multiplication:
// four lanes fold 64 bytes per step, then fold to 128 and 64 bits and reduce (Barrett).
// The constants are powers of x modulo the bit-reflected polynomial.
__attribute__((target("pclmul,sse4.1"))) static uint32_t CheckRegisterFolded(uint32_t r, const unsigned char* p, size_t n)
{
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4ULL, 0x01c6e41596ULL};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0ULL, 0x00ccaa009eULL};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124ULL, 0x0000000000ULL};
    alignas(16) static const uint64_t poly[] = {0x01db710641ULL, 0x01f7011641ULL};

    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x00));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x10));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x20));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x30));
    // The running register goes into the first four bytes, just as the table version does with its
    // first word, so both can continue an earlier result.
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(r)));
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    p += 64;
    n -= 64;
    // Each lane multiplies its low and high halves by separate constants and adds the data 64
    // bytes further on. With n = 208, 144 bytes remain after loading; two rounds leave 16 for the
    // single-lane loop below.
    while (n >= 64) {
        const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        const __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
        const __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
        const __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
        x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
        x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x00)));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x10)));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x20)));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0x30)));
        p += 64;
        n -= 64;
    }
    // Four lanes into one.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    // The order matters: x1 holds the earliest bytes and must be carried across x2, x3 and x4 in
    // turn.
    for (__m128i next : {x2, x3, x4}) {
        const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, next), x5);
    }
    while (n >= 16) {
        const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), x5);
        p += 16;
        n -= 16;
    }
    // 128 bits to 64.
    x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
    // Keeps the low 32 bits of each 64-bit half.
    x3 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, x3);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, x0, 0x00), x2);
    // Barrett reduction to 32 bits.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(x1, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
    x2 = _mm_and_si128(x2, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    // The reduced register ends up in the second 32-bit element, not the lowest.
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

static bool HaveCarrylessMultiply()
{
    // The folding function is compiled for these instructions whatever the build's own target is,
    // so the processor has to be asked before it is called; once is enough.
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return have;
}
#endif

uint32_t CheckRegisterPortable(uint32_t start, const unsigned char* data, size_t n)
{
    const CrcTables& t = CrcTable();
    // Neither start nor result is inverted, so checking A and then B with A's result as start
    // equals checking A and B joined.
    uint32_t r = start;
    for (; n >= 8; n -= 8, data += 8) {
        const uint32_t one = vq::LoadLe32(data) ^ r;
        const uint32_t two = vq::LoadLe32(data + 4);
        // The first of the eight bytes has seven more after it and so uses table 7; the last has
        // none and uses table 0.
        r = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^ t[4][one >> 24] ^
            t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^ t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
    }
    for (; n > 0; --n, ++data)
        r = (r >> 8) ^ t[0][(r ^ *data) & 0xFF];
    return r;
}

uint32_t CheckRegister(uint32_t start, const unsigned char* data, size_t n)
{
#if defined(__x86_64__)
    // The folding version loads 64 bytes at once and takes whole 16-byte blocks only. For n = 100
    // it handles 96 bytes and the tables finish the last 4 from its result.
    if (n >= 64 && HaveCarrylessMultiply()) {
        const size_t blocks = n & ~static_cast<size_t>(15);
        return CheckRegisterPortable(CheckRegisterFolded(start, data, blocks), data + blocks, n - blocks);
    }
#endif
    return CheckRegisterPortable(start, data, n);
}

bool Pbkdf2Sha256(const std::string& password, const unsigned char* salt, size_t saltLen, int iterations,
                  unsigned char* out, size_t outLen)
{
    if (password.size() > static_cast<size_t>(INT32_MAX) || saltLen > static_cast<size_t>(INT32_MAX) ||
        outLen > static_cast<size_t>(INT32_MAX))
        return false;
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(saltLen),
                             iterations, EVP_sha256(), static_cast<int>(outLen), out) == 1;
}

bool Aes256CbcInPlace(const unsigned char key[32], const unsigned char iv[16], unsigned char* data, size_t len,
                      bool encrypt)
{
    // Without padding only whole blocks can be processed; a length of 0 is refused too.
    if (len == 0 || len % kCipherBlock != 0)
        return false;
    return RunCipher(EVP_aes_256_cbc(), key, iv, data, data, len, encrypt);
}

bool Aes128Ofb(const unsigned char key[16], const unsigned char iv[16], const unsigned char* in, unsigned char* out,
               size_t len)
{
    // OFB XORs the data with a key stream, so the encrypting direction also decrypts.
    return RunCipher(EVP_aes_128_ofb(), key, iv, in, out, len, true);
}

bool RandomBytes(unsigned char* out, size_t len)
{
    return len <= static_cast<size_t>(INT32_MAX) && RAND_bytes(out, static_cast<int>(len)) == 1;
}

void CleanseString(std::string& s)
{
    // Wiped before clear(), which would leave the characters in memory; a plain memset could be
    // dropped by the optimiser.
    if (!s.empty())
        OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

KeyMaterial::~KeyMaterial() { Clear(); }

bool KeyMaterial::Derive(const std::string& password, const unsigned char salt[kSaltSize])
{
    // One derivation fills key and IV prefix together: the key lies first in m_bytes, the prefix
    // directly behind it.
    m_valid = Pbkdf2Sha256(password, salt, kSaltSize, kKeyDerivationIterations, m_bytes, sizeof m_bytes);
    if (!m_valid)
        Clear();
    return m_valid;
}

void KeyMaterial::Clear()
{
    OPENSSL_cleanse(m_bytes, sizeof m_bytes);
    m_valid = false;
}

bool KeyMaterial::Cipher(uint64_t ivValue, unsigned char* data, size_t len, bool encrypt) const
{
    if (!m_valid)
        return false;
    // The prefix is followed by ivValue in little-endian order: 0x0102 gives 02 01 and six zero
    // bytes. The reader needs the same value again, which is why a frame's Time has to stay
    // readable in its head and unchanged.
    unsigned char iv[16];
    std::memcpy(iv, m_bytes + kAesKeySize, kIvPrefixSize);
    for (size_t i = 0; i < 8; ++i)
        iv[kIvPrefixSize + i] = static_cast<unsigned char>(ivValue >> (8 * i));
    return Aes256CbcInPlace(m_bytes, iv, data, len, encrypt);
}

CipherRange EncryptedRange(uint8_t frameType, size_t n)
{
    CipherRange r;
    // A large key frame is encrypted only at its start. The span has to be a multiple of the
    // cipher block, or the cipher refuses it.
    if (frameType == VQ_FRAME_I && n >= kKeyFrameCipherSpan) {
        r.offset = 0;
        r.length = kKeyFrameCipherSpan;
        r.encrypted = true;
    } else if (frameType == VQ_FRAME_I || frameType == VQ_FRAME_A) {
        // Whole blocks at the end of the payload; the first n mod 16 bytes stay plain.
        r.offset = n % kCipherBlock;
        // For n = 100 the offset is 4 and the length 96.
        r.length = n - r.offset;
        r.encrypted = true;
    }
    return r;
}

uint32_t FrameChecker::Check(uint8_t frameType, const unsigned char* payload, size_t n)
{
    switch (frameType) {
    case VQ_FRAME_I:
        m_chain = 0;
        return CheckRegister(0, payload, n);
    case VQ_FRAME_A:
        return CheckRegister(0, payload, n);
    case VQ_FRAME_P:
    case VQ_FRAME_V: {
        const uint32_t value = CheckRegister(m_chain, payload, n);
        // Just 16 bits are carried on because the trailer stores no more: a value of 0x12345678
        // leaves 0x5678 both here and in the file.
        m_chain = static_cast<uint16_t>(value & 0xFFFF);
        return value;
    }
    default:
        return 0;
    }
}

int ProtectFrame(const KeyMaterial& key, FrameChecker& checker, unsigned char* frame, unsigned char trailer[kTrailerSize])
{
    auto* head = reinterpret_cast<VQFrameHead*>(frame);
    unsigned char* payload = frame + VQ_FRAME_HEAD_SIZE;
    const size_t n = head->FrameSize;
    // The size in the head is 32 bits wide and has to hold payload and trailer together.
    if (n > UINT32_MAX - kTrailerSize)
        return VQ_RF_CIPHER;
    // Taken before the encryption below overwrites the payload in place. The checker has thus
    // moved on even if the cipher then fails.
    const uint32_t check = checker.Check(head->FrameType, payload, n);
    const CipherRange range = EncryptedRange(head->FrameType, n);
    if (range.encrypted && !key.Cipher(head->Time, payload + range.offset, range.length, true))
        return VQ_RF_CIPHER;
    std::memcpy(head->Magic, VQ_FRAME_MAGIC_ENCRYPTED, 4);
    // From here the head counts the trailer as payload, although the trailer is in a buffer of its
    // own; it belongs directly behind the payload, where UnprotectFrame searches.
    head->FrameSize = static_cast<uint32_t>(n + kTrailerSize);
    std::memcpy(trailer, kTrailerTag, 4);
    const uint32_t length = kTrailerSize;
    for (int i = 0; i < 4; ++i)
        trailer[4 + i] = static_cast<unsigned char>(length >> (8 * i));
    trailer[8] = kTrailerVersion;
    trailer[9] = static_cast<unsigned char>(check & 0xFF);
    trailer[10] = static_cast<unsigned char>((check >> 8) & 0xFF);
    return 0;
}

int UnprotectFrame(const KeyMaterial& key, FrameChecker& checker, unsigned char* frame)
{
    auto* head = reinterpret_cast<VQFrameHead*>(frame);
    unsigned char* payload = frame + VQ_FRAME_HEAD_SIZE;
    const size_t size = head->FrameSize;

    // The trailer is the first "ZKFt" in the last 100 payload bytes.
    const size_t window = size < kTrailerSearchWindow ? size : kTrailerSearchWindow;
    size_t n = size;
    bool found = false;
    // With 250 payload bytes the search runs from 150 to 246. Fewer than four bytes give no round
    // at all.
    for (size_t at = size - window; at + 4 <= size; ++at) {
        if (std::memcmp(payload + at, kTrailerTag, 4) == 0) {
            n = at;
            found = true;
            break;
        }
    }
    // The range depends on the payload length without the trailer, so the trailer has to be found
    // before decrypting. Decryption and check run even when none was found; such a frame is
    // reported as damaged with its payload already changed and its head still marked encrypted.
    const CipherRange range = EncryptedRange(head->FrameType, n);
    if (range.encrypted && !key.Cipher(head->Time, payload + range.offset, range.length, false))
        return VQ_RF_CIPHER;
    const uint32_t check = checker.Check(head->FrameType, payload, n);

    // Tag, length and version and the two check bytes must all lie inside the payload,
    // and the stated length may not run past it.
    const size_t available = size - n;
    if (!found || available < kTrailerSize)
        return VQ_RF_DAMAGED;
    const uint32_t length = vq::LoadLe32(payload + n + 4);
    // A trailer longer than the one written here is accepted as long as it fits; the version has
    // to match exactly.
    if (length < kTrailerSize || length > available || payload[n + 8] != kTrailerVersion)
        return VQ_RF_DAMAGED;
    const uint16_t stored = vq::LoadLe16(payload + n + 9);
    if (stored != static_cast<uint16_t>(check & 0xFFFF)) {
        // The checker's own chain was just computed from a payload that failed the check, so it is
        // given the value stored in the file.
        checker.Resume(head->FrameType, stored);
        return VQ_RF_DAMAGED;
    }

    std::memcpy(head->Magic, VQ_FRAME_MAGIC_PLAIN, 4);
    head->FrameSize = static_cast<uint32_t>(n);
    // An audio head states the payload length a second time, so it has to follow the cut.
    if (vq_is_audio_frame(head->FrameType))
        head->AudioHead.PackLen = static_cast<uint16_t>(n);
    return 0;
}

bool SealFinalBlock(const KeyMaterial& key, const unsigned char salt[kSaltSize], uint32_t integrity, bool backInfo,
                    unsigned char out[kFinalBlockSize])
{
    FinalBlock block{};
    std::memcpy(block.Tag, backInfo ? kFinalTagBackInfo : kFinalTagPlain, 8);
    block.Integrity = integrity;
    block.Zero = 0;
    std::memcpy(out, &block, sizeof block);
    // The IV comes from the first eight salt bytes, which stand unencrypted in the file header, so
    // a reader has them before it can decrypt anything.
    uint64_t ivValue = 0;
    std::memcpy(&ivValue, salt, sizeof ivValue);
    return key.Cipher(ivValue, out, kFinalBlockSize, true);
}

bool OpenFinalBlock(const KeyMaterial& key, const unsigned char salt[kSaltSize], const unsigned char in[kFinalBlockSize],
                    uint32_t& integrity, bool& backInfo)
{
    unsigned char plain[kFinalBlockSize];
    std::memcpy(plain, in, sizeof plain);
    uint64_t ivValue = 0;
    std::memcpy(&ivValue, salt, sizeof ivValue);
    if (!key.Cipher(ivValue, plain, sizeof plain, false))
        return false;
    FinalBlock block;
    std::memcpy(&block, plain, sizeof block);
    OPENSSL_cleanse(plain, sizeof plain);
    // Decrypting without padding succeeds with a wrong key as well and merely yields noise; it is
    // the tag that shows whether the password fits. Both outputs stay untouched unless a tag
    // matches.
    if (TagIs(block.Tag, kFinalTagPlain, 8))
        backInfo = false;
    else if (TagIs(block.Tag, kFinalTagBackInfo, 8))
        backInfo = true;
    else
        return false;
    integrity = block.Integrity;
    return true;
}

bool HeaderPasswordMatches(const unsigned char value[kHeaderPasswordSize], const char* password)
{
    if (!password || !*password)
        return false;
    unsigned char plain[kHeaderPasswordSize];
    if (!Aes128Ofb(kHeaderPasswordKey, kHeaderPasswordIv, value, plain, sizeof plain))
        return false;
    // The stored password ends at the first zero byte or fills the whole field, so strlen could
    // run past it. Lengths are compared first, so "abc" does not match a stored "abcd".
    size_t length = 0;
    while (length < sizeof plain && plain[length] != 0)
        ++length;
    const bool match = std::strlen(password) == length && std::memcmp(password, plain, length) == 0;
    OPENSSL_cleanse(plain, sizeof plain);
    return match;
}

} // namespace vqpriv
