/*
 * Gathers small writes in m_buf and passes them to m_file in blocks, while reads go straight
 * through. m_fill counts the bytes m_file has not received yet, so ftell adds it to the file's
 * position, and fseek, flush and close empty the buffer first.
 */
#include "mp4/mp4file.h"

#include <cstring>

mp4file::mp4file(const char* path, bool read) : m_buf(kWriteBufferSize)
{
    if (path)
        open(path, read);
}

mp4file::~mp4file()
{
    close();
}

int mp4file::open(const char* path, bool read)
{
    close();
    m_fill = 0;
    return m_file.Open(path, read);
}

int mp4file::flush_buffer()
{
    if (!m_fill)
        return 0;
    const size_t n = m_fill;
    // Cleared before the write, so a block that fails is dropped and not sent again by the next
    // flush or close.
    m_fill = 0;
    return m_file.Write(m_buf.data(), n) ? 0 : -1;
}

int mp4file::close()
{
    if (!m_file.IsOpen())
        return 0;
    int result = flush();
    if (!m_file.Close())
        result = -1;
    return result;
}

int mp4file::flush()
{
    if (!m_file.IsOpen())
        return -2;
    int result = flush_buffer();
    if (!m_file.Flush())
        result = -1;
    return result;
}

int mp4file::write(const char* buf, int len)
{
    if (!m_file.IsOpen())
        return -2;
    if (len < 0 || (len > 0 && !buf))
        return -1;
    const size_t n = size_t(len);
    // An exact fit flushes first too, which keeps m_fill below the buffer size: with 524000 of
    // 524288 bytes held, a write of 288 flushes.
    if (n >= m_buf.size() - m_fill && flush_buffer() != 0)
        return -1;
    if (n >= m_buf.size())
        return m_file.Write(buf, n) ? len : -1;
    std::memcpy(m_buf.data() + m_fill, buf, n);
    m_fill += n;
    return len;
}

int mp4file::read(char* buf, int len)
{
    if (!m_file.IsOpen())
        return -2;
    if (len <= 0 || !buf)
        return len == 0 ? 1 : 0;
    return m_file.Read(buf, size_t(len)) ? 1 : 0;
}

long long mp4file::ftell()
{
    if (!m_file.IsOpen())
        return -2;
    const long long pos = m_file.Tell();
    return pos < 0 ? -1 : pos + static_cast<long long>(m_fill);
}

int mp4file::fseek(long long offset, int whence)
{
    if (!m_file.IsOpen())
        return -2;
    if (m_fill && flush_buffer() != 0)
        return -1;
    if (!m_file.Seek(offset, whence)) {
        // After a failed seek, further writes would land at the wrong place, so the file counts as
        // failed.
        if (!m_file.IsRead())
            m_file.MarkFailed();
        return -1;
    }
    return 0;
}

long long mp4file::size()
{
    if (!m_file.IsOpen())
        return -2;
    if (fseek(0, SEEK_END) != 0)
        return -1;
    const long long n = ftell();
    fseek(0, SEEK_SET);
    return n;
}

long long mp4file::stat_size() const
{
    return m_file.StatSize();
}
