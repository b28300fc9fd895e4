/*
 * Wraps one file either as a buffered stdio stream (Open, Read, Write, Seek) or as a bare
 * descriptor (OpenPositional, ReadAt, WriteAt, Truncate); at most one of m_fp and m_fd is set,
 * because both opens refuse an object already open. Window offsets are added on the way in and
 * taken off in Tell, so callers keep counting from the recording's start. Failed stream writes and
 * flushes collect in m_failed, which Close turns into its result.
 */
#include "toolkit/vq_file_access.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {

FileAccess::~FileAccess()
{
    Close();
}

// Reads errno, so it must run straight after the failed open, before another call can change it.
static int OpenFailure()
{
    if (errno == ENOENT)
        return -2;
    if (errno == EACCES)
        return -3;
    return -1;
}

int FileAccess::Open(const char* path, bool read)
{
    if (IsOpen())
        return -1;
    // Cleared only after the IsOpen test, so a mistaken second open does not wipe the failure mark
    // of the file in use.
    m_failed = false;
    if (!path)
        return -1;
    m_read = read;
    errno = 0;
    m_fp = std::fopen(path, read ? "rb" : "wb");
    if (!m_fp)
        return OpenFailure();
    return 0;
}

int FileAccess::OpenPositional(const char* path, Positional how)
{
    if (IsOpen())
        return -1;
    m_failed = false;
    if (!path)
        return -1;
    int flags = O_CLOEXEC;
    switch (how) {
    case Positional::Read: flags |= O_RDONLY; break;
    case Positional::Update: flags |= O_RDWR; break;
    case Positional::Create: flags |= O_RDWR | O_CREAT; break;
    }
    // WriteAt and Truncate refuse on this flag, and Close ignores close errors when it is set.
    m_read = how == Positional::Read;
    errno = 0;
    const int fd = open(path, flags, 0600);
    if (fd < 0)
        return OpenFailure();
    // What is read or patched must be a regular file (a directory or a device has no
    // header to patch); output may go anywhere the caller names.
    struct stat st;
    // Testing the open descriptor instead of the path makes sure the file examined is the one that
    // will be used.
    if (how != Positional::Create && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    m_fd = fd;
    return 0;
}

bool FileAccess::Close()
{
    bool complete = true;
    // fclose stands first in the condition so that it runs in read mode and after an earlier
    // failure too.
    if (m_fp) {
        // Buffered bytes reach the file only here: a failed flush is a failed close.
        if ((std::fclose(m_fp) != 0 || m_failed) && !m_read)
            complete = false;
        m_fp = nullptr;
    }
    if (m_fd >= 0) {
        if (close(m_fd) != 0 && !m_read)
            complete = false;
        m_fd = -1;
    }
    return complete;
}

// Loops until the request is filled: with a window at 1000, offset 20 and 100 bytes, a first pread
// of 60 is followed by one of 40 at 1080. End of file before that is a failure, and the buffer may
// then be partly filled.
bool FileAccess::ReadAt(uint64_t offset, void* buf, size_t len)
{
    if (m_fd < 0 || (len > 0 && !buf))
        return false;
    auto* p = static_cast<unsigned char*>(buf);
    uint64_t at = WindowStart() + offset;
    while (len > 0) {
        const ssize_t n = pread(m_fd, p, len, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        at += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool FileAccess::WriteAt(uint64_t offset, const void* buf, size_t len)
{
    if (m_fd < 0 || m_read || (len > 0 && !buf))
        return false;
    auto* p = static_cast<const unsigned char*>(buf);
    uint64_t at = WindowStart() + offset;
    while (len > 0) {
        const ssize_t n = pwrite(m_fd, p, len, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        at += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool FileAccess::Truncate(uint64_t length)
{
    if (m_fd < 0 || m_read)
        return false;
    // With a window at 1000, a length of 500 leaves a file of 1500 bytes.
    return ftruncate(m_fd, static_cast<off_t>(WindowStart() + length)) == 0;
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
    // Comes before the zero-length exit, so even an empty read fails at the window's end.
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
    // Success may only mean the bytes are buffered; a later loss shows up in Flush or Close.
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
    // A position in front of the window comes out negative.
    return m_windowed ? at - static_cast<long long>(m_windowStart) : at;
}

bool FileAccess::Seek(long long offset, int whence)
{
    if (!m_fp)
        return false;
    if (m_windowed) {
        const long long start = static_cast<long long>(m_windowStart);
        // For a window at 1000 of 500 bytes, SEEK_SET 20 goes to 1020 and SEEK_END -10 to 1490.
        // The latter becomes SEEK_SET because the file itself may end later; without a length the
        // file's own end serves.
        if (whence == SEEK_SET) {
            offset += start;
        } else if (whence == SEEK_END && m_windowLength != 0) {
            offset += start + static_cast<long long>(m_windowLength);
            whence = SEEK_SET;
        }
    }
    return fseeko(m_fp, static_cast<off_t>(offset), whence) == 0;
}

// Ignores the window. Seeking to the end also writes out buffered bytes, so they are counted,
// unlike in StatSize.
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
    const int fd = m_fp ? fileno(m_fp) : m_fd;
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

// Does not move the stream; a Seek to 0 brings it to the window's first byte.
void FileAccess::SetWindow(uint64_t start, uint64_t length)
{
    m_windowed = true;
    m_windowStart = start;
    m_windowLength = length;
}

} // namespace vq
