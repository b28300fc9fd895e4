#include "toolkit/vq_file_access.h"

#include <cerrno>
#include <sys/stat.h>

namespace vq {

FileAccess::~FileAccess()
{
    Close();
}

int FileAccess::Open(const char* path, bool read)
{
    if (m_fp)
        return -1;
    m_failed = false;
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

bool FileAccess::Close()
{
    bool complete = true;
    if (m_fp) {
        // Buffered bytes reach the file only here: a failed flush is a failed close.
        if ((std::fclose(m_fp) != 0 || m_failed) && !m_read)
            complete = false;
        m_fp = nullptr;
    }
    return complete;
}

void FileAccess::SetStreamBuffer(char* buffer, size_t size)
{
    if (m_fp)
        std::setvbuf(m_fp, buffer, _IOFBF, size);
}

bool FileAccess::Read(void* buf, size_t len)
{
    if (!m_fp || (len > 0 && !buf))
        return false;
    if (m_windowed && m_windowLength != 0) {
        const long long at = Tell();
        if (at < 0 || static_cast<unsigned long long>(at) >= m_windowLength)
            return false;
    }
    if (len == 0)
        return true;
    return std::fread(buf, 1, len, m_fp) == len;
}

size_t FileAccess::ReadUpTo(void* buf, size_t len)
{
    if (!m_fp || !buf)
        return 0;
    return std::fread(buf, 1, len, m_fp);
}

bool FileAccess::Write(const void* buf, size_t len)
{
    if (!m_fp || (len > 0 && !buf))
        return false;
    if (len == 0)
        return true;
    if (std::fwrite(buf, 1, len, m_fp) == len)
        return true;
    m_failed = true;
    return false;
}

bool FileAccess::Flush()
{
    if (!m_fp)
        return false;
    if (std::fflush(m_fp) == 0)
        return true;
    m_failed = true;
    return false;
}

long long FileAccess::Tell() const
{
    if (!m_fp)
        return -1;
    const long long at = ftello(m_fp);
    if (at < 0)
        return -1;
    return m_windowed ? at - static_cast<long long>(m_windowStart) : at;
}

bool FileAccess::Seek(long long offset, int whence)
{
    if (!m_fp)
        return false;
    if (m_windowed) {
        const long long start = static_cast<long long>(m_windowStart);
        if (whence == SEEK_SET) {
            offset += start;
        } else if (whence == SEEK_END && m_windowLength != 0) {
            offset += start + static_cast<long long>(m_windowLength);
            whence = SEEK_SET;
        }
    }
    return fseeko(m_fp, static_cast<off_t>(offset), whence) == 0;
}

long long FileAccess::Size()
{
    if (!m_fp)
        return -1;
    const off_t at = ftello(m_fp);
    if (at < 0 || fseeko(m_fp, 0, SEEK_END) != 0)
        return -1;
    const off_t end = ftello(m_fp);
    if (fseeko(m_fp, at, SEEK_SET) != 0)
        return -1;
    return end;
}

long long FileAccess::StatSize() const
{
    struct stat st;
    if (!m_fp || fstat(fileno(m_fp), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

void FileAccess::SetWindow(uint64_t start, uint64_t length)
{
    m_windowed = true;
    m_windowStart = start;
    m_windowLength = length;
}

} // namespace vq
