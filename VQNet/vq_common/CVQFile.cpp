/*
 * Wraps one stdio stream whose calls return 0 for success and 1 for failure; the pointer is null
 * while nothing is open, and the calls that use the stream check it first.
 */
#include "vq_common/CVQFile.h"

#include <cstring>

CVQFile::~CVQFile()
{
    Close();
}

int CVQFile::Create(const char* path, bool read)
{
    if (!path)
        return 1;
    std::FILE* file = std::fopen(path, read ? "rb" : "wb");
    if (!file)
        return 1;
    m_file = file;
    return 0;
}

int CVQFile::Read(void* buffer, std::size_t n, std::size_t* read_count)
{
    if (read_count)
        *read_count = 0;
    if (!m_file || (!buffer && n != 0))
        return 1;
    const std::size_t got = n ? std::fread(buffer, 1, n, m_file) : 0;
    if (read_count)
        *read_count = got;
    if (got < n) {
        // A short last piece leaves no stale bytes behind it for the caller to send.
        std::memset(static_cast<unsigned char*>(buffer) + got, 0, n - got);
        // fread reports the end of the file and an error alike as a short count; ferror tells them
        // apart.
        if (std::ferror(m_file))
            return 1;
    }
    return 0;
}

int CVQFile::Seek(long long offset, int whence)
{
    if (!m_file)
        return 1;
    return fseeko(m_file, static_cast<off_t>(offset), whence) == 0 ? 0 : 1;
}

int CVQFile::GetSize(unsigned long long& size)
{
    if (!m_file)
        return 1;
    const off_t here = ftello(m_file);
    if (here < 0 || fseeko(m_file, 0, SEEK_END) != 0)
        return 1;
    const off_t end = ftello(m_file);
    // A position past the end would wrap around in the unsigned result, so it fails. At 100 in a
    // file of 1000 bytes the size is 900.
    if (fseeko(m_file, here, SEEK_SET) != 0 || end < here)
        return 1;
    size = static_cast<unsigned long long>(end - here);
    return 0;
}

int CVQFile::Close()
{
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    return 0;
}
