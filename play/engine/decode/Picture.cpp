#include "decode/Picture.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

constexpr size_t kSpareBytes = 8;
// Sizes far beyond any picture of a device (and beyond what the frame header can say)
// are refused before the block size is computed.
constexpr int kMaxDimension = 16384;

// Picture blocks are kept for the next picture instead of going back to the system: a
// playing window takes and frees one block per picture, and a fresh block costs a page
// fault for every page its copy writes. Only large blocks are kept, within a bound; the
// oldest leave first when pictures change size.
constexpr size_t kPooledMinBytes = 256 * 1024;
constexpr size_t kPoolMaxBytes = 96u * 1024 * 1024;
constexpr size_t kPoolMaxBlocks = 64;

class BlockPool {
public:
    // A block of at least `size` bytes (at most a quarter more, so that small pictures
    // do not hold large blocks), or null.
    void* Take(size_t size)
    {
        if (size >= kPooledMinBytes) {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = m_blocks.size(); i-- > 0;) {
                const Block b = m_blocks[i];
                if (b.size >= size && b.size - size <= size / 4) {
                    m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(i));
                    m_bytes -= b.size;
                    return b.data;
                }
            }
        }
        return std::malloc(size);
    }

    // Any block from malloc; its real size decides whether it is kept.
    void Give(void* data)
    {
        if (!data)
            return;
        const size_t size = malloc_usable_size(data);
        if (size < kPooledMinBytes || size > kPoolMaxBytes) {
            std::free(data);
            return;
        }
        std::vector<void*> evicted;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            while (!m_blocks.empty() && (m_blocks.size() >= kPoolMaxBlocks || m_bytes + size > kPoolMaxBytes)) {
                evicted.push_back(m_blocks.front().data);
                m_bytes -= m_blocks.front().size;
                m_blocks.erase(m_blocks.begin());
            }
            m_blocks.push_back(Block{data, size});
            m_bytes += size;
        }
        for (void* block : evicted)
            std::free(block);
    }

private:
    struct Block {
        void* data;
        size_t size;
    };
    std::mutex m_mutex;
    std::vector<Block> m_blocks;
    size_t m_bytes = 0;
};

BlockPool& Pool()
{
    static BlockPool* pool = new BlockPool(); // lives to the end of the process
    return *pool;
}

} // namespace

namespace vq {

size_t PictureBlockSize(int width, int height)
{
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension)
        return 0;
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t chroma = static_cast<size_t>(ChromaWidth(width)) * static_cast<size_t>(ChromaHeight(height));
    return sizeof(__VQ_PICTURE_S__) + luma + 2 * chroma + kSpareBytes;
}

__VQ_PICTURE_S__* AllocPicture(const VQFrameHead& head, int width, int height)
{
    const size_t size = PictureBlockSize(width, height);
    if (size == 0)
        return nullptr;
    auto* picture = static_cast<__VQ_PICTURE_S__*>(Pool().Take(size));
    if (!picture)
        return nullptr;
    std::memcpy(&picture->head, &head, sizeof head);
    std::memset(&picture->dec, 0, sizeof picture->dec);
    __VQ_DEC_FRAME_S__& dec = picture->dec;
    uint8_t* pixels = reinterpret_cast<uint8_t*>(picture) + sizeof(__VQ_PICTURE_S__);
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t chroma = static_cast<size_t>(ChromaWidth(width)) * static_cast<size_t>(ChromaHeight(height));
    dec.plane0 = pixels;
    dec.plane1 = pixels + luma;
    dec.plane2 = pixels + luma + chroma;
    dec.width = width;
    dec.height = height;
    dec.stride0 = width;
    dec.stride1 = ChromaWidth(width);
    std::memset(pixels + luma + 2 * chroma, 0, kSpareBytes);
    return picture;
}

bool CopyToPicture(const __VQ_DEC_FRAME_S__& dec, __VQ_PICTURE_S__* picture)
{
    __VQ_DEC_FRAME_S__& out = picture->dec;
    if (!dec.plane0 || !dec.plane1)
        return false;
    if (dec.plane2) {
        return libyuv::I420Copy(dec.plane0, dec.stride0, dec.plane1, dec.stride1, dec.plane2, dec.stride1,
                                out.plane0, out.stride0, out.plane1, out.stride1, out.plane2, out.stride1,
                                out.width, out.height) == 0;
    }
    return libyuv::NV12ToI420(dec.plane0, dec.stride0, dec.plane1, dec.stride1, out.plane0, out.stride0,
                              out.plane1, out.stride1, out.plane2, out.stride1, out.width, out.height) == 0;
}

} // namespace vq

void ZKFreeAVFrame(void* hardwareFrame)
{
    if (!hardwareFrame)
        return;
    AVFrame* frame = static_cast<AVFrame*>(hardwareFrame);
    av_frame_free(&frame);
}

void ZKFreePicture(__VQ_PICTURE_S__* picture)
{
    if (!picture)
        return;
    ZKFreeAVFrame(picture->dec.hardwareFrame);
    Pool().Give(picture);
}
