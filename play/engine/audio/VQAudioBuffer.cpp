/*
 * Keeps the readable bytes between a read and a write index, shifting them to the front or growing
 * the vector when an append needs room.
 */
#include "audio/VQAudioBuffer.h"

#include <algorithm>
#include <cstring>

void VQAudioBuffer::ensureWritableBytes(size_t n)
{
    if (writableBytes() < n)
        makeSpace(n);
}

void VQAudioBuffer::makeSpace(size_t n)
{
    // With size 2048, read index 100 and write index 2000, a request for 100 finds 48 + 100 free
    // bytes, so the 1900 readable bytes move down and nothing grows.
    if (writableBytes() + prependableBytes() < n) {
        m_buffer.resize(m_write + n);
        return;
    }
    const size_t readable = readableBytes();
    // Source and target may overlap, which memcpy does not allow.
    std::memmove(m_buffer.data(), m_buffer.data() + m_read, readable);
    m_read = 0;
    m_write = readable;
}

void VQAudioBuffer::hasWritten(size_t n)
{
    m_write += std::min(n, writableBytes());
}

void VQAudioBuffer::hasRead(size_t n)
{
    if (n >= readableBytes()) {
        retrieveAll();
        return;
    }
    m_read += n;
}

void VQAudioBuffer::append(const void* data, size_t n)
{
    if (n == 0)
        return;
    ensureWritableBytes(n);
    std::memcpy(beginWrite(), data, n);
    m_write += n;
}
