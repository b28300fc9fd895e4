// Device frame cipher: key frames and sound frames whose payload a device partly
// encrypted with AES-CBC ('J'/'K' video, 'B'/'C' sound) are turned back into 'I' and 'A'
// frames in place. The format is weak by design (a fixed IV half, the frame time as the
// other half) and is kept only because devices send it.
//
// Key text: at least 40 bytes. Bytes 0-31 are the key material (the first 16 for
// AES-128, all 32 for AES-256), bytes 32-39 the fixed first half of every IV; the second
// half is the frame's 64-bit Time, little-endian. Key texts are secrets: never logged,
// cleared when no longer needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vq_frame.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

class CAesCbcCipher {
public:
    static constexpr size_t kKeyTextMinLength = 40;
    static constexpr size_t kKeyMaterialLength = 32;
    static constexpr size_t kIvTextLength = 8;

    // keyBytes 16 or 32; encrypt is OpenSSL's direction flag (0 decrypts). A short key
    // text or another key size leaves the cipher unusable: every Crypt fails.
    CAesCbcCipher(const std::string& keyText, int keyBytes, int encrypt);
    ~CAesCbcCipher();

    CAesCbcCipher(const CAesCbcCipher&) = delete;
    CAesCbcCipher& operator=(const CAesCbcCipher&) = delete;

    bool Usable() const { return m_ctx != nullptr; }

    // Transforms `length` bytes (a non-zero multiple of 16) from `in` to `out` (they may
    // be the same buffer) with the IV made of the IV text and `time`. False when nothing
    // valid was produced; `out` may then hold partial output.
    bool Crypt(const uint8_t* in, size_t length, uint8_t* out, uint64_t time);

private:
    EVP_CIPHER_CTX* m_ctx = nullptr;
    uint8_t m_ivText[kIvTextLength] = {};
};

namespace vq {

// Payload span [offset, offset + length) that the device encrypted in a frame of this
// type and size; length 0 when the type carries no encryption.
struct CipherSpan {
    size_t offset;
    size_t length;
};
CipherSpan EncryptedSpan(uint8_t frameType, uint32_t frameSize);

} // namespace vq

// Decrypts an encrypted frame in place: 'J'/'K' become 'I', 'B'/'C' become 'A'. The
// caller guarantees that `frame` holds its FrameSize payload bytes. A frame that cannot
// be decrypted (empty or short key text, Time 0, cipher failure) keeps its type letter;
// its bytes may then be changed only when the cipher itself failed midway.
void DecryptFrame(__VQ_FRAME_S__* frame, const std::string& keyText);
