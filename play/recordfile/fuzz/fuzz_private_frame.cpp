// Feeds arbitrary stored frames to the check and decryption of protected private
// recordings: the trailer search and parsing, the decrypted ranges and the check chain.
// The frame sits in a heap block of exactly its own size, so any over-read shows.
#include <cstdint>
#include <cstring>
#include <memory>

#include "PrivateProtection.h"
#include "vq_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static vqpriv::KeyMaterial key;
    static vqpriv::FrameChecker checker;
    static const bool ready = [] {
        const unsigned char salt[vqpriv::kSaltSize] = {7, 7, 7};
        return key.Derive("fuzz", salt);
    }();
    if (!ready || size < 9)
        return 0;
    static const uint8_t types[] = {'I', 'P', 'V', 'A', 'J'};
    const size_t payload = size - 9;
    std::unique_ptr<unsigned char[]> frame(new unsigned char[VQ_FRAME_HEAD_SIZE + payload]);
    VQFrameHead head{};
    std::memcpy(head.Magic, VQ_FRAME_MAGIC_ENCRYPTED, 4);
    head.FrameType = types[data[0] % sizeof types];
    head.FrameSize = static_cast<uint32_t>(payload);
    std::memcpy(&head.Time, data + 1, 8);
    std::memcpy(frame.get(), &head, sizeof head);
    if (payload)
        std::memcpy(frame.get() + VQ_FRAME_HEAD_SIZE, data + 9, payload);
    vqpriv::UnprotectFrame(key, checker, frame.get());
    return 0;
}
