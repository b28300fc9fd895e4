#include "mp4/mp4file.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

mp4file::mp4file(const char* path, bool read) : m_read(read), m_buf(kWriteBufferSize)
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
    m_ioFailed = false;
    m_fill = 0;
    if (!path)
        return -1;
    m_read = read;
    errno = 0;
    m_fp = std::fopen(path, read ? "rb" : "wb");
    if (!m_fp) {
        if (errno == ENOENT)
            return -2;
        if (errno == EACCES)
            return -3;
        return -1;
    }
    return 0;
}

int mp4file::flush_buffer()
{
    if (!m_fill)
        return 0;
    const size_t n = m_fill;
    m_fill = 0;
    if (std::fwrite(m_buf.data(), 1, n, m_fp) != n) {
        m_ioFailed = true;
        return -1;
    }
    return 0;
}

int mp4file::close()
{
    if (!m_fp)
        return 0;
    int result = flush();
    if (std::fclose(m_fp) != 0 && !m_read)
        result = -1;
    m_fp = nullptr;
    if (!m_read && m_ioFailed)
        result = -1;
    return result;
}

int mp4file::flush()
{
    if (!m_fp)
        return -2;
    int result = flush_buffer();
    if (std::fflush(m_fp) != 0) {
        m_ioFailed = true;
        result = -1;
    }
    return result;
}

int mp4file::write(const char* buf, int len)
{
    if (!m_fp)
        return -2;
    if (len < 0 || (len > 0 && !buf))
        return -1;
    const size_t n = size_t(len);
    if (n >= m_buf.size() - m_fill && flush_buffer() != 0)
        return -1;
    if (n >= m_buf.size()) {
        if (std::fwrite(buf, 1, n, m_fp) != n) {
            m_ioFailed = true;
            return -1;
        }
        return len;
    }
    std::memcpy(m_buf.data() + m_fill, buf, n);
    m_fill += n;
    return len;
}

int mp4file::read(char* buf, int len)
{
    if (!m_fp)
        return -2;
    if (len <= 0 || !buf)
        return len == 0 ? 1 : 0;
    return std::fread(buf, size_t(len), 1, m_fp) == 1 ? 1 : 0;
}

long long mp4file::ftell()
{
    if (!m_fp)
        return -2;
    const long long pos = ftello(m_fp);
    return pos < 0 ? -1 : pos + static_cast<long long>(m_fill);
}

int mp4file::fseek(long long offset, int whence)
{
    if (!m_fp)
        return -2;
    if (m_fill && flush_buffer() != 0)
        return -1;
    if (fseeko(m_fp, static_cast<off_t>(offset), whence) != 0) {
        if (!m_read)
            m_ioFailed = true;
        return -1;
    }
    return 0;
}

long long mp4file::size()
{
    if (!m_fp)
        return -2;
    if (fseek(0, SEEK_END) != 0)
        return -1;
    const long long n = ftell();
    fseek(0, SEEK_SET);
    return n;
}

long long mp4file::stat_size() const
{
    struct stat st;
    if (!m_fp || fstat(fileno(m_fp), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}
