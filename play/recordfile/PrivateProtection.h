// Password protection of private recordings: key derivation from the password and a
// random salt, the partial frame cipher with its check trailer, the check register and
// the encrypted final block, and the password check of the "TOBRFile" header variant.
// The scheme is weak by design; it is kept exactly for compatibility with existing files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vqpriv {

constexpr size_t kSaltSize = 16;
constexpr size_t kKeyMaterialSize = 40; // AES-256 key (32) + IV prefix (8)
constexpr size_t kAesKeySize = 32;
constexpr size_t kIvPrefixSize = 8;
constexpr int kKeyDerivationIterations = 10015;
constexpr size_t kTrailerSize = 11;          // "ZKFt", u32 length, version, u16 check value
constexpr uint8_t kTrailerVersion = 1;
constexpr size_t kTrailerSearchWindow = 100; // the trailer is looked for in the last 100 payload bytes
constexpr size_t kKeyFrameCipherSpan = 256;  // key frames are encrypted in their first 256 bytes
constexpr size_t kCipherBlock = 16;
constexpr size_t kFinalBlockSize = 16;
constexpr size_t kHeaderPasswordSize = 16;

// --- Primitives -------------------------------------------------------------------------

// CRC-32 register update (reflected 0xEDB88320 table) without initial or final inversion.
uint32_t CheckRegister(uint32_t start, const unsigned char* data, size_t n);
// The same, a table at a time on every processor (CheckRegister uses carry-less
// multiplication where the processor has it).
uint32_t CheckRegisterPortable(uint32_t start, const unsigned char* data, size_t n);

bool Pbkdf2Sha256(const std::string& password, const unsigned char* salt, size_t saltLen, int iterations,
                  unsigned char* out, size_t outLen);

// AES-256-CBC without padding, in place; len must be a non-zero multiple of 16.
bool Aes256CbcInPlace(const unsigned char key[32], const unsigned char iv[16], unsigned char* data, size_t len,
                      bool encrypt);

// AES-128-OFB (a stream mode: encryption and decryption are the same operation).
bool Aes128Ofb(const unsigned char key[16], const unsigned char iv[16], const unsigned char* in, unsigned char* out,
               size_t len);

bool RandomBytes(unsigned char* out, size_t len);

// --- Keys -------------------------------------------------------------------------------

// The key material of one recording; cleared when destroyed or reset.
class KeyMaterial {
public:
    KeyMaterial() = default;
    ~KeyMaterial();
    KeyMaterial(const KeyMaterial&) = delete;
    KeyMaterial& operator=(const KeyMaterial&) = delete;

    bool Derive(const std::string& password, const unsigned char salt[kSaltSize]);
    void Clear();
    bool Valid() const { return m_valid; }
    // Encrypts or decrypts a whole number of blocks in place under the IV prefix + value.
    bool Cipher(uint64_t ivValue, unsigned char* data, size_t len, bool encrypt) const;

private:
    unsigned char m_bytes[kKeyMaterialSize] = {};
    bool m_valid = false;
};

// Clears a string's characters before it is released.
void CleanseString(std::string& s);

// --- Frames -----------------------------------------------------------------------------

// Part of a payload of n bytes (before the trailer) that is encrypted for a frame type.
struct CipherRange {
    size_t offset = 0;
    size_t length = 0;
    bool encrypted = false; // the type is encrypted at all (I and A frames)
};
CipherRange EncryptedRange(uint8_t frameType, size_t n);

// The 16-bit check chain carried across P and V frames, restarted by every I frame.
class FrameChecker {
public:
    void Reset() { m_chain = 0; }
    uint16_t Chain() const { return m_chain; }
    // Check value of a frame's plain payload; updates the chain as the frame type says.
    uint32_t Check(uint8_t frameType, const unsigned char* payload, size_t n);
    // After a P or V frame whose payload was damaged: the chain goes on from the value the
    // writer stored, so that one damaged frame does not fail every frame up to the next I.
    void Resume(uint8_t frameType, uint16_t stored)
    {
        if (frameType == 'P' || frameType == 'V')
            m_chain = stored;
    }

private:
    uint16_t m_chain = 0;
};

// Writer: turns the plain frame in `frame` (40-byte header + FrameSize bytes) into its
// stored form in place (the payload partly encrypted, "ZKFe", FrameSize counting the
// trailer) and fills the 11-byte trailer, which the caller writes right after the
// payload. Returns 0 or -8.
int ProtectFrame(const KeyMaterial& key, FrameChecker& checker, unsigned char* frame,
                 unsigned char trailer[kTrailerSize]);

// Reader: checks and decrypts a stored "ZKFe" frame in place and leaves it as a plain
// frame ("ZKFm", FrameSize without the trailer). Returns 0, -8 or -9.
int UnprotectFrame(const KeyMaterial& key, FrameChecker& checker, unsigned char* frame);

// --- File --------------------------------------------------------------------------------

// The encrypted final block that carries the integrity value.
bool SealFinalBlock(const KeyMaterial& key, const unsigned char salt[kSaltSize], uint32_t integrity, bool backInfo,
                    unsigned char out[kFinalBlockSize]);
// Decrypts a final block; false when it does not decrypt to one of its tags.
bool OpenFinalBlock(const KeyMaterial& key, const unsigned char salt[kSaltSize], const unsigned char in[kFinalBlockSize],
                    uint32_t& integrity, bool& backInfo);

// Password check of the "TOBRFile" header: the 16 bytes hold the password's first 16
// bytes, zero-padded, under the format's fixed AES-128-OFB key.
bool HeaderPasswordMatches(const unsigned char value[kHeaderPasswordSize], const char* password);
// The fixed key and IV of that check: every reader uses the same ones.
extern const unsigned char kHeaderPasswordKey[16];
extern const unsigned char kHeaderPasswordIv[16];

} // namespace vqpriv
