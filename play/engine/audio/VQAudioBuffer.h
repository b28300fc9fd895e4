// A growable byte buffer with a read index and a write index: bytes are appended at the
// write index and consumed from the read index; space at the front is reused before the
// vector grows. Sound code keeps PCM and coded bytes in it between frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class VQAudioBuffer {
public:
    static constexpr size_t kInitialSize = 2048;

    explicit VQAudioBuffer(size_t initialSize = kInitialSize) : m_buffer(initialSize) {}

    size_t readableBytes() const { return m_write - m_read; }
    size_t writableBytes() const { return m_buffer.size() - m_write; }
    size_t prependableBytes() const { return m_read; }

    const uint8_t* peek() const { return m_buffer.data() + m_read; }
    uint8_t* beginWrite() { return m_buffer.data() + m_write; }

    // Afterwards at least `n` bytes are writable.
    void ensureWritableBytes(size_t n);
    void hasWritten(size_t n);
    void hasRead(size_t n);
    void append(const void* data, size_t n);
    // Drops everything readable; both indexes back to the front.
    void retrieveAll() { m_read = m_write = 0; }

private:
    void makeSpace(size_t n);

    std::vector<uint8_t> m_buffer;
    size_t m_read = 0;
    size_t m_write = 0;
};
