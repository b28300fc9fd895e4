/*
 * Turns partly encrypted device frames into plain ones in place. DecryptFrame takes the key size
 * and the plain type from the frame's type letter, asks EncryptedSpan which payload bytes are
 * encrypted, and runs them through a cipher object built for that one frame. The cipher takes its
 * key once, in the constructor, and a new IV from the frame time in each Crypt call. The type
 * letter changes only after Crypt has succeeded.
 */
#include "cipher/AesCbcCipher.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

// Video key frames carry their encryption in at most this many leading payload bytes.
constexpr uint32_t kVideoSpanLimit = 256;
constexpr size_t kBlock = 16;

const EVP_CIPHER* CipherFor(int keyBytes)
{
    return keyBytes == 16 ? EVP_aes_128_cbc() : keyBytes == 32 ? EVP_aes_256_cbc() : nullptr;
}

vq::CipherSpan TailBlocks(uint32_t frameSize)
{
    // For 100 bytes whole is 96 and the span starts at 4: the odd bytes lead in the clear and the
    // blocks run to the payload's end. Below 16 bytes the length is 0.
    const size_t whole = frameSize - frameSize % kBlock;
    return {frameSize % kBlock, whole};
}

} // namespace

CAesCbcCipher::CAesCbcCipher(const std::string& keyText, int keyBytes, int encrypt)
{
    const EVP_CIPHER* cipher = CipherFor(keyBytes);
    if (!cipher || keyText.size() < kKeyTextMinLength)
        return;
    uint8_t key[kKeyMaterialLength];
    std::memcpy(key, keyText.data(), sizeof key);
    std::memcpy(m_ivText, keyText.data() + kKeyMaterialLength, kIvTextLength);

    m_ctx = EVP_CIPHER_CTX_new();
    // The cipher and direction go in first; the later call adds the key, and its -1 keeps that
    // direction. Without padding the output is as long as the input.
    const bool ok = m_ctx && EVP_CipherInit_ex(m_ctx, cipher, nullptr, nullptr, nullptr, encrypt) == 1 &&
                    EVP_CipherInit_ex(m_ctx, nullptr, nullptr, key, nullptr, -1) == 1 &&
                    EVP_CIPHER_CTX_set_padding(m_ctx, 0) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        EVP_CIPHER_CTX_free(m_ctx); // clears the key schedule
        m_ctx = nullptr;
    }
}

CAesCbcCipher::~CAesCbcCipher()
{
    EVP_CIPHER_CTX_free(m_ctx);
    OPENSSL_cleanse(m_ivText, sizeof m_ivText);
}

bool CAesCbcCipher::Crypt(const uint8_t* in, size_t length, uint8_t* out, uint64_t time)
{
    // EVP_CipherUpdate takes the length as an int, hence the upper limit.
    if (!m_ctx || !in || !out || length == 0 || time == 0 || length % kBlock != 0 || length > INT32_MAX)
        return false;
    uint8_t iv[kBlock];
    std::memcpy(iv, m_ivText, kIvTextLength);
    // Shifting puts the low byte first whatever the host's byte order: time 0x0102 gives 02 01 and
    // six zero bytes.
    for (size_t i = 0; i < 8; ++i)
        iv[kIvTextLength + i] = static_cast<uint8_t>(time >> (8 * i));
    // Setting just the IV keeps the key and restarts the chain, so one object can transform
    // several spans.
    if (EVP_CipherInit_ex(m_ctx, nullptr, nullptr, nullptr, iv, -1) != 1)
        return false;
    int produced = 0;
    if (EVP_CipherUpdate(m_ctx, out, &produced, in, static_cast<int>(length)) != 1 ||
        produced != static_cast<int>(length))
        return false;
    int tail = 0;
    // Padding is off and the length is whole blocks: the final step writes nothing.
    uint8_t spare[kBlock];
    return EVP_CipherFinal_ex(m_ctx, spare, &tail) == 1 && tail == 0;
}

namespace vq {

CipherSpan EncryptedSpan(uint8_t frameType, uint32_t frameSize)
{
    switch (frameType) {
    case VQ_FRAME_J:
    case VQ_FRAME_K:
        // A payload of 300 bytes gives {0, 256}; one of 100 gives {4, 96}.
        if (frameSize >= kVideoSpanLimit)
            return {0, kVideoSpanLimit};
        return TailBlocks(frameSize);
    case VQ_FRAME_B:
    case VQ_FRAME_C:
        return TailBlocks(frameSize);
    default:
        return {0, 0};
    }
}

} // namespace vq

void DecryptFrame(__VQ_FRAME_S__* frame, const std::string& keyText)
{
    if (keyText.empty() || !frame || frame->frame_head.FrameSize == 0)
        return;
    VQFrameHead& head = frame->frame_head;
    int keyBytes = 0;
    uint8_t plainType = 0;
    switch (head.FrameType) {
    case VQ_FRAME_J: keyBytes = 16; plainType = VQ_FRAME_I; break;
    case VQ_FRAME_K: keyBytes = 32; plainType = VQ_FRAME_I; break;
    case VQ_FRAME_B: keyBytes = 16; plainType = VQ_FRAME_A; break;
    case VQ_FRAME_C: keyBytes = 32; plainType = VQ_FRAME_A; break;
    default: return;
    }
    const vq::CipherSpan span = vq::EncryptedSpan(head.FrameType, head.FrameSize);
    // A sound payload under 16 bytes has no whole block and keeps its type letter.
    if (span.length == 0)
        return;
    uint8_t* payload = reinterpret_cast<uint8_t*>(frame) + VQ_FRAME_HEAD_SIZE + span.offset;
    CAesCbcCipher cipher(keyText, keyBytes, 0);
    if (cipher.Crypt(payload, span.length, payload, head.Time))
        head.FrameType = plainType;
}
